/*
 * Keeps a periodic HTTP post of a JSON service record running on one worker thread. start() copies
 * the settings into members before it creates the thread, so the thread reads them without a lock.
 * In run(), each due beat passes the result of build_report_body() to send_http_req_to_agent(),
 * which makes a token, builds the address with report_url() and posts. stop() shares only m_stop,
 * the mutex and the condition variable with the loop, and wakes it from its sleep.
 */
#include "cluster_manager.h"

#include <chrono>

#include <cjson/cJSON.h>

#include <ctime>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "net/tolm_server.h"
#include "platform/https_client.h"
#include "psgate_config.h"
#include "securec.h"
#include "unitdesk_cmd.h"

namespace {

// Connect, send and receive limits of one post; together well below the
// 6 s period, so a silent agent does not stretch it.
constexpr int kConnectMs = 2000;
// Added up, the three limits come to 2000 + 1500 + 2000 = 5500 ms; keep the sum under 6000 when
// changing one.
constexpr int kSendMs = 1500;
constexpr int kRecvMs = 2000;

}  // namespace

ClusterManager::ClusterManager(int id, TolmServer *server) : m_id(id), m_server(server) {}

// stop() may run again here after an explicit call, because m_started guards the release.
ClusterManager::~ClusterManager() { stop(); }

int ClusterManager::start()
{
    if (m_started) return 0;
    PsgateConfig *cfg = get_psgate_config();
    m_service_name = cfg->get_payload_service_name();
    m_service_id = getFirstETHMac();
    m_service_ip = cfg->get_module_wan_ip("tolm");
    m_idc_id = cfg->get_payload_idc_id();
    m_http_ip = cfg->get_http_server_addr();
    m_http_port = std::to_string(cfg->get_http_server_port());
    m_operator = cfg->get_payload_operator();
    m_lan_addr = cfg->get_module_lan_ip("tolm");
    m_addr_type = std::to_string(cfg->get_duv_net_type());
    m_tcp_port = std::to_string(cfg->get_module_listen_port("tolm"));
    m_node_type = std::to_string(cfg->get_duv_node_type());
    m_agent_ip = cfg->get_agent_service_ip();
    m_agent_port = cfg->get_agent_service_port();
    m_jwt_timeout = cfg->get_duv_jwt_timeout();
    // Clears the flag left by an earlier stop(); it has to happen before the thread exists, or
    // run() could see true and return at once.
    m_stop = false;
    if (!m_thread.create(&ClusterManager::thread_entry, this)) {
        TOLM_LOG_ERROR(m_id, "ClusterManager create thread error");
        return -1;
    }
    // Set only after the thread was created, so a failed start can be tried again and stop() has
    // nothing to release.
    m_started = true;
    return 0;
}

void ClusterManager::stop()
{
    {
        // The flag changes under the sleep mutex. Otherwise it could change between the sleeper's
        // check of the flag and its wait, and the wake-up would be lost.
        std::lock_guard<std::mutex> g(m_sleep_mutex);
        m_stop = true;
        m_sleep_cond.notify_all();
    }
    // The mutex is given up by now, since the thread must take it again to come out of wait_for.
    if (m_started) {
        m_thread.release();
        m_started = false;
    }
}

void *ClusterManager::thread_entry(void *arg)
{
    static_cast<ClusterManager *>(arg)->run();
    return nullptr;
}

uint64_t ClusterManager::now_seconds() const { return (uint64_t)time(nullptr); }

