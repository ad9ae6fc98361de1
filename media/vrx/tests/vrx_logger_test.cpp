// The library's own day-file log: levels, line layout, folders, the
// clean-up by size, files moved away, many threads, and what the C
// interface writes into it (no secret of a URL).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"
#include "vrx.h"
#include "vrx_logger.h"

namespace {

using qorv::test::TempDir;

// A hand-driven clock pair for the loggers made by these tests.
std::atomic<int64_t> g_wall_ms{1718590000123};  // 2024-06-17, mid-day in most zones
std::atomic<int64_t> g_mono_ms{1000000};
int64_t fake_wall() { return g_wall_ms.load(); }
int64_t fake_mono() { return g_mono_ms.load(); }

std::string day_name(int64_t ms, const char *piece = "new")
{
    const time_t s = (time_t)(ms / 1000);
    struct tm tm;
    localtime_r(&s, &tm);
    char day[16];
    strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return std::string(day) + "_" + piece + ".log";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, size_t bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

TEST(VrxLogger, LevelIsHonouredAndEachLineCarriesTimeAndLevel)
{
    TempDir dir("vrxlog");
    vrx::Logger log(&fake_wall, &fake_mono);
    for (int level = 0; level <= 4; ++level) log.Print(level, "before config %d", level);
    log.SetConfig(3, dir.path(), 0);
    struct Case {
        int level;
        bool written;
        const char *text;
    } cases[] = {
        {0, false, "All  : "}, {1, false, "Debug: "}, {2, false, "Info : "}, {3, true, "Warn : "}, {4, true, "Error: "},
    };
    for (const Case &c : cases) log.Print(c.level, "line of level %d", c.level);
    const std::string path = dir.file(day_name(g_wall_ms.load()));
    EXPECT_EQ(log.CurrentPath(), path);
    const std::vector<std::string> lines = lines_of(read_file(path));
    std::vector<std::string> want;
    for (const Case &c : cases) {
        if (c.written) want.push_back(std::string(c.text) + "line of level " + std::to_string(c.level));
    }
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.123 .*")));
        EXPECT_EQ(lines[i].substr(13), want[i]);
    }
    // Level 0 afterwards: every level, the most talkative included.
    log.SetConfig(0, dir.path(), 0);
    log.Print(0, "key frame");
    EXPECT_NE(read_file(path).find("All  : key frame\n"), std::string::npos);
    EXPECT_STREQ(vrx::Logger::GetLevelString(5), "None : ");
}

TEST(VrxLogger, FoldersAreMadeForOwnerAndGroupOnlyAndNoDirectoryMeansTheWorkingOne)
{
    TempDir dir("vrxlog");
    const mode_t old_mask = umask(0);  // what the logger asks for, not what a mask leaves
    vrx::Logger log(&fake_wall, &fake_mono);
    log.SetConfig(0, dir.file("a/b/c"), 0);
    log.Print(4, "deep");
    umask(old_mask);
    for (const char *sub : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(sub);
        struct stat st;
        ASSERT_EQ(stat(dir.file(sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    EXPECT_NE(read_file(dir.file("a/b/c/" + day_name(g_wall_ms.load()))).find("Error: deep"), std::string::npos);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    vrx::Logger here(&fake_wall, &fake_mono);
    here.SetConfig(0, "", 0);
    here.Print(4, "in the working folder");
    char now_cwd[4096];
    ASSERT_NE(getcwd(now_cwd, sizeof now_cwd), nullptr);
    const std::string want = std::string(now_cwd) + "/" + day_name(g_wall_ms.load());
    EXPECT_EQ(here.CurrentPath(), want);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(read_file(want).find("in the working folder"), std::string::npos);
    EXPECT_FALSE(exists("/" + day_name(g_wall_ms.load())));
}

TEST(VrxLogger, CleanUpHoldsOwnFilesUnderTheLimitAndLeavesOtherFilesAlone)
{
    TempDir dir("vrxlog");
    const int limit = 131072;
    // Own files, oldest first; the others share the folder.
    write_file(dir.file("2024-06-14_1718300000.log"), 40000);
    write_file(dir.file("2024-06-15_new.log"), 40000);
    write_file(dir.file("2024-06-16_1718500000.log"), 40000);
    const std::vector<std::string> others = {"2024-06-13.log", "bridgeline.log", "2024-06-13_old.log",
                                             "2024-6-13_new.log", "2024-06-12_new.txt"};
    for (const std::string &o : others) write_file(dir.file(o), 100000);
    ASSERT_EQ(mkdir(dir.file("2024-06-11_new.log").c_str(), 0750), 0);
    ASSERT_EQ(symlink(dir.file("bridgeline.log").c_str(), dir.file("2024-06-10_new.log").c_str()), 0);

    vrx::Logger log(&fake_wall, &fake_mono);
    log.SetConfig(0, dir.path(), limit);
    const std::string current = dir.file(day_name(g_wall_ms.load()));
    const std::string line(20000, 'L');
    log.Print(2, "%s", line.c_str());  // the current file: ~20 KB, 140 KB in all
    g_mono_ms += 29999;
    log.Print(2, "%s", line.c_str());  // within 30 s: no clean-up, whatever the sizes
    EXPECT_TRUE(exists(dir.file("2024-06-14_1718300000.log")));

    g_mono_ms += 2;
    log.Print(2, "after 30 s");
    // 120000 + ~40000 of own files: the oldest goes (~120000 left, below
    // the limit less 2048); the current file (~40000, under a third of the
    // limit) keeps its name.
    EXPECT_FALSE(exists(dir.file("2024-06-14_1718300000.log")));
    EXPECT_TRUE(exists(dir.file("2024-06-15_new.log")));
    EXPECT_TRUE(exists(dir.file("2024-06-16_1718500000.log")));
    EXPECT_TRUE(exists(current));
    for (const std::string &o : others) EXPECT_TRUE(exists(dir.file(o))) << o;
    EXPECT_TRUE(exists(dir.file("2024-06-11_new.log")));
    EXPECT_TRUE(exists(dir.file("2024-06-10_new.log")));

    // Past a third of the limit (~80000 now) the current file gets the time
    // as its name, and the line that ran the clean-up starts a new one.
    log.Print(2, "%s", line.c_str());
    log.Print(2, "%s", line.c_str());
    g_mono_ms += 30001;
    log.Print(2, "first line of the new current file");
    EXPECT_FALSE(exists(dir.file("2024-06-15_new.log")));
    EXPECT_TRUE(exists(dir.file("2024-06-16_1718500000.log")));
    const std::string renamed =
        dir.file(day_name(g_wall_ms.load(), std::to_string(g_wall_ms.load() / 1000).c_str()));
    ASSERT_TRUE(exists(renamed));
    EXPECT_GT(read_file(renamed).size(), 80000u);
    EXPECT_EQ(read_file(renamed).find("first line of the new current file"), std::string::npos);
    log.Print(2, "second line");
    const std::vector<std::string> fresh = lines_of(read_file(current));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].find("first line of the new current file"), std::string::npos);
    EXPECT_NE(fresh[1].find("second line"), std::string::npos);
    for (const std::string &o : others) EXPECT_TRUE(exists(dir.file(o))) << o;
}

TEST(VrxLogger, FileMovedAwayOrANewDayStartsAFile)
{
    TempDir dir("vrxlog");
    vrx::Logger log(&fake_wall, &fake_mono);
    log.SetConfig(0, dir.path(), 0);
    const std::string first = dir.file(day_name(g_wall_ms.load()));
    log.Print(4, "one");
    ASSERT_EQ(rename(first.c_str(), dir.file("moved.log").c_str()), 0);
    g_mono_ms += 30001;
    log.Print(4, "two");
    EXPECT_NE(read_file(first).find("two"), std::string::npos);
    EXPECT_EQ(read_file(first).find("one"), std::string::npos);

    g_wall_ms += 86400000;
    log.Print(4, "next day");
    const std::string second = dir.file(day_name(g_wall_ms.load()));
    ASSERT_NE(second, first);
    EXPECT_NE(read_file(second).find("next day"), std::string::npos);
    EXPECT_EQ(read_file(first).find("next day"), std::string::npos);
}

TEST(VrxLogger, ManyThreadsWriteWholeLinesWithoutWaitingForEachOther)
{
    TempDir dir("vrxlog");
    vrx::Logger log(&fake_wall, &fake_mono);
    log.SetConfig(0, dir.path(), 0);
    const int threads = 16;
    const int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log, t] {
            const std::string pad(100 + 37 * t, 'a' + t);
            for (int i = 0; i < per_thread; ++i) log.Print(2, "thread %d line %d %s", t, i, pad.c_str());
        });
    }
    for (std::thread &w : workers) w.join();
    // A line longer than the buffer is cut, not run past it.
    const std::string huge(vrx::Logger::kLineBuffer * 2, 'H');
    log.Print(2, "%s", huge.c_str());

