// Small byte containers shared by the media servers and the in-house
// libraries: a growable byte FIFO with a size limit (TolmBuffer), and the
// packer and reader of length-prefixed records (BuffPackMgr, BuffUnPackMgr):
// records back to back, each behind its length as a 4-byte integer in host
// byte order (the form in which UDP receive threads deliver datagrams).
//
// Threads: none of them is thread-safe; each instance is used by one thread.
#pragma once

#include <cstdint>

class TolmBuffer {
public:
    explicit TolmBuffer(int log_handle = 0);
    ~TolmBuffer();
    TolmBuffer(const TolmBuffer &) = delete;
    TolmBuffer &operator=(const TolmBuffer &) = delete;

    void SetMaxSize(int size) { m_maxSize = size > 0 ? size : 0; }
    // Appends; 0, or -1 (nothing stored) when the result would exceed the
    // maximum size or the arguments are invalid.
    int SaveData(const char *data, int len);
    // The stored bytes in place (no copy); null and 0 when empty.
    void GetData(char **data, int *len);
    // Drops `count` bytes from the front; `data` must be what GetData gave.
    // 0, or -1 (nothing changed).
    int PopData(const char *data, int count);
    // Copies everything to `dest` (capacity `size`) and empties the buffer:
    // the number of bytes copied, -1 for a null destination or a size below
    // 1, -2 when the bytes do not fit (nothing changed).
    int MoveTo(char *dest, int size);
    int DataLen() const { return m_dataLen; }
    int Capacity() const { return m_capacity; }
    int MaxSize() const { return m_maxSize; }
    int MaxFreeSize() const { return m_maxSize - m_dataLen; }
    bool IsEmpty() const { return m_dataLen < 1; }
    void Clear() { m_dataLen = 0; }

private:
    int m_logHandle;
    char *m_data = nullptr;
    int m_maxSize = 1048576;
    int m_capacity = 0;
    int m_dataLen = 0;
};

class BuffPackMgr {
public:
    explicit BuffPackMgr(int capacity);
    ~BuffPackMgr();
    BuffPackMgr(const BuffPackMgr &) = delete;
    BuffPackMgr &operator=(const BuffPackMgr &) = delete;

    // Appends one record: len + 4; 0 for an empty record; -1 when len + 4
    // exceeds the capacity or data is null.  When the record does not fit
    // behind the records held, those are dropped first.
    int pack(const char *data, int len);
    const char *data() const { return m_buf; }
    int size() const { return m_used; }
    int capacity() const { return m_capacity; }
    void reset() { m_used = 0; }

private:
    char *m_buf = nullptr;
    int m_capacity = 0;
    int m_used = 0;
};

class BuffUnPackMgr {
public:
    BuffUnPackMgr(const char *buf, int len) : m_buf(buf), m_len(len) {}

    // The next record in place: its length (the record may be empty), 0 at
    // the end, -1 on a damaged buffer (and from then on).
    int unpack(const char **data, int *len);

private:
    const char *m_buf;
    int m_len;
    int m_pos = 0;
    int m_error = 0;
};
