// Debian's sipp as a GB28181 camera against a small registrar built on the
// SIP service: digest REGISTER (challenge, answer, unregister), keepalive
// MESSAGE, SUBSCRIBE, the camera's own INVITE with ACK and BYE, and the
// gateway's MESSAGE and INVITE/ACK/BYE towards sipp acting as the camera,
// over UDP and TCP.  The tests wait for sipp's exit, never a fixed time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "digest/nonce_store.h"
#include "sip_service.h"
#include "utils/encoding.h"

using namespace sip;

namespace {

const std::string kScenarios = QORV_SIP_FIXTURES "/../scenarios";
const char *kGateway = "34020000002000000001";
const char *kCamera = "34020000001320000001";
const char *kPassword = "cam-secret-1";

std::string md5hex(const std::string &s)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(d), n));
}

bool iequal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

int free_port()
{
    // A port free for UDP and TCP at the moment of asking.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(u, reinterpret_cast<sockaddr *>(&sa), &len);
        int port = ntohs(sa.sin_port);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(t);
        close(u);
        if (ok) return port;
    }
    return 0;
}

// A sipp child process; Wait blocks until it exits (pidfd) or the limit.
class Sipp {
public:
    Sipp(const std::vector<std::string> &args, const std::string &dir)
    {
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int fd = open("sipp.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("sipp"));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("sipp", argv.data());
            _exit(127);
        }
    }
    ~Sipp()
    {
        if (pid > 0 && !done) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 when it did not end within the limit.
    int Wait(int limit_ms = 60000)
    {
        int fd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, limit_ms);
            close(fd);
        }
        int st = 0;
        if (waitpid(pid, &st, fd >= 0 ? WNOHANG : 0) != pid) return -1;
        done = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    pid_t pid = -1;
    bool done = false;
};

// A registrar and gateway side on the SIP service, as the GB28181 layer
// would use it (the digest is checked here; in gbsignal the registry does).
class Registrar {
public:
    explicit Registrar(const std::string &transport)
    {
        svc = NewService();
        svc->SetIncomingRequestMessageCallback([this](Service &s, IncomingRequestMsg &m) { handle(s, m); });
        started = svc->Start("127.0.0.1", "GBService", transport, 0);
        port = (int)svc->GetListenPort();
    }
    ~Registrar() { svc->Stop(); }

    void handle(Service &s, IncomingRequestMsg &m)
    {
        EndpointSip ep{m.EndpointPort, m.EndpointIp, m.Username};
        LocalSip local{kGateway, "127.0.0.1", port};
        if (m.Method == methods::REGISTER) {
            if (!m.Auth) {
                s.RespondRegisterUnauthorized(m.Tid, 0, m.EndpointPort, m.Username, nonces.Issue());
                note("challenge");
                return;
            }
            const AuthParam &a = *m.Auth;
            std::string ha1 = md5hex(a.Username + ":" + a.Realm + ":" + kPassword);
            std::string ha2 = md5hex("REGISTER:" + a.Uri);
            bool ok = a.Algorithm == "MD5" && nonces.Consume(a.Nonce) &&
                      iequal(a.Response, md5hex(ha1 + ":" + a.Nonce + ":" + ha2));
            s.SendRegisterResponse(m.Tid, ok ? 200 : 400, local, ep);
            note(ok ? (m.Expire == 0 ? "unregistered" : "registered") : "refused");
            return;
        }
        if (m.Method == methods::MESSAGE) {
            s.SendSimplyResponse(m.Tid, 200, ep, "");
            note(m.Body.find("Keepalive") != std::string::npos ? "keepalive" : "message");
            return;
        }
        if (m.Method == methods::SUBSCRIBE) {
            s.RespondSubscribeRequest(m.Tid, 200, "");
            note("subscribe");
            return;
        }
        if (m.Method == methods::INVITE) {
            std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 "
                              "127.0.0.1\r\nt=0 0\r\nm=audio 40000 TCP/RTP/AVP 8\r\na=setup:passive\r\n"
                              "a=sendrecv\r\na=rtpmap:8 PCMA/8000\r\n";
            auto r = s.SendInviteResponse(m.Tid, sdp);
            note(r.err.ok() ? "invite" : "invite-failed");
            return;
        }
        note(m.Method == methods::ACK ? "ack" : m.Method == methods::BYE ? "bye" : "other:" + m.Method);
    }
    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mtx);
        seen.insert(what);
        ++counts[what];
        cv.notify_all();
    }
    bool wait_for(const std::string &what, int limit_ms = 10000)
    {
        std::unique_lock<std::mutex> g(mtx);
        return cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return seen.count(what) > 0; });
    }

    std::unique_ptr<Service> svc;
    svc::Error started;
    int port = 0;
    digest::NonceStore nonces;
    std::mutex mtx;
    std::condition_variable cv;
    std::set<std::string> seen;
    std::map<std::string, int> counts;
};

