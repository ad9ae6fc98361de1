// The NvxPro REST client against the fake platform over HTTPS: login and
// cookie, keepalive, re-login after the platform expires the session,
// result codes, broken answers, an unreachable platform and a refused
// certificate; the camera listing paged through the client.  No secret may
// reach a log line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "resource.h"
#include "tests/support/log_watch.h"
#include "tests/support/fake_nvxpro.h"
#include "wrapper/open_api_wrapper.h"

using federator::nvxpro::GetTaskid;
using federator::nvxpro::NewWrapper;
using federator::nvxpro::OpenAPIWrapper;
using federator::nvxpro::PlatformFields;
using federator::nvxpro::V810Wrapper;
using federator::nvxpro::WrapperOptions;
using nlohmann::json;
using qorv::test::FakeNvxPro;
using qorv::test::LogWatch;

namespace {

const char *kUser = "gateway";
const char *kPassword = "S3cret-Pa55-word";

class LogLines {
public:
    LogLines()
    {
        svc::log::SetLevel(0);
        m_id = svc::log::AddObserver([this](int, const std::string &m) {
            std::lock_guard<std::mutex> g(m_mu);
            m_text += m + "\n";
        });
    }
    ~LogLines() { svc::log::RemoveObserver(m_id); }
    std::string text()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_text;
    }

private:
    int m_id = 0;
    std::mutex m_mu;
    std::string m_text;
};

class NvxProWrapper : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fake = new FakeNvxPro(kUser, kPassword);
        ASSERT_EQ(fake->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override
    {
        fake->set_login_code(std::nullopt);
        fake->set_keepalive_code(std::nullopt);
        fake->set_keepalive_new_cookie(false);
        fake->set_password(kPassword);
        for (const char *p : {"/common/keepAlive", "/loginInfo/login/v1.0", "/users/userid"})
            fake->set_raw(p, std::nullopt);
        fake->clear_requests();
        client = std::make_unique<V810Wrapper>(WrapperOptions{fake->ca_file()});
    }
    svc::Error login(const std::string &password = kPassword)
    {
        return client->Login(GetTaskid(), "127.0.0.1", kUser, password, fake->port(), "plat-1");
    }
    std::string held() { return client->HeldCookie().value_or("<none>"); }

    static FakeNvxPro *fake;
    std::unique_ptr<V810Wrapper> client;
};
FakeNvxPro *NvxProWrapper::fake = nullptr;

TEST_F(NvxProWrapper, LoginHoldsTheCookieWithoutItsAttributesAndSendsItLater)
{
    ASSERT_TRUE(login().ok());
    auto issued = fake->issued_cookies();
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(held(), issued.back());

    int64_t uid = 0;
    ASSERT_TRUE(client->GetUserID(uid).ok());
    EXPECT_EQ(uid, 4711);  // the fake answers the key "userId"

    auto reqs = fake->requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto &lg = reqs[0];
    EXPECT_EQ(lg.method, "POST");
    EXPECT_EQ(lg.path, "/loginInfo/login/v1.0");
    EXPECT_TRUE(lg.has_header("Cookie"));
    EXPECT_EQ(lg.header("Cookie"), "");
    EXPECT_EQ(lg.header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(lg.header("Cache-Control"), "no-cache");
    EXPECT_EQ(lg.header("Host"), "127.0.0.1:" + std::to_string(fake->port()));
    EXPECT_EQ(nlohmann::json::parse(lg.body), (nlohmann::json{{"userName", kUser}, {"password", kPassword}}));

    const auto &get = reqs[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body, "null");
    EXPECT_EQ(get.header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(get.header("Cookie"), issued.back());
}

TEST_F(NvxProWrapper, LoginResultCodes)
{
    struct Case {
        long long code;
        bool ok;
        const char *text;
    } cases[] = {
        {0, true, ""},
        {119101305, true, ""},
        {119101308, true, ""},
        {109100000, false, "invalid password"},
        {119101304, false, "user locked"},
        {42, false, ""},
    };
    for (const auto &c : cases) {
        fake->set_login_code(c.code);
        svc::Error err = login();
        EXPECT_EQ(err.ok(), c.ok) << c.code;
        if (!c.ok) {
            EXPECT_EQ(err.text(), c.text) << c.code;
        }
    }
}

TEST_F(NvxProWrapper, WrongPasswordFailsWithThePlatformsText)
{
    svc::Error err = login("not-the-password");
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), "invalid password");
}

