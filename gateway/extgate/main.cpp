// extgate's program: the start-up in its fixed order and the assembly of
// the libraries the build has -- the service core (always), the device
// layer with its drivers, and the Tolm media server -- each handed the
// seams it uses when it is built.
//
// Order: working directory, limits, command line, configuration (secrets
// opened by the key agent), loggers, the configuration centre (outside the
// local mode), the live log level, then Redis and RabbitMQ, the media
// server, the device manager with the enabled drivers, the HTTP API, and
// the readiness signal.  Every start-up failure is logged and ends the
// process with status 1.  SIGTERM and SIGINT stop the services in the
// reverse order and end it with status 0.
//
// Threads: all of this runs on the main thread, which then waits for the
// signals (blocked in every thread before the first one starts).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/Logging/Logger.h"
#include "ready/ready_signal.h"
#include "service/api_service.h"
#include "service/config_manager.h"
#include "service/startup.h"

#if __has_include("service/redis_records.h") && __has_include("service/device_status_publisher.h")
#define EXTGATE_HAVE_RECORDS 1
#include "service/device_status_publisher.h"
#include "service/redis_records.h"
#endif
#if __has_include("service/fleetreg_client.h")
#define EXTGATE_HAVE_FLEETREG 1
#include "service/fleetreg_client.h"
#endif
#ifdef EXTGATE_HAVE_DEVICE
#include "device/device_driver.h"
#include "device/device_manager.h"
#if __has_include("device/device_events.h") && defined(EXTGATE_HAVE_RECORDS)
#define EXTGATE_HAVE_EVENTS 1
#include "device/device_events.h"
#endif
#if __has_include("device/service_register.h") && defined(EXTGATE_HAVE_RECORDS)
#define EXTGATE_HAVE_REGISTER 1
#include "device/service_register.h"
#endif
#endif
#ifdef EXTGATE_HAVE_XDQ
#include "xdq_driver.h"
#endif
#ifdef EXTGATE_HAVE_ONVIF
#include "onvif_driver.h"
#include "onvif_pull_pump.h"
#endif
#ifdef EXTGATE_HAVE_MEDIA
#include "media_session_manager.h"
#endif

namespace extgate {

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

#ifdef EXTGATE_HAVE_DEVICE
// The inner route's management orders on the device layer: the driver of
// an access protocol from the driver table (when the configuration enables
// it), the rest from the device manager.
class DeviceAdmin : public DeviceAdminPort {
public:
    // `deleted` runs after the manager took a device out (may be empty).
    DeviceAdmin(const SvrCfg &enabled, std::function<void(const std::string &)> deleted)
        : m_enabled(enabled), m_deleted(std::move(deleted))
    {
    }

    bool hasDriver(const std::string &p) override { return driver(p) != nullptr; }
    int addDevice(const ApiDeviceDescription &d) override
    {
        DeviceDriver *drv = driver(d.access_protocol);
        // The record's registry is the manager's (set by its init, which
        // took every enabled driver before the API started).
        if (!drv || !drv->devices.addDevice) return 1;
        return drv->devices.addDevice(info_of(d));
    }
    int deleteDevice(const std::string &id) override
    {
        int r = CDeviceManager::instance()->deleteDeviceByDevID(id);
        if (r == 0 && m_deleted) m_deleted(id);
        return r;
    }
    int updateDevice(const ApiDeviceDescription &d) override
    {
        return CDeviceManager::instance()->updateDevice(info_of(d));
    }
    int searchDevices(DeviceCmdSearch &order) override
    {
        DeviceDriver *drv = driver(order.access_protocol);
        if (!drv || !drv->search) return 1;
        return drv->search(order);
    }

private:
    DeviceDriver *driver(const std::string &p) const
    {
        if (p == CDeviceManager::kOnvif && !m_enabled.enable_onvif) return nullptr;
        if (p == CDeviceManager::kQuanloXdq && !m_enabled.enable_quanlo_xdq) return nullptr;
        return DeviceDriverFactory::GetDeviceDriver(p.c_str());
    }
    static DeviceInfoPtr info_of(const ApiDeviceDescription &d)
    {
        auto info = std::make_shared<DeviceInfo>();
        info->device_id = d.device_id;
        info->access_protocol = d.access_protocol;
        info->device_ip = d.device_ip;
        info->device_port = d.device_port;
        info->username = d.username;
        info->password = d.password;
        info->device_kind = d.device_kind;
        return info;
    }

