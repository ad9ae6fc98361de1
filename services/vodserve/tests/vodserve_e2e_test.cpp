// Playback end to end with the real programs (the rig of
// vodserve_e2e_rig.h): the camera simulator feeds psgate over GB28181
// PS/RTP, the archivist program records it to a local disk (rows in
// MariaDB, the media password under the key agent's master key), the
// vodserve program finds the recording through archivist's query route, and
// the playhub program, asked by a player for the period, gets the tolm://
// URL from vodserve's "get_url_by_time" and pulls it.  ffprobe reads the
// RTMP stream to its end: every recorded video frame arrives, in the
// recorded order (key frames where the recording has them), with the
// recording's duration.  An RTSP player plays it backward (Scale -N): key
// frames only, newest first, their times falling at N times real time down
// to the recording's first picture, then the end of the stream.  Played
// over RTMP, RTSP, HLS (dash) and HTTP-FLV (flowcast), the pictures keep the
// times they were recorded with.
#include "vodserve_e2e_rig.h"

#include <algorithm>
#include <memory>

#include "media/dash/tests/dash_e2e_rig.h"
#include "media/flowcast/tests/flowcast_e2e_rig.h"
#include "tests/support/rtsp_play_client.h"

using namespace vod_e2e;

namespace {

// The camera's recording, made once for every test of the program.
struct Recorded {
    std::map<std::string, std::string> row;
    std::vector<archivist_test::StoredFrame> video;
    std::vector<archivist::storage::IFrameRecord> index;
    // The play period: a second either side of the recording (14 digits).
    std::string start, end;
};

// 14 digits of local time as Unix milliseconds.
int64_t localMs(const std::string &digits14)
{
    struct tm tm {};
    if (!strptime(digits14.c_str(), "%Y%m%d%H%M%S", &tm)) return 0;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm) * 1000;
}

