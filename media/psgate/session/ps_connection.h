// psgate's connection base: the shared TolmConnection with the session facts
// psgate keeps (taken from the verified play token), the request to the
// device-management service (send_cmd_to_unitdesk) and the stop request a
// session that asked for media sends when it goes away (send_stream_stop).
// Every psgate connection that belongs to a stream derives from it: the
// client sessions (TolmConnTolm) and the GB28181 device-side connections.
//
// Threads: like the shared base, a connection is used by one thread at a
// time: the server thread until the hand-over, then its worker only.
#pragma once

#include <cstdint>
#include <string>

#include "net/tolm_connection.h"

struct TokenParam;
struct cJSON;
class TolmWorker;

namespace psgate {

struct SessionSettings;

// Longest stream name or stream key kept.
constexpr size_t PS_STREAM_NAME_MAX = 128;

// Event numbers a device side reports to its clients.
constexpr int PS_EVENT_DEVICE_TIMEOUT = 782;   // 0x030E
constexpr int PS_EVENT_DEVICE_OFFLINE = 783;   // 0x030F
// The event of a 0x030F notice when a TCP camera ended its connection.
constexpr int PS_EVENT_TCP_PEER_CLOSED = 6;

class TolmConnection : public ::TolmConnection {
public:
    TolmConnection(int fd, int log_handle, int conn_type, ::TolmServer *server, bool counts_usage);
    ~TolmConnection() override;

    // psgate connections are never outgoing Tolm clients.
    int start_client(::TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;

    // Copies the session facts from the verified token and builds the
    // stream names ("live": name "%s_%d_%02d", key "%s_%d"; other modes both
    // "%s_%d_%s" with the session id).  Subclasses extend it.
    virtual void MediaSessionInfoSync(const TokenParam *param);
    // The shared server hands a parked session its token this way.
    void TokenParamSync(const TokenParam &param) override { MediaSessionInfoSync(&param); }

    // ---- what the stream hub calls on either side (defaults: 0) ----
    // On a device side: the stream's clients came / went / paused.
    int notify_device_client_offline() override { return 0; }
    int notify_device_client_online() override { return 0; }
    virtual int notify_device_vod_play_or_pause(const std::string &speed)
    {
        (void)speed;
        return 0;
    }
    // On a client: the device side came / went / reported an event.
    virtual int notify_client_device_offline() { return 0; }
    virtual int notify_client_device_online() { return 0; }
    virtual int notify_client_device_event(int type, int event)
    {
        (void)type;
        (void)event;
        return 0;
    }
    // On a device side: the facts unitdesk confirmed for the stream.
    virtual void set_gb28181_info(uint32_t ssrc, const std::string &trans_proto, const std::string &start_time,
                                  const std::string &end_time)
    {
        (void)ssrc;
        (void)trans_proto;
        (void)start_time;
        (void)end_time;
    }
    // Whether this is a GB28181 media connection (the hub hands talk audio
    // and playback commands only to those).
    virtual bool is_gb28181_media_conn() const { return false; }

    // One asynchronous send_cmd request to unitdesk with the given body; the
    // answer comes back to process_http_client_resp on the worker.  0 when
    // queued, -1 when no worker or no bearer token could be made.
    int send_cmd_to_unitdesk(const std::string &body, const std::string &method, const std::string &extra);
    // The stop request of the play mode, at most once; 0 when sent or
    // nothing to send, -1 when it could not be queued (a later call retries).
    virtual int send_stream_stop();

    // The whole send_cmd body: {"method", "request_id", "param"}; takes
    // ownership of `param` (a JSON object, may be null for {}).
    static std::string make_cmd_body(const std::string &method, cJSON *param);
    // Whether requests go to unitdesk itself (true) or to the IDC agent.
    static bool use_unitdesk_directly(const std::string &payload_idc_id, const std::string &configuration_center);

    // The stream name for a log line with the session id (the link key,
    // which may be the play token) masked.
    std::string stream_name_log_form() const override;

    // Called in the send pass: acts on a close request, then the subclass's
    // own checks.
    void check_keep_alive() override;

    // ---- accessors ----
    const std::string &get_session_id() const { return m_session_id; }
    int get_channel_index() const { return m_channel_index; }
    int get_stream_id() const { return m_stream_id; }
    const std::string &get_stream_key() const { return m_stream_key; }
    const std::string &get_confirmed_start_time() const { return m_confirmed_start_time; }
    void set_confirmed_start_time(const std::string &t) { m_confirmed_start_time = t; }
    const std::string &get_record_end_time() const { return m_identity.end_time; }
    const std::string &get_record_start_time() const { return m_identity.start_time; }
    const std::string &get_user_type() const { return m_user_type; }
    bool is_stop_sent() const { return m_stop_sent; }
    // Another connection carries this one's session at the device: the stop
    // request is that one's to send, never this one's.
    void forgo_stream_stop() { m_stop_sent = true; }
    void request_close() { m_close_requested = true; }
    bool is_close_requested() const { return m_close_requested; }
    // Test and device-side setters for facts normally set by the token.
    void set_session_facts(const std::string &device_id, int channel_index, int stream_id,
                           const std::string &session_id);

protected:
    // Test hook: the clock of the owning thread.
    uint64_t now_ms() const { return get_current_ms(); }

    std::string m_session_id;
    int m_channel_index = 0;
    int m_stream_id = -1;
    std::string m_stream_key;
    std::string m_user_type;
    std::string m_storage_type;
    std::string m_confirmed_start_time;
    bool m_stop_sent = false;
    bool m_close_requested = false;
};

}  // namespace psgate
