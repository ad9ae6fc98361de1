/*
 * Runs HTTP and HTTPS requests for other threads on one client thread with its own epoll engine.
 * add_new_msg() queues a request and writes to a pipe; the client thread takes it, starts a
 * non-blocking connect and keeps it in a map by descriptor while readiness events drive it through
 * handshake, writing and receiving. The outcome, a real answer or an error body, goes into a list
 * that get_resp_msgs() empties, and sweep() deletes finished and overdue requests after each wait.
 * One lock guards the two lists; the map belongs to the client thread while that runs.
 */
#include "net/http_client.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>

#include <cjson/cJSON.h>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "httpc/https_client.h"
#include "securec.h"

namespace {

uint64_t wall_now_ms() { return TolmTime::now().to_millsecond(); }

// The text between the first two double quotes after "request_id" (in
// quotes) in the request body; "" when there is none.
std::string find_request_id(const std::string &body)
{
    // The 12 skips the key with its quotes. In {"request_id":"ab1"} the key starts at 1, the
    // search goes on at 13, the value's quotes are at 14 and 18, and the three characters from 15
    // are returned.
    size_t k = body.find("\"request_id\"");
    if (k == std::string::npos) return std::string();
    size_t a = body.find('"', k + 12);
    if (a == std::string::npos) return std::string();
    size_t b = body.find('"', a + 1);
    if (b == std::string::npos) return std::string();
    return body.substr(a + 1, b - a - 1);
}

// Builds the body through cJSON so that quotes and control characters in the method or id are
// escaped. The result is empty when cJSON runs out of memory, which make_error_body() accepts as
// short enough.
std::string error_body_text(const std::string &method, const std::string &request_id, const char *reason)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) return std::string();
    cJSON_AddStringToObject(root, "method", method.c_str());
    cJSON_AddStringToObject(root, "request_id", request_id.c_str());
    cJSON *err = cJSON_AddObjectToObject(root, "error");
    if (err) {
        cJSON_AddNumberToObject(err, "errorcode", -1);
        cJSON_AddStringToObject(err, "message", reason);
    }
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    if (text) cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// The error body, kept within HTTP_CLIENT_ERROR_BODY_MAX characters and
// always valid JSON: a long request id goes first, then the method is cut.
std::string make_error_body(const std::string &api_method, const std::string &req_body, const char *reason)
{
    std::string method = api_method;
    std::string request_id = find_request_id(req_body);
    for (;;) {
        std::string text = error_body_text(method, request_id, reason);
        if (text.size() <= (size_t)HTTP_CLIENT_ERROR_BODY_MAX) return text;
        if (!request_id.empty()) {
            request_id.clear();
            continue;
        }
        if (method.empty()) return text;  // the reasons themselves always fit
        // Cuts as many characters as the text is too long: 20 over with a method of 50 leaves 30.
        // An escaped character takes more than one byte in the text, so a cut removes at least the
        // excess. The loop ends because the id is cleared once and the method shrinks on every
        // further round.
        size_t over = text.size() - (size_t)HTTP_CLIENT_ERROR_BODY_MAX;
        method.resize(method.size() > over ? method.size() - over : 0);
    }
}

// Peeks at the oldest error of this thread's OpenSSL queue without removing it, so the callers
// clear the queue after logging. With an empty queue the text is "".
const char *first_ssl_error(char *buf, size_t cap)
{
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        buf[0] = '\0';
        return buf;
    }
    ERR_error_string_n(e, buf, cap);
    return buf;
}

}  // namespace

// ---- HttpClientMsg ----

HttpClientMsg::HttpClientMsg() = default;

