// devgate's connection base: what the Tolm sessions of devices and clients
// and the RTMP publish connection of devices share beyond the framework's
// connection (socket, read loop, send queue, time-outs): the facts of the
// session taken from its token, the `send_cmd` commands to unitdesk, and the
// hooks through which devgate's Source drives the device side.
//
// Threads: created and first read by the server thread; a session is handed
// to the worker of its device stream key once its token names a stream, and
// from then on only that worker touches and deletes it.
#pragma once

#include <cstdint>
#include <string>

#include "net/tolm_connection.h"
#include "session_host.h"

struct TokenParam;
class OstnetSharedPtrMessage;
class HttpClientResp;

namespace devgate {

// How the stream reached devgate (m_conn_duv_type beyond the framework's).
enum {
    DEVGATE_DUV_UNKNOWN = 0,
    DEVGATE_DUV_TOLM = 1,
    DEVGATE_DUV_UBRA = 4,
    DEVGATE_DUV_RTMP_PUSH = 5,
};

// Unix time in ms (the clock of one-time token expiry, request ids and the
// HTTP client's time-outs).
uint64_t unix_now_ms();

class DevgateConnection : public ::TolmConnection {
public:
    // conn_type: CONN_TOLM for Tolm sessions, CONN_RTMP for RTMP publishers,
    // CONN_HTTPD for the HTTP API.
    DevgateConnection(int fd, int log_handle, int conn_type, ::TolmServer *server);
    ~DevgateConnection() override;

    // Not used by devgate: sessions are started with start(worker) alone.
    int start_client(::TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;

    // ---- devgate's hooks (base versions do nothing, 0) ----
    virtual int notify_device_vod_play_or_pause(const std::string &speed);
    // The device reported its connection limit (Tolm device sessions).
    virtual bool is_over_limit();
    virtual int ReportEvent(const std::string &event, const std::string &detail);
    virtual int SendEventReport(const std::string &event);
    // RTMP publish devices: a playback command (0x0201, 0x0203, 0x0205,
    // 0x020B) or a key-frame request from a client.
    virtual int send_vod_cmd_msg(OstnetSharedPtrMessage *msg, int type, DevgateConnection *from);
    virtual int send_insert_key_frame_req();
    // Copies the token's facts into the session.
    virtual void MediaSessionInfoSync(const TokenParam *param);
    // The framework's server calls this when a pending token arrives.
    void TokenParamSync(const TokenParam &param) override;
    // devgate resumes throttled reading on every send pass.
    void check_keep_alive() override;

    // Queues one send_cmd request (transport/unitdesk_client.h) on the
    // worker's HTTP client; 0, or -1 when there is no worker or the bearer
    // token cannot be made.
    int send_cmd_to_unitdesk(const std::string &method, const std::string &body);

    // The server's side of the sessions (null when the server is not a
    // devgate server).
    SessionHost *get_host() const { return m_host; }

    // ---- session facts ----
    const std::string &GetDeviceId() const { return m_identity.device_id; }
    const std::string &GetToken() const { return m_identity.token; }
    int GetChannelId() const { return m_channel_num; }
    const std::string &GetPlayMode() const { return m_identity.play_mode; }
    int GetRoleId() const { return m_role; }
    const std::string &GetUserId() const { return m_identity.user_id; }
    std::string get_client_public_key() const { return m_identity.public_key; }
    uint64_t get_conn_ms() const { return m_create_ms; }
    const std::string &get_session_id() const { return m_identity.link_key; }
    const std::string &get_device_stream_key() const { return m_device_stream_key; }
    int get_duv_type() const { return m_identity.conn_duv_type; }
    void set_duv_type(int v) { m_identity.conn_duv_type = v; }

    // The names a token gives (exposed for the listeners and tests):
    // live "%s_%03d_%02d" and "%s_%03d"; vod/down/talk "%s_%03d_%s" for both.
    static void make_stream_names(const std::string &play_mode, const std::string &device_id, int channel_id,
                                  int stream_type, const std::string &link_key, std::string &stream_name,
                                  std::string &device_stream_key);

protected:
    SessionHost *m_host = nullptr;
    int m_channel_num = -1;
    std::string m_device_stream_key;
};

}  // namespace devgate
