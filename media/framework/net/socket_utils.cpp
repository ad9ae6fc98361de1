/*
 * Wraps the clock, fcntl and getpeername calls and adds a few text and number helpers. Both peer
 * getters go through peer_v4, so they fail on the same sockets.
 */
#include "net/socket_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cmath>

#include "securec.h"

int64_t get_system_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 5 s and 1999999 ns give 5001.
    return (int64_t)ts.tv_sec * 1000 + (int64_t)ts.tv_nsec / 1000000;
}

void set_socket_noblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

namespace {
bool peer_v4(int fd, struct sockaddr_in *out)
{
    struct sockaddr_storage ss;
    memset_s(&ss, sizeof(ss), 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    if (getpeername(fd, (struct sockaddr *)&ss, &len) != 0) return false;
    // The storage can hold other address families, so the family is checked before the bytes are
    // taken as a sockaddr_in. An AF_INET6 socket, even with an IPv4-mapped peer, ends here and
    // yields "" or 0 in the getters.
    if (ss.ss_family != AF_INET) return false;
    memcpy_s(out, sizeof(*out), &ss, sizeof(*out));
    return true;
}
}  // namespace

std::string tarnel_get_peer_ip(int fd)
{
    struct sockaddr_in sin;
    if (!peer_v4(fd, &sin)) return std::string();
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf)) == nullptr) return std::string();
    return std::string(buf);
}

uint16_t get_peer_port_by(int fd)
{
    struct sockaddr_in sin;
    if (!peer_v4(fd, &sin)) return 0;
    return ntohs(sin.sin_port);
}

std::string mask_ip(const std::string &ip, int port)
{
    char buf[32];
    int n = snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%05d", port);
    std::string out(buf, n > 0 ? (size_t)n : 0);
    for (char c : ip) {
        if (c != '.') out.push_back(c);
    }
    // Five port digits and at most twelve address digits make 17, so a dotted IPv4 address with a
    // valid port is not cut.
    if (out.size() > 19) out.resize(19);
    return out;
}

bool str_2_upper(const char *src, int len, char *dst, int *dst_cap)
{
    if (src == nullptr || dst == nullptr || dst_cap == nullptr) return false;
    if (len <= 0 || *dst_cap <= 0 || *dst_cap < len) return false;
    for (int i = 0; i < len; ++i) {
        char c = src[i];
        dst[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    *dst_cap = len;
    return true;
}

bool double_equal(double a, double b) { return std::fabs(a - b) < 1e-8; }
