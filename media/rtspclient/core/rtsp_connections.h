// The connections of an RTSP client on the media framework's worker: the
// RTSP TCP connection (requests, replies, interleaved media) and the UDP
// sockets of RTP over UDP (one per RTP and per RTCP port of a medium).
//
// Both are plain sockets of the framework (SocketConnection), not stream
// connections: the worker owns them from their
// start, reads them from its engine and deletes them once their socket is
// closed.  Its send pass (every 30 ms) visits a connection only while it has
// something to do: bytes to write, a close, a loop-task callback to call, or
// a time of its session's that has come (a reply overdue, the data time-out,
// a keep-alive, a receiver report); the others are left alone until then, or
// until the walk of them all every second.  Each holds its client (shared)
// until it is deleted, and tells it then.
//
// Threads: the client's worker only.
#pragma once

#include <cstdint>
#include <memory>

#include "net/socket_connection.h"

namespace qorv::rtsplib {

class RtspClient;

class RtspTcpConnection : public SocketConnection {
public:
    RtspTcpConnection(int fd, std::shared_ptr<RtspClient> client, int log_handle, uint32_t idle_timeout_ms);
    ~RtspTcpConnection() override;

    int start(TolmWorker *worker) override;
    void conn_close() override;
    int parse_message(char *data, int len) override;
    bool check_timeout() override;
    bool is_quiet() const override;
    uint64_t visit_due_ms() const override;
    // Visited by the next send pass (something was queued, or the client's
    // state changed).
    void wake_send_pass();
    // After input: visited by the next send pass if it stopped being quiet
    // or something of its session's came due earlier than when it was left
    // alone (a first receiver report).
    void recheck_quiet();

private:
    uint64_t due_now() const;

    std::shared_ptr<RtspClient> m_client;
    bool m_closed = false;
    // The time it was left alone until (visit_due_ms).
    mutable uint64_t m_due_given = 0;
};

// A connected UDP socket of one medium (RTP or RTCP).  Reads every datagram
// that waits (bounded per event) and hands each to the client; the client
// sends on it directly (send(2) on a connected socket: only to the server).
class UdpClient : public SocketConnection {
public:
    UdpClient(int fd, std::shared_ptr<RtspClient> client, int media, bool rtcp, int log_handle);
    ~UdpClient() override;

    int start(TolmWorker *worker) override;
    void conn_close() override;
    int on_read() override;
    int parse_message(char *data, int len) override;
    bool check_timeout() override;
    // Nothing is queued on it (datagrams leave at once): only its close needs
    // a send pass, which it asks for.
    bool is_quiet() const override { return get_fd() >= 0; }
    // Sends one datagram now; false when the socket refuses it.
    bool send_datagram(const uint8_t *data, size_t size);

private:
    std::shared_ptr<RtspClient> m_client;
    int m_media;
    bool m_rtcp;
};

}  // namespace qorv::rtsplib
