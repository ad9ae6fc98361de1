// Kept-alive connections of the SOAP transport against a local device that
// counts the connections it accepts and the requests it reads, and answers
// each in one of several ways: kept alive as cameras do, "Connection:
// close", HTTP/1.0, a fault, a reply ended by the close, or a device that
// closes a connection it had kept when the next request arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#endif

#include <cfenv>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "soap/soap_core.h"
#include "soap/tds.h"

namespace {

enum class Answer {
    KeepAlive,        // HTTP/1.1, Content-Length, no Connection header; stays open
    ConnectionClose,  // "Connection: close", then closes
    Http10,           // HTTP/1.0 without keep-alive (left open: the client must not reuse it)
    Fault,            // HTTP 400 with a SOAP fault, kept open
    NoLength,         // no Content-Length: the reply ends when the device closes
    CloseSecond,      // answers a connection's first request, closes at its second unanswered
    CloseAfterFirst,  // answers the very first request only; closes every later one unanswered
    SplitWrites,      // kept alive, the status and headers sent before the body in a second write
    Gather,           // kept alive, but answers only once 4 requests wait, then all of them
    Silent,           // reads requests and never answers
};

class CountingDevice {
public:
    explicit CountingDevice(Answer a) : m_answer(a)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(m_fd, 16) != 0) return;
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~CountingDevice()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (auto &c : m_conns) close(c.first);
        close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/onvif/device_service"; }
    int accepted() const { return m_accepted; }
    int requests() const { return m_requests; }
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_last;
    }
    // Writes an unasked 408 on every connection it holds and closes them
    // (as a server ending idle connections may); returns once written.
    void timeOutIdleConnections()
    {
        m_time_out = true;
        std::unique_lock<std::mutex> g(m_mu);
        m_timed_out_cv.wait(g, [this] { return !m_time_out; });
    }

