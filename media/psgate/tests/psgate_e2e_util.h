// The pieces of a psgate end-to-end test: the real psgate program with its
// secrets opened by the real key agent, the unitdesk stand-in that starts a
// simulated camera towards the port psgate names, and Tolm clients.
//
// Threads: everything belongs to the test's thread; the unitdesk callbacks
// run on its server threads and only start cameras (under a lock).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jwt_helper.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

namespace psgate_e2e {

using namespace qorv::test;

constexpr const char *kStreamSecret = "psgate-e2e-stream-secret-0123456789";
constexpr const char *kDevice = "34020000001320000001";

inline std::string psgate_binary() { return binary_dir() + "/media/psgate/server/psgate"; }

inline bool poll_until(const std::function<bool()> &pred, int ms, ChildProcess *child = nullptr)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (child) child->pump(0);
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A play token as the platform hands them out (JWT under the stream secret).
inline std::string play_token(const std::string &mode, int channel = 1, const std::string &link = "link-1")
{
    long long exp = (long long)time(nullptr) + 600;
    std::string grants = "{\"device_id\":\"" + std::string(kDevice) + "\",\"channel_id\":" + std::to_string(channel) +
                         ",\"stream_type\":0,\"play_mode\":\"" + mode + "\",\"link_key\":\"" + link +
                         "\",\"start_time\":\"20260101100000\",\"end_time\":\"20260101100500\",\"expire_time\":" +
                         std::to_string(exp) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), kStreamSecret, (int)strlen(kStreamSecret));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// An even range of media ports, free for UDP and TCP and claimed for this
// test program (psgate binds its ports only when it borrows one).
inline int media_port_base(int count) { return free_port_range(count, 2); }

// psgate with the unitdesk stand-in and the key agent.
class PsgateRig {
public:
    std::unique_ptr<KeldAgentProcess> agent;
    FakeUnitdesk unitdesk;
    TempDir dir{"psgate_e2e"};
    std::unique_ptr<ChildProcess> psgate;
    int tolm_port = 0;
    int http_port = 0;
    int port_base = 0;
    std::string extra_yaml;  // appended to the configuration

    // The cameras started on "play_start", towards the announced port.
    std::mutex cam_lock;
    std::vector<std::unique_ptr<PsCameraSender>> cameras;
    PsCameraOptions cam_opt;
    PsSenderOptions send_opt;
    std::vector<MediaFrame> frames;

    // The key agent alone (to encrypt fields for extra_yaml before start).
    int start_agent()
    {
        if (agent) return 0;
        agent = std::make_unique<KeldAgentProcess>();
        return agent->start();
    }

    int start()
    {
        if (start_agent() != 0) return -1;
        if (unitdesk.start() != 0) return -1;
        unitdesk.set_bearer_secret(kStreamSecret);  // the interface secret defaults to it
        unitdesk.on("play_start", [this](const UnitdeskRequest &) {
            auto addr = unitdesk.last("set_realtime_addr");
            std::lock_guard<std::mutex> g(cam_lock);
            PsSenderOptions so = send_opt;
            so.port = addr.param.value("server_port", 0);
            auto cam = std::make_unique<PsCameraSender>(cam_opt, so, frames);
            if (cam->start() == 0) cameras.push_back(std::move(cam));
        });
        tolm_port = free_tcp_port();
        http_port = free_tcp_port();
        port_base = media_port_base(40);
        if (port_base < 0) return -1;
        std::string yaml =
            "configuration_center: local\n"
            "unix:\n  addr: " + agent->socket_path() + "\n"
            "log:\n  level: error\n  mode: console\n"
            "elb:\n  addr: http://127.0.0.1:" + std::to_string(unitdesk.port()) + "\n"
            "idc_agent:\n  idc_agent_ip: 127.0.0.1\n  idc_agent_port: \"" + std::to_string(unitdesk.port()) + "\"\n"
            "jwt:\n  secret: " + agent->encrypt_field(kStreamSecret) + "\n"
            "psgate:\n  check_ssrc: \"on\"\n  jwt_timeout: 120\n"
            "http:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n"
            "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
            std::to_string(free_tcp_port()) + "\n"
            "modules:\n  tolm:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_ip: \"127.0.0.1\"\n"
            "    listen: " + std::to_string(tolm_port) + "\n"
            "  sip:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_start: " + std::to_string(port_base) +
            "\n    listen_end: " + std::to_string(port_base + 40) + "\n" + extra_yaml;
        if (!write_file(dir.file("psgate.yaml"), yaml)) return -1;
        return launch();
    }

    // Starts (or starts again) the program with the written configuration.
    int launch()
    {
        if (psgate) {
            psgate->signal(SIGKILL);
            psgate->wait_exit(5000);
        }
        psgate = std::make_unique<ChildProcess>(
            std::vector<std::string>{psgate_binary(), "-c", dir.file("psgate.yaml")}, dir.path());
        // Ready once the Tolm listener accepts.
        bool up = poll_until(
            [&] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons((uint16_t)tolm_port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
                close(fd);
                return ok;
            },
            20000, psgate.get());
        return up ? 0 : -1;
    }

    size_t camera_count()
    {
        std::lock_guard<std::mutex> g(cam_lock);
        return cameras.size();
    }

    void stop_cameras()
    {
        std::lock_guard<std::mutex> g(cam_lock);
        for (auto &c : cameras) c->stop();
    }

    ~PsgateRig()
    {
        stop_cameras();
        if (psgate) {
            psgate->signal(SIGKILL);
            psgate->wait_exit(5000);
        }
        unitdesk.stop();
    }
};

}  // namespace psgate_e2e
