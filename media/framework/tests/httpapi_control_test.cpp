// The HTTP control API with real peers: a running server with its HTTP
// listener, the real key agent (KeldAgent) opening the secrets, a real Redis for
// the short-token descriptions, our blocking client and curl as callers, over
// plain HTTP and over TLS with a certificate made by openssl for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "config/tolm_config.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "httpc/https_client.h"
#include "platform/media_url_token.h"
#include "platform/stream_token.h"
#include "httpc_test_util.h"
#include "httpapi_test_util.h"
#include "token_test_util.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using qorv::test::KeldAgentProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;
using namespace token_test;

namespace {

const bool kZoneSet = (use_shanghai_time(), true);

const char *kIfaceCur = "iface-secret-current";
const char *kIfaceOld = "iface-secret-previous";
const char *kStreamCur = "stream-secret-current";
const char *kStreamOld = "stream-secret-previous";
const char *kWan = "198.51.100.7";
const char *kDevice = "dev-0042";

class ApiServer : public TolmServer {
public:
    ApiServer() : TolmServer(httpapitest::program_config()) {}
    TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        if (type == TOLM_LISTENER_HTTP) return new TolmConnHttpd(fd, log_handle, this);
        return TolmServer::create_connection(type, fd, log_handle);
    }
};

std::string rfc3339_utc(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string bearer_int(const std::string &key, long long exp)
{
    return make_jwt("{\"alg\":\"HS256\",\"typ\":\"JWT\"}", "{\"expire_time\":" + std::to_string(exp) + "}", key);
}

std::string bearer_qorv(const std::string &key, time_t exp)
{
    return make_jwt("{\"alg\":\"HS256\",\"typ\":\"JWT\"}",
                    "{\"qorvExp\":\"" + rfc3339_utc(exp) + "\",\"qorvIss\":\"urlsmith\"}", key);
}

std::string description(const std::string &token, const std::string &proto, bool need_url)
{
    return std::string("{\"device_id\":\"") + kDevice + "\",\"channel_id\":2,\"url_token\":\"" + token +
           "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":" + (need_url ? "true" : "false") +
           ",\"protocol_type\":\"" + proto + "\",\"user_id\":\"u-1\"}";
}

struct Answer {
    int rc = -1;
    int status = -1;
    std::string body;
    int code = 0;
    std::string msg, url, inner_url;
};

Answer parse_answer(int rc, int status, const std::string &body)
{
    Answer a;
    a.rc = rc;
    a.status = status;
    a.body = body;
    cJSON *j = cJSON_Parse(body.c_str());
    if (j) {
        cJSON *c = cJSON_GetObjectItem(j, "code");
        cJSON *m = cJSON_GetObjectItem(j, "msg");
        cJSON *d = cJSON_GetObjectItem(j, "data");
        if (cJSON_IsNumber(c)) a.code = c->valueint;
        if (cJSON_IsString(m)) a.msg = m->valuestring;
        if (d) {
            cJSON *u = cJSON_GetObjectItem(d, "url");
            cJSON *i = cJSON_GetObjectItem(d, "inner_url");
            if (cJSON_IsString(u)) a.url = u->valuestring;
            if (cJSON_IsString(i)) a.inner_url = i->valuestring;
        }
        cJSON_Delete(j);
    }
    return a;
}

class HttpApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Shared();
        ASSERT_EQ(s->agent.start(), 0);
        ASSERT_EQ(s->redis.start(), 0);
        ASSERT_TRUE(s->pki.make(s->dir.path()));
        ASSERT_EQ(load(false), 0);
        ASSERT_EQ(s->server.initialize(), 0);
        ASSERT_EQ(s->server.listen_http("127.0.0.1", 0), 0);
        s->port = s->server.get_listener_port(TOLM_LISTENER_HTTP);
        s->loop = std::thread([] { s->server.run(); });
    }
    static void TearDownTestSuite()
    {
        s->server.set_stop();
        if (s->loop.joinable()) s->loop.join();
        delete s;
        s = nullptr;
    }
    void SetUp() override { ASSERT_EQ(load(false), 0); }

    static int load(bool tls)
    {
        KeldAgentProcess &a = s->agent;
        std::map<std::string, std::string> sections;
        sections["enable_url_short_token"] = "enable_url_short_token: true\n";
        sections["unix"] = "unix:\n  addr: " + a.socket_path() + "\n";
        sections["log"] = "log:\n  path: " + s->dir.path() + "\n  level: debug\n  mode: console\n  size: 10\n";
        sections["modules"] =
            std::string("modules:\n") +
            "  rtmp:\n    listen: 11935\n    wan_ip: " + kWan + "\n    lan_ip: 127.0.0.1\n    listening_ip: 127.0.0.1\n" +
            "  rtsp:\n    listen: 18554\n    wan_ip: " + kWan + "\n    lan_ip: 127.0.0.1\n    listening_ip: 127.0.0.1\n";
        std::string http = "http:\n  addr: 127.0.0.1\n  listen: 18080\n  token_timeout: 120\n";
        if (tls)
            http += "  cert_path: " + s->pki.cert + "\n  key_path: " + s->pki.key_enc + "\n  key_passwd: \"" +
                    field(s->pki.passwd) + "\"\n";
        else
            http += "  cert_path: \"\"\n  key_path: \"\"\n  key_passwd: \"\"\n";
        sections["http"] = http;
        sections["redis_address"] = "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(s->redis.port()) +
                                    "\n  passwd: \"\"\n";
        sections["jwt_stream"] = "jwt_stream:\n  cur_passwd: \"" + field(kStreamCur) +
                                 "\"\n  old_passwd: \"" + field(kStreamOld) + "\"\n";
        sections["jwt_interface"] = "jwt_interface:\n  cur_passwd: \"" + field(kIfaceCur) +
                                    "\"\n  old_passwd: \"" + field(kIfaceOld) + "\"\n";
        std::string y = httpapitest::sample_config_with(sections);
        std::string path = s->dir.file(tls ? "tls.yaml" : "plain.yaml");
        if (!qorv::test::write_file(path, y)) return -1;
        ::testing::internal::CaptureStdout();
        int ret = httpapitest::program_config().load_config(path);
        std::string printed = ::testing::internal::GetCapturedStdout();
        if (ret != 0) fprintf(stderr, "config load failed: %s\n", printed.c_str());
        return ret;
    }

    // One request with our blocking client.
    static Answer call(const std::string &method, const std::string &path, const std::string &body,
                       const std::string &auth, bool tls = false)
    {
        std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s->port) + path;
        HttpRequest req(7, method.c_str(), url.c_str());
        if (!auth.empty()) req.set_headers("Authorization", auth.c_str());
        req.set_headers("Content-Type", "application/json");
        HttpsClient client(7);
        client.set_timeout(3000, 5000, 5000);
        if (tls) client.set_root_cert_path(s->pki.ca.c_str(), (int)s->pki.ca.size());
        int rc = client.http_do_request(&req, body.empty() ? nullptr : body.data(), (int)body.size());
        int blen = 0;
        const char *b = req.get_resp_body(&blen);
        return parse_answer(rc, req.get_resp_status(), b ? std::string(b, (size_t)blen) : std::string());
    }

    // Raw bytes over plain TCP; returns what the server sent until it closed
    // or the wait ran out (`closed`: the server closed).
    static std::string raw(const std::vector<std::string> &pieces, int gap_ms = 100, int wait_ms = 3000,
                           bool *closed = nullptr)
    {
        if (closed) *closed = false;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s->port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            return "connect failed";
        }
        for (size_t i = 0; i < pieces.size(); i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
        }
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            out.append(buf, (size_t)n);
        }
        close(fd);
        return out;
    }

    static std::string short_token(const std::string &secret)
    {
        std::string t;
        EXPECT_EQ(StreamToken::GenerateToken(t, secret, 600), 0);
        return t;
    }

    // A field the agent opens to `clear`, made once per text: every test
    // loads the configuration again and KeldTools is a process each time.
    static std::string field(const std::string &clear)
    {
        auto it = s->fields.find(clear);
        if (it != s->fields.end()) return it->second;
        std::string f = s->agent.encrypt_field(clear);
        EXPECT_FALSE(f.empty()) << "KeldTools made no field";
        if (!f.empty()) s->fields[clear] = f;
        return f;
    }

    struct Shared {
        TempDir dir{"qorv-httpapi"};
        KeldAgentProcess agent;
        std::map<std::string, std::string> fields;
        RedisServer redis;
        httpctest::Pki pki;
        ApiServer server;
        uint16_t port = 0;
        std::thread loop;
    };
    static Shared *s;
};
HttpApiTest::Shared *HttpApiTest::s = nullptr;