private:
    struct Conn {
        std::string in;
        int served = 0;
    };
    void run()
    {
        while (!m_stop) {
            if (m_time_out) {
                static const char k408[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                for (auto &c : m_conns) {
                    sendAll(c.first, k408);
                    close(c.first);
                }
                m_conns.clear();
                std::lock_guard<std::mutex> g(m_mu);
                m_time_out = false;
                m_timed_out_cv.notify_all();
            }
            std::vector<pollfd> ps{{m_fd, POLLIN, 0}};
            for (auto &c : m_conns) ps.push_back({c.first, POLLIN, 0});
            if (poll(ps.data(), ps.size(), 20) <= 0) continue;
            if (ps[0].revents) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c >= 0) {
                    m_conns[c] = Conn{};
                    ++m_accepted;
                }
            }
            for (size_t i = 1; i < ps.size(); ++i)
                if (ps[i].revents && !serve(ps[i].fd)) {
                    close(ps[i].fd);
                    m_conns.erase(ps[i].fd);
                }
        }
    }
    // false: the connection is to be closed.
    bool serve(int fd)
    {
        Conn &c = m_conns[fd];
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c.in.append(buf, static_cast<size_t>(n));
        size_t head = c.in.find("\r\n\r\n");
        if (head == std::string::npos) return true;
        size_t cl = c.in.find("Content-Length:");
        size_t len = cl != std::string::npos && cl < head ? std::stoul(c.in.substr(cl + 15)) : 0;
        if (c.in.size() < head + 4 + len) return true;
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_last = c.in.substr(0, head + 4 + len);
        }
        c.in.erase(0, head + 4 + len);
        ++m_requests;
        if (m_answer == Answer::CloseSecond && c.served == 1) return false;
        if (m_answer == Answer::CloseAfterFirst && m_requests > 1) return false;
        ++c.served;
        const std::string ok =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Body><tds:GetDeviceInformationResponse>"
            "<tds:Manufacturer>Counting</tds:Manufacturer><tds:Model>M</tds:Model><tds:FirmwareVersion>1</tds:FirmwareVersion>"
            "<tds:SerialNumber>S</tds:SerialNumber><tds:HardwareId>H</tds:HardwareId>"
            "</tds:GetDeviceInformationResponse></env:Body></env:Envelope>";
        const std::string fault =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:InvalidArgVal"
            "</env:Value></env:Subcode></env:Code><env:Reason><env:Text>no</env:Text></env:Reason></env:Fault></env:Body>"
            "</env:Envelope>";
        const std::string length = "Content-Length: " + std::to_string(ok.size()) + "\r\n";
        std::string out;
        bool keep = true;
        switch (m_answer) {
        case Answer::KeepAlive:
        case Answer::CloseSecond:
        case Answer::CloseAfterFirst:
        case Answer::SplitWrites:
        case Answer::Gather:
            out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + ok;
            break;
        case Answer::Silent:
            return true;
        case Answer::ConnectionClose:
            out = "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n" + ok;
            keep = false;
            break;
        case Answer::Http10:
            out = "HTTP/1.0 200 OK\r\n" + length + "\r\n" + ok;
            break;
        case Answer::Fault:
            out = "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(fault.size()) + "\r\n\r\n" + fault;
            break;
        case Answer::NoLength:
            out = "HTTP/1.1 200 OK\r\n\r\n" + ok;
            keep = false;
            break;
        }
        if (m_answer == Answer::Gather) {
            m_pending.emplace_back(fd, out);
            if (m_pending.size() < 4) return true;
            for (auto &p : m_pending)
                if (p.first != fd && !sendAll(p.first, p.second)) close(p.first);
            m_pending.clear();
            return sendAll(fd, out);
        }
        // As many camera servers (and Python's http.server) write: the head,
        // then the body, with Nagle's algorithm on.
        const size_t split = m_answer == Answer::SplitWrites ? out.find("\r\n\r\n") + 4 : out.size();
        if (!sendAll(fd, out.substr(0, split)) || !sendAll(fd, out.substr(split))) return false;
        return keep;
    }
    static bool sendAll(int fd, const std::string &out)
    {
        for (size_t off = 0; off < out.size();) {
            ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    Answer m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false}, m_time_out{false};
    std::condition_variable m_timed_out_cv;
    std::atomic<int> m_accepted{0}, m_requests{0};
    std::map<int, Conn> m_conns;
    std::vector<std::pair<int, std::string>> m_pending;  // Gather: answers held
    std::mutex m_mu;
    std::string m_last;
    std::thread m_thread;
};

std::atomic<uint64_t> g_now{1000000};
uint64_t test_clock()
{
    return g_now.load();
}

// One whole C API style call: context, exchange, reply read, context gone.
int call(const std::string &url)
{
    soap *s = ONVIF_ENTER_SOAP(nullptr);
    _tds__GetDeviceInformation req{};
    _tds__GetDeviceInformationResponse resp{};
    int rc = zksoap_call___tds__GetDeviceInformation(s, url.c_str(), nullptr, &req, &resp);
    ONVIF_LEAVE_SOAP(nullptr, s);
    return rc;
}

class OnvifKeepAlive : public ::testing::Test {
protected:
    void SetUp() override
    {
        SoapKeepAliveConfig cfg;
        cfg.clock_ms = test_clock;
        soap_keepalive_configure(cfg);
    }
    void TearDown() override { soap_keepalive_configure(SoapKeepAliveConfig{}); }
};

