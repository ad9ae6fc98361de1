// The rig of flowcast's end-to-end tests: the real flowcast program with its
// secrets opened by the real key agent and a real Redis, a caller that
// registers play tokens on the control API (bearer JWT under the interface
// secret) and gets the FLV play URLs, and test Tolm transports that stream
// real H.264 with AAC or G.711 at about real time, the way a device sends
// it.  A stand-in of the playback service answers one recording lookup.
//
// Threads: everything belongs to the test's thread, but for the playback
// stand-in's own server thread.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flowcast_player_checks.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

#ifndef FLOWCAST_BINARY
#error "FLOWCAST_BINARY must name the flowcast program"
#endif

namespace flowcast_e2e {

using namespace qorv::test;

inline constexpr char kStreamSecret[] = "flowcast-e2e-stream-secret";
inline constexpr char kInterfaceSecret[] = "flowcast-e2e-interface-secret";
// The origin the CORS setting allows (the browser test's page lives there).
inline constexpr char kPlayerOrigin[] = "http://player.example";

// flowcast with the key agent and Redis, started once per test program.
struct FlowcastRig {
    TempDir dir;
    KeldAgentProcess agent;
    RedisServer redis;
    std::unique_ptr<ChildProcess> proc;
    int http_port = 0, fcast_port = 0, wss_port = 0, vodserve_port = 0;
    // Set before start: HTTPS-FLV too, on `https_port` with a test
    // certificate (the websocket listener then speaks TLS as well).
    bool https = false;
    int https_port = 0;
    bool ok = false;
    // The stream key: pull tokens towards the upstream and short play tokens
    // are signed under it (a real first-level server must share it).
    std::string stream_secret = kStreamSecret;
    // The interface key: the control API's bearer tokens and flowcast's own
    // requests to the playback service are signed under it.
    std::string interface_secret = kInterfaceSecret;
    // The origins a browser may read with credentials; empty: no setting.
    std::string cors_origins = kPlayerOrigin;

    std::string output() const { return read_file(dir.file("flowcast.out")); }

    bool start()
    {
        if (agent.start() != 0 || redis.start() != 0) return false;
        http_port = free_tcp_port();
        fcast_port = free_tcp_port();
        wss_port = free_tcp_port();
        // A port set before (the playback service a test runs) is kept.
        if (vodserve_port == 0) vodserve_port = free_tcp_port();
        std::string y = "configuration_center: local\nenable_url_short_token: true\n";
        y += "flowcast:\n  service_name: flowcast-e2e\n  idc_id: idc-1\n  thread_pool_size: 2\n"
             "  unidentified_per_addr: 16\n";
        if (!cors_origins.empty()) y += "  cors_origins: \"" + cors_origins + "\"\n";
        y += "unix:\n  addr: " + agent.socket_path() + "\n";
        y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(http_port) + "\n";
        y += "log:\n  level: info\n  mode: console\n";
        y += "server:\n  live:\n    client_timeout: 2\n";
        y += "modules:\n";
        y += "  fcast:\n    listen: " + std::to_string(fcast_port) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        if (https) {
            https_port = free_tcp_port();
            const std::string key = dir.file("player.key"), cert = dir.file("player.crt");
            if (!make_test_certificate(key, cert)) return false;
            y += fcasts_module_yaml(cert, key, agent.encrypt_field(kPlayerKeyPass), https_port);
        }
        y += "  wss:\n    listen: " + std::to_string(wss_port) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        y += "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n";
        y += "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodserve_port) + "\n";
        y += "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n";
        y += "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(interface_secret) + "\"\n";
        if (!write_file(dir.file("flowcast.yaml"), y)) return false;
        // The output goes to a file: a pipe nobody reads would stop the
        // server at its next log line.
        ChildOptions co;
        co.output = ChildOptions::Output::File;
        co.output_file = dir.file("flowcast.out");
        co.cwd = dir.path();
        // The server's readiness signal comes once its listeners are open.
        qorv::test::ReadySignal ready;
        co.env.push_back(ready.env());
        proc = std::make_unique<ChildProcess>(std::vector<std::string>{FLOWCAST_BINARY, "-c", dir.file("flowcast.yaml")}, co);
        // A generous bound: a loaded machine starts the sanitized program
        // slowly; the wait ends at the signal.
        return ready.wait(*proc, 120000) == qorv::test::StartWait::Ready;
    }

