// The real playhub program as a child process for the tests that start it:
// its standard output and error are read through one pipe.  The test
// program is built with PLAYHUB_BINARY naming the binary.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace playhub_test {

inline std::vector<std::string> playhub_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{PLAYHUB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// playhub with `args`, started in `cwd`.
class Proc : public qorv::test::ChildProcess {
public:
    Proc(const std::vector<std::string> &args, const std::string &cwd) : ChildProcess(playhub_argv(args), cwd) {}
};

}  // namespace playhub_test
