// The process logger: line layout, filtering, file naming, rotation, output
// targets and logging from many threads while the level changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using qorv::test::read_file;
using qorv::test::TempDir;

namespace {

// Static objects of the program may log while they are constructed.
struct EarlyLogger {
    // -1 lies outside the levels 0 to 4 that LevelTexts checks, so a constructor that finds no
    // logger leaves a value that cannot pass for a real level.
    bool had_logger = false;
    int level = -1;
    int mode = -1;
    EarlyLogger()
    {
        // The state is sampled here and not in the test body, because by then other tests may have
        // changed the level or mode of the global logger.
        had_logger = g_tolm_log != nullptr;
        if (had_logger) {
            level = g_tolm_log->get_log_level();
            mode = g_tolm_log->get_log_mode();
        }
        TOLM_LOG_DEBUG(0, "static initialisation may log");
    }
};
// The language does not fix the order in which static objects of different source files are
// constructed. This object therefore stands for user code that runs before main and already needs
// the logger.
EarlyLogger g_early;

// Exposes the rotation state so that a period change can be simulated.
class TestLogger : public TolmLoggerEx {
public:
    // Takes the logger's own mutex, since the period tag and the index are changed together and
    // must match when a line picks its file. The next log call then compares the current period
    // with this tag; a tag longer than m_period is cut by snprintf.
    void force_period(const char *tag, int index)
    {
        TolmAutoLock lock(m_mutex);
        snprintf(m_period, sizeof(m_period), "%s", tag);
        m_index = index;
    }
    long long written() const { return m_written; }
};

// Formats the present moment in the host's zone, because the logger names its files and stamps its
// lines by local time. The longest pattern used here, "%Y-%m-%d", gives 10 characters, well within
// the 32 bytes.
std::string local_tag(const char *pattern)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), pattern, &tmv);
    return buf;
}

// A directory that cannot be opened gives an empty list instead of an exception, because the
// iterator reports into ec. Directory order is unspecified, so the names are sorted; with the
// four-digit index at the end this is also the order in which the logger filled the files.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// getline drops the line break, and a closing line break adds no empty entry, so size() is the
// number of log lines. Code that compares with byte counts has to add one per line.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Time, thread and level prefix of every line.
const std::string kPrefix = R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[\d+\]\[)";

// Leaves level, size limit and period type at their defaults. A test that changes nothing more
// thus finds its lines in name_YYYYMMDD_0000.log and gets INFO and more severe levels.
void configure(TolmLoggerEx &log, const std::string &dir, const char *name = "unit")
{
    log.set_log_path(dir.c_str());
    log.set_log_extra_name(name);
    log.set_log_mode(TOLM_LOG_MODE_FILE);
}

}  // namespace

// Checks the values saved during construction, not the present ones. The global logger starts on
// the console, whereas a fresh TolmLoggerEx starts in file mode, as the next test shows.
TEST(BaseLog, GlobalLoggerExistsFromStaticInitialisation)
{
    EXPECT_TRUE(g_early.had_logger);
    EXPECT_EQ(g_early.level, TOLM_LOG_LEVEL_INFO);
    EXPECT_EQ(g_early.mode, TOLM_LOG_MODE_CONSOLE);
}

TEST(BaseLog, FreshLoggerDefaults)
{
    TolmLoggerEx log;
    EXPECT_EQ(log.get_log_level(), TOLM_LOG_LEVEL_INFO);
    EXPECT_EQ(log.get_log_mode(), TOLM_LOG_MODE_FILE);
    // 100 * 1024 * 1024 bytes.
    EXPECT_EQ(log.get_log_size(), 104857600LL);
    EXPECT_EQ(log.get_log_type(), TOLM_LOG_TYPE_DAY);
    // Construction alone opens nothing; the tests below get their file with the first line that
    // passes the filter.
    EXPECT_FALSE(log.is_open());
}

TEST(BaseLog, LevelTexts)
{
    const struct {
        int level;
        const char *text;
    } cases[] = {{0, "NOLOG"}, {1, "ERROR"}, {2, "WARN"}, {3, "INFO"}, {4, "DEBUG"}};
    for (const auto &c : cases) EXPECT_STREQ(tolm_log_level_text(c.level), c.text) << c.level;
}

