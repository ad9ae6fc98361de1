// The inner API over TLS as a local-mode file sets it up: certificate and
// an encrypted private key, whose pass phrase is itself an encrypted field
// opened by the key agent.  A verifying TLS client is answered; a plain
// HTTP request to the same port is not served.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "bridgeline_api_rig.h"
#include "bridgeline_config.h"
#include "kirnet/http/HttpClient.h"
#include "platform/http_cluster_manager.h"
#include "platform/stream_token.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using Brakmont::OvqConfig;

namespace {

// Builds a throwaway CA and server certificate with the openssl tool, loads a configuration that
// points to them, and sends one signed request through the project's own HTTPS client. The bearer
// and the url_token are signed with the interface and stream secrets written encrypted into the
// YAML, so a 200 shows that those fields were opened as well as the key's pass phrase. The same
// port is then tried without TLS.
TEST(BridgelineInnerApiTls, ServesOverTlsWithTheOpenedKeyPassPhrase)
{
    qorv::test::TempDir dir("qorv-blapitls");
    std::string d = qorv::test::shell_quote(dir.path());
    ASSERT_EQ(qorv::test::run_command(
                  "cd " + d + " && exec >openssl.log 2>&1 && "
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
                  "-days 2 -subj /CN=BridgelineTestCA && "
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                  "-subj /CN=localhost && "
                  "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
                  "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                  "-extfile ext.cnf && "
                  "openssl pkey -in srv.key -aes256 -passout pass:key-pass-phrase -out srv-enc.key"),
              0)
        << qorv::test::read_file(dir.file("openssl.log"));
    qorv::test::FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    int port = qorv::test::free_tcp_port();
    auto enc = [&](const std::string &s) { return "\"" + agent.encrypt_field(s) + "\""; };
    std::string y = "configuration_center: local\n";
    y += "unix:\n  addr: " + agent.socket_path() + "\n";
    // Points to srv-enc.key, not the plain srv.key, so the server cannot load its key without the
    // decrypted phrase.
    y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(port) + "\n  cert_path: " + dir.file("srv.pem") +
         "\n  key_path: " + dir.file("srv-enc.key") + "\n  key_passwd: " + enc("key-pass-phrase") + "\n";
    y += "tolm_server:\n  - listen_addr: 0.0.0.0\n    wan_addr: 203.0.113.5\n    lan_addr: 10.0.0.5\n    port: 9100\n";
    y += "jwt_stream:\n  cur_passwd: " + enc("tls-stream") + "\n";
    y += "jwt_interface:\n  cur_passwd: " + enc("tls-iface") + "\n";
    qorv::test::write_file(dir.file("bl.yaml"), y);
    OvqConfig cfg;
    ASSERT_EQ(cfg.LoadConfig(dir.file("bl.yaml")), 0);
    bltest::ApiRig rig(cfg);
    ASSERT_EQ(rig.start(), 0);

    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, "tls-stream", 300), 0);
    nlohmann::json body = {{"url_token", token}, {"device_id", "cam-tls"}, {"channel_id", 0}, {"need_create_url", true}};
    // OpenSSL's default trust lookup reads this variable, which makes the test CA trusted; it is
    // set before the client exists and removed after the request so that it does not leak into
    // other tests.
    setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
    auto req = std::make_shared<Brakmont::Kirnet::httpRequestT>();
    req->host = "127.0.0.1";
    req->port = port;
    req->method = "POST";
    req->uri = "/v1/paas/bridgeline/device/get_live_url";
    req->header->add("Authorization", "Bearer " + tolm_make_interface_token_with(0, "tls-iface", 60, "urlsmith"));
    req->header->add("Content-Type", "application/json");
    req->body = body.dump();
    auto resp = std::make_shared<Brakmont::Kirnet::httpResponseT>();
    Brakmont::Kirnet::CHttpsClient client;
    ASSERT_EQ(client.doRequest(req, resp), 0);
    EXPECT_EQ(resp->statusCode, 200) << resp->body;
    nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
    EXPECT_EQ(j["data"].value("url", ""), "tolm://203.0.113.5:9100/live/cam-tls?token=" + token);
    unsetenv("SSL_CERT_FILE");

    // Plain HTTP on the TLS port gets no answer of the API.
    httplib::Client plain("127.0.0.1", port);
    plain.set_read_timeout(5, 0);
    auto r = plain.Post("/v1/paas/bridgeline/device/get_live_url", body.dump(), "application/json");
    // Both a dropped connection and an error status count as not served, since a TLS server may
    // end a plain request either way.
    EXPECT_TRUE(!r || r->status != 200);
}

}  // namespace
