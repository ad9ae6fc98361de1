// The RTSP player connection on its own: URL, speed, seek and AAC helpers,
// parameter sets behind 3- and 4-byte start codes, and the connection fed
// with real frames and requests over a socket pair (SDP, AAC muting, flow
// control, RTP timestamps, SETUP channels, vod speeds, tolerated junk, the
// player's interleaved packets and the time-outs).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "net/tolm_server.h"
#include "rtsp/rtsp_player_connection.h"
#include "stream/source.h"
#include "tests/stream_hub_fakes.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;

// Reaches the connection's state the way a whole session would leave it.
class RtspPlayerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        peer = sv[1];
        conn = new RtspPlayerConnection(sv[0], 42, nullptr);
    }
    void TearDown() override
    {
        delete conn;
        if (peer >= 0) close(peer);
    }

    // Identified, its DESCRIBE waiting for the SDP (as on its worker).
    void identified(const std::string &mode)
    {
        conn->m_identified = true;
        conn->identity().set_play_mode(mode);
        conn->m_describe_pending = true;
    }
    void playing()
    {
        conn->m_state = RTSP_STATE_PLAY;
        conn->m_playing = true;
        conn->m_session.session[0] = 'A';
        conn->m_session.session[1] = 0;
    }
    int feed(const std::string &text)
    {
        std::string copy = text;
        return conn->parse_message(copy.data(), static_cast<int>(copy.size()));
    }
    int message(const MediaFrame &f, const ZuqStreamInfo &info = ZuqStreamInfo())
    {
        std::vector<uint8_t> bytes = make_tolm_frame_message(f, info);
        EXPECT_FALSE(bytes.empty());
        char *b = new char[bytes.size()];
        memcpy(b, bytes.data(), bytes.size());
        OstnetSharedPtrMessage msg;
        EXPECT_EQ(msg.create(b, static_cast<int>(bytes.size())), 0);
        msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        return conn->on_message(&msg, f.kind == MediaKind::H264 && f.key);
    }
    std::vector<int> queued_tags()
    {
        std::vector<int> out;
        for (OstnetSharedPtrMessage *m : conn->m_send_queue) out.push_back(m->get_data_type());
        return out;
    }
    // The interleaved packets queued so far: (channel, packet bytes).
    std::vector<std::pair<int, std::vector<uint8_t>>> queued_packets()
    {
        std::vector<std::pair<int, std::vector<uint8_t>>> out;
        for (OstnetSharedPtrMessage *m : conn->m_send_queue) {
            if (m->get_data_type() != RTSP_MSG_INTERLEAVED) continue;
            const uint8_t *d = reinterpret_cast<const uint8_t *>(m->data());
            size_t n = static_cast<size_t>(m->data_len());
            size_t p = 0;
            while (p + 4 <= n) {
                EXPECT_EQ(d[p], '$');
                size_t len = (d[p + 2] << 8) | d[p + 3];
                EXPECT_LE(p + 4 + len, n);
                out.emplace_back(d[p + 1], std::vector<uint8_t>(d + p + 4, d + p + 4 + len));
                p += 4 + len;
            }
            EXPECT_EQ(p, n);
        }
        return out;
    }
    std::string answers()
    {
        std::string out;
        for (OstnetSharedPtrMessage *m : conn->m_send_queue)
            if (m->get_data_type() != RTSP_MSG_INTERLEAVED) out.append(m->data(), static_cast<size_t>(m->data_len()));
        return out;
    }
    // A recording of video and audio described (its SDP made), nothing
    // queued.
    void described_vod()
    {
        identified("vod");
        ZuqStreamInfo info;
        message(h264_frames()[0], info);
        message(aac_frames()[0], info);
        ASSERT_EQ(conn->get_track_count(), 2);
        set_state(RTSP_STATE_DESCRIBE);
        clear_queue();
    }
    void clear_queue()
    {
        for (OstnetSharedPtrMessage *m : conn->m_send_queue) delete m;
        conn->m_send_queue.clear();
    }
    void join(Source *s)
    {
        conn->m_source = s;
        s->add_player(conn);
        conn->m_joined = true;
        conn->m_started = true;
    }
    void age(uint64_t device_ms, uint64_t data_ms) { conn->age_timers(device_ms, data_ms); }
    std::string speed() { return conn->m_current_speed; }
    std::string sdp() { return conn->m_sdp; }
    void set_sdp_url(const std::string &u) { conn->m_sdp_url = u; }
    void set_cseq(uint32_t c) { conn->m_cseq = c; }
    void set_state(int s) { conn->m_state = s; }
    void set_speed(const std::string &s) { conn->m_current_speed = s; }
    void set_upstream(int kind) { conn->identity().conn_duv_type = kind; }
    void set_start_time(const std::string &t) { conn->identity().start_time = t; }
    void set_channels(int track, int rtp, int rtcp)
    {
        conn->m_tracks[track].rtp_channel = static_cast<uint8_t>(rtp);
        conn->m_tracks[track].rtcp_channel = static_cast<uint8_t>(rtcp);
    }

    RtspPlayerConnection *conn = nullptr;
    int peer = -1;
};

TEST(RtspHelpers, PlayUrlParts)
{
    struct Case {
        const char *url;
        int ret;
        const char *mode, *stream, *token, *host;
        int port;
    } cases[] = {
        {"rtsp://10.0.0.1:554/live/DEV1_1_01?token=abc", 0, "live", "DEV1_1_01", "abc", "10.0.0.1", 554},
        {"rtsp://host/vod/DEV2?token=t.t.t", 0, "vod", "DEV2", "t.t.t", "host", 0},
        {"rtsp://host:8554/talk/DEV3", 0, "talk", "DEV3", "", "host", 8554},  // no token: accepted, empty
        {"rtsp://host:8554/live/DEV3?token=", -1, "", "", "", "", 0},
        {"host:8554/live/DEV3?token=x", -1, "", "", "", "", 0},                  // no protocol
        {"rtsp://host", -1, "", "", "", "", 0},                                  // no ip
        {"rtsp://host:8554", -1, "", "", "", "", 0},                             // no server port
        {"rtsp://host:8554/live", -1, "", "", "", "", 0},                        // no play mode
        {"", -1, "", "", "", "", 0},
        // A part longer than its room is left empty.
        {"rtsp://host:1/liveliveX/DEV?token=x", 0, "", "DEV", "x", "host", 1},
        {"rtsp://a-very-long-host-name.example:1/live/DEV?token=x", 0, "live", "DEV", "x", "", 1},
    };
    for (const Case &k : cases) {
        RtspPlayUrl u;
        EXPECT_EQ(parse_connect_url(0, k.url, &u), k.ret) << k.url;
        if (k.ret != 0) continue;
        EXPECT_EQ(u.play_mode, k.mode) << k.url;
        EXPECT_EQ(u.stream_name, k.stream) << k.url;
        EXPECT_EQ(u.token, k.token) << k.url;
        EXPECT_EQ(u.host, k.host) << k.url;
        EXPECT_EQ(u.port, k.port) << k.url;
    }
    EXPECT_EQ(parse_connect_url(0, nullptr, nullptr), -1);
}

TEST(RtspHelpers, VodSpeeds)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"0", "0"},     {"1", "1"},      {"2.0", "2"},    {"4", "4"},      {"8", "8"},
                 {"16", "16"},   {"0.5", "1/2"},  {"0.25", "1/4"}, {"0.125", "1/8"}, {"0.0625", "1/16"},
                 {"3", "1"},     {"-1", "1"},     {"abc", "0"},    {"32", "1"}};
    for (const Case &k : cases) EXPECT_EQ(get_vod_speed(k.in), k.out) << k.in;
    EXPECT_EQ(get_vod_speed(nullptr), "1");
}