TEST_F(NvxProWrapper, KeepAliveKeepsOrReplacesTheCookie)
{
    ASSERT_TRUE(login().ok());
    const std::string first = held();
    ASSERT_TRUE(client->KeepAlive(GetTaskid()).ok());
    EXPECT_EQ(held(), first);  // no Set-Cookie: kept

    fake->set_keepalive_new_cookie(true);
    ASSERT_TRUE(client->KeepAlive(GetTaskid()).ok());
    EXPECT_NE(held(), first);
    EXPECT_EQ(held(), fake->issued_cookies().back());
    fake->set_keepalive_new_cookie(false);
    EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());  // the new cookie is the live one
}

TEST_F(NvxProWrapper, ExpiredSessionIsLoggedInAgainOnce)
{
    ASSERT_TRUE(login().ok());
    const std::string first = held();
    fake->expire_sessions();
    fake->clear_requests();

    svc::Error err = client->KeepAlive(GetTaskid());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), "session timeout");
    auto reqs = fake->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/loginInfo/login/v1.0");
    EXPECT_EQ(reqs[1].header("Cookie"), first);  // the stale cookie goes along
    EXPECT_NE(held(), first);
    EXPECT_EQ(held(), fake->issued_cookies().back());
    EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());

    // The user-id query re-logs in the same way and reports the code.
    fake->expire_sessions();
    int64_t uid = -1;
    err = client->GetUserID(uid);
    EXPECT_EQ(err.text(), "resultcode:2130000046");
    EXPECT_EQ(uid, 0);
    EXPECT_TRUE(client->GetUserID(uid).ok());
    EXPECT_EQ(uid, 4711);
}

TEST_F(NvxProWrapper, KeepAliveOtherCodeFails)
{
    ASSERT_TRUE(login().ok());
    fake->set_keepalive_code(2130000000LL);
    size_t logins = fake->count("/loginInfo/login/v1.0");
    svc::Error err = client->KeepAlive(GetTaskid());
    EXPECT_EQ(err.text(), "resultCode is not 0");
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), logins);
}

TEST_F(NvxProWrapper, BrokenAnswersFailAndLeaveTheCookie)
{
    ASSERT_TRUE(login().ok());
    const std::string cookie = held();
    struct Case {
        const char *what;
        FakeNvxPro::Raw raw;
    } cases[] = {
        {"not JSON", {200, "<html>hello", "JSESSIONID=evil; Path=/"}},
        {"empty body, declared length zero", {200, "", "JSESSIONID=evil; Path=/"}},
        {"truncated JSON", {200, "{\"resultCode\":0", ""}},
        {"JSON array", {200, "[0]", ""}},
        {"code as text", {200, "{\"resultCode\":\"0\"}", ""}},
        {"status 500", {500, "{\"resultCode\":0}", "JSESSIONID=evil; Path=/"}},
        {"status 401", {401, "denied", ""}},
        {"huge garbage", {200, std::string(4 << 20, 'x'), ""}},
    };
    for (const auto &c : cases) {
        fake->set_raw("/common/keepAlive", c.raw);
        EXPECT_FALSE(client->KeepAlive(GetTaskid()).ok()) << c.what;
        EXPECT_EQ(held(), cookie) << c.what;
    }
    // A garbage login answer: the login fails.
    fake->set_raw("/loginInfo/login/v1.0", FakeNvxPro::Raw{200, "\x01\x02garbage", ""});
    EXPECT_FALSE(login().ok());
}

// A platform whose answer never ends: the request fails at the transport's
// body limit (not after reading all it sends), the session goes on.
TEST_F(NvxProWrapper, AnswerWithoutEndFailsAtTheBodyLimit)
{
    ASSERT_TRUE(login().ok());
    const std::string cookie = held();
    FakeNvxPro::Raw raw{200, "{\"resultCode\":0,\"pad\":\"", ""};
    raw.endless = std::string(64 * 1024, 'x');
    fake->set_raw("/common/keepAlive", raw);
    svc::Error err = client->KeepAlive(GetTaskid());
    EXPECT_NE(err.text().find("reply body over 67108864 bytes"), std::string::npos) << err.text();
    EXPECT_EQ(held(), cookie);
    fake->set_raw("/common/keepAlive", std::nullopt);
    EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());
}

// A platform that sends its answer a byte now and then (each wait shorter
// than the response time-out): the transport gives up at its deadline for
// the whole answer.
TEST_F(NvxProWrapper, AnswerThatDripsFailsAtTheDeadline)
{
    FakeNvxPro::Raw raw{200, "{\"resultCode\":0,\"pad\":\"", ""};
    raw.endless = "x";
    raw.dripMs = 100;
    fake->set_raw("/common/keepAlive", raw);
    federator::nvxpro::HttpClient transport;
    transport.caCertFile = fake->ca_file();
    transport.replyDeadline = 2;
    federator::nvxpro::RestRequest req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + std::to_string(fake->port()) + "/common/keepAlive";
    federator::nvxpro::RestResponse resp;
    const auto start = std::chrono::steady_clock::now();
    svc::Error err = transport.Execute(req, resp);
    EXPECT_NE(err.text().find("reply not whole within 2 s"), std::string::npos) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    fake->set_raw("/common/keepAlive", std::nullopt);
    // The platform's next answer is whole again.
    ASSERT_TRUE(login().ok());
    EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());
}

