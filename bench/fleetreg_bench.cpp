// fleetreg load (run by hand): REGISTER digest authorisations per second
// against a real MariaDB holding N GB28181 devices (p50/p99 latency), and
// the time one migration pass needs to move M foreign devices off a dead
// gateway instance.
//
//   fleetreg_bench [devices=100000] [seconds=10] [clients=8] [migrate=10000]
//                  [core=-1] [paced=20]
//
// The registry runs in this process on its HTTP API (one server thread per
// client connection); MariaDB, Redis and the key agent are the real ones,
// started in temporary folders; the gateway is a stand-in that accepts
// every add; the log goes at info level to a file.  With core >= 0 the
// registry's threads (the in-process check, the HTTP server, its database
// and Redis use) run on that core alone, and the clients, MariaDB, Redis
// and the key agent on the other cores this process may use (run it under
// `taskset -c 10,11 ... 10` to keep the whole benchmark on two cores).  The
// migration is measured twice: `migrate` rows without the
// pause between rows (the work itself), then `paced` rows with the
// worker's own 1 s pause before each row, as it runs in production.
#include <httplib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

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
#include "fleetreg/core/digest.h"
#include "fleetreg/core/gb28181.h"
#include "fleetreg_auth_request.h"
#include "fleetreg/core/migration.h"
#include "fleetreg/core/registry.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"

using namespace std::chrono;
using nlohmann::json;

