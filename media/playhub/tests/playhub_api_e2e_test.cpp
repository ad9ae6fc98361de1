// The real playhub program with its HTTP control API: a caller signs a
// bearer JWT under the interface secret, posts a play-URL description to
// "/v1/paas/playhub/device/get_live_url" with curl, and a real RTSP player
// (ffprobe over TCP) then plays the URL of the answer, with its token, from a
// test Tolm server named by the description's inner address.  A bad bearer
// is refused and its description is never registered.  H.265 streams get an
// SDP and decode the same way.  A second RTSP or RTMP viewer joining a
// running live stream decodes it too, beside the first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/local_playhub.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

using namespace qorv::test;

namespace {

const char kStreamSecret[] = "api-e2e-stream-secret";
const char kInterfaceSecret[] = "api-e2e-interface-secret";
const char kDevice[] = "DEVAPI01";

// A bearer JWT with the system-wide expiry claim (RFC 3339, UTC).
std::string bearer_qorv(const std::string &secret, time_t exp)
{
    struct tm tm;
    gmtime_r(&exp, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string grants = std::string("{\"qorvExp\":\"") + when + "\",\"qorvIss\":\"urlsmith\"}";
    char *t = generate_jwt_token(0, grants.c_str(), secret.c_str(), static_cast<int>(secret.size()));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// A bearer JWT with the integer expiry claim.
std::string bearer_int(const std::string &secret, long long exp)
{
    std::string grants = "{\"expire_time\":" + std::to_string(exp) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), secret.c_str(), static_cast<int>(secret.size()));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

struct ApiAnswer {
    int status = 0;
    int code = 0;
    std::string msg, url, body;
};

class PlayhubApiE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(redis.start(), 0);
        http_port = free_tcp_port();
        rtmp_port = free_tcp_port();
        rtsp_port = free_tcp_port();
    }

