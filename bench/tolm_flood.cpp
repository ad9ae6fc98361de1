// A hostile Tolm viewer for the soak: it connects to a first-level transport
// (psgate, devgate) with a valid play token, completes the handshake, stops
// reading and sends heartbeats (0x0401, no payload) as fast as the socket
// takes them, for a while or until the server closes it.
//
//   tolm_flood -p PORT -s STREAM -t TOKEN [-H HOST] [-m MODE] [-seconds S]
//
// Prints one line "RESULT handshake=<0|-1|-2> pings=N closed_by_server=<yes|no>".
//
// Threads: the test client's reader (paused after the handshake) and main.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_options.h"
#include "tests/support/tolm_test_client.h"

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1", stream, token, mode = "live";
    int port = 0, seconds = 20;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "-p") port = atoi(v);
        else if (k == "-s") stream = v;
        else if (k == "-t") token = v;
        else if (k == "-H") host = v;
        else if (k == "-m") mode = v;
        else if (k == "-seconds") seconds = atoi(v);
        else return false;
        return true;
    });
    if (!parsed || port <= 0 || port > 65535 || stream.empty() || token.empty() || seconds < 1) {
        fprintf(stderr, "usage: tolm_flood -p PORT -s STREAM -t TOKEN [-H HOST] [-m MODE] [-seconds S]\n");
        return 2;
    }
    qorv::test::TolmTestClient client;
    if (client.connect(host, (uint16_t)port, 5000) != 0) {
        printf("RESULT handshake=-1 pings=0 closed_by_server=no\n");
        return 1;
    }
    int hs = client.handshake(mode, stream, token, 1, 5000);
    client.set_reading(false);
    const std::vector<uint8_t> ping = {0x00, 0x01, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> burst;
    for (int i = 0; i < 512; ++i) burst.insert(burst.end(), ping.begin(), ping.end());
    long long pings = 0;
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Non-blocking writes, so that a server which neither reads nor closes
    // cannot hold the flood past its time.
    const int fd = client.fd();
    size_t off = 0;
    while (hs == 0 && std::chrono::steady_clock::now() < end) {
        ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) {
            closed = true;
            break;
        }
        off += (size_t)n;
        pings += (long long)(off / ping.size()) - (long long)((off - (size_t)n) / ping.size());
        if (off == burst.size()) off = 0;
    }
    printf("RESULT handshake=%d pings=%lld closed_by_server=%s\n", hs, pings, closed ? "yes" : "no");
    client.close();
    return 0;
}
