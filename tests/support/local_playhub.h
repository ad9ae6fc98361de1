// A local-mode playhub of a media server's end-to-end test: its file
// written in the test's folder (the key agent's socket, the stream and
// interface secrets as the agent's encrypted fields, its HTTP, RTMP and
// RTSP listeners on the given ports, its logs under phlogs/), started in
// that folder and waited for until its RTMP and RTSP listeners accept.
//
// The including test names the program with PLAYHUB_BINARY (the
// qorv_test_programs helper defines it).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

namespace qorv::test {

// Whether something on 127.0.0.1 accepts a TCP connection on `port` now.
inline bool accepts_tcp(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    const bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// The last `n` characters of a program's output (all of a shorter one).
inline std::string text_tail(const std::string &text, size_t n)
{
    return text.size() > n ? text.substr(text.size() - n) : text;
}

struct LocalPlayhubPorts {
    int http = 0;
    int rtmp = 0;
    int rtsp = 0;
};

// Starts playhub in `dir` into `out`; fails the case unless both player
// listeners accept within 30 s (the end of its output in the message).
inline void start_local_playhub(std::unique_ptr<ChildProcess> &out, const TempDir &dir,
                                const LocalPlayhubPorts &ports, const std::string &agent_socket,
                                const std::string &stream_field, const std::string &iface_field)
{
    std::string y = "enable_url_short_token: false\n"
                    "configuration_center: local\n"
                    "playhub:\n  region: test\n  jwt_timeout: 120\n  thread_pool_size: 2\n";
    y += "unix:\n  addr: " + agent_socket + "\n";
    y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(ports.http) + "\n  token_timeout: 120\n";
    y += "log:\n  level: info\n  mode: console\n  path: " + dir.file("phlogs") + "\n";
    y += "modules:\n";
    y += "  rtmp:\n    listen: " + std::to_string(ports.rtmp) +
         "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
    y += "  rtsp:\n    listen: " + std::to_string(ports.rtsp) +
         "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
    y += "jwt_stream:\n  cur_passwd: \"" + stream_field + "\"\n";
    y += "jwt_interface:\n  cur_passwd: \"" + iface_field + "\"\n";
    ASSERT_TRUE(write_file(dir.file("playhub.yaml"), y));
    out = std::make_unique<ChildProcess>(std::vector<std::string>{PLAYHUB_BINARY, "-c", dir.file("playhub.yaml")},
                                         dir.path());
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        up = accepts_tcp(ports.rtmp) && accepts_tcp(ports.rtsp);
        if (!up) out->pump(50);
    }
    ASSERT_TRUE(up) << text_tail(out->out(), 3000);
}

}  // namespace qorv::test