TEST_F(HttpApiTest, PlayUrlRoutesAnswerUrlsWhoseTokenThePlayersThenPass)
{
    struct Case {
        const char *path;
        const char *mode;
        const char *proto;
        std::string scheme;
    };
    const Case cases[] = {
        {"/v1/paas/media/device/get_live_url?from=urlsmith", "live", "rtmp", "rtmp"},
        {"/v1/paas/playhub/device/get_live_url", "live", "RTSP", "rtsp"},
        {"/v1/paas/media/device/get_vod_url", "vod", "rtmp", "rtmp"},
        {"/v1/paas/playhub/device/get_vod_url", "vod", "rtsp", "rtsp"},
        {"/v1/paas/media/device/get_talk_url", "talk", "Rtmp", "rtmp"},
        {"/v1/paas/playhub/device/get_talk_url", "talk", "rtmp", "rtmp"},
        {"/v1/paas/media/device/get_download_url", "down", "rtsp", "rtsp"},
        {"/v1/paas/playhub/device/get_download_url", "down", "rtmp", "rtmp"},
    };
    for (const Case &c : cases) {
        std::string tok = short_token(kStreamCur);
        Answer a = call("POST", c.path, description(tok, c.proto, true),
                        "Bearer " + bearer_int(kIfaceCur, unix_now() + 60));
        ASSERT_EQ(a.rc, 0) << c.path;
        EXPECT_EQ(a.status, 200) << c.path << " " << a.body;
        EXPECT_EQ(a.code, 1000) << c.path;
        EXPECT_EQ(a.msg, "Success");
        const std::string &proto = c.scheme;
        std::string port = proto == "rtmp" ? "11935" : "18554";
        EXPECT_EQ(a.url, proto + "://" + kWan + ":" + port + "/" + c.mode + "/" + kDevice + "?token=" + tok)
            << c.path;
        EXPECT_EQ(a.inner_url, proto + "://127.0.0.1:" + port + "/" + c.mode + "/" + kDevice + "?token=" + tok);
    }
}