    SvrCfg m_enabled;
    std::function<void(const std::string &)> m_deleted;
};
#endif

// Everything StartService starts, stopped in the reverse order.
struct Services {
    explicit Services(CConfigManager &c) : cfg(c) {}
    CConfigManager &cfg;
#ifdef EXTGATE_HAVE_RECORDS
    DeviceRedisClient device_redis{&cfg};
    RegisterRedisClient register_redis;
    MQClient device_status_mq{"device.status.exchange", "topic"};
#endif
#ifdef EXTGATE_HAVE_EVENTS
    std::unique_ptr<DeviceEventReporter> events;
#endif
#ifdef EXTGATE_HAVE_MEDIA
    std::unique_ptr<extmedia::MediaSessionManager> media;
#endif
#ifdef EXTGATE_HAVE_DEVICE
    std::unique_ptr<DeviceAdmin> admin;
    bool devices_started = false;
#endif
#ifdef EXTGATE_HAVE_REGISTER
    // One registration per enabled driver, started by the driver's init.
    std::vector<std::unique_ptr<ServiceRegister>> registers;
    std::function<int()> registration(const std::string &protocol, MediaSessionSink *sink);
#endif
    std::unique_ptr<CApiService> api;
    std::vector<std::pair<std::string, int>> ports;

