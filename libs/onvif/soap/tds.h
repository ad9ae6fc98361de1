// The ONVIF device-management service (prefix tds): one function per
// operation the library uses, each building its request on a context,
// running one exchange and copying what it needs of the reply into its
// response record (arena-owned, valid until the context is destroyed).
// Results: 0 success, -1 failure with the fault and transport error left on
// the context; NVCERR_FUNC_NOT_SUPPORT for the operations the library does
// not carry out (user accounts, factory default, auxiliary commands), so a
// caller is never told that something happened which did not.
#pragma once

#include "soap/hxml.h"

// An address can be missing at two levels: the pointer to this record may be null, and so may the
// text inside it. Check both before building a URL from it.
struct tds__XAddrRec {
    char *XAddr;
};
struct tds__AnalyticsCapabilities {
    char *XAddr;
    int RuleSupport;
    int AnalyticsModuleSupport;
};
struct tds__CapabilitiesExtension {
    tds__XAddrRec *Search;
    tds__XAddrRec *Replay;
};
// Services are optional in ONVIF, so a caller checks a member for null before following it; a
// camera without PTZ, for example, need not name a PTZ address.
struct tt__Capabilities {
    tds__AnalyticsCapabilities *Analytics;
    tds__XAddrRec *Device;
    tds__XAddrRec *Events;
    tds__XAddrRec *Imaging;
    tds__XAddrRec *Media;
    tds__XAddrRec *PTZ;
    tds__CapabilitiesExtension *Extension;
};
struct _tds__GetCapabilities {
    int Category;
};
struct _tds__GetCapabilitiesResponse {
    tt__Capabilities *Capabilities;
};
// The operation takes no parameters. The record still has to exist under this name, because TDS_OP
// pastes the operation name into both a request and a response type.
struct _tds__GetDeviceInformation {
    int unused;
};
struct _tds__GetDeviceInformationResponse {
    char *Manufacturer, *Model, *FirmwareVersion, *SerialNumber, *HardwareId;
};
// The __size members count the entries of the array declared after them. FromDHCP does not empty
// the manual list: a device switched to DHCP can still report its stored manual servers, so test
// the flag before treating DNSManual as the servers in use.
struct tt__DNSInformation {
    int FromDHCP;
    int __sizeSearchDomain;
    char **SearchDomain;
    int __sizeDNSFromDHCP;
    tt__IPAddress *DNSFromDHCP;
    int __sizeDNSManual;
    tt__IPAddress *DNSManual;
};
struct _tds__GetDNS {
    int unused;
};
struct _tds__GetDNSResponse {
    tt__DNSInformation *DNSInformation;
};
// Callers fill this by position, as in {1, 0, nullptr, 0, nullptr} for DHCP with no domains and no
// servers, so a change in member order would silently alter their meaning.
struct _tds__SetDNS {
    int FromDHCP;
    int __sizeSearchDomain;
    char **SearchDomain;
    int __sizeDNSManual;
    tt__IPAddress *DNSManual;
};
struct _tds__SetDNSResponse {
    int unused;
};
struct tt__HostnameInformation {
    int FromDHCP;
    char *Name;
};
struct _tds__GetHostname {
    int unused;
};
struct _tds__GetHostnameResponse {
    tt__HostnameInformation *HostnameInformation;
};
struct tt__NetworkGateway {
    int __sizeIPv4Address;
    char **IPv4Address;
    int __sizeIPv6Address;
    char **IPv6Address;
};
struct _tds__GetNetworkDefaultGateway {
    int unused;
};
struct _tds__GetNetworkDefaultGatewayResponse {
    tt__NetworkGateway *NetworkGateway;
};
struct _tds__SetNetworkDefaultGateway {
    int __sizeIPv4Address;
    char **IPv4Address;
    int __sizeIPv6Address;
    char **IPv6Address;
};
struct _tds__SetNetworkDefaultGatewayResponse {
    int unused;
};
struct tt__NetworkInterfaceInfo {
    char *Name;
    char *HwAddress;
    // A pointer, so that an MTU the device did not report can be told from a number; check it
    // before dereferencing.
    int *MTU;
};
struct tt__NetworkInterfaceConnectionSetting {
    int AutoNegotiation;
    int Speed;
    int Duplex;
};
struct tt__NetworkInterfaceLink {
    tt__NetworkInterfaceConnectionSetting *AdminSettings;
    tt__NetworkInterfaceConnectionSetting *OperSettings;
    int InterfaceType;
};
struct tt__PrefixedIPv4Address {
    char *Address;
    // Number of leading network bits, 24 for 255.255.255.0. In a set request 0 means not given:
    // the fake camera then reads no prefix at all.
    int PrefixLength;
};
struct tt__IPv4Configuration {
    int __sizeManual;
    tt__PrefixedIPv4Address *Manual;
    tt__PrefixedIPv4Address *LinkLocal;
    tt__PrefixedIPv4Address *FromDHCP;
    int DHCP;
};
struct tt__IPv4NetworkInterface {
    int Enabled;
    tt__IPv4Configuration *Config;
};
struct tt__NetworkInterface {
    char *token;
    int Enabled;
    tt__NetworkInterfaceInfo *Info;
    tt__NetworkInterfaceLink *Link;
    tt__IPv4NetworkInterface *IPv4;
};
struct _tds__GetNetworkInterfaces {
    int unused;
};
struct _tds__GetNetworkInterfacesResponse {
    int __sizeNetworkInterfaces;
    tt__NetworkInterface *NetworkInterfaces;
};
// Enabled and DHCP are pointers to keep "not given" (null) apart from "false" (pointer to 0). A
// DHCP pointer to 0 reaches the device as dhcp=false. Whatever they point at must stay alive until
// the call returns.
struct tt__IPv4NetworkInterfaceSetConfiguration {
    int *Enabled;
    int __sizeManual;
    tt__PrefixedIPv4Address *Manual;
    int *DHCP;
};
struct tt__NetworkInterfaceSetConfiguration {
    int *Enabled;
    tt__NetworkInterfaceConnectionSetting *Link;
    int *MTU;
    tt__IPv4NetworkInterfaceSetConfiguration *IPv4;
};
struct _tds__SetNetworkInterfaces {
    char *InterfaceToken;
    tt__NetworkInterfaceSetConfiguration *NetworkInterface;
};
struct _tds__SetNetworkInterfacesResponse {
    // Nonzero when the device applies the new settings only after a restart, so success of the
    // call alone does not mean the address has changed.
    int RebootNeeded;
};
// Type selects which one of the three texts counts. A DNS server name is given as {2, nullptr,
// nullptr, "pool.ntp.org"}.
struct tt__NetworkHost {
    int Type;  // 0 IPv4, 1 IPv6, 2 DNS
    char *IPv4Address;
    char *IPv6Address;
    char *DNSname;
};
struct tt__NTPInformation {
    int FromDHCP;
    int __sizeNTPFromDHCP;
    tt__NetworkHost *NTPFromDHCP;
    int __sizeNTPManual;
    tt__NetworkHost *NTPManual;
};
struct _tds__GetNTP {
    int unused;
};
struct _tds__GetNTPResponse {
    tt__NTPInformation *NTPInformation;
};
struct _tds__SetNTP {
    int FromDHCP;
    int __sizeNTPManual;
    tt__NetworkHost *NTPManual;
};
struct _tds__SetNTPResponse {
    int unused;
};
// Only entries with ScopeDef 1 can be changed by SetScopes; the fixed ones belong to the device
// and are not sent back.
struct tt__Scope {
    int ScopeDef;  // 0 Fixed, 1 Configurable
    char *ScopeItem;
};
struct _tds__GetScopes {
    int unused;
};
struct _tds__GetScopesResponse {
    int __sizeScopes;
    tt__Scope *Scopes;
};
// The list replaces the whole set of configurable scopes, so a caller who wants to change one
// reads them first and sends the others along unchanged.
struct _tds__SetScopes {
    int __sizeScopes;
    char **Scopes;
};
struct _tds__SetScopesResponse {
    int unused;
};
struct tt__TimeZone {
    char *TZ;
};
// A device may fill in only one of the two times. UTCDateTime needs no zone; LocalDateTime has to
// be converted with TimeZone before it can be compared with anything.
struct tt__SystemDateTime {
    int DateTimeType;  // 0 Manual, 1 NTP
    int DaylightSavings;
    tt__TimeZone *TimeZone;
    tt__DateTime *UTCDateTime;
    tt__DateTime *LocalDateTime;
};
struct _tds__GetSystemDateAndTime {
    int unused;
};
struct _tds__GetSystemDateAndTimeResponse {
    tt__SystemDateTime *SystemDateAndTime;
};
// Has no local time member: the clock is set in UTC, and TimeZone goes along as a separate
// setting.
struct _tds__SetSystemDateAndTime {
    int DateTimeType;
    int DaylightSavings;
    tt__TimeZone *TimeZone;
    tt__DateTime *UTCDateTime;
};
struct _tds__SetSystemDateAndTimeResponse {
    int unused;
};
struct _tds__SystemReboot {
    int unused;
};
struct _tds__SystemRebootResponse {
    char *Message;
};
struct _tds__NotCarriedOut {
    int unused;
};

