// extgate's registration with the local service agent (the key agent's
// service table, which the URL scheduler reads), one per enabled driver,
// under its access protocol: a "register" post until the agent takes it,
// then a "heartbeat" post every period (5 s), each with a bearer JWT.
//
// The body describes the instance (every value a JSON string):
// service_name "GBSIGNAL:" + protocol (upper case), service_id (the MAC of
// the first non-loopback interface), service_ip, idc_id, local_http_ip,
// local_http_port, operator, payload (outgoing media kbit/s since the last
// report, "%f"), addr (the load balancer's wan_addr, else the Tolm
// wan_addr), lan_addr, addr_type, tcp_port, tolm_tcp_port, node_type,
// accesss_protocol, online_port, payload_device (devices held), sip_server_id
// "0", sip_server_domain "", update_time (local "%Y-%m-%d %H:%M:%S").
//
// The same text is written, on every tick and in every configuration mode,
// as the instance's health record "PAAS:GBSIGNAL:" + protocol (upper case)
// + ":" + the HTTP API's listening address (20 s expiry), by which the
// device registry finds the instance and assigns it devices.
//
// A post counts as made only when the agent answered HTTP 200 with its
// envelope's code 1000; a refused or failed register is repeated at the
// next tick, a failed heartbeat is logged and the next one follows.  The
// agent on the loopback interface is called over plain HTTP, any other over
// HTTPS (the bearer never crosses a network in clear).
//
// Threads: the ticks run on the timer thread (Kirnet's CTimer); start and
// stop from the owner.  The media server's byte count and the device
// manager's count are read through their own accessors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "extgate_seams.h"
#include "kirnet/timer/Timer.h"
#include "service/redis_records.h"

namespace extgate {

class CConfigManager;

struct ServiceRegisterSettings {
    // host block
    std::string service_name;  // also the issuer of the bearer
    std::string host_ip;
    std::string idc_id;
    std::string op;  // operator
    int addr_type = 0;
    int node_type = 0;
    int jwt_timeout = 60;
    // HTTP API
    std::string api_listening_ip;
    int api_listening_port = 0;
    // media server
    std::string tolm_wan_addr;
    std::string tolm_listening_ip;
    uint16_t tolm_port = 0;
    std::string elb_wan_addr;
    // the local service agent
    std::string agent_ip;
    uint16_t agent_port = 0;
    std::string interface_secret;
    // empty: getFirstETHMac()
    std::string service_id;
};

// The registration's settings from `config` as it stands.
ServiceRegisterSettings ServiceRegisterSettingsFromConfig(const CConfigManager &config);

class ServiceRegister {
public:
    using Clock = std::function<int64_t()>;  // Unix seconds

    // `media` (the media server's byte count), `device_count` and `health`
    // may be null; they outlive the object.
    ServiceRegister(const std::string &access_protocol, const ServiceRegisterSettings &settings,
                    MediaSessionSink *media, std::function<size_t()> device_count, RegisterRedisClient *health);
    ~ServiceRegister();
    ServiceRegister(const ServiceRegister &) = delete;
    ServiceRegister &operator=(const ServiceRegister &) = delete;

    // 0 when the timer runs, -1 (logged "timer start failed,ret:") when it
    // cannot start.
    int start(unsigned int period_ms = 5000);
    void stop();
    // One tick.
    void OnTimer();
    // "register" or "heartbeat": 0 when the agent took it, -1 otherwise.
    int doRegister(const std::string &action);
    int doRegisterProtocol(const std::string &action, const std::string &access_protocol);
    // The body for the protocol (and the health record written); 0.
    int makeRegisterData(const std::string &access_protocol, std::string &out);

    bool registered() const { return m_registered.load(); }
    int reports() const { return m_reports.load(); }
    // The path a post of `action` goes to.
    std::string path(const std::string &action) const;
    // For tests: the clock of the payload figure.
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    int64_t now() const;

    std::atomic<bool> m_registered{false};
    std::atomic<int> m_reports{0};
    std::mutex m_tickMutex;  // one tick at a time (a test may tick by hand)
    int64_t m_lastTickTime = 0;
    uint64_t m_lastSendBytes = 0;
    std::string m_protocol;
    ServiceRegisterSettings m_settings;
    MediaSessionSink *m_media;
    std::function<size_t()> m_deviceCount;
    RegisterRedisClient *m_health;
    Clock m_clock;
    Brakmont::Kirnet::CTimer m_timer;
};

}  // namespace extgate
