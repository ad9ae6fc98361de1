#include "core/ovf_search.h"

#include <cstdlib>
#include <cstring>
#include <string>

void ovf_split_service_url(const char *url, SearchedDevInfo_t *info)
{
    if (!url || !info) return;
    std::string first(url);
    size_t blank = first.find(' ', 1);
    if (blank != std::string::npos) first.resize(blank);
    size_t p = first.find("http://");
    if (p == std::string::npos) return;
    std::string rest = first.substr(p + 7);
    size_t slash = rest.find('/');
    // A port is looked for in the authority only: a colon in the path is part of the path.
    size_t colon = rest.substr(0, slash).find(':');
    if (colon == std::string::npos) {
        std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
        snprintf(info->host, sizeof info->host, "%s", host.c_str());
        if (slash != std::string::npos) snprintf(info->path, sizeof info->path, "%s", rest.c_str() + slash);
        info->port = 80;
        return;
    }
    snprintf(info->host, sizeof info->host, "%s", rest.substr(0, colon).c_str());
    if (slash == std::string::npos) return;
    // A port out of range (or no number) counts as none.
    long port = strtol(rest.substr(colon + 1, slash - colon - 1).c_str(), nullptr, 10);
    info->port = port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
    snprintf(info->path, sizeof info->path, "%s", rest.c_str() + slash);
}

OvfSearch::~OvfSearch()
{
    if (m_list) ovf_dev_destroy(m_list);
}

int OvfSearch::keep(ovfTargetInfo_s *list)
{
    if (m_list) ovf_dev_destroy(m_list);
    m_list = list;
    m_count = 0;
    for (const ovfTargetInfo_s *t = m_list; t; t = t->next) ++m_count;
    return m_list ? m_count : -1;
}

int OvfSearch::search(const char *ifname, int mode, const char *first, const char *last, int timeout_s)
{
    return keep(ovf_dev_discovery(ifname, mode, first, last, timeout_s));
}

int OvfSearch::search_ex(const char *ifname, int mode, const char *first, const char *last, int timeout_ms,
                         const ovfDiscoveryOptions &opt)
{
    return keep(ovf_dev_discovery_ex(ifname, mode, first, last, timeout_ms, opt));
}

const ovfTargetInfo_s *OvfSearch::at(int index) const
{
    if (index < 0) return nullptr;
    const ovfTargetInfo_s *t = m_list;
    for (int i = 0; t && i < index; ++i) t = t->next;
    return t;
}

SearchedDevInfo_t *OvfSearch::getSearchedDevInfo(int index, SearchedDevInfo_t *info)
{
    const ovfTargetInfo_s *t = at(index);
    if (!t || !info) return nullptr;
    if (t->service_url[0]) ovf_split_service_url(t->service_url, info);
    snprintf(info->mac, sizeof info->mac, "%s", t->mac);
    snprintf(info->name, sizeof info->name, "%s", t->name);
    snprintf(info->hardware, sizeof info->hardware, "%s", t->hardware);
    info->ownBrand = t->own_brand ? 1 : 0;
    return info;
}

NvcDevice *OvfSearch::createDevice(int index)
{
    const ovfTargetInfo_s *t = at(index);
    return t ? new OvfNvcDevice(t) : nullptr;
}
