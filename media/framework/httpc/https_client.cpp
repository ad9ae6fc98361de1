/*
 * Sends HTTP/1.1 requests over plain TCP or TLS and gathers each response. HttpRequest cuts up the
 * URL, builds the head in a fixed buffer and feeds received bytes to the HTTP parser. HttpsClient
 * picks a connection type by the scheme, connects on its first request, sends head and body
 * together, then alternates receiving and parsing until the request reports completion.
 * Certificate paths, pass phrase and time-outs are handed over when the connection is created, so
 * they must be set before the first http_do_request. A received count of 0 means end of stream
 * only when peer_closed() is also true.
 */
#include "httpc/https_client.h"

#include <atomic>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/tolm_log.h"
#include "net/http_parser.h"
#include "securec.h"

namespace {

// Counts on the monotonic clock, so a change of the wall clock cannot stretch or shorten a
// deadline. 2 s and 500000000 ns give 2500.
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// True when the text holds no byte below 0x20 (line breaks included), no
// DEL and, when asked, no blank.
bool is_clean_text(const char *s, size_t len, bool allow_blank)
{
    for (size_t i = 0; i < len; i++) {
        // The cast matters where char is signed: a byte of 0x80 or more, as in UTF-8 text, would
        // be negative, fall below 0x20 and be refused as a control character.
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7f) {
            if (c == '\t' && allow_blank) continue;
            return false;
        }
        if (c == ' ' && !allow_blank) return false;
    }
    return true;
}

// Copies a setting of at most cap-1 characters; false when it does not fit.
bool copy_setting(char *dst, size_t cap, const char *src, int len)
{
    // `len` is only an upper bound, as the copy stops at an earlier zero byte. With cap 8, "abc"
    // passed with len 20 copies 3 characters, while a text of 8 is refused because the closing
    // zero needs the last byte. A null or empty text succeeds and clears the setting, so empty
    // means "not set"; one that is too long leaves dst as it was.
    if (len < 0) return false;
    if (len == 0 || !src) {
        dst[0] = '\0';
        return true;
    }
    size_t n = strnlen(src, (size_t)len);
    if (n >= cap) return false;
    if (memcpy_s(dst, cap, src, n) != EOK) return false;
    dst[n] = '\0';
    return true;
}

}  // namespace

// In OpenSSL's cipher-string syntax "!" bars a cipher for good, "-" takes it out of the list built
// so far, and "@STRENGTH" sorts what is left by key length, so the order of the items matters.
// Such a string governs TLS 1.2 and below; TLS 1.3 suites are configured separately.
const char *const TOLM_TLS_CIPHER_LIST =
    "HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!3DES:!CAMELLIA:!ARIAGCM:!SHA:!RSA:-AES128-SHA256:-ECDHE-RSA-"
    "AES128-SHA256:-AES256-SHA256:-ECDHE-RSA-AES256-SHA384:@STRENGTH";

// ---- SIGPIPE guard ----

