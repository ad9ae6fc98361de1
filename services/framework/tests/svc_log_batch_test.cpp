// The levelled logger gathers DEBUG and INFO lines and writes them together:
// they still reach the file shortly without a flush, a WARN line takes
// everything before it at once, and no waiting line is lost at a file
// change, at exit or at a fatal signal, nor doubled by a forked child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"
#include "tests/support/test_env.h"

// Set in a forked child of this multi-threaded test: the leak checker's
// exit pass there would wait for allocator locks that a parent's thread held
// at the fork (its threads do not exist in the child) and never end.
static volatile sig_atomic_t g_forked_child = 0;
extern "C" int __lsan_is_turned_off() { return g_forked_child ? 1 : 0; }

using namespace svc;
using qorv::test::read_file;
using qorv::test::TempDir;

namespace {

size_t count_of(const std::string &text, const std::string &s)
{
    size_t n = 0;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
    return n;
}

// Polls the file until `text` stands in it; false after `limit`.
bool wait_for_text(const std::string &path, const std::string &text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (read_file(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class LogBatchTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        log::Close();
        log::SetLevel(0);
    }
};

TEST_F(LogBatchTest, InfoLinesReachTheFileWithoutAFlush)
{
    TempDir dir("svclogb");
    ASSERT_TRUE(log::Init(0, dir.path(), true, 1 << 20, "batch").ok());
    std::string file = log::CurrentFile();
    log::Info("first info line");
    log::Debugf("then a %s line", "debug");
    ASSERT_TRUE(wait_for_text(file, "then a debug line")) << read_file(file);
    std::string text = read_file(file);
    size_t info = text.find("[INFO] first info line\n");
    ASSERT_NE(info, std::string::npos) << text;
    EXPECT_LT(info, text.find("[DEBUG] then a debug line\n")) << text;
}

TEST_F(LogBatchTest, WarnAndAboveWriteEverythingBeforeThemAtOnce)
{
    TempDir dir("svclogb");
    ASSERT_TRUE(log::Init(0, dir.path(), true, 1 << 20, "batch").ok());
    std::string file = log::CurrentFile();
    struct Case {
        int level;
        std::string name;
    } cases[] = {{log::kWarn, "WARN"}, {log::kError, "ERROR"}};
    for (const auto &c : cases) {
        log::Info("quiet before", c.name);
        log::Write(c.level, "loud " + c.name);
        // Read at once: no flush and no wait.
        std::string text = read_file(file);
        size_t quiet = text.find("[INFO] quiet before " + c.name + "\n");
        size_t loud = text.find("[" + c.name + "] loud " + c.name + "\n");
        ASSERT_NE(quiet, std::string::npos) << text;
        ASSERT_NE(loud, std::string::npos) << text;
        EXPECT_LT(quiet, loud);
    }
}

TEST_F(LogBatchTest, ManyInfoLinesTakeFewWrites)
{
    TempDir dir("svclogb");
    ASSERT_TRUE(log::Init(1, dir.path(), true, 64 << 20, "batch").ok());
    std::string file = log::CurrentFile();
    const int kLines = 3000;
    std::string pad(60, 'x');
    uint64_t before = log::FileWritesForTest();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) log::Infof("line %05d %s", i, pad.c_str());
    auto elapsed = std::chrono::steady_clock::now() - start;
    log::Flush();
    uint64_t writes = log::FileWritesForTest() - before;
    std::string text = read_file(file);
    EXPECT_EQ(count_of(text, "[INFO] line "), (size_t)kLines);
    EXPECT_LT(text.find("line 00000 "), text.find("line 02999 "));
    // One write per full 64 KiB, one per 50 ms of logging and the flush.
    uint64_t bound =
        text.size() / 65536 + (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50 + 3;
    EXPECT_LE(writes, bound) << "elapsed "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_LT(writes, (uint64_t)kLines / 10);
}

TEST_F(LogBatchTest, ReopenAndCloseLeaveWaitingLinesInTheirFile)
{
    TempDir dir("svclogb");
    ASSERT_TRUE(log::Init(1, dir.path(), true, 1 << 20, "batch").ok());
    std::string first = log::CurrentFile();
    log::Info("into the first file");
    ASSERT_TRUE(log::Init(1, dir.path(), true, 1 << 20, "batch").ok());
    std::string second = log::CurrentFile();
    ASSERT_NE(first, second);
    log::Info("into the second file");
    log::Close();
    EXPECT_EQ(count_of(read_file(first), "into the first file"), 1u);
    EXPECT_EQ(read_file(first).find("into the second file"), std::string::npos);
    EXPECT_EQ(count_of(read_file(second), "into the second file"), 1u);
}

TEST_F(LogBatchTest, ExitAndFatalSignalsWriteTheWaitingLines)
{
    TempDir dir("svclogb");
    EXPECT_EXIT(
        {
            log::Init(1, dir.file("exit"), true, 1 << 20, "p");
            log::Info("said before exit");
            exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            log::Init(1, dir.file("term"), true, 1 << 20, "p");
            log::Info("said before SIGTERM");
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            log::Init(1, dir.file("abort"), true, 1 << 20, "p");
            log::Info("said before abort");
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(count_of(read_file(dir.file("exit/p.log")), "[INFO] said before exit\n"), 1u);
    EXPECT_EQ(count_of(read_file(dir.file("term/p.log")), "[INFO] said before SIGTERM\n"), 1u);
    EXPECT_EQ(count_of(read_file(dir.file("abort/p.log")), "[INFO] said before abort\n"), 1u);
}

TEST_F(LogBatchTest, AForkedChildDoesNotRepeatTheParentsWaitingLines)
{
    TempDir dir("svclogb");
    ASSERT_TRUE(log::Init(1, dir.path(), true, 1 << 20, "batch").ok());
    std::string file = log::CurrentFile();
    log::Info("parent line");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_forked_child = 1;
        log::Info("child line");
        log::Flush();
        exit(0);  // the exit hook runs in the child too
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    log::Flush();
    std::string text = read_file(file);
    EXPECT_EQ(count_of(text, "[INFO] parent line\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "[INFO] child line\n"), 1u) << text;
}

}  // namespace