HttpClientMsg::~HttpClientMsg()
{
    // Must come before the socket is deleted, because epoll_del_conn() asks get_conn_fd() for the
    // descriptor. m_engine is set just while the request is registered, so nothing is unregistered
    // twice.
    if (m_engine) {
        m_engine->epoll_del_conn(this);
        m_engine = nullptr;
    }
    if (m_ssl) {
        bool failed = m_req_state == HTTP_REQ_WRITE_FAILED || m_req_state == HTTP_REQ_RECV_FAILED;
        // OpenSSL forbids SSL_shutdown() after a fatal error on the connection, and before the
        // handshake there is no session to close. The close notice is a write, hence the SIGPIPE
        // block: the destructor may also run on a thread that does not mask the signal.
        if (m_handshake_done && !failed && m_socket && m_socket->get_socket_fd() >= 0) {
            ScopedSigpipeBlock nosigpipe;
            SSL_shutdown(m_ssl);
        }
        // Freed before the socket, whose descriptor the SSL object uses but does not own. The
        // context belongs to HttpClient and is left alone.
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    delete m_socket;
    m_socket = nullptr;
    delete m_request;
    m_request = nullptr;
}

int HttpClientMsg::get_conn_fd() { return m_socket ? m_socket->get_socket_fd() : -1; }

// A request's own log id wins; without one the client's tag is used, or 0 while the request has no
// client.
int HttpClientMsg::log_tag() const
{
    if (m_log_id != 0) return m_log_id;
    return m_client ? m_client->get_log_tag() : 0;
}

// Returns 1 when writing may begin, 0 when the handshake waits for the socket, -1 on failure.
// Without a TLS context it returns 1 at once, which is the plain HTTP path. It is called again on
// each readiness event and continues with the same SSL object.
int HttpClientMsg::handshake_step()
{
    if (!m_ssl_ctx || m_handshake_done) return 1;
    if (!m_ssl) {
        m_ssl = SSL_new(m_ssl_ctx);
        if (!m_ssl || SSL_set_fd(m_ssl, m_socket->get_socket_fd()) != 1 ||
            tolm_ssl_set_peer_name(m_ssl, m_host.c_str()) != 0) {
            char buf[256];
            TOLM_LOG_ERROR(log_tag(), "SSL_connect error, server:%s, port:%u, error:%d, err:%s\n", m_host.c_str(),
                           (unsigned)m_port, -1, first_ssl_error(buf, sizeof(buf)));
            ERR_clear_error();
            return -1;
        }
        // Partial writes let write_step() advance m_out_sent by whatever was taken. The
        // moving-buffer mode accepts a retry from another address, as long as the contents are the
        // same.
        SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_connect_state(m_ssl);
    }
    // SSL_get_error() also looks at the thread's error queue, so an error left by another request
    // on this thread would turn a mere "want read" into a failure. The read and write steps clear
    // the queue for the same reason.
    ERR_clear_error();
    int rc = SSL_connect(m_ssl);
    if (rc == 1) {
        if (SSL_get_verify_result(m_ssl) != X509_V_OK) {
            TOLM_LOG_ERROR(log_tag(), "SSL_connect error, server:%s, port:%u, error:%d, err:%s\n", m_host.c_str(),
                           (unsigned)m_port, 0, X509_verify_cert_error_string(SSL_get_verify_result(m_ssl)));
            return -1;
        }
        m_handshake_done = true;
        return 1;
    }
    int code = SSL_get_error(m_ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
    char buf[256];
    first_ssl_error(buf, sizeof(buf));
    long vr = SSL_get_verify_result(m_ssl);
    if (vr != X509_V_OK) {
        // Say why the peer was not trusted (unknown authority, wrong name...).
        snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "certificate verify failed: %s",
                   X509_verify_cert_error_string(vr));
    }
    TOLM_LOG_ERROR(log_tag(), "SSL_connect error, server:%s, port:%u, error:%d, err:%s\n", m_host.c_str(),
                   (unsigned)m_port, code, buf);
    ERR_clear_error();
    return -1;
}

int HttpClientMsg::build_request()
{
    char url[1024];
    int n = snprintf_s(url, sizeof(url), sizeof(url) - 1, "http://%s:%u/%s%s", m_host.c_str(), (unsigned)m_port,
                       m_path.c_str(), m_query.c_str());
    if (n < 0) {
        TOLM_LOG_ERROR(log_tag(), "http client request url too long, host:%s, port:%u", m_host.c_str(),
                       (unsigned)m_port);
        return -1;
    }
    delete m_request;
    m_request = new (std::nothrow) HttpRequest(log_tag(), m_method.c_str(), url);
    if (!m_request || !m_request->is_valid()) return -1;
    for (const auto &h : m_headers)
        if (m_request->set_headers(h.first.c_str(), h.second.c_str()) != 0) return -1;
    if (!m_body.empty()) {
        char num[24];
        snprintf_s(num, sizeof(num), sizeof(num) - 1, "%zu", m_body.size());
        if (m_request->set_headers("Content-Length", num) != 0) return -1;
    }
    int head_len = 0;
    const char *head = m_request->get_request_string(&head_len);
    if (!head) return -1;
    // Head and body become one buffer, so write_step() needs a single offset and can stop
    // anywhere, even inside the head.
    m_out.assign(head, (size_t)head_len);
    m_out += m_body;
    m_out_sent = 0;
    return 0;
}

// Returns 1 when everything is sent, 0 when the socket is full, -1 on error. Of 5000 bytes the
// socket may take 3000 and then report EAGAIN: m_out_sent stays at 3000 and the next write event
// goes on from there.
int HttpClientMsg::write_step()
{
    // Whatever the socket takes now; the rest waits for the next write
    // readiness (the request's time-out bounds the whole exchange).
    while (m_out_sent < m_out.size()) {
        const char *p = m_out.data() + m_out_sent;
        int left = (int)(m_out.size() - m_out_sent);
        m_send_attempts++;
        if (m_ssl) {
            ERR_clear_error();
            int n = SSL_write(m_ssl, p, left);
            if (n > 0) {
                m_out_sent += (size_t)n;
                continue;
            }
            int code = SSL_get_error(m_ssl, n);
            if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) return 0;
            TOLM_LOG_ERROR(log_tag(), "socket_send total data error, ret:%d, count:%d\n", n, m_send_attempts);
            ERR_clear_error();
            return -1;
        }
        int n = m_socket->socket_send(p, left);
        if (n > 0) {
            m_out_sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        TOLM_LOG_ERROR(log_tag(), "socket_send total data error, ret:%d, count:%d\n", n, m_send_attempts);
        return -1;
    }
    return 1;
}

// Returns 1 for a complete answer, 0 when more has to arrive, -1 on error. It leaves the loop with
// 0 just when the socket or OpenSSL has nothing more; stopping earlier would strand data for which
// no new edge, or for bytes already inside OpenSSL no event at all, would come.
int HttpClientMsg::read_step()
{
    char buf[HTTPS_CLIENT_RECV_PIECE];
    int fd = get_conn_fd();
    // Edge-triggered: drain what has arrived.
    for (;;) {
        int n;
        bool eof = false;
        if (m_ssl) {
            ERR_clear_error();
            n = SSL_read(m_ssl, buf, sizeof(buf));
            if (n <= 0) {
                int code = SSL_get_error(m_ssl, n);
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
                // The peer's orderly TLS close, equal to a plain recv() of 0. A connection that
                // drops without it takes the error branch.
                if (code == SSL_ERROR_ZERO_RETURN) {
                    eof = true;
                } else {
                    char err[256];
                    TOLM_LOG_ERROR(log_tag(), "do_req_recving  on read error, fd:%d, errno:%d, ret:%d, %s", fd, errno,
                                   n, first_ssl_error(err, sizeof(err)));
                    ERR_clear_error();
                    return -1;
                }
            }
        } else {
            n = m_socket->socket_recv(buf, sizeof(buf));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
                TOLM_LOG_ERROR(log_tag(), "do_req_recving  on read error, fd:%d, errno:%d, ret:%d, ", fd, errno, n);
                return -1;
            }
            if (n == 0) eof = true;
        }
        if (eof) {
            // Only a body that runs to the end of the connection ends here.
            if (m_request->process_resopnse_eof() == HTTP_RESP_COMPLETE) {
                TOLM_LOG_INFO(log_tag(), "conn:%p process_resopnse success. deviceid:%s", (void *)m_conn,
                              m_req_device_id.c_str());
                return 1;
            }
            TOLM_LOG_ERROR(log_tag(), "do_req_recving  on read error, fd:%d, errno:%d, ret:%d, ", fd, 0, 0);
            return -1;
        }
        // The parser keeps its state between pieces: HTTP_RESP_COMPLETE ends the request, a
        // negative result fails it, and anything else means that the loop reads on.
        int r = m_request->process_resopnse(buf, n);
        if (r == HTTP_RESP_COMPLETE) {
            TOLM_LOG_INFO(log_tag(), "conn:%p process_resopnse success. deviceid:%s", (void *)m_conn,
                          m_req_device_id.c_str());
            return 1;
        }
        if (r < 0) {
            TOLM_LOG_ERROR(log_tag(), "conn:%p process_resopnse resp error, ret:%d\n", (void *)m_conn, r);
            return -1;
        }
    }
}

