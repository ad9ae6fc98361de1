#include "thirdmiddleware/ApolloClient.h"

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "infra/Logging/Logger.h"
#include "kirnet/http/HttpClient.h"
#include "thirdmiddleware/JsonUtils.h"

namespace Brakmont {
namespace ThirdMiddleware {

class CApolloClientImpl {
public:
    std::string m_appId, m_cluster;
    std::vector<apolloNamespaceT> m_namespaces;
    std::string m_host;
    uint32_t m_port = 0;
    std::string m_serverAddr;
    std::map<std::string, apolloNotificationsT> m_notifications;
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
    int parseNotifications(const std::string &body, std::vector<std::pair<std::string, int32_t>> &changes);
    int parseConfigs(const std::string &body, std::vector<apolloNamespaceT> &records);
    std::string getReleaseKey(const std::string &name) const;
    int getNamespaceNameIndex(const std::string &name) const;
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

std::string CApolloClientImpl::getReleaseKey(const std::string &name) const
{
    int i = getNamespaceNameIndex(name);
    return i < 0 ? std::string() : m_namespaces[static_cast<size_t>(i)].releaseKey;
}

int CApolloClientImpl::getNamespaceNameIndex(const std::string &name) const
{
    for (size_t i = 0; i < m_namespaces.size(); ++i)
        if (m_namespaces[i].namespaceName == name) return static_cast<int>(i);
    return -1;
}

int CApolloClientImpl::processApolloReq()
{
    ++m_polls;
    Json::Value list(Json::arrayValue);
    for (const auto &kv : m_notifications) {
        Json::Value one;
        one["namespaceName"] = kv.second.namespaceName;
        one["notificationId"] = kv.second.notificationId;
        list.append(one);
    }
    std::string appId, notes;
    urlEncode(m_appId, appId);
    urlEncode(writerJsonToString(list), notes);
    std::string path = "/notifications/v2?appId=" + appId + "&cluster=" + m_cluster + "&notifications=" + notes;
    INFRA_LOG_DEBUG << "req url=http://" << m_serverAddr << path;
    int status = 0;
    std::string body;
    get(path, status, body);
    if (status == 304) return 0;
    if (status != 200) {
        INFRA_LOG_ERROR << "http client do request error code! url:" << path << "status:" << status;
        return -1;
    }
    if (body.empty()) {
        INFRA_LOG_ERROR << "resp_body is null";
        return -1;
    }
    std::vector<std::pair<std::string, int32_t>> changes;
    if (parseNotifications(body, changes) != 0) {
        INFRA_LOG_ERROR << "parseNotifications error";
        return -1;
    }
    int result = 0;
    for (const auto &change : changes) {
        if (loadOne(change.first) != 0) {
            INFRA_LOG_ERROR << "load_namespace_from_apoll error, namespace:" << change.first;
            result = -1;
            continue;
        }
        // Only a namespace fetched and handed over moves forward; a failed
        // one is reported again by the next poll.
        apolloNotificationsT &n = m_notifications[change.first];
        n.namespaceName = change.first;
        n.notificationId = change.second;
    }
    return result;
}

int CApolloClientImpl::parseNotifications(const std::string &body,
                                          std::vector<std::pair<std::string, int32_t>> &changes)
{
    Json::Value json = readerStringToJson(body);
    if (json.isNull() || !json.isArray()) {
        INFRA_LOG_ERROR << "parseNotifications jsonBody is nullValue.body length:" << body.size();
        return -1;
    }
    for (const auto &one : json) {
        if (!one.isObject() || !one["namespaceName"].isString() || !one["notificationId"].isIntegral()) {
            INFRA_LOG_ERROR << "parseNotifications entry malformed";
            return -1;
        }
        std::string name = one["namespaceName"].asString();
        if (name.empty()) continue;
        changes.emplace_back(name, static_cast<int32_t>(one["notificationId"].asInt64()));
    }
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
    std::string appId, ns;
    urlEncode(m_appId, appId);
    urlEncode(name, ns);
    std::string path = "/configs/" + appId + "/" + m_cluster + "/" + ns + "?releaseKey=" + getReleaseKey(name);
    INFRA_LOG_INFO << "req url=http://" << m_serverAddr << path;
    int status = 0;
    std::string body;
    get(path, status, body);
    if (status == 304) return 0;
    if (status != 200) {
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
    Json::Value json = readerStringToJson(body);
    if (json.isNull() || !json.isObject()) {
        INFRA_LOG_ERROR << "parseConfigs jsonBody is nullValue";
        return -1;
    }
    if (!json.isMember("appId") || !json.isMember("cluster")) {
        INFRA_LOG_ERROR << "jsonBody content is invalid. no exist appId or cluster.";
        return -1;
    }
    if (!json["appId"].isString() || !json["cluster"].isString() || json["appId"].asString() != m_appId ||
        json["cluster"].asString() != m_cluster) {
        INFRA_LOG_ERROR << "appId or cluster value is mismatch.";
        return -1;
    }
    if (!json["namespaceName"].isString() || !json["releaseKey"].isString() || !json["configurations"].isObject()) {
        INFRA_LOG_ERROR << "jsonBody content is invalid. namespaceName, releaseKey or configurations.";
        return -1;
    }
    std::string name = json["namespaceName"].asString();
    std::string releaseKey = json["releaseKey"].asString();
    int i = getNamespaceNameIndex(name);
    if (i < 0) m_namespaces.push_back({m_appId, name, releaseKey, std::string()});
    else m_namespaces[static_cast<size_t>(i)].releaseKey = releaseKey;
    records.push_back({m_appId, name, std::string(), json["configurations"].toStyledString()});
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
    for (const auto &name : namespaces) {
        if (c.m_notifications.count(name)) continue;
        c.m_notifications[name] = apolloNotificationsT{name, -1};
    }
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
