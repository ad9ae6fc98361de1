// Listening media sockets of a stream: they wait for the camera's first RTP
// datagram (or its TCP connection) and hand the proven socket to their owner.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "net/epoll_engine.h"

// First-packet check state of one stream, shared by its session, its
// listening connectors and its device connection (same thread).
struct GbCkeckInfo {
    uint32_t ssrc = 0;  // expected SSRC, 0 = any
    bool startCheck = false;
    bool close = false;
    // Wall clock (microseconds) of the start; 0 when not known.  A datagram
    // the kernel received before it counts as sent before the start even
    // when it is read afterwards.
    int64_t startUs = 0;

    // The stream's start: the device's answer arrived.
    void mark_start();
};

// Receives a connector's one report: (1, media socket, RTCP socket or -1)
// on success, (-1, -1, -1) on failure.  The report is the connector's last
// action in that event, so the receiver may stop and destroy it inside.
class CTolmConnectorHandler {
public:
    virtual ~CTolmConnectorHandler() = default;
    virtual void connect_cb(int32_t result, int32_t fd, int32_t fd2) = 0;
};

constexpr int CONNECTOR_TIMEOUT_MS = 10000;
// Datagrams read per readiness event of a listening UDP socket (the
// socket is edge-triggered, so a backlog is worked off here: about a
// default receive buffer of small datagrams).
constexpr int CONNECTOR_READS_PER_EVENT = 1024;

// Errors a UDP socket reports for a datagram it sent earlier or for a path
// (ICMP port or host unreachable and the like): they say nothing about the
// socket itself, which goes on receiving.  A read returns such an error once
// and clears it.
bool is_soft_udp_error(int err);

// Threads: a connector lives on its stream's worker thread only.
class ConnConnectorBase : public IEpollHandler {
public:
    ~ConnConnectorBase() override = default;
    virtual bool checkout_connector_timeout(int64_t now_ms) { (void)now_ms; return false; }

    static int set_socket_noblock(int fd);
    static int set_socket_reuse(int fd);
    static int set_socket_nodelay(int fd);
    // Send buffer 524288, then receive buffer 2097152.
    static int set_socket_buffer(int fd);
};

// A listening UDP or TCP media socket of one stream.
// Threads: created, polled, timed out and destroyed on the stream's worker.
class TolmConnector : public ConnConnectorBase {
public:
    TolmConnector(int id, const std::string &transport, uint32_t ssrc, GbCkeckInfo *check_info,
                  bool check_ssrc = true);
    ~TolmConnector() override;

    // 0; -1 (socket or option failure); -2 (bind failure).  start_ms is the
    // worker's clock.
    int udp_listen(EpollEngine *engine, const std::string &ip, uint16_t port, CTolmConnectorHandler *handler,
                   int64_t start_ms);
    int tcp_listen(EpollEngine *engine, const std::string &ip, uint16_t port, CTolmConnectorHandler *handler,
                   int64_t start_ms);
    // Removes an open socket from the engine and closes it; no report.
    void stop();
    // The cached first datagrams: the matched sender's area (type 1: the
    // datagram that proved the camera), else the last datagram (type 0).
    const char *get_udp_cache(int &len, int &type);

    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override { return m_fd; }
    bool checkout_connector_timeout(int64_t now_ms) override;

    size_t peer_count() const { return m_peers.size(); }
    // Datagrams read and dropped while waiting (before the start, not RTP
    // of the stream, read errors).
    uint64_t dropped_count() const { return m_dropped; }

private:
    void on_read();
    void on_error();
    void on_udp_check();
    // One datagram: true to read the next one, false when the event is
    // over (nothing left, or the connector reported and may be gone).
    bool udp_check_one();
    void on_tcp_check();
    void fail();

    int m_id;
    int m_fd = -1;
    std::string m_transport;
    std::string m_ip;
    uint16_t m_port = 0;
    uint16_t m_rtcp_port = 0;
    int64_t m_start_ms = 0;
    uint32_t m_ssrc;
    GbCkeckInfo *m_check_info;
    bool m_check_ssrc;
    EpollEngine *m_engine = nullptr;
    CTolmConnectorHandler *m_handler = nullptr;
    char m_last[2048];
    int m_last_len = 0;
    // sender "ip_port" -> its datagrams, each behind a 4-byte host-order
    // length; only the camera's (the proving datagram) is ever kept.
    std::map<std::string, std::string> m_peers;
    std::string m_matched;
    uint64_t m_dropped = 0;
};

// An outgoing media socket (talk to a camera that listens itself): reports
// once the connection is established or has failed.
// Threads: created, polled, timed out and destroyed on the stream's worker.
class TolmClientConnector : public ConnConnectorBase {
public:
    TolmClientConnector(int id, const std::string &transport) : m_id(id), m_transport(transport) {}
    ~TolmClientConnector() override;

    // 0; -1 (socket, option or connect failure); -2 (local bind failure).
    // A local port of 0 binds nothing.
    int udp_connect(EpollEngine *engine, const std::string &peer_ip, uint16_t peer_port, const std::string &local_ip,
                    uint16_t local_port, CTolmConnectorHandler *handler, int64_t start_ms);
    int tcp_connect(EpollEngine *engine, const std::string &peer_ip, uint16_t peer_port, const std::string &local_ip,
                    uint16_t local_port, CTolmConnectorHandler *handler, int64_t start_ms);

    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override { return m_fd; }
    bool checkout_connector_timeout(int64_t now_ms) override
    {
        return now_ms - m_start_ms > CONNECTOR_TIMEOUT_MS;
    }

private:
    int open_socket(int type, const std::string &peer_ip, uint16_t peer_port, const std::string &local_ip,
                    uint16_t local_port);
    void on_check();
    void on_error();

    int m_id;
    int m_fd = -1;
    std::string m_transport;
    EpollEngine *m_engine = nullptr;
    CTolmConnectorHandler *m_handler = nullptr;
    int64_t m_start_ms = 0;
};