TEST(BaseLog, LineLayoutAndLevelFilter)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path());
    // A higher level number is more verbose, so a limit of WARN (2) lets ERROR (1) and WARN (2)
    // through and drops INFO (3) and DEBUG (4). Two of the four calls below must therefore leave a
    // line.
    log.set_log_level(TOLM_LOG_LEVEL_WARN);
    log.log(TOLM_LOG_LEVEL_INFO, 7, 42, "/src/deep/dir/N.cpp", "not written %d", 1);
    log.log(TOLM_LOG_LEVEL_WARN, 7, 42, "/src/deep/dir/N.cpp", "written %d", 2);
    // The directory part is cut at a backslash as well as at a slash, so this path must appear as
    // W.cpp.
    log.log(TOLM_LOG_LEVEL_ERROR, 0, 9, "C:\\win\\path\\W.cpp", "error %s", "x");
    log.log(TOLM_LOG_LEVEL_DEBUG, 7, 1, "N.cpp", "debug not written");

    std::string expected_file = dir.path() + "/unit_" + local_tag("%Y%m%d") + "_0000.log";
    // Compares the whole directory listing, so an additional file would fail the test too.
    ASSERT_EQ(files_in(dir.path()), std::vector<std::string>{fs::path(expected_file).filename().string()});
    auto lines = lines_of(expected_file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + R"(WARN\]\[7\]\[N\.cpp:42\]written 2$)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + R"(ERROR\]\[0\]\[W\.cpp:9\]error x$)"))) << lines[1];
    // Local date of the host's zone.
    EXPECT_EQ(lines[0].substr(1, 10), local_tag("%Y-%m-%d"));
    // The thread id is this thread's POSIX id.
    std::string tid = "][" + std::to_string((unsigned long)pthread_self()) + "][WARN]";
    EXPECT_NE(lines[0].find(tid), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(expected_file.c_str(), &st), 0);
    // Only the permission bits are compared: the owner may read and write, the group may read,
    // others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Negative log ids and line numbers keep their sign, the smallest ones too.
TEST(BaseLog, NegativeIdsAndLinesInTheHead)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path());
    log.set_log_level(TOLM_LOG_LEVEL_WARN);
    log.log(TOLM_LOG_LEVEL_WARN, -5, -1, "N.cpp", "a");
    // INT_MIN is the edge case for hand-written number formatting: its magnitude 2147483648 does
    // not fit in an int, so simply negating it would overflow.
    log.log(TOLM_LOG_LEVEL_WARN, INT_MIN, INT_MIN, "N.cpp", "b");
    auto lines = lines_of(dir.path() + "/unit_" + local_tag("%Y%m%d") + "_0000.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + R"(WARN\]\[-5\]\[N\.cpp:-1\]a$)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + R"(WARN\]\[-2147483648\]\[N\.cpp:-2147483648\]b$)")))
        << lines[1];
}

TEST(BaseLog, LineBreaksBecomeBlanks)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path());
    // Each "\r" and each "\n" becomes one blank, so "\r\n" gives two: the expected text is "a  b c
    // d". This keeps one message on one line, which lines_of and the patterns here depend on.
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 2, "f.cpp", "a\r\nb\nc\rd");
    // log_string has no log id, file or line number, so its text follows the level field directly.
    log.log_string(TOLM_LOG_LEVEL_ERROR, "raw\nline");
    auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    auto lines = lines_of(dir.file(files[0]));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + R"(ERROR\]\[1\]\[f\.cpp:2\]a  b c d$)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kPrefix + R"(ERROR\]raw line$)"))) << lines[1];
}

TEST(BaseLog, LongMessagesAreCut)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path());
    // The two forms of log have different limits. With id, file and line, 4095 of these 5000
    // characters remain; the short form below keeps 1024 of its 2000.
    std::string big(5000, 'x');
    log.log(TOLM_LOG_LEVEL_ERROR, 3, 4, "f.cpp", "%s", big.c_str());
    std::string big2(2000, 'y');
    log.log(TOLM_LOG_LEVEL_ERROR, "%s", big2.c_str());
    auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    auto lines = lines_of(dir.file(files[0]));
    ASSERT_EQ(lines.size(), 2u);
    size_t pos = lines[0].find("[3][f.cpp:4]");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(lines[0].substr(pos + strlen("[3][f.cpp:4]")), std::string(4095, 'x'));
    // The head of the line holds digits, punctuation and the upper-case level, so the first "y" is
    // where the message starts.
    size_t ypos = lines[1].find('y');
    ASSERT_NE(ypos, std::string::npos);
    EXPECT_EQ(lines[1].substr(ypos), std::string(1024, 'y'));
}

