/*
 * Wraps the Base64 library, looks up interface hardware addresses and does percent-encoding for
 * URLs. getFirstETHMac walks the system's interface list and asks getMac for each candidate until
 * one answers. The URL functions build on ToHex and FromHex. No state is kept between calls.
 */
#include "base/tolm_utils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base64/base64.h"
#include "securec.h"

std::string base64_encode(const unsigned char *bytes, size_t count) { return qorv::base64::encode(bytes, count); }

std::string base64_encode(const std::string &bytes) { return qorv::base64::encode(bytes); }

std::string base64_decode(const std::string &text)
{
    // "=" or a character outside the alphabet ends the data.
    qorv::base64::DecodeRules rules;
    // Makes the decoder keep what it has decoded so far instead of rejecting the whole text.
    rules.invalid = qorv::base64::OnInvalid::StopThere;
    std::string out;
    qorv::base64::decode(text, out, rules);
    return out;
}

int getMac(char *buf, size_t size, const char *ifname)
{
    // 18 is six pairs of digits, five colons and the zero byte.
    if (buf == nullptr || ifname == nullptr || size < 18) return -1;
    struct ifreq req;
    memset_s(&req, sizeof(req), 0, sizeof(req));
    // A name too long for the request is refused here, before a socket exists that would need
    // closing.
    if (strcpy_s(req.ifr_name, sizeof(req.ifr_name), ifname) != EOK) return -1;
    // The socket only gives the ioctl a descriptor to work on; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc != 0) return -1;
    // Read as unsigned, because a negative char would be widened and print as "ffffff80" instead
    // of "80".
    const unsigned char *hw = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
    if (snprintf_s(buf, size, size - 1, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
                   hw[5]) < 0) {
        return -1;
    }
    return 0;
}

std::string getFirstETHMac()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string mac;
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
        std::string name(it->ifa_name);
        if (name == "lo") continue;
        char buf[30] = {0};
        // An interface whose query fails is passed over and the search goes on.
        if (getMac(buf, sizeof(buf), it->ifa_name) == 0) {
            mac = buf;
            break;
        }
    }
    freeifaddrs(list);
    return mac;
}

char ToHex(unsigned char n)
{
    n &= 0x0f;
    return n < 10 ? (char)('0' + n) : (char)('A' + n - 10);
}

unsigned char FromHex(unsigned char c)
{
    if (c >= '0' && c <= '9') return (unsigned char)(c - '0');
    if (c >= 'a' && c <= 'z') return (unsigned char)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return (unsigned char)(c - 'A' + 10);
    return 0;
}

std::string http_url_encode(const std::string &text)
{
    std::string out;
    // Three characters per byte is the worst case, so the string does not grow again.
    out.reserve(text.size() * 3);
    // Unsigned, so that bytes from 0x80 up shift and compare correctly: 0xE4 gives "%E4".
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back((char)c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(ToHex((unsigned char)(c >> 4)));
            out.push_back(ToHex((unsigned char)(c & 0x0f)));
        }
    }
    return out;
}

std::string http_url_decode(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == '+') {
            // Must be the mirror of http_url_encode, which writes a blank as "+" and a real plus
            // sign as "%2B".
            out.push_back(' ');
        } else if (c == '%' && i + 2 < n) {
            unsigned char hi = FromHex((unsigned char)text[i + 1]);
            unsigned char lo = FromHex((unsigned char)text[i + 2]);
            out.push_back((char)(unsigned char)((hi << 4) + lo));
            // Skips the two digits; the loop itself steps over the "%".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool tolm_url_id_valid(const std::string &id, size_t max_len)
{
    if (id.size() > max_len) return false;
    // Bytes from 0x80 up pass, so UTF-8 ids are accepted, and so is an empty id.
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}