// A negative Scale asks the recording service for backward play at its
// magnitude, and the answer names the scale it plays at.
TEST(RtspHelpers, VodBackwardSpeeds)
{
    struct Case {
        const char *in, *out;
        double value;
    } cases[] = {{"-1", "-1", -1},          {"-1.0", "-1", -1},       {"-2", "-2", -2},
                 {"-4", "-4", -4},          {"-16", "-16", -16},      {"-0.5", "-1/2", -0.5},
                 {"-0.0625", "-1/16", -0.0625}, {"-3", "-1", -1},     {"-32", "-1", -1},
                 {"-0", "-1", -1}};
    for (const Case &k : cases) {
        EXPECT_EQ(vod_backward_speed(k.in), k.out) << k.in;
        EXPECT_DOUBLE_EQ(vod_speed_value(vod_backward_speed(k.in)), k.value) << k.in;
    }
    EXPECT_DOUBLE_EQ(vod_speed_value("2"), 2);
    EXPECT_DOUBLE_EQ(vod_speed_value("1/4"), 0.25);
}

TEST(RtspHelpers, AacConfigurations)
{
    uint32_t rate = 0, ch = 0;
    uint8_t cfg[2] = {0, 0};
    // ADTS, AAC LC, 8000 Hz (index 11), mono.
    const uint8_t adts[] = {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0x1F, 0xFC};
    ASSERT_EQ(parse_aac_config(0, adts, sizeof(adts), &rate, &ch, cfg), 0);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(ch, 1u);
    EXPECT_EQ(cfg[0], 0x15);
    EXPECT_EQ(cfg[1], 0x88);
    // AudioSpecificConfig 0x12 0x10: AAC LC, 44100 Hz, 2 channels.
    const uint8_t asc[] = {0x12, 0x10};
    ASSERT_EQ(parse_aac_config(0, asc, sizeof(asc), &rate, &ch, cfg), 0);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(cfg[0], 0x12);
    EXPECT_EQ(cfg[1], 0x10);
    // Not LC, a reserved rate index, or neither form.
    const uint8_t adts_main[] = {0xFF, 0xF1, 0x2C, 0x40};
    const uint8_t adts_bad_rate[] = {0xFF, 0xF1, 0x74, 0x40};
    const uint8_t asc_he[] = {0x2A, 0x10};
    const uint8_t asc_bad_rate[] = {0x16, 0x90};
    EXPECT_EQ(parse_aac_config(0, adts_main, sizeof(adts_main), &rate, &ch, cfg), -1);
    EXPECT_EQ(parse_aac_config(0, adts_bad_rate, sizeof(adts_bad_rate), &rate, &ch, cfg), -1);
    EXPECT_EQ(parse_aac_config(0, asc_he, sizeof(asc_he), &rate, &ch, cfg), -1);
    EXPECT_EQ(parse_aac_config(0, asc_bad_rate, sizeof(asc_bad_rate), &rate, &ch, cfg), -1);
    EXPECT_EQ(parse_aac_config(0, asc, 1, &rate, &ch, cfg), -1);
}

TEST(RtspHelpers, ParameterSetsBehindThreeAndFourByteStartCodes)
{
    // SPS behind 4 bytes, PPS behind 3, the slice behind 3 (libx264's layout).
    const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xAA, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                                     0, 0, 1, 0x65, 0x88, 0x84};
    const uint8_t *sps, *pps;
    size_t sps_len, pps_len;
    ASSERT_EQ(find_sps_pps(0, au.data(), au.size(), &sps, &sps_len, &pps, &pps_len), 0);
    EXPECT_EQ(sps, au.data() + 4);
    EXPECT_EQ(sps_len, 5u);
    EXPECT_EQ(pps, au.data() + 12);
    EXPECT_EQ(pps_len, 4u);
    // The PPS last in the buffer runs to its end.
    const std::vector<uint8_t> tail = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
    ASSERT_EQ(find_sps_pps(0, tail.data(), tail.size(), &sps, &sps_len, &pps, &pps_len), 0);
    EXPECT_EQ(sps_len, 4u);
    EXPECT_EQ(pps_len, 3u);
    const std::vector<uint8_t> no_pps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(find_sps_pps(0, no_pps.data(), no_pps.size(), &sps, &sps_len, &pps, &pps_len), -1);
    EXPECT_EQ(find_sps_pps(0, nullptr, 0, &sps, &sps_len, &pps, &pps_len), -1);
    // H.265: VPS, SPS, PPS (types 32, 33, 34).
    const std::vector<uint8_t> hevc = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01,
                                       0, 0, 1, 0x44, 0x01, 0xC1, 0, 0, 1, 0x26, 0x01, 0xAF};
    const uint8_t *vps;
    size_t vps_len;
    ASSERT_EQ(find_sps_pps_vps(0, hevc.data(), hevc.size(), &vps, &vps_len, &sps, &sps_len, &pps, &pps_len), 0);
    EXPECT_EQ(vps, hevc.data() + 4);
    EXPECT_EQ(vps_len, 3u);
    EXPECT_EQ(sps_len, 3u);
    EXPECT_EQ(pps_len, 3u);
    EXPECT_EQ(find_sps_pps_vps(0, au.data(), au.size(), &vps, &vps_len, &sps, &sps_len, &pps, &pps_len), -1);
    // Real key frames of libx264.
    const std::vector<MediaFrame> &frames = h264_frames();
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames[0].key);
    ASSERT_EQ(find_sps_pps(0, frames[0].data.data(), frames[0].data.size(), &sps, &sps_len, &pps, &pps_len), 0);
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(pps[0] & 0x1F, 8);
}

TEST(RtspHelpers, G711RatesAndSeekTimes)
{
    EXPECT_EQ(rtsp_g711_frequency(2), 8000);
    EXPECT_EQ(rtsp_g711_frequency(9), 44100);
    EXPECT_EQ(rtsp_g711_frequency(11), 8000);
    EXPECT_EQ(rtsp_g711_frequency(0), 8000);

    // The token's start time is local time of the server's zone.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    const uint64_t start_ms = 1704074400000ull;  // 2024-01-01 10:00:00 +08:00
    rtsp_header_range_t r{};
    ASSERT_EQ(rtsp_header_range("npt=30-", &r), 0);
    EXPECT_EQ(cal_range_sec(0, "20240101100000", r), start_ms + 30000);
    ASSERT_EQ(rtsp_header_range("smpte=01:00:00-", &r), 0);
    // Start of that day plus one hour.
    EXPECT_EQ(cal_range_sec(0, "20240101100000", r), start_ms - 10ull * 3600000 + 3600000);
    ASSERT_EQ(rtsp_header_range("clock=20240101T000000Z-", &r), 0);
    EXPECT_EQ(cal_range_sec(0, "20240101100000", r), 1704067200000ull);
    ASSERT_EQ(rtsp_header_range("npt=now-", &r), 0);
    EXPECT_EQ(cal_range_sec(0, "20240101100000", r), 0u);
}

