// The real playhub program against a hostile RTMP peer: a client that
// handshakes and sends a connect whose command object holds 150,000
// properties (2.7 MB) must not keep playhub from taking and answering the
// next player.  Unanswered peers are read on the thread that accepts, so
// what they may send is bounded; that peer is refused on its message's
// header and closed, and an honest player that comes behind it gets its
// connect answer at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/ready_wait.h"
#include "tests/support/rtmp_test_bytes.h"
#include "tests/support/test_env.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

using namespace rtmp_test;

namespace {

using Clock = std::chrono::steady_clock;

int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += (size_t)n;
    }
    return true;
}

// Reads into `in` until `done(in)` holds, the peer closes (false) or the
// deadline passes (false).
template <typename Done>
bool read_until(int fd, std::string &in, Clock::time_point deadline, Done done, bool *closed = nullptr)
{
    char buf[65536];
    while (!done(in)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::min<long long>(left, 200)) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return done(in);
        }
        in.append(buf, (size_t)n);
    }
    return true;
}

// The simple handshake of a player: C0C1, S0S1S2 read whole, C2.
bool handshake(int fd, Clock::time_point deadline)
{
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = (char)(i * 31 + 7);
    if (!send_all(fd, c0c1)) return false;
    std::string in;
    if (!read_until(fd, in, deadline, [](const std::string &s) { return s.size() >= 3073; })) return false;
    return send_all(fd, in.substr(1, 1536));
}

// One message on chunk stream 3 in chunks of the default 128 bytes.
std::string chunked(uint8_t type, const std::string &payload)
{
    std::string out = fmt0(3, 0, (uint32_t)payload.size(), type, 0);
    out.reserve(payload.size() + payload.size() / 128 + 16);
    for (size_t at = 0; at < payload.size(); at += 128) {
        if (at > 0) out += fmt3(3);
        out.append(payload, at, 128);
    }
    return out;
}

// A connect for app "live" with `extra` properties "p000000" ... of a
// number each (18 bytes a property).
std::string connect_command(int port, int extra)
{
    std::string props = prop("app", str("live")) +
                        prop("tcUrl", str("rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
    props.reserve(props.size() + (size_t)extra * 18);
    char name[16];
    for (int i = 0; i < extra; ++i) {
        snprintf(name, sizeof(name), "p%06d", i);
        props += prop(name, num(i));
    }
    return str("connect") + num(1) + object(props);
}

bool has_connect_result(const std::string &in) { return in.find(str("_result")) != std::string::npos; }

class PlayhubRtmpAdmission : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(s_agent->start(), 0);
        s_dir = new qorv::test::TempDir("qorv-playhub-admission");
        s_opts = new qorv::test::LocalPlayhubOptions();
        s_opts->agent_socket = s_agent->socket_path();
        s_opts->stream_field = s_agent->encrypt_field("stream-secret");
        s_opts->log_dir = s_dir->file("logs");
        s_proc = new std::unique_ptr<qorv::test::ChildProcess>();
        qorv::test::start_local_playhub(*s_proc, *s_dir, *s_opts);
    }
    static void TearDownTestSuite()
    {
        delete s_proc;
        delete s_opts;
        delete s_dir;
        delete s_agent;
    }

    static qorv::test::KeldAgentProcess *s_agent;
    static qorv::test::TempDir *s_dir;
    static qorv::test::LocalPlayhubOptions *s_opts;
    static std::unique_ptr<qorv::test::ChildProcess> *s_proc;
};

qorv::test::KeldAgentProcess *PlayhubRtmpAdmission::s_agent = nullptr;
qorv::test::TempDir *PlayhubRtmpAdmission::s_dir = nullptr;
qorv::test::LocalPlayhubOptions *PlayhubRtmpAdmission::s_opts = nullptr;
std::unique_ptr<qorv::test::ChildProcess> *PlayhubRtmpAdmission::s_proc = nullptr;

}  // namespace

