// One live stream, several RTMP players over real sockets, some of which stop
// reading: the worker must keep draining the device side in real time and
// the players that do read must get every frame without waiting for the
// stuck ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "muxer_test_util.h"
#include "playhub_source.h"
#include "rtmp_player_test_util.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

// The test stream's H.264 with a filler unit in every access unit, so that
// the stream carries about 1 MB/s and a player that stops reading fills its
// socket within a second or two.
std::vector<MediaFrame> heavy_video()
{
    std::vector<MediaFrame> out = h264_frames();
    for (MediaFrame &f : out) {
        const uint8_t sc[] = {0, 0, 0, 1, 0x0C};
        f.data.insert(f.data.end(), sc, sc + sizeof(sc));
        f.data.insert(f.data.end(), 40000, 0xFF);
        f.data.push_back(0x80);
    }
    return out;
}

bool is_video_frame(const RtmpMsg &m) { return m.type == 9 && m.payload.size() > 1 && m.payload[1] == 1; }

// A player of the stream that is not an RTMP connection: it is handed every
// muxed message on arrival and keeps their bytes from memory, in order, as a
// socket would carry them; what the RTMP players get from the stream's send
// file is compared with it.
class MemoryPlayer : public TolmPlayerConnection, public RtmpFrameSink {
public:
    MemoryPlayer(TolmServer *server, Source *source)
        : TolmPlayerConnection(::socket(AF_UNIX, SOCK_STREAM, 0), 3002, CONN_RTMP, server, true)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
        m_source->add_player(this);
    }
    ~MemoryPlayer() override { leave(); }
    const PlayerRules &player_rules() const override { return RTMP_PLAYER_RULES; }
    void leave()
    {
        if (m_source != nullptr) m_source->del_player(this);
        m_source = nullptr;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        leave();
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool) override
    {
        for (int i = 0; i < count; ++i) bytes.append(msgs[i].data(), (size_t)msgs[i].data_len());
        return 0;
    }
    std::string bytes;
};

}  // namespace