TEST_F(RtspPlayerConnectionTest, SdpFromTheFirstKeyFrameWithAac)
{
    identified("live");
    set_sdp_url("rtsp://127.0.0.1/live/DEV?token=secret-token");
    set_cseq(7);
    std::vector<MediaFrame> frames = interleave(h264_frames(), aac_frames());
    ASSERT_GT(frames.size(), 10u);
    size_t i = 0;
    while (sdp().empty() && i < frames.size()) message(frames[i++]);
    // Built as soon as the audio configuration came, from the held key frame.
    ASSERT_FALSE(sdp().empty());
    EXPECT_LT(i, 5u);
    EXPECT_EQ(conn->get_track_count(), 2);
    EXPECT_EQ(conn->get_max_queued(), 375u);
    std::string a = answers();
    EXPECT_EQ(a.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Content-Type: application/sdp\r\n"), std::string::npos);
    EXPECT_EQ(a.find("Session:"), std::string::npos);
    EXPECT_EQ(a.find("secret-token"), std::string::npos);
    EXPECT_NE(a.find("\ns=rtsp://127.0.0.1/live/DEV\n"), std::string::npos) << a;
    // profile-level-id: the three bytes behind the SPS NAL header.
    char pli[32] = {0};
    for (const NalUnit &n : h264_nal_units(frames[0].data.data(), frames[0].data.size())) {
        if (n.type != 7) continue;
        const uint8_t *b = frames[0].data.data() + n.offset;
        snprintf(pli, sizeof(pli), "profile-level-id=%02X%02X%02X;", b[1], b[2], b[3]);
        break;
    }
    ASSERT_NE(pli[0], 0);
    EXPECT_NE(a.find(pli), std::string::npos) << a;
    EXPECT_NE(a.find("a=rtpmap:100 mpeg4-generic/16000/1\n"), std::string::npos) << a;
    size_t body = a.find("\r\n\r\n") + 4;
    size_t len = std::stoul(a.substr(a.find("Content-Length: ") + 16));
    EXPECT_EQ(a.size() - body, len);
    // Nothing goes out before PLAY; afterwards the held frames first.
    EXPECT_TRUE(queued_packets().empty());
    size_t held = conn->get_pending_count();
    EXPECT_GE(held, i);
    clear_queue();
    playing();
    message(frames[i]);
    EXPECT_EQ(conn->get_pending_count(), 0u);
    auto pk = queued_packets();
    ASSERT_FALSE(pk.empty());
    // The track's sender report goes first (a player then maps every
    // packet by it, none by its own first timestamp), then the SPS of the
    // first key frame.
    ASSERT_GE(pk.size(), 2u);
    EXPECT_EQ(pk[0].first, 1);
    EXPECT_EQ((uint8_t)pk[0].second[1], 200) << "a sender report";
    EXPECT_EQ(pk[1].first, 0);
    EXPECT_EQ(pk[1].second[12] & 0x1F, 7);
}

TEST_F(RtspPlayerConnectionTest, AacWithoutConfigurationIsMutedAfter51Messages)
{
    identified("live");
    std::vector<MediaFrame> video = h264_frames();
    MediaFrame bad;
    bad.kind = MediaKind::AAC;
    bad.data = {0x01, 0x02, 0x03, 0x04};  // neither ADTS nor a config
    std::vector<MediaFrame> frames;
    frames.push_back(video[0]);
    for (int k = 0; k < 60; ++k) {
        bad.timestamp_ms = static_cast<uint64_t>(k) * 20;
        frames.push_back(bad);
    }
    frames.push_back(video[25]);
    for (const MediaFrame &f : frames) message(f);
    EXPECT_TRUE(conn->is_audio_muted());
    EXPECT_EQ(conn->get_track_count(), 1);
    EXPECT_EQ(sdp().find("m=audio"), std::string::npos);
    EXPECT_NE(sdp().find("m=video"), std::string::npos);
    EXPECT_EQ(conn->get_max_queued(), 125u);
}

TEST_F(RtspPlayerConnectionTest, G711AndTimestampsInTrackClockUnits)
{
    identified("live");
    ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 11;  // an unknown code: 8000 Hz
    std::vector<MediaFrame> v = h264_frames();
    std::vector<MediaFrame> a = g711a_frames();
    ASSERT_GT(a.size(), 3u);
    message(v[0], info);
    ASSERT_EQ(conn->get_track_count(), 2);
    EXPECT_NE(sdp().find("m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track1\n"),
              std::string::npos)
        << sdp();
    playing();
    clear_queue();
    message(v[1], info);  // 40 ms after the key frame
    MediaFrame a0 = a[0], a1 = a[1];
    a0.timestamp_ms = 0;
    a1.timestamp_ms = 10;
    message(a0, info);
    message(a1, info);
    auto pk = queued_packets();
    std::vector<uint32_t> vts, ats;
    for (auto &p : pk) {
        uint32_t ts = (p.second[4] << 24) | (p.second[5] << 16) | (p.second[6] << 8) | p.second[7];
        int pt = p.second[1] & 0x7F;
        if (p.first == 0 && pt == 97) vts.push_back(ts);
        if (p.first == 2 && pt == 8) ats.push_back(ts);
    }
    ASSERT_FALSE(vts.empty());
    ASSERT_EQ(ats.size(), 2u);
    EXPECT_EQ(ats[1] - ats[0], 80u);  // 10 ms at 8000 Hz
    // The key frame (held, sent first) and the next frame 40 ms later.
    EXPECT_EQ(vts.back() - vts.front(), 3600u);
    // The first RTP timestamp is the one PLAY announces.
    const media_t &t0 = conn->get_track(0);
    EXPECT_EQ(vts.front(), static_cast<uint32_t>(t0.ts_offset * 90000 / 1000));
}

TEST_F(RtspPlayerConnectionTest, LiveQueuePurgedAtKeyFrameButAnswersKept)
{
    identified("live");
    std::vector<MediaFrame> v = h264_frames();
    ZuqStreamInfo info;
    info.audio_codec = 0;  // no audio: limit 125
    message(v[0], info);
    playing();
    for (int k = 1; k < 25; ++k) message(v[k], info);
    for (int k = 0; k < 110; ++k) message(v[1 + k % 20], info);
    ASSERT_GT(conn->get_send_queue_size(), 125u);
    std::vector<int> before = queued_tags();
    EXPECT_EQ(before[0], RTSP_MSG_DESCRIBE_ANSWER);
    message(v[25], info);  // a key frame
    std::vector<int> after = queued_tags();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], RTSP_MSG_DESCRIBE_ANSWER);
    EXPECT_EQ(after[1], RTSP_MSG_INTERLEAVED);  // the key frame itself
}

// A play URL carries its token: the answer's RTP-Info keeps every entry
// whole behind a URL of any length, numbers included.
TEST_F(RtspPlayerConnectionTest, RtpInfoKeepsItsNumbersBehindALongUrl)
{
    described_vod();
    ASSERT_FALSE(HasFatalFailure());
    const std::string u = "rtsp://h/vod/DEV?token=" + std::string(700, 'T');
    ASSERT_EQ(feed("SETUP " + u + "/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"),
              0);
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 4\r\n\r\n"), 0);
    const media_t &t0 = conn->get_track(0);
    const std::string want = "RTP-Info: url=" + u + "/track0;seq=" + std::to_string(t0.next_seq) +
                             ";rtptime=" + std::to_string(t0.ts_offset * 90000 / 1000) + ",url=" + u + "/track1;seq=";
    const std::string a = answers();
    EXPECT_NE(a.find(want), std::string::npos) << a;
}

