// The base of every stream connection of a media server: the device-side
// Tolm connection, the HTTP API connection and the RTMP, RTSP, FLV and HLS
// players.
//
// A stream connection is a socket connection (net/socket_connection.h:
// socket, send queue, time-outs, the worker's hooks) with the identity of
// its stream (net/stream_identity.h), its role towards it, its usage meter
// and the operations its stream hub and server call on it.  What it asks of
// the platform beyond that (reading its token's record, the media JWT of its
// pull URL, the playback service's request and its answer, its usage
// records) its server's ConnectionHost does (net/connection_host.h).
#pragma once

#include <cstdint>
#include <string>

#include "net/socket_connection.h"
#include "net/stream_identity.h"
#include "net/usage_meter.h"

class ConnectionHost;
class TolmConfig;
class Source;
class HttpClientResp;
class HttpClientMsg;
struct TokenParam;
struct cJSON;

// Role of a connection towards its stream.
enum {
    TOLM_ROLE_NONE = -1,
    TOLM_ROLE_DEV = 0,     // supplies media for a device (e.g. an RTSP talk source)
    TOLM_ROLE_CLIENT = 1,  // receives a stream: every player and the device-side Tolm connection
};

// Log forms of secrets: at most the first 8 characters and "...".
std::string mask_token_text(const std::string &token);
// A URL with the value after "token=" masked as above.
std::string mask_token_url(const std::string &url);
// `text` with every occurrence of `link_key` masked as above (a stream name
// or Redis member that holds a session's link key, which may be its token).
std::string mask_link_key_in(const std::string &text, const std::string &link_key);


class TolmConnection : public SocketConnection {
public:
    // counts_usage: true for players and the HTTP API, false for the device side.
    TolmConnection(int fd, int log_handle, int conn_type, OwnerRef<TolmServer> server, bool counts_usage);

    // ---- virtual operations ----
    ~TolmConnection() override;
    virtual int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                             const std::string &play_mode) = 0;
    // (worker, play mode, stream name, token, device id, channel id, stream type, public key)
    virtual int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                             const std::string &token, const std::string &device_id,
                             const std::string &channel_id, int stream_type, const std::string &public_key);
    // The answer to a request the connection queued (queue_http_request);
    // the base reads the playback service's answer to its recording-URL
    // request through its host, which takes the data through
    // handle_https_resp.
    virtual int process_http_client_resp(HttpClientResp *resp);
    virtual int handle_https_resp(const std::string &req_name, const cJSON *data);
    // Takes the token's record; the base lets its host read it into the
    // stream identity (adopt_identity).
    virtual void TokenParamSync(const TokenParam &param);
    virtual int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame);
    virtual int notify_device_client_offline();
    virtual int notify_device_client_online();
    virtual int notify_device_vod_readble(bool readable);
    virtual bool check_and_enable_vod_down_talk_readable();
    virtual int set_vod_start();
    virtual int set_vod_speed(const std::string &speed);
    virtual int set_vod_file_seek(int pos);
    virtual int set_vod_time_seek(uint64_t time_ms);
    // Talk audio from a player towards the device, as a device side: 0 when
    // taken, -1 when this device side takes none (the default).
    virtual int take_talk_audio(OstnetSharedPtrMessage *msg)
    {
        (void)msg;
        return -1;
    }
    virtual int sent_vod_over();
    virtual int connect_to_device();
    // Reports its usage period through its host when it counts usage.
    void report_usage(bool final_report) override;

    // The stream identity.  The pull URL, the tokens and the playback-service
    // requests are made by the server's connection host.
    const StreamIdentity &identity() const { return m_identity; }
    StreamIdentity &identity() { return m_identity; }
    // The identity a host made of the token's record (a copy of this
    // connection's with the record read into it): taken as a whole, with
    // the server's public key when it has none yet, and the stream named
    // after it (StreamIdentity::name_stream).
    void adopt_identity(const StreamIdentity &id);
    int generate_pull_url(const std::string &unused = std::string());
    char *generate_jwt_token(const char *claims_json, const char *key, int key_len);
    // Queues a request on the worker's asynchronous HTTP client with this
    // connection (id, link key) as the one its answer goes to; the answer
    // comes back through process_http_client_resp in a later send pass, or
    // is dropped if the connection is gone by then.  The client takes the
    // record over; -1 (record deleted) without a worker.
    int queue_http_request(HttpClientMsg *msg);
    int semd_cmd_get_vod_url_by_time();
    int semd_cmd_get_vod_url_by_file();
    // Closes the usage period when it is due (or at once with
    // final_report) and hands it to the host when something was sent.
    void update_collection_info(bool final_report);

    // ---- accessors ----
    // The configuration the connection reads: its server's configuration
    // object; a connection built without a server (a tool's or a test's own)
    // reads tolm_unconfigured() (every default), never the process's.
    // Values taken at build are read in the constructor, the others at each
    // use (a reload reaches them).
    TolmConfig &config() const;
    // Its server's connection host, or the framework's own without a server.
    ConnectionHost &connection_host() const;
    Source *get_source() const { return m_source; }
    int get_role() const { return m_role; }
    // The stream name for a log line: the link key inside it (the session
    // part of a playback or talk stream's name, which may be the play token
    // itself) is masked as mask_token_text does.
    virtual std::string stream_name_log_form() const;
    const std::string &get_service_id() const { return m_service_id; }
    // Set by the server while the connection waits, out of its engine, for
    // its token's record (TolmConnectionVerifyWait).
    bool is_waiting_token() const { return m_waiting_token; }
    void set_waiting_token(bool v) { m_waiting_token = v; }
    // The server is about to close this connection while it waits for its
    // token: the record never came within the limit for unidentified
    // connections, or it came and was refused (`why`, for the peer).  A
    // player protocol tells its peer so in its own words before the close;
    // the default says nothing.  Server thread.
    virtual void answer_token_refusal(const char *why) { (void)why; }
    void set_role(int v) { m_role = v; }
    void set_source(Source *s) { m_source = s; }

protected:
    // The stream's media password sealed with a client's public key (RSA, by
    // the server's key object) as a new 0x0103 message; null when there is
    // no server, key or password, or sealing fails.
    OstnetSharedPtrMessage *make_media_passwd_message(const std::string &client_public_key,
                                                      const std::string &passwd);

    StreamIdentity m_identity;
    int m_role = TOLM_ROLE_NONE;
    std::string m_service_id;
    UsageMeter m_usage;
    bool m_waiting_token = false;

    // The stream hub this connection is attached to (set by the subclass
    // when it joins its Source on the worker).
    Source *m_source = nullptr;
};
