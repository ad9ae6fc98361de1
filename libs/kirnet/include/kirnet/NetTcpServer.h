// Base of a TCP listener on the event-loop framework: start() opens the
// listening socket and onRead is called on a worker thread whenever it is
// readable.  A subclass overrides onRead and accepts through m_acceptor.
#pragma once

#include "infra/Network/Sock.h"
#include "kirnet/NetFramework.h"

namespace Brakmont {
namespace Kirnet {

struct NetTcpServerImpl;

class CNetTcpServer {
public:
    CNetTcpServer(CNetFramework *framework, const char *ip, int port);
    virtual ~CNetTcpServer();
    CNetTcpServer(const CNetTcpServer &) = delete;
    CNetTcpServer &operator=(const CNetTcpServer &) = delete;

    // 0, or -1 when closed, already started, or the socket cannot be
    // opened; a failed registration gives the framework's result.
    int start();
    // Unregisters and closes the listening socket; 0 or the handler's
    // failure.  A later start returns -1.
    int close();
    virtual void onRead(int sockfd) {}

protected:
    Infra::CSockAcceptor m_acceptor;

private:
    NetTcpServerImpl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont
