// The command lines of the bench tools: "option value" pairs and nothing
// else.  A lone word (--help, a typo, an option whose value was left out)
// or an option the tool does not know must print the usage and fail, not
// start a full run with the defaults that loads the machine for minutes.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace bench {

// Hands each pair of argv[1..] to `take`, which answers whether it knows the
// option.  False, with the reason on standard error, on -h or --help, on an
// option without its value and on one `take` does not know: the caller then
// prints its usage and exits non-zero.
inline bool parse_option_pairs(int argc, char **argv,
                               const std::function<bool(const std::string &option, const char *value)> &take)
{
    const char *tool = argc > 0 ? argv[0] : "bench";
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") return false;
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: option %s without a value\n", tool, option.c_str());
            return false;
        }
        if (!take(option, argv[i + 1])) {
            fprintf(stderr, "%s: unknown option %s\n", tool, option.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace bench
