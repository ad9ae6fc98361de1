// The listeners the configuration asks for: which of the three start, and
// whether each serves plain HTTP or TLS (a "127." address stays plain even
// with a certificate; the event listener follows its own switch), with the
// certificate's key opened by its pass phrase and only the ECDHE AES-GCM
// suites under TLS 1.2.
#include <gtest/gtest.h>

#include "federator/config/config.h"
#include "federator/service/restful/api.h"
#include "tests/support/test_env.h"
#include "utils/http_request.h"

namespace {

namespace cfg = federator::config;
using federator::restful::Restful;
using federator::restful::RouteTable;

// Starts the HTTP listeners from a configuration and finds out from outside how each port answers.
// The suite makes one certificate and one encrypted key, shared by its tests, while the
// configuration and the ports are set anew before each test. A test then changes the switches,
// starts a Restful, probes its ports with kind() and stops it.
class ListenersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("federator-listeners");
        ASSERT_EQ(qorv::test::run_command(
                      "cd " + dir->path() +
                      " && openssl genrsa -aes128 -passout pass:k3y-pass -traditional -out key.pem 2048 >/dev/null 2>&1"
                      " && openssl req -x509 -new -key key.pem -passin pass:k3y-pass -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem >/dev/null 2>&1"),
                  0);
    }
    static void TearDownTestSuite() { delete dir; }
    void SetUp() override
    {
        cfg::ServiceConfig &c = cfg::GetConfig();
        c.Reset();
        c.APIService.CertPath = dir->file("cert.pem");
        c.APIService.KeyPath = dir->file("key.pem");
        c.APIService.KeyPasswd = "k3y-pass";
        c.Sip.APIListeningPort = qorv::test::free_tcp_port();
        c.NvxPro.APIListeningPort = qorv::test::free_tcp_port();
        c.NvxPro.EventListeningPort = qorv::test::free_tcp_port();
    }
    // "plain", "tls" or "none": how the port at 127.0.0.1 answers a POST.
    static std::string kind(int port, const std::string &path = "/v1/paas/das/devices/send_cmd/P1_D1")
    {
        svc::utils::HTTPClient c;
        c.SetConnectTimeout(3);
        c.SetResponseTimeout(10);
        c.SetCACertFile(dir->file("cert.pem"));
        std::string body = "{}";
        // Plain HTTP is tried first. A TLS port does not answer such a request with status 200, so
        // the loop moves on to https; a port that answers neither is "none".
        for (const char *scheme : {"http", "https"}) {
            svc::utils::HTTPResult r =
                c.Do("POST", std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path, nullptr, &body);
            // Only the status counts, not what the body says. The std::string makes this a
            // comparison of text, where two char pointers would compare addresses.
            if (r.err.ok() && r.status == 200) return scheme == std::string("http") ? "plain" : "tls";
        }
        return "none";
    }
    static qorv::test::TempDir *dir;
};
qorv::test::TempDir *ListenersTest::dir = nullptr;

TEST_F(ListenersTest, OnlyTheSwitchedOnSidesListen)
{
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.ServiceParam.EnableGB28181 = true;
    c.Sip.APIListeningIP = "127.0.0.1";
    Restful r;
    ASSERT_TRUE(r.Start().ok());
    EXPECT_EQ(r.Port(RouteTable::kGB28181), c.Sip.APIListeningPort);
    EXPECT_EQ(kind(c.Sip.APIListeningPort), "plain");  // "127." stays plain with a certificate
    // A listener that was not started reports port 0.
    EXPECT_EQ(r.Port(RouteTable::kNvxPro), 0);
    EXPECT_EQ(r.Port(RouteTable::kEvent), 0);
    EXPECT_EQ(kind(c.NvxPro.EventListeningPort, federator::restful::kEventRoute), "none");
    r.Stop();
}

TEST_F(ListenersTest, OtherAddressesServeTlsAndTheEventListenerItsOwnSwitch)
{
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.ServiceParam.EnableNvxPro = true;
    c.NvxPro.APIListeningIP = "0.0.0.0";
    for (bool eventSSL : {false, true}) {
        // Each round takes fresh ports, so the second start does not depend on the first round's
        // having been freed.
        c.NvxPro.APIListeningPort = qorv::test::free_tcp_port();
        c.NvxPro.EventListeningPort = qorv::test::free_tcp_port();
        c.NvxPro.EventListeningEnableSSL = eventSSL;
        Restful r;
        ASSERT_TRUE(r.Start().ok());
        EXPECT_EQ(kind(c.NvxPro.APIListeningPort), "tls");
        EXPECT_EQ(kind(c.NvxPro.EventListeningPort, federator::restful::kEventRoute), eventSSL ? "tls" : "plain");
        if (eventSSL) {
            const std::string port = std::to_string(c.NvxPro.APIListeningPort);
            // s_client exits with an error when the handshake fails, and the piped echo ends its
            // input so that it does not wait for more.
            EXPECT_NE(qorv::test::run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                                              " -tls1_1 >/dev/null 2>&1"),
                      0);
            EXPECT_NE(qorv::test::run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                                              " -tls1_2 -cipher AES128-SHA256 >/dev/null 2>&1"),
                      0);
            // The accepted suite is the counter-check: the two refusals above are not caused by a
            // dead port or a broken command.
            EXPECT_EQ(qorv::test::run_command("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                                              " -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 >/dev/null 2>&1"),
                      0);
        }
        r.Stop();
    }
    // Shows that kind() does answer "none" when nobody listens.
    EXPECT_EQ(kind(qorv::test::free_tcp_port()), "none");
}

TEST_F(ListenersTest, WrongPassPhraseFailsTheStart)
{
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.ServiceParam.EnableGB28181 = true;
    // An address that calls for TLS, so the key has to be opened; a "127." address would be served
    // plain.
    c.Sip.APIListeningIP = "0.0.0.0";
    c.APIService.KeyPasswd = "wrong";
    Restful r;
    svc::Error err = r.Start();
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("starHttpsServer certloader.LoadFromPemFile"), std::string::npos) << err.text();
}

}  // namespace
