// TolmTlsConnection with real TLS peers: our blocking HTTPS client against a
// subclass on a running worker, plain TCP when the settings are incomplete,
// the lazily made context, refused handshakes, and partial TLS writes that
// resume from the consumed count of shared messages before later messages.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_tls_connection.h"
#include "net/tolm_worker.h"
#include "httpc/https_client.h"
#include "tolm/ostnet_message.h"
#include "httpc_test_util.h"
#include "net_test_util.h"

namespace {

// Shared between the test thread and the connection through a shared_ptr, so the counts and bytes
// stay readable after the connection is gone. `mu` guards `received`, which a worker thread may be
// appending to while the test looks at it; the other two fields are atomics and need no lock.
struct TlsProbe {
    std::atomic<int> closes{0};
    std::atomic<bool> started{false};
    std::mutex mu;
    std::string received;
};

class TestTlsConn : public TolmTlsConnection {
public:
    TestTlsConn(int fd, TolmServer *server, std::shared_ptr<TlsProbe> probe)
        : TolmTlsConnection(fd, 2200, CONN_HTTPD, server), m_probe(std::move(probe))
    {
    }
    // Runs in place of the base class start: `m_worker` is set before the connection is
    // registered, and 0 reports success to the caller.
    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        m_probe->started = true;
        return 0;
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    // Counts before handing over to the base class, so a test that sees the descriptor turn
    // negative finds the close already counted.
    void conn_close() override
    {
        m_probe->closes++;
        TolmTlsConnection::conn_close();
    }
    // A request may arrive in several pieces, so the search for the blank line runs over all bytes
    // gathered so far, not over this piece. The text is copied under the lock and the callback
    // runs after its release; `m_answered` keeps further data from triggering a second reply.
    int parse_message(char *data, int len) override
    {
        std::string req;
        {
            std::lock_guard<std::mutex> l(m_probe->mu);
            m_probe->received.append(data, (size_t)len);
            req = m_probe->received;
        }
        if (!m_answered && req.find("\r\n\r\n") != std::string::npos && on_request) {
            m_answered = true;
            on_request(this, req);
        }
        return 0;
    }
    // Tells an empty queue (-1) from a front message of which nothing has been written yet (0). It
    // takes no lock, so call it from the thread that drives the connection.
    int front_consumed() const { return m_send_queue.empty() ? -1 : m_send_queue.front()->get_consumed(); }

    // Set this before the connection is handed to a running worker, because parse_message() reads
    // it there without a lock.
    std::function<void(TestTlsConn *, const std::string &)> on_request;

private:
    std::shared_ptr<TlsProbe> m_probe;
    bool m_answered = false;
};

// A blocking TLS client on one end of a socket pair, in its own thread: it
// shakes hands, then reads once told to.
class TlsPeer {
public:
    // The thread uses the members of this object, so it has to end before they are destroyed.
    ~TlsPeer() { join(); }
    // `want` is the number of plain bytes to read before leaving; 0 means leave without reading. A
    // `max_version` of 0 keeps the library's default versions. The descriptor stays the caller's:
    // nothing in this class closes it. `m_fd` and `m_want` are stored before the thread exists, so
    // they need no atomics.
    void start(int fd, const std::string &ca, size_t want, int max_version = 0)
    {
        m_fd = fd;
        m_want = want;
        m_thread = std::thread([this, ca, max_version] { run(ca, max_version); });
    }
    // Raises `m_go` first; otherwise a peer that has finished its handshake would wait for it
    // forever and the join would hang. A second call, such as the one from the destructor, finds
    // nothing left to join.
    void join()
    {
        m_go = true;
        if (m_thread.joinable()) m_thread.join();
    }
    void go() { m_go = true; }
    // Leave without close_notify.
    void set_quiet_close() { m_quiet = true; }
    bool handshake_ok() const { return m_handshake_ok.load(); }
    bool handshake_failed() const { return m_handshake_failed.load(); }
    // A plain string filled by the peer's thread, so read it after join().
    const std::string &got() const { return m_got; }

private:
    void run(const std::string &ca, int max_version)
    {
        // The test pairs may hand over a non-blocking socket, while SSL_connect and SSL_read below
        // are written for a blocking one. The ten-second receive timeout bounds each wait for
        // data, so a silent connection ends as an error instead of blocking join().
        int fl = fcntl(m_fd, F_GETFL);
        fcntl(m_fd, F_SETFL, fl & ~O_NONBLOCK);
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        // OpenSSL may refuse an old protocol version locally at its normal security level. Level 0
        // lets the client really send its hello, so that the refusal comes from the connection
        // under test.
        if (max_version) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, 0);
            SSL_CTX_set_max_proto_version(ctx, max_version);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
        }
        // Chain and host name are both checked, so `m_handshake_ok` also means that the connection
        // presented a certificate for localhost issued under this CA.
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, m_fd);
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) != 1) {
            m_handshake_failed = true;
        } else {
            // Published before the wait for `m_go`: a test can then see a finished handshake while
            // the peer reads nothing, which is what lets the socket buffers fill and a write
            // block.
            m_handshake_ok = true;
            while (!m_go) httpctest::sleep_ms(2);
            char buf[16384];
            // Ends at the wanted size, or earlier on a close, an error or the timeout. The last
            // read may overshoot `m_want`, so tests compare the exact size or content.
            while (m_got.size() < m_want) {
                int n = SSL_read(ssl, buf, sizeof(buf));
                if (n <= 0) break;
                m_got.append(buf, (size_t)n);
            }
            if (!m_quiet) SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // the TCP connection. What the other side sees at this point is close_notify, or nothing
        // after a quiet close.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    }

    int m_fd = -1;
    size_t m_want = 0;
    std::thread m_thread;
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_quiet{false};
    std::atomic<bool> m_handshake_ok{false};
    std::atomic<bool> m_handshake_failed{false};
    std::string m_got;
};

