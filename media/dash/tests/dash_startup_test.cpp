// Starts of the real program that end at once: no argument (usage), "-v"
// (version), a file that does not load, and a local configuration without
// its stream secret.  Each ends with its own status and message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

#ifndef DASH_BINARY
#error "DASH_BINARY must name the dash program"
#endif

using namespace qorv::test;

TEST(DashStartup, StartsThatEndAtOnce)
{
    TempDir dir("qorv-dash-startup");
    ASSERT_TRUE(write_file(dir.file("bad.yaml"), "http:\n  listen: 70000\n"));
    ASSERT_TRUE(write_file(dir.file("nokey.yaml"), "configuration_center: local\nlog:\n  mode: console\n"
                                                   "http:\n  addr: 127.0.0.1\n  listen: 0\n"));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {"no argument", {}, 0, "Param error"},
        {"version", {"-v", "-c", dir.file("bad.yaml")}, 0, "version:DASH"},
        {"file that does not load", {"-c", dir.file("bad.yaml")}, 255, "load config file failed"},
        {"missing file", {"-c", dir.file("none.yaml")}, 255, "load config file failed"},
        {"local without stream secret", {"-c", dir.file("nokey.yaml")}, 255, "load_config_from_apollo error"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> argv{DASH_BINARY};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        ChildProcess p(argv, dir.path());
        ASSERT_TRUE(p.started()) << k.what;
        EXPECT_EQ(p.wait_exit(20000), k.status) << k.what << "\n" << p.out();
        EXPECT_NE(p.out().find(k.text), std::string::npos) << k.what << "\n" << p.out();
    }
}