TEST_F(HttpApiTest, BearerChecks)
{
    struct Case {
        const char *name;
        std::string auth;
        int status;
        int code;
        const char *msg;
    };
    const Case cases[] = {
        {"previous interface secret", "Bearer " + bearer_int(kIfaceOld, unix_now() + 60), 200, 1000, "Success"},
        {"qorvExp in the future", "Bearer " + bearer_qorv(kIfaceCur, time(nullptr) + 60), 200, 1000, "Success"},
        {"scheme name in lower case", "bearer " + bearer_int(kIfaceCur, unix_now() + 60), 200, 1000, "Success"},
        {"another word before the token", "Token " + bearer_int(kIfaceCur, unix_now() + 60), 401, 4000,
         "No bear token"},
        {"basic scheme", "Basic " + bearer_int(kIfaceCur, unix_now() + 60), 401, 4000, "No bear token"},
        {"bearer without a token", "Bearer ", 401, 4000, "No bear token"},
        {"bearer glued to the token", "Bearer" + bearer_int(kIfaceCur, unix_now() + 60), 401, 4000,
         "No bear token"},
        {"no authorization", "", 401, 4000, "No Authorization information"},
        {"no blank", bearer_int(kIfaceCur, unix_now() + 60), 401, 4000, "No bear token"},
        {"other secret", "Bearer " + bearer_int("not-the-secret", unix_now() + 60), 401, 21016,
         "Bear token verify failed"},
        {"expired expire_time", "Bearer " + bearer_int(kIfaceCur, unix_now() - 5), 401, 21016,
         "Bear token verify failed"},
        {"expired qorvExp", "Bearer " + bearer_qorv(kIfaceCur, time(nullptr) - 5), 401, 21016,
         "Bear token verify failed"},
        {"no expiry claim",
         "Bearer " + make_jwt("{\"alg\":\"HS256\",\"typ\":\"JWT\"}", "{\"sub\":\"x\"}", kIfaceCur), 401, 21016,
         "Bear token verify failed"},
        {"alg none", "Bearer " + b64url("{\"alg\":\"none\"}") + "." +
                         b64url("{\"expire_time\":" + std::to_string(unix_now() + 60) + "}") + ".",
         401, 21016, "Bear token verify failed"},
        {"garbage", "Bearer abc.def", 401, 21016, "Bear token verify failed"},
    };
    for (const Case &c : cases) {
        // A fresh short token per call: a token is registered once.
        std::string b = description(short_token(kStreamCur), "rtmp", true);
        Answer a = call("POST", "/v1/paas/playhub/device/get_live_url", b, c.auth);
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
        EXPECT_EQ(a.code, c.code) << c.name;
        EXPECT_EQ(a.msg, c.msg) << c.name;
    }
}

