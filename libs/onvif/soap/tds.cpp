#include "soap/tds.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "soap/op_util.h"

static tds__XAddrRec *xaddr_rec(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tds__XAddrRec>(s);
    if (r) r->XAddr = hxml_get_dup_str(s, e, "XAddr");
    return r;
}

TDS_OP(GetCapabilities)
{
    (void)req;
    OP_BEGIN("tds:GetCapabilities", nullptr);
    ins(op, "tds:Category", "All");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *c = hxml_get_element(reply, "Capabilities");
    if (!c) return 0;
    auto *caps = resp->Capabilities = soap_new_rec<tt__Capabilities>(s);
    if (!caps) return 0;
    if (TiXmlElement *a = hxml_get_element(c, "Analytics")) {
        caps->Analytics = soap_new_rec<tds__AnalyticsCapabilities>(s);
        if (caps->Analytics) {
            caps->Analytics->XAddr = hxml_get_dup_str(s, a, "XAddr");
            caps->Analytics->RuleSupport = hxml_get_bool(a, "RuleSupport");
            caps->Analytics->AnalyticsModuleSupport = hxml_get_bool(a, "AnalyticsModuleSupport");
        }
    }
    caps->Device = xaddr_rec(s, hxml_get_element(c, "Device"));
    caps->Events = xaddr_rec(s, hxml_get_element(c, "Events"));
    caps->Imaging = xaddr_rec(s, hxml_get_element(c, "Imaging"));
    caps->Media = xaddr_rec(s, hxml_get_element(c, "Media"));
    caps->PTZ = xaddr_rec(s, hxml_get_element(c, "PTZ"));
    if (TiXmlElement *x = hxml_get_element(c, "Extension")) {
        caps->Extension = soap_new_rec<tds__CapabilitiesExtension>(s);
        if (caps->Extension) {
            caps->Extension->Search = xaddr_rec(s, hxml_get_element(x, "Search"));
            caps->Extension->Replay = xaddr_rec(s, hxml_get_element(x, "Replay"));
        }
    }
    return 0;
}

TDS_OP(GetDeviceInformation)
{
    (void)req;
    OP_BEGIN("tds:GetDeviceInformation", "");
    OP_EXCHANGE_NEED(reply);
    resp->Manufacturer = hxml_get_dup_str(s, reply, "Manufacturer");
    resp->Model = hxml_get_dup_str(s, reply, "Model");
    resp->FirmwareVersion = hxml_get_dup_str(s, reply, "FirmwareVersion");
    resp->SerialNumber = hxml_get_dup_str(s, reply, "SerialNumber");
    resp->HardwareId = hxml_get_dup_str(s, reply, "HardwareId");
    return 0;
}

static char **text_array(soap *s, TiXmlElement *parent, const char *name, int *count)
{
    return hxml_read_array<char *>(s, hxml_get_element(parent, name), name, count,
                                   [s](TiXmlElement *it, char **out) { *out = soap_strdup(s, hxml_text(it)); });
}

static tt__IPAddress *ip_array(soap *s, TiXmlElement *parent, const char *name, int *count)
{
    return hxml_read_array<tt__IPAddress>(s, hxml_get_element(parent, name), name, count,
                                          [s](TiXmlElement *it, tt__IPAddress *out) { hxml_get_IPAddress(s, it, out); });
}

TDS_OP(GetDNS)
{
    (void)req;
    OP_BEGIN("tds:GetDNS", "");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *d = hxml_get_element(reply, "DNSInformation");
    if (!d) return 0;
    auto *info = resp->DNSInformation = soap_new_rec<tt__DNSInformation>(s);
    if (!info) return 0;
    if (hxml_get_element(d, "FromDHCP")) info->FromDHCP = hxml_get_bool(d, "FromDHCP");
    info->SearchDomain = text_array(s, d, "SearchDomain", &info->__sizeSearchDomain);
    info->DNSFromDHCP = ip_array(s, d, "DNSFromDHCP", &info->__sizeDNSFromDHCP);
    info->DNSManual = ip_array(s, d, "DNSManual", &info->__sizeDNSManual);
    return 0;
}

