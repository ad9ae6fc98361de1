// The levelled logger: files named by date and number with the program's
// ".log" link, rolling by day and by size, level filtering, fatal exits and
// the plain logger's prefix, control characters escaped so that a message
// is one line, and the rolled files kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <set>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tests/support/test_env.h"

using namespace svc;
using qorv::test::read_file;
using qorv::test::TempDir;

namespace {

std::string link_target(const std::string &link)
{
    char buf[512];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return "";
    return std::string(buf, (size_t)n);
}

// A clock fixed at a local date and time, built through mktime so the test
// follows the zone it runs in.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
}

class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        log::SetClockForTest(nullptr);
        log::Close();
        log::SetLevel(0);
    }
};

TEST_F(LogTest, FileNamedByDateAndNumberWithProgramLink)
{
    TempDir dir("svclog");
    auto t = local_time(2024, 5, 31, 10, 0, 0);
    log::SetClockForTest([t] { return t; });
    ASSERT_TRUE(log::Init(1, dir.path() + "/logs", true, 1 << 20, "archivist").ok());
    log::Infof("hello %d", 7);
    log::Debugf("dropped below the level");
    std::string first = dir.path() + "/logs/2024-05-31-000.log";
    EXPECT_EQ(log::CurrentFile(), first);
    log::Flush();
    std::string text = read_file(first);
    EXPECT_NE(text.find("hello 7"), std::string::npos);
    EXPECT_EQ(text.find("dropped below the level"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(2024-05-31 10:00:00\.\d{3} \[INFO\] hello 7\n)"))) << text;
    EXPECT_EQ(link_target(dir.path() + "/logs/archivist.log"), "2024-05-31-000.log");
    EXPECT_EQ(log::LinkName(), "archivist.log");

    // A restart the same day takes the first free number.
    ASSERT_TRUE(log::Init(1, dir.path() + "/logs", true, 1 << 20, "archivist").ok());
    EXPECT_EQ(log::CurrentFile(), dir.path() + "/logs/2024-05-31-001.log");
    EXPECT_EQ(link_target(dir.path() + "/logs/archivist.log"), "2024-05-31-001.log");
}

TEST_F(LogTest, RollsAtTheSizeLimitAndAtMidnight)
{
    TempDir dir("svclog");
    auto t = std::make_shared<std::chrono::system_clock::time_point>(local_time(2024, 2, 28, 23, 59, 58));
    log::SetClockForTest([t] { return *t; });
    ASSERT_TRUE(log::Init(0, dir.path(), true, 200, "svc").ok());
    std::string line(120, 'x');
    log::Info(line);     // about 150 bytes: below the limit
    log::Info(line);     // still written to 000, which is now past the limit
    log::Info("third");  // so this one opens 001
    log::Flush();
    EXPECT_NE(read_file(dir.file("2024-02-28-000.log")).find(line), std::string::npos);
    EXPECT_NE(read_file(dir.file("2024-02-28-001.log")).find("third"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("2024-02-28-000.log")).find("third"), std::string::npos);

    *t = local_time(2024, 2, 29, 0, 0, 1);
    log::Warn("next day", 1, true);
    EXPECT_EQ(log::CurrentFile(), dir.file("2024-02-29-000.log"));
    std::string text = read_file(dir.file("2024-02-29-000.log"));
    EXPECT_NE(text.find("[WARN] next day 1 true"), std::string::npos) << text;
    EXPECT_EQ(link_target(dir.file("svc.log")), "2024-02-29-000.log");
}

// A value a caller logs (a request's method, a path with "%0d%0a", a
// device's text) cannot begin a line of its own: every control character
// inside a message is written escaped, in the file and on standard error;
// the message's own final line end stays one line end.
TEST_F(LogTest, ControlCharactersInAMessageAreEscaped)
{
    TempDir dir("svclog");
    ASSERT_TRUE(log::Init(0, dir.path(), true, 1 << 20, "svc").ok());
    struct Case {
        std::string message, written;
    } cases[] = {
        {"GET\r\n2024-01-01 00:00:00.000 [ERROR] forged", "GET\\r\\n2024-01-01 00:00:00.000 [ERROR] forged"},
        {"path /v1/a\nb", "path /v1/a\\nb"},
        {"cr\ronly", "cr\\ronly"},
        {"tab\there", "tab\\there"},
        {"colour \x1b[31mred", "colour \\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"bell\a and \x1f", "bell\\x07 and \\x1f"},
        {"own line end\n", "own line end"},
        {"two at the end\n\n", "two at the end\\n"},
        {"utf-8 \xe4\xb8\xad stays", "utf-8 \xe4\xb8\xad stays"},
    };
    std::vector<std::string> plain;
    int id = log::AddObserver([&plain](int level, const std::string &m) {
        if (level == -1) plain.push_back(m);
    });
    for (const Case &c : cases) {
        log::Write(log::kInfo, c.message);
        log::Warnf("%s", c.message.c_str());  // cut at a NUL, as printf does
        log::PlainText(c.message);
    }
    log::RemoveObserver(id);
    log::Flush();
    std::string text = read_file(log::CurrentFile());
    std::vector<std::string> lines;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 2 * std::size(cases)) << text;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(lines[2 * i].substr(lines[2 * i].find("[INFO] ") + 7), c.written) << i;
        const std::string cut = c.message.substr(0, c.message.find('\0'));
        if (cut == c.message) {
            EXPECT_EQ(lines[2 * i + 1].substr(lines[2 * i + 1].find("[WARN] ") + 7), c.written) << i;
        }
        ASSERT_LT(i, plain.size());
        EXPECT_EQ(plain[i].find('\r'), std::string::npos) << i;
        EXPECT_EQ(plain[i].substr(0, plain[i].size() - (c.message.back() == '\n' ? 1 : 0)).find('\n'), std::string::npos)
            << i;
    }
}

// The logger's own files beyond the number kept are deleted, oldest first,
// at start and whenever a new file opens; other files in the folder stay.
TEST_F(LogTest, OnlyTheNewestRolledFilesAreKept)
{
    TempDir dir("svclog");
    for (const char *old : {"2024-05-29-000.log", "2024-05-30-000.log", "2024-05-30-001.log"})
        ASSERT_TRUE(qorv::test::write_file(dir.file(old), "earlier run\n"));
    for (const char *other : {"notes.txt", "2024-05-30.log", "x2024-05-30-002.log"})
        ASSERT_TRUE(qorv::test::write_file(dir.file(other), "not the logger's\n"));
    auto logFiles = [&dir] {
        std::set<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (struct dirent *e = readdir(d)) names.insert(e->d_name);
        closedir(d);
        return names;
    };
    auto t = std::make_shared<std::chrono::system_clock::time_point>(local_time(2024, 5, 31, 9, 0, 0));
    log::SetClockForTest([t] { return *t; });
    ASSERT_TRUE(log::Init(0, dir.path(), true, 100, "svc", 2).ok());
    std::set<std::string> names = logFiles();
    EXPECT_EQ(names.count("2024-05-29-000.log"), 0u);
    EXPECT_EQ(names.count("2024-05-30-000.log"), 1u);
    EXPECT_EQ(names.count("2024-05-30-001.log"), 1u);
    EXPECT_EQ(names.count("2024-05-31-000.log"), 1u);

    // Each line fills a file: six more files.
    for (int i = 0; i < 6; ++i) log::Info(std::string(120, 'a' + i));
    log::Flush();
    EXPECT_EQ(log::CurrentFile(), dir.file("2024-05-31-005.log"));
    names = logFiles();
    std::set<std::string> logger;
    for (const std::string &n : names)
        if (n.size() == 18 && n.compare(14, 4, ".log") == 0 && n[0] == '2') logger.insert(n);
    EXPECT_EQ(logger, (std::set<std::string>{"2024-05-31-003.log", "2024-05-31-004.log", "2024-05-31-005.log"}));
    for (const char *other : {"notes.txt", "2024-05-30.log", "x2024-05-30-002.log", "svc.log"})
        EXPECT_EQ(names.count(other), 1u) << other;
    EXPECT_NE(read_file(dir.file("2024-05-31-004.log")).find(std::string(120, 'e')), std::string::npos);
}

TEST_F(LogTest, NoDailyRollingKeepsTheFileAcrossMidnight)
{
    TempDir dir("svclog");
    auto t = std::make_shared<std::chrono::system_clock::time_point>(local_time(2024, 12, 31, 23, 59, 59));
    log::SetClockForTest([t] { return *t; });
    ASSERT_TRUE(log::Init(0, dir.path(), false, 1 << 20, "svc").ok());
    *t = local_time(2025, 1, 1, 0, 0, 5);
    log::Info("after midnight");
    EXPECT_EQ(log::CurrentFile(), dir.file("2024-12-31-000.log"));
}

TEST_F(LogTest, LevelsFilterAndOutOfRangeInitIsFatalLevel)
{
    TempDir dir("svclog");
    struct Case {
        int init_level;
        int effective;
    } cases[] = {{0, 0}, {2, 2}, {4, 4}, {7, 4}, {-1, 4}};
    for (const auto &c : cases) {
        ASSERT_TRUE(log::Init(c.init_level, dir.path(), true, 1 << 20, "lv").ok());
        EXPECT_EQ(log::GetLevel(), c.effective) << c.init_level;
    }
    ASSERT_TRUE(log::Init(2, dir.path(), true, 1 << 20, "lv").ok());
    std::vector<std::pair<int, std::string>> seen;
    int id = log::AddObserver([&](int level, const std::string &m) { seen.emplace_back(level, m); });
    log::Debug("d");
    log::Info("i");
    log::Warn("w");
    log::Errorf("e%d", 1);
    log::SetLevel(9);  // ignored
    log::SetLevel(0);
    log::Debug("d2");
    log::RemoveObserver(id);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(2, std::string("w")));
    EXPECT_EQ(seen[1], std::make_pair(3, std::string("e1")));
    EXPECT_EQ(seen[2], std::make_pair(0, std::string("d2")));
}

