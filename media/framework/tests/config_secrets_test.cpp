// Secrets: opened through the key agent from the file (local mode) or taken
// from configuration-centre namespaces, and never written to a log.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// A configuration whose wall clock the test sets.
class ClockedConfig : public TolmConfig {
public:
    // In seconds. Tests move it by hand, so the ten-minute wait for a new interface secret costs
    // no real time.
    uint64_t now = 1700000000;

protected:
    uint64_t now_seconds() const override { return now; }
};

// A configuration-centre client that hands prepared namespaces to the
// listener, as a real client does inside init_apollo.
class ScriptedCentre : public ConfigCenterClient {
public:
    // The listener is kept as a bare pointer and must outlive this client. In these tests it is
    // the same configuration object that later owns the client.
    ScriptedCentre(OnLoadNamesapce *listener, std::vector<ApolloNamespace> namespaces, int result = 0)
        : m_listener(listener), m_namespaces(std::move(namespaces)), m_result(result)
    {
    }

    // Delivers the namespaces before it returns, so the listener has already handled them when the
    // start goes on. The arguments are recorded for the test, except cache_dir.
    int init_apollo(const std::string &app_id, const std::string &cluster, const std::vector<std::string> &namespaces,
                    const std::string &cache_dir, const std::string &meta_addr) override
    {
        calls++;
        seen_app_id = app_id;
        seen_cluster = cluster;
        seen_namespaces = namespaces;
        seen_meta = meta_addr;
        int ret = m_listener->callbackOnLoadNamespaces(m_namespaces);
        // A callback failure comes before the scripted result: callback -1 gives -1 whatever
        // m_result is, while callback 0 with m_result 1 gives 1.
        return ret != 0 ? ret : m_result;
    }

    // Returns the first match as it was delivered, still encrypted if it came that way. On a miss
    // it returns -1 and leaves value unchanged.
    int get_property(const std::string &namespace_name, const std::string &key, std::string &value) override
    {
        for (const auto &ns : m_namespaces) {
            if (ns.namespace_name != namespace_name) continue;
            for (const auto &p : ns.properties) {
                if (p.key == key) {
                    value = p.value;
                    return 0;
                }
            }
        }
        return -1;
    }

    int calls = 0;
    std::string seen_app_id, seen_cluster, seen_meta;
    std::vector<std::string> seen_namespaces;

private:
    OnLoadNamesapce *m_listener;
    std::vector<ApolloNamespace> m_namespaces;
    int m_result;
};

ApolloNamespace ns(const std::string &name, std::vector<ApolloProperty> props)
{
    ApolloNamespace n;
    n.app_id = "service.paas.playhub";
    n.namespace_name = name;
    n.properties = std::move(props);
    return n;
}

class ConfigSecrets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The agent must be running before file() or secrets_file() is called, as both write its
        // socket path into the YAML.
        ASSERT_EQ(0, agent.start());
        cfg.set_load_error_log(dir.file("load-config-error.log"));
    }

    // The centre name is quoted, so an empty argument gives an empty string and not a null. The
    // text ends inside the http section: extra that begins with two spaces adds keys to http, and
    // extra without indent opens new sections.
    std::string file(const std::string &center, const std::string &extra) const
    {
        return "configuration_center: \"" + center +
               "\"\n"
               "enable_url_short_token: true\n"
               "playhub:\n  region: r\n"
               "unix:\n  addr: " +
               agent.socket_path() + "\nhttp:\n  addr: 127.0.0.1\n  listen: 1\n" + extra;
    }

    // The clear texts all differ, so a getter that returned another field's secret would be
    // noticed. With "apollo" as the argument the same fields sit in a file for centre mode.
    std::string secrets_file(const std::string &center = "local")
    {
        return file(center, "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field("stream-cur") +
                                "\"\n  old_passwd: \"" + agent.encrypt_field("stream-old") +
                                "\"\njwt_interface:\n  cur_passwd: \"" + agent.encrypt_field("iface-cur") +
                                "\"\n  old_passwd: \"" + agent.encrypt_field("iface-old") +
                                "\"\nredis_address:\n  passwd: \"" + agent.encrypt_field("redis-pass") + "\"\n");
    }

    // Serves for first loads and reloads alike: it overwrites one file and loads it into the same
    // cfg, so values received from the centre earlier are still there to be tested.
    int load(const std::string &text)
    {
        std::string path = dir.file("playhub.yaml");
        EXPECT_TRUE(write_file(path, text));
        ::testing::internal::CaptureStdout();
        int ret = cfg.load_config(path);
        out = ::testing::internal::GetCapturedStdout();
        return ret;
    }

    FakeKeyAgent agent;
    TempDir dir{"qorv-secrets"};
    ClockedConfig cfg;
    std::string out;
};

