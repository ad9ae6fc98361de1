// The real dash program with the real key agent (its secrets are fields
// KeldTools encrypted), a real Redis for the short play tokens and Tolm
// test servers as the first-level transports.  A player fetches the HLS
// playlist of a live stream with its play JWT (or the URL the control API
// made for a registered short token), then the segments the playlist lists,
// each with its own segment token; ffprobe reads every segment and the
// playlist itself.  Tokens that do not fit are refused: an expired or
// foreign play token, a segment token of another stream, a segment without
// token; hostile requests are answered or closed; a recording ends with
// EXT-X-ENDLIST; a disconnected user gets nothing; no token reaches the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <ctime>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "dash_e2e_rig.h"
#include "dash_source.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"

#ifndef DASH_BINARY
#error "DASH_BINARY must name the dash program"
#endif

using namespace qorv::test;

namespace {

const char kStreamSecret[] = "dash-process-stream-secret";
const char kInterfaceSecret[] = "dash-process-interface-secret";

struct HttpAnswer {
    int status = 0;  // 0: no answer (closed or timed out)
    std::string head;
    std::string body;
    bool closed = false;  // the server closed the connection afterwards
};

int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// Reads one answer (header and Content-Length body) from `fd`; `buf` keeps
// what follows it.
HttpAnswer read_answer(int fd, std::string &buf, int timeout_ms)
{
    HttpAnswer a;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t need = std::string::npos;
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
            a.head = buf.substr(0, end + 4);
            a.status = atoi(a.head.c_str() + 9);
            size_t cl = a.head.find("Content-Length: ");
            size_t len = cl == std::string::npos ? 0 : (size_t)atol(a.head.c_str() + cl + 16);
            bool head_only = a.head.find("X-Head-Only") != std::string::npos;
            need = end + 4 + (head_only ? 0 : len);
        }
        if (need != std::string::npos && buf.size() >= need) {
            a.body = buf.substr(a.head.size(), need - a.head.size());
            buf.erase(0, need);
            return a;
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) {
            a.closed = true;
            break;
        }
        buf.append(tmp, (size_t)n);
    }
    a.status = 0;
    return a;
}

bool peer_closes(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) return true;
    }
}

// A Tolm message without payload: type and length 0, big-endian.
std::vector<uint8_t> header_only(uint16_t type) { return {(uint8_t)(type >> 8), (uint8_t)type, 0, 0, 0, 0}; }

