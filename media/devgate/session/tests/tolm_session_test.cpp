// devgate's Tolm sessions inside one process: the framework's server and
// workers host devgate sessions; a device (test client in role 0) and
// clients (role 1) speak Tolm to them over real sockets, and the device
// commands go to a fake unitdesk over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "devgate_messages.h"
#include "session_test_util.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

using qorv::test::FakeUnitdesk;
using qorv::test::TolmTestClient;
using qorv::test::TolmTestMessage;
using sesstest::media_jwt;

namespace {

constexpr int WAIT_MS = 10000;
const std::string DEV = "DEV1";

bool poll_until(const std::function<bool()> &cond, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        usleep(10 * 1000);
    }
    return cond();
}

std::string token_of_url(const std::string &url)
{
    size_t p = url.find("token=");
    return p == std::string::npos ? std::string() : url.substr(p + 6);
}

std::string answer_public_key(const TolmTestClient &c)
{
    for (const TolmTestMessage &m : c.messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_HANDSHAKE_RES) continue;
        TolmMessagePayloadRes res;
        if (res.decoder((const char *)m.bytes.data(), (int)m.bytes.size())) return res.get_public_key();
    }
    return std::string();
}

std::vector<int32_t> events_of(const TolmTestClient &c, uint16_t type)
{
    std::vector<int32_t> out;
    for (const TolmTestMessage &m : c.messages()) {
        if (m.type != type) continue;
        TolmMessageEventNotify ev(type);
        if (ev.decoder((const char *)m.bytes.data(), (int)m.bytes.size())) out.push_back(ev.get_nitify_event());
    }
    return out;
}

std::vector<uint8_t> header_bytes(uint16_t type, uint32_t len)
{
    return {(uint8_t)(type >> 8), (uint8_t)type, (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8),
            (uint8_t)len};
}

std::vector<uint8_t> encode(::TolmMessage &m)
{
    std::vector<uint8_t> out;
    qorv::test::tolm_test_encode(m, &out);
    return out;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sesstest::use_shanghai_time();
        ASSERT_EQ(unitdesk.start(), 0);
        unitdesk.set_bearer_secret(server.iface_secret);
        server.set_unitdesk(unitdesk.host(), (uint16_t)unitdesk.port());
        ASSERT_EQ(server.start_loop(), 0);
        port = server.tolm_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        for (auto &c : peers) c->close();
        server.stop();
        unitdesk.stop();
    }

    TolmTestClient *peer()
    {
        peers.emplace_back(new TolmTestClient());
        EXPECT_EQ(peers.back()->connect("127.0.0.1", port), 0);
        return peers.back().get();
    }

    // A client admitted with a media JWT.
    TolmTestClient *client(const std::string &mode, int channel = 1, int stream_type = 0,
                           const std::string &link = "lk1", const std::string &access = std::string())
    {
        TolmTestClient *c = peer();
        std::string jwt = media_jwt(server.cur_secret, DEV, channel, stream_type, mode, link, access);
        EXPECT_EQ(c->handshake(mode, DEV, jwt, 1), 0);
        return c;
    }

    // The one-time token of the n-th request of a method.
    std::string device_token(const std::string &method, int n = 1)
    {
        EXPECT_TRUE(unitdesk.wait_for(method, n, WAIT_MS)) << method;
        auto reqs = unitdesk.requests(method);
        if ((int)reqs.size() < n) return std::string();
        return token_of_url(reqs[(size_t)n - 1].param.value("url", std::string()));
    }

    // A device admitted with a one-time token.
    TolmTestClient *device(const std::string &mode, const std::string &token)
    {
        TolmTestClient *d = peer();
        EXPECT_EQ(d->handshake(mode, DEV, token, 0), 0);
        return d;
    }

    void send_password(TolmTestClient *dev, const CipherInfo_t &cipher)
    {
        std::string record = qorv::test::media_password_record(cipher);
        std::string key = answer_public_key(*dev);
        ASSERT_FALSE(key.empty());
        RsaVerify rsa;
        unsigned char wrapped[512];
        int wrapped_len = sizeof(wrapped);
        ASSERT_EQ(rsa.crypt_by_3rd_public_key(key.c_str(), (const unsigned char *)record.data(), (int)record.size(),
                                              wrapped, wrapped_len),
                  0);
        TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        ASSERT_TRUE(ud.set_user_data((const char *)wrapped, wrapped_len));
        ASSERT_EQ(dev->send_message(ud), 0);
    }

    FakeUnitdesk unitdesk;
    sesstest::SessServer server;
    uint16_t port = 0;
    std::vector<std::unique_ptr<TolmTestClient>> peers;
};