// Plays the owning thread: delivers readiness events of the socket to the
// connection and, for a worker-owned one, runs the worker's send pass.
bool drive_until(TestTlsConn *conn, const std::function<bool()> &cond, int timeout_ms, bool worker_pass)
{
    int64_t end = httpctest::now_ms() + timeout_ms;
    while (httpctest::now_ms() < end) {
        if (cond()) return true;
        int fd = conn->get_fd();
        // poll() ignores a negative descriptor, so a closed connection would just use up the
        // timeout. Nothing more can happen to it here, and the condition gets its final answer
        // now.
        if (fd < 0) return cond();
        // Write readiness is requested just while the connection is waiting for it. An idle socket
        // is nearly always writable, and asking each time would make poll() return at once and the
        // loop spin.
        pollfd p{fd, (short)(POLLIN | (conn->is_writable() ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 10) > 0) {
            // Hang-up and error are delivered as read events, so the connection finds the end
            // through its normal read path. That may close it, which is why the descriptor is
            // checked again before the write event and before the send pass.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) conn->on_event_poll(TOLM_EPOLL_READ, conn);
            if (conn->get_fd() >= 0 && (p.revents & POLLOUT)) conn->on_event_poll(TOLM_EPOLL_WRITE, conn);
        }
        if (worker_pass && conn->get_fd() >= 0) conn->send_timer();
    }
    // The last pass may have made the condition true just as the time ran out.
    return cond();
}

// Repeats `period` consecutive characters from `base`: pattern(5, 'A', 3) gives "ABCAB". The
// callers' periods are small primes that do not divide a 16384-byte TLS record, so a record lost,
// repeated or out of place shifts the sequence and shows in a comparison.
std::string pattern(size_t n, char base, int period)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(base + (int)(i % (size_t)period));
    return s;
}

}  // namespace

class TlsConnectionTest : public httpctest::PkiSuite {
protected:
    static void SetUpTestSuite()
    {
        // Writing to a reset socket would otherwise kill the whole test process, instead of
        // returning the error that WriteFailureClosesTheConnection needs.
        signal(SIGPIPE, SIG_IGN);
        PkiSuite::SetUpTestSuite();
    }

    // Declared ahead of `server`, which is constructed from it; members are initialised in
    // declaration order.
    TolmConfig config;

    TolmServer server{config};
    TolmWorker idle_worker{3300, false};  // never started: the test thread plays it
};