class VodserveE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Stack();
        // dash and flowcast, started when a test needs them, ask this
        // playback service.
        s->vodApiPort = qorv::test::free_tcp_port();
        s->setUp();
    }
    static void TearDownTestSuite()
    {
        delete dash;
        dash = nullptr;
        delete flowcast;
        flowcast = nullptr;
        delete s;
        s = nullptr;
        delete rec;
        rec = nullptr;
    }

    // archivist records the camera for ten seconds (once).
    static void recording()
    {
        ASSERT_TRUE(s);
        if (rec) return;
        auto r = std::make_unique<Recorded>();
        s->recordCamera(10000, r->row);
        if (::testing::Test::HasFatalFailure()) return;
        std::string zuq = qorv::test::read_file(r->row.at("file_path") + "/" + r->row.at("zuq_file_name"));
        ASSERT_EQ(std::to_string(zuq.size()), r->row.at("file_size"));
        std::string cipher = r->row.at("media_password_cipher") == "NULL" ? "" : r->row.at("media_password_cipher");
        for (const auto &f : archivist_test::readFrames(zuq, cipher))
            if (f.type == 250 || f.type == 251) r->video.push_back(f);
        ASSERT_GT(r->video.size(), 100u);
        ASSERT_EQ(r->video.front().type, 250u);
        r->index = archivist::storage::ParseIndexFile(
            qorv::test::read_file(r->row.at("file_path") + "/" + r->row.at("qdf_file_name")));
        ASSERT_GE(r->index.size(), 8u);
        std::sort(r->index.begin(), r->index.end(), [](const auto &a, const auto &b) { return a.Offset < b.Offset; });
        r->start = digits(r->row.at("start_time"), -1);
        r->end = digits(r->row.at("end_time"), 1);
        ASSERT_FALSE(r->start.empty());
        ASSERT_FALSE(r->end.empty());
        rec = r.release();
    }

    std::string rtspURL() const
    {
        return "rtsp://127.0.0.1:" + std::to_string(s->rtspPort) + "/vod/" + psgate_e2e::kDevice +
               "?token=" + playerToken(rec->start, rec->end);
    }

    // The key frames' times in the recording (Unix ms), in file order.
    static std::vector<int64_t> keyTimes()
    {
        std::vector<int64_t> t;
        for (const auto &l : rec->index) t.push_back(l.SystemTimestamp);
        return t;
    }

    // The key frames' own recorded times, in file order (as keyTimes).
    static std::vector<int64_t> recordedKeyTimes()
    {
        std::vector<int64_t> t;
        for (const auto &f : rec->video)
            if (f.type == 250u) t.push_back((int64_t)f.timestamp);
        return t;
    }

    // The player's pictures [from, to) are key frames whose times, read
    // from their RTP timestamps, fall by the recorded steps from one key
    // frame of the recording to earlier ones, down to its first one when
    // `toStart`: the index (into keyTimes) of the key frame the first
    // picture is, or -1.
    static int checkBackward(const qorv::test::RtspPlayClient &c, size_t from, size_t to, bool toStart)
    {
        const std::vector<int64_t> keys = recordedKeyTimes();
        EXPECT_EQ(keys.size(), keyTimes().size());
        const size_t n = to - from;
        EXPECT_GE(n, 2u);
        if (n < 2 || n > keys.size()) {
            ADD_FAILURE() << n << " pictures for " << keys.size() << " key frames";
            return -1;
        }
        auto misses = [&](size_t first, bool report) {
            size_t wrong = 0;
            for (size_t i = 0; i < n; ++i) {
                const auto &f = c.video()[from + i];
                const int64_t got = c.video_ms(from + i) - c.video_ms(from);
                const int64_t want = keys[first - i] - keys[first];
                if ((!f.key || std::llabs(got - want) > 2) && report && wrong < 5)
                    ADD_FAILURE() << "picture " << i << ": key " << f.key << ", at " << got
                                  << " ms; the recording's key frame " << first - i << " at " << want << " ms";
                if (!f.key || std::llabs(got - want) > 2) ++wrong;
            }
            return wrong;
        };
        if (toStart) return misses(n - 1, true) == 0 ? (int)(n - 1) : -1;
        for (size_t first = n - 1; first < keys.size(); ++first)
            if (misses(first, false) == 0) return (int)first;
        (void)misses(keys.size() - 1, true);
        ADD_FAILURE() << "the pictures are no run of the recording's key frames backward";
        return -1;
    }

    // The pictures from..to arrived at about `rate` times the pace of
    // their own times (either way), on the stream's own clock.
    static void checkRate(const qorv::test::RtspPlayClient &c, size_t from, size_t to, double rate)
    {
        using namespace std::chrono;
        const double media = (double)std::llabs(c.video_ms(to - 1) - c.video_ms(from));
        const double want = media / rate;
        const double got =
            (double)duration_cast<milliseconds>(c.video()[to - 1].arrived - c.video()[from].arrived).count();
        EXPECT_GE(got, want * 0.8 - 50) << "media " << media << " ms at " << rate << "x";
        EXPECT_LE(got, want * 1.3 + 500) << "media " << media << " ms at " << rate << "x";
    }

    // dash and flowcast on the stack's playback service (once).
    static void startOutputs()
    {
        ASSERT_TRUE(s);
        if (!dash) {
            dash = new dash_e2e::DashRig();
            dash->interface_secret = kInterfaceSecret;
            dash->vodserve_port = s->vodApiPort;
            ASSERT_TRUE(dash->start()) << dash->tail();
        }
        if (!flowcast) {
            flowcast = new flowcast_e2e::FlowcastRig();
            flowcast->interface_secret = kInterfaceSecret;
            flowcast->vodserve_port = s->vodApiPort;
            ASSERT_TRUE(flowcast->start()) << flowcast->tail();
        }
    }

    std::string rtmpURL() const
    {
        return "rtmp://127.0.0.1:" + std::to_string(s->rtmpPort) + "/vod/" + psgate_e2e::kDevice +
               "?token=" + playerToken(rec->start, rec->end);
    }

    // The recording's HLS playlist from dash, once it is finished (dash
    // lists the end when vodserve has sent the whole recording, at its own
    // pace); "" when it was not in time.
    static std::string hlsURL()
    {
        const std::string claims =
            json{{"device_id", psgate_e2e::kDevice}, {"channel_id", 1},          {"stream_type", 0},
                 {"access_mode", "VODSERVE"},       {"play_mode", "vod"},       {"type", "time"},
                 {"record_type", "cloud"},          {"user_id", "user-1"},      {"tenant_id", "tenant-1"},
                 {"link_key", "lk-ts-hls"},         {"start_time", rec->start}, {"end_time", rec->end},
                 {"expire_time", time(nullptr) + 600}}
                .dump();
        char *t = generate_jwt_token(0, claims.c_str(), dash->stream_secret.data(), (int)dash->stream_secret.size());
        const std::string jwt = t ? t : "";
        jwt_token_free(t);
        const std::string url = "http://127.0.0.1:" + std::to_string(dash->hls_port) + "/vod/" +
                                psgate_e2e::kDevice + ".m3u8?token=" + jwt;
        const std::string file = dash->dir.file("times.m3u8");
        bool ended = psgate_e2e::poll_until(
            [&] {
                return dash_e2e::fetch(url, file) &&
                       qorv::test::read_file(file).find("#EXT-X-ENDLIST") != std::string::npos;
            },
            90000, nullptr);
        return ended ? url : std::string();
    }

    // The recording's HTTP-FLV URL, registered on flowcast's control API
    // the way the URL service does ("" on failure).
    static std::string flvURL()
    {
        std::string token;
        EXPECT_EQ(StreamToken::GenerateToken(token, flowcast->stream_secret, 600), 0);
        const json body = {{"device_id", psgate_e2e::kDevice}, {"channel_id", 1},
                           {"stream_type", 0},                 {"access_mode", "VODSERVE"},
                           {"protocol_type", "HTTP_FLV"},      {"user_id", "user-1"},
                           {"tenant_id", "tenant-1"},          {"vod_type", "time"},
                           {"record_type", "cloud"},           {"start_time", rec->start},
                           {"end_time", rec->end},             {"link_key", "lk-ts-flv"},
                           {"url_token", token},               {"url_expire_seconds", 600},
                           {"url_once", false},                {"need_create_url", true}};
        httplib::Client cli("127.0.0.1", flowcast->http_port);
        cli.set_read_timeout(30, 0);
        auto r = cli.Post("/v1/paas/fcast/device/get_vod_url",
                          {{"Authorization", dash_e2e::bearer(kInterfaceSecret)}}, body.dump(), "application/json");
        const std::string url = "http://127.0.0.1:" + std::to_string(flowcast->fcast_port) + "/vod/" +
                                psgate_e2e::kDevice + ".flv?token=" + token;
        EXPECT_TRUE(r && r->body.find(url) != std::string::npos) << (r ? r->body : "no answer");
        return r && r->body.find(url) != std::string::npos ? url : std::string();
    }

    static Stack *s;
    static Recorded *rec;
    static dash_e2e::DashRig *dash;
    static flowcast_e2e::FlowcastRig *flowcast;
};
Stack *VodserveE2E::s = nullptr;
Recorded *VodserveE2E::rec = nullptr;
dash_e2e::DashRig *VodserveE2E::dash = nullptr;
flowcast_e2e::FlowcastRig *VodserveE2E::flowcast = nullptr;

}  // namespace

