// What the library's two stream kinds share: a worker thread of its own
// that resolves the host, connects (established only when the socket's
// pending error is 0), runs the socket-free RTMP client session over the
// socket with poll, and hands the session's events to the process-wide
// callbacks; the application's custom data in both directions; the close.
//
// The worker stops by its own flag, woken through an eventfd (also when the
// application queued something to send); every wait is on the monotonic
// clock.  A stream is held by shared pointers (the registry, the worker, a
// caller inside VRX_SendFrame), so it is freed only when the last of them
// lets go: closing from another thread waits for the worker, closing from a
// callback lets the worker end and free it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtmp/client/rtmp_client_session.h"
#include "vrx.h"

namespace vrx {

// rtmp://host[:port]/app/stream[?query]
struct RtmpUrl {
    std::string host;
    int port = 1935;
    std::string app;
    std::string stream;
    std::string tc_url;
};
// False for a URL that does not name a host, an application and a stream.
bool parse_rtmp_url(const std::string &url, RtmpUrl *out);

// The process-wide callbacks, read at every delivery.
extern std::atomic<VRX_EventCallback> g_event_callback;
extern std::atomic<VRX_DataCallback> g_data_callback;

// The extension protocol this client announces in its connect command.
extern const char *const kVrxExtProtocol;

struct PlayerTimeouts {
    int connect_ms = 5000;
    // A player: no byte from the server for this long ends the session.  A
    // publisher: bytes waiting to go out and none sent for this long.
    int data_ms = 30000;
    // A publisher being closed sends what it has queued for at most this
    // long before it lets the connection go.
    int drain_ms = 2000;
};

class StreamBase : public std::enable_shared_from_this<StreamBase> {
public:
    StreamBase(const RtmpUrl &url, void *user, bool publish, const PlayerTimeouts &timeouts);
    virtual ~StreamBase();
    StreamBase(const StreamBase &) = delete;
    StreamBase &operator=(const StreamBase &) = delete;

    // Starts the worker; false when no thread or eventfd could be made.
    bool start();
    // Asks the worker to stop; waits for it unless called on the worker
    // itself (from a callback), in which case the worker ends after the
    // callback returns.
    void stop();
    // VRX_SendFrame: -1 once ended or closing, 0 while connecting; once
    // connected, custom data (type 32) is queued when the server speaks the
    // extension, and the length comes back for what the stream kind does
    // not send.
    virtual int write_frame(int data_type, const void *data, int length, int timestamp);

    void *handle() { return this; }
    bool on_worker() const { return std::this_thread::get_id() == m_worker_id.load(); }

protected:
    // The worker's hooks, called on the worker only.
    virtual void on_session_event(const RtmpClientEvent &event) { (void)event; }
    virtual void on_metadata(const RtmpClientMetadata &metadata) { (void)metadata; }
    virtual void on_frame(const RtmpClientFrame &frame) { (void)frame; }
    // Once playing or publishing, on every loop pass: moves what the
    // application queued into the session.  `room` is how many bytes the
    // session may be given before its output is drained.  False ends the
    // session.
    virtual bool pump(RtmpClientSession &session, int64_t now_ms, size_t room)
    {
        (void)session;
        (void)now_ms;
        (void)room;
        return true;
    }
    // Milliseconds until the stream wants a pass without socket activity
    // (a keep-alive due); -1 for none.
    virtual int64_t next_timer_ms(int64_t now_ms) const
    {
        (void)now_ms;
        return -1;
    }
    // Whether a closing stream still has queued bytes to send.
    virtual bool has_queued() const { return false; }

    // Wakes the worker from the application's thread.
    void wake();
    void event(int type, const char *text);
    void data(int type, void *p, int len, int ts);
    bool closing() const { return m_stop.load(); }

    void *m_user;
    const bool m_publish;
    // 0 connecting, 1 playing or publishing, 2 ended.
    std::atomic<int> m_state{0};

private:
    class Sink;
    void run();
    int connect_socket(std::string *why);
    bool send_custom_data(RtmpClientSession &session);

    RtmpUrl m_url;
    PlayerTimeouts m_timeouts;
    int m_fd = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<std::thread::id> m_worker_id{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_peer_extension{false};
    std::mutex m_custom_lock;
    std::deque<std::string> m_custom;
    std::atomic<size_t> m_custom_count{0};
};

int64_t vrx_now_ms();

}  // namespace vrx
