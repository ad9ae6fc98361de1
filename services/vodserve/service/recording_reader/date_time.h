// Wall-clock texts "2006-01-02 15:04:05" of recordings and indexes, with
// arithmetic that takes them as they stand (no zone conversion): the
// seconds are counted on the text's own calendar.
#pragma once

#include <cstdint>
#include <string>

namespace vodserve::recording_reader {

// False unless the text is exactly that form and a real date and time.
bool ParseDateTime(const std::string &text, int64_t &seconds);
std::string FormatDateTime(int64_t seconds);
// The text plus `ms` milliseconds, to the second (fraction dropped, also
// for negative amounts); false when the text does not parse.
bool AddMilliseconds(const std::string &text, int64_t ms, std::string &out);

}  // namespace vodserve::recording_reader
