#include "base/tolm_utils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "securec.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const unsigned char *bytes, size_t count)
{
    std::string out;
    if (bytes == nullptr || count == 0) return out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = count - i;
    if (rest == 1) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t v = ((uint32_t)bytes[i] << 16) | ((uint32_t)bytes[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(const std::string &bytes)
{
    return base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::string base64_decode(const std::string &text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int have = 0;
    for (unsigned char c : text) {
        int v = b64_value(c);
        if (v < 0) break;  // "=" or a character outside the alphabet ends the data
        acc = (acc << 6) | (uint32_t)v;
        if (++have == 4) {
            out.push_back((char)((acc >> 16) & 0xff));
            out.push_back((char)((acc >> 8) & 0xff));
            out.push_back((char)(acc & 0xff));
            acc = 0;
            have = 0;
        }
    }
    if (have == 2) {
        out.push_back((char)((acc >> 4) & 0xff));
    } else if (have == 3) {
        out.push_back((char)((acc >> 10) & 0xff));
        out.push_back((char)((acc >> 2) & 0xff));
    }
    return out;
}

int getMac(char *buf, size_t size, const char *ifname)
{
    if (buf == nullptr || ifname == nullptr || size < 18) return -1;
    struct ifreq req;
    memset_s(&req, sizeof(req), 0, sizeof(req));
    if (strcpy_s(req.ifr_name, sizeof(req.ifr_name), ifname) != EOK) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc != 0) return -1;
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
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
        std::string name(it->ifa_name);
        if (name == "lo") continue;
        char buf[30] = {0};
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
    out.reserve(text.size() * 3);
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
            out.push_back(' ');
        } else if (c == '%' && i + 2 < n) {
            unsigned char hi = FromHex((unsigned char)text[i + 1]);
            unsigned char lo = FromHex((unsigned char)text[i + 2]);
            out.push_back((char)(unsigned char)((hi << 4) + lo));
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
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}
