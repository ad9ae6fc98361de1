// The base of every TCP connection of a media server: the device-side Tolm
// connection, the HTTP API connection and the RTMP and RTSP players.
//
// Threads: a connection is used by one thread at a time.  An accepted
// connection starts on the server thread (reads go to the server's shared
// buffer); once it knows its stream the server hands it to the worker that
// owns the stream, and from then on only that worker touches it and only that
// worker deletes it (in its send pass, after the socket was closed).  A
// device-side connection is created and owned by its worker from the start.
// on_read holds the connection's lock, so a hand-over made during a read
// cannot overlap the worker's first use of the object.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <string>

#include "base/tolm_thread.h"
#include "net/epoll_engine.h"

class TolmServer;
class TolmWorker;
class Source;
class OstnetSharedPtrMessage;
class HttpClientResp;
struct TokenParam;
struct cJSON;

// Role of a connection towards its stream.
enum {
    TOLM_ROLE_NONE = -1,
    TOLM_ROLE_DEV = 0,     // supplies media for a device (e.g. an RTSP talk source)
    TOLM_ROLE_CLIENT = 1,  // receives a stream: every player and the device-side Tolm connection
};

// Connection types; they index the worker's per-type counters.
enum Connetction_Type {
    CONN_TOLM = 1,   // device-side Tolm
    CONN_RTSP = 2,
    CONN_RTMP = 3,
    CONN_HTTPD = 4,
};
constexpr int CONN_TYPE_SLOTS = 5;  // counters indexed 0..4

// Kind of media transport behind the stream, from the token's access mode.
enum {
    CONN_DUV_TOLM = 1,      // "PublicCloud" and the default
    CONN_DUV_T28181 = 2,    // "T28181"
    CONN_DUV_VODSERVE = 3,  // "VODSERVE"
};

constexpr int MAX_IOV_NUM = 50;             // buffers per scatter-gather write
constexpr int MAX_FRAME_LEN = 4194304;      // longest unparsed tail kept between reads
constexpr int TOLM_READ_AREA_SIZE = 512000; // bytes read at once into the thread's shared area
constexpr int TOLM_DEFAULT_TIMEOUT_MS = 30000;
constexpr int TOLM_MAX_SEND_BATCHES = 11;   // batches written per send pass
constexpr int TOLM_READ_HANDED_OVER = 1;    // on_read: the connection left this thread

// Upper bound of what a connection may hold in its send queue.  A peer that
// stops reading cannot make the process grow without limit: past this the
// connection is closed at its next send pass.
constexpr uint64_t TOLM_MAX_QUEUED_BYTES = 256ull * 1024ull * 1024ull;

// Log forms of secrets: at most the first 8 characters and "...".
std::string mask_token_text(const std::string &token);
// A URL with the value after "token=" masked as above.
std::string mask_token_url(const std::string &url);

// Deletes the message a pointer points to when the scope ends, and nulls the
// pointer.
template <class T>
class AutoFreePointer {
public:
    explicit AutoFreePointer(T **p) : m_p(p) {}
    ~AutoFreePointer()
    {
        if (m_p && *m_p) {
            delete *m_p;
            *m_p = nullptr;
        }
    }
    AutoFreePointer(const AutoFreePointer &) = delete;
    AutoFreePointer &operator=(const AutoFreePointer &) = delete;

private:
    T **m_p;
};

class TolmConnection : public IEpollHandler {
public:
    // counts_usage: true for players and the HTTP API, false for the device side.
    TolmConnection(int fd, int log_handle, int conn_type, TolmServer *server, bool counts_usage);

    // ---- virtual operations, in table order ----
    ~TolmConnection() override;
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override;

