// playhub's Source fanning one stream out to many RTMP players: every player
// still in the stream gets each frame once, from its first key frame on,
// while players leave in the middle of a fan-out (themselves, or others
// before or after them in the round).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "playhub_source.h"
#include "stream/source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"
#include "muxer_test_util.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

namespace {

using muxtest::video_frame;

// An RTMP player that counts the frames it is given and may run a task the
// first time it is called in a fan-out round.
class CountingPlayer : public TolmPlayerConnection, public RtmpFrameSink {
public:
    CountingPlayer(TolmServer *server, Source *source)
        : TolmPlayerConnection(qorv::test::lone_socket(), 3001, CONN_RTMP, server, true)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    ~CountingPlayer() override { leave(); }
    const PlayerRules &player_rules() const override { return RTMP_PLAYER_RULES; }
    void join()
    {
        m_source->add_player(this);
        m_joined = true;
    }
    void leave()
    {
        if (m_joined) m_source->del_player(this);
        m_joined = false;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    // Leaves the stream before its socket goes, as every player does.
    void conn_close() override
    {
        leave();
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool key) override
    {
        (void)msgs;
        calls.push_back({count, key});
        if (task) {
            auto t = std::move(task);
            task = nullptr;
            t();
        }
        return 0;
    }
    std::vector<std::pair<int, bool>> calls;
    std::function<void()> task;
    bool m_joined = false;
};

class FakeDevice : public TolmConnection {
public:
    FakeDevice(TolmServer *server, Source *source) : TolmConnection(qorv::test::lone_socket(), 2001, CONN_TOLM, server, false)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
};

// A Tolm frame message of one access unit of the test stream.
std::unique_ptr<OstnetSharedPtrMessage> media_frame(const qorv::test::MediaFrame &f, uint64_t ts)
{
    return muxtest::frame_message(f.key, f.data.data(), f.data.size(), ts, ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO);
}

// An RTMP player that keeps the bytes of every chunk message it is given, in
// order, as its socket would carry them.
class RecordingPlayer : public CountingPlayer {
public:
    using CountingPlayer::CountingPlayer;
    using CountingPlayer::on_message;
    int on_message(OstnetSharedPtrMessage *msgs, int count, bool key) override
    {
        for (int i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), msgs[i].data(), msgs[i].data() + msgs[i].data_len());
        }
        return CountingPlayer::on_message(msgs, count, key);
    }
    std::vector<uint8_t> bytes;
};

struct Stream {
    TolmConfig config;
    TolmServer server{config};
    PlayhubSource source{"live", "DEV_FAN_1", nullptr};
    FakeDevice dev{&server, &source};
    std::vector<std::unique_ptr<CountingPlayer>> players;
    uint64_t ts = 0;

    explicit Stream(size_t n)
    {
        source.add_device_conn(&dev);
        for (size_t i = 0; i < n; ++i) {
            players.push_back(std::make_unique<CountingPlayer>(&server, &source));
            players.back()->join();
        }
    }
    ~Stream()
    {
        for (auto &p : players) p->leave();
        source.del_device_conn(&dev);
    }
    void frame(bool key)
    {
        auto m = video_frame(key, ts);
        ts += 40;
        ASSERT_NE(m, nullptr);
        source.send_to_all_client(m.get(), key);
    }
};

}  // namespace

TEST(PlayhubFanout, PlayersLeavingDuringAFanOutAreSkippedAndTheRestServed)
{
    Stream s(200);
    auto &p = s.players;
    // In the round of the first key frame: player 10 closes player 150 (not
    // served yet), player 100 closes itself, player 120 closes player 5
    // (served already).
    p[10]->task = [&]() { p[150]->conn_close(); };
    p[100]->task = [&]() { p[100]->conn_close(); };
    p[120]->task = [&]() { p[5]->conn_close(); };
    s.frame(true);
    for (size_t i = 0; i < p.size(); ++i) {
        // Header and key frame to everybody still there when its turn came.
        size_t want = i == 150 ? 0u : 2u;
        EXPECT_EQ(p[i]->calls.size(), want) << "player " << i;
    }
    s.frame(false);
    s.frame(false);
    for (size_t i = 0; i < p.size(); ++i) {
        bool gone = i == 5 || i == 100 || i == 150;
        size_t want = i == 150 ? 0u : gone ? 2u : 4u;
        EXPECT_EQ(p[i]->calls.size(), want) << "player " << i;
    }
    EXPECT_EQ(s.source.get_player_count(RTMP_PLAYER_RULES), p.size() - 3);
}