TEST(BaseLog, DefaultNameAndMissingDirectoriesAreCreated)
{
    TempDir dir("baselog");
    // Three levels are missing below the temporary directory, and the logger has to create each of
    // them. No extra name is set either, so the file name must start with "tolm".
    std::string deep = dir.path() + "/var/log/x";  // no closing "/"
    TolmLoggerEx log;
    log.set_log_path(deep.c_str());
    log.set_log_mode(TOLM_LOG_MODE_FILE);
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "hello");
    EXPECT_STREQ(log.get_log_path(), (deep + "/").c_str());
    std::string expected = deep + "/tolm_" + local_tag("%Y%m%d") + "_0000.log";
    EXPECT_EQ(files_in(deep), std::vector<std::string>{fs::path(expected).filename().string()});
    EXPECT_EQ(lines_of(expected).size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/var").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(BaseLog, PeriodPatternsNameTheFiles)
{
    const struct {
        int type;
        const char *pattern;
    } cases[] = {{TOLM_LOG_TYPE_YEAR, "%Y"},
                 {TOLM_LOG_TYPE_MONTH, "%Y-%m"},
                 {TOLM_LOG_TYPE_DAY, "%Y%m%d"},
                 {TOLM_LOG_TYPE_HOUR, "%Y%m%d%H"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(TolmLoggerEx::period_pattern(c.type), c.pattern);
        TempDir dir("baselog");
        TolmLoggerEx log;
        configure(log, dir.path(), "per");
        log.set_log_type(c.type);
        // The period may turn between this tag and the log call, for instance at the full hour
        // with the hourly type. Tags are taken on both sides of the call and a file name with
        // either one is accepted.
        std::string before = local_tag(c.pattern);
        log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "line");
        std::string after = local_tag(c.pattern);
        auto files = files_in(dir.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0] == "per_" + before + "_0000.log" || files[0] == "per_" + after + "_0000.log")
            << files[0];
    }
}

TEST(BaseLog, SizeLimitMovesToNextIndex)
{
    TempDir dir("baselog");
    TestLogger log;
    configure(log, dir.path(), "size");
    // The size is tested before a line is written, not after: a file below 300 bytes still takes a
    // whole line and may end above the limit, and the line after that opens the next index. No
    // line is split between two files.
    log.set_log_size(300);
    for (int i = 0; i < 12; ++i) log.log(TOLM_LOG_LEVEL_ERROR, i, 1, "f.cpp", "line %02d with some padding text", i);
    auto files = files_in(dir.path());
    ASSERT_GE(files.size(), 3u);
    std::string tag = local_tag("%Y%m%d");
    size_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        char want[64];
        // The sorted names must be numbered 0000, 0001 and so on without a gap, so the loop index
        // doubles as the expected file index.
        snprintf(want, sizeof(want), "size_%s_%04zu.log", tag.c_str(), i);
        EXPECT_EQ(files[i], want);
        std::string path = dir.file(files[i]);
        auto lines = lines_of(path);
        total += lines.size();
        // The last file is left out because it may still be below the limit when the loop of 12
        // lines ends.
        if (i + 1 < files.size()) {
            std::string body = read_file(path);
            EXPECT_GE(body.size(), 300u) << files[i];
            // The file was below the limit before its last line.
            EXPECT_LT(body.size() - lines.back().size() - 1, 300u) << files[i];
        }
    }
    // The move to a new file must neither lose the line that triggers it nor write it twice.
    EXPECT_EQ(total, 12u);
    // Lines stay in order across the files.
    auto first = lines_of(dir.file(files[0]));
    EXPECT_NE(first[0].find("line 00"), std::string::npos);
    auto last = lines_of(dir.file(files.back()));
    EXPECT_NE(last.back().find("line 11"), std::string::npos);
}