    // Called on the worker thread when the worker takes the connection over.
    virtual int start(TolmWorker *worker) = 0;
    virtual int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                             const std::string &play_mode) = 0;
    // (worker, play mode, stream name, token, device id, channel id, stream type, public key)
    virtual int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                             const std::string &token, const std::string &device_id,
                             const std::string &channel_id, int stream_type, const std::string &public_key);
    // Detach from the stream and release the socket (clear_fd); never deletes.
    virtual void conn_close() = 0;
    virtual void check_keep_alive();
    virtual int process_http_client_resp(HttpClientResp *resp);
    virtual int handle_https_resp(const std::string &req_name, const cJSON *data);
    virtual void TokenParamSync(const TokenParam &param);
    virtual int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame);
    virtual int notify_device_client_offline();
    virtual int notify_device_client_online();
    virtual int notify_device_vod_readble(bool readable);
    virtual int get_conn_type();
    virtual bool check_timeout();
    virtual bool check_and_enable_vod_down_talk_readable();
    virtual int set_vod_start();
    virtual int set_vod_speed(const std::string &speed);
    virtual int set_vod_file_seek(int pos);
    virtual int set_vod_time_seek(uint64_t time_ms);
    virtual int sent_vod_over();
    // Reads and parses what arrived: 0, -1 when the connection was closed,
    // or TOLM_READ_HANDED_OVER when the parse handed it to a worker (the
    // caller must not touch it afterwards).
    virtual int on_read();
    virtual int connect_to_device();
    // Consumes input; a negative result closes the connection.  The bytes are
    // in the owning thread's shared read area and may be changed in place.
    virtual int parse_message(char *data, int len) = 0;
    virtual int do_real_send();

    // ---- non-virtual helpers ----
    void destroy() { delete this; }

    // The owning thread's read area (worker, or the server before hand-over).
    char *get_comm_read_buf(int *size);

    // Unparsed input kept between reads.
    int save_left_data_to_buffer(const char *data, int len);
    int move_left_data_to_new_buffer(char **data, int *len);
    void get_left_data(char **data, int *len);
    int get_left_data_size() const { return m_left_size; }
    void clear_left_data() { m_left_size = 0; }

    // Sending.  The first form copies the bytes into a new shared message of
    // the given Tolm message type; the second takes over a message.
    int add_send_data(const char *data, int len, int type);
    int add_send_data(OstnetSharedPtrMessage *msg);
    int send_timer();
    int monitor_writeable();
    int write_continue();
    int do_writev(int *written);
    int writev_async(int fd, struct iovec *iov, int cnt, int left, int bytes);
    int writev(struct iovec *iov, int cnt, int *written);

    // Socket.
    void clear_fd();
    void on_write();
    void on_error();

    // Stream helpers.
    void generate_stream_name();
    int generate_pull_url(const std::string &unused = std::string());
    char *generate_jwt_token(const char *claims_json, const char *key, int key_len);
    int semd_cmd_get_vod_url_by_time();
    int semd_cmd_get_vod_url_by_file();
    void update_collection_info(bool final_report);

    // ---- accessors ----
    int get_fd() const { return m_fd; }
    int get_log_handle() const { return m_log_handle; }
    TolmServer *get_server() const { return m_server; }
    TolmWorker *get_worker() const { return m_worker; }
    Source *get_source() const { return m_source; }
    int get_role() const { return m_role; }
    const std::string &get_play_mode() const { return m_play_mode; }
    const std::string &get_stream_name() const { return m_stream_name; }
    const std::string &get_token() const { return m_token; }
    const std::string &get_device_id() const { return m_device_id; }
    const std::string &get_channel_id() const { return m_channel_id; }
    const std::string &get_user_id() const { return m_user_id; }
    const std::string &get_tenant_id() const { return m_tenant_id; }
    const std::string &get_link_key() const { return m_link_key; }
    const std::string &get_pull_url() const { return m_pull_url; }
    const std::string &get_public_key() const { return m_public_key; }
    int get_conn_duv_type() const { return m_conn_duv_type; }
    int get_stream_type() const { return m_stream_type; }
    uint64_t get_create_ms() const { return m_create_ms; }
    uint64_t get_recv_bytes() const { return m_recv_bytes; }
    uint64_t get_sent_bytes() const { return m_sent_bytes; }
    bool counts_usage() const { return m_counts_usage; }
    bool is_handed_over() const { return m_handed_over; }
    void set_handed_over(bool v) { m_handed_over = v; }
    bool is_writable() const { return m_writable; }
    bool is_sending() const { return m_sending; }
    size_t get_send_queue_size() const { return m_send_queue.size(); }
    uint64_t get_queued_bytes() const { return m_queued_bytes; }
    void set_play_mode(const std::string &v) { m_play_mode = v; }
    void set_stream_name(const std::string &v) { m_stream_name = v; }
    void set_token(const std::string &v) { m_token = v; }
    void set_role(int v) { m_role = v; }
    void set_worker(TolmWorker *w) { m_worker = w; }
    void set_source(Source *s) { m_source = s; }
    // Held for the whole of on_read; the worker takes it while starting a
    // connection handed over from the server thread.
    TolmMutex &get_lock() { return m_lock; }

    // The owning thread's clock: the worker's once a worker owns the
    // connection, the server's before.
    uint64_t get_current_ms() const;