TEST(PlayhubFanout, LateJoinersWaitForTheirKeyFrameAmongManyPlayers)
{
    struct Case {
        const char *name;
        size_t players;
        size_t joiners;
    };
    const std::vector<Case> cases = {{"few", 3, 2}, {"many", 600, 200}};
    for (const Case &c : cases) {
        Stream s(c.players);
        s.frame(true);
        s.frame(false);
        std::vector<std::unique_ptr<CountingPlayer>> late;
        for (size_t i = 0; i < c.joiners; ++i) {
            late.push_back(std::make_unique<CountingPlayer>(&s.server, &s.source));
            late.back()->join();
        }
        // Half of the first players leave between frames; the others go on.
        for (size_t i = 0; i < c.players; i += 2) s.players[i]->conn_close();
        s.frame(false);
        for (auto &l : late) EXPECT_TRUE(l->calls.empty()) << c.name;
        s.frame(true);
        s.frame(false);
        for (auto &l : late) {
            ASSERT_EQ(l->calls.size(), 3u) << c.name;
            EXPECT_EQ(l->calls[0], std::make_pair(1, true)) << c.name;  // the sequence header first
            EXPECT_TRUE(l->calls[1].second) << c.name;                  // then the key frame
            EXPECT_FALSE(l->calls[2].second) << c.name;
        }
        for (size_t i = 0; i < c.players; ++i) {
            size_t want = i % 2 == 0 ? 3u : 7u;  // key+header, P | P, key+header, P
            EXPECT_EQ(s.players[i]->calls.size(), want) << c.name << " player " << i;
        }
        for (auto &l : late) l->leave();
    }
}

// A player that connects and leaves (a probe), then two players at once, six
// times over.  Each newcomer of a round takes the memory the probe left, as
// a new connection often does: per-player state must not be told apart by
// address.  Every player's first video is the AVC sequence header, then a
// key frame, and what it got decodes without an error.
TEST(PlayhubFanout, PlayersAtALeftPlayersAddressGetTheSequenceHeaderAndDecode)
{
    const std::vector<qorv::test::MediaFrame> &video = qorv::test::h264_frames();
    ASSERT_GE(video.size(), 50u);
    qorv::test::TempDir dir{"qorv-fanout-reuse"};
    Stream s(0);
    size_t next = 0;  // index of the next frame, cycling through the clip
    uint64_t ts = 0;
    auto send = [&]() {
        auto m = media_frame(video[next % video.size()], ts);
        ASSERT_NE(m, nullptr);
        bool key = video[next % video.size()].key;
        ++next;
        ts += 40;
        s.source.send_to_all_client(m.get(), key);
    };
    // Frames until the next one to be sent is `k` frames behind a key frame.
    auto send_until_after_key = [&](size_t k) {
        bool seen = false;
        size_t behind = 0;
        for (size_t guard = 0; guard < 3 * video.size(); ++guard) {
            if (seen && behind == k) return;
            bool key = video[next % video.size()].key;
            send();
            if (key) {
                seen = true;
                behind = 0;
            }
            ++behind;
        }
        FAIL() << "no key frame in the clip";
    };

    alignas(RecordingPlayer) unsigned char slot[sizeof(RecordingPlayer)];
    send_until_after_key(3);  // the stream runs before anybody watches
    for (int round = 0; round < 6; ++round) {
        auto *probe = new (slot) RecordingPlayer(&s.server, &s.source);
        probe->join();
        send_until_after_key(5);
        ASSERT_FALSE(probe->calls.empty()) << "round " << round;
        probe->conn_close();
        probe->~RecordingPlayer();

        auto *first = new (slot) RecordingPlayer(&s.server, &s.source);
        auto second = std::make_unique<RecordingPlayer>(&s.server, &s.source);
        first->join();
        second->join();
        send();
        send();
        send_until_after_key(10);
        for (RecordingPlayer *p : {first, second.get()}) {
            const std::string who = "round " + std::to_string(round) + (p == first ? " first" : " second");
            muxtest::Dechunker d(60000);
            ASSERT_TRUE(d.feed(p->bytes.data(), p->bytes.size())) << who;
            std::vector<muxtest::RtmpMsg> vids;
            for (const auto &m : d.messages) {
                if (m.type == 9) vids.push_back(m);
            }
            ASSERT_GE(vids.size(), 3u) << who;
            ASSERT_GE(vids[0].body.size(), 2u) << who;
            EXPECT_EQ(vids[0].body[0], 0x17) << who;
            EXPECT_EQ(vids[0].body[1], 0x00) << who << ": the first video is not the AVC sequence header";
            ASSERT_GE(vids[1].body.size(), 2u) << who;
            EXPECT_EQ(vids[1].body[0], 0x17) << who << ": the first picture is not a key frame";
            EXPECT_EQ(vids[1].body[1], 0x01) << who;

            const std::string file = dir.file("r" + std::to_string(round) + (p == first ? "a" : "b") + ".flv");
            ASSERT_TRUE(qorv::test::write_file(file, muxtest::flv_file(d.messages))) << who;
            EXPECT_EQ(muxtest::decode_errors(file, dir), "") << who;
            auto probe_kv = muxtest::probe_stream(file, "v:0", dir);
            // Pictures sent: one per video message but the sequence header.
            EXPECT_EQ(probe_kv["nb_read_frames"], std::to_string(vids.size() - 1)) << who;
        }
        first->conn_close();
        first->~RecordingPlayer();
        second->conn_close();
    }
}
