#include "thirdmiddleware/ApolloClient.h"

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "centrewire/centre.h"
#include "infra/Logging/Logger.h"
#include "kirnet/http/HttpClient.h"
#include "thirdmiddleware/JsonUtils.h"

namespace Brakmont {
namespace ThirdMiddleware {

namespace {

// The gateway's forms: blanks as "+", the cluster and the release key as
// they stand.
const centrewire::RequestStyle kStyle{centrewire::Blank::Plus, false, false};

// The "configurations" object as styled JSON, from the properties the
// centre core read out of it.
std::string styledConfigurations(const std::vector<centrewire::Property> &properties)
{
    Json::Value conf(Json::objectValue);
    for (const centrewire::Property &p : properties)
        conf[p.key] = p.text ? Json::Value(p.value) : readerStringToJson(p.value);
    return conf.toStyledString();
}

}  // namespace

class CApolloClientImpl {
public:
    std::string m_appId, m_cluster;
    std::string m_host;
    uint32_t m_port = 0;
    std::string m_serverAddr;
    // Namespaces followed with their notification ids, and release keys.
    centrewire::FollowState m_follow;
    std::thread m_thread;
    CApolloClient::Callback m_callback;

    unsigned int m_pollPauseMs = 10000;
    unsigned int m_retryPauseMs = 5000;
    int m_timeoutSec = 70;
    std::atomic<unsigned long> m_polls{0};
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
    bool m_stopping = false;

    int processApolloReq();
    int loadNamespaceFromApollo(const std::vector<std::string> &names);
    int loadOne(const std::string &name);
    int parseNotifications(const std::string &body, std::vector<centrewire::Notification> &changes);
    int parseConfigs(const std::string &body, std::vector<apolloNamespaceT> &records);
    int get(const std::string &path, int &status, std::string &body);
    void threadFunc();
    // false when stopping
    bool pause(unsigned int ms);
};

int CApolloClientImpl::get(const std::string &path, int &status, std::string &body)
{
    auto req = std::make_shared<Kirnet::httpRequestT>();
    req->host = m_host;
    req->port = static_cast<int>(m_port);
    req->method = "GET";
    req->uri = path;
    req->timeout = m_timeoutSec;
    req->header->set("Host", m_host);
    auto resp = std::make_shared<Kirnet::httpResponseT>();
    Kirnet::CHttpClient client;
    int r = client.doRequest(req, resp);
    status = r == 0 ? resp->statusCode : 0;
    body = r == 0 ? resp->body : std::string();
    return r;
}

int CApolloClientImpl::processApolloReq()
{
    ++m_polls;
    std::string path = centrewire::notifications_path(kStyle, m_appId, m_cluster, m_follow.notifications_text());
    INFRA_LOG_DEBUG << "req url=http://" << m_serverAddr << path;
    int status = 0;
    std::string body;
    get(path, status, body);
    switch (centrewire::poll_status(status)) {
    case centrewire::PollStatus::Unchanged:
        return 0;
    case centrewire::PollStatus::Failed:
        INFRA_LOG_ERROR << "http client do request error code! url:" << path << "status:" << status;
        return -1;
    case centrewire::PollStatus::Changed:
        break;
    }
    if (body.empty()) {
        INFRA_LOG_ERROR << "resp_body is null";
        return -1;
    }
    std::vector<centrewire::Notification> changes;
    if (parseNotifications(body, changes) != 0) {
        INFRA_LOG_ERROR << "parseNotifications error";
        return -1;
    }
    int result = 0;
    for (const auto &change : changes) {
        if (loadOne(change.namespace_name) != 0) {
            INFRA_LOG_ERROR << "load_namespace_from_apoll error, namespace:" << change.namespace_name;
            result = -1;
            continue;
        }
        // Only a namespace fetched and handed over moves forward; a failed
        // one is reported again by the next poll.
        m_follow.commit(change);
    }
    return result;
}

int CApolloClientImpl::parseNotifications(const std::string &body, std::vector<centrewire::Notification> &changes)
{
    const centrewire::NotificationsReply reply = centrewire::parse_notifications(body);
    if (!reply.parsed) {
        INFRA_LOG_ERROR << "parseNotifications jsonBody is nullValue.body length:" << body.size();
        return -1;
    }
    if (reply.malformed) {
        INFRA_LOG_ERROR << "parseNotifications entry malformed";
        return -1;
    }
    changes = m_follow.to_fetch(reply, true);
    return 0;
}

int CApolloClientImpl::loadNamespaceFromApollo(const std::vector<std::string> &names)
{
    for (const auto &name : names)
        if (loadOne(name) != 0) return -1;
    return 0;
}

int CApolloClientImpl::loadOne(const std::string &name)
{
    std::string path = centrewire::configs_path(kStyle, m_appId, m_cluster, name, m_follow.release_key(name));
    INFRA_LOG_INFO << "req url=http://" << m_serverAddr << path;
    int status = 0;
    std::string body;
    get(path, status, body);
    const centrewire::ConfigStatus kind = centrewire::config_status(status);
    if (kind == centrewire::ConfigStatus::Unchanged) return 0;
    if (kind != centrewire::ConfigStatus::Changed) {
        INFRA_LOG_ERROR << "http client do request error code! url:" << path << ", status:" << status;
        return -1;
    }
    INFRA_LOG_INFO << "resp body length=" << body.size();
    if (body.empty()) return 0;
    std::string decoded;
    urlDecode(body, decoded);
    std::vector<apolloNamespaceT> records;
    if (parseConfigs(decoded, records) != 0) {
        INFRA_LOG_ERROR << "parseConfigs error, namespace:" << name << ", body length:" << body.size();
        return -1;
    }
    if (m_callback) m_callback(records);
    return 0;
}

int CApolloClientImpl::parseConfigs(const std::string &body, std::vector<apolloNamespaceT> &records)
{
    const centrewire::ConfigReply reply = centrewire::parse_config(body);
    if (!reply.parsed) {
        INFRA_LOG_ERROR << "parseConfigs jsonBody is nullValue";
        return -1;
    }
    if (!reply.app_id.present || !reply.cluster.present) {
        INFRA_LOG_ERROR << "jsonBody content is invalid. no exist appId or cluster.";
        return -1;
    }
    if (!reply.belongs_to(m_appId, m_cluster)) {
        INFRA_LOG_ERROR << "appId or cluster value is mismatch.";
        return -1;
    }
    if (!reply.namespace_name.text || !reply.release_key.text || !reply.has_configurations) {
        INFRA_LOG_ERROR << "jsonBody content is invalid. namespaceName, releaseKey or configurations.";
        return -1;
    }
    const std::string &name = reply.namespace_name.value;
    m_follow.set_release_key(name, reply.release_key.value);
    records.push_back({m_appId, name, std::string(), styledConfigurations(reply.configurations)});
    return 0;
}

bool CApolloClientImpl::pause(unsigned int ms)
{
    std::unique_lock<std::mutex> g(m_stopLock);
    m_stopWake.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_stopping; });
    return !m_stopping;
}