int main(int argc, char **argv)
{
    const int devices = argc > 1 ? atoi(argv[1]) : 100000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int clients = argc > 3 ? atoi(argv[3]) : 8;
    const int migrate = argc > 4 ? atoi(argv[4]) : 10000;
    const int core = argc > 5 ? atoi(argv[5]) : -1;
    const int paced = argc > 6 ? atoi(argv[6]) : 20;
    // The clients and the peers (MariaDB, Redis, the key agent, started
    // from here) take the cores this process may use (taskset) but the
    // registry's.
    cpu_set_t registryCpus, clientCpus, allowed;
    CPU_ZERO(&registryCpus);
    CPU_ZERO(&clientCpus);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) CPU_SET(c, c == core ? &registryCpus : &clientCpus);
    if (core >= 0) {
        CPU_SET(core, &registryCpus);
        if (CPU_COUNT(&clientCpus) == 0 || pthread_setaffinity_np(pthread_self(), sizeof clientCpus, &clientCpus) != 0) {
            fprintf(stderr, "no core left for the clients beside %d\n", core);
            return 1;
        }
    }

    // The log as deployed: info level, to a file (a debug line per check
    // on the terminal would be measured instead of the registry).
    qorv::test::TempDir logDir("fleetreg-bench-log");
    if (svc::log::Init(1, logDir.path(), true, 104857600, "fleetreg").failed()) return 1;

    qorv::test::KeldAgentProcess agent;
    agent.set_master_key("mk-bench", "0123456789abcdef0123456789abcdef");
    if (agent.start() != 0) return 1;
    svc::config::GetKeldAgentClient().SetSocketFileName(agent.socket_path());
    if (svc::config::loadMasterKeyListFromAgentOnce("config", true).failed()) return 1;
    qorv::test::MariaDbServer db("fleetreg_bench", "fleetreg");
    qorv::test::RedisServer redis;
    if (db.start() != 0 || redis.start() != 0) return 1;

    fleetreg::Registry reg;
    std::shared_ptr<svc::database::MysqlDB> h;
    if (svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), clients + 4, h).failed())
        return 1;
    h->SetMaxIdleConns(clients + 4);  // as the registry's main keeps its pool
    reg.store = std::make_shared<fleetreg::store::Store>(h);
    if (reg.store->CreateTables().failed()) return 1;
    svc::database::OpenRedisPool(redis.host(), redis.port(), "", reg.redis);
    reg.monitor = std::make_shared<fleetreg::ServiceMonitor>();
    reg.notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
    reg.options.Ability = {true, true, true, true};

    // N devices, one password each (sealed like an add does).
    fleetreg::crypto::SealedSecret s;
    fleetreg::crypto::Seal("bench-pw", s);
    auto t0 = steady_clock::now();
    for (int base = 0; base < devices; base += 1000) {
        std::string q = "INSERT INTO fleetreg_gb_device (device_id, sip_auth_password, enable_auth, sip_auth_password_iv,"
                        " sip_auth_password_work_key, sip_auth_password_work_key_iv, master_key_id) VALUES ";
        std::vector<svc::database::SqlArg> args;
        for (int i = base; i < std::min(devices, base + 1000); ++i) {
            q += i == base ? "(?, ?, 1, ?, ?, ?, ?)" : ", (?, ?, 1, ?, ?, ?, ?)";
            for (auto v : {"dev" + std::to_string(i), s.Cipher, s.Iv, s.WorkKey, s.WorkKeyIv, s.MasterKeyId})
                args.emplace_back(v);
        }
        if (h->Exec(q, args).failed()) return 1;
    }
    printf("loaded %d devices in %.1f s\n", devices, duration<double>(steady_clock::now() - t0).count());
    // From here on every thread this one starts inherits the registry's core.
    if (core >= 0 && pthread_setaffinity_np(pthread_self(), sizeof registryCpus, &registryCpus) != 0) {
        fprintf(stderr, "cannot pin to core %d\n", core);
        return 1;
    }

    // The check itself on one thread: database read, decryption, digest.
    {
        std::vector<double> one;
        unsigned seed = 99;
        fleetreg::GB28181 gb(reg);
        auto end = steady_clock::now() + std::chrono::seconds(seconds);
        long bad = 0;
        while (steady_clock::now() < end) {
            fleetreg::GBOnlineAuthReq q;
            const std::string id = "dev" + std::to_string(rand_r(&seed) % devices);
            q.algorithm = "MD5";
            q.user_name = id;
            q.realm = "3402000000";
            q.uri = "sip:x";
            q.nonce = std::to_string(rand_r(&seed));
            using namespace fleetreg::digest;
            q.response = GetResponse("MD5", "", q.nonce, "", "", HA1("MD5", id, q.realm, "bench-pw", q.nonce, ""),
                                     HA2("MD5", "", "REGISTER", q.uri, ""));
            auto t = steady_clock::now();
            if (gb.OnlineAuth(id, q) != nullptr) bad++;
            one.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
        }
        std::sort(one.begin(), one.end());
        printf("auth in process, one thread: %.0f/s, p50 %.3f ms, p99 %.3f ms, failures %ld\n",
               one.size() / (double)seconds, one[one.size() / 2], one[one.size() * 99 / 100], bad);
    }

    svc::config::JWTKeyConfig keys;
    keys.SetAll("bench-key-0123456789", "bench-key-0123456789", "");
    keys.Expire.store(600);
    fleetreg::api::FleetregAPI api(reg, &keys);
    svc::api::ServerOptions so = fleetreg::api::FleetregAPI::ServerOptions();
    so.threads = (size_t)clients;
    svc::api::HTTPServer server(so);
    api.Register(server);
    if (server.Start("127.0.0.1", 0).failed()) return 1;
    svc::http_client::HTTPClient signer;
    signer.keys = &keys;
    svc::utils::HeaderMap hm;
    signer.addAuthrization(hm);
    const std::string bearer = hm["Authorization"];

    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(clients);
    std::atomic<long> fails{0};
    std::vector<std::thread> ts;
    // The registry's share of the process's CPU time is what the clients
    // did not use: on a busy machine its core is not its own, so requests
    // per CPU-second of the registry is the per-core figure.
    std::vector<double> clientCpu(clients, 0.0);
    auto processCpu = [] {
        struct rusage u {};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double cpu0 = processCpu();
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&, c] {
            if (core >= 0) pthread_setaffinity_np(pthread_self(), sizeof clientCpus, &clientCpus);
            httplib::Client cl("127.0.0.1", server.Port());
            cl.set_keep_alive(true);
            cl.set_tcp_nodelay(true);  // headers and body are two writes
            unsigned seed = 1234 + c;
            while (!stop) {
                const std::string id = "dev" + std::to_string(rand_r(&seed) % devices);
                const std::string nonce = std::to_string(rand_r(&seed));
                auto t = steady_clock::now();
                auto r = cl.Post("/v1/paas/fleetreg/auth/" + id, {{"Authorization", bearer}}, fleetreg_auth_body(id, nonce),
                                 "application/json");
                lat[c].push_back(duration<double, std::milli>(steady_clock::now() - t).count());
                if (!r || r->body.find("\"code\":1000") == std::string::npos) fails++;
            }
            struct timespec ts {};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            clientCpu[c] = ts.tv_sec + ts.tv_nsec / 1e9;
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    if (!all.empty())
        printf("auth: %zu requests in %d s = %.0f/s, p50 %.2f ms, p99 %.2f ms, failures %ld\n", all.size(), seconds,
               all.size() / (double)seconds, all[all.size() / 2], all[all.size() * 99 / 100], fails.load());
    double clientsUsed = 0;
    for (double v : clientCpu) clientsUsed += v;
    const double registryCpu = processCpu() - cpu0 - clientsUsed;
    if (registryCpu > 0)
        printf("registry CPU %.2f s in %d s (%.0f%% of one core): %.0f authorisations per CPU-second\n", registryCpu,
               seconds, 100.0 * registryCpu / seconds, all.size() / registryCpu);
    server.Stop();

    // Migration: M foreign devices on a dead instance, one living instance
    // in the same IDC that accepts every add.
    httplib::Server gw;
    gw.Post(R"(/v1/paas/inner/access_service/send_cmd/(.*))", [](const httplib::Request &, httplib::Response &w) {
        w.set_content(R"({"method":"add_device","error":{"errorcode":0,"message":"success"}})", "application/json");
    });
    int gwPort = gw.bind_to_any_port("127.0.0.1");
    std::thread gwt([&] { gw.listen_after_bind(); });
    for (int base = 0; base < migrate; base += 1000) {
        std::string q = "INSERT INTO fleetreg_third_device (device_id, username, password, device_ip, device_port,"
                        " extgate_key, idc_id, access_protocol, migrate_status, auth_password_iv, auth_password_work_key,"
                        " auth_password_work_key_iv, master_key_id) VALUES ";
        std::vector<svc::database::SqlArg> args;
        for (int i = base; i < std::min(migrate, base + 1000); ++i) {
            q += i == base ? "(?, 'u', ?, '10.0.0.1', 80, 'PAAS:GBSIGNAL:ONVIF:10.9.9.9', '', 'Onvif', 'not_need_migrate', ?, ?, ?, ?)"
                           : ", (?, 'u', ?, '10.0.0.1', 80, 'PAAS:GBSIGNAL:ONVIF:10.9.9.9', '', 'Onvif', 'not_need_migrate', ?, ?, ?, ?)";
            for (auto v : {"cam" + std::to_string(i), s.Cipher, s.Iv, s.WorkKey, s.WorkKeyIv, s.MasterKeyId})
                args.emplace_back(v);
        }
        if (h->Exec(q, args).failed()) return 1;
    }
    h->Exec("INSERT INTO fleetreg_data_migration_service (server_name, access_protocol, migrate_status, update_time)"
            " VALUES ('PAAS:GBSIGNAL:ONVIF:10.9.9.9', 'Onvif', 'not_need_migrate', '2000-01-01 00:00:00')",
            {});
    json rec{{"addr", "198.51.100.1"}, {"inner_online_ip", "10.1.1.1"}, {"online_port", "7000"}, {"idc_id", ""},
             {"accesss_protocol", "Onvif"}, {"local_http_ip", "127.0.0.1"}, {"local_http_port", std::to_string(gwPort)},
             {"sip_server_id", ""}, {"sip_server_domain", ""}, {"payload_device", "0"},
             {"update_time", "2024-05-31 10:00:00"}};
    redis.set("PAAS:GBSIGNAL:ONVIF:10.1.1.1", rec.dump());
    reg.monitor->Start(reg.redis, reg.store, false, std::chrono::hours(1));
    while (reg.monitor->Cycles() == 0) std::this_thread::sleep_for(milliseconds(5));
    fleetreg::DataMigrationWorker worker(reg, nullptr, "bench:1");
    fleetreg::MigrationTiming mt;
    mt.rowPause = milliseconds(0);
    worker.SetTimingForTest(mt, svc::utils::RedisLockTiming{milliseconds(10000), milliseconds(5000), milliseconds(8000)});
    if (worker.TakeLock().failed()) return 1;
    t0 = steady_clock::now();
    worker.RunPass();
    const double unpaced = duration<double>(steady_clock::now() - t0).count();
    printf("migration: %d moved, %d failed in %.1f s (no pause between rows)\n", worker.LastPass().moved,
           worker.LastPass().failed, unpaced);

    // The same pass as production runs it: 1 s before every row.
    if (paced > 0) {
        for (int i = 0; i < paced; ++i) {
            if (h->Exec("INSERT INTO fleetreg_third_device (device_id, username, password, device_ip, device_port,"
                        " extgate_key, idc_id, access_protocol, migrate_status, auth_password_iv, auth_password_work_key,"
                        " auth_password_work_key_iv, master_key_id) VALUES (?, 'u', ?, '10.0.0.1', 80,"
                        " 'PAAS:GBSIGNAL:ONVIF:10.9.9.8', '', 'Onvif', 'not_need_migrate', ?, ?, ?, ?)",
                        {svc::database::SqlArg("paced" + std::to_string(i)), svc::database::SqlArg(s.Cipher),
                         svc::database::SqlArg(s.Iv), svc::database::SqlArg(s.WorkKey),
                         svc::database::SqlArg(s.WorkKeyIv), svc::database::SqlArg(s.MasterKeyId)})
                    .failed())
                return 1;
        }
        h->Exec("INSERT INTO fleetreg_data_migration_service (server_name, access_protocol, migrate_status, update_time)"
                " VALUES ('PAAS:GBSIGNAL:ONVIF:10.9.9.8', 'Onvif', 'not_need_migrate', '2000-01-01 00:00:00')",
                {});
        fleetreg::MigrationTiming production;  // the worker's defaults
        worker.SetTimingForTest(production,
                                svc::utils::RedisLockTiming{milliseconds(10000), milliseconds(5000), milliseconds(8000)});
        t0 = steady_clock::now();
        worker.RunPass();
        const double t = duration<double>(steady_clock::now() - t0).count();
        const double perRow = t / paced;
        printf("migration with the 1 s pause per row: %d moved in %.1f s (%.3f s per row); %d rows take %.0f s"
               " (%.1f h), plus the %lld s wait before a pass\n",
               worker.LastPass().moved, t, perRow, migrate, perRow * migrate, perRow * migrate / 3600.0,
               (long long)duration_cast<std::chrono::seconds>(production.passInterval).count());
    }
    gw.stop();
    gwt.join();
    reg.monitor->Stop();
    reg.notices->Stop();
    svc::config::StopMasterKeyReload();
    return 0;
}
