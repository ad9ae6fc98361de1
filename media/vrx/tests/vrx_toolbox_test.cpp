// The library's toolbox: the stopwatch across the tick's wrap, the thread
// and its bounded wait, the events, the semaphore and the read-write lock,
// the block FIFO's placement, growth and shrinking, and the file and
// directory helpers on a real folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"
#include "vrx_toolbox.h"

namespace {

using namespace vrx;

TEST(VrxToolbox, StopwatchAcrossTheTickWrap)
{
    struct Case {
        uint32_t start, now, elapsed;
    } cases[] = {{1000, 1500, 500}, {0xFFFFFF00u, 0x100u, 0x200u}, {0xFFFFFFFFu, 0, 1}, {7, 7, 0}};
    for (const Case &c : cases) {
        Timer t;
        t.RestartAt(c.start);
        EXPECT_EQ(t.CurTimeAt(c.now), c.elapsed) << c.start << " -> " << c.now;
    }
}

struct Worker {
    Event go{true, false};
    std::atomic<int> value{0};
    void work(void *arg)
    {
        go.Wait();
        value.store(*static_cast<int *>(arg));
    }
};

TEST(VrxToolbox, ThreadEndsAndIsWaitedFor)
{
    Thread idle;
    EXPECT_FALSE(idle.IsRunning());
    EXPECT_TRUE(idle.WaitForEnd(0)) << "no thread: at once";
    EXPECT_FALSE(idle.Run(static_cast<Thread::ThreadProc_t>(nullptr), nullptr));

    Worker w;
    int arg = 42;
    Thread t;
    ASSERT_TRUE(t.Run(&Worker::work, &w, &arg));
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.WaitForEnd(30)) << "still waiting for its event";
    w.go.Set();
    EXPECT_TRUE(t.WaitForEnd(10000));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(w.value.load(), 42);
}

// Whether the kernel still lists the task `tid` among this process's
// threads: a thread that ended is gone from /proc/self/task.
bool task_alive(pid_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

TEST(VrxToolbox, KilledThreadIsMarkedEnded)
{
    // The thread's kernel id, written by the thread itself; it then sleeps
    // for ever, so only KillThread can end it.
    static std::atomic<pid_t> tid{0};
    Thread t;
    ASSERT_TRUE(t.Run(
        [](void *) {
            tid.store((pid_t)syscall(SYS_gettid));
            for (;;) Thread::Sleep(1000);
        },
        nullptr));
    while (tid.load() == 0) Thread::Sleep(1);
    ASSERT_TRUE(task_alive(tid.load()));
    t.KillThread();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(t.WaitForEnd(0));
    // The thread itself has ended: its task leaves the process (within a
    // generous bound on a busy machine), not only the flag.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (task_alive(tid.load()) && std::chrono::steady_clock::now() < until) Thread::Sleep(1);
    EXPECT_FALSE(task_alive(tid.load())) << "task " << tid.load() << " still runs after KillThread";
}

TEST(VrxToolbox, EventsWakeOneOrAll)
{
    struct Case {
        bool manual;
        int signalled;  // of two waiters after one Set
    } cases[] = {{false, 1}, {true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manual ? "manual reset" : "automatic reset");
        Event e(c.manual, false);
        EXPECT_EQ(e.TimedWait(1), 0);
        ASSERT_TRUE(e.Set());
        std::atomic<int> results[2];
        std::thread a([&] { results[0] = e.TimedWait(300); });
        std::thread b([&] { results[1] = e.TimedWait(300); });
        a.join();
        b.join();
        EXPECT_EQ(results[0] + results[1], c.signalled);
        ASSERT_TRUE(e.Reset());
        EXPECT_EQ(e.TimedWait(1), 0);
    }
}

TEST(VrxToolbox, SemaphoreAndLocks)
{
    Semaphore s(1);
    EXPECT_TRUE(s.Post());
    EXPECT_TRUE(s.Post());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Wait());

    RWLock rw;
    rw.ReadLock();
    EXPECT_TRUE(rw.TryReadLock());
    rw.ReadUnlock();
    std::thread([&] { EXPECT_FALSE(rw.TryWriteLock()); }).join();
    rw.ReadUnlock();
    EXPECT_TRUE(rw.TryWriteLock());
    std::thread([&] { EXPECT_FALSE(rw.TryReadLock()); }).join();
    rw.WriteUnlock();

    Mutex m;
    m.Lock();
    std::thread([&] { EXPECT_FALSE(m.TryLock()); }).join();
    m.Unlock();
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}

