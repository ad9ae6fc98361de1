/*
 * Connects the server to the session code through two callbacks and one host object.
 * psgate_install_parts registers the session maker and the stream key function, lends the host to
 * the server and returns its ownership to the caller. Sessions then reach configuration, connector
 * events and device connections through that host, without knowing the server's worker class.
 */
#include "psgate_parts.h"

#include "connection_helper.h"
#include "gb28181_conn.h"
#include "ps_connection.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "psgate_config.h"
#include "psgate_server.h"
#include "psgate_worker.h"
#include "tolm_conn_tolm.h"

namespace {

// Builds a fresh copy on each call, so a holder sees configuration changes only by asking again.
// The copy includes the interface and stream secrets.
psgate::SessionSettings settings_from_config(PsgateConfig *cfg)
{
    psgate::SessionSettings s;
    s.unitdesk_host = cfg->get_unitdesk_server_addr();
    s.unitdesk_port = cfg->get_unitdesk_server_port();
    s.idc_agent_host = cfg->get_idc_agent_ip();
    s.idc_agent_port = cfg->get_idc_agent_port();
    s.payload_idc_id = cfg->get_payload_idc_id();
    s.configuration_center = cfg->get_configuration_center();
    s.interface_secret = cfg->get_duv_jwt_interface_current_encrypt_passwd();
    s.jwt_timeout = cfg->get_duv_jwt_timeout();
    s.stream_secret_current = cfg->get_duv_jwt_stream_current_passwd();
    s.stream_secret_old = cfg->get_duv_jwt_stream_old_passwd();
    s.sip_wan_ip = cfg->get_module_wan_ip("sip");
    s.sip_lan_ip = cfg->get_module_lan_ip("sip");
    s.tolm_listen_ip = cfg->get_module_listen_ip("tolm");
    // The keys are the same four words that psgate_httpd_route returns; a mode added there needs
    // an entry here too.
    for (const char *mode : {"live", "vod", "talk", "down"}) {
        psgate::SessionTimeouts t;
        t.device_timeout = cfg->get_server_device_timeout(mode);
        t.client_timeout = cfg->get_server_client_timeout(mode);
        t.data_timeout = cfg->get_server_data_timeout(mode);
        s.timeouts[mode] = t;
    }
    s.check_ssrc = cfg->get_duv_check_ssrc();
    s.calculate_lost_rate = cfg->get_duv_calculate_lost_rate();
    return s;
}

// What psgate's sessions and device connections need of the server, over
// its configuration and its workers.
class PsgateSessionHost : public psgate::SessionHost {
public:
    // Holds only a reference, so the configuration must outlive the host.
    explicit PsgateSessionHost(PsgateConfig &config) : m_config(config) {}
    psgate::SessionSettings session_settings() const override { return settings_from_config(&m_config); }
    void add_connector_event(TolmWorker *worker, ConnConnectorBase *c) override
    {
        // A null worker or one of another class makes the cast null, and the call does nothing;
        // del_connector_event follows the same rule.
        if (auto *w = dynamic_cast<PsgateWorker *>(worker)) w->add_connector_event(c);
    }
    void del_connector_event(TolmWorker *worker, ConnConnectorBase *c) override
    {
        if (auto *w = dynamic_cast<PsgateWorker *>(worker)) w->del_connector_event(c);
    }
    ::TolmConnection *make_device_conn(const psgate::DeviceConnParams &params, ::TolmServer *server) override
    {
        return psgate::new_device_conn(params, server);
    }

private:
    PsgateConfig &m_config;
};

// Gives OnNewToken the key that selects the worker. conn must not be null: the fallback for
// connections of other classes reads its identity.
std::string stream_key_of(TolmConnection *conn)
{
    psgate::TolmConnection *c = dynamic_cast<psgate::TolmConnection *>(conn);
    return c ? c->get_stream_key() : conn->identity().stream_name;
}

}  // namespace

SourceCreator psgate_source_creator() { return &psgate::PsgateSource::create; }

std::unique_ptr<TransportHost> psgate_install_parts(PsgateServer &server)
{
    auto host = std::make_unique<PsgateSessionHost>(server.psgate_config());
    // The server gets a raw pointer. Returning the unique_ptr moves only the ownership, not the
    // object, so this pointer stays valid.
    server.set_transport_host(host.get());
    server.set_tolm_conn_maker(psgate::new_tolm_session);
    server.set_stream_key_fn(stream_key_of);
    return host;
}
