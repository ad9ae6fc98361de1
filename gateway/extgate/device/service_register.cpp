/*
 * Copies the configuration into settings and keeps one access protocol announced to the service
 * agent from a repeating timer. A tick chooses "register" or "heartbeat" by m_registered, has the
 * JSON body built, and posts it with a bearer. The outgoing rate in that body rests on two values
 * guarded by m_tickMutex: the byte count saved while the body is built and the time saved when the
 * tick ends. The timer's callback holds a bare pointer to the object, so destruction stops the
 * timer before the members go.
 */
#include "device/service_register.h"

#include <cstdio>
#include <ctime>

#include "infra/Logging/Logger.h"
#include "service/config_manager.h"
#include "service/gateway_utils.h"
#include "service/peer_call.h"

namespace extgate {

namespace {

// Changes only a to z, so the result does not depend on the process locale and bytes above 127
// pass through untouched.
std::string upperAscii(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lowerAscii(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

ServiceRegisterSettings ServiceRegisterSettingsFromConfig(const CConfigManager &config)
{
    // One copy serves every field below, so a configuration change halfway through cannot mix old
    // and new values.
    const CConfigManager::Values v = config.snapshot();
    ServiceRegisterSettings s;
    s.service_name = v.host.service_name;
    s.host_ip = v.host.ip;
    s.idc_id = v.host.idc_id;
    s.op = v.host.op;
    s.addr_type = v.host.addr_type;
    s.node_type = v.host.node_type;
    // Zero or a negative timeout becomes 60 here; 120 stays 120.
    s.jwt_timeout = v.host.jwt_timeout > 0 ? v.host.jwt_timeout : 60;
    s.api_listening_ip = v.api.listening_ip;
    s.api_listening_port = v.api.listening_port;
    s.tolm_wan_addr = v.tolm.wan_addr;
    s.tolm_listening_ip = v.tolm.listening_ip;
    s.tolm_port = v.tolm.tolm_port;
    s.elb_wan_addr = v.elb_wan_addr;
    s.agent_ip = v.agent.agent_service_ip;
    s.agent_port = v.agent.agent_service_port;
    s.interface_secret = v.jwt_interface.current;
    // service_id is still empty at this point, which makes the constructor fill in the MAC.
    return s;
}

ServiceRegister::ServiceRegister(const std::string &access_protocol, const ServiceRegisterSettings &settings,
                                 MediaSessionSink *media, std::function<size_t()> device_count,
                                 RegisterRedisClient *health)
    : m_protocol(access_protocol), m_settings(settings), m_media(media), m_deviceCount(std::move(device_count)),
      m_health(health)
{
    if (m_settings.service_id.empty()) m_settings.service_id = getFirstETHMac();
}

ServiceRegister::~ServiceRegister() { stop(); }

int64_t ServiceRegister::now() const { return m_clock ? m_clock() : static_cast<int64_t>(time(nullptr)); }

int ServiceRegister::start(unsigned int period_ms)
{
    int rc = m_timer.start([this] { OnTimer(); }, period_ms);
    if (rc != 0) {
        INFRA_LOG_ERROR << "timer start failed,ret:" << rc;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(m_tickMutex);
        // Gives the first rate a starting time; as long as m_lastTickTime is 0 the payload is
        // reported as 0.
        m_lastTickTime = now();
    }
    INFRA_LOG_INFO << m_protocol << " ok";
    return 0;
}

void ServiceRegister::stop() { m_timer.stop(); }

void ServiceRegister::OnTimer()
{
    if (m_registered.load()) {
        doRegister("heartbeat");
    } else if (doRegister("register") == 0) {
        m_registered = true;
    }
    std::lock_guard<std::mutex> g(m_tickMutex);
    // Moved on only after the body was built, because makeRegisterData divides by the time since
    // the previous tick. Set earlier, the difference would be about 0 and the rate would be lost.
    m_lastTickTime = now();
}

int ServiceRegister::doRegister(const std::string &action) { return doRegisterProtocol(action, m_protocol); }

std::string ServiceRegister::path(const std::string &action) const
{
    // Only the service name is lower-cased: "ExtGate" with "register" gives
    // "/v1/service/extgate/register".
    return "/v1/service/" + lowerAscii(m_settings.service_name) + "/" + action;
}

int ServiceRegister::doRegisterProtocol(const std::string &action, const std::string &access_protocol)
{
    PeerPost post;
    post.host = m_settings.agent_ip;
    post.port = m_settings.agent_port;
    post.path = path(action);
    post.timeout_s = 2;
    post.retries = 3;
    post.host_header = m_settings.agent_ip + ":" + std::to_string(m_settings.agent_port);
    post.https = !IsLoopbackHost(m_settings.agent_ip);
    post.authorization =
        MakeInterfaceBearer(m_settings.interface_secret, m_settings.service_name, m_settings.jwt_timeout);
    if (post.authorization.empty()) {
        INFRA_LOG_ERROR << "generate_jwt_token error";
        return -1;
    }
    // Runs before the post and also writes the health record, so that record does not depend on
    // the agent's answer.
    makeRegisterData(access_protocol, post.body);
    // Counts attempts, including those the agent then refuses.
    m_reports.fetch_add(1);

    Brakmont::Kirnet::HttpResponsePtr resp;
    int rc = PostJson(post, resp);
    if (rc < 0) {
        INFRA_LOG_ERROR << "client.doRequest error:" << rc << " path:" << post.path << " req:" << post.body
                        << " resp:" << (resp ? resp->body : std::string());
        return -1;
    }
    // Stays -1 when the reply is not a JSON object or its code is not an integer, so HTTP 200
    // alone is not taken as success.
    int code = -1;
    Json::Value reply = reader_string_to_json(resp->body);
    if (reply.isObject() && reply["code"].isInt()) code = reply["code"].asInt();
    if (resp->statusCode != 200 || code != 1000) {
        INFRA_LOG_ERROR << access_protocol << " " << action << " refused, path:" << post.path
                        << " status:" << resp->statusCode << " resp:" << resp->body;
        return -1;
    }
    INFRA_LOG_DEBUG << access_protocol << " " << action << " ok";
    return 0;
}

int ServiceRegister::makeRegisterData(const std::string &access_protocol, std::string &out)
{
    double payload = 0;
    {
        // Reading the counters and storing the new one under one lock keeps two overlapping calls
        // from reporting the same bytes twice.
        std::lock_guard<std::mutex> g(m_tickMutex);
        const uint64_t total = m_media ? m_media->GetAllSendBytes() : 0;
        const int64_t t = now();
        // No rate without an earlier time, or when the clock stood still or went back, which also
        // rules out a division by 0. For example, 640000 more bytes over 5 s give 640000 * 8 / 5 /
        // 1024 = 1000, sent as "1000.000000".
        if (m_lastTickTime != 0 && t > m_lastTickTime) {
            payload = static_cast<double>(total - m_lastSendBytes) * 8.0 / static_cast<double>(t - m_lastTickTime) /
                      1024.0;
        }
        m_lastSendBytes = total;
    }
    char payloadText[64];
    snprintf(payloadText, sizeof payloadText, "%f", payload);
    const std::string upper = upperAscii(access_protocol);

    Json::Value b(Json::objectValue);
    b["service_name"] = upperAscii("GBSIGNAL:" + access_protocol);
    b["service_id"] = m_settings.service_id;
    b["service_ip"] = m_settings.host_ip;
    b["idc_id"] = m_settings.idc_id;
    b["local_http_ip"] = m_settings.api_listening_ip;
    b["local_http_port"] = std::to_string(m_settings.api_listening_port & 0xffff);
    b["operator"] = m_settings.op;
    b["payload"] = payloadText;
    b["addr"] = m_settings.elb_wan_addr.empty() ? m_settings.tolm_wan_addr : m_settings.elb_wan_addr;
    b["lan_addr"] = m_settings.tolm_listening_ip;
    b["addr_type"] = std::to_string(m_settings.addr_type);
    b["tcp_port"] = std::to_string(m_settings.tolm_port);
    b["tolm_tcp_port"] = std::to_string(m_settings.tolm_port);
    b["node_type"] = std::to_string(m_settings.node_type);
    b["accesss_protocol"] = access_protocol;
    b["online_port"] = std::to_string(m_settings.api_listening_port);
    // Asked after the lock is released, so a slow count does not hold up m_tickMutex; 0 when no
    // counter was given.
    b["payload_device"] = std::to_string(m_deviceCount ? m_deviceCount() : 0);
    b["sip_server_id"] = "0";
    b["sip_server_domain"] = "";
    b["update_time"] = CTime(true).ToStringTime(STR_TIME_ISO_BLANK);
    out = writer_json_to_string(b);

    // In every mode: the registry finds the instance only by this record.
    if (m_health) m_health->reportHealth(out, upper, m_settings.api_listening_ip);
    return 0;
}

}  // namespace extgate
