// psgate's server in one process with its secrets opened by the real
// KeldAgent and its short tokens in a real Redis: listeners, the 10 s limit
// of unidentified connections, the HTTP play-URL API over real sockets, and
// the worker's reference-counted destruction of closed connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "net/http_client.h"
#include "net/socket_utils.h"
#include "platform/http_cluster_manager.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "ps_session_settings.h"
#include "psgate_config.h"
#include "psgate_httpd.h"
#include "psgate_parts.h"
#include "psgate_server.h"
#include "psgate_worker.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using qorv::test::free_tcp_port;
using qorv::test::KeldAgentProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

const char *kSecret = "psgate-test-secret-0123456789";

int connect_to(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes or `ms` pass; `closed` tells.
std::string read_until_close(int fd, int ms, bool *closed)
{
    std::string out;
    *closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

struct HttpAnswer {
    int status = 0;
    std::string body;
    bool closed_without_reply = false;
};

// One request on its own connection; the answer is complete once its
// Content-Length bytes arrived.
HttpAnswer http_call(int port, const std::string &request)
{
    HttpAnswer a;
    int fd = connect_to("127.0.0.1", port);
    if (fd < 0) return a;
    size_t off = 0;
    while (off < request.size()) {
        ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
        size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : (size_t)atoi(got.c_str() + cl + 16);
        if (got.size() >= head + 4 + len) break;
    }
    close(fd);
    if (got.empty()) {
        a.closed_without_reply = true;
        return a;
    }
    if (got.compare(0, 9, "HTTP/1.1 ") == 0) a.status = atoi(got.c_str() + 9);
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) a.body = got.substr(head + 4);
    return a;
}

std::string post(const std::string &path, const std::string &auth, const std::string &body,
                 const std::string &method = "POST")
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: psgate\r\n";
    if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

std::string expire_time_jwt(const std::string &secret, long long expire)
{
    std::string grants = "{\"expire_time\":" + std::to_string(expire) + "}";
    char *t = generate_jwt_token(1, grants.c_str(), secret.data(), (int)secret.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

int json_int(const std::string &body, const char *name)
{
    cJSON *j = cJSON_Parse(body.c_str());
    cJSON *v = cJSON_GetObjectItem(j, name);
    int out = cJSON_IsNumber(v) ? v->valueint : -99999;
    cJSON_Delete(j);
    return out;
}

std::string json_data_text(const std::string &body, const char *name)
{
    cJSON *j = cJSON_Parse(body.c_str());
    cJSON *d = cJSON_GetObjectItem(j, "data");
    cJSON *v = cJSON_GetObjectItem(d, name);
    std::string out = cJSON_IsString(v) ? v->valuestring : "<none>";
    cJSON_Delete(j);
    return out;
}

std::string stream_token()
{
    std::string t;
    EXPECT_EQ(StreamToken::GenerateToken(t, kSecret, 600), 0);
    return t;
}

std::string description(const std::string &device, const std::string &token, bool create_url)
{
    return "{\"device_id\":\"" + device + "\",\"channel_id\":1,\"url_token\":\"" + token +
           "\",\"url_expire_seconds\":60" + (create_url ? ",\"need_create_url\":true}" : "}");
}

// What a Tolm listener accepts in these tests: a connection that never
// names its stream.
class SilentConn : public TolmConnection {
public:
    SilentConn(int fd, int handle, TolmServer *server) : TolmConnection(fd, handle, CONN_TOLM, server, true) {}
    int start(TolmWorker *w) override
    {
        m_worker = w;
        return w->add_conn(this);
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
};

// A session whose handshake is one line "token device-id\n": it parks
// itself until the server learns the token, as a session with an unknown
// short token does.
std::atomic<int> g_parked_started{0};
std::atomic<TolmWorker *> g_parked_worker{nullptr};
// The socket buffers the parked session had when its worker started it.
std::atomic<int> g_parked_sndbuf{-1};
std::atomic<int> g_parked_rcvbuf{-1};

int sock_opt(int fd, int opt)
{
    int v = -1;
    socklen_t l = sizeof(v);
    return getsockopt(fd, SOL_SOCKET, opt, &v, &l) == 0 ? v : -1;
}

// What the kernel makes of TOLM_ACCEPTED_SOCKET_BUF on a TCP socket.
int media_buffer(int opt)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int sz = TOLM_ACCEPTED_SOCKET_BUF;
    setsockopt(fd, SOL_SOCKET, opt, &sz, sizeof(sz));
    int v = sock_opt(fd, opt);
    close(fd);
    return v;
}

class ParkingConn : public SilentConn {
public:
    using SilentConn::SilentConn;
    int parse_message(char *data, int len) override
    {
        std::string line(data, (size_t)len);
        size_t blank = line.find(' ');
        size_t end = line.find('\n');
        if (blank == std::string::npos || end == std::string::npos) return -1;
        m_identity.token = line.substr(0, blank);
        m_identity.device_id = line.substr(blank + 1, end - blank - 1);
        return m_server->TolmConnectionVerifyWait("tolm", m_identity.device_id, this);
    }
    void TokenParamSync(const TokenParam &param) override { m_identity.stream_name = param.device_id + "_1"; }
    int start(TolmWorker *w) override
    {
        g_parked_worker.store(w);
        g_parked_sndbuf.store(sock_opt(get_fd(), SO_SNDBUF));
        g_parked_rcvbuf.store(sock_opt(get_fd(), SO_RCVBUF));
        g_parked_started.fetch_add(1);
        return SilentConn::start(w);
    }
};

std::atomic<bool> g_parking{false};

TolmConnection *make_silent(int fd, int handle, TolmServer *server)
{
    if (g_parking.load()) return new ParkingConn(fd, handle, server);
    return new SilentConn(fd, handle, server);
}

class PsgateServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_agent = new KeldAgentProcess();
        ASSERT_EQ(s_agent->start(), 0) << s_agent->output();
        s_redis = new RedisServer("redis-pw");
        ASSERT_EQ(s_redis->start(), 0);
        s_dir = new TempDir();
        s_tolm_port = free_tcp_port();
        std::string y = "configuration_center: local\nenable_url_short_token: true\n"
                        "unix:\n  addr: " + s_agent->socket_path() + "\n"
                        "jwt:\n  secret: " + s_agent->encrypt_field(kSecret) + "\n"
                        "paas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(s_redis->port()) +
                        "\n  passwd: " + s_agent->encrypt_field("redis-pw") + "\n"
                        "log:\n  level: error\n"
                        "http:\n  addr: 127.0.0.1\n  port: 0\n"
                        "modules:\n  tolm:\n    wan_ip: 203.0.113.5\n    lan_ip: 10.0.0.5\n    listen: " +
                        std::to_string(s_tolm_port) + "\n";
        s_config = s_dir->file("psgate.yaml");
        ASSERT_TRUE(write_file(s_config, y));
        s_psgate_config = new PsgateConfig();
        ASSERT_EQ(s_psgate_config->load_config(s_config), 0);

        s_server = new PsgateServer(*s_psgate_config);
        s_server->set_tolm_conn_maker(make_silent);
        s_server->set_worker_count_for_test(2);
        ASSERT_EQ(s_server->initialize(), 0);
        ASSERT_EQ(s_server->listen_tolm_stream("127.0.0.1", (uint16_t)s_tolm_port), 0);
        ASSERT_EQ(s_server->listen_tolm_stream("127.0.0.2", (uint16_t)s_tolm_port), 0);
        ASSERT_EQ(s_server->listen_http("127.0.0.1", 0), 0);
        ASSERT_EQ(s_server->listen_http("127.0.0.1", 0), 0);
        s_http_port = s_server->get_listener_port(TOLM_LISTENER_HTTP);
        s_thread = new std::thread([] { s_server->run(); });
    }

    static void TearDownTestSuite()
    {
        if (s_server) s_server->set_stop();
        if (s_thread) s_thread->join();
        delete s_thread;
        delete s_server;
        delete s_psgate_config;
        delete s_redis;
        delete s_agent;
        delete s_dir;
    }

    static std::string bearer() { return "Bearer " + tolm_make_interface_token(*s_psgate_config, 1, 60, "psgate"); }

    static KeldAgentProcess *s_agent;
    static RedisServer *s_redis;
    static TempDir *s_dir;
    static std::string s_config;
    static PsgateConfig *s_psgate_config;
    static PsgateServer *s_server;
    static std::thread *s_thread;
    static int s_tolm_port;
    static int s_http_port;
};

KeldAgentProcess *PsgateServerTest::s_agent = nullptr;
RedisServer *PsgateServerTest::s_redis = nullptr;
TempDir *PsgateServerTest::s_dir = nullptr;
std::string PsgateServerTest::s_config;
PsgateConfig *PsgateServerTest::s_psgate_config = nullptr;
PsgateServer *PsgateServerTest::s_server = nullptr;
std::thread *PsgateServerTest::s_thread = nullptr;
int PsgateServerTest::s_tolm_port = 0;
int PsgateServerTest::s_http_port = 0;

}  // namespace

