// The stream hub between a device side's frames and its players: the start
// gate (a player starts on a video key frame with the FLV header block
// first), FLV timestamps across clock jumps, silent AAC at exact sample
// spacing for a stream without audio, transcoded audio on the device's
// timeline, one framed message shared by all players of a kind, and the
// pieces of a send pass gathered into one message per player on flowcast's
// worker (the same bytes, a key frame beginning a run of its own, sent from
// the hub's send file), a frame read during a long pass handed to the
// players the pass has still to visit, and the first player of a stream
// whose audio is transcoded hearing the device's tone from its first second.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "flowcast_source.h"
#include "flowcast_worker.h"
#include "flv_player_conn.h"
#include "tests/support/audio_tone.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Piece {
    Bytes tag;  // unframed FLV tag (or the header block)
    bool key;
    const void *payload;  // the shared payload, to tell copies apart
};

// A player that records what the hub hands it (HTTP chunks, unframed here).
class ProbePlayer : public FlvPlayerConn {
public:
    explicit ProbePlayer(int fd) : FlvPlayerConn(fd, 7, nullptr, FLOWCAST_KIND_HTTP_FLV) {}
    int start(TolmWorker *) override { return 0; }
    void conn_close() override { leave_source(); }
    int parse_message(char *, int) override { return 0; }
    int notify_client_device_online() override { return 0; }
    int notify_client_device_offline() override { return 0; }
    void join(FlowcastSource *s)
    {
        m_flv_source = s;
        s->add_flv_conn(this);
    }
    int on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file = nullptr) override
    {
        if (piece == nullptr) return 0;
        if (on_piece) on_piece();
        received.push_back({unchunk(piece), key, piece->data()});
        return FlvPlayerConn::on_media(piece, key, file);
    }
    // What passed the gate, in order: the queued messages.
    std::vector<Bytes> queued()
    {
        std::vector<Bytes> out;
        for (OstnetSharedPtrMessage *m : m_send_queue) out.push_back(unchunk(m));
        return out;
    }
    // Everything queued, as it goes onto the wire (written to the socket and
    // read at its peer: pieces sent from the hub's send file included), and
    // in how many messages.
    std::string wire(int peer)
    {
        if (m_wire_messages == 0) m_wire_messages = m_send_queue.size();
        char buf[65536];
        for (;;) {
            if (!m_send_queue.empty() || m_sending) send_timer();
            if (!is_writable()) on_write();
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                m_wire.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (m_send_queue.empty() && !m_sending) break;
        }
        return m_wire;
    }
    size_t queued_messages() const { return m_wire_messages != 0 ? m_wire_messages : m_send_queue.size(); }
    std::vector<Piece> received;
    // Called with every piece before the base takes it (null: nothing).
    std::function<void()> on_piece;

private:
    std::string m_wire;
    size_t m_wire_messages = 0;
    static Bytes unchunk(OstnetSharedPtrMessage *m)
    {
        std::string s(m->data(), static_cast<size_t>(m->data_len()));
        size_t crlf = s.find("\r\n");
        return Bytes(s.begin() + static_cast<long>(crlf) + 2, s.end() - 2);
    }
};

struct Fds {
    int a = -1, b = -1;
    Fds() { socketpair(AF_UNIX, SOCK_STREAM, 0, &a); }
    ~Fds()
    {
        close(a);
        close(b);
    }
};

ZuqStreamInfo stream_info(int audio_codec = 4, int sample_rate = 16000)
{
    ZuqStreamInfo i;
    i.audio_codec = audio_codec;
    i.sample_rate = sample_rate;
    return i;
}

void feed(FlowcastSource &s, const MediaFrame &f, const ZuqStreamInfo &info, uint64_t ts)
{
    MediaFrame g = f;
    g.timestamp_ms = ts;
    Bytes msg = make_tolm_frame_message(g, info);
    ASSERT_FALSE(msg.empty());
    TolmFrameData frame;
    ASSERT_TRUE(frame.decoder(reinterpret_cast<const char *>(msg.data()), static_cast<int>(msg.size())));
    s.send_frame_to_client(frame, g.key);
}

