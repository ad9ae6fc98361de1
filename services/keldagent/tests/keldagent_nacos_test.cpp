// The Nacos registration client against a small stand-in that speaks the
// registry's HTTP open API: login, register, heartbeat (with the registry's
// "unknown instance" answer), metadata update and the failures.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "keldagent/service/common/register_client/nacos_client.h"
#include "tests/support/test_env.h"

using keld::register_client::nacosClient;
using nlohmann::json;

namespace {

// Splits the body at '&' and each pair at its first '='. Only the value is decoded; the key is
// stored as it arrives. A repeated key keeps its last value, and a pair without '=' gets an empty
// one: "a=x%20y&b" gives a = "x y" and b = "".
std::map<std::string, std::string> parseForm(const std::string &body)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // With <= an empty body or one ending in '&' still gives one last empty pair, which the
    // empty-key check below drops. When no '&' is left, amp becomes the size and pos ends one past
    // it, which ends the loop.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string pair = body.substr(pos, amp - pos);
        size_t eq = pair.find('=');
        std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
        std::string dec;
        for (size_t i = 0; i < v.size(); ++i) {
            // "%26" at the very end still passes, since 0 + 2 < 3. An escape cut short, such as
            // "%2", is copied as plain characters.
            if (v[i] == '%' && i + 2 < v.size()) {
                dec.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                dec.push_back(v[i] == '+' ? ' ' : v[i]);
            }
        }
        if (!k.empty()) out[k] = dec;
        pos = amp + 1;
    }
    return out;
}

// One request as the server saw it. The method is the label given by the handler, so a heartbeat
// is kept as "BEAT" although it arrives as a PUT. The token is empty when the request carried no
// accessToken.
struct Call {
    std::string method, path, token;
    std::map<std::string, std::string> form;
};

// The handlers run on the server's threads while the test reads and sets state from its own, so
// m_calls, m_status and m_knowsInstance are touched only under m_mu.
class FakeNacos {
public:
    FakeNacos()
    {
        // The password holds a blank, '&' and '=' so that it matches only if the client escaped
        // it. Sent raw, the form would break at '&' and the password would arrive as "p@ss word".
        m_server.Post("/nacos/v1/auth/login", [this](const httplib::Request &q, httplib::Response &r) {
            auto f = record("POST", q);
            if (f["username"] == "media" && f["password"] == "p@ss word&=") {
                r.set_content(R"({"accessToken":"tok-1","tokenTtl":18000,"globalAdmin":false})", "application/json");
            } else {
                r.status = 403;
                r.set_content("unknown user!", "text/plain");
            }
        });
        // Builds the same handler for register and update, differing only in the recorded label.
        // The label is captured as a pointer, so it must outlive the server, as string literals
        // do.
        auto instance = [this](const char *method) {
            return [this, method](const httplib::Request &q, httplib::Response &r) {
                // record() takes m_mu itself and must have returned before the guard below is
                // made; std::mutex is not recursive, so the other order would hang the handler.
                record(method, q);
                std::lock_guard<std::mutex> g(m_mu);
                r.status = m_status;
                r.set_content(m_status == 200 ? "ok" : "caused: server is down", "text/plain");
            };
        };
        m_server.Post("/nacos/v1/ns/instance", instance("POST"));
        m_server.Put("/nacos/v1/ns/instance", instance("PUT"));
        // The heartbeat answer does not depend on m_status. A forgotten instance is told by the
        // code 20404 in the JSON body, not by the HTTP status.
        m_server.Put("/nacos/v1/ns/instance/beat", [this](const httplib::Request &q, httplib::Response &r) {
            record("BEAT", q);
            std::lock_guard<std::mutex> g(m_mu);
            r.set_content(m_knowsInstance ? R"({"clientBeatInterval":5000,"code":10200})" : R"({"code":20404})",
                          "application/json");
        });
        // The port is bound here and not in the thread, so port() has its value as soon as the
        // constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeNacos()
    {
        // listen_after_bind() returns only once the server is stopped, so a join before the stop
        // would wait forever.
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    // Returns a copy taken under the lock, so a test can index the calls while the server may
    // still be adding to them.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_calls;
    }
    void setStatus(int s)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_status = s;
    }
    void setKnowsInstance(bool k)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_knowsInstance = k;
    }

private:
    // Notes the call before the handler decides on its answer, so refused requests are recorded
    // too. The returned form is a copy, which the caller may read without the lock.
    std::map<std::string, std::string> record(const char *method, const httplib::Request &q)
    {
        Call c;
        c.method = method;
        c.path = q.path;
        c.token = q.get_param_value("accessToken");
        c.form = parseForm(q.body);
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.push_back(c);
        return c.form;
    }
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mu;
    std::vector<Call> m_calls;
    int m_status = 200;
    bool m_knowsInstance = true;
};

// A set of options that works against FakeNacos; the failure cases each spoil one value of it.
keld::register_client::Options options(int port, const std::string &user = "media",
                                       const std::string &password = "p@ss word&=")
{
    return {{"scheme", "http"},       {"ip", "127.0.0.1"},        {"port", std::to_string(port)},
            {"user_name", user},      {"password", password},     {"namespace_id", "ns-1"},
            {"group_name", "MEDIA"},  {"log_path", "/tmp/unused"}};
}

}  // namespace