TEST_F(VodserveE2E, RecordedCameraPlaysBackThroughPlayhub)
{
    recording();
    ASSERT_FALSE(HasFatalFailure());
    const std::string &start = rec->start, &end = rec->end;

    // vodserve finds the recording through archivist and names its own
    // Tolm server.
    json r = urlByTime(*s, psgate_e2e::kDevice, start, end);
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump() << s->diagnostics();
    EXPECT_EQ(r["data"].value("total", 0), 1) << r.dump();
    const std::string tolmURL = r["data"].value("url", "");
    EXPECT_EQ(tolmURL.rfind(tolmURLPrefix(*s, psgate_e2e::kDevice), 0), 0u) << tolmURL;

    // The player asks playhub; playhub asks vodserve and pulls the recording.
    checkPlayhubPlayback(*s, start, end, rec->video, rec->index);
    // The recording's frames come stamped in Unix milliseconds; playhub
    // counts a vod stream's times from its first frame, so that is not an
    // error.
    EXPECT_EQ(qorv::test::read_file(s->dir.file("playhub.console")).find("tm more than uint32"), std::string::npos)
        << s->diagnostics();
}

// Every kind of output plays the recording with the times it was recorded
// with: the steps between ffprobe's packet times are the steps between the
// recorded pictures' own times, to the millisecond, into every key frame as
// well (the recorder noted each key frame when it arrived, a moment no
// player should see), from the first picture to the last.
TEST_F(VodserveE2E, EveryOutputPlaysTheRecordingWithItsRecordedTimes)
{
    recording();
    ASSERT_FALSE(HasFatalFailure());
    startOutputs();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<archivist_test::StoredFrame> &video = rec->video;
    size_t keys = 0;
    for (const auto &f : video) keys += f.type == 250u;
    ASSERT_GE(keys, 3u);
    struct Output {
        const char *name;
        std::function<std::string()> url;
        const char *opts;
    } outputs[] = {
        {"RTMP", [&] { return rtmpURL(); }, ""},
        {"RTSP", [&] { return rtspURL(); }, "-rtsp_transport tcp"},
        {"HLS", [] { return hlsURL(); }, ""},
        {"HTTP-FLV", [] { return flvURL(); }, ""},
    };
    for (const Output &o : outputs) {
        SCOPED_TRACE(o.name);
        const std::string url = o.url();
        ASSERT_FALSE(url.empty()) << s->diagnostics() << "\n--- dash\n" << dash->tail() << "\n--- flowcast\n"
                                  << flowcast->tail();
        const std::string name = std::string("times-") + o.name;
        auto packets = probePackets(url, s->dir.file(name + ".csv"), s->dir.file(name + ".err"), o.opts);
        const std::string why = qorv::test::read_file(s->dir.file(name + ".err"));
        ASSERT_EQ(packets.size(), video.size()) << why << s->diagnostics();
        size_t off = 0, keySteps = 0;
        for (size_t i = 1; i < video.size(); ++i) {
            const int64_t want = (int64_t)(video[i].timestamp - video[i - 1].timestamp);
            const int64_t got = std::llround((packets[i].dts - packets[i - 1].dts) * 1000.0);
            EXPECT_EQ(packets[i].key, video[i].type == 250u) << "frame " << i;
            if (video[i].type == 250u) ++keySteps;
            if (std::llabs(got - want) > 1 && off++ < 8)
                ADD_FAILURE() << "frame " << i << (video[i].type == 250u ? " (key frame)" : "") << ": recorded "
                              << want << " ms after the one before, played " << got << " ms after it";
        }
        EXPECT_EQ(off, 0u) << "of " << video.size() << " pictures\n" << why;
        EXPECT_EQ(keySteps, keys - 1);
    }
}