// The servers are sent with the DHCP flag the caller gives: a change to
// DHCP keeps the manual list on the device for when DHCP is turned off.
TDS_OP(SetDNS)
{
    OP_BEGIN("tds:SetDNS", nullptr);
    if (!req) return -1;
    ins(op, "tds:FromDHCP", hxml_bool_to_str(req->FromDHCP));
    for (int i = 0; i < req->__sizeSearchDomain && req->SearchDomain; ++i)
        ins_if(op, "tds:SearchDomain", req->SearchDomain[i]);
    for (int i = 0; i < req->__sizeDNSManual && req->DNSManual; ++i) {
        const tt__IPAddress &a = req->DNSManual[i];
        TiXmlElement *m = ins(op, "tds:DNSManual");
        if (a.Type == 0 && a.IPv4Address) {
            ins(m, "tt:Type", "IPv4");
            ins(m, "tt:IPv4Address", a.IPv4Address);
        } else if (a.Type == 1 && a.IPv6Address) {
            ins(m, "tt:Type", "IPv6");
            ins(m, "tt:IPv6Address", a.IPv6Address);
        }
    }
    OP_EXCHANGE(reply);
    return 0;
}

TDS_OP(GetHostname)
{
    (void)req;
    OP_BEGIN("tds:GetHostname", nullptr);
    OP_EXCHANGE(reply);
    TiXmlElement *h = hxml_get_element(reply, "HostnameInformation");
    if (!h) return 0;
    auto *info = resp->HostnameInformation = soap_new_rec<tt__HostnameInformation>(s);
    if (!info) return 0;
    if (hxml_get_element(h, "FromDHCP")) info->FromDHCP = hxml_get_bool(h, "FromDHCP");
    info->Name = hxml_get_dup_str(s, h, "Name");
    return 0;
}

TDS_OP(GetNetworkDefaultGateway)
{
    (void)req;
    OP_BEGIN("tds:GetNetworkDefaultGateway", "");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *g = hxml_get_element(reply, "NetworkGateway");
    if (!g) return 0;
    auto *gw = resp->NetworkGateway = soap_new_rec<tt__NetworkGateway>(s);
    if (!gw) return 0;
    gw->IPv4Address = text_array(s, g, "IPv4Address", &gw->__sizeIPv4Address);
    gw->IPv6Address = text_array(s, g, "IPv6Address", &gw->__sizeIPv6Address);
    return 0;
}

TDS_OP(SetNetworkDefaultGateway)
{
    OP_BEGIN("tds:SetNetworkDefaultGateway", "");
    if (!req) return -1;
    for (int i = 0; i < req->__sizeIPv4Address && req->IPv4Address; ++i)
        ins_if(op, "tt:IPv4Address", req->IPv4Address[i]);
    for (int i = 0; i < req->__sizeIPv6Address && req->IPv6Address; ++i)
        ins_if(op, "tt:IPv6Address", req->IPv6Address[i]);
    OP_EXCHANGE(reply);
    return 0;
}

static tt__NetworkInterfaceConnectionSetting *conn_setting(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__NetworkInterfaceConnectionSetting>(s);
    if (!r) return nullptr;
    if (hxml_get_element(e, "AutoNegotiation")) r->AutoNegotiation = hxml_get_bool(e, "AutoNegotiation");
    if (hxml_get_element(e, "Speed")) r->Speed = hxml_get_int(e, "Speed");
    if (hxml_get_element(e, "Duplex")) r->Duplex = hxml_get_enum_tt__Duplex(e, "Duplex");
    return r;
}

static tt__PrefixedIPv4Address *prefixed(soap *s, TiXmlElement *e)
{
    if (!e) return nullptr;
    auto *r = soap_new_rec<tt__PrefixedIPv4Address>(s);
    if (!r) return nullptr;
    r->Address = hxml_get_dup_str(s, e, "Address");
    r->PrefixLength = hxml_get_int(e, "PrefixLength");
    return r;
}

