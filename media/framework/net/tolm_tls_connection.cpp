/*
 * Runs the server side of a TLS session on a non-blocking socket and falls back to the base class
 * while TLS is off. Readable events reach on_read, which builds the session, decrypts into the
 * shared read area and passes the bytes to parse_message; the handshake has to finish there before
 * do_real_send writes anything. Outgoing messages move from m_send_queue through m_send_buf to
 * SSL_write, and a blocked write arms write readiness so that a later pass resumes at the same
 * byte. Failures end in conn_close, which frees the session, the context and the buffer and may
 * run repeatedly.
 */
#include "net/tolm_tls_connection.h"

#include <errno.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "net/epoll_engine.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "httpc/https_client.h"
#include "securec.h"
#include "tolm/ostnet_message.h"

TolmTlsConnection::TolmTlsConnection(int fd, int log_handle, int conn_type, TolmServer *server)
    : TolmConnection(fd, log_handle, conn_type, server, true)
{
    // The gathering buffer is made at the first TLS write: a connection
    // that never speaks TLS, or never gets that far, costs none of it.
}

TolmTlsConnection::~TolmTlsConnection()
{
    // Named explicitly because the base destructor can no longer reach this override. It has to
    // precede the wiping below: the context holds a bare pointer to m_key_passwd as its callback
    // data.
    TolmTlsConnection::conn_close();
    delete[] m_send_buf;
    m_send_buf = nullptr;
    if (m_key_passwd) {
        memset_s(m_key_passwd, (size_t)m_key_passwd_len + 1, 0, (size_t)m_key_passwd_len + 1);
        delete[] m_key_passwd;
        m_key_passwd = nullptr;
    }
    TOLM_LOG_INFO(m_log_handle, "TolmTlsConnection destruction success:%p", (void *)this);
}

void TolmTlsConnection::set_certificate(const std::string &cert_path, const std::string &key_path,
                                        const std::string &key_passwd)
{
    if (cert_path.empty() || key_path.empty() || key_passwd.empty()) {
        TOLM_LOG_WARN(m_log_handle, "set certificate error, not enable ssl");
        m_tls_enabled = false;
        return;
    }
    // The copy is made before anything is replaced, so a failed allocation leaves the earlier
    // paths and pass phrase intact and only turns TLS off.
    char *copy = new (std::nothrow) char[key_passwd.size() + 1];
    if (!copy) {
        TOLM_LOG_ERROR(m_log_handle, "set certificate error, no memory for the pass phrase");
        m_tls_enabled = false;
        return;
    }
    memcpy_s(copy, key_passwd.size() + 1, key_passwd.c_str(), key_passwd.size() + 1);
    if (m_key_passwd) {
        memset_s(m_key_passwd, (size_t)m_key_passwd_len + 1, 0, (size_t)m_key_passwd_len + 1);
        delete[] m_key_passwd;
    }
    m_key_passwd = copy;
    m_key_passwd_len = (int)key_passwd.size();
    // The files are not opened here. handle_tls_handshark loads them at the first readable event,
    // so a wrong path or pass phrase shows up only then, as a negative result that closes the
    // connection.
    m_cert_path = cert_path;
    m_key_path = key_path;
    m_tls_enabled = true;
}

void TolmTlsConnection::SSLError(const char *text, int ret, int ssl_error)
{
    // Taken first, since the calls below may change errno.
    int err = errno;
    char buf[1024];
    buf[0] = '\0';
    unsigned long e = ERR_peek_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
    TOLM_LOG_ERROR(m_log_handle, "%s ret:%d, SSL_get_error:%d, errno:%d, strerr:%s", text ? text : "", ret, ssl_error,
                   err, buf);
    // OpenSSL's error queue belongs to the thread, not to the session. An entry left behind would
    // mislead the next SSL_get_error, even one for another connection.
    ERR_clear_error();
}

