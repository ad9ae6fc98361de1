#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Infra;
using qorv::test::TempDir;

namespace {

std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

time_t g_now = 0;
time_t testClock() { return g_now; }

// Noon of the given local day.
time_t localNoon(int year, int month, int day)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
}

class InfraLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = localNoon(2024, 4, 21);
        CLogFile::instance()->setClock(testClock);
        setLogLevel(LOG_INFO);
        CLogFile::instance()->setSplitSize(104857600);
        CLogFile::instance()->setLogRetainNum(20);
    }
    void TearDown() override
    {
        CLogFile::instance()->reset();
        CLogFile::instance()->setClock(nullptr);
        setLogLevel(LOG_INFO);
    }
    std::string current()
    {
        CLogFile::instance()->flush();
        return qorv::test::read_file(CLogFile::instance()->currentPath());
    }
    TempDir dir{"infra-log"};
};

TEST_F(InfraLoggerTest, LineFormatAndLevels)
{
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "media.log"), 0);
    EXPECT_EQ(CLogFile::instance()->currentPath(), dir.path() + "/media-20240421_1.log");
    INFRA_LOG_DEBUG << "hidden debug";
    INFRA_LOG_WARN << "shown " << 42 << ' ' << -7 << ' ' << std::string() << ' ' << static_cast<const char *>(nullptr);
    std::string text = current();
    EXPECT_EQ(text.find("hidden debug"), std::string::npos);
    size_t at = text.find("WARN  <infra_logger_test.cpp:");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("> TestBody shown 42 -7 (null) (null)\n"), std::string::npos) << text;
    // date, time, microseconds and Z, the thread id in five columns
    ASSERT_GT(text.size(), 36u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], '.');
    EXPECT_EQ(text[26], 'Z');

    setLogLevel(6);
    INFRA_LOG(LOG_FATAL) << "silenced fatal";  // dropped, and the process goes on
    setLogLevel(LOG_INFO);
    EXPECT_EQ(current().find("silenced fatal"), std::string::npos);
}

// A limited statement in a loop writes its first line only; a limiter kept
// by the caller on its own clock writes again after the interval with the
// count of the lines left out, and below the level nothing is counted.
TEST_F(InfraLoggerTest, LimitedStatementsWriteOncePerIntervalWithTheCountLeftOut)
{
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "limit.log"), 0);
    for (int i = 0; i < 500; ++i) INFRA_LOG_LIMITED(LOG_WARN, 600000) << "flooded " << i;
    std::string text = current();
    // One line at most (none when a run of this test in the last ten
    // minutes took the statement's line), and that one the first.
    ASSERT_LE(qorv::test::count_in(text, "flooded "), 1u) << text;
    if (qorv::test::count_in(text, "flooded ") == 1) {
        EXPECT_NE(text.find("> TestBody flooded 0\n"), std::string::npos) << text;
    }

    qorv::LogLimiter mine(1000);
    int64_t now = 50000;
    for (int i = 0; i < 10; ++i) INFRA_LOG_LIMITED_BY(LOG_ERROR, mine.Admit(now)) << "kept " << i;
    now += 1000;
    INFRA_LOG_LIMITED_BY(LOG_ERROR, mine.Admit(now)) << "kept " << 10;
    text = current();
    EXPECT_EQ(qorv::test::count_in(text, "kept "), 2u) << text;
    EXPECT_NE(text.find("> TestBody kept 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("> TestBody kept 10 (9 like it not logged)\n"), std::string::npos) << text;

    setLogLevel(LOG_ERROR);
    now += 1000;
    for (int i = 0; i < 5; ++i) INFRA_LOG_LIMITED_BY(LOG_WARN, mine.Admit(now)) << "hidden";
    EXPECT_EQ(mine.LeftOut(), 0u);
    setLogLevel(LOG_INFO);
    EXPECT_EQ(current().find("hidden"), std::string::npos);
}

TEST_F(InfraLoggerTest, PiecesThatDoNotFitAreDropped)
{
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "big.log"), 0);
    std::string huge(kLogLineBuffer, 'x');
    INFRA_LOG_INFO << "before " << huge << " after";
    std::string text = current();
    EXPECT_NE(text.find("before  after"), std::string::npos);
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

TEST_F(InfraLoggerTest, SplitsBySizeAndFindsAFreeIndex)
{
    // Files 1 and 2 of the day exist already: a fresh start opens 3.
    qorv::test::write_file(dir.file("media-20240421_1.log"), "old\n");
    qorv::test::write_file(dir.file("media-20240421_2.log"), "old\n");
    setLogSplitLength(1000);
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "media.log"), 0);
    EXPECT_EQ(CLogFile::instance()->currentPath(), dir.path() + "/media-20240421_3.log");
    std::string line(200, 'a');
    for (int i = 0; i < 6; ++i) INFRA_LOG_INFO << line;  // one line finds more than 1000 bytes written: one split
    EXPECT_EQ(CLogFile::instance()->currentPath(), dir.path() + "/media-20240421_4.log");
    std::vector<std::string> expect = {"media-20240421_1.log", "media-20240421_2.log", "media-20240421_3.log",
                                       "media-20240421_4.log"};
    EXPECT_EQ(filesIn(dir.path()), expect);
}

TEST_F(InfraLoggerTest, ANewDayStartsAtIndexOne)
{
    setLogSplitLength(300);
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "day.log"), 0);
    std::string line(200, 'b');
    for (int i = 0; i < 3; ++i) INFRA_LOG_INFO << line;
    EXPECT_EQ(CLogFile::instance()->currentPath(), dir.path() + "/day-20240421_2.log");
    g_now = localNoon(2024, 4, 22);
    INFRA_LOG_INFO << "next day";
    EXPECT_EQ(CLogFile::instance()->currentPath(), dir.path() + "/day-20240422_1.log");
    EXPECT_NE(current().find("next day"), std::string::npos);
}