TEST_F(TlsConnectionTest, HttpsClientTalksToTheConnectionOnARunningWorker)
{
    struct Case {
        const char *name;
        bool tls;
        const char *passwd;
    };
    // A null pass phrase stands for the real one from the suite; the empty string switches TLS
    // off, and the same exchange then has to work over http.
    const Case cases[] = {{"tls", true, nullptr}, {"empty pass phrase: plain tcp", false, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TolmWorker worker(3400, false);
        ASSERT_EQ(worker.init(), 0);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(l, 4), 0);
        socklen_t slen = sizeof(sa);
        // The address was bound with port 0, so the kernel's choice has to be read back before the
        // URL can be built.
        getsockname(l, (sockaddr *)&sa, &slen);
        std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
                          "/hello?x=1";

        // Start values that no expectation accepts, so a client that stored nothing cannot pass.
        // The client thread writes these and `body`; the test reads them after the join.
        int rc = -100, status = -100;
        std::string body;
        // Can start before accept(): the listen backlog completes the TCP connect, and the client
        // then waits for the worker to serve it.
        std::thread client([&] {
            HttpRequest req(5, "GET", url.c_str());
            HttpsClient hc(5);
            hc.set_timeout(3000, 3000, 3000);
            hc.set_root_cert_path(s_pki->ca.c_str(), (int)s_pki->ca.size());
            rc = hc.http_do_request(&req, nullptr, 0);
            status = req.get_resp_status();
            int len = 0;
            const char *b = req.get_resp_body(&len);
            if (b) body.assign(b, (size_t)len);
        });
        pollfd p{l, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 3000), 0);
        int fd = accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto probe = std::make_shared<TlsProbe>();
        auto *conn = new TestTlsConn(fd, &server, probe);
        conn->set_certificate(s_pki->cert, s_pki->key_enc, c.passwd ? c.passwd : s_pki->passwd);
        EXPECT_EQ(conn->tls_enabled(), c.tls);
        // The reply goes out as three messages, header, "hel" and "lo", whose bodies add up to the
        // Content-Length of 5. The client must see one continuous stream.
        conn->on_request = [](TestTlsConn *cn, const std::string &) {
            std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
            cn->add_send_data(a.data(), (int)a.size(), 1);
            cn->add_send_data("hel", 3, 1);
            cn->add_send_data("lo", 2, 1);
        };
        // From here the worker's thread runs the connection, so certificate and callback are set
        // beforehand and the test looks at the probe instead of the connection.
        worker.add_new_conn(conn);
        client.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "hello");
        {
            std::lock_guard<std::mutex> lk(probe->mu);
            // rfind() with position 0 can match just at the start, which makes this a prefix
            // check; the client may send further headers.
            EXPECT_EQ(probe->received.rfind("GET /hello?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u)
                << probe->received;
        }
        // The close happens on the worker's thread, some time after the client has returned, so it
        // has to be waited for.
        EXPECT_TRUE(httpctest::wait_until([&] { return probe->closes.load() >= 1; }, 3000))
            << "the client's close ends the connection";
        worker.stop();
    }
}

TEST_F(TlsConnectionTest, IncompleteSettingsLeaveTlsOff)
{
    struct Case {
        std::string cert, key, pass;
        bool tls;
    };
    const Case cases[] = {
        {s_pki->cert, s_pki->key_enc, s_pki->passwd, true},
        {"", s_pki->key_enc, s_pki->passwd, false},
        {s_pki->cert, "", s_pki->passwd, false},
        {s_pki->cert, s_pki->key_enc, "", false},
    };
    for (const Case &c : cases) {
        auto probe = std::make_shared<TlsProbe>();
        // No socket is needed, since tls_enabled() is asked right after the settings are stored
        // and no event is delivered.
        auto *conn = new TestTlsConn(-1, &server, probe);
        conn->set_certificate(c.cert, c.key, c.pass);
        EXPECT_EQ(conn->tls_enabled(), c.tls);
        conn->destroy();
    }
}