// Builds the context and session once and makes the first SSL_accept. On a negative result the
// half-built state stays in the members, and on_read frees it through conn_close.
int TolmTlsConnection::handle_tls_handshark()
{
    if (!m_ssl_ctx) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) {
            TOLM_LOG_ERROR(m_log_handle, "TolmListenerTls listen SSL_CTX_new error");
            return -1;
        }
        m_ssl_ctx = ctx;
        // OpenSSL's default callback reads the pass phrase from this pointer when the key file is
        // loaded; the string is not copied here, so it must be set before that load.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, (void *)(m_key_passwd ? m_key_passwd : ""));
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        // This list governs TLS 1.2 and below; OpenSSL configures TLS 1.3 suites through a
        // separate call.
        int rc = SSL_CTX_set_cipher_list(ctx, TOLM_TLS_CIPHER_LIST);
        if (rc != 1) {
            TOLM_LOG_ERROR(m_log_handle, "SSL_CTX_set_cipher_list error, rc:%d, allowedCiphers:%s", rc,
                           TOLM_TLS_CIPHER_LIST);
            ERR_clear_error();
            return -1;
        }
        if (!m_cert_path.empty() && !m_key_path.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx, m_cert_path.c_str()) != 1) {
                TOLM_LOG_ERROR(m_log_handle, "SSL_CTX_use_certificate_file error\n");
                ERR_clear_error();
                return -2;
            }
            if (SSL_CTX_use_PrivateKey_file(ctx, m_key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
                TOLM_LOG_ERROR(m_log_handle, "SSL_CTX_use_PrivateKey_file error\n");
                ERR_clear_error();
                return -3;
            }
            if (SSL_CTX_check_private_key(ctx) != 1) {
                TOLM_LOG_ERROR(m_log_handle, "SSL_CTX_check_private_key error\n");
                ERR_clear_error();
                return -4;
            }
        }
    }
    // on_read returns before calling this when the socket is closed, so a negative descriptor here
    // means a broken precondition and ends the process.
    if (m_fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "handle_tls_handshark: m_fd closed");
        abort();
    }
    // SSL_accept is not called again for an existing session: it has already put the session in
    // server state, and SSL_read carries an unfinished handshake forward.
    if (m_ssl) return 0;
    m_ssl = SSL_new(m_ssl_ctx);
    if (!m_ssl) {
        TOLM_LOG_ERROR(m_log_handle, "SSL_new error\n");
        return -5;
    }
    // Partial writes let SSL_write report progress record by record. The moving buffer is needed
    // because a retry may pass the same bytes from another address, after flush_send_buf shifts
    // them or a message's remainder is copied into m_send_buf.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_fd(m_ssl, m_fd) != 1) {
        TOLM_LOG_ERROR(m_log_handle, "SSL_new error\n");
        return -5;
    }
    ScopedSigpipeBlock nosigpipe;
    // SSL_get_error also looks at the thread's error queue, so the queue must be empty before each
    // TLS call whose result is examined.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_accept(m_ssl);
    if (rc == 1) {
        m_handshake_done = true;
        return 0;
    }
    int err = SSL_get_error(m_ssl, rc);
    if (rc == 0) {
        m_ssl_failed = true;
        TOLM_LOG_ERROR(m_log_handle,
                       "The TLS/SSL handshake was not successful but was shut down controlled and by the "
                       "specifications of the TLS/SSL protocol, err:%d",
                       err);
        ERR_clear_error();
        return -1;
    }
    // The handshake needs more network traffic. That counts as success here, with m_handshake_done
    // still false.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    m_ssl_failed = true;
    SSLError("Unblock I/O SSL_accept error", rc, err);
    return -1;
}

int TolmTlsConnection::on_read()
{
    // Held for the whole read: a worker that receives this connection takes the same lock before
    // starting it, and so waits until this thread has finished.
    TolmAutoLock lock(m_lock);
    if (!m_tls_enabled) return TolmConnection::on_read();
    if (m_fd < 0) return -1;
    if (!m_handshake_done && handle_tls_handshark() < 0) {
        conn_close();
        return -1;
    }
    for (;;) {
        // Checked on each round, because parse_message in the previous round may have closed the
        // connection.
        if (m_fd < 0 || !m_ssl) return -1;
        int size = 0;
        char *buf = get_comm_read_buf(&size);
        if (!buf || size <= 0) return -1;
        // Drain the session: one TLS read returns at most one record, and
        // bytes the library already holds raise no further event.
        int got = 0;
        bool failed = false;
        int last = 0;
        int last_errno = 0;
        while (got < size) {
            ERR_clear_error();
            errno = 0;
            int n = SSL_read(m_ssl, buf + got, size - got);
            if (n > 0) {
                got += n;
                continue;
            }
            int err = SSL_get_error(m_ssl, n);
            last = n;
            last_errno = errno;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            if (err == SSL_ERROR_SYSCALL && errno == EINTR && got == 0) continue;
            // The peer closed, either with a TLS close alert or by ending the TCP stream. This is
            // not marked as a fatal TLS error, so conn_close may still send its own close alert.
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && n == 0 && ERR_peek_error() == 0)) {
                TOLM_LOG_WARN(m_log_handle, "SSL_read return 0, checck socket errno:%d\n", last_errno);
            } else {
                m_ssl_failed = true;
                SSLError("SSL_read error", n, err);
            }
            failed = true;
            break;
        }
        // A handshake that needed several events completes inside SSL_read, and this line then
        // lets do_real_send start, even if no application data came.
        if (!m_handshake_done && SSL_is_init_finished(m_ssl)) m_handshake_done = true;
        // Data is handled before the failure. If 300 bytes arrive and the next SSL_read reports
        // the close, those 300 are parsed first and the connection is closed afterwards.
        if (got > 0) {
            m_recv_bytes += (uint64_t)got;
            bool handed = m_handed_over;
            int ret = parse_message(buf, got);
            if (ret < 0) {
                TOLM_LOG_ERROR(m_log_handle, "tolm connection on read parse message, close, fd:%d, ", m_fd);
                conn_close();
                return -1;
            }
            // A changed flag means parse_message gave the connection to another owner, so nothing
            // more is done with it here.
            if (m_handed_over != handed) return TOLM_READ_HANDED_OVER;
            m_last_recv_ms = get_current_ms();
        }
        if (failed) {
            TOLM_LOG_ERROR(m_log_handle, "tolm tls connection on read error, close, fd:%d, ret:%d, errno:%d, ", m_fd,
                           last, last_errno);
            conn_close();
            return -1;
        }
        // A short fill means the session had no more to give. An exactly full buffer proves
        // nothing, so the loop reads again rather than wait for an event that may not come.
        if (got < size) return 0;
    }
}

