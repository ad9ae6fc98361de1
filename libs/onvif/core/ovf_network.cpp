// DNS servers and reboot of an ONVIF device, over its device service.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/ovf_call.h"
#include "core/ovf_device.h"
#include "soap/tds.h"

namespace {

// Reads and changes the address, gateway and DNS servers of a device's first network interface,
// and restarts the device, through its ONVIF device service. getNetworkCnt has to succeed in
// finding an interface before setNetwork can work, because it stores the interface token, the MTU
// and the record that setNetwork compares new settings with. The DNS methods do not depend on it
// and keep their servers in m_dns. Each request is judged by failed(), which treats a fault in the
// context as a failure even when the call returned 0.
bool failed(OvfCall &c, int rc, const char *what)
{
    if (rc == 0 && !ovf_has_fault(c.s)) return false;
    c.fail(what, rc);
    return true;
}

}  // namespace

OvfNvcNetwork::OvfNvcNetwork(ovfTargetInfo_s *target, const char *device_addr) : m_target(target)
{
    snprintf(m_addr, sizeof m_addr, "%s", device_addr ? device_addr : "");
}

// Only the first interface is kept, so a successful read sets the count to 1. A failing gateway
// request returns an error although the interface data has already been stored.
int OvfNvcNetwork::getNetworkCnt()
{
    OvfCall c(m_target, "getNetworkCnt");
    if (!c.s) return -1;
    _tds__GetNetworkInterfaces req{};
    _tds__GetNetworkInterfacesResponse resp{};
    if (failed(c, zksoap_call___tds__GetNetworkInterfaces(c.s, m_addr, nullptr, &req, &resp), "GetNetworkInterfaces"))
        return ovf_err_convert(c.s);
    if (resp.__sizeNetworkInterfaces > 0 && resp.NetworkInterfaces) {
        const tt__NetworkInterface &ni = resp.NetworkInterfaces[0];
        // The whole record is cleared first, so an element the device leaves out reads as empty
        // and not as a value from an earlier call.
        m_net = Network_t{};
        m_token[0] = '\0';
        m_mtu = 0;
        snprintf(m_token, sizeof m_token, "%s", ni.token ? ni.token : "");
        if (ni.Info) {
            snprintf(m_net.name, sizeof m_net.name, "%s", ni.Info->Name ? ni.Info->Name : "");
            snprintf(m_net.mac, sizeof m_net.mac, "%s", ni.Info->HwAddress ? ni.Info->HwAddress : "");
            if (ni.Info->MTU) m_mtu = *ni.Info->MTU;
        }
        if (ni.IPv4 && ni.IPv4->Config) {
            const tt__IPv4Configuration *cf = ni.IPv4->Config;
            m_net.dhcp = cf->DHCP ? 1 : 0;
            // The address comes from the source in use: the leased one with DHCP, otherwise the
            // first manual one. An address that does not fit is left out together with its mask.
            const tt__PrefixedIPv4Address *a = cf->DHCP ? cf->FromDHCP : (cf->__sizeManual > 0 ? cf->Manual : nullptr);
            if (a && a->Address && strlen(a->Address) < sizeof m_net.ip) {
                snprintf(m_net.ip, sizeof m_net.ip, "%s", a->Address);
                int p = a->PrefixLength < 0 ? 0 : a->PrefixLength > 32 ? 32 : a->PrefixLength;
                // Prefix 24 gives 0xffffff00, printed as 255.255.255.0. Prefix 0 needs its own
                // case because shifting a 32-bit value by 32 is undefined.
                uint32_t mask = p == 0 ? 0 : 0xffffffffu << (32 - p);
                snprintf(m_net.mask, sizeof m_net.mask, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 255,
                         (mask >> 8) & 255, mask & 255);
            }
        }
        m_count = 1;
    }
    ONVIF_RE_DIGEST_SOAP(c.s, m_target);
    _tds__GetNetworkDefaultGateway greq{};
    _tds__GetNetworkDefaultGatewayResponse gresp{};
    if (failed(c, zksoap_call___tds__GetNetworkDefaultGateway(c.s, m_addr, nullptr, &greq, &gresp),
               "GetNetworkDefaultGateway"))
        return ovf_err_convert(c.s);
    const tt__NetworkGateway *g = gresp.NetworkGateway;
    if (g && g->__sizeIPv4Address > 0 && g->IPv4Address[0] && strlen(g->IPv4Address[0]) < sizeof m_net.gateway)
        snprintf(m_net.gateway, sizeof m_net.gateway, "%s", g->IPv4Address[0]);
    return m_count;
}

