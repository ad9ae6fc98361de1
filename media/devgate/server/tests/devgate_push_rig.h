// The real devgate program fed by an own device that pushes RTMP: devgate
// asks unitdesk to have the device push, and the unitdesk stand-in starts
// Debian's ffmpeg (a 320x240 test pattern in H.264 with a tone in AAC, at
// real time) towards the URL devgate names.  The push record urlsmith would
// have written is put in Redis first.  Player-facing servers' road tests
// pull the device's stream from the Tolm listener.
//
// Threads: everything belongs to the test's thread; the unitdesk callback
// runs on its server thread and only starts the pusher (under a lock).
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"

#ifndef DEVGATE_BINARY
#error "DEVGATE_BINARY must name the devgate program"
#endif

namespace devgate_e2e {

using namespace qorv::test;

class DevgatePushRig {
public:
    FakeUnitdesk unitdesk;
    TempDir dir{"devgate_push"};
    std::unique_ptr<ChildProcess> devgate;
    int http_port = 0, tolm_port = 0, rtmp_port = 0;
    int push_seconds = 120;  // how long the device pushes
    // More of libx264's options (e.g. "slices=4": a picture in four slices).
    std::string x264_params;

    // Starts devgate with its secrets under `agent` and `redis`, admitting
    // pushes of `device` (channel 0, main stream); ready once its Tolm
    // listener accepts.
    int start(KeldAgentProcess &agent, RedisServer &redis, const std::string &stream_secret,
              const std::string &interface_secret, const std::string &device)
    {
        if (unitdesk.start() != 0) return -1;
        unitdesk.on("set_realtime_addr", [this](const UnitdeskRequest &req) {
            start_pusher(req.param.value("rtmp_url", ""));
        });
        http_port = free_tcp_port();
        tolm_port = free_tcp_port();
        rtmp_port = free_tcp_port();
        const std::string y =
            "configuration_center: local\nenable_url_short_token: false\n"
            "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n  idc_id: CENTER\n"
            "log:\n  level: error\n  mode: console\n"
            "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
            std::to_string(tolm_port) + "\n  rtmp:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
            std::to_string(rtmp_port) + "\n"
            "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(http_port) + "\n"
            "unix:\n  addr: " + agent.socket_path() + "\n"
            "unitdesk:\n  ip: 127.0.0.1\n  port: " + std::to_string(unitdesk.port()) + "\n"
            "mix_business:\n  http_server_ip: 127.0.0.1\n  http_server_port: 1\n"
            "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n"
            "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(interface_secret) + "\"\n"
            "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n";
        if (!write_file(dir.file("devgate.yaml"), y)) return -1;
        if (!redis.set("PAAS:RTMP_PUSH:" + device + "_000_00", "{}")) return -1;
        ChildOptions o;
        o.output = ChildOptions::Output::File;
        o.output_file = dir.file("devgate.out");
        o.cwd = dir.path();
        qorv::test::ReadySignal ready;
        o.env.push_back(ready.env());
        devgate = std::make_unique<ChildProcess>(std::vector<std::string>{DEVGATE_BINARY, "-c", dir.file("devgate.yaml")}, o);
        return ready.wait(*devgate) == qorv::test::StartWait::Ready ? 0 : -1;
    }

    std::string output() const { return read_file(dir.file("devgate.out")) + read_file(dir.file("pusher.out")); }

    bool pushing()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_pusher != nullptr;
    }

    ~DevgatePushRig()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_pusher) m_pusher->stop(2000);
        }
        if (devgate) devgate->stop(5000);
        unitdesk.stop();
    }

private:
    void start_pusher(const std::string &to)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_pusher || to.empty()) return;
        ChildOptions o;
        o.output = ChildOptions::Output::File;
        o.output_file = dir.file("pusher.out");
        std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                      "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=1000:sample_rate=44100", "-t", std::to_string(push_seconds),
                                      "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-tune", "zerolatency",
                                      "-g", "25", "-pix_fmt", "yuv420p"};
        if (!x264_params.empty()) argv.insert(argv.end(), {"-x264-params", x264_params});
        argv.insert(argv.end(), {"-c:a", "aac", "-ar", "44100", "-ac", "1", "-b:a", "64k", "-f", "flv", to});
        m_pusher = std::make_unique<ChildProcess>(argv, o);
    }

    std::mutex m_lock;
    std::unique_ptr<ChildProcess> m_pusher;
};

}  // namespace devgate_e2e