TEST_F(ConfigSecrets, LocalModeOpensEachTokenSecretOncePerConfiguration)
{
    ASSERT_EQ(0, load(secrets_file()));
    ASSERT_EQ(0, agent.request_count());  // nothing opened at load

    // The getter is stored as a function so that the loop below really calls it 50 times; field is
    // the name the agent is expected to be told.
    struct Case {
        std::function<std::string()> get;
        const char *clear;
        const char *field;
    };
    const Case cases[] = {
        {[&] { return cfg.get_jwt_stream_current_passwd(); }, "stream-cur", "jwt_stream.cur_passwd"},
        {[&] { return cfg.get_jwt_stream_old_passwd(); }, "stream-old", "jwt_stream.old_passwd"},
        {[&] { return cfg.get_jwt_interface_current_encrypt_passwd(); }, "iface-cur", "jwt_interface.cur_passwd"},
        {[&] { return cfg.get_jwt_interface_old_passwd(); }, "iface-old", "jwt_interface.old_passwd"},
    };
    // Many token checks, one agent call per secret.
    for (const auto &c : cases) {
        // Of the 50 reads the first asks the agent and the other 49 use the kept text, so the
        // count rises by exactly one.
        int before = agent.request_count();
        for (int i = 0; i < 50; i++) EXPECT_EQ(c.clear, c.get()) << c.field;
        EXPECT_EQ(before + 1, agent.request_count()) << c.field;
        EXPECT_NE(std::string::npos, agent.last_request().find(std::string("\"key\":\"") + c.field + "\""));
    }

    // A reload with a changed field: the new secret, opened once more.
    const int before_reload = agent.request_count();
    // Moves the secrets on as a rotation would: the former current secret becomes the old one. The
    // jwt_interface section is left out on purpose.
    std::string changed = file("local", "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field("stream-new") +
                                            "\"\n  old_passwd: \"" + agent.encrypt_field("stream-cur") + "\"\n");
    ASSERT_EQ(0, load(changed));
    for (int i = 0; i < 10; i++) EXPECT_EQ("stream-new", cfg.get_jwt_stream_current_passwd());
    for (int i = 0; i < 10; i++) EXPECT_EQ("stream-cur", cfg.get_jwt_stream_old_passwd());
    // Twenty reads of two changed fields cost two requests, one per field; what was opened under
    // the former file is not reused.
    EXPECT_EQ(before_reload + 2, agent.request_count());
    // Gone from the file: gone from the checks, without asking the agent.
    EXPECT_EQ("", cfg.get_jwt_interface_current_encrypt_passwd());
    // The interface secret had been opened and kept before the reload. An unchanged count shows
    // that the empty answer comes from the new file's missing field.
    EXPECT_EQ(before_reload + 2, agent.request_count());

    // An opening that failed is not kept: the next check asks again.
    ASSERT_EQ(0, load(secrets_file()));
    // The agent now drops the connection without an answer, which the getter reports as an empty
    // string.
    agent.set_behaviour(FakeKeyAgent::Behaviour::CloseWithoutReply);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ("", cfg.get_jwt_stream_current_passwd());
    ::testing::internal::GetCapturedStdout();
    agent.set_behaviour(FakeKeyAgent::Behaviour::Normal);
    // Counted after the failed attempt, so the difference below covers the retry alone: the first
    // read opens the field, the second uses the kept text.
    const int before_retry = agent.request_count();
    EXPECT_EQ("stream-cur", cfg.get_jwt_stream_current_passwd());
    EXPECT_EQ("stream-cur", cfg.get_jwt_stream_current_passwd());
    EXPECT_EQ(before_retry + 1, agent.request_count());
}

