// Socket classes over the POSIX calls: the base, a listening TCP socket,
// a TCP stream and a UDP socket.  Handles are non-blocking unless the
// blocking option is set.  Transfers return the bytes moved, 0 for "would
// block" or "interrupted", -1 for an error; nothing throws.
#pragma once

#include <sys/uio.h>

#include "infra/Network/SockAddr.h"

namespace Brakmont {
namespace Infra {

class CSock {
public:
    enum { SOCK_KIND_STREAM = 0, SOCK_KIND_DGRAM = 1, SOCK_KIND_ACCEPTOR = 2, SOCK_KIND_PLAIN = 3 };

    CSock();
    virtual ~CSock();
    CSock(const CSock &) = delete;
    CSock &operator=(const CSock &) = delete;

    int getHandle() const { return m_handle; }
    int getType() const { return m_type; }
    bool isValid() const { return m_handle != -1; }
    void setBlockOpt(bool blocking);
    bool getBlockOpt() const { return m_blocking; }
    int close();
    int attach(int handle);
    int detach();
    int getLocalAddr(CSockAddr &addr) const;
    int getRemoteAddr(CSockAddr &addr) const;

protected:
    explicit CSock(int type);
    int set_block_opt();

    int m_handle;
    int m_type;
    bool m_blocking;
};

class CSockStream;

class CSockAcceptor : public CSock {
public:
    CSockAcceptor();
    virtual ~CSockAcceptor();
    int open(const CSockAddr &local);
    int accept(CSockStream &stream, CSockAddr *peer);
    // A new stream owned by the caller, or null.
    CSockStream *accept(CSockAddr *peer);
};

class CSockStream : public CSock {
public:
    CSockStream();
    virtual ~CSockStream();
    int connect(const CSockAddr &remote, const CSockAddr *local = nullptr);
    int getConnectStatus();
    int setSockRecvBuf(int bytes);
    int setSockSendBuf(int bytes);
    int getSockRecvBuf();
    int getSockSendBuf();
    int setSockKeepAlive(bool on);
    int setSockNoDelay(bool on);
    int send(const char *data, int len);
    int writeV(const struct iovec *iov, int count);
    // -1 also when the peer closed (errno is then ECONNRESET).
    int recv(char *buffer, int size);
};

class CSockDgram : public CSock {
public:
    CSockDgram();
    virtual ~CSockDgram();
    int open(const CSockAddr *local, bool reuse);
    int open(const CSockAddr *local) { return open(local, false); }
    int setRemote(const CSockAddr *remote);
    int send(const char *data, int len, const CSockAddr *remote = nullptr);
    int writeV(const struct iovec *iov, int count);
    int recv(char *buffer, int size, CSockAddr *sender = nullptr);

private:
    CSockAddr *m_remote;
};

}  // namespace Infra
}  // namespace Brakmont