TEST_F(PsgateServerTest, ListenersSideBySideAndOneHttpListener)
{
    EXPECT_EQ(s_server->get_listener_count(TOLM_LISTENER_TOLM), 2u);
    EXPECT_EQ(s_server->get_listener_count(TOLM_LISTENER_HTTP), 1u);
    EXPECT_EQ(s_server->get_listener_port(TOLM_LISTENER_TOLM, 0), s_tolm_port);
    EXPECT_EQ(s_server->get_listener_port(TOLM_LISTENER_TOLM, 1), s_tolm_port);
    for (const char *ip : {"127.0.0.1", "127.0.0.2"}) {
        int fd = connect_to(ip, s_tolm_port);
        EXPECT_GE(fd, 0) << ip;
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(s_server->get_server_payload(), 0);
    EXPECT_EQ(s_server->get_worker_count(), 2);
}

TEST(PsgateListener, FailuresHaveTheirCodes)
{
    PsgateConfig config;
    PsgateServer server(config);
    server.set_worker_count_for_test(1);
    // Listeners need the server's epoll; initialize makes it (the reporter
    // posts to an unset agent and fails quietly).
    ASSERT_EQ(server.initialize(), 0);
    int port = free_tcp_port();
    ASSERT_EQ(server.listen_tolm_stream("127.0.0.1", (uint16_t)port), 0);
    EXPECT_EQ(server.listen_http("127.0.0.1", (uint16_t)port), PSGATE_LISTEN_BIND_ERROR);
    EXPECT_EQ(server.listen_tolm_stream("not-an-address", 1), PSGATE_LISTEN_BIND_ERROR);
    EXPECT_EQ(server.listen_tolm_stream("192.0.2.1", (uint16_t)free_tcp_port()), PSGATE_LISTEN_BIND_ERROR);
}

TEST_F(PsgateServerTest, ASilentClientIsDroppedAfterTenSeconds)
{
    auto start = std::chrono::steady_clock::now();
    int fd = connect_to("127.0.0.1", s_tolm_port);
    ASSERT_GE(fd, 0);
    bool closed = false;
    read_until_close(fd, 15000, &closed);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_GE(waited.count(), 9500);
    EXPECT_LE(waited.count(), 13000);
}

TEST_F(PsgateServerTest, ApiRefusesWhatItMust)
{
    const std::string good_body = description("dev-refuse", stream_token(), false);
    const struct {
        const char *name;
        std::string request;
        int status;
        int code;
    } cases[] = {
        {"GET", post("/v1/paas/media/device/get_live_url", bearer(), good_body, "GET"), 405, 4000},
        {"no Authorization", post("/v1/paas/media/device/get_live_url", "", good_body), 401, 4000},
        {"no blank", post("/v1/paas/media/device/get_live_url", "Bearer", good_body), 401, 4000},
        {"wrong key", post("/v1/paas/media/device/get_live_url", "Bearer " + expire_time_jwt("other", 4102444800LL),
                           good_body),
         401, 21016},
        {"expired", post("/v1/paas/media/device/get_live_url", "Bearer " + expire_time_jwt(kSecret, 1000), good_body),
         401, 21016},
        {"no route", post("/v1/paas/playhub/device/get_live_url", bearer(), good_body), 404, 4000},
        {"bad body", post("/v1/paas/media/device/get_live_url", bearer(), "{not json"), 500, 1006},
        {"forged stream token", post("/v1/paas/media/device/get_live_url", bearer(), description("d", "a_4102444800_b", false)),
         500, 1006},
        {"broken request", "BROKEN\r\n\r\n", 400, 1002},
    };
    for (const auto &c : cases) {
        HttpAnswer a = http_call(s_http_port, c.request);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
        EXPECT_EQ(json_int(a.body, "code"), c.code) << c.name << " " << a.body;
    }
}

TEST_F(PsgateServerTest, ApiStoresTokensAndAnswersUrls)
{
    const std::string tok_a = stream_token(), tok_b = stream_token();
    // The integer expire_time form and the system-wide qorvExp form both pass.
    HttpAnswer plain = http_call(s_http_port, post("/v1/paas/media/device/get_live_url",
                                                   "Bearer " + expire_time_jwt(kSecret, 4102444800LL),
                                                   description("dev-a", tok_a, false)));
    EXPECT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(json_int(plain.body, "code"), 1000);
    EXPECT_EQ(plain.body.find("\"data\""), std::string::npos) << plain.body;
    const TokenParam *stored = s_server->get_token_manager()->find_token(tok_a);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->play_mode, "live");
    EXPECT_EQ(stored->device_id, "dev-a");

    HttpAnswer url = http_call(s_http_port, post("/x/v1/paas/psgate/device/get_talk_url", bearer(),
                                                 description("dev-b", tok_b, true)));
    EXPECT_EQ(url.status, 200) << url.body;
    std::string tail = ":" + std::to_string(s_tolm_port) + "/talk/dev-b?token=" + tok_b;
    EXPECT_EQ(json_data_text(url.body, "url"), "tolm://203.0.113.5" + tail);
    EXPECT_EQ(json_data_text(url.body, "inner_url"), "tolm://10.0.0.5" + tail);

    // The same token again is refused.
    HttpAnswer again = http_call(s_http_port, post("/v1/paas/media/device/get_live_url", bearer(),
                                                   description("dev-a", tok_a, false)));
    EXPECT_EQ(again.status, 500) << again.body;
    EXPECT_EQ(json_int(again.body, "code"), 1006);
    // Stored in Redis under psgate's prefix, for the other instances.
    bool found = false;
    s_redis->get(std::string(PSGATE_URL_TOKEN_REDIS_PREFIX) + tok_a, &found);
    EXPECT_TRUE(found);
}

