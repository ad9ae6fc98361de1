// ONVIF devices per core in extgate's driver (run by hand, see README.md):
// N fake ONVIF cameras (fake-camera processes of `--per-fake` ports each --
// one Python process slows down past about a hundred ports -- meant to run
// on other cores: start this under taskset and the fakes inherit the mask
// unless FAKE_CPUS names others) logged in by N COnvifDevice objects,
// then the manager's work for `--seconds` of steady state: a liveness probe
// and a pull-point renewal per device every `--tick-s`, and each device's
// event pull chain (the fake answers every pull at once with one motion
// start, so the chain runs at the driver's pull pacing, `--pull-ms`).
// Reports the process's CPU time and resident memory per device, and the
// devices one core would carry at that rate.
//
//   extgate_onvif_load --cameras 1000 --seconds 60 --tick-s 30 --pull-ms 60000
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "core/ns_api.h"
#include "onvif_device.h"
#include "onvif_driver.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/test_env.h"

using namespace extgate;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

long rssKiB()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void usage()
{
    fprintf(stderr,
            "usage: extgate_onvif_load [--cameras N] [--seconds S] [--tick-s T] [--pull-ms P] [--per-fake K]\n"
            "  N fake cameras and devices (default 200); S seconds of steady state (60);\n"
            "  a probe and renewal per device every T seconds (30); pulls at most every P ms (1000);\n"
            "  K cameras per fake-camera process (100)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    int cameras = 200, seconds = 60, tick_s = 30, pull_ms = 1000, per_fake = 100;
    if (!bench::parse_option_pairs(argc, argv, [&](const std::string &o, const char *v) {
            if (o == "--cameras") cameras = atoi(v);
            else if (o == "--seconds") seconds = atoi(v);
            else if (o == "--tick-s") tick_s = atoi(v);
            else if (o == "--pull-ms") pull_ms = atoi(v);
            else if (o == "--per-fake") per_fake = atoi(v);
            else return false;
            return true;
        }) ||
        cameras <= 0 || seconds <= 0 || tick_s <= 0 || pull_ms <= 0 || per_fake <= 0) {
        usage();
        return 2;
    }
    const std::string password = qorv::test::random_text(12);
    std::vector<std::unique_ptr<qorv::test::FakeOnvifCamera>> fakes;
    std::vector<int> ports;
    for (int left = cameras; left > 0; left -= per_fake) {
        qorv::test::FakeOnvifOptions fo;
        fo.password = password;
        fo.cameras = left < per_fake ? left : per_fake;
        if (const char *cpus = getenv("FAKE_CPUS")) fo.launcher = {"taskset", "-c", cpus};
        fakes.push_back(std::make_unique<qorv::test::FakeOnvifCamera>(fo));
        if (!fakes.back()->ready() || (int)fakes.back()->ports().size() != fo.cameras) {
            fprintf(stderr, "fake cameras did not start: %s\n", fakes.back()->error().c_str());
            return 1;
        }
        ports.insert(ports.end(), fakes.back()->ports().begin(), fakes.back()->ports().end());
    }
    NVCSDK_Init_Ex(nullptr, "lo");
    if (Brakmont::Kirnet::CAsyncHttpClient::initSessionManager() != 0) return 1;
    onvif::OnvifDriverOptions opt;
    opt.min_pull_interval_ms = pull_ms;
    onvif::configureOnvifDriver(opt);

    std::atomic<long> alarms{0}, logins{0};
    DeviceEventCallbacks cb;
    cb.online = [&](const EventDeviceOnline &) { ++logins; return 0; };
    cb.alarm = [&](const EventDeviceAlarm &) { ++alarms; return 0; };

    const long rss0 = rssKiB();
    const double cpu0 = cpuSeconds(), t0 = now();
    std::vector<std::shared_ptr<IDevice>> devices;
    devices.reserve((size_t)cameras);
    int failed = 0;
    for (int i = 0; i < cameras; ++i) {
        auto rec = std::make_shared<DeviceInfo>();
        rec->device_kind = DEVICE_KIND_ONVIF;
        rec->access_protocol = "Onvif";
        rec->device_id = "bench-" + std::to_string(i);
        rec->device_ip = "127.0.0.1";
        rec->device_port = (uint32_t)ports[(size_t)i];
        rec->username = "admin";
        rec->password = password;
        auto d = onvifCreate(rec);
        d->setEventCallbacks(cb);
        if (d->init() != 0) ++failed;
        devices.push_back(d);
    }
    const double cpu1 = cpuSeconds(), t1 = now();
    const long rss1 = rssKiB();
    printf("login: %d devices (%d failed) in %.1f s wall, %.2f s CPU (%.2f ms CPU each); RSS +%ld KiB (%.1f KiB each)\n",
           cameras, failed, t1 - t0, cpu1 - cpu0, (cpu1 - cpu0) * 1000 / cameras, rss1 - rss0,
           (double)(rss1 - rss0) / cameras);

    // Steady state: the manager's timer work spread over each tick, the
    // pull chains running meanwhile.
    const long alarms0 = alarms.load();
    const double cpu2 = cpuSeconds(), t2 = now();
    double next_tick = t2;
    while (now() - t2 < seconds) {
        if (now() >= next_tick) {
            for (auto &d : devices) d->onTimer();
            next_tick += tick_s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double cpu3 = cpuSeconds(), t3 = now();
    const double per_dev = (cpu3 - cpu2) / (t3 - t2) / cameras;  // CPU seconds per second per device
    printf("steady: %d s, %.2f s CPU (%.1f%% of a core), %ld alarms, %.3f ms CPU per device per second; "
           "RSS %ld KiB\n",
           (int)(t3 - t2), cpu3 - cpu2, 100 * (cpu3 - cpu2) / (t3 - t2), alarms.load() - alarms0, per_dev * 1000,
           rssKiB());
    printf("devices per core at this rate: %.0f\n", per_dev > 0 ? 1.0 / per_dev : 0.0);
    devices.clear();
    return failed ? 1 : 0;
}
