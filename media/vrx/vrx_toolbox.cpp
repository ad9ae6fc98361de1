/*
 * Wraps POSIX calls in small helpers: waiting between threads, a detached worker thread, clocks, a
 * byte queue, and work on files and directories. The queue carries most of the logic: it hands out
 * contiguous blocks from one circular buffer and keeps their lengths in a list, where a negative
 * entry marks bytes skipped at the buffer's end. Push reserves room and may enlarge the buffer,
 * GetFrontBlock shows the oldest block, and Pop drops it and may shrink the buffer. The queue code
 * takes no lock, so its callers must serialise their calls. Directory creation recurses from the
 * deepest path up to the first parent that exists.
 */
#include "vrx_toolbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vrx_logger.h"

namespace vrx {

// ---- Semaphore, Event ----

Semaphore::Semaphore(int initial)
{
    if (sem_init(&m_sem, 0, initial < 0 ? 0u : (unsigned)initial) != 0) abort();  // a programming error
}

Semaphore::~Semaphore() { sem_destroy(&m_sem); }

bool Semaphore::Wait()
{
    // A signal handler can interrupt the wait without a post having happened, so EINTR waits
    // again; another error gives false.
    while (sem_wait(&m_sem) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool Semaphore::Post() { return sem_post(&m_sem) == 0; }

Event::Event(bool manual_reset, bool signalled) : m_signalled(signalled), m_manual(manual_reset) {}

bool Event::Set()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_signalled = true;
    // A manual-reset event stays signalled and releases its waiters together. An auto-reset event
    // is used up by one waiter, so waking one is enough. With nobody waiting, the flag stays set
    // for a later wait, and several Sets before it count as one.
    if (m_manual) m_cond.notify_all();
    else m_cond.notify_one();
    return true;
}

bool Event::Reset()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_signalled = false;
    return true;
}

bool Event::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_signalled; });
    // Cleared under the same lock that saw it set, so one Set lets one waiter through.
    if (!m_manual) m_signalled = false;
    return true;
}

int Event::TimedWait(int milliseconds)
{
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is tested before the time, so an event already signalled gives 1 even with a time
    // of 0; 0 means the time ran out.
    if (!m_cond.wait_until(lock, deadline, [this] { return m_signalled; })) return 0;
    if (!m_manual) m_signalled = false;
    return 1;
}

// ---- Thread ----

namespace {
void end_this_thread(int) { pthread_exit(nullptr); }
}  // namespace

// Runs on the new thread. The Thread object must outlive the procedure, because m_proc is still
// written after it returns; that null is what marks the end, as a detached thread cannot be
// joined.
void *Thread::CorvidThreadProc(void *self)
{
    auto *t = static_cast<Thread *>(self);
    struct sigaction sa {};
    sa.sa_handler = end_this_thread;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    ThreadProc_t proc = t->m_proc.load();
    void *arg = t->m_arg;
    if (proc != nullptr) proc(arg);
    t->m_proc.store(nullptr);
    return nullptr;
}

bool Thread::Run(ThreadProc_t proc, void *arg)
{
    if (proc == nullptr) return false;
    m_id = pthread_t{};
    m_arg = arg;
    // Stored before the thread is created, since the new thread reads both the procedure and its
    // argument from this object.
    m_proc.store(proc);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 1048576);
    const bool ok = pthread_create(&m_id, &attr, &Thread::CorvidThreadProc, this) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) m_proc.store(nullptr);
    return ok;
}

// Polls about every 10 ms. A negative time counts as 0: the state is checked once and the call
// returns at once.
bool Thread::WaitForEnd(int milliseconds)
{
    const Timer timer;
    while (IsRunning()) {
        if (timer.CurTime() >= (uint32_t)(milliseconds < 0 ? 0 : milliseconds)) return false;
        Sleep(10);
    }
    return true;
}

void Thread::KillThread()
{
    if (!IsRunning()) return;
    pthread_kill(m_id, SIGUSR1);
    // A thread ended by the signal does not return to CorvidThreadProc, which would otherwise
    // clear this.
    m_proc.store(nullptr);
}

void Thread::Sleep(int milliseconds)
{
    if (milliseconds > 0) usleep((useconds_t)milliseconds * 1000);
}

// ---- Time ----

