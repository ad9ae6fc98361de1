// Helpers of the HTTP client and TLS connection tests: a test PKI made with
// the openssl command line (a self-signed CA, a server certificate for
// 127.0.0.1 and localhost, one for another host name, a CA nobody trusts),
// and a small scripted HTTP(S) server on 127.0.0.1 that records what it
// receives and answers in pieces, slowly, never or by closing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace httpctest {

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two calls mean anything.
inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Checks the condition about every 5 ms on the calling thread. A condition that blocks can overrun
// the time-out, since the clock is read only between checks.
inline bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (cond()) return true;
        sleep_ms(5);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts and a time-out of 0 still tests once.
    return cond();
}

// Certificates and keys in a private folder.
struct Pki {
    std::string ca;            // CA certificate (PEM)
    std::string cert, key;     // server certificate for localhost / 127.0.0.1, its key
    std::string key_enc;       // the same key encrypted with `passwd`
    std::string passwd = "test-pass-1";
    std::string other_cert, other_key;  // certificate for "other.example" only, same CA
    std::string rogue_ca, rogue_cert, rogue_key;  // a second CA and a 127.0.0.1 certificate from it

    // Fills in all the paths first, then makes the files in one shell script. The paths are
    // therefore set even when it returns false, and only a true result means that the files exist.
    // The folder must already be there.
    bool make(const std::string &dir)
    {
        using qorv::test::run_command;
        // The folder name is wrapped in single quotes for the shell, so it may contain spaces but
        // not a single quote.
        const std::string q = "'" + dir + "'";
        auto file = [&](const char *n) { return dir + "/" + n; };
        ca = file("ca.pem");
        cert = file("server.pem");
        key = file("server.key");
        key_enc = file("server_enc.key");
        other_cert = file("other.pem");
        other_key = file("other.key");
        rogue_ca = file("rogue_ca.pem");
        rogue_cert = file("rogue.pem");
        rogue_key = file("rogue.key");
        // Shared by every key made below. -nodes leaves the keys unencrypted so that the server
        // can load them without asking for a password; the encrypted copy is made from server.key
        // in a step of its own.
        const char *curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // set -e ends the script at the first command that fails, and everything printed goes to
        // openssl.log in the folder. The order matters: each CA must exist before it signs. The
        // rogue certificate uses the same srv.ext and subject as the server's, so it names the
        // same hosts and differs in who issued it. The password is put into the command unquoted
        // and must stay free of characters special to the shell.
        std::string script =
            "set -e; cd " + q + "; exec >openssl.log 2>&1;"
            "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext;"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
            "keyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth,clientAuth\\n' > srv.ext;"
            "printf 'subjectAltName=DNS:other.example\\nbasicConstraints=CA:FALSE\\n"
            "keyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth,clientAuth\\n' > other.ext;"
            "openssl req -x509 " + std::string(curve) + " -keyout ca.key -out ca.pem -days 3 -subj '/CN=Test CA' "
            "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign';"
            "openssl req " + curve + " -keyout server.key -out server.csr -subj '/CN=localhost';"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3 "
            "-extfile srv.ext;"
            "openssl pkey -in server.key -aes256 -passout pass:" + passwd + " -out server_enc.key;"
            "openssl req " + curve + " -keyout other.key -out other.csr -subj '/CN=other.example';"
            "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 3 "
            "-extfile other.ext;"
            "openssl req -x509 " + curve + " -keyout rogue_ca.key -out rogue_ca.pem -days 3 -subj '/CN=Rogue CA' "
            "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign';"
            "openssl req " + curve + " -keyout rogue.key -out rogue.csr -subj '/CN=localhost';"
            "openssl x509 -req -in rogue.csr -CA rogue_ca.pem -CAkey rogue_ca.key -CAcreateserial -out rogue.pem "
            "-days 3 -extfile srv.ext";
        return run_command(script) == 0;
    }
};

// A suite whose tests share one test PKI, made once in a private folder;
// every test fails at its start when the PKI could not be made.
class PkiSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new qorv::test::TempDir("httpc_pki");
        s_pki = new Pki();
        // Only the result is kept here; SetUp() turns a failure into a failed test with the
        // openssl output.
        s_pki_ok = s_pki->make(s_dir->path());
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        // The pointers are reset because every suite derived from this class shares them, and each
        // such suite sets them up anew.
        s_pki = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    // A fatal failure in SetUp() keeps the test body from running, so tests can use s_pki without
    // checking it.
    void SetUp() override { ASSERT_TRUE(s_pki_ok) << qorv::test::read_file(s_dir->file("openssl.log")); }

    // Being inline, the statics can be defined in this header and still exist once in the whole
    // test program.
    static inline qorv::test::TempDir *s_dir = nullptr;
    static inline Pki *s_pki = nullptr;
    static inline bool s_pki_ok = false;
};

// A server-side TLS context for the scripted server (nullptr on failure).
inline SSL_CTX *make_server_ctx(const std::string &cert, const std::string &key, int max_version = 0)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // 0 keeps the library's own limit; a value such as TLS1_2_VERSION caps what the server will
    // negotiate.
    if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
    // The certificate goes first: loading the key then also fails if it does not belong to that
    // certificate.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The caller owns the context until it passes it to a TestHttpServer, which frees it.
    return ctx;
}

