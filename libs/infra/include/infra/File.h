// A thin file object over a C stdio file, with static helpers for paths.
//
// open flags: 1 read and write, created or cut to length zero ("w+");
// 2 read and append, created when missing ("a+").  Results are 0 (or a
// byte count) for success and -1 for failure; every failure is logged.
//
// Threads: no lock of its own; write() relies on the C library's per-file
// lock, writeWithoutLock() on the caller using the file from one thread.
#pragma once

#include <stdint.h>

namespace Brakmont {
namespace Infra {

struct FileInfo {
    char path[260];    // the path given, cut to 259 bytes
    int16_t fileType;  // 1 directory, 0 regular file, -1 anything else
    int64_t changeTime;
    int64_t accessTime;
    int64_t modifyTime;
    int64_t size;
};

struct CFileImpl;

class CFile {
public:
    enum SeekPosition { seekBegin = 0, seekCurrent = 1, seekEnd = 2 };
    enum { openReadWriteTruncate = 1, openReadAppend = 2 };

    CFile();
    ~CFile();
    CFile(const CFile &) = delete;
    CFile &operator=(const CFile &) = delete;

    int open(const char *path, unsigned int openFlags);
    void close();
    bool valid() const;
    // Bytes read (0 at the end or on a read error); -1 when not open.
    int read(void *buffer, int length);
    int write(const void *data, int length);
    int writeWithoutLock(const void *data, int length);
    void flush();
    int seek(int offset, SeekPosition origin);

    static int rename(const char *oldPath, const char *newPath);
    static int remove(const char *path);
    // One directory, owner-only (0700); parents are not created.
    static int makeDirectory(const char *path);
    static int removeDirectory(const char *path);
    static int access(const char *path, int mode);
    static int stat(const char *path, FileInfo &info);

private:
    CFileImpl *m_impl;
};

}  // namespace Infra
}  // namespace Brakmont
