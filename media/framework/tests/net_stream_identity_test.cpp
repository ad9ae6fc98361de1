// A connection's stream identity: stream names from the token, the pull URL
// with its JWT, the recording-URL requests to the playback service and the
// handling of their answers.  Secrets come from a configuration file whose
// fields the (fake) key agent opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <ctime>
#include <set>
#include <string>

#include "httpapi_test_util.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "net/platform_connection_host.h"
#include "net/http_client.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "platform/media_url_token.h"
#include "playtoken/jwt.h"
#include "tolmwire/forms.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nettest;
using qorv::test::FakeKeyAgent;
using qorv::test::LogCapture;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// The two secrets differ on purpose: a token signed with the wrong one fails to verify, so the
// tests can tell which secret was used for the pull URL and which for the bearer of the playback
// service.
const char kStreamSecret[] = "stream-secret-0123456789";
const char kInterfaceSecret[] = "interface-secret-abcdef";

// Claims of a JWT verified under `key`; null when it does not verify.
cJSON *jwt_claims(const std::string &token, const std::string &key)
{
    playtoken::VerifiedToken v;
    // A token that verifies under the key but was signed with another digest than SHA-256 is
    // turned down as well, so a non-null result vouches for both the key and the digest.
    if (playtoken::jwt_verify(token, key, playtoken::VerifyRules{}, v) != playtoken::VerifyStatus::ok ||
        v.digest != playtoken::Digest::sha256)
        return nullptr;
    // The claims pass through text into a cJSON tree that the caller owns and must release with
    // cJSON_Delete.
    return cJSON_Parse(v.claims.dump().c_str());
}

std::string str_claim(const cJSON *c, const char *name)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(c, name);
    // A claim that is missing or of another type yields a marker text, so the comparison in the
    // test fails with a readable message instead of building a string from a null pointer.
    return cJSON_IsString(v) ? v->valuestring : std::string("<not a string>");
}

// Only presence counts here: a claim of any type, even a JSON null, is reported as there.
bool has(const cJSON *c, const char *name) { return cJSON_GetObjectItemCaseSensitive(c, name) != nullptr; }

double num_claim(const cJSON *c, const char *name)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(c, name);
    // The fallback lies far from every number the tests expect, so a missing claim, or a number
    // sent as a string, fails both the equality and the nearness checks.
    return cJSON_IsNumber(v) ? v->valuedouble : -1e18;
}

// RFC 3339 texts of the seconds around `t` (to absorb a second boundary).
std::set<std::string> rfc3339_around(time_t t, int slack)
{
    std::set<std::string> out;
    for (int d = -slack; d <= slack; d++) {
        // TolmTime counts microseconds, hence the factor of a million. With a slack of 2 the loop
        // yields the five seconds from t-2 to t+2, and a test then asks whether the claim's text
        // is among them.
        TolmTime v((uint64_t)(t + d) * 1000000ull);
        out.insert(v.to_rfc3339());
    }
    return out;
}

// What a configuration file of these tests varies.
struct IdentityFile {
    // Seconds a pull URL's token stays valid: 300 here means an expire_time of now + 300.
    int jwt_timeout;
    const char *vodserve_ip;
    int vodserve_port;
    // Held in plain text so that tests can verify tokens with them; load() writes them to the file
    // only in encrypted form.
    const char *stream_secret, *interface_secret;
};

const IdentityFile kProcessFile = {300, "10.9.8.7", 8088, kStreamSecret, kInterfaceSecret};