// A limited line is written once per interval of its limiter with the count
// of those left out behind it; below the level nothing is counted.
TEST_F(LogTest, LimitedLinesCarryTheCountLeftOut)
{
    log::SetLevel(log::kWarn);
    std::vector<std::pair<int, std::string>> seen;
    int id = log::AddObserver([&](int level, const std::string &m) { seen.emplace_back(level, m); });
    qorv::LogLimiter limit(10000);
    int64_t now = 1000;
    for (int i = 0; i < 50; ++i) log::LimitedAtf(log::kWarn, limit, now, "refused %d", i);
    now += 10000;
    log::LimitedAtf(log::kWarn, limit, now, "refused %d", 50);
    log::LimitedAtf(log::kInfo, limit, now + 20000, "quiet");  // below the level
    qorv::LogLimiter own;  // the steady clock
    for (int i = 0; i < 5; ++i) log::Limitedf(log::kError, own, "down %s", "alertdesk");
    log::RemoveObserver(id);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(2, std::string("refused 0")));
    EXPECT_EQ(seen[1], std::make_pair(2, std::string("refused 50 (49 like it not logged)")));
    EXPECT_EQ(seen[2], std::make_pair(3, std::string("down alertdesk")));
    EXPECT_EQ(limit.LeftOut(), 0u);
    EXPECT_EQ(own.LeftOut(), 4u);
}