uint32_t tag_time(const Bytes &t) { return (t[7] << 24) | (t[4] << 16) | (t[5] << 8) | t[6]; }

TEST(FlowcastSource, PlayerStartsOnKeyFrameAndSilenceFollowsSampleCounts)
{
    const std::vector<MediaFrame> &video = h264_frames();
    ASSERT_GT(video.size(), 30u);
    Fds fds;
    FlowcastSource s("live", "DEV_1_01", nullptr);
    ProbePlayer early(fds.a);
    early.join(&s);
    // P frames before any key frame make nothing.
    MediaFrame p = video[1];
    ASSERT_FALSE(p.key);
    feed(s, p, stream_info(), 0);
    EXPECT_TRUE(early.received.empty());
    // 10 frames from the key frame on, 40 ms apart from upstream time 5000.
    for (size_t i = 0; i < 10; ++i) feed(s, video[i], stream_info(), 5000 + 40 * i);
    std::vector<Bytes> q = early.queued();
    ASSERT_GE(q.size(), 4u);
    // The header block, the silent AAC sequence header, then the key frame.
    EXPECT_EQ(Bytes(q[0].begin(), q[0].begin() + 3), (Bytes{'F', 'L', 'V'}));
    EXPECT_EQ(q[1], (Bytes{0x08, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0x00, 0x12, 0x08, 0, 0, 0, 15}));
    EXPECT_EQ(q[2][0], 9);
    EXPECT_EQ(q[2][11], 0x17);
    EXPECT_EQ(tag_time(q[2]), 0u);
    std::vector<uint32_t> video_times, audio_times;
    for (size_t i = 2; i < q.size(); ++i) (q[i][0] == 9 ? video_times : audio_times).push_back(tag_time(q[i]));
    ASSERT_EQ(video_times.size(), 10u);
    for (size_t i = 0; i < video_times.size(); ++i) EXPECT_EQ(video_times[i], 40 * i);
    // Silent frames of 1024 samples at 44.1 kHz below the last video time.
    ASSERT_FALSE(audio_times.empty());
    for (size_t n = 0; n < audio_times.size(); ++n)
        EXPECT_EQ(audio_times[n], static_cast<uint32_t>((n + 1) * 1024 * 1000 / 44100)) << n;
    EXPECT_LT(audio_times.back(), video_times.back());
    // Only the video key frame is flagged key.
    for (const Piece &pc : early.received) EXPECT_EQ(pc.key, pc.tag[0] == 9 && pc.tag[11] == 0x17 && pc.tag[12] == 0x01);
    early.conn_close();
}

TEST(FlowcastSource, LateJoinerWaitsForTheNextKeyFrameAndSharesTheMessage)
{
    const std::vector<MediaFrame> &video = h264_frames();
    Fds f1, f2;
    FlowcastSource s("live", "DEV_1_01", nullptr);
    ProbePlayer first(f1.a);
    first.join(&s);
    for (size_t i = 0; i < 5; ++i) feed(s, video[i], stream_info(), 40 * i);
    ProbePlayer late(f2.a);
    late.join(&s);
    size_t gop = 25;
    for (size_t i = 5; i <= gop; ++i) feed(s, video[i], stream_info(), 40 * i);
    ASSERT_TRUE(video[gop].key);
    std::vector<Bytes> q = late.queued();
    ASSERT_GE(q.size(), 3u);
    EXPECT_EQ(Bytes(q[0].begin(), q[0].begin() + 3), (Bytes{'F', 'L', 'V'}));
    // The header block carries the AVC sequence header.
    bool has_avcc = false;
    for (size_t i = 13; i + 12 < q[0].size(); ++i)
        if (q[0][i] == 9 && q[0][i + 11] == 0x17 && q[0][i + 12] == 0x00) has_avcc = true;
    EXPECT_TRUE(has_avcc);
    // Its first video tag is the key frame at 1000 ms.
    size_t v = 1;
    while (v < q.size() && q[v][0] != 9) ++v;
    ASSERT_LT(v, q.size());
    EXPECT_EQ(q[v][11], 0x17);
    EXPECT_EQ(tag_time(q[v]), 1000u);
    // Both players got the same framed message of that tag.
    const void *late_payload = nullptr, *first_payload = nullptr;
    for (const Piece &p : late.received)
        if (p.key) late_payload = p.payload;
    for (const Piece &p : first.received)
        if (p.key && tag_time(p.tag) == 1000) first_payload = p.payload;
    EXPECT_NE(late_payload, nullptr);
    EXPECT_EQ(late_payload, first_payload);
    first.conn_close();
    late.conn_close();
}

