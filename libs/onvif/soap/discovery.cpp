#include "soap/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "soap/hxml.h"

char g_ethName[32] = "eth0";

static const char *kWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
static const char *kWsdd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
static const char *kEnv = "http://www.w3.org/2003/05/soap-envelope";

std::string ovf_probe_text(int which)
{
    std::string probe_action = std::string(kWsdd) + "/Probe";
    if (which == 0) {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kEnv +
               "\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" xmlns:wsa=\"" + kWsa +
               "\" xmlns:wsdd=\"" + kWsdd +
               "\" xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" "
               "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><SOAP-ENV:Header><wsa:MessageID>uuid:00082e51-"
               "2e51-4e8d-518d-E06290E23CA3</wsa:MessageID><wsa:To SOAP-ENV:mustUnderstand=\"true\">urn:schemas-"
               "xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action SOAP-ENV:mustUnderstand=\"true\">" +
               probe_action +
               "</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><wsdd:Probe><wsdd:Types>tdn:NetworkVideoTransmitter</"
               "wsdd:Types><wsdd:Scopes></wsdd:Scopes></wsdd:Probe></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    }
    if (which == 1) {
        unsigned int r = 0;
        RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
        char id[64];
        snprintf(id, sizeof id, "%8x-601a-4af7-8979-e06290cdea99", r);
        return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"") + kEnv +
               "\" xmlns:a=\"" + kWsa + "\"><s:Header><a:Action s:mustUnderstand=\"1\">" + probe_action +
               "</a:Action><a:MessageID>uuid:" + id + "</a:MessageID><a:ReplyTo><a:Address>" + kWsa +
               "/role/anonymous</a:Address></a:ReplyTo><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:"
               "04:discovery</a:To></s:Header><s:Body><Probe xmlns=\"" + kWsdd + "\"><d:Types xmlns:d=\"" + kWsdd +
               "\" xmlns:dp0=\"http://www.onvif.org/ver10/device/wsdl\">dp0:Device</d:Types></Probe></s:Body></"
               "s:Envelope>";
    }
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><Envelope xmlns:dn=\"http://www.onvif.org/ver10/"
                       "network/wsdl\" xmlns=\"") + kEnv + "\"><Header><wsa:MessageID xmlns:wsa=\"" + kWsa +
           "\">00082e51-2e51-4e8d-518d-E06290E23CA3</wsa:MessageID><wsa:To xmlns:wsa=\"" + kWsa +
           "\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action xmlns:wsa=\"" + kWsa + "\">" +
           probe_action +
           "</wsa:Action></Header><Body><Probe xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"" + kWsdd +
           "\"><Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe></Body></Envelope>";
}

static bool parse_ipv4(const char *t, unsigned char out[4])
{
    struct in_addr a;
    if (!t || inet_pton(AF_INET, t, &a) != 1) return false;
    memcpy(out, &a, 4);
    return true;
}

bool rangeIp(const char *start, const char *end, const char *ip)
{
    unsigned char s[4] = {0}, e[4] = {0}, a[4] = {0};
    parse_ipv4(start, s);
    parse_ipv4(end, e);
    parse_ipv4(ip, a);
    if (memcmp(s, e, 3) != 0 || memcmp(s, a, 3) != 0) return false;
    return a[3] >= s[3] && a[3] <= e[3];
}

char *mw_ascii2space(char *dst, const char *src, int size)
{
    if (!dst || size <= 0) return dst;
    auto hex = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : tolower(c) - 'a' + 10; };
    int n = 0;
    for (const char *p = src; p && *p && n + 1 < size; ++p) {
        if (*p == '%' && isxdigit(static_cast<unsigned char>(p[1])) && isxdigit(static_cast<unsigned char>(p[2]))) {
            dst[n++] = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
            p += 2;
        } else {
            dst[n++] = *p;
        }
    }
    dst[n] = '\0';
    return dst;
}

std::string mw_ascii2space(const char *text)
{
    char out[512];
    return mw_ascii2space(out, text, sizeof out);
}