TEST_F(PsgateServerTest, ARequestOverTheLimitIsClosedWithoutReply)
{
    std::string body(102400, 'x');
    HttpAnswer a = http_call(s_http_port, post("/v1/paas/media/device/get_live_url", bearer(), body));
    EXPECT_TRUE(a.closed_without_reply) << a.status << " " << a.body.substr(0, 80);
}

TEST_F(PsgateServerTest, ShortTokensOffAnswerNotSupported)
{
    std::string y = qorv::test::read_file(s_config);
    std::string off = y;
    off.replace(off.find("enable_url_short_token: true"), 28, "enable_url_short_token: false");
    std::string path = s_dir->file("off.yaml");
    ASSERT_TRUE(write_file(path, off));
    ASSERT_EQ(s_psgate_config->load_config(path), 0);
    HttpAnswer a = http_call(s_http_port, post("/v1/paas/media/device/get_vod_url", bearer(),
                                               description("dev-c", stream_token(), false)));
    ASSERT_EQ(s_psgate_config->load_config(s_config), 0);
    EXPECT_EQ(a.status, 505) << a.body;
    EXPECT_EQ(json_int(a.body, "code"), 1006);
}

namespace {

// A connection the worker can own without a peer: it records its answers
// and its destruction.
class ProbeConn : public TolmConnection {
public:
    ProbeConn(int fd, std::atomic<int> *destroyed) : TolmConnection(fd, 7, CONN_TOLM, nullptr, false), m_destroyed(destroyed)
    {
        m_role = TOLM_ROLE_CLIENT;
        m_identity.link_key = "session-1";
    }
    ~ProbeConn() override { m_destroyed->fetch_add(1); }
    int start(TolmWorker *w) override
    {
        m_worker = w;
        return w->add_conn(this);
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
    int process_http_client_resp(HttpClientResp *resp) override
    {
        answers++;
        last_status = resp->m_resp_status;
        return 0;
    }
    int answers = 0;
    int last_status = 0;

private:
    std::atomic<int> *m_destroyed;
};

}  // namespace

TEST(PsgateWorkerLifetime, AClosedConnectionLivesWhileReferenced)
{
    std::atomic<int> destroyed{0};
    PsgateConfig config;
    PsgateWorker w(900, config);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *conn = new ProbeConn(sv[0], &destroyed);
    conn->start(&w);
    EXPECT_EQ(w.get_conn_count(), 1);
    w.do_send();
    EXPECT_EQ(w.get_delayed_count(), 0u);

    conn->conn_close();
    w.retain(conn);
    w.do_send();
    EXPECT_EQ(w.get_conn_count(), 0);
    EXPECT_EQ(w.get_delayed_count(), 1u);
    w.run_check_pass();
    EXPECT_EQ(destroyed.load(), 0);  // still referenced
    w.release(conn);
    w.run_check_pass();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(w.get_delayed_count(), 0u);
    close(sv[1]);
}

TEST(PsgateWorkerLifetime, AClosedSessionStillGetsTheAnswerToItsLastRequest)
{
    std::atomic<int> destroyed{0};
    PsgateConfig config;
    PsgateWorker w(901, config);
    ASSERT_EQ(w.get_http_client()->init(config), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto *conn = new ProbeConn(sv[0], &destroyed);
    conn->start(&w);

    // A request to a port where nothing listens: the client answers it
    // itself with a failure, some time later.
    auto *msg = new HttpClientMsg();
    msg->m_method = "POST";
    msg->m_host = "127.0.0.1";
    msg->m_port = (uint16_t)free_tcp_port();
    msg->m_path = "v1/paas/unitdesk/device/send_cmd";
    msg->m_body = "{}";
    msg->m_start_ms = (uint64_t)get_system_ms();
    ASSERT_EQ(conn->queue_http_request(msg), 0);

    conn->conn_close();
    w.do_send();
    ASSERT_EQ(w.get_delayed_count(), 1u);
    w.run_check_pass();
    EXPECT_EQ(destroyed.load(), 0);  // its request is still out

    for (int i = 0; i < 400 && conn->answers == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        w.deliver_http_answers();
    }
    EXPECT_EQ(conn->answers, 1);
    EXPECT_LT(conn->last_status, 0);
    w.run_check_pass();
    EXPECT_EQ(destroyed.load(), 1);
    close(sv[1]);
}

// A worker with nothing to serve sleeps (it used to wake every 10 ms); a
// connection queued by another thread wakes it and is started at once.
TEST(PsgateWorkerIdle, AnIdleWorkerSleepsAndQueuedWorkWakesIt)
{
    std::atomic<int> destroyed{0};
    PsgateConfig config;
    auto *w = new PsgateWorker(902, config);
    ASSERT_EQ(w->init(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(w->get_loop_passes(), 6u) << "an idle worker polls";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    w->add_new_conn(new ProbeConn(sv[0], &destroyed));
    bool started = false;
    for (int i = 0; i < 200 && !started; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started = w->get_conn_count() == 1;
    }
    EXPECT_TRUE(started);
    w->stop();
    // The thread leaves at the top of its next pass (a few ms while serving).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    delete w;
    close(sv[1]);
}

TEST(PsgateWorkerTls, UnitdeskByHttpsMeansTlsWithoutClientCertificate)
{
    TempDir dir;
    PsgateConfig config;
    PsgateConfig *cfg = &config;
    const struct {
        const char *elb;
        bool tls;
    } cases[] = {{"https://unitdesk.example", true}, {"http://127.0.0.1:1", false}, {"127.0.0.1:1", false}};
    for (const auto &c : cases) {
        std::string path = dir.file("w.yaml");
        ASSERT_TRUE(write_file(path, std::string("configuration_center: local\nelb:\n  addr: ") + c.elb + "\n"));
        ASSERT_EQ(cfg->load_config(path), 0);
        PsgateWorker w(950, config);
        ASSERT_EQ(w.init(), 0);
        EXPECT_EQ(w.get_http_client()->uses_tls(), c.tls) << c.elb;
    }
}

TEST_F(PsgateServerTest, AParkedSessionIsAdmittedWhenItsTokenArrives)
{
    g_parking.store(true);
    const std::string tok = stream_token();
    int fd = connect_to("127.0.0.1", s_tolm_port);
    ASSERT_GE(fd, 0);
    std::string hello = tok + " dev-park\n";
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
    // Parked: still unidentified, not started.
    for (int i = 0; i < 100 && s_server->get_unidentified_count() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_parked_started.load(), 0);

    HttpAnswer a = http_call(s_http_port, post("/v1/paas/media/device/get_live_url", bearer(),
                                               description("dev-park", tok, false)));
    EXPECT_EQ(a.status, 200) << a.body;
    for (int i = 0; i < 200 && g_parked_started.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_parked_started.load(), 1);
    // On the worker of its stream key, with the buffers media needs.
    EXPECT_EQ(g_parked_worker.load(), s_server->get_worker("dev-park_1"));
    EXPECT_EQ(g_parked_sndbuf.load(), media_buffer(SO_SNDBUF));
    EXPECT_EQ(g_parked_rcvbuf.load(), media_buffer(SO_RCVBUF));
    g_parking.store(false);
    close(fd);
}

TEST_F(PsgateServerTest, AParkedSessionWhoseTokenNeverComesIsDropped)
{
    g_parking.store(true);
    int before = g_parked_started.load();
    int fd = connect_to("127.0.0.1", s_tolm_port);
    ASSERT_GE(fd, 0);
    std::string hello = stream_token() + " dev-never\n";
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
    g_parking.store(false);
    bool closed = false;
    read_until_close(fd, 14000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(g_parked_started.load(), before);
}

// Two servers in one process, each built with its own configuration: the
// settings its sessions get, its control API's short-token switch and its
// workers' SSRC check follow its own configuration only.
TEST(PsgateServerConfig, EachServerReadsTheConfigurationItWasBuiltWith)
{
    TempDir dir;
    struct File {
        const char *name, *yaml;
    } files[] = {
        {"first.yaml", "configuration_center: local\nenable_url_short_token: false\n"
                       "elb:\n  addr: http://10.1.1.1:8001\npsgate:\n  jwt_timeout: 61\n  check_ssrc: \"on\"\n"},
        {"second.yaml", "configuration_center: local\nenable_url_short_token: true\n"
                        "elb:\n  addr: http://10.2.2.2:8002\npsgate:\n  jwt_timeout: 62\n  check_ssrc: \"off\"\n"},
    };
    PsgateConfig configs[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(write_file(dir.file(files[i].name), files[i].yaml));
        ASSERT_EQ(configs[i].load_config(dir.file(files[i].name)), 0);
    }
    // The parts outlive their servers.
    std::unique_ptr<TransportHost> first_parts, second_parts;
    PsgateServer first(configs[0], psgate_source_creator());
    PsgateServer second(configs[1], psgate_source_creator());
    first_parts = psgate_install_parts(first);
    second_parts = psgate_install_parts(second);
    EXPECT_EQ(&first.psgate_config(), &configs[0]);
    EXPECT_EQ(&second.psgate_config(), &configs[1]);
    struct Case {
        const char *name;
        PsgateServer *server;
        TransportHost *parts;
        const char *unitdesk_host;
        uint16_t unitdesk_port;
        int jwt_timeout;
        bool check_ssrc;
        int get_url;  // no token store: -1 with short tokens on, -2 off
    } cases[] = {
        {"first server", &first, first_parts.get(), "10.1.1.1", 8001, 61, true, -2},
        {"second server", &second, second_parts.get(), "10.2.2.2", 8002, 62, false, -1},
    };
    for (const Case &c : cases) {
        auto *host = dynamic_cast<psgate::SessionHost *>(c.parts);
        ASSERT_NE(host, nullptr) << c.name;
        psgate::SessionSettings s = host->session_settings();
        EXPECT_EQ(s.unitdesk_host, c.unitdesk_host) << c.name;
        EXPECT_EQ(s.unitdesk_port, c.unitdesk_port) << c.name;
        EXPECT_EQ(s.jwt_timeout, c.jwt_timeout) << c.name;
        EXPECT_EQ(s.check_ssrc, c.check_ssrc) << c.name;
        PsgateHttpd api(-1, 9200, c.server);
        EXPECT_EQ(api.HandleGetUrl("live", "{}"), c.get_url) << c.name;
    }
}
