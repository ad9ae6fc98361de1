/*
 * Opens a listening TCP socket and registers it with a CNetHandler for read events, which reach
 * onRead. start can succeed once; close then drops the handler, and from there on start returns
 * -1.
 */
#include "kirnet/NetTcpServer.h"

#include <string>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Kirnet {

struct NetTcpServerImpl {
    CNetHandler *handler = nullptr;
    std::string ip;
    int port = 0;
    bool started = false;
};

CNetTcpServer::CNetTcpServer(CNetFramework *framework, const char *ip, int port) : m_impl(new NetTcpServerImpl)
{
    m_impl->handler = new CNetHandler(framework);
    m_impl->ip = ip ? ip : "";
    m_impl->port = port;
    INFRA_LOG_DEBUG << "this:" << static_cast<const void *>(this);
}

CNetTcpServer::~CNetTcpServer()
{
    close();
    // Null after a close that succeeded, so this does nothing; after one that failed the handler
    // is still here to delete.
    delete m_impl->handler;
    delete m_impl;
    INFRA_LOG_DEBUG << "this:" << static_cast<const void *>(this);
}

int CNetTcpServer::start()
{
    if (!m_impl->handler || m_impl->started) return -1;
    m_impl->handler->setOnReadCallback([this](int fd) { this->onRead(fd); });
    Infra::CSockAddr addr;
    // The range is checked before the cast, which keeps 16 bits: 65616 would become port 80.
    if (m_impl->port < 0 || m_impl->port > 65535 || addr.setAddr(m_impl->ip.c_str(), static_cast<uint16_t>(m_impl->port)) != 0 ||
        m_acceptor.open(addr) != 0) {
        INFRA_LOG_ERROR << "open ip:" << m_impl->ip << ",port:" << m_impl->port << " fail";
        return -1;
    }
    INFRA_LOG_DEBUG << "listen sockfd:" << m_acceptor.getHandle();
    int r = m_impl->handler->registerSock(NET_EVENT_READ, m_acceptor.getHandle(), 0);
    if (r == 0) m_impl->started = true;
    else m_acceptor.close();
    return r;
}

int CNetTcpServer::close()
{
    if (!m_impl->handler) return 0;
    int r = m_impl->handler->close();
    // A failure leaves handler and acceptor as they are, so close can be called again.
    if (r != 0) return r;
    delete m_impl->handler;
    m_impl->handler = nullptr;
    if (m_acceptor.isValid()) m_acceptor.close();
    return 0;
}

}  // namespace Kirnet
}  // namespace Brakmont
