// The devgate program itself: its command line, every way a start fails
// (each with a non-zero status), the four listeners of a good start, the
// public listener that may fail alone, and the live log-level change.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

// Runs the devgate binary, whose path is compiled in through DEVGATE_BINARY, as a child process
// and judges it from outside by exit status, console text and TCP connects. The fixture starts one
// key agent for the whole suite, encrypts the two configuration secrets with it, and writes a YAML
// file into a directory that belongs to one test. Tests of a good start must wait for "devgate
// serving" before they connect, and kill the child at the end; tests of a failed start wait for
// the exit instead.
const std::string kBinary = DEVGATE_BINARY;

// A TCP connect to addr:port: true when something accepts.
bool can_connect(const std::string &addr, int port)
{
    // The connect needs only a listening socket: the kernel completes the handshake even before
    // the server calls accept. The connection is closed at once, so the server sees a client that
    // sends nothing.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets the bind succeed when old connections on this port are still in TIME_WAIT; on Linux it
    // does not let a second socket bind while this one is listening.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The time of the first log line after `from` that holds `text`, in ms of
// the line's own "[YYYY-mm-dd HH:MM:SS.mmm]" stamp (local time); -1 when
// there is none.
long long log_line_ms(const std::string &out, const std::string &text, size_t from)
{
    // The match may lie anywhere in the line, so the search goes back to the preceding newline to
    // find the stamp. Without one, the line is the first of the output and starts at 0.
    size_t at = out.find(text, from);
    if (at == std::string::npos) return -1;
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int y, mo, d, h, mi, sec, ms;
    // All seven numbers must be read; a line that holds the text but has no full stamp gives -1,
    // the same as no line at all.
    if (sscanf(out.c_str() + start, "[%d-%d-%d %d:%d:%d.%d]", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return -1;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = sec;
    // A negative value makes mktime work out itself whether daylight saving time applied at that
    // moment.
    tmv.tm_isdst = -1;
    // Whole seconds become milliseconds before the fraction is added: a stamp ending in 05.250
    // adds 5000 + 250. Only differences between two such values are used by the tests.
    return (long long)mktime(&tmv) * 1000 + ms;
}

}  // namespace

class DevgateStartup : public ::testing::Test {
protected:
    // Runs once before the first test. The agent has to be up before encrypt_field is called, and
    // the encrypted texts are then reused by every configuration of the suite.
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0);
        stream_field = agent->encrypt_field("startup-stream-secret");
        iface_field = agent->encrypt_field("startup-iface-secret");
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }

    // Each object picks its three ports when it is created, so one object must be passed to both
    // config() and the later connects of a test.
    struct Ports {
        int http = qorv::test::free_tcp_port();
        int tolm = qorv::test::free_tcp_port();
        int rtmp = qorv::test::free_tcp_port();
    };

    // Writes a complete configuration and returns its path. The file name is fixed, so a second
    // call in the same test replaces the file that a running child was started with; the log-level
    // test relies on this.
    std::string config(const Ports &p, const std::string &wan = "127.0.0.2", bool with_rtmp = true,
                       const std::string &stream = "-", const std::string &level = "info")
    {
        std::string y = "configuration_center: local\n"
                        "unix:\n  addr: " + agent->socket_path() + "\n"
                        "log:\n  path: " + dir.path() + "/\n  level: " + level + "\n  mode: console\n"
                        "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n"
                        "jwt_stream:\n  cur_passwd: \"" + (stream == "-" ? stream_field : stream) + "\"\n"
                        "jwt_interface:\n  cur_passwd: \"" + iface_field + "\"\n"
                        "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(p.http) + "\n"
                        "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: " + wan + "\n    listen: " +
                        std::to_string(p.tolm) + "\n";
        // Without this block the file has no rtmp module at all, which is how a test asks for a
        // start without that listener.
        if (with_rtmp) y += "  rtmp:\n    lan_ip: 127.0.0.1\n    listen: " + std::to_string(p.rtmp) + "\n";
        qorv::test::write_file(dir.file("devgate.yaml"), y);
        return dir.file("devgate.yaml");
    }

    static KeldAgentProcess *agent;
    static std::string stream_field;
    static std::string iface_field;
    // A fixture object is made for each test, so files written by one test are not seen by the
    // next.
    TempDir dir{"qorv-dgstart"};
};

KeldAgentProcess *DevgateStartup::agent = nullptr;
std::string DevgateStartup::stream_field;
std::string DevgateStartup::iface_field;

