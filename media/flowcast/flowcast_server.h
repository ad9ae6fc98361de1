// The server object of flowcast: the framework's server with flowcast's
// listener kinds (HTTP-FLV, HTTPS-FLV, websocket-FLV and the control API),
// its stream hub (FlowcastSource, handed to the framework when the server is
// built), its control API routes and its registration record.
//
// Unidentified player connections are limited in total and per peer
// address (the framework's admission rule, with flowcast's limits) and
// closed 10 s after their accept; control-API connections are not counted
// against the players.
//
// Threads: like TolmServer, created by main and used by the main thread.
#pragma once

#include <string>

#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "platform/http_cluster_manager.h"

class FlowcastConfig;

// Listener kinds of the players.
enum FlowcastListenerType {
    FLOWCAST_LISTENER_FLV_HTTP = 8,
    FLOWCAST_LISTENER_FLV_HTTPS = 9,
    FLOWCAST_LISTENER_WS = 10,
};

// The key prefix of play-URL tokens in Redis.
constexpr const char *FLOWCAST_TOKEN_REDIS_PREFIX = "PAAS:URL:FLOWCAST:";

class FlowcastServer : public TolmServer {
public:
    // `config` is the server's configuration (not owned; it outlives the
    // server); its players' connections read flowcast's own keys from it.
    explicit FlowcastServer(FlowcastConfig &config);
    ~FlowcastServer() override;

    FlowcastConfig &flowcast_config() const { return m_flowcast_config; }

    int listen_flv_http_stream(const std::string &addr, uint16_t port);
    int listen_flv_tls_http_stream(const std::string &addr, uint16_t port);
    int listen_ws_stream(const std::string &addr, uint16_t port);

    TolmConnection *create_connection(int type, int fd, int log_handle) override;
    bool admit_unidentified(int type, int fd, uint32_t peer_addr) override;

protected:
    // Workers that look for idle stream hubs every 5 s and remove them at
    // once (a hub lives while its device side or a player does), waiting at
    // most 5 ms per pass while they serve.
    TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override;
    HttpClusterManager *create_cluster_manager(int log_tag) override;

private:
    FlowcastConfig &m_flowcast_config;
};

// The control API: flowcast's routes over the framework's connection
// (bearer check, token registration, disconnect orders).
class FlowcastConnHttpd : public TolmConnHttpd {
public:
    using TolmConnHttpd::TolmConnHttpd;

protected:
    int match_route(const std::string &uri) const override;
    int serve_get_url(const std::string &mode, const std::string &body) override { return handle_get_url(mode, body); }
    void log_failed_request(const std::string &path) override;

private:
    // 0, -1 no token manager, -2 token refused, -3 no URL possible.
    int handle_get_url(const std::string &mode, const std::string &body);
};

// The route of a control API path (query and trailing "/" ignored):
// 1 disconnect, 2 live, 3 vod, 4 talk, 5 download, 0 none.
int flowcast_match_route(const std::string &uri);
// The scheme and listener module of a play URL protocol (any case); false
// for a protocol flowcast does not serve.
bool flowcast_url_protocol(const std::string &protocol, std::string *scheme, std::string *module);

// The registration and heartbeat record (HTTP-FLV, HTTPS-FLV and websocket
// ports; the plain websocket URL is served by the websocket listener).
class FlowcastClusterManager : public HttpClusterManager {
public:
    FlowcastClusterManager(int log_tag, TolmServer *server) : HttpClusterManager(log_tag, server), m_flow_server(server) {}
    // Without a server: the record of `config` (no received bytes).
    FlowcastClusterManager(int log_tag, TolmConfig &config) : HttpClusterManager(log_tag, config), m_flow_server(nullptr)
    {
    }
    std::string cluster_report_data() override;
    std::string report_url(const std::string &action) const override;
    std::string token_issuer() const override { return "fcast"; }

private:
    TolmServer *m_flow_server;
    uint64_t m_prev_recv_bytes = 0;  // at the previous record
};