TEST_F(ConfigSecrets, RedisPasswordIsOpenedOnFirstUseAndKept)
{
    ASSERT_EQ(0, load(secrets_file()));
    EXPECT_EQ("redis-pass", cfg.get_paas_redis_passwd_decrypt());
    // Exactly one request in total also shows that loading the file did not open the password.
    EXPECT_EQ(1, agent.request_count());
    // The agent is told paas_redis.passwd, although the YAML section is called redis_address.
    EXPECT_NE(std::string::npos, agent.last_request().find("\"key\":\"paas_redis.passwd\""));
    EXPECT_EQ("redis-pass", cfg.get_paas_redis_passwd_decrypt());
    EXPECT_EQ(1, agent.request_count());
}

TEST_F(ConfigSecrets, FailedRedisPasswordIsAskedAgain)
{
    ASSERT_EQ(0, load(secrets_file()));
    agent.set_behaviour(FakeKeyAgent::Behaviour::CloseWithoutReply);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ("", cfg.get_paas_redis_passwd_decrypt());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("paas_redis.passwd get_decrypt passwd error, exit!")) << printed;
    agent.set_behaviour(FakeKeyAgent::Behaviour::Normal);
    EXPECT_EQ("redis-pass", cfg.get_paas_redis_passwd_decrypt());
    // The failed attempt counts as the first request and the retry as the second; had the empty
    // result been kept, the count would stay at 1.
    EXPECT_EQ(2, agent.request_count());
}

TEST_F(ConfigSecrets, EmptyFieldsNeverReachTheAgent)
{
    ASSERT_EQ(0, load(file("local", "")));
    EXPECT_EQ("", cfg.get_jwt_stream_current_passwd());
    EXPECT_EQ("", cfg.get_jwt_stream_old_passwd());
    EXPECT_EQ("", cfg.get_jwt_interface_current_encrypt_passwd());
    EXPECT_EQ("", cfg.get_jwt_interface_old_passwd());
    EXPECT_EQ("", cfg.get_paas_redis_passwd_decrypt());
    // The shared opening call itself answers an empty field with an empty text, without a request,
    // whatever the field is called.
    EXPECT_EQ("", cfg.decrypt_field("x", ""));
    EXPECT_EQ(0, agent.request_count());
}

TEST_F(ConfigSecrets, LocalStartNeedsTheCurrentStreamSecret)
{
    ASSERT_EQ(0, load(secrets_file()));
    // No centre client is set and none is needed: in local mode this call depends on the current
    // stream secret being opened.
    EXPECT_EQ(0, cfg.load_config_from_apollo());

    // Empty field.
    ASSERT_EQ(0, load(file("local", "")));
    EXPECT_EQ(-1, cfg.load_config_from_apollo());

    // A field the agent cannot open.
    ASSERT_EQ(0, load(file("local", "jwt_stream:\n  cur_passwd: \"" +
                                        FakeKeyAgent::encrypt_field_with_key(std::string(32, 'n'), "x", true) + "\"\n")));
    // The field was encrypted under a key other than the agent's. The agent is up but cannot open
    // it, and the start fails just as it does for an empty field.
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
}

TEST_F(ConfigSecrets, LocalStartFailsWhenTheAgentIsDown)
{
    ASSERT_EQ(0, load(secrets_file()));
    // Stopped only after the load, which did not need the agent for this file; the start is the
    // first call to miss it.
    agent.stop();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("] jwt_stream.cur_passwd get_decrypt passwd error, exit!")) << printed;
}

TEST_F(ConfigSecrets, CentreModeWithoutClientFailsCleanly)
{
    ASSERT_EQ(0, load(file("apollo", "")));
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
    // An empty centre name is not local mode either: it takes the same way as "apollo" and fails
    // for want of a client.
    ASSERT_EQ(0, load(file("", "")));
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
    EXPECT_EQ(0, agent.request_count());
}