TEST(BaseLog, NewPeriodStartsAtIndexZero)
{
    TempDir dir("baselog");
    TestLogger log;
    configure(log, dir.path(), "day");
    // As if the last line was written yesterday into that day's sixth file.
    log.force_period("19990101", 5);
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "first line of the day");
    std::string want = "day_" + local_tag("%Y%m%d") + "_0000.log";
    // The exact listing also rules out a file that carries on from the forced index, such as one
    // ending in _0005 or _0006.
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{want});
}

TEST(BaseLog, ExistingFilesAreSkipped)
{
    TempDir dir("baselog");
    std::string tag = local_tag("%Y%m%d");
    qorv::test::write_file(dir.file("app_" + tag + "_0000.log"), "old\n");
    qorv::test::write_file(dir.file("app_" + tag + "_0001.log"), "old\n");
    TolmLoggerEx log;
    // The directory is passed with a closing "/" here and without one in most other tests; both
    // must lead to the same file names.
    configure(log, dir.path() + "/", "app");
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "new");
    // The two older files must keep their exact content: the logger takes the first free index,
    // here 2, and does not append to a file it finds.
    EXPECT_EQ(read_file(dir.file("app_" + tag + "_0000.log")), "old\n");
    EXPECT_EQ(read_file(dir.file("app_" + tag + "_0001.log")), "old\n");
    auto lines = lines_of(dir.file("app_" + tag + "_0002.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[1][f.cpp:1]new"), std::string::npos);
}

TEST(BaseLog, ChangingTheDirectoryTakesEffectAtOnce)
{
    TempDir a("baselog");
    TempDir b("baselog");
    TolmLoggerEx log;
    configure(log, a.path(), "mv");
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "in a");
    // A file in the first directory is open at this point, and neither the period nor the size
    // limit calls for a new one. The changed path alone has to make the next line go to a file in
    // b.
    log.set_log_path(b.path().c_str());
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "in b");
    ASSERT_EQ(files_in(a.path()).size(), 1u);
    ASSERT_EQ(files_in(b.path()).size(), 1u);
    EXPECT_NE(read_file(b.file(files_in(b.path())[0])).find("in b"), std::string::npos);
    EXPECT_EQ(read_file(a.file(files_in(a.path())[0])).find("in b"), std::string::npos);
}

TEST(BaseLog, ConsoleOnlyCreatesNoFile)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    // The subdirectory does not exist. Since the listing of its parent must stay empty, the test
    // also shows that console mode creates no directory.
    configure(log, dir.path() + "/sub");
    log.set_log_mode(TOLM_LOG_MODE_CONSOLE);
    // Standard output is redirected until GetCapturedStdout, so the capture ends before the
    // checks; otherwise their failure messages would land in the captured text.
    testing::internal::CaptureStdout();
    log.log(TOLM_LOG_LEVEL_ERROR, 5, 6, "/x/c.cpp", "to console %d", 1);
    log.log(TOLM_LOG_LEVEL_ERROR, 5, 7, "/x/c.cpp", "to console %d", 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(files_in(dir.path()).empty());
    EXPECT_FALSE(log.is_open());
    // kPrefix is anchored with "^" and can stand only at the start, so the head of the second line
    // is matched by a looser pattern that stays within one line.
    std::regex re(kPrefix + R"(ERROR\]\[5\]\[c\.cpp:6\]to console 1\n)" + R"(\[[^\n]*\]\[5\]\[c\.cpp:7\]to console 2\n$)");
    EXPECT_TRUE(std::regex_search(out, re)) << out;
}

TEST(BaseLog, BothTargets)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path());
    log.set_log_mode(TOLM_LOG_MODE_BOTH);
    testing::internal::CaptureStdout();
    log.log(TOLM_LOG_LEVEL_WARN, 5, 6, "c.cpp", "twice");
    std::string out = testing::internal::GetCapturedStdout();
    // Searches for the line instead of comparing the whole output, because the logger's own
    // messages about opening the file also go to the console.
    EXPECT_NE(out.find("[WARN][5][c.cpp:6]twice\n"), std::string::npos) << out;
    auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    auto lines = lines_of(dir.file(files[0]));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN][5][c.cpp:6]twice"), std::string::npos);
}

