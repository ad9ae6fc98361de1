// The asynchronous HTTP(S) client of a worker: a connection on a worker thread
// queues a request here and gets the answer back on the same worker thread in
// a later send pass, without ever waiting for the network.
//
//     auto *msg = new HttpClientMsg();
//     msg->m_conn = this; msg->m_link_key = m_link_key;
//     msg->m_method = "POST"; msg->m_host = host; msg->m_port = port;
//     msg->m_path = "v1/x"; msg->m_body = body; msg->m_start_ms = wall_ms;
//     worker->get_http_client()->add_new_msg(msg);
//     ... later, in the worker's send pass:
//     conn->process_http_client_resp(resp);  // resp->m_resp_status 200, 404...
//
// Every request ends in exactly one answer.  A real answer carries the HTTP
// status of the server.  When there is no real answer (connect refused, TLS
// handshake or verification failed, write or read failed, parser error,
// time-out) the answer carries a negative status (HTTP_CLIENT_STATUS_*) and
// an error body {"method", "request_id", "error": {"errorcode": -1,
// "message": reason}}, so a failure can never be mistaken for a success.
//
// Threads: a request record is filled by the requesting connection on its
// worker thread and belongs to the client from add_new_msg on; answers are
// produced by the client and belong to the worker from get_resp_msgs on.  The
// two queues are guarded by the client's lock and swapped out whole.  The
// network side (non-blocking connect, optional TLS, write, parse, time-outs)
// runs on the client's own thread with its own epoll set; until init starts
// it, queued requests simply wait in the queue of new messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/tolm_thread.h"
#include "net/epoll_engine.h"

class TolmConfig;

class TolmConnection;
class HttpClient;
class SslSocket;
class HttpRequest;
struct ssl_ctx_st;
struct ssl_st;

constexpr int HTTP_CLIENT_ENGINE_CAPACITY = 10240;
constexpr int HTTP_CLIENT_WAIT_MS = 5000;             // longest wait of the client's loop
constexpr uint64_t HTTP_CLIENT_REQ_TIMEOUT_MS = 10000; // from m_start_ms, queueing included
constexpr int HTTP_CLIENT_ERROR_BODY_MAX = 127;

// m_resp_status of an answer the client made up because there was no real
// one; the error body's message tells the same.
constexpr int HTTP_CLIENT_STATUS_CONNECT_FAILED = -1;  // "request connect failed"
constexpr int HTTP_CLIENT_STATUS_FAILED = -2;          // "request failed!"
constexpr int HTTP_CLIENT_STATUS_TIMEOUT = -3;         // "request timeout"

// m_req_state of a request.
enum {
    HTTP_REQ_NEW = 0,
    HTTP_REQ_CONNECTING = 1,
    HTTP_REQ_WRITING = 2,
    HTTP_REQ_RECEIVING = 3,
    HTTP_REQ_ANSWERED = 4,
    HTTP_REQ_CONNECT_FAILED = 5,  // connect or TLS handshake
    HTTP_REQ_WRITE_FAILED = 6,
    HTTP_REQ_RECV_FAILED = 7,
};

// One request, filled by the requester; the client fills the rest.  Thread:
// the requester's worker until add_new_msg, the client thread afterwards.
class HttpClientMsg : public IEpollHandler {
public:
    HttpClientMsg();
    // Leaves the epoll set, shuts the TLS session down and frees socket,
    // session and request.
    ~HttpClientMsg() override;

    HttpClientMsg(const HttpClientMsg &) = delete;
    HttpClientMsg &operator=(const HttpClientMsg &) = delete;

    // Its socket is ready: one step of connect, handshake, write or read.
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int get_conn_fd() override;

    // Filled by the requester.
    TolmConnection *m_conn = nullptr;  // whom the answer is for (not owned, never dereferenced)
    uint64_t m_conn_id = 0;            // its id (TolmConnection::get_conn_id), returned in the answer
    std::string m_method;              // "POST", "GET", ...
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_path;                // without the leading "/"
    std::string m_query;               // appended to the path, may be empty
    std::string m_req_device_id;       // for log lines
    std::string m_body;
    std::string m_link_key;            // returned in the answer
    std::string m_api_method;          // remote operation name, returned in the answer
    std::map<std::string, std::string> m_headers;  // sent in key order
    uint64_t m_start_ms = 0;           // creation time (wall clock ms); the time-out counts from it
    std::string m_extra;               // returned in the answer
    int m_log_id = 0;

    // Filled by the client.
    SslSocket *m_socket = nullptr;     // owned
    HttpRequest *m_request = nullptr;  // owned: request text and response parser
    int m_req_state = HTTP_REQ_NEW;
    HttpClient *m_client = nullptr;
    EpollEngine *m_engine = nullptr;   // the set it is registered in; null when not registered
    ssl_ctx_st *m_ssl_ctx = nullptr;   // the client's (set when the connect starts), not owned
    ssl_st *m_ssl = nullptr;           // owned
    bool m_handshake_done = false;

private:
    friend class HttpClient;
    int log_tag() const;
    // 1 done, 0 waiting for the socket, -1 failed.
    int handshake_step();
    int build_request();
    int write_step();
    int read_step();

