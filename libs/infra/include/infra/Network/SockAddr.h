// An IPv4 or IPv6 address with its port, kept as text and as the socket
// address record of its family.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Brakmont {
namespace Infra {

class CSockAddr {
public:
    enum { SOCKADDR_UNSET = 0, SOCKADDR_IPV4 = 1, SOCKADDR_IPV6 = 2 };

    CSockAddr();
    CSockAddr(const char *ip, uint16_t port);
    CSockAddr(const CSockAddr &) = default;
    CSockAddr &operator=(const CSockAddr &) = default;

    // -1 for a text that is no IPv4 or IPv6 address (the address is then
    // left unset, so nothing is ever sent to a guessed address).
    int setAddr(const char *ip, uint16_t port);
    int setAddr(const struct sockaddr *addr);
    int setIp(const char *ip);
    void setPort(uint16_t port);

    std::string getIp() const;
    uint16_t getPort() const;
    int getType() const { return m_type; }
    int getAddrLen() const;
    // Copies the record of the address's family; len must be its size.
    struct sockaddr *getAddr(struct sockaddr *addr, int len) const;
    bool isValid() const;
    bool operator==(const CSockAddr &o) const;

private:
    int m_type;
    char m_ip[64];
    uint16_t m_port;
    struct sockaddr_in m_v4;
    struct sockaddr_in6 m_v6;
};

}  // namespace Infra
}  // namespace Brakmont
