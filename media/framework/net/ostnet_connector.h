// Outgoing Tolm connections: a non-blocking TCP connect to a "tolm://" pull
// URL on a worker's engine, turned into the stream's device-side connection
// when it completes or fails.
//
// Threads: everything here runs on the requesting player's worker thread:
// CTolmConnectionHelp::start from the player connection, the connector's
// events from that worker's engine, and the callback that queues the new
// device-side connection on the same worker.
#pragma once

#include <cstdint>
#include <string>

#include "net/epoll_engine.h"
#include "net/tolm_connection.h"

class EpollEngine;
class TolmServer;
class TolmWorker;

// Results of a connect.
enum {
    OSTNET_CONNECT_OK = 1,      // connected; the handler owns the socket now
    OSTNET_CONNECT_FAILED = 2,  // failed; the socket is -1
};

// Receives the outcome of a connect.  Thread: the thread of the engine the
// connect runs on (the player's worker).
class COstnetConnectHandler {
public:
    virtual ~COstnetConnectHandler() = default;
    virtual void connect_cb(int result, int fd) = 0;
};

// One non-blocking connect on an engine.  Owned by its handler; holds the
// socket only while the connect is in progress.  Thread: the thread of the
// engine it is registered with (the player's worker).
class COstnetConnector : public IEpollHandler {
public:
    explicit COstnetConnector(int log_handle);
    ~COstnetConnector() override;

    COstnetConnector(const COstnetConnector &) = delete;
    COstnetConnector &operator=(const COstnetConnector &) = delete;

    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override { return m_fd; }

    // -1 failed, 0 connected at once, 1 in progress.  In both good cases the
    // outcome is reported through the engine and the handler.
    int connect(EpollEngine *engine, const std::string &host, uint16_t port, COstnetConnectHandler *handler,
                const std::string &local_addr);
    int connect(EpollEngine *engine, const std::string &host, uint16_t port, COstnetConnectHandler *handler);

private:
    void check_connect();
    void fail_connect();

    int m_fd = -1;
    COstnetConnectHandler *m_handler = nullptr;
    int m_log_handle;
    EpollEngine *m_engine = nullptr;
};

// Parts of a "scheme://host[:port]/app..." URL.
struct TolmUrlParts {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    std::string app;
};

// Splits "scheme://host[:port]/app[/...]"; the port defaults to
// default_port.  0 or -1 (malformed, bad port).
int tolm_split_url(const std::string &url, uint16_t default_port, TolmUrlParts *out);
// The address to connect to for a host: an IPv4 or IPv6 literal as it
// stands; for a name its first IPv4 address, else its first IPv6 address
// ("" when none).
std::string tolm_dns_resolve(const std::string &host);

// The port of a Tolm pull URL that names none: the first-level
// transports' Tolm port.
constexpr uint16_t TOLM_DEFAULT_PORT = 20372;

// Makes the device-side connection of a stream from its pull URL.  Thread:
// the requesting player's worker (start, the connector's events and the
// callback all run there).  Owned by its creator until start succeeds, then by the device-side connection that
// the callback creates (which deletes it with itself).
class CTolmConnectionHelp : public COstnetConnectHandler {
public:
    CTolmConnectionHelp(int type, const std::string &url, int log_handle, const std::string &stream_name,
                        const std::string &device_id, const std::string &channel_id, int stream_type,
                        const std::string &public_key, TolmServer *server);
    ~CTolmConnectionHelp() override;

    CTolmConnectionHelp(const CTolmConnectionHelp &) = delete;
    CTolmConnectionHelp &operator=(const CTolmConnectionHelp &) = delete;

    // 0 (connect started or done) or -1.
    int start(TolmWorker *worker);
    void connect_cb(int result, int fd) override;

    const std::string &get_url() const { return m_url; }
    const std::string &get_token() const { return m_token; }
    const std::string &get_play_mode() const { return m_play_mode; }
    const std::string &get_host_ip() const { return m_host_ip; }
    uint16_t get_port() const { return m_port; }

private:
    std::string m_stream_name;
    std::string m_token;
    std::string m_play_mode;
    int m_connection_type;
    int m_log_handle;
    std::string m_url;
    COstnetConnector *m_connector = nullptr;
    TolmWorker *m_worker = nullptr;
    TolmServer *m_server;
    std::string m_device_id;
    std::string m_channel_id;
    int m_stream_type;
    std::string m_public_key;
    std::string m_host_ip;
    uint16_t m_port = 0;
};
