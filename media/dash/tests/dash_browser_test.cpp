// A real browser plays dash's live HLS: headless chromium, driven by
// puppeteer-core, plays the play URL with hls.js on a page of another
// origin (tests/support/browser); the video element's decoded frame count
// and current time must both advance for 30 s.  ffmpeg then plays the same
// URL for 20 s without an error, and hls-parser in strict mode accepts the
// playlist.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

#ifndef DASH_BINARY
#error "DASH_BINARY must name the dash program"
#endif

using namespace qorv::test;

namespace {

// Used both to sign the token and, encrypted, in the server's configuration; the two must stay the
// same or the play URL's token will not match.
const char kStreamSecret[] = "dash-browser-stream-secret";
const char kInterfaceSecret[] = "dash-browser-interface-secret";

std::string sign(const std::string &claims)
{
    // The length leaves out the terminating zero that sizeof counts. The token is copied into a
    // string before it is freed, and a null result becomes an empty string.
    char *t = generate_jwt_token(0, claims.c_str(), kStreamSecret, (int)sizeof(kStreamSecret) - 1);
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

std::string node_dir()
{
    const char *d = getenv("QORV_NODE_DIR");
    return d ? d : "/opt/qorv/node";
}

// Samples of play.js: {"event":"sample","t":S,"frames":F,"time":T,...}.
struct Sample {
    double t = 0, frames = 0, time = 0;
};

// Reads the number behind "key": in a one-line JSON object, or returns -1 when the key does not
// occur. The 3 covers two quotes and the colon; atof stops at the following comma or brace.
// Because the opening quote is part of the search, "t" does not match the end of "event". The
// colon must follow the key directly.
double number_after(const std::string &line, const std::string &key)
{
    size_t p = line.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : atof(line.c_str() + p + key.size() + 3);
}

}  // namespace

TEST(DashBrowser, HlsJsPlaysTheLiveStreamFor30Seconds)
{
    std::string play = source_dir() + "/tests/support/browser/play.js";
    if (read_file(play).empty() || read_file(node_dir() + "/node_modules/hls.js/dist/hls.min.js").empty())
        GTEST_SKIP() << "the browser tools are not installed (scripts/install-deps.sh)";
    // Started first because the configuration below needs its socket path and its encryption.
    // Locals are destroyed in reverse order, so dash goes before the transport, the directory and
    // the agent.
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0);
    TempDir dir("qorv-dash-browser");

    // 70 s of media, sent a little faster than real time.
    H264Params vp;
    vp.duration_ms = 70000;
    AacParams ap;
    ap.duration_ms = 70000;
    TolmTestServerOptions opt;
    opt.frames = interleave(h264_frames(vp), aac_frames(ap));
    // Also keeps the division below from dividing by zero.
    ASSERT_FALSE(opt.frames.empty());
    // The cast drops the fraction, which speeds sending up a little more: 5000 frames would give
    // 67900 / 5000 = 13.58, so 13 ms each.
    opt.frame_interval_ms = (int)(70000 * 0.97 / opt.frames.size());
    TolmTestServer transport(opt);
    ASSERT_EQ(transport.start(), 0);

