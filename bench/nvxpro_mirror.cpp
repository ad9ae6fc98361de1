// The vendor driver's mirroring time (run by hand): one NvxPro platform of
// N cameras (the fake platform over HTTPS, two domains, three groups) is
// logged in by the driver and mirrored on a resource request: every camera
// page read, every organisation and device notice published on a real
// RabbitMQ, every device record written to a real Redis.  Prints the time
// from the request to the finish notice and to the last device record, the
// pages and notices counted, and the process's CPU time.
//
//   nvxpro_mirror [--cameras 10000] [--per-page 100] [--batch 100] [--pause-ms 10]
//
// The defaults are the sample configuration's (nvxpro.per_query_devices_num,
// service_param.orgs_tree_single_send_num and orgs_tree_send_interval).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_options.h"
#include "database/redis_pool.h"
#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/service/restful/common.h"
#include "gateway/middleware.h"
#include "nvxpro_driver.h"
#include "scheduler.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/fake_nvxpro.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"

using nlohmann::json;
namespace cfg = federator::config;
namespace driver = federator::driver;
namespace nvx = federator::nvxpro;

namespace {

// User and system time of the whole process, every thread summed, so a figure made from two
// readings holds all that ran here between them. Dividing the microseconds by 1e6 as a double
// keeps the fraction.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    int cameras = 10000, perPage = 100, batch = 100, pauseMs = 10;
    // The lambda returns false for an option it does not know. atoi gives 0 for text that is no
    // number, and the range check refuses 0 for the cameras, the page size and the batch; a pause
    // of 0 is a valid setting.
    if (!bench::parse_option_pairs(argc, argv, [&](const std::string &o, const char *v) {
            if (o == "--cameras") cameras = atoi(v);
            else if (o == "--per-page") perPage = atoi(v);
            else if (o == "--batch") batch = atoi(v);
            else if (o == "--pause-ms") pauseMs = atoi(v);
            else return false;
            return true;
        }) ||
        cameras <= 0 || perPage < 2 || batch <= 0 || pauseMs < 0) {
        fprintf(stderr, "usage: nvxpro_mirror [--cameras N] [--per-page N>1] [--batch N] [--pause-ms MS]\n");
        return 2;
    }
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(10));
    qorv::test::RabbitMqServer mq;
    qorv::test::FakeNvxPro fake("bench", "bench-Pa55");
    // The peers start one after another, and the first failure skips the rest. They come before
    // the configuration, which needs the broker's port and account.
    if (redis.start() != 0 || mq.start() != 0 || fake.start() != 0) {
        fprintf(stderr, "nvxpro_mirror: a peer did not start\n");
        return 1;
    }
    json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "north"}},
                                json{{"domainCode", "D2"}, {"domainName", "south"}}});
    // G1 and G3 sit at the top of their domains (parent 0) and G2 lies below G1, so the mirrored
    // organisations have more than one level.
    std::map<std::string, json> groups{
        {"D1", json::array({json{{"groupCode", "G1"}, {"groupName", "a"}, {"parentGroupCode", "0"}, {"domainCode", "D1"}},
                            json{{"groupCode", "G2"}, {"groupName", "b"}, {"parentGroupCode", "G1"}, {"domainCode", "D1"}}})},
        {"D2", json::array({json{{"groupCode", "G3"}, {"groupName", "c"}, {"parentGroupCode", "0"}, {"domainCode", "D2"}}})}};
    json list = json::array();
    // Odd cameras go to D1 and even ones to D2; in D1 a number divisible by 3 goes to the lower
    // group. Camera 1 is C1#D1 in G1#D1, camera 3 is C3#D1 in G2#D1 and camera 2 is C2#D2 in
    // G3#D2: of six cameras, G1 gets two, G2 one and G3 three.
    for (int i = 1; i <= cameras; ++i) {
        const bool d1 = i % 2;
        list.push_back({{"code", "C" + std::to_string(i) + (d1 ? "#D1" : "#D2")}, {"name", "cam"},
                        {"deviceGroupCode", d1 ? (i % 3 ? "G1#D1" : "G2#D1") : "G3#D2"}, {"parentCode", ""},
                        {"domainCode", d1 ? "D1" : "D2"}, {"type", 2}, {"status", 1}});
    }
    fake.set_resources(domains, groups, list);

    cfg::ServiceConfig &c = cfg::GetConfig();
    c.Reset();
    {
        // Written under the exclusive lock, which the inner scope gives back before the calls
        // further down that read this configuration; one thread cannot take a std::shared_mutex
        // twice.
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.Fleetreg.Addr = "127.0.0.1:1";  // no registry: the platform is added by hand
        c.LocalHost.LanIP = "127.0.0.1";
        c.NvxPro.APIListeningIP = "127.0.0.1";
        c.NvxPro.APIListeningPort = 8071;
        c.NvxPro.UserKeepaliveInterval = 60;
        c.ServiceParam.ReportFederatorInfoInterval = 3600;
        c.ServiceParam.CheckPlatformStatusInterval = 3600;
        c.Rabbitmq.UserName = mq.user();
        c.Rabbitmq.Password = mq.password();
        c.Rabbitmq.Host = "127.0.0.1";
        c.Rabbitmq.Port = mq.port();
    }
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    // Comes after the broker's user, password, host and port are set, since the broker URL is made
    // from the configuration.
    if (gb28181::gateway::CreateMqWorker(driver::BrokerURLFromConfig(), worker).failed()) {
        fprintf(stderr, "nvxpro_mirror: no MQ worker\n");
        return 1;
    }
    driver::SetServicesForTest(std::make_unique<driver::Sender>(std::move(worker)),
                               std::make_unique<driver::RedisClient>(
                                   svc::database::ConnectRedis("127.0.0.1", redis.port(), redis.password())),
                               nullptr);
    nvx::NvxProSettings s = nvx::SettingsFromConfig();
    // The CA file is set on the local settings, not in the configuration, so it has to be in place
    // before s goes to the driver's constructor.
    s.wrapper.caCertFile = fake.ca_file();
    nvx::ResourceSettings rs;
    rs.paging.perQuery = perPage;
    rs.batch = batch;
    rs.pauseMs = pauseMs;
    auto d = std::make_shared<nvx::NvxProDriver>(std::make_unique<nvx::CoreHost>(),
                                                 std::make_unique<nvx::ThreadScheduler>(), s, rs);
    driver::ClearDriversForTest();
    driver::RegisterDriver(driver::kAccessNvxPro, d);

    qorv::test::AmqpTestClient amqp;
    // The queue is bound before the request goes out: a topic exchange drops a message that no
    // queue is bound for, so a later binding could miss the first notices.
    if (!amqp.open(mq) || !amqp.exchange("device.status.exchange", "topic") ||
        !amqp.queue("bench-resource", "device.status.exchange", "platform.status.platform_resource_notice")) {
        fprintf(stderr, "nvxpro_mirror: no MQ reader\n");
        return 1;
    }
    // The API answers with an ordered_json, another type than json; dumping and parsing it again
    // turns the one into the other.
    auto inner = [](nlohmann::ordered_json (*m)(int64_t, const std::string &), const char *name, const json &p) {
        return json::parse(m(1, json{{"method", name}, {"param", p}}.dump()).dump());
    };
    json r = inner(federator::restful::addPlatform, "add_platform",
                   {{"platform_id", "bench"}, {"username", "bench"}, {"password", "bench-Pa55"},
                    {"platform_ip", "127.0.0.1"}, {"platform_port", fake.port()}, {"version", nvx::kSoftwareV810},
                    {"access_protocol", "QuanLoNvxPro"}});
    std::shared_ptr<nvx::PlatformNvxPro> p;
    // The login, and its one resource read (the digests), have ended when
    // the platform's subscriptions have been sent after it.
    for (int i = 0; i < 600; ++i) {
        if (d->Manager().FindPlatform("bench", p).ok() && p && p->Logined() && fake.count("/device/subscribealarm") >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!p || !p->Logined()) {
        fprintf(stderr, "nvxpro_mirror: the platform did not log in: %s\n", r.dump().c_str());
        return 1;
    }
    // Readings taken just before the request and subtracted later, because the login has already
    // read pages and used CPU time.
    const size_t pagesBefore = fake.count("/device/deviceList/v1.0");
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    r = inner(federator::restful::getPlatformResource, "get_resource",
              {{"platform_id", "bench"}, {"task_id", "bench-1"}, {"access_protocol", "QuanLoNvxPro"}});
    size_t orgNotices = 0, deviceNotices = 0, devices = 0;
    bool finished = false;
    while (!finished) {
        // The 120 s limit is for one notice and starts anew with the next, so a long mirroring run
        // passes as long as notices keep coming.
        auto got = amqp.get("bench-resource", std::chrono::seconds(120));
        if (!got) {
            fprintf(stderr, "nvxpro_mirror: no finish notice (%zu devices so far)\n", devices);
            return 1;
        }
        json n = json::parse(got->body, nullptr, false)["data"];
        // The comma in the second branch adds the notice's device count in the same step. A method
        // other than the finish notice leaves finished false, and the loop reads on.
        if (n["method"] == "org_resource_notice") ++orgNotices;
        else if (n["method"] == "device_resource_notice") ++deviceNotices, devices += n["param"]["devices"].size();
        else finished = n["method"] == "platform_resource_finish";
    }
    const double finish = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto &res = static_cast<nvx::NvxProPlatform &>(*[&] {
        std::shared_ptr<driver::Platform> pl;
        d->FindPlatform("bench", pl);
        return pl;
    }()).Resources();
    // Records may still be written after the finish notice, so the count is polled every 5 ms,
    // which is also about how fine the stored time is. The 300 s run from the request, not from
    // the finish.
    while (res.DeviceCount() < (size_t)cameras &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double stored = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    auto pool = svc::database::ConnectRedis("127.0.0.1", redis.port(), redis.password());
    svc::database::RedisReply size;
    pool->Get().Do({"DBSIZE"}, size);
    printf("cameras %d per-page %d batch %d pause %d ms: finish notice after %.2f s, %zu device records after %.2f s; "
           "pages %zu, org notices %zu, device notices %zu (%zu devices); driver process cpu %.2f s; redis keys %lld\n",
           cameras, perPage, batch, pauseMs, finish, res.DeviceCount(), stored,
           fake.count("/device/deviceList/v1.0") - pagesBefore, orgNotices, deviceNotices, devices, cpu,
           (long long)size.integer);
    inner(federator::restful::deletePlatform, "del_platform", {{"platform_id", "bench"}, {"access_protocol", "QuanLoNvxPro"}});
    driver::ClearDriversForTest();
    driver::SetServicesForTest(nullptr, nullptr, nullptr);
    // The driver's scheduler threads hold the records: end here, as the
    // process does.
    fflush(stdout);
    // _exit does not flush stdio, hence the fflush before it. The notices must hold exactly N
    // devices: one missing or sent twice gives status 1.
    _exit(devices == (size_t)cameras && res.DeviceCount() >= (size_t)cameras ? 0 : 1);
}