// Fills a pushed block with its own number, to find it intact later.
char *push_marked(FIFO &f, int n, char mark)
{
    char *p = f.Push(n);
    if (p) memset(p, mark, (size_t)n);
    return p;
}

bool front_is(FIFO &f, int size, char mark, char **at = nullptr)
{
    char *p = nullptr;
    int n = 0;
    if (!f.GetFrontBlock(&p, &n) || n != size) return false;
    if (at) *at = p;
    for (int i = 0; i < n; ++i)
        if (p[i] != mark) return false;
    return true;
}

TEST(VrxToolbox, FifoPlacesABlockThatDoesNotFitAtTheStart)
{
    FIFO f;
    EXPECT_FALSE(f.Create(0, 400, 0));
    EXPECT_FALSE(f.Create(100, 99, 0));
    EXPECT_FALSE(f.Create(100, 400, -1));
    ASSERT_TRUE(f.Create(100, 400, 0));
    char *first = push_marked(f, 60, 'a');
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f.BufferSize(), 100);
    ASSERT_NE(push_marked(f, 30, 'b'), nullptr);
    f.Pop();
    char *third = push_marked(f, 60, 'c');
    ASSERT_EQ(third, first) << "at offset 0, behind the 10 unused bytes at the end";
    char *at = nullptr;
    ASSERT_TRUE(front_is(f, 30, 'b', &at));
    EXPECT_EQ(at, first + 60);
    f.Pop();  // the 30 bytes and the unused 10
    ASSERT_TRUE(front_is(f, 60, 'c', &at));
    EXPECT_EQ(at, first);
    EXPECT_EQ(f.DataSize(), 60);
    f.Pop();
    int n = 0;
    EXPECT_FALSE(f.GetFrontBlock(&at, &n));
}

TEST(VrxToolbox, FifoGrowsAroundWrappedDataWithoutOverwriting)
{
    FIFO f;
    ASSERT_TRUE(f.Create(100, 1000, 0));
    // 40 a, 40 b, pop a; 50 c wraps to the start (20 unused); 10 d fills
    // up to b: read and write positions meet.
    ASSERT_NE(push_marked(f, 40, 'a'), nullptr);
    ASSERT_NE(push_marked(f, 40, 'b'), nullptr);
    f.Pop();
    ASSERT_NE(push_marked(f, 30, 'c'), nullptr);
    ASSERT_NE(push_marked(f, 10, 'd'), nullptr);
    EXPECT_EQ(f.BufferSize(), 100);
    // No room left without growing: the next push grows the buffer.
    ASSERT_NE(push_marked(f, 50, 'e'), nullptr);
    EXPECT_EQ(f.BufferSize(), 200);
    const std::pair<int, char> expect[] = {{40, 'b'}, {30, 'c'}, {10, 'd'}, {50, 'e'}};
    for (const auto &e : expect) {
        ASSERT_TRUE(front_is(f, e.first, e.second)) << e.second;
        f.Pop();
    }
    EXPECT_EQ(f.DataSize(), 0);
}

TEST(VrxToolbox, FifoAtItsMaximumRefusesAndKeepsItsBlocks)
{
    FIFO f;
    ASSERT_TRUE(f.Create(100, 200, 0));
    ASSERT_NE(push_marked(f, 150, 'a'), nullptr);
    EXPECT_EQ(f.BufferSize(), 200);
    EXPECT_EQ(f.Push(60), nullptr);
    EXPECT_EQ(f.DataSize(), 150);
    EXPECT_TRUE(front_is(f, 150, 'a'));
}

uint32_t g_tick = 0;
uint32_t test_tick() { return g_tick; }