TEST(FlowcastSource, ClockJumpsStepByOneFrame)
{
    const std::vector<MediaFrame> &video = h264_frames();
    Fds fds;
    FlowcastSource s("live", "DEV_1_01", nullptr);
    ProbePlayer pl(fds.a);
    pl.join(&s);
    const uint64_t upstream[] = {10000, 10040, 10080, 3000 /* back */, 3040, 9000 /* forward > 1 s */, 9040};
    for (size_t i = 0; i < sizeof(upstream) / sizeof(upstream[0]); ++i) feed(s, video[i], stream_info(), upstream[i]);
    std::vector<uint32_t> times;
    for (const Bytes &t : pl.queued())
        if (t[0] == 9) times.push_back(tag_time(t));
    EXPECT_EQ(times, (std::vector<uint32_t>{0, 40, 80, 120, 160, 200, 240}));
    pl.conn_close();
}

TEST(FlowcastSource, TranscodedAudioFollowsTheDeviceClock)
{
    const std::vector<MediaFrame> &video = h264_frames();
    G711Params gp;
    const std::vector<MediaFrame> &g711 = g711a_frames(gp);
    ASSERT_FALSE(g711.empty());
    Fds fds;
    FlowcastSource s("live", "DEV_1_01", nullptr);
    ProbePlayer pl(fds.a);
    pl.join(&s);
    ZuqStreamInfo info = stream_info(1, 8000);
    std::vector<MediaFrame> frames(video.begin(), video.begin() + 50);
    std::vector<MediaFrame> audio(g711.begin(), g711.begin() + 50);
    for (const MediaFrame &f : interleave(frames, audio)) feed(s, f, info, 20000 + f.timestamp_ms);
    std::vector<uint32_t> audio_times;
    Bytes asc;
    for (const Bytes &t : pl.queued()) {
        if (t[0] != 8) continue;
        if (t[12] == 0x00) asc.assign(t.begin() + 13, t.end() - 4);
        else audio_times.push_back(tag_time(t));
    }
    // AAC LC 44.1 kHz mono, from the transcoder.
    EXPECT_EQ(asc, (Bytes{0x12, 0x08}));
    // 2 s of G.711 is about 86 AAC frames; their times rise with the
    // device's clock, never backwards, about 23.2 ms apart.
    ASSERT_GT(audio_times.size(), 60u);
    for (size_t i = 1; i < audio_times.size(); ++i) EXPECT_GE(audio_times[i], audio_times[i - 1]);
    double spacing = static_cast<double>(audio_times.back() - audio_times.front()) / (audio_times.size() - 1);
    EXPECT_NEAR(spacing, 1024.0 * 1000.0 / 44100.0, 1.0);
    EXPECT_LT(audio_times.back(), 2000u + 200u);
    pl.conn_close();
}