void Time::GetSystemTime()
{
    const time_t now = ::time(nullptr);
    gmtime_r(&now, &m_tm);
    gettimeofday(&m_tv, nullptr);
}

void Time::GetLocalTime()
{
    const time_t now = ::time(nullptr);
    localtime_r(&now, &m_tm);
    gettimeofday(&m_tv, nullptr);
}

int64_t Time::GetMicrosecTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t Time::GetMillisecTime() { return GetMicrosecTime() / 1000; }

// Keeps the low 32 bits of the milliseconds, so the value wraps about every 49.7 days. Compare two
// ticks by unsigned subtraction, not by order.
uint32_t Time::GetTickTime() { return (uint32_t)GetMillisecTime(); }

// ---- FIFO ----

bool FIFO::Create(int min_size, int max_size, int shrink_delay_ms)
{
    // Checked before Release, so bad arguments leave an existing queue as it was. No memory is
    // taken here; the first Push allocates it.
    if (min_size <= 0 || max_size < min_size || shrink_delay_ms < 0) return false;
    Release();
    m_nMinSize = min_size;
    m_nMaxSize = max_size;
    m_nShrinkDelay = shrink_delay_ms;
    m_nLastCheck = m_tick();
    return true;
}

void FIFO::Release()
{
    free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nMinSize = m_nMaxSize = m_nShrinkDelay = m_nBufferSize = 0;
    m_nDataSize = m_nWritePos = m_nReadPos = 0;
    m_nLastCheck = 0;
    m_lstBlockSizes.clear();
}

void FIFO::Clear()
{
    m_nDataSize = m_nWritePos = m_nReadPos = 0;
    m_lstBlockSizes.clear();
}

// Reserves n contiguous bytes, or returns null and changes nothing if they do not fit. Equal read
// and write positions mean either empty or full, and m_nDataSize tells which.
char *FIFO::place(int n)
{
    if (m_pBuffer == nullptr || m_nBufferSize - m_nDataSize < n) return nullptr;
    char *at = nullptr;
    if (m_nBufferSize - m_nWritePos < n) {
        // The block goes to the start, if the queued data leaves its first
        // n bytes free.
        if (m_nReadPos < n) return nullptr;
        // The unused tail is recorded as a negative length so that readers can skip it. With a
        // buffer of 100, read at 60 and write at 90, a block of 20 gives the list 30, -10, 20; the
        // write position becomes 20 and the data size 50, as the skipped 10 are not counted.
        if (m_nDataSize > 0 && m_nReadPos < m_nWritePos) {
            m_lstBlockSizes.push_back(-(m_nBufferSize - m_nWritePos));
        } else if (m_nDataSize > 0) {
            return nullptr;  // the data wraps already: the start is taken up to the read position
        } else {
            m_nReadPos = 0;  // nothing queued: start over
        }
        at = m_pBuffer;
        m_nWritePos = n;
    } else {
        // Once the data wraps, the free space is only the gap between write and read position:
        // with write at 50 and read at 60, a block of 20 is refused.
        if (m_nDataSize > 0 && m_nReadPos >= m_nWritePos && m_nReadPos - m_nWritePos < n) return nullptr;
        at = m_pBuffer + m_nWritePos;
        m_nWritePos += n;
    }
    m_nDataSize += n;
    m_lstBlockSizes.push_back(n);
    if (m_nWritePos == m_nBufferSize) m_nWritePos = 0;
    return at;
}

// Returns room for the caller to fill; the block counts as queued at once. Growing may move the
// buffer, so pointers from earlier Push or GetFrontBlock calls do not survive it.
char *FIFO::Push(int n)
{
    if (n <= 0 || m_nMinSize <= 0) return nullptr;
    char *at = place(n);
    if (at == nullptr) {
        _GrowBuffer(n);
        at = place(n);
    }
    return at;
}

