#include "ps_session_settings.h"

#include "net/tolm_server.h"

namespace psgate {

SessionHost *session_host(::TolmServer *server)
{
    return server ? dynamic_cast<SessionHost *>(server->get_transport_host()) : nullptr;
}

SessionSettings session_settings(::TolmServer *server)
{
    SessionHost *host = session_host(server);
    return host ? host->session_settings() : SessionSettings();
}

void add_connector_event(::TolmServer *server, TolmWorker *worker, ConnConnectorBase *connector)
{
    SessionHost *host = session_host(server);
    if (host && worker && connector) host->add_connector_event(worker, connector);
}

void del_connector_event(::TolmServer *server, TolmWorker *worker, ConnConnectorBase *connector)
{
    SessionHost *host = session_host(server);
    if (host && worker && connector) host->del_connector_event(worker, connector);
}

}  // namespace psgate
