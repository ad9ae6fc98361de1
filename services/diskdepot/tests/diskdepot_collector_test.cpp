// The expired-directory collector on a real folder at chosen local times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diskdepot/service/collector.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using diskdepot::collector::CheckAndDeleteExpiredDirs;

// Runs the expired-directory collector over a temporary root filled with day-named directories and
// checks which of them survive. The deletion function takes its current time as an argument and
// the background task takes a clock function, so the tests fix "now" through localAt and don't
// depend on the real date. The Root fixture builds the tree and answers whether an entry still
// exists.
time_t localAt(int y, int m, int d, int hour, int min)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_isdst = -1;
    return mktime(&t);
}

// root is initialised from dir, so dir must stay declared first. Each directory gets a nested
// file, which makes removal recursive, and 20000101 is a plain file whose name alone would count
// as expired.
struct Root {
    qorv::test::TempDir dir{"diskdepot-collector"};
    std::string root = dir.file("restricted");
    Root(std::initializer_list<const char *> dirs)
    {
        fs::create_directories(root);
        for (const char *d : dirs) {
            fs::create_directories(root + "/" + d + "/cam");
            std::ofstream(root + "/" + d + "/cam/f.bin") << "x";
        }
        std::ofstream(root + "/20000101") << "a file, not a day directory";
    }
    bool has(const char *name) const { return fs::exists(root + "/" + name); }
};

TEST(DiskdepotCollector, RemovesPastDaysUpToToday)
{
    Root r{"20200101", "20261226", "20261227", "20261228", "99991231", "illegal"};
    ASSERT_TRUE(CheckAndDeleteExpiredDirs(r.root, localAt(2026, 12, 27, 10, 0)).ok());
    EXPECT_FALSE(r.has("20200101"));
    EXPECT_FALSE(r.has("20261226"));
    for (const char *kept : {"20261227", "20261228", "99991231", "illegal", "20000101"}) EXPECT_TRUE(r.has(kept)) << kept;
}

TEST(DiskdepotCollector, NothingDuringTheFirstHourOfTheDay)
{
    Root r{"20261226"};
    // A pass at 00:30 succeeds yet deletes nothing; at exactly 01:00 the same directory goes.
    ASSERT_TRUE(CheckAndDeleteExpiredDirs(r.root, localAt(2026, 12, 27, 0, 30)).ok());
    EXPECT_TRUE(r.has("20261226"));
    ASSERT_TRUE(CheckAndDeleteExpiredDirs(r.root, localAt(2026, 12, 27, 1, 0)).ok());
    EXPECT_FALSE(r.has("20261226"));
}

TEST(DiskdepotCollector, WithoutTodaysDirectoryLaterOnesStayAndBadNamesAreKept)
{
    // 20261332 has eight digits but no valid month, and 2026122 has only seven digits; neither
    // counts as a day.
    Root r{"20261130", "20261231", "20261332", "2026122", "zz"};
    ASSERT_TRUE(CheckAndDeleteExpiredDirs(r.root, localAt(2026, 12, 27, 12, 0)).ok());
    EXPECT_FALSE(r.has("20261130"));
    for (const char *kept : {"20261231", "20261332", "2026122", "zz"}) EXPECT_TRUE(r.has(kept)) << kept;
}

TEST(DiskdepotCollector, MissingRootIsAnError)
{
    qorv::test::TempDir dir{"diskdepot-collector"};
    EXPECT_TRUE(CheckAndDeleteExpiredDirs(dir.file("none"), localAt(2026, 12, 27, 12, 0)).failed());
}

TEST(DiskdepotCollector, TaskRunsAtOnceAndStartRefusesAnUnmakeableRoot)
{
    Root r{"20261226"};
    diskdepot::collector::Collector c;
    ASSERT_TRUE(c.Start(r.root, [] { return localAt(2026, 12, 27, 12, 0); }).ok());
    // Waits at most 2000 times 5 ms, ten seconds, for the first pass on the task's own thread.
    for (int i = 0; i < 2000 && c.Passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(c.Passes(), 1u);
    EXPECT_FALSE(r.has("20261226"));
    c.Stop();  // returns at once, well inside the ten-minute period

    diskdepot::collector::Collector blocked;
    EXPECT_TRUE(blocked.Start(r.root + "/20000101/sub").failed());  // a file is in the way
    diskdepot::collector::Collector empty;
    EXPECT_TRUE(empty.Start("").failed());
}

}  // namespace