TEST(BaseLog, MacrosWriteThroughTheGlobalLogger)
{
    ASSERT_NE(g_tolm_log, nullptr);
    // The global logger is shared by the whole test program, so its level and mode are saved here
    // and put back as soon as the capture ends.
    int old_level = g_tolm_log->get_log_level();
    int old_mode = g_tolm_log->get_log_mode();
    g_tolm_log->set_log_mode(TOLM_LOG_MODE_CONSOLE);
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    // The macro must stay on the line directly below this one: the expected line number is
    // computed from here, and anything inserted between the two breaks the match. The check also
    // depends on the name of this source file.
    int line = __LINE__ + 1;
    TOLM_LOG_INFO(1234, "macro %s %d", "text", 5);
    TOLM_LOG_DEBUG(1234, "hidden at info");
    TOLM_LOG_ERROR(0, "error line");
    std::string out = testing::internal::GetCapturedStdout();
    g_tolm_log->set_log_level(old_level);
    g_tolm_log->set_log_mode(old_mode);
    EXPECT_NE(out.find("[INFO][1234][base_log_test.cpp:" + std::to_string(line) + "]macro text 5\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("hidden at info"), std::string::npos);
    EXPECT_NE(out.find("[ERROR][0][base_log_test.cpp:"), std::string::npos);
}

TEST(BaseLog, UnusableDirectoryDropsLinesWithoutHarm)
{
    TempDir dir("baselog");
    std::string blocker = dir.file("plainfile");
    // A plain file stands where a directory is needed, so creating "sub" below it fails for every
    // user. Withdrawn permissions would not stop a test run as root.
    qorv::test::write_file(blocker, "x");
    TolmLoggerEx log;
    configure(log, blocker + "/sub");
    testing::internal::CaptureStdout();
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "dropped");
    std::string out = testing::internal::GetCapturedStdout();
    // The complaint reaches standard output although the logger is in file mode, since there is no
    // file that could hold it.
    EXPECT_NE(out.find("create dir("), std::string::npos) << out;
    EXPECT_FALSE(log.is_open());
    // A good directory later works.
    log.set_log_path(dir.path().c_str());
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "kept");
    auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 2u);  // plainfile and the log
    std::string logfile = files[0] == "plainfile" ? files[1] : files[0];
    EXPECT_NE(read_file(dir.file(logfile)).find("kept"), std::string::npos);
}

TEST(BaseLog, FileNameAndRawWrites)
{
    TempDir dir("baselog");
    TolmLogger base;
    EXPECT_TRUE(base.open_file());
    // Writing with nothing open reports 0 bytes, not a negative error value.
    EXPECT_EQ(base.write("abc", 3), 0);  // nothing open
    base.set_log_filename("");
    EXPECT_STREQ(base.get_log_filename(), "");
    base.set_log_filename("/some/name.log");
    EXPECT_STREQ(base.get_log_filename(), "/some/name.log");

    TolmLoggerEx log;
    configure(log, dir.path());
    log.log(TOLM_LOG_LEVEL_ERROR, 1, 1, "f.cpp", "x");
    ASSERT_TRUE(log.is_open());
    // write bypasses the line layout: no time, thread or level is added, and the caller supplies
    // the line break. The result is the number of bytes written.
    EXPECT_EQ(log.write("raw\n", 4), 4);
    std::string name = log.get_log_filename();
    // The first "\n" belongs to the line logged before, which shows that the raw text starts a
    // line of its own. The file is read while the log is still open, so the bytes must have
    // reached it already.
    EXPECT_NE(read_file(name).find("\nraw\n"), std::string::npos);
    log.close_file();
    EXPECT_FALSE(log.is_open());
}