struct MediaCase {
    const char *name;
    bool h265;
    bool aac;
    bool encrypted;
};

class SessionMediaTest : public SessionTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(SessionMediaTest, DevicePublishesClientPulls)
{
    const MediaCase mc = GetParam();
    TolmTestClient *cli = client("live");

    // The client's arrival asks unitdesk to make the device connect back.
    std::string token = device_token("set_realtime_addr");
    ASSERT_EQ(token.size(), 32u);
    auto req = unitdesk.last("set_realtime_addr");
    EXPECT_EQ(req.device_id, DEV);
    EXPECT_EQ(req.param.value("channel_id", -1), 1);
    EXPECT_EQ(req.param.value("stream_id", -1), 0);
    EXPECT_EQ(req.param.value("url", std::string()), "tolm://203.0.113.7:9100/live/" + DEV + "?token=" + token);
    EXPECT_EQ(req.param.value("innner_url", std::string()), "tolm://10.0.0.7:9100/live/" + DEV + "?token=" + token);
    EXPECT_EQ(req.param.value("rtmp_url", std::string()), "rtmp://203.0.113.8:1935/live/DEV1_001_00?token=" + token);
    EXPECT_EQ(req.param.value("innner_rtmp_url", std::string()),
              "rtmp://10.0.0.8:1935/live/DEV1_001_00?token=" + token);
    EXPECT_FALSE(req.param.contains("vodsession"));
    EXPECT_EQ(unitdesk.rejected_auth(), 0);

    TolmTestClient *dev = device("live", token);
    EXPECT_FALSE(answer_public_key(*dev).empty());

    CipherInfo_t cipher = qorv::test::test_cipher();
    if (mc.encrypted) send_password(dev, cipher);

    qorv::test::H264Params vp;
    vp.duration_ms = 2000;
    const auto &video = mc.h265 ? qorv::test::h265_frames(vp) : qorv::test::h264_frames(vp);
    ASSERT_FALSE(video.empty());
    qorv::test::AacParams ap;
    ap.duration_ms = 2000;
    qorv::test::G711Params gp;
    gp.duration_ms = 2000;
    const auto &audio = mc.aac ? qorv::test::aac_frames(ap) : qorv::test::g711a_frames(gp);
    ASSERT_FALSE(audio.empty());
    auto all = qorv::test::interleave(video, audio);
    qorv::test::ZuqStreamInfo info;
    info.video_codec = mc.h265 ? 2 : 1;
    info.audio_codec = mc.aac ? 4 : 1;
    info.sample_rate = mc.aac ? 16000 : 8000;
    if (mc.encrypted) {
        ASSERT_TRUE(cli->wait_until([&] { return cli->has_cipher(); }, WAIT_MS));
    }

    for (const auto &f : all) {
        qorv::test::MediaFrame g = f;
        int type = qorv::test::zuq_frame_type(g);
        int enc_len = -1;
        if (mc.encrypted) {
            int configured = qlmedia_cipher_length(&cipher, (uint32_t)type);
            int len = (int)g.data.size();
            if (configured != 0) {
                enc_len = (configured < 0 || configured > len) ? (len / 16) * 16 : (configured / 16) * 16;
                qlmedia_encrypt_frame(&cipher, (uint32_t)type, g.data.data(), len);
            }
        }
        ASSERT_EQ(dev->send_bytes(qorv::test::make_tolm_frame_message(g, info, enc_len)), 0);
    }
    ASSERT_TRUE(cli->wait_until([&] { return cli->frames().size() >= all.size(); }, WAIT_MS))
        << cli->frames().size() << " of " << all.size();
    // What the device sent was counted on its worker, for the server's load.
    size_t sent = 0;
    for (const auto &f : all) sent += f.data.size();
    EXPECT_GE(server.device_bytes.load(), (uint64_t)sent);
    auto got = cli->frames();
    ASSERT_EQ(got.size(), all.size());
    EXPECT_EQ(got[0].frame_type, 250u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(got[i].data, all[i].data) << "frame " << i;
        EXPECT_EQ(got[i].frame_type, (uint32_t)qorv::test::zuq_frame_type(all[i])) << "frame " << i;
    }
    EXPECT_EQ(cli->has_cipher(), mc.encrypted);

