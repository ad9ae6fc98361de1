// Debian's sipp (package sip-tester) as a test peer: a SIP camera, a
// platform or a load client playing an XML scenario, started through the
// one child-process helper (no descriptors inherited, dies with the test).
//
// Every sipp gets a local SIP port and a control port free for UDP and TCP
// when asked (sipp's fixed control port 8888 would make parallel tests
// collide), runs in `dir` when given (its trace files land there) and writes
// its output to "<dir>/sipp.out" (or nowhere without a dir).
//
// Threads: a SippProcess belongs to the thread that made it (see
// child_process.h).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace qorv::test {

struct SippOptions {
    std::string remote;         // "host:port" sipp sends to; empty for a pure answerer
    std::string scenario;       // -sf
    std::string out_of_call;    // -oocsf: answers to requests outside the scenario's calls
    std::string transport = "udp";  // "udp" or "tcp"
    int local_port = 0;             // -p; 0: a free one
    std::string service;            // -s
    std::string auth_user;          // -au
    std::string auth_password;      // -ap
    std::vector<std::pair<std::string, std::string>> keys;  // -key name value
    int calls = 1;                                          // -m
    std::string timeout = "30s";                            // -timeout, with -timeout_error
    bool trace = false;  // -trace_err and -trace_logs (files in `dir`)
    std::string dir;     // working folder and output; empty: the test's folder, output dropped
    std::vector<std::string> extra;  // more arguments, appended
};

// A port of 127.0.0.1 free for both UDP and TCP, claimed for this process
// as free_tcp_port() claims its ports (test_env.h).
int free_udp_tcp_port();

class SippProcess {
public:
    explicit SippProcess(SippOptions options);
    SippProcess(const SippProcess &) = delete;
    SippProcess &operator=(const SippProcess &) = delete;

    bool started() const { return m_child && m_child->started(); }
    int local_port() const { return m_port; }
    // The exit status (0: the scenario passed), -1000 when it runs on
    // after `ms`.
    int wait_exit(int ms = 60000) { return m_child->wait_exit(ms); }
    bool running() { return m_child->running(); }
    int stop(int grace_ms = 3000) { return m_child->stop(grace_ms); }
    // True once sipp holds its local port (it is ready to answer); false
    // when it ended first or `ms` passed.
    bool wait_listening(int ms = 10000);
    // sipp's output and, with trace, its error and message logs.
    std::string output() const;
    ChildProcess &child() { return *m_child; }
    // The command line (for a failure's message).
    const std::vector<std::string> &args() const { return m_args; }

private:
    SippOptions m_opt;
    int m_port = 0;
    std::vector<std::string> m_args;
    std::unique_ptr<ChildProcess> m_child;
};

}  // namespace qorv::test