TEST_F(OnvifKeepAlive, ConnectionsReusedOnlyWhenTheReplyLeavesThemOpen)
{
    struct Case {
        const char *name;
        Answer answer;
        int ok_calls;     // of the calls (5; 2 for the last case), how many succeed
        int connections;  // the device accepted
        int requests;     // the device read
    };
    const Case cases[] = {
        {"kept alive", Answer::KeepAlive, 5, 1, 5},
        {"Connection: close", Answer::ConnectionClose, 5, 5, 5},
        {"HTTP/1.0 without keep-alive", Answer::Http10, 5, 5, 5},
        {"fault", Answer::Fault, 0, 5, 5},
        {"ended by the close", Answer::NoLength, 5, 5, 5},
        // each reused connection is found closed and the request sent once
        // more on a fresh one
        {"closed when reused", Answer::CloseSecond, 5, 5, 9},
        // the fresh connection's failure is not retried again
        {"closed when reused, then on the fresh one", Answer::CloseAfterFirst, 1, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        soap_keepalive_clear();
        CountingDevice dev(c.answer);
        int ok = 0;
        for (int i = 0; i < (c.answer == Answer::CloseAfterFirst ? 2 : 5); ++i) ok += call(dev.url()) == 0;
        EXPECT_EQ(ok, c.ok_calls);
        EXPECT_EQ(dev.accepted(), c.connections);
        EXPECT_EQ(dev.requests(), c.requests);
        EXPECT_NE(dev.lastRequest().find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    }
    soap_keepalive_clear();
    EXPECT_EQ(soap_keepalive_idle_count(), 0u);
}

// A device that writes its answer's head and body apart holds the body
// back (Nagle's algorithm) until the head is acknowledged; a client that
// delays its acknowledgement, as TCP does on a connection past its first
// exchanges, would wait its 40 ms delayed-ACK timer on every reused call.
TEST_F(OnvifKeepAlive, ReusedConnectionAnswersWithoutWaitingOnDelayedAcks)
{
    CountingDevice dev(Answer::SplitWrites);
    constexpr int kCalls = 20;
    int slow = 0;
    for (int i = 0; i < kCalls; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(call(dev.url()), 0);
        if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(40)) ++slow;
    }
    EXPECT_EQ(dev.accepted(), 1);
    // The stall is the kernel's minimum delayed-ACK time (40 ms) on every
    // reused call; a busy machine makes a few calls slow, not most.
    EXPECT_LT(slow, kCalls / 2) << slow << " of " << kCalls << " calls took 40 ms or more";
}

TEST_F(OnvifKeepAlive, IdleConnectionsCloseAfterTheirIdleTime)
{
    CountingDevice dev(Answer::KeepAlive);
    ASSERT_EQ(call(dev.url()), 0);
    EXPECT_EQ(soap_keepalive_idle_count(), 1u);
    g_now += 3999;
    ASSERT_EQ(call(dev.url()), 0);
    EXPECT_EQ(dev.accepted(), 1);
    g_now += 4001;  // idle longer than its 4 s
    ASSERT_EQ(call(dev.url()), 0);
    EXPECT_EQ(dev.accepted(), 2);
    EXPECT_EQ(soap_keepalive_idle_count(), 1u);
}

// A device that ends an idle connection with an unasked 408 and its close:
// the next call goes on a fresh connection instead of reading the 408 —
// found so before the send when the connection has been idle a while, and
// at the answer when it is taken back at once (unlooked at).
TEST_F(OnvifKeepAlive, ConnectionEndedWithA408IsNotTheAnswer)
{
    for (int idle_ms : {0, SoapKeepAliveConfig{}.unchecked_ms}) {
        SCOPED_TRACE(idle_ms);
        soap_keepalive_clear();
        CountingDevice dev(Answer::KeepAlive);
        ASSERT_EQ(call(dev.url()), 0);
        ASSERT_EQ(soap_keepalive_idle_count(), 1u);
        dev.timeOutIdleConnections();
        g_now += static_cast<uint64_t>(idle_ms);
        EXPECT_EQ(call(dev.url()), 0);
        EXPECT_EQ(dev.accepted(), 2);
        EXPECT_EQ(soap_keepalive_idle_count(), 1u);
    }
}

TEST_F(OnvifKeepAlive, OneCallAtATimeOwnsAConnectionAndTheCacheIsBounded)
{
    SoapKeepAliveConfig cfg;
    cfg.clock_ms = test_clock;
    cfg.max_per_address = 2;
    soap_keepalive_configure(cfg);
    CountingDevice dev(Answer::KeepAlive);
    // A context gives its connection back as soon as its exchange is
    // read, not when it ends: three contexts alive at once, one after the
    // other, use one connection.
    soap *s[3];
    for (soap *&x : s) {
        x = ONVIF_ENTER_SOAP(nullptr);
        _tds__GetDeviceInformation req{};
        _tds__GetDeviceInformationResponse resp{};
        ASSERT_EQ(zksoap_call___tds__GetDeviceInformation(x, dev.url().c_str(), nullptr, &req, &resp), 0);
    }
    EXPECT_EQ(dev.accepted(), 1);
    for (soap *x : s) ONVIF_LEAVE_SOAP(nullptr, x);

    // Four threads at once: a connection shared by two exchanges would mix
    // their bytes and fail calls.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) ok += call(dev.url()) == 0;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(dev.requests(), 103);
    EXPECT_LE(soap_keepalive_idle_count(), 2u);

    // Nothing is kept when keeping is off.
    cfg.max_per_address = 0;
    soap_keepalive_configure(cfg);
    int before = dev.accepted();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(dev.url()), 0);
    EXPECT_EQ(dev.accepted(), before + 3);
    EXPECT_EQ(soap_keepalive_idle_count(), 0u);
}

