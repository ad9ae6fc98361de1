#include "media_session/stream_manager.h"

#include <pthread.h>
#include <strings.h>

#include <chrono>
#include <cstdio>

#include "base/tolm_utils.h"
#include "infra/Logging/Logger.h"
#include "kirnet/http/HttpClient.h"
#include "media_session/media_session.h"
#include "media_session/media_stream.h"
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
    std::map<std::string, std::shared_ptr<MediaStream>> streams;
    {
        std::lock_guard<std::mutex> g(m_streamMutex);
        streams.swap(m_streams);
    }
    for (auto &kv : streams) kv.second->Stop();
    {
        std::lock_guard<std::mutex> g(m_taskMutex);
        m_tasks.clear();
        m_stop.store(true);
    }
    m_taskCond.notify_all();
    if (m_releaseThread.joinable()) m_releaseThread.join();
    for (auto &t : m_asynThreads)
        if (t.joinable()) t.join();
    std::list<std::shared_ptr<MediaStream>> pending;
    {
        std::lock_guard<std::mutex> g(m_releaseMutex);
        pending.swap(m_releaseList);
    }
    for (auto &s : pending) s->Release();
    for (auto &kv : streams) kv.second->Release();
}

int MediaStreamManger::MediaStreamMangerInit()
{
    try {
        m_releaseThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "streamManger");
            WorkThread();
        });
    } catch (...) {
        INFRA_LOG_ERROR << "[" << m_logId << "] MediaStreamMangerInit start thread error";
        return -1;
    }
    for (int i = 0; i < m_settings.asyntask_num; ++i) {
        try {
            m_asynThreads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "AsynHttp");
                AsynTaskThread();
            });
        } catch (...) {
            INFRA_LOG_ERROR << "[" << m_logId << "] MediaStreamMangerInit start Infra::ThreadProc failed";
            return -1;
        }
    }
    return 0;
}

std::shared_ptr<MediaStream> MediaStreamManger::FindOrCreateStream(int sessionLogId, const std::string &streamKey,
                                                                   const SessionInfo &info,
                                                                   MediaSessionManager *manager,
                                                                   const std::shared_ptr<MediaSession> &session)
{
    std::shared_ptr<MediaStream> stream;
    {
        std::lock_guard<std::mutex> g(m_streamMutex);
        auto it = m_streams.find(streamKey);
        if (it != m_streams.end()) {
            INFRA_LOG_INFO << "[" << m_logId << "] Stream has already exist, stream logId is " << it->second->LogId();
            if (session) it->second->RegisterSink(0, session);
            return it->second;
        }
        INFRA_LOG_INFO << "[" << m_logId << "] Create a new stream, sinkId:" << stream_key_log_form(streamKey)
                       << ", session logId:" << sessionLogId;
        try {
            stream = std::make_shared<MediaStream>(sessionLogId + 1, streamKey, manager, m_settings.source_factory);
        } catch (...) {
            INFRA_LOG_ERROR << "[" << m_logId << "] new media stream failed";
            return nullptr;
        }
        // In the table with its session before its source starts: the
        // release pass cannot find it without a session, and an answer to
        // the source's first request finds its stream.
        stream->SetStreamManager(this);
        if (session) stream->RegisterSink(0, session);
        m_streams[streamKey] = stream;
    }
    if (stream->Start(info) != 0) {
        {
            std::lock_guard<std::mutex> g(m_streamMutex);
            auto it = m_streams.find(streamKey);
            if (it != m_streams.end() && it->second == stream) m_streams.erase(it);
        }
        stream->Stop();
        stream->Release();
        INFRA_LOG_ERROR << "[" << m_logId << "] Create stream error, sinkId:" << stream_key_log_form(streamKey);
        return nullptr;
    }
    return stream;
}

std::shared_ptr<MediaStream> MediaStreamManger::FindStream(const std::string &streamKey)
{
    std::lock_guard<std::mutex> g(m_streamMutex);
    auto it = m_streams.find(streamKey);
    if (it == m_streams.end() || it->second->Stopped()) return nullptr;
    return it->second;
}

std::shared_ptr<MediaStream> MediaStreamManger::FindStream(const SessionInfo &info)
{
    std::lock_guard<std::mutex> g(m_streamMutex);
    for (auto &kv : m_streams) {
        SessionInfo s = kv.second->Info();
        if (s.mode == PlayMode::live && s.deviceId == info.deviceId && s.channelId == info.channelId) return kv.second;
    }
    return nullptr;
}

size_t MediaStreamManger::StreamCount()
{
    std::lock_guard<std::mutex> g(m_streamMutex);
    return m_streams.size();
}

size_t MediaStreamManger::ReleasePending()
{
    std::lock_guard<std::mutex> g(m_releaseMutex);
    return m_releaseList.size();
}

