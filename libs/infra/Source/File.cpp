/*
 * Wraps a stdio stream and a set of path operations, reporting failures to the logger and
 * returning -1. A successful open() stores the stream in the impl, and reading, writing, seeking
 * and flushing refuse to run until then. The path operations take their own path and leave the
 * stream alone.
 */
#include "infra/File.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

struct CFileImpl {
    FILE *file = nullptr;
    // Closes a stream that is still open when the impl is deleted. CFile's destructor calls
    // close() first, which nulls the pointer, so nothing is closed twice.
    ~CFileImpl()
    {
        if (file) {
            fflush(file);
            fclose(file);
        }
    }
};

namespace {
const char *errText(int e)
{
    // The buffer is per thread, and a later call on the same thread may overwrite the text.
    // strerror_r's return value is used because the GNU form may point to a fixed string instead
    // of buf.
    static thread_local char buf[128];
    return strerror_r(e, buf, sizeof buf);
}
}  // namespace

CFile::CFile() : m_impl(new CFileImpl) {}

CFile::~CFile()
{
    close();
    delete m_impl;
}

int CFile::open(const char *path, unsigned int openFlags)
{
    // An open stream is never replaced silently: the caller has to close() it before opening
    // another path.
    if (m_impl->file) {
        INFRA_LOG_ERROR << (path ? path : "(null)") << " already opened!";
        return -1;
    }
    if (!path) {
        INFRA_LOG_ERROR << "invalid param!";
        return -1;
    }
    const char *mode = nullptr;
    // "w+" creates the file or empties an existing one. "a+" keeps the contents, and its writes go
    // to the end wherever seek() has moved the position.
    if (openFlags == openReadWriteTruncate) mode = "w+";
    else if (openFlags == openReadAppend) mode = "a+";
    else {
        INFRA_LOG_ERROR << "invalid openFlags " << openFlags;
        return -1;
    }
    m_impl->file = fopen(path, mode);
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "open file failed " << errno;
        return -1;
    }
    return 0;
}

void CFile::close()
{
    if (!m_impl->file) return;
    fclose(m_impl->file);
    // Nulling the pointer makes a second close() harmless and lets open() be used again.
    m_impl->file = nullptr;
}

bool CFile::valid() const { return m_impl->file != nullptr; }

int CFile::read(void *buffer, int length)
{
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "please open file first!";
        return -1;
    }
    if (!buffer || length <= 0) return 0;
    // An element size of 1 makes the result a byte count. It falls below length at the end of the
    // file or on an error.
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(length), m_impl->file));
}

int CFile::write(const void *data, int length)
{
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "please open file first!";
        return -1;
    }
    if (!data || length <= 0) return 0;
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(length), m_impl->file));
}

// Skips the stream's own lock, so threads that share this object must keep each other out
// themselves.
int CFile::writeWithoutLock(const void *data, int length)
{
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "please open file first!";
        return -1;
    }
    if (!data || length <= 0) return 0;
    return static_cast<int>(fwrite_unlocked(data, 1, static_cast<size_t>(length), m_impl->file));
}

void CFile::flush()
{
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "please open file first!";
        return;
    }
    // This hands stdio's buffer to the kernel; it does not wait for the disk.
    fflush(m_impl->file);
}

int CFile::seek(int offset, SeekPosition origin)
{
    if (!m_impl->file) {
        INFRA_LOG_ERROR << "please open file first!";
        return -1;
    }
    // The origin goes to fseek as a plain number, so SeekPosition's values must match SEEK_SET,
    // SEEK_CUR and SEEK_END.
    if (fseek(m_impl->file, offset, static_cast<int>(origin)) != 0) {
        INFRA_LOG_ERROR << "seek failed " << errno;
        return -1;
    }
    return 0;
}

int CFile::rename(const char *oldPath, const char *newPath)
{
    if (!oldPath || !newPath) {
        INFRA_LOG_ERROR << "rename invalid param!";
        return -1;
    }
    if (::rename(oldPath, newPath) != 0) {
        INFRA_LOG_ERROR << "rename name failed " << errno;
        return -1;
    }
    return 0;
}

int CFile::remove(const char *path)
{
    if (!path) {
        INFRA_LOG_ERROR << "invalid param! ";
        return -1;
    }
    if (::remove(path) != 0) {
        INFRA_LOG_ERROR << "remove failed! " << errno;
        return -1;
    }
    return 0;
}

int CFile::makeDirectory(const char *path)
{
    if (!path) {
        INFRA_LOG_ERROR << "invalid param!";
        return -1;
    }
    // Creates the last path component alone, open to the owner only. A missing parent or an
    // already existing directory ends in -1.
    if (::mkdir(path, 0700) != 0) {
        INFRA_LOG_ERROR << "create directory failed: " << errText(errno);
        return -1;
    }
    return 0;
}

int CFile::removeDirectory(const char *path)
{
    if (!path) {
        INFRA_LOG_ERROR << "invalid param!";
        return -1;
    }
    if (::rmdir(path) != 0) {
        INFRA_LOG_ERROR << "remove directory failed" << errText(errno);
        return -1;
    }
    return 0;
}

int CFile::access(const char *path, int mode)
{
    if (!path) {
        INFRA_LOG_ERROR << "invalid param!";
        return -1;
    }
    if (::access(path, mode) != 0) {
        INFRA_LOG_ERROR << "access failed " << errno;
        return -1;
    }
    return 0;
}

int CFile::stat(const char *path, FileInfo &info)
{
    // Cleared before the checks, so a failed call leaves the caller with zeros rather than old
    // values.
    memset(&info, 0, sizeof info);
    if (!path) {
        INFRA_LOG_ERROR << "invalid param!";
        return -1;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        INFRA_LOG_ERROR << "stat failed " << errText(errno);
        return -1;
    }
    // A path too long for info.path is cut to fit, with the last byte kept for the terminating
    // zero.
    size_t n = strnlen(path, sizeof info.path - 1);
    memcpy(info.path, path, n);
    info.path[n] = '\0';
    if (S_ISDIR(st.st_mode)) info.fileType = 1;
    else if (S_ISREG(st.st_mode)) info.fileType = 0;
    else info.fileType = -1;
    info.changeTime = st.st_ctime;
    info.accessTime = st.st_atime;
    info.modifyTime = st.st_mtime;
    info.size = st.st_size;
    return 0;
}

}  // namespace Infra
}  // namespace Brakmont