    void start_upstream(bool hevc, int duration_ms = 20000, int frame_interval_ms = 10)
    {
        H264Params vp;
        vp.duration_ms = duration_ms;
        AacParams ap;
        ap.duration_ms = duration_ms;
        std::vector<MediaFrame> v = hevc ? h265_frames(vp) : h264_frames(vp);
        // libx265 starts each later GOP with a CRA picture (open GOP, no
        // leading pictures without B frames), behind repeated parameter
        // sets: a random access point a device marks as a key frame, so a
        // player joining the running stream can start there.
        if (hevc) {
            for (MediaFrame &f : v) {
                for (const NalUnit &n : h264_nal_units(f.data.data(), f.data.size())) {
                    int type = (f.data[n.offset] >> 1) & 0x3F;
                    if (type == 21) f.key = true;
                }
            }
        }
        const std::vector<MediaFrame> &a = aac_frames(ap);
        ASSERT_FALSE(v.empty());
        ASSERT_FALSE(a.empty());
        TolmTestServerOptions opt;
        opt.frames = interleave(v, a);
        opt.frame_interval_ms = frame_interval_ms;
        if (hevc) opt.stream_info.video_codec = 2;
        // The device side must come with a pull token signed under the
        // stream secret.
        opt.check_token = [](const TolmTestHandshake &h) {
            return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), static_cast<int>(h.token.size()));
        };
        upstream = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(upstream->start(), 0);
    }

    void start_playhub()
    {
        LocalPlayhubOptions o;
        o.http_port = http_port;
        o.rtmp_port = rtmp_port;
        o.rtsp_port = rtsp_port;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(kStreamSecret);
        o.iface_field = agent.encrypt_field(kInterfaceSecret);
        o.short_tokens = true;
        o.log_dir = dir.file("logs");
        o.sections = "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n  passwd: \"\"\n";
        start_local_playhub(proc, dir, o);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(proc->wait_output("config file :", 20000)) << proc->out();
        ASSERT_TRUE(accepts_tcp(http_port) && accepts_tcp(rtsp_port)) << proc->out();
    }

    // A play-URL description as the URL service posts it.
    std::string description(const std::string &url_token)
    {
        return std::string("{\"device_id\":\"") + kDevice + "\",\"channel_id\":1,\"stream_type\":1," +
               "\"access_mode\":\"PublicCloud\",\"protocol_type\":\"rtsp\",\"inner_addr\":\"127.0.0.1:" +
               std::to_string(upstream->port()) + "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\"," +
               "\"url_token\":\"" + url_token + "\",\"url_expire_seconds\":600,\"url_once\":false," +
               "\"need_create_url\":true}";
    }

    std::string short_token()
    {
        std::string t;
        EXPECT_EQ(StreamToken::GenerateToken(t, kStreamSecret, 600), 0);
        return t;
    }

    // curl posts the description; "" as `auth` sends no Authorization.
    ApiAnswer post(const std::string &path, const std::string &body, const std::string &auth)
    {
        ApiAnswer a;
        std::string bfile = dir.file("body-" + std::to_string(++calls) + ".json");
        std::string rfile = bfile + ".answer";
        std::string sfile = bfile + ".status";
        EXPECT_TRUE(write_file(bfile, body));
        std::string cmd = "curl -s -m 10 -X POST -H 'Content-Type: application/json'";
        if (!auth.empty()) cmd += " -H " + shell_quote("Authorization: " + auth);
        cmd += " --data-binary @" + shell_quote(bfile) + " -o " + shell_quote(rfile) + " -w '%{http_code}' " +
               shell_quote("http://127.0.0.1:" + std::to_string(http_port) + path) + " > " + shell_quote(sfile);
        EXPECT_EQ(run_command(cmd), 0) << cmd;
        a.status = atoi(read_file(sfile).c_str());
        a.body = read_file(rfile);
        cJSON *j = cJSON_Parse(a.body.c_str());
        if (j) {
            const cJSON *c = cJSON_GetObjectItemCaseSensitive(j, "code");
            const cJSON *m = cJSON_GetObjectItemCaseSensitive(j, "msg");
            const cJSON *d = cJSON_GetObjectItemCaseSensitive(j, "data");
            if (cJSON_IsNumber(c)) a.code = c->valueint;
            if (cJSON_IsString(m)) a.msg = m->valuestring;
            const cJSON *u = d ? cJSON_GetObjectItemCaseSensitive(d, "url") : nullptr;
            if (cJSON_IsString(u)) a.url = u->valuestring;
            cJSON_Delete(j);
        }
        return a;
    }

    // ffprobe over TCP; the JSON of its streams, or "" when it failed.
    std::string probe(const std::string &url)
    {
        std::string out = dir.file("probe-" + std::to_string(++calls) + ".json");
        int rc = run_command("timeout 60 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                             shell_quote(url) + " > " + out + " 2>" + out + ".err");
        last_probe_error = read_file(out + ".err");
        return rc == 0 ? read_file(out) : std::string();
    }

    std::string rtsp_url(const std::string &token)
    {
        return "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/live/" + kDevice + "?token=" + token;
    }

    void TearDown() override
    {
        proc.reset();
        upstream.reset();
    }

    FakeKeyAgent agent;
    RedisServer redis;
    TempDir dir{"qorv-playhub-api"};
    std::unique_ptr<TolmTestServer> upstream;
    std::unique_ptr<ChildProcess> proc;
    int http_port = 0, rtmp_port = 0, rtsp_port = 0;
    int calls = 0;
    std::string last_probe_error;
};

}  // namespace