TEST_F(RtspPlayerConnectionTest, SetupChannelsVodSpeedsAndPause)
{
    described_vod();
    ASSERT_FALSE(HasFatalFailure());
    const std::string u = "rtsp://h/vod/DEV?token=x";
    ASSERT_EQ(feed("SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n"), 0);
    ASSERT_EQ(feed("SETUP " + u + "/track0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n\r\n"),
              0);
    EXPECT_EQ(conn->get_track(1).rtp_channel, 0);
    EXPECT_EQ(conn->get_track(1).rtcp_channel, 1);
    EXPECT_EQ(conn->get_track(0).rtp_channel, 6);
    EXPECT_EQ(conn->get_track(0).rtcp_channel, 7);
    EXPECT_EQ(conn->get_state(), RTSP_STATE_SETUP_AGAIN);
    std::string a = answers();
    EXPECT_NE(a.find("CSeq: 3\r\n"), std::string::npos);
    EXPECT_NE(a.find("Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("Session: " + std::string(conn->get_session_id()) + "\r\n"), std::string::npos);

    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 5\r\nScale: 4\r\n\r\n"), 0);
    EXPECT_EQ(speed(), "1");  // the first PLAY does not change the speed
    struct Case {
        const char *headers;
        const char *speed;
    } cases[] = {
        {"Scale: 3\r\n", "1"},
        {"Speed: 0.5\r\n", "1/2"},
        {"Scale: 2\r\nSpeed: 0.5\r\n", "2"},
        {"Scale: 0.25\r\n", "1/4"},
    };
    int cseq = 6;
    for (const Case &k : cases) {
        ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" + k.headers + "\r\n"), 0);
        EXPECT_EQ(speed(), k.speed) << k.headers;
    }
    ASSERT_EQ(feed("PAUSE " + u + " RTSP/1.0\r\nCSeq: 20\r\n\r\n"), 0);
    EXPECT_EQ(speed(), "0");
    EXPECT_EQ(conn->get_state(), RTSP_STATE_PLAY);
    // PLAY after PAUSE resumes at the requested speed.
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 21\r\n\r\n"), 0);
    EXPECT_EQ(speed(), "1/4");
    a = answers();
    EXPECT_NE(a.find("RTP-Info: url=" + u + "/track0;seq="), std::string::npos) << a;
    EXPECT_NE(a.find(",url=" + u + "/track1;seq="), std::string::npos) << a;
}

// Backward play (a negative Scale or Speed) is played backward where the
// recording service serves the recording, and refused (501) everywhere
// else: never answered 200 and played forward.  Every answer names the
// scale the recording then plays at.
TEST_F(RtspPlayerConnectionTest, BackwardPlayIsPlayedOrRefusedNeverPretended)
{
    struct Case {
        const char *name;
        const char *mode;
        int upstream;         // the token's kind of media transport
        const char *headers;  // of the PLAY
        int code;
        const char *speed;    // the recording's speed afterwards
        const char *scale;    // the answer's Scale header ("" none)
    } cases[] = {
        {"recording service, Scale -1", "vod", CONN_DUV_VODSERVE, "Scale: -1\r\n", 200, "-1", "Scale: -1.000\r\n"},
        {"recording service, Speed -2", "vod", CONN_DUV_VODSERVE, "Speed: -2.0\r\n", 200, "-2", "Scale: -2.000\r\n"},
        {"recording service, Scale -0.5", "vod", CONN_DUV_VODSERVE, "Scale: -0.5\r\n", 200, "-1/2",
         "Scale: -0.500\r\n"},
        {"recording service, Scale -3 (not a speed)", "vod", CONN_DUV_VODSERVE, "Scale: -3\r\n", 200, "-1",
         "Scale: -1.000\r\n"},
        {"recording service, Scale 2", "vod", CONN_DUV_VODSERVE, "Scale: 2\r\n", 200, "2", "Scale: 2.000\r\n"},
        {"recording service, Scale 3 (not a speed)", "vod", CONN_DUV_VODSERVE, "Scale: 3\r\n", 200, "1",
         "Scale: 1.000\r\n"},
        {"device recording, Scale -1", "vod", CONN_DUV_T28181, "Scale: -1\r\n", 501, "1", ""},
        {"device recording over Tolm, Speed -1", "vod", CONN_DUV_TOLM, "Speed: -1\r\n", 501, "1", ""},
        {"live, Scale -1", "live", CONN_DUV_VODSERVE, "Scale: -1\r\n", 501, "1", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        identified(k.mode);
        set_upstream(k.upstream);
        playing();
        clear_queue();
        ASSERT_EQ(feed(std::string("PLAY rtsp://h/") + k.mode + "/DEV?token=x RTSP/1.0\r\nCSeq: 7\r\nSession: A\r\n" +
                       k.headers + "\r\n"),
                  0);
        const std::string a = answers();
        EXPECT_EQ(a.rfind("RTSP/1.0 " + std::to_string(k.code) + " ", 0), 0u) << a;
        EXPECT_EQ(speed(), k.speed);
        if (*k.scale) {
            EXPECT_NE(a.find(k.scale), std::string::npos) << a;
        } else {
            EXPECT_EQ(a.find("Scale:"), std::string::npos) << a;
        }
        EXPECT_EQ(conn->get_state(), RTSP_STATE_PLAY);
    }
}

// Backward play asked in the first PLAY (a Range and Scale -1): the answer's
// RTP-Info names the asked position on the tracks' clock, and the pictures'
// RTP times fall from there by their own times, down to the earliest.  The
// recording service counts a backward play's times from the key frame where
// it placed its reading, so the pictures may come stamped up to a second
// earlier than the same pictures came going forward (the stream's first
// frames, before PLAY): the RTP times still never wrap round below zero.
TEST_F(RtspPlayerConnectionTest, BackwardPlayTimesFallFromTheRtpInfoAndNeverWrap)
{
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    const std::string start = "20261230042510";  // the period asked for
    rtsp_header_range_t r{};
    ASSERT_EQ(rtsp_header_range("npt=0-", &r), 0);
    const int64_t period = static_cast<int64_t>(cal_range_sec(0, start, r));
    ASSERT_GT(period, 0);
    struct Case {
        const char *name;
        int64_t first;    // the stream's first key frame, ms into the period
        int npt;          // the position asked, in seconds
        int64_t earlier;  // how much earlier the backward play stamps the pictures
    } cases[] = {
        {"stamped as going forward", 1115, 6, 0},
        {"stamped 35 ms earlier", 1115, 6, 35},
        {"stamped 999 ms earlier", 1115, 6, 999},
        {"a recording from the period's start, stamped 999 ms earlier", 0, 3, 999},
    };
    const MediaFrame key = h264_frames()[0];
    const MediaFrame delta = h264_frames()[1];
    ASSERT_TRUE(key.key);
    ASSERT_FALSE(delta.key);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        Source src("vod", "DEV", nullptr);
        streamtest::FakeDevice dev(nullptr, &src, "vod");
        src.add_device_conn(&dev);
        identified("vod");
        set_upstream(CONN_DUV_VODSERVE);
        set_start_time(start);
        join(&src);
        // The recording from its start, a key frame every second, as the
        // stream brings it before PLAY.
        const int64_t t0 = period + k.first;
        auto at = [](MediaFrame f, int64_t ms) {
            f.timestamp_ms = static_cast<uint64_t>(ms);
            return f;
        };
        message(at(key, t0));
        message(at(aac_frames()[0], t0));
        for (int i = 1; i < 10; ++i) message(at(delta, t0 + 40 * i));
        ASSERT_EQ(conn->get_track_count(), 2);
        set_state(RTSP_STATE_DESCRIBE);
        clear_queue();
        const std::string u = "rtsp://h/vod/DEV?token=x";
        ASSERT_EQ(feed("SETUP " + u + "/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"),
                  0);
        ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + conn->get_session_id() +
                       "\r\nRange: npt=" + std::to_string(k.npt) + ".000-\r\nScale: -1\r\n\r\n"),
                  0);
        const std::string a = answers();
        ASSERT_EQ(a.rfind("RTSP/1.0 200 ", 0), 0u) << a;
        ASSERT_EQ(dev.time_seeks.size(), 1u);
        EXPECT_EQ(dev.speeds, (std::vector<std::string>{"-1"}));
        const int64_t asked = period + k.npt * 1000;
        const std::string name = "/track0;seq=" + std::to_string(conn->get_track(0).next_seq) + ";rtptime=";
        const size_t pos = a.find(name);
        ASSERT_NE(pos, std::string::npos) << a;
        const uint32_t rtptime = static_cast<uint32_t>(strtoul(a.c_str() + pos + name.size(), nullptr, 10));
        clear_queue();
        // Key frames only, newest first: from the one at (or before) the
        // asked position down to the recording's first.
        std::vector<int64_t> times;
        for (int64_t t = t0 + (asked - t0) / 1000 * 1000; t >= t0; t -= 1000) times.push_back(t - k.earlier);
        ASSERT_GE(times.size(), 1u);
        for (int64_t t : times) message(at(key, t));
        std::vector<uint32_t> rtp;
        for (const auto &p : queued_packets()) {
            if (p.first != 0 || p.second.size() < 12 || (p.second[1] & 0x7F) != 97) continue;
            const uint32_t ts = (p.second[4] << 24) | (p.second[5] << 16) | (p.second[6] << 8) | p.second[7];
            if (rtp.empty() || rtp.back() != ts) rtp.push_back(ts);
        }
        ASSERT_EQ(rtp.size(), times.size());
        for (size_t i = 0; i < rtp.size(); ++i) {
            // Measured from the time RTP-Info names for the asked position.
            EXPECT_EQ(static_cast<int64_t>(static_cast<int32_t>(rtp[i] - rtptime)), (times[i] - asked) * 90)
                << "picture " << i;
            if (i > 0) {
                EXPECT_LT(rtp[i], rtp[i - 1]) << "picture " << i;
            }
        }
        // PAUSE, then PLAY backward again: the answer maps the position it
        // goes on from, the last picture sent, not the first PLAY's.
        ASSERT_EQ(feed("PAUSE " + u + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + conn->get_session_id() + "\r\n\r\n"), 0);
        clear_queue();
        ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + conn->get_session_id() +
                       "\r\nScale: -1\r\n\r\n"),
                  0);
        const std::string b = answers();
        ASSERT_EQ(b.rfind("RTSP/1.0 200 ", 0), 0u) << b;
        const std::string again = "/track0;seq=" + std::to_string(conn->get_track(0).next_seq) + ";rtptime=";
        const size_t pos2 = b.find(again);
        ASSERT_NE(pos2, std::string::npos) << b;
        EXPECT_EQ(static_cast<uint32_t>(strtoul(b.c_str() + pos2 + again.size(), nullptr, 10)), rtp.back()) << b;
        conn->conn_close();
        dev.conn_close();
    }
}

