// Hostile bytes into a running client session's message loop (handshake
// state and running state), split at a position the input chooses.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "ps_source.h"
#include "tolm_conn_tolm.h"

namespace {

// Turns each fuzz input into traffic for a fresh session, given to its parser in two parts. Byte 0
// picks the state, byte 1 the cut, and the rest is the traffic. Server and hub live on between
// runs, so the old session must leave the hub before it is freed.
struct Rig {
    TolmConfig config;
    ::TolmServer server{config};
    psgate::PsgateSource source{"vod", "FUZZ_1_s", nullptr};
    std::unique_ptr<psgate::TolmConnTolm> conn;
    int peer = -1;
    int uses = 0;

    void fresh(bool running)
    {
        if (conn) {
            source.del_tolm_client_conn(conn.get());
            conn.reset();
        }
        if (peer >= 0) close(peer);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        conn = std::make_unique<psgate::TolmConnTolm>(sv[0], 1, &server);
        if (running) conn->set_running_for_test("vod", 1, &source);
        uses = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig rig;
    if (size < 2) return 0;
    const bool running = data[0] & 1;
    size_t split = data[1] % (size - 1) + 1;
    rig.fresh(running);
    // The cut counts from the start of the input: size 10 and byte 1 of 20 give 20 % 9 + 1 = 3, so
    // one byte, then seven. Cut 1 is raised to 2.
    std::vector<char> a(data + 2, data + (split < 2 ? 2 : split));
    std::vector<char> b(data + (split < 2 ? 2 : split), data + size);
    int r = rig.conn->parse_message(a.data(), (int)a.size());
    if (r >= 0 && rig.conn->get_fd() >= 0) rig.conn->parse_message(b.data(), (int)b.size());
    return 0;
}