// The host of an http URL ("http://10.0.0.5:8080/onvif" gives 10.0.0.5).
static std::string url_host(const std::string &url)
{
    size_t p = url.find("://");
    if (p == std::string::npos) return "";
    p += 3;
    size_t e = url.find_first_of(":/", p);
    return url.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

static void trim_copy(char *dst, size_t size, const std::string &src)
{
    std::string v = src;
    while (!v.empty() && v.back() == ' ') v.pop_back();
    snprintf(dst, size, "%s", v.c_str());
}

int ovf_parse_probe_match(const char *data, size_t len, const char *src_ip, ovfTargetInfo_s *out)
{
    memset(out, 0, sizeof *out);
    if (!data || !src_ip || len == 0 || len > kDiscoveryMaxDatagram) return -1;
    if (strcmp(src_ip, "0.0.0.0") == 0) return -1;
    std::string text(data, len);
    if (text.find('\0') != std::string::npos) return -1;
    xmlDoc_t view{};
    int rc = -1;
    if (hxml_build_xml_doc(text.c_str(), &view) == 0) {
        TiXmlElement *pm = hxml_get_element(view.content, "ProbeMatch");
        const char *xaddrs = hxml_get_value(pm, "XAddrs");
        if (pm && xaddrs && strcmp(hxml_local_name(view.content->Value()), "ProbeMatches") == 0) {
            snprintf(out->ip, sizeof out->ip, "%s", src_ip);
            const char *epr = hxml_get_value__va(pm, "EndpointReference", "Address", nullptr);
            if (epr) snprintf(out->endpoint, sizeof out->endpoint, "%s", epr);
            if (const char *types = hxml_get_value(pm, "Types")) snprintf(out->types, sizeof out->types, "%s", types);
            // Only XAddrs on the sender's own address: an answer cannot
            // send the gateway's logins to some other host.
            std::string all = xaddrs;
            size_t p = 0;
            while (p < all.size()) {
                size_t e = all.find_first_of(" \t\r\n", p);
                std::string one = all.substr(p, e == std::string::npos ? std::string::npos : e - p);
                p = e == std::string::npos ? all.size() : e + 1;
                if (one.empty() || one.size() >= sizeof out->service_url) continue;
                if (one.size() > 7 && one[7] == '[') {
                    if (!out->service_url_v6[0]) snprintf(out->service_url_v6, sizeof out->service_url_v6, "%s", one.c_str());
                } else if (!out->service_url[0] && url_host(one) == src_ip &&
                           (one.compare(0, 7, "http://") == 0 || one.compare(0, 8, "https://") == 0)) {
                    snprintf(out->service_url, sizeof out->service_url, "%s", one.c_str());
                }
            }
            if (out->service_url[0]) {
                rc = 0;
                std::string scopes = hxml_get_value(pm, "Scopes") ? hxml_get_value(pm, "Scopes") : "";
                size_t q = 0;
                while (q < scopes.size()) {
                    size_t e = scopes.find_first_of(" \t\r\n", q);
                    std::string item = mw_ascii2space(scopes.substr(q, e == std::string::npos ? std::string::npos : e - q).c_str());
                    q = e == std::string::npos ? scopes.size() : e + 1;
                    size_t at;
                    if ((at = item.find("name/")) != std::string::npos)
                        trim_copy(out->name, sizeof out->name, item.substr(at + 5));
                    else if ((at = item.find("location/")) != std::string::npos)
                        trim_copy(out->location, sizeof out->location, item.substr(at + 9));
                    else if ((at = item.find("hardware/")) != std::string::npos)
                        trim_copy(out->hardware, sizeof out->hardware, item.substr(at + 9));
                    else if (item.find("/b/brakmont") != std::string::npos)
                        out->own_brand = 1;
                    else if (item.find("/b/vemtra") != std::string::npos && !out->mac[0]) {
                        const char *u = strstr(out->endpoint, "urn:uuid:");
                        const char *dash = u ? strrchr(u, '-') : nullptr;
                        if (dash && strlen(dash + 1) == 12) {
                            const char *m = dash + 1;
                            snprintf(out->mac, sizeof out->mac, "%c%c:%c%c:%c%c:%c%c:%c%c:%c%c", m[0], m[1], m[2],
                                     m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11]);
                        }
                    }
                }
            }
        }
    }
    hxml_free_doc(&view);
    if (rc != 0) memset(out, 0, sizeof *out);
    return rc;
}

int sock_get_peer_mac_by_table(const char *ip, char *out, size_t size)
{
    FILE *f = fopen("/proc/net/arp", "r");
    if (!f) return -1;
    char line[256];
    int rc = -1;
    while (fgets(line, sizeof line, f)) {
        char a[64], hw[64], flags[32], mac[64];
        if (sscanf(line, "%63s %63s %31s %63s", a, hw, flags, mac) == 4 && strcmp(a, ip) == 0 &&
            strcmp(mac, "00:00:00:00:00:00") != 0) {
            snprintf(out, size, "%s", mac);
            rc = 0;
            break;
        }
    }
    fclose(f);
    return rc;
}

static bool interface_ip(const char *ifname, struct in_addr *out)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.*s", static_cast<int>(sizeof ifr.ifr_name - 1), ifname);
    bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0;
    if (ok) *out = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    close(fd);
    if (!ok) zk_log("_get_IP", "get IP fail,if=%s\n", ifname);
    return ok;
}

ovfTargetInfo_s *ovf_dev_discovery(const char *ifname, int mode, const char *start, const char *end, int timeout_s)
{
    return ovf_dev_discovery_ex(ifname, mode, start, end, timeout_s * 1000, ovfDiscoveryOptions());
}