TEST_F(RtspPlayerConnectionTest, JunkWhilePlayingAndInterleavedFromThePlayer)
{
    identified("live");
    playing();
    clear_queue();
    // Unknown method under 512 bytes while playing: no answer.
    EXPECT_EQ(feed("FOO rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\n\r\n"), 0);
    EXPECT_TRUE(answers().empty());
    // From 512 bytes on it is answered 501.
    std::string big = "FOO rtsp://h/x RTSP/1.0\r\nCSeq: 10\r\nX-Pad: " + std::string(520, 'a') + "\r\n\r\n";
    EXPECT_EQ(feed(big), 0);
    EXPECT_NE(answers().find("RTSP/1.0 501 "), std::string::npos) << answers();
    clear_queue();
    // Malformed bytes below 512 are skipped while playing.
    EXPECT_EQ(feed("\x01\x02\x03 junk\r\n\r\n"), 0);
    // The player's RTCP, cut across reads, then a request.
    std::string rr = std::string("$\x01\x00\x08", 4) + std::string("\x81\xC9\x00\x01\x00\x00\x00\x01", 8);
    EXPECT_EQ(feed(rr.substr(0, 3)), 0);
    EXPECT_EQ(feed(rr.substr(3, 5)), 0);
    EXPECT_EQ(feed(rr.substr(8) + "GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 11\r\n\r\n"), 0);
    EXPECT_NE(answers().find("RTSP/1.0 200 OK\r\nCSeq: 11\r\n"), std::string::npos) << answers();
    // A request cut in two reads.
    clear_queue();
    std::string opt = "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 12\r\n\r\n";
    EXPECT_EQ(feed(opt.substr(0, 10)), 0);
    EXPECT_EQ(feed(opt.substr(10)), 0);
    EXPECT_NE(answers().find("CSeq: 12\r\n"), std::string::npos);
    EXPECT_EQ(conn->get_state(), RTSP_STATE_OPTIONS);
    // Malformed bytes when not playing fail the read.
    EXPECT_LT(feed("\x01\x02\x03 junk\r\n\r\n"), 0);
}

TEST_F(RtspPlayerConnectionTest, UnsupportedVersionAndMissingCseq)
{
    identified("live");
    clear_queue();
    EXPECT_EQ(feed("OPTIONS rtsp://h/x RTSP/2.1\r\nCSeq: 2\r\n\r\n"), 0);
    EXPECT_NE(answers().find("RTSP/1.0 505 "), std::string::npos) << answers();
    clear_queue();
    EXPECT_EQ(feed("OPTIONS rtsp://h/x RTSP/1.0\r\n\r\n"), 0);
    EXPECT_NE(answers().find("RTSP/1.0 400 "), std::string::npos) << answers();
    clear_queue();
    // PLAY and TEARDOWN before SETUP are refused.
    EXPECT_EQ(feed("PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\n\r\n"), 0);
    EXPECT_NE(answers().find("RTSP/1.0 501 "), std::string::npos) << answers();
}

TEST_F(RtspPlayerConnectionTest, DeviceAndDataTimeouts)
{
    struct Case {
        const char *mode;
        uint64_t device_age, data_age;
        bool paused_vod;
        bool closes;
    } cases[] = {
        {"live", 31000, 0, false, true},    // no device side for 30 s
        {"live", 29000, 14000, false, false},
        {"live", 0, 16000, false, true},    // no frame for 15 s
        {"talk", 0, 16000, false, false},   // talk has no data rule
        {"vod", 0, 16000, true, false},     // a paused recording
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        Source src(k.mode, "DEV", nullptr);
        identified(k.mode);
        join(&src);
        EXPECT_FALSE(conn->check_timeout()) << k.mode;
        age(k.device_age, k.data_age);
        if (k.paused_vod) set_speed("0");
        EXPECT_EQ(conn->check_timeout(), k.closes) << k.mode << " " << k.device_age << " " << k.data_age;
        EXPECT_EQ(conn->get_fd() < 0, k.closes);
        if (k.paused_vod) {
            EXPECT_EQ(speed(), "1");  // resumed: the queue is short
        }
        if (!k.closes) conn->conn_close();
    }
    // BYE state closes at the next pass.
    TearDown();
    SetUp();
    Source src("live", "DEV", nullptr);
    identified("live");
    join(&src);
    conn->notify_client_device_offline();
    EXPECT_EQ(conn->get_state(), RTSP_STATE_BYE);
    EXPECT_TRUE(conn->check_timeout());
}

