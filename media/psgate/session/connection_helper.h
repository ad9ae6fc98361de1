// The media sockets of one stream start: TolmConnectionHelper is one pending
// socket (UDP or TCP, listening on a borrowed port or connecting out for
// talk); TolmConnectionHelperManager holds the listening helpers of a stream
// start (UDP and TCP on every listen address of module "tolm") and turns the
// first success, or the last failure, into exactly one device-side
// connection.
//
// The device connections themselves (GB28181 over UDP or TCP) live with the
// device code; they are made here through the server's session host
// (SessionHost::make_device_conn), which receives everything in
// DeviceConnParams.
//
// Ownership: the session creates a manager and, once start_listen has
// succeeded, forgets it.  The manager owns its helpers, each helper its
// connectors.  The device connection made from a report receives the owner
// (the manager, or a connecting helper) and deletes it when it starts on its
// worker; deleting a manager closes every listening socket still open.
//
// Threads: helpers and managers live on their stream's worker thread; their
// sockets are registered with that worker's engine and reports arrive there.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/play_mode.h"
#include "port_manager.h"
#include "talk_info.h"
#include "tolm_connector.h"

class TolmServer;
class TolmWorker;
class TolmConnection;

namespace psgate {

// Something that a device connection deletes when it starts (a manager, or
// a connecting helper).
class MediaPortOwner {
public:
    virtual ~MediaPortOwner() = default;
};

// Everything a device-side connection is made from.
struct DeviceConnParams {
    std::string transport;  // "udp" or "tcp"
    int fd = -1;            // media socket; -1 when every helper failed
    int fd2 = -1;           // RTCP socket of a UDP stream, or -1
    int log_handle = 0;
    std::string stream_name;
    std::string device_id;
    int channel_index = 0;
    int stream_id = -1;
    std::string session_id;
    std::string play_mode;
    TALKINFO talk;
    std::shared_ptr<GbCkeckInfo> check_info;
    uint16_t port = 0;
    // Given to the connection, which deletes it when it starts (may be null).
    MediaPortOwner *owner = nullptr;
    // Datagrams the listening socket cached before the hand-over (packed
    // datagram block, or a single datagram for type 0); null for none.
    const char *cache = nullptr;
    int cache_len = 0;
    int cache_type = 0;
    // A socket taken back from the held-port keeper (live only).
    bool resumed = false;
};

// The device connection is made by the server's session host
// (SessionHost::make_device_conn, not yet started); the caller queues it on
// the worker.  Null when it cannot be made: the owner is then deleted by the
// caller and a socket in the parameters is closed.

class TolmConnectionHelper;

// The manager side of a helper's report.
class CTolmConnectionHelperHandler {
public:
    virtual ~CTolmConnectionHelperHandler() = default;
    virtual void helper_cb(TolmConnectionHelper *helper, const std::string &transport, int32_t result, int32_t fd,
                           int32_t fd2) = 0;
};

// Stream identity handed on to the device connection.
struct StreamIdentity {
    std::string stream_name;
    std::string device_id;
    int channel_index = 0;
    int stream_id = -1;
    std::string session_id;
    std::string play_mode;  // as the session was given it (logged, handed on)
    PlayMode mode = PlayMode::other;  // what play_mode names
};

// The shared port operations (borrow, return, count) come from the base.
class TolmConnectionHelper : public ::TolmConnectionHelper, public CTolmConnectorHandler, public MediaPortOwner {
public:
    // Talk form (connecting helper, no handler).
    TolmConnectionHelper(int id, const std::string &transport, const StreamIdentity &ident, const TALKINFO &talk,
                         std::shared_ptr<GbCkeckInfo> check_info, ::TolmServer *server);
    // Listen form.
    TolmConnectionHelper(int id, const std::string &transport, const StreamIdentity &ident, uint32_t ssrc,
                         std::shared_ptr<GbCkeckInfo> check_info, ::TolmServer *server,
                         CTolmConnectionHelperHandler *handler);
    ~TolmConnectionHelper() override;

    // 0 or a negative code.
    int start_listen(::TolmWorker *worker, const std::string &ip, uint16_t port);
    int start_connect(::TolmWorker *worker, const std::string &peer_ip, uint16_t peer_port, uint16_t local_port);
    void stop();
    const char *get_udp_cache(int &len, int &type);
    void connect_cb(int32_t result, int32_t fd, int32_t fd2) override;

    const std::string &get_transport() const { return m_transport; }
    uint16_t get_port() const { return m_port; }
    bool has_listener() const { return m_listener != nullptr; }
    bool has_connector() const { return m_client != nullptr; }

    // Local address of outgoing talk sockets (module "sip" lan ip); empty
    // binds any address.
    static void set_local_ip(const std::string &ip);

private:
    void drop_pending();
    void destroy_connectors();

    int m_id;
    std::string m_transport;
    uint16_t m_port = 0;
    StreamIdentity m_ident;
    TALKINFO m_talk;
    uint32_t m_ssrc = 0;
    std::shared_ptr<GbCkeckInfo> m_check_info;
    ::TolmWorker *m_worker = nullptr;
    ::TolmServer *m_server;
    TolmConnector *m_listener = nullptr;
    TolmClientConnector *m_client = nullptr;
    CTolmConnectionHelperHandler *m_handler = nullptr;
};

class TolmConnectionHelperManager : public CTolmConnectionHelperHandler, public MediaPortOwner {
public:
    // Listen form (SSRC 0 from the session) and talk form.
    TolmConnectionHelperManager(int id, const StreamIdentity &ident, uint32_t ssrc,
                                std::shared_ptr<GbCkeckInfo> check_info, ::TolmServer *server);
    TolmConnectionHelperManager(int id, const StreamIdentity &ident, const TALKINFO &talk,
                                std::shared_ptr<GbCkeckInfo> check_info, ::TolmServer *server);
    ~TolmConnectionHelperManager() override;

    // 0; -1 without worker or addresses, or when a helper cannot start (all
    // started ones are stopped); -2 when the text holds no address.  An
    // empty transport listens on both.
    int start_listen(::TolmWorker *worker, const std::string &transport, const std::string &listen_addrs,
                     uint16_t port);
    int start_listen(::TolmWorker *worker, const std::string &listen_addrs, uint16_t port)
    {
        return start_listen(worker, std::string(), listen_addrs, port);
    }
    int StartConnectHelper(const std::string &transport, const std::string &ip);
    void StopAll();
    void Clear();
    void helper_cb(TolmConnectionHelper *helper, const std::string &transport, int32_t result, int32_t fd,
                   int32_t fd2) override;

    size_t helper_count() const { return m_connectors.size(); }
    const std::list<TolmConnectionHelper *> &helpers() const { return m_connectors; }
    uint16_t get_port() const { return m_port; }
    // Device connections made by this manager (0 or 1).
    int made_count() const { return m_made; }

private:
    int m_id;
    int32_t m_status_udp = 0;
    int32_t m_status_tcp = 0;
    uint16_t m_port = 0;
    ::TolmWorker *m_worker = nullptr;
    ::TolmServer *m_server;
    StreamIdentity m_ident;
    uint32_t m_ssrc = 0;
    TALKINFO m_talk;
    [[maybe_unused]] bool m_is_talk = false;
    std::shared_ptr<GbCkeckInfo> m_check_info;
    std::list<TolmConnectionHelper *> m_connectors;
    int m_made = 0;
};

}  // namespace psgate
