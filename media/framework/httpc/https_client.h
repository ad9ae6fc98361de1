// The blocking HTTP(S) client of the threads that do not serve connections
// (configuration centre, cluster registration, reporting), and the pieces it
// shares with the asynchronous per-worker client:
//
//   SslSocket        a thin IPv4 TCP socket with a connect time-out
//   HttpRequest      request text (request line, headers) and the parsed
//                    response (status, headers, body) over the HTTP parser
//   NetConnection    the abstract connection, with TcpConnection (plain) and
//                    SslTcpConnection (TLS; the peer's certificate chain and
//                    host name are verified)
//   HttpsClient      opens the connection by the URL's scheme, sends the
//                    request and reads until the response is complete
//
//     HttpRequest req(tag, "POST", "https://host:8443/v1/x?y=1");
//     req.set_headers("Content-Type", "application/json");
//     HttpsClient client(tag);
//     client.set_timeout(3000, 5000, 5000);
//     if (client.http_do_request(&req, body, body_len) == 0)
//         status = req.get_resp_status();
//
// Every request uses a new HttpRequest and a new HttpsClient: no connection
// outlives its request.
//
// Thread ownership: every object here belongs to the one thread that makes
// the request; nothing is shared.  The mutex inside SslTcpConnection only
// serialises writes and closing on its own connection.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdint>

#include "base/tolm_thread.h"

struct http_parser_t;

// process_resopnse: the response is complete.
constexpr int HTTP_RESP_COMPLETE = 0xff00000;

constexpr int HTTP_REQ_METHOD_SIZE = 8;     // at most 7 characters
constexpr int HTTP_REQ_URL_SIZE = 640;      // at most 639 characters
constexpr int HTTP_REQ_HEAD_SIZE = 1025;    // at most 1023 characters, then the closing empty line
constexpr int HTTPS_CLIENT_PATH_SIZE = 128; // certificate, key and pass-phrase settings
constexpr int SSL_TCP_HOST_SIZE = 128;
constexpr int SSL_TCP_PATH_SIZE = 257;
constexpr int HTTPS_CLIENT_DEFAULT_TIMEOUT_MS = 5000;
constexpr int HTTPS_CLIENT_RECV_PIECE = 1024;

// The cipher list of the framework's TLS servers and of the asynchronous
// client (TLS 1.2 and later, forward secrecy, no weak ciphers).
extern const char *const TOLM_TLS_CIPHER_LIST;

// While alive, a write on a socket whose peer has gone does not raise
// SIGPIPE in this thread (a pending one is consumed on destruction).  Used
// around TLS writes, which go through the library's plain write().
// Thread ownership: lives on the stack of the writing thread.
class ScopedSigpipeBlock {
public:
    ScopedSigpipeBlock();
    ~ScopedSigpipeBlock();
    ScopedSigpipeBlock(const ScopedSigpipeBlock &) = delete;
    ScopedSigpipeBlock &operator=(const ScopedSigpipeBlock &) = delete;

private:
    sigset_t m_old;
    bool m_was_pending = false;
    bool m_blocked = false;
};

// Sets the expected peer name of a client session: a dotted IPv4 address is
// matched against the certificate's IP addresses, anything else against its
// DNS names (and sent as SNI).  0 or -1.
int tolm_ssl_set_peer_name(SSL *ssl, const char *host);

// A TCP socket over IPv4.  Thread ownership: its creator's thread.
class SslSocket {
public:
    SslSocket() = default;
    virtual ~SslSocket();
    SslSocket(const SslSocket &) = delete;
    SslSocket &operator=(const SslSocket &) = delete;

    // Blocking connect with a time-out in ms: 0; -1 no socket or no address,
    // -2 the socket error could not be read, -3 the connect failed, -4 the
    // wait ended without writability, -5 time-out or wait error, -6 an
    // immediate failure.  The socket is blocking again on success.
    int connect(const char *host, uint16_t port, int timeout_ms);
    // Starts a connect (non-blocking when asked): 0 when it succeeded or is
    // in progress, otherwise negative with the socket closed.
    int connect_unblock(const char *host, uint16_t port, bool nonblock);
    // The IPv4 address of a dotted text or of the first IPv4 result of name
    // resolution; 0 or -1.
    static int set_addr(const char *host, uint16_t port, struct sockaddr_in *addr);
    int set_socket_noblock(bool nonblock);
    // Receive and send time-outs in ms (0: none).  Sub-second values are
    // kept: 500 ms waits half a second, it does not become "no time-out".
    int set_socket_recv_send_timeout(int recv_ms, int send_ms);
    // 0; -1 without a socket; -2 the socket error cannot be read; -3 it is set.
    int is_valid();
    // One send / one receive; the system call's result.
    int socket_send(const char *data, int len);
    int socket_recv(char *buf, int len);
    int get_socket_fd() const { return m_fd; }
    void close_socket();

private:
    int m_fd = -1;
};

