// The rig of dash's end-to-end tests behind real peers: the real dash
// program with its secrets opened by the real key agent and a real Redis for
// the short play tokens, a caller that registers play tokens on the control
// API (bearer JWT under the interface secret) and gets the HLS URLs, and
// the player-side checks: curl fetches, ffprobe, ffmpeg playing a live
// playlist against the wall clock, npm hls-parser (strict) and mux.js.
//
// Threads: everything belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hls/tests/hls_test_util.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

#ifndef DASH_BINARY
#error "DASH_BINARY must name the dash program"
#endif

namespace dash_e2e {

using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;
using qorv::test::free_tcp_port;
using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::shell_quote;

inline constexpr char kInterfaceSecret[] = "dash-e2e-interface-secret";
// What an Apple player says it is: dash gives it the fMP4 playlist of an
// H.265 stream.
inline constexpr char kAppleAgent[] = "AppleCoreMedia/1.0.0 (Macintosh; U; Intel Mac OS X 14_0; en_us)";

// dash with the key agent and Redis, started once per test program.
struct DashRig {
    TempDir dir{"qorv-dash-e2e"};
    KeldAgentProcess agent;
    RedisServer redis;
    std::unique_ptr<ChildProcess> proc;
    int http_port = 0, hls_port = 0, vodserve_port = 0;
    bool ok = false;
    // The stream key: dash signs its pull tokens under it, so a real
    // first-level server must share it.
    std::string stream_secret = "dash-e2e-stream-secret";
    // The control API's key (urlsmith's bearer tokens, dash's own towards
    // the playback service).
    std::string interface_secret = kInterfaceSecret;
    int window = 6, fragment_seconds = 2;
    std::string idc_id = "idc-e2e";
    // More settings of the player listener (lines indented by four
    // spaces), and of the top level, made once the key agent runs (it
    // encrypts their secrets).
    std::string extra_hls_yaml;
    std::function<std::string(DashRig &)> extra_yaml;

    std::string log() const { return read_file(dir.file("dash.log")); }
    std::string tail(size_t n = 6000) const
    {
        const std::string out = log();
        return out.substr(out.size() > n ? out.size() - n : 0);
    }

    bool start()
    {
        if (agent.start() != 0 || redis.start() != 0) return false;
        http_port = free_tcp_port();
        hls_port = free_tcp_port();
        // A port set before (the playback service a test runs) is kept.
        if (vodserve_port == 0) vodserve_port = free_tcp_port();
        std::string y = "configuration_center: local\nenable_url_short_token: true\n"
                        "dash:\n  jwt_timeout: 120\n  thread_pool_size: 2\n  idc_id: " + idc_id + "\n";
        y += "unix:\n  addr: " + agent.socket_path() + "\n";
        y += "log:\n  level: info\n  mode: console\n";
        y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(http_port) + "\n";
        y += "modules:\n  hls:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_ip: \"127.0.0.1\"\n"
             "    listen: " + std::to_string(hls_port) + "\n    hls_window_size: " + std::to_string(window) +
             "\n    hls_fragment_size: " + std::to_string(fragment_seconds) + "\n" + extra_hls_yaml;
        y += "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n";
        y += "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n";
        y += "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(interface_secret) + "\"\n";
        y += "server:\n  live:\n    client_timeout: 30\n";
        y += "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodserve_port) + "\n";
        if (extra_yaml) y += extra_yaml(*this);
        if (!qorv::test::write_file(dir.file("dash.yaml"), y)) return false;
        // The output goes to a file: a pipe nobody reads would stop the
        // server at its next log line.
        ChildOptions o;
        o.output = ChildOptions::Output::File;
        o.output_file = dir.file("dash.log");
        o.cwd = dir.path();
        // The server's readiness signal comes once its listeners are open.
        qorv::test::ReadySignal ready;
        o.env.push_back(ready.env());
        proc = std::make_unique<ChildProcess>(std::vector<std::string>{DASH_BINARY, "-c", dir.file("dash.yaml")}, o);
        return ready.wait(*proc, 30000) == qorv::test::StartWait::Ready;
    }