    // A second client while the device is there: the device is asked for a
    // key frame and the client gets the password right away; unitdesk is
    // not asked again.
    TolmTestClient *cli2 = client("live");
    EXPECT_TRUE(dev->wait_for(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1, WAIT_MS));
    if (mc.encrypted) {
        EXPECT_TRUE(cli2->wait_until([&] { return cli2->has_cipher(); }, WAIT_MS));
    }
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 1);

    // The device goes away: both clients hear it once and are closed.
    dev->close();
    for (TolmTestClient *c : {cli, cli2}) {
        EXPECT_TRUE(c->wait_for(devgate::DEVGATE_EVENT_DEVICE_OFFLINE, 1, WAIT_MS));
        EXPECT_EQ(events_of(*c, devgate::DEVGATE_EVENT_DEVICE_OFFLINE), (std::vector<int32_t>{0x030F}));
        EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, WAIT_MS));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionMediaTest,
                         ::testing::Values(MediaCase{"H264_G711_encrypted", false, false, true},
                                           MediaCase{"H265_AAC_plain", true, true, false},
                                           MediaCase{"H264_AAC_plain", false, true, false},
                                           MediaCase{"H265_G711_encrypted", true, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A device frame near the longest payload that arrives in pieces: the
// session holds all of it but one byte when the next read brings the rest
// and a whole read area of the next frame.  Both frames reach the client;
// the device is not taken for one that sends too much.
TEST_F(SessionTest, LongFrameInPiecesFollowedByAFullReadIsKept)
{
    TolmTestClient *cli = client("live");
    std::string token = device_token("set_realtime_addr");
    ASSERT_EQ(token.size(), 32u);
    TolmTestClient *dev = device("live", token);

    qorv::test::H264Params vp;
    vp.duration_ms = 200;
    const auto &video = qorv::test::h264_frames(vp);
    ASSERT_GE(video.size(), 2u);
    ASSERT_TRUE(video[0].key);
    qorv::test::ZuqStreamInfo info;
    info.video_codec = 1;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    // Padding behind the access unit is carried as it is.
    qorv::test::MediaFrame big = video[0];
    big.data.resize(1000000, 0x5A);
    qorv::test::MediaFrame next = video[1];
    next.data.resize(700000, 0x3C);
    std::vector<uint8_t> first = qorv::test::make_tolm_frame_message(big, info, -1);
    std::vector<uint8_t> second = qorv::test::make_tolm_frame_message(next, info, -1);
    ASSERT_LE(first.size(), (size_t)TOLM_HEADER_SIZE + devgate::DEVGATE_MAX_PAYLOAD_LEN);
    ASSERT_GT(second.size(), (size_t)TOLM_READ_AREA_SIZE);

    // All of the first frame but its last byte, read by the device's worker.
    const uint64_t before = server.device_bytes.load();
    std::vector<uint8_t> head(first.begin(), first.end() - 1);
    ASSERT_EQ(dev->send_bytes(head), 0);
    ASSERT_TRUE(poll_until([&] { return server.device_bytes.load() >= before + head.size(); }, WAIT_MS));
    // Its last byte and the whole next frame at once: the next read takes a
    // full read area behind the held bytes.
    std::vector<uint8_t> rest(first.end() - 1, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    ASSERT_EQ(dev->send_bytes(rest), 0);

    ASSERT_TRUE(cli->wait_until([&] { return cli->frames().size() >= 2; }, WAIT_MS)) << cli->frames().size();
    auto got = cli->frames();
    EXPECT_EQ(got[0].data, big.data);
    EXPECT_EQ(got[1].data, next.data);
    EXPECT_FALSE(dev->peer_closed());
}

TEST_F(SessionTest, BadPeersCloseOnlyThemselves)
{
    // However long the bad peers take on a busy machine, the good ones must
    // not meet a time-out of their own: the stream's time-outs are far away
    // and both good peers ping after every bad one.
    devgate::ModeTimeouts far;
    far.device_timeout = far.client_timeout = far.device_data_timeout = 3600 * 1000;
    server.set_mode_timeouts("live", far);
    TolmTestClient *cli = client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *dev = device("live", token);
    qorv::test::ZuqStreamInfo info;
    const auto &video = qorv::test::h264_frames();
    ASSERT_FALSE(video.empty());

    struct Bad {
        const char *name;
        std::vector<uint8_t> bytes;
        int handshake_result;   // when a handshake is sent first: its expected result
        bool handshake_first;
        int role;
        std::string token;
    };
    std::string viewer = media_jwt(server.cur_secret, DEV, 1, 0, "live");
    std::string wrong = media_jwt("not-the-secret-000000000000000", DEV, 1, 0, "live");
    std::vector<Bad> bads = {
        {"garbage", std::vector<uint8_t>(64, 0xAB), 0, false, 1, ""},
        {"huge handshake", header_bytes(0x0001, 0x400001), 0, false, 1, ""},
        {"huge payload after admission", header_bytes(0x0102, 0x400001), 0, true, 1, viewer},
        {"payload just over 1 MiB", header_bytes(0x0102, 0x100001), 0, true, 1, viewer},
        {"unknown type after admission", header_bytes(0x0600, 0), 0, true, 1, viewer},
        {"wrong token", {}, -1, true, 1, wrong},
        {"reused one-time token", {}, -1, true, 0, token},
        {"viewer token as device", {}, -1, true, 0, viewer},
        {"unknown one-time token", {}, -1, true, 0, "0123456789ABCDEF0123456789ABCDEF"},
        {"live token for a talk session", {}, -1, true, 1, viewer},
        {"device id with CR/LF", {}, -1, true, 1, media_jwt(server.cur_secret, DEV + "\r\nX", 1, 0, "live")},
    };
    for (const Bad &b : bads) {
        TolmTestClient *p = peer();
        std::string mode = std::string(b.name) == "live token for a talk session" ? "talk" : "live";
        if (b.handshake_first) {
            std::string id = std::string(b.name) == "device id with CR/LF" ? DEV + "\r\nX" : DEV;
            EXPECT_EQ(p->handshake(mode, id, b.token, b.role), b.handshake_result) << b.name;
        }
        if (!b.bytes.empty()) {
            ASSERT_EQ(p->send_bytes(b.bytes), 0) << b.name;
        }
        if (!b.bytes.empty()) {
            EXPECT_TRUE(p->wait_until([&] { return p->peer_closed(); }, WAIT_MS)) << b.name;
        }
        TolmMessageHeartBeatPing ping;
        ping.set_heart_beat(30);
        size_t pongs = cli->count(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG);
        ASSERT_EQ(cli->send_message(ping), 0) << b.name;
        ASSERT_EQ(dev->send_message(ping), 0) << b.name;
        EXPECT_TRUE(cli->wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, pongs + 1, WAIT_MS)) << b.name;
    }
    // The stream goes on for the good ones.
    for (size_t i = 0; i < 10 && i < video.size(); ++i)
        ASSERT_EQ(dev->send_bytes(qorv::test::make_tolm_frame_message(video[i], info)), 0);
    EXPECT_TRUE(cli->wait_until([&] { return cli->frames().size() >= 10; }, WAIT_MS));
    EXPECT_FALSE(cli->peer_closed());
    EXPECT_FALSE(dev->peer_closed());
}

TEST_F(SessionTest, OneTimeTokenAsClientIsRefusedAndNotConsumed)
{
    client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *thief = peer();
    EXPECT_EQ(thief->handshake("live", DEV, token, 1), -1);
    // The device still gets in with it, once.
    device("live", token);
    TolmTestClient *again = peer();
    EXPECT_EQ(again->handshake("live", DEV, token, 0), -1);
}

TEST_F(SessionTest, DownloadModeConsumesTheTokenAndIsRefused)
{
    client("live");
    std::string token = device_token("set_realtime_addr");
    // "download" takes all 8 bytes of the mode field: written by hand.
    TolmTestClient *p = peer();
    std::string json = "{\"mode\":\"download\",\"token\":\"" + token + "\",\"role\":0,\"stream_name\":\"" + DEV +
                       "\",\"public_key\":\"\"}";
    std::vector<uint8_t> msg = header_bytes(0x0001, (uint32_t)json.size());
    msg.insert(msg.end(), json.begin(), json.end());
    ASSERT_EQ(p->send_bytes(msg), 0);
    ASSERT_TRUE(p->wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, 1, WAIT_MS));
    TolmMessagePayloadRes res;
    auto m = p->messages();
    ASSERT_TRUE(res.decoder((const char *)m[0].bytes.data(), (int)m[0].bytes.size()));
    EXPECT_EQ(res.get_response_result(), -1);
    TolmTestClient *dev = peer();
    EXPECT_EQ(dev->handshake("live", DEV, token, 0), -1);
}

TEST_F(SessionTest, SecondLiveClientWaitsForTheRequestedDevice)
{
    client("live");
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, WAIT_MS));
    client("live");
    client("live", 1, 1, "lk1");   // another stream type: its own stream and request
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 2, WAIT_MS));
    usleep(300 * 1000);
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 2);
    // An RTMP pushing device is never asked.
    client("live", 2, 0, "lk1", "RTMP_PUSH");
    usleep(300 * 1000);
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 2);
}

