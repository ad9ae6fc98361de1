// The streaming half of the RTMP player connection, with a test Tolm
// transport as the stream's device side: the live queue rules (purge at a
// key frame and at other frames, waiting for the next key frame), onMetaData
// ahead of the first key frame, recording pause/resume/seek relayed to the
// device side, pacing of recordings by queue length, the end of a
// recording, the time-outs, the loss of the device side and published talk
// audio in an aggregate message.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "muxer_test_util.h"
#include "playhub_source.h"
#include "rtmp_player_test_util.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

class RtmpMedia : public ::testing::Test {
protected:
    void start_all(TolmTestServerOptions opt, bool paused = true, const std::string &extra_config = std::string())
    {
        ASSERT_EQ(agent.start(), 0);
        ASSERT_TRUE(load_test_config(agent, dir, 2, "info", extra_config));
        transport = std::make_unique<TolmTestServer>(opt);
        transport->pause_frames(paused);
        ASSERT_EQ(transport->start(), 0);
        ASSERT_EQ(server.initialize(), 0);
        ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
        port = server.get_listener_port(TOLM_LISTENER_RTMP);
        loop = std::make_unique<ServerLoop>(server);
    }
    void TearDown() override { loop.reset(); }

    TokenClaims claims(const std::string &mode)
    {
        TokenClaims c;
        c.play_mode = mode;
        c.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
        return c;
    }
    static std::string stream_of(const std::string &mode)
    {
        return mode == "live" ? std::string("DEVRTMP_1_01") : std::string("DEVRTMP_1_lk-1");
    }

    // Plays (or publishes, for "talk") until the connection joined its
    // Source on the worker; `tasks` then runs on that worker.
    void open(RtmpTestClient &c, const std::string &mode, size_t conn_index = 0, bool publish = false,
              const TokenClaims *given = nullptr, bool wait_join = true)
    {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.handshake_simple());
        ASSERT_TRUE(c.connect_app(mode, "rtmp://127.0.0.1:" + std::to_string(port) + "/" + mode));
        ASSERT_TRUE(c.create_stream());
        std::string name = "DEVRTMP?token=" + mint_token(given ? *given : claims(mode));
        if (publish) {
            ASSERT_TRUE(c.publish(name));
            ASSERT_TRUE(c.read_until_amf("NetStream.Publish.Start", 5000));
        } else {
            ASSERT_TRUE(c.play(name));
            ASSERT_TRUE(c.read_until_amf("NetStream.Data.Start", 5000));
        }
        if (!tasks) tasks = std::make_unique<WorkerTasks>(server, stream_of(mode));
        if (!wait_join) return;
        ASSERT_TRUE(wait_for(
            [&]() {
                bool joined = false;
                tasks->run([&](TolmWorker *) {
                    ProbedRtmpConnection *conn = live_conn(conn_index);
                    joined = conn != nullptr && conn->get_source() != nullptr;
                });
                return joined;
            },
            5000));
    }
    // The connection, when it still lives (call on its worker only).
    ProbedRtmpConnection *live_conn(size_t i)
    {
        auto p = server.probe(i);
        if (!p || p->destroyed.load()) return nullptr;
        return server.conn(i);
    }

    std::vector<std::string> speeds()
    {
        std::vector<std::string> out;
        for (const TolmTestMessage &m : transport->received()) {
            if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) continue;
            TolmMessagePayloadPlaybackSpeedReq req;
            if (req.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())))
                out.push_back(req.get_playback_speed());
        }
        return out;
    }

    FakeKeyAgent agent;
    TempDir dir{"qorv-rtmp-media"};
    std::unique_ptr<TolmTestServer> transport;
    TestRtmpServer server;
    uint16_t port = 0;
    std::unique_ptr<ServerLoop> loop;
    std::unique_ptr<WorkerTasks> tasks;
};

