/*
 * Gives the logger its own stdio file wrapper and path operations. Failures are reported with
 * printf, so this class does not call back into the logger that uses it. As long as no stream is
 * open, the stream operations print a message and give up; the path operations work without one.
 * Unlocked writes also flush the stream from time to time, using a monotonic clock.
 */
#include "infra/Logging/File.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Brakmont {
namespace Infra {
namespace Log {

struct CFileImpl {
    FILE *fp = nullptr;
    // Milliseconds from getCurrentTime(), read and moved on by writeWithoutLock().
    uint64_t lastFlush = 0;
};

// Counting starts at construction, not at open(), so the first unlocked write may already be due
// for a flush.
CFile::CFile() : m_impl(new CFileImpl) { m_impl->lastFlush = getCurrentTime(); }

CFile::~CFile()
{
    close();
    delete m_impl;
}

int CFile::open(const char *path, int mode)
{
    if (m_impl->fp) {
        printf("file:%s already opened!\n", path ? path : "");
        return -1;
    }
    if (!path) {
        printf("invalid param!");
        return -1;
    }
    // "w+" empties the file, while "a+" keeps it and appends.
    const char *m = nullptr;
    if (mode == OPEN_READ_WRITE_TRUNC) m = "w+";
    else if (mode == OPEN_READ_APPEND) m = "a+";
    else {
        printf("invalid openFlags %d\n", mode);
        return -1;
    }
    m_impl->fp = fopen(path, m);
    if (!m_impl->fp) {
        printf("open file failed, errno:%d\n", errno);
        return -1;
    }
    return 0;
}

void CFile::close()
{
    if (m_impl->fp) {
        fclose(m_impl->fp);
        m_impl->fp = nullptr;
    }
}

bool CFile::valid() const { return m_impl->fp != nullptr; }

void CFile::flush()
{
    if (!m_impl->fp) {
        printf("please open file first!");
        return;
    }
    fflush(m_impl->fp);
    // An explicit flush restarts the interval that writeWithoutLock() measures.
    m_impl->lastFlush = getCurrentTime();
}

int CFile::read(void *buffer, int len)
{
    if (!m_impl->fp) {
        printf("please open file first!");
        return -1;
    }
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(len), m_impl->fp));
}

int CFile::write(const void *data, int len)
{
    if (!m_impl->fp) {
        printf("please open file first!");
        return -1;
    }
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(len), m_impl->fp));
}

// Writes without taking the stream lock, so the caller must keep other threads off this object.
int CFile::writeWithoutLock(const void *data, int len)
{
    if (!m_impl->fp) {
        printf("please open file first!");
        return -1;
    }
    int n = static_cast<int>(fwrite_unlocked(data, 1, static_cast<size_t>(len), m_impl->fp));
    uint64_t now = getCurrentTime();
    // With lastFlush at 1000, a write at 1300 may stay in the buffer and one at 1301 is flushed.
    // The time is looked at during a write, so after the last one the data waits for flush(),
    // close() or a full buffer.
    if (now - m_impl->lastFlush > 300) {
        fflush_unlocked(m_impl->fp);
        m_impl->lastFlush = now;
    }
    return n;
}

int CFile::seek(int64_t offset, SeekPosition origin)
{
    if (!m_impl->fp) {
        printf("please open file first!");
        return -1;
    }
    // fseeko takes an off_t, and the origin's values must match the SEEK_ constants.
    if (fseeko(m_impl->fp, offset, static_cast<int>(origin)) != 0) {
        printf("seek failed, errno:%d\n", errno);
        return -1;
    }
    return 0;
}

int CFile::rename(const char *from, const char *to)
{
    if (!from || !to) {
        printf("rename invalid param!");
        return -1;
    }
    if (::rename(from, to) != 0) {
        printf("rename name failed ,errno:%d\n", errno);
        return -1;
    }
    return 0;
}

int CFile::remove(const char *path)
{
    if (!path) {
        printf("invalid param! ");
        return -1;
    }
    if (::remove(path) != 0) {
        printf("remove failed! ,errno:%d\n", errno);
        return -1;
    }
    return 0;
}

int CFile::makeDirectory(const char *path)
{
    if (!path) {
        printf("invalid param!");
        return -1;
    }
    // The parent must exist already; checkLogPath() in the logger works from the top down for that
    // reason.
    if (::mkdir(path, 0700) != 0) {
        printf("create directory failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int CFile::removeDirectory(const char *path)
{
    if (!path) {
        printf("invalid param!");
        return -1;
    }
    if (::rmdir(path) != 0) {
        printf("remove directory failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int CFile::access(const char *path, int mode)
{
    if (!path || ::access(path, mode) != 0) {
        printf("access failed :%d\n", errno);
        return -1;
    }
    return 0;
}

int CFile::stat(const char *path, FileInfo *info)
{
    // A path that would not fit with its terminating zero is refused, not shortened.
    if (!path || !info || strlen(path) >= sizeof info->path) {
        printf("stat failed :%s\n", strerror(ENAMETOOLONG));
        return -1;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        printf("stat failed :%s\n", strerror(errno));
        return -1;
    }
    // Filled after the system call has succeeded, so a failed call leaves the caller's record as
    // it was.
    memset(info, 0, sizeof *info);
    memcpy(info->path, path, strlen(path) + 1);
    // 1 is a directory, 0 a regular file and -1 anything else, with symbolic links followed first.
    info->type = S_ISDIR(st.st_mode) ? 1 : (S_ISREG(st.st_mode) ? 0 : -1);
    info->ctime = st.st_ctime;
    info->atime = st.st_atime;
    info->mtime = st.st_mtime;
    info->size = st.st_size;
    return 0;
}

uint64_t CFile::getCurrentTime()
{
    struct timespec ts;
    // The monotonic clock does not jump when the wall clock is set. 5 s and 250000000 ns give
    // 5250.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

}  // namespace Log
}  // namespace Infra
}  // namespace Brakmont
