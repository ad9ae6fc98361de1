/*
 * Makes one-time tokens and keeps what each stands for until it is used or expires. AddUuid
 * records an entry, FindUuidAndDelete takes it out at the first lookup, and CheckUuidTimeout
 * clears those never presented. All three work on one map under one mutex, so two lookups of the
 * same token can't both succeed.
 */
#include "device_token_manager.h"

#include <uuid/uuid.h>

#include <cstdio>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "net/tolm_connection.h"

namespace devgate {

std::string GenerateGuid()
{
    uuid_t id;
    uuid_generate_random(id);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    // Each of the 16 bytes gives two digits, high half first: 0x3F becomes "3F".
    for (unsigned char b : id) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

uint64_t device_token_now_ms() { return TolmTime::now().to_millsecond(); }

TokenManager::TokenManager(int log_tag) : m_log_tag(log_tag) {}

TokenManager::~TokenManager() = default;

// The expiry checks read the time through this virtual method, so a derived class can put its own
// clock in place.
uint64_t TokenManager::now_ms() const { return device_token_now_ms(); }

size_t TokenManager::size() const
{
    TolmAutoLock lock(m_lock);
    return m_streamInfos.size();
}

int TokenManager::AddUuid(const std::string &token, const StreamInfo &info)
{
    TolmAutoLock lock(m_lock);
    // This comes before the limit check, so a known token still returns 0 when the store is full.
    if (m_streamInfos.count(token)) return 0;
    if (m_streamInfos.size() >= DEVICE_TOKEN_LIMIT) {
        TOLM_LOG_ERROR(m_log_tag, "device token store full (%zu), streamName:%s refused", m_streamInfos.size(),
                       info.streamName.c_str());
        return -1;
    }
    m_streamInfos.emplace(token, info);
    return 0;
}

bool TokenManager::FindUuidAndDelete(const std::string &token, StreamInfo &info)
{
    TolmAutoLock lock(m_lock);
    auto it = m_streamInfos.find(token);
    if (it == m_streamInfos.end()) return false;
    info = it->second;
    // The entry goes before its expiry is judged, so a late token can't be tried again. With
    // expire_ms 5000, a lookup at 4999 succeeds and one at 5000 fails, the same boundary as in the
    // sweep.
    m_streamInfos.erase(it);
    return now_ms() < info.expire_ms;
}

void TokenManager::CheckUuidTimeout()
{
    TolmAutoLock lock(m_lock);
    TOLM_LOG_INFO(m_log_tag, "check uuid timeout m_streamInfos.size:%d.", (int)m_streamInfos.size());
    uint64_t now = now_ms();
    for (auto it = m_streamInfos.begin(); it != m_streamInfos.end();) {
        if (it->second.expire_ms <= now) {
            // The token itself is a credential: only its masked form is logged.
            TOLM_LOG_INFO(m_log_tag, "check uuid timeout erase streamName:%s logID:%d playMode:%s uuid:%s.",
                          it->second.streamName.c_str(), it->second.logID, it->second.playMode.c_str(),
                          mask_token_text(it->first).c_str());
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
            it = m_streamInfos.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace devgate
