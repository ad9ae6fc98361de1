/*
 * Open checks the path with a fresh stat, answers from the table when the entry still matches, and
 * otherwise opens the file and stores the new descriptor. Forget, Sweep and Clear take entries
 * out, and OpenFilesSweeper calls Sweep from its turns. Whatever leaves the table is moved into a
 * local declared before the lock guard. Locals are destroyed in reverse order, so the mutex is
 * released before the last reference can close a file.
 */
#include "diskdepot/service/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "api/http_server.h"

namespace diskdepot::files {

OpenFiles::OpenFiles(OpenFilesOptions options) : m_options(options)
{
    // Open evicts once the table holds maxFiles entries; with 0 it would look for the oldest entry
    // of an empty table and dereference end().
    if (m_options.maxFiles == 0) m_options.maxFiles = 1;
}

// The size is not compared, because a hit answers the size of the fresh stat and a write in place
// moves the change time anyway.
bool OpenFiles::sameFile(const Entry &e, const struct stat &st)
{
    return e.dev == st.st_dev && e.ino == st.st_ino && e.mode == st.st_mode && e.uid == st.st_uid &&
           e.gid == st.st_gid && e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

int OpenFiles::Open(const std::string &path, OpenFile &out, Clock::time_point now)
{
    out = OpenFile();
    if (path.empty()) return ENOENT;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        Forget(path);
        return e;
    }
    // A directory, a pipe or a device is never opened (a pipe's open would
    // wait for a writer).
    if (!S_ISREG(st.st_mode)) {
        Forget(path);
        return EISDIR;
    }
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_files.find(path);
        if (it != m_files.end() && sameFile(it->second, st)) {
            it->second.used = now;
            out = {it->second.owner, it->second.fd, static_cast<size_t>(st.st_size)};
            return 0;
        }
    }
    // O_NONBLOCK covers a path that became a pipe after the stat: the open returns at once and the
    // fstat check turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    // What was opened is what is kept: the path may have moved on between
    // the stat and the open.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Forget(path);
        return EISDIR;
    }
    Entry e;
    e.owner = svc::api::OwnDescriptor(fd);
    e.fd = fd;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.ctime = st.st_ctim;
    e.used = now;
    out = {e.owner, fd, static_cast<size_t>(st.st_size)};
    std::shared_ptr<const void> dropped;  // closed outside the lock
    std::lock_guard<std::mutex> g(m_mu);
    // The lock was not held during the open, so another thread may have stored this path
    // meanwhile; its entry is then replaced and nothing else is evicted.
    auto it = m_files.find(path);
    if (it == m_files.end() && m_files.size() >= m_options.maxFiles) {
        auto oldest = m_files.begin();
        for (auto i = m_files.begin(); i != m_files.end(); ++i)
            if (i->second.used < oldest->second.used) oldest = i;
        dropped = std::move(oldest->second.owner);
        m_files.erase(oldest);
    }
    if (it != m_files.end()) {
        dropped = std::move(it->second.owner);
        it->second = std::move(e);
    } else {
        m_files.emplace(path, std::move(e));
    }
    return 0;
}

void OpenFiles::Forget(const std::string &path)
{
    std::shared_ptr<const void> dropped;
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_files.find(path);
    if (it == m_files.end()) return;
    dropped = std::move(it->second.owner);
    m_files.erase(it);
}

void OpenFiles::Sweep(Clock::time_point now)
{
    std::vector<std::shared_ptr<const void>> dropped;
    std::lock_guard<std::mutex> g(m_mu);
    for (auto it = m_files.begin(); it != m_files.end();) {
        // With idle at 1000 ms, an entry last used exactly 1000 ms ago goes and one used 999 ms
        // ago stays.
        if (now - it->second.used >= m_options.idle) {
            dropped.push_back(std::move(it->second.owner));
            it = m_files.erase(it);
        } else {
            ++it;
        }
    }
}

void OpenFiles::Clear()
{
    std::unordered_map<std::string, Entry> dropped;
    std::lock_guard<std::mutex> g(m_mu);
    dropped.swap(m_files);
}

size_t OpenFiles::Kept() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_files.size();
}

bool OpenFilesSweeper::OnTurn(std::chrono::steady_clock::time_point now)
{
    // Turns come after every round: a look at most every tenth of a second.
    if (now < m_next) return false;
    m_next = now + std::chrono::milliseconds(100);
    m_files->Sweep(now);
    return false;
}

}  // namespace diskdepot::files