// What the scripted server does with each request.
struct Reply {
    // An empty list with the other defaults closes the connection without sending a byte.
    std::vector<std::string> pieces;  // written one after another
    int delay_before_ms = 0;          // before the first piece
    // Slept in one go, so a long gap holds up stop(), unlike delay_before_ms, which is waited out
    // in steps of 5 ms.
    int gap_ms = 0;                   // between pieces
    // Takes precedence over the pieces and the delays, which are then ignored.
    bool never = false;               // keep the connection open and say nothing
    bool close_after = true;          // close once the pieces are out
};

// A scripted HTTP(S) server on 127.0.0.1.  Every accepted connection gets its
// own thread, so slow and fast requests run side by side.
class TestHttpServer {
public:
    // `tls` (owned from now on) makes it an HTTPS server.
    explicit TestHttpServer(SSL_CTX *tls = nullptr) : m_tls(tls) {}
    ~TestHttpServer()
    {
        // The connection threads create their TLS sessions from m_tls, so they must be finished
        // before it is freed.
        stop();
        if (m_tls) SSL_CTX_free(m_tls);
    }

    bool start()
    {
        // SSL_write() sends without MSG_NOSIGNAL, so a client that has already closed would
        // otherwise end the test process with SIGPIPE. The setting applies to the whole process
        // and stays after the server is gone.
        signal(SIGPIPE, SIG_IGN);
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        if (m_listen < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listen, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(m_listen, 64) != 0) return false;
        socklen_t len = sizeof(sa);
        // The socket was bound to port 0, so the kernel picked a free port, which has to be read
        // back.
        getsockname(m_listen, (sockaddr *)&sa, &len);
        m_port = ntohs(sa.sin_port);
        // Started last, once the listening socket and port are set. Clients may connect as soon as
        // start() returns: the backlog holds them until the loop accepts.
        m_thread = std::thread([this] { accept_loop(); });
        return true;
    }

    void stop()
    {
        // The flag is never cleared, so a stopped server cannot serve again; make a new one.
        m_stop = true;
        // The accept thread ends first, so no connection thread can be added after the list is
        // taken below.
        if (m_thread.joinable()) m_thread.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> l(m_mu);
            // The threads are moved out and joined without the lock, because serve() needs the
            // same mutex to record its request and would otherwise never finish.
            conns.swap(m_conn_threads);
        }
        for (auto &t : conns) t.join();
        // Closed only now, when no thread polls it any longer. A second stop() finds nothing to
        // join and -1 here, and does nothing.
        if (m_listen >= 0) close(m_listen);
        m_listen = -1;
    }

    uint16_t port() const { return m_port; }
    void set_reply(const Reply &r)
    {
        // Applies to requests whose reply is chosen after this call. A responder, once set, takes
        // precedence over it.
        std::lock_guard<std::mutex> l(m_mu);
        m_reply = r;
    }
    // Chooses the reply by the request text.
    void set_responder(std::function<Reply(const std::string &)> f)
    {
        // The responder later runs on a connection thread with m_mu held. It must not call
        // requests(), set_reply() or set_responder(), which would deadlock, and a slow one holds
        // up the other connections.
        std::lock_guard<std::mutex> l(m_mu);
        m_responder = std::move(f);
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_requests;
    }
    // Counted before the TLS handshake, so a connection that fails it appears here and in
    // handshake_failures().
    int accepted() const { return m_accepted.load(); }
    int handshake_failures() const { return m_handshake_failures.load(); }
    int closed_by_peer() const { return m_closed_by_peer.load(); }

    // A plain answer with Content-Length.
    static std::string answer(int status, const std::string &body, const std::string &extra_headers = "")
    {
        // Each line in extra_headers must end with its own line break, because the one added after
        // it is the empty line that closes the head. A body of "{}" gives Content-Length: 2.
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
    }