TEST_F(HttpApiTest, RequestErrors)
{
    std::string auth = "Bearer " + bearer_int(kIfaceCur, unix_now() + 60);
    std::string tok = short_token(kStreamCur);
    // A token may be registered only once.
    ASSERT_EQ(call("POST", "/v1/paas/media/device/get_live_url", description(tok, "rtmp", false), auth).status, 200);
    struct Case {
        const char *name;
        std::string method, path, body, auth;
        int status, code;
        const char *msg;
    };
    const Case cases[] = {
        {"PUT without authorization", "PUT", "/v1/paas/media/device/get_live_url", "{}", "", 405, 1002,
         "request method invalid"},
        {"unknown path", "POST", "/v1/paas/media/device/get_nothing", "{}", auth, 404, 4000, "Can not find path."},
        {"query cannot select disconnect", "POST", "/v1/other?x=/v1/paas/playhub/disconnect",
         "{\"channels\":[]}", auth, 404, 4000, "Can not find path."},
        {"token registered twice", "POST", "/v1/paas/media/device/get_live_url", description(tok, "rtmp", false),
         auth, 500, 1006, "Add token failed, verify token failed or token repeat!"},
        {"token under another secret", "POST", "/v1/paas/media/device/get_live_url",
         description(short_token("foreign"), "rtmp", false), auth, 500, 1006,
         "Add token failed, verify token failed or token repeat!"},
        {"protocol without url", "POST", "/v1/paas/media/device/get_live_url",
         description(short_token(kStreamCur), "hls", true), auth, 500, 1006, "Request param invaild"},
        {"disconnect body not json", "POST", "/v1/paas/playhub/disconnect", "nope", auth, 500, 1006,
         "Server internal error"},
        {"disconnect without channels", "POST", "/v1/paas/playhub/disconnect", "{\"x\":1}", auth, 500, 1006,
         "Server internal error"},
        {"disconnect entries without user", "POST", "/v1/paas/playhub/disconnect",
         "{\"channels\":[{\"device_id\":\"d\",\"channel_id\":1}]}", auth, 200, 1000, "Success"},
        {"disconnect", "POST", "/v1/paas/playhub/disconnect",
         "{\"channels\":[{\"device_id\":\"d\",\"channel_id\":1,\"user_id\":\"u-9\"}]}", auth, 200, 1000, "Success"},
        // A channel past 64 bits names none: that entry is left out.
        {"disconnect channel past 64 bits", "POST", "/v1/paas/playhub/disconnect",
         "{\"channels\":[{\"device_id\":\"d\",\"channel_id\":1e54,\"user_id\":\"u-9\"},"
         "{\"device_id\":\"d\",\"channel_id\":-1e54,\"user_id\":\"u-9\"}]}",
         auth, 200, 1000, "Success"},
    };
    for (const Case &c : cases) {
        Answer a = call(c.method, c.path, c.body, c.auth);
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
        EXPECT_EQ(a.code, c.code) << c.name;
        EXPECT_EQ(a.msg, c.msg) << c.name;
    }
}

