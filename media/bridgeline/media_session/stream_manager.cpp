#include "media_session/stream_manager.h"

#include <pthread.h>
#include <strings.h>

#include <chrono>
#include <cstdio>

#include "base/tolm_utils.h"
#include "base/tolm_log.h"
#include "kirnet/http/HttpClient.h"
#include "transport/unitdesk_client.h"

namespace Brakmont {

namespace {

bool is_loopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

std::string unitdesk_request_target(const std::string &uri, const std::map<std::string, std::string> &query)
{
    std::string out = uri;
    bool first = true;
    for (const auto &kv : query) {
        out += first ? "?" : "&";
        first = false;
        out += http_url_encode(kv.first) + "=" + http_url_encode(kv.second);
    }
    return out;
}

MediaStreamManger::MediaStreamManger(int logId, StreamManagerSettings settings)
    : m_logId(logId), m_settings(std::move(settings))
{
    if (m_settings.asyntask_num < 1) m_settings.asyntask_num = 1;
}

MediaStreamManger::~MediaStreamManger()
{
    {
        std::lock_guard<std::mutex> g(m_taskMutex);
        m_tasks.clear();
        m_stop.store(true);
    }
    m_taskCond.notify_all();
    for (auto &t : m_asynThreads)
        if (t.joinable()) t.join();
}

int MediaStreamManger::MediaStreamMangerInit()
{
    for (int i = 0; i < m_settings.asyntask_num; ++i) {
        try {
            m_asynThreads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "AsynHttp");
                AsynTaskThread();
            });
        } catch (...) {
            TOLM_LOG_ERROR(m_logId, "[%d] MediaStreamMangerInit start Infra::ThreadProc failed", m_logId);
            return -1;
        }
    }
    return 0;
}

int MediaStreamManger::SendMessageToPASS(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                                         const std::string &userAgent, const std::string &method,
                                         const std::string &uri, const std::string &body,
                                         const std::map<std::string, std::string> &headers,
                                         const std::map<std::string, std::string> &query, bool needCallback,
                                         unsigned int timeout)
{
    AsynHttpTaskInfo t;
    t.id = id;
    t.deviceId = deviceId;
    t.streamKey = streamKey;
    t.userAgent = userAgent;
    t.method = method;
    t.uri = uri;
    t.body = body;
    t.headers = headers;
    t.query = query;
    t.needCallback = needCallback;
    t.timeout = timeout;
    {
        std::lock_guard<std::mutex> g(m_taskMutex);
        if (m_stop.load()) return 0;
        m_tasks.push_back(std::move(t));
    }
    m_taskCond.notify_one();
    return 0;
}

void MediaStreamManger::AsynTaskThread()
{
    while (true) {
        AsynHttpTaskInfo task;
        {
            std::unique_lock<std::mutex> g(m_taskMutex);
            m_taskCond.wait(g, [this] { return m_stop.load() || !m_tasks.empty(); });
            if (m_stop.load()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        HttpRequest(task);
    }
}

void MediaStreamManger::RegisterResponder(const std::string &streamKey, const std::shared_ptr<MediaSource> &source)
{
    std::lock_guard<std::mutex> g(m_responderMutex);
    m_responders[streamKey] = source;
}

void MediaStreamManger::UnregisterResponder(const std::string &streamKey, const MediaSource *source)
{
    std::lock_guard<std::mutex> g(m_responderMutex);
    auto it = m_responders.find(streamKey);
    if (it == m_responders.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == source) m_responders.erase(it);
}

size_t MediaStreamManger::ResponderCount()
{
    std::lock_guard<std::mutex> g(m_responderMutex);
    return m_responders.size();
}

void MediaStreamManger::AsynHttpCallback(unsigned int id, const std::string &streamKey, const std::string &method,
                                         const Kirnet::HttpResponsePtr &resp)
{
    std::shared_ptr<MediaSource> responder;
    {
        std::lock_guard<std::mutex> g(m_responderMutex);
        auto r = m_responders.find(streamKey);
        if (r != m_responders.end()) responder = r->second.lock();
    }
    if (!responder) {
        TOLM_LOG_DEBUG(m_logId, "HTTP Cannot find invoker: %u, sinkId: %s", id, stream_key_log_form(streamKey).c_str());
        return;
    }
    // Outside the lock: the source may connect to or close its device here.
    responder->HandleHttpResponse(id, resp, method);
}

void MediaStreamManger::HttpRequest(const AsynHttpTaskInfo &task)
{
    auto req = std::make_shared<Kirnet::httpRequestT>();
    auto resp = std::make_shared<Kirnet::httpResponseT>();
    resp->statusCode = 100;
    resp->reason.clear();
    auto fail = [&](const char *why) {
        resp->body = why;
        TOLM_LOG_ERROR(m_logId, "[%d] %s deviceId:%s method:%s", m_logId, why, task.deviceId.c_str(),
                       task.method.c_str());
        if (task.needCallback) AsynHttpCallback(task.id, task.streamKey, task.method, resp);
    };
    const bool viaAgent = strcasecmp(m_settings.idc_id.c_str(), "CENTER") != 0 &&
                          strcasecmp(m_settings.configuration_mode.c_str(), "local") != 0;
    req->host = viaAgent ? m_settings.idc_agent_ip : m_settings.paas_host;
    req->port = viaAgent ? m_settings.idc_agent_port : m_settings.paas_port;
    req->method = "POST";
    req->uri = unitdesk_request_target(task.uri, task.query);
    if (task.timeout != 0) req->timeout = (int)task.timeout;
    req->body = task.body;
    req->header->set("User-Agent", task.userAgent);
    req->header->set("Host", req->host + ":" + std::to_string(req->port));
    req->header->set("Content-Type", "application/json");
    for (const auto &kv : task.headers) req->header->set(kv.first, kv.second);

    if (!m_settings.use_tls && !is_loopback(req->host)) {
        fail("local bearer needs tls to a remote destination!");
        return;
    }
    const uint64_t nowS = (uint64_t)std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::string claims = unitdesk_bearer_claims(nowS, m_settings.jwt_timeout_s, task.userAgent);
    if (claims.empty()) {
        fail("local snprintf_s jwt json error!");
        return;
    }
    std::string secret = m_settings.interface_secret ? m_settings.interface_secret() : std::string();
    if (secret.empty()) {
        fail("local jwt password is null!");
        return;
    }
    std::string token = unitdesk_sign_bearer(m_logId, claims, secret);
    if (token.empty()) {
        fail("local create jwt token error!");
        return;
    }
    req->header->set("Authorization", "Bearer " + token);
    TOLM_LOG_INFO(m_logId, "deviceId:%s HTTP request method:%s", task.deviceId.c_str(), task.method.c_str());
    int r;
    if (m_settings.use_tls) {
        Kirnet::CHttpsClient c;
        r = c.doRequest(req, resp);
    } else {
        Kirnet::CHttpClient c;
        r = c.doRequest(req, resp);
    }
    if (r != 0)
        TOLM_LOG_ERROR(m_logId, "HTTP request error deviceId:%s method:%s", task.deviceId.c_str(), task.method.c_str());
    if (task.needCallback) AsynHttpCallback(task.id, task.streamKey, task.method, resp);
}

}  // namespace Brakmont