// Fixture for tests that need opened secrets. The key agent, the directory and the loaded process
// configuration are shared by the whole suite, while the server, worker, probe and socket list are
// new for each test. A test gets its connection from make_conn(), works on it, takes any queued
// request from the worker's HTTP client itself, and ends with destroy().
class StreamIdentityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The agent has to run before load(), which needs its socket path and its encryption for
        // the file, and then its help to open the secrets.
        agent = new FakeKeyAgent();
        ASSERT_EQ(agent->start(), 0);
        dir = new TempDir("qorv-net-identity");
        load(httpapitest::program_config(), kProcessFile, "playhub.yaml");
        // Reading the secret back in plain text proves the round trip through the agent; otherwise
        // each signing test would fail later with a less direct message.
        ASSERT_EQ(httpapitest::program_config().get_jwt_stream_current_passwd(), kStreamSecret);
    }
    // Writes a configuration file whose secrets the fake agent opens and
    // loads it into `cfg`.
    static void load(TolmConfig &cfg, const IdentityFile &f, const std::string &name)
    {
        // The file names the agent's socket under "unix" and holds both secrets as fields
        // encrypted by that same agent, so it is of use only while this agent, or what was already
        // opened through it, is available.
        std::string yaml = std::string("enable_url_short_token: false\n"
                                       "configuration_center: local\n"
                                       "playhub:\n"
                                       "  region: r\n"
                                       "  jwt_timeout: ") +
                           std::to_string(f.jwt_timeout) +
                           "\n"
                           "unix:\n"
                           "  addr: " +
                           agent->socket_path() +
                           "\n"
                           "http:\n"
                           "  addr: 127.0.0.1\n"
                           "  listen: 18080\n"
                           "vodserve:\n"
                           "  ip: " +
                           f.vodserve_ip + "\n  port: " + std::to_string(f.vodserve_port) +
                           "\n"
                           "jwt_stream:\n"
                           "  cur_passwd: \"" +
                           agent->encrypt_field(f.stream_secret) +
                           "\"\n"
                           "jwt_interface:\n"
                           "  cur_passwd: \"" +
                           agent->encrypt_field(f.interface_secret) + "\"\n";
        std::string path = dir->file(name);
        // The ASSERT macros return from the function they stand in, which must therefore be void.
        // A failure here leaves load() but does not by itself stop the caller.
        ASSERT_TRUE(write_file(path, yaml));
        // Set before loading, so that errors of the load go to the suite's temporary directory.
        cfg.set_load_error_log(dir->file("load-config-error.log"));
        ASSERT_EQ(cfg.load_config(path), 0);
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
        delete dir;
        dir = nullptr;
    }

    // Uses the fixture's own server, which reads the process configuration; make_conn_of() is for
    // tests that bring a server with another configuration, host or service words.
    TestConn *make_conn(const TokenParam &p, const std::string &mode) { return make_conn_of(server, p, mode); }
    TestConn *make_conn_of(TolmServer &of, const TokenParam &p, const std::string &mode)
    {
        int sv[2];
        // EXPECT and not ASSERT, because this function returns a value and the ASSERT macros need
        // a void one.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Only the connection's end is made non-blocking; the test's end keeps its default mode.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        // The far end stays open until TearDown(), so the connection has a live peer for as long
        // as the test body runs.
        peers.push_back(sv[1]);
        auto *c = new TestConn(sv[0], &of, probe);
        c->set_worker(&worker);
        // The mode must be set before the token's record is taken: the stream name is made while
        // taking it and depends on the mode. In the other order a "vod" connection would not get
        // D1_3_LK.
        c->identity().set_play_mode(mode);
        c->TokenParamSync(p);
        return c;
    }
    void TearDown() override
    {
        // Closes just the test's ends of the socket pairs; the other ends were handed to the
        // connections.
        for (int fd : peers) close(fd);
    }

    // Static because the suite shares one agent. A test that stops it changes the conditions for
    // every fixture test that runs afterwards.
    static FakeKeyAgent *agent;
    static TempDir *dir;
    // Built for each test after SetUpTestSuite() has run, so the process configuration is already
    // loaded at this point.
    TolmServer server{httpapitest::program_config()};
    // Connections queue their playback requests on this worker's HTTP client. The tests empty that
    // queue themselves and look at the messages without sending them.
    TolmWorker worker{5000, false};
    // Counts the closes and connect calls of the connections made with it. It is handed over when
    // a connection is made, so a test that wants fresh counts must replace it before calling
    // make_conn().
    std::shared_ptr<ConnProbe> probe = std::make_shared<ConnProbe>();
    std::vector<int> peers;
};

FakeKeyAgent *StreamIdentityTest::agent = nullptr;
TempDir *StreamIdentityTest::dir = nullptr;

// A record with every part filled in, both the time range and the file, so that a test changes
// only the field it is about and can also check which parts are left out of a URL or request.
TokenParam base_param()
{
    TokenParam p;
    p.device_id = "D1";
    p.channel_id = 3;
    p.user_id = "U";
    p.tenant_id = "T";
    p.link_key = "LK";
    p.access_mode = "PublicCloud";
    // Appears in live stream names as two digits: 1 becomes the "01" of D1_3_01.
    p.stream_type = 1;
    p.inner_addr = "10.0.0.5:9000";
    p.vod_type = "time";
    p.record_type = "all";
    p.start_time = "20240102030405";
    p.end_time = "20240102040405";
    p.file = "f.mp4";
    p.start_pos = 7;
    return p;
}

}  // namespace

TEST_F(StreamIdentityTest, StreamNameFromTheToken)
{
    struct Case {
        const char *mode, *access;
        const char *name;
    };
    // A live stream is named device_channel_type, except that T28181 puts the link key in place of
    // the type and VODSERVE gives no name. An access mode that is not known, "Other", is named
    // like PublicCloud. The vod, talk and down modes use the link key, and an empty mode gives no
    // name.
    const Case cases[] = {
        {"live", "PublicCloud", "D1_3_01"}, {"live", "T28181", "D1_3_LK"}, {"live", "VODSERVE", ""},
        {"live", "Other", "D1_3_01"},       {"vod", "PublicCloud", "D1_3_LK"}, {"talk", "T28181", "D1_3_LK"},
        {"down", "PublicCloud", "D1_3_LK"},        {"", "PublicCloud", ""},
    };
    for (const Case &c : cases) {
        TokenParam p = base_param();
        p.access_mode = c.access;
        TestConn *conn = make_conn(p, c.mode);
        EXPECT_EQ(conn->identity().stream_name, c.name) << c.mode << "/" << c.access;
        EXPECT_EQ(conn->identity().channel_id, "3");
        conn->destroy();
    }
    // At most 64 characters.
    TokenParam p = base_param();
    p.access_mode = "T28181";
    // "D1_3_" and 100 more characters would make 105, well past the limit of 64.
    p.link_key = std::string(100, 'k');
    TestConn *conn = make_conn(p, "live");
    EXPECT_EQ(conn->identity().stream_name.size(), 64u);
    conn->destroy();
}

