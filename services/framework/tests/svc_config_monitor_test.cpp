// The configuration monitor: a changed log level in the file takes effect
// within about 2 s; invalid levels and broken files change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/config_monitor.h"
#include "config/service_config.h"
#include "log/log.h"
#include "tests/support/test_env.h"

using namespace svc;
using namespace svc::config;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Gathers log lines through an observer. The mutex is needed because the monitor's loop logs from
// its own thread while the test thread counts.
struct Lines {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> all;
    int id;
    Lines()
    {
        // The observer captures `this`, so the id is kept for the destructor to unregister it
        // before the members go away.
        id = log::AddObserver([this](int l, const std::string &m) {
            std::lock_guard<std::mutex> g(mu);
            all.emplace_back(l, m);
        });
    }
    ~Lines() { log::RemoveObserver(id); }
    // Counts lines holding `s`, not occurrences: a line with it twice adds one.
    int count(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &l : all)
            if (l.second.find(s) != std::string::npos) ++n;
        return n;
    }
};

class MonitorTest : public ::testing::Test {
protected:
    // The file, the framework record and the running level all begin at 1, so a check finds no
    // change until a test writes another level.
    void SetUp() override
    {
        GetConfig().Reset();
        path = dir.file("config.yaml");
        ASSERT_TRUE(write_file(path, "log:\n  level: 1\n  path: " + dir.path() + "\n"));
        GetConfig().Log.Level = 1;
        log::SetLevel(1);
    }
    // The monitor stops first, so that no check can set the level again or store into the record
    // while both are being put back.
    void TearDown() override
    {
        monitor.Stop();
        log::SetLevel(0);
        GetConfig().Reset();
    }
    TempDir dir{"svcmon"};
    std::string path;
    configMonitorWrapper monitor;
};

