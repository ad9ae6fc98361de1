// Outgoing connections: a non-blocking TCP connect on a worker's engine
// whose outcome goes to a handler, and the parts of a pull URL.  The Tolm
// pull's handler, which turns the connect into the stream's device-side
// connection, stands with that connection (stream/tolm_connection_zuq.h).
//
// Threads: everything here runs on the thread of the engine the connect is
// made on (the requesting player's worker).
#pragma once

#include <cstdint>
#include <string>

#include "net/epoll_engine.h"

class EpollEngine;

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