TEST_F(NvxProWrapper, UnreachablePlatformFails)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    close(s);  // nothing listens there now
    svc::Error err = client->Login(GetTaskid(), "127.0.0.1", kUser, kPassword, ntohs(a.sin_port), "plat-1");
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find("dial tcp"), std::string::npos) << err.text();
}

TEST_F(NvxProWrapper, CertificateNotTrustedIsRefused)
{
    V810Wrapper strict{WrapperOptions{}};  // the system's roots only
    svc::Error err = strict.Login(GetTaskid(), "127.0.0.1", kUser, kPassword, fake->port(), "plat-1");
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find("x509"), std::string::npos) << err.text();
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), 0u);  // the password never left
}

TEST_F(NvxProWrapper, NoSecretInTheLog)
{
    LogLines lines;
    ASSERT_TRUE(login().ok());
    fake->expire_sessions();
    EXPECT_FALSE(client->KeepAlive(GetTaskid()).ok());  // relogin
    EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());
    EXPECT_FALSE(login("wrong-one").ok());
    fake->set_raw("/common/keepAlive", FakeNvxPro::Raw{500, "oops", ""});
    EXPECT_FALSE(client->KeepAlive(GetTaskid()).ok());
    // The refused login left the empty cookie: the logout is refused and
    // logged with its URL and the answer.
    EXPECT_FALSE(client->Logout(GetTaskid()).ok());

    std::string text = lines.text();
    EXPECT_NE(text.find("relogin"), std::string::npos);  // the log was taken
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-one"), std::string::npos) << text;
    for (const auto &c : fake->issued_cookies()) {
        std::string value = c.substr(c.find('=') + 1);
        EXPECT_EQ(text.find(value), std::string::npos) << text;
    }
}

TEST_F(NvxProWrapper, LogoutEndsTheSessionAndKeepsTheCookie)
{
    ASSERT_TRUE(login().ok());
    const std::string cookie = held();
    ASSERT_TRUE(client->Logout(GetTaskid()).ok());
    EXPECT_EQ(held(), cookie);
    // The session is gone at the platform; a second logout is refused.
    svc::Error err = client->Logout(GetTaskid());
    EXPECT_EQ(err.text(), "resultcode:2130000046");
}

TEST_F(NvxProWrapper, SeveralTasksShareOneClientWhileTheSessionExpires)
{
    ASSERT_TRUE(login().ok());
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([this, t] {
            for (int i = 0; i < 6; ++i) {
                if (t == 0 && i % 2 == 0) fake->expire_sessions();
                int64_t uid = 0;
                (void)(t % 2 ? client->KeepAlive(GetTaskid()) : client->GetUserID(uid));
            }
        });
    }
    for (auto &t : tasks) t.join();
    // Whatever the order of the re-logins, the cookie held is one the
    // platform handed out, and once the expiries stop a re-login (at most)
    // brings the client back.
    auto issued = fake->issued_cookies();
    EXPECT_NE(std::find(issued.begin(), issued.end(), held()), issued.end());
    if (!client->KeepAlive(GetTaskid()).ok()) {
        EXPECT_TRUE(client->KeepAlive(GetTaskid()).ok());
    }
}

TEST(NvxProNewWrapper, ByVersion)
{
    struct Case {
        const char *version;
        bool ok;
    } cases[] = {{"NvxProV810", true}, {"NvxProV900", true}, {"V810", false}, {"", false}};
    for (const auto &c : cases) {
        PlatformFields info;
        info.SoftwareVersion = c.version;
        std::unique_ptr<OpenAPIWrapper> w;
        svc::Error err = NewWrapper(info, {}, w);
        EXPECT_EQ(err.ok(), c.ok) << c.version;
        EXPECT_EQ(w != nullptr, c.ok) << c.version;
        if (!c.ok) {
            EXPECT_EQ(err.text(), std::string("invalid software:") + c.version);
        }
    }
}

TEST(NvxProResultCodes, Texts)
{
    EXPECT_EQ(federator::nvxpro::ResultCodeText(2130000046), "session timeout");
    EXPECT_EQ(federator::nvxpro::ResultCodeText(129117003), "preset in patrol, can not delete");
    EXPECT_EQ(federator::nvxpro::ResultCodeText(1), "");
}