void FIFO::_GrowBuffer(int n)
{
    if (m_nBufferSize >= m_nMaxSize) return;
    // Doubled in 64 bits, so a large buffer cannot overflow int before the cap. The loop wants n
    // additional bytes: from 1000 with n = 3000, 2000 adds too little and 4000 is taken, if the
    // maximum allows.
    int64_t size = (int64_t)m_nBufferSize * 2;
    if (size < m_nMinSize) size = m_nMinSize;
    while (size - m_nBufferSize < n && size < m_nMaxSize) size *= 2;
    if (size > m_nMaxSize) size = m_nMaxSize;
    char *grown = static_cast<char *>(realloc(m_pBuffer, (size_t)size));
    // A failed realloc leaves the old buffer valid, so the queue is emptied but Push can still try
    // to place the block in it.
    if (grown == nullptr) {
        Clear();
        library_log().Print(VRX_LOGLEVEL_ERROR, "error when grow buffer, data size:%d new size:%d", n, (int)size);
        return;
    }
    m_pBuffer = grown;
    if (m_nDataSize > 0 && m_nReadPos >= m_nWritePos) {
        // The older part, from the read position to the old end, moves to
        // the new end: the data wraps round the new end without a gap.
        const int older = m_nDataSize - m_nWritePos;
        // With size 100, read 60, write 20 and the list 30, -10, 20, the older part is 50 - 20 =
        // 30 bytes. Growing to 200 moves it to 170, and the -10 marker goes because the data now
        // ends exactly at the new end. The ranges may overlap, hence memmove.
        memmove(m_pBuffer + size - older, m_pBuffer + m_nReadPos, (size_t)older);
        m_nReadPos = (int)size - older;
        m_lstBlockSizes.remove_if([](int32_t s) { return s < 0; });
    }
    library_log().Print(VRX_LOGLEVEL_DEBUG, "grow buffer, data size:%d new size:%d", n, (int)size);
    m_nBufferSize = (int)size;
}

bool FIFO::GetFrontBlock(char **block, int *size)
{
    if (m_lstBlockSizes.empty()) return false;
    auto it = m_lstBlockSizes.begin();
    if (*it < 0) {
        ++it;
        if (it == m_lstBlockSizes.end()) return false;
        *block = m_pBuffer;
    } else {
        *block = m_pBuffer + m_nReadPos;
    }
    *size = *it;
    return true;
}

// Drops one block together with a skip marker behind it, so the next block is at the read
// position. From 30, -10, 20 with read at 60, the position goes to 90, then 100, which becomes 0.
// The shrink test at the end may replace the buffer, so block pointers are invalid afterwards.
void FIFO::Pop()
{
    bool removed = false;
    while (!m_lstBlockSizes.empty()) {
        const int32_t s = m_lstBlockSizes.front();
        if (s > 0 && removed) break;
        m_lstBlockSizes.pop_front();
        if (s < 0) {
            m_nReadPos += -s;
        } else {
            m_nDataSize -= s;
            m_nReadPos += s;
            removed = true;
        }
        if (m_nReadPos >= m_nBufferSize) m_nReadPos = 0;
    }
    if (m_nDataSize == 0) m_nReadPos = m_nWritePos;
    _ClearTest();
}

// Shrinks only after the delay has passed without a Pop finding the buffer more than half full. A
// delay of 0 turns shrinking off, and the unsigned subtraction stays right when the tick wraps.
void FIFO::_ClearTest()
{
    if (m_nShrinkDelay <= 0 || m_nBufferSize <= m_nMinSize) return;
    const uint32_t now = m_tick();
    if (m_nDataSize > m_nBufferSize / 2) {
        m_nLastCheck = now;
    } else if (now - m_nLastCheck >= (uint32_t)m_nShrinkDelay) {
        _DecrBuffer();
        m_nLastCheck = now;
    }
}

void FIFO::_DecrBuffer()
{
    int size = m_nBufferSize / 2;
    if (size < m_nMinSize) size = m_nMinSize;
    if (m_nDataSize >= size) return;
    // The queued blocks to offset 0 in their order.
    char *moved = static_cast<char *>(malloc((size_t)size));
    if (moved == nullptr) {
        Clear();
        library_log().Print(VRX_LOGLEVEL_ERROR, "error when decr buffer, data size:%d new size:%d", 0, size);
        return;
    }
    int at = 0;
    int pos = m_nReadPos;
    // Copying block by block closes the gap a marker stands for, so the markers can be dropped and
    // the data starts at 0.
    for (int32_t s : m_lstBlockSizes) {
        if (s < 0) {
            pos = 0;
            continue;
        }
        memcpy(moved + at, m_pBuffer + pos, (size_t)s);
        at += s;
        pos += s;
        if (pos >= m_nBufferSize) pos = 0;
    }
    free(m_pBuffer);
    m_pBuffer = moved;
    m_lstBlockSizes.remove_if([](int32_t s) { return s < 0; });
    m_nReadPos = 0;
    m_nWritePos = m_nDataSize == size ? 0 : m_nDataSize;
    library_log().Print(VRX_LOGLEVEL_DEBUG, "decr buffer, data size:%d new size:%d", m_nDataSize, size);
    m_nBufferSize = size;
}

