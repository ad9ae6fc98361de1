/*
 * Builds the command that runs a program in its own mount namespace on a small tmpfs, after trying
 * which unshare option works here.
 */
#include "tests/support/small_disk.h"

#include "tests/support/test_env.h"

namespace qorv::test {

std::vector<std::string> on_small_disk(const std::string &mountPoint, const std::string &size,
                                       const std::vector<std::string> &program)
{
    const std::string mount = "mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && exec \"$@\"";
    for (const char *ns : {"-rm", "-m"}) {
        if (run_command(std::string("unshare ") + ns + " sh -c " +
                        shell_quote("mount -t tmpfs -o size=1m tmpfs \"$0\"") + " " + shell_quote(mountPoint) +
                        " >/dev/null 2>&1") != 0)
            continue;
        // sh -c takes mountPoint as $0 and the program with its arguments as $@; exec then
        // replaces the shell, so the program keeps its pid.
        std::vector<std::string> argv = {"unshare", ns, "sh", "-c", mount, mountPoint};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }
    return {};
}

}  // namespace qorv::test
