// A URL or request target as it may appear in a log line: without user
// information (user:password@) and without its query and fragment, where
// play tokens and keys travel.
#pragma once

#include <string>

namespace Brakmont {
namespace Infra {

std::string urlForLog(const std::string &url);

}  // namespace Infra
}  // namespace Brakmont