TEST(BaseLog, ManyThreadsWhileTheLevelChanges)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path(), "mt");
    // An error line has at least 79 bytes with its line break, so the 12000 of them make more than
    // 900000 bytes, enough for well over the two files required below.
    log.set_log_size(64 * 1024);  // rotation happens during the run too
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1500;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        int levels[] = {TOLM_LOG_LEVEL_ERROR, TOLM_LOG_LEVEL_DEBUG, TOLM_LOG_LEVEL_WARN, TOLM_LOG_LEVEL_INFO};
        int i = 0;
        while (!stop.load()) {
            // ERROR passes at each of the four levels, so no error line may be missing whatever
            // the timing. DEBUG passes at one of them, so the number of debug lines is left to
            // chance.
            log.set_log_level(levels[i++ % 4]);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the
        // logger is shared by reference on purpose.
        workers.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log.log(TOLM_LOG_LEVEL_ERROR, t, i, "mt.cpp", "error t%d i%d payload-%s", t, i, "abcdefghij");
                log.log(TOLM_LOG_LEVEL_DEBUG, t, i, "mt.cpp", "debug t%d i%d", t, i);
            }
        });
    }
    // The workers are joined before stop is set, so the level keeps changing until the last line
    // is written. Files are read after both joins, when nobody writes any more.
    for (auto &w : workers) w.join();
    stop = true;
    flipper.join();

    auto files = files_in(dir.path());
    ASSERT_GE(files.size(), 2u);
    std::regex error_re(kPrefix + R"(ERROR\]\[(\d)\]\[mt\.cpp:(\d+)\]error t(\d) i(\d+) payload-abcdefghij$)");
    std::regex debug_re(kPrefix + R"(DEBUG\]\[(\d)\]\[mt\.cpp:(\d+)\]debug t(\d) i(\d+)$)");
    std::vector<int> errors(kThreads, 0);
    // next[t] is the number that thread t's next error line must carry. A lost, doubled or swapped
    // line shows up as a mismatch at the first line affected.
    std::vector<int> next(kThreads, 0);
    int debug = 0;
    // files is sorted by index, which is what allows the order check to continue from one file
    // into the next.
    for (const auto &f : files) {
        for (const auto &line : lines_of(dir.file(f))) {
            std::smatch m;
            if (std::regex_match(line, m, error_re)) {
                // Thread and loop number appear twice in each line, in the head (groups 1 and 2)
                // and in the message (groups 3 and 4). They must agree, so a head joined to
                // another thread's message is noticed.
                int t = std::stoi(m[1]);
                int i = std::stoi(m[4]);
                ASSERT_EQ(std::stoi(m[3]), t);
                ASSERT_EQ(std::stoi(m[2]), i);
                ASSERT_LT(t, kThreads);
                // Each thread's lines arrive in its own order.
                ASSERT_EQ(i, next[t]) << line;
                next[t] = i + 1;
                ++errors[t];
            } else if (std::regex_match(line, debug_re)) {
                ++debug;
            } else {
                FAIL() << "mangled line: " << line;
            }
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], kPerThread) << t;
    // Only an upper bound can be checked, because it depends on scheduling how often DEBUG was the
    // level in force.
    EXPECT_LE(debug, kThreads * kPerThread);
}

// A limited statement writes its first line, then at most one per interval,
// and that line counts the ones left out in between.
TEST(BaseLog, LimiterAdmitsOneLinePerIntervalAndCountsTheRest)
{
    struct Step {
        long long now_ms;
        long long expect;
    };
    // admit returns -1 for a line to leave out, otherwise the number left out since the last
    // written one. At 2000 exactly 1000 ms have passed, which is enough, and the lines at 1000,
    // 1500 and 1999 are reported as 3. The one at 2001 is reported at 9000, and 30000 gives 0
    // because nothing was left out after 20000.
    const Step steps[] = {
        {1000, 0},   // first line is written
        {1000, -1},  // same moment: left out
        {1500, -1},
        {1999, -1},
        {2000, 3},   // interval over: written, three left out
        {2001, -1},
        {9000, 1},
        {9001, -1},
        {20000, 1},
        {30000, 0},
    };
    // One limiter serves all steps, so each result depends on the steps before it and their order
    // matters.
    TolmLogLimiter limiter;
    for (const Step &s : steps) EXPECT_EQ(limiter.admit(s.now_ms, 1000), s.expect) << "at " << s.now_ms;
}

TEST(BaseLog, LimitedStatementInALoopWritesOnceAndThreadsShareTheLimit)
{
    qorv::test::LogCapture capture;
    // The four threads run the same statement in one lambda, and the limit belongs to that
    // statement. Of the 8000 passes one may write, as the interval of 600000 ms is ten minutes,
    // far longer than the run.
    auto flood = [] {
        for (int i = 0; i < 2000; ++i) TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 7, 600000, "flooded line %d", i);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(flood);
    for (auto &t : threads) t.join();
    EXPECT_EQ(capture.count("flooded line"), 1u) << capture.text();
    // Below the level nothing is counted or written.
    capture.set_log_level(TOLM_LOG_LEVEL_ERROR);
    // With an interval of 0 the limiter would not hold this line back, so only the level can keep
    // it out.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_DEBUG, 7, 0, "quiet line");
    EXPECT_EQ(capture.count("quiet line"), 0u);
}