// Writes until done or blocked, so a result between 0 and len is normal and the caller must keep
// the rest. An error gives -1 even if earlier rounds wrote bytes, which m_sent_bytes already
// includes.
int TolmTlsConnection::tls_real_send(const char *bytes, int len)
{
    if (!m_ssl || !bytes || len < 0) return -1;
    ScopedSigpipeBlock nosigpipe;
    int total = 0;
    while (total < len) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(m_ssl, bytes + total, len - total);
        if (n > 0) {
            total += n;
            m_sent_bytes += (uint64_t)n;
            if (m_worker) m_worker->add_sent_bytes((uint64_t)n);
            continue;
        }
        int err = SSL_get_error(m_ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        if (err == SSL_ERROR_SYSCALL && errno == EINTR && total == 0) continue;
        m_ssl_failed = true;
        SSLError("SSL_write error", n, err);
        return -1;
    }
    if (total > 0) m_last_send_ms = get_current_ms();
    return total;
}

int TolmTlsConnection::flush_send_buf()
{
    if (m_send_buf_len <= 0) return 1;
    int n = tls_real_send(m_send_buf, m_send_buf_len);
    if (n < 0) return -1;
    if (n == m_send_buf_len) {
        m_send_buf_len = 0;
        return 1;
    }
    if (n > 0) {
        // With 1000 bytes buffered and 400 written, the other 600 move to the front and 0 is
        // returned. The next attempt then starts with exactly the bytes OpenSSL expects to see
        // again.
        memmove(m_send_buf, m_send_buf + n, (size_t)(m_send_buf_len - n));
        m_send_buf_len -= n;
    }
    return 0;
}

void TolmTlsConnection::watch_write_on_server()
{
    // A connection with a worker is left to that worker's own monitoring.
    if (m_worker || !m_server || m_fd < 0) return;
    EpollEngine *e = m_server->get_engine();
    if (e) e->epoll_monitor_write(this);
}

void TolmTlsConnection::wait_for_writable()
{
    m_sending = true;
    m_writable = false;
    // Without a worker the base only notes the wish (applied by a worker
    // after a hand-over); on the server thread the connection watches for
    // itself.
    monitor_writeable();
    watch_write_on_server();
}

