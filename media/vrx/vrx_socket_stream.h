// The byte-transport interfaces of an RTMP connection (read, read exactly,
// write, write a vector, time-outs, socket buffer sizes, a readiness wait,
// byte counters, abort) and SimpleSocketStream, which implements them over
// one IPv4 TCP socket in non-blocking mode: every blocking call is a loop
// of 200 ms waits bounded by its time-out and by an abort flag that another
// thread may raise.
//
// Results: 0, or 1000 (no socket), 1007 (a read failed or the peer
// closed), 1009 (a write failed), 1011 (time-out or aborted), 1012 (not
// connected).
//
// Threads: one thread uses a stream; abort() may come from any thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "rtmp/rtmp_kernel_buffer.h"

namespace vrx {

constexpr int VRX_ERROR_SOCKET_CREATE = 1000;
constexpr int VRX_ERROR_SOCKET_READ = 1007;
constexpr int VRX_ERROR_SOCKET_READ_FULLY = 1008;
constexpr int VRX_ERROR_SOCKET_WRITE = 1009;
constexpr int VRX_ERROR_SOCKET_TIMEOUT = 1011;
constexpr int VRX_ERROR_SOCKET_CONNECT = 1012;

// -1: no time-out (read and write still give up after 4294967295 us).
constexpr int64_t VRX_SOCKET_NEVER_TIMEOUT = -1;

using IVrxBufferReader = ::IVrxBufferReader;

class IVrxProtocolStatistic {
public:
    virtual ~IVrxProtocolStatistic() = default;
    virtual int64_t get_recv_bytes() = 0;
    virtual int64_t get_send_bytes() = 0;
};

class IVrxBufferWriter {
public:
    virtual ~IVrxBufferWriter() = default;
    virtual int write(void *buf, size_t size, ssize_t *nwrite) = 0;
    virtual int writev(const iovec *iov, int iov_size, ssize_t *nwrite) = 0;
};

class IVrxProtocolReader : public virtual IVrxBufferReader, public virtual IVrxProtocolStatistic {
public:
    virtual void set_recv_timeout(int64_t timeout_us) = 0;
    virtual int64_t get_recv_timeout() = 0;
    virtual void set_recv_cache_size(int bytes) = 0;
    // > 0 readable, 0 time ran out, < 0 error.
    virtual int wait_can_read(int timeout_ms) = 0;
    virtual int read_fully(void *buf, size_t size, ssize_t *nread) = 0;
};

class IVrxProtocolWriter : public virtual IVrxBufferWriter, public virtual IVrxProtocolStatistic {
public:
    virtual void set_send_timeout(int64_t timeout_us) = 0;
    virtual int64_t get_send_timeout() = 0;
    virtual void set_send_cache_size(int bytes) = 0;
};

class IVrxProtocolReaderWriter : public virtual IVrxProtocolReader, public virtual IVrxProtocolWriter {
public:
    virtual bool is_never_timeout(int64_t timeout_us) = 0;
    virtual void abort() = 0;
};

class SimpleSocketStream : public IVrxProtocolReaderWriter {
public:
    SimpleSocketStream();
    ~SimpleSocketStream() override;
    SimpleSocketStream(const SimpleSocketStream &) = delete;
    SimpleSocketStream &operator=(const SimpleSocketStream &) = delete;

    // A non-blocking IPv4 TCP socket whose close resets the connection
    // (linger 0); clears the abort flag.  0 or 1000.
    int create_socket();
    // Connects to a dotted IPv4 address within 5 s: 0 once established
    // (the socket's pending error 0), else 1012.
    int connect(const char *address, int port);

    int read(void *buf, size_t size, ssize_t *nread) override;
    int read_fully(void *buf, size_t size, ssize_t *nread) override;
    int write(void *buf, size_t size, ssize_t *nwrite) override;
    int writev(const iovec *iov, int iov_size, ssize_t *nwrite) override;
    void set_recv_timeout(int64_t timeout_us) override { m_recv_timeout = timeout_us; }
    int64_t get_recv_timeout() override { return m_recv_timeout; }
    void set_send_timeout(int64_t timeout_us) override { m_send_timeout = timeout_us; }
    int64_t get_send_timeout() override { return m_send_timeout; }
    void set_recv_cache_size(int bytes) override;
    void set_send_cache_size(int bytes) override;
    int64_t get_recv_bytes() override { return m_recv_bytes; }
    int64_t get_send_bytes() override { return m_send_bytes; }
    int wait_can_read(int timeout_ms) override;
    bool is_never_timeout(int64_t timeout_us) override { return timeout_us == VRX_SOCKET_NEVER_TIMEOUT; }
    void abort() override;

    int fd() const { return m_fd; }

private:
    int64_t limit_us(int64_t timeout) const;

    int64_t m_recv_timeout = 30000000;
    int64_t m_send_timeout = 30000000;
    int64_t m_recv_bytes = 0;
    int64_t m_send_bytes = 0;
    int m_fd = -1;
    std::atomic<bool> m_abort{false};
    int m_wake = -1;  // wakes a connect in progress when aborted
};

// 1007, 1008 and 1009: the peer went away (not logged by the layers above).
bool vrx_is_client_gracefully_close(int code);
// 2998 and 2999.
bool vrx_is_system_control_error(int code);

}  // namespace vrx