// One HTTP request and its response.  Thread ownership: the requesting
// thread (the asynchronous client's thread for its requests).
class HttpRequest {
public:
    HttpRequest(int log_tag, const char *method, const char *url);
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // Appends "name: value\r\n"; 0, or -1 when the head would exceed 1023
    // characters or a text holds a line break (the request is then refused
    // as a whole, never sent without the header).
    int set_headers(const char *name, const char *value);
    // Ends the head with the empty line (once) and returns it; null and 0 for
    // a request that cannot be sent (bad URL, a refused header).
    const char *get_request_string(int *len);

    // Feeds response bytes: HTTP_RESP_COMPLETE, 0 when more are needed, -1
    // on a parser error.
    int process_resopnse(const char *data, int len);
    // The peer closed: HTTP_RESP_COMPLETE when that completes a response
    // whose body runs to the end of the connection, else -1.
    int process_resopnse_eof();

    // The status code; -1 before any response bytes.
    int get_resp_status() const;
    // Value of a response header (case-insensitive name); null and 0 when
    // absent or before the response.
    const char *get_resp_header_by_key(const char *name, int *len) const;
    // The body of a complete response (owned by the parser) and its length
    // when above 0; otherwise null and 0.
    const char *get_resp_body(int *len) const;

    // The parts of the URL.
    bool is_valid() const { return m_valid; }
    const char *get_scheme() const { return m_scheme ? m_scheme : ""; }
    const char *get_host() const { return m_host ? m_host : ""; }
    const char *get_path() const { return m_path ? m_path : ""; }
    int get_host_len() const { return m_host_len; }
    uint16_t get_port() const { return m_port; }
    const char *get_method() const { return m_method; }
    int get_log_tag() const { return m_log_tag; }

private:
    void parse_url();
    int append_head(const char *text, int len);

    int m_log_tag;
    char m_method[HTTP_REQ_METHOD_SIZE] = {0};
    char m_url[HTTP_REQ_URL_SIZE] = {0};
    char m_head[HTTP_REQ_HEAD_SIZE + 1] = {0};  // with a terminating zero
    int m_head_len = 0;
    bool m_head_closed = false;
    bool m_valid = false;   // the URL parsed and the head holds a request line
    bool m_broken = false;  // a header was refused
    const char *m_scheme = nullptr;
    int m_scheme_len = 0;
    const char *m_host = nullptr;
    int m_host_len = 0;
    const char *m_path = nullptr;
    int m_path_len = 0;
    uint16_t m_port = 0;
    bool m_headers_complete = false;
    int m_body_delivered = 0;
    bool m_body_to_eof = false;  // the body runs until the peer closes
    bool m_complete = false;
    http_parser_t *m_parser = nullptr;
};

// The abstract connection of the blocking client.  Thread ownership: the
// requesting thread.
class NetConnection {
public:
    explicit NetConnection(int log_tag) : m_log_tag(log_tag) {}
    virtual ~NetConnection() = default;
    NetConnection(const NetConnection &) = delete;
    NetConnection &operator=(const NetConnection &) = delete;

    virtual int set_privatew_key_passwd(const char *passwd, int len);
    // (host, length, port, root certificate file, length, own certificate
    // file, length, key file, length, send time-out ms, receive time-out ms)
    virtual int tcp_conn_init(const char *host, int host_len, uint16_t port, const char *root_cert, int root_len,
                              const char *own_cert, int own_len, const char *key_file, int key_len, int send_ms,
                              int recv_ms) = 0;
    // Bytes written, or -1.
    virtual int send_data(const char *data, int len);
    // Bytes read (>0), 0 when nothing was read (interrupted or the peer
    // closed, see each implementation), -1 on failure.
    virtual int recv_data(char *buf, int size);
    virtual int recv_data_with_select(char *buf, int size, int timeout_ms);
    virtual int set_socket_nonblock(bool nonblock);
    virtual int send_data_unblock(const char *data, int len);
    virtual int recv_data_unblock(char *buf, int size);
    virtual void conn_close() = 0;