    int start();
    void stop();
};

#ifdef EXTGATE_HAVE_REGISTER
std::function<int()> Services::registration(const std::string &protocol, MediaSessionSink *sink)
{
    return [this, protocol, sink] {
        auto r = std::make_unique<ServiceRegister>(
            protocol, ServiceRegisterSettingsFromConfig(cfg), sink,
            [] { return (size_t)CDeviceManager::instance()->getDevicesTotal(); }, &register_redis);
        int ret = r->start();
        registers.push_back(std::move(r));
        return ret;
    };
}
#endif

int Services::start()
{
#ifdef EXTGATE_HAVE_ONVIF
    // Process-wide objects the ONVIF devices use until they are destroyed:
    // built before the device manager, so that they are destroyed after it
    // (and after the devices it still holds) when the process ends.
    (void)onvif::OnvifPullPump::instance();
    (void)onvif::onvifHttpClient();
#endif
#ifdef EXTGATE_HAVE_RECORDS
    RedisCfg redis = cfg.getRedisCfg();
    {
        // Every device hash names the HTTP API that serves the device.
        ApiServiceCfg api_cfg = cfg.getApiServiceCfg();
        device_redis.setGateway(api_cfg.listening_ip, api_cfg.listening_port, cfg.getHostCfg().idc_id);
    }
    device_redis.init(redis.ip, redis.port, redis.password);
    if (device_redis.connect() != 0) {
        INFRA_LOG_ERROR << "connect redis server fail.";
        return 1;
    }
    // No device of this instance is logged in yet: a hash of it that says
    // online is a leftover of a run that ended without its logouts.
    device_redis.markStaleDevicesOffline();
    register_redis.init(redis.ip, redis.port, redis.password);
    if (register_redis.connect() != 0) {
        INFRA_LOG_ERROR << "connect redis server fail.";
        return 1;
    }
    MQCfg mq = cfg.getMQCfg();
    device_status_mq.init(mq.ip, mq.port, mq.username, mq.password);
    if (device_status_mq.start() != 0) {
        INFRA_LOG_ERROR << "connect rabbit MQ server of device status fail";
        return 1;
    }
#endif

    DeviceCommandPort *commands = nullptr;
#ifdef EXTGATE_HAVE_DEVICE
    commands = CDeviceManager::instance();
#endif

    PlayUrlIssuer *play_urls = nullptr;
    MediaSessionSink *sink = nullptr;
#ifdef EXTGATE_HAVE_MEDIA
    // The media server runs in every mode, so that the instance serves its
    // streams whatever the configuration's source.
    {
        TolmCfg tolm = cfg.getTolmCfg();
        RedisCfg r = cfg.getRedisCfg();
        extmedia::ExtMediaSettings s;
        s.listen_addr = tolm.listening_ip.empty() ? "0.0.0.0" : tolm.listening_ip;
        s.listen_port = tolm.tolm_port;
        s.workers = 4;
        s.configuration_center = cfg.getCfgCenter();
        s.redis_host = r.ip;
        s.redis_port = (uint16_t)r.port;
        s.redis_password = r.password;
        media = std::make_unique<extmedia::MediaSessionManager>(commands);
        JwtStreamCfg secrets = cfg.getJwtStreamPwd();
        media->set_stream_secrets(secrets.current, secrets.old);
        if (int ret = media->start(s); ret != 0) {
            INFRA_LOG_ERROR << "Start MediaSessionManager failed, ret=" << ret;
            return 1;
        }
        extmedia::MediaSessionManager *m = media.get();
        CConfigManager *c = &cfg;
        cfg.setChangeListener([m, c] {
            JwtStreamCfg j = c->getJwtStreamPwd();
            m->set_stream_secrets(j.current, j.old);
        });
        INFRA_LOG_INFO << "tolm server started," << s.listen_addr << ":" << media->tolm_port();
        ports.push_back({"tolm", media->tolm_port()});
        play_urls = media.get();
        sink = media.get();
    }
#endif

#ifdef EXTGATE_HAVE_DEVICE
    SvrCfg enabled = cfg.getSvrCfg();
#ifdef EXTGATE_HAVE_ONVIF
    {
        onvif::linkOnvifDriver();
        onvif::OnvifDriverOptions o = onvif::onvifDriverOptions();
        o.net_card = cfg.getHostCfg().net_card;
        o.rtsp_log_level = cfg.getLogConfig().level;
#ifdef EXTGATE_HAVE_FLEETREG
        o.get_device_list = [c = &cfg](std::vector<onvif::RegistryDevice> &out) {
            FLEETREGGetDeviceListResp list;
            int r = FLEETREGClient::getDeviceList(FleetregSettingsFromConfig(*c), CDeviceManager::kOnvif, list);
            if (r != 0) return r;
            for (const auto &d : list) out.push_back({d.device_id, d.username, d.password, d.device_ip, d.device_port});
            return 0;
        };
#endif
#ifdef EXTGATE_HAVE_REGISTER
        o.start_service_register = registration(CDeviceManager::kOnvif, sink);
#endif
        onvif::configureOnvifDriver(o);
    }
#endif
#ifdef EXTGATE_HAVE_XDQ
    {
        xdq::linkXdqDriver();
        xdq::XdqDriverOptions o = xdq::XdqDriverOptionsFromConfig(cfg);
#ifdef EXTGATE_HAVE_REGISTER
        o.start_service_register = registration(CDeviceManager::kQuanloXdq, sink);
#endif
        xdq::configureXdqDriver(o);
    }
#endif
    DeviceEventCallbacks callbacks;
#ifdef EXTGATE_HAVE_EVENTS
    events = std::make_unique<DeviceEventReporter>(device_status_mq, device_redis, AlarmReportSettingsFromConfig(cfg));
    callbacks = events->callbacks();
#endif
    DeviceManagerSettings settings;
    settings.enable_onvif = enabled.enable_onvif;
    settings.enable_quanlo_xdq = enabled.enable_quanlo_xdq;
    if (CDeviceManager::instance()->init(settings, callbacks, sink) != 0) {
        INFRA_LOG_ERROR << "device manager start failed";
        return 1;
    }
    devices_started = true;
    std::function<void(const std::string &)> deleted;
#ifdef EXTGATE_HAVE_RECORDS
    // A device the registry took away is no longer served here: its hash
    // says so at once, whatever its driver reports on release.
    deleted = [this](const std::string &id) { device_redis.deleteDevice(id); };
#endif
    admin = std::make_unique<DeviceAdmin>(enabled, deleted);
#endif

    ApiServiceDeps deps;
    deps.commands = commands;
#ifdef EXTGATE_HAVE_DEVICE
    deps.admin = admin.get();
#endif
    deps.play_urls = play_urls;
    api = std::make_unique<CApiService>(cfg, deps);
    if (int ret = api->start(); ret != 0) {
        INFRA_LOG_ERROR << "Start PlovApiService failed, ret=" << ret;
        return 1;
    }
    ports.insert(ports.begin(), {"http", cfg.getApiServiceCfg().listening_port});
    (void)sink;
    return 0;
}

void Services::stop()
{
    if (api) api->stop();
    // The drivers' registry restore loops (retrying while the registry is
    // away) end before the objects they use are destroyed at exit.
#ifdef EXTGATE_HAVE_ONVIF
    onvif::stopOnvifRestore();
#endif
#ifdef EXTGATE_HAVE_XDQ
    xdq::stopXdqRestore();
#endif
#ifdef EXTGATE_HAVE_REGISTER
    for (auto &r : registers) r->stop();
#endif
#ifdef EXTGATE_HAVE_DEVICE
    if (devices_started) CDeviceManager::instance()->stop();
#endif
#ifdef EXTGATE_HAVE_RECORDS
    // The devices are no longer served: their hashes say so.
    if (devices_started) device_redis.markKnownDevicesOffline();
#endif
#ifdef EXTGATE_HAVE_MEDIA
    // The configuration's listener points at the media server.
    cfg.setChangeListener(nullptr);
    if (media) media->stop();
#endif
}

}  // namespace