private:
    // Lets serve() treat plain and TLS connections alike: both calls return the number of bytes
    // moved, or 0 or less at the end or on failure.
    struct Io {
        int fd = -1;
        SSL *ssl = nullptr;
        int write(const char *p, int n)
        {
            if (ssl) return SSL_write(ssl, p, n);
            return (int)send(fd, p, (size_t)n, MSG_NOSIGNAL);
        }
        int read(char *p, int n)
        {
            if (ssl) return SSL_read(ssl, p, n);
            return (int)recv(fd, p, (size_t)n, 0);
        }
    };

    void accept_loop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // Waits at most 20 ms at a time, so the loop notices m_stop soon even when nobody
            // connects.
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            m_accepted++;
            std::lock_guard<std::mutex> l(m_mu);
            // The thread takes over the descriptor, and serve() closes it on every way out.
            m_conn_threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for readability in small steps so that stop() is never held up.
    bool wait_readable(int fd, int timeout_ms)
    {
        int64_t end = now_ms() + timeout_ms;
        while (!m_stop && now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 20);
            // Also true when the peer has closed or the socket is in error; the read that follows
            // then reports it.
            if (r > 0) return true;
        }
        return false;
    }

    // Handles one request per connection: handshake, read, record, reply, close. With close_after
    // off, anything the client sends later is read and dropped without an answer.
    void serve(int fd)
    {
        // Limits each blocking read or write to 5 s, so a client that stalls in the handshake
        // cannot keep stop() waiting without end.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        Io io;
        io.fd = fd;
        if (m_tls) {
            io.ssl = SSL_new(m_tls);
            SSL_set_fd(io.ssl, fd);
            if (SSL_accept(io.ssl) != 1) {
                m_handshake_failures++;
                ERR_clear_error();
                SSL_free(io.ssl);
                close(fd);
                return;
            }
        }
        std::string req;
        // npos means that the head is not complete yet; afterwards this is the full size of the
        // request, head and body.
        size_t need = std::string::npos;
        char buf[4096];
        while (!m_stop) {
            // Bytes already decrypted inside the TLS object are invisible to poll(). Waiting on
            // the socket for them could last the full 5 s.
            if (!io.ssl || SSL_pending(io.ssl) == 0) {
                if (!wait_readable(fd, 5000)) break;
            }
            int n = io.read(buf, sizeof(buf));
            if (n <= 0) break;
            req.append(buf, (size_t)n);
            size_t end = req.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t cl = 0;
                std::string head = req.substr(0, end);
                // Only the copy is lowered, so the header is found in any case while the recorded
                // request keeps its own spelling.
                for (auto &c : head) c = (char)tolower((unsigned char)c);
                size_t k = head.find("content-length:");
                if (k != std::string::npos) cl = (size_t)atol(head.c_str() + k + 15);
                // With the head ending at 60 and a Content-Length of 5, the request is complete at
                // 60 + 4 + 5 = 69 bytes. Without that header the body counts as empty.
                need = end + 4 + cl;
            }
            if (need != std::string::npos && req.size() >= need) break;
        }
        Reply r;
        {
            std::lock_guard<std::mutex> l(m_mu);
            // Recorded before the reply goes out, so a client that has its answer will find its
            // request in requests(). A request cut off by a close or a time-out is recorded as far
            // as it came, possibly empty.
            m_requests.push_back(req);
            r = m_responder ? m_responder(req) : m_reply;
        }
        bool ok = true;
        if (r.never) {
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) {
                    char c;
                    // Peeking leaves the data in place and works below TLS. Only a closed or
                    // broken TCP connection counts as closed by the peer, not a request that is
                    // still unread.
                    if (recv(fd, &c, 1, MSG_PEEK) <= 0) {
                        m_closed_by_peer++;
                        break;
                    }
                }
            }
            ok = false;
        } else {
            int64_t until = now_ms() + r.delay_before_ms;
            while (!m_stop && now_ms() < until) sleep_ms(5);
            for (size_t i = 0; i < r.pieces.size() && ok && !m_stop; i++) {
                // The gap comes before every piece but the first, which has only delay_before_ms
                // ahead of it.
                if (i > 0 && r.gap_ms > 0) sleep_ms(r.gap_ms);
                const std::string &s = r.pieces[i];
                size_t off = 0;
                while (off < s.size()) {
                    // A write may take only part of the piece, so the rest is sent from off
                    // onwards. A failure ends the whole reply.
                    int n = io.write(s.data() + off, (int)(s.size() - off));
                    if (n <= 0) {
                        ok = false;
                        break;
                    }
                    off += (size_t)n;
                }
            }
            if (ok && !r.close_after) {
                // Leave closing to the client.
                while (!m_stop && wait_readable(fd, 100000)) {
                    char c;
                    // Finds out whether the client has closed before the read below removes what
                    // it sent.
                    if (recv(fd, &c, 1, MSG_PEEK) <= 0) break;
                    if (io.read(buf, sizeof(buf)) <= 0) break;
                }
            }
        }
        if (io.ssl) {
            // The TLS closing message is sent only after a complete reply. After a failed write or
            // a silent reply the client sees the connection end without it.
            if (ok) SSL_shutdown(io.ssl);
            SSL_free(io.ssl);
            ERR_clear_error();
        }
        // SSL_set_fd() does not hand over the descriptor, so freeing the TLS object leaves it open
        // and it is closed here for both kinds of connection.
        close(fd);
    }

    SSL_CTX *m_tls;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards the thread list, the recorded requests, the reply and the responder. The counters and
    // m_stop are atomic and are read without it.
    std::mutex m_mu;
    std::vector<std::thread> m_conn_threads;
    std::vector<std::string> m_requests;
    Reply m_reply;
    std::function<Reply(const std::string &)> m_responder;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_handshake_failures{0};
    std::atomic<int> m_closed_by_peer{0};
};

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Staying bound reserves the port, so no other program can start listening on it while the
        // object lives. Without listen() the kernel rejects each connection attempt.
        bind(m_fd, (sockaddr *)&sa, sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(m_fd, (sockaddr *)&sa, &len);
        m_port = ntohs(sa.sin_port);
    }
    // Frees the port, so the object must outlive the connection attempts that are meant to be
    // refused.
    ~RefusingPort() { close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace httpctest
