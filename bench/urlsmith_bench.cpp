// urlsmith live-URL load (run by hand): "/v1/paas/urlsmith/device/get_live_streaming"
// requests per second that urlsmith answers on one core, with p50/p99
// latency, end to end over loopback HTTP with keep-alive clients.
//
//   urlsmith_bench <mode> [seconds=10] [clients=8] [server_core=1] [load_cores=2-7]
//
// Modes:
//   jwt     local mode, media JWTs made here: no call leaves urlsmith;
//   short   local mode, short tokens announced to the player-facing
//           server's control API (a loopback stand-in that accepts every
//           token) before the URL is handed out: one HTTP call per request;
//   centre  centre mode: the device's tenant asked of an extunitdesk
//           stand-in for every token, and every stream remembered in the
//           stream cache of a real Redis (started here).
//
// urlsmith's API server and its pool threads are pinned to `server_core`;
// the clients and the stand-ins run on `load_cores`.  Registrations are a
// fixed set (one psgate, four playhubs) held by a stand-in register client,
// so the figure is urlsmith's own work.  The log is written as deployed:
// info level, to a file in a temporary folder.  The machine is shared: repeat runs
// and read the spread.
#include <httplib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "tests/support/redis_server.h"
#include "urlsmith/api/api.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith/tests/urlsmith_test_util.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

using namespace std::chrono;
using nlohmann::json;