// ---- files and directories ----

bool File::Access(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
bool File::RemoveFile(const std::string &path) { return remove(path.c_str()) == 0; }
bool File::MvFile(const std::string &from, const std::string &to) { return rename(from.c_str(), to.c_str()) == 0; }

bool Directory::CreateDir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0; }
bool Directory::_DeleteDir(const std::string &path) { return rmdir(path.c_str()) == 0; }

bool Directory::DeleteDir(const std::string &path, bool recursive)
{
    if (!recursive) return _DeleteDir(path);
    PathFinder finder;
    if (!finder.GetFirstChild(path.c_str())) return true;
    do {
        const PathFinder::FileInfo_t &e = finder.CurChild();
        // In a do-while loop, continue goes to the condition, so the finder still advances.
        if (e.name == "." || e.name == "..") continue;
        const std::string child = path + "/" + e.name;
        if (e.is_dir) DeleteDir(child, false);
        else File::RemoveFile(child);
    } while (finder.GetNextChild());
    finder.Close();
    return _DeleteDir(path);
}

namespace _vrx_internal {

std::string dir_of_file(const std::string &file_path)
{
    const size_t cut = file_path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : file_path.substr(0, cut);
}

// Creates missing parents first: for "a/b/c" it descends to "a", whose parent is empty, then makes
// "a", "a/b" and "a/b/c". An existing path succeeds only if it is a directory.
bool make_dir_path(const std::string &dir_path, unsigned mode)
{
    std::string path = dir_path;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    if (path.empty() || path == "/" || path == "\\") return true;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = dir_of_file(path);
    if (!parent.empty() && !make_dir_path(parent, mode)) return false;
    // EEXIST is accepted because another thread or process may have made the directory since the
    // stat.
    return mkdir(path.c_str(), (mode_t)mode) == 0 || errno == EEXIST;
}

}  // namespace _vrx_internal

// Makes the directories above the file, not the file: "a/b/c.txt" makes "a/b". A bare name needs
// none.
bool Directory::MakeFilePath(const std::string &file_path)
{
    const size_t cut = file_path.find_last_of("/\\");
    if (cut == std::string::npos) return true;
    return MakeDirPath(file_path.substr(0, cut));
}

bool Directory::MakeDirPath(const std::string &dir_path) { return _vrx_internal::make_dir_path(dir_path, 0755); }

// Closes an earlier listing first, so one finder can be reused. Entries come in readdir's order
// and include "." and "..", which callers must skip.
bool PathFinder::GetFirstChild(const char *path)
{
    Close();
    if (path == nullptr) return false;
    m_dir = opendir(path);
    if (m_dir == nullptr) return false;
    m_path = path;
    return GetNextChild();
}

bool PathFinder::GetNextChild()
{
    if (m_dir == nullptr) return false;
    struct dirent *e = readdir(m_dir);
    return e != nullptr && load(e);
}

bool PathFinder::load(struct dirent *entry)
{
    m_cur = FileInfo_t();
    m_cur.name = entry->d_name;
    // A symbolic link or a device is neither directory nor file here, and only regular files get
    // size and times.
    m_cur.is_dir = entry->d_type == DT_DIR;
    m_cur.is_file = entry->d_type == DT_REG;
    if (m_cur.is_file) {
        // A file that vanished since the listing keeps size and times 0.
        struct stat st;
        if (stat((m_path + "/" + m_cur.name).c_str(), &st) == 0) {
            m_cur.size = st.st_size;
            m_cur.access_time = st.st_atime;
            m_cur.modify_time = st.st_mtime;
        }
    }
    return true;
}

void PathFinder::Close()
{
    m_path.clear();
    if (m_dir != nullptr) closedir(m_dir);
    m_dir = nullptr;
}

}  // namespace vrx