// Calls in flight on one thread: a device that answers only when four
// requests wait at once is answered, which calls made one after the other
// could never reach.
TEST_F(OnvifKeepAlive, CallsInFlightOnOneThread)
{
    CountingDevice dev(Answer::Gather);
    const int caller = common_get_thread_id();
    int handed = 0, ok = 0, elsewhere = 0;
    ASSERT_EQ(soap_run_concurrently(4,
                                    [&]() -> std::function<void()> {
                                        if (handed == 8) return nullptr;
                                        ++handed;
                                        return [&] {
                                            ok += call(dev.url()) == 0;
                                            elsewhere += common_get_thread_id() != caller;
                                        };
                                    }),
              0);
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(dev.requests(), 8);
    // The second four went on the connections the first four gave back.
    EXPECT_EQ(dev.accepted(), 4);
}

// Jobs that wait out their time-out wait it together, and the others go on
// meanwhile.
TEST_F(OnvifKeepAlive, CallsInFlightWaitOutTheirTimeOutsTogether)
{
    CountingDevice silent(Answer::Silent);
    CountingDevice kept(Answer::KeepAlive);
    constexpr int kTimeoutMs = 500;
    int handed = 0, failed = 0, answered = 0, answered_before_timeouts = -1;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(soap_run_concurrently(5,
                                    [&]() -> std::function<void()> {
                                        if (handed == 5) return nullptr;
                                        if (handed++ == 4)
                                            return [&] {
                                                for (int i = 0; i < 10; ++i) answered += call(kept.url()) == 0;
                                            };
                                        return [&] {
                                            soap *s = ONVIF_ENTER_SOAP(nullptr);
                                            s->recv_timeout = kTimeoutMs;
                                            _tds__GetDeviceInformation req{};
                                            _tds__GetDeviceInformationResponse resp{};
                                            if (zksoap_call___tds__GetDeviceInformation(s, silent.url().c_str(), nullptr,
                                                                                        &req, &resp) != 0)
                                                ++failed;
                                            if (failed == 1) answered_before_timeouts = answered;
                                            ONVIF_LEAVE_SOAP(nullptr, s);
                                        };
                                    }),
              0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(failed, 4);
    EXPECT_EQ(answered, 10);
    // The kept device's ten calls were all answered while the silent one's
    // four waited.
    EXPECT_EQ(answered_before_timeouts, 10);
    // One after the other the four would take 4 x 500 ms at least; together
    // about one time-out (the rest is margin for a busy machine).
    EXPECT_LT(ms, 4 * kTimeoutMs) << ms << " ms";
    EXPECT_EQ(silent.requests(), 4);
}

TEST_F(OnvifKeepAlive, CallsInFlightRefuseBadArgumentsAndSurviveThrowingJobs)
{
    EXPECT_EQ(soap_run_concurrently(0, [] { return std::function<void()>(); }), -1);
    EXPECT_EQ(soap_run_concurrently(2, nullptr), -1);
    CountingDevice dev(Answer::KeepAlive);
    int handed = 0, ok = 0, nested = 0;
    ASSERT_EQ(soap_run_concurrently(2,
                                    [&]() -> std::function<void()> {
                                        ++handed;
                                        if (handed == 1) return [] { throw std::runtime_error("job fails"); };
                                        if (handed == 2)
                                            return [&] {
                                                // Inside a job the inner jobs run one after the other.
                                                int inner = 0;
                                                EXPECT_EQ(soap_run_concurrently(3,
                                                                                [&]() -> std::function<void()> {
                                                                                    if (inner++ == 3) return nullptr;
                                                                                    return [&] { nested += call(dev.url()) == 0; };
                                                                                }),
                                                          0);
                                            };
                                        if (handed == 3) return [&] { ok += call(dev.url()) == 0; };
                                        return nullptr;
                                    }),
              0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(nested, 3);
    // Without a job the transport waits as before.
    EXPECT_EQ(call(dev.url()), 0);
}

// The request's HTTP head, byte for byte: request line, Host, the SOAP 1.2
// content type with the action, the body's length, keep-alive and
// SOAPAction, for the operation's own action and for one a caller names.
TEST_F(OnvifKeepAlive, RequestHeadIsWrittenAsItAlwaysWas)
{
    CountingDevice dev(Answer::KeepAlive);
    const std::string port = dev.url().substr(std::string("http://127.0.0.1:").size(),
                                              dev.url().find("/onvif") - std::string("http://127.0.0.1:").size());
    struct Case {
        const char *path;
        const char *action;  // null: the operation's own
        std::string expected_action;
    } cases[] = {
        {"/onvif/device_service", nullptr, "http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation"},
        {"/a/b?c=d", "urn:an-action-the-caller-names", "urn:an-action-the-caller-names"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = "http://127.0.0.1:" + port + c.path;
        soap *s = ONVIF_ENTER_SOAP(nullptr);
        _tds__GetDeviceInformation req{};
        _tds__GetDeviceInformationResponse resp{};
        ASSERT_EQ(zksoap_call___tds__GetDeviceInformation(s, url.c_str(), c.action, &req, &resp), 0);
        ONVIF_LEAVE_SOAP(nullptr, s);
        const std::string got = dev.lastRequest();
        const size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const size_t body = got.size() - head_end - 4;
        EXPECT_EQ(got.substr(0, head_end + 4),
                  std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml; "
                      "charset=utf-8; action=\"" + c.expected_action + "\"\r\nContent-Length: " + std::to_string(body) +
                      "\r\nConnection: keep-alive\r\nSOAPAction: \"" + c.expected_action + "\"\r\n\r\n");
        EXPECT_EQ(got.compare(head_end + 4, 38, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), 0);
    }
}

// Jobs switch many times while their calls wait; each keeps its own
// values (held in registers the compiler keeps across the wait), its own
// stack and its own floating-point rounding mode, and the runner's mode is
// its own again afterwards.
TEST_F(OnvifKeepAlive, JobsKeepTheirStateAcrossSwitches)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Row {
        int round;
        double value;
    };
    const Row rows[] = {{FE_TONEAREST, 1.5}, {FE_UPWARD, 2.25}, {FE_DOWNWARD, -3.75}, {FE_TOWARDZERO, 4.125}};
    std::fesetround(FE_TONEAREST);
    size_t handed = 0;
    int good = 0;
    ASSERT_EQ(soap_run_concurrently(4,
                                    [&]() -> std::function<void()> {
                                        if (handed == std::size(rows)) return nullptr;
                                        const Row row = rows[handed++];
                                        return [&good, row, fd = fds[1]] {
                                            std::fesetround(row.round);
                                            char stack_mark[256];
                                            memset(stack_mark, row.round & 0x7f, sizeof stack_mark);
                                            double sum = 0;
                                            long count = 0;
                                            for (int i = 0; i < 50; ++i) {
                                                struct pollfd p = {fd, POLLOUT, 0};
                                                // Always ready: the job yields and is resumed.
                                                if (soap_wait_fd(p, 1000) != 1) return;
                                                sum += row.value;
                                                ++count;
                                            }
                                            bool same_mark = true;
                                            for (char c : stack_mark)
                                                same_mark = same_mark && c == static_cast<char>(row.round & 0x7f);
                                            bool rounding_kept = std::fegetround() == row.round;
                                            std::fesetround(FE_TONEAREST);
                                            if (sum == 50 * row.value && count == 50 && same_mark && rounding_kept)
                                                ++good;
                                        };
                                    }),
              0);
    EXPECT_EQ(good, 4);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    close(fds[0]);
    close(fds[1]);
}

#if defined(__x86_64__)
std::atomic<int> g_sigprocmask_calls{0};

void count_trapped_call(int, siginfo_t *, void *context)
{
    // The trapped rt_sigprocmask is reported as done (returns 0).
    ++g_sigprocmask_calls;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = 0;
}

// A switch between jobs makes no system call: with many calls in flight a
// thread switches a few times per call, and a signal-mask save per switch
// (swapcontext's) cost more than the switch itself.  In a child process a
// filter traps every rt_sigprocmask while jobs switch 400 times.
TEST_F(OnvifKeepAlive, SwitchesBetweenJobsMakeNoSystemCall)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_sigaction = count_trapped_call;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &sa, nullptr);
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigprocmask, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(251);
        int handed = 0, waits = 0;
        int rc = soap_run_concurrently(4, [&]() -> std::function<void()> {
            if (handed++ == 4) return nullptr;
            return [&waits, fd = fds[1]] {
                for (int i = 0; i < 100; ++i) {
                    struct pollfd p = {fd, POLLOUT, 0};
                    waits += soap_wait_fd(p, 1000);
                }
            };
        });
        if (rc != 0 || waits != 400) _exit(252);
        _exit(std::min(g_sigprocmask_calls.load(), 250));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 251) GTEST_SKIP() << "no system-call filter here";
    ASSERT_NE(WEXITSTATUS(status), 252) << "the jobs did not run their waits";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "rt_sigprocmask calls while jobs switched";
}

