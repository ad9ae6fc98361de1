// What psgate's sessions and device connections need of their server: the
// settings they read of its configuration, as one plain value, the worker's
// list of pending media connectors and the maker of device connections.
// psgate's program builds a SessionHost over its configuration and hands it
// to its server (TolmServer::set_transport_host); tests hand their server a
// host of their own.  Keeping the sessions on this interface, rather than on
// the configuration class or the worker class, lets them be built and tested
// without the server.
//
// Threads: the host is handed over once before the workers start and is
// then called from the server thread (handshakes) and the workers;
// session_settings must return a copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/transport_host.h"

class ConnConnectorBase;
class TolmConnection;
class TolmServer;
class TolmWorker;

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

struct DeviceConnParams;

class SessionHost : public TransportHost {
public:
    virtual SessionSettings session_settings() const = 0;
    // The worker's list of pending media connectors (its 10 s check fails
    // the ones left unresolved); by default nothing is registered.
    virtual void add_connector_event(TolmWorker *worker, ConnConnectorBase *connector)
    {
        (void)worker;
        (void)connector;
    }
    virtual void del_connector_event(TolmWorker *worker, ConnConnectorBase *connector)
    {
        (void)worker;
        (void)connector;
    }
    // The device-side connection for a media socket that proved itself
    // (the GB28181 device connections); null when none can be made.
    virtual ::TolmConnection *make_device_conn(const DeviceConnParams &params, ::TolmServer *server)
    {
        (void)params;
        (void)server;
        return nullptr;
    }
};

// The host of a server's sessions, or null (no server, or one without a
// psgate host).
SessionHost *session_host(::TolmServer *server);
// The host's settings, or the built-in defaults without a host.
SessionSettings session_settings(::TolmServer *server);
// Through the host, when there is one.
void add_connector_event(::TolmServer *server, TolmWorker *worker, ConnConnectorBase *connector);
void del_connector_event(::TolmServer *server, TolmWorker *worker, ConnConnectorBase *connector);

}  // namespace psgate