// A pause of the player holds until its own PLAY: the time-out pass, which
// lifts the flow control's pause once the queue is short, leaves it alone;
// the flow control's pause ends at the speed the player asked for.
TEST_F(RtspPlayerConnectionTest, PlayersPauseHoldsAndFlowControlResumesAtThePlayersSpeed)
{
    Source src("vod", "DEV", nullptr);
    identified("vod");
    join(&src);
    playing();
    const std::string u = "rtsp://h/vod/DEV?token=x";
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 5\r\nSession: A\r\nScale: 2\r\n\r\n"), 0);
    ASSERT_EQ(speed(), "2");
    ASSERT_EQ(feed("PAUSE " + u + " RTSP/1.0\r\nCSeq: 6\r\nSession: A\r\n\r\n"), 0);
    ASSERT_EQ(speed(), "0");
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(conn->check_timeout());
        EXPECT_EQ(speed(), "0") << "pass " << pass;
    }
    EXPECT_TRUE(conn->check_and_enable_vod_down_talk_readable());
    EXPECT_EQ(speed(), "0");
    // The player's PLAY resumes at its speed.
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 7\r\nSession: A\r\n\r\n"), 0);
    EXPECT_EQ(speed(), "2");
    // A flow-control pause (the player lagging) ends at the player's speed.
    set_speed("0");
    EXPECT_FALSE(conn->check_timeout());
    EXPECT_EQ(speed(), "2");
    // A PLAY at speed 0 is the player's pause too.
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 8\r\nSession: A\r\nScale: 0\r\n\r\n"), 0);
    EXPECT_EQ(speed(), "0");
    EXPECT_FALSE(conn->check_timeout());
    EXPECT_EQ(speed(), "0");
    conn->conn_close();
}

TEST_F(RtspPlayerConnectionTest, VodPausesTheDeviceWhenThePlayerLagsAndHoldIsBounded)
{
    identified("vod");
    ZuqStreamInfo info;
    info.audio_codec = 0;
    std::vector<MediaFrame> v = h264_frames();
    message(v[0], info);
    playing();
    for (int k = 0; k < 123; ++k) message(v[1 + k % 20], info);
    ASSERT_EQ(conn->get_send_queue_size(), 125u);  // the DESCRIBE answer and 124 frames
    EXPECT_EQ(speed(), "1");
    message(v[1], info);
    EXPECT_EQ(speed(), "1");
    message(v[2], info);
    EXPECT_EQ(speed(), "0");  // more than 125 queued: the device is told to stop
    // Nothing is dropped for a recording.
    EXPECT_EQ(conn->get_send_queue_size(), 127u);

    // A player that never plays cannot make the hold grow without bound.
    TearDown();
    SetUp();
    identified("down");
    message(v[0], info);
    for (size_t k = 0; k < RTSP_MAX_PENDING + 10; ++k) message(v[1 + k % 20], info);
    EXPECT_LE(conn->get_pending_count(), RTSP_MAX_PENDING);
    EXPECT_EQ(conn->get_state(), RTSP_STATE_BYE);
}

TEST_F(RtspPlayerConnectionTest, HostileBytesNeverCrash)
{
    // Random bytes, request-like text and interleaved headers, cut at random
    // places, in every state; a failed read only ends the connection.
    srand(1234);
    const std::string pieces[] = {"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                                  "SETUP rtsp://h/x/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=",
                                  "PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nRange: npt=",
                                  "Content-Length: 99999999\r\n\r\n",
                                  std::string("$\x00\xff\xff", 4),
                                  std::string("$\x01\x00\x02\x00", 5),
                                  "\r\n\r\n"};
    for (int round = 0; round < 300; ++round) {
        TearDown();
        SetUp();
        identified(round % 2 ? "live" : "vod");
        if (round % 3 == 0) playing();
        if (round % 3 == 1) set_state(RTSP_STATE_DESCRIBE);
        for (int step = 0; step < 20; ++step) {
            std::string in;
            int kind = rand() % 3;
            if (kind == 0) {
                in = pieces[rand() % (sizeof(pieces) / sizeof(pieces[0]))];
            } else {
                int n = 1 + rand() % 700;
                for (int b = 0; b < n; ++b) in.push_back(static_cast<char>(rand() % 256));
            }
            if (in.size() > 1 && rand() % 2) in.resize(static_cast<size_t>(rand()) % in.size());
            if (in.empty()) continue;
            if (feed(in) < 0) break;
        }
    }
    SUCCEED();
}

TEST_F(RtspPlayerConnectionTest, RequestsWithoutReadingTheAnswersCloseThePlayer)
{
    identified("live");
    playing();
    clear_queue();
    const std::string gp = "GET_PARAMETER rtsp://h/live/DEV RTSP/1.0\r\nCSeq: 1\r\nSession: A\r\n\r\n";
    // A player that reads its answers may ask for ever, and pipeline a few.
    auto drain = [&]() {
        ASSERT_EQ(conn->send_timer(), 0);
        char b[65536];
        while (recv(peer, b, sizeof(b), MSG_DONTWAIT) > 0) {
        }
    };
    for (int k = 0; k < 200; ++k) {
        ASSERT_EQ(feed(gp), 0) << k;
        drain();
    }
    std::string burst;
    for (int k = 0; k < 8; ++k) burst += gp;
    ASSERT_EQ(feed(burst), 0);
    drain();
    // One that does not: closed once its unwritten answers reach the bound,
    // whether the requests come one by one or in one read.
    int accepted = 0;
    while (accepted < 1000 && feed(gp) == 0) ++accepted;
    EXPECT_EQ(accepted, static_cast<int>(RTSP_MAX_ANSWERS_OUTSTANDING));
    TearDown();
    SetUp();
    identified("live");
    playing();
    burst.clear();
    for (int k = 0; k < 100; ++k) burst += gp;
    EXPECT_LT(feed(burst), 0);
    EXPECT_LE(conn->get_queued_control_count(), RTSP_MAX_ANSWERS_OUTSTANDING);
}

TEST_F(RtspPlayerConnectionTest, TeardownStopsTheMediaAndANewSessionPlaysAgain)
{
    identified("live");
    ZuqStreamInfo info;
    info.audio_codec = 0;
    H264Params vp;
    vp.duration_ms = 3000;
    std::vector<MediaFrame> v = h264_frames(vp);
    ASSERT_GT(v.size(), 52u);
    ASSERT_TRUE(v[25].key && v[50].key);
    message(v[0], info);
    playing();
    for (int k = 1; k < 10; ++k) message(v[k], info);
    ASSERT_FALSE(queued_packets().empty());
    const std::string u = "rtsp://h/live/DEV?token=x";
    ASSERT_EQ(feed("TEARDOWN " + u + " RTSP/1.0\r\nCSeq: 5\r\nSession: A\r\n\r\n"), 0);
    EXPECT_NE(answers().find("RTSP/1.0 200 OK\r\nCSeq: 5\r\n"), std::string::npos) << answers();
    EXPECT_EQ(conn->get_state(), RTSP_STATE_INIT);
    EXPECT_FALSE(conn->is_playing());
    // What was queued and not written yet does not go out either.
    EXPECT_TRUE(queued_packets().empty());
    for (int k = 10; k < 40; ++k) message(v[k], info);  // a key frame among them
    EXPECT_TRUE(queued_packets().empty());
    EXPECT_EQ(conn->get_pending_count(), 0u);

    // A new session on the same connection (on its worker by now).
    clear_queue();
    conn->set_handed_over(true);
    ASSERT_EQ(feed("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 6\r\n\r\n"), 0);
    EXPECT_NE(answers().find("Content-Type: application/sdp\r\n"), std::string::npos) << answers();
    ASSERT_EQ(feed("SETUP " + u + "/track0 RTSP/1.0\r\nCSeq: 7\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"), 0);
    ASSERT_EQ(feed("PLAY " + u + " RTSP/1.0\r\nCSeq: 8\r\n\r\n"), 0);
    EXPECT_TRUE(conn->is_playing());
    for (int k = 40; k < 50; ++k) message(v[k], info);
    EXPECT_TRUE(queued_packets().empty());  // a live session starts at a key frame
    message(v[50], info);
    auto pk = queued_packets();
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(pk[0].second[12] & 0x1F, 7);  // the key frame's SPS first
}