TEST_F(TlsConnectionTest, ContextIsMadeAtTheFirstReadableEventOnly)
{
    nettest::TcpPair tp;
    ASSERT_TRUE(nettest::make_tcp_pair(&tp));
    auto probe = std::make_shared<TlsProbe>();
    auto *conn = new TestTlsConn(tp.a, &server, probe);
    // The connection owns the descriptor now; the pair must forget it so that it is not closed
    // twice.
    tp.a = -1;
    conn->set_certificate(s_pki->cert, s_pki->key_enc, s_pki->passwd);
    // A client that connects and says nothing costs no TLS state.
    drive_until(conn, [] { return false; }, 200, false);
    EXPECT_FALSE(conn->has_tls_context());
    EXPECT_FALSE(conn->has_send_buffer()) << "no 100 KiB gathering buffer before anything is written";
    EXPECT_EQ(conn->get_fd() >= 0, true);
    TlsPeer peer;
    peer.start(tp.b, s_pki->ca, 0);
    // The two sides finish the handshake at different moments, so both are awaited.
    EXPECT_TRUE(drive_until(conn, [&] { return conn->handshake_done() && peer.handshake_ok(); }, 5000, false));
    EXPECT_TRUE(conn->has_tls_context());
    // Releases the peer, which wants 0 bytes and goes straight to SSL_shutdown. `tp.b` stays open,
    // so the close expected next is caused by the TLS alert and not by the end of the TCP stream.
    peer.join();
    EXPECT_TRUE(drive_until(conn, [&] { return conn->get_fd() < 0; }, 3000, false)) << "peer's close_notify";
    EXPECT_FALSE(conn->has_tls_context()) << "freed when the connection closes";
    EXPECT_EQ(probe->closes.load(), 1);
    conn->destroy();
}