// Drives the request's state machine, several states per call where possible. The states are
// compared by number: whatever lies beyond HTTP_REQ_RECEIVING is final, so a new state has to be
// placed with that and the range tests in sweep() in mind.
void HttpClientMsg::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    if (handler != this || !m_socket) return;
    if (m_req_state == HTTP_REQ_CONNECTING) {
        if (!m_tcp_connected) {
            // A nonzero result means here that the connect failed, and is checked before the write
            // bit because a failed connect may report itself as writable too.
            if (m_socket->is_valid() != 0) {
                TOLM_LOG_ERROR(log_tag(), "http client connect failed, host:%s, port:%u, errno:%d", m_host.c_str(),
                               (unsigned)m_port, errno);
                m_req_state = HTTP_REQ_CONNECT_FAILED;
            } else if (events & TOLM_EPOLL_WRITE) {
                m_tcp_connected = true;
            } else {
                return;  // still connecting
            }
        }
        if (m_req_state == HTTP_REQ_CONNECTING) {
            int hs = handshake_step();
            if (hs < 0) {
                m_req_state = HTTP_REQ_CONNECT_FAILED;
            } else if (hs == 0) {
                return;
            } else {
                m_req_state = HTTP_REQ_WRITING;
                if (build_request() != 0) m_req_state = HTTP_REQ_WRITE_FAILED;
            }
        }
    }
    // Entered in the same call that finished the handshake. The write edge has been used up by
    // then, so waiting for another event could leave the request unsent until its time-out.
    if (m_req_state == HTTP_REQ_WRITING) {
        int w = write_step();
        if (w < 0) {
            m_req_state = HTTP_REQ_WRITE_FAILED;
        } else if (w > 0) {
            m_req_state = HTTP_REQ_RECEIVING;
            // Re-arming reports an answer that is already there.
            if (m_engine) m_engine->epoll_monitor_read(this);
        }
    } else if (m_req_state == HTTP_REQ_RECEIVING) {
        int r = read_step();
        if (r < 0) m_req_state = HTTP_REQ_RECV_FAILED;
        else if (r > 0) m_req_state = HTTP_REQ_ANSWERED;
    }
    // The request is final: it leaves the engine and its answer is queued, but the object stays in
    // m_req_map until sweep() deletes it. Deleting it here would free the object whose method is
    // still running.
    if (m_req_state > HTTP_REQ_RECEIVING) {
        if (m_engine) {
            m_engine->epoll_del_conn(this);
            m_engine = nullptr;
        }
        if (!m_client) return;
        if (m_req_state == HTTP_REQ_ANSWERED) m_client->queue_real_answer(this);
        else m_client->queue_error_answer(this, "request failed!", HTTP_CLIENT_STATUS_FAILED);
    }
}