TEST(KeldAgentNacos, RegistersHeartbeatsAndUpdatesWithTheLoginToken)
{
    FakeNacos nacos;
    nacosClient c;
    ASSERT_TRUE(c.Init(options(nacos.port())).ok());
    const keld::register_client::Metadata md = {{"service_ip", "10.0.0.1"}, {"addr", "1.2.3.4"}};
    ASSERT_TRUE(c.RegisterInstance("east", "PLAYHUB", "10.0.0.1", 8790, md).ok());
    ASSERT_TRUE(c.SendHeartbeat("east", "PLAYHUB", "10.0.0.1", 8790, md).ok());
    ASSERT_TRUE(c.UpdateMetadata("east", "PLAYHUB", "10.0.0.1", 8790, md).ok());
    std::vector<Call> calls = nacos.calls();
    // One login and three operations: the token from Init is used again, with no new login for
    // each call.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].path, "/nacos/v1/auth/login");
    EXPECT_EQ(calls[0].token, "");
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(calls[i].method);
        EXPECT_EQ(calls[i].token, "tok-1");
        EXPECT_EQ(calls[i].form["serviceName"], "PLAYHUB");
        EXPECT_EQ(calls[i].form["groupName"], "MEDIA");
        EXPECT_EQ(calls[i].form["namespaceId"], "ns-1");
        EXPECT_EQ(calls[i].form["ephemeral"], "true");
        // count() is used because operator[] would add the key and could not tell a missing field
        // from an empty one.
        EXPECT_EQ(calls[i].form.count("password"), 0u);
    }
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].form["ip"], "10.0.0.1");
    EXPECT_EQ(calls[1].form["port"], "8790");
    EXPECT_EQ(calls[1].form["clusterName"], "east");
    // Compared as parsed JSON, so the member order and blanks of the text sent do not matter.
    EXPECT_EQ(json::parse(calls[1].form["metadata"]), json(md));
    EXPECT_EQ(calls[2].method, "BEAT");
    // The beat is a JSON text inside one form field. In it the group stands before the service
    // name, and the port is a number, not the text "8790" of the register form.
    json beat = json::parse(calls[2].form["beat"]);
    EXPECT_EQ(beat["serviceName"], "MEDIA@@PLAYHUB");
    EXPECT_EQ(beat["ip"], "10.0.0.1");
    EXPECT_EQ(beat["port"], 8790);
    EXPECT_EQ(beat["cluster"], "east");
    EXPECT_EQ(calls[3].method, "PUT");
    EXPECT_EQ(calls[3].path, "/nacos/v1/ns/instance");
}

TEST(KeldAgentNacos, AForgottenInstanceIsRegisteredAgainOnItsHeartbeat)
{
    FakeNacos nacos;
    nacosClient c;
    ASSERT_TRUE(c.Init(options(nacos.port(), "")).ok());  // no user: no login
    nacos.setKnowsInstance(false);
    ASSERT_TRUE(c.SendHeartbeat("east", "DASH", "10.0.0.2", 8790, {}).ok());
    std::vector<Call> calls = nacos.calls();
    // One SendHeartbeat makes both calls: the beat is answered with 20404, then the client
    // registers by itself and still reports success.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "BEAT");
    EXPECT_EQ(calls[0].token, "");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].path, "/nacos/v1/ns/instance");
}

TEST(KeldAgentNacos, Failures)
{
    FakeNacos nacos;
    struct Case {
        const char *what;
        keld::register_client::Options opts;
    };
    auto noIP = options(nacos.port());
    noIP["ip"] = "";
    auto badPort = options(nacos.port());
    badPort["port"] = "http";
    auto badScheme = options(nacos.port());
    badScheme["scheme"] = "ftp";
    const Case cases[] = {
        {"wrong password", options(nacos.port(), "media", "wrong")},
        {"no address", noIP},
        {"port not a number", badPort},
        {"unknown scheme", badScheme},
        {"nothing listening", options(qorv::test::free_tcp_port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        nacosClient client;
        svc::Error err = client.Init(c.opts);
        ASSERT_TRUE(err.failed());
        // Neither the right password nor the wrong one may show up in an error text, which could
        // end in a log.
        EXPECT_EQ(err.text().find("p@ss"), std::string::npos) << err.text();
        EXPECT_EQ(err.text().find("wrong"), std::string::npos) << err.text();
    }
    nacosClient c;
    ASSERT_TRUE(c.Init(options(nacos.port())).ok());
    // Set only after Init; the login route does not look at this status, so just the instance
    // calls fail.
    nacos.setStatus(500);
    svc::Error err = c.RegisterInstance("east", "PLAYHUB", "10.0.0.1", 8790, {});
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("status 500"), std::string::npos) << err.text();
    EXPECT_TRUE(c.UpdateMetadata("east", "PLAYHUB", "10.0.0.1", 8790, {}).failed());
    // A blank becomes %20 and not '+', '/' is escaped too, and é becomes one escape for each of
    // its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(nacosClient::FormEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}
