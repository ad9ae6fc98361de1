// The buffered file the log file is written through, with the few file
// system calls the logger needs.
#pragma once

#include <cstdint>

namespace Brakmont {
namespace Infra {
namespace Log {

struct FileInfo {
    char path[260];
    int16_t type;  // 1 directory, 0 regular file, -1 other
    int64_t ctime;
    int64_t atime;
    int64_t mtime;
    int64_t size;
};

enum OpenFlags { OPEN_READ_WRITE_TRUNC = 1, OPEN_READ_APPEND = 2 };
enum SeekPosition { SEEK_FROM_BEGIN = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

struct CFileImpl;

class CFile {
public:
    CFile();
    ~CFile();
    CFile(const CFile &) = delete;
    CFile &operator=(const CFile &) = delete;

    int open(const char *path, int mode);
    void close();
    bool valid() const;
    void flush();
    int read(void *buffer, int len);
    int write(const void *data, int len);
    // The unlocked standard-I/O write; flushes when 300 ms have passed
    // since the last flush.
    int writeWithoutLock(const void *data, int len);
    int seek(int64_t offset, SeekPosition origin);

    static int rename(const char *from, const char *to);
    static int remove(const char *path);
    static int makeDirectory(const char *path);
    static int removeDirectory(const char *path);
    static int access(const char *path, int mode);
    static int stat(const char *path, FileInfo *info);
    static uint64_t getCurrentTime();

private:
    CFileImpl *m_impl;
};

}  // namespace Log
}  // namespace Infra
}  // namespace Brakmont