namespace {

// AAC frames as an own device's RTMP push reaches playhub: raw access units
// behind a 7-byte ADTS header made from the stream's AudioSpecificConfig
// (profile LC, the rate index and the channel configuration).
MediaFrame adts_frame(int rate_index, int channels, uint64_t ts, size_t payload = 40)
{
    MediaFrame f;
    f.kind = MediaKind::AAC;
    f.timestamp_ms = ts;
    size_t len = payload + 7;
    f.data = {0xFF,
              0xF1,
              static_cast<uint8_t>((1 << 6) | (rate_index << 2) | (channels >> 2)),
              static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
              static_cast<uint8_t>((len >> 3) & 0xFF),
              static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
              0xFC};
    for (size_t i = 0; i < payload; ++i) f.data.push_back(static_cast<uint8_t>(0x01 + i % 7));  // a mono SCE
    return f;
}

MediaFrame raw_aac(uint64_t ts, std::vector<uint8_t> data = {0x01, 0x40, 0x20, 0x07, 0x11, 0x22})
{
    MediaFrame f;
    f.kind = MediaKind::AAC;
    f.timestamp_ms = ts;
    f.data = std::move(data);
    return f;
}

}  // namespace

TEST_F(RtspPlayerConnectionTest, AacConfigurationWithOrAfterTheFirstAudioFrame)
{
    // 44.1 kHz mono (index 4, channel configuration 1): config 1208.
    struct Case {
        const char *name;
        const char *mode;
        std::vector<MediaFrame> (*frames)(const std::vector<MediaFrame> &video);
    } cases[] = {
        {"ADTS on every frame", "live",
         [](const std::vector<MediaFrame> &v) {
             std::vector<MediaFrame> out = {v[0]};
             for (int k = 0; k < 10; ++k) out.push_back(adts_frame(4, 1, 23ull * k));
             return out;
         }},
        {"configuration frame, then raw frames", "live",
         [](const std::vector<MediaFrame> &v) {
             std::vector<MediaFrame> out = {v[0], raw_aac(0, {0x12, 0x08})};
             for (int k = 1; k < 10; ++k) out.push_back(raw_aac(23ull * k));
             return out;
         }},
        {"raw frames before the first ADTS one", "live",
         [](const std::vector<MediaFrame> &v) {
             std::vector<MediaFrame> out = {v[0]};
             for (int k = 0; k < 5; ++k) out.push_back(raw_aac(23ull * k));
             for (int k = 5; k < 10; ++k) out.push_back(adts_frame(4, 1, 23ull * k));
             return out;
         }},
        {"recording whose configuration frame comes before the key frame", "vod",
         [](const std::vector<MediaFrame> &v) {
             std::vector<MediaFrame> out = {raw_aac(0, {0x12, 0x08}), v[0]};
             for (int k = 1; k < 60; ++k) out.push_back(raw_aac(23ull * k));
             return out;
         }},
    };
    ZuqStreamInfo info;
    info.audio_codec = 4;
    info.channels = 1;
    const std::vector<MediaFrame> &video = h264_frames();
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        identified(k.mode);
        for (const MediaFrame &f : k.frames(video)) message(f, info);
        EXPECT_FALSE(conn->is_audio_muted()) << k.name;
        EXPECT_EQ(conn->get_track_count(), 2) << k.name;
        EXPECT_NE(sdp().find("a=rtpmap:100 mpeg4-generic/44100/1\n"), std::string::npos) << k.name << "\n" << sdp();
        EXPECT_NE(sdp().find("config=1208;"), std::string::npos) << k.name << "\n" << sdp();
        EXPECT_NE(answers().find("Content-Type: application/sdp\r\n"), std::string::npos) << k.name;
    }
    // The packets carry the access units without their ADTS headers.
    TearDown();
    SetUp();
    identified("live");
    message(video[0], info);
    message(adts_frame(4, 1, 0), info);
    playing();
    message(adts_frame(4, 1, 23), info);
    size_t audio = 0;
    for (auto &p : queued_packets()) {
        if (p.first != 2 || (p.second[1] & 0x7F) != 100) continue;
        ++audio;
        // RTP header, AU-headers-length, one AU header, then the raw data.
        ASSERT_GT(p.second.size(), 16u);
        EXPECT_EQ(p.second[16], 0x01);
        EXPECT_EQ(((p.second[14] << 8) | p.second[15]) >> 3, 40);
    }
    EXPECT_EQ(audio, 2u);
}