    // The last `n` bytes of the output, for failure messages.
    std::string tail(size_t n = 6000) const
    {
        const std::string out = output();
        return out.substr(out.size() > n ? out.size() - n : 0);
    }
};

// A bearer JWT of the control API, under the interface secret.
inline std::string bearer()
{
    time_t exp = time(nullptr) + 300;
    struct tm tm;
    gmtime_r(&exp, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string grants = std::string("{\"qorvExp\":\"") + when + "\",\"qorvIss\":\"urlsmith\"}";
    char *t = generate_jwt_token(0, grants.c_str(), kInterfaceSecret, static_cast<int>(strlen(kInterfaceSecret)));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return "Bearer " + out;
}

// Registers a short play token for `device` on the control API, its
// upstream at `inner_addr` ("ip:port"), for a user of that device's own
// ("user-" + device: a case that disconnects its user bars no other case's
// players); the public play URL of the answer
// ("" on failure).  Every token made is appended to `tokens` (tests check
// that none reaches a log line).
inline std::string register_url(FlowcastRig &rig, std::vector<std::string> &tokens, const std::string &device,
                                const std::string &protocol, const std::string &inner_addr,
                                std::string *token_out = nullptr, int *code_out = nullptr,
                                const std::string &access_mode = "PublicCloud", int channel_id = 1,
                                int stream_type = 1)
{
    std::string token;
    EXPECT_EQ(StreamToken::GenerateToken(token, rig.stream_secret, 600), 0);
    tokens.push_back(token);
    if (token_out) *token_out = token;
    std::string body = "{\"device_id\":\"" + device + "\",\"channel_id\":" + std::to_string(channel_id) +
                       ",\"stream_type\":" + std::to_string(stream_type) + ","
                       "\"access_mode\":\"" + access_mode + "\",\"protocol_type\":\"" + protocol +
                       "\",\"inner_addr\":\"" + inner_addr +
                       "\",\"user_id\":\"user-" + device + "\",\"tenant_id\":\"tenant-1\",\"url_token\":\"" + token +
                       "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    std::string bfile = rig.dir.file("body-" + device + ".json");
    EXPECT_TRUE(write_file(bfile, body));
    std::string out = rig.dir.file("answer-" + device + ".json");
    std::string cmd = "curl -s -m 60 -X POST -H 'Content-Type: application/json' -H " + shell_quote("Authorization: " + bearer()) +
                      " --data-binary @" + shell_quote(bfile) + " -o " + shell_quote(out) + " " +
                      shell_quote("http://127.0.0.1:" + std::to_string(rig.http_port) + "/v1/paas/fcast/device/get_live_url");
    EXPECT_EQ(run_command(cmd), 0);
    std::string answer = read_file(out);
    std::string url;
    cJSON *j = cJSON_Parse(answer.c_str());
    if (j) {
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(j, "code");
        if (code_out && cJSON_IsNumber(c)) *code_out = c->valueint;
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(j, "data");
        const cJSON *u = d ? cJSON_GetObjectItemCaseSensitive(d, "url") : nullptr;
        if (cJSON_IsString(u)) url = u->valuestring;
        cJSON_Delete(j);
    }
    return url;
}

// A transport streaming H.264 (or H.265) and AAC (or G.711 A-law) at about
// real time, the way a device sends it; it admits pull tokens signed under
// the stream secret.  The default pause between frames sends faster than
// real time (players buffer ahead); 22 ms keeps H.264 at 25 frames/s with
// AAC at 16 kHz just above real time for players that watch the clock.
// The transport streaming `opt.frames` (in their order) that admits pull
// tokens signed under the stream secret.
inline std::unique_ptr<TolmTestServer> upstream_of(TolmTestServerOptions opt)
{
    opt.check_token = [](const TolmTestHandshake &h) {
        return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), static_cast<int>(h.token.size()));
    };
    auto s = std::make_unique<TolmTestServer>(opt);
    EXPECT_EQ(s->start(), 0);
    return s;
}

inline std::unique_ptr<TolmTestServer> upstream(bool g711 = false, int duration_ms = 20000, bool hevc = false,
                                                int frame_interval_ms = 20)
{
    H264Params vp;
    vp.duration_ms = duration_ms;
    std::vector<MediaFrame> v = hevc ? h265_frames(vp) : h264_frames(vp);
    std::vector<MediaFrame> a;
    TolmTestServerOptions opt;
    if (g711) {
        G711Params gp;
        gp.duration_ms = duration_ms;
        a = g711a_frames(gp);
        opt.stream_info.audio_codec = 1;
        opt.stream_info.sample_rate = 8000;
    } else {
        AacParams ap;
        ap.duration_ms = duration_ms;
        a = aac_frames(ap);
    }
    EXPECT_FALSE(v.empty());
    EXPECT_FALSE(a.empty());
    if (hevc) opt.stream_info.video_codec = 2;
    opt.frames = interleave(v, a);
    opt.frame_interval_ms = frame_interval_ms;
    return upstream_of(std::move(opt));
}

// The websocket URL of an HTTP-FLV play URL's token on the websocket
// listener.
inline std::string ws_url(const FlowcastRig &rig, const std::string &http_url)
{
    size_t p = http_url.find("/live/");
    return "ws://127.0.0.1:" + std::to_string(rig.wss_port) + http_url.substr(p);
}

// ---- raw sockets ----

inline bool send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `enough` says so, the peer closes or `ms` pass.
inline std::string read_until(int fd, int ms, const std::function<bool(const std::string &)> &enough, bool *closed = nullptr)
{
    std::string got;
    if (closed) *closed = false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (enough && enough(got)) return got;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms) return got;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(ms - spent)) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// The playback service (vodserve) stand-in: one URL lookup, answered with a
// pull URL
// (the request is kept for the test to look at).
class FakeVodserve {
public:
    FakeVodserve(int port, std::string url) : m_url(std::move(url))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(m_fd, 4) == 0;
        if (m_ok) m_thread = std::thread([this] { serve(); });
    }
    ~FakeVodserve()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable()) m_thread.join();
    }
    bool ok() const { return m_ok; }
    std::string request() const { return m_request; }

private:
    void serve()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return;
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req = read_until(c, 10000, [](const std::string &s) {
            size_t h = s.find("\r\n\r\n");
            if (h == std::string::npos) return false;
            size_t cl = s.find("Content-Length: ");
            size_t n = cl == std::string::npos ? 0 : strtoul(s.c_str() + cl + 16, nullptr, 10);
            return s.size() >= h + 4 + n;
        });
        m_request = req;
        std::string body = "{\"code\":1000,\"msg\":\"success\",\"data\":{\"url\":\"" + m_url + "\"}}";
        send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
        close(c);
    }

    int m_fd = -1;
    bool m_ok = false;
    std::string m_url;
    std::string m_request;
    std::thread m_thread;
};

}  // namespace flowcast_e2e
