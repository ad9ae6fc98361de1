// A size-limited file system for tests of a full disk: a program run with
// a tmpfs of a given size mounted at a folder, in a mount namespace of the
// program's own (as root, or unprivileged inside a user namespace), so the
// mount goes with the process and nothing else sees it.  The test reaches
// the small disk as the process sees it through "/proc/<pid>/root" + the
// folder.
#pragma once

#include <string>
#include <vector>

namespace qorv::test {

// The command that runs `program` with a tmpfs of `size` (mount's size
// option, "8m" for one) at `mountPoint`; empty when this machine allows
// neither way.
std::vector<std::string> on_small_disk(const std::string &mountPoint, const std::string &size,
                                       const std::vector<std::string> &program);

}  // namespace qorv::test