int ExtgateMain(int argc, char **argv)
{
    // A relative "-c" path names a file from where the program was started,
    // not from its own folder, which becomes the working directory next.
    const std::string launch_dir = WorkingDir();
    if (!gotoCurrentDir()) printf("gotoCurrentDir failed: %s\n", "the executable's path cannot be read");
    if (argc <= 1) {
        printf("%s", UsageText());
        return 0;
    }
    raiseOpenFileLimit();
    signal(SIGPIPE, SIG_IGN);
    std::string version = GetServiceVersion();

    CommandLine cl = ParseCommandLine(argc, argv);
    cl.config = ResolvePath(cl.config, launch_dir);
    switch (cl.action) {
    case CommandLine::Version: printf("%s\n\n", version.c_str()); return 0;
    case CommandLine::Usage: printf("%s", UsageText()); return 0;
    case CommandLine::Invalid:
        printf("invalid param.\n%s", UsageText());
        return 1;
    case CommandLine::Start: break;
    }

    // The program's configuration: built once, never destroyed (the
    // drivers' and client libraries' threads may still read it while the
    // process exits); everything the program builds is handed it.
    static CConfigManager *const config = new CConfigManager();
    CConfigManager &cfg = *config;
    if (cfg.loadLocalConfig(cl.config) != 0) {
        printf("Load local config failed: %s\n", cl.config.c_str());
        return 1;
    }
    LogConfig log = cfg.getLogConfig();
    ApplyLogLevel(log.level);
    ApplyLogFiles(log.path, log.name);
    INFRA_LOG_INFO << "version: " << version;

    // Before the first service thread: every thread inherits the mask, and
    // only the main thread's wait below takes the stop signals.
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    if (!cfg.isLocal()) {
        if (int r = cfg.loadApolloConfig(); r != 0) {
            INFRA_LOG_ERROR << "configuration centre not loaded, r=" << r;
            return 1;
        }
    }
    cfg.startHotLog(cl.config, [](int level) { ApplyLogLevel(level); });

    // The media server would give the readiness signal as soon as its own
    // loop runs; the program gives it once every service listens.
    std::string ready_socket;
    if (const char *r = getenv(qorv::ready::kSocketVariable)) ready_socket = r;
    unsetenv(qorv::ready::kSocketVariable);

    Services services(cfg);
    if (services.start() != 0) {
        services.stop();
        cfg.stopHotLog();
        return 1;
    }
    INFRA_LOG_INFO << "extgate started";
    qorv::ready::signal_ready_to(ready_socket, "extgate", services.ports);

    int sig = 0;
    sigwait(&stops, &sig);
    INFRA_LOG_INFO << "signal " << sig << ", stopping";
    services.stop();
    cfg.stopHotLog();
    INFRA_LOG_INFO << "extgate stopped";
    return 0;
}

}  // namespace extgate

int main(int argc, char **argv) { return extgate::ExtgateMain(argc, argv); }