TEST_F(MonitorTest, LevelChangeTakesEffectWithinAboutTwoSeconds)
{
    // Registered before Start, or the started line expected below would be missed.
    Lines lines;
    monitor.Start(path);
    EXPECT_EQ(lines.count("[configMonitorWrapper]Start started"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(write_file(path, "log:\n  level: 3\n"));
    auto t0 = std::chrono::steady_clock::now();
    // Polls every 50 ms and gives up after 5 s, so a change that never arrives fails the
    // expectations below instead of hanging the test.
    while (log::GetLevel() != 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(log::GetLevel(), 3);
    EXPECT_LE(took, std::chrono::milliseconds(2600));
    EXPECT_EQ(GetConfig().Log.Level, 3);
}

TEST_F(MonitorTest, ChecksAppliesOnlyValidChangedLevels)
{
    // The rows run in order on the state the previous one left. A number out of range (7, -1) is
    // no error and is merely not applied, while text that doesn't parse as a level fails the
    // check; both leave 1 in force.
    struct Case {
        std::string file;
        int level_after;
        bool ok;
    } cases[] = {
        {"log: {level: 7}", 1, true},
        {"log: {level: -1}", 1, true},
        {"log: {level: 1}", 1, true},
        {"log: {level: [broken", 1, false},
        {"log: {level: abc}", 1, false},
        {"log: {level: 0}", 0, true},
        {"log: {level: 4}", 4, true},
        {"other: 1", 0, true},  // no log.level reads as 0
    };
    Lines lines;
    // The path is set without Start, so each doCheck runs on this thread and no loop competes with
    // it.
    monitor.path = path;
    for (const auto &c : cases) {
        ASSERT_TRUE(write_file(path, c.file));
        Error err = monitor.doCheck();
        EXPECT_EQ(err.ok(), c.ok) << c.file;
        EXPECT_EQ(log::GetLevel(), c.level_after) << c.file;
        EXPECT_EQ(GetConfig().Log.Level, c.level_after) << c.file;
    }
    // One for the unclosed bracket, one for `abc`.
    EXPECT_EQ(lines.count("[configMonitorWrapper]doCheck Unmarshal fail,"), 2);
    // The change lines are written at info level, so only those made while
    // the level let info through are seen: 1 -> 0.
    EXPECT_EQ(lines.count(" [configMonitorWrapper]doCheckLogLevel log level change, old:1, new:0"), 1);

    // A missing file fails under another message than one that can't be parsed.
    std::remove(path.c_str());
    EXPECT_FALSE(monitor.doCheck().ok());
    EXPECT_EQ(lines.count("[configMonitorWrapper]doCheck doCheck fail,"), 1);
}

TEST_F(MonitorTest, BrokenFileIsLoggedTwiceAndTheLoopGoesOn)
{
    log::SetLevel(1);
    Lines lines;
    // At 50 ms a check, the 300 ms waits below leave room for about six, of which two are
    // required.
    monitor.SetIntervalForTest(50);
    ASSERT_TRUE(write_file(path, "log: {level: [x"));
    monitor.Start(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(lines.count("[configMonitorWrapper]doCheck Unmarshal fail,"), 2);
    EXPECT_GE(lines.count("[configMonitorWrapper]Start doCheck fail,"), 2);
    ASSERT_TRUE(write_file(path, "log: {level: 2}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log::GetLevel(), 2);
}

TEST_F(MonitorTest, HooksServeAnotherRecord)
{
    int64_t own_level = 1;
    // With the three hooks replaced, text, comparison and storage belong to `own_level`, yet the
    // monitor still sets the process's log level. They capture a local by reference, which holds
    // here because no loop is started.
    monitor.parseLevel = [](const std::string &text, int64_t &level) {
        level = text.find("chatty") != std::string::npos ? 0 : 1;
        return Error();
    };
    monitor.currentLevel = [&] { return own_level; };
    monitor.storeLevel = [&](int64_t l) { own_level = l; };
    monitor.path = path;
    ASSERT_TRUE(write_file(path, "chatty"));
    ASSERT_TRUE(monitor.doCheck().ok());
    EXPECT_EQ(own_level, 0);
    EXPECT_EQ(log::GetLevel(), 0);
    EXPECT_EQ(GetConfig().Log.Level, 1);  // the framework record is untouched
}

// A service's own record, as the services that keep one declare it.
struct OwnRecord {
    mutable std::shared_mutex lock;
    struct {
        int64_t Level = 1;
    } Log;
};

// One record for the whole process: a level stored in it outlasts the test that set it.
OwnRecord &ownRecord()
{
    static OwnRecord r;
    return r;
}

// Level 9 is passed on as parsed, leaving the range check to the monitor. Broken text returns
// before `out` is touched.
Error unmarshalOwn(const std::string &text, OwnRecord &out)
{
    if (text.find("broken") != std::string::npos) return Error::New("broken file");
    out.Log.Level = text.find("level3") != std::string::npos ? 3 : text.find("level9") != std::string::npos ? 9 : 1;
    return Error();
}

TEST_F(MonitorTest, StartLevelMonitorFollowsAServicesOwnRecord)
{
    // Set before the monitor starts, so the hour applies from the loop's first wait.
    monitor.SetIntervalForTest(3600 * 1000);  // only the checks below run
    StartLevelMonitor(monitor, path, ownRecord, unmarshalOwn);
    const struct {
        const char *file;
        bool ok;
        int64_t level;
    } steps[] = {
        {"level3", true, 3},
        {"level3", true, 3},   // unchanged
        {"broken", false, 3},  // the running level stays
        {"level9", true, 3},   // not a level
        {"plain", true, 1},
    };
    for (const auto &s : steps) {
        ASSERT_TRUE(write_file(path, s.file));
        EXPECT_EQ(monitor.doCheck().ok(), s.ok) << s.file;
        EXPECT_EQ(ownRecord().Log.Level, s.level) << s.file;
        EXPECT_EQ(log::GetLevel(), s.level) << s.file;
    }
    EXPECT_EQ(GetConfig().Log.Level, 1);  // the framework record is untouched

    // -1 is a value unmarshalOwn never yields, so reading 3 afterwards shows that the level was
    // written.
    int64_t level = -1;
    EXPECT_TRUE(ParseLevelAs(std::string("level3"), level, unmarshalOwn).ok());
    EXPECT_EQ(level, 3);
    EXPECT_TRUE(ParseLevelAs(std::string("broken"), level, unmarshalOwn).failed());
}

}  // namespace
