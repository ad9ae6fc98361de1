// The playback service's Tolm server: plain-TCP listeners on every address of
// `tolm_service.listening_ip` at `tolm_service.listening_port`, one
// connection per accepted socket (60 s read deadline, 30 s write deadline),
// and one playback session per connection (common/tolm_session.h).
//
// Connections at once are bounded by `max_tolm_connections`: a socket
// accepted beyond the bound is closed at once and logged.  A failing accept
// (descriptors used up, for example) backs off, doubling from 10 ms up to
// 1 s, so the accept task never spins.
//
// The connection table keys live connections by device id + "-" + channel
// id once their token is resolved.
//
// Threads: one accept task per listening address; one receiver thread that
// waits (epoll) for every connection's socket to become readable and for
// the read deadlines, and hands each readable connection to the shared
// control pool (common/work_pool.h), which reads it and runs the session's
// handlers, one turn per connection at a time (a handshake's waits for
// the token and the recording list run on the handshake pool instead, and
// the connection's turns resume when its answer is out); and the few threads of the
// pacing loop that send the frames of every playing session
// (common/frame_pacer.h).  No thread is made per connection.  The counters
// are atomics read by the load and bandwidth reports.  Start and Stop are
// called from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/common/frame_pacer.h"
#include "service/common/play_token_check.h"
#include "service/common/tolm_session.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/recording_source.h"
#include "utils/error.h"

namespace svc::utils {
class RSAHelper;
}

namespace vodserve::tolm_server {

class TolmConnection;

struct TolmServerOptions {
    // Addresses to listen on and the port (0: a free port, for tests).
    std::vector<std::string> listeningIPs;
    int port = 0;
    // Connections at once; 0 means 4096.
    int64_t maxConnections = 4096;
    // Non-key video frames dropped at speeds 4, 8 and 16 unless set.
    bool enableFullFrameOnHighSpeed = false;
    // Read deadline (nothing received for this long closes the connection)
    // and write deadline (kept bytes that could not be written for this long).
    std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
    // How far ahead of its time a frame may go with the frame before it
    // (common::SessionOptions::sendAheadMs); 0: every frame at its time.
    int64_t sendAheadMs = common::kDefaultSendAheadMs;
    // Pause between the stream-stop notice and the close.
    std::chrono::milliseconds closeDelay = std::chrono::seconds(15);
    // Raise and lower the service's load counter (payload reporter).
    bool reportPayload = true;
    // Bandwidth collectors report to the key agent.
    bool reportBandwidth = false;
    // Threads of the pacing loop that sends every session's frames; 0: as
    // many as the host has cores, at most 4.
    int pacingThreads = 0;
    // Where recordings are read from; null: the process's storage clients.
    std::shared_ptr<recording_reader::StorageSet> storage;
};

// Counters read by the load and bandwidth reports and by tests.
struct TolmServerCounters {
    std::atomic<int64_t> connections{0};  // open connections
    std::atomic<int64_t> sessions{0};     // sessions sending frames
    std::atomic<uint64_t> accepted{0};    // sockets accepted in all
    std::atomic<uint64_t> refused{0};     // closed at once: over the bound
    std::atomic<uint64_t> acceptFailures{0};
    std::atomic<uint64_t> bytesSent{0};   // every byte written to players
};

class TolmServer {
public:
    // `check` resolves play tokens; `source` lists a playback's recordings
    // (the recording service's query routes in the service); `keyPair` is the
    // service key pair whose public key every handshake answer carries.
    TolmServer(TolmServerOptions options, std::shared_ptr<common::PlayTokenCheck> check,
               std::shared_ptr<recording_reader::RecordingSource> source, const svc::utils::RSAHelper &keyPair);
    ~TolmServer();
    TolmServer(const TolmServer &) = delete;
    TolmServer &operator=(const TolmServer &) = delete;

    // Binds every address and starts its accept task; a bind failure is
    // returned (the process treats it as fatal).  No address: no listener.
    svc::Error Start();
    // Stops accepting, closes every connection and waits for their tasks.
    void Stop();

    // Ports bound, in address order (the configured port unless it was 0).
    std::vector<int> Ports() const;
    const TolmServerCounters &Counters() const { return m_counters; }
    // Live connections registered under device id + "-" + channel id.
    size_t ConnectionsOf(const std::string &deviceID, const std::string &channelID) const;

    // Used by the connections.
    void AddConn(const std::string &deviceID, const std::string &channelID, TolmConnection *conn);
    void DelConn(const std::string &deviceID, const std::string &channelID, TolmConnection *conn);
    // A connection is over (it may be destroyed now).
    void ConnectionEnded(TolmConnection *conn);

private:
    struct Gateway;
    void acceptLoop(Gateway *gw);
    void receiveLoop();
    void reap(bool all);

    TolmServerOptions m_opt;
    std::shared_ptr<common::PlayTokenCheck> m_check;
    std::shared_ptr<recording_reader::RecordingSource> m_source;
    const svc::utils::RSAHelper &m_keyPair;
    TolmServerCounters m_counters;
    // Declared before the connections: it outlives every session it paces.
    std::unique_ptr<common::FramePacer> m_pacer;
    std::vector<std::unique_ptr<Gateway>> m_gateways;
    std::atomic<bool> m_stopping{false};
    // The receiver: its epoll descriptor, the event descriptor that ends its
    // wait at Stop, its thread.
    int m_epollFd = -1, m_wakeFd = -1;
    std::atomic<bool> m_receiverStopping{false};
    std::thread m_receiver;
    mutable std::mutex m_connMu;
    std::condition_variable m_endCv;  // with m_connMu: a connection ended
    std::vector<std::shared_ptr<TolmConnection>> m_conns;
    std::map<std::string, std::vector<TolmConnection *>> m_connTable;
};

// "*.*.c.d:port" for an IPv4 address with port, "*:...:last:port" for IPv6;
// anything else unchanged.
std::string ConvertIPAddrToAnonymousIPAddr(const std::string &addr);

// The process's server, made from the configuration, the process-wide play
// token check and key pair; a bind failure ends the process.
void Start();
TolmServer *Get();

}  // namespace vodserve::tolm_server