// `count` synthetic chunk messages of one frame.
struct FakeFrame {
    explicit FakeFrame(int count, int size = 100) : n(count), parts(new OstnetSharedPtrMessage[(size_t)count])
    {
        for (int i = 0; i < count; ++i) {
            char *b = new char[size];
            memset(b, 'a' + i, (size_t)size);
            parts[(size_t)i].create(b, size);
            parts[(size_t)i].set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        }
    }
    OstnetSharedPtrMessage *data() { return parts.get(); }
    int n;
    std::unique_ptr<OstnetSharedPtrMessage[]> parts;
};

size_t count_tag(const std::vector<std::pair<int, int>> &q, int tag)
{
    size_t n = 0;
    for (const auto &e : q)
        if (e.first == tag) ++n;
    return n;
}

// Frames repeated `times`, timestamps going on.
std::vector<MediaFrame> repeated(const std::vector<MediaFrame> &in, int times)
{
    std::vector<MediaFrame> out;
    uint64_t span = in.empty() ? 0 : in.back().timestamp_ms + 40;
    for (int t = 0; t < times; ++t) {
        for (MediaFrame f : in) {
            f.timestamp_ms += span * (uint64_t)t;
            out.push_back(std::move(f));
        }
    }
    return out;
}

// The recording playback service's URL routes, as far as playhub uses
// them: it reads one request per connection and answers with the given
// playback URL, or (silent) never answers.
class FakeVodserve {
public:
    explicit FakeVodserve(bool silent) : m_silent(silent)
    {
        m_fd = tolm_test_listen(&m_port);
        m_thread = std::thread([this]() { run(); });
    }
    ~FakeVodserve()
    {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_clients) ::close(fd);
        if (m_fd >= 0) ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    void set_url(const std::string &url)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_url = url;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_requests;
    }

private:
    void run()
    {
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            m_clients.push_back(c);
            std::string req;
            char buf[4096];
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < deadline && !m_stop.load()) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0) continue;
                ssize_t n = ::recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, (size_t)n);
                size_t end = req.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                size_t cl = req.find("Content-Length:");
                size_t len = cl == std::string::npos ? 0 : (size_t)atoi(req.c_str() + cl + 15);
                if (req.size() >= end + 4 + len) break;
            }
            std::string url;
            {
                std::lock_guard<std::mutex> l(m_mu);
                m_requests.push_back(req);
                url = m_url;
            }
            if (m_silent) continue;
            std::string body = "{\"code\":1000,\"msg\":\"success\",\"data\":{\"url\":\"" + url + "\",\"total\":1}}";
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        }
    }

    bool m_silent;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_clients;
    std::mutex m_mu;
    std::string m_url;
    std::vector<std::string> m_requests;
};

}  // namespace