// Every system call of a process counted: a filter traps each one (but
// rt_sigreturn and the exits) unless it comes from raw_system_call below,
// and the handler counts it and makes it there, so the process runs as
// before.
extern "C" long raw_system_call(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" char raw_system_call_return[];
asm(".text\n"
    ".globl raw_system_call\n"
    ".type raw_system_call, @function\n"
    "raw_system_call:\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "  mov %rcx, %rdx\n"
    "  mov %r8, %r10\n"
    "  mov %r9, %r8\n"
    "  mov 8(%rsp), %r9\n"
    "  syscall\n"
    ".globl raw_system_call_return\n"
    "raw_system_call_return:\n"
    "  ret\n"
    ".size raw_system_call, .-raw_system_call\n");

constexpr int kSystemCalls = 512;
struct SystemCallCounts {
    int n[kSystemCalls];
};
SystemCallCounts g_counted;
volatile sig_atomic_t g_counting = 0;

void count_and_make(int, siginfo_t *info, void *context)
{
    greg_t *r = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const int nr = info->si_syscall;
    if (g_counting && nr >= 0 && nr < kSystemCalls) ++g_counted.n[nr];
    r[REG_RAX] = raw_system_call(nr, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10], r[REG_R8], r[REG_R9]);
}

bool count_system_calls()
{
    struct sigaction sa {};
    sa.sa_sigaction = count_and_make;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    const auto ret = reinterpret_cast<uint64_t>(raw_system_call_return);
    const auto low = static_cast<uint32_t>(ret), high = static_cast<uint32_t>(ret >> 32);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 9),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 5, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, instruction_pointer)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, instruction_pointer) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The system calls on sockets and waits a process made while `f` ran, as
