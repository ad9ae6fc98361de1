// The result set of one ONVIF device search (WS-Discovery by multicast
// probe or by unicast probes over a caller-given address range, see
// soap/discovery.h): the count, each device's host, port, path, MAC, name
// and hardware, and device handles made from any of them.
#pragma once

#include "core/ovf_device.h"
#include "soap/discovery.h"

class OvfSearch : public NvcSearch {
public:
    OvfSearch() = default;
    ~OvfSearch() override;
    OvfSearch(const OvfSearch &) = delete;
    OvfSearch &operator=(const OvfSearch &) = delete;

    // Null when there are no results or `index` is past them.
    SearchedDevInfo_t *getSearchedDevInfo(int index, SearchedDevInfo_t *info) override;
    // A device handle of its own (still to be connected), or null.
    NvcDevice *createDevice(int index) override;
    // mode 0 multicast, 1 the range first..last.  The count, or -1 when no
    // device answered.
    virtual int search(const char *ifname, int mode, const char *first, const char *last, int timeout_s);
    // The same with the discovery's options (probe port, local address,
    // rate) and a time-out in milliseconds.
    int search_ex(const char *ifname, int mode, const char *first, const char *last, int timeout_ms,
                  const ovfDiscoveryOptions &opt);
    using NvcSearch::search;

private:
    int keep(ovfTargetInfo_s *list);
    const ovfTargetInfo_s *at(int index) const;

    ovfTargetInfo_s *m_list = nullptr;
};

// Splits the first address of a service URL ("http://host[:port]/path",
// several addresses separated by blanks) into host, port and path.
// Without "http://" the fields stay as they are; without a port, 80.
void ovf_split_service_url(const char *url, SearchedDevInfo_t *info);