TEST_F(RtmpMedia, LiveQueueIsPurgedOfWholeFramesAndWaitsForTheNextKeyFrame)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, "live");
    bool ok = tasks->run([&](TolmWorker *) {
        ProbedRtmpConnection *conn = live_conn(0);
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(conn->get_send_queue_size() == 0) << conn->get_send_queue_size();
        // The first key frame: onMetaData (a chunk header and a payload) and
        // the frame.
        FakeFrame key(2);
        conn->on_message(key.data(), 2, true);
        EXPECT_TRUE(conn->is_metadata_sent());
        EXPECT_EQ(conn->get_send_queue_size(), 4u);
        EXPECT_EQ(count_tag(conn->queue(), RTMP_TAG_CHUNK_HEADER), 1u);
        // Parts carry their index.
        std::vector<std::pair<int, int>> q = conn->queue();
        EXPECT_EQ(q[2], std::make_pair(RTMP_TAG_FRAME_PART, 0));
        EXPECT_EQ(q[3], std::make_pair(RTMP_TAG_FRAME_PART, 1));

        FakeFrame one(1);
        while (conn->get_send_queue_size() < 375) conn->on_message(one.data(), 1, false);
        // 375 queued: a key frame is queued without a purge.
        conn->on_message(key.data(), 2, true);
        EXPECT_EQ(conn->get_send_queue_size(), 377u);
        while (conn->get_send_queue_size() < 400) conn->on_message(one.data(), 1, false);
        // The rest of a frame already being written stays: take the first
        // part of a two-part frame off the head, as a write batch does.
        conn->pop_front_for_test(2);  // onMetaData
        conn->pop_front_for_test(1);  // part 0 of the first key frame
        q = conn->queue();
        ASSERT_EQ(q[0], std::make_pair(RTMP_TAG_FRAME_PART, 1));
        conn->on_message(key.data(), 2, true);  // 397 queued + this frame: purge
        q = conn->queue();
        ASSERT_EQ(q.size(), 3u);
        EXPECT_EQ(q[0], std::make_pair(RTMP_TAG_FRAME_PART, 1));
        EXPECT_EQ(q[1], std::make_pair(RTMP_TAG_FRAME_PART, 0));
        EXPECT_EQ(q[2], std::make_pair(RTMP_TAG_FRAME_PART, 1));
        EXPECT_FALSE(conn->is_wait_key_frame());

        // Other frames: above 600 the queue is purged and frames are dropped
        // until the next key frame.  Session answers stay.
        conn->sent_vod_over();  // two session messages
        while (conn->get_send_queue_size() <= 600) conn->on_message(one.data(), 1, false);
        EXPECT_EQ(conn->get_send_queue_size(), 601u);
        conn->on_message(one.data(), 1, false);
        q = conn->queue();
        EXPECT_TRUE(conn->is_wait_key_frame());
        // The half frame at the head and the two session messages.
        ASSERT_EQ(q.size(), 3u);
        EXPECT_EQ(q[0], std::make_pair(RTMP_TAG_FRAME_PART, 1));
        EXPECT_EQ(count_tag(q, RTMP_TAG_CHUNK_HEADER) + count_tag(q, RTMP_TAG_CHUNK_PAYLOAD), 2u);
        conn->on_message(one.data(), 1, false);
        conn->on_message(one.data(), 1, false);
        EXPECT_EQ(conn->get_send_queue_size(), 3u);
        conn->on_message(key.data(), 2, true);
        EXPECT_FALSE(conn->is_wait_key_frame());
        conn->on_message(one.data(), 1, false);
        EXPECT_EQ(conn->get_send_queue_size(), 6u);
        // Frames share their bytes with the caller: nothing was copied.
        EXPECT_GT(key.parts[0].ref_count(), 1);
    });
    ASSERT_TRUE(ok);
}

struct MetaCase {
    const char *name;
    int channels;
    const char *mode;
    int duration_ms;  // sent by the device side before the frames (0: none)
    bool want_stereo_key;
    double want_duration;  // < 0: no "duration"
};

class RtmpMeta : public RtmpMedia, public ::testing::WithParamInterface<MetaCase> {};

// A player on playhub's worker that waits for its first key frame is
// written to when that frame is muxed, not at its next turn in the send
// pass.  Inside one task on the worker no pass can run, so whatever is
// written during the task was written by the frame's arrival.
TEST_F(RtmpMedia, AJoiningPlayerIsWrittenItsFirstKeyFrameWhenItIsMuxed)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, "live");
    ASSERT_FALSE(HasFatalFailure());
    size_t waiting = 0, waiting_after = 1, queued_after_p = 0;
    bool started = false, written = false;
    ASSERT_TRUE(tasks->run([&](TolmWorker *w) {
        auto *s = dynamic_cast<PlayhubSource *>(w->find("live", stream_of("live")));
        ProbedRtmpConnection *conn = live_conn(0);
        if (s == nullptr || conn == nullptr) return;
        waiting = s->get_waiting_players();
        // Nothing for it before a key frame.
        auto p = muxtest::video_frame(false, 0);
        s->send_to_all_client(p.get(), false);
        queued_after_p = conn->get_queued_media_count();
        auto k = muxtest::video_frame(true, 40);
        s->send_to_all_client(k.get(), true);
        started = conn->is_stream_started();
        written = conn->get_send_queue_size() == 0 && !conn->is_sending();
        waiting_after = s->get_waiting_players();
    }));
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(queued_after_p, 0u);
    EXPECT_TRUE(started);
    EXPECT_TRUE(written) << "the first key frame waited for the send pass";
    EXPECT_EQ(waiting_after, 0u);
    // onMetaData, the sequence header, then the key frame.
    bool meta = false, header = false, key = false;
    for (int i = 0; i < 50 && !key; i++) {
        RtmpMsg m;
        if (!c.read_message(&m, 5000)) break;
        if (m.type == 18) meta = true;
        if (m.type == 9 && m.payload.size() > 1 && m.payload[1] == 0) header = meta;
        if (m.type == 9 && m.payload.size() > 1 && m.payload[1] == 1) key = header;
    }
    EXPECT_TRUE(key) << "no onMetaData, sequence header and key frame in that order";
}