protected:
    void free_saved_msgs();
    void free_send_queue();
    // Drops the queued media frames (0x0102) and keeps every other message
    // (answers, notices, the media password): what a session does when a slow
    // peer lets its queue grow past its play mode's bound.
    void drop_queued_frames();
    // The stream's media password sealed with a client's public key (RSA, by
    // the server's key object) as a new 0x0103 message; null when there is
    // no server, key or password, or sealing fails.
    OstnetSharedPtrMessage *make_media_passwd_message(const std::string &client_public_key,
                                                      const std::string &passwd);

    int m_fd;
    int m_log_handle;
    TolmServer *m_server;
    TolmWorker *m_worker = nullptr;
    std::string m_play_mode;
    std::string m_stream_name;
    std::string m_token;
    int m_role = TOLM_ROLE_NONE;
    int m_conn_type;
    std::list<OstnetSharedPtrMessage *> m_send_queue;
    std::list<OstnetSharedPtrMessage *> m_saved_messages;
    bool m_writable = true;
    bool m_need_monitor_write = false;
    uint64_t m_last_recv_ms = 0;
    uint64_t m_last_send_ms = 0;
    int m_recv_timeout = TOLM_DEFAULT_TIMEOUT_MS;
    int m_send_timeout = TOLM_DEFAULT_TIMEOUT_MS;
    uint64_t m_create_ms = 0;
    TolmMutex m_lock;
    int m_partial_writes = 0;
    struct iovec m_iovs[MAX_IOV_NUM];
    int m_vecs_cnt = 0;
    int m_bytes = 0;
    int m_nnleft = 0;
    bool m_sending = false;
    uint64_t m_recv_bytes = 0;
    char *m_left_buf = nullptr;
    int m_left_size = 0;
    int m_left_capacity = 0;
    std::string m_start_time;
    std::string m_end_time;
    std::string m_record_type;
    std::string m_file;
    std::string m_vod_type;
    std::string m_access_mode;
    int m_start_pos = 0;
    std::string m_device_id;
    std::string m_channel_id;
    std::string m_public_key;
    std::string m_inner_addr;
    std::string m_user_id;
    std::string m_service_id;
    int m_stream_type = -1;
    uint64_t m_sent_bytes = 0;
    uint64_t m_reported_bytes = 0;
    int m_report_interval = 0;
    uint64_t m_last_report_ms = 0;
    uint64_t m_report_period_start_ms = 0;
    bool m_counts_usage;
    std::string m_tenant_id;
    std::string m_pull_url;
    std::string m_link_key;
    int m_conn_duv_type = CONN_DUV_TOLM;
    bool m_handed_over = false;

    // The stream hub this connection is attached to (set by the subclass
    // when it joins its Source on the worker).
    Source *m_source = nullptr;
    // Bytes waiting in the send queue, and whether the cap was passed.
    uint64_t m_queued_bytes = 0;
    bool m_queue_overflow = false;
};