// An RTMP player of a period that starts 4 s into the recording (as a
// "last minute" URL does) seeks to 3 s of the period, then back to 1 s
// (ffprobe's read intervals): after each seek the pictures start at a key
// frame stamped with its place on the period's timeline (the timestamps
// count from the play's first picture, the key frame at or before the
// period's start, and so do the positions), at the position as the
// playback service places it (by the second), and go on by the recorded
// steps: nothing of the position left
// comes after the seek's answer, and the times are not bent to rise.
TEST_F(VodserveE2E, RtmpSeekOnAPeriodInsideTheRecordingLandsWhereAsked)
{
    recording();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<int64_t> keys = recordedKeyTimes();
    ASSERT_GE(keys.size(), 8u);
    int64_t gop = 0;
    for (size_t i = 1; i < keys.size(); ++i) gop = std::max<int64_t>(gop, keys[i] - keys[i - 1]);
    const std::string start = digits(rec->row.at("start_time"), 4);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(s->rtmpPort) + "/vod/" + psgate_e2e::kDevice +
                            "?token=" + playerToken(start, rec->end);
    auto packets = probePackets(url, s->dir.file("seek.csv"), s->dir.file("seek.err"), "-read_intervals 3%+#15,1%+#15");
    const std::string why = qorv::test::read_file(s->dir.file("seek.csv")).substr(0, 2000) +
                            qorv::test::read_file(s->dir.file("seek.err")) + s->diagnostics();
    ASSERT_EQ(packets.size(), 30u) << why;
    const int64_t asked[] = {3000, 1000};
    for (size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE("seek to " + std::to_string(asked[n]));
        const Packet *p = &packets[n * 15];
        const int64_t first = std::llround(p[0].dts * 1000.0);
        EXPECT_TRUE(p[0].key) << why;
        // The key frame of the position; the playback service places a
        // seek by the second, so the key frame it finds for that second may
        // lie a few milliseconds past a position at the second's start, and
        // never a second past it.
        EXPECT_LT(first, asked[n] + 1000) << why;
        EXPECT_GT(first, asked[n] - gop - 1000) << why;
        // Then the recorded steps, from a key frame of the recording on.
        size_t at = rec->video.size();
        for (size_t i = 0; i + 15 <= rec->video.size() && at == rec->video.size(); ++i) {
            if (rec->video[i].type != 250u) continue;
            bool same = true;
            for (size_t j = 1; j < 15 && same; ++j) {
                const int64_t want = (int64_t)(rec->video[i + j].timestamp - rec->video[i + j - 1].timestamp);
                const int64_t got = std::llround((p[j].dts - p[j - 1].dts) * 1000.0);
                same = std::llabs(got - want) <= 1;
            }
            if (same) at = i;
        }
        EXPECT_LT(at, rec->video.size()) << "the pictures after the seek are no run of the recording from a key frame\n"
                                         << why;
    }
}