TEST_P(RtmpMeta, MetadataGoesAheadOfTheSequenceHeaderAndTheFirstKeyFrame)
{
    const MetaCase &mc = GetParam();
    AacParams ap;
    ap.channels = mc.channels;
    std::vector<MediaFrame> video = h264_frames();
    std::vector<MediaFrame> audio = aac_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // A little audio first, so that the stream's audio is known at the
    // first key frame.
    std::vector<MediaFrame> frames(audio.begin(), audio.begin() + 3);
    std::vector<MediaFrame> rest = interleave(video, std::vector<MediaFrame>(audio.begin() + 3, audio.end()));
    frames.insert(frames.end(), rest.begin(), rest.end());
    TolmTestServerOptions opt;
    opt.frames = frames;
    opt.stream_info.audio_codec = 4;
    opt.stream_info.channels = mc.channels;
    opt.stream_info.sample_rate = 16000;
    opt.frame_interval_ms = 10;
    start_all(opt);
    // The first player starts the stream; the one under test joins while
    // it runs, when the stream's audio is known.
    RtmpTestClient first;
    open(first, mc.mode);
    if (mc.duration_ms > 0) {
        TolmMessagePayloadPlaybackFileDuration d;
        d.set_playback_file_duration(mc.duration_ms);
        ASSERT_EQ(transport->send_message(d), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    transport->pause_frames(false);
    ASSERT_TRUE(first.read_until([](const RtmpMsg &m) { return m.type == 8 && m.payload.size() > 2 && m.payload[1] == 1; },
                                 10000))
        << testing::PrintToString(first.descriptions());
    RtmpTestClient c;
    open(c, mc.mode, 1);
    size_t base = c.received.size();
    ASSERT_TRUE(c.read_until([](const RtmpMsg &m) { return m.type == 9 && m.payload.size() > 2 && m.payload[1] == 1; },
                             10000))
        << testing::PrintToString(c.descriptions());
    // In order: onMetaData, the AVC sequence header, the key frame.
    int meta = -1, seq = -1, key = -1;
    for (size_t i = base; i < c.received.size(); ++i) {
        const RtmpMsg &m = c.received[i];
        Amf0Message a;
        if (m.type == 18 && decode_amf0(m.payload, &a) && a.name == "onMetaData" && meta < 0) {
            meta = (int)i;
            EXPECT_EQ(m.stream_id, 0);
            double v = 0;
            EXPECT_TRUE(a.has_number_prop("width", &v));
            EXPECT_EQ(v, 320);
            EXPECT_TRUE(a.has_number_prop("height", &v));
            EXPECT_EQ(v, 240);
            EXPECT_TRUE(a.has_number_prop("videocodecid", &v));
            EXPECT_EQ(v, 7);
            EXPECT_TRUE(a.has_number_prop("audiocodecid", &v));
            EXPECT_EQ(v, 10);
            EXPECT_TRUE(a.has_number_prop("audiochannels", &v));
            EXPECT_EQ(v, mc.channels);
            EXPECT_EQ(a.has_prop("stereo"), mc.want_stereo_key);
            if (mc.want_duration >= 0) {
                EXPECT_TRUE(a.has_number_prop("duration", &v));
                EXPECT_DOUBLE_EQ(v, mc.want_duration);
            } else {
                EXPECT_FALSE(a.has_prop("duration"));
            }
            std::vector<std::string> keys;
            for (const auto &val : a.values) {
                if (!val->is_object()) continue;
                for (int k = 0; k < val->to_object()->count(); ++k) keys.push_back(val->to_object()->key_at(k));
            }
            std::vector<std::string> want = {"width",           "height",          "framerate",    "videocodecid",
                                             "audiosamplerate", "audiosamplesize", "audiocodecid", "audiochannels"};
            ASSERT_GE(keys.size(), want.size());
            EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), want);
        }
        if (m.type == 9 && m.payload.size() > 2 && m.payload[1] == 0 && seq < 0) seq = (int)i;
        if (m.type == 9 && m.payload.size() > 2 && m.payload[1] == 1 && key < 0) key = (int)i;
    }
    EXPECT_GE(meta, 0);
    EXPECT_GT(seq, meta);
    EXPECT_GT(key, seq);
    EXPECT_EQ((uint8_t)c.received[(size_t)key].payload[0], 0x17);
}

