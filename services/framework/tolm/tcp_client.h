// The TCP transport under a Tolm client connection of a control service.
//
// Connect dials one connection and starts three tasks on it: a sending task
// that writes queued blocks, a receiving task that reads blocks of up to
// 4096 bytes and hands each to the receive callback, and a heartbeat task
// that asks the heartbeat callback for a message every heartbeat interval
// and queues it.  When the receiving task ends (peer closed, read time-out,
// receive-callback error, write failure or Close) it stops the other two,
// closes the connection and calls the disconnect callback once.  The client
// knows nothing of Tolm itself: the user feeds a TolmMessageReader from the
// receive callback and builds the ping in the heartbeat callback.
//
// Each connection attempt uses a new client; a client is not connected twice.
//
// Operations and callbacks return svc::Error (ok() on success).
//
// Thread: setters are called by the owner before Connect.  Send and Close
// may be called from any task.  The receive callback runs on the receiving
// task and the heartbeat callback on the heartbeat task, so a user whose two
// callbacks share state must protect it; the disconnect callback runs on the
// receiving task after the other two tasks have ended.  Destroying the
// client closes the connection and waits for its tasks (unless it is
// destroyed from one of its own callbacks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::utils {

class TCPClient {
public:
    using ReceiveCallback = std::function<Error(const uint8_t *data, size_t len)>;
    using HeartbeatCallback = std::function<Error(std::vector<uint8_t> *message)>;
    using DisconnectedCallback = std::function<void()>;

    static constexpr size_t kSendQueueCapacity = 100;
    static constexpr size_t kReadBufferSize = 4096;

    // Defaults: connect time-out 3 s, read time-out 120 s, write time-out
    // 30 s, heartbeat every 15 s.
    TCPClient();
    ~TCPClient();
    TCPClient(const TCPClient &) = delete;
    TCPClient &operator=(const TCPClient &) = delete;

    void SetName(const std::string &name);
    void SetConnectTimeout(std::chrono::milliseconds timeout);
    // 0 or less: a read waits as long as it takes.
    void SetReadTimeout(std::chrono::milliseconds timeout);
    void SetWriteTimeout(std::chrono::milliseconds timeout);
    // 0 or less: no heartbeat is sent.
    void SetHeartbeatInterval(std::chrono::milliseconds interval);
    // Both must be set before Connect.
    void SetCallbackOnReceive(ReceiveCallback cb);
    void SetCallbackOnSendHeartbeat(HeartbeatCallback cb);
    // Optional.
    void SetCallbackOnDisconnected(DisconnectedCallback cb);

    // "host:port" (an IPv6 host in brackets).  On failure no task is started
    // and no callback is called.
    Error Connect(const std::string &address);
    // Queues a block for the sending task, waiting at most 1 s for room.
    Error Send(std::vector<uint8_t> data);
    // Ends the connection: the receiving task's read fails and the
    // end-of-connection steps follow, the disconnect callback included.
    void Close();

    const std::string &Name() const;
    const std::string &Address() const;

    struct State;

private:
    std::shared_ptr<State> s;
};

std::unique_ptr<TCPClient> NewTCPClient();

}  // namespace svc::utils
