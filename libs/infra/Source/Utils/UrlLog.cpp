/*
 * Shortens a URL for logging: it drops everything from the first ? or #, then the user information
 * in front of the host.
 */
#include "infra/Utils/UrlLog.h"

namespace Brakmont {
namespace Infra {

std::string urlForLog(const std::string &url)
{
    std::string s = url.substr(0, url.find_first_of("?#"));
    size_t scheme = s.find("://");
    size_t authority = scheme == std::string::npos ? (s.compare(0, 2, "//") == 0 ? 2 : std::string::npos) : scheme + 3;
    if (authority != std::string::npos) {
        size_t end = s.find('/', authority);
        size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= authority && (end == std::string::npos || at < end))
            s.erase(authority, at + 1 - authority);
    }
    return s;
}

}  // namespace Infra
}  // namespace Brakmont