TEST_F(PlayhubApiE2E, LiveUrlFromTheApiPlaysOverRtsp)
{
    start_upstream(false);
    start_playhub();
    struct Case {
        const char *name;
        std::string auth;
    } cases[] = {
        {"qorvExp bearer", "Bearer " + bearer_qorv(kInterfaceSecret, time(nullptr) + 120)},
        {"expire_time bearer", "Bearer " + bearer_int(kInterfaceSecret, (long long)time(nullptr) + 120)},
    };
    for (const Case &k : cases) {
        std::string tok = short_token();
        ApiAnswer a = post("/v1/paas/playhub/device/get_live_url", description(tok), k.auth);
        ASSERT_EQ(a.status, 200) << k.name << " " << a.body;
        EXPECT_EQ(a.code, 1000) << k.name;
        EXPECT_EQ(a.msg, "Success") << k.name;
        ASSERT_EQ(a.url, rtsp_url(tok)) << k.name << " " << a.body;

        std::string json = probe(a.url);
        ASSERT_FALSE(json.empty()) << k.name << ": " << last_probe_error << "\n" << proc->out().substr(0, 20000);
        EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
        EXPECT_NE(json.find("\"height\": 240"), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;
    }
    // The device side came up with a pull token of the stream secret.
    EXPECT_GE(upstream->connection_count(), 1);
    // The bearer never appears whole in the log.
    EXPECT_EQ(proc->out().find(cases[0].auth.substr(7)), std::string::npos);
}

TEST_F(PlayhubApiE2E, BadBearerIsRefusedAndItsUrlDoesNotPlay)
{
    start_upstream(false);
    start_playhub();
    struct Case {
        const char *name;
        std::string auth;
        int status, code;
        const char *msg;
        bool play;  // also try to play its URL (each try waits out the token look-up)
    } cases[] = {
        {"no authorization", "", 401, 4000, "No Authorization information", false},
        {"other secret", "Bearer " + bearer_qorv("not-the-interface-secret", time(nullptr) + 120), 401, 21016,
         "Bear token verify failed", true},
        {"expired qorvExp", "Bearer " + bearer_qorv(kInterfaceSecret, time(nullptr) - 10), 401, 21016,
         "Bear token verify failed", true},
        {"expired expire_time", "Bearer " + bearer_int(kInterfaceSecret, (long long)time(nullptr) - 10), 401, 21016,
         "Bear token verify failed", false},
        {"stream secret instead", "Bearer " + bearer_qorv(kStreamSecret, time(nullptr) + 120), 401, 21016,
         "Bear token verify failed", false},
    };
    for (const Case &k : cases) {
        std::string tok = short_token();
        ApiAnswer a = post("/v1/paas/playhub/device/get_live_url", description(tok), k.auth);
        EXPECT_EQ(a.status, k.status) << k.name << " " << a.body;
        EXPECT_EQ(a.code, k.code) << k.name;
        EXPECT_EQ(a.msg, k.msg) << k.name;
        EXPECT_TRUE(a.url.empty()) << k.name;
        // The description was not taken: its token opens nothing.
        if (k.play) {
            EXPECT_TRUE(probe(rtsp_url(tok)).empty()) << k.name;
        }
    }
    EXPECT_EQ(upstream->connection_count(), 0);
}

TEST_F(PlayhubApiE2E, H265StreamPlaysOverRtsp)
{
    start_upstream(true);
    start_playhub();
    std::string tok = short_token();
    ApiAnswer a = post("/v1/paas/playhub/device/get_live_url", description(tok),
                       "Bearer " + bearer_qorv(kInterfaceSecret, time(nullptr) + 120));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.url, rtsp_url(tok));
    std::string json = probe(a.url);
    ASSERT_FALSE(json.empty()) << last_probe_error << "\n" << proc->out().substr(0, 20000);
    EXPECT_NE(json.find("\"codec_name\": \"hevc\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
    EXPECT_NE(json.find("\"height\": 240"), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;

    // And the frames decode.
    std::string log = dir.file("ffmpeg-hevc.log");
    int rc = run_command("timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp -i " + shell_quote(a.url) +
                         " -t 3 -map 0:v -f framemd5 - > " + dir.file("hevc-frames.txt") + " 2>" + log);
    proc->pump(0);
    EXPECT_EQ(rc, 0) << read_file(log) << "\n" << proc->out().substr(proc->out().size() > 30000 ? proc->out().size() - 30000 : 0);
    std::string frames = read_file(dir.file("hevc-frames.txt"));
    size_t count = 0;
    for (size_t p = frames.find("\n0,"); p != std::string::npos; p = frames.find("\n0,", p + 1)) ++count;
    EXPECT_GE(count, 50u) << frames.substr(0, 400);
    EXPECT_NE(frames.find("#dimensions 0: 320x240"), std::string::npos) << frames.substr(0, 400);
}

namespace {

// The last "frame=N" an ffmpeg started with "-progress pipe:1" reported.
long decoded_frames(const std::string &progress)
{
    size_t p = progress.rfind("\nframe=");
    return p == std::string::npos ? 0 : atol(progress.c_str() + p + 7);
}

}  // namespace

// A viewer who opens a live stream that another viewer already watches joins
// the running stream (no new pull from the transport) and must get data at
// once: the stream's parameters, then pictures from the next key frame on.
// Both players keep decoding.  The same when the first viewer has just left
// and the stream is still held.
TEST_F(PlayhubApiE2E, SecondPlayerJoiningARunningStreamDecodesToo)
{
    start_playhub();
    const std::string auth = "Bearer " + bearer_qorv(kInterfaceSecret, time(nullptr) + 600);
    struct Case {
        const char *protocol;
        bool first_stays;  // the first player plays on while the second joins
        bool same_url;     // the second opens the first one's URL (a shared link)
    } cases[] = {{"rtsp", true, false}, {"rtmp", true, true}, {"rtsp", false, true}, {"rtmp", false, false}};
    // The transports of earlier cases live on until the end (their streams
    // are let go in their own time).
    std::vector<std::unique_ptr<TolmTestServer>> previous;
    for (const Case &c : cases) {
        const std::string protocol = c.protocol;
        SCOPED_TRACE(protocol + (c.first_stays ? " beside the first" : " after the first") +
                     (c.same_url ? ", same URL" : ", own URL"));
        const bool rtsp = protocol == "rtsp";
        // About 30 s of media in real time: long enough for both players.
        previous.push_back(std::move(upstream));
        start_upstream(false, 30000, 24);
        // Each case plays a stream of its own (a channel of its own), so
        // that none waits for the previous one to be let go.
        const std::string channel = std::to_string(&c - cases + 1);
        auto player_url = [&]() {
            std::string body = description(short_token());
            body.replace(body.find("\"protocol_type\":\"rtsp\""), 22, "\"protocol_type\":\"" + protocol + "\"");
            body.replace(body.find("\"channel_id\":1"), 14, "\"channel_id\":" + channel);
            ApiAnswer a = post("/v1/paas/playhub/device/get_live_url", body, auth);
            EXPECT_EQ(a.code, 1000) << a.body;
            return a.url;
        };
        auto player = [&](const std::string &u, std::vector<std::string> tail) {
            ChildOptions o;
            o.search_path = true;
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-nostats"};
            if (rtsp) args.insert(args.end(), {"-rtsp_transport", "tcp"});
            args.insert(args.end(), {"-i", u, "-map", "0:v"});
            args.insert(args.end(), tail.begin(), tail.end());
            return std::make_unique<ChildProcess>(args, o);
        };
        // Waits until the player decoded `count` pictures (playhub's log is
        // drained meanwhile, so that it never blocks on a full pipe).
        auto wait_frames = [&](ChildProcess &p, long count, int timeout_ms) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (decoded_frames(p.out()) < count && p.running() && std::chrono::steady_clock::now() < end) {
                p.pump(50);
                proc->pump(0);
            }
            p.pump(0);
            return decoded_frames(p.out()) >= count;
        };
        auto log_tail = [&]() {
            proc->pump(0);
            const std::string &o = proc->out();
            return o.substr(o.size() > 30000 ? o.size() - 30000 : 0);
        };

        const std::string first_url = player_url();
        ASSERT_EQ(first_url.rfind(protocol + "://127.0.0.1:", 0), 0u) << first_url;
        auto first = c.first_stays ? player(first_url, {"-f", "null", "-"})
                                   : player(first_url, {"-frames:v", "25", "-f", "null", "-"});
        ASSERT_TRUE(wait_frames(*first, 25, 60000)) << first->out() << log_tail();
        if (!c.first_stays) {
            EXPECT_EQ(first->wait_exit(30000), 0) << first->out();
        }

        // The second viewer joins.
        auto second = player(c.same_url ? first_url : player_url(), {"-frames:v", "50", "-f", "null", "-"});
        EXPECT_TRUE(wait_frames(*second, 50, 60000)) << second->out() << "\n" << log_tail();
        EXPECT_EQ(second->wait_exit(30000), 0) << second->out();
        if (c.first_stays) {
            // The first one was not disturbed and still decodes.
            const long before = decoded_frames(first->out());
            EXPECT_TRUE(wait_frames(*first, before + 25, 30000)) << first->out();
            EXPECT_TRUE(first->running());
        }
        // One pull from the transport served both (after the first player
        // left, the stream was still held for the client time-out).
        EXPECT_EQ(upstream->connection_count(), 1);
        first->stop(2000);
    }
}
