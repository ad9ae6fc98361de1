// Helpers shared by the net_* tests: a minimal concrete connection whose
// behaviour each test chooses, socket pairs and small waiting helpers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "tests/support/socket_wait.h"

namespace nettest {

// What a test wants to know about a connection, kept alive after the
// connection itself was deleted.
struct ConnProbe {
    std::atomic<int> closes{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> started{false};
    std::atomic<int> connect_calls{0};
    // The owning thread's clock (the server's before the hand-over) at the
    // connection's construction and at its first close: how long it lived
    // as the server saw it, whatever the test thread's own timing.
    std::atomic<uint64_t> create_ms{0};
    std::atomic<uint64_t> close_ms{0};
    std::mutex mu;
    std::vector<std::string> chunks;       // what each parse_message call saw
    std::vector<pthread_t> parse_threads;
    pthread_t start_thread{};
    TolmWorker *start_worker = nullptr;
    std::vector<size_t> batch_queue_before;  // send-queue size before each batch
    std::vector<size_t> batch_queue_after;

    std::string all_data()
    {
        std::lock_guard<std::mutex> l(mu);
        std::string s;
        for (auto &c : chunks) s += c;
        return s;
    }
    size_t chunk_count()
    {
        std::lock_guard<std::mutex> l(mu);
        return chunks.size();
    }
};

class TestConn : public TolmConnection {
public:
    // Parser: returns what parse_message returns; default consumes all.
    using Parser = std::function<int(TestConn *, char *, int)>;

    TestConn(int fd, TolmServer *server, std::shared_ptr<ConnProbe> probe, int type = CONN_RTMP,
             int handle = 2000)
        : TolmConnection(fd, handle, type, server, true), m_probe(std::move(probe))
    {
        m_probe->create_ms = get_create_ms();
    }
    ~TestConn() override { m_probe->destroyed = true; }

    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        {
            std::lock_guard<std::mutex> l(m_probe->mu);
            m_probe->start_thread = pthread_self();
            m_probe->start_worker = worker;
        }
        // Set last: a test that waits for it may then read what on_start did.
        if (on_start) on_start(this);
        m_probe->started = true;
        return 0;
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    void conn_close() override
    {
        if (m_probe->closes.load() == 0) m_probe->close_ms = get_current_ms();
        m_probe->closes++;
        clear_fd();
    }
    int parse_message(char *data, int len) override
    {
        {
            std::lock_guard<std::mutex> l(m_probe->mu);
            m_probe->parse_threads.push_back(pthread_self());
        }
        if (parser) return parser(this, data, len);
        record(data, len);
        return 0;
    }
    void check_keep_alive() override
    {
        if (keep_alive) keep_alive(this);
    }
    int connect_to_device() override
    {
        m_probe->connect_calls++;
        return 0;
    }
    int do_real_send() override
    {
        size_t before = get_send_queue_size();
        int r = TolmConnection::do_real_send();
        std::lock_guard<std::mutex> l(m_probe->mu);
        m_probe->batch_queue_before.push_back(before);
        m_probe->batch_queue_after.push_back(get_send_queue_size());
        return r;
    }

    void record(const char *data, int len)
    {
        std::lock_guard<std::mutex> l(m_probe->mu);
        m_probe->chunks.emplace_back(data, (size_t)len);
    }

    // Test access to what subclasses may change.
    void set_timeouts(int recv_ms, int send_ms)
    {
        m_recv_timeout = recv_ms;
        m_send_timeout = send_ms;
    }
    void set_create_ms(uint64_t ms) { m_create_ms = ms; }
    void set_identity(const std::string &device, const std::string &channel, const std::string &user,
                      const std::string &link_key)
    {
        m_identity.device_id = device;
        m_identity.channel_id = channel;
        m_identity.user_id = user;
        m_identity.link_key = link_key;
    }
    void set_inner_addr(const std::string &v) { m_identity.inner_addr = v; }

    Parser parser;
    std::function<void(TestConn *)> keep_alive;
    std::function<void(TestConn *)> on_start;

private:
    std::shared_ptr<ConnProbe> m_probe;
};

using qorv::test::wait_for;

// A connected TCP pair on 127.0.0.1; both ends non-blocking when asked.
struct TcpPair {
    int a = -1;  // the connection's end
    int b = -1;  // the peer
    ~TcpPair()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

inline bool make_tcp_pair(TcpPair *p, int sndbuf_a = 0, int rcvbuf_b = 0)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(l, 4) != 0) {
        close(l);
        return false;
    }
    socklen_t len = sizeof(sa);
    getsockname(l, (sockaddr *)&sa, &len);
    int b = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf_b > 0) setsockopt(b, SOL_SOCKET, SO_RCVBUF, &rcvbuf_b, sizeof(rcvbuf_b));
    if (connect(b, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(l);
        close(b);
        return false;
    }
    int a = accept(l, nullptr, nullptr);
    close(l);
    if (a < 0) {
        close(b);
        return false;
    }
    if (sndbuf_a > 0) setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sndbuf_a, sizeof(sndbuf_a));
    fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
    p->a = a;
    p->b = b;
    return true;
}

// Reads whatever is available on a non-blocking or blocking socket within
// the time limit, until `want` bytes were read.
inline std::string read_some(int fd, size_t want, int timeout_ms)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) out.append(buf, (size_t)n);
        else if (n == 0) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

// True when the peer closed the socket (EOF) within the time limit.
inline bool peer_closed(int fd, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace nettest
