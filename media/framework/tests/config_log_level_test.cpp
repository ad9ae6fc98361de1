// The shared re-read of `log.level`: which files change the level, under
// each way a server matches names and treats an absent key.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "config/log_level_reread.h"
#include "tests/support/test_env.h"

using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// One row drives two calls on the same file, first with the default settings and then with the
// strict ones. In both result columns -1 means no change, and any other number is both the return
// value and the new level. The rows fix the numbering: nolog 0, error 1, warn 2, info 3, debug 4.
struct Case {
    const char *what;
    const char *file;      // nullptr: the file does not exist
    int in_effect;         // the level before the call
    int servers;           // result with the defaults (any case, absent: no change)
    int strict_default;    // result with lower-case names and "error" for an absent key
};

// A `log` that is empty or a list counts as an absent key, so the strict column gives 1. A `log`
// holding a plain value gives -1 in both columns, as does a file that fails to parse.
const Case kCases[] = {
    {"a new level", "log:\n  level: debug\n", 1, 4, 4},
    {"the same level", "log:\n  level: info\n", 3, -1, -1},
    {"upper case", "log:\n  level: WARN\n", 1, 2, -1},
    {"mixed case", "log:\n  level: Info\n", 1, 3, -1},
    {"nolog is a level", "log:\n  level: nolog\n", 1, 0, 0},
    {"unknown name", "log:\n  level: verbose\n", 1, -1, -1},
    {"empty value", "log:\n  level:\n", 2, -1, -1},
    {"key absent", "log:\n  path: /tmp\n", 2, -1, 1},
    {"key absent, already error", "log:\n  path: /tmp\n", 1, -1, -1},
    {"no log section", "system:\n  daemon: off\n", 3, -1, 1},
    {"empty log section", "log:\n", 3, -1, 1},
    {"log is a list", "log:\n  - level\n", 3, -1, 1},
    {"log is a plain value", "log: debug\n", 3, -1, -1},
    {"level is a list", "log:\n  level: [debug]\n", 1, -1, -1},
    {"top level is a plain value", "debug\n", 3, -1, -1},
    {"empty file", "", 3, -1, 1},
    {"does not parse", "log:\n  level: [debug\n", 1, -1, -1},
    {"file missing", nullptr, 1, -1, -1},
};

// This fixture hides the global struct of the same name inside the namespace, which is why the
// settings object is declared with a leading `::`. GoogleTest builds a new fixture for each row,
// so no row reuses another's `dir` object.
class LogLevelReread : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir{"qorv-loglevel"};
};

TEST_P(LogLevelReread, ChangesOnlyToAKnownOtherLevel)
{
    const Case &c = GetParam();
    const std::string path = dir.file("server.yaml");
    // An empty string still creates a file, which keeps "empty file" (strict result 1) apart from
    // "file missing" (-1).
    if (c.file) {
        ASSERT_TRUE(write_file(path, c.file));
    }

    int level = c.in_effect;
    EXPECT_EQ(c.servers, tolm_log_level_changed(path, level));
    // The level is passed in and updated in place: 1 becomes 4 for "a new level", but stays 1 for
    // "unknown name".
    EXPECT_EQ(c.servers < 0 ? c.in_effect : c.servers, level);

    ::LogLevelReread strict;
    strict.ignore_case = false;
    strict.absent_name = "error";
    // The first call may have moved the level. Without this reset "a new level" would enter the
    // strict call at 4 and return -1, not the expected 4.
    level = c.in_effect;
    EXPECT_EQ(c.strict_default, tolm_log_level_changed(path, level, strict));
    EXPECT_EQ(c.strict_default < 0 ? c.in_effect : c.strict_default, level);
}

INSTANTIATE_TEST_SUITE_P(Files, LogLevelReread, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             // Test names may not hold spaces or commas, so "key absent, already
                             // error" becomes "key_absent__already_error". Two descriptions that
                             // map to the same name would clash. The cast matters because
                             // `isalnum` is undefined for negative values.
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

TEST(LogLevelRereadPath, NoFileGivenChangesNothing)
{
    int level = 2;
    EXPECT_EQ(-1, tolm_log_level_changed("", level));
    EXPECT_EQ(2, level);
}

TEST(LogLevelRereadPath, ASecondReadOfTheSameFileReportsNoChange)
{
    TempDir dir{"qorv-loglevel"};
    const std::string path = dir.file("server.yaml");
    ASSERT_TRUE(write_file(path, "log:\n  level: debug\n"));
    int level = 1;
    EXPECT_EQ(4, tolm_log_level_changed(path, level));
    // The first call left `level` at 4, so the unchanged file now matches it.
    EXPECT_EQ(-1, tolm_log_level_changed(path, level));
    ASSERT_TRUE(write_file(path, "log:\n  level: error\n"));
    EXPECT_EQ(1, tolm_log_level_changed(path, level));
}

TEST(LogLevelRereadPath, EchoNamesTheValueRead)
{
    TempDir dir{"qorv-loglevel"};
    const std::string path = dir.file("server.yaml");
    ::LogLevelReread how;
    how.echo_phase = "phase_x";
    int level = 1;

    const struct {
        const char *file;
        const char *echo;  // nullptr: nothing echoed
    } cases[] = {
        {"log:\n  level: info\n", ": YAML loading <levelstr>: info\n"},
        {"log:\n  level:\n", ": YAML loading <levelstr>: \n"},
        {"log: plain\n", nullptr},
        {"log:\n  level: [x\n", nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(write_file(path, c.file));
        ::testing::internal::CaptureStdout();
        tolm_log_level_changed(path, level, how);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The null must be handled before the searches below, since `find` cannot take a null
        // pointer.
        if (!c.echo) {
            EXPECT_EQ("", out) << c.file;
            continue;
        }
        // The phase has to open the output, while the value text may stand anywhere after it.
        EXPECT_EQ(0u, out.find("phase_x:")) << out;
        EXPECT_NE(std::string::npos, out.find(c.echo)) << out;
    }
}

}  // namespace