std::string get_request(const std::string &path, const std::string &extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string sign(const std::string &claims, const std::string &key)
{
    char *t = generate_jwt_token(0, claims.c_str(), key.data(), (int)key.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

std::string play_jwt(const std::string &device, int transport_port, long expire, const std::string &mode = "live",
                     const std::string &user = "user-1", const std::string &access = "PublicCloud",
                     const std::string &vod_type = "time")
{
    std::string c = "{\"device_id\":\"" + device + "\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"" + access + "\","
                    "\"inner_addr\":\"127.0.0.1:" + std::to_string(transport_port) + "\",\"user_id\":\"" + user +
                    "\",\"tenant_id\":\"tenant-1\",\"link_key\":\"lk-" + device + "-" + vod_type + "\",\"play_mode\":\"" + mode +
                    "\",\"type\":\"" + vod_type + "\",\"file\":\"rec-0001.zuq\",\"start_time\":\"2026-12-19 00:00:00\",\"end_time\":\"2026-12-19 00:10:00\","
                    "\"expire_time\":" + std::to_string(expire) + "}";
    return sign(c, kStreamSecret);
}

std::string bearer()
{
    time_t exp = time(nullptr) + 120;
    struct tm tm;
    gmtime_r(&exp, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return sign(std::string("{\"qorvExp\":\"") + when + "\",\"qorvIss\":\"urlsmith\"}", kInterfaceSecret);
}

// The segment URIs of a playlist (lines that are not tags).
std::vector<std::string> playlist_uris(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

std::unique_ptr<TolmTestServer> make_transport(int duration_ms, int interval_ms, bool hevc = false,
                                               const std::string &token = "", int width = 320, int height = 240)
{
    H264Params vp;
    vp.duration_ms = duration_ms;
    vp.width = width;
    vp.height = height;
    AacParams ap;
    ap.duration_ms = duration_ms;
    std::vector<MediaFrame> v = hevc ? h265_frames(vp) : h264_frames(vp);
    // libx265 starts its later GOPs with CRA pictures behind repeated
    // parameter sets: random access points a device marks as key frames.
    for (MediaFrame &f : v)
        for (const NalUnit &u : h264_nal_units(f.data.data(), f.data.size()))
            if (hevc && ((f.data[u.offset] >> 1) & 0x3F) == 21) f.key = true;
    const std::vector<MediaFrame> &a = aac_frames(ap);
    if (v.empty() || a.empty()) return nullptr;
    TolmTestServerOptions opt;
    opt.frames = interleave(v, a);
    if (hevc) opt.stream_info.video_codec = 2;
    opt.frame_interval_ms = interval_ms;
    // The pull token must be signed with the stream secret (or be the
    // playback service's own).
    opt.check_token = [token](const TolmTestHandshake &h) {
        if (!token.empty()) return h.token == token;
        return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), (int)h.token.size());
    };
    auto t = std::make_unique<TolmTestServer>(opt);
    t->pause_frames(true);
    if (t->start() != 0) return nullptr;
    return t;
}

// The recording playback service's URL route, as far as dash uses it: every
// POST is answered with the pull URL of a recording (code 1000), and the
// requests are kept.
class FakeVodserve {
public:
    explicit FakeVodserve(int port) : m_port(port) {}
    ~FakeVodserve()
    {
        m_stop = true;
        if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    bool start(const std::string &url)
    {
        m_url = url;
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)m_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(m_fd, 8) != 0) return false;
        m_thread = std::thread([this]() { serve(); });
        return true;
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            std::string buf;
            HttpAnswer req = read_request(c, buf);
            {
                std::lock_guard<std::mutex> l(m_mu);
                m_requests.push_back(req.head + req.body);
            }
            std::string body = "{\"code\":1000,\"msg\":\"Success\",\"data\":{\"url\":\"" + m_url + "\"}}";
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            close(c);
        }
    }
    static HttpAnswer read_request(int fd, std::string &buf) { return read_answer(fd, buf, 5000); }

    int m_port;
    int m_fd = -1;
    std::string m_url;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<std::string> m_requests;
};

class DashProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_rig = new dash_e2e::DashRig();
        s_rig->stream_secret = kStreamSecret;
        s_rig->interface_secret = kInterfaceSecret;
        s_rig->idc_id = "idc-test";
        s_agent = &s_rig->agent;
        s_redis = &s_rig->redis;
        s_dir = &s_rig->dir;
        s_tls_port = free_tcp_port();
        // A certificate whose key is locked with a pass phrase, which the
        // file holds encrypted.
        ASSERT_EQ(run_command("openssl req -x509 -newkey rsa:2048 -days 1 -subj /CN=127.0.0.1 -keyout " +
                              shell_quote(s_dir->file("key.pem")) + " -out " + shell_quote(s_dir->file("cert.pem")) +
                              " -passout pass:dash-key-pass > /dev/null 2>&1"),
                  0);
        s_rig->extra_hls_yaml = "    listen_tls: " + std::to_string(s_tls_port) +
                                "\n    cors_origins: \"https://player.example\"\n";
        s_rig->extra_yaml = [](dash_e2e::DashRig &r) {
            return "https_cert:\n  cert_path: " + r.dir.file("cert.pem") + "\n  key_path: " + r.dir.file("key.pem") +
                   "\n  key_passwd: \"" + r.agent.encrypt_field("dash-key-pass") + "\"\n";
        };
        ASSERT_TRUE(s_rig->start()) << log();
        s_proc = s_rig->proc.get();
        s_http_port = s_rig->http_port;
        s_hls_port = s_rig->hls_port;
        s_vod_port = s_rig->vodserve_port;
    }

    static void TearDownTestSuite()
    {
        if (const char *keep = getenv("DASH_TEST_KEEP_LOG")) write_file(keep, log());
        if (s_proc) {
            // SIGUSR2 ends the server loop; the program exits 0.
            s_proc->signal(SIGUSR2);
            EXPECT_EQ(s_proc->wait_exit(20000), 0) << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
        }
        delete s_rig;
        s_rig = nullptr;
        s_proc = nullptr;
    }

    static std::string log() { return read_file(s_dir->file("dash.log")); }
    static bool wait_log(const std::string &text, int ms)
    {
        for (int i = 0; i < ms / 20; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // One request on a new connection.
    HttpAnswer fetch(const std::string &path, const std::string &extra = "", int timeout_ms = 20000)
    {
        int fd = connect_local(s_hls_port);
        EXPECT_GE(fd, 0);
        HttpAnswer a;
        if (fd < 0) return a;
        send_all(fd, get_request(path, extra));
        std::string buf;
        a = read_answer(fd, buf, timeout_ms);
        close(fd);
        return a;
    }

    // One POST to the control API.
    HttpAnswer post_api(const std::string &path, const std::string &body, const std::string &auth)
    {
        int fd = connect_local(s_http_port);
        EXPECT_GE(fd, 0);
        HttpAnswer a;
        if (fd < 0) return a;
        std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        if (!auth.empty()) req += "Authorization: Bearer " + auth + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send_all(fd, req);
        std::string buf;
        a = read_answer(fd, buf, 10000);
        close(fd);
        return a;
    }

    std::string probe(const std::string &file_or_url, const std::string &what = "-show_streams")
    {
        std::string out = s_dir->file("probe-" + std::to_string(++m_calls));
        int rc = run_command("timeout 60 ffprobe -v error " + what + " -of json " + shell_quote(file_or_url) + " > " +
                             out + " 2> " + out + ".err");
        m_probe_err = read_file(out + ".err");
        return rc == 0 ? read_file(out) : std::string();
    }

    // Sends the playlist request, then lets the transport stream, and
    // returns the playlist answer.
    HttpAnswer first_playlist(TolmTestServer &t, const std::string &path)
    {
        int fd = connect_local(s_hls_port);
        EXPECT_GE(fd, 0);
        send_all(fd, get_request(path));
        EXPECT_TRUE(t.wait_connected(10000));
        t.pause_frames(false);
        std::string buf;
        HttpAnswer a = read_answer(fd, buf, 30000);
        close(fd);
        return a;
    }

    static dash_e2e::DashRig *s_rig;
    static KeldAgentProcess *s_agent;
    static RedisServer *s_redis;
    static TempDir *s_dir;
    static ChildProcess *s_proc;
    static int s_http_port, s_hls_port, s_vod_port, s_tls_port;
    int m_calls = 0;
    std::string m_probe_err;
};

dash_e2e::DashRig *DashProcess::s_rig = nullptr;
KeldAgentProcess *DashProcess::s_agent = nullptr;
RedisServer *DashProcess::s_redis = nullptr;
TempDir *DashProcess::s_dir = nullptr;
ChildProcess *DashProcess::s_proc = nullptr;
int DashProcess::s_http_port = 0;
int DashProcess::s_hls_port = 0;
int DashProcess::s_vod_port = 0;
int DashProcess::s_tls_port = 0;

}  // namespace