    // True once the peer closed the connection cleanly.
    bool peer_closed() const { return m_peer_closed; }
    void set_connect_timeout(int ms) { m_connect_timeout_ms = ms; }
    int get_connect_timeout() const { return m_connect_timeout_ms; }

protected:
    SslSocket m_socket;
    int m_log_tag;
    int m_connect_timeout_ms = HTTPS_CLIENT_DEFAULT_TIMEOUT_MS;
    bool m_peer_closed = false;
};

// Plain TCP.  Thread ownership: the requesting thread.
class TcpConnection : public NetConnection {
public:
    explicit TcpConnection(int log_tag) : NetConnection(log_tag) {}
    ~TcpConnection() override;
    int tcp_conn_init(const char *host, int host_len, uint16_t port, const char *root_cert, int root_len,
                      const char *own_cert, int own_len, const char *key_file, int key_len, int send_ms,
                      int recv_ms) override;
    int send_data(const char *data, int len) override;
    int recv_data(char *buf, int size) override;
    void conn_close() override;

private:
    char m_host[SSL_TCP_HOST_SIZE] = {0};
    uint16_t m_port = 80;
};

// TLS client.  The server's certificate chain is verified (against the root
// certificate file when one is given, else the system's trusted
// authorities) and must name the host that was asked for.  Thread
// ownership: the requesting thread; the mutex serialises writes and closing.
class SslTcpConnection : public NetConnection {
public:
    explicit SslTcpConnection(int log_tag) : NetConnection(log_tag) {}
    ~SslTcpConnection() override;
    int set_privatew_key_passwd(const char *passwd, int len) override;
    int tcp_conn_init(const char *host, int host_len, uint16_t port, const char *root_cert, int root_len,
                      const char *own_cert, int own_len, const char *key_file, int key_len, int send_ms,
                      int recv_ms) override;
    int send_data(const char *data, int len) override;
    int recv_data(char *buf, int size) override;
    void conn_close() override;

private:
    char m_host[SSL_TCP_HOST_SIZE] = {0};
    uint16_t m_port = 443;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    TolmMutex m_lock;
    char m_cert_path[SSL_TCP_PATH_SIZE] = {0};
    char m_key_path[SSL_TCP_PATH_SIZE] = {0};
    char m_key_passwd[SSL_TCP_PATH_SIZE] = {0};
};

// The blocking client.  Thread ownership: the requesting thread.
class HttpsClient {
public:
    explicit HttpsClient(int log_tag);
    virtual ~HttpsClient();
    HttpsClient(const HttpsClient &) = delete;
    HttpsClient &operator=(const HttpsClient &) = delete;

    void set_timeout(int connect_ms, int recv_ms, int send_ms);
    // The time-outs every client of the process starts with (5000 ms each
    // unless a server sets its own before its clients are made); values
    // below 1 keep the current default.
    static void set_default_timeouts(int connect_ms, int recv_ms, int send_ms);
    // Each returns 0, or -1 when the text does not fit into 127 characters.
    int set_root_cert_path(const char *path, int len);
    int set_local_cert_path(const char *path, int len);
    int set_local_private_key_path(const char *path, int len);
    int set_set_local_private_key_passwd(const char *passwd, int len);

    // Sends the request with an optional body and reads the response: 0 when
    // a complete response was received (whatever its status), else non-zero.
    int http_do_request(HttpRequest *request, const char *body, int body_len);

    int get_connect_timeout() const { return m_connect_timeout_ms; }
    int get_recv_timeout() const { return m_recv_timeout_ms; }
    int get_send_timeout() const { return m_send_timeout_ms; }

private:
    int m_log_tag;
    NetConnection *m_conn = nullptr;
    int m_connect_timeout_ms = HTTPS_CLIENT_DEFAULT_TIMEOUT_MS;
    int m_recv_timeout_ms = HTTPS_CLIENT_DEFAULT_TIMEOUT_MS;
    int m_send_timeout_ms = HTTPS_CLIENT_DEFAULT_TIMEOUT_MS;
    char m_root_cert_path[HTTPS_CLIENT_PATH_SIZE] = {0};
    char m_local_cert_path[HTTPS_CLIENT_PATH_SIZE] = {0};
    char m_local_key_path[HTTPS_CLIENT_PATH_SIZE] = {0};
    char m_local_key_passwd[HTTPS_CLIENT_PATH_SIZE] = {0};
};