TEST_F(SessionTest, VodAndTalkRequests)
{
    TolmTestClient *vod = client("vod", 3, 1, "vodlink");
    std::string vtoken = device_token("play_record");
    auto v = unitdesk.last("play_record");
    EXPECT_EQ(v.param.value("stream_id", -1), 0);
    EXPECT_EQ(v.param.value("vodsession", std::string()), "DEV1_003_vodlink");
    EXPECT_TRUE(v.param.contains("type") && v.param.contains("file") && v.param.contains("start_time") &&
                v.param.contains("end_time"));

    TolmTestClient *talk = client("talk", 3, 0, "talklink");
    std::string ttoken = device_token("start_chat");
    auto t = unitdesk.last("start_chat");
    EXPECT_FALSE(t.param.contains("stream_id"));
    EXPECT_EQ(t.param.value("vodsession", std::string()), "DEV1_003_talklink");

    // Talk audio from the client reaches the device; a vod client's frames
    // do not.
    TolmTestClient *tdev = device("talk", ttoken);
    TolmTestClient *vdev = device("vod", vtoken);
    const auto &g711 = qorv::test::g711a_frames();
    ASSERT_FALSE(g711.empty());
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(talk->send_bytes(qorv::test::make_tolm_frame_message(g711[(size_t)i], info)), 0);
        ASSERT_EQ(vod->send_bytes(qorv::test::make_tolm_frame_message(g711[(size_t)i], info)), 0);
    }
    EXPECT_TRUE(tdev->wait_until([&] { return tdev->frames().size() >= 5; }, WAIT_MS));

    // Playback commands of the vod client reach its device.
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("2", 1);
    ASSERT_EQ(vod->send_message(speed), 0);
    EXPECT_TRUE(vdev->wait_for(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED, 1, WAIT_MS));
    EXPECT_TRUE(vdev->frames().empty());

    // Progress: a 14-digit local date becomes the clock, and Unix ms the
    // date time; a 13-digit value passes unchanged.
    devgate::TolmMessagePayloadPlaybackProgressInfo p;
    p.set_playback_file_duration(60);
    p.set_playback_cur_time(5);
    p.set_playback_cur_date_time("20240102030405");
    auto bytes = encode(p);
    ASSERT_EQ(vdev->send_bytes(bytes), 0);
    p = devgate::TolmMessagePayloadPlaybackProgressInfo();
    p.set_playback_cur_date_time("1704135845000");
    ASSERT_EQ(vdev->send_bytes(encode(p)), 0);
    ASSERT_TRUE(vod->wait_for(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO, 2, WAIT_MS));
    std::vector<std::string> payloads;
    for (auto &m : vod->messages())
        if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO) payloads.push_back(m.payload());
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "{\"duration\":60,\"cur_time\":5,\"cur_date_time\":\"1704135845000\","
                           "\"cur_date_clock\":\"20240102030405\"}");
    EXPECT_EQ(payloads[1], "{\"duration\":0,\"cur_time\":0,\"cur_date_time\":\"1704135845000\"}");

    // The vod client leaves: its device hears 0x0303.
    vod->close();
    EXPECT_TRUE(vdev->wait_for(devgate::DEVGATE_EVENT_CLIENT_LEFT, 1, WAIT_MS));
}

