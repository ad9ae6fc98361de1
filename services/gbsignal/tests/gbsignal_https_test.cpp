// send_cmd over HTTPS: the gateway's certificate with a key encrypted under
// its pass phrase, a client that verifies the server, and the TLS floor.
#include <gtest/gtest.h>

#include <ctime>

#include "fake_driver.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/restful/api.h"
#include "tests/support/test_env.h"
#include "utils/http_request.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
// Starts one HTTPS gateway on a loopback port and speaks to it as a JSON client and with the
// openssl tool. Suite setup makes the certificate, fills the process-wide configuration, starts
// the server and then installs a fake driver. The tests share all of that, so one that changes the
// configuration has to put it back. This key both fills the interface key and signs the tokens
// from bearer().
const std::string kKey = "https-interface-key-0123456789";

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("gbsignal-https");
        ASSERT_EQ(qorv::test::run_command(
                      "cd " + dir->path() +
                      " && openssl genrsa -aes128 -passout pass:k3y-pass -traditional -out key.pem 2048 >/dev/null 2>&1"
                      " && openssl req -x509 -new -key key.pem -passin pass:k3y-pass -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem >/dev/null 2>&1"),
                  0);
        gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
        c.Reset();
        c.APIService.CertPath = dir->file("cert.pem");
        c.APIService.KeyPath = dir->file("key.pem");
        c.APIService.KeyPasswd = "k3y-pass";
        c.NetworkInfo.LanAddr = "10.9.9.9";
        c.JWTKeyInterface.SetAll(kKey, kKey, "");
        // Port 0 lets the system pick a free port, which url() later reads back with Port().
        ASSERT_TRUE(server.StartOn("127.0.0.1", 0, true).ok());
        driver = std::make_shared<gbtest::FakeDriver>();
        driver->add("34020000001320000001")->sessions = {"s1"};
        gbsignal::framework::InstallDrivers({{"T28181", driver}});
    }
    static void TearDownTestSuite()
    {
        // Stopping the server first means no new request can arrive once the drivers are gone.
        server.Stop();
        gbsignal::framework::InstallDrivers({});
        driver.reset();
        delete dir;
    }
    static std::string bearer()
    {
        json c;
        // The expiry is 60 seconds after the call, so a token is made for the request at hand and
        // not kept for the suite.
        c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
        std::string t;
        EXPECT_TRUE(svc::utils::JwtCreateToken(kKey, c, t).ok());
        return "Bearer " + t;
    }
    static std::string url() { return "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1/paas/das/devices/send_cmd/34020000001320000001"; }
    static qorv::test::TempDir *dir;
    static gbsignal::restful::restful server;
    static std::shared_ptr<gbtest::FakeDriver> driver;
};
qorv::test::TempDir *HttpsTest::dir = nullptr;
gbsignal::restful::restful HttpsTest::server;
std::shared_ptr<gbtest::FakeDriver> HttpsTest::driver;

TEST_F(HttpsTest, VerifiedClientReachesTheMethods)
{
    svc::utils::HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(10);
    c.SetCACertFile(dir->file("cert.pem"));
    svc::utils::HeaderMap h{{"Authorization", bearer()}};
    std::string body = R"({"method":"play_start","request_id":"7","param":{"session_id":"s1"}})";
    svc::utils::HTTPResult r = c.Do("POST", url(), &h, &body);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), json({{"method", "play_start"}, {"request_id", "7"}, {"error", {{"errorcode", 0}, {"message", "Success"}}}}));

    // Plain HTTP on the TLS port gets no answer from a method.
    std::string plain = url();
    // Replaces the five letters of "https" and leaves the host, port and path, so the request
    // reaches the same listener without TLS.
    plain.replace(0, 5, "http");
    r = c.Do("POST", plain, &h, &body);
    EXPECT_TRUE(r.err.failed() || r.status != 200);
}

TEST_F(HttpsTest, OldProtocolVersionsAreRefused)
{
    // The echo gives s_client an input that ends, so it exits after the handshake, and timeout
    // bounds a stalled one.
    std::string cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                      " -tls1_1 >/dev/null 2>&1";
    EXPECT_NE(qorv::test::run_command(cmd), 0);
    cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
          " -tls1_2 >/dev/null 2>&1";
    EXPECT_EQ(qorv::test::run_command(cmd), 0);
}

TEST_F(HttpsTest, WrongPassPhraseFailsTheStart)
{
    gbsignal::config::GetConfig().APIService.KeyPasswd = "wrong";
    gbsignal::restful::restful other;
    svc::Error err = other.StartOn("127.0.0.1", 0, true);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // wrong phrase for later tests.
    gbsignal::config::GetConfig().APIService.KeyPasswd = "k3y-pass";
    ASSERT_TRUE(err.failed());
    // rfind with position 0 is a prefix test, so whatever detail follows the prefix is free to
    // vary.
    EXPECT_EQ(err.text().rfind("starHttpsServer certloader.LoadFromPemFile", 0), 0u) << err.text();
}

}  // namespace
