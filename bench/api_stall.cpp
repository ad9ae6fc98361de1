// The control services' HTTP server under slow and idle peers (run by
// hand): the real device registry `fleetreg` on its HTTP API, with its own
// server options, against a real MariaDB, Redis and key agent; an honest
// caller sends digest checks on a new connection each (as the gateway does)
// while, phase after phase, nothing else happens, `slow` peers send a
// request head one byte a second, and `idle` peers connect and send
// nothing.  Then two requests with an ambiguous body length carry a second
// request in their bodies: "smuggled" says whether it was answered.
//
//   api_stall [slow=20] [idle=9000] [seconds=15]
//
// Per phase: the honest calls made, failed (no answer within 10 s or not
// 1000), p50, p99 and longest time; the attackers the server closed.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "fleetreg/core/api.h"
#include "fleetreg/core/content_crypto.h"
#include "fleetreg_auth_request.h"
#include "fleetreg/core/gb28181.h"
#include "fleetreg/core/registry.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"

using namespace std::chrono;
using nlohmann::json;

namespace {

int dial(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Peers that the server may close; counts those it did.
struct Attackers {
    std::vector<int> fds;
    std::vector<bool> closed;
    size_t closedCount = 0;
    void poll_closed()
    {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i] || fds[i] < 0) continue;
            char b[256];
            ssize_t n;
            while ((n = recv(fds[i], b, sizeof b, MSG_DONTWAIT)) > 0) {
            }  // an answer (408) before the close
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = true;
                ++closedCount;
            }
        }
    }
    ~Attackers()
    {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    const int slow = argc > 1 ? atoi(argv[1]) : 20;
    const int idle = argc > 2 ? atoi(argv[2]) : 9000;
    const int seconds = argc > 3 ? atoi(argv[3]) : 15;
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);

    qorv::test::TempDir logDir("api-stall-log");
    if (svc::log::Init(1, logDir.path(), true, 104857600, "fleetreg").failed()) return 1;
    qorv::test::KeldAgentProcess agent;
    agent.set_master_key("mk-bench", "0123456789abcdef0123456789abcdef");
    if (agent.start() != 0) return 1;
    svc::config::GetKeldAgentClient().SetSocketFileName(agent.socket_path());
    if (svc::config::loadMasterKeyListFromAgentOnce("config", true).failed()) return 1;
    qorv::test::MariaDbServer db("api_stall", "fleetreg");
    qorv::test::RedisServer redis;
    if (db.start() != 0 || redis.start() != 0) return 1;
    fleetreg::Registry reg;
    std::shared_ptr<svc::database::MysqlDB> h;
    if (svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 20, h).failed()) return 1;
    reg.store = std::make_shared<fleetreg::store::Store>(h);
    if (reg.store->CreateTables().failed()) return 1;
    svc::database::OpenRedisPool(redis.host(), redis.port(), "", reg.redis);
    reg.monitor = std::make_shared<fleetreg::ServiceMonitor>();
    reg.notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
    reg.options.Ability = {true, true, true, true};
    fleetreg::crypto::SealedSecret s;
    fleetreg::crypto::Seal("bench-pw", s);
    if (h->Exec("INSERT INTO fleetreg_gb_device (device_id, sip_auth_password, enable_auth, sip_auth_password_iv,"
                " sip_auth_password_work_key, sip_auth_password_work_key_iv, master_key_id) VALUES (?, ?, 1, ?, ?, ?, ?)",
                {std::string("dev0"), s.Cipher, s.Iv, s.WorkKey, s.WorkKeyIv, s.MasterKeyId})
            .failed())
        return 1;

    svc::config::JWTKeyConfig keys;
    keys.SetAll("bench-key-0123456789", "bench-key-0123456789", "");
    keys.Expire.store(600);
    fleetreg::api::FleetregAPI api(reg, &keys);
    const svc::api::ServerOptions so = fleetreg::api::FleetregAPI::ServerOptions();
    svc::api::HTTPServer server(so);
    api.Register(server);
    if (server.Start("127.0.0.1", 0).failed()) return 1;
    const int port = server.Port();
    printf("fleetreg API on %d: %zu threads, read time-out %d s\n", port, so.threads, so.readTimeoutSeconds);
    svc::http_client::HTTPClient signer;
    signer.keys = &keys;
    svc::utils::HeaderMap hm;
    signer.addAuthrization(hm);
    const std::string bearer = hm["Authorization"];

    // One honest check, on a new connection.
    auto check = [&](unsigned &seed) {
        const std::string nonce = std::to_string(rand_r(&seed));
        httplib::Client cl("127.0.0.1", port);
        cl.set_connection_timeout(10, 0);
        cl.set_read_timeout(10, 0);
        auto r = cl.Post("/v1/paas/fleetreg/auth/dev0", {{"Authorization", bearer}}, fleetreg_auth_body("dev0", nonce),
                         "application/json");
        return r && r->body.find("\"code\":1000") != std::string::npos;
    };
    auto phase = [&](const char *name, Attackers *attackers, const std::function<void()> &tick) {
        std::vector<double> lat;
        long fails = 0;
        unsigned seed = 7;
        const auto end = steady_clock::now() + std::chrono::seconds(seconds);
        auto nextTick = steady_clock::now();
        while (steady_clock::now() < end) {
            if (tick && steady_clock::now() >= nextTick) {
                tick();
                nextTick += std::chrono::seconds(1);
            }
            auto t = steady_clock::now();
            if (!check(seed)) fails++;
            lat.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an honest caller's pace
        }
        std::sort(lat.begin(), lat.end());
        if (attackers) attackers->poll_closed();
        printf("%-13s honest calls %4zu, failed %3ld, p50 %8.2f ms, p99 %8.2f ms, longest %8.2f ms", name, lat.size(),
               fails, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back());
        if (attackers) printf(", attackers closed by the server %zu of %zu", attackers->closedCount, attackers->fds.size());
        printf("\n");
        fflush(stdout);
    };

    phase("quiet", nullptr, nullptr);
    {
        Attackers a;
        const std::string head = "POST /v1/paas/fleetreg/auth/dev0 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16000, 'p');
        for (int i = 0; i < slow; ++i) a.fds.push_back(dial(port));
        a.closed.assign(a.fds.size(), false);
        size_t sent = 0;
        phase("slow headers", &a, [&] {
            for (size_t i = 0; i < a.fds.size(); ++i)
                if (a.fds[i] >= 0 && !a.closed[i]) send(a.fds[i], head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++sent;
        });
    }
    {
        Attackers a;
        for (int i = 0; i < idle; ++i) a.fds.push_back(dial(port));
        a.closed.assign(a.fds.size(), false);
        phase("idle", &a, nullptr);
    }
    // A request with both framings, and one with two lengths, each with a
    // second request inside its body.
    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string probes[] = {
        "POST /v1/paas/fleetreg/auth/dev0 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
            std::to_string(5 + inner.size()) + "\r\n\r\n0\r\n\r\n" + inner,
        "POST /v1/paas/fleetreg/auth/dev0 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
            std::to_string(inner.size()) + "\r\n\r\n" + inner,
    };
    for (const std::string &p : probes) {
        int fd = dial(port);
        send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        std::string in;
        char b[4096];
        pollfd pf{fd, POLLIN, 0};
        while (poll(&pf, 1, 3000) == 1) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            in.append(b, static_cast<size_t>(n));
        }
        close(fd);
        size_t answers = 0;
        for (size_t at = 0; (at = in.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++answers;
        printf("ambiguous framing: first answer \"%s\", answers %zu, smuggled request answered: %s\n",
               in.substr(0, in.find("\r\n")).c_str(), answers, answers > 1 ? "yes" : "no");
    }
    server.Stop();
    return 0;
}