// A test's observer refers to the test's locals: once RemoveObserver has
// returned, no line of another thread may still be in it.  An observer may
// also remove itself, or another one, from inside a call.
TEST_F(LogTest, RemovedObserverIsNoLongerRunningAnywhere)
{
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false, removed = false;
    bool finishedWhenRemoved = false;
    int id = log::AddObserver([&](int, const std::string &m) {
        if (m != "slow line") return;
        std::unique_lock<std::mutex> l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        finished = true;
    });
    std::thread writer([] { log::Infof("slow line"); });
    {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return entered; });
    }
    std::thread remover([&] {
        log::RemoveObserver(id);
        std::lock_guard<std::mutex> l(mu);
        removed = true;
        finishedWhenRemoved = finished;
        cv.notify_all();
    });
    {
        // A remover that does not wait returns at once; give it the chance.
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, std::chrono::milliseconds(300), [&] { return removed; });
        release = true;
        cv.notify_all();
        cv.wait(l, [&] { return removed; });
    }
    writer.join();
    remover.join();
    EXPECT_TRUE(finishedWhenRemoved);

    // From inside calls: itself, and the next observer, which then is not called.
    std::vector<std::string> seen;
    int second = 0;
    int first = 0;
    first = log::AddObserver([&](int, const std::string &m) {
        if (m != "remove now") return;
        seen.push_back("first");
        log::RemoveObserver(first);
        log::RemoveObserver(second);
    });
    second = log::AddObserver([&](int, const std::string &m) {
        if (m == "remove now") seen.push_back("second");
    });
    log::Infof("remove now");
    log::Infof("remove now");
    EXPECT_EQ(std::vector<std::string>{"first"}, seen);
}

