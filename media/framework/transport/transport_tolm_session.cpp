#include "transport/transport_tolm_session.h"

#include "net/tolm_server.h"

TransportTolmSession::TransportTolmSession(int fd, int log_handle, TolmServer *server,
                                           const TolmFramingPolicy &framing, const TransportClientPolicy &policy)
    : TolmConnection(fd, log_handle, CONN_TOLM, server, true),
      TransportFramedSession(static_cast<TolmConnection &>(*this)),
      m_framer(framing),
      m_client(*this, policy)
{
}

int TransportTolmSession::hand_over_to(const std::string &worker_key)
{
    send_timer();
    if (!m_server || m_server->tolm_connection_complete("tolm", worker_key, this) != 0) return -1;
    return 0;
}