void CApolloClientImpl::threadFunc()
{
    pthread_setname_np(pthread_self(), "apolloClient");
    INFRA_LOG_INFO << "apolloThreadFunc start";
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_stopLock);
            if (m_stopping) break;
        }
        if (processApolloReq() == 0) {
            if (!pause(m_pollPauseMs)) break;
        } else {
            INFRA_LOG_ERROR << "processApolloReq failed, something error happend, wait for awhile,and go on.";
            if (!pause(m_retryPauseMs)) break;
        }
    }
}

CApolloClient *CApolloClient::instance()
{
    static CApolloClient client;
    return &client;
}

CApolloClient::CApolloClient() : m_impl(new CApolloClientImpl) {}

CApolloClient::~CApolloClient()
{
    stop();
    delete m_impl;
}

void CApolloClient::setPauses(unsigned int pollPauseMs, unsigned int retryPauseMs)
{
    m_impl->m_pollPauseMs = pollPauseMs;
    m_impl->m_retryPauseMs = retryPauseMs;
}

void CApolloClient::setRequestTimeout(int seconds) { m_impl->m_timeoutSec = seconds; }

unsigned long CApolloClient::polls() const { return m_impl->m_polls.load(); }

void CApolloClient::stop()
{
    {
        std::lock_guard<std::mutex> g(m_impl->m_stopLock);
        m_impl->m_stopping = true;
    }
    m_impl->m_stopWake.notify_all();
    if (m_impl->m_thread.joinable()) m_impl->m_thread.join();
}

int CApolloClient::getApolloNamespaceCfg(const std::string &appId, const std::string &cluster,
                                         const std::vector<std::string> &namespaces, const std::string &host,
                                         unsigned int port, const Callback &callback)
{
    CApolloClientImpl &c = *m_impl;
    if (c.m_thread.joinable()) {
        INFRA_LOG_ERROR << "configuration centre client already started";
        return -1;
    }
    c.m_appId = appId;
    c.m_cluster = cluster;
    c.m_host = host;
    c.m_port = port;
    c.m_serverAddr = host + ":" + std::to_string(port);
    c.m_callback = callback;
    for (const auto &name : namespaces) c.m_follow.follow(name);
    int r = c.processApolloReq();
    if (r != 0) {
        INFRA_LOG_ERROR << "processApolloReq error, ret:" << r;
        return r;
    }
    INFRA_LOG_DEBUG << "start thread";
    try {
        c.m_thread = std::thread([&c] { c.threadFunc(); });
    } catch (...) {
        INFRA_LOG_ERROR << "thread crreate error";
        return -1;
    }
    return 0;
}

}  // namespace ThirdMiddleware
}  // namespace Brakmont
