// amqp_watch: prints what a RabbitMQ exchange carries, one line per message
// ("MSG <routing key> <body>"), until SIGTERM or SIGINT.  The demo's check
// watches the alarms alertdesk publishes with it.
//
//   amqp_watch -port N -user U -password-file F -exchange E -type T -key K -queue Q
//
// The queue (durable, emptied at the start) is bound to the exchange, which
// is declared durable as the services declare theirs.  The password is read
// from a file, never taken from the command line.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/amqp_test_client.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: amqp_watch -port N -user U -password-file F -exchange E -type T -key K -queue Q\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string user, password_file, exchange, type = "topic", key = "#", queue;
    int port = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "-port") port = std::atoi(v.c_str());
        else if (a == "-user") user = v;
        else if (a == "-password-file") password_file = v;
        else if (a == "-exchange") exchange = v;
        else if (a == "-type") type = v;
        else if (a == "-key") key = v;
        else if (a == "-queue") queue = v;
        else return usage();
    }
    if (port <= 0 || user.empty() || password_file.empty() || exchange.empty() || queue.empty()) return usage();
    std::ifstream pf(password_file);
    std::string password;
    if (!pf || !std::getline(pf, password)) {
        std::fprintf(stderr, "amqp_watch: no password in %s\n", password_file.c_str());
        return 1;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    qorv::test::AmqpTestClient c;
    if (!c.open("127.0.0.1", port, user, password) || !c.exchange(exchange, type) || !c.queue(queue, exchange, key)) {
        std::fprintf(stderr, "amqp_watch: cannot watch %s on port %d\n", exchange.c_str(), port);
        return 1;
    }
    std::printf("WATCHING %s %s\n", exchange.c_str(), key.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        auto got = c.get(queue, std::chrono::milliseconds(500));
        if (!got) continue;
        std::printf("MSG %s %s\n", got->routing_key.c_str(), got->body.c_str());
        std::fflush(stdout);
    }
    return 0;
}