TEST_F(ConfigSecrets, CentreSecretsWinOverTheFile)
{
    // The file carries a full set of its own secrets with different clear texts, so each getter
    // shows which source it answered from.
    ASSERT_EQ(0, load(secrets_file("apollo") + "apollo:\n  appid: app.x\n  cluster: cl\n  meta_addr: centre:8080\n"
                                               "  namespace: [paas.jwt.stream, global.jwt.interface]\n"));
    std::vector<ApolloNamespace> list = {
        ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("centre-stream-cur")},
                               {"paas.jwt.stream.secret.old", agent.encrypt_field("centre-stream-old")}}),
        ns("global.jwt.interface", {{"global.jwt.interface.secret.current", agent.encrypt_field("centre-iface-cur")},
                                    {"global.jwt.interface.secret.old", agent.encrypt_field("centre-iface-old")}}),
    };
    auto centre = std::make_unique<ScriptedCentre>(&cfg, list);
    // Taken before the move, because the configuration then owns the client. The pointer stays
    // good as long as cfg keeps that client.
    ScriptedCentre *c = centre.get();
    cfg.set_config_center_client(std::move(centre));
    ASSERT_EQ(0, cfg.load_config_from_apollo());
    EXPECT_EQ(1, c->calls);
    EXPECT_EQ("app.x", c->seen_app_id);
    EXPECT_EQ("cl", c->seen_cluster);
    EXPECT_EQ("centre:8080", c->seen_meta);
    EXPECT_EQ((std::vector<std::string>{"paas.jwt.stream", "global.jwt.interface"}), c->seen_namespaces);
    // Current and old secret of a namespace travel in one request, so four fields need two
    // requests.
    EXPECT_EQ(2, agent.request_count());  // one call per namespace

    EXPECT_EQ("centre-stream-cur", cfg.get_jwt_stream_current_passwd());
    EXPECT_EQ("centre-stream-old", cfg.get_jwt_stream_old_passwd());
    EXPECT_EQ("centre-iface-cur", cfg.get_jwt_interface_current_encrypt_passwd());
    EXPECT_EQ("centre-iface-old", cfg.get_jwt_interface_old_passwd());
    EXPECT_EQ(2, agent.request_count());  // reads are copies, no agent call
    std::string value;
    // The client can still be asked for single properties after the start, through the
    // configuration that owns it.
    EXPECT_EQ(0, cfg.get_config_center_client()->get_property("paas.jwt.stream", "paas.jwt.stream.secret.old", value));
}

TEST_F(ConfigSecrets, CentreFailureFailsTheStart)
{
    ASSERT_EQ(0, load(file("apollo", "")));
    // The client reports a failure of its own (positive results count too).
    cfg.set_config_center_client(std::make_unique<ScriptedCentre>(&cfg, std::vector<ApolloNamespace>{}, 1));
    // The client's result of 1 comes out as -1: a result other than zero is a failure, not just a
    // negative one.
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
    // A namespace whose secrets cannot be opened.
    cfg.set_config_center_client(std::make_unique<ScriptedCentre>(
        &cfg, std::vector<ApolloNamespace>{ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "junk"}})}));
    ::testing::internal::CaptureStdout();
    // Here the scripted client would return 0; the failure comes from the callback, whose agent
    // request cannot open "junk".
    EXPECT_EQ(-1, cfg.load_config_from_apollo());
    ::testing::internal::GetCapturedStdout();
}

TEST_F(ConfigSecrets, CallbackHandlesOnlyKnownNamespaces)
{
    ASSERT_EQ(0, load(file("apollo", "")));
    // The other values are no encrypted fields, so an attempt to open one of them would show as an
    // extra request.
    std::vector<ApolloNamespace> list = {
        ns("saas.redis", {{"saas.redis.auth", "not-a-field"}}),
        ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("s1")}}),
        ns("global.rabbitmq.device", {{"global.rabbitmq.device.password", "not-a-field"}}),
        ns("common", {}),
    };
    // Namespaces that are not handled are passed over and do not turn the result into an error.
    EXPECT_EQ(0, cfg.callbackOnLoadNamespaces(list));
    EXPECT_EQ(1, agent.request_count());  // only paas.jwt.stream went to the agent
    EXPECT_EQ("s1", cfg.get_jwt_stream_current_passwd());
}

TEST_F(ConfigSecrets, FailingHandlerStopsTheList)
{
    ASSERT_EQ(0, load(file("apollo", "")));
    // The failing namespace comes first and the one after it is valid, so only stopping at the
    // error can explain why i1 is never seen.
    std::vector<ApolloNamespace> list = {
        ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "cannot-open"}}),
        ns("global.jwt.interface", {{"global.jwt.interface.secret.current", agent.encrypt_field("i1")}}),
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cfg.callbackOnLoadNamespaces(list));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("][apollo callback] namespacen_name:paas.jwt.stream, process error\n"))
        << printed;
    EXPECT_EQ(1, agent.request_count());  // the interface namespace was not handled
    // The loaded file has no jwt sections, so an empty answer also means that nothing from the
    // list was stored.
    EXPECT_EQ("", cfg.get_jwt_interface_current_encrypt_passwd());
    EXPECT_EQ("", cfg.get_jwt_stream_current_passwd());
}