// "name=count" words (memory, random bytes and the like left out: the
// allocator's and the nonces' draws come now and then).
template <typename F>
std::string system_calls_of(F &&f)
{
    g_counted = SystemCallCounts{};
    g_counting = 1;
    f();
    g_counting = 0;
    const std::pair<int, const char *> names[] = {
        {__NR_sendto, "sendto"},     {__NR_recvfrom, "recvfrom"}, {__NR_sendmsg, "sendmsg"},
        {__NR_recvmsg, "recvmsg"},   {__NR_read, "read"},         {__NR_write, "write"},
        {__NR_poll, "poll"},         {__NR_ppoll, "ppoll"},       {__NR_select, "select"},
        {__NR_pselect6, "pselect6"}, {__NR_epoll_wait, "epoll_wait"}, {__NR_setsockopt, "setsockopt"},
        {__NR_getsockopt, "getsockopt"}, {__NR_fcntl, "fcntl"},   {__NR_ioctl, "ioctl"},
        {__NR_socket, "socket"},     {__NR_connect, "connect"},   {__NR_close, "close"},
    };
    std::string out;
    for (const auto &[nr, name] : names)
        if (g_counted.n[nr]) out += (out.empty() ? "" : " ") + std::string(name) + "=" + std::to_string(g_counted.n[nr]);
    return out;
}