TEST(VrxToolbox, FifoShrinksOnlyAfterTheDelayBelowHalf)
{
    // A 131072-byte block and one of `kept` bytes grow the buffer to
    // 262144; once the first is popped after the delay, the buffer halves
    // only when less than half of it stays in use.
    struct Case {
        int kept;
        int64_t wait_ms;
        int buffer_after;
    } cases[] = {
        {131072, 16000, 262144},  // exactly half: kept
        {131071, 16000, 131072},  // below half after the delay: halved
        {131071, 15999, 262144},  // below half, delay not yet over
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kept) + " after " + std::to_string(c.wait_ms) + " ms");
        FIFO f;
        f.SetClock(&test_tick);
        g_tick = 1000;
        ASSERT_TRUE(f.Create(131072, 1048576, 16000));
        ASSERT_NE(push_marked(f, 131072, 'a'), nullptr);
        EXPECT_EQ(f.BufferSize(), 131072) << "the minimum at the first push";
        ASSERT_NE(push_marked(f, c.kept, 'b'), nullptr);
        ASSERT_EQ(f.BufferSize(), 262144);
        g_tick += (uint32_t)c.wait_ms;
        f.Pop();
        EXPECT_EQ(f.BufferSize(), c.buffer_after);
        EXPECT_TRUE(front_is(f, c.kept, 'b')) << "the queued block moved intact";
        ASSERT_NE(push_marked(f, 1, 'c'), nullptr);
        f.Pop();
        EXPECT_TRUE(front_is(f, 1, 'c'));
    }
}

std::string write(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
    return path;
}

TEST(VrxToolbox, FilesDirectoriesAndListings)
{
    qorv::test::TempDir dir("vrx_toolbox");
    const std::string root = dir.file("r");
    EXPECT_TRUE(Directory::MakeFilePath(root + "/a/b/file.txt"));
    EXPECT_TRUE(File::Access(root + "/a/b"));
    EXPECT_TRUE(Directory::MakeDirPath(root + "/c/d/"));
    EXPECT_TRUE(Directory::MakeDirPath(root + "/c/d")) << "an existing path";
    EXPECT_TRUE(Directory::MakeFilePath("no-separator.txt"));
    write(root + "/f1", "12345");
    write(root + "/a/b/inner", "x");

    PathFinder finder;
    EXPECT_FALSE(finder.GetFirstChild(nullptr));
    EXPECT_FALSE(finder.GetNextChild()) << "no listing open";
    std::set<std::string> names;
    ASSERT_TRUE(finder.GetFirstChild(root.c_str()));
    do {
        const PathFinder::FileInfo_t &e = finder.CurChild();
        names.insert(e.name);
        if (e.name == "f1") {
            EXPECT_TRUE(e.is_file);
            EXPECT_EQ(e.size, 5);
            EXPECT_GT(e.modify_time, 0);
        }
        if (e.name == "a") {
            EXPECT_TRUE(e.is_dir);
        }
    } while (finder.GetNextChild());
    finder.Close();
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "c", "f1"}));

    EXPECT_TRUE(File::MvFile(root + "/f1", root + "/f2"));
    EXPECT_FALSE(File::Access(root + "/f1"));
    // Recursive: the file directly inside goes, "a" (not empty) and "c"
    // (holding "d") stay, and so does the folder itself.
    EXPECT_FALSE(Directory::DeleteDir(root, true));
    EXPECT_FALSE(File::Access(root + "/f2"));
    EXPECT_TRUE(File::Access(root + "/a/b/inner"));
    EXPECT_TRUE(File::Access(root + "/c/d"));
    EXPECT_TRUE(Directory::DeleteDir(root + "/c/d", false));
    EXPECT_TRUE(Directory::DeleteDir(root + "/c", true)) << "now empty";
    EXPECT_TRUE(Directory::DeleteDir(root + "/missing", true)) << "cannot be listed: nothing to do";
    EXPECT_TRUE(File::RemoveFile(root + "/a/b/inner"));
    EXPECT_TRUE(Directory::_DeleteDir(root + "/a/b"));
}

TEST(VrxToolbox, TimeReadsTheClocks)
{
    const int64_t before = Time::GetMicrosecTime();
    Time t;
    t.GetSystemTime();
    const int64_t after = Time::GetMicrosecTime();
    const int64_t sec = (before / 1000000 + after / 1000000) / 2;
    EXPECT_GE(t.GetYear(), 2024);
    EXPECT_GE(t.GetMonth(), 1);
    EXPECT_LE(t.GetMonth(), 12);
    EXPECT_GE(t.GetDayOfWeek(), 1);
    EXPECT_LE(t.GetDayOfWeek(), 7);
    EXPECT_LT(t.GetMillisecond(), 1000);
    EXPECT_LE(std::abs(t.GetSecond() - (int)(sec % 60)), 1) << "seconds of the epoch, not of the broken-down time";
    EXPECT_LE(Time::GetMillisecTime() / 1000 - after / 1000000, 1);
    EXPECT_EQ((uint32_t)Time::GetMillisecTime() - Time::GetTickTime() < 1000u, true);
}

}  // namespace
