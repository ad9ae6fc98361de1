#include "ps_session_settings.h"

#include <mutex>

#include "net/http_client.h"
#include "net/tolm_worker.h"

namespace psgate {

namespace {
std::mutex g_lock;
SessionSettingsProvider g_provider;
HttpRequestSender g_sender = nullptr;
ConnectorHook g_add_connector = nullptr;
ConnectorHook g_del_connector = nullptr;
}  // namespace

void set_session_settings_provider(SessionSettingsProvider provider)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_provider = std::move(provider);
}

SessionSettings session_settings()
{
    SessionSettingsProvider p;
    {
        std::lock_guard<std::mutex> l(g_lock);
        p = g_provider;
    }
    return p ? p() : SessionSettings();
}

void set_http_request_sender(HttpRequestSender sender) { g_sender = sender; }

void send_http_request(TolmWorker *worker, HttpClientMsg *msg)
{
    if (!worker || !msg) {
        delete msg;
        return;
    }
    if (g_sender) g_sender(worker, msg);
    else worker->get_http_client()->add_new_msg(msg);
}

void set_connector_hooks(ConnectorHook add, ConnectorHook del)
{
    g_add_connector = add;
    g_del_connector = del;
}

void add_connector_event(TolmWorker *worker, ConnConnectorBase *connector)
{
    if (g_add_connector && worker && connector) g_add_connector(worker, connector);
}

void del_connector_event(TolmWorker *worker, ConnConnectorBase *connector)
{
    if (g_del_connector && worker && connector) g_del_connector(worker, connector);
}

}  // namespace psgate
