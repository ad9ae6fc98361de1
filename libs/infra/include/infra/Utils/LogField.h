// A text from outside (an id, a method, a name a device reports) as it may
// stand in a log line: the rule every family's logger shares
// (`qorv::log_field`: control bytes escaped, long texts cut with
// "...(N bytes)").
#pragma once

#include <cstddef>
#include <string>

#include "loglimit/log_field.h"

namespace Brakmont {
namespace Infra {

constexpr size_t kLogFieldLimit = qorv::kLogFieldLimit;

inline std::string logField(const std::string &text, size_t limit = kLogFieldLimit)
{
    return qorv::log_field(text, limit);
}

}  // namespace Infra
}  // namespace Brakmont