    ~DashRig()
    {
        if (proc) proc->stop(10000);
    }
};

// A bearer JWT of the control API, under the interface secret.
inline std::string bearer(const std::string &secret)
{
    time_t exp = time(nullptr) + 300;
    struct tm tm;
    gmtime_r(&exp, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string grants = std::string("{\"qorvExp\":\"") + when + "\",\"qorvIss\":\"urlsmith\"}";
    char *t = generate_jwt_token(0, grants.c_str(), secret.data(), static_cast<int>(secret.size()));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return "Bearer " + out;
}

// Registers a short play token for a live stream on the control API, its
// upstream at `inner_addr` ("ip:port"), the way urlsmith does; the HLS URL
// of the answer ("" on failure).  The token goes to `tokens` (tests check
// that none reaches a log line).
inline std::string register_live_url(DashRig &rig, std::vector<std::string> &tokens, const std::string &device,
                                     const std::string &access_mode, int channel_id, int stream_type,
                                     const std::string &inner_addr)
{
    std::string token;
    EXPECT_EQ(StreamToken::GenerateToken(token, rig.stream_secret, 600), 0);
    tokens.push_back(token);
    const std::string body = "{\"device_id\":\"" + device + "\",\"channel_id\":" + std::to_string(channel_id) +
                             ",\"stream_type\":" + std::to_string(stream_type) + ",\"access_mode\":\"" + access_mode +
                             "\",\"protocol_type\":\"hls\",\"inner_addr\":\"" + inner_addr +
                             "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"url_token\":\"" + token +
                             "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    const std::string bfile = rig.dir.file("body-" + device + ".json"), out = rig.dir.file("answer-" + device + ".json");
    EXPECT_TRUE(qorv::test::write_file(bfile, body));
    EXPECT_EQ(run_command("curl -s -m 10 -X POST -H 'Content-Type: application/json' -H " +
                          shell_quote("Authorization: " + bearer(rig.interface_secret)) + " --data-binary @" + shell_quote(bfile) + " -o " +
                          shell_quote(out) + " " +
                          shell_quote("http://127.0.0.1:" + std::to_string(rig.http_port) +
                                      "/v1/paas/dash/device/get_live_url")),
              0);
    std::string url;
    cJSON *j = cJSON_Parse(read_file(out).c_str());
    if (j) {
        const cJSON *d = cJSON_GetObjectItemCaseSensitive(j, "data");
        const cJSON *u = d ? cJSON_GetObjectItemCaseSensitive(d, "url") : nullptr;
        if (cJSON_IsString(u)) url = u->valuestring;
        cJSON_Delete(j);
    }
    return url;
}

// GET of `url` into `file` with curl (a live playlist's first answer waits
// for the first segment); true on a 200 answer.
inline bool fetch(const std::string &url, const std::string &file, const std::string &agent = "")
{
    std::string cmd = "curl -s -f -m 40 -o " + shell_quote(file);
    if (!agent.empty()) cmd += " -A " + shell_quote(agent);
    return run_command(cmd + " " + shell_quote(url)) == 0;
}

// The segment URIs of a playlist (lines that are not tags) and the URI of
// its EXT-X-MAP ("" without one).
inline std::vector<std::string> playlist_uris(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

inline std::string map_uri(const std::string &text)
{
    const size_t at = text.find("#EXT-X-MAP:URI=\"");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 16, text.find('"', at + 16) - at - 16);
}

// The URL of a playlist entry: entries are relative to the playlist's URL.
inline std::string resolve(const std::string &playlist_url, const std::string &uri)
{
    const size_t q = playlist_url.find('?');
    const std::string base = playlist_url.substr(0, q);
    return base.substr(0, base.rfind('/') + 1) + uri;
}

// ffprobe's streams of a file or URL ("" when it fails) and its
// complaints.
inline std::string probe_streams(const std::string &what, std::string *errors)
{
    int status = 0;
    std::string err = qorv::test::run_capture({"ffprobe", "-v", "error", "-hide_banner", what}, &status, "", true);
    if (errors) *errors = err;
    if (status != 0) return std::string();
    return dash_test::ffprobe_streams(what);
}

// The outcome of ffmpeg playing a live playlist.
struct PlayResult {
    std::string rc;      // ffmpeg's exit status, "0\n" on success
    std::string errors;  // what ffmpeg logged at error level
    double media = 0;    // seconds of media decoded
    double wall = 0;     // seconds it took
};

// Debian's ffmpeg decodes `seconds` of the live playlist at `url` (as
// `agent` when given) and stops at the first error (-xerror); `pump` runs
// every 100 ms meanwhile.
inline PlayResult play_live(DashRig &rig, const std::string &url, const std::string &name, int seconds,
                            const std::string &agent = "", const std::function<void()> &pump = nullptr)
{
    const std::string err = rig.dir.file(name + ".err"), progress = rig.dir.file(name + ".progress"),
                      rc_file = rig.dir.file(name + ".rc");
    std::string cmd = "timeout " + std::to_string(seconds * 2 + 30) + " /usr/bin/ffmpeg -nostdin -v error -xerror";
    if (!agent.empty()) cmd += " -user_agent " + shell_quote(agent);
    cmd += " -i " + shell_quote(url) + " -t " + std::to_string(seconds) + " -progress " + shell_quote(progress) +
           " -f null - 2>" + shell_quote(err) + "; echo $? > " + shell_quote(rc_file);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread player([cmd] { run_command(cmd); });
    while (read_file(rc_file).empty()) {
        if (pump) pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    player.join();
    PlayResult r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.rc = read_file(rc_file);
    r.errors = read_file(err);
    const std::string p = read_file(progress);
    const size_t at = p.rfind("out_time_us=");
    if (at != std::string::npos) r.media = strtod(p.c_str() + at + 12, nullptr) / 1e6;
    return r;
}

}  // namespace dash_e2e