TEST_F(StreamIdentityTest, PullUrlCarriesAJwtOfTheStreamSecret)
{
    struct Case {
        const char *mode, *access, *vod_type;
        // Selects the form of the claims expected below: VODSERVE tokens carry the channel and the
        // times as text in another layout than the rest.
        bool vodserve;
    };
    const Case cases[] = {
        {"live", "PublicCloud", "time", false},
        {"vod", "T28181", "time", false},
        {"vod", "VODSERVE", "file", true},
        {"down", "VODSERVE", "time", true},
        {"talk", "T28181", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.access + "/" + c.vod_type);
        TokenParam p = base_param();
        p.access_mode = c.access;
        p.vod_type = c.vod_type;
        TestConn *conn = make_conn(p, c.mode);
        // Read before the URL is made, so the token's own clock reading can only be equal or
        // slightly later; the tolerances below cover that gap.
        time_t now = time(nullptr);
        ASSERT_EQ(conn->generate_pull_url(), 0);
        const std::string &url = conn->identity().pull_url;
        std::string prefix = std::string("tolm://10.0.0.5:9000/") + c.mode + "/D1?token=";
        ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
        std::string token = url.substr(prefix.size());
        // Checks that verification can fail at all; without it a verifier that accepted any key
        // would let the next check pass.
        EXPECT_EQ(jwt_claims(token, "another-secret"), nullptr);
        cJSON *cl = jwt_claims(token, kStreamSecret);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(str_claim(cl, "device_id"), "D1");
        EXPECT_EQ(str_claim(cl, "access_mode"), c.access);
        EXPECT_EQ(str_claim(cl, "link_key"), "LK");
        // The transport admits a talk only on a token naming that mode.
        EXPECT_EQ(str_claim(cl, "play_mode"), c.mode);
        EXPECT_EQ(str_claim(cl, "user_id"), "U");
        EXPECT_EQ(str_claim(cl, "tenant_id"), "T");
        if (c.vodserve) {
            // For VODSERVE the channel is the string "3" and the expiry an RFC 3339 text, for the
            // others both are numbers. The two helpers are strict about types, so mixing up the
            // forms fails the test.
            EXPECT_EQ(str_claim(cl, "channel_id"), "3");
            EXPECT_EQ(rfc3339_around(now + 300, 2).count(str_claim(cl, "expire_time")), 1u)
                << str_claim(cl, "expire_time");
        } else {
            EXPECT_EQ(num_claim(cl, "channel_id"), 3);
            // Plain Unix seconds, whatever the host's zone.
            EXPECT_NEAR(num_claim(cl, "expire_time"), (double)(now + 300), 3.0);
        }
        // The mode decides which stream claims exist: talk has neither a stream type nor a
        // recording type, live has only the stream type, and vod and down describe a recording.
        if (std::string(c.mode) == "talk") {
            EXPECT_FALSE(has(cl, "stream_type"));
            EXPECT_FALSE(has(cl, "type"));
        } else if (std::string(c.mode) == "live") {
            EXPECT_EQ(num_claim(cl, "stream_type"), 1);
            EXPECT_FALSE(has(cl, "type"));
            EXPECT_FALSE(has(cl, "start_time"));
        } else {
            EXPECT_FALSE(has(cl, "stream_type"));
            EXPECT_EQ(str_claim(cl, "type"), c.vod_type);
            EXPECT_EQ(str_claim(cl, "record_type"), "all");
            // A recording is named either by its time range or by its file with a start position,
            // and the token leaves out the other's fields although the record holds both.
            if (std::string(c.vod_type) == "time") {
                EXPECT_FALSE(has(cl, "file"));
                if (c.vodserve) {
                    // VODSERVE gets the times rewritten with separators: 20240102030405 becomes
                    // 2024-01-02 03:04:05. The other access modes receive them as they stand in
                    // the record.
                    EXPECT_EQ(str_claim(cl, "start_time"), "2024-01-02 03:04:05");
                    EXPECT_EQ(str_claim(cl, "end_time"), "2024-01-02 04:04:05");
                } else {
                    EXPECT_EQ(str_claim(cl, "start_time"), "20240102030405");
                    EXPECT_EQ(str_claim(cl, "end_time"), "20240102040405");
                }
            } else {
                EXPECT_EQ(num_claim(cl, "start_pos"), 7);
                EXPECT_EQ(str_claim(cl, "file"), "f.mp4");
                EXPECT_FALSE(has(cl, "start_time"));
            }
        }
        cJSON_Delete(cl);
        conn->destroy();
    }
}

// A connection reads its server's configuration object, not the process's:
// the pull URL's secret and life time, the playback service's address and
// the interface secret of its bearer all come from the server's file.
TEST_F(StreamIdentityTest, AConnectionReadsTheConfigurationOfItsServer)
{
    // Each field differs from kProcessFile, so a value read from the process configuration by
    // mistake shows up in at least one check.
    const IdentityFile own_file = {900, "10.1.2.3", 9099, "own-stream-secret-42", "own-interface-secret-7"};
    // Declared before the server that refers to it, so it is destroyed after that server.
    TolmConfig own;
    load(own, own_file, "own.yaml");
    TolmServer own_server{own};

    TestConn *conn = make_conn_of(own_server, base_param(), "live");
    // Compares addresses, not contents: the connection must refer to this very object, and an
    // equal copy would not do.
    EXPECT_EQ(&conn->config(), &own);
    time_t now = time(nullptr);
    ASSERT_EQ(conn->generate_pull_url(), 0);
    const std::string prefix = "tolm://10.0.0.5:9000/live/D1?token=";
    const std::string &url = conn->identity().pull_url;
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    EXPECT_EQ(jwt_claims(url.substr(prefix.size()), kStreamSecret), nullptr) << "the process's secret";
    cJSON *cl = jwt_claims(url.substr(prefix.size()), own_file.stream_secret);
    ASSERT_NE(cl, nullptr);
    EXPECT_NEAR(num_claim(cl, "expire_time"), (double)(now + own_file.jwt_timeout), 3.0);
    cJSON_Delete(cl);

    // The same connection is switched to playback, so one connection shows both uses: the stream
    // secret for the pull URL and the interface secret for the request.
    conn->identity().set_play_mode("vod");
    ASSERT_EQ(conn->semd_cmd_get_vod_url_by_file(), 0);
    std::list<HttpClientMsg *> msgs;
    // Takes the messages off the queue; from here on the test owns them and has to delete them.
    worker.get_http_client()->take_new_msgs(msgs);
    ASSERT_EQ(msgs.size(), 1u);
    HttpClientMsg *m = msgs.front();
    EXPECT_EQ(m->m_host, own_file.vodserve_ip);
    EXPECT_EQ(m->m_port, own_file.vodserve_port);
    const std::string auth = m->m_headers["Authorization"];
    // "Bearer " is seven characters long, which is why the token starts at offset 7.
    ASSERT_EQ(auth.compare(0, 7, "Bearer "), 0);
    EXPECT_EQ(jwt_claims(auth.substr(7), kInterfaceSecret), nullptr) << "the process's secret";
    cl = jwt_claims(auth.substr(7), own_file.interface_secret);
    EXPECT_NE(cl, nullptr);
    // Reached even when the check above failed, which is fine because cJSON_Delete accepts null.
    cJSON_Delete(cl);
    delete m;
    conn->destroy();
}

