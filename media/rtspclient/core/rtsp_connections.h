// The connections of an RTSP client on the media framework's worker: the
// RTSP TCP connection (requests, replies, interleaved media) and the UDP
// sockets of RTP over UDP (one per RTP and per RTCP port of a medium).
//
// Both are the framework's TolmConnection: the worker owns them from their
// start, reads them from its engine, runs their send pass every 30 ms and
// deletes them once their socket is closed.  Each holds its client
// (shared) until it is deleted, and tells it then.
//
// Threads: the client's worker only.
#pragma once

#include <cstdint>
#include <memory>

#include "net/tolm_connection.h"

namespace qorv::rtsplib {

class RtspClient;

class RtspTcpConnection : public TolmConnection {
public:
    RtspTcpConnection(int fd, std::shared_ptr<RtspClient> client, int log_handle, uint32_t idle_timeout_ms);
    ~RtspTcpConnection() override;

    using TolmConnection::start_client;
    int start(TolmWorker *worker) override;
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    void conn_close() override;
    int parse_message(char *data, int len) override;
    bool check_timeout() override;

private:
    std::shared_ptr<RtspClient> m_client;
    bool m_closed = false;
};

// A connected UDP socket of one medium (RTP or RTCP).  Reads every datagram
// that waits (bounded per event) and hands each to the client; the client
// sends on it directly (send(2) on a connected socket: only to the server).
class UdpClient : public TolmConnection {
public:
    UdpClient(int fd, std::shared_ptr<RtspClient> client, int media, bool rtcp, int log_handle);
    ~UdpClient() override;

    using TolmConnection::start_client;
    int start(TolmWorker *worker) override;
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    void conn_close() override;
    int on_read() override;
    int parse_message(char *data, int len) override;
    bool check_timeout() override;
    // Sends one datagram now; false when the socket refuses it.
    bool send_datagram(const uint8_t *data, size_t size);

private:
    std::shared_ptr<RtspClient> m_client;
    int m_media;
    bool m_rtcp;
};

}  // namespace qorv::rtsplib
