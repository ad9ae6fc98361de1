// A local-mode playhub of a test: its file written in the test's folder
// (the key agent's socket, the stream and interface secrets as the agent's
// encrypted fields, its HTTP, RTMP and RTSP listeners on the given or free
// ports, the keys and sections a test adds), started in that folder and
// waited for through its readiness signal, then both player listeners
// checked to accept.  The file's text also serves a test that loads it into
// its own process.
//
// A test that starts the program names it with PLAYHUB_BINARY (the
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
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"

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

// What the tests' playhubs differ by.
struct LocalPlayhubOptions {
    // The listeners; a 0 is given a free port when the file is written.
    int http_port = 0, rtmp_port = 0, rtsp_port = 0;
    // The key agent's socket ("": no unix section, a load that must fail).
    std::string agent_socket;
    // The stream and interface keys as the agent's encrypted fields ("":
    // no such section), and the stream key before it ("": none).
    std::string stream_field, iface_field, stream_old_field;
    bool short_tokens = false;
    int workers = 2;  // the worker threads
    // The RTMP and RTSP listeners (a test serving players in its own
    // process has none).
    bool players = true;
    std::string log_level = "info", log_mode = "console";
    std::string log_dir;  // "": the program's default
    // The addresses each player listener binds (comma-separated).
    std::string rtmp_listening = "127.0.0.1", rtsp_listening = "127.0.0.1";
    // More lines of the playhub section ("  key: value\n" each) and more
    // top-level sections (redis_address, vodserve, ...), as YAML text.
    std::string hub_keys, sections;
    // "": the output goes to a pipe the test reads (pump); else to this file.
    std::string console;
    int limit_ms = 30000;  // how long the start is waited for
};

// The file's text; ports left 0 are chosen here and written back.
inline std::string local_playhub_yaml(LocalPlayhubOptions &o)
{
    if (o.http_port == 0) o.http_port = free_tcp_port();
    if (o.players)
        for (int *port : {&o.rtmp_port, &o.rtsp_port})
            if (*port == 0) *port = free_tcp_port();
    std::string y = std::string("enable_url_short_token: ") + (o.short_tokens ? "true" : "false") +
                    "\nconfiguration_center: local\n"
                    "playhub:\n  region: test\n  jwt_timeout: 120\n  thread_pool_size: " +
                    std::to_string(o.workers) + "\n" + o.hub_keys;
    if (!o.agent_socket.empty()) y += "unix:\n  addr: " + o.agent_socket + "\n";
    y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(o.http_port) + "\n  token_timeout: 120\n";
    y += "log:\n  level: " + o.log_level + "\n  mode: " + o.log_mode + "\n";
    if (!o.log_dir.empty()) y += "  path: " + o.log_dir + "\n";
    if (o.players) {
        y += "modules:\n";
        y += "  rtmp:\n    listen: " + std::to_string(o.rtmp_port) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"" + o.rtmp_listening + "\"\n";
        y += "  rtsp:\n    listen: " + std::to_string(o.rtsp_port) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"" + o.rtsp_listening + "\"\n";
    }
    if (!o.stream_field.empty()) {
        y += "jwt_stream:\n  cur_passwd: \"" + o.stream_field + "\"\n";
        if (!o.stream_old_field.empty()) y += "  old_passwd: \"" + o.stream_old_field + "\"\n";
    }
    if (!o.iface_field.empty()) y += "jwt_interface:\n  cur_passwd: \"" + o.iface_field + "\"\n";
    return y + o.sections;
}

#ifdef PLAYHUB_BINARY
// Writes `dir`/playhub.yaml and starts playhub on it in `dir` into `out`
// (with `ready`'s variable when given), without waiting; false when the
// file could not be written.
inline bool launch_local_playhub(std::unique_ptr<ChildProcess> &out, const TempDir &dir, LocalPlayhubOptions &o,
                                 ReadySignal *ready = nullptr)
{
    if (!write_file(dir.file("playhub.yaml"), local_playhub_yaml(o))) return false;
    ChildOptions co;
    co.cwd = dir.path();
    if (!o.console.empty()) {
        co.output = ChildOptions::Output::File;
        co.output_file = o.console;
    }
    if (ready) co.env.push_back(ready->env());
    out = std::make_unique<ChildProcess>(std::vector<std::string>{PLAYHUB_BINARY, "-c", dir.file("playhub.yaml")},
                                         co);
    return true;
}

// The program's output so far (its pipe or its console file).
inline std::string local_playhub_output(ChildProcess &p, const LocalPlayhubOptions &o)
{
    return o.console.empty() ? p.out() : read_file(o.console);
}

// Starts playhub as launch_local_playhub does and waits until it signals
// that it serves and both player listeners accept: "" then, else what went
// wrong with the end of its output.  `ready` (when given) keeps the signal.
inline std::string start_local_playhub_error(std::unique_ptr<ChildProcess> &out, const TempDir &dir,
                                             LocalPlayhubOptions &o, ReadySignal *ready = nullptr)
{
    ReadySignal own;
    ReadySignal &signal = ready ? *ready : own;
    if (!launch_local_playhub(out, dir, o, &signal)) return "playhub.yaml not written";
    const StartWait w = signal.wait(*out, o.limit_ms);
    std::string what;
    if (w == StartWait::Ended)
        what = "playhub ended during its start";
    else if (w == StartWait::TimedOut)
        what = "playhub did not signal its start within " + std::to_string(o.limit_ms) + " ms";
    else if (!accepts_tcp(o.rtmp_port) || !accepts_tcp(o.rtsp_port))
        what = "playhub's player listeners do not accept";
    if (what.empty()) return "";
    return what + "\n" + text_tail(local_playhub_output(*out, o), 20000);
}

// The same as a fatal check of the case.
inline void start_local_playhub(std::unique_ptr<ChildProcess> &out, const TempDir &dir, LocalPlayhubOptions &o,
                                ReadySignal *ready = nullptr)
{
    const std::string error = start_local_playhub_error(out, dir, o, ready);
    ASSERT_TRUE(error.empty()) << error;
}
#endif  // PLAYHUB_BINARY

}  // namespace qorv::test
