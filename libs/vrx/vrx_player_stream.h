// One player stream: a worker thread of its own that resolves the host,
// connects (established only when the socket's pending error is 0), runs
// the socket-free RTMP client session over the socket with poll, and hands
// the session's events, metadata and frames to the process-wide callbacks.
//
// The worker stops by its own flag, woken through an eventfd; every wait is
// on the monotonic clock.  The stream is held by shared pointers (the
// registry, the worker, a caller inside VRX_SendFrame), so it is freed only
// when the last of them lets go: closing from another thread waits for the
// worker, closing from a callback lets the worker end and free it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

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

struct PlayerTimeouts {
    int connect_ms = 5000;
    int data_ms = 30000;  // no byte from the server for this long ends the session
};

class PlayerStream : public std::enable_shared_from_this<PlayerStream> {
public:
    PlayerStream(const RtmpUrl &url, void *user, const PlayerTimeouts &timeouts = {});
    ~PlayerStream();
    PlayerStream(const PlayerStream &) = delete;
    PlayerStream &operator=(const PlayerStream &) = delete;

    // Starts the worker; false when no thread or eventfd could be made.
    bool start();
    // Asks the worker to stop; waits for it unless called on the worker
    // itself (from a callback), in which case the worker ends after the
    // callback returns.
    void stop();
    // VRX_SendFrame on a player: 0 while connecting, -1 when ended, else
    // the length (nothing is sent).
    int write_frame(int data_type, const void *data, int length);

    void *handle() { return this; }
    bool on_worker() const { return std::this_thread::get_id() == m_worker_id.load(); }

private:
    class Sink;
    void run();
    // 0 connected; -1 failed (with the errno-ish reason in *why).
    int connect_socket(std::string *why);
    void event(int type, const char *text);

    RtmpUrl m_url;
    void *m_user;
    PlayerTimeouts m_timeouts;
    int m_fd = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<std::thread::id> m_worker_id{};
    std::atomic<bool> m_stop{false};
    // 0 connecting, 1 playing, 2 ended.
    std::atomic<int> m_state{0};
};

}  // namespace vrx