struct SippTest : ::testing::TestWithParam<std::string> {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/sip-sipp-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        if (HasFailure())
            printf("sipp's files are kept in %s\n", dir.c_str());
        else
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string sipp_output()
    {
        std::ifstream f(dir + "/sipp.out");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Runs sipp as the calling side to the end; a local port that another
    // process took between our probe and sipp's bind is retried with another.
    int run_uac(const std::vector<std::string> &head)
    {
        int rc = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto args = common(free_port());
            args.insert(args.begin(), head.begin(), head.end());
            Sipp sipp(args, dir);
            rc = sipp.Wait();
            if (rc == 0 || sipp_output().find("bind") == std::string::npos) break;
        }
        return rc;
    }
    std::vector<std::string> common(int local_port)
    {
        std::string t = GetParam() == "tcp" ? "t1" : "u1";
        return {"-t", t, "-i", "127.0.0.1", "-p", std::to_string(local_port), "-m", "1", "-nostdin", "-timeout", "30s",
                "-timeout_error", "-trace_err"};
    }
};

TEST_P(SippTest, CameraRegistersWithDigestKeepsAliveSubscribesAndUnregisters)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok()) << reg.started.text();
    EXPECT_EQ(0, run_uac({"127.0.0.1:" + std::to_string(reg.port), "-sf", kScenarios + "/camera_register.xml", "-s",
                          kGateway, "-key", "dev", kCamera, "-au", kCamera, "-ap", kPassword}))
        << sipp_output();
    std::lock_guard<std::mutex> g(reg.mtx);
    EXPECT_EQ(2, reg.counts["challenge"]);
    EXPECT_EQ(1, reg.counts["registered"]);
    EXPECT_EQ(1, reg.counts["unregistered"]);
    EXPECT_EQ(1, reg.counts["keepalive"]);
    EXPECT_EQ(1, reg.counts["subscribe"]);
    EXPECT_EQ(0, reg.counts["refused"]);
}

TEST_P(SippTest, CamerasOwnInviteIsAnsweredAcknowledgedAndEnded)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    EXPECT_EQ(0, run_uac({"127.0.0.1:" + std::to_string(reg.port), "-sf", kScenarios + "/camera_invite.xml", "-s",
                          kGateway}))
        << sipp_output();
    EXPECT_TRUE(reg.wait_for("invite"));
    EXPECT_TRUE(reg.wait_for("ack"));
    EXPECT_TRUE(reg.wait_for("bye"));
}

// True once some process holds the port for the transport (sipp is listening).
bool port_taken(int port, bool tcp)
{
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

bool wait_listening(Sipp &sipp, int port, bool tcp)
{
    int fd = (int)syscall(SYS_pidfd_open, sipp.pid, 0);
    for (int i = 0; i < 1000 && !port_taken(port, tcp); ++i) {
        // Wakes early when sipp ends instead of listening.
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0 && poll(&p, 1, 10) == 1) break;
    }
    if (fd >= 0) close(fd);
    return port_taken(port, tcp);
}

TEST_P(SippTest, GatewayQueriesTheCamera)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    int cam_port = free_port();
    auto args = common(cam_port);
    std::vector<std::string> more = {"-sf", kScenarios + "/camera_query_uas.xml"};
    args.insert(args.begin(), more.begin(), more.end());
    Sipp sipp(args, dir);
    ASSERT_TRUE(wait_listening(sipp, cam_port, GetParam() == "tcp")) << sipp_output();
    LocalSip local{kGateway, "127.0.0.1", reg.port};
    EndpointSip cam{cam_port, "127.0.0.1", kCamera};
    SendBodyResult q = reg.svc->SendMessageRequest(local, cam, "<Query><CmdType>DeviceInfo</CmdType></Query>", true);
    EXPECT_TRUE(q.err.ok());
    EXPECT_EQ(200, q.status);
    EXPECT_EQ(0, sipp.Wait()) << sipp_output();
}

TEST_P(SippTest, GatewayInvitesTheCameraAcksAndEndsTheCall)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    int cam_port = free_port();
    auto args = common(cam_port);
    std::vector<std::string> more = {"-sf", kScenarios + "/camera_invite_uas.xml"};
    args.insert(args.begin(), more.begin(), more.end());
    Sipp sipp(args, dir);
    ASSERT_TRUE(wait_listening(sipp, cam_port, GetParam() == "tcp")) << sipp_output();
    LocalSip local{kGateway, "127.0.0.1", reg.port};
    EndpointSip cam{cam_port, "127.0.0.1", kCamera};
    std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=video 30000 TCP/RTP/AVP 96\r\na=recvonly\r\na=setup:passive\r\n"
                      "a=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
    InviteResult inv = reg.svc->SendInviteRequest(local, cam, std::string(kCamera) + ":0100000001," + kGateway + ":0",
                                                  sdp, true);
    ASSERT_EQ(200, inv.status) << sipp_output();
    EXPECT_NE(std::string::npos, inv.body.find("y=0100000001"));
    ASSERT_TRUE(reg.svc->SendAck(inv.did).ok());
    EXPECT_EQ(200, reg.svc->SendBye(inv.did, true).status);
    EXPECT_EQ(0, sipp.Wait()) << sipp_output();
}

INSTANTIATE_TEST_SUITE_P(SipTransports, SippTest, ::testing::Values("udp", "tcp"));

}  // namespace