TDS_OP(GetNetworkInterfaces)
{
    (void)req;
    OP_BEGIN("tds:GetNetworkInterfaces", "");
    OP_EXCHANGE_NEED(reply);
    resp->NetworkInterfaces = hxml_read_array<tt__NetworkInterface>(
        s, hxml_get_element(reply, "NetworkInterfaces"), "NetworkInterfaces", &resp->__sizeNetworkInterfaces,
        [s](TiXmlElement *e, tt__NetworkInterface *ni) {
            ni->token = hxml_get_dup_attr(s, e, "token");
            if (hxml_get_element(e, "Enabled")) ni->Enabled = hxml_get_bool(e, "Enabled");
            if (TiXmlElement *info = hxml_get_element(e, "Info")) {
                ni->Info = soap_new_rec<tt__NetworkInterfaceInfo>(s);
                if (ni->Info) {
                    ni->Info->Name = hxml_get_dup_str(s, info, "Name");
                    ni->Info->HwAddress = hxml_get_dup_str(s, info, "HwAddress");
                    ni->Info->MTU = hxml_get_dup_Int(s, info, "MTU");
                }
            }
            if (TiXmlElement *l = hxml_get_element(e, "Link")) {
                ni->Link = soap_new_rec<tt__NetworkInterfaceLink>(s);
                if (ni->Link) {
                    ni->Link->AdminSettings = conn_setting(s, hxml_get_element(l, "AdminSettings"));
                    ni->Link->OperSettings = conn_setting(s, hxml_get_element(l, "OperSettings"));
                    if (hxml_get_element(l, "InterfaceType")) ni->Link->InterfaceType = hxml_get_int(l, "InterfaceType");
                }
            }
            if (TiXmlElement *v4 = hxml_get_element(e, "IPv4")) {
                ni->IPv4 = soap_new_rec<tt__IPv4NetworkInterface>(s);
                if (!ni->IPv4) return;
                if (hxml_get_element(v4, "Enabled")) ni->IPv4->Enabled = hxml_get_bool(v4, "Enabled");
                TiXmlElement *c = hxml_get_element(v4, "Config");
                if (!c) return;
                auto *cfg = ni->IPv4->Config = soap_new_rec<tt__IPv4Configuration>(s);
                if (!cfg) return;
                if (hxml_get_element(c, "DHCP")) cfg->DHCP = hxml_get_bool(c, "DHCP");
                cfg->FromDHCP = prefixed(s, hxml_get_element(c, "FromDHCP"));
                cfg->LinkLocal = prefixed(s, hxml_get_element(c, "LinkLocal"));
                cfg->Manual = hxml_read_array<tt__PrefixedIPv4Address>(
                    s, hxml_get_element(c, "Manual"), "Manual", &cfg->__sizeManual,
                    [s](TiXmlElement *m, tt__PrefixedIPv4Address *p) {
                        p->Address = hxml_get_dup_str(s, m, "Address");
                        p->PrefixLength = hxml_get_int(m, "PrefixLength");
                    });
            }
        });
    return 0;
}

TDS_OP(SetNetworkInterfaces)
{
    OP_BEGIN("tds:SetNetworkInterfaces", nullptr);
    if (!req) return -1;
    ins_if(op, "tds:InterfaceToken", req->InterfaceToken);
    if (const tt__NetworkInterfaceSetConfiguration *ni = req->NetworkInterface) {
        // The DHCP flag decides what the device does with the address: an
        // IPv4 part without it is refused rather than guessed.
        if (ni->IPv4 && !ni->IPv4->DHCP) {
            soap_set_self_err(s, NVCERR_BADPARAM, "IPv4 settings without the DHCP flag");
            return -1;
        }
        TiXmlElement *n = ins(op, "tds:NetworkInterface");
        if (ni->Enabled) ins(n, "tt:Enabled", hxml_bool_to_str(*ni->Enabled));
        if (ni->Link) {
            TiXmlElement *l = ins(n, "tt:Link");
            ins(l, "tt:AutoNegotiation", hxml_bool_to_str(ni->Link->AutoNegotiation));
            ins_int(l, "tt:Speed", ni->Link->Speed);
            ins(l, "tt:Duplex", hxml_Duplex_to_str(ni->Link->Duplex));
        }
        if (ni->MTU) ins_int(n, "tt:MTU", *ni->MTU);
        if (ni->IPv4) {
            TiXmlElement *v4 = ins(n, "tt:IPv4");
            if (ni->IPv4->Enabled) ins(v4, "tt:Enabled", hxml_bool_to_str(*ni->IPv4->Enabled));
            TiXmlElement *m = ins(v4, "tt:Manual");
            for (int i = 0; i < ni->IPv4->__sizeManual && ni->IPv4->Manual; ++i) {
                ins_if(m, "tt:Address", ni->IPv4->Manual[i].Address);
                if (ni->IPv4->Manual[i].PrefixLength > 0) ins_int(m, "tt:PrefixLength", ni->IPv4->Manual[i].PrefixLength);
            }
            ins(v4, "tt:DHCP", hxml_bool_to_str(*ni->IPv4->DHCP));
        }
    }
    OP_EXCHANGE(reply);
    if (reply && hxml_get_element(reply, "RebootNeeded"))
        ZKLOG(hxml_get_bool(reply, "RebootNeeded") ? "SetNetworkInterfaces Succ and need to reboot! \n"
                                                   : "SetNetworkInterfaces Succ and not need to reboot! \n");
    return 0;
}

