#include "media_session/session_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "infra/Logging/Logger.h"

namespace Brakmont {

MediaSessionManager::MediaSessionManager(int logId) : m_logId(logId), m_lastReleaseTime(unix_ms()) {}

MediaSessionManager::~MediaSessionManager()
{
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    // Sessions still listed are not closed here: the session server stops
    // its listeners and workers first; the references go with the lists.
    std::vector<MediaSessionPtr> all;
    {
        std::lock_guard<std::mutex> g(m_unidentifyMutex);
        all.swap(m_unidentifySessions);
    }
    {
        std::lock_guard<std::mutex> g(m_tableMutex);
        for (auto &kv : m_identifySessions)
            for (auto &s : kv.second) all.push_back(s);
        m_identifySessions.clear();
    }
    for (auto &s : all) s->Close();
    std::lock_guard<std::mutex> g(m_tokenMutex);
    m_urlTokenManager.reset();
}

int MediaSessionManager::Init(int limit, std::unique_ptr<MediaUrlTokenManager> tokens)
{
    if (limit > 0) m_maxUnidentifyNum = limit;
    {
        std::lock_guard<std::mutex> g(m_tokenMutex);
        if (tokens) {
            m_urlTokenManager = std::move(tokens);
        } else {
            m_urlTokenManager.reset(new (std::nothrow) MediaUrlTokenManager(m_logId + 2, this));
        }
        if (!m_urlTokenManager) {
            INFRA_LOG_ERROR << "[" << m_logId << "] Start MediaUrlTokenManager error";
            return -1;
        }
    }
    try {
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "sessionManager");
            Run();
        });
    } catch (...) {
        INFRA_LOG_ERROR << "[" << m_logId << "] MediaSessionManager init start thread error";
        return -1;
    }
    m_running.store(true);
    return 0;
}

void MediaSessionManager::AddUnidentifySession(const MediaSessionPtr &session)
{
    if (!session) return;
    std::lock_guard<std::mutex> g(m_unidentifyMutex);
    if ((int)m_unidentifySessions.size() > m_maxUnidentifyNum) {
        INFRA_LOG_WARN << "[" << m_logId << "] too much unidentify sessions, ignore this connection, num:"
                       << m_unidentifySessions.size();
        session->Close();
        return;
    }
    if (session->Start() != 0) {
        INFRA_LOG_ERROR << "[" << session->GetLogId() << "] media session start failed";
        session->Close();
        return;
    }
    m_unidentifySessions.push_back(session);
}

void MediaSessionManager::OnSessionIdentify(const MediaSessionPtr &session)
{
    INFRA_LOG_INFO << "[" << m_logId << "] session LogId:" << session->GetLogId();
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_unidentifyMutex);
        auto it = std::find(m_unidentifySessions.begin(), m_unidentifySessions.end(), session);
        if (it != m_unidentifySessions.end()) {
            m_unidentifySessions.erase(it);
            found = true;
            INFRA_LOG_INFO << "[" << m_logId << "] erase unidentify session";
        }
    }
    if (!found) {
        INFRA_LOG_ERROR << "[" << m_logId << "] cannot find session, device id:" << session->InfoCopy().deviceId;
        return;
    }
    std::lock_guard<std::mutex> g(m_tableMutex);
    m_identifySessions[session->SessionId()].insert(session);
    INFRA_LOG_INFO << "[" << m_logId << "] insert identify session";
}

int MediaSessionManager::OnNewToken(const std::string &token, const TokenParam &param)
{
    MediaSessionPtr waiting;
    {
        std::lock_guard<std::mutex> g(m_unidentifyMutex);
        for (auto &s : m_unidentifySessions) {
            if (s->WaitsFor(token, param.device_id)) {
                waiting = s;
                break;
            }
        }
    }
    if (!waiting) return 0;
    // The session answers and binds on its own receiver thread.
    waiting->PostToken(param);
    return 1;
}

int MediaSessionManager::VerifyToken(const std::string &streamName, const std::string &token,
                                     const std::string &secret, TokenParam &out)
{
    std::lock_guard<std::mutex> g(m_tokenMutex);
    if (!m_urlTokenManager) return -1;
    return m_urlTokenManager->VerifyToken(streamName, token, secret, out);
}

bool MediaSessionManager::AddUrlToken(const std::string &description, const std::string &secret)
{
    std::lock_guard<std::mutex> g(m_tokenMutex);
    if (!m_urlTokenManager) return false;
    return m_urlTokenManager->AddUrlToken(description, secret) != nullptr;
}

void MediaSessionManager::ClearExpireTokens()
{
    std::lock_guard<std::mutex> g(m_tokenMutex);
    if (m_urlTokenManager) m_urlTokenManager->ClearExpireTokenPerSecond();
}

void MediaSessionManager::Pass()
{
    std::lock_guard<std::mutex> pass(m_passMutex);
    std::vector<MediaSessionPtr> closing;
    {
        std::lock_guard<std::mutex> g(m_unidentifyMutex);
        for (auto it = m_unidentifySessions.begin(); it != m_unidentifySessions.end();) {
            if ((*it)->CheckAuthTimeout()) {
                INFRA_LOG_ERROR << "[" << (*it)->GetLogId() << "] CheckAuthTimeout close";
                closing.push_back(*it);
                it = m_unidentifySessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(m_tableMutex);
        for (auto it = m_identifySessions.begin(); it != m_identifySessions.end();) {
            auto &set = it->second;
            for (auto s = set.begin(); s != set.end();) {
                if ((*s)->CheckConnTimeout() || (*s)->CheckDataTimeout() || (*s)->CheckStatus()) {
                    INFRA_LOG_INFO << "[" << (*s)->GetLogId() << "] session erase";
                    closing.push_back(*s);
                    s = set.erase(s);
                } else {
                    ++s;
                }
            }
            if (set.empty()) {
                INFRA_LOG_INFO << "[" << m_logId << "] erase manager session:" << session_id_log_form(it->first);
                it = m_identifySessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closing unbinds from the stream and the workers: without the list locks.
    for (auto &s : closing) {
        s->Close();
        s->SetDelayDestroyTime();
        m_destroyList.push_back(s);
    }
    const uint64_t now = unix_ms();
    if (now - m_lastReleaseTime > 500) {
        for (auto it = m_destroyList.begin(); it != m_destroyList.end();) {
            if ((*it)->ShouldBeDestroyed(now)) {
                INFRA_LOG_INFO << "[" << (*it)->GetLogId() << "] release session";
                it = m_destroyList.erase(it);
            } else {
                ++it;
            }
        }
        m_lastReleaseTime = now;
    }
}

void MediaSessionManager::Run()
{
    uint64_t lastSweep = steady_ms();
    while (!m_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Pass();
        if (steady_ms() - lastSweep >= 1000) {
            ClearExpireTokens();
            lastSweep = steady_ms();
        }
    }
}

size_t MediaSessionManager::UnidentifiedCount()
{
    std::lock_guard<std::mutex> g(m_unidentifyMutex);
    return m_unidentifySessions.size();
}

size_t MediaSessionManager::IdentifiedCount()
{
    std::lock_guard<std::mutex> g(m_tableMutex);
    size_t n = 0;
    for (auto &kv : m_identifySessions) n += kv.second.size();
    return n;
}

size_t MediaSessionManager::DestroyPending()
{
    std::lock_guard<std::mutex> g(m_passMutex);
    return m_destroyList.size();
}

}  // namespace Brakmont
