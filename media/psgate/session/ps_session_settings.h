// What psgate's sessions read of the server's configuration, as one plain
// value.  The server installs a provider that fills it from its
// configuration (PsgateConfig); tests install their own.  Keeping the
// sessions on this value, rather than on the configuration class, lets them
// be built and tested without the server.
//
// Threads: the provider is installed once before the workers start and is
// then called from the server thread (handshakes) and the workers; it must
// return a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class TolmWorker;
class HttpClientMsg;

namespace psgate {

struct SessionTimeouts {
    int device_timeout = 30000;
    int client_timeout = 30000;
    int data_timeout = 15000;
};

struct SessionSettings {
    // Where requests to the device-management service go.
    std::string unitdesk_host = "127.0.0.1";
    uint16_t unitdesk_port = 0;
    std::string idc_agent_host;
    uint16_t idc_agent_port = 0;
    // Payload IDC id and configuration-centre mode pick between the two.
    std::string payload_idc_id;
    std::string configuration_center = "local";
    // Bearer JWTs towards unitdesk: secret and lifetime in seconds.
    std::string interface_secret;
    int jwt_timeout = 120;
    // Stream secrets for play tokens: current and previous.
    std::string stream_secret_current;
    std::string stream_secret_old;
    // Module "sip": addresses announced to the device.  Module "tolm": the
    // comma-separated addresses the media ports listen on.
    std::string sip_wan_ip;
    std::string sip_lan_ip;
    std::string tolm_listen_ip = "127.0.0.1";
    // Time-outs per play mode; a mode without an entry gets the defaults.
    std::map<std::string, SessionTimeouts> timeouts;
    // Drop a camera whose first packet carries another SSRC.
    bool check_ssrc = true;
    // Count each camera stream's RTP sequence numbers and log its loss.
    bool calculate_lost_rate = true;

    SessionTimeouts timeouts_of(const std::string &mode) const
    {
        auto it = timeouts.find(mode);
        return it == timeouts.end() ? SessionTimeouts() : it->second;
    }
};

using SessionSettingsProvider = std::function<SessionSettings()>;
// Installs the provider (null restores the built-in defaults).
void set_session_settings_provider(SessionSettingsProvider provider);
SessionSettings session_settings();

// How a connection's request reaches its worker's HTTP client.  The server
// installs one that keeps the connection allocated until the answer was
// delivered (PsgateWorker::send_http_request); the default hands the request
// to the worker's client directly.
using HttpRequestSender = void (*)(TolmWorker *worker, HttpClientMsg *msg);
void set_http_request_sender(HttpRequestSender sender);
void send_http_request(TolmWorker *worker, HttpClientMsg *msg);

}  // namespace psgate

class ConnConnectorBase;

namespace psgate {

// The worker's list of pending media connectors (its 10 s check fails the
// ones left unresolved).  The server installs PsgateWorker's
// add_connector_event / del_connector_event; without hooks nothing is
// registered.
using ConnectorHook = void (*)(TolmWorker *worker, ConnConnectorBase *connector);
void set_connector_hooks(ConnectorHook add, ConnectorHook del);
void add_connector_event(TolmWorker *worker, ConnConnectorBase *connector);
void del_connector_event(TolmWorker *worker, ConnConnectorBase *connector);

}  // namespace psgate