TEST_F(SessionTest, UnitdeskErrorsReachTheClient)
{
    unitdesk.fail("set_realtime_addr", -32005, "offline");
    TolmTestClient *a = client("live", 1);
    ASSERT_TRUE(a->wait_for(TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT, 1, WAIT_MS));
    EXPECT_EQ(events_of(*a, TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT), (std::vector<int32_t>{5}));

    unitdesk.fail("set_realtime_addr", 1234, "refused");
    TolmTestClient *b = client("live", 2);
    ASSERT_TRUE(b->wait_for(TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT, 1, WAIT_MS));
    EXPECT_EQ(events_of(*b, TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT), (std::vector<int32_t>{1234}));

    // Nobody answers at unitdesk's address: event -1.
    server.set_unitdesk("127.0.0.1", (uint16_t)qorv::test::free_tcp_port());
    TolmTestClient *c = client("live", 3);
    ASSERT_TRUE(c->wait_for(TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT, 1, 20000));
    EXPECT_EQ(events_of(*c, TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT), (std::vector<int32_t>{-1}));

    // An HTTP error status closes the client at once.
    server.set_unitdesk(unitdesk.host(), (uint16_t)unitdesk.port());
    unitdesk.fail_status("set_realtime_addr", 500);
    // (The answer to the handshake may be lost with the close.)
    TolmTestClient *d = peer();
    d->handshake("live", DEV, media_jwt(server.cur_secret, DEV, 4, 0, "live"), 1);
    EXPECT_TRUE(d->wait_until([&] { return d->peer_closed(); }, WAIT_MS));
}