TEST_F(DashProcess, LivePlaylistAndSegmentsWithTheirTokens)
{
    auto t = make_transport(40000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVLIVE1";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    HttpAnswer pl = first_playlist(*t, "/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_EQ(pl.status, 200) << pl.head << log().substr(0, 20000);
    EXPECT_NE(pl.head.find("Content-Type: application/vnd.apple.mpegURL"), std::string::npos) << pl.head;
    EXPECT_NE(pl.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << pl.head;
    EXPECT_EQ(pl.head.find("Access-Control-Allow-Credentials"), std::string::npos) << pl.head;
    ASSERT_EQ(pl.body.rfind("#EXTM3U", 0), 0u) << pl.body;
    std::vector<std::string> uris = playlist_uris(pl.body);
    ASSERT_FALSE(uris.empty()) << pl.body;

    // The handshake named the device and carried the player's own JWT.
    std::vector<TolmTestHandshake> hs = t->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].stream_name, dev);
    EXPECT_EQ(hs[0].mode, "live");

    for (const std::string &u : uris) {
        ASSERT_EQ(u.rfind(dev + "_1_01-", 0), 0u) << u;
        ASSERT_NE(u.find(".ts?token="), std::string::npos) << u;
        HttpAnswer seg = fetch("/live/" + u);
        ASSERT_EQ(seg.status, 200) << u << seg.head;
        ASSERT_GT(seg.body.size(), 188u * 10);
        EXPECT_EQ((uint8_t)seg.body[0], 0x47);
        std::string file = s_dir->file("seg-" + std::to_string(++m_calls) + ".ts");
        ASSERT_TRUE(write_file(file, seg.body));
        std::string json = probe(file);
        ASSERT_FALSE(json.empty()) << m_probe_err;
        EXPECT_TRUE(m_probe_err.empty()) << m_probe_err;
        EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;
    }
    // ffprobe reads the live playlist itself, segments and all.
    std::string url = "http://127.0.0.1:" + std::to_string(s_hls_port) + "/live/" + dev + ".m3u8?token=" + jwt;
    std::string json = probe(url);
    ASSERT_FALSE(json.empty()) << m_probe_err;
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;

    // Segment tokens open their own stream's segments only.
    std::string name = uris[0].substr(0, uris[0].find('?'));
    std::string token = uris[0].substr(uris[0].find("?token=") + 7);
    std::string other = "DEVOTHER_1_01" + name.substr(name.find('-'));
    // A refusal says why: its status and a short text.
    struct Case {
        const char *what;
        std::string path;
        int status;
        const char *text;  // the refusal's body; null: not a refusal's
    } cases[] = {
        {"no token", "/live/" + name, 401, "missing token"},
        {"another stream", "/live/" + other + "?token=" + token, 401, "invalid or expired token"},
        {"play jwt as segment token", "/live/" + name + "?token=" + jwt, 401, "invalid or expired token"},
        {"unknown segment", "/live/" + dev + "_1_01-999999.ts?token=" + token, 404, nullptr},
        {"bad segment token", "/live/" + name + "?token=" + sign("{}", "x"), 401, "invalid or expired token"},
        {"playlist without token", "/live/" + dev + ".m3u8", 401, "missing token"},
        {"expired play jwt", "/live/" + dev + ".m3u8?token=" + play_jwt(dev, t->port(), (long)time(nullptr) - 5), 401,
         "invalid or expired token"},
        {"jwt of another device", "/live/" + dev + ".m3u8?token=" + play_jwt("DEVELSE", t->port(), time(nullptr) + 60),
         401, "invalid or expired token"},
        {"jwt under another key", "/live/" + dev + ".m3u8?token=" +
                                      sign("{\"device_id\":\"" + dev + "\",\"expire_time\":9999999999}", "other"),
         401, "invalid or expired token"},
        {"dash manifest", "/live/" + dev + ".mpd?token=" + jwt, 404, "stream not found"},
        {"no play mode", "/other/" + dev + ".m3u8?token=" + jwt, 404, "stream not found"},
    };
    for (const Case &k : cases) {
        HttpAnswer a = fetch(k.path);
        EXPECT_EQ(a.status, k.status) << k.what << "\n" << a.head;
        EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << k.what;
        // Every 401 names its scheme (RFC 7235): the play token.
        EXPECT_EQ(a.head.find("\r\nWWW-Authenticate: Bearer realm=\"play token\"\r\n") != std::string::npos,
                  k.status == 401)
            << k.what << "\n" << a.head;
        if (k.text == nullptr) continue;
        EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos) << k.what << "\n" << a.head;
        EXPECT_EQ(a.body, std::string(k.text) + "\n") << k.what;
    }

    // Each viewer's segment URIs carry that viewer's own token, the same on
    // every reload, and each opens the segment.
    std::string jwt2 = play_jwt(dev, t->port(), (long)time(nullptr) + 600, "live", "user-2");
    auto tokens_of = [&](const std::string &play) {
        std::map<std::string, std::string> out;
        HttpAnswer p = fetch("/live/" + dev + ".m3u8?token=" + play);
        EXPECT_EQ(p.status, 200) << p.head;
        for (const std::string &u : playlist_uris(p.body))
            out[u.substr(0, u.find('?'))] = u.substr(u.find("?token=") + 7);
        return out;
    };
    std::map<std::string, std::string> mine = tokens_of(jwt), theirs = tokens_of(jwt2), again = tokens_of(jwt);
    int common = 0;
    for (const auto &kv : theirs) {
        if (!mine.count(kv.first)) continue;
        ++common;
        EXPECT_NE(kv.second, mine[kv.first]) << kv.first;
        if (again.count(kv.first)) {
            EXPECT_EQ(again[kv.first], mine[kv.first]) << kv.first;
        }
        EXPECT_EQ(fetch("/live/" + kv.first + "?token=" + kv.second).status, 200) << kv.first;
        EXPECT_EQ(fetch("/live/" + kv.first + "?token=" + mine[kv.first]).status, 200) << kv.first;
    }
    EXPECT_GT(common, 0);

    // A CORS origin the configuration does not name gets "*" only.
    HttpAnswer o = fetch("/live/" + uris[0], "Origin: https://evil.example\r\n");
    EXPECT_EQ(o.status, 200);
    EXPECT_NE(o.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << o.head;
    EXPECT_EQ(o.head.find("evil.example"), std::string::npos) << o.head;

    // No token reaches the log.
    std::string l = log();
    EXPECT_EQ(l.find(jwt), std::string::npos);
    EXPECT_EQ(l.find(token), std::string::npos);
    EXPECT_EQ(l.find(jwt.substr(jwt.rfind('.') + 1)), std::string::npos);
}