TEST_F(InfraLoggerTest, RetentionDeletesTheOldestFilesOfEveryDayAndRun)
{
    // Files of earlier days and of an earlier run, and a file that is no
    // log file of this name: only the log files count and go.
    qorv::test::write_file(dir.file("media-20240418_1.log"), "x\n");
    qorv::test::write_file(dir.file("media-20240419_1.log"), "x\n");
    qorv::test::write_file(dir.file("media-20240419_2.log"), "x\n");
    qorv::test::write_file(dir.file("media-20240420_1.log"), "x\n");
    qorv::test::write_file(dir.file("notes.txt"), "keep\n");
    qorv::test::write_file(dir.file("other-20240401_1.log"), "keep\n");
    setLogRetainNum(3);
    setLogSplitLength(100);
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "media.log"), 0);
    std::vector<std::string> afterStart = {"media-20240419_2.log", "media-20240420_1.log", "media-20240421_1.log",
                                           "notes.txt", "other-20240401_1.log"};
    EXPECT_EQ(filesIn(dir.path()), afterStart);
    std::string line(150, 'c');
    for (int i = 0; i < 4; ++i) INFRA_LOG_INFO << line;  // three splits
    std::vector<std::string> afterSplits = {"media-20240421_2.log", "media-20240421_3.log", "media-20240421_4.log",
                                            "notes.txt", "other-20240401_1.log"};
    EXPECT_EQ(filesIn(dir.path()), afterSplits);
}

TEST_F(InfraLoggerTest, SettersIgnoreValuesBelowOne)
{
    setLogSplitLength(200);
    setLogSplitLength(0);  // ignored: 200 stays
    setLogRetainNum(2);
    setLogRetainNum(-1);  // ignored: 2 stays
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "s.log"), 0);
    std::string line(150, 'd');
    for (int i = 0; i < 6; ++i) INFRA_LOG_INFO << line;
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
}

TEST_F(InfraLoggerTest, PathWithoutSlashIsRefusedAndMissingDirectoriesAreMade)
{
    EXPECT_EQ(CLogFile::instance()->setLogPath("relative", "x.log"), -1);
    std::string deep = dir.path() + "/a/b";
    ASSERT_EQ(CLogFile::instance()->setLogPath(deep.c_str(), "x.log"), 0);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The bytes of each kind of line as the logger has always written them (only
// the time differs from run to run): file and console alike.
TEST_F(InfraLoggerTest, GoldenLines)
{
    ASSERT_EQ(CLogFile::instance()->setLogPath(dir.path().c_str(), "gold.log"), 0);
    setLogLevel(LOG_TRACE);
    testing::internal::CaptureStdout();
    INFRA_LOG_INFO << "int " << -12 << " uint " << 7u << " ll " << -9000000000LL << " char " << 'c' << " bool " << true;
    INFRA_LOG_WARN << "double " << 1.5 << " ptr " << reinterpret_cast<const void *>(0x1f);
    INFRA_LOG_ERROR << "text " << std::string("s") << " empty " << std::string();
    INFRA_LOG_TRACE << "trace";
    CLogger("/x/y/plain.cpp", 77).stream() << "no function";
    CLogger("/x/y/plain.cpp", 78, LOG_DEBUG).stream() << "debug without function";
    { CLimitedLogger l("lim.cpp", 5, LOG_WARN, "Fn", 3); l.stream() << "limited"; }
    const std::string out = testing::internal::GetCapturedStdout();
    char tidText[32];
    snprintf(tidText, sizeof tidText, "%5d ", tid());
    const std::string t = std::string("T ") + tidText;
    const int line = __LINE__ - 11;
    const std::string f = "<infra_logger_test.cpp:";
    const std::string want =
        t + "INFO  " + f + std::to_string(line) + "> TestBody int -12 uint 7 ll -9000000000 char c bool 1\n" +
        t + "WARN  " + f + std::to_string(line + 1) + "> TestBody double 1.500000 ptr 0x1F\n" +
        t + "ERROR " + f + std::to_string(line + 2) + "> TestBody text s empty (null)\n" +
        t + "TRACE " + f + std::to_string(line + 3) + "> TestBody trace\n" +
        t + "INFO  <plain.cpp:77> no function\n" +
        t + "DEBUG <plain.cpp:78> debug without function\n" +
        t + "WARN  <lim.cpp:5> Fn limited (3 like it not logged)\n";
    const std::regex stamp(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}Z )");
    EXPECT_EQ(std::regex_replace(current(), stamp, "$1T "), want);
    EXPECT_EQ(std::regex_replace(out, stamp, "$1T "), want);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"gold-20240421_1.log"});
}

}  // namespace

// Standard output piped to a reader (a supervisor, a test) is block-buffered
// by stdio: each log line must still reach the reader when it is written,
// not when a buffer fills or the process ends.
TEST_F(InfraLoggerTest, EachConsoleLineReachesAPipedOutputAtOnce)
{
    int out[2], go[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(go), 0);
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        close(go[1]);
        dup2(out[1], STDOUT_FILENO);
        // As stdio buffers a pipe.
        setvbuf(stdout, nullptr, _IOFBF, 65536);
        INFRA_LOG_INFO << "piped console line";
        // Stays alive (its buffer unflushed) until the parent has looked.
        char c;
        while (read(go[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(out[1]);
    close(go[0]);
    std::string seen;
    struct pollfd p = {out[0], POLLIN, 0};
    while (seen.find("piped console line\n") == std::string::npos && poll(&p, 1, 10000) == 1) {
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(seen.find("piped console line\n"), std::string::npos) << seen;
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}