TEST_F(PlayhubRtmpAdmission, AConnectOf150000PropertiesDoesNotStopTheNextPlayer)
{
    qorv::test::ChildProcess &p = **s_proc;
    const int port = s_opts->rtmp_port;
    const auto deadline = Clock::now() + std::chrono::seconds(60);

    // An honest player first: the time its connect answer takes is what
    // this playhub gives a player now.
    auto honest_connect = [&](double *seconds) {
        int fd = connect_local(port);
        if (fd < 0) return false;
        const auto t0 = Clock::now();
        bool ok = handshake(fd, deadline) && send_all(fd, chunked(20, connect_command(port, 0)));
        std::string in;
        ok = ok && read_until(fd, in, t0 + std::chrono::seconds(60), has_connect_result);
        *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        close(fd);
        return ok;
    };
    double calm_s = 0;
    ASSERT_TRUE(honest_connect(&calm_s)) << qorv::test::text_tail(p.out(), 4000);

    // The hostile peer: 150,000 properties, 2.7 MB, all of it written.
    const std::string hostile_payload = connect_command(port, 150000);
    ASSERT_GT(hostile_payload.size(), 2700000u);
    int hostile = connect_local(port);
    ASSERT_GE(hostile, 0);
    ASSERT_TRUE(handshake(hostile, deadline));
    const size_t mark = p.out().size();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        (void)send_all(hostile, chunked(20, hostile_payload));
        written.store(true);
    });
    // Refused on its header, logged, and closed.
    EXPECT_TRUE(p.wait_output("message of " + std::to_string(hostile_payload.size()) +
                                  " bytes exceeds the limit of 65536",
                              30000, mark))
        << qorv::test::text_tail(p.out(), 4000);
    std::string ignored;
    bool closed = false;
    read_until(hostile, ignored, Clock::now() + std::chrono::seconds(30), [](const std::string &) { return false; },
               &closed);
    EXPECT_TRUE(closed) << "the hostile peer is still connected";
    writer.join();
    EXPECT_TRUE(written.load());

    // The next player is taken and answered as quickly as before the
    // hostile one came (a generous multiple; reading that connect used to
    // keep the listener busy for minutes).
    double after_s = 0;
    ASSERT_TRUE(honest_connect(&after_s)) << qorv::test::text_tail(p.out(), 4000);
    EXPECT_LT(after_s, 10 * calm_s + 5.0) << "calm: " << calm_s << " s, after the hostile peer: " << after_s << " s";
    close(hostile);
    EXPECT_TRUE(p.running());
}

// While the hostile peer's bytes are still coming, an honest player that
// connects beside it is answered, and the hostile one is closed on its
// header: long before the ten seconds an unidentified connection may last,
// which is what ended it before (waiting for the rest of its 2.7 MB).
TEST_F(PlayhubRtmpAdmission, AHostileConnectIsClosedOnItsHeaderWhileAPlayerBesideItIsAnswered)
{
    qorv::test::ChildProcess &p = **s_proc;
    const int port = s_opts->rtmp_port;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto hostile_start = Clock::now();
    int hostile = connect_local(port);
    ASSERT_GE(hostile, 0);
    ASSERT_TRUE(handshake(hostile, deadline));
    // The header and the first part only: a peer that would trickle the
    // rest.
    const std::string bytes = chunked(20, connect_command(port, 150000));
    ASSERT_TRUE(send_all(hostile, bytes.substr(0, 12 + 128)));

    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(handshake(fd, deadline));
    ASSERT_TRUE(send_all(fd, chunked(20, connect_command(port, 0))));
    std::string in;
    EXPECT_TRUE(read_until(fd, in, Clock::now() + std::chrono::seconds(30), has_connect_result))
        << qorv::test::text_tail(p.out(), 4000);
    close(fd);

    std::string ignored;
    bool closed = false;
    read_until(hostile, ignored, hostile_start + std::chrono::seconds(5), [](const std::string &) { return false; },
               &closed);
    EXPECT_TRUE(closed) << "the hostile peer is still connected";
    close(hostile);
}