// TDS_OP(GetDNS) declares zksoap_call___tds__GetDNS taking _tds__GetDNS * and _tds__GetDNSResponse
// *. Both records must therefore be declared above under exactly those names. The macro leaves out
// the closing semicolon, which the use supplies.
#define TDS_OP(name)                                                                                  \
    int zksoap_call___tds__##name(soap *s, const char *endpoint, const char *action, _tds__##name *req, \
                                  _tds__##name##Response *resp)
TDS_OP(GetCapabilities);
TDS_OP(GetDeviceInformation);
TDS_OP(GetDNS);
TDS_OP(SetDNS);
TDS_OP(GetHostname);
TDS_OP(GetNetworkDefaultGateway);
TDS_OP(SetNetworkDefaultGateway);
TDS_OP(GetNetworkInterfaces);
TDS_OP(SetNetworkInterfaces);
TDS_OP(GetNTP);
TDS_OP(SetNTP);
TDS_OP(GetScopes);
TDS_OP(SetScopes);
TDS_OP(GetSystemDateAndTime);
TDS_OP(SetSystemDateAndTime);
TDS_OP(SystemReboot);

// Not carried out: NVCERR_FUNC_NOT_SUPPORT, nothing sent.
int zksoap_call___tds__CreateUsers(soap *, const char *, const char *, void *, void *);
// No records are declared for this group, hence the void pointers; the five-argument shape matches
// the other operations.
int zksoap_call___tds__DeleteUsers(soap *, const char *, const char *, void *, void *);
int zksoap_call___tds__SetUser(soap *, const char *, const char *, void *, void *);
int zksoap_call___tds__GetUsers(soap *, const char *, const char *, void *, void *);
int zksoap_call___tds__SetSystemFactoryDefault(soap *, const char *, const char *, void *, void *);
int zksoap_call___tds__SendAuxiliaryCommand(soap *, const char *, const char *, void *, void *);

// Percent-encodes a text for a scope URI path segment (RFC 3986 unreserved
// characters kept).
std::string ovf_scope_escape(const char *text);