INSTANTIATE_TEST_SUITE_P(Streams, RtmpMeta,
                         ::testing::Values(MetaCase{"mono_live", 1, "live", 0, true, -1},
                                           MetaCase{"stereo_live", 2, "live", 0, false, -1},
                                           MetaCase{"vod_duration", 1, "vod", 65432, true, 65.432},
                                           MetaCase{"live_ignores_duration", 1, "live", 65432, true, -1}),
                         [](const ::testing::TestParamInfo<MetaCase> &i) { return std::string(i.param.name); });

class RtmpRecording : public RtmpMedia, public ::testing::WithParamInterface<const char *> {};

TEST_P(RtmpRecording, PauseResumeAndSeekAreRelayedToTheDeviceSide)
{
    const std::string mode = GetParam();
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, mode);
    ASSERT_TRUE(c.pause(true, 1000));
    ASSERT_TRUE(c.read_until_amf("NetStream.Pause.Notify", 5000));
    EXPECT_EQ(c.received.back().stream_id, 0);
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED, 1, 5000));
    EXPECT_EQ(speeds(), std::vector<std::string>{"0"});
    bool ok = tasks->run([&](TolmWorker *) {
        ProbedRtmpConnection *conn = live_conn(0);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->get_requested_speed(), "0");
        EXPECT_EQ(conn->get_current_speed(), "0");
        // Short data time-out: a paused recording must not hit it.
        conn->set_timeouts(30000, 300);
    });
    ASSERT_TRUE(ok);
    EXPECT_FALSE(c.wait_closed(1000));

    ASSERT_TRUE(c.seek(12345.9));
    ASSERT_TRUE(c.read_until_amf("NetStream.Seek.Notify", 5000));
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP, 1, 5000));
    for (const TolmTestMessage &m : transport->received()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP) continue;
        TolmMessagePayloadPlaybackSkipReq req;
        ASSERT_TRUE(req.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())));
        EXPECT_EQ(req.get_playback_skip_start_pos(), 12345);
    }

    ASSERT_TRUE(c.pause(false, 1000));
    ASSERT_TRUE(c.read_until_amf("NetStream.Unpause.Notify", 5000));
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED, 2, 5000));
    EXPECT_EQ(speeds(), (std::vector<std::string>{"0", "1"}));
    // Resumed and no frame comes: the data time-out closes it.
    EXPECT_TRUE(c.wait_closed(3000));
}

INSTANTIATE_TEST_SUITE_P(Modes, RtmpRecording, ::testing::Values("vod", "down"));

// Live frames are written by the send pass only (one write per player per
// pass); a recording or download goes on writing as soon as its socket takes
// more, or the pass's period would cap it at one socket buffer per pass.
struct WritableCase {
    const char *mode;
    bool writes_at_once;
};

class RtmpWritable : public RtmpMedia, public ::testing::WithParamInterface<WritableCase> {};