TEST_F(SessionTest, NoDeviceNoticeThenClose)
{
    devgate::ModeTimeouts t;
    t.device_timeout = 300;
    t.device_data_timeout = 60000;
    server.set_mode_timeouts("live", t);
    TolmTestClient *c = client("live");
    ASSERT_TRUE(c->wait_for(devgate::DEVGATE_EVENT_NO_DEVICE, 1, WAIT_MS));
    EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, WAIT_MS));
    EXPECT_EQ(c->count(devgate::DEVGATE_EVENT_NO_DEVICE), 1u);
}

TEST_F(SessionTest, NoDataNoticeIsTheOnlyAbort)
{
    devgate::ModeTimeouts t;
    t.device_timeout = 60000;
    t.device_data_timeout = 300;
    server.set_mode_timeouts("live", t);
    TolmTestClient *c = client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *dev = device("live", token);
    ASSERT_TRUE(c->wait_for(devgate::DEVGATE_EVENT_NO_DATA, 1, WAIT_MS));
    EXPECT_TRUE(c->wait_until([&] { return c->peer_closed(); }, WAIT_MS));
    // The device then leaves: the closed client got no second abort.
    dev->close();
    usleep(200 * 1000);
    EXPECT_EQ(c->count(devgate::DEVGATE_EVENT_NO_DATA) + c->count(devgate::DEVGATE_EVENT_DEVICE_OFFLINE), 1u);
}

TEST_F(SessionTest, DeviceOverLimit)
{
    TolmTestClient *c = client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *dev = device("live", token);
    TolmMessageEventNotify limit(devgate::DEVGATE_EVENT_DEVICE_OVER_LIMIT);
    limit.set_notify_event(devgate::DEVGATE_EVENT_DEVICE_OVER_LIMIT);
    ASSERT_EQ(dev->send_message(limit), 0);
    EXPECT_TRUE(c->wait_for(devgate::DEVGATE_EVENT_DEVICE_OVER_LIMIT, 1, WAIT_MS));
    EXPECT_TRUE(dev->wait_for(devgate::DEVGATE_EVENT_DEVICE_OVER_LIMIT, 1, WAIT_MS));
    // A later client hears the limit at once.
    TolmTestClient *late = client("live");
    EXPECT_TRUE(late->wait_for(devgate::DEVGATE_EVENT_DEVICE_OVER_LIMIT, 1, WAIT_MS));
    EXPECT_FALSE(dev->peer_closed());
}