TEST_F(ConfigSecrets, StreamNamespaceWithoutOldKeepsTheOldSecret)
{
    ASSERT_EQ(0, load(secrets_file("apollo")));
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(
                     {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("c1")}})}));
    EXPECT_EQ("c1", cfg.get_jwt_stream_current_passwd());
    // Never received: the file's field is opened.
    int before = agent.request_count();
    // The centre has sent a current secret but no old one, so this getter alone falls back to the
    // file, at the cost of one request.
    EXPECT_EQ("stream-old", cfg.get_jwt_stream_old_passwd());
    EXPECT_EQ(before + 1, agent.request_count());

    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(
                     {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("c2")},
                                             {"paas.jwt.stream.secret.old", agent.encrypt_field("o2")}})}));
    // Sends c3 without an old secret. The old one stays o2 as last received; the replaced current
    // secret c2 does not move into its place.
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(
                     {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("c3")}})}));
    EXPECT_EQ("c3", cfg.get_jwt_stream_current_passwd());  // switches at once
    EXPECT_EQ("o2", cfg.get_jwt_stream_old_passwd());
}

TEST_F(ConfigSecrets, NewInterfaceSecretWaitsTenMinutes)
{
    ASSERT_EQ(0, load(file("apollo", "")));
    // Builds one interface delivery. An empty old argument leaves the property out altogether,
    // which is not the same as sending an empty value.
    auto iface = [&](const std::string &cur, const std::string &old) {
        std::vector<ApolloProperty> p = {{"global.jwt.interface.secret.current", agent.encrypt_field(cur)}};
        if (!old.empty()) p.push_back({"global.jwt.interface.secret.old", agent.encrypt_field(old)});
        return std::vector<ApolloNamespace>{ns("global.jwt.interface", p)};
    };
    // First value ever: in use at once.
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(iface("first", "")));
    EXPECT_EQ("first", cfg.get_jwt_interface_current_encrypt_passwd());

    // A second value at T: the first stays in use until T+600.
    const uint64_t T = cfg.now;
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(iface("second", "first")));
    // The second secret is only pending. Its delivery named "first" as the old secret too, so both
    // getters agree for now.
    EXPECT_EQ("first", cfg.get_jwt_interface_current_encrypt_passwd());
    EXPECT_EQ("first", cfg.get_jwt_interface_old_passwd());
    // One second short of the 600, so the change must not have happened yet.
    cfg.now = T + 599;
    EXPECT_EQ("first", cfg.get_jwt_interface_current_encrypt_passwd());

    // A third value at T+599 replaces the pending one and restarts its time.
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(iface("third", "")));
    cfg.now = T + 600;
    // The second secret would have been due now. It was replaced one second earlier, so it never
    // comes into use.
    EXPECT_EQ("first", cfg.get_jwt_interface_current_encrypt_passwd());
    // The third secret arrived at T+599 and is due at T+1199; the getter must switch in that very
    // second, not one later.
    cfg.now = T + 599 + 600;
    EXPECT_EQ("third", cfg.get_jwt_interface_current_encrypt_passwd());
    cfg.now = T + 5000;
    EXPECT_EQ("third", cfg.get_jwt_interface_current_encrypt_passwd());
}

