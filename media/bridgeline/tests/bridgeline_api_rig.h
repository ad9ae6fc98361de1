// bridgeline's media server with the inner API over its own play-token
// store, started as the program starts them (the server's loop on a thread
// of its own, the API handing each post to the server thread), built with
// the configuration object the test loaded, as the program builds them.
// The Tolm listener is on a free loopback port.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bridge_server.h"
#include "bridgeline_config.h"
#include "bridgeline_shell.h"
#include "config/tolm_config.h"
#include "tests/support/test_env.h"

namespace bltest {

class ApiRig {
public:
    explicit ApiRig(Brakmont::OvqConfig &config) : m_config(config), m_shell(config) {}
    ~ApiRig()
    {
        m_shell.Stop();
        if (m_server) {
            m_server->set_stop();
            m_server->cancel_server_calls();
        }
        if (m_loop.joinable()) m_loop.join();
    }

    // 0 when the server and the API serve.
    int start()
    {
        Brakmont::BridgeServerSettings s;
        s.addrs = {"127.0.0.1"};
        s.ports = {(uint16_t)qorv::test::free_tcp_port()};
        s.short_tokens = m_config.IsEnableUrlShortToken();
        m_server = std::make_unique<Brakmont::BridgeMediaServer>(m_config, std::move(s));
        if (m_server->start() != 0) return -1;
        m_loop = std::thread([srv = m_server.get()] { srv->run(); });
        Brakmont::BridgeMediaServer *srv = m_server.get();
        return m_shell.StartApi(
            [srv](const std::string &description, const std::string &secret) { return srv->add_url_token(description, secret); });
    }

    // What the server's store answers for `token`, asked on the server
    // thread: 1 admitted (`out` filled), 0 wait, -1 refused; -2 when the
    // server thread did not take the call.
    int verify(const std::string &device, const std::string &token, const std::string &secret, TokenParam &out)
    {
        auto result = std::make_shared<int>(-2);
        auto param = std::make_shared<TokenParam>();
        Brakmont::BridgeMediaServer *srv = m_server.get();
        ServerCalls::Outcome r = srv->call_on_server_thread(
            [srv, result, param, device, token, secret] {
                *result = srv->get_token_manager()->VerifyToken(device, token, secret, *param);
            },
            10000);
        if (r != ServerCalls::Outcome::done) return -2;
        out = *param;
        return *result;
    }

private:
    Brakmont::OvqConfig &m_config;
    std::unique_ptr<Brakmont::BridgeMediaServer> m_server;
    std::thread m_loop;
    Brakmont::ShellServices m_shell;
};

}  // namespace bltest
