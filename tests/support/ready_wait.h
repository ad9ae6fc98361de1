// The test side of the servers' one readiness signal (ready/ready_signal.h):
// a datagram socket in a private folder whose path the server is given in
// QORV_READY_SOCKET; the test waits on it instead of on the server's own
// log lines or on polling its ports.
//
//     ReadySignal ready;
//     ChildOptions o;
//     o.env.push_back(ready.env());
//     ChildProcess server({SERVER_BINARY, "-c", config}, o);
//     ASSERT_EQ(ready.wait(server), StartWait::Ready);
//     int rtmp = ready.port("rtmp");
//
// Threads: owned by the test thread that made it.
#pragma once

#include <string>
#include <utility>

#include "tests/support/child_process.h"

namespace qorv::test {

class ReadySignal {
public:
    ReadySignal();
    ~ReadySignal();
    ReadySignal(const ReadySignal &) = delete;
    ReadySignal &operator=(const ReadySignal &) = delete;

    // False when the socket could not be made (wait then never succeeds).
    bool ok() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    // The variable to set in the server's environment.
    std::pair<std::string, std::string> env() const;
    // Waits for the signal while the child runs: Ready, Ended (the child
    // ended first) or TimedOut after limit_ms.
    StartWait wait(ChildProcess &child, int limit_ms = kServerStartLimitMs);
    // The signal's text ("" before it came), and the port of one kind
    // ("rtmp", "http", ...) it names, or -1.
    const std::string &message() const { return m_message; }
    int port(const std::string &kind) const;

private:
    int m_fd = -1;
    std::string m_dir;
    std::string m_path;
    std::string m_message;
};

}  // namespace qorv::test
