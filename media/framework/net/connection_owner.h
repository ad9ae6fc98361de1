// What a connection asks of the thread that owns it: the server thread
// before the hand-over, its worker after.  The server and the worker
// implement it; the connection knows them only by this face, so the
// connection's code needs neither of them (both stand on the connection).
//
// Thread: every call is made on the owning thread, except the clock, which
// a connection created on a worker reads from its server at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

class ConnectionHost;
class EpollEngine;
class HttpClientMsg;
class RsaVerify;
class TolmConfig;

class ConnectionOwner {
public:
    // The owning thread's clock (ms), refreshed once per loop pass.
    virtual uint64_t owner_clock_ms() const = 0;
    // The owning thread's shared read area (its size in `size`).
    virtual char *owner_read_area(int *size) = 0;
    // The owning thread's engine, which watches the connection's socket.
    virtual EpollEngine *owner_engine() const = 0;

    // A worker's: its asynchronous HTTP client takes the request over
    // (true); an owner without one leaves it with the caller (false).
    virtual bool owner_submit_http(HttpClientMsg *msg)
    {
        (void)msg;
        return false;
    }
    // A worker's: adds to its count of bytes its connections wrote.
    virtual void owner_count_sent(uint64_t bytes) { (void)bytes; }

    // A server's: the configuration its connections read, the host of their
    // platform duties and the key pair of the media-key exchange; null from
    // an owner that has none.
    virtual TolmConfig *owner_config() const { return nullptr; }
    virtual ConnectionHost *owner_host() const { return nullptr; }
    virtual RsaVerify *owner_rsa() { return nullptr; }

protected:
    ~ConnectionOwner() = default;
};

// A connection's pointer to its server or its worker, together with the
// same object's ConnectionOwner face.  It is set from the owner's own type
// where that type is known, so it reads and is assigned like the plain
// pointer it stands for (`m_worker = worker`, `m_worker->find(...)`,
// `if (m_worker)`); casts to a variant go through get().
template <class T>
class OwnerRef {
public:
    OwnerRef() = default;
    OwnerRef(std::nullptr_t) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    OwnerRef(U *p) : m_ptr(p), m_face(p)
    {
    }
    OwnerRef &operator=(std::nullptr_t)
    {
        m_ptr = nullptr;
        m_face = nullptr;
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    OwnerRef &operator=(U *p)
    {
        m_ptr = p;
        m_face = p;
        return *this;
    }

    operator T *() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    T *get() const { return m_ptr; }
    ConnectionOwner *face() const { return m_face; }

private:
    T *m_ptr = nullptr;
    ConnectionOwner *m_face = nullptr;
};