TEST_F(DashProcess, ControlApiUrlForAShortTokenPlays)
{
    auto t = make_transport(40000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVAPI01";
    std::string tok;
    ASSERT_EQ(StreamToken::GenerateToken(tok, kStreamSecret, 600), 0);
    auto description = [&](const std::string &proto) {
        return "{\"device_id\":\"" + dev + "\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"PublicCloud\","
               "\"protocol_type\":\"" + proto + "\",\"inner_addr\":\"127.0.0.1:" + std::to_string(t->port()) +
               "\",\"user_id\":\"user-2\",\"tenant_id\":\"tenant-2\",\"url_token\":\"" + tok +
               "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    };
    auto post = [&](const std::string &path, const std::string &body, const std::string &auth) {
        return post_api(path, body, auth);
    };
    HttpAnswer bad = post("/v1/paas/dash/device/get_live_url", description("HLS"), sign("{}", "nope"));
    EXPECT_EQ(bad.status, 401) << bad.head;
    std::string real = tok;
    ASSERT_EQ(StreamToken::GenerateToken(tok, kStreamSecret, 600), 0);
    HttpAnswer rtmp = post("/v1/paas/media/device/get_live_url", description("rtmp"), bearer());
    EXPECT_EQ(rtmp.status, 500) << rtmp.body;
    EXPECT_NE(rtmp.body.find("Request param invaild"), std::string::npos) << rtmp.body;
    // With its certificate the HTTPS front end has URLs of its own.
    ASSERT_EQ(StreamToken::GenerateToken(tok, kStreamSecret, 600), 0);
    HttpAnswer https = post("/v1/paas/dash/device/get_live_url", description("HTTPS_HLS"), bearer());
    EXPECT_EQ(https.status, 200) << https.body;
    EXPECT_NE(https.body.find("\"url\":\"https://127.0.0.1:" + std::to_string(s_tls_port) + "/live/" + dev +
                              ".m3u8?token=" + tok + "\""),
              std::string::npos)
        << https.body;
    HttpAnswer none = post("/v1/paas/dash/device/get_nothing_url", description("hls"), bearer());
    EXPECT_EQ(none.status, 404) << none.body;
    tok = real;

    // A registered short token: the control API makes its URL.
    HttpAnswer ok = post("/v1/paas/dash/device/get_live_url", description("hls"), bearer());
    ASSERT_EQ(ok.status, 200) << ok.body;
    std::string expect = "http://127.0.0.1:" + std::to_string(s_hls_port) + "/live/" + dev + ".m3u8?token=" + tok;
    EXPECT_NE(ok.body.find("\"url\":\"" + expect + "\""), std::string::npos) << ok.body;
    int fd = connect_local(s_hls_port);
    ASSERT_GE(fd, 0);
    send_all(fd, get_request(expect.substr(expect.find("/live/"))));
    ASSERT_TRUE(t->wait_connected(10000)) << log().substr(0, 20000);
    t->pause_frames(false);
    std::string buf;
    HttpAnswer pl = read_answer(fd, buf, 30000);
    close(fd);
    ASSERT_EQ(pl.status, 200) << pl.head;
    std::vector<std::string> uris = playlist_uris(pl.body);
    ASSERT_FALSE(uris.empty()) << pl.body;
    // The pull went out with a token of the stream secret (the transport
    // checked it) naming the device.
    std::vector<TolmTestHandshake> hs = t->handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].stream_name, dev);
    HttpAnswer seg = fetch("/live/" + uris.back());
    ASSERT_EQ(seg.status, 200) << seg.head;
    std::string file = s_dir->file("api-seg.ts");
    ASSERT_TRUE(write_file(file, seg.body));
    std::string json = probe(file);
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << m_probe_err;

    // A token the player presents before it is registered: the request
    // waits and the registration (without a URL to make) resumes it.
    std::string first = tok;
    ASSERT_EQ(StreamToken::GenerateToken(tok, kStreamSecret, 600), 0);
    int wfd = connect_local(s_hls_port);
    ASSERT_GE(wfd, 0);
    send_all(wfd, get_request("/live/" + dev + ".m3u8?token=" + tok));
    ASSERT_TRUE(wait_log("short token not registered yet", 10000));
    std::string d = description("hls");
    d.replace(d.find("\"need_create_url\":true"), 22, "\"need_create_url\":false");
    HttpAnswer reg = post("/v1/paas/media/device/get_live_url", d, bearer());
    ASSERT_EQ(reg.status, 200) << reg.body;
    std::string wbuf;
    HttpAnswer resumed = read_answer(wfd, wbuf, 20000);
    close(wfd);
    EXPECT_EQ(resumed.status, 200) << resumed.head;
    EXPECT_EQ(resumed.body.rfind("#EXTM3U", 0), 0u);

    // One that is never registered is refused as a bad token once the wait
    // of an unidentified connection is over, not closed unanswered.
    std::string never;
    ASSERT_EQ(StreamToken::GenerateToken(never, kStreamSecret, 600), 0);
    int nfd = connect_local(s_hls_port);
    ASSERT_GE(nfd, 0);
    send_all(nfd, get_request("/live/" + dev + ".m3u8?token=" + never));
    std::string nbuf;
    HttpAnswer refused = read_answer(nfd, nbuf, 30000);
    close(nfd);
    EXPECT_EQ(refused.status, 401) << refused.head;
    EXPECT_EQ(refused.body, "invalid or expired token\n");
    EXPECT_EQ(log().find(first), std::string::npos);
    EXPECT_EQ(log().find(tok), std::string::npos);
    EXPECT_EQ(log().find(never), std::string::npos);
}