TEST_F(ConfigSecrets, PlaybackAddressFromTheCentre)
{
    ASSERT_EQ(0, load(file("apollo", "vodserve:\n  ip: file.vod\n  port: 1000\n")));
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(
                     {ns("global.elb.inside", {{"global.elb.inside.urlsmith", "u:1"},
                                               {"global.elb.inside.vodserve", "10.9.8.7:8080"}})}));
    // The centre's single value is split at the colon into address and port, and both replace what
    // the file gave.
    EXPECT_EQ("10.9.8.7", cfg.get_vodserve_server_addr());
    EXPECT_EQ(8080, cfg.get_vodserve_server_port());
    EXPECT_EQ(0, agent.request_count());  // nothing to open

    // A value whose port is no number is ignored.
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces({ns("global.elb.inside", {{"global.elb.inside.vodserve", "h:x"}})}));
    // The callback still returns 0 for "h:x", and the address is not taken without its port: the
    // pair from before stays whole.
    EXPECT_EQ("10.9.8.7", cfg.get_vodserve_server_addr());

    // A reload puts the file's address back until the centre sends it again.
    ASSERT_EQ(0, load(file("apollo", "vodserve:\n  ip: file.vod\n  port: 1000\n")));
    // Unlike the secrets, which CentreSecretsSurviveAReload covers, the playback address is not
    // carried over a reload.
    EXPECT_EQ("file.vod", cfg.get_vodserve_server_addr());
    EXPECT_EQ(1000, cfg.get_vodserve_server_port());

    // After a reload into local mode, centre values are ignored.
    ASSERT_EQ(0, load(file("local", "vodserve:\n  ip: file.vod\n  port: 1000\n")));
    // The delivery is accepted with 0 but has no effect, so a late message from the centre cannot
    // override a local file.
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces({ns("global.elb.inside", {{"global.elb.inside.vodserve", "c.vod:1"}})}));
    EXPECT_EQ("file.vod", cfg.get_vodserve_server_addr());
}

TEST_F(ConfigSecrets, CentreSecretsSurviveAReload)
{
    ASSERT_EQ(0, load(secrets_file("apollo")));
    ASSERT_EQ(0, cfg.callbackOnLoadNamespaces(
                     {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("kept")}})}));
    // The second file has no stream secret at all, so "kept" can only come from what the centre
    // sent before the reload.
    ASSERT_EQ(0, load(file("apollo", "")));
    EXPECT_EQ("kept", cfg.get_jwt_stream_current_passwd());
}

TEST_F(ConfigSecrets, SecretsAreNeverLogged)
{
    // The logger is shared by the whole test program, so its level and mode are saved here and put
    // back below.
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    // Console mode brings the log to stdout, where the capture sees it, and the debug level lets
    // the most detailed messages be searched as well.
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_DEBUG);
    std::string key_pass = agent.encrypt_field("tls-phrase");
    ::testing::internal::CaptureStdout();
    // Written and loaded by hand, because the fixture's load() starts a capture of its own and two
    // cannot be open at once.
    std::string path = dir.file("logged.yaml");
    write_file(path, file("local", "  key_passwd: \"" + key_pass + "\"\n") +
                         "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field("stream-cur") + "\"\n" +
                         "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field("iface-cur") + "\"\n" +
                         "redis_address:\n  passwd: \"" + agent.encrypt_field("redis-pass") + "\"\n");
    int loaded = cfg.load_config(path);
    int started = cfg.load_config_from_apollo();
    // Read before the centre delivers its secret, so this is the file's value; the later read into
    // d gives the centre's.
    std::string a = cfg.get_jwt_stream_current_passwd();
    std::string b = cfg.get_jwt_interface_current_encrypt_passwd();
    std::string c = cfg.get_paas_redis_passwd_decrypt();
    cfg.callbackOnLoadNamespaces(
        {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("centre-secret")}})});
    std::string d = cfg.get_jwt_stream_current_passwd();
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Restored before the first ASSERT, as a fatal failure returns at once and would leave debug
    // output on for later tests.
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);

    ASSERT_EQ(0, loaded) << printed;
    ASSERT_EQ(0, started);
    EXPECT_EQ("tls-phrase", cfg.get_http_server_key_passwd_decrypted());
    EXPECT_EQ("stream-cur", a);
    EXPECT_EQ("iface-cur", b);
    EXPECT_EQ("redis-pass", c);
    EXPECT_EQ("centre-secret", d);
    // Looks for the clear texts only; the encrypted forms and the field names may appear in the
    // log.
    for (const char *secret : {"tls-phrase", "stream-cur", "iface-cur", "redis-pass", "centre-secret"})
        EXPECT_EQ(std::string::npos, printed.find(secret)) << secret << "\n" << printed;
    // Something was logged, so the check above means something.
    EXPECT_NE(std::string::npos, printed.find("[process cb] paas.jwt.secret.current descrypt success!")) << printed;
    EXPECT_NE(std::string::npos, printed.find("key agent opened 1 field(s)")) << printed;
}

}  // namespace