namespace {

// 32 minus the trailing zero bits of a dotted mask; 32 for 0 or a text that
// is not a dotted address.
int prefix_of(const char *mask)
{
    unsigned a, b, c, d;
    char extra;
    if (!mask || sscanf(mask, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 32;
    uint32_t m = (a << 24) | (b << 16) | (c << 8) | d;
    if (m == 0) return 32;
    return 32 - __builtin_ctz(m);
}

}  // namespace

// Sends the gateway, if it differs, and then the interface settings. These are two requests: if
// the second fails, the device already has the new gateway.
int OvfNvcNetwork::setNetwork(int index, const Network_t *net)
{
    if (index != 0 || !net || m_count < 1) return NVCERR_BADPARAM;
    // The interface cannot be renamed here. The name serves as a check that the caller's record
    // describes the interface that was read.
    if (strncmp(net->name, m_net.name, sizeof m_net.name) != 0) {
        zk_log("setNetwork", "ERROR: network->name[%.11s] is not the same as it should be [%s]\n", net->name,
               m_net.name);
        return NVCERR_BADPARAM;
    }
    // All bytes are compared, including those after a string's terminator, so callers do best to
    // start from a copy of the stored record. A stray difference only costs a needless request.
    if (memcmp(net, &m_net, sizeof m_net) == 0) return 0;
    OvfCall c(m_target, "setNetwork");
    if (!c.s) return -5;
    bool gateway_sent = false;
    // strnlen bounds the copy in case the caller filled the array without a terminator.
    std::string gw(net->gateway, strnlen(net->gateway, sizeof net->gateway));
    if (gw != m_net.gateway) {
        char *items[1] = {gw.data()};
        _tds__SetNetworkDefaultGateway req{};
        req.__sizeIPv4Address = 1;
        req.IPv4Address = items;
        _tds__SetNetworkDefaultGatewayResponse resp{};
        if (failed(c, zksoap_call___tds__SetNetworkDefaultGateway(c.s, m_addr, nullptr, &req, &resp),
                   "SetNetworkDefaultGateway"))
            return ovf_err_convert(c.s);
        gateway_sent = true;
    }
    int yes = 1, dhcp = net->dhcp ? 1 : 0, mtu = m_mtu;
    std::string ip(net->ip, strnlen(net->ip, sizeof net->ip));
    std::string mask(net->mask, strnlen(net->mask, sizeof net->mask));
    // The address points into ip, which therefore has to outlive the request. With DHCP on, the
    // entry is built but not attached.
    tt__PrefixedIPv4Address manual{ip.data(), prefix_of(mask.c_str())};
    tt__IPv4NetworkInterfaceSetConfiguration v4{};
    v4.Enabled = &yes;
    v4.DHCP = &dhcp;
    if (!dhcp) {
        v4.__sizeManual = 1;
        v4.Manual = &manual;
    }
    tt__NetworkInterfaceSetConfiguration cfg{};
    cfg.Enabled = &yes;
    // An MTU the device never reported stays 0 and is left out, so the request does not try to set
    // it.
    cfg.MTU = mtu > 0 ? &mtu : nullptr;
    cfg.IPv4 = &v4;
    _tds__SetNetworkInterfaces req{};
    req.InterfaceToken = m_token;
    req.NetworkInterface = &cfg;
    _tds__SetNetworkInterfacesResponse resp{};
    // Needed only when the gateway request has already used this context.
    if (gateway_sent) ONVIF_RE_DIGEST_SOAP(c.s, m_target);
    if (failed(c, zksoap_call___tds__SetNetworkInterfaces(c.s, m_addr, nullptr, &req, &resp), "SetNetworkInterfaces"))
        return ovf_err_convert(c.s);
    return 0;
}

// Refreshes m_dns from the device and lets the base class hand the texts out. A reply without DNS
// information leaves the stored servers as they were.
int OvfNvcNetwork::getDns(char *first, char *second)
{
    OvfCall c(m_target, "getDns");
    if (!c.s) return -5;
    _tds__GetDNS req{};
    _tds__GetDNSResponse resp{};
    if (failed(c, zksoap_call___tds__GetDNS(c.s, m_addr, nullptr, &req, &resp), "GetDNS")) return ovf_err_convert(c.s);
    if (const tt__DNSInformation *d = resp.DNSInformation) {
        int n = d->FromDHCP ? d->__sizeDNSFromDHCP : d->__sizeDNSManual;
        const tt__IPAddress *list = d->FromDHCP ? d->DNSFromDHCP : d->DNSManual;
        if (n > 4) {
            zk_log("getDns", "Too Many dns. 4 max supported\n");
            n = 4;
        }
        // slot runs apart from i so that skipped entries leave no gap: an IPv6, then an IPv4 entry
        // puts the IPv4 one in slot 0. The remaining slots are emptied so no old server survives.
        int slot = 0;
        for (int i = 0; i < n; ++i)
            if (list[i].Type == 0 && list[i].IPv4Address && strlen(list[i].IPv4Address) < sizeof m_dns[0])
                snprintf(m_dns[slot++], sizeof m_dns[0], "%s", list[i].IPv4Address);
        for (; slot < 4; ++slot) m_dns[slot][0] = '\0';
    }
    return NvcNetwork::getDns(first, second);
}

// At least one pointer must be given, even for from-DHCP. Empty texts pass this check but are not
// sent, so two empty texts with from_dhcp false send an empty manual list.
int OvfNvcNetwork::setDns(bool from_dhcp, const char *first, const char *second)
{
    if (!first && !second) {
        zk_log("setDns", "Invalid dns Parameter!\r\n");
        return NVCERR_BADPARAM;
    }
    // Checked before any request, so that the copy into m_dns at the end cannot cut a server the
    // device has accepted in full.
    for (const char *v : {first, second})
        if (v && strlen(v) >= sizeof m_dns[0]) {
            NvcError::getObject()->setErr(NVCERR_BADPARAM, "DNS server text too long");
            return NVCERR_BADPARAM;
        }
    OvfCall c(m_target, "setDns");
    if (!c.s) return -5;
    // The current configuration is read first: a change to from-DHCP keeps
    // the manual servers (the device falls back to them) and the search
    // domains, which SetDNS would otherwise clear.
    _tds__GetDNS greq{};
    _tds__GetDNSResponse gresp{};
    if (failed(c, zksoap_call___tds__GetDNS(c.s, m_addr, nullptr, &greq, &gresp), "GetDNS"))
        return ovf_err_convert(c.s);
    std::vector<tt__IPAddress> manual;
    std::vector<std::string> given;
    _tds__SetDNS req{};
    req.FromDHCP = from_dhcp ? 1 : 0;
    if (const tt__DNSInformation *d = gresp.DNSInformation) {
        // The search domains and manual entries are borrowed from the GetDNS reply, not copied as
        // text. gresp and its context must stay alive until SetDNS returns.
        req.__sizeSearchDomain = d->__sizeSearchDomain;
        req.SearchDomain = d->SearchDomain;
        if (from_dhcp)
            for (int i = 0; i < d->__sizeDNSManual; ++i) manual.push_back(d->DNSManual[i]);
    }
    if (!from_dhcp) {
        for (const char *v : {first, second})
            if (v && v[0]) given.emplace_back(v);
        // The pointers are taken only once given is complete, because a growing vector may move
        // its strings. Type 0 marks IPv4, the same type getDns accepts.
        for (auto &g : given) manual.push_back(tt__IPAddress{0, g.data(), nullptr});
    }
    req.__sizeDNSManual = static_cast<int>(manual.size());
    req.DNSManual = manual.empty() ? nullptr : manual.data();
    ONVIF_RE_DIGEST_SOAP(c.s, m_target);
    _tds__SetDNSResponse resp{};
    if (failed(c, zksoap_call___tds__SetDNS(c.s, m_addr, nullptr, &req, &resp), "SetDNS")) return ovf_err_convert(c.s);
    if (!from_dhcp) {
        size_t slot = 0;
        for (auto &g : given) snprintf(m_dns[slot++], sizeof m_dns[0], "%s", g.c_str());
    }
    return 0;
}

// Unlike OvfNvcMaintenance::reboot, this returns the converted device error.
int OvfNvcNetwork::reboot_system()
{
    OvfCall c(m_target, "reboot_system");
    if (!c.s) return -5;
    _tds__SystemReboot req{};
    _tds__SystemRebootResponse resp{};
    if (failed(c, zksoap_call___tds__SystemReboot(c.s, m_addr, nullptr, &req, &resp), "reboot_system"))
        return ovf_err_convert(c.s);
    return 0;
}