TEST_P(RtmpWritable, RecordingsWriteAsSoonAsTheSocketTakesMoreLiveWaitsForTheSendPass)
{
    const WritableCase wc = GetParam();
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, wc.mode);
    // All of it on the worker's thread: no send pass runs in between.
    bool ok = tasks->run([&](TolmWorker *w) {
        ProbedRtmpConnection *conn = live_conn(0);
        ASSERT_NE(conn, nullptr);
        FakeFrame big(1, 60000);
        for (int i = 0; i < 150; ++i) conn->on_message(big.data(), 1, i == 0);
        // Write until the socket takes no more.
        for (int i = 0; i < 1000 && conn->writable(); ++i) conn->do_real_send();
        ASSERT_FALSE(conn->writable());
        ASSERT_GT(conn->get_send_queue_size(), 0u);
        const uint64_t before = w->get_sent_bytes();
        // The player reads what arrived; the socket has room again.
        char buf[65536];
        size_t drained = 0;
        for (;;) {
            ssize_t n = ::recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            drained += (size_t)n;
        }
        ASSERT_GT(drained, 0u);
        pollfd pfd{conn->get_fd(), POLLOUT, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
        conn->on_event_poll(TOLM_EPOLL_WRITE, conn);
        if (wc.writes_at_once) {
            EXPECT_GT(w->get_sent_bytes(), before);
        } else {
            EXPECT_EQ(w->get_sent_bytes(), before);
            EXPECT_TRUE(conn->writable());
        }
    });
    ASSERT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Modes, RtmpWritable,
                         ::testing::Values(WritableCase{"live", false}, WritableCase{"vod", true},
                                           WritableCase{"down", true}),
                         [](const ::testing::TestParamInfo<WritableCase> &i) { return std::string(i.param.mode); });

TEST_F(RtmpMedia, RecordingIsPausedAtTheDeviceWhileThePlayerFallsBehind)
{
    TolmTestServerOptions opt;
    std::vector<MediaFrame> video = h264_frames();
    ASSERT_FALSE(video.empty());
    opt.frames = repeated(video, 24);
    start_all(opt);
    RtmpTestClient c;
    open(c, "vod");
    transport->pause_frames(false);
    // The player reads nothing: above 1250 queued messages the device side
    // is told speed "0" (once: the device side passes on changes only).
    ASSERT_TRUE(wait_for([&]() { return !speeds().empty(); }, 20000));
    EXPECT_EQ(speeds(), std::vector<std::string>{"0"});
    bool ok = tasks->run([&](TolmWorker *) {
        ProbedRtmpConnection *conn = live_conn(0);
        ASSERT_NE(conn, nullptr);
        // The queue passed 1250 when the pause went out, but the kernel may
        // take a few hundred messages more since (the unread socket's queue
        // is compacted and its window reopens): what holds is that it has
        // not drained to the resume level.
        EXPECT_GT(conn->get_send_queue_size(), RTMP_VOD_RESUME_QUEUE);
        EXPECT_EQ(conn->get_current_speed(), "0");
        EXPECT_EQ(conn->get_requested_speed(), "1");
    });
    ASSERT_TRUE(ok);
    ASSERT_TRUE(transport->wait_all_frames_sent(30000));
    // The player catches up: at 2 or fewer queued messages the requested
    // speed goes out again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (speeds().size() < 2 && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(c.drain(50));
    EXPECT_EQ(speeds(), (std::vector<std::string>{"0", "1"}));
    // Nothing was dropped: every frame reached the player.
    EXPECT_FALSE(c.eof());
}

TEST_F(RtmpMedia, EndOfARecordingSendsStreamEofAndKeepsTheConnection)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, "vod");
    TolmMessagePayloadPlaybackFileOver over;
    ASSERT_EQ(transport->send_message(over), 0);
    ASSERT_TRUE(c.read_until([](const RtmpMsg &m) { return describe(m) == "UserControl1"; }, 5000));
    EXPECT_EQ(be32_at(c.received.back().payload, 2), 1u);
    EXPECT_EQ(c.received.back().stream_id, 0);
    EXPECT_FALSE(c.wait_closed(300));
}

