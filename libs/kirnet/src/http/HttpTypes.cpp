/*
 * Keeps a list of values for each header name. Adding or setting returns 1 and leaves the map
 * untouched when the name is empty or either text holds CR, LF or NUL; lookup gives back the first
 * value, or an empty string.
 */
#include "kirnet/http/HttpTypes.h"

#include <strings.h>

namespace Brakmont {
namespace Kirnet {

bool CaseInsensitiveLess::operator()(const std::string &a, const std::string &b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// The explicit length 3 keeps the NUL in the search set; without it the string would end after
// "\r\n". A CR or LF let through could start a new header line.
static bool clean(const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

int CHeader::add(const std::string &name, const std::string &value)
{
    if (name.empty() || !clean(name) || !clean(value)) return 1;
    m_headers[name].push_back(value);
    return 0;
}

int CHeader::set(const std::string &name, const std::string &value)
{
    if (name.empty() || !clean(name) || !clean(value)) return 1;
    std::list<std::string> &values = m_headers[name];
    values.clear();
    values.push_back(value);
    return 0;
}

std::string CHeader::get(const std::string &name) const
{
    if (name.empty()) return std::string();
    auto it = m_headers.find(name);
    if (it == m_headers.end() || it->second.empty()) return std::string();
    return it->second.front();
}

int CHeader::getHeaders(HeaderMap &headers) const
{
    headers = m_headers;
    return 0;
}

// The target map compares names case-sensitively, so lookups in it need the stored spelling.
int CHeader::getHeaders(std::map<std::string, std::list<std::string>> &headers) const
{
    headers.clear();
    for (const auto &h : m_headers) headers[h.first] = h.second;
    return 0;
}

bool CHeader::has(const std::string &name) const { return !name.empty() && m_headers.count(name) != 0; }

void CHeader::del(const std::string &name)
{
    if (!name.empty()) m_headers.erase(name);
}

}  // namespace Kirnet
}  // namespace Brakmont
