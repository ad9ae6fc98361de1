// A growable byte buffer with a reader interface, and thin file writer and
// reader classes over POSIX descriptors.  They serve the RTMP client library
// and tools; the media servers do not construct them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A source of bytes for VrxBuffer::grow.
// Thread ownership: used by the thread that owns the buffer it feeds.
class IVrxBufferReader {
public:
    virtual ~IVrxBufferReader() = default;
    // Reads up to size bytes into buf and stores the count; 0 on success
    // (with at least one byte), a negative failure otherwise.
    virtual int read(void *buf, size_t size, ssize_t *nread) = 0;
};

// A growable byte vector.
// Thread ownership: belongs to one thread at a time.
class VrxBuffer {
public:
    VrxBuffer();
    virtual ~VrxBuffer();
    virtual int length();
    // The first byte, or null when empty.
    virtual char *bytes();
    // Removes the first n bytes: nothing for n <= 0, everything when n is at
    // least the length.
    virtual void erase(int n);
    // Appends n bytes (nothing for n <= 0 or a null source).
    virtual void append(const char *bytes, int n);
    // Reads through the reader, up to 4096 bytes at a time, until at least
    // required_size bytes are held; -1 for a negative size, the reader's
    // failure as soon as one occurs (also a read that claims success with no
    // bytes, which would loop for ever).
    virtual int grow(IVrxBufferReader *reader, int required_size);

private:
    std::vector<char> m_data;
};

// Thread ownership: belongs to one thread at a time.
class VrxFileWriter {
public:
    VrxFileWriter();
    virtual ~VrxFileWriter();
    // Opens for writing, creating and truncating (mode 0664); -1 when a file
    // is already open or the system call fails.
    virtual int open(const std::string &path);
    virtual void close();
    virtual bool is_open();
    virtual int64_t tellg();
    // -1 when the system call fails; otherwise stores the count written
    // (pnwrite may be null).
    virtual int write(const void *buf, size_t count, ssize_t *pnwrite);

private:
    std::string m_path;
    int m_fd = -1;
};

// Thread ownership: belongs to one thread at a time.
class VrxFileReader {
public:
    VrxFileReader();
    virtual ~VrxFileReader();
    // Opens read-only; -1 when a file is already open or the call fails.
    virtual int open(const std::string &path);
    virtual void close();
    virtual bool is_open();
    virtual int64_t tellg();
    virtual void skip(int64_t size);
    virtual int64_t lseek(int64_t offset);
    virtual int64_t filesize();
    // -1 when the system call fails or reads nothing (end of file), leaving
    // *pnread untouched; otherwise stores the count read.
    virtual int read(void *buf, size_t count, ssize_t *pnread);

private:
    std::string m_path;
    int m_fd = -1;
};