TEST_F(HttpApiTest, HeadersInTwoReadsAreAnsweredOnceAndOversizedRequestsClose)
{
    std::string auth = bearer_int(kIfaceCur, unix_now() + 60);
    std::string head = "POST /v1/paas/playhub/disconnect HTTP/1.1\r\nHost: x\r\n";
    std::string rest = "Authorization: Bearer " + auth + "\r\nContent-Length: 15\r\n\r\n{\"channels\":[]}";
    std::string out = raw({head, rest}, 150);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 5), std::string::npos) << "answered twice: " << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(out.find(" GMT\r\n"), std::string::npos);

    // Malformed request line: 400.
    out = raw({"GARBAGE\r\n\r\n"});
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;

    // 4096 bytes: closed without a reply.
    std::string big = "POST /v1/paas/playhub/disconnect HTTP/1.1\r\nX-Pad: ";
    big += std::string(4096 - big.size(), 'a');
    ASSERT_EQ(big.size(), 4096u);
    EXPECT_EQ(raw({big}), "");
}

// "Connection: close" is kept: the socket closes once the answer is
// written, well before the 10 s limit of connections on the server thread.
TEST_F(HttpApiTest, AnswersCloseTheConnectionOnceWritten)
{
    std::string auth = bearer_int(kIfaceCur, unix_now() + 60);
    struct Case {
        const char *name;
        std::string request;
        const char *status_line;
    };
    const Case cases[] = {
        {"success", "POST /v1/paas/playhub/disconnect HTTP/1.1\r\nAuthorization: Bearer " + auth +
                        "\r\nContent-Length: 15\r\n\r\n{\"channels\":[]}",
         "HTTP/1.1 200 OK\r\n"},
        {"refused bearer", "POST /v1/paas/playhub/disconnect HTTP/1.1\r\nAuthorization: Basic " + auth +
                               "\r\nContent-Length: 15\r\n\r\n{\"channels\":[]}",
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"parse error", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case &c : cases) {
        bool closed = false;
        // Half the 10 s limit: a close that only came from it would miss.
        std::string out = raw({c.request}, 0, 5000, &closed);
        EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << c.name << ": " << out;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_TRUE(closed) << c.name << ": still open after the answer";
    }
}

// Ids that go into a play URL cannot carry control characters: the token
// is refused and no URL is made.
TEST_F(HttpApiTest, ControlCharactersInIdsAreRefused)
{
    const std::string auth = "Bearer " + bearer_int(kIfaceCur, unix_now() + 60);
    struct Case {
        const char *name;
        std::string device;
        int status;
    };
    const Case cases[] = {
        {"plain id", "dev-0042", 200},
        {"CR LF", "dev\r\nX-Injected: 1", 500},
        {"LF", "dev\n", 500},
        {"tab", "dev\t1", 500},
        {"DEL", "dev\x7f", 500},
        {"escape", "dev\x1b[31m", 500},
    };
    for (const Case &c : cases) {
        std::string tok = short_token(kStreamCur);
        cJSON *d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "device_id", c.device.c_str());
        cJSON_AddNumberToObject(d, "channel_id", 2);
        cJSON_AddStringToObject(d, "url_token", tok.c_str());
        cJSON_AddNumberToObject(d, "url_expire_seconds", 600);
        cJSON_AddBoolToObject(d, "url_once", false);
        cJSON_AddBoolToObject(d, "need_create_url", true);
        cJSON_AddStringToObject(d, "protocol_type", "rtmp");
        cJSON_AddStringToObject(d, "user_id", "u-1");
        char *text = cJSON_PrintUnformatted(d);
        std::string body(text);
        cJSON_free(text);
        cJSON_Delete(d);
        Answer a = call("POST", "/v1/paas/media/device/get_live_url", body, auth);
        ASSERT_EQ(a.rc, 0) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.url, std::string("rtmp://") + kWan + ":11935/live/" + c.device + "?token=" + tok);
        } else {
            EXPECT_EQ(a.code, 1006) << c.name;
            EXPECT_EQ(a.url, "") << c.name;
            EXPECT_EQ(a.body.find('\r'), std::string::npos) << c.name;
        }
    }
}

