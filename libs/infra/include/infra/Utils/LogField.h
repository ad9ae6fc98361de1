// A text from outside (an id, a method, a name a device reports) as it may
// stand in a log line: CR, LF, tab and every other control byte written as
// \r, \n, \t or \xHH, a backslash as \\, so that no text can end the line
// or forge another; at most `limit` bytes are shown, a longer text ends in
// "...(N bytes)".  The control services' logger writes its fields the same
// way.
#pragma once

#include <cstddef>
#include <string>

namespace Brakmont {
namespace Infra {

constexpr size_t kLogFieldLimit = 256;

std::string logField(const std::string &text, size_t limit = kLogFieldLimit);

}  // namespace Infra
}  // namespace Brakmont
