// A real RabbitMQ broker for tests.
//
// start() runs `rabbitmq-server` as a node of its own ("test-<random>@localhost")
// on a free AMQP port and a free distribution port of 127.0.0.1, with its
// database, logs, configuration, plugin list and Erlang cookie in a private
// temporary folder (no plugins, so no management listener), and returns once
// the AMQP port answers the protocol header.  One user with a random
// password owns the virtual host "/".  The destructor stops the node and
// removes the folder.  The node dies with the test process if that one dies
// first (it is tied to the thread that called start()).
//
// The Erlang port mapper `epmd` is shared by every node on the host: it is
// started by the first node if needed and left running.
//
// A start takes 5 to 10 s, so share one broker per test program, and name
// the program in the WHOLE list of its qorv_add_tests (else CTest runs
// every test case in a process of its own, each starting a broker):
//
//     static qorv::test::RabbitMqServer *mq;   // SetUpTestSuite: new + start()
//     sender.Start(mq->amqp_uri());
//
// stop_app()/start_app() close and reopen the broker's listeners (every
// client connection is dropped) while the node keeps running, for tests of
// a broker that goes away and comes back; both take about a second.
//
// Threads: owned by the thread that made it; ctl() may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

class RabbitMqServer {
public:
    RabbitMqServer();
    ~RabbitMqServer();
    RabbitMqServer(const RabbitMqServer &) = delete;
    RabbitMqServer &operator=(const RabbitMqServer &) = delete;

    // 0 once the AMQP port answers; -1 when the node could not be started
    // (the reason and the node's log go to stderr).
    int start();
    // Stops the node (idempotent).
    void stop();
    bool running() const { return m_proc != nullptr; }

    // The broker application off (listeners closed, connections dropped)
    // and on again; 0 on success.  start_app() returns once the AMQP port
    // answers again.
    int stop_app();
    int start_app();

    const std::string &host() const { return m_host; }
    int port() const { return m_port; }
    const std::string &node_name() const { return m_node; }
    const std::string &user() const { return m_user; }
    const std::string &password() const { return m_password; }
    const std::string &dir() const;
    // "amqp://user:password@127.0.0.1:port/" (virtual host "/").
    std::string amqp_uri() const;

    // Before start(): a TLS listener too, on one free port of each of the
    // loopback `addresses`, serving this certificate and key (files); the
    // client's certificate is not asked for.
    void use_tls(const std::string &cert_file, const std::string &key_file, const std::vector<std::string> &addresses);
    int tls_port() const { return m_tls_port; }
    // "amqps://user:password@<host>:<tls port>/".
    std::string amqps_uri(const std::string &host) const;

    // Runs `rabbitmqctl -n <node> <args>` (args are passed to the shell as
    // they are); its exit status.  output receives its standard output.
    int ctl(const std::string &args, std::string *output = nullptr) const;

private:
    // 0: up; 1: the node ended while starting (try again with other ports
    // and another name); -1: it runs but never came up.
    int start_once();
    int ctl_retried(const std::string &args) const;
    bool amqp_answers() const;
    bool wait_amqp(int seconds) const;
    std::string env_prefix() const;

    std::string m_host = "127.0.0.1";
    std::string m_node;
    std::string m_user = "qorv";
    std::string m_password;
    int m_port = -1;
    int m_dist_port = -1;
    int m_tls_port = -1;
    std::string m_tls_cert, m_tls_key;
    std::vector<std::string> m_tls_addresses;
    std::unique_ptr<ChildProcess> m_proc;
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace qorv::test
