// Error texts made fit for a log line.  The JSON reader quotes the text it
// was reading when a document breaks off ("...; last read: '\"value...'"),
// which may be part of a secret sent to the agent; that quote is cut off.
//
// Threads: a free function without shared state.
#pragma once

#include <string>

namespace keld::utils {

std::string SafeErrorText(const std::string &text);

}  // namespace keld::utils