// ---- HttpClient ----

HttpClient::HttpClient(int log_tag) : m_log_tag(log_tag) { m_now = wall_now_ms(); }

// The order matters. The client thread has to be over before its map is touched, and the requests
// go before the engine because their destructors unregister from it. The key password goes last,
// since the TLS context holds a pointer into it. Answers not yet fetched are dropped.
HttpClient::~HttpClient()
{
    stop();
    for (auto &kv : m_req_map) delete kv.second;
    m_req_map.clear();
    m_in_flight.store(0);
    for (HttpClientMsg *m : m_new_msgs) delete m;
    m_new_msgs.clear();
    for (HttpClientResp *r : m_resps) delete r;
    m_resps.clear();
    delete m_engine;
    m_engine = nullptr;
    for (int &fd : m_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (m_ssl_ctx) SSL_CTX_free(m_ssl_ctx);
    m_ssl_ctx = nullptr;
    if (!m_key_passwd.empty()) memset_s(&m_key_passwd[0], m_key_passwd.size(), 0, m_key_passwd.size());
}

// Reads the paths and the decrypted key password from the configuration, and wipes the local
// password copy whatever the result.
int HttpClient::init(TolmConfig &cfg)
{
    std::string cert = cfg.get_http_server_cert_path();
    std::string key = cfg.get_http_server_key_path();
    std::string pass = cfg.get_http_server_key_passwd_decrypted();
    int ret = init(cert, key, pass);
    if (!pass.empty()) memset_s(&pass[0], pass.size(), 0, pass.size());
    return ret;
}

// Returns 0, -1 for the context, ciphers or root certificates, -2 for the certificate chain, -3
// for the key and -4 when key and certificate do not match. The context is stored in m_ssl_ctx at
// once, so after a failure init() is the one to free it.
int HttpClient::make_ssl_ctx(const std::string &cert_path, const std::string &key_path)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        TOLM_LOG_ERROR(m_log_tag, "http client SSL_CTX_new error");
        return -1;
    }
    m_ssl_ctx = ctx;
    // OpenSSL's default callback reads this as the null-terminated passphrase when the key file is
    // loaded. The context keeps the pointer, not a copy, so m_key_passwd must not change while the
    // context is in use.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, (void *)m_key_passwd.c_str());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    int rc = SSL_CTX_set_cipher_list(ctx, TOLM_TLS_CIPHER_LIST);
    if (rc != 1) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_set_cipher_list error, rc:%d, allowedCiphers:%s", rc, TOLM_TLS_CIPHER_LIST);
        ERR_clear_error();
        return -1;
    }
    if (!m_root_cert_path.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, m_root_cert_path.c_str(), nullptr) != 1) {
            TOLM_LOG_ERROR(m_log_tag, "http client SSL_CTX_load_verify_locations error, file:%s",
                           m_root_cert_path.c_str());
            ERR_clear_error();
            return -1;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        // Just a warning, because peer verification is still switched on below: without usable
        // roots the handshakes fail, they do not pass unverified.
        TOLM_LOG_WARN(m_log_tag, "http client SSL_CTX_set_default_verify_paths error");
        ERR_clear_error();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // TLS without a client certificate of our own (set_force_tls).
    if (cert_path.empty() && key_path.empty()) return 0;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_use_certificate_file error\n");
        ERR_clear_error();
        return -2;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_use_PrivateKey_file error\n");
        ERR_clear_error();
        return -3;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_check_private_key error\n");
        ERR_clear_error();
        return -4;
    }
    return 0;
}