TEST_F(StreamIdentityTest, PullUrlNeedsTheTransportAddress)
{
    TokenParam p = base_param();
    p.inner_addr = "";
    TestConn *conn = make_conn(p, "live");
    EXPECT_EQ(conn->generate_pull_url(), -1);
    EXPECT_EQ(conn->identity().pull_url, "");
    conn->destroy();
}

TEST_F(StreamIdentityTest, RecordingUrlRequestsAreQueuedOnTheWorkersHttpClient)
{
    struct Case {
        bool by_time;
        const char *path, *api, *body;
    };
    // The bodies are compared byte for byte, so even the uneven spacing after the colons is part
    // of the expectation. The channel is a number here, and only one of the time range and the
    // file name is sent.
    const Case cases[] = {
        {true, "v1/paas/vodserve/vod/get_url_by_time", "get_url_by_time",
         "{\"device_id\":\"D1\",\"channel_id\":3,\"start_time\": \"20240102030405\", \"end_time\": "
         "\"20240102040405\", \"record_type\": \"all\", \"protocol\": \"tolm\", \"user_id\": \"U\", \"tenant_id\": "
         "\"T\", \"network_type\": \"lan\"}"},
        {false, "v1/paas/vodserve/vod/get_url_by_file", "get_url_by_file",
         "{\"device_id\":\"D1\",\"channel_id\":3,\"file_name\": \"f.mp4\", \"record_type\": \"all\", \"protocol\": "
         "\"tolm\", \"user_id\": \"U\", \"tenant_id\": \"T\", \"network_type\": \"lan\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.api);
        TestConn *conn = make_conn(base_param(), "vod");
        time_t now = time(nullptr);
        ASSERT_EQ(c.by_time ? conn->semd_cmd_get_vod_url_by_time() : conn->semd_cmd_get_vod_url_by_file(), 0);
        std::list<HttpClientMsg *> msgs;
        worker.get_http_client()->take_new_msgs(msgs);
        ASSERT_EQ(msgs.size(), 1u);
        HttpClientMsg *m = msgs.front();
        EXPECT_EQ(m->m_method, "POST");
        EXPECT_EQ(m->m_host, "10.9.8.7");
        EXPECT_EQ(m->m_port, 8088);
        EXPECT_EQ(m->m_path, c.path);
        EXPECT_EQ(m->m_api_method, c.api);
        // The message points back to its connection and also carries the link key and device id of
        // that connection's identity.
        EXPECT_EQ(m->m_conn, conn);
        EXPECT_EQ(m->m_link_key, "LK");
        EXPECT_EQ(m->m_req_device_id, "D1");
        // The start time is in milliseconds, so the second read above is scaled by 1000 and three
        // seconds of difference are allowed.
        EXPECT_NEAR((double)m->m_start_ms, (double)now * 1000.0, 3000.0);
        EXPECT_EQ(m->m_body, c.body);
        EXPECT_EQ(m->m_headers["Content-Type"], "application/json");
        const std::string auth = m->m_headers["Authorization"];
        ASSERT_EQ(auth.compare(0, 7, "Bearer "), 0);
        EXPECT_EQ(jwt_claims(auth.substr(7), kStreamSecret), nullptr) << "signed with the wrong secret";
        cJSON *cl = jwt_claims(auth.substr(7), kInterfaceSecret);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(str_claim(cl, "qorvIss"), "playhub");
        EXPECT_EQ(rfc3339_around(now, 2).count(str_claim(cl, "qorvIat")), 1u) << str_claim(cl, "qorvIat");
        // The bearer lives for a fixed 120 seconds; the configured jwt_timeout of 300 applies to
        // pull URLs and not to this token.
        EXPECT_EQ(rfc3339_around(now + 120, 2).count(str_claim(cl, "qorvExp")), 1u) << str_claim(cl, "qorvExp");
        cJSON_Delete(cl);
        delete m;
        conn->destroy();
    }
}

// Whatever bytes the token's texts hold, the request body is JSON whose
// texts read back as sent; bytes that are no part of UTF-8 read as U+FFFD.
TEST_F(StreamIdentityTest, RecordingUrlBodyStaysValidJsonWithQuotesInTheToken)
{
    struct Case {
        // Quotes, backslashes, control characters and well-formed multi-byte text must come back
        // unchanged. Each stray byte is replaced on its own: \xff and the cut-off \xc3 give two
        // U+FFFD, and the three bytes \xed\xa0\x80, an encoded surrogate, give three. The literal
        // is split before its "D" because the hex escape would otherwise take that letter as a
        // digit.
        std::string device_id, reads;
    } cases[] = {
        {"D\"1\\", "D\"1\\"},
        {"D\b\f\x01\x7f/", "D\b\f\x01\x7f/"},
        {"D\xc3\xa9\xe6\x91\x84", "D\xc3\xa9\xe6\x91\x84"},
        {"D\xff\xc3", "D\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80" "D", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device_id);
        TokenParam p = base_param();
        p.device_id = c.device_id;
        TestConn *conn = make_conn(p, "vod");
        ASSERT_EQ(conn->semd_cmd_get_vod_url_by_file(), 0);
        std::list<HttpClientMsg *> msgs;
        worker.get_http_client()->take_new_msgs(msgs);
        ASSERT_EQ(msgs.size(), 1u);
        const std::string text = msgs.front()->m_body;
        // Checked apart from the parse below, since cJSON does not reject text that is malformed
        // UTF-8.
        EXPECT_TRUE(tolmwire::valid_utf8(text)) << text;
        cJSON *body = cJSON_Parse(text.c_str());
        ASSERT_NE(body, nullptr) << text;
        EXPECT_EQ(str_claim(body, "device_id"), c.reads);
        cJSON_Delete(body);
        delete msgs.front();
        conn->destroy();
    }
}

TEST_F(StreamIdentityTest, RecordingUrlAnswers)
{
    struct Case {
        int status;
        const char *api, *body;
        bool closes;
    };
    // An answer is accepted only with status 200, one of the two known request names, code 1000
    // and a non-empty data.url. Each refused case breaks one or more of these conditions; the 404
    // one, for instance, has a perfectly good body. Extra fields such as "total" do no harm.
    const Case cases[] = {
        {404, "get_url_by_time", "{\"code\":1000,\"data\":{\"url\":\"tolm://a:1/vod/D\"}}", true},
        {200, "get_url_by_time", "not json", true},
        {200, "get_url_by_time", "{\"code\":1000,\"msg\":\"ok\"}", true},  // no data
        {200, "get_url_by_time", "{\"code\":1001,\"data\":{\"url\":\"tolm://a:1/vod/D\"}}", true},
        {200, "get_url_by_time", "{\"data\":{\"url\":\"tolm://a:1/vod/D\"}}", true},
        {200, "get_url_by_time",
         "{\"method\":\"get_url_by_time\",\"request_id\":\"\",\"error\":{\"errorcode\":-1,\"message\":\"request "
         "timeout\"}}",
         true},
        {200, "get_url_by_file", "{\"code\":1000,\"data\":{\"url\":\"\"}}", true},
        {200, "other_call", "{\"code\":1000,\"data\":{\"url\":\"tolm://a:1/vod/D\"}}", true},
        {200, "get_url_by_time", "{\"code\":1000,\"data\":{\"url\":\"tolm://a:1/vod/D?token=t\",\"total\":2}}", false},
        {200, "get_url_by_file", "{\"code\":1000,\"data\":{\"url\":\"tolm://a:1/vod/D?token=t\"}}", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // A new probe for each case lets the counts start at zero; it has to be in place before
        // make_conn() passes it on.
        probe = std::make_shared<ConnProbe>();
        TestConn *conn = make_conn(base_param(), "vod");
        HttpClientResp r;
        r.m_conn = conn;
        r.m_resp_status = c.status;
        r.m_api_method = c.api;
        r.m_body = c.body;
        r.m_link_key = "LK";
        int ret = conn->process_http_client_resp(&r);
        // A refused answer returns -1 and closes the connection exactly once without connecting.
        // An accepted one returns 0, connects once and closes nothing.
        EXPECT_EQ(ret, c.closes ? -1 : 0);
        EXPECT_EQ(probe->closes.load(), c.closes ? 1 : 0);
        EXPECT_EQ(probe->connect_calls.load(), c.closes ? 0 : 1);
        if (!c.closes) {
            // The URL is stored as the service sent it, its token included.
            EXPECT_EQ(conn->identity().pull_url, "tolm://a:1/vod/D?token=t");
        }
        conn->destroy();
    }
}

TEST(MaskTest, TokensAreLoggedByPrefixOnly)
{
    // At most the first eight characters are shown. A text as short as "short" shows none of them,
    // since a prefix would give most of it away, and an empty text stays empty.
    EXPECT_EQ(mask_token_text("abcdefghijklmnop"), "abcdefgh...");
    EXPECT_EQ(mask_token_text("short"), "...");
    EXPECT_EQ(mask_token_text(""), "");
    EXPECT_EQ(mask_token_url("tolm://1.2.3.4:9/live/D?token=eyJhbGciOiJIUzI1NiJ9.x.y"),
              "tolm://1.2.3.4:9/live/D?token=eyJhbGci...");
    // Only the value of the token parameter is masked, up to the next "&"; what follows it, here
    // x=1, stays readable.
    EXPECT_EQ(mask_token_url("rtmp://h/live/s?token=0123456789abcdef&x=1"), "rtmp://h/live/s?token=01234567...&x=1");
    EXPECT_EQ(mask_token_url("tolm://h/live/D"), "tolm://h/live/D");
}

// A server with its own connection host: the pull URL, the playback
// service's request and the usage periods of its connections are the
// host's, the connection keeps only its socket, queue and identity.
struct RecordingHost : PlatformConnectionHost {
    int pull_urls = 0;
    std::vector<bool> vod_requests;  // by_file of each request
    std::vector<UsagePeriod> usage;
    std::vector<std::string> tokens;   // device id of each token's record read
    std::vector<std::string> answers;  // request name of each answer read
    // Notes the call and then lets the base class fill in the identity. Without that step the
    // connection would have no device, link key or stream name for the later checks.
    void take_token(TolmConnection &conn, const TokenParam &param) override
    {
        tokens.push_back(param.device_id);
        PlatformConnectionHost::take_token(conn, param);
    }
    int take_vod_url_answer(TolmConnection &conn, const HttpClientResp &resp) override
    {
        answers.push_back(resp.m_api_method);
        return PlatformConnectionHost::take_vod_url_answer(conn, resp);
    }
    // Replaces the base class's work completely: the URL has no token, so a pull URL with this
    // prefix can only come from this host.
    int make_pull_url(const TolmConnection &conn, std::string &url) override
    {
        ++pull_urls;
        url = "tolm://host-made/" + conn.identity().device_id;
        return 0;
    }
    // A null result means that there is no request to send; the connection then returns -1 and
    // queues nothing.
    HttpClientMsg *make_vod_url_request(const TolmConnection &, bool by_file) override
    {
        vod_requests.push_back(by_file);
        return nullptr;
    }
    void report_usage(const TolmConnection &, const UsagePeriod &period) override { usage.push_back(period); }
};

TEST_F(StreamIdentityTest, AServersOwnHostTakesTheTokenRequestAndUsageDuties)
{
    // Declared before the server, which keeps the address given to set_connection_host(), so the
    // host outlives it.
    RecordingHost host;
    TolmServer own{httpapitest::program_config()};
    // Must come before the connection is made, because make_conn_of() already passes the token's
    // record to the host.
    own.set_connection_host(&host);
    EXPECT_EQ(&own.connection_host(), &host);
    EXPECT_EQ(&server.connection_host(), &default_connection_host());

    TestConn *conn = make_conn_of(own, base_param(), "vod");
    // The token's record was read by the host, into the identity the
    // stream is named by.
    EXPECT_EQ(host.tokens, (std::vector<std::string>{"D1"}));
    EXPECT_EQ(conn->identity().stream_name, "D1_3_LK");
    ASSERT_EQ(conn->generate_pull_url(), 0);
    EXPECT_EQ(conn->identity().pull_url, "tolm://host-made/D1");
    EXPECT_EQ(host.pull_urls, 1);
    // The host made no request: nothing is queued on the worker.
    EXPECT_EQ(conn->semd_cmd_get_vod_url_by_time(), -1);
    EXPECT_EQ(conn->semd_cmd_get_vod_url_by_file(), -1);
    // The flags are in call order: false for the request by time, then true for the one by file.
    EXPECT_EQ(host.vod_requests, (std::vector<bool>{false, true}));
    EXPECT_EQ(worker.get_http_client()->pending_msg_count(), 0u);
    // The playback service's answer is read by the host too.
    HttpClientResp answer;
    answer.m_conn = conn;
    answer.m_resp_status = 200;
    answer.m_api_method = "get_url_by_file";
    answer.m_body = "{\"code\":1000,\"data\":{\"url\":\"tolm://b:2/vod/D1?token=t\"}}";
    answer.m_link_key = "LK";
    EXPECT_EQ(conn->process_http_client_resp(&answer), 0);
    EXPECT_EQ(host.answers, (std::vector<std::string>{"get_url_by_file"}));
    // The answer's URL takes the place of the one made by the host earlier.
    EXPECT_EQ(conn->identity().pull_url, "tolm://b:2/vod/D1?token=t");
    EXPECT_EQ(probe->connect_calls.load(), 1);

    // Nothing sent: no period to report.
    conn->update_collection_info(true);
    EXPECT_TRUE(host.usage.empty());
    ASSERT_EQ(conn->add_send_data("0123456789", 10, 0x0102), 0);
    // The queued bytes count as sent only once they are written to the socket; the open peer end
    // lets that succeed.
    conn->flush_send_queue();
    ASSERT_GT(conn->get_sent_bytes(), 0u);
    conn->update_collection_info(true);
    ASSERT_EQ(host.usage.size(), 1u);
    // This is the first period with any traffic, so its payload equals the connection's whole
    // total.
    EXPECT_EQ(host.usage[0].payload, conn->get_sent_bytes());
    EXPECT_LE(host.usage[0].start_ms, host.usage[0].end_ms);
    // The next period starts where this one ended and is empty.
    conn->update_collection_info(true);
    EXPECT_EQ(host.usage.size(), 1u);
    conn->destroy();
}

// The framework's host writes the usage record the usage collector reads.
TEST_F(StreamIdentityTest, DefaultHostUsageRecord)
{
    TokenParam p = base_param();
    // The quote shows that the device id is escaped in the record: it has to appear there as D\"1.
    p.device_id = "D\"1";
    TestConn *conn = make_conn(p, "live");
    UsagePeriod period;
    period.payload = 1234;
    period.interval = 60;
    period.start_ms = 1704164645000ull;  // 2024-01-02 03:04:05 UTC
    // 60000 milliseconds after the start, in line with the interval of 60 seconds.
    period.end_ms = 1704164705000ull;
    // The capture has to exist before the report is written, or the line would be missed.
    LogCapture log;
    default_connection_host().report_usage(*conn, period);
    TolmConfig &cfg = httpapitest::program_config();
    // The text ends right after "seq": so that the test does not depend on the number that
    // follows. The period's times are milliseconds and are multiplied by 1000 for TolmTime's
    // microseconds.
    const std::string want = "Flow stat report: {\"deviceSn\":\"D\\\"1\", \"channelId\":3, \"tenantId\":\"T\", "
                             "\"prototypeType\":\"playhub\",\"streamType\":1, \"playType\":\"live\", \"idcId\":\"" +
                             cfg.get_idc_id() + "\", \"serviceId\":\"" + conn->get_service_id() + "\", \"serviceName\":\"" +
                             cfg.get_service_name() +
                             "\",\"payload\":1234, \"interval\":60, \"streamUuid\":\"U\", \"startTime\":\"" +
                             TolmTime(period.start_ms * 1000ull).to_rfc3339() + "\", \"endTime\":\"" +
                             TolmTime(period.end_ms * 1000ull).to_rfc3339() + "\", \"seq\": ";
    EXPECT_TRUE(log.contains(want)) << log.text() << "\nwanted: " << want;
    conn->destroy();
}

// Two servers in one process, one with its own service words: each
// server's connections name their own server in the playback-service
// bearer and in the usage record, whatever the other's words are.
TEST_F(StreamIdentityTest, EachServerNamesItselfByItsOwnServiceWords)
{
    TolmServer own{httpapitest::program_config()};
    // The first word becomes the issuer claim of the bearer and the second the prototypeType of
    // the usage record. They differ so that a swap would be noticed.
    own.set_service_words("dash", "hls");
    // The framework's server is tried before and after the one with its own words, so words kept
    // in a place shared by the process would show up in the third round.
    struct Case {
        const char *name;
        TolmServer *server;
        const char *issuer, *protocol;
    } cases[] = {
        {"the framework's words", &server, "playhub", "playhub"},
        {"a server's own words", &own, "dash", "hls"},
        {"the framework's words again", &server, "playhub", "playhub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestConn *conn = make_conn_of(*c.server, base_param(), "vod");
        ASSERT_EQ(conn->semd_cmd_get_vod_url_by_time(), 0);
        std::list<HttpClientMsg *> msgs;
        worker.get_http_client()->take_new_msgs(msgs);
        ASSERT_EQ(msgs.size(), 1u);
        const std::string auth = msgs.front()->m_headers["Authorization"];
        // The header was copied out above, so the messages can go before the checks that may leave
        // the test early.
        for (HttpClientMsg *m : msgs) delete m;
        ASSERT_EQ(auth.compare(0, 7, "Bearer "), 0);
        cJSON *cl = jwt_claims(auth.substr(7), kInterfaceSecret);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(str_claim(cl, "qorvIss"), c.issuer);
        cJSON_Delete(cl);

        UsagePeriod period;
        period.payload = 10;
        period.start_ms = 1704164645000ull;
        period.end_ms = 1704164705000ull;
        LogCapture log;
        // Called through the connection's own host, so the word in the record has to be found from
        // the connection's server.
        conn->connection_host().report_usage(*conn, period);
        EXPECT_TRUE(log.contains(std::string("\"prototypeType\":\"") + c.protocol + "\",")) << log.text();
        conn->destroy();
    }
}

// Must run last in this file: without the key agent no secret opens.  A
// secret once opened stays with its configuration, so the configuration is
// loaded again after the agent is gone.
TEST_F(StreamIdentityTest, ZzWithoutSecretNothingIsSignedOrQueued)
{
    // By default gtest runs a suite's tests in the order they are declared. Fixture tests placed
    // after this one therefore run without secrets; the two below need none, as they neither make
    // a pull URL nor queue a request.
    agent->stop();
    // The reload succeeds although no secret can be opened, so a return of 0 does not mean that
    // signing will work. That shows only when a token is needed.
    ASSERT_EQ(httpapitest::program_config().reload_config(), 0);
    TestConn *conn = make_conn(base_param(), "vod");
    EXPECT_EQ(conn->semd_cmd_get_vod_url_by_time(), -1);
    EXPECT_EQ(worker.get_http_client()->pending_msg_count(), 0u);
    EXPECT_EQ(conn->generate_pull_url(), -1);
    EXPECT_EQ(conn->identity().pull_url, "");
    conn->destroy();
}

TEST_F(StreamIdentityTest, TheIdentityReadsBackAsTheValueTaken)
{
    TokenParam p = base_param();
    p.access_mode = "VODSERVE";
    TestConn *from = make_conn(p, "vod");
    // A copy, so later changes to the first connection's identity cannot affect the comparisons.
    StreamIdentity id = from->identity();
    EXPECT_EQ(id.device_id + "/" + id.channel_id + "/" + id.user_id + "/" + id.tenant_id + "/" + id.link_key, "D1/3/U/T/LK");
    EXPECT_EQ(id.access_mode + "/" + id.inner_addr, "VODSERVE/10.0.0.5:9000");
    EXPECT_EQ(id.vod_type + "/" + id.record_type + "/" + id.file, "time/all/f.mp4");
    EXPECT_EQ(id.start_time + "/" + id.end_time, "20240102030405/20240102040405");
    EXPECT_EQ(id.start_pos, 7);
    EXPECT_EQ(id.stream_type, 1);
    // Not set by the test: it follows from the access mode VODSERVE when the record is taken.
    EXPECT_EQ(id.conn_duv_type, CONN_DUV_VODSERVE);

    // Another connection, of another mode, token and record, that adopts it
    // holds the same identity, the request's part included.
    TokenParam other = base_param();
    other.device_id = "D9";
    other.link_key = "LK9";
    TestConn *to = make_conn(other, "live");
    // These two do not come from a token's record. They are set here so that adopting has to
    // replace them too, and not merely the stream's fields.
    to->identity().token = "another token";
    to->identity().pull_url = "tolm://elsewhere";
    EXPECT_NE(to->identity(), id);
    to->adopt_identity(id);
    EXPECT_EQ(to->identity(), id);
    EXPECT_EQ(to->identity().mode, PlayMode::vod);
    // The name is that of the adopted vod stream; the live name made from the other record, with
    // D9 in it, is gone.
    EXPECT_EQ(to->identity().stream_name, "D1_3_LK");
    from->destroy();
    to->destroy();
}

TEST_F(StreamIdentityTest, ATokensRecordKeepsWhatTheRequestNamed)
{
    // The record fills in the stream; the mode, token and key the peer sent
    // stay, and the stream is named from the record.
    int sv[2];
    // make_conn() sets the mode and takes the record in one go. This test has to set the token,
    // key and name in between, so it builds the connection itself.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    auto *c = new TestConn(sv[0], &server, probe);
    c->set_worker(&worker);
    c->identity().set_play_mode("live");
    c->identity().token = "the play token";
    c->identity().public_key = "the client's key";
    c->identity().stream_name = "a name the record replaces";
    c->TokenParamSync(base_param());
    const StreamIdentity &id = c->identity();
    EXPECT_EQ(id.play_mode, "live");
    EXPECT_EQ(id.token, "the play token");
    EXPECT_EQ(id.public_key, "the client's key");
    // Named from the live mode set beforehand together with the device, channel and stream type of
    // the record.
    EXPECT_EQ(id.stream_name, "D1_3_01");
    EXPECT_EQ(id.device_id + "/" + id.link_key + "/" + id.inner_addr, "D1/LK/10.0.0.5:9000");
    c->destroy();
}

TEST(StreamIdentityValue, NamesItsStreamFromItsModeAndRecord)
{
    struct Case {
        const char *mode;
        int duv;
        const char *name;
    };
    // Stream type 2 is written as "02" in the live name, while T28181 uses the link key instead. A
    // mode that is not known, "bogus", gives no name, just like a live VODSERVE stream.
    const Case cases[] = {
        {"live", CONN_DUV_TOLM, "dev_7_02"},  {"live", CONN_DUV_T28181, "dev_7_key"},
        {"live", CONN_DUV_VODSERVE, ""},      {"vod", CONN_DUV_VODSERVE, "dev_7_key"},
        {"down", CONN_DUV_TOLM, "dev_7_key"}, {"talk", CONN_DUV_TOLM, "dev_7_key"},
        {"bogus", CONN_DUV_TOLM, ""},
    };
    for (const Case &c : cases) {
        StreamIdentity id;
        id.set_play_mode(c.mode);
        id.device_id = "dev";
        id.channel_id = "7";
        id.stream_type = 2;
        id.link_key = "key";
        id.conn_duv_type = c.duv;
        // An old name is present so that the empty results mean it was cleared, not that it was
        // never set.
        id.stream_name = "old";
        StreamIdentity copy = id;
        EXPECT_EQ(copy, id);
        id.name_stream();
        EXPECT_EQ(id.stream_name, c.name) << c.mode << "/" << c.duv;
        // Only the name changed.
        copy.stream_name = c.name;
        EXPECT_EQ(copy, id) << c.mode;
    }
}

// A usage period closes once its interval has passed, or at once at the
// end; a due period in which nothing was sent is not reported and the next
// interval runs from then.
TEST(UsageMeterPeriods, ClosesWhenDueAndOnlyWhenSomethingWasSent)
{
    // An interval of 1000 that starts at clock 5000 makes the first period due at 6000. The last
    // argument is the wall clock at which the first reported period must begin.
    UsageMeter meter(true, 1000, 5000, 1704164645000ull);
    EXPECT_TRUE(meter.counts());
    struct Step {
        // "sent" is the running total and not the amount since the last step; the meter works out
        // the difference itself.
        uint64_t sent, clock;
        bool final_report;
        bool reported;
        unsigned long long payload;
    };
    // At 5999 nothing is due, at exactly 6000 the 100 bytes are reported. At 7500 a period is due
    // but empty, so the interval restarts there and the next is due at 8500, not 8000, with 150 -
    // 100 = 50. The final report at 8600 does not wait for its interval and gives 170 - 150 = 20;
    // the one at 8700 has nothing new and reports nothing.
    const Step steps[] = {
        {0, 5500, false, false, 0},   {100, 5999, false, false, 0}, {100, 6000, false, true, 100},
        {100, 7500, false, false, 0}, {150, 8000, false, false, 0}, {150, 8499, false, false, 0},
        {150, 8500, false, true, 50}, {170, 8600, true, true, 20},  {170, 8700, true, false, 0},
    };
    uint64_t last_end = 1704164645000ull;
    for (const Step &st : steps) {
        UsagePeriod p;
        EXPECT_EQ(meter.close_period(st.sent, st.clock, st.final_report, p), st.reported) << st.clock;
        if (!st.reported) continue;
        EXPECT_EQ(p.payload, st.payload) << st.clock;
        // Periods follow each other on the wall clock.
        EXPECT_EQ(p.start_ms, last_end) << st.clock;
        EXPECT_GE(p.end_ms, p.start_ms);
        last_end = p.end_ms;
    }
    // A meter built without arguments, or with false as the first one, does not count.
    EXPECT_FALSE(UsageMeter().counts());
    EXPECT_FALSE(UsageMeter(false, 1000, 0, 0).counts());
}