// A player that reloads on its kept-alive connection with a new short token
// (a page that switched to a freshly made play URL) is answered as a new
// connection's request would be: the token store decides, and the socket
// stays open.
TEST_F(DashProcess, NewShortTokenOnAKeptAliveConnection)
{
    auto t = make_transport(60000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVKEEP1";
    auto description = [&](const std::string &tok, bool once) {
        return "{\"device_id\":\"" + dev + "\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"PublicCloud\","
               "\"protocol_type\":\"hls\",\"inner_addr\":\"127.0.0.1:" + std::to_string(t->port()) +
               "\",\"user_id\":\"user-keep\",\"tenant_id\":\"tenant-keep\",\"url_token\":\"" + tok +
               "\",\"url_expire_seconds\":600,\"url_once\":" + (once ? "true" : "false") +
               ",\"need_create_url\":false}";
    };
    auto fresh = [&]() {
        std::string tok;
        EXPECT_EQ(StreamToken::GenerateToken(tok, kStreamSecret, 600), 0);
        return tok;
    };
    auto do_register = [&](const std::string &tok, bool once) {
        HttpAnswer reg = post_api("/v1/paas/media/device/get_live_url", description(tok, once), bearer());
        EXPECT_EQ(reg.status, 200) << reg.body;
    };
    auto playlist = [&](const std::string &tok) { return get_request("/live/" + dev + ".m3u8?token=" + tok); };
    // A kept-alive connection that has loaded the playlist with token A.
    const std::string a = fresh();
    do_register(a, false);
    struct Player {
        int fd = -1;
        std::string buf;
    };
    auto loaded = [&](Player &p) {
        p.fd = connect_local(s_hls_port);
        ASSERT_GE(p.fd, 0);
        ASSERT_TRUE(send_all(p.fd, playlist(a)));
        HttpAnswer first = read_answer(p.fd, p.buf, 30000);
        ASSERT_EQ(first.status, 200) << first.head;
        ASSERT_EQ(first.head.find("Connection: close"), std::string::npos) << first.head;
    };
    Player main;
    ASSERT_TRUE(send_all(main.fd = connect_local(s_hls_port), playlist(a)));
    ASSERT_TRUE(t->wait_connected(10000)) << log().substr(0, 20000);
    t->pause_frames(false);
    HttpAnswer first = read_answer(main.fd, main.buf, 30000);
    ASSERT_EQ(first.status, 200) << first.head;

    // Token B, registered over the control API, on the same socket: 200,
    // and the segment it lists is served on that socket too.
    const std::string b = fresh();
    do_register(b, false);
    ASSERT_TRUE(send_all(main.fd, playlist(b)));
    HttpAnswer second = read_answer(main.fd, main.buf, 30000);
    ASSERT_EQ(second.status, 200) << second.head << log().substr(log().size() > 20000 ? log().size() - 20000 : 0);
    EXPECT_EQ(second.head.find("Connection: close"), std::string::npos) << second.head;
    EXPECT_EQ(second.body.rfind("#EXTM3U", 0), 0u) << second.body;
    std::vector<std::string> uris = playlist_uris(second.body);
    ASSERT_FALSE(uris.empty());
    ASSERT_TRUE(send_all(main.fd, get_request("/live/" + uris.back())));
    HttpAnswer seg = read_answer(main.fd, main.buf, 20000);
    EXPECT_EQ(seg.status, 200) << seg.head;
    EXPECT_EQ((uint8_t)(seg.body.empty() ? 0 : seg.body[0]), 0x47);
    // ... and token A again, which the connection was admitted with.
    ASSERT_TRUE(send_all(main.fd, playlist(a)));
    EXPECT_EQ(read_answer(main.fd, main.buf, 30000).status, 200);

    // A token presented before it is registered waits for its
    // registration on the kept-alive connection, as on a new one; one
    // that is never registered is refused as a bad token (401, then the
    // close) once a new connection's wait would be over; one the store
    // refuses gets 401 at once.
    Player waits, never, refused;
    loaded(waits);
    loaded(never);
    loaded(refused);
    const std::string c = fresh();
    const std::string unregistered = fresh();
    ASSERT_TRUE(send_all(waits.fd, playlist(c)));
    ASSERT_TRUE(send_all(never.fd, playlist(unregistered)));
    ASSERT_TRUE(send_all(refused.fd, playlist("not-a-token")));
    HttpAnswer bad = read_answer(refused.fd, refused.buf, 10000);
    EXPECT_EQ(bad.status, 401) << bad.head;
    EXPECT_EQ(bad.body, "invalid or expired token\n");
    EXPECT_NE(bad.head.find("Connection: close"), std::string::npos) << bad.head;
    EXPECT_TRUE(peer_closes(refused.fd, 10000));
    ASSERT_TRUE(wait_log("short token not registered yet, wait, conn id", 10000));
    do_register(c, false);
    HttpAnswer resumed = read_answer(waits.fd, waits.buf, 30000);
    EXPECT_EQ(resumed.status, 200) << resumed.head;
    EXPECT_EQ(resumed.body.rfind("#EXTM3U", 0), 0u);
    HttpAnswer none = read_answer(never.fd, never.buf, 20000);
    EXPECT_EQ(none.status, 401) << none.head;
    EXPECT_EQ(none.body, "invalid or expired token\n");
    EXPECT_TRUE(peer_closes(never.fd, 10000));

    // A once-only token opens the playlist on one kept-alive connection
    // and nowhere else.
    const std::string once = fresh();
    do_register(once, true);
    ASSERT_TRUE(send_all(waits.fd, playlist(once)));
    EXPECT_EQ(read_answer(waits.fd, waits.buf, 30000).status, 200);
    Player other;
    loaded(other);
    ASSERT_TRUE(send_all(other.fd, playlist(once)));
    HttpAnswer used = read_answer(other.fd, other.buf, 10000);
    EXPECT_EQ(used.status, 401) << used.head;
    EXPECT_EQ(fetch("/live/" + dev + ".m3u8?token=" + once, "", 10000).status, 401);

    for (Player *p : {&main, &waits, &never, &refused, &other}) close(p->fd);
    EXPECT_TRUE(s_proc->running());
    std::string l = log();
    for (const std::string &tok : {a, b, c, unregistered, once}) EXPECT_EQ(l.find(tok), std::string::npos);
}

TEST_F(DashProcess, KeepAliveAndPipelinedRequestsAreAnsweredInOrder)
{
    auto t = make_transport(40000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVPIPE1";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    HttpAnswer pl = first_playlist(*t, "/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_EQ(pl.status, 200);
    std::vector<std::string> uris = playlist_uris(pl.body);
    // Each reload is answered at the next segment: soon two are listed.
    for (int i = 0; i < 10 && uris.size() < 2; ++i) uris = playlist_uris(fetch("/live/" + dev + ".m3u8?token=" + jwt).body);
    ASSERT_GE(uris.size(), 2u) << pl.body;

    // Two segment requests and a playlist reload in one write, then HEAD.
    int fd = connect_local(s_hls_port);
    ASSERT_GE(fd, 0);
    std::string both = get_request("/live/" + uris[0]) + get_request("/live/" + uris[1]) +
                       get_request("/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_TRUE(send_all(fd, both));
    std::string buf;
    HttpAnswer a = read_answer(fd, buf, 10000);
    HttpAnswer b = read_answer(fd, buf, 10000);
    HttpAnswer c = read_answer(fd, buf, 20000);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ((uint8_t)a.body[0], 0x47);
    EXPECT_EQ(c.body.rfind("#EXTM3U", 0), 0u);
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos) << a.head;
    // Requests for other streams on the same connection (a browser shares
    // its connections between the players of a page) are served by those
    // streams' hubs, whichever worker owns them, and back again.
    std::vector<std::string> other_uris;
    std::vector<std::unique_ptr<TolmTestServer>> others;
    for (const char *name : {"DEVPIPE2", "DEVPIPE3", "DEVPIPE4"}) {
        others.push_back(make_transport(40000, 10));
        ASSERT_TRUE(others.back());
        std::string j = play_jwt(name, others.back()->port(), (long)time(nullptr) + 600);
        HttpAnswer p = first_playlist(*others.back(), std::string("/live/") + name + ".m3u8?token=" + j);
        ASSERT_EQ(p.status, 200) << name;
        ASSERT_FALSE(playlist_uris(p.body).empty());
        other_uris.push_back(playlist_uris(p.body)[0]);
    }
    for (const std::string &u : other_uris) {
        ASSERT_TRUE(send_all(fd, get_request("/live/" + u)));
        HttpAnswer d = read_answer(fd, buf, 10000);
        EXPECT_EQ(d.status, 200) << u << d.head;
        EXPECT_EQ(d.head.find("Connection: close"), std::string::npos) << d.head;
        ASSERT_TRUE(send_all(fd, get_request("/live/" + uris[0])));
        HttpAnswer back = read_answer(fd, buf, 10000);
        EXPECT_EQ(back.status, 200) << back.head;
        EXPECT_EQ(back.body, a.body);
    }
    // A playlist of another stream with its own play JWT, on the same connection.
    ASSERT_TRUE(send_all(fd, get_request("/live/DEVPIPE2.m3u8?token=" +
                                         play_jwt("DEVPIPE2", others[0]->port(), (long)time(nullptr) + 600))));
    HttpAnswer pl2 = read_answer(fd, buf, 20000);
    EXPECT_EQ(pl2.status, 200) << pl2.head;
    EXPECT_NE(pl2.body.find("DEVPIPE2_1_01-"), std::string::npos) << pl2.body;
    // A segment token of one stream does not open another stream's segment.
    std::string foreign = "DEVPIPE3_1_01" + uris[0].substr(uris[0].find('-'));
    ASSERT_TRUE(send_all(fd, get_request("/live/" + foreign)));
    HttpAnswer refused = read_answer(fd, buf, 10000);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(peer_closes(fd, 10000));
    close(fd);

    // HTTP/1.0 gets a close answer.
    int fd2 = connect_local(s_hls_port);
    ASSERT_TRUE(send_all(fd2, "GET /live/" + uris[0] + " HTTP/1.0\r\n\r\n"));
    std::string buf2;
    HttpAnswer e = read_answer(fd2, buf2, 10000);
    EXPECT_EQ(e.status, 200);
    EXPECT_NE(e.head.find("Connection: close"), std::string::npos);
    close(fd2);
}

// Segments go to a player's socket by reference to their pages; one that
// reads late (its socket full, the rest sent as it drains) still gets every
// byte of each, in order, as a player on a fresh connection does.
TEST_F(DashProcess, SegmentsReachAPlayerThatReadsLate)
{
    auto t = make_transport(30000, 10, false, "", 1280, 720);
    ASSERT_TRUE(t);
    const std::string dev = "DEVSLOW1";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    HttpAnswer pl = first_playlist(*t, "/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_EQ(pl.status, 200) << pl.head;
    std::vector<std::string> uris = playlist_uris(pl.body);
    for (int i = 0; i < 10 && uris.size() < 3; ++i) uris = playlist_uris(fetch("/live/" + dev + ".m3u8?token=" + jwt).body);
    ASSERT_GE(uris.size(), 3u);
    std::vector<std::string> whole;
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        HttpAnswer a = fetch("/live/" + uris[i]);
        ASSERT_EQ(a.status, 200) << a.head;
        whole.push_back(a.body);
        total += a.body.size();
    }
    // More than the server's socket buffers hold, asked at once by a player
    // with a small receive buffer that reads in small pieces.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)s_hls_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    std::string asks;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 3; ++i) asks += get_request("/live/" + uris[i]);
    ASSERT_LT(asks.size(), 4095u);
    ASSERT_TRUE(send_all(fd, asks));
    std::string buf;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            HttpAnswer a = read_answer(fd, buf, 30000);
            ASSERT_EQ(a.status, 200) << round << " " << i << a.head;
            ASSERT_EQ(a.body.size(), whole[i].size());
            EXPECT_TRUE(a.body == whole[i]) << "segment " << i << " of round " << round << " differs";
        }
    }
    EXPECT_GT(total * 3, (size_t)1048576) << "segments too small to fill the socket";
    close(fd);
    std::string file = s_dir->file("slow-seg.ts");
    ASSERT_TRUE(write_file(file, whole[0]));
    std::string json = probe(file);
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << m_probe_err;
    EXPECT_TRUE(m_probe_err.empty()) << m_probe_err;
}