ovfTargetInfo_s *ovf_dev_discovery_ex(const char *ifname, int mode, const char *start, const char *end,
                                      int timeout_ms, const ovfDiscoveryOptions &opt)
{
    uint64_t t0 = Ovf_Comm_GetMs();
    uint64_t recv_deadline = t0 + static_cast<uint64_t>(timeout_ms) / 2;
    struct in_addr local;
    local.s_addr = htonl(INADDR_ANY);
    if (opt.local_ip)
        inet_pton(AF_INET, opt.local_ip, &local);
    else
        interface_ip(ifname ? ifname : g_ethName, &local);

    unsigned char s4[4] = {0}, e4[4] = {0};
    if (mode == 1 && (!parse_ipv4(start, s4) || !parse_ipv4(end, e4) || memcmp(s4, e4, 3) != 0 || s4[3] > e4[3])) {
        ZKLOG("range %s - %s is no range inside one /24\n", start ? start : "", end ? end : "");
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ZKLOG("socket create fail\n");
        return nullptr;
    }
    int one = 1, rcvbuf = 262144;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_addr = local;
    me.sin_port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me) != 0) {
        ZKLOG("bind fail\n");
        close(fd);
        return nullptr;
    }
    std::vector<std::string> probes = {ovf_probe_text(0), ovf_probe_text(1), ovf_probe_text(2)};
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(opt.probe_port));

    // Range targets still to probe, sent between receive rounds at the
    // configured rate.
    std::vector<struct in_addr> targets;
    if (mode == 0) {
        unsigned char loop = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        for (const std::string &p : probes)
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    } else {
        for (int last = s4[3]; last <= e4[3]; ++last) {
            unsigned char a[4] = {s4[0], s4[1], s4[2], static_cast<unsigned char>(last)};
            struct in_addr ia;
            memcpy(&ia, a, 4);
            targets.push_back(ia);
        }
    }
    int rate = opt.probes_per_second > 0 ? opt.probes_per_second : 200;
    size_t next_target = 0;

    struct Answer {
        std::string data;
        std::string ip;
    };
    std::vector<Answer> answers;
    char buf[kDiscoveryMaxDatagram + 1];
    for (;;) {
        uint64_t now = Ovf_Comm_GetMs();
        if (now >= recv_deadline) break;
        // Probes due by now at the rate (two per address: the prefixed and
        // the default-namespace form).
        size_t due = static_cast<size_t>((now - t0) * static_cast<uint64_t>(rate) / 1000u) + 1;
        while (next_target < targets.size() && next_target < due) {
            to.sin_addr = targets[next_target++];
            sendto(fd, probes[0].data(), probes[0].size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
            sendto(fd, probes[2].data(), probes[2].size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        }
        int wait = static_cast<int>(recv_deadline - now);
        if (next_target < targets.size() && wait > 5) wait = 5;
        struct pollfd p = {fd, POLLIN, 0};
        if (soap_wait_fd(p, wait) <= 0) continue;  // other calls in flight go on meanwhile
        for (;;) {
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf - 1, MSG_TRUNC, reinterpret_cast<struct sockaddr *>(&from), &fl);
            if (n < 0) break;
            // Over-long datagrams and answers past the bound are read and
            // dropped.
            if (static_cast<size_t>(n) > kDiscoveryMaxDatagram ||
                answers.size() >= static_cast<size_t>(kDiscoveryMaxAnswers))
                continue;
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            answers.push_back({std::string(buf, static_cast<size_t>(n)), ip});
        }
    }
    close(fd);

    uint64_t parse_deadline = t0 + static_cast<uint64_t>(timeout_ms);
    ovfTargetInfo_s *head = nullptr, **tail = &head;
    std::set<std::string> seen;
    for (const Answer &a : answers) {
        if (Ovf_Comm_GetMs() > parse_deadline) break;
        if (seen.count(a.ip)) continue;
        if (mode == 1 && !rangeIp(start, end, a.ip.c_str())) continue;
        auto *rec = new ovfTargetInfo_s();
        if (ovf_parse_probe_match(a.data.data(), a.data.size(), a.ip.c_str(), rec) != 0) {
            delete rec;
            continue;
        }
        if (!rec->mac[0]) sock_get_peer_mac_by_table(rec->ip, rec->mac, sizeof rec->mac);
        ZKLOG("discover device, ip=%s,name=%s,hardware=%s\n", rec->ip, rec->name, rec->hardware);
        seen.insert(a.ip);
        *tail = rec;
        tail = &rec->next;
    }
    return head;
}

int ovf_dev_destroy(ovfTargetInfo_s *list)
{
    while (list) {
        ovfTargetInfo_s *next = list->next;
        delete list;
        list = next;
    }
    return 0;
}