static int host_type(const char *t)
{
    if (!t) return 0;
    if (strcmp(t, "IPv6") == 0) return 1;
    if (strcmp(t, "DNS") == 0) return 2;
    return 0;
}

static tt__NetworkHost *host_array(soap *s, TiXmlElement *parent, const char *name, int *count)
{
    return hxml_read_array<tt__NetworkHost>(s, hxml_get_element(parent, name), name, count,
                                            [s](TiXmlElement *e, tt__NetworkHost *h) {
                                                h->Type = host_type(hxml_get_value(e, "Type"));
                                                h->IPv4Address = hxml_get_dup_str(s, e, "IPv4Address");
                                                h->IPv6Address = hxml_get_dup_str(s, e, "IPv6Address");
                                                h->DNSname = hxml_get_dup_str(s, e, "DNSname");
                                            });
}

TDS_OP(GetNTP)
{
    (void)req;
    OP_BEGIN("tds:GetNTP", "");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *n = hxml_get_element(reply, "NTPInformation");
    if (!n) return 0;
    auto *info = resp->NTPInformation = soap_new_rec<tt__NTPInformation>(s);
    if (!info) return 0;
    const char *fd = hxml_get_value(n, "FromDHCP");
    info->FromDHCP = fd && strcmp(fd, "true") == 0 ? 1 : 0;
    info->NTPFromDHCP = host_array(s, n, "NTPFromDHCP", &info->__sizeNTPFromDHCP);
    info->NTPManual = host_array(s, n, "NTPManual", &info->__sizeNTPManual);
    return 0;
}

TDS_OP(SetNTP)
{
    OP_BEGIN("tds:SetNTP", nullptr);
    if (!req || req->__sizeNTPManual < 1 || !req->NTPManual) {
        soap_set_self_err(s, NVCERR_BADPARAM, "SetNTP without a server");
        return -1;
    }
    ins(op, "tds:FromDHCP", "false");
    const tt__NetworkHost &h = req->NTPManual[0];
    TiXmlElement *m = ins(op, "tds:NTPManual");
    if (h.Type == 0) {
        ins(m, "tt:Type", "IPv4");
        ins_if(m, "tt:IPv4Address", h.IPv4Address);
    } else {
        ins(m, "tt:Type", "DNS");
        ins_if(m, "tt:DNSname", h.DNSname);
    }
    OP_EXCHANGE(reply);
    return 0;
}

TDS_OP(GetScopes)
{
    (void)req;
    OP_BEGIN("tds:GetScopes", "");
    OP_EXCHANGE_NEED(reply);
    resp->Scopes = hxml_read_array<tt__Scope>(s, hxml_get_element(reply, "Scopes"), "Scopes", &resp->__sizeScopes,
                                              [s](TiXmlElement *e, tt__Scope *sc) {
                                                  const char *d = hxml_get_value(e, "ScopeDef");
                                                  sc->ScopeDef = d && strcmp(d, "Configurable") == 0 ? 1 : 0;
                                                  sc->ScopeItem = hxml_get_dup_str(s, e, "ScopeItem");
                                              });
    return 0;
}