// A player asks backward play from the middle of the recording in its
// first PLAY (Range and Scale -N): key frames only, newest first, each
// picture's time the recording's own (falling by the steps between its key
// frames), at N times real time, down to the recording's first picture;
// then the stream ends (RTCP BYE).
TEST_F(VodserveE2E, RtspReversePlayShowsKeyFramesNewestFirstDownToTheStart)
{
    recording();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<int64_t> keys = keyTimes();
    // From the period's start: the middle of the recording.
    const int npt = 6;
    const int64_t target = localMs(rec->start) + npt * 1000;
    for (int scale : {1, 2, 4}) {
        SCOPED_TRACE("Scale -" + std::to_string(scale));
        qorv::test::RtspPlayClient c;
        ASSERT_TRUE(c.open(rtspURL(), 60000, "npt=" + std::to_string(npt) + ".000-",
                           "Scale: -" + std::to_string(scale) + "\r\n"))
            << c.error() << s->diagnostics();
        auto it = c.play_reply().headers.find("scale");
        ASSERT_NE(it, c.play_reply().headers.end()) << c.play_reply().raw;
        EXPECT_EQ(atof(it->second.c_str()), -scale) << c.play_reply().raw;
        EXPECT_TRUE(c.pump([&] { return c.bye(); }, 60000)) << c.error() << "\n" << s->diagnostics();
        // As at the end of a forward play, the BYE is followed by the close
        // (the same end at every speed: looked at once).
        if (scale == 1) {
            EXPECT_TRUE(c.pump([&] { return c.closed(); }, 30000)) << c.error();
        }
        const int first = checkBackward(c, 0, c.video_frames(), true);
        if (first >= 0) {
            // The first picture is the key frame at (or just before) the
            // asked position; positions are asked to the second.  A key
            // frame's position is the recording's start second and its own
            // time from the first key frame's (the recorder noted it when it
            // arrived, up to a second and the network's jitter later).
            const int64_t pos = localMs(digits(rec->row.at("start_time"), 0)) +
                                (int64_t)(rec->index[(size_t)first].FrameTimestamp - rec->index[0].FrameTimestamp);
            EXPECT_LT(pos, target + 1000) << "the recorder noted it at " << keys[(size_t)first];
            EXPECT_GE(pos, target - 2000) << "the recorder noted it at " << keys[(size_t)first];
            // The answer's RTP-Info names the RTP time of the asked
            // position on the video track's clock (its first entry), which
            // the first picture's time is measured against.
            auto info = c.play_reply().headers.find("rtp-info");
            ASSERT_NE(info, c.play_reply().headers.end()) << c.play_reply().raw;
            const size_t at = info->second.find("rtptime=");
            ASSERT_NE(at, std::string::npos) << info->second;
            const uint32_t rtptime = (uint32_t)strtoul(info->second.c_str() + at + 8, nullptr, 10);
            EXPECT_NEAR((double)(int32_t)(c.video()[0].rtp_timestamp - rtptime),
                        (double)(keys[(size_t)first] - target) * 90, 90)
                << info->second;
        }
        // Falling to the start, the RTP timestamps never wrap round.
        for (size_t i = 1; i < c.video_frames(); ++i)
            EXPECT_LT(c.video()[i].rtp_timestamp, c.video()[i - 1].rtp_timestamp) << i;
        if (c.video_frames() >= 2) checkRate(c, 0, c.video_frames(), scale);
    }
}