// The line written after a quiet interval carries the count left out behind
// its message, also for a format chosen at run time, and a message that
// fills the line is kept whole rather than cut for the count.
TEST(BaseLog, LeftOutCountFollowsTheMessage)
{
    qorv::test::LogCapture capture;
    g_tolm_log->log_left_out(TOLM_LOG_LEVEL_WARN, 7, 12, "dir/limited.cpp", 41, "frame %d dropped", 3);
    EXPECT_TRUE(capture.contains("[7][limited.cpp:12]frame 3 dropped (41 like it not logged)")) << capture.text();
    const char *chosen = "nalu of %lld bytes refused";
    g_tolm_log->log_left_out(TOLM_LOG_LEVEL_ERROR, 7, 13, "limited.cpp", 2, chosen, 99LL);
    EXPECT_TRUE(capture.contains("nalu of 99 bytes refused (2 like it not logged)")) << capture.text();
    // With a count of 0 no remark is added; the check includes the line break to prove that
    // nothing follows the message.
    g_tolm_log->log_left_out(TOLM_LOG_LEVEL_ERROR, 7, 14, "limited.cpp", 0, "none left out");
    EXPECT_TRUE(capture.contains("]none left out\n")) << capture.text();
    // 4095 characters is the most a message may have (see LongMessagesAreCut), so no room is left
    // for the count.
    const std::string full(4095, 'x');
    // The earlier lines contain the remark about left-out lines, so they must go before the check
    // that it is absent.
    capture.clear();
    g_tolm_log->log_left_out(TOLM_LOG_LEVEL_ERROR, 7, 15, "limited.cpp", 5, "%s", full.c_str());
    EXPECT_TRUE(capture.contains(full)) << capture.text().size();
    EXPECT_FALSE(capture.contains("like it not logged"));
}