TEST_F(HttpApiTest, OverTlsWithOurClientAndCurl)
{
    ASSERT_EQ(load(true), 0);
    std::string auth = "Bearer " + bearer_int(kIfaceCur, unix_now() + 60);
    std::string tok = short_token(kStreamCur);
    Answer a = call("POST", "/v1/paas/media/device/get_live_url", description(tok, "rtmp", true), auth, true);
    ASSERT_EQ(a.rc, 0) << a.body;
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.url, std::string("rtmp://") + kWan + ":11935/live/" + kDevice + "?token=" + tok);

    // A bad bearer token over TLS.
    a = call("POST", "/v1/paas/media/device/get_live_url", description(short_token(kStreamCur), "rtmp", true),
             "Bearer " + bearer_int("wrong", unix_now() + 60), true);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.code, 21016);

    // curl as an independent client, checking our certificate against the CA.
    std::string tok2 = short_token(kStreamCur);
    std::string body_file = s->dir.file("curl_body.json");
    std::string out_file = s->dir.file("curl_out.txt");
    ASSERT_TRUE(qorv::test::write_file(body_file, description(tok2, "rtsp", true)));
    std::string cmd = "curl -sS --max-time 10 --cacert '" + s->pki.ca + "' -o '" + out_file +
                      "' -w '%{http_code}' -X POST -H 'Authorization: " + auth +
                      "' -H 'Content-Type: application/json' --data-binary @'" + body_file +
                      "' 'https://127.0.0.1:" + std::to_string(s->port) +
                      "/v1/paas/playhub/device/get_vod_url' > '" + out_file + ".code' 2>'" + out_file + ".err'";
    ASSERT_EQ(qorv::test::run_command(cmd), 0) << qorv::test::read_file(out_file + ".err");
    EXPECT_EQ(qorv::test::read_file(out_file + ".code"), "200");
    Answer c = parse_answer(0, 200, qorv::test::read_file(out_file));
    EXPECT_EQ(c.code, 1000);
    EXPECT_EQ(c.url, std::string("rtsp://") + kWan + ":18554/vod/" + kDevice + "?token=" + tok2);

    // Plain HTTP to the TLS listener gets no answer.
    Answer p = call("POST", "/v1/paas/playhub/disconnect", "{\"channels\":[]}", auth, false);
    EXPECT_NE(p.status, 200);
}

TEST_F(HttpApiTest, TokenRegisteredThroughTheApiIsAcceptedByTheTokenManager)
{
    std::string tok = short_token(kStreamOld);  // the previous stream secret still registers
    Answer a = call("GET", "/v1/paas/media/device/get_live_url", description(tok, "rtmp", false),
                    "Bearer " + bearer_qorv(kIfaceCur, time(nullptr) + 60));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.code, 1000);
    EXPECT_TRUE(a.url.empty());  // not asked for
    // The manager lives on the server thread: stop the loop to look at it
    // (this is the last test of the suite that uses the server).
    s->server.set_stop();
    s->loop.join();
    MediaUrlTokenManager *m = s->server.get_token_manager();
    ASSERT_NE(m->find_token(tok), nullptr);
    EXPECT_EQ(m->find_token(tok)->play_mode, "live");
    TokenParam out;
    EXPECT_EQ(m->VerifyToken(kDevice, tok, kStreamOld, out), 1);
    EXPECT_EQ(out.device_id, kDevice);
    EXPECT_EQ(m->VerifyToken("another-device", tok, kStreamOld, out), -1);
}