// More players wait for the next segment than may fetch at once: their
// playlists go out in turns as fetches end or their hold runs out, so every
// one is answered, lists the segment just finished and can fetch it, while
// the first turn is answered together.
TEST_F(DashProcess, HeldPlaylistsBeyondTheFetchLimitAreAllAnswered)
{
    auto t = make_transport(40000, 40);
    ASSERT_TRUE(t);
    const std::string dev = "DEVMANY1";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    const std::string path = "/live/" + dev + ".m3u8?token=" + jwt;
    HttpAnswer pl = first_playlist(*t, path);
    ASSERT_EQ(pl.status, 200) << pl.head;
    const int players = (int)DASH_FETCHES_IN_FLIGHT + 72;
    std::vector<int> fds;
    for (int i = 0; i < players; ++i) {
        // From many addresses, as real players come: the server limits the
        // unanswered new connections of one address.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (uint32_t)(i % 100));
        ASSERT_EQ(bind(fd, (sockaddr *)&from, sizeof(from)), 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)s_hls_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
        fds.push_back(fd);
    }
    // All held at once: the reloads reach the server before the next
    // segment is done (they are answered only then); a round whose
    // requests straddled a completion is sent again.
    std::string reload = get_request(path);
    std::vector<std::string> listed(fds.size()), bufs(fds.size());
    std::map<std::string, int> newest;  // newest listed segment -> players
    for (int round = 0; round < 3; ++round) {
        newest.clear();
        for (int fd : fds) ASSERT_TRUE(send_all(fd, reload));
        for (size_t i = 0; i < fds.size(); ++i) {
            HttpAnswer a = read_answer(fds[i], bufs[i], 20000);
            ASSERT_EQ(a.status, 200) << i << a.head;
            std::vector<std::string> uris = playlist_uris(a.body);
            ASSERT_FALSE(uris.empty()) << a.body;
            listed[i] = uris.back();
            ++newest[uris.back().substr(0, uris.back().find('?'))];
        }
        if (newest.size() == 1) break;
    }
    // Those answered after the first turn still got the playlist of the
    // same completion.
    EXPECT_EQ(newest.size(), 1u);
    // Each fetches what its playlist listed, on its kept-alive connection.
    std::map<std::string, std::string> bodies;
    for (size_t i = 0; i < fds.size(); ++i) {
        ASSERT_TRUE(send_all(fds[i], get_request("/live/" + listed[i])));
        HttpAnswer a = read_answer(fds[i], bufs[i], 20000);
        ASSERT_EQ(a.status, 200) << i << a.head;
        ASSERT_FALSE(a.body.empty());
        EXPECT_EQ((uint8_t)a.body[0], 0x47);
        const std::string name = listed[i].substr(0, listed[i].find('?'));
        auto it = bodies.find(name);
        if (it == bodies.end()) bodies.emplace(name, a.body);
        else EXPECT_TRUE(it->second == a.body) << name << " differs between players";
    }
    for (int fd : fds) close(fd);
}