// The time at the head of each line is formatted once a second per thread:
// it must still read as the clock does at every millisecond, across a new
// second, midnight and the new year, both daylight saving changes, a clock
// set back and on another thread (with its own cache).
TEST(BaseLog, TimeTextFollowsTheClockAcrossSecondsMidnightAndClockChanges)
{
    const char *old_tz = getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned. old_tz itself is used
    // afterwards only to tell an unset variable from a set one.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Europe/Berlin", 1);
    // localtime_r is not required to look at TZ again, so the change is announced explicitly.
    tzset();
    const uint64_t ms = 1000, s = 1000000;
    const struct {
        const char *name;
        uint64_t start_us;  // walked in 1 ms steps for 6 ms
        const char *after;  // the text 3 ms after the start
    } cases[] = {
        {"summer time begins", 1774746000ULL * s - 2 * ms, "2026-03-29 03:00:00.001"},
        {"summer time ends", 1792890000ULL * s - 2 * ms, "2026-10-25 02:00:00.001"},
        {"midnight and new year", 1798758000ULL * s - 2 * ms, "2027-01-01 00:00:00.001"},
        {"within one second", 1798758000ULL * s + 500 * ms, "2027-01-01 00:00:00.503"},
    };
    char text[64];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t i = 0; i < 6; ++i) {
            // The extra 250 microseconds must not show, as the text ends at milliseconds. With a
            // start 2 ms before the change, i = 0 and 1 lie before it and i = 2 falls on it; in
            // the spring case the text goes from 01:59:59.999 to 03:00:00.000.
            const uint64_t us = c.start_us + i * ms + 250;
            ASSERT_GT(tolm_log_time_text(us, text, sizeof(text)), 0u);
            EXPECT_STREQ(text, TolmTime(us).to_string_ms()) << i;
            if (i == 3) {
                EXPECT_STREQ(text, c.after);
            }
        }
    }
    // Back to an earlier second (a clock set back), then again in the one
    // the cache holds.
    const uint64_t back = 1774746000ULL * s - 2 * ms;
    tolm_log_time_text(back, text, sizeof(text));
    EXPECT_STREQ(text, "2026-03-29 01:59:59.998");
    tolm_log_time_text(1798758000ULL * s + 7 * ms, text, sizeof(text));
    EXPECT_STREQ(text, "2027-01-01 00:00:00.007");
    std::string other;
    std::thread([&] {
        char t[64];
        tolm_log_time_text(back + 3 * ms, t, sizeof(t));
        other = t;
    }).join();
    EXPECT_EQ(other, "2026-03-29 03:00:00.001");
    // The text has 23 characters and needs 24 bytes with its zero, so 16 bytes must be refused
    // with 0 instead of giving a shortened time.
    EXPECT_EQ(tolm_log_time_text(back, text, 16), 0u) << "a buffer too small for the text";

    // A variable that was not set is removed again instead of being left empty, and tzset makes
    // the later tests see the host's zone.
    if (old_tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// The bytes of each kind of line, file and console, as the logger has always
// written them (only the time and the thread differ from run to run).
TEST(BaseLog, GoldenLines)
{
    TempDir dir("baselog");
    TolmLoggerEx log;
    configure(log, dir.path(), "gold");
    log.set_log_mode(TOLM_LOG_MODE_BOTH);
    log.set_log_level(TOLM_LOG_LEVEL_DEBUG);
    testing::internal::CaptureStdout();
    log.log(TOLM_LOG_LEVEL_INFO, 12, 345, "/a/b/conn.cpp", "epoll add conn ok. fd %d", 9);
    log.log(TOLM_LOG_LEVEL_DEBUG, 0, 1, "x.cpp", "debug %s", "line");
    log.log(TOLM_LOG_LEVEL_ERROR, "short form %d", 3);
    log.log_left_out(TOLM_LOG_LEVEL_WARN, 7, 8, "lim.cpp", 4, "dropped %d", 1);
    log.log(TOLM_LOG_LEVEL_WARN, -1, 2, "crlf.cpp", "a\r\nb");
    // NOLOG is level 0, below every limit, so as a line level it passes the filter and is written
    // with its own text.
    log.log_string(TOLM_LOG_LEVEL_NOLOG, "level zero text");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string tid = std::to_string((unsigned long)pthread_self());
    const std::string want =
        "[T][" + tid + "][INFO][12][conn.cpp:345]epoll add conn ok. fd 9\n"
        "[T][" + tid + "][DEBUG][0][x.cpp:1]debug line\n"
        "[T][" + tid + "][ERROR]short form 3\n"
        "[T][" + tid + "][WARN][7][lim.cpp:8]dropped 1 (4 like it not logged)\n"
        "[T][" + tid + "][WARN][-1][crlf.cpp:2]a  b\n"
        "[T][" + tid + "][NOLOG]level zero text\n";
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])");
    const auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], "gold_" + local_tag("%Y%m%d") + "_0000.log");
    // Once the time stamps are replaced the comparison is byte for byte, including the line breaks
    // and the order of the lines.
    EXPECT_EQ(std::regex_replace(read_file(dir.file(files[0])), stamp, "[T]"), want);
    // The console carries the same lines, behind the logger's own messages.
    const std::string console = std::regex_replace(out, stamp, "[T]");
    // Guards the subtraction below: the sizes are unsigned, so a console text shorter than want
    // would wrap to a huge offset.
    ASSERT_GE(console.size(), want.size());
    EXPECT_EQ(console.substr(console.size() - want.size()), want) << console;
    const std::string head = console.substr(0, console.size() - want.size());
    // The file is opened by the first logged line, so these messages come ahead of all six lines.
    // The failed access fits a name not yet taken, after which the file is opened under it.
    const std::string opened =
        "access log file(" + dir.file(files[0]) + ") failed\nopen log file(" + dir.file(files[0]) + ") success\n";
    // The first message is matched by pattern because it contains the current time. Its
    // "0/104857600" shows nothing written yet against the default size limit.
    EXPECT_TRUE(std::regex_match(head.substr(0, head.find('\n') + 1),
                                 std::regex(R"(change log file \(0/104857600\), now seconds: \d+, now tm: )"
                                            R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, strftime temp: \d{8}, temp type:2\n)")))
        << head;
    EXPECT_EQ(head.substr(head.find('\n') + 1), opened);
}
