// The read area a thread (a worker, the server's accept loop) reads its
// connections' input into, with room in front for a connection's left-over.
//
// The area is a reservation of address space, not of memory: the kernel
// gives a page only when a read or a left-over first writes to it.  A
// worker with no connection, or with a few slow ones, so holds only the
// pages its reads have reached, not the whole area; a server started with
// one worker per core and one camera costs that camera's bytes, not the
// workers' count times the area.
//
// Thread: owned by one thread; nothing is locked.
#pragma once

#include <cstddef>

// Where the threads' read areas put what a connection reads: the whole
// buffer, and the room kept in front of a read for a connection's
// left-over input.  A worker keeps room for the longest tail a connection
// may keep; the server thread, whose connections send little before they
// are handed over, for less.
constexpr int TOLM_WORKER_READ_BUF_SIZE = 5242880;
constexpr int TOLM_WORKER_READ_OFFSET = 4194304;
constexpr int TOLM_SERVER_READ_BUF_SIZE = 1048576;
constexpr int TOLM_SERVER_READ_OFFSET = 512000;

class TolmReadArea {
public:
    explicit TolmReadArea(size_t size);
    ~TolmReadArea();
    TolmReadArea(const TolmReadArea &) = delete;
    TolmReadArea &operator=(const TolmReadArea &) = delete;

    // Null when the address space could not be reserved.
    char *data() const { return m_data; }
    size_t size() const { return m_data ? m_size : 0; }
    // Bytes of the area that hold memory now (whole pages).
    size_t resident_bytes() const;

private:
    char *m_data = nullptr;
    size_t m_size = 0;
};