// Refuses a client that is running or was stopped. A nonzero result does not prove that the client
// is down: after a TLS failure the thread runs all the same and the TLS code is returned.
int HttpClient::init(const std::string &cert_path, const std::string &key_path, const std::string &key_passwd)
{
    if (m_started || m_stop.load()) return -1;
    int tls_ret = 0;
    // TLS is chosen by a complete certificate and key pair or by m_force_tls. With just one of the
    // two paths and no force the client speaks plain HTTP; with force the empty path makes
    // make_ssl_ctx() fail.
    if ((!cert_path.empty() && !key_path.empty()) || m_force_tls) {
        m_key_passwd = key_passwd;
        tls_ret = make_ssl_ctx(cert_path, key_path);
        if (tls_ret != 0) {
            // The client still runs, so that every request gets its failure
            // answer at once; it never falls back to plain HTTP.
            SSL_CTX_free(m_ssl_ctx);
            m_ssl_ctx = nullptr;
            m_tls_broken = true;
            TOLM_LOG_ERROR(m_log_tag, "http client TLS settings refused (%d), every request will fail", tls_ret);
        }
    }
    m_engine = new (std::nothrow) EpollEngine(m_log_tag);
    if (!m_engine || m_engine->epoll_engine_create(HTTP_CLIENT_ENGINE_CAPACITY) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "http client epoll create error");
        delete m_engine;
        m_engine = nullptr;
        return -1;
    }
    // The pipe exists before the thread that waits on it.  Both ends are
    // non-blocking: a full pipe already means "wake up".
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "http client pipe error, errno:%d", errno);
        m_pipe[0] = m_pipe[1] = -1;
        return -1;
    }
    if (m_engine->epoll_add_conn(this) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "http client epoll add pipe error");
        return -1;
    }
    m_now = wall_now_ms();
    // Set before the thread exists, because client_run() clears the flag at its end; setting it
    // afterwards could overwrite that.
    m_running.store(true);
    if (!m_thread.create(&HttpClient::client_run, this)) {
        m_running.store(false);
        TOLM_LOG_ERROR(m_log_tag, "http client thread create error");
        return -1;
    }
    m_started = true;
    return tls_ret;
}

