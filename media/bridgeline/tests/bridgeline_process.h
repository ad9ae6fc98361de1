// The real bridgeline program for tests that run it beside other programs:
// its configuration written into a temp folder (one Tolm listener, the inner
// API, unitdesk at the test's address, secrets opened by the given key
// agent), started and waited for on its readiness socket, stopped with
// SIGTERM at the end.  An agent API port of 0 sends the registration
// nowhere (a free port where nothing listens).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"

#ifndef BRIDGELINE_BINARY
#error "BRIDGELINE_BINARY must name the bridgeline program"
#endif

namespace bltest {

struct BridgelineProcess {
    std::string stream_secret;
    std::string interface_secret;
    std::string idc_id = "CENTER";
    int unitdesk_port = 0;
    int agent_api_port = 0;

    qorv::test::TempDir dir{"qorv-blproc"};
    int http_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    std::unique_ptr<qorv::test::ChildProcess> proc;

    std::string log() const { return qorv::test::read_file(dir.file("bridgeline.out")); }
    std::string inner() const { return "127.0.0.1:" + std::to_string(tolm_port); }

    bool start(qorv::test::KeldAgentProcess &agent)
    {
        auto enc = [&](const std::string &s) { return "\"" + agent.encrypt_field(s) + "\""; };
        const int agentPort = agent_api_port > 0 ? agent_api_port : qorv::test::free_tcp_port();
        std::string y = "configuration_center: local\nenable_url_short_token: \"false\"\n";
        y += "unix:\n  addr: " + agent.socket_path() + "\n";
        y += "log:\n  level: info\n  path: " + dir.file("logs") + "\n  filename: bridgeline\n";
        y += "host:\n  service_name: bridgeline\n  idc_id: " + idc_id + "\n  jwt_timeout: 60\n";
        y += "paas_elb_addr: http://127.0.0.1:" + std::to_string(unitdesk_port) + "\n";
        y += "jwt_stream:\n  cur_passwd: " + enc(stream_secret) + "\n";
        y += "jwt_interface:\n  cur_passwd: " + enc(interface_secret) + "\n";
        y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " + std::to_string(agentPort) +
             "\n";
        y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n";
        y += "tolm_server:\n  - listen_addr: 127.0.0.1\n    wan_addr: 127.0.0.1\n    lan_addr: 127.0.0.1\n    port: " +
             std::to_string(tolm_port) + "\n";
        y += "access_service:\n  - nvxpro_access:\n      listen_start: 32000\n      listen_end: 32100\n";
        if (!qorv::test::write_file(dir.file("bl.yaml"), y)) return false;
        qorv::test::ChildOptions o;
        o.output = qorv::test::ChildOptions::Output::File;
        o.output_file = dir.file("bridgeline.out");
        o.cwd = dir.path();
        qorv::test::ReadySignal ready;
        o.env.push_back(ready.env());
        proc = std::make_unique<qorv::test::ChildProcess>(
            std::vector<std::string>{BRIDGELINE_BINARY, "-c", dir.file("bl.yaml")}, o);
        return ready.wait(*proc, 60000) == qorv::test::StartWait::Ready;
    }
    ~BridgelineProcess()
    {
        if (proc) proc->stop(10000);
    }
};

}  // namespace bltest