TEST_F(LogTest, JoinSeparatesWithSingleBlanks)
{
    EXPECT_EQ(log::Join("[config] handleLoadNamespaces", "paas.mysql", "handler does not exists"),
              "[config] handleLoadNamespaces paas.mysql handler does not exists");
    EXPECT_EQ(log::Join("a", svc::Error::New("boom"), 3, false), "a boom 3 false");
    EXPECT_EQ(log::Join(), "");
}

TEST_F(LogTest, FatalEndsTheProcessWithItsStatus)
{
    TempDir dir("svclog");
    EXPECT_EXIT(
        {
            log::Init(1, dir.path(), true, 1 << 20, "fatal");
            log::Fatalf("ping redis failed, error: %s", "refused");
        },
        ::testing::ExitedWithCode(1), "ping redis failed, error: refused");
    EXPECT_NE(read_file(dir.file("fatal.log")).find("[FATAL] ping redis failed, error: refused"), std::string::npos);
    EXPECT_EXIT(
        {
            log::SetFatalExitStatus(255);
            log::Fatal("stop");
        },
        ::testing::ExitedWithCode(255), "stop");
    EXPECT_EXIT(log::PlainFatal("check args failed,", "invalid params"), ::testing::ExitedWithCode(1),
                "[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+ check args failed, invalid params");
}

// Each line begins with its local date and time to the millisecond and its
// level, as "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] " writes them, at any
// time the clock may give: ordinary ones, the ends of a day, a month and a
// leap year, and from the first day of 1970 to the clock's last century.
TEST_F(LogTest, EveryLineBeginsWithItsStampAndLevel)
{
    TempDir dir("svclog");
    auto t = std::make_shared<std::chrono::system_clock::time_point>(local_time(2024, 5, 31, 10, 0, 0));
    log::SetClockForTest([t] { return *t; });
    ASSERT_TRUE(log::Init(0, dir.path(), false, 0, "svc").ok());
    const std::chrono::system_clock::time_point times[] = {
        local_time(2024, 5, 31, 10, 0, 0),
        local_time(2024, 5, 31, 10, 0, 0) + std::chrono::milliseconds(7),
        local_time(2024, 2, 29, 23, 59, 59) + std::chrono::milliseconds(999),
        local_time(2024, 12, 31, 0, 0, 0) + std::chrono::milliseconds(50),
        local_time(1970, 1, 2, 1, 2, 3) + std::chrono::milliseconds(456),
        local_time(2038, 1, 19, 11, 14, 8),
        local_time(2100, 3, 1, 5, 6, 7) + std::chrono::milliseconds(89),
        local_time(2261, 12, 31, 23, 59, 59) + std::chrono::milliseconds(998),
    };
    const char *levels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    std::vector<std::string> want;
    int n = 0;
    for (auto tp : times) {
        *t = tp;
        const auto since = tp.time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        const int millis = (int)std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
        const time_t tt = (time_t)secs.count();
        struct tm tm = {};
        ASSERT_NE(localtime_r(&tt, &tm), nullptr);
        for (int level = 0; level < 4; ++level) {
            char head[128];
            snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, levels[level]);
            const std::string msg = "line " + std::to_string(++n);
            want.push_back(head + msg);
            switch (level) {
            case 0: log::Debug(msg); break;
            case 1: log::Info(msg); break;
            case 2: log::Warn(msg); break;
            default: log::Error(msg);
            }
        }
    }
    log::Flush();
    std::string text = read_file(log::CurrentFile());
    std::vector<std::string> lines;
    for (size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) lines.push_back(text.substr(b, e - b));
    ASSERT_EQ(lines.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
}