// Forward again after backward play: PLAY with Scale 1 goes on forward from
// where the backward play stands, every picture, at real time.
TEST_F(VodserveE2E, RtspForwardPlayAfterReversePlayGoesOnFromThere)
{
    recording();
    ASSERT_FALSE(HasFatalFailure());
    qorv::test::RtspPlayClient c;
    ASSERT_TRUE(c.open(rtspURL(), 60000, "npt=8.000-", "Scale: -1\r\n")) << c.error() << s->diagnostics();
    ASSERT_TRUE(c.pump([&] { return c.video_frames() >= 3; }, 30000)) << c.error() << s->diagnostics();
    const size_t turned = c.video_frames();
    EXPECT_GE(checkBackward(c, 0, turned, false), 0);
    ASSERT_EQ(c.play("Scale: 1\r\n"), 200) << c.last_reply().raw;
    const size_t answered = c.video_frames();
    // The earliest picture the backward play reached (some may have come
    // while the PLAY was answered).
    int64_t lowest = c.video_ms(0);
    for (size_t i = 0; i < answered; ++i) lowest = std::min(lowest, c.video_ms(i));
    ASSERT_TRUE(c.pump([&] { return c.video_frames() >= answered + 51; }, 30000)) << c.error() << s->diagnostics();
    // At most one picture of the backward play was still on its way; the
    // rest run forward.
    size_t g = answered;
    if (g + 1 < c.video_frames() && c.video_ms(g + 1) <= c.video_ms(g)) lowest = std::min(lowest, c.video_ms(g++));
    size_t p = 0;
    for (size_t i = g + 1; i < g + 50; ++i) {
        EXPECT_GT(c.video_ms(i), c.video_ms(i - 1)) << i;
        if (!c.video()[i].key) ++p;
    }
    EXPECT_GT(p, 40u);
    // Forward from where the backward play stood: its last key frame's
    // group, or the one before.
    EXPECT_GE(c.video_ms(g), lowest - 2000);
    EXPECT_LE(c.video_ms(g), lowest + 1000);
    checkRate(c, g, g + 50, 1.0);
}
