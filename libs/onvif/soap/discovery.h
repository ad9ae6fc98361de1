// Finding ONVIF devices with WS-Discovery: a multicast Probe to
// 239.255.255.250:3702, or unicast Probes to the addresses of a range the
// caller gives (never beyond it, at a bounded rate); the ProbeMatch answers
// become target records.  An answer counts only when one of its XAddrs
// names the address it came from (a device cannot point the gateway at
// another host), at most kDiscoveryMaxAnswers answers are read, and one
// record is kept per address.
#pragma once

#include <cstddef>
#include <string>

#include "soap/soap_core.h"

constexpr int kDiscoveryMaxAnswers = 512;
constexpr size_t kDiscoveryMaxDatagram = 8191;

extern char g_ethName[32];

struct ovfDiscoveryOptions {
    int probe_port = 3702;      // where devices listen
    const char *local_ip = nullptr;  // send from this address (else the interface's)
    int probes_per_second = 200;     // range mode rate
};

// mode 0 multicast, 1 range (start..end, same /24).  The result list (null
// when nothing answered) is released with ovf_dev_destroy.
ovfTargetInfo_s *ovf_dev_discovery(const char *ifname, int mode, const char *start, const char *end, int timeout_s);
ovfTargetInfo_s *ovf_dev_discovery_ex(const char *ifname, int mode, const char *start, const char *end,
                                      int timeout_ms, const ovfDiscoveryOptions &opt);
int ovf_dev_destroy(ovfTargetInfo_s *list);

// Reads one ProbeMatches datagram from `src_ip` into `out` (zeroed first).
// 0 when it describes a device at that address, -1 otherwise.
int ovf_parse_probe_match(const char *data, size_t len, const char *src_ip, ovfTargetInfo_s *out);

bool rangeIp(const char *start, const char *end, const char *ip);
// The three probe texts (prefixed form, the one with a fresh message id,
// the default-namespace form).
std::string ovf_probe_text(int which);
// Percent-decoding of a scope item: "%hh" escapes into `dst` (at most
// size - 1 characters, always terminated; "+" stays; a "%" without two
// hexadecimal digits behind it is copied as it is).  Returns dst.
char *mw_ascii2space(char *dst, const char *src, int size);
// The same into a text (at most 511 characters).
std::string mw_ascii2space(const char *text);
// The peer's hardware address from the kernel's ARP table; -1 without one.
int sock_get_peer_mac_by_table(const char *ip, char *out, size_t size);