// Audio tag times rise strictly: a player's demuxer takes a repeated time
// as an error.  The hub fills silence while a device's audio has not come
// yet; the device's first audio frames then lie behind the silence already
// sent (a camera whose audio starts late, or lags its video), and each
// source of AAC must leave no repeated or backward time.
TEST(FlowcastSource, AudioTimesRiseStrictlyWhenRealAudioFollowsSilence)
{
    const std::vector<MediaFrame> &video = h264_frames();
    G711Params gp;
    const std::vector<MediaFrame> &g711 = g711a_frames(gp);
    const std::vector<MediaFrame> &aac = aac_frames();
    ASSERT_FALSE(g711.empty());
    ASSERT_FALSE(aac.empty());
    struct Case {
        const char *what;
        ZuqStreamInfo info;
        const std::vector<MediaFrame> *audio;
        uint64_t audio_start;  // device time of the first audio frame
    } cases[] = {
        {"G.711 a second behind the video", stream_info(1, 8000), &g711, 0},
        {"G.711 behind the silence", stream_info(1, 8000), &g711, 300},
        {"AAC behind the silence", stream_info(), &aac, 300},
    };
    for (const Case &c : cases) {
        Fds fds;
        FlowcastSource s("live", "DEV_1_01", nullptr);
        ProbePlayer pl(fds.a);
        pl.join(&s);
        // One second of video alone (silence fills it), then video from
        // 1000 ms interleaved with audio whose clock starts at `audio_start`
        // of the same device clock, that is behind the silence sent.
        for (size_t i = 0; i < 25; ++i) feed(s, video[i], c.info, 10000 + 40 * i);
        std::vector<MediaFrame> v(video.begin() + 25, video.begin() + 75), a;
        for (size_t i = 0; i < c.audio->size() && a.size() < 60; ++i) {
            MediaFrame f = (*c.audio)[i];
            f.timestamp_ms += c.audio_start;
            a.push_back(f);
        }
        for (const MediaFrame &f : interleave(v, a)) feed(s, f, c.info, 10000 + f.timestamp_ms);
        std::vector<uint32_t> times;
        for (const Bytes &t : pl.queued())
            if (t[0] == 8 && t[12] != 0x00) times.push_back(tag_time(t));
        ASSERT_GT(times.size(), 40u) << c.what;
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GT(times[i], times[i - 1]) << c.what << " tag " << i;
        pl.conn_close();
    }
}

TEST(FlowcastSource, FramingForEachKind)
{
    Bytes tag = {9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x17, 0, 0, 0, 12};
    OstnetSharedPtrMessage m;
    char *b = new char[tag.size()];
    memcpy(b, tag.data(), tag.size());
    ASSERT_EQ(m.create(b, static_cast<int>(tag.size())), 0);
    OstnetSharedPtrMessage *chunk = FlowcastSource::pack_http_chunk_data(&m);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(chunk->data(), chunk->data_len()), std::string("10\r\n") + std::string(tag.begin(), tag.end()) + "\r\n");
    EXPECT_EQ(chunk->get_data_type(), FLOWCAST_MSG_PLAYER_DATA);
    OstnetSharedPtrMessage *ws = FlowcastSource::pack_ws_data(&m);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(ws->data()[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(ws->data()[1]), 16);
    delete chunk;
    delete ws;
}

// The chunk payloads of a chunked body.
std::vector<Bytes> chunks_of(const std::string &wire)
{
    std::vector<Bytes> out;
    size_t off = 0;
    while (off < wire.size()) {
        size_t eol = wire.find("\r\n", off);
        if (eol == std::string::npos) break;
        size_t n = std::stoul(wire.substr(off, eol - off), nullptr, 16);
        out.emplace_back(wire.begin() + static_cast<long>(eol) + 2, wire.begin() + static_cast<long>(eol + 2 + n));
        off = eol + 2 + n + 2;
    }
    return out;
}