// The API connection reads its server's configuration object, not the
// process's: the play URLs it builds carry the module addresses of the
// server's own file.
TEST(HttpApiOwnConfig, PlayUrlsCarryTheModuleAddressesOfTheServersConfiguration)
{
    httpapitest::OwnConfig own("enable_url_short_token: false\n"
                               "playhub:\n  region: r\n"
                               "unix:\n  addr: /nonexistent/agent.sock\n"
                               "http:\n  addr: 127.0.0.1\n  listen: 18080\n"
                               "modules:\n  rtmp:\n    listen: 19350\n    wan_ip: 203.0.113.9\n"
                               "    lan_ip: 10.7.7.7\n    listening_ip: 127.0.0.1\n");
    ASSERT_EQ(own.loaded, 0);
    ASSERT_NE(httpapitest::program_config().get_module_wan_ip("rtmp"), "203.0.113.9");
    TolmServer server{own.config};
    TolmConnHttpd *conn = new TolmConnHttpd(-1, 7, &server);
    TokenParam p;
    p.protocol_type = "rtmp";
    p.play_mode = "live";
    p.device_id = kDevice;
    p.url_token = "tok-1";
    ASSERT_EQ(conn->GeneratorStreamUrl(&p), 0);
    EXPECT_EQ(conn->get_play_url(), std::string("rtmp://203.0.113.9:19350/live/") + kDevice + "?token=tok-1");
    EXPECT_EQ(conn->get_inner_play_url(), std::string("rtmp://10.7.7.7:19350/live/") + kDevice + "?token=tok-1");
    conn->destroy();
}

TEST(HttpApiHelpers, DateRoutesAndRfc3339)
{
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 3;
    tm.tm_mday = 21;
    tm.tm_wday = 0;
    tm.tm_hour = 9;
    tm.tm_min = 47;
    tm.tm_sec = 52;
    char buf[64];
    ASSERT_EQ(http_date_rfc1123(buf, sizeof(buf), &tm), 0);
    EXPECT_STREQ(buf, "Sun, 21 Apr 2024 09:47:52 GMT");
    EXPECT_STREQ(tolm_http_status_text(408), "Request Time-out");
    EXPECT_STREQ(tolm_http_status_text(505), "HTTP Version not supported");
    EXPECT_STREQ(tolm_http_status_text(299), "");

    struct R {
        const char *uri;
        int route;
    };
    const R routes[] = {
        {"/v1/paas/playhub/disconnect", TOLM_HTTPD_ROUTE_DISCONNECT},
        {"/gw/v1/paas/playhub/disconnect?a=b", TOLM_HTTPD_ROUTE_DISCONNECT},
        {"/v1/paas/media/device/get_live_url?next=/v1/paas/playhub/disconnect", TOLM_HTTPD_ROUTE_LIVE},
        {"/x?/v1/paas/playhub/disconnect", TOLM_HTTPD_ROUTE_NONE},
        {"/v1/paas/playhub/disconnectX", TOLM_HTTPD_ROUTE_NONE},
        {"/v1/paas/media/device/get_download_url/", TOLM_HTTPD_ROUTE_DOWN},
        {"", TOLM_HTTPD_ROUTE_NONE},
    };
    for (const R &r : routes) EXPECT_EQ(tolm_httpd_match_route(r.uri), r.route) << r.uri;

    struct T {
        const char *text;
        int rc;
        int64_t unix_s;
    };
    const T times[] = {
        {"2024-04-21T09:47:52Z", 0, 1713692872},
        {"2024-04-21T17:47:52+08:00", 0, 1713692872},
        {"2024-04-21T17:47:52.123+08:00", 0, 1713692872},
        {"2024-04-21T01:47:52-08:00", 0, 1713692872},
        {"2024-04-21T09:47:52", -1, 0},
        {"2024-13-21T09:47:52Z", -1, 0},
        {"yesterday", -1, 0},
    };
    for (const T &t : times) {
        int64_t v = 0;
        EXPECT_EQ(tolm_parse_rfc3339(t.text, v), t.rc) << t.text;
        if (t.rc == 0) {
            EXPECT_EQ(v, t.unix_s) << t.text;
        }
    }
}

}  // namespace
