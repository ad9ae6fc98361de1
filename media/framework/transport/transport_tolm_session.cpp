/*
 * Builds a client session base by base, then its framer and client rules; m_client receives *this
 * only after both bases exist.
 */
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