    const std::vector<std::string> lines = lines_of(read_file(dir.file(day_name(g_wall_ms.load()))));
    ASSERT_EQ(lines.size(), (size_t)(threads * per_thread + 1));
    std::vector<int> next(threads, 0);
    const std::regex form("[0-9:.]{12} Info : thread ([0-9]+) line ([0-9]+) ([a-z]+)");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i].substr(0, 80);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines whole and in order
        EXPECT_EQ(m[3].length(), (size_t)(100 + 37 * t));
    }
    EXPECT_EQ(lines.back().size() + 1, (size_t)vrx::Logger::kLineBuffer);
}

TEST(VrxLogger, UrlsLoseTheirSecretsBeforeTheyAreLogged)
{
    struct Case {
        const char *url;
        const char *logged;
    } cases[] = {
        {"rtmp://10.0.0.1/live/cam1", "rtmp://10.0.0.1/live/..."},
        {"rtmp://user:secret@cam.example:1936/live/cam1?token=abc", "rtmp://cam.example:1936/live/..."},
        {"rtmp://a@b@host/app?key=1/s", "rtmp://host/app/..."},
        {"rtmp://host/app", "rtmp://host/app"},
        {"rtmp://u:p@host", "rtmp://host"},
        {"not a url", "(not a url)"},
    };
    for (const Case &c : cases) EXPECT_EQ(vrx::url_for_log(c.url), c.logged) << c.url;
}