TEST_F(SessionTest, PingPongAndKeyFrameRequestFromClient)
{
    TolmTestClient *c = client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *dev = device("live", token);
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(c->send_message(ping), 0);
    EXPECT_TRUE(c->wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, WAIT_MS));
    TolmMessagePayloadLiveReqIFrame kf;
    ASSERT_EQ(c->send_message(kf), 0);
    EXPECT_TRUE(dev->wait_for(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1, WAIT_MS));
}

// A viewer that floods pings (0x0401, length 0) and never reads is closed
// once its unread pongs reach the bound: the pong count it can make us hold
// stays at the bound, and the stream, its viewer and a newcomer go on.
TEST_F(SessionTest, PingFloodWithoutReadingClosesTheFlooderOnly)
{
    qorv::test::LogCapture log;
    TolmTestClient *cli = client("live");
    std::string token = device_token("set_realtime_addr");
    TolmTestClient *dev = device("live", token);

    int fd = qorv::test::tolm_test_connect("127.0.0.1", port, 2000);
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string jwt = media_jwt(server.cur_secret, DEV, 1, 0, "live");
    std::string json = "{\"mode\":\"live\",\"token\":\"" + jwt + "\",\"role\":1,\"stream_name\":\"" + DEV +
                       "\",\"public_key\":\"\"}";
    std::vector<uint8_t> hs = header_bytes(0x0001, (uint32_t)json.size());
    hs.insert(hs.end(), json.begin(), json.end());
    ASSERT_EQ(send(fd, hs.data(), hs.size(), MSG_NOSIGNAL), (ssize_t)hs.size());
    // Admitted (the session joined the stream) before the flood starts.
    ASSERT_TRUE(poll_until([&] { return log.count("TolmConnZk start") >= 3; }, WAIT_MS));

    std::vector<uint8_t> pings;
    for (int i = 0; i < 8192; ++i) {
        std::vector<uint8_t> one = header_bytes(0x0401, 0);
        pings.insert(pings.end(), one.begin(), one.end());
    }
    // At most 4 MiB of pings, never a read: bounded in bytes, and in time
    // only as a guard.
    bool reset = false;
    size_t sent = 0;
    uint64_t guard = qorv::test::tolm_test_now_ms() + 30000;
    while (!reset && sent < 4u * 1024u * 1024u && qorv::test::tolm_test_now_ms() < guard) {
        pollfd pf{fd, POLLOUT, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        if (pf.revents & (POLLERR | POLLHUP)) {
            reset = true;
            break;
        }
        ssize_t n = send(fd, pings.data(), pings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) reset = true;
    }
    if (!reset) {
        // The close may come while our last bytes are in flight.
        reset = poll_until([&] {
            pollfd pf{fd, POLLOUT, 0};
            return poll(&pf, 1, 0) > 0 && (pf.revents & (POLLERR | POLLHUP));
        }, 2000);
    }
    close(fd);
    EXPECT_TRUE(reset) << "sent " << sent << " bytes of pings";
    EXPECT_TRUE(poll_until([&] { return log.contains("tolm ping while 32 pongs are unread"); }, WAIT_MS))
        << "sent " << sent << " bytes of pings";

    // The stream goes on for its viewer, and a newcomer is answered.
    qorv::test::ZuqStreamInfo info;
    const auto &video = qorv::test::h264_frames();
    ASSERT_FALSE(video.empty());
    for (size_t i = 0; i < 10 && i < video.size(); ++i)
        ASSERT_EQ(dev->send_bytes(qorv::test::make_tolm_frame_message(video[i], info)), 0);
    EXPECT_TRUE(cli->wait_until([&] { return cli->frames().size() >= 10; }, WAIT_MS));
    EXPECT_FALSE(cli->peer_closed());
    TolmTestClient *late = client("live");
    EXPECT_FALSE(late->peer_closed());
    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(30);
    ASSERT_EQ(late->send_message(ping), 0);
    EXPECT_TRUE(late->wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, WAIT_MS));
}

TEST_F(SessionTest, StreamTypeChangeMovesTheClient)
{
    TolmTestClient *c = client("live");
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, WAIT_MS));
    for (int bad : {11, -1, 0}) {
        TolmMessagePayloadLiveStreamTypeChange ch;
        ch.set_stream_type(bad);
        ASSERT_EQ(c->send_message(ch), 0);
    }
    usleep(300 * 1000);
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 1);
    TolmMessagePayloadLiveStreamTypeChange ch;
    ch.set_stream_type(1);
    ASSERT_EQ(c->send_message(ch), 0);
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 2, WAIT_MS));
    auto r = unitdesk.requests("set_realtime_addr");
    EXPECT_EQ(r[1].param.value("stream_id", -1), 1);
    EXPECT_NE(r[1].param.value("rtmp_url", std::string()).find("DEV1_001_01"), std::string::npos);
}