TEST_F(RtspPlayerConnectionTest, PlayersOfAStreamShareThePackingAndKeepTheirOwnHeaders)
{
    // A second player of the same stream, on its own socket.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    RtspPlayerConnection *other = new RtspPlayerConnection(sv[0], 44, nullptr);
    RtspPlayerConnection *players[2] = {conn, other};
    ZuqStreamInfo info;
    std::vector<MediaFrame> frames = interleave(h264_frames(), aac_frames());
    ASSERT_GT(frames.size(), 40u);
    std::vector<std::vector<uint8_t>> msgs;
    for (const MediaFrame &f : frames) msgs.push_back(make_tolm_frame_message(f, info));
    // Both get every message of the stream, one after the other, as the
    // Source hands them out.
    auto deliver = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            char *b = new char[msgs[i].size()];
            memcpy(b, msgs[i].data(), msgs[i].size());
            OstnetSharedPtrMessage msg;
            ASSERT_EQ(msg.create(b, static_cast<int>(msgs[i].size())), 0);
            msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
            bool key = frames[i].kind == MediaKind::H264 && frames[i].key;
            for (RtspPlayerConnection *p : players) p->on_message(&msg, key);
        }
    };
    for (RtspPlayerConnection *p : players) {
        conn = p;
        identified("live");
    }
    deliver(0, 4);
    for (RtspPlayerConnection *p : players) {
        conn = p;
        ASSERT_EQ(p->get_track_count(), 2);
        playing();
        clear_queue();
    }
    // Different channels for the second player.
    conn = other;
    set_channels(0, 4, 5);
    set_channels(1, 6, 7);
    // The first message after PLAY brings each player's held frames (its
    // own); from then on each frame is packed once for both.
    deliver(4, 5);
    uint64_t packed_before = rtsp_rtp_frames_packed();
    deliver(5, 40);
    EXPECT_EQ(rtsp_rtp_frames_packed() - packed_before, 35u);

    std::vector<std::pair<int, std::vector<uint8_t>>> got[2];
    for (int k = 0; k < 2; ++k) {
        conn = players[k];
        for (auto &p : queued_packets())
            if (p.first % 2 == 0) got[k].push_back(p);  // RTP only
    }
    conn = players[0];
    ASSERT_FALSE(got[0].empty());
    ASSERT_EQ(got[0].size(), got[1].size());
    for (int k = 0; k < 2; ++k) {
        uint16_t seq[2] = {players[k]->get_track(0).next_seq, players[k]->get_track(1).next_seq};
        uint16_t want[2] = {static_cast<uint16_t>(players[k]->get_track(0).ts_offset),
                            static_cast<uint16_t>(players[k]->get_track(1).ts_offset)};
        for (auto &p : got[k]) {
            int t = (p.second[1] & 0x7F) == 97 ? 0 : 1;
            EXPECT_EQ(p.first, k == 0 ? t * 2 : 4 + t * 2);
            // Its own SSRC and consecutive sequence numbers from its own start.
            uint32_t ssrc = (p.second[8] << 24) | (p.second[9] << 16) | (p.second[10] << 8) | p.second[11];
            EXPECT_EQ(ssrc, players[k]->get_track(t).ssrc);
            uint16_t s = static_cast<uint16_t>((p.second[2] << 8) | p.second[3]);
            EXPECT_EQ(s, want[t]);
            want[t] = static_cast<uint16_t>(want[t] + 1);
        }
        EXPECT_EQ(want[0], seq[0]);
        EXPECT_EQ(want[1], seq[1]);
    }
    EXPECT_NE(players[0]->get_track(0).ssrc, players[1]->get_track(0).ssrc);
    for (size_t i = 0; i < got[0].size(); ++i) {
        const std::vector<uint8_t> &a = got[0][i].second, &b = got[1][i].second;
        ASSERT_EQ(a.size(), b.size()) << i;
        // Same marker and payload type, same payload.
        EXPECT_EQ(a[1], b[1]) << i;
        EXPECT_TRUE(std::equal(a.begin() + 12, a.end(), b.begin() + 12)) << i;
        // Timestamps in each player's own clock: the same steps.
        if (i > 0 && got[0][i - 1].first == got[0][i].first) {
            auto ts = [](const std::vector<uint8_t> &x) {
                return static_cast<uint32_t>((x[4] << 24) | (x[5] << 16) | (x[6] << 8) | x[7]);
            };
            EXPECT_EQ(ts(a) - ts(got[0][i - 1].second), ts(b) - ts(got[1][i - 1].second)) << i;
        }
    }
    conn = players[0];
    delete other;
    close(sv[1]);
}

// Players that write a line end after their interleaved RTCP: the "$" frame
// behind it is still a frame, and the request behind that is answered,
// whether the player is playing or not yet.
TEST_F(RtspPlayerConnectionTest, LineEndsBetweenThePlayersFramesAndRequests)
{
    const std::string rr = std::string("$\x01\x00\x08", 4) + std::string("\x81\xC9\x00\x01\x00\x00\x00\x01", 8);
    for (bool play : {true, false}) {
        SCOPED_TRACE(play);
        TearDown();
        SetUp();
        identified("live");
        if (play) playing();
        else set_state(RTSP_STATE_OPTIONS);
        clear_queue();
        ASSERT_EQ(feed(rr + "\r\n" + rr + "\r\nGET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 11\r\n\r\n"), 0);
        EXPECT_NE(answers().find("RTSP/1.0 200 OK\r\nCSeq: 11\r\n"), std::string::npos) << answers();
    }
}

// A gateway that learns a camera's audio codec from its first audio frame
// sends a first key frame naming none: the first player's description waits
// for the audio frames to name it (and gets the audio track), and a stream
// that has no audio is described all the same once the next key frame or a
// second of media has passed.
TEST_F(RtspPlayerConnectionTest, DescriptionWaitsForTheAudioTheFirstKeyFrameDoesNotName)
{
    ZuqStreamInfo video_only;
    video_only.audio_codec = 0;
    ZuqStreamInfo aac;
    ZuqStreamInfo alaw;
    alaw.audio_codec = 1;
    alaw.sample_rate = 2;  // 8000 Hz
    const std::vector<MediaFrame> &v = h264_frames();
    ASSERT_GT(v.size(), 26u);
    ASSERT_TRUE(v[25].key);
    auto with_audio = [&](const std::vector<MediaFrame> &audio) {
        // The stream from its first key frame on.
        std::vector<MediaFrame> out;
        for (const MediaFrame &f : interleave(v, audio))
            if (!out.empty() || (f.kind == MediaKind::H264 && f.key)) out.push_back(f);
        return out;
    };
    auto stamped = [&](size_t k, uint64_t ts) {
        MediaFrame f = v[k];
        f.timestamp_ms = ts;
        return f;
    };
    struct Case {
        const char *name;
        std::vector<MediaFrame> frames;
        const ZuqStreamInfo *audio_info;
        size_t held_from;        // frames before this one leave the description unsent
        const char *audio_line;  // "" no audio track
    } cases[] = {
        {"AAC frames name it", with_audio(aac_frames()), &aac, 1, "a=rtpmap:100 mpeg4-generic/16000/1\n"},
        {"A-law frames name it", with_audio(g711a_frames()), &alaw, 1, "a=rtpmap:8 PCMA/8000/1\n"},
        {"video only, the next key frame", std::vector<MediaFrame>(v.begin(), v.begin() + 26), nullptr, 25, ""},
        {"video only, a second of media", {v[0], stamped(1, 500), stamped(2, 999), stamped(3, 1000)}, nullptr, 3,
         ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        identified("live");
        size_t i = 0;
        while (sdp().empty() && i < k.frames.size()) {
            const MediaFrame &f = k.frames[i++];
            message(f, f.kind == MediaKind::H264 ? video_only : *k.audio_info);
        }
        ASSERT_FALSE(sdp().empty());
        EXPECT_GT(i, k.held_from);
        EXPECT_NE(answers().find("Content-Type: application/sdp\r\n"), std::string::npos);
        EXPECT_NE(sdp().find("m=video 0 RTP/AVP 97\n"), std::string::npos) << sdp();
        if (*k.audio_line) {
            size_t first_audio = 0;
            while (k.frames[first_audio].kind == MediaKind::H264) ++first_audio;
            EXPECT_EQ(i, first_audio + 1) << "described at the first audio frame";
            EXPECT_NE(sdp().find(k.audio_line), std::string::npos) << sdp();
            EXPECT_EQ(conn->get_track_count(), 2);
            EXPECT_FALSE(conn->is_audio_muted());
        } else {
            EXPECT_EQ(i, k.held_from + 1) << "described at the bound";
            EXPECT_EQ(sdp().find("m=audio"), std::string::npos) << sdp();
            EXPECT_EQ(conn->get_track_count(), 1);
        }
        if (!*k.audio_line) continue;
        // Played: the held frames go first, then audio goes on even when
        // later key frames still name no audio codec.
        clear_queue();
        playing();
        size_t audio_packets = 0;
        for (size_t j = i; j < k.frames.size(); ++j) {
            const MediaFrame &f = k.frames[j];
            message(f, f.kind == MediaKind::H264 ? video_only : *k.audio_info);
        }
        EXPECT_FALSE(conn->is_audio_muted());
        for (auto &p : queued_packets())
            if (p.first == 2) ++audio_packets;
        EXPECT_GT(audio_packets, 10u);
    }
}
