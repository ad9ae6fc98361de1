/*
 * Decides whether an IPv4 address belongs to the inner network. Init turns each range into a
 * network and mask in host byte order; CheckContains masks the address and compares. Until an Init
 * with ranges succeeds on a new detector, each check gives false.
 */
#include "gateway/cidr_detector.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "log/log.h"

namespace gb28181::gateway {

namespace log = svc::log;

svc::Error CIDRDetector::Init(const std::string &cidr, const std::string &excludes)
{
    m_nets.clear();
    m_excludes.clear();
    if (cidr.empty()) {
        log::Info("CIDR Info Is Empty, So Default Check Return False");
        m_forceFalse = true;
        return svc::Error();
    }
    size_t p = 0;
    while (true) {
        size_t e = cidr.find(',', p);
        std::string piece = cidr.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t slash = piece.find('/');
        in_addr a{};
        char *end = nullptr;
        long bits = slash == std::string::npos ? -1 : strtol(piece.c_str() + slash + 1, &end, 10);
        // Refuses a missing slash, no digits, text after the digits and lengths outside 0..32.
        // Blanks are not trimmed, so one after a comma fails in inet_pton.
        if (slash == std::string::npos || inet_pton(AF_INET, piece.substr(0, slash).c_str(), &a) != 1 || !end ||
            *end || end == piece.c_str() + slash + 1 || bits < 0 || bits > 32)
            return svc::Errorf("invalid CIDR address: %s", piece.c_str());
        uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        m_nets.emplace_back(ntohl(a.s_addr) & mask, mask);
        if (e == std::string::npos) break;
        p = e + 1;
    }
    p = 0;
    while (!excludes.empty()) {
        size_t e = excludes.find(',', p);
        m_excludes.push_back(excludes.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 1;
    }
    m_forceFalse = false;
    return svc::Error();
}

bool CIDRDetector::CheckContains(const std::string &address) const
{
    if (m_forceFalse) return false;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    uint32_t v = ntohl(a.s_addr);
    for (auto &[net, mask] : m_nets) {
        if ((v & mask) == net) {
            // The first matching range settles it, as exclusions hold for all ranges; they are
            // compared as text, exactly as listed.
            return std::find(m_excludes.begin(), m_excludes.end(), address) == m_excludes.end();
        }
    }
    return false;
}

}  // namespace gb28181::gateway