TEST_F(RtmpMedia, LossOfTheDeviceSideClosesEveryPlayerWithoutAMessage)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient a, b;
    open(a, "live", 0);
    open(b, "live", 1);
    size_t na = a.received.size(), nb = b.received.size();
    transport->close_client();
    EXPECT_TRUE(a.wait_closed(2000));
    EXPECT_TRUE(b.wait_closed(2000));
    EXPECT_EQ(a.received.size(), na);
    EXPECT_EQ(b.received.size(), nb);
    EXPECT_TRUE(wait_for([&]() { return server.probe(0)->destroyed.load() && server.probe(1)->destroyed.load(); },
                         2000));
}

enum class Device { Reachable, Refused, SilentVodserve };

struct TimeoutCase {
    const char *name;
    const char *mode;
    Device device;
    uint64_t device_ms;
    uint64_t data_ms;
    int open_at_least_ms;  // the connection must still be open this long
    bool closed;           // and then be closed within 3 s
};

class RtmpTimeout : public RtmpMedia, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(RtmpTimeout, DeviceAndDataTimeouts)
{
    const TimeoutCase &tc = GetParam();
    FakeVodserve vodserve(true);
    start_all(TolmTestServerOptions(), true,
              "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodserve.port()) + "\n");
    TokenClaims cl = claims(tc.mode);
    if (tc.device == Device::Refused) cl.inner_addr = "127.0.0.1:" + std::to_string(free_tcp_port());
    if (tc.device == Device::SilentVodserve) {
        cl.access_mode = "VODSERVE";
        cl.vod_type = "time";
        cl.start_time = "20240101000000";
        cl.end_time = "20240101010000";
    }
    RtmpTestClient c;
    bool talk = std::string(tc.mode) == "talk";
    // The connection's timers run from its start, which is after this
    // point: a slow set-up (a busy machine) never makes the "still open"
    // window outlast them.
    auto start = std::chrono::steady_clock::now();
    open(c, tc.mode, 0, talk, &cl, tc.device != Device::Refused);
    if (tc.device != Device::Refused) {
        bool ok = tasks->run([&](TolmWorker *) {
            ProbedRtmpConnection *conn = live_conn(0);
            if (conn) conn->set_timeouts(tc.device_ms, tc.data_ms);
        });
        ASSERT_TRUE(ok);
    }
    // A talker keeps sending (the base closes a silent one after 30 s).
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(tc.open_at_least_ms)) {
        if (talk) {
            ASSERT_TRUE(c.call("keepalive", 20));
        }
        ASSERT_FALSE(c.wait_closed(50));
    }
    if (tc.closed) {
        EXPECT_TRUE(c.wait_closed(3000));
    }
    if (tc.device == Device::SilentVodserve) {
        ASSERT_EQ(vodserve.requests().size(), 1u);
        std::string req = vodserve.requests()[0];
        EXPECT_NE(req.find("POST /v1/paas/vodserve/vod/get_url_by_time"), std::string::npos) << req;
        EXPECT_NE(req.find("Authorization: Bearer "), std::string::npos);
        EXPECT_NE(req.find("\"start_time\": \"20240101000000\""), std::string::npos) << req;
        EXPECT_EQ(transport->connection_count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtmpTimeout,
    ::testing::Values(TimeoutCase{"no_device_yet_vod", "vod", Device::SilentVodserve, 1500, 100000, 1000, true},
                      TimeoutCase{"connect_refused_live", "live", Device::Refused, 30000, 30000, 0, true},
                      TimeoutCase{"no_frames_live", "live", Device::Reachable, 100000, 1500, 1000, true},
                      TimeoutCase{"no_frames_vod", "vod", Device::Reachable, 100000, 1500, 1000, true},
                      TimeoutCase{"talk_needs_no_frames", "talk", Device::Reachable, 100000, 200, 1500, false},
                      TimeoutCase{"connect_refused_talk", "talk", Device::Refused, 30000, 30000, 0, true}),
    [](const ::testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

TEST_F(RtmpMedia, RecordingOfThePlaybackServiceIsPulledFromTheUrlItGives)
{
    FakeVodserve vodserve(false);
    TolmTestServerOptions opt;
    opt.frames = h264_frames();
    opt.frame_interval_ms = 5;
    start_all(opt, false, "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodserve.port()) + "\n");
    vodserve.set_url("tolm://127.0.0.1:" + std::to_string(transport->port()) + "/vod/DEVRTMP?token=from-vodserve");
    TokenClaims cl = claims("vod");
    cl.access_mode = "VODSERVE";
    cl.vod_type = "file";
    cl.file = "rec-0001.zuq";
    RtmpTestClient c;
    open(c, "vod", 0, false, &cl);
    ASSERT_TRUE(wait_for([&]() { return !transport->handshakes().empty(); }, 5000));
    EXPECT_EQ(transport->handshakes()[0].token, "from-vodserve");
    EXPECT_EQ(transport->handshakes()[0].mode, "vod");
    ASSERT_EQ(vodserve.requests().size(), 1u);
    EXPECT_NE(vodserve.requests()[0].find("POST /v1/paas/vodserve/vod/get_url_by_file"), std::string::npos);
    EXPECT_NE(vodserve.requests()[0].find("\"file_name\": \"rec-0001.zuq\""), std::string::npos);
    ASSERT_TRUE(c.read_until([](const RtmpMsg &m) { return m.type == 9 && m.payload.size() > 2 && m.payload[1] == 1; },
                             10000));
}

TEST_F(RtmpMedia, TalkAudioOfAnAggregateMessageReachesTheDeviceAsTwoFrames)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, "talk", 0, true);
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_TALK_START, 1, 5000));
    // Two G.711 A-law tags (sound format 7, 8 kHz mono 16-bit flags as FLV
    // writes them) of 320 samples each, at 100 ms and 140 ms.
    auto tag = [](uint32_t ts, char fill) {
        std::string body;
        body.push_back((char)0x72);
        body.append(320, fill);
        std::string t;
        t.push_back(8);
        put_be(t, body.size(), 3);
        put_be(t, ts & 0xFFFFFF, 3);
        t.push_back((char)(ts >> 24));
        put_be(t, 0, 3);
        t += body;
        put_be(t, 11 + body.size(), 4);
        return t;
    };
    std::string agg = tag(100, (char)0xD5) + tag(140, (char)0x55);
    // A truncated aggregate: nothing of it may reach the device.
    ASSERT_TRUE(c.send_message(6, 22, 1, agg.substr(0, agg.size() - 3)));
    ASSERT_TRUE(c.send_message(6, 22, 1, agg));
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::vector<uint8_t>> datas;
    for (const TolmTestMessage &m : transport->received()) {
        if (m.type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) continue;
        TolmFrameData f;
        ASSERT_TRUE(f.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())));
        EXPECT_EQ(f.get_frame_type(), 249u);
        EXPECT_EQ(f.get_encoder_info().AudioInfo.codecType, 1u);  // G.711 A-law, the default talk codec
        const ZuqFrameInfo &fi = f.get_frame_info();
        datas.emplace_back(fi.pData, fi.pData + fi.frameLen);
    }
    // G.711 to G.711 passes through: the samples of each tag, in order.
    std::vector<uint8_t> all;
    for (const auto &d : datas) all.insert(all.end(), d.begin(), d.end());
    ASSERT_EQ(all.size(), 640u);
    EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 320), std::vector<uint8_t>(320, 0xD5));
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + 320, all.end()), std::vector<uint8_t>(320, 0x55));
    EXPECT_FALSE(c.eof());
}

TEST_F(RtmpMedia, PublishedAudioOnALiveSessionGoesNowhere)
{
    start_all(TolmTestServerOptions());
    RtmpTestClient c;
    open(c, "live");
    std::string body;
    body.push_back((char)0x72);
    body.append(320, (char)0xD5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.send_message(6, 8, 1, body, (uint32_t)(i * 40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(transport->received_count(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME), 0u);
    EXPECT_FALSE(c.eof());
}
