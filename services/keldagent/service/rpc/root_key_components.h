// Components 2 and 3 of the root keys: two deployment settings of 128 ASCII
// letters and digits each, the same for KeldAgent and KeldTools of one
// deployment.  They are kept out of configuration files and command lines,
// in a file of their own that only its owner (and group) may read:
//
//     <component 2>\n
//     <component 3>\n
//
// Blank lines and the white space around each line are ignored.
//
// Threads: a free function without shared state.
#pragma once

#include <string>

#include "utils/error.h"

namespace keld::rpc {

inline constexpr const char *kDefaultRootKeyComponentsFile = "/etc/keld/root_key_components";

// Reads and checks the file: it must be a regular file that others cannot
// read or write, holding exactly two lines of 128 letters and digits.  The
// texts of the file never appear in an error.
svc::Error LoadRootKeyComponents(const std::string &path, std::string &component2, std::string &component3);

}  // namespace keld::rpc