// A call on a kept connection is one send and one receive: no look at the
// connection before the send (it was answered a moment ago), no poll
// before the receive (the receive itself waits, the socket's time-out the
// call's); calls in flight on one thread share the runner's poll.  Counted
// in a child process under a filter that traps every system call.
TEST_F(OnvifKeepAlive, CallOnAKeptConnectionIsASendAndAReceive)
{
    CountingDevice dev(Answer::KeepAlive);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        const std::string url = dev.url();
        auto two_in_flight = [&url](int &ok) {
            int handed = 0;
            soap_run_concurrently(2, [&]() -> std::function<void()> {
                if (handed++ == 2) return nullptr;
                return [&ok, &url] { ok += call(url) == 0; };
            });
        };
        // The connections are made and kept first: one for a call at a
        // time, two for two in flight.
        int warm = 0;
        two_in_flight(warm);
        if (warm != 2 || call(url) != 0) _exit(252);
        if (!count_system_calls()) _exit(251);
        int ok = 0;
        std::string one = system_calls_of([&] { ok += call(url) == 0; });
        std::string two = system_calls_of([&] { two_in_flight(ok); });
        const std::string report = one + "\n" + two + "\n";
        if (write(out[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(253);
        _exit(ok == 3 ? 0 : 254);
    }
    close(out[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 251) GTEST_SKIP() << "no system-call filter here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "calls failed (252: before counting, 254: while counted)\n" << report;
    const size_t eol = report.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(report.substr(0, eol), "sendto=1 recvfrom=1");
    // Two in flight: a send and a receive each, and at most one poll per
    // reply the runner waits for (one when both are there at once).
    const std::string two = report.substr(eol + 1, report.size() - eol - 2);
    EXPECT_TRUE(two == "sendto=2 recvfrom=2 poll=1" || two == "sendto=2 recvfrom=2 poll=2") << two;
}
#endif

}  // namespace
