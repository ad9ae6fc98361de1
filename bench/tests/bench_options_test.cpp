// The bench tools' command lines: a stray --help or -h, an option the tool
// does not know and an option left without its value each print the usage
// and fail at once, even behind otherwise complete options, instead of
// starting a full run with the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

struct Tool {
    const char *binary;
    // A command line the tool takes; each one fails soon after it is read
    // (no such core, peer or file, or a window longer than the recordings),
    // so that none starts a real run.
    std::vector<std::string> complete;
    const char *option_with_value;  // one of its options, given last without its value
    bool runs_when_complete;        // the complete line would start a real run
};

const Tool kTools[] = {
    {ARCHIVIST_RECORD_BINARY, {"--dir", "/nonexistent/bench", "--channels", "1", "--feed-cores", "1000"}, "--warmup",
     false},
    {PSGATE_LOAD_BINARY, {"-mode", "recv", "-n", "1", "-seconds", "2"}, "-kbps", true},
    {TOLM_FLOOD_BINARY, {"-p", "9", "-s", "dev1", "-t", "token", "-seconds", "1"}, "-H", false},
    {TOLM_SOURCE_BINARY,
     {"-d", "/nonexistent/bench", "-v", "/nonexistent/v.h264", "-a", "/nonexistent/a.aac", "-p", "9"},
     "-f",
     false},
    {VODSERVE_PLAY_BINARY, {"--dir", "/nonexistent/bench", "--steps", "100000", "--minutes", "1"}, "--warmup", false},
    // The fan-out load clients: a complete line plays to a closed port for
    // the whole window (nothing is refused), so only the bad tails are run.
    {RTMP_LOAD_BINARY, {"-u", "rtmp://127.0.0.1:9/live/bench", "-n", "1", "-d", "10", "-w", "0"}, "-t", true},
    {FLOWCAST_LOAD_BINARY, {"-u", "http://127.0.0.1:9/live/bench.flv", "-n", "1", "-d", "10", "-w", "0"}, "-t", true},
};

// A file of play URLs without any is refused like a bad option: there is
// nothing to play.
TEST(BenchOptions, AnEmptyUrlFileIsRefused)
{
    qorv::test::TempDir dir{"bench-urls"};
    ASSERT_TRUE(qorv::test::write_file(dir.file("urls.txt"), "\n\n"));
    for (const char *binary : {RTMP_LOAD_BINARY, FLOWCAST_LOAD_BINARY}) {
        for (const std::string &file : {dir.file("urls.txt"), dir.file("missing.txt")}) {
            qorv::test::ChildProcess child({binary, "-U", file, "-n", "1", "-d", "10"});
            ASSERT_TRUE(child.started()) << binary;
            EXPECT_EQ(child.wait_exit(60000), 2) << binary << " -U " << file << ":\n" << child.out();
            EXPECT_NE(child.out().find("usage:"), std::string::npos) << binary << ":\n" << child.out();
        }
    }
}

struct BadTail {
    const char *what;
    std::vector<std::string> words;  // "" stands for the tool's option_with_value
};

const BadTail kBadTails[] = {
    {"--help", {"--help"}},
    {"-h", {"-h"}},
    {"--help first", {}},
    {"unknown option", {"--no-such-option", "1"}},
    {"option without its value", {""}},
};

TEST(BenchOptions, BadCommandLinesPrintTheUsageAndFail)
{
    for (const Tool &tool : kTools) {
        for (const BadTail &tail : kBadTails) {
            std::vector<std::string> args = {tool.binary};
            if (tail.words.empty()) {
                args.push_back("--help");
                args.insert(args.end(), tool.complete.begin(), tool.complete.end());
            } else {
                args.insert(args.end(), tool.complete.begin(), tool.complete.end());
                for (const std::string &w : tail.words) args.push_back(w.empty() ? tool.option_with_value : w);
            }
            qorv::test::ChildProcess child(args);
            ASSERT_TRUE(child.started()) << tool.binary;
            // A run would set up servers and media for many seconds; a
            // refused command line ends as soon as it is read.
            const int status = child.wait_exit(60000);
            EXPECT_EQ(status, 2) << tool.binary << " with " << tail.what << ":\n" << child.out();
            EXPECT_NE(child.out().find("usage:"), std::string::npos)
                << tool.binary << " with " << tail.what << ":\n" << child.out();
        }
    }
}

// The complete lines alone get past the command line: the tools end on
// what follows it, without the usage.
TEST(BenchOptions, CompleteCommandLinesAreTaken)
{
    for (const Tool &tool : kTools) {
        if (tool.runs_when_complete) continue;
        std::vector<std::string> args = {tool.binary};
        args.insert(args.end(), tool.complete.begin(), tool.complete.end());
        qorv::test::ChildProcess child(args);
        ASSERT_TRUE(child.started()) << tool.binary;
        const int status = child.wait_exit(60000);
        EXPECT_NE(status, 0) << tool.binary << ":\n" << child.out();
        EXPECT_NE(status, -1000) << tool.binary << ":\n" << child.out();
        EXPECT_EQ(child.out().find("usage:"), std::string::npos) << tool.binary << ":\n" << child.out();
    }
}

}  // namespace