std::mutex g_event_lock;
std::condition_variable g_event_cv;
std::set<int> g_events;

void on_event(void *, void *, int type, const char *)
{
    std::lock_guard<std::mutex> lock(g_event_lock);
    g_events.insert(type);
    g_event_cv.notify_all();
}

TEST(VrxLogger, TheCInterfaceLogsAtItsLevelAndWithoutSecrets)
{
    TempDir dir("vrxlog");
    VRX_EnableLog(0, dir.path().c_str(), 131072);
    VRX_RegisterCallback(&on_event, nullptr);
    const std::string path = vrx::library_log().CurrentPath();
    // An unreachable server (nothing listens on port 1) with a user, a
    // password and a token in its URL.
    void *h = VRX_Connect("rtmp://user:s3cr3t@127.0.0.1:1/live/cam7?token=t0k3n", 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock<std::mutex> lock(g_event_lock);
        ASSERT_TRUE(g_event_cv.wait_for(lock, std::chrono::seconds(30),
                                        [] { return g_events.count(VRX_EVENTTYPE_CONNECTFAILED) > 0; }));
    }
    VRX_Close(h);
    unsigned char frame[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(VRX_SendFrame(h, VRX_DATATYPE_H264_I, frame, sizeof frame, 40, 0), -1);
    std::string text = read_file(path);
    EXPECT_NE(text.find("VRX_Connect(\"rtmp://127.0.0.1:1/live/...\",0,0,"), std::string::npos) << text;
    EXPECT_NE(text.find("connect failed"), std::string::npos) << text;
    EXPECT_NE(text.find("All  : VRX_SendFrame("), std::string::npos) << text;  // level 0: every frame
    for (const char *secret : {"s3cr3t", "user", "t0k3n", "cam7"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    // The service's level 3: warnings stay, the line per frame goes.
    VRX_EnableLog(3, dir.path().c_str(), 131072);
    const size_t before = read_file(path).size();
    EXPECT_EQ(VRX_SendFrame(h, VRX_DATATYPE_H264_I, frame, sizeof frame, 80, 0), -1);
    text = read_file(path).substr(before);
    EXPECT_EQ(text.find("All  : "), std::string::npos) << text;
    EXPECT_NE(text.find("Warn : Call VRX_SendFrame() failed, invalid handle"), std::string::npos) << text;
    VRX_EnableLog(5, dir.path().c_str(), 131072);
}

}  // namespace