void *HttpClient::client_run(void *arg)
{
    HttpClient *c = static_cast<HttpClient *>(arg);
    // TLS writes go through plain write(): a peer that went away must not
    // raise SIGPIPE in this thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    c->client_loop();
    c->m_running.store(false);
    return nullptr;
}

// A request queued after take_new_msgs() is not delayed: its byte is already in the pipe and ends
// the coming wait at once. The clock is refreshed between wait and sweep, so that ages include the
// time slept.
void HttpClient::client_loop()
{
    TOLM_LOG_INFO(m_log_tag, "http client thread id:%lu", (unsigned long)TolmThread::get_tid());
    while (!m_stop.load()) {
        std::list<HttpClientMsg *> msgs;
        take_new_msgs(msgs);
        for (HttpClientMsg *m : msgs) do_req_connect(m);
        int ret = m_engine->epoll_wait_with_timeout(next_wait_ms());
        if (ret < 0) TOLM_LOG_ERROR(m_log_tag, "http client epoll wait error. ret %d", ret);
        m_now = wall_now_ms();
        sweep();
    }
}

int HttpClient::next_wait_ms() const
{
    // Wake up when the oldest unfinished request runs out of time, so that
    // its time-out answer is not late by a whole wait.
    uint64_t wait = HTTP_CLIENT_WAIT_MS;
    for (const auto &kv : m_req_map) {
        const HttpClientMsg *m = kv.second;
        if (m->m_req_state < HTTP_REQ_CONNECTING || m->m_req_state > HTTP_REQ_RECEIVING) continue;
        // The extra millisecond matches sweep(), which gives up when the age exceeds the limit.
        // With start 1000 and limit 5000 the request is due at 6001; at 5990 the wait is 11 ms. An
        // overdue request gives 1 ms.
        uint64_t due = m->m_start_ms + m_req_timeout_ms + 1;
        uint64_t left = due > m_now ? due - m_now : 1;
        if (left < wait) wait = left;
    }
    return (int)(wait > 0 ? wait : 1);
}