// On flowcast's worker the pieces wait for the send pass and go to each
// player as one message, and the wire carries the same bytes as when every
// piece goes out at once; a late joiner starts on the key frame with the
// header block first.
TEST(FlowcastSource, SendPassGathersPiecesIntoOneMessageWithTheSameBytes)
{
    const std::vector<MediaFrame> &video = h264_frames();
    ASSERT_GT(video.size(), 60u);
    Fds f1, f2, f3, f4;
    // The worker outlives the players (it deletes the hub it made).
    FlowcastWorker worker(3300, false, create_flowcast_source, TolmWorkerPolicy());
    auto *gathered = dynamic_cast<FlowcastSource *>(worker.find("live", "DEV_1_01"));
    ASSERT_NE(gathered, nullptr);
    EXPECT_EQ(worker.get_flowcast_source_count(), 1u);
    FlowcastSource at_once("live", "DEV_1_01", nullptr);
    ProbePlayer a(f1.a), b(f2.a);
    a.join(gathered);
    b.join(&at_once);
    ProbePlayer late_a(f3.a), late_b(f4.a);
    size_t passes = 0, keys = 0;
    for (size_t i = 0; i < 55; ++i) {
        keys += video[i].key ? 1 : 0;
        if (i == 7) {
            late_a.join(gathered);
            late_b.join(&at_once);
        }
        feed(*gathered, video[i], stream_info(), 40 * i);
        feed(at_once, video[i], stream_info(), 40 * i);
        if (i % 2 == 1) {
            // Nothing reaches the player between passes.
            EXPECT_GT(gathered->get_pending_http_bytes(), 0u) << i;
            worker.flush_sources();
            EXPECT_EQ(gathered->get_pending_http_bytes(), 0u);
            ++passes;
        }
    }
    worker.flush_sources();
    ++passes;
    ASSERT_FALSE(a.wire(f1.b).empty());
    EXPECT_EQ(a.wire(f1.b), b.wire(f2.b));
    EXPECT_EQ(late_a.wire(f3.b), late_b.wire(f4.b));
    // One message per pass at most, plus a run of its own per key frame
    // and the header block and silent AAC header at the start.
    EXPECT_LT(a.queued_messages(), b.queued_messages());
    EXPECT_LE(a.queued_messages(), passes + keys + 2);
    std::vector<Bytes> late = chunks_of(late_a.wire(f3.b));
    ASSERT_GE(late.size(), 3u);
    EXPECT_EQ(Bytes(late[0].begin(), late[0].begin() + 3), (Bytes{'F', 'L', 'V'}));
    EXPECT_EQ(late[2][0], 9);
    EXPECT_EQ(late[2][11], 0x17);
    EXPECT_EQ(tag_time(late[2]), 1000u);
    // Every run handed over flagged key begins with the key frame.
    for (const Piece &p : a.received) {
        if (p.key) {
            EXPECT_EQ(p.tag[11], 0x17);
        }
    }
    a.conn_close();
    b.conn_close();
    late_a.conn_close();
    late_b.conn_close();
}

// Players that leave while a run is being handed over (themselves or
// another) are not called again, and the rest still get it.
TEST(FlowcastSource, PlayersLeavingDuringAHandOver)
{
    const std::vector<MediaFrame> &video = h264_frames();
    Fds f1, f2, f3;
    FlowcastWorker worker(3301, false, create_flowcast_source, TolmWorkerPolicy());
    auto *s = dynamic_cast<FlowcastSource *>(worker.find("live", "DEV_1_02"));
    ASSERT_NE(s, nullptr);
    ProbePlayer first(f1.a), victim(f2.a), last(f3.a);
    first.join(s);
    victim.join(s);
    last.join(s);
    feed(*s, video[0], stream_info(), 0);
    worker.flush_sources();
    const size_t before = victim.received.size();
    ASSERT_GT(before, 0u);
    ASSERT_EQ(first.received.size(), before);
    ASSERT_EQ(last.received.size(), before);
    first.on_piece = [&] {
        victim.conn_close();
        first.conn_close();
        first.on_piece = nullptr;
    };
    // One run: a silent AAC frame and the P frame.
    feed(*s, video[1], stream_info(), 40);
    worker.flush_sources();
    EXPECT_EQ(first.received.size(), before + 1);
    EXPECT_EQ(victim.received.size(), before);
    EXPECT_EQ(last.received.size(), before + 1);
    EXPECT_EQ(s->get_http_player_count(), 1u);
    // The list is whole again: the next run reaches the one player left.
    feed(*s, video[2], stream_info(), 80);
    worker.flush_sources();
    EXPECT_EQ(last.received.size(), before + 2);
    EXPECT_EQ(first.received.size(), before + 1);
    last.conn_close();
    EXPECT_EQ(s->get_http_player_count(), 0u);
}