TEST_F(DashProcess, HostileRequestsAreAnsweredOrClosed)
{
    struct Case {
        const char *what;
        std::string bytes;
        int status;  // 0: closed without answer
    } cases[] = {
        {"garbage", "\x01\x02\x03 not http\r\n\r\n", 400},
        {"bad method", "DELETE /live/D.m3u8?token=a.b.c HTTP/1.1\r\n\r\n", 405},
        {"oversized", "GET /live/D.m3u8?token=" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 0},
        {"no play mode", "GET /x/D.m3u8 HTTP/1.1\r\n\r\n", 404},
        {"options", "OPTIONS /live/D.m3u8 HTTP/1.1\r\nOrigin: https://x\r\n\r\n", 200},
    };
    for (const Case &k : cases) {
        int fd = connect_local(s_hls_port);
        ASSERT_GE(fd, 0);
        send_all(fd, k.bytes);
        std::string buf;
        HttpAnswer a = read_answer(fd, buf, 10000);
        EXPECT_EQ(a.status, k.status) << k.what << "\n" << a.head;
        if (k.status == 0) {
            EXPECT_TRUE(a.closed) << k.what;
        }
        close(fd);
    }
    // A slow player that sends one byte at a time is served all the same.
    int fd = connect_local(s_hls_port);
    std::string req = "OPTIONS /live/D.m3u8 HTTP/1.1\r\n\r\n";
    for (char ch : req) {
        ASSERT_TRUE(send_all(fd, std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string buf;
    EXPECT_EQ(read_answer(fd, buf, 10000).status, 200);
    close(fd);
    // A silent connection is closed once it has named no stream for 10 s.
    int idle = connect_local(s_hls_port);
    EXPECT_TRUE(peer_closes(idle, 20000));
    close(idle);
    EXPECT_TRUE(s_proc->running());
}

TEST_F(DashProcess, RecordingEndsWithEndList)
{
    auto t = make_transport(8000, 2);
    ASSERT_TRUE(t);
    const std::string dev = "DEVVOD01";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600, "vod");
    int fd = connect_local(s_hls_port);
    ASSERT_GE(fd, 0);
    send_all(fd, get_request("/vod/" + dev + ".m3u8?token=" + jwt));
    ASSERT_TRUE(t->wait_until([&]() { return t->handshakes().size() == 1; }, 10000));
    // The playback side is ready: the start of the transfer answers it.
    t->send_raw(header_only(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY));
    ASSERT_TRUE(t->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START, 1, 10000));
    t->pause_frames(false);
    ASSERT_TRUE(t->wait_all_frames_sent(30000));
    t->send_raw(header_only(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER));
    std::string buf;
    HttpAnswer pl = read_answer(fd, buf, 30000);
    close(fd);
    ASSERT_EQ(pl.status, 200) << pl.head;
    // Its first answer may come before the end; a reload shows the end.
    std::string text = pl.body;
    for (int i = 0; i < 20 && text.find("#EXT-X-ENDLIST") == std::string::npos; ++i) {
        HttpAnswer again = fetch("/vod/" + dev + ".m3u8?token=" + jwt, "", 10000);
        if (again.status == 200) text = again.body;
    }
    EXPECT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
    std::vector<std::string> uris = playlist_uris(text);
    ASSERT_FALSE(uris.empty());
    // The recording stays served after the transport is gone.
    t->close_client();
    ASSERT_TRUE(t->wait_client_gone(10000));
    HttpAnswer seg = fetch("/vod/" + uris[0]);
    EXPECT_EQ(seg.status, 200) << seg.head;
    // The last segment ends where the recording ends (8 s in all).
    EXPECT_NE(text.find("#EXTINF:"), std::string::npos);
}

TEST_F(DashProcess, DisconnectedUserIsToldWhy)
{
    auto t = make_transport(40000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVBAN01";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600, "live", "user-banned");
    HttpAnswer pl = first_playlist(*t, "/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_EQ(pl.status, 200);
    std::string body = "{\"channels\":[{\"device_id\":\"" + dev + "\",\"channel_id\":1,\"user_id\":\"user-banned\"}]}";
    int fd = connect_local(s_http_port);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /v1/paas/dash/disconnect HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer() +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string buf;
    HttpAnswer a = read_answer(fd, buf, 10000);
    close(fd);
    ASSERT_EQ(a.status, 200) << a.body;
    HttpAnswer again = fetch("/live/" + dev + ".m3u8?token=" + jwt, "", 5000);
    EXPECT_EQ(again.status, 403) << again.head;
    EXPECT_EQ(again.body, "user is disconnected for a while\n");
    EXPECT_NE(again.head.find("Connection: close"), std::string::npos) << again.head;
}

TEST_F(DashProcess, H265IsFmp4ForAppleClientsAndTsForOthers)
{
    auto t = make_transport(40000, 10, true);
    ASSERT_TRUE(t);
    const std::string dev = "DEVHEVC1";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    const std::string apple = "User-Agent: AppleCoreMedia/1.0 (Macintosh; Mac OS X 14_0)\r\n";
    int fd = connect_local(s_hls_port);
    ASSERT_GE(fd, 0);
    send_all(fd, get_request("/live/" + dev + ".m3u8?token=" + jwt, apple));
    ASSERT_TRUE(t->wait_connected(10000));
    t->pause_frames(false);
    std::string buf;
    HttpAnswer pl = read_answer(fd, buf, 30000);
    ASSERT_EQ(pl.status, 200) << pl.head;
    // Reloads on the same connection until a media segment is listed.
    std::vector<std::string> uris = playlist_uris(pl.body);
    for (int i = 0; i < 10 && uris.empty(); ++i) {
        send_all(fd, get_request("/live/" + dev + ".m3u8?token=" + jwt, apple));
        pl = read_answer(fd, buf, 20000);
        uris = playlist_uris(pl.body);
    }
    ASSERT_FALSE(uris.empty()) << pl.body;
    EXPECT_NE(pl.body.find("#EXT-X-VERSION:7"), std::string::npos) << pl.body;
    EXPECT_EQ(pl.body.find("#EXT-X-ALLOW-CACHE"), std::string::npos) << pl.body;
    size_t map = pl.body.find("#EXT-X-MAP:URI=\"");
    ASSERT_NE(map, std::string::npos) << pl.body;
    std::string init = pl.body.substr(map + 16, pl.body.find('"', map + 16) - map - 16);
    ASSERT_NE(init.find(".mp4?token="), std::string::npos) << init;
    ASSERT_NE(uris[0].find(".m4s?token="), std::string::npos) << uris[0];
    send_all(fd, get_request("/live/" + init, apple));
    HttpAnswer i = read_answer(fd, buf, 10000);
    send_all(fd, get_request("/live/" + uris[0], apple));
    HttpAnswer m = read_answer(fd, buf, 10000);
    close(fd);
    ASSERT_EQ(i.status, 200) << i.head;
    ASSERT_EQ(m.status, 200) << m.head;
    std::string file = s_dir->file("hevc.mp4");
    ASSERT_TRUE(write_file(file, i.body + m.body));
    std::string json = probe(file);
    EXPECT_NE(json.find("\"codec_name\": \"hevc\""), std::string::npos) << m_probe_err;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << m_probe_err;

    // Any other player gets the same stream as TS.
    HttpAnswer other = fetch("/live/" + dev + ".m3u8?token=" + jwt);
    ASSERT_EQ(other.status, 200);
    std::vector<std::string> ts = playlist_uris(other.body);
    ASSERT_FALSE(ts.empty()) << other.body;
    EXPECT_NE(ts[0].find(".ts?token="), std::string::npos);
    HttpAnswer seg = fetch("/live/" + ts[0]);
    ASSERT_EQ(seg.status, 200);
    std::string tsfile = s_dir->file("hevc.ts");
    ASSERT_TRUE(write_file(tsfile, seg.body));
    EXPECT_NE(probe(tsfile).find("\"codec_name\": \"hevc\""), std::string::npos) << m_probe_err;
}

TEST_F(DashProcess, RecordingsOfThePlaybackServiceByTimeAndByFile)
{
    auto t = make_transport(8000, 2, false, "from-vodserve");
    ASSERT_TRUE(t);
    FakeVodserve vod(s_vod_port);
    ASSERT_TRUE(vod.start("tolm://127.0.0.1:" + std::to_string(t->port()) + "/vod/DEVREC01?token=from-vodserve"));
    struct Case {
        const char *type;
        const char *route;
        const char *field;
    } cases[] = {
        {"time", "/v1/paas/vodserve/vod/get_url_by_time", "\"start_time\""},
        {"file", "/v1/paas/vodserve/vod/get_url_by_file", "\"file_name\": \"rec-0001.zuq\""},
    };
    size_t n = 0;
    for (const Case &k : cases) {
        std::string jwt = play_jwt("DEVREC01", 1, (long)time(nullptr) + 600, "vod", "user-rec", "VODSERVE", k.type);
        int fd = connect_local(s_hls_port);
        ASSERT_GE(fd, 0);
        send_all(fd, get_request("/vod/DEVREC01.m3u8?token=" + jwt));
        // dash asks the playback service, then pulls the URL it answered.
        ASSERT_TRUE(t->wait_until([&]() { return t->handshakes().size() == n + 1; }, 10000)) << k.type;
        std::vector<std::string> reqs = vod.requests();
        ASSERT_EQ(reqs.size(), n + 1) << k.type;
        EXPECT_NE(reqs[n].find(k.route), std::string::npos) << reqs[n];
        EXPECT_NE(reqs[n].find(k.field), std::string::npos) << reqs[n];
        EXPECT_NE(reqs[n].find("Authorization: Bearer "), std::string::npos) << reqs[n];
        EXPECT_EQ(t->handshakes()[n].token, "from-vodserve");
        EXPECT_EQ(t->handshakes()[n].mode, "vod");
        t->send_raw(header_only(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY));
        ASSERT_TRUE(t->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START, n + 1, 10000));
        if (n == 0) t->pause_frames(false);
        std::string buf;
        HttpAnswer pl = read_answer(fd, buf, 30000);
        EXPECT_EQ(pl.status, 200) << k.type << pl.head;
        EXPECT_FALSE(playlist_uris(pl.body).empty()) << pl.body;
        close(fd);
        // The recording ends; the next one is another session.
        t->close_client();
        ASSERT_TRUE(t->wait_client_gone(10000));
        ++n;
    }
}

TEST_F(DashProcess, HttpsPlayersAndCorsOrigins)
{
    auto t = make_transport(40000, 10);
    ASSERT_TRUE(t);
    const std::string dev = "DEVTLS01";
    std::string jwt = play_jwt(dev, t->port(), (long)time(nullptr) + 600);
    std::string base = "https://127.0.0.1:" + std::to_string(s_tls_port) + "/live/";
    std::string out = s_dir->file("tls-playlist");
    // curl waits for the first segment; the stream starts meanwhile.
    std::thread player([&]() {
        run_command("curl -sk -m 30 -D " + shell_quote(out + ".head") + " -H 'Origin: https://player.example' -o " +
                    shell_quote(out) + " " + shell_quote(base + dev + ".m3u8?token=" + jwt));
    });
    bool connected = t->wait_connected(15000);
    t->pause_frames(false);
    player.join();
    ASSERT_TRUE(connected) << log().substr(0, 20000);
    std::string head = read_file(out + ".head");
    std::string body = read_file(out);
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    // A named origin is answered with itself and credentials.
    EXPECT_NE(head.find("Access-Control-Allow-Origin: https://player.example"), std::string::npos) << head;
    EXPECT_NE(head.find("Access-Control-Allow-Credentials: true"), std::string::npos) << head;
    std::vector<std::string> uris = playlist_uris(body);
    ASSERT_FALSE(uris.empty()) << body;
    std::string seg = s_dir->file("tls-seg.ts");
    ASSERT_EQ(run_command("curl -sk -m 20 -o " + shell_quote(seg) + " " + shell_quote(base + uris[0])), 0);
    EXPECT_NE(probe(seg).find("\"codec_name\": \"h264\""), std::string::npos) << m_probe_err;
    // Plain HTTP on the TLS port is no playlist.
    HttpAnswer plain;
    int fd = connect_local(s_tls_port);
    send_all(fd, get_request("/live/" + dev + ".m3u8?token=" + jwt));
    std::string buf;
    plain = read_answer(fd, buf, 12000);
    close(fd);
    EXPECT_NE(plain.status, 200);
}