// Takes ownership of the request. On failure it queues an error answer and deletes the request, so
// the caller must not use the pointer afterwards; on success m_req_map holds it until sweep().
void HttpClient::do_req_connect(HttpClientMsg *msg)
{
    msg->m_client = this;
    msg->m_engine = nullptr;
    // Taken here, on the client thread after init, so that a request queued
    // before init cannot go out in clear.
    msg->m_ssl_ctx = m_ssl_ctx;
    msg->m_socket = new (std::nothrow) SslSocket();
    int rc = -1;
    if (m_tls_broken)
        TOLM_LOG_ERROR(msg->log_tag(), "http client has no usable TLS settings, request not sent, host:%s",
                       msg->m_host.c_str());
    else if (msg->m_socket && !msg->m_host.empty())
        rc = msg->m_socket->connect_unblock(msg->m_host.c_str(), msg->m_port, true);
    if (rc == 0 && m_engine->epoll_add_conn(msg) != 0) rc = -1;
    if (rc != 0) {
        msg->m_req_state = HTTP_REQ_CONNECT_FAILED;
        TOLM_LOG_ERROR(msg->log_tag(), "do_req_connect connect failed, host:%s, port:%u", msg->m_host.c_str(),
                       (unsigned)msg->m_port);
        queue_error_answer(msg, "request connect failed", HTTP_CLIENT_STATUS_CONNECT_FAILED);
        delete msg;
        return;
    }
    // Set after the registration succeeded, so that the destructor of a request that failed above
    // does not try to unregister it.
    msg->m_engine = m_engine;
    msg->m_req_state = HTTP_REQ_CONNECTING;
    int fd = msg->get_conn_fd();
    auto it = m_req_map.find(fd);
    if (it != m_req_map.end()) {
        TOLM_LOG_ERROR(m_log_tag, "[%d]m_req_map insert data error, fd:%d\n", m_log_tag, fd);
        HttpClientMsg *old = it->second;
        if (!old->m_answered) queue_error_answer(old, "request failed!", HTTP_CLIENT_STATUS_FAILED);
        delete old;
        m_req_map.erase(it);
        m_in_flight.fetch_sub(1);
    }
    // The descriptor can serve as the key because the request keeps its socket open until it is
    // deleted, and the kernel does not reuse an open number.
    m_req_map[fd] = msg;
    m_in_flight.fetch_add(1);
}

// Runs between waits, when the engine is not dispatching, so no event of the current batch can
// point to a request deleted here.
void HttpClient::sweep()
{
    for (auto it = m_req_map.begin(); it != m_req_map.end();) {
        HttpClientMsg *m = it->second;
        bool unfinished = m->m_req_state >= HTTP_REQ_CONNECTING && m->m_req_state <= HTTP_REQ_RECEIVING;
        if (unfinished) {
            // A start time later than m_now, as after the wall clock was set back, counts as age
            // 0. The unsigned difference would otherwise wrap to a huge age and end the request at
            // once.
            uint64_t age = m_now > m->m_start_ms ? m_now - m->m_start_ms : 0;
            if (age <= m_req_timeout_ms) {
                ++it;
                continue;
            }
            // The request is still registered here; its destructor takes it out of the engine and
            // closes the socket.
            queue_error_answer(m, "request timeout", HTTP_CLIENT_STATUS_TIMEOUT);
        } else if (m->m_req_state < HTTP_REQ_ANSWERED) {
            ++it;
            continue;
        }
        delete m;
        it = m_req_map.erase(it);
        m_in_flight.fetch_sub(1);
    }
}

void HttpClient::queue_real_answer(HttpClientMsg *msg)
{
    // Shared with queue_error_answer(): the flag keeps a request from being answered twice,
    // whichever outcome comes first.
    if (msg->m_answered) return;
    HttpClientResp *r = new (std::nothrow) HttpClientResp();
    if (!r) return;
    msg->m_answered = true;
    // The connection pointer is passed through with its id and link key; this client copies and
    // logs it but does not dereference it.
    r->m_conn = msg->m_conn;
    r->m_conn_id = msg->m_conn_id;
    r->m_link_key = msg->m_link_key;
    r->m_api_method = msg->m_api_method;
    r->m_extra = msg->m_extra;
    r->m_resp_status = msg->m_request ? msg->m_request->get_resp_status() : HTTP_CLIENT_STATUS_FAILED;
    int len = 0;
    const char *body = msg->m_request ? msg->m_request->get_resp_body(&len) : nullptr;
    // Copied by length, since the body belongs to m_request and goes away with the request at the
    // next sweep.
    if (body && len > 0) r->m_body.assign(body, (size_t)len);
    add_resp_msg(r);
}