TEST(PlayhubFanoutE2E, StuckPlayersNeitherStallTheDeviceSideNorHoldBackTheOthers)
{
    FakeKeyAgent agent;
    TempDir dir{"qorv-fanout-e2e"};
    ASSERT_EQ(agent.start(), 0);
    ASSERT_TRUE(load_test_config(agent, dir, 1, "warn"));

    const std::vector<MediaFrame> video = heavy_video();
    ASSERT_GE(video.size(), 90u);
    TolmTestServerOptions opt;
    opt.frames = video;
    opt.frame_interval_ms = 40;  // real time at 25 fps
    auto transport = std::make_unique<TolmTestServer>(opt);
    transport->pause_frames(true);  // nothing flows until every player is in
    ASSERT_EQ(transport->start(), 0);

    TestRtmpServer server;
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    ServerLoop loop(server);

    TokenClaims claims;
    claims.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
    auto open = [&](RtmpTestClient &c, bool stuck) {
        ASSERT_TRUE(c.connect(port));
        if (stuck) c.set_rcvbuf(4096);
        ASSERT_TRUE(c.handshake_simple());
        ASSERT_TRUE(c.connect_app("live", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
        ASSERT_TRUE(c.create_stream());
        ASSERT_TRUE(c.play("DEVRTMP?token=" + mint_token(claims)));
        ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
    };
    constexpr int kStuck = 6, kReading = 6;
    std::vector<std::unique_ptr<RtmpTestClient>> stuck, reading;
    for (int i = 0; i < kStuck + kReading; ++i) {
        auto c = std::make_unique<RtmpTestClient>();
        open(*c, i % 2 == 0);
        if (HasFatalFailure()) return;
        (i % 2 == 0 ? stuck : reading).push_back(std::move(c));
    }
    ASSERT_TRUE(transport->wait_connected(5000));
    // Every player has joined the stream on its worker before the first frame.
    WorkerTasks tasks(server, "DEVRTMP_1_01");
    ASSERT_TRUE(wait_for(
        [&]() {
            size_t joined = 0;
            tasks.run([&](TolmWorker *w) { joined = w->find("live", "DEVRTMP_1_01")->get_player_count(RTMP_PLAYER_RULES); });
            return joined == (size_t)(kStuck + kReading);
        },
        5000));

    // The readers read on their own thread for as long as the stream lasts.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<size_t>> frames(reading.size());
    std::thread reader([&]() {
        while (!stop.load()) {
            for (size_t i = 0; i < reading.size(); ++i) {
                RtmpMsg m;
                while (reading[i]->read_message(&m, 10)) {
                    if (is_video_frame(m)) ++frames[i];
                    reading[i]->received.clear();
                }
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    transport->pause_frames(false);

    // The device side is read as fast as it sends, stuck players or not.
    const int media_ms = (int)video.size() * opt.frame_interval_ms;
    bool all_sent = transport->wait_all_frames_sent(media_ms + 4000);
    const auto sent_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // What is still in flight reaches the readers.
    wait_for(
        [&]() {
            for (size_t i = 0; i < reading.size(); ++i) {
                if (frames[i] < video.size()) return false;
            }
            return true;
        },
        4000);
    stop.store(true);
    reader.join();

    // The stuck players really were stuck: frames wait in their queues.
    size_t stuck_waiting = 0;
    tasks.run([&](TolmWorker *) {
        for (size_t i = 0; i < server.conn_count(); i += 2) {
            auto probe = server.probe(i);
            if (probe && !probe->destroyed.load() && server.conn(i)->get_send_queue_size() > 0) ++stuck_waiting;
        }
    });

    EXPECT_TRUE(all_sent);
    EXPECT_LT(sent_ms, media_ms + 4000);
    for (size_t i = 0; i < reading.size(); ++i) {
        // They joined before the first frame, which is a key frame: all of it.
        EXPECT_EQ(frames[i], video.size()) << "reader " << i;
    }
    EXPECT_GT(stuck_waiting, 0u);
    for (auto &c : stuck) c->close();
    for (auto &c : reading) c->close();
}

// The players' clients, shared by a thread that reads them pass after pass
// and the test, which opens and closes them and looks at what they got.  A
// plain mutex let the reader take it again before a waiting thread ran
// (for seconds on a busy machine, long enough for the players' data
// time-outs): the test asks for its turn and the reader steps aside between
// passes.
class PlayerTurns {
public:
    class Turn {
    public:
        explicit Turn(PlayerTurns &t) : m_t(t)
        {
            m_t.m_asking.fetch_add(1);
            m_lock = std::unique_lock<std::mutex>(m_t.m_mu);
        }
        ~Turn()
        {
            m_t.m_asking.fetch_sub(1);
            m_lock.unlock();
            m_t.m_cv.notify_all();
        }

    private:
        PlayerTurns &m_t;
        std::unique_lock<std::mutex> m_lock;
    };
    // The reader's loop: `pass` under the lock until `stop`, never ahead of
    // a waiting turn.
    void read_until(const std::atomic<bool> &stop, const std::function<void()> &pass)
    {
        std::unique_lock<std::mutex> l(m_mu);
        while (!stop.load()) {
            m_cv.wait(l, [&]() { return m_asking.load() == 0; });
            pass();
        }
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::atomic<int> m_asking{0};
};

// Players take the frames muxed since their last turn in the worker's send
// pass.  Players that join while the stream runs, and one that leaves in the
// middle, must each see a stream as if they had been handed every frame on
// arrival: the sequence header first and again ahead of every key frame, the
// first frame a key frame, and from there every frame in order, the same
// bytes as everybody else; nothing waits for a player that left.
TEST(PlayhubFanoutE2E, PlayersThatJoinAndLeaveMidStreamGetWholeKeyFrameIntervalsInOrder)
{
    FakeKeyAgent agent;
    TempDir dir{"qorv-fanout-join"};
    ASSERT_EQ(agent.start(), 0);
    ASSERT_TRUE(load_test_config(agent, dir, 1, "warn"));

    H264Params params;
    params.gop = 10;
    const std::vector<MediaFrame> &video = h264_frames(params);
    ASSERT_GE(video.size(), 90u);
    TolmTestServerOptions opt;
    opt.frames = video;
    opt.frame_interval_ms = 10;
    auto transport = std::make_unique<TolmTestServer>(opt);
    transport->set_frame_budget(0);  // frames flow as the test releases them
    ASSERT_EQ(transport->start(), 0);

    TestRtmpServer server;
    ASSERT_EQ(server.initialize(), 0);
    ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
    const uint16_t port = server.get_listener_port(TOLM_LISTENER_RTMP);
    ServerLoop loop(server);

    TokenClaims claims;
    claims.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
    const std::string stream = "DEVRTMP_1_01";
    struct Player {
        RtmpTestClient client;
        std::vector<RtmpMsg> video;  // every video message, headers included
        bool open = true;
    };
    std::vector<std::unique_ptr<Player>> players;
    PlayerTurns turns;
    auto open = [&]() {
        auto p = std::make_unique<Player>();
        ASSERT_TRUE(p->client.connect(port));
        ASSERT_TRUE(p->client.handshake_simple());
        ASSERT_TRUE(p->client.connect_app("live", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
        ASSERT_TRUE(p->client.create_stream());
        ASSERT_TRUE(p->client.play("DEVRTMP?token=" + mint_token(claims)));
        ASSERT_TRUE(p->client.read_until_amf("NetStream.Data.Start", 5000));
        PlayerTurns::Turn t(turns);
        players.push_back(std::move(p));
    };
    std::unique_ptr<WorkerTasks> tasks;
    auto on_worker = [&](const std::function<void(PlayhubSource *)> &fn) {
        return tasks->run([&](TolmWorker *w) { fn(dynamic_cast<PlayhubSource *>(w->find("live", stream))); });
    };
    auto joined = [&](size_t n) {
        return wait_for(
            [&]() {
                size_t count = 0;
                on_worker([&](PlayhubSource *s) { count = s ? s->get_player_count(RTMP_PLAYER_RULES) : 0; });
                return count == n;
            },
            5000);
    };
    auto muxed = [&](uint64_t n) {
        return wait_for(
            [&]() {
                uint64_t count = 0;
                on_worker([&](PlayhubSource *s) { count = s ? s->get_muxed_frames() : 0; });
                return count >= n;
            },
            5000);
    };

    for (int i = 0; i < 3; ++i) {
        open();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(transport->wait_connected(5000));
    tasks = std::make_unique<WorkerTasks>(server, stream);
    ASSERT_TRUE(joined(3));
    std::unique_ptr<MemoryPlayer> memory;
    on_worker([&](PlayhubSource *s) {
        if (s != nullptr) memory = std::make_unique<MemoryPlayer>(&server, s);
    });
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(joined(4));

    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        turns.read_until(stop, [&]() {
            for (auto &p : players) {
                RtmpMsg m;
                while (p->open && p->client.read_message(&m, 2)) {
                    if (m.type == 9) p->video.push_back(m);
                    p->client.received.clear();
                }
            }
        });
    });

    // A third of the stream, then two players join and one leaves; the
    // rest follows at the transport's pace.
    transport->set_frame_budget(video.size() / 3);
    ASSERT_TRUE(muxed(video.size() / 3));
    open();
    ASSERT_FALSE(HasFatalFailure());
    open();
    ASSERT_FALSE(HasFatalFailure());
    {
        PlayerTurns::Turn t(turns);
        players[1]->open = false;
        players[1]->client.close();
    }
    ASSERT_TRUE(joined(5));
    transport->set_frame_budget(video.size());
    ASSERT_TRUE(transport->wait_all_frames_sent(10000));
    ASSERT_TRUE(muxed(video.size()));

    // A frame a player takes is a video tag of its own; sequence headers
    // (AVC packet type 0) are counted apart.
    auto frames_of = [](const Player &p) {
        std::vector<const RtmpMsg *> out;
        for (const RtmpMsg &m : p.video) {
            if (m.payload.size() > 1 && m.payload[1] == 1) out.push_back(&m);
        }
        return out;
    };
    // The first player joined before the first frame: it gets all of them,
    // and every later joiner ends with the same frames.
    ASSERT_TRUE(wait_for(
        [&]() {
            PlayerTurns::Turn t(turns);
            if (frames_of(*players[0]).size() < video.size()) return false;
            const int64_t last = frames_of(*players[0]).back()->timestamp;
            for (auto &p : players) {
                if (!p->open) continue;
                auto f = frames_of(*p);
                if (f.empty() || f.back()->timestamp != last) return false;
            }
            return true;
        },
        10000));
    stop.store(true);
    reader.join();

    // Nothing waits in the Source once every player had its turn.
    ASSERT_TRUE(wait_for(
        [&]() {
            size_t pending = 1, batched = 0;
            on_worker([&](PlayhubSource *s) {
                if (s == nullptr) return;
                pending = s->get_pending_frames();
                batched = s->get_batched_players();
            });
            return pending == 0 && batched == 4;
        },
        5000));

    // The RTMP players' frames went through the stream's send file; the
    // first player, there from the first frame, got the very messages the
    // muxer made in memory (headers, timestamps, payloads, in order).
    uint64_t file_end = 0;
    std::string reference;
    on_worker([&](PlayhubSource *s) {
        if (s != nullptr && s->get_send_file() != nullptr) file_end = s->get_send_file()->end();
        reference = memory->bytes;
        memory.reset();
    });
    EXPECT_GE(file_end, reference.size()) << "the frames did not go through the send file";
    muxtest::Dechunker d(RTMP_OUT_CHUNK_SIZE);
    ASSERT_TRUE(d.feed(reinterpret_cast<const uint8_t *>(reference.data()), reference.size()));
    std::vector<const muxtest::RtmpMsg *> ref_video;
    for (const muxtest::RtmpMsg &m : d.messages) {
        if (m.type == 9) ref_video.push_back(&m);
    }
    ASSERT_EQ(players[0]->video.size(), ref_video.size());
    for (size_t k = 0; k < ref_video.size(); ++k) {
        ASSERT_EQ(players[0]->video[k].timestamp, (int64_t)ref_video[k]->timestamp) << "message " << k;
        ASSERT_EQ(players[0]->video[k].stream_id, (int32_t)ref_video[k]->stream_id) << "message " << k;
        ASSERT_EQ(players[0]->video[k].payload,
                  std::string(ref_video[k]->body.begin(), ref_video[k]->body.end()))
            << "message " << k;
    }

    const std::vector<const RtmpMsg *> all = frames_of(*players[0]);
    ASSERT_EQ(all.size(), video.size());
    for (size_t i = 0; i < players.size(); ++i) {
        const Player &p = *players[i];
        if (!p.open) continue;
        SCOPED_TRACE("player " + std::to_string(i));
        // The sequence header first, and ahead of every key frame.
        ASSERT_FALSE(p.video.empty());
        EXPECT_EQ(p.video[0].payload.substr(0, 2), std::string("\x17\x00", 2));
        size_t keys = 0, headers = 0;
        for (size_t k = 0; k < p.video.size(); ++k) {
            const std::string &b = p.video[k].payload;
            if (b.size() > 1 && b[1] == 0) ++headers;
            if (b.size() > 1 && b[1] == 1 && (uint8_t)b[0] >> 4 == 1) {
                ++keys;
                ASSERT_GT(k, 0u);
                EXPECT_EQ(p.video[k - 1].payload[1], 0) << "no sequence header ahead of the key frame at " << k;
            }
        }
        EXPECT_EQ(headers, keys);
        // From its first frame, a key frame, the same frames as the first
        // player's tail, in order.
        const std::vector<const RtmpMsg *> mine = frames_of(p);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ((uint8_t)mine[0]->payload[0] >> 4, 1);
        ASSERT_LE(mine.size(), all.size());
        const size_t from = all.size() - mine.size();
        if (i >= 3) {
            EXPECT_GT(from, 0u) << "a late joiner cannot have the frames before it joined";
        }
        for (size_t k = 0; k < mine.size(); ++k) {
            ASSERT_EQ(mine[k]->timestamp, all[from + k]->timestamp) << "frame " << k;
            ASSERT_EQ(mine[k]->payload, all[from + k]->payload) << "frame " << k;
        }
    }
    for (auto &p : players) {
        if (p->open) p->client.close();
    }
}