// An empty string means no record: allocation failed or the text is over the limit. The sender
// turns that into -1 without posting.
std::string ClusterManager::build_report_body()
{
    int64_t payload = m_server ? m_server->get_server_payload() : 0;
    // Built with the JSON library, so no configured text can break the
    // record; every value is a string, members in the agent's order.
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    auto add = [o](const char *k, const std::string &v) { cJSON_AddStringToObject(o, k, v.c_str()); };
    add("service_name", m_service_name);
    add("service_id", m_service_id);
    add("service_ip", m_service_ip);
    add("idc_id", m_idc_id);
    add("local_http_ip", m_http_ip);
    add("local_http_port", m_http_port);
    add("operator", m_operator);
    add("payload", std::to_string(payload));
    add("addr", m_service_ip);
    add("lan_addr", m_lan_addr);
    add("addr_type", m_addr_type);
    add("tcp_port", m_tcp_port);
    add("node_type", m_node_type);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) return std::string();
    std::string body(text);
    // The text came from cJSON's allocator, so cJSON_free releases it, after the copy into body.
    cJSON_free(text);
    // The agent reads records of at most 512 characters.
    if (body.size() > PSGATE_HEARTBEAT_RECORD_MAX) {
        TOLM_LOG_ERROR(m_id, "heartbeat record too long (%zu), configured texts too long", body.size());
        return std::string();
    }
    return body;
}

std::string ClusterManager::report_url(const std::string &action) const
{
    // The test compares text, so "localhost" also gets https.
    const char *scheme = m_agent_ip == "127.0.0.1" ? "http" : "https";
    return std::string(scheme) + "://" + m_agent_ip + ":" + std::to_string(m_agent_port) + "/v1/service/psgate/" +
           action;
}

int ClusterManager::send_http_req_to_agent(const std::string &body, const std::string &action)
{
    if (body.empty()) return -1;
    std::string token = psgate_make_interface_token(m_id, m_jwt_timeout);
    if (token.empty()) {
        TOLM_LOG_ERROR(m_id, "generate_jwt_token error");
        return -1;
    }
    TOLM_LOG_DEBUG(m_id, "send_http_req_to_agent payload:%s", body.c_str());
    std::string url = report_url(action);
    HttpRequest req(m_id, "POST", url.c_str());
    std::string auth = "Bearer " + token;
    req.set_headers("Authorization", auth.c_str());
    req.set_headers("Content-Type", "application/json");
    memset_s(&auth[0], auth.size(), 0, auth.size());
    memset_s(&token[0], token.size(), 0, token.size());
    HttpsClient client(m_id);
    // The order here is connect, receive, send, which differs from the order of the constants
    // above.
    client.set_timeout(kConnectMs, kRecvMs, kSendMs);
    int ret = client.http_do_request(&req, body.data(), (int)body.size());
    // Counts attempts that reached the client, failed ones included; an empty body or token
    // returns earlier and is not counted.
    m_reports.fetch_add(1);
    if (ret != 0) {
        m_last_status.store(-1);
        TOLM_LOG_WARN(m_id, "heartbeat to %s failed, ret:%d", url.c_str(), ret);
        return -1;
    }
    m_last_status.store(req.get_resp_status());
    if (req.get_resp_status() != 200) TOLM_LOG_WARN(m_id, "heartbeat answered status:%d", req.get_resp_status());
    return 0;
}

void ClusterManager::run()
{
    uint64_t last = 0;
    bool first = true;
    while (!m_stop.load()) {
        uint64_t now = now_seconds();
        // With last = 100, second 105 gives 5 and waits, 106 gives 6 and posts. If the clock steps
        // back, the unsigned difference wraps to a huge value, so a post goes out at once and last
        // takes the new time.
        if (first || now - last > (uint64_t)PSGATE_HEARTBEAT_PERIOD_S) {
            first = false;
            if (send_http_req_to_agent(build_report_body(), "heartbeat") != 0)
                TOLM_LOG_ERROR(m_id, "send_http_req_to_agent error");
            // Uses the time taken before the post, so the post's duration counts towards the
            // period. A failed post moves it too, so the next try waits for the next beat.
            last = now;
        } else {
            // Until the next heartbeat is due (the period is in whole
            // seconds), or a stop.
            std::unique_lock<std::mutex> g(m_sleep_mutex);
            m_sleep_cond.wait_for(g, std::chrono::milliseconds(500), [this] { return m_stop.load(); });
        }
    }
}