void HttpClient::queue_error_answer(HttpClientMsg *msg, const char *reason, int status)
{
    if (msg->m_answered) return;
    HttpClientResp *r = new (std::nothrow) HttpClientResp();
    if (!r) return;
    msg->m_answered = true;
    // The payload is logged by its size only: request bodies carry play
    // URLs with their tokens.
    TOLM_LOG_INFO(msg->log_tag(), "[%d]deviceid:%s,,pmsg->conn_ptr:%p, protocol:%s, payload bytes:%zu, reason:%s.",
                  m_log_tag, msg->m_req_device_id.c_str(), (void *)msg->m_conn, msg->m_api_method.c_str(),
                  msg->m_body.size(), reason);
    r->m_conn = msg->m_conn;
    r->m_conn_id = msg->m_conn_id;
    r->m_link_key = msg->m_link_key;
    r->m_api_method = msg->m_api_method;
    r->m_extra = msg->m_extra;
    r->m_resp_status = status;
    // The original body is passed along just to recover its request id, so that the receiver can
    // match the error to its request.
    r->m_body = make_error_body(msg->m_api_method, msg->m_body, reason);
    add_resp_msg(r);
}

// Empties the pipe; the bytes mean nothing by themselves, as the requests are in m_new_msgs. Left
// unread they would fill the pipe in time, and a full pipe takes no further byte to raise an edge.
void HttpClient::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    if (handler != this || !(events & TOLM_EPOLL_READ) || m_pipe[0] < 0) return;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(m_pipe[0], buf, sizeof(buf));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

// Does nothing before init() has made the pipe; requests queued that early stay in m_new_msgs and
// are taken on the first loop pass.
void HttpClient::wake()
{
    if (m_pipe[1] < 0) return;
    ssize_t n;
    do {
        n = ::write(m_pipe[1], "w", 1);
    } while (n < 0 && errno == EINTR);
}

// Takes ownership in every case: after stop() the request is deleted without an answer. The stop
// flag is tested under the lock under which stop() sets it, so no request enters the queue once
// stop() has released the lock.
void HttpClient::add_new_msg(HttpClientMsg *msg)
{
    if (!msg) return;
    TolmAutoLock lock(m_lock);
    if (m_stop.load()) {
        delete msg;
        return;
    }
    msg->m_client = this;
    m_new_msgs.push_back(msg);
    wake();
}

// Moves the waiting answers behind whatever the caller's list holds, oldest first. The caller then
// owns them and has to delete them.
void HttpClient::get_resp_msgs(std::list<HttpClientResp *> &out)
{
    TolmAutoLock lock(m_lock);
    out.splice(out.end(), m_resps);
}

// Holds the lock just for the move, so connecting the requests afterwards does not block threads
// that add more.
void HttpClient::take_new_msgs(std::list<HttpClientMsg *> &out)
{
    TolmAutoLock lock(m_lock);
    out.splice(out.end(), m_new_msgs);
}

// Queues without notifying anyone, so the receiving side has to call get_resp_msgs() regularly.
void HttpClient::add_resp_msg(HttpClientResp *resp)
{
    if (!resp) return;
    TolmAutoLock lock(m_lock);
    m_resps.push_back(resp);
}

// Ends the client for good, since m_stop is not reset. Requests still queued or running get no
// answer and are deleted by the destructor.
void HttpClient::stop()
{
    {
        TolmAutoLock lock(m_lock);
        m_stop.store(true);
        wake();
    }
    // Outside the lock on purpose: the client thread takes the same lock for its lists, so holding
    // it while waiting for the thread could block both. A second call skips this part.
    if (m_started) {
        m_thread.release();
        m_started = false;
    }
}

// Counts just the requests the client thread has not taken yet; those under way are counted in
// m_in_flight.
size_t HttpClient::pending_msg_count()
{
    TolmAutoLock lock(m_lock);
    return m_new_msgs.size();
}