// SetScopes replaces the device's configurable scopes: every scope of the
// request is sent, so the caller passes the ones it keeps as well.
TDS_OP(SetScopes)
{
    OP_BEGIN("tds:SetScopes", nullptr);
    if (!req || req->__sizeScopes < 1 || !req->Scopes) {
        soap_set_self_err(s, NVCERR_BADPARAM, "SetScopes without a scope");
        return -1;
    }
    for (int i = 0; i < req->__sizeScopes; ++i) ins_if(op, "tds:Scopes", req->Scopes[i]);
    OP_EXCHANGE(reply);
    return 0;
}

TDS_OP(GetSystemDateAndTime)
{
    (void)req;
    OP_BEGIN("tds:GetSystemDateAndTime", "");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *d = hxml_get_element(reply, "SystemDateAndTime");
    if (!d) return 0;
    auto *t = resp->SystemDateAndTime = soap_new_rec<tt__SystemDateTime>(s);
    if (!t) return 0;
    const char *type = hxml_get_value(d, "DateTimeType");
    t->DateTimeType = type && strcmp(type, "NTP") == 0 ? 1 : 0;
    t->DaylightSavings = hxml_get_bool(d, "DaylightSavings");
    if (TiXmlElement *z = hxml_get_element(d, "TimeZone")) {
        t->TimeZone = soap_new_rec<tt__TimeZone>(s);
        if (t->TimeZone) t->TimeZone->TZ = hxml_get_dup_str(s, z, "TZ");
    }
    t->UTCDateTime = hxml_get_dup_DateTime(s, hxml_get_element(d, "UTCDateTime"));
    t->LocalDateTime = hxml_get_dup_DateTime(s, hxml_get_element(d, "LocalDateTime"));
    return 0;
}

TDS_OP(SetSystemDateAndTime)
{
    OP_BEGIN("tds:SetSystemDateAndTime", nullptr);
    if (!req) return -1;
    ins(op, "tds:DateTimeType", req->DateTimeType ? "NTP" : "Manual");
    ins(op, "tds:DaylightSavings", hxml_bool_to_str(req->DaylightSavings));
    if (req->TimeZone) {
        TiXmlElement *z = ins(op, "tds:TimeZone");
        ins_if(z, "tt:TZ", req->TimeZone->TZ);
    }
    if (req->UTCDateTime) {
        TiXmlElement *u = ins(op, "tds:UTCDateTime");
        if (const tt__Time *t = req->UTCDateTime->Time) {
            TiXmlElement *te = ins(u, "tt:Time");
            ins_int(te, "tt:Hour", t->Hour);
            ins_int(te, "tt:Minute", t->Minute);
            ins_int(te, "tt:Second", t->Second);
        }
        if (const tt__Date *d = req->UTCDateTime->Date) {
            TiXmlElement *de = ins(u, "tt:Date");
            ins_int(de, "tt:Year", d->Year);
            ins_int(de, "tt:Month", d->Month);
            ins_int(de, "tt:Day", d->Day);
        }
    }
    OP_EXCHANGE(reply);
    return 0;
}

TDS_OP(SystemReboot)
{
    (void)req;
    OP_BEGIN("tds:SystemReboot", "");
    OP_EXCHANGE_NEED(reply);
    resp->Message = hxml_get_dup_str(s, reply, "Message");
    ZKLOG("SystemReboot Respone Message:%s\n", resp->Message ? resp->Message : "");
    return 0;
}

OP_NOT_SUPPORTED(tds, CreateUsers)
OP_NOT_SUPPORTED(tds, DeleteUsers)
OP_NOT_SUPPORTED(tds, SetUser)
OP_NOT_SUPPORTED(tds, GetUsers)
OP_NOT_SUPPORTED(tds, SetSystemFactoryDefault)
OP_NOT_SUPPORTED(tds, SendAuxiliaryCommand)

std::string ovf_scope_escape(const char *text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}
