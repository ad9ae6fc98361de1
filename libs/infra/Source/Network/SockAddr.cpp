/*
 * Keeps one IPv4 or IPv6 endpoint in two forms, as address text plus port and as a filled socket
 * structure, so it can be printed or handed to socket calls. Both setAddr overloads lead to setIp,
 * which parses the text and selects the family, and then to setPort, which updates the structure
 * of that family. The type tag says which of the two structures is in use, and the getters branch
 * on it. Ports are held in host order in m_port and in network order inside the structures.
 */
#include "infra/Network/SockAddr.h"

#include <arpa/inet.h>
#include <assert.h>
#include <string.h>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

CSockAddr::CSockAddr() : m_type(SOCKADDR_UNSET), m_port(0)
{
    memset(m_ip, 0, sizeof m_ip);
    memset(&m_v4, 0, sizeof m_v4);
    memset(&m_v6, 0, sizeof m_v6);
}

// A constructor has no result to return, so a text that does not parse leaves the object unset;
// callers can tell through isValid().
CSockAddr::CSockAddr(const char *ip, uint16_t port) : CSockAddr() { setAddr(ip, port); }

int CSockAddr::setAddr(const char *ip, uint16_t port)
{
    if (setIp(ip) != 0) {
        INFRA_LOG_ERROR << "CSockAddr setAddr Failed";
        return -1;
    }
    setPort(port);
    return 0;
}

int CSockAddr::setAddr(const struct sockaddr *addr)
{
    if (!addr) {
        INFRA_LOG_ERROR << "CSockAddr setAddr Failed, Invalid Param!";
        return -1;
    }
    // INET6_ADDRSTRLEN is the larger of the two text limits, so the buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr->sa_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        // setAddr expects host order. Without ntohs, port 80 would be read as 20480 on a
        // little-endian machine.
        int r = setAddr(text, ntohs(in->sin_port));
        return r;
    }
    if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        int r = setAddr(text, ntohs(in6->sin6_port));
        // The scope id is not part of the address text, and setIp rebuilds m_v6 from zero, so it
        // has to be copied after setAddr. Link-local addresses need it to name the interface.
        m_v6.sin6_scope_id = in6->sin6_scope_id;
        return r;
    }
    INFRA_LOG_ERROR << "CSockAddr setAddr Failed, Unknown Sin_Family:" << static_cast<int>(addr->sa_family);
    return -1;
}

int CSockAddr::setIp(const char *ip)
{
    if (!ip) {
        INFRA_LOG_ERROR << "CSockAddr SetIp Failed, Invalid Param!";
        return -1;
    }
    // Works on a bounded local copy. Valid address text is far shorter than 63 characters, so a
    // text cut here fails to parse.
    char text[64];
    size_t n = strnlen(ip, sizeof text - 1);
    memcpy(text, ip, n);
    text[n] = '\0';
    // A colon occurs in every IPv6 text and in no dotted IPv4 text, so it decides the family.
    if (strchr(text, ':')) {
        struct sockaddr_in6 v6;
        memset(&v6, 0, sizeof v6);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(m_port);
        if (inet_pton(AF_INET6, text, &v6.sin6_addr) != 1) {
            INFRA_LOG_ERROR << "CSockAddr SetIP Failed, inet_pton Failed:" << text;
            return -1;
        }
        // Members change only after parsing succeeded, so a failed call keeps the previous
        // address.
        m_v6 = v6;
        m_type = SOCKADDR_IPV6;
    } else {
        // Only a real dotted address: a text that is none must not turn
        // into the broadcast address.
        struct sockaddr_in v4;
        memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(m_port);
        if (inet_pton(AF_INET, text, &v4.sin_addr) != 1) {
            INFRA_LOG_ERROR << "CSockAddr SetIP Failed, inet_pton Failed:" << text;
            return -1;
        }
        m_v4 = v4;
        m_type = SOCKADDR_IPV4;
    }
    memcpy(m_ip, text, n + 1);
    return 0;
}

// May be called before an address is set: the port then waits in m_port, and setIp copies it into
// the structure it builds.
void CSockAddr::setPort(uint16_t port)
{
    m_port = port;
    if (m_type == SOCKADDR_IPV4) m_v4.sin_port = htons(port);
    else if (m_type == SOCKADDR_IPV6) m_v6.sin6_port = htons(port);
}

std::string CSockAddr::getIp() const
{
    if (m_type == SOCKADDR_UNSET) {
        INFRA_LOG_ERROR << "CSockAddr getIpStr Failed, Invalid Param!";
        return std::string();
    }
    return m_ip;
}

uint16_t CSockAddr::getPort() const
{
    // Port 0 counts as invalid, so 0 is returned both for an unset address and for one without a
    // port. getIp() checks the type alone and still works without a port.
    if (!isValid()) {
        INFRA_LOG_WARN << "CSockAddr getPort Failed, Invalid SockAddr";
        return 0;
    }
    return m_port;
}

int CSockAddr::getAddrLen() const
{
    if (m_type == SOCKADDR_IPV4) return static_cast<int>(sizeof m_v4);
    if (m_type == SOCKADDR_IPV6) return static_cast<int>(sizeof m_v6);
    return 0;
}

struct sockaddr *CSockAddr::getAddr(struct sockaddr *addr, int len) const
{
    if (!addr) {
        INFRA_LOG_ERROR << "CSockAddr getAddr Invalid Param!";
        return nullptr;
    }
    if (m_type == SOCKADDR_IPV4) {
        // The length must match the structure exactly; a larger buffer size such as
        // sizeof(sockaddr_storage) is refused too. With NDEBUG the assert vanishes and the test
        // below returns null instead.
        assert(len == static_cast<int>(sizeof m_v4));
        if (len != static_cast<int>(sizeof m_v4)) return nullptr;
        memcpy(addr, &m_v4, sizeof m_v4);
        return addr;
    }
    if (m_type == SOCKADDR_IPV6) {
        assert(len == static_cast<int>(sizeof m_v6));
        if (len != static_cast<int>(sizeof m_v6)) return nullptr;
        memcpy(addr, &m_v6, sizeof m_v6);
        return addr;
    }
    INFRA_LOG_ERROR << "CSockAddr getAddr Unknown Type:!" << m_type;
    return nullptr;
}

bool CSockAddr::isValid() const { return (m_type == SOCKADDR_IPV4 || m_type == SOCKADDR_IPV6) && m_port != 0 && m_ip[0]; }

bool CSockAddr::operator==(const CSockAddr &o) const
{
    if (!isValid() || !o.isValid()) {
        INFRA_LOG_ERROR << "CSockAddr Invalid Addr!";
        return false;
    }
    if (m_type != o.m_type) return false;
    if (m_type == SOCKADDR_IPV4) return strcmp(m_ip, o.m_ip) == 0 && m_port == o.m_port;
    // One IPv6 address has several spellings, such as "::1" and "0:0:0:0:0:0:0:1", so the parsed
    // bytes are compared and not the text.
    struct in6_addr a, b;
    if (inet_pton(AF_INET6, m_ip, &a) != 1 || inet_pton(AF_INET6, o.m_ip, &b) != 1) return false;
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace Infra
}  // namespace Brakmont