int TolmTlsConnection::do_real_send()
{
    if (m_fd < 0) return -1;
    if (!m_tls_enabled) {
        int ret = TolmConnection::do_real_send();
        // The base send may have closed the socket or met a full one; only an open, blocked
        // connection without a worker needs watching here.
        if (m_fd >= 0 && !m_worker && !m_writable && m_need_monitor_write) watch_write_on_server();
        return ret;
    }
    // Nothing can be written before the handshake; the queue waits.
    if (!m_ssl || !m_handshake_done) return 0;
    if (!m_send_buf) {
        // Without it every message is written directly.
        m_send_buf = new (std::nothrow) char[TOLM_TLS_SEND_BUF_SIZE];
        // If the allocation failed the capacity is 0, so any message with data takes the direct
        // path below, and the next call tries the allocation again.
        m_send_buf_cap = m_send_buf ? TOLM_TLS_SEND_BUF_SIZE : 0;
        m_send_buf_len = 0;
    }
    // These bytes are older than anything in the queue, so they must leave first to keep the
    // stream in order.
    int f = flush_send_buf();
    if (f < 0) goto failed;
    if (f == 0) {
        wait_for_writable();
        return 0;
    }
    while (!m_send_queue.empty()) {
        OstnetSharedPtrMessage *msg = m_send_queue.front();
        int len = msg->data_len() > 0 ? msg->data_len() : 0;
        // With 102000 bytes gathered, a 500-byte message would make 102500, over the 102400 limit.
        // The buffer is flushed, and the next round finds it empty and copies the message.
        if (m_send_buf_len + len <= m_send_buf_cap) {
            if (len > 0 && memcpy_s(m_send_buf + m_send_buf_len, (size_t)(m_send_buf_cap - m_send_buf_len),
                                    msg->data(), (size_t)len) != EOK)
                goto failed;
            m_send_buf_len += len;
            // Once copied, the message is finished and freed; its bytes now live only in
            // m_send_buf. Empty messages are dropped the same way without a copy.
            m_send_queue.pop_front();
            delete msg;
            // The last message triggers a flush, so gathered bytes do not sit waiting for more
            // traffic.
            if (m_send_queue.empty()) {
                f = flush_send_buf();
                if (f < 0) goto failed;
                if (f == 0) {
                    wait_for_writable();
                    return 0;
                }
            }
            continue;
        }
        if (m_send_buf_len > 0) {
            f = flush_send_buf();
            if (f < 0) goto failed;
            if (f == 0) {
                wait_for_writable();
                return 0;
            }
            continue;
        }
        // Alone and larger than the buffer: written directly, no copy.
        int n = tls_real_send(msg->data(), len);
        if (n < 0) goto failed;
        if (n == len) {
            m_send_queue.pop_front();
            delete msg;
            continue;
        }
        // If 200000 of 250000 bytes went out, the message stays at the front with 50000 left. That
        // remainder fits the buffer, so the next pass gathers it ahead of later messages.
        msg->set_consumed(msg->get_consumed() + n);
        wait_for_writable();
        return 0;
    }
    // Reached only with both the queue and m_send_buf empty; the blocked paths return earlier and
    // leave m_sending true.
    m_sending = false;
    return 0;

failed:
    TOLM_LOG_ERROR(m_log_handle, "tls send message data failed, fd:%d, conn close", m_fd);
    conn_close();
    return -1;
}

void TolmTlsConnection::on_error()
{
    TOLM_LOG_ERROR(m_log_handle, "tolm tls connection on error, fd:%d", m_fd);
    conn_close();
}

void TolmTlsConnection::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    if (handler != this) {
        TOLM_LOG_ERROR(m_log_handle, "tolm connection event for another handler, fd:%d", m_fd);
        return;
    }
    if (events & TOLM_EPOLL_READ) {
        bool handed = m_handed_over;
        // After a hand-over the worker may already be running or disposing of this connection, so
        // the remaining events are left alone.
        if (on_read() == TOLM_READ_HANDED_OVER) return;
        if (m_handed_over != handed) return;
        // Sends replies produced by the read at once, along with anything that was queued until
        // the handshake finished. Connections handed over earlier are served by their worker's
        // send pass instead.
        if (m_fd >= 0 && !handed) send_timer();
    }
    if ((events & TOLM_EPOLL_WRITE) && m_fd >= 0) {
        if (m_worker) {
            on_write();
        } else if (!m_writable) {
            // Server thread: stop watching, then write what waits right away
            // (no send pass runs here).
            EpollEngine *e = m_server ? m_server->get_engine() : nullptr;
            if (e) e->epoll_unmonitor_write(this);
            m_need_monitor_write = false;
            m_writable = true;
            send_timer();
        }
    }
    if ((events & TOLM_EPOLL_ERROR) && m_fd >= 0) on_error();
}

void TolmTlsConnection::conn_close()
{
    // Kept for the closing log line, since the members are reset on the way; a repeated close
    // finds all three empty and logs nothing.
    int fd = m_fd;
    void *ssl = m_ssl;
    void *ctx = m_ssl_ctx;
    if (m_ssl) {
        // OpenSSL does not allow SSL_shutdown after a fatal error or during a handshake. It must
        // run before clear_fd, while the socket can still carry the close alert; it is called
        // once, without waiting for the peer's answer.
        if (!m_ssl_failed && SSL_is_init_finished(m_ssl) && m_fd >= 0) {
            ScopedSigpipeBlock nosigpipe;
            ERR_clear_error();
            int rc = SSL_shutdown(m_ssl);
            if (rc < 0) {
                int err = SSL_get_error(m_ssl, rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) SSLError("SSL_shutdown error", rc, err);
            }
        }
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ssl_ctx) {
        SSL_CTX_free(m_ssl_ctx);
        m_ssl_ctx = nullptr;
    }
    ERR_clear_error();
    // Gathered bytes not yet written are dropped; their messages were already freed, so they
    // cannot be sent again.
    m_send_buf_len = 0;
    delete[] m_send_buf;
    m_send_buf = nullptr;
    m_send_buf_cap = 0;
    if (m_fd >= 0) clear_fd();
    if (fd >= 0 || ssl || ctx)
        TOLM_LOG_INFO(m_log_handle, "TolmTlsConnection conn_close fd:%d, m_ssl:%p, m_ssl_ctx:%p", fd, ssl, ctx);
}