// Waits for a state the worker thread reaches (polled; the deadline only
// bounds a failure).
bool wait_until(const std::function<bool()> &done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A long send pass: every so many players (the worker's events_every_conns)
// the worker reads what the device side sent and the hub hands it over, so
// that a frame written to the upstream socket while the pass is at its first
// player reaches, within that many players, every player the pass has still
// to visit (counted by player turns, not by time).
class TurnWorker : public FlowcastWorker {
public:
    explicit TurnWorker(const TolmWorkerPolicy &policy) : FlowcastWorker(3302, false, create_flowcast_source, policy)
    {
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    std::function<void(TolmConnection *, size_t)> at_turn;  // (conn, turn index in the pass)

protected:
    void on_send_pass_begin() override
    {
        FlowcastWorker::on_send_pass_begin();
        if (armed.load() && !done.load()) m_in_pass = true;
        m_turn = 0;
    }
    void on_send_pass_conn(SocketConnection *conn) override
    {
        FlowcastWorker::on_send_pass_conn(conn);
        if (m_in_pass && at_turn) at_turn(dynamic_cast<TolmConnection *>(conn), m_turn++);
    }
    void on_send_pass_end() override
    {
        if (!m_in_pass) return;
        m_in_pass = false;
        done.store(true);
    }

private:
    bool m_in_pass = false;
    size_t m_turn = 0;
};

// The device side, reduced to its read: each read feeds the next frame.
class FeedConn : public TolmConnection {
public:
    FeedConn(int fd, std::function<void()> on_bytes)
        : TolmConnection(fd, 7, CONN_RTMP, nullptr, false), m_on_bytes(std::move(on_bytes))
    {
    }
    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        return 0;
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override
    {
        m_on_bytes();
        return 0;
    }

private:
    std::function<void()> m_on_bytes;
};

struct PassCase {
    const char *name;
    uint32_t every;  // 0: flowcast's own policy
    bool in_pass;
};

class FlowcastPassEvents : public ::testing::TestWithParam<PassCase> {};

TEST_P(FlowcastPassEvents, AFrameReadDuringALongPassReachesThePlayersStillAhead)
{
    const PassCase &c = GetParam();
    const std::vector<MediaFrame> &video = h264_frames();
    TolmWorkerPolicy policy = FlowcastWorker::flowcast_policy();
    if (c.every != 0) policy.events_every_conns = c.every;
    if (c.every == UINT32_MAX) policy.events_every_conns = 0;
    const size_t every = policy.events_every_conns;
    ASSERT_EQ(FlowcastWorker::flowcast_policy().events_every_conns, FLOWCAST_EVENTS_EVERY_CONNS);
    const size_t players = 3 * FLOWCAST_EVENTS_EVERY_CONNS;
    std::vector<int> peers;
    std::vector<ProbePlayer *> probes;
    int feed_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, feed_fds), 0);
    TurnWorker worker(policy);
    auto *hub = dynamic_cast<FlowcastSource *>(worker.find("live", "DEV_1_03"));
    ASSERT_NE(hub, nullptr);
    for (size_t i = 0; i < players; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers.push_back(fds[1]);
        auto *p = new ProbePlayer(fds[0]);
        p->join(hub);
        probes.push_back(p);
    }
    // Every player is past its key-frame gate before the pass.
    feed(*hub, video[0], stream_info(), 0);
    worker.flush_sources();
    const size_t before = probes[0]->received.size();
    ASSERT_GT(before, 0u);
    std::set<TolmConnection *> is_player(probes.begin(), probes.end());
    std::atomic<int> reads{0};
    auto *feeder = new FeedConn(feed_fds[0], [&] {
        feed(*hub, video[1], stream_info(), 40);
        reads++;
    });
    // The turn (counted from the one at which the frame was written) of the
    // first player that had it, and how many players of the pass had it.
    size_t first_with = SIZE_MAX, had_it = 0, after_first = 0, after_first_had = 0;
    bool written = false;
    size_t written_at = 0;
    worker.at_turn = [&](TolmConnection *conn, size_t turn) {
        if (!written) {
            written = true;
            written_at = turn;
            ASSERT_EQ(write(feed_fds[1], "f", 1), 1);
            return;
        }
        if (!is_player.count(conn)) return;
        const bool has = static_cast<ProbePlayer *>(conn)->received.size() > before;
        if (has) {
            ++had_it;
            if (first_with == SIZE_MAX) first_with = turn - written_at;
        }
        if (first_with != SIZE_MAX) {
            ++after_first;
            if (has) ++after_first_had;
        }
    };
    for (ProbePlayer *p : probes) worker.add_new_conn(p);
    worker.add_new_conn(feeder);
    ASSERT_EQ(worker.init(), 0);
    ASSERT_TRUE(wait_until([&] { return worker.get_conn_count() == static_cast<int>(players + 1); }, 5000));
    worker.armed.store(true);
    ASSERT_TRUE(wait_until([&] { return worker.done.load(); }, 5000));
    // Read by the end of the pass or right after it.
    ASSERT_TRUE(wait_until([&] { return reads.load() == 1; }, 5000));
    worker.stop();
    if (c.in_pass) {
        // Served at the next stop of the pass: within `every` turns.
        ASSERT_NE(first_with, SIZE_MAX) << "no player of the pass had the frame";
        EXPECT_LE(first_with, every + 1);
        EXPECT_EQ(after_first_had, after_first);
        EXPECT_GE(had_it, players - every - 1);
    } else {
        EXPECT_EQ(had_it, 0u);
    }
    // Every player has it by the next pass.
    worker.flush_sources();
    for (ProbePlayer *p : probes) EXPECT_GT(p->received.size(), before);
    for (int fd : peers) close(fd);
    close(feed_fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, FlowcastPassEvents,
    ::testing::Values(PassCase{"FlowcastPolicy", 0, true}, PassCase{"EveryConnection", 1, true},
                      PassCase{"OnlyBetweenPasses", UINT32_MAX, false}),
    [](const ::testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

// The first player of a fresh stream whose device sends a 440 Hz tone as
// 48 kHz stereo AAC, which the hub turns into 44.1 kHz mono.  The
// transcoder hands each frame out a few frames after its input, behind the
// silence the hub fills at every video frame while no audio has come: the
// player must still hear the tone within its first second, however the
// device orders its audio and video and wherever the player joins.
enum class Join { BeforeTheFirstFrame, AtTheFirstKeyFrame, AfterAudioBeforeTheKeyFrame };

struct ToneOrder {
    const char *name;
    int64_t audio_lead_ms;  // the device's audio goes this much before its video
};
void PrintTo(const ToneOrder &o, std::ostream *os) { *os << o.name; }
void PrintTo(Join j, std::ostream *os) { *os << static_cast<int>(j); }

std::string tone_case_name(const ::testing::TestParamInfo<std::tuple<ToneOrder, Join>> &i)
{
    static const char *const joins[] = {"JoinedBeforeTheFirstFrame", "JoinedAtTheFirstKeyFrame",
                                        "JoinedAfterAudioBeforeTheKeyFrame"};
    return std::string(std::get<0>(i.param).name) + "_" + joins[static_cast<int>(std::get<1>(i.param))];
}

class FlowcastFirstPlayerTone : public ::testing::TestWithParam<std::tuple<ToneOrder, Join>> {};

TEST_P(FlowcastFirstPlayerTone, HearsTheDevicesToneWithinItsFirstSecond)
{
    const ToneOrder order = std::get<0>(GetParam());
    const Join join = std::get<1>(GetParam());
    const std::vector<MediaFrame> &video = h264_frames();
    AacParams ap;
    ap.sample_rate = 48000;
    ap.channels = 2;
    ap.duration_ms = 4000;
    const std::vector<MediaFrame> &aac = aac_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(aac.empty());
    ZuqStreamInfo info = stream_info(4, 48000);
    info.channels = 2;
    // 3 s of the device's clock; the "after audio" row's video begins 300
    // ms after its audio (the player is there before the first key frame
    // but after the audio that came without video).
    const uint64_t video_start = join == Join::AfterAudioBeforeTheKeyFrame ? 300 : 0;
    std::vector<MediaFrame> v, a;
    for (const MediaFrame &f : video) {
        if (f.timestamp_ms >= 3000) break;
        v.push_back(f);
        v.back().timestamp_ms += video_start;
    }
    for (const MediaFrame &f : aac) {
        if (f.timestamp_ms < 3000 + video_start) a.push_back(f);
    }
    ASSERT_TRUE(v.front().key);
    Fds fds;
    FlowcastSource s("live", "DEV_1_01", nullptr);
    ProbePlayer pl(fds.a);
    if (join != Join::AtTheFirstKeyFrame) pl.join(&s);
    bool key_seen = false;
    for (const MediaFrame &f : interleave(v, a, order.audio_lead_ms)) {
        feed(s, f, info, 50000 + f.timestamp_ms);
        if (join == Join::AtTheFirstKeyFrame && f.key && !key_seen) pl.join(&s);
        key_seen = key_seen || f.key;
        if (join == Join::AfterAudioBeforeTheKeyFrame && !key_seen) {
            ASSERT_TRUE(pl.received.empty());
        }
    }
    // What the player was handed, as one FLV stream (the header block, then
    // the tags in order), decoded by ffmpeg.
    std::string flv;
    for (const Bytes &b : pl.queued()) flv.append(b.begin(), b.end());
    pl.conn_close();
    ASSERT_GT(flv.size(), 13u);
    ASSERT_EQ(flv.compare(0, 3, "FLV"), 0);
    TempDir dir("flowcast_tone");
    ASSERT_TRUE(write_file(dir.file("player.flv"), flv));
    std::vector<int16_t> pcm;
    ASSERT_TRUE(decode_audio_s16("-f flv -i " + shell_quote(dir.file("player.flv")), "-vn -ac 1 -ar 44100",
                                 dir.file("player.pcm"), &pcm));
    // Its first second, past the codecs' start-up: 0.25 s to 1 s.
    const ToneCheck t = analyse_tone(pcm, 44100, 44100 / 4, 44100 * 3 / 4);
    EXPECT_GT(t.rms, 1000.0) << "silence where the tone should be";
    EXPECT_NEAR(t.peak_hz, 440.0, 5.0);
    EXPECT_GT(t.tone_fraction, 0.8);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FlowcastFirstPlayerTone,
    ::testing::Combine(::testing::Values(ToneOrder{"VideoFirst", 0}, ToneOrder{"AudioFirstOnEqualTimes", 1},
                                         ToneOrder{"AudioAhead100ms", 100}, ToneOrder{"AudioBehind200ms", -200}),
                       ::testing::Values(Join::BeforeTheFirstFrame, Join::AtTheFirstKeyFrame,
                                         Join::AfterAudioBeforeTheKeyFrame)),
    tone_case_name);

}  // namespace
