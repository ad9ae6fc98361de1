// The real playhub in front of a bridgeline session server of the test: its
// stream secret opened by the real key agent, its RTMP and RTSP player
// listeners on free ports, and Debian's ffprobe reading a play URL from it
// while the test's thread keeps playhub's output drained.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

namespace bltest {

struct Playhub {
    qorv::test::KeldAgentProcess agent;
    qorv::test::TempDir dir{"bl-playhub"};
    int rtmp_port = qorv::test::free_tcp_port();
    int rtsp_port = qorv::test::free_tcp_port();
    std::unique_ptr<qorv::test::ChildProcess> proc;

    // Starts playhub with `stream_secret`; true once its RTMP listener
    // answers a connect.
    bool start(const std::string &stream_secret)
    {
        if (agent.start() != 0) return false;
        std::string y = "enable_url_short_token: false\nconfiguration_center: local\n"
                        "playhub:\n  region: test\n  jwt_timeout: 120\n  thread_pool_size: 2\n"
                        "unix:\n  addr: " + agent.socket_path() + "\n"
                        "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(qorv::test::free_tcp_port()) + "\n"
                        "log:\n  level: error\n  mode: console\n"
                        "modules:\n  rtmp:\n    listen: " + std::to_string(rtmp_port) +
                        "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n"
                        "  rtsp:\n    listen: " + std::to_string(rtsp_port) +
                        "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n"
                        "jwt_stream:\n  cur_passwd: \"" + agent.encrypt_field(stream_secret) + "\"\n";
        if (!qorv::test::write_file(dir.file("playhub.yaml"), y)) return false;
        proc = std::make_unique<qorv::test::ChildProcess>(
            std::vector<std::string>{PLAYHUB_BINARY, "-c", dir.file("playhub.yaml")}, dir.path());
        for (int i = 0; i < 200; ++i) {
            proc->pump(100);
            int fd = qorv::test::tolm_test_connect("127.0.0.1", (uint16_t)rtmp_port, 200);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        return false;
    }

    // ffprobe's JSON of `url` (with `options`, each ending in a blank);
    // its exit status goes to `rc` ("0\n" on success), its complaints to
    // `errors`.
    std::string probe(const std::string &name, const std::string &url, const std::string &options, std::string *rc,
                      std::string *errors)
    {
        const std::string base = dir.file("probe-" + name);
        const std::string cmd = "timeout 60 ffprobe -v error " + options + "-show_streams -of json \"" + url + "\" > " +
                                base + ".json 2>" + base + ".err; echo $? > " + base + ".rc";
        std::thread run([&] { qorv::test::run_command(cmd); });
        // Ends with ffprobe (at most its 60 s time-out).
        while (qorv::test::read_file(base + ".rc").empty()) proc->pump(100);
        run.join();
        *rc = qorv::test::read_file(base + ".rc");
        *errors = qorv::test::read_file(base + ".err");
        return qorv::test::read_file(base + ".json");
    }
};

}  // namespace bltest
