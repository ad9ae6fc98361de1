// The library's small portable toolbox: locks and signalling, a detached
// worker thread with a bounded wait for its end, wall-clock and tick-clock
// readers with a millisecond stopwatch, a growable ring queue of
// variable-size blocks, and file, directory and listing helpers.  Thin
// layers over the C++ library, POSIX threads, semaphores, time and
// file-system calls.
//
// Threads: the lock, semaphore and event classes are for use between
// threads; a FIFO, a PathFinder or a Time belongs to one thread at a time
// (or to its caller's lock).
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vrx {

class Mutex {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

class RWLock {
public:
    void ReadLock() { m_lock.lock_shared(); }
    void ReadUnlock() { m_lock.unlock_shared(); }
    void WriteLock() { m_lock.lock(); }
    void WriteUnlock() { m_lock.unlock(); }
    bool TryReadLock() { return m_lock.try_lock_shared(); }
    bool TryWriteLock() { return m_lock.try_lock(); }

private:
    std::shared_mutex m_lock;
};

// A process-private counting semaphore; Wait takes one unit (waiting on
// through signals), Post adds one.
class Semaphore {
public:
    explicit Semaphore(int initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;
    bool Wait();
    bool Post();

private:
    sem_t m_sem;
};

// Manual reset: Set wakes every waiter and the event stays signalled until
// Reset.  Automatic reset: Set wakes one waiter, which resets it.
class Event {
public:
    explicit Event(bool manual_reset = false, bool signalled = false);
    bool Set();
    bool Reset();
    bool Wait();
    // 1 signalled, 0 when the milliseconds ran out on the wall clock.
    int TimedWait(int milliseconds);

private:
    bool m_signalled;
    bool m_manual;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// One detached thread at a time (a 1 MiB stack).  The procedure field is
// what IsRunning and WaitForEnd watch: set while the procedure runs,
// cleared by the thread when it returns.
class Thread {
public:
    using ThreadProc_t = void (*)(void *);

    // False for a null procedure or when no thread could be made.
    bool Run(ThreadProc_t proc, void *arg);
    // A member function of `obj`, called with `arg` on the new thread.
    template <class T>
    bool Run(void (T::*proc)(void *), T *obj, void *arg)
    {
        if (proc == nullptr || obj == nullptr) return false;
        auto *call = new (std::nothrow) MemberCall<T>{proc, obj, arg};
        if (call == nullptr) return false;
        if (Run(&MemberCall<T>::invoke, call)) return true;
        delete call;
        return false;
    }
    // True at once when no thread runs; else true once it ended within the
    // milliseconds (checked every 10 ms on the tick clock).
    bool WaitForEnd(int milliseconds);
    // Ends a running thread at once (SIGUSR1, whose handler ends the
    // calling thread) and marks it ended.  The thread's own clean-up does
    // not run: meant for a thread stuck in a system call, not for one that
    // holds locks or owns memory.
    void KillThread();
    bool IsRunning() const { return m_proc.load() != nullptr; }
    static void Sleep(int milliseconds);
    static pthread_t GetThreadID() { return pthread_self(); }

private:
    template <class T>
    struct MemberCall {
        void (T::*proc)(void *);
        T *obj;
        void *arg;
        static void invoke(void *p)
        {
            auto *c = static_cast<MemberCall *>(p);
            MemberCall copy = *c;
            delete c;
            (copy.obj->*copy.proc)(copy.arg);
        }
    };
    static void *CorvidThreadProc(void *self);

    std::atomic<ThreadProc_t> m_proc{nullptr};
    void *m_arg = nullptr;
    pthread_t m_id{};
};

class Time {
public:
    // The broken-down UTC (local) time of the current second, then the
    // wall clock read again for the seconds and microseconds.
    void GetSystemTime();
    void GetLocalTime();
    int GetYear() const { return m_tm.tm_year + 1900; }
    int GetMonth() const { return m_tm.tm_mon + 1; }
    int GetDay() const { return m_tm.tm_mday; }
    // 1 (Sunday) to 7.
    int GetDayOfWeek() const { return m_tm.tm_wday + 1; }
    int GetHour() const { return m_tm.tm_hour; }
    // From the seconds since the epoch (so the local minute only in zones
    // whose offset is whole hours).
    int GetMinute() const { return (int)(m_tv.tv_sec % 3600 / 60); }
    int GetSecond() const { return (int)(m_tv.tv_sec % 60); }
    int GetMillisecond() const { return (int)(m_tv.tv_usec % 1000000 / 1000); }
    // The wall clock: milliseconds cut to 32 bits (wraps after 49.7 days),
    // milliseconds and microseconds.
    static uint32_t GetTickTime();
    static int64_t GetMillisecTime();
    static int64_t GetMicrosecTime();

private:
    struct tm m_tm {};
    struct timeval m_tv {};
};

// A millisecond stopwatch on the 32-bit tick clock; the unsigned
// difference stays right across the tick's wrap.
class Timer {
public:
    Timer() { Restart(); }
    void Restart() { m_start = Time::GetTickTime(); }
    uint32_t CurTime() const { return Time::GetTickTime() - m_start; }
    // For the wrap: the tick to count from.
    void RestartAt(uint32_t tick) { m_start = tick; }
    uint32_t CurTimeAt(uint32_t tick) const { return tick - m_start; }

private:
    uint32_t m_start = 0;
};

// A ring queue of variable-size blocks in one buffer that grows (doubling,
// up to a maximum) when a block does not fit and halves (not below the
// minimum) once it was no more than half full for the shrink delay.  Each
// block takes contiguous bytes; a block that does not fit before the end
// goes to the start, the bytes left at the end kept in the block list as a
// negative entry.
class FIFO {
public:
    FIFO() = default;
    ~FIFO() { Release(); }
    FIFO(const FIFO &) = delete;
    FIFO &operator=(const FIFO &) = delete;

    // False unless minimum > 0, maximum >= minimum and delay >= 0; drops
    // what was there (the buffer comes with the first push).
    bool Create(int min_size, int max_size, int shrink_delay_ms);
    void Release();
    void Clear();
    // Room for a new block of n bytes for the caller to fill; null when
    // there is none even after growing.
    char *Push(int n);
    void Pop();
    bool GetFrontBlock(char **block, int *size);

    int BufferSize() const { return m_nBufferSize; }
    int DataSize() const { return m_nDataSize; }
    // For tests: the tick the shrink delay counts from comes from here.
    void SetClock(uint32_t (*tick)()) { m_tick = tick ? tick : &Time::GetTickTime; }

private:
    char *place(int n);
    void _GrowBuffer(int n);
    void _ClearTest();
    void _DecrBuffer();

    int m_nMinSize = 0;
    int m_nMaxSize = 0;
    int m_nShrinkDelay = 0;
    int m_nBufferSize = 0;
    char *m_pBuffer = nullptr;
    int m_nDataSize = 0;
    int m_nWritePos = 0;
    int m_nReadPos = 0;
    uint32_t m_nLastCheck = 0;
    std::list<int32_t> m_lstBlockSizes;
    uint32_t (*m_tick)() = &Time::GetTickTime;
};

class File {
public:
    static bool Access(const std::string &path);
    // A file or an empty directory.
    static bool RemoveFile(const std::string &path);
    // True when renamed.
    static bool MvFile(const std::string &from, const std::string &to);
};

class Directory {
public:
    // One directory, mode 0755.
    static bool CreateDir(const std::string &path);
    static bool _DeleteDir(const std::string &path);
    // Recursive: every entry removed (a subdirectory only when it is
    // empty), then the directory itself; a directory that cannot be listed
    // counts as done.
    static bool DeleteDir(const std::string &path, bool recursive);
    // The directories of a file path, and a directory with its missing
    // parents ("/" and "\\" both separate).
    static bool MakeFilePath(const std::string &file_path);
    static bool MakeDirPath(const std::string &dir_path);
};

namespace _vrx_internal {
// MakeDirPath with the mode of the directories it creates.
bool make_dir_path(const std::string &dir_path, unsigned mode);
// The part of a file path before its last separator, "" when it has none.
std::string dir_of_file(const std::string &file_path);
}  // namespace _vrx_internal

// A directory listing entry by entry ("." and ".." included).
class PathFinder {
public:
    struct FileInfo_t {
        std::string name;
        bool is_dir = false;
        bool is_file = false;
        int64_t size = 0;
        int64_t access_time = 0;
        int64_t modify_time = 0;
    };

    PathFinder() = default;
    ~PathFinder() { Close(); }
    PathFinder(const PathFinder &) = delete;
    PathFinder &operator=(const PathFinder &) = delete;

    // False for a null path or a directory that cannot be listed.
    bool GetFirstChild(const char *path);
    // False at the end or without an open listing.
    bool GetNextChild();
    void Close();
    const FileInfo_t &CurChild() const { return m_cur; }

private:
    bool load(struct dirent *entry);

    std::string m_path;
    FileInfo_t m_cur;
    DIR *m_dir = nullptr;
};

}  // namespace vrx