void MediaStreamManger::CheckStreams()
{
    std::vector<std::shared_ptr<MediaStream>> candidates;
    {
        std::lock_guard<std::mutex> g(m_streamMutex);
        for (auto &kv : m_streams) candidates.push_back(kv.second);
    }
    // The checks call into the sources, which take their own locks: outside
    // the table lock.
    std::vector<std::shared_ptr<MediaStream>> ended;
    for (auto &s : candidates) {
        // A stream whose source is still being made is left alone.
        if (!s->Started()) continue;
        if (s->CheckSourceValid() == 0 || s->CheckSessionTimeout() != 0) ended.push_back(s);
    }
    if (ended.empty()) return;
    std::vector<std::shared_ptr<MediaStream>> stopping;
    {
        std::lock_guard<std::mutex> g(m_streamMutex);
        for (auto &s : ended) {
            auto it = m_streams.find(s->StreamKey());
            if (it == m_streams.end() || it->second != s) continue;
            // A session that joined after the check keeps a live stream.
            if (s->GetSessionsNum() > 0 && s->CheckSourceValid() != 0) continue;
            m_streams.erase(it);
            stopping.push_back(s);
        }
    }
    for (auto &s : stopping) {
        INFRA_LOG_INFO << "[" << m_logId << "] stop media stream, stream logId:" << s->LogId();
        s->Stop();
        std::lock_guard<std::mutex> g(m_releaseMutex);
        m_releaseList.push_back(s);
    }
}

void MediaStreamManger::ReleaseStreams(uint64_t nowUnixMs)
{
    std::vector<std::shared_ptr<MediaStream>> due;
    {
        std::lock_guard<std::mutex> g(m_releaseMutex);
        for (auto it = m_releaseList.begin(); it != m_releaseList.end();) {
            if ((*it)->ReleaseTime() < nowUnixMs) {
                due.push_back(*it);
                it = m_releaseList.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &s : due) {
        INFRA_LOG_INFO << "[" << m_logId << "] release media stream";
        s->Release();
    }
}

void MediaStreamManger::WorkThread()
{
    uint64_t lastCheck = 0;
    uint64_t lastRelease = steady_ms();
    while (!m_stop.load()) {
        uint64_t t = steady_ms();
        if (t - lastCheck > m_settings.check_interval_ms) {
            CheckStreams();
            lastCheck = t;
        }
        if (t - lastRelease > m_settings.release_interval_ms) {
            ReleaseStreams(unix_ms());
            lastRelease = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    std::lock_guard<std::mutex> g(m_streamMutex);
    m_responders[streamKey] = source;
}

void MediaStreamManger::UnregisterResponder(const std::string &streamKey, const MediaSource *source)
{
    std::lock_guard<std::mutex> g(m_streamMutex);
    auto it = m_responders.find(streamKey);
    if (it == m_responders.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == source) m_responders.erase(it);
}

void MediaStreamManger::AsynHttpCallback(unsigned int id, const std::string &streamKey, const std::string &method,
                                         const Kirnet::HttpResponsePtr &resp)
{
    std::shared_ptr<MediaStream> stream;
    std::shared_ptr<MediaSource> responder;
    {
        std::lock_guard<std::mutex> g(m_streamMutex);
        auto it = m_streams.find(streamKey);
        if (it != m_streams.end()) stream = it->second;
        auto r = m_responders.find(streamKey);
        if (!stream && r != m_responders.end()) responder = r->second.lock();
    }
    if (responder) {
        responder->HandleHttpResponse(id, resp, method);
        return;
    }
    if (!stream) {
        INFRA_LOG_DEBUG << "HTTP Cannot find invoker: " << id << ", sinkId: " << stream_key_log_form(streamKey);
        return;
    }
    stream->HttpResponseAsynCallback(id, resp, method);
}

void MediaStreamManger::HttpRequest(const AsynHttpTaskInfo &task)
{
    auto req = std::make_shared<Kirnet::httpRequestT>();
    auto resp = std::make_shared<Kirnet::httpResponseT>();
    resp->statusCode = 100;
    resp->reason.clear();
    auto fail = [&](const char *why) {
        resp->body = why;
        INFRA_LOG_ERROR << "[" << m_logId << "] " << why << " deviceId:" << task.deviceId << " method:" << task.method;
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
    INFRA_LOG_INFO << "deviceId:" << task.deviceId << " HTTP request method:" << task.method;
    int r;
    if (m_settings.use_tls) {
        Kirnet::CHttpsClient c;
        r = c.doRequest(req, resp);
    } else {
        Kirnet::CHttpClient c;
        r = c.doRequest(req, resp);
    }
    if (r != 0) INFRA_LOG_ERROR << "HTTP request error deviceId:" << task.deviceId << " method:" << task.method;
    if (task.needCallback) AsynHttpCallback(task.id, task.streamKey, task.method, resp);
}

}  // namespace Brakmont