namespace {

const std::string kKey = "bench-interface-and-stream-key";

void pinTo(const std::string &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t dash = cores.find('-');
    int lo = atoi(cores.c_str()), hi = dash == std::string::npos ? lo : atoi(cores.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A control API that accepts every token, and extunitdesk's device details.
struct StandIns {
    httplib::Server svr;
    std::thread t;
    int port = 0;
    StandIns()
    {
        svr.Post(R"(/v1/paas/media/device/(\w+))", [](const httplib::Request &, httplib::Response &w) {
            w.set_content(R"({"code":1000,"msg":"success","data":{"url":"","inner_url":""}})", "application/json");
        });
        svr.Post("/v1/inner/extunitdesk/device/get_device_details", [](const httplib::Request &, httplib::Response &w) {
            w.set_content(R"({"tenantId":"tenant-bench"})", "application/json");
        });
        port = svr.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr.listen_after_bind(); });
    }
    ~StandIns()
    {
        svr.stop();
        t.join();
    }
};

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "jwt";
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int clients = argc > 3 ? atoi(argv[3]) : 8;
    const std::string serverCore = argc > 4 ? argv[4] : "1";
    const std::string loadCores = argc > 5 ? argv[5] : "2-7";
    if (mode != "jwt" && mode != "short" && mode != "centre") {
        fprintf(stderr, "usage: urlsmith_bench jwt|short|centre [seconds] [clients] [server_core] [load_cores]\n");
        return 2;
    }
    pinTo(loadCores);
    // The service's own log set-up: info level, to a file (as deployed).
    qorv::test::TempDir logs("urlsmith-bench");
    if (svc::log::Init(1, logs.path(), true, svc::log::kDefaultMaxFileSize, "urlsmith").failed()) return 1;
    StandIns standIns;
    qorv::test::RedisServer redis;
    std::shared_ptr<urlsmith::stream_cache::StreamCacheWrapper> cache;
    if (mode == "centre") {
        if (redis.start() != 0) return 1;
        cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
            svc::database::ConnectRedis("127.0.0.1", redis.port(), ""));
        urlsmith::stream_cache::SetStreamCache(cache);
    }

    auto &c = urlsmith::config::GetConfig();
    c.ConfigurationCenter = mode == "centre" ? "apollo" : "local";
    c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
    c.JWTKeyInterface.Expire = 600;
    c.JWTKeyPaasStream.SetAll(kKey, kKey, kKey);
    c.URL.ExpireSeconds = 600;
    c.URL.EnableLocalCreateURL = true;
    c.URL.EnableShortToken = mode == "short";
    c.EXTUNITDESK.FullAddr = "127.0.0.1:" + std::to_string(standIns.port);

    auto registry = std::make_shared<urlsmith_test::StandInRegistry>();
    const std::string http = std::to_string(standIns.port);
    registry->put("PSGATE", "10.1.0.1",
                  {{"addr", "198.51.100.1"}, {"lan_addr", "10.1.0.1"}, {"tcp_port", "7261"},
                   {"local_http_ip", "127.0.0.1"}, {"local_http_port", http}});
    for (int i = 1; i <= 4; ++i)
        registry->put("PLAYHUB", "10.4.0." + std::to_string(i),
                      {{"service_name", "playhub"}, {"addr", "198.51.100.4" + std::to_string(i)},
                       {"lan_addr", "10.4.0." + std::to_string(i)}, {"rtmp_tcp_port", "1935"},
                       {"rtsp_tcp_port", "554"}, {"local_http_ip", "127.0.0.1"}, {"local_http_port", http}});
    auto &rc = urlsmith::register_center::GetRegisterCenter();
    rc.SetClient(registry);
    rc.SetLoadPeriodForTest(std::chrono::hours(1));
    std::shared_ptr<urlsmith::selector::duvSelectPolicyInterface> policy;
    if (mode == "centre") policy = std::make_shared<urlsmith::selector::publicCloudSelectPolicy>(rc, nullptr);
    else policy = std::make_shared<urlsmith::selector::mixSelectPolicy>(rc);
    urlsmith::selector::FirstLevelSelector().Start(policy, {});
    urlsmith::selector::SecondLevelSelector().Start(policy, {{"RTMP", "PLAYHUB"}, {"RTSP", "PLAYHUB"}});
    rc.LoadAllNowForTest();

    // The server's threads are made here and keep this affinity.
    pinTo(serverCore);
    urlsmith::api::APIServer server;
    urlsmith::api::InstallRoutes(server);
    if (server.Start("127.0.0.1", 0).failed()) return 1;
    pinTo(loadCores);

    std::string token;
    svc::utils::JwtCreateToken(kKey, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 3600)}}, token);
    const std::string bearer = "Bearer " + token;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> failures{0};
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client cl("127.0.0.1", server.Port());
            cl.set_keep_alive(true);
            cl.set_tcp_nodelay(true);
            uint64_t n = 0;
            while (!stop.load()) {
                const json body = {{"device_id", "3402000000132" + std::to_string(t * 1000000 + n % 5000)},
                                   {"channel_id", n % 4},
                                   {"access_protocol", "T28181"},
                                   {"protocol_type", n % 2 ? "RTMP" : "RTSP"},
                                   {"stream_uuid", "viewer-" + std::to_string(t) + "-" + std::to_string(n)}};
                const auto t0 = steady_clock::now();
                auto res = cl.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", bearer}},
                                   body.dump(), "application/json");
                const double us = duration<double, std::micro>(steady_clock::now() - t0).count();
                if (!res || res->status != 200 || res->body.find("\"code\":1000") == std::string::npos) failures++;
                else lat[t].push_back(us);
                ++n;
            }
        });
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(seconds * 1s);  // the measured window
    stop = true;
    for (auto &th : threads) th.join();
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, (size_t)(p * all.size()))]; };
    if (cache) cache->Drain();
    printf("RESULT mode=%s seconds=%.1f clients=%d server_core=%s ok=%zu failed=%llu rps=%.0f p50_ms=%.3f "
           "p99_ms=%.3f max_ms=%.3f\n",
           mode.c_str(), elapsed, clients, serverCore.c_str(), all.size(),
           static_cast<unsigned long long>(failures.load()), all.size() / elapsed, pct(0.50) / 1000,
           pct(0.99) / 1000, all.empty() ? 0.0 : all.back() / 1000);
    if (mode == "centre")
        printf("stream records in Redis: %lld\n", redis.command({"DBSIZE"}).integer);
    server.Stop();
    rc.Stop();
    urlsmith::stream_cache::SetStreamCache(nullptr);
    return failures.load() == 0 ? 0 : 1;
}
