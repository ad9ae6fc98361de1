// Hostile devices: a local server answers one SOAP request with bytes of
// its choosing (cut short, 50 MB long, nested without end, with external
// entities or entity expansion, in the wrong namespace, an HTML 401, or
// nothing at all).  Every exchange ends with a clear error, in bounded
// time and memory; nothing is fetched and nothing expanded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soap/discovery.h"
#include "soap/tds.h"

namespace {

// Plays the device's side of a connection on loopback and checks what the SOAP client and the
// discovery call make of it. In the TCP tests, `call` starts a OneShotServer, sends one
// GetDeviceInformation to it and returns an Outcome to compare; replies are mostly built with
// `envelope` and `http`, then written with `put` on the server's thread. The two discovery tests
// use a plain UDP socket and a thread of their own instead. Those threads share a stop flag with
// the test and are joined before their socket is closed.
const std::string kEnv = "http://www.w3.org/2003/05/soap-envelope";

// Accepts one connection, reads the request head and body, then hands the
// socket to `answer`.
class OneShotServer {
public:
    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back. The socket listens before the constructor returns, so a client may connect at once.
    // The thread starts in the body because run() uses m_stop and m_request, which are declared,
    // and so initialised, after m_thread.
    explicit OneShotServer(std::function<void(int)> answer) : m_answer(std::move(answer))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(m_fd, 4);
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // Joins before closing m_fd, so run() never polls a closed descriptor. The flag is looked at
    // only in the two poll loops, each of which wakes at least every 50 ms.
    ~OneShotServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    // Filled by the server thread without a lock and left alone once m_answer runs, so read it
    // only after the client call has returned.
    const std::string &request() const { return m_request; }

private:
    void run()
    {
        pollfd p{m_fd, POLLIN, 0};
        while (!m_stop && poll(&p, 1, 50) == 0) {
        }
        if (m_stop) return;
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        // 0 means the end of the head has not been seen yet; afterwards it is the full size of the
        // request, head and body.
        size_t want = 0;
        while (true) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_request.append(buf, static_cast<size_t>(n));
            size_t h = m_request.find("\r\n\r\n");
            if (h != std::string::npos && want == 0) {
                size_t cl = m_request.find("Content-Length: ");
                // With the blank line at offset 200 and a Content-Length of 300, want is 200 + 4 +
                // 300 = 504. 16 is the length of the header name with its colon and space; without
                // that header the request ends with its head.
                want = h + 4 + (cl != std::string::npos ? std::stoul(m_request.substr(cl + 16)) : 0);
            }
            if (want && m_request.size() >= want) break;
        }
        // Runs on the server thread. The socket still belongs to run(), so an answer may shut down
        // its sending side but must not close it.
        m_answer(c);
        // Wait for the client to hang up before closing our end.
        pollfd q{c, POLLIN, 0};
        while (!m_stop && poll(&q, 1, 50) == 0) {
        }
        close(c);
    }

    std::function<void(int)> m_answer;
    int m_fd = -1, m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::string m_request;
};