const char *kList = "/device/deviceList/v1.0";

// The camera listing through the client: honest pages read to their
// total, a platform that claims far more cameras than it holds and repeats
// them page after page, and a page that comes a byte now and then.  The
// listing must end on what the platform delivers, keep each camera once,
// and give a slow page no more than a page's time -- the ending is read
// from the client's own time-out, not from the test's clock.
class NvxProPaging : public NvxProWrapper {
protected:
    void SetUp() override
    {
        NvxProWrapper::SetUp();
        fake->claim_total(std::nullopt);
        ASSERT_TRUE(login().ok());
        fake->clear_requests();
    }
    // `n` cameras C1..Cn of one domain.
    static void hold(int n)
    {
        json cams = json::array();
        for (int i = 1; i <= n; ++i)
            cams.push_back({{"code", "C" + std::to_string(i) + "#D1"}, {"name", "cam " + std::to_string(i)},
                            {"deviceGroupCode", "0"}, {"domainCode", "D1"}, {"type", 2}, {"status", 1}});
        fake->set_resources(json::array(), {}, cams);
    }
    // The fromIndex of each camera page asked, in order.
    static std::vector<long long> pagesAsked()
    {
        std::vector<long long> out;
        for (const auto &r : fake->requests())
            if (r.path == kList) {
                auto p = r.query.find("fromIndex=");
                out.push_back(std::stoll(r.query.substr(p + 10)));
            }
        return out;
    }
    static std::vector<std::string> codes(const std::vector<federator::nvxpro::CameraBrief> &cams)
    {
        std::vector<std::string> out;
        for (const auto &c : cams) out.push_back(c.code.substr(0, c.code.find('#')));
        return out;
    }
};

TEST_F(NvxProPaging, PagesEndOnWhatThePlatformDelivers)
{
    struct Case {
        const char *name;
        int held;
        std::optional<long long> claimed;
        std::vector<long long> pages;
        std::vector<std::string> got;
        bool claimLogged;
    };
    const std::vector<Case> cases{
        {"honest, last page partial", 5, std::nullopt, {1, 3, 5}, {"C1", "C2", "C3", "C4", "C5"}, false},
        {"honest, exact pages", 4, std::nullopt, {1, 3}, {"C1", "C2", "C3", "C4"}, false},
        // 10^9 claimed, the pages past the five held repeat them: the page
        // that brings nothing new ends the listing, each camera kept once.
        {"lying total, repeating pages", 5, 1000000000LL, {1, 3, 5, 7}, {"C1", "C2", "C3", "C4", "C5"}, true},
        {"lying total, two cameras", 2, 1000000000LL, {1, 3}, {"C1", "C2"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hold(c.held);
        fake->claim_total(c.claimed);
        fake->clear_requests();
        LogWatch log;
        federator::nvxpro::PagingOptions o;
        o.perQuery = 2;
        std::vector<federator::nvxpro::CameraBrief> cams;
        int64_t total = 0;
        svc::Error err = federator::nvxpro::GetDeviceList(*client, 7, o, cams, total);
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(pagesAsked(), c.pages);
        EXPECT_EQ(codes(cams), c.got);
        auto claims = log.matching("GetDeviceList platform claimed total:");
        if (c.claimLogged) {
            ASSERT_EQ(claims.size(), 1u);
            EXPECT_NE(claims[0].find("total:1000000000, delivered " + std::to_string(c.held) + " distinct cameras"),
                      std::string::npos)
                << claims[0];
        } else {
            EXPECT_TRUE(claims.empty()) << claims[0];
        }
    }
}

// The middle page comes a byte now and then, each wait far shorter than the
// response time-out: its page time ends it (asked once, not again), the
// listing goes on with the pages after it.
TEST_F(NvxProPaging, DrippingPageEndsAtItsPageTime)
{
    hold(6);
    fake->drip_page(3, 50);
    LogWatch log;
    federator::nvxpro::PagingOptions o;
    o.perQuery = 2;
    o.pageSeconds = 2;
    std::vector<federator::nvxpro::CameraBrief> cams;
    int64_t total = 0;
    svc::Error err = federator::nvxpro::GetDeviceList(*client, 8, o, cams, total);
    fake->drip_page(3, 0);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(pagesAsked(), (std::vector<long long>{1, 3, 5}));
    EXPECT_EQ(codes(cams), (std::vector<std::string>{"C1", "C2", "C5", "C6"}));
    auto failed = log.matching("GetDeviceList formIndex:3 toIndex:4 failed:");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("reply not whole within 2 s"), std::string::npos) << failed[0];
}

}  // namespace