TEST_F(SessionTest, ShortTokenWaitsUntilItArrives)
{
    qorv::test::RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    RedisConnectPool pool;
    ASSERT_EQ(pool.init(77, "127.0.0.1", (uint16_t)redis.port(), "", 0, 1, 2), 0);
    std::atomic<bool> ready{false};
    server.post([&] {
        server.get_token_manager()->set_redis_pool(&pool);
        server.get_token_manager()->set_short_token_mode(1);
        ready = true;
    });
    ASSERT_TRUE(poll_until([&] { return ready.load(); }, WAIT_MS));

    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, server.cur_secret, 600), 0);
    TolmTestClient *c = peer();
    EXPECT_EQ(c->handshake("live", DEV, token, 1, 700), -2);   // no answer yet
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 0);

    std::string desc = "{\"device_id\":\"" + DEV + "\",\"channel_id\":5,\"stream_type\":0,"
                       "\"access_mode\":\"PublicCloud\",\"protocol_type\":\"tolm\",\"user_id\":\"u9\","
                       "\"url_token\":\"" + token + "\",\"url_expire_seconds\":600,\"url_once\":false}";
    std::atomic<bool> added{false};
    server.post([&] {
        added = server.get_token_manager()->AddUrlToken(desc, server.cur_secret) != nullptr;
    });
    ASSERT_TRUE(c->wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, 1, WAIT_MS));
    // The waiting session is admitted from inside the store's call, so the
    // answer can reach us before that call has returned on the server thread.
    EXPECT_TRUE(poll_until([&] { return added.load(); }, WAIT_MS));
    TolmMessagePayloadRes res;
    auto m = c->messages();
    ASSERT_TRUE(res.decoder((const char *)m[0].bytes.data(), (int)m[0].bytes.size()));
    EXPECT_EQ(res.get_response_result(), 0);
    // Admitted with the stored facts: the device of channel 5 is asked.
    ASSERT_TRUE(unitdesk.wait_for("set_realtime_addr", 1, WAIT_MS));
    EXPECT_EQ(unitdesk.last("set_realtime_addr").param.value("channel_id", -1), 5);
    // The server goes before the pool it uses.
    server.stop();
}

// A short token whose record is looked up in Redis off the server thread
// and then refused (here: it names another device) is answered with a
// refusal, as a refusal found at once would be, not closed unanswered.
TEST_F(SessionTest, ShortTokenRefusedAfterItsRedisLookupIsAnswered)
{
    qorv::test::RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    RedisConnectPool pool;
    ASSERT_EQ(pool.init(78, "127.0.0.1", (uint16_t)redis.port(), "", 0, 1, 2), 0);
    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, server.cur_secret, 600), 0);
    const std::string other = "34020000001320000099";
    std::string desc = "{\"device_id\":\"" + other + "\",\"channel_id\":5,\"stream_type\":0,"
                       "\"access_mode\":\"PublicCloud\",\"protocol_type\":\"tolm\",\"user_id\":\"u9\","
                       "\"url_token\":\"" + token + "\",\"url_expire_seconds\":600,\"url_once\":false}";
    std::atomic<bool> ready{false};
    std::string prefix;
    server.post([&] {
        server.get_token_manager()->set_redis_pool(&pool);
        server.get_token_manager()->set_short_token_mode(1);
        server.get_token_manager()->StartRedisWorker([] {});
        prefix = server.get_token_manager()->get_redis_prefix();
        ready = true;
    });
    ASSERT_TRUE(poll_until([&] { return ready.load(); }, WAIT_MS));
    ASSERT_TRUE(redis.set(prefix + token, desc));

    TolmTestClient *c = peer();
    // The answer, not the time-out (-2) of an unanswered close.
    EXPECT_EQ(c->handshake("live", DEV, token, 1, WAIT_MS), -1);
    EXPECT_EQ(unitdesk.count("set_realtime_addr"), 0);
    server.stop();
}

}  // namespace