    int http_port = free_tcp_port(), hls_port = free_tcp_port();
    // Nesting in this YAML is carried by the spaces inside the strings, so they have to survive
    // any edit.
    std::string y = "configuration_center: local\ndash:\n  thread_pool_size: 2\n";
    y += "unix:\n  addr: " + agent.socket_path() + "\nlog:\n  level: info\n  mode: console\n";
    y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(http_port) + "\n";
    y += "modules:\n  hls:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_ip: \"127.0.0.1\"\n    listen: " +
         std::to_string(hls_port) + "\n";
    y += "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(kStreamSecret) + "\"\n";
    y += "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(kInterfaceSecret) + "\"\n";
    ASSERT_TRUE(write_file(dir.file("dash.yaml"), y));
    ChildOptions o;
    o.output = ChildOptions::Output::File;
    o.output_file = dir.file("dash.log");
    ChildProcess dash({DASH_BINARY, "-c", dir.file("dash.yaml")}, o);
    bool up = false;
    // Waits up to 400 * 50 ms = 20 s for the listening message, reading the whole log anew each
    // time. A request sent before it could find no listener.
    for (int i = 0; i < 400 && !up; ++i) {
        up = read_file(dir.file("dash.log")).find("tolm dash listening") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << read_file(dir.file("dash.log"));

    // inner_addr leads dash to the test transport, and device_id must equal the name in the play
    // URL. The token lasts 600 s, longer than the 150 s and 90 s limits of the two players
    // together.
    std::string jwt = sign("{\"device_id\":\"DEVWEB01\",\"channel_id\":1,\"stream_type\":0,\"access_mode\":\"PublicCloud\","
                           "\"inner_addr\":\"127.0.0.1:" + std::to_string(transport.port()) +
                           "\",\"user_id\":\"viewer\",\"tenant_id\":\"t\",\"expire_time\":" +
                           std::to_string(time(nullptr) + 600) + "}");
    std::string url = "http://127.0.0.1:" + std::to_string(hls_port) + "/live/DEVWEB01.m3u8?token=" + jwt;
    std::string out = dir.file("play.out");
    // The 150 s limit leaves room for 40 s until the first frame and 30 s of play. Errors go to a
    // separate file so that play.out holds only the events parsed below.
    int rc = run_command("QORV_NODE_DIR=" + shell_quote(node_dir()) + " timeout 150 node " + shell_quote(play) +
                         " --kind hls --seconds 30 --first-frame-timeout 40 --url " + shell_quote(url) + " > " +
                         shell_quote(out) + " 2> " + shell_quote(out + ".err"));
    std::string lines = read_file(out);
    ASSERT_EQ(rc, 0) << lines << read_file(out + ".err");
    std::vector<Sample> samples;
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t nl = lines.find('\n', pos);
        std::string line = lines.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still handled: the position moves to the end and the
        // loop stops.
        pos = nl == std::string::npos ? lines.size() : nl + 1;
        EXPECT_EQ(line.find("\"player_error\""), std::string::npos) << line;
        if (line.find("\"sample\"") == std::string::npos) continue;
        samples.push_back({number_after(line, "t"), number_after(line, "frames"), number_after(line, "time")});
    }
    // Must be an ASSERT, since front() and back() below need a non-empty vector.
    ASSERT_GE(samples.size(), 25u) << lines;
    // Both advance over the 30 s, and the picture clock about as fast as
    // the wall clock.
    EXPECT_GT(samples.back().frames, samples.front().frames + 25 * 20) << lines;
    EXPECT_GT(samples.back().time, samples.front().time + 20) << lines;
    // Compares samples five apart, so a brief pause passes while a picture clock that stands still
    // over a whole stretch fails. At least 25 samples give four or more comparisons.
    for (size_t i = 5; i < samples.size(); i += 5) {
        EXPECT_GT(samples[i].time, samples[i - 5].time) << "stalled around " << samples[i].t << " s\n" << lines;
    }

    // ffmpeg plays the same URL for 20 s without an error.
    std::string ff = dir.file("ffmpeg.err");
    rc = run_command("timeout 90 ffmpeg -nostdin -v error -i " + shell_quote(url) + " -t 20 -f null - 2> " +
                     shell_quote(ff));
    EXPECT_EQ(rc, 0) << read_file(ff);
    // With -v error only errors are printed, so any output counts as a failure even if the exit
    // status is 0.
    EXPECT_EQ(read_file(ff), "") << read_file(ff);

    // The playlist as a strict parser sees it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)hls_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    std::string req = "GET /live/DEVWEB01.m3u8?token=" + jwt + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a signal
    // that would end the test program.
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    std::string answer;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Ends after 20 s of silence. Normally the loop ends at recv() returning 0, because the
        // request asks the server to close the connection.
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, (size_t)n);
    }
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    ASSERT_TRUE(write_file(dir.file("live.m3u8"), answer.substr(body + 4)));
    // argv[2] is the playlist, after node itself and the script. A parse error in strict mode or
    // an empty segment list throws, which ends node with a non-zero status.
    std::string check = "const H=require('hls-parser');H.setOptions({strictMode:true});"
                        "const p=H.parse(require('fs').readFileSync(process.argv[2],'utf8'));"
                        "if(!p.segments.length)throw new Error('no segments');console.log(p.segments.length)";
    ASSERT_TRUE(write_file(dir.file("check.js"), check));
    // The script lies in the temporary directory, so NODE_PATH is what lets require() find
    // hls-parser.
    rc = run_command("NODE_PATH=" + shell_quote(node_dir() + "/node_modules") + " node " +
                     shell_quote(dir.file("check.js")) + " " + shell_quote(dir.file("live.m3u8")) + " > " +
                     shell_quote(dir.file("check.out")) + " 2>&1");
    EXPECT_EQ(rc, 0) << read_file(dir.file("check.out")) << answer;
}