    bool m_tcp_connected = false;
    bool m_answered = false;
    std::string m_out;        // request text still to be written from m_out_sent on
    size_t m_out_sent = 0;
    int m_send_attempts = 0;
};

// One answer.  m_resp_status is the HTTP status of a real answer, or a
// negative HTTP_CLIENT_STATUS_* when the client made the answer up.  Thread:
// the client until queued, the worker after get_resp_msgs.
class HttpClientResp {
public:
    TolmConnection *m_conn = nullptr;
    uint64_t m_conn_id = 0;
    int m_resp_status = 0;
    std::string m_link_key;
    std::string m_api_method;
    std::string m_body;
    std::string m_extra;
};

// Part of its worker, which lives as long as the client.  Thread: the queues
// are locked and may be used from any thread; everything else belongs to the
// client's own thread, which init starts and stop (or the destructor) ends.
class HttpClient : public IEpollHandler {
public:
    explicit HttpClient(int log_tag);
    ~HttpClient() override;

    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The wake-up pipe became readable.
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    // The read end of the wake-up pipe.
    int get_conn_fd() override { return m_pipe[0]; }

    // Reads `http.cert_path`, `http.key_path` and the decrypted
    // `http.key_passwd` from the configuration and starts the client.
    // 0, -1 (TLS context, cipher list, CA file, epoll, pipe or thread),
    // -2 certificate refused, -3 key refused, -4 key and certificate differ.
    // After a TLS failure (-1 to -4 from the TLS settings) the client runs
    // all the same and answers every request with "request connect failed":
    // requesters learn at once, and nothing falls back to plain HTTP.
    // The TLS files and pass phrase are the HTTP API's of `cfg`.
    int init(TolmConfig &cfg);
    // The same with the files given: with both paths set every request goes
    // over TLS and the server must present a certificate for m_host that
    // chains to a trusted authority.
    int init(const std::string &cert_path, const std::string &key_path, const std::string &key_passwd);

    // Before init: the CA file that server certificates are verified
    // against (default: the system's trusted authorities).
    void set_root_cert_path(const std::string &path) { m_root_cert_path = path; }
    // Before init: the request time-out (default 10000 ms).
    void set_request_timeout(uint64_t ms) { m_req_timeout_ms = ms; }
    // Before init: every request over TLS (server certificate verified)
    // even without a client certificate of our own.
    void set_force_tls(bool on) { m_force_tls = on; }

    // Takes ownership of the request, queues it and wakes the thread.
    // Callable from any thread.  After stop() the request is dropped
    // (deleted) without an answer.
    void add_new_msg(HttpClientMsg *msg);

    // Moves every finished answer into `out` (which the caller owns after).
    void get_resp_msgs(std::list<HttpClientResp *> &out);

    // Moves every queued, not yet started request into `out`; the caller
    // owns them after.  Used by the client's thread.
    void take_new_msgs(std::list<HttpClientMsg *> &out);

    // Queues a finished answer (takes ownership).
    void add_resp_msg(HttpClientResp *resp);

    // Stops accepting requests and ends the client's thread (joined).
    // Requests still in flight get no answer.  Not from the client thread.
    void stop();

    int get_log_tag() const { return m_log_tag; }
    size_t pending_msg_count();
    // Requests connected and not yet deleted (any thread, for monitoring).
    size_t in_flight_count() const { return m_in_flight.load(); }
    bool is_running() const { return m_running.load(); }
    bool uses_tls() const { return m_ssl_ctx != nullptr; }

private:
    friend class HttpClientMsg;
    static void *client_run(void *arg);
    void client_loop();
    void do_req_connect(HttpClientMsg *msg);
    void sweep();
    int next_wait_ms() const;
    void queue_real_answer(HttpClientMsg *msg);
    void queue_error_answer(HttpClientMsg *msg, const char *reason, int status);
    int make_ssl_ctx(const std::string &cert_path, const std::string &key_path);
    void wake();

    int m_log_tag;
    TolmThread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    bool m_started = false;
    uint64_t m_now = 0;   // wall clock ms, refreshed after every wait
    std::map<int, HttpClientMsg *> m_req_map;  // client thread only
    std::atomic<size_t> m_in_flight{0};
    TolmMutex m_lock;
    std::list<HttpClientMsg *> m_new_msgs;
    std::list<HttpClientResp *> m_resps;
    EpollEngine *m_engine = nullptr;
    int m_pipe[2] = {-1, -1};
    ssl_ctx_st *m_ssl_ctx = nullptr;
    bool m_tls_broken = false;      // TLS was asked for but refused: no request is sent
    std::string m_key_passwd;       // password-callback data of the context
    std::string m_root_cert_path;
    uint64_t m_req_timeout_ms = HTTP_CLIENT_REQ_TIMEOUT_MS;
    bool m_force_tls = false;
};