// Repeats send because one call may take only part of the data. MSG_NOSIGNAL turns a client that
// hangs up mid-reply into an error return; otherwise SIGPIPE would end the test process.
void put(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// The announced length always matches the body, so a case built with this is never refused for its
// framing.
std::string http(const std::string &body, const std::string &status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The prolog goes first because XML allows a declaration and a DOCTYPE only ahead of the root
// element. `inner` is not escaped, so entity references and unclosed tags reach the parser as
// written.
std::string envelope(const std::string &inner, const std::string &prolog = "")
{
    return prolog + "<e:Envelope xmlns:e=\"" + kEnv + "\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">" +
           "<e:Body><tds:GetDeviceInformationResponse>" + inner +
           "</tds:GetDeviceInformationResponse></e:Body></e:Envelope>";
}

struct Outcome {
    int rc;
    int error;
    long ms;
    std::string request;
};

// The time-out is far above what a refusal may take, so a refusal that
// only came from the clock shows as one.
Outcome call(std::function<void(int)> answer, int timeout_ms = 10000)
{
    OneShotServer srv(std::move(answer));
    soap *s = soap_create(nullptr);
    s->recv_timeout = timeout_ms;
    std::string ep = "http://127.0.0.1:" + std::to_string(srv.port()) + "/onvif/device_service";
    _tds__GetDeviceInformation req{};
    _tds__GetDeviceInformationResponse resp{};
    auto t0 = std::chrono::steady_clock::now();
    int rc = zksoap_call___tds__GetDeviceInformation(s, ep.c_str(), nullptr, &req, &resp);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    // The error is copied out while the context still exists; soap_destroy follows below.
    Outcome o{rc, s->error, ms, ""};
    if (rc == 0) {
        EXPECT_NE(resp.Manufacturer, nullptr);
    }
    soap_destroy(s);
    o.request = srv.request();
    return o;
}

TEST(OnvifHostile, RepliesAreRefusedWithClearErrors)
{
    std::string deep = "<x>";
    // 300,003 characters in all: modest in bytes, extreme in depth.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // Each level repeats the one below ten times: l is 3 characters, l2 is 30, l3 is 300. Even a
    // full expansion would stay small, so the case checks that entities are refused, not that
    // memory holds out.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;&l;"
                         "&l;&l;&l;&l;&l;\"><!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">]>";
    std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE e:Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
    struct Case {
        const char *name;
        std::function<void(int)> answer;
        int rc, error;
    } cases[] = {
        {"well formed", [](int fd) { put(fd, http(envelope("<tds:Manufacturer>M</tds:Manufacturer>"))); }, 0, 0},
        {"cut short",
         [](int fd) {
             std::string full = http(envelope("<tds:Manufacturer>M</tds:Manufacturer>"));
             // The last 40 characters reach back into the closing tag of the response element.
             // Manufacturer has already arrived complete, yet the reply must still fail.
             put(fd, full.substr(0, full.size() - 40));
             // Signals the end of the stream. run() keeps the socket open after the answer, so
             // without this the client would wait for its time-out instead of seeing a short
             // reply.
             shutdown(fd, SHUT_WR);
         },
         -1, NVCERR_SERVER_BAD_CONTENT},
        // A whole envelope, but less than the announced length: the rest
        // of the reply never came, so it is no answer.
        {"shorter than announced",
         [](int fd) {
             std::string body = envelope("<tds:Manufacturer>M</tds:Manufacturer>");
             put(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body);
             shutdown(fd, SHUT_WR);
         },
         -1, NVCERR_SERVER_BAD_CONTENT},
        {"chunked",
         [](int fd) {
             std::string body = envelope("<tds:Manufacturer>M</tds:Manufacturer>");
             // Offset 50 falls inside the namespace URI of the envelope, so the reply parses only
             // if the chunk framing is taken out. The first size line is hexadecimal: 50 is sent
             // as 32.
             std::string a = body.substr(0, 50), b = body.substr(50);
             char h1[16], h2[16];
             snprintf(h1, sizeof h1, "%zx\r\n", a.size());
             snprintf(h2, sizeof h2, "%zx\r\n", b.size());
             put(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(h1) + a + "\r\n" + h2 + b +
                         "\r\n0\r\n\r\n");
         },
         0, 0},
        {"chunked, last chunk missing",
         [](int fd) {
             std::string body = envelope("<tds:Manufacturer>M</tds:Manufacturer>");
             char h[16];
             snprintf(h, sizeof h, "%zx\r\n", body.size());
             put(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(h) + body + "\r\n");
             shutdown(fd, SHUT_WR);
         },
         -1, NVCERR_SERVER_BAD_CONTENT},
        {"50 MB announced",
         [](int fd) { put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 52428800\r\n\r\n<e:Envelope"); }, -1,
         NVCERR_SERVER_BAD_CONTENT},
        {"50 MB streamed without length",
         [](int fd) {
             // With neither a length nor chunking, the body runs until the connection closes, so
             // the client can't know its size beforehand and has to stop while reading.
             put(fd, "HTTP/1.1 200 OK\r\n\r\n");
             std::string chunk(1 << 20, 'a');
             // After the client hangs up, send fails and the remaining rounds return at once.
             for (int i = 0; i < 50; ++i) put(fd, chunk);
         },
         -1, NVCERR_SERVER_BAD_CONTENT},
        {"nested without end", [deep](int fd) { put(fd, http(envelope(deep))); }, -1, NVCERR_SERVER_BAD_CONTENT},
        {"external entity", [xxe](int fd) { put(fd, http(envelope("<tds:Manufacturer>&x;</tds:Manufacturer>", xxe))); },
         -1, NVCERR_SERVER_BAD_CONTENT},
        {"entity expansion",
         [laughs](int fd) { put(fd, http(envelope("<tds:Manufacturer>&l3;</tds:Manufacturer>", laughs))); }, -1,
         NVCERR_SERVER_BAD_CONTENT},
        {"wrong envelope namespace",
         [](int fd) {
             put(fd, http("<e:Envelope xmlns:e=\"urn:evil\"><e:Body><R/></e:Body></e:Envelope>"));
         },
         -1, NVCERR_SERVER_BAD_CONTENT},
        {"html 401",
         [](int fd) { put(fd, http("<html><body>401 Unauthorized</body></html>", "401 Unauthorized")); }, -1,
         NVCERR_WRONG_PASSWD},
        {"no reply", [](int fd) { shutdown(fd, SHUT_WR); }, -1, NVCERR_SERVER_BAD_CONTENT},
        {"garbage", [](int fd) { put(fd, http(std::string("\x01\x02<\xff\xfe>>", 7))); }, -1,
         NVCERR_SERVER_BAD_CONTENT},
    };
    for (Case &c : cases) {
        Outcome o = call(c.answer);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
        EXPECT_LT(o.ms, 3000) << c.name;
        // The request went out whole: a real SOAP request with its body.
        EXPECT_NE(o.request.find("<tds:GetDeviceInformation"), std::string::npos) << c.name;
    }
}

TEST(OnvifHostile, SilentDeviceTimesOut)
{
    // The answer writes nothing and leaves the socket open, so the client sees neither data nor an
    // end of stream and only its 300 ms clock can finish the call.
    Outcome o = call([](int) {}, 300);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.error, NVCERR_TIMEOUT);
    // A lower bound just under 300 ms shows that the call really waited.
    EXPECT_GE(o.ms, 250);
    EXPECT_LT(o.ms, 2500);
}

TEST(OnvifHostile, DiscoveryFloodIsBoundedAndForeignAnswersDropped)
{
    // 2000 answers from one socket, most naming other hosts: at most one
    // record (per address), with its own address.
    int dev = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(dev, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(dev, reinterpret_cast<sockaddr *>(&sa), &len);
    int port = ntohs(sa.sin_port);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        char buf[9000];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        pollfd p{dev, POLLIN, 0};
        while (!stop && poll(&p, 1, 50) == 0) {
        }
        // The first probe supplies the address that all the answers go to; later probes stay
        // unread.
        if (recvfrom(dev, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl) <= 0) return;
        for (int i = 0; i < 2000 && !stop; ++i) {
            // Splitting by 250 gives each foreign answer its own valid address: i = 999 becomes
            // 10.9.3.249. Only the last answer names the address the datagrams really come from.
            std::string host = i == 1999 ? "127.0.0.1" : "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            std::string m = "<e:Envelope xmlns:e=\"" + kEnv + "\"><e:Body><d:ProbeMatches xmlns:d=\"urn:d\"><d:ProbeMatch>"
                            "<d:XAddrs>http://" + host + "/onvif/device_service</d:XAddrs></d:ProbeMatch>"
                            "</d:ProbeMatches></e:Body></e:Envelope>";
            sendto(dev, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
    });
    ovfDiscoveryOptions opt;
    opt.probe_port = port;
    opt.local_ip = "127.0.0.1";
    ovfTargetInfo_s *list = ovf_dev_discovery_ex(nullptr, 1, "127.0.0.1", "127.0.0.1", 1500, opt);
    stop = true;
    flood.join();
    close(dev);
    int n = 0;
    for (ovfTargetInfo_s *t = list; t; t = t->next) {
        ++n;
        EXPECT_STREQ(t->ip, "127.0.0.1");
    }
    // The one honest answer came last, beyond the 512 kept: nothing found.
    EXPECT_EQ(n, 0);
    ovf_dev_destroy(list);
}

TEST(OnvifHostile, DiscoverySweepStaysInItsRangeAtItsRate)
{
    // A sink on every loopback address counts the probes of a sweep of
    // 127.0.0.1-127.0.0.5 at 20 probes a second.
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(sink, reinterpret_cast<sockaddr *>(&sa), &len);
    std::atomic<bool> stop{false};
    // Only the counting thread writes this, and the test reads it after the join, so it needs no
    // lock.
    std::vector<long> probes;  // ms since start of each probe received
    auto t0 = std::chrono::steady_clock::now();
    std::thread count([&] {
        char buf[9000];
        while (!stop) {
            pollfd p{sink, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            if (recvfrom(sink, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl) > 0)
                probes.push_back(static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                        .count()));
        }
    });
    ovfDiscoveryOptions opt;
    opt.probe_port = ntohs(sa.sin_port);
    opt.local_ip = "127.0.0.1";
    opt.probes_per_second = 20;
    ovfTargetInfo_s *list = ovf_dev_discovery_ex(nullptr, 1, "127.0.0.1", "127.0.0.5", 1200, opt);
    stop = true;
    count.join();
    close(sink);
    EXPECT_EQ(list, nullptr);
    // Two probe forms per address, five addresses, nothing beyond.
    ASSERT_EQ(probes.size(), 10u);
    // 20 a second: the fifth address is probed about 200 ms in.
    EXPECT_GE(probes.back(), 150);
}

}  // namespace