TEST_F(TlsConnectionTest, RefusedHandshakesCloseTheConnection)
{
    struct Case {
        const char *name;
        int peer;  // 0 TLS 1.1 only, 1 not TLS at all
    };
    for (Case c : {Case{"TLS 1.1 only", 0}, Case{"not TLS", 1}}) {
        SCOPED_TRACE(c.name);
        nettest::TcpPair tp;
        ASSERT_TRUE(nettest::make_tcp_pair(&tp));
        auto probe = std::make_shared<TlsProbe>();
        auto *conn = new TestTlsConn(tp.a, &server, probe);
        tp.a = -1;
        conn->set_certificate(s_pki->cert, s_pki->key_enc, s_pki->passwd);
        TlsPeer peer;
        if (c.peer == 0) peer.start(tp.b, s_pki->ca, 0, TLS1_1_VERSION);
        else ASSERT_EQ(send(tp.b, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
        EXPECT_TRUE(drive_until(conn, [&] { return conn->get_fd() < 0; }, 5000, false));
        EXPECT_EQ(probe->closes.load(), 1);
        EXPECT_FALSE(conn->handshake_done());
        {
            std::lock_guard<std::mutex> lk(probe->mu);
            EXPECT_TRUE(probe->received.empty()) << "no bytes reached the parser";
        }
        // The TLS client reports the refusal itself. In the other case no thread reads `tp.b`, so
        // the raw socket is checked for the end of the connection.
        if (c.peer == 0) {
            peer.join();
            EXPECT_TRUE(peer.handshake_failed());
        } else {
            EXPECT_TRUE(nettest::peer_closed(tp.b, 2000)) << "the peer sees the TCP connection end";
        }
        conn->destroy();
    }
}

// Each case breaks one stage of building the context, and the return value names the stage: -2 for
// the certificate, -3 for loading the key, -4 for the check that both belong together.
TEST_F(TlsConnectionTest, BadCertificateSettingsFailTheHandshakeStep)
{
    struct Case {
        const char *name;
        std::string cert, key, pass;
        int ret;  // -34: the library refuses a mismatching key while loading it (-3) or at the check (-4)
    };
    const std::string missing = s_dir->file("missing.pem");
    const Case cases[] = {
        {"missing certificate", missing, s_pki->key_enc, s_pki->passwd, -2},
        {"missing key", s_pki->cert, missing, s_pki->passwd, -3},
        {"wrong pass phrase", s_pki->cert, s_pki->key_enc, "wrong", -3},
        {"key of another certificate", s_pki->cert, s_pki->other_key, "unused", -34},
        {"good", s_pki->cert, s_pki->key_enc, s_pki->passwd, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        auto probe = std::make_shared<TlsProbe>();
        auto *conn = new TestTlsConn(sv[0], &server, probe);
        conn->set_certificate(c.cert, c.key, c.pass);
        // Called directly, without a readable event. The other end of the pair stays silent, so 0
        // in the good case means that the step did not fail, not that the handshake is complete.
        int ret = conn->handle_tls_handshark();
        if (c.ret == -34) EXPECT_TRUE(ret == -3 || ret == -4) << ret;
        else EXPECT_EQ(ret, c.ret);
        conn->destroy();
        close(sv[1]);
    }
}

TEST_F(TlsConnectionTest, LargeMessageIsWrittenDirectlyAndItsRestGoesOutBeforeLaterMessages)
{
    struct Case {
        const char *name;
        bool worker;
    };
    for (Case c : {Case{"on a worker", true}, Case{"on the server thread", false}}) {
        SCOPED_TRACE(c.name);
        // Socket buffers that take a few TLS records of the message, not all.
        nettest::TcpPair tp;
        ASSERT_TRUE(nettest::make_tcp_pair(&tp, 16384, 16384));
        auto probe = std::make_shared<TlsProbe>();
        auto *conn = new TestTlsConn(tp.a, &server, probe);
        tp.a = -1;
        if (c.worker) conn->set_worker(&idle_worker);
        conn->set_certificate(s_pki->cert, s_pki->key_enc, s_pki->passwd);
        // 150000 bytes exceed the 100 KiB (102400-byte) gathering buffer, which puts this message
        // on the direct path.
        const std::string big = pattern(150000, 'A', 23);
        TlsPeer peer;
        // Asks for 150004 bytes, the message plus "TAIL", but reads none of them until go().
        peer.start(tp.b, s_pki->ca, big.size() + 4);
        ASSERT_TRUE(drive_until(conn, [&] { return conn->handshake_done() && peer.handshake_ok(); }, 5000, c.worker));

        char *bytes = new char[big.size()];
        memcpy(bytes, big.data(), big.size());
        auto *original = new OstnetSharedPtrMessage();
        ASSERT_EQ(original->create(bytes, (int)big.size()), 0);
        original->set_data_type(1);
        // The queue gets a copy while the test keeps `original`, so that it can check below that
        // sending one leaves the other's count and length alone.
        ASSERT_EQ(conn->add_send_data(original->copy()), 0);
        ASSERT_EQ(conn->add_send_data("TAIL", 4, 1), 0);
        uint64_t sent_before = conn->get_sent_bytes();

        conn->send_timer();
        ASSERT_TRUE(conn->is_sending()) << "the socket took 150000 bytes at once";
        EXPECT_FALSE(conn->is_writable());
        // The partly written message stays at the front with "TAIL" behind it; it may leave the
        // queue once its last byte is written.
        EXPECT_EQ(conn->get_send_queue_size(), 2u);
        EXPECT_EQ(conn->get_buffered_bytes(), 0) << "a message over the buffer size is not copied";
        int consumed = conn->front_consumed();
        EXPECT_GT(consumed, 0);
        EXPECT_LT(consumed, (int)big.size());
        // The sent count grows by payload bytes, matching the consumed count, without the overhead
        // of the TLS records.
        EXPECT_EQ(conn->get_sent_bytes() - sent_before, (uint64_t)consumed);
        EXPECT_EQ(original->get_consumed(), 0) << "the consumed count is per queue, not per payload";
        EXPECT_EQ(original->data_len(), (int)big.size());

        // A second pass while the socket is still blocked has to change nothing. Letting "TAIL"
        // through here would put it in the middle of the large message.
        conn->send_timer();
        EXPECT_EQ(conn->get_send_queue_size(), 2u) << "nothing is written before write readiness";
        EXPECT_EQ(conn->front_consumed(), consumed);

        peer.go();
        // An empty queue alone is not enough: bytes may already have left it and still be waiting
        // for a blocked write, which is_sending() shows.
        ASSERT_TRUE(drive_until(
            conn, [&] { return conn->get_send_queue_size() == 0 && !conn->is_sending(); }, 10000, c.worker));
        peer.join();
        ASSERT_EQ(peer.got().size(), big.size() + 4);
        // Compared through a bool, so a mismatch does not print 150000 characters.
        EXPECT_TRUE(peer.got().compare(0, big.size(), big) == 0);
        EXPECT_EQ(peer.got().substr(big.size()), "TAIL");
        EXPECT_EQ(original->data_len(), (int)big.size());
        delete original;
        conn->destroy();
    }
}

TEST_F(TlsConnectionTest, SmallMessagesAreGatheredIntoOneBufferedWrite)
{
    nettest::TcpPair tp;
    ASSERT_TRUE(nettest::make_tcp_pair(&tp, 4096, 4096));
    auto probe = std::make_shared<TlsProbe>();
    auto *conn = new TestTlsConn(tp.a, &server, probe);
    tp.a = -1;
    conn->set_worker(&idle_worker);
    conn->set_certificate(s_pki->cert, s_pki->key_enc, s_pki->passwd);
    // Two of these make 80000 bytes and fit into the 102400-byte buffer; the third would make
    // 120000 and has to wait.
    const std::string m1 = pattern(40000, 'a', 7), m2 = pattern(40000, 'k', 11), m3 = pattern(40000, 'A', 13);
    TlsPeer peer;
    peer.start(tp.b, s_pki->ca, 120000);
    ASSERT_TRUE(drive_until(conn, [&] { return conn->handshake_done() && peer.handshake_ok(); }, 5000, true));
    for (const std::string *m : {&m1, &m2, &m3}) ASSERT_EQ(conn->add_send_data(m->data(), (int)m->size(), 1), 0);

    EXPECT_FALSE(conn->has_send_buffer());
    conn->send_timer();
    // The first two went into the buffer together and its flush blocked; the
    // third waits in the queue behind what is left of them.
    EXPECT_TRUE(conn->has_send_buffer()) << "made at the first TLS write";
    ASSERT_TRUE(conn->is_sending());
    EXPECT_EQ(conn->get_send_queue_size(), 1u);
    EXPECT_GT(conn->get_buffered_bytes(), 0);
    EXPECT_LE(conn->get_buffered_bytes(), 80000);
    // What has left the queue is either sent or still buffered, with nothing lost or counted
    // twice: if 16384 bytes had gone out, 63616 would remain.
    EXPECT_EQ(conn->get_sent_bytes() + (uint64_t)conn->get_buffered_bytes(), 80000u);

    peer.go();
    ASSERT_TRUE(drive_until(
        conn, [&] { return conn->get_send_queue_size() == 0 && !conn->is_sending(); }, 10000, true));
    peer.join();
    EXPECT_EQ(peer.got(), m1 + m2 + m3);
    // No baseline is subtracted here, so this also shows that handshake traffic is not counted as
    // sent bytes.
    EXPECT_EQ(conn->get_sent_bytes(), 120000u);
    conn->destroy();
}

TEST_F(TlsConnectionTest, WriteFailureClosesTheConnection)
{
    nettest::TcpPair tp;
    ASSERT_TRUE(nettest::make_tcp_pair(&tp, 4096, 4096));
    auto probe = std::make_shared<TlsProbe>();
    auto *conn = new TestTlsConn(tp.a, &server, probe);
    tp.a = -1;
    conn->set_worker(&idle_worker);
    conn->set_certificate(s_pki->cert, s_pki->key_enc, s_pki->passwd);
    {
        TlsPeer peer;
        // Without close_notify the connection gets no sign of an orderly end, and it still counts
        // as open when the write is tried.
        peer.set_quiet_close();
        peer.start(tp.b, s_pki->ca, 0);
        ASSERT_TRUE(drive_until(conn, [&] { return conn->handshake_done() && peer.handshake_ok(); }, 5000, true));
        peer.join();
    }
    // The peer resets the connection; the next write fails.
    struct linger lg{1, 0};
    // Lingering switched on with a time of zero makes close() send a reset instead of the normal
    // end of stream.
    setsockopt(tp.b, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(tp.b);
    tp.b = -1;
    // Gives the reset time to arrive, so that the write meets a connection already broken.
    httpctest::sleep_ms(50);
    const std::string big = pattern(200000, 'x', 5);
    conn->add_send_data(big.data(), (int)big.size(), 1);
    // No poll event is delivered after the reset, so the failed write alone has to lead to the
    // close, within this call and counted once.
    conn->send_timer();
    EXPECT_LT(conn->get_fd(), 0);
    EXPECT_EQ(probe->closes.load(), 1);
    conn->destroy();
}