ScopedSigpipeBlock::ScopedSigpipeBlock()
{
    // Notes whether a SIGPIPE was already pending before blocking the signal, so that the
    // destructor swallows only one raised inside the scope and leaves an older one to whoever is
    // waiting for it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    m_blocked = pthread_sigmask(SIG_BLOCK, &set, &m_old) == 0;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock()
{
    if (!m_blocked) return;
    if (!m_was_pending) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        struct timespec zero = {0, 0};
        // With a zero time-out this only polls: it takes a pending SIGPIPE, or returns -1 when
        // there is none. It has to run before the old mask comes back, since a signal still
        // pending would be delivered at that moment and by default end the process.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

// Gives OpenSSL the name that the peer's certificate must carry, so that the handshake itself
// checks it; call it before SSL_connect. An IPv4 literal is matched against the certificate's IP
// addresses and gets no SNI, which carries DNS names only; a host name sets both the check and
// SNI. An empty host is refused because with no name set any certificate with a trusted chain
// would pass.
int tolm_ssl_set_peer_name(SSL *ssl, const char *host)
{
    if (!ssl || !host || host[0] == '\0') return -1;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        return (param && X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1) ? 0 : -1;
    }
    // A wildcard must be the whole label: "*.domain" still matches, "f*.domain" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host) != 1) return -1;
    SSL_set_tlsext_host_name(ssl, host);
    return 0;
}

// ---- SslSocket ----

SslSocket::~SslSocket() { close_socket(); }

void SslSocket::close_socket()
{
    // Resetting the descriptor to -1 makes a repeated call harmless. Without it a second close
    // could hit a number that another thread has been given in the meantime.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int SslSocket::set_addr(const char *host, uint16_t port, struct sockaddr_in *addr)
{
    if (!host || !addr || host[0] == '\0') return -1;
    memset_s(addr, sizeof(*addr), 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    // A literal IPv4 address is settled here with no lookup. Anything else goes to the resolver,
    // which blocks for as long as it needs, and the first IPv4 result is taken.
    if (inet_pton(AF_INET, host, &addr->sin_addr) == 1) return 0;
    struct addrinfo hints;
    memset_s(&hints, sizeof(hints), 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    int ret = -1;
    for (struct addrinfo *p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
            addr->sin_addr = ((struct sockaddr_in *)p->ai_addr)->sin_addr;
            ret = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return ret;
}

int SslSocket::set_socket_noblock(bool nonblock)
{
    if (m_fd < 0) return -1;
    int flags = fcntl(m_fd, F_GETFL, 0);
    if (flags < 0) return -1;
    // Changes only O_NONBLOCK and writes the other status flags back as they were read.
    flags = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(m_fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int SslSocket::connect(const char *host, uint16_t port, int timeout_ms)
{
    // Result codes: -1 no socket or no address, -6 refused at once, -5 time-out or poll failure,
    // -2 the socket error could not be read, -3 the connect failed (errno says why), -4 the socket
    // never became writable. Only a result of 0 leaves the descriptor open.
    close_socket();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return -1;
    set_socket_noblock(true);
    struct sockaddr_in sa;
    if (set_addr(host, port, &sa) != 0) {
        TOLM_LOG_ERROR(0, "connect serverip(%s) :port(%u) failed , error:%d\n", host ? host : "", (unsigned)port, -1);
        close_socket();
        return -1;
    }
    int rc;
    do {
        rc = ::connect(m_fd, (struct sockaddr *)&sa, sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        TOLM_LOG_ERROR(0, "connect serverip(%s) :port(%u) failed , error:%d\n", host, (unsigned)port, errno);
        close_socket();
        return -6;
    }
    if (rc != 0) {
        // Wait for the connect to finish; a time-out of 0 or less waits as
        // long as the kernel's own connect time-out.
        int64_t deadline = timeout_ms > 0 ? mono_ms() + timeout_ms : 0;
        struct pollfd p = {m_fd, POLLOUT, 0};
        int n;
        for (;;) {
            int wait = -1;
            if (timeout_ms > 0) {
                // The remaining time is worked out again on each round, so signals that interrupt
                // poll do not extend the wait: with 3000 ms and a signal after 1200 ms, the next
                // poll waits 1800 ms.
                int64_t left = deadline - mono_ms();
                wait = left > 0 ? (int)left : 0;
            }
            p.revents = 0;
            n = ::poll(&p, 1, wait);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n <= 0) {
            close_socket();
            return -5;
        }
        // A failed connect also wakes poll, so readiness alone proves nothing; SO_ERROR holds the
        // real outcome.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            close_socket();
            return -2;
        }
        if (err != 0) {
            errno = err;
            close_socket();
            return -3;
        }
        if (!(p.revents & POLLOUT)) {
            close_socket();
            return -4;
        }
    }
    // Back to blocking mode, because the send and receive time-outs set afterwards work only on
    // blocking calls.
    set_socket_noblock(false);
    return 0;
}

int SslSocket::connect_unblock(const char *host, uint16_t port, bool nonblock)
{
    close_socket();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return -1;
    struct sockaddr_in sa;
    if (set_addr(host, port, &sa) != 0) {
        close_socket();
        return -1;
    }
    if (nonblock) set_socket_noblock(true);
    int rc = ::connect(m_fd, (struct sockaddr *)&sa, sizeof(sa));
    // A result of 0 means connected or still under way. After a non-blocking call the caller must
    // wait until the socket is writable and then ask is_valid() for the outcome.
    if (rc == 0 || errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // Kept aside because closing the socket may overwrite errno, which is what the caller reads.
    int err = errno;
    close_socket();
    errno = err;
    return -1;
}

int SslSocket::set_socket_recv_send_timeout(int recv_ms, int send_ms)
{
    if (m_fd < 0) return -1;
    // A negative value becomes 0, which the kernel takes as no time-out at all. 2500 ms becomes 2
    // s and 500000 µs.
    if (recv_ms < 0) recv_ms = 0;
    if (send_ms < 0) send_ms = 0;
    struct timeval rtv = {recv_ms / 1000, (recv_ms % 1000) * 1000};
    struct timeval stv = {send_ms / 1000, (send_ms % 1000) * 1000};
    int a = setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
    int b = setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof(stv));
    return (a == 0 && b == 0) ? 0 : -1;
}

int SslSocket::is_valid()
{
    if (m_fd < 0) return -1;
    // Reading SO_ERROR also clears it, so a failure is reported by one call only; a second call
    // may answer 0 for the same broken socket.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -2;
    if (err != 0) {
        errno = err;
        return -3;
    }
    return 0;
}

int SslSocket::socket_send(const char *data, int len)
{
    if (m_fd < 0 || !data || len < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, so the plain TCP path needs
    // no ScopedSigpipeBlock.
    return (int)::send(m_fd, data, (size_t)len, MSG_NOSIGNAL);
}

int SslSocket::socket_recv(char *buf, int len)
{
    if (m_fd < 0 || !buf || len < 0) return -1;
    return (int)::recv(m_fd, buf, (size_t)len, 0);
}

// ---- HttpRequest ----

HttpRequest::HttpRequest(int log_tag, const char *method, const char *url) : m_log_tag(log_tag)
{
    // A constructor cannot return a failure, so validity is kept in m_valid, which only parse_url
    // sets, as its last step. An early return here skips that, and set_headers and
    // get_request_string then refuse to work. The bounded strnlen makes a result equal to the
    // buffer size mean "too long".
    size_t mlen = method ? strnlen(method, HTTP_REQ_METHOD_SIZE) : 0;
    size_t ulen = url ? strnlen(url, HTTP_REQ_URL_SIZE) : 0;
    if (mlen == 0 || mlen >= (size_t)HTTP_REQ_METHOD_SIZE || !is_clean_text(method, mlen, false)) {
        TOLM_LOG_ERROR(m_log_tag, "http request method is empty or longer than 7 characters");
        return;
    }
    memcpy_s(m_method, sizeof(m_method), method, mlen);
    m_method[mlen] = '\0';
    if (ulen == 0 || ulen >= (size_t)HTTP_REQ_URL_SIZE) {
        TOLM_LOG_ERROR(m_log_tag, "http request url is empty or longer than %d characters", HTTP_REQ_URL_SIZE - 1);
        return;
    }
    memcpy_s(m_url, sizeof(m_url), url, ulen);
    m_url[ulen] = '\0';
    parse_url();
}

HttpRequest::~HttpRequest()
{
    if (m_parser) http_parser_destroy(m_parser);
    m_parser = nullptr;
}

void HttpRequest::parse_url()
{
    int len = (int)strnlen(m_url, sizeof(m_url));
    // A line break in the URL would end the request line early and let the rest of the text pass
    // as headers, and a blank would split the line's fields.
    if (!is_clean_text(m_url, (size_t)len, false)) {
        TOLM_LOG_ERROR(m_log_tag, "http request url holds blanks or control characters");
        return;
    }
    char *sep = strstr(m_url, "://");
    if (!sep) return;
    int scheme_end = (int)(sep - m_url);
    int host_start = scheme_end + 3;
    int s = host_start;
    while (s < len && m_url[s] != '/') s++;
    int c = -1;
    for (int i = host_start; i < len; i++) {
        if (m_url[i] == ':') {
            c = i;
            break;
        }
    }
    int host_end = s;
    if (c >= 0 && c < s) {
        host_end = c;
        int digits = s - (c + 1);
        long port = 0;
        // At most five digits keeps the sum below 100000, so it cannot overflow; the range test
        // after the loop then refuses 0 and 65536 to 99999.
        if (digits <= 0 || digits > 5) {
            TOLM_LOG_ERROR(m_log_tag, "http request url has a bad port");
            return;
        }
        for (int i = c + 1; i < s; i++) {
            if (m_url[i] < '0' || m_url[i] > '9') {
                TOLM_LOG_ERROR(m_log_tag, "http request url has a bad port");
                return;
            }
            port = port * 10 + (m_url[i] - '0');
        }
        if (port <= 0 || port > 65535) {
            TOLM_LOG_ERROR(m_log_tag, "http request url has a bad port");
            return;
        }
        m_port = (uint16_t)port;
    }
    if (host_end <= host_start) {
        TOLM_LOG_ERROR(m_log_tag, "http request url has no host");
        return;
    }
    // Cut the copy in place: scheme, host and path become texts of their own.
    m_url[scheme_end] = '\0';
    m_scheme = m_url;
    m_scheme_len = scheme_end;
    if (c < 0 || c >= s) {
        // The scheme was cut off with a zero just above, which is what lets strcmp see it alone.
        if (strcmp(m_scheme, "https") == 0) m_port = 443;
        else if (strcmp(m_scheme, "http") == 0) m_port = 80;
        else m_port = 0;
    }
    m_host = m_url + host_start;
    m_host_len = host_end - host_start;
    if (s < len) {
        m_path = m_url + s + 1;
        m_path_len = len - s - 1;
    } else {
        m_path = m_url + len;  // the terminating zero: empty
        m_path_len = 0;
    }
    // The zero goes over the ":" or "/" that ended the host, and the next line does the same to
    // the slash. Neither character is needed any more: the port is already a number, and the
    // request line below writes its own "/".
    m_url[host_end] = '\0';
    if (s < len) m_url[s] = '\0';
    int n = snprintf_s(m_head, sizeof(m_head), HTTP_REQ_HEAD_SIZE - 2, "%s %s%s HTTP/1.1\r\nHost: %s\r\n", m_method,
                       "/", m_path, m_host);
    // snprintf_s answers a negative value when the text does not fit. The request then stays
    // invalid, so a cut-off request line cannot be sent.
    if (n < 0) {
        m_head[0] = '\0';
        TOLM_LOG_ERROR(m_log_tag, "http request line longer than %d characters", HTTP_REQ_HEAD_SIZE - 2);
        return;
    }
    m_head_len = n;
    m_valid = true;
}

int HttpRequest::append_head(const char *text, int len)
{
    // The head holds at most 1023 characters before its closing empty line.
    if (len < 0 || m_head_len + len > HTTP_REQ_HEAD_SIZE - 2) return -1;
    if (memcpy_s(m_head + m_head_len, sizeof(m_head) - (size_t)m_head_len, text, (size_t)len) != EOK) return -1;
    m_head_len += len;
    m_head[m_head_len] = '\0';
    return 0;
}

int HttpRequest::set_headers(const char *name, const char *value)
{
    // Headers can be added only until get_request_string has closed the head; a later call fails
    // but does not spoil the request. A header refused for its content or size sets m_broken,
    // after which no head is handed out, so a request never goes out silently missing a header.
    if (!m_valid || m_head_closed) return -1;
    if (!name || !value) {
        m_broken = true;
        return -1;
    }
    size_t nlen = strlen(name);
    size_t vlen = strlen(value);
    // A colon in the name would move the border between name and value, and a line break in either
    // would start another header. Values may hold blanks and tabs, names may not.
    if (nlen == 0 || !is_clean_text(name, nlen, false) || strchr(name, ':') || !is_clean_text(value, vlen, true)) {
        TOLM_LOG_ERROR(m_log_tag, "http request header refused (empty name or control characters): %s",
                       is_clean_text(name, nlen, false) ? name : "?");
        m_broken = true;
        return -1;
    }
    // The 4 stands for ": " and the line break. With 1000 characters in the head, a name of 10 and
    // a value of 20 make 1034, above the limit of 1023, and are refused. Testing the sum first
    // means no half-written header stays in the buffer.
    if ((size_t)m_head_len + nlen + vlen + 4 > (size_t)(HTTP_REQ_HEAD_SIZE - 2)) {
        TOLM_LOG_ERROR(m_log_tag, "http request head would exceed %d characters with header %s, request refused",
                       HTTP_REQ_HEAD_SIZE - 2, name);
        m_broken = true;
        return -1;
    }
    if (append_head(name, (int)nlen) != 0 || append_head(": ", 2) != 0 || append_head(value, (int)vlen) != 0 ||
        append_head("\r\n", 2) != 0) {
        m_broken = true;
        return -1;
    }
    return 0;
}

const char *HttpRequest::get_request_string(int *len)
{
    if (len) *len = 0;
    if (!m_valid || m_broken) return nullptr;
    // Only the first call adds the empty line; later calls return the same text again.
    if (!m_head_closed) {
        // The room for the closing empty line is always kept free.
        m_head[m_head_len++] = '\r';
        m_head[m_head_len++] = '\n';
        m_head[m_head_len] = '\0';
        m_head_closed = true;
    }
    if (len) *len = m_head_len;
    return m_head;
}

int HttpRequest::process_resopnse(const char *data, int len)
{
    // Takes the response in pieces of any size: 0 asks for more, HTTP_RESP_COMPLETE ends it, -1 is
    // a failure. Once complete, further data is ignored, so a request object serves one response
    // only.
    if (m_complete) return HTTP_RESP_COMPLETE;
    if (len < 0 || (len > 0 && !data)) return -1;
    if (!m_parser) {
        m_parser = http_parser_create(HTTP_PARSER_RESPONSE, (uint32_t)m_log_tag);
        if (!m_parser) return -1;
        http_parser_set_log_id(m_parser, m_log_tag);
    }
    if (len == 0) return 0;
    size_t n = (size_t)len;
    int r = http_parser_input(m_parser, data, &n);
    if (r == HTTP_PARSER_MORE) return 0;
    if (r == HTTP_PARSER_DONE) {
        m_headers_complete = true;
        m_complete = true;
        return HTTP_RESP_COMPLETE;
    }
    if (r != HTTP_PARSER_BODY) {
        TOLM_LOG_ERROR(m_log_tag, "http parse input error, ret:%d\n", r);
        return -1;
    }
    m_headers_complete = true;
    int content_length = -1;
    // With a length announced, the end of the body is left to the parser, and this method waits
    // for HTTP_PARSER_DONE on a later call. A missing length or one of 0 goes on to the tests
    // below.
    if (http_get_header_by_name2(m_parser, "Content-Length", &content_length) == 0 && content_length > 0)
        return 0;
    // No length: the body runs to the end of the connection when the server
    // says it closes (or speaks HTTP/1.0); otherwise the head is the answer.
    char proto[17];
    int major = 0, minor = 0;
    bool http10 = http_get_version(m_parser, proto, &major, &minor) == 0 && major == 1 && minor == 0;
    // An HTTP/1.0 answer without a length waits for the peer to close. An HTTP/1.1 answer without
    // one on a connection that stays open is complete right here, with no body.
    if (http_get_connection(m_parser) == 1 || http10) {
        m_body_to_eof = true;
        return 0;
    }
    m_complete = true;
    return HTTP_RESP_COMPLETE;
}

int HttpRequest::process_resopnse_eof()
{
    if (m_complete) return HTTP_RESP_COMPLETE;
    // The end of the connection completes a response only when its body was said to run that far.
    // If 500 bytes were announced and the peer closed after 200, the answer is -1, so a truncated
    // body is not taken for a whole one.
    if (!m_parser || !m_body_to_eof) return -1;
    char none = 0;
    size_t n = 0;
    // An input of zero bytes tells the parser that the stream has ended.
    int r = http_parser_input(m_parser, &none, &n);
    if (r != HTTP_PARSER_DONE) return -1;
    m_complete = true;
    return HTTP_RESP_COMPLETE;
}

int HttpRequest::get_resp_status() const
{
    if (!m_parser) return -1;
    return http_get_status_code(m_parser);
}

const char *HttpRequest::get_resp_header_by_key(const char *name, int *len) const
{
    if (len) *len = 0;
    if (!m_parser || !name || !m_headers_complete) return nullptr;
    const char *v = http_get_header_by_name(m_parser, name);
    if (v && len) *len = (int)strlen(v);
    return v;
}

const char *HttpRequest::get_resp_body(int *len) const
{
    if (len) *len = 0;
    // Only a complete response has a body: before that the announced length
    // is more than the bytes at hand.
    if (!m_parser || !m_complete) return nullptr;
    int64_t n = http_get_content_length(m_parser);
    // An empty body also gives null, so null after a complete response is not an error in itself.
    // The upper limit is there because the length is handed out as an int.
    if (n <= 0 || n > INT32_MAX) return nullptr;
    const void *body = http_get_content(m_parser);
    if (!body) return nullptr;
    if (len) *len = (int)n;
    return static_cast<const char *>(body);
}

// ---- NetConnection defaults ----

int NetConnection::set_privatew_key_passwd(const char *, int) { return 0; }

// The default makes a single socket call and may send less than `len`; TcpConnection and
// SslTcpConnection override it with loops that send everything.
int NetConnection::send_data(const char *data, int len) { return m_socket.socket_send(data, len); }

int NetConnection::recv_data(char *buf, int size) { return m_socket.socket_recv(buf, size); }

int NetConnection::recv_data_with_select(char *buf, int size, int timeout_ms)
{
    int fd = m_socket.get_socket_fd();
    if (fd < 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // A 0 from poll means that nothing arrived in time, a negative value that the wait failed;
    // both are passed on as they are.
    if (n <= 0) return n;
    return m_socket.socket_recv(buf, size);
}

int NetConnection::set_socket_nonblock(bool nonblock) { return m_socket.set_socket_noblock(nonblock); }

int NetConnection::send_data_unblock(const char *data, int len) { return m_socket.socket_send(data, len); }

int NetConnection::recv_data_unblock(char *buf, int size) { return m_socket.socket_recv(buf, size); }

// ---- TcpConnection ----

TcpConnection::~TcpConnection() { TcpConnection::conn_close(); }

// Plain TCP has no use for the certificate and key arguments; they are there so that HttpsClient
// can set up either connection type with the same call.
int TcpConnection::tcp_conn_init(const char *host, int host_len, uint16_t port, const char *, int, const char *,
                                 int, const char *, int, int send_ms, int recv_ms)
{
    if (!copy_setting(m_host, sizeof(m_host), host, host_len) || m_host[0] == '\0') {
        TOLM_LOG_ERROR(m_log_tag, "connect server failed, host empty or too long");
        return -1;
    }
    m_port = port;
    int ret = m_socket.connect(m_host, m_port, m_connect_timeout_ms);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_tag, "connect server failed, server:%s, port:%u, ret:%d\n", m_host, (unsigned)m_port,
                       ret);
        return ret;
    }
    // This has to follow connect, which creates a new descriptor each time. Note the order: this
    // method takes send before receive, the socket call takes receive first.
    m_socket.set_socket_recv_send_timeout(recv_ms, send_ms);
    return 0;
}

int TcpConnection::send_data(const char *data, int len)
{
    if (!data || len < 0) return -1;
    int total = 0;
    // The kernel may accept only part of the data, so the rest is offered again from where it
    // stopped. A send time-out shows up as an error other than EINTR and ends the call with -1,
    // even if some bytes have already gone out.
    while (total < len) {
        int n = m_socket.socket_send(data + total, len - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            TOLM_LOG_ERROR(m_log_tag, "setsockopt send error, errno:%d\n", errno);
            return -1;
        }
        total += n;
    }
    return total;
}

int TcpConnection::recv_data(char *buf, int size)
{
    if (!buf || size <= 0) return 0;
    int n = m_socket.socket_recv(buf, size);
    if (n > 0) return n;
    // An interrupted read answers 0 with m_peer_closed untouched, which tells the caller to try
    // again. A real end of stream also answers 0 but sets the flag, and a receive time-out ends as
    // -1.
    if (n < 0 && errno == EINTR) return 0;
    if (n == 0) {
        m_peer_closed = true;
        return 0;
    }
    TOLM_LOG_ERROR(m_log_tag, "setsockopt recv error, ret:%d, err:%d\n", n, errno);
    return -1;
}

void TcpConnection::conn_close() { m_socket.close_socket(); }

// ---- SslTcpConnection ----

SslTcpConnection::~SslTcpConnection()
{
    SslTcpConnection::conn_close();
    // Wiped only after conn_close has freed the context, which holds a pointer to this buffer.
    // memset_s is used because a plain memset on a dying object may be optimised away.
    memset_s(m_key_passwd, sizeof(m_key_passwd), 0, sizeof(m_key_passwd));
}

int SslTcpConnection::set_privatew_key_passwd(const char *passwd, int len)
{
    // Call this before tcp_conn_init, which loads the private key and needs the pass phrase at
    // that point.
    if (!copy_setting(m_key_passwd, sizeof(m_key_passwd), passwd, len)) {
        TOLM_LOG_ERROR(m_log_tag, "set_privatew_key_passwd error");
        return -1;
    }
    return 0;
}

int SslTcpConnection::tcp_conn_init(const char *host, int host_len, uint16_t port, const char *root_cert,
                                    int root_len, const char *own_cert, int own_len, const char *key_file,
                                    int key_len, int send_ms, int recv_ms)
{
    // The lock is held through connect and handshake, so a conn_close from another thread waits
    // for them. A failure may return with the context, session or socket still held; conn_close,
    // called by HttpsClient and by the destructor, releases whatever exists.
    TolmAutoLock lock(m_lock);
    ScopedSigpipeBlock nosigpipe;
    char root[SSL_TCP_PATH_SIZE];
    if (!copy_setting(m_host, sizeof(m_host), host, host_len) || m_host[0] == '\0' ||
        !copy_setting(m_cert_path, sizeof(m_cert_path), own_cert, own_len) ||
        !copy_setting(m_key_path, sizeof(m_key_path), key_file, key_len) ||
        !copy_setting(root, sizeof(root), root_cert, root_len)) {
        TOLM_LOG_ERROR(m_log_tag, "tls connection settings empty or too long");
        return -1;
    }
    m_port = port;
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_new error\n");
        return -1;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Always set: without callback data the library would prompt on the
    // terminal for the pass phrase of an encrypted key.
    SSL_CTX_set_default_passwd_cb_userdata(m_ctx, m_key_passwd);
    if (root[0] != '\0') {
        if (SSL_CTX_load_verify_locations(m_ctx, root, nullptr) != 1) {
            TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_load_verify_locations error\n");
            ERR_clear_error();
            return -1;
        }
        // Depth counts the certificates between the server's own and the trusted root: one
        // intermediate passes, two fail the handshake.
        SSL_CTX_set_verify_depth(m_ctx, 1);
    } else if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
        // Only a warning, because it cannot weaken the check: without trusted roots the
        // verification demanded below fails and the handshake with it.
        TOLM_LOG_WARN(m_log_tag, "SSL_CTX_set_default_verify_paths error, server:%s", m_host);
        ERR_clear_error();
    }
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    // The client certificate is optional and used only when both paths are set; with just one of
    // them the connection goes on without it. The last check in this block catches a key that does
    // not belong to the certificate before any connection is made.
    if (m_cert_path[0] != '\0' && m_key_path[0] != '\0') {
        if (SSL_CTX_use_certificate_chain_file(m_ctx, m_cert_path) != 1) {
            TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_use_certificate_file error\n");
            ERR_clear_error();
            return -1;
        }
        if (SSL_CTX_use_PrivateKey_file(m_ctx, m_key_path, SSL_FILETYPE_PEM) != 1) {
            TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_use_PrivateKey_file error\n");
            ERR_clear_error();
            return -1;
        }
        if (SSL_CTX_check_private_key(m_ctx) != 1) {
            TOLM_LOG_ERROR(m_log_tag, "SSL_CTX_check_private_key error\n");
            ERR_clear_error();
            return -1;
        }
    }
    int ret = m_socket.connect(m_host, m_port, m_connect_timeout_ms);
    if (ret < 0) {
        int err = errno;
        TOLM_LOG_ERROR(m_log_tag, "connect server failed, server:%s, port:%u, errcode:%d errstr:%s\n", m_host,
                       (unsigned)m_port, ret, strerror(err));
        return ret;
    }
    m_socket.set_socket_recv_send_timeout(recv_ms, send_ms);
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_new failed, server:%s, port:%u\n", m_host, (unsigned)m_port);
        return -1;
    }
    // Lets SSL_read carry on by itself after records that hold no application data, such as
    // session tickets, instead of returning early on this blocking socket.
    SSL_set_mode(m_ssl, SSL_MODE_AUTO_RETRY);
    // The peer name has to be in place before SSL_connect, since SNI travels in the first
    // handshake message and the name check runs during the handshake.
    if (SSL_set_fd(m_ssl, m_socket.get_socket_fd()) != 1 || tolm_ssl_set_peer_name(m_ssl, m_host) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_new failed, server:%s, port:%u\n", m_host, (unsigned)m_port);
        return -1;
    }
    // The handshake blocks, and the time-outs set above limit each of its socket reads and writes,
    // not its total time.
    int rc = SSL_connect(m_ssl);
    if (rc != 1) {
        int code = SSL_get_error(m_ssl, rc);
        long vr = SSL_get_verify_result(m_ssl);
        TOLM_LOG_ERROR(m_log_tag, "SSL_connect error, server:%s, port:%u, error:%d\n", m_host, (unsigned)m_port, code);
        // Separates a rejected certificate from a network or protocol failure, for which the
        // verify result stays X509_V_OK.
        if (vr != X509_V_OK)
            TOLM_LOG_ERROR(m_log_tag, "verify_ssl_peer_cer error, server:%s, port:%u, error:%s\n", m_host,
                           (unsigned)m_port, X509_verify_cert_error_string(vr));
        ERR_clear_error();
        return -1;
    }
    long vr = SSL_get_verify_result(m_ssl);
    if (vr != X509_V_OK) {
        TOLM_LOG_ERROR(m_log_tag, "SSL_get_verify_result failed, server:%s, port:%u\n", m_host, (unsigned)m_port);
        TOLM_LOG_ERROR(m_log_tag, "verify_ssl_peer_cer error, server:%s, port:%u, error:%s\n", m_host,
                       (unsigned)m_port, X509_verify_cert_error_string(vr));
        return -1;
    }
    // This call adds a reference of its own, which the X509_free below gives back.
    X509 *cert = SSL_get1_peer_certificate(m_ssl);
    if (!cert) {
        // A verified session always has the peer's certificate; without one
        // the peer is not authenticated.
        TOLM_LOG_WARN(m_log_tag, "there is not cert detail, server:%s, port:%u\n", m_host, (unsigned)m_port);
        return -1;
    }
    TOLM_LOG_INFO(m_log_tag, "SSL_get_verify_result ok, server:%s, port:%u\n", m_host, (unsigned)m_port);
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
    TOLM_LOG_INFO(m_log_tag, "CERT SUBJECT NAME:%s, server:%s, port:%u\n", name, m_host, (unsigned)m_port);
    X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
    TOLM_LOG_INFO(m_log_tag, "CERT ISSUER NAME:%s, server:%s, port:%u\n", name, m_host, (unsigned)m_port);
    X509_free(cert);
    return 0;
}

int SslTcpConnection::send_data(const char *data, int len)
{
    TolmAutoLock lock(m_lock);
    if (!m_ssl || !data || len < 0) return -1;
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has closed would otherwise
    // raise SIGPIPE.
    ScopedSigpipeBlock nosigpipe;
    int total = 0;
    while (total < len) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would make this write's result look like a protocol failure.
        ERR_clear_error();
        int n = SSL_write(m_ssl, data + total, len - total);
        if (n > 0) {
            total += n;
            continue;
        }
        int code = SSL_get_error(m_ssl, n);
        if (n == 0) {
            // Nothing was written and nothing will be: the session is gone.
            TOLM_LOG_WARN(m_log_tag, "SSL_write return 0, checck socket errno:%d\n", errno);
            return -1;
        }
        // An interrupted write is repeated with the same pointer and length, since `total` has not
        // moved; OpenSSL requires that of a retried SSL_write.
        if (code == SSL_ERROR_WANT_WRITE && errno == EINTR) continue;
        // On this blocking socket a write that wants more I/O means the send
        // time-out passed.
        TOLM_LOG_WARN(m_log_tag, "SSL_write error,ret:%d, check socket errno:%d\n", n, errno);
        ERR_clear_error();
        return -1;
    }
    return total;
}

int SslTcpConnection::recv_data(char *buf, int size)
{
    if (size <= 0 || !buf) return 0;
    if (!m_ssl) return -1;
    ERR_clear_error();
    int n = SSL_read(m_ssl, buf, size);
    if (n > 0) return n;
    int code = SSL_get_error(m_ssl, n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // Follows the same contract as TcpConnection: an interrupted read gives 0 with no closed
        // flag and is tried again. Any other wish for more I/O on this blocking socket means that
        // the receive time-out has passed.
        if (errno == EINTR) return 0;
        TOLM_LOG_WARN(m_log_tag, "SSL_read error,ret:%d, check socket errno:%d\n", n, errno);
        return -1;
    }
    // The peer ended the session properly with its closing alert, so no more data will come.
    if (code == SSL_ERROR_ZERO_RETURN) {
        m_peer_closed = true;
        return 0;
    }
    if (code == SSL_ERROR_SYSCALL && n == 0) {
        TOLM_LOG_WARN(m_log_tag, "SSL_read return 0, checck socket errno:%d\n", errno);
        m_peer_closed = true;
        return 0;
    }
    TOLM_LOG_WARN(m_log_tag, "SSL_read error,ret:%d, check socket errno:%d\n", n, errno);
    ERR_clear_error();
    return -1;
}

void SslTcpConnection::conn_close()
{
    TolmAutoLock lock(m_lock);
    if (m_ssl) {
        // The closing alert can be sent only once the handshake is finished. It is sent once,
        // without waiting for the peer's own.
        if (SSL_is_init_finished(m_ssl) && m_socket.get_socket_fd() >= 0) {
            ScopedSigpipeBlock nosigpipe;
            SSL_shutdown(m_ssl);
        }
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with its owner, so SSL_free has not closed it. It is closed
    // after the shutdown alert, which still needed it.
    m_socket.close_socket();
    if (m_ctx) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

// ---- HttpsClient ----

namespace {
// Process-wide defaults, atomic because any thread may set them. Each client copies them when it
// is constructed, so a change reaches only clients created later.
std::atomic<int> g_default_connect_ms{HTTPS_CLIENT_DEFAULT_TIMEOUT_MS};
std::atomic<int> g_default_recv_ms{HTTPS_CLIENT_DEFAULT_TIMEOUT_MS};
std::atomic<int> g_default_send_ms{HTTPS_CLIENT_DEFAULT_TIMEOUT_MS};
}  // namespace

void HttpsClient::set_default_timeouts(int connect_ms, int recv_ms, int send_ms)
{
    // A value of 0 or less keeps the present default, so one time-out can be changed without
    // knowing the others.
    if (connect_ms > 0) g_default_connect_ms = connect_ms;
    if (recv_ms > 0) g_default_recv_ms = recv_ms;
    if (send_ms > 0) g_default_send_ms = send_ms;
}

HttpsClient::HttpsClient(int log_tag)
    : m_log_tag(log_tag), m_connect_timeout_ms(g_default_connect_ms), m_recv_timeout_ms(g_default_recv_ms),
      m_send_timeout_ms(g_default_send_ms)
{
}

HttpsClient::~HttpsClient()
{
    delete m_conn;
    m_conn = nullptr;
    memset_s(m_local_key_passwd, sizeof(m_local_key_passwd), 0, sizeof(m_local_key_passwd));
}

void HttpsClient::set_timeout(int connect_ms, int recv_ms, int send_ms)
{
    // Unlike the defaults, these are taken as they come: 0 or less means no limit of our own. They
    // take effect only if set before the first request connects.
    m_connect_timeout_ms = connect_ms;
    m_recv_timeout_ms = recv_ms;
    m_send_timeout_ms = send_ms;
}

int HttpsClient::set_root_cert_path(const char *path, int len)
{
    if (!copy_setting(m_root_cert_path, sizeof(m_root_cert_path), path, len)) {
        TOLM_LOG_ERROR(m_log_tag, "set_root_cert_path error");
        return -1;
    }
    return 0;
}

int HttpsClient::set_local_cert_path(const char *path, int len)
{
    if (!copy_setting(m_local_cert_path, sizeof(m_local_cert_path), path, len)) {
        TOLM_LOG_ERROR(m_log_tag, "set_local_cert_path error");
        return -1;
    }
    return 0;
}

int HttpsClient::set_local_private_key_path(const char *path, int len)
{
    if (!copy_setting(m_local_key_path, sizeof(m_local_key_path), path, len)) {
        TOLM_LOG_ERROR(m_log_tag, "set_local_private_key_path error");
        return -1;
    }
    return 0;
}

int HttpsClient::set_set_local_private_key_passwd(const char *passwd, int len)
{
    if (!copy_setting(m_local_key_passwd, sizeof(m_local_key_passwd), passwd, len)) {
        TOLM_LOG_ERROR(m_log_tag, "set_set_local_private_key_passwd error");
        return -1;
    }
    return 0;
}

int HttpsClient::http_do_request(HttpRequest *request, const char *body, int body_len)
{
    if (!request) return -1;
    if (body_len < 0 || (body_len > 0 && !body)) {
        TOLM_LOG_ERROR(m_log_tag, "http request body is invalid, len:%d", body_len);
        return -1;
    }
    if (!request->is_valid()) {
        TOLM_LOG_ERROR(m_log_tag, "http request has no request line, not sent");
        return -1;
    }
    // The connection is made for the first request and used again by later ones without looking at
    // their host or port, so one client belongs to one server.
    if (!m_conn) {
        const char *scheme = request->get_scheme();
        // "https" must be tested first: the four-character test for "http" matches it as well and
        // would send the request in clear. Any other scheme creates no connection and fails below.
        if (strncmp(scheme, "https", 5) == 0) m_conn = new (std::nothrow) SslTcpConnection(m_log_tag);
        else if (strncmp(scheme, "http", 4) == 0) m_conn = new (std::nothrow) TcpConnection(m_log_tag);
        if (!m_conn) {
            TOLM_LOG_ERROR(m_log_tag, "new SslTcpConnection error\n.");
            return -1;
        }
        m_conn->set_connect_timeout(m_connect_timeout_ms);
        m_conn->set_privatew_key_passwd(m_local_key_passwd, (int)strnlen(m_local_key_passwd, sizeof(m_local_key_passwd)));
        int ret = m_conn->tcp_conn_init(request->get_host(), request->get_host_len(), request->get_port(),
                                        m_root_cert_path, (int)strnlen(m_root_cert_path, sizeof(m_root_cert_path)),
                                        m_local_cert_path, (int)strnlen(m_local_cert_path, sizeof(m_local_cert_path)),
                                        m_local_key_path, (int)strnlen(m_local_key_path, sizeof(m_local_key_path)),
                                        m_send_timeout_ms, m_recv_timeout_ms);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_tag, "tcp_conn_init error. ret:%d\n", ret);
            m_conn->conn_close();
            return ret;
        }
    }
    if (body_len > 0) {
        char num[16];
        snprintf_s(num, sizeof(num), sizeof(num) - 1, "%d", body_len);
        // The result needs no check: a refused header marks the request broken, and
        // get_request_string then returns null.
        request->set_headers("Content-Length", num);
    }
    int head_len = 0;
    const char *head = request->get_request_string(&head_len);
    if (!head) {
        TOLM_LOG_ERROR(m_log_tag, "http request head refused, not sent");
        return -1;
    }
    // Head and body are joined so that one send_data call carries both.
    std::string out;
    out.reserve((size_t)head_len + (size_t)body_len);
    out.append(head, (size_t)head_len);
    if (body_len > 0) out.append(body, (size_t)body_len);
    int sent = m_conn->send_data(out.data(), (int)out.size());
    if (sent < (int)out.size()) {
        TOLM_LOG_ERROR(m_log_tag, "send_data total data error, ret:%d\n", sent);
        return -1;
    }
    char buf[HTTPS_CLIENT_RECV_PIECE];
    for (;;) {
        int n = m_conn->recv_data(buf, sizeof(buf));
        if (n < 0) {
            TOLM_LOG_ERROR(m_log_tag, "recv_data resp error, ret:%d\n", n);
            return -1;
        }
        if (n == 0) {
            // 0 bytes without a closed peer is an interrupted read, so the loop simply reads
            // again. Once the peer has closed, the request decides whether what has arrived counts
            // as a whole response.
            if (!m_conn->peer_closed()) continue;
            if (request->process_resopnse_eof() == HTTP_RESP_COMPLETE) return 0;
            TOLM_LOG_ERROR(m_log_tag, "recv_data resp error, peer closed before the response was complete\n");
            return -1;
        }
        int r = request->process_resopnse(buf, n);
        if (r == HTTP_RESP_COMPLETE) return 0;
        if (r < 0) {
            TOLM_LOG_ERROR(m_log_tag, "process_resopnse resp error, ret:%d\n", r);
            return -1;
        }
    }
}