TEST_F(LogTest, PlainLinesCarryDateAndTime)
{
    auto t = local_time(2024, 5, 31, 8, 9, 10);
    log::SetClockForTest([t] { return t; });
    testing::internal::CaptureStderr();
    log::Plain("LoadConfigFromLocal success");
    log::Plainf("Service Version %s-%s, Starttime %s", "1.0.22.20220810", "1.0.2.20240531", "2024-05-31 08:09:10");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "2024/05/31 08:09:10 LoadConfigFromLocal success\n"
              "2024/05/31 08:09:10 Service Version 1.0.22.20220810-1.0.2.20240531, Starttime 2024-05-31 08:09:10\n");
}

TEST_F(LogTest, UnwritableDirectoryIsAnError)
{
    TempDir dir("svclog");
    ASSERT_TRUE(qorv::test::write_file(dir.file("plainfile"), "x"));
    svc::Error err = log::Init(1, dir.file("plainfile") + "/sub", true, 1 << 20, "x");
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(log::CurrentFile(), "");
}


// The bytes of each kind of line as the logger has always written them:
// standard error before Init, the file after it, the plain logger.
TEST_F(LogTest, GoldenLines)
{
    TempDir dir("svclog");
    auto t = local_time(2024, 5, 31, 8, 9, 10) + std::chrono::milliseconds(42);
    log::SetClockForTest([t] { return t; });
    qorv::LogLimiter limit(1000);
    testing::internal::CaptureStderr();
    log::Infof("before init %d", 1);
    log::Plain("plain", 2, true, Error());
    ASSERT_TRUE(log::Init(0, dir.path(), true, log::kDefaultMaxFileSize, "gold").ok());
    log::Debug("debug", 1, false);
    log::Infof("tab\there\r\nnext\x1b end\n");
    log::Warn("warn");
    log::Errorf("error %s", "x");
    log::LimitedAtf(log::kWarn, limit, 100, "limited %d", 1);
    log::LimitedAtf(log::kWarn, limit, 200, "limited %d", 2);
    log::LimitedAtf(log::kWarn, limit, 1200, "limited %d", 3);
    log::Flush();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "2024-05-31 08:09:10.042 [INFO] before init 1\n"
              "2024/05/31 08:09:10 plain 2 true \n");
    EXPECT_EQ(log::CurrentFile(), dir.path() + "/2024-05-31-000.log");
    EXPECT_EQ(read_file(log::CurrentFile()),
              "2024-05-31 08:09:10.042 [DEBUG] debug 1 false\n"
              "2024-05-31 08:09:10.042 [INFO] tab\\there\\r\\nnext\\x1b end\n"
              "2024-05-31 08:09:10.042 [WARN] warn\n"
              "2024-05-31 08:09:10.042 [ERROR] error x\n"
              "2024-05-31 08:09:10.042 [WARN] limited 1\n"
              "2024-05-31 08:09:10.042 [WARN] limited 3 (1 like it not logged)\n");
    EXPECT_EQ(link_target(dir.file("gold.log")), "2024-05-31-000.log");
}

}  // namespace
