// A connection that can speak TLS as a server on an accepted socket.  The
// HTTP API connection derives from it: with a certificate, its key and the
// key's pass phrase configured (set_certificate) the connection runs a TLS
// server session; without them it is a plain TolmConnection.
//
// The TLS context and session are made per connection at the first readable
// event (a client that connects and sends nothing costs no TLS state) and
// freed when the connection closes.  Outgoing messages are gathered into a
// 102400-byte buffer (made at the first TLS write, freed at the close) so
// that many small pieces become few TLS records;
// larger messages are written directly, and a partly written one keeps its
// place at the front of the send queue with its consumed count advanced, so
// the rest goes out before any later message once the socket is writable.
//
// Thread ownership: used only by the thread that owns the connection (for
// the HTTP API the server thread, otherwise its worker); reads go to that
// thread's shared read area, as in the base class.
#pragma once

#include <cstdint>
#include <string>

#include "net/tolm_connection.h"

struct ssl_ctx_st;
struct ssl_st;

constexpr int TOLM_TLS_SEND_BUF_SIZE = 102400;

class TolmTlsConnection : public TolmConnection {
public:
    // Counts toward data usage; TLS stays off until set_certificate.
    TolmTlsConnection(int fd, int log_handle, int conn_type, TolmServer *server);
    ~TolmTlsConnection() override;

    // Base dispatch, plus write readiness while the server thread owns the
    // connection (the base class watches it only on workers).
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    void conn_close() override;
    int on_read() override;
    int do_real_send() override;
    // Closes the connection.
    virtual void on_error();

    // Switches TLS on when all three are given; otherwise logs a warning and
    // the connection serves plain TCP.
    void set_certificate(const std::string &cert_path, const std::string &key_path, const std::string &key_passwd);

    // 0 (done or in progress) or negative: -1 context, cipher list, refused
    // or failed handshake; -2 certificate, -3 key, -4 key and certificate
    // differ, -5 no session.
    int handle_tls_handshark();
    // Bytes written (0 when the socket would block), or -1.
    int tls_real_send(const char *bytes, int len);
    // "%s ret:%d, SSL_get_error:%d, errno:%d, strerr:%s" with the first
    // queued OpenSSL error.
    void SSLError(const char *text, int ret, int ssl_error);

    bool tls_enabled() const { return m_tls_enabled; }
    bool handshake_done() const { return m_handshake_done; }
    bool has_tls_context() const { return m_ssl_ctx != nullptr; }
    int get_buffered_bytes() const { return m_send_buf_len; }
    bool has_send_buffer() const { return m_send_buf != nullptr; }

protected:
    ssl_ctx_st *m_ssl_ctx = nullptr;   // owned, made at the first read
    ssl_st *m_ssl = nullptr;           // owned
    bool m_handshake_done = false;
    char *m_send_buf = nullptr;        // owned, TOLM_TLS_SEND_BUF_SIZE bytes once TLS writes
    int m_send_buf_cap = 0;
    int m_send_buf_len = 0;            // bytes in m_send_buf not yet written
    char *m_key_passwd = nullptr;      // owned copy, zeroed before it is freed
    int m_key_passwd_len = 0;
    std::string m_cert_path;
    std::string m_key_path;
    bool m_tls_enabled = false;

private:
    // 1 all written, 0 some bytes still wait, -1 failed.
    int flush_send_buf();
    void wait_for_writable();
    // The server thread does not watch write readiness for its
    // connections; one that must wait for it registers itself here.
    void watch_write_on_server();
    bool m_ssl_failed = false;  // a fatal TLS error: no orderly shutdown
};