// Three child processes cover the exits that come before any service starts. No arguments and -v
// both end with 0, while -c without its value prints the same usage text but must fail.
TEST_F(DevgateStartup, CommandLine)
{
    {
        ChildProcess p({kBinary});
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n"),
                  std::string::npos);
    }
    {
        ChildProcess p({kBinary, "-v"});
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("version:1.0.2.20240627 build at:"), std::string::npos) << p.out();
        EXPECT_EQ(p.out().find("config file"), std::string::npos);  // no file is read
    }
    {
        // "-c" with no path is a failed start, not a start without a file.
        ChildProcess p({kBinary, "-c"});
        EXPECT_NE(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("Param error"), std::string::npos);
    }
}

TEST_F(DevgateStartup, FailedStartsExitNonZero)
{
    struct Case {
        const char *name;
        std::string file_text;  // "" : use the good configuration with a twist below
        int status;
        const char *output;
    } cases[] = {
        {"not YAML", "devgate: [unclosed\n", 255, "load config file failed, "},
        {"type error", "http:\n  local_http_port: [1, 2]\n", 255, "load config file failed, "},
        {"local without stream secret", "configuration_center: Local\n", 255, "load_config_from_apollo error, exit!!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::write_file(dir.file("bad.yaml"), c.file_text);
        // The same file name is rewritten for each case; this is fine because the previous child
        // has been waited for by then.
        ChildProcess p({kBinary, "-c", dir.file("bad.yaml")});
        EXPECT_EQ(p.wait_exit(20000), c.status) << p.out();
        EXPECT_NE(p.out().find(c.output), std::string::npos) << p.out();
    }
    {
        ChildProcess p({kBinary, "-c", dir.file("missing.yaml")});
        EXPECT_EQ(p.wait_exit(20000), 255);
    }
    {
        // A stream secret that the key agent refuses.
        Ports ports;
        // The earlier arguments repeat their defaults only to reach the stream secret. The file is
        // otherwise good, so the refused secret is the one reason left for the exit.
        ChildProcess p({kBinary, "-c", config(ports, "127.0.0.2", true, agent->encrypt_foreign_field("x"))});
        EXPECT_EQ(p.wait_exit(20000), 255) << p.out();
    }
    {
        // The HTTP port is taken: the Tolm and RTMP listeners were bound
        // first, and the process ends with a failure status.
        Ports ports;
        // The port has to be held before the child starts, and stays held until its exit status
        // has been checked.
        int busy = listen_on(ports.http);
        ASSERT_GE(busy, 0);
        ChildProcess p({kBinary, "-c", config(ports)});
        // A failed listener ends with status 1, whereas the configuration failures above end with
        // 255.
        EXPECT_EQ(p.wait_exit(30000), 1) << p.out();
        EXPECT_NE(p.out().find("server http listen :127.0.0.1:" + std::to_string(ports.http) + "  error"),
                  std::string::npos)
            << p.out();
        close(busy);
    }
    {
        // The internal Tolm port is taken.
        Ports ports;
        int busy = listen_on(ports.tolm);
        ASSERT_GE(busy, 0);
        ChildProcess p({kBinary, "-c", config(ports)});
        EXPECT_EQ(p.wait_exit(30000), 1) << p.out();
        EXPECT_NE(p.out().find("server tolm listen :127.0.0.1:" + std::to_string(ports.tolm) + "  error"),
                  std::string::npos);
        close(busy);
    }
}

TEST_F(DevgateStartup, ListensOnAllFour)
{
    Ports ports;
    ChildProcess p({kBinary, "-c", config(ports)});
    // Connecting before this line appears would race with the binds and could fail on a good
    // start.
    ASSERT_TRUE(p.wait_output("devgate serving", 30000)) << p.out();
    EXPECT_TRUE(can_connect("127.0.0.1", ports.http));
    EXPECT_TRUE(can_connect("127.0.0.1", ports.tolm));
    // The same port number is used on two loopback addresses, so this connect proves a second
    // listener and not the first one answering again.
    EXPECT_TRUE(can_connect("127.0.0.2", ports.tolm));  // the public Tolm listener
    EXPECT_TRUE(can_connect("127.0.0.1", ports.rtmp));
    EXPECT_TRUE(p.running());
    // This is the text logged when a listener failure is tolerated; its absence shows that the
    // public listener did not fail quietly.
    EXPECT_EQ(p.out().find("error, ignore"), std::string::npos);
    // The HTTP listener is devgate's control API: a call without a bearer
    // token is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)ports.http);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    // Content-Length matches the two bytes of the {} body, so the request is complete and the
    // server has no reason to wait for more.
    std::string req = "POST /v1/internal/media-servers/device-disconnect HTTP/1.1\r\nHost: x\r\n"
                      "Content-Length: 2\r\n\r\n{}";
    // MSG_NOSIGNAL turns a peer that already closed into an error return; a SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    std::string in;
    auto t0 = std::chrono::steady_clock::now();
    // TCP may deliver the reply in pieces, so they are collected until the message text is there,
    // the peer closes or ten seconds have passed.
    while (in.find("No Authorization information") == std::string::npos &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        pollfd pf{fd, POLLIN, 0};
        // The short poll brings the loop back to its deadline check even when nothing arrives.
        if (poll(&pf, 1, 100) <= 0) continue;
        char b[1024];
        ssize_t n = recv(fd, b, sizeof(b), 0);
        if (n <= 0) break;
        in.append(b, (size_t)n);
    }
    close(fd);
    // Twelve characters cover the protocol version and the status code, and leave the reason
    // phrase open.
    EXPECT_EQ(in.compare(0, 12, "HTTP/1.1 401"), 0) << in;
    EXPECT_NE(in.find("No Authorization information"), std::string::npos);
    p.signal(SIGKILL);
}

TEST_F(DevgateStartup, PublicListenerMayFailAloneAndRtmpIsOptional)
{
    Ports ports;
    // 203.0.113.0/24 is never an address of this host.
    ChildProcess p({kBinary, "-c", config(ports, "203.0.113.5", false)});
    ASSERT_TRUE(p.wait_output("devgate serving", 30000)) << p.out();
    EXPECT_NE(p.out().find("server tolm listen :203.0.113.5:" + std::to_string(ports.tolm) + "  error, ignore"),
              std::string::npos)
        << p.out();
    EXPECT_TRUE(can_connect("127.0.0.1", ports.tolm));
    EXPECT_TRUE(can_connect("127.0.0.1", ports.http));
    EXPECT_FALSE(can_connect("127.0.0.1", ports.rtmp));
    EXPECT_TRUE(p.running());
    p.signal(SIGKILL);
}

TEST_F(DevgateStartup, SilentConnectionIsClosedAfterTenSeconds)
{
    Ports ports;
    ChildProcess p({kBinary, "-c", config(ports)});
    ASSERT_TRUE(p.wait_output("devgate serving", 30000)) << p.out();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)ports.tolm);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    // Taken before the connect so that both log lines of this connection lie after it.
    size_t from = p.out().size();
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    // The wait is only a guard; the time the connection lived is measured
    // by the server's own log lines (its creation and its deletion).
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        p.pump(0);
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 100) > 0) {
            char b[16];
            // Zero is an orderly close and a negative value a reset; both count as closed. Bytes
            // that arrive are dropped and the wait goes on.
            if (recv(fd, b, sizeof(b), 0) <= 0) {
                closed = true;
                break;
            }
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(p.wait_output("TolmConnZk destruction", 10000, from)) << p.out().substr(from);
    long long born = log_line_ms(p.out(), "TolmConnZk construction", from);
    long long gone = log_line_ms(p.out(), "TolmConnZk destruction", from);
    ASSERT_GE(born, 0) << p.out().substr(from);
    ASSERT_GE(gone, 0) << p.out().substr(from);
    // Only a lower bound, half a second under ten: a connection logged at 00.400 and gone at
    // 10.100 lived 9700 ms and passes. The upper bound is the 60 second guard of the loop.
    EXPECT_GE(gone - born, 9500) << p.out().substr(from);
    p.signal(SIGKILL);
}

TEST_F(DevgateStartup, LogLevelChangeTakesEffectWithinSeconds)
{
    Ports ports;
    std::string path = config(ports, "127.0.0.2", true, "-", "info");
    ChildProcess p({kBinary, "-c", path});
    ASSERT_TRUE(p.wait_output("devgate serving", 30000)) << p.out();
    // Marks the end of the output so far, so that only a switch logged after the rewrite can
    // satisfy the wait.
    size_t from = p.out().size();
    // Called for its side effect: it rewrites the file the child is using, with the same ports and
    // only the level changed. The child is neither restarted nor signalled.
    config(ports, "127.0.0.2", true, "-", "debug");
    EXPECT_TRUE(p.wait_output("Console log level switch from 3 to 4", 15000, from)) << p.out().substr(from);
    p.signal(SIGKILL);
}
