/*
 * Remembers, per platform, the last status of each camera and whether the platform is away. Note
 * and Forget keep the entries current; Leave and Return mark the absence and hand back the cameras
 * concerned. Every method holds the one mutex throughout and returns copies.
 */
#include "camera_roster.h"

namespace federator::gb {

void CameraRoster::SetLimit(size_t perPlatform)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_perPlatform = perPlatform;
}

void CameraRoster::Note(const std::string &platformID, const std::string &deviceID, int64_t status)
{
    std::lock_guard<std::mutex> g(m_mu);
    Cameras &c = m_platforms[platformID];
    auto it = c.status.find(deviceID);
    if (it != c.status.end()) {
        it->second = status;
        return;
    }
    // The limit stops only new cameras; with a limit of 2 and two known, a third is ignored while
    // the two still update.
    if (c.status.size() < m_perPlatform) c.status.emplace(deviceID, status);
}

void CameraRoster::Forget(const std::string &platformID, const std::string &deviceID)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_platforms.find(platformID);
    if (it != m_platforms.end()) it->second.status.erase(deviceID);
}

std::vector<std::string> CameraRoster::Leave(const std::string &platformID)
{
    std::lock_guard<std::mutex> g(m_mu);
    std::vector<std::string> out;
    auto it = m_platforms.find(platformID);
    if (it == m_platforms.end()) return out;
    // All cameras are listed, whatever their status, and the entries stay for Return.
    it->second.away = true;
    out.reserve(it->second.status.size());
    for (const auto &kv : it->second.status) out.push_back(kv.first);
    return out;
}

std::vector<std::string> CameraRoster::Return(const std::string &platformID)
{
    std::lock_guard<std::mutex> g(m_mu);
    std::vector<std::string> out;
    auto it = m_platforms.find(platformID);
    // Only the first Return after a Leave lists anything.
    if (it == m_platforms.end() || !it->second.away) return out;
    it->second.away = false;
    for (const auto &kv : it->second.status)
        if (kv.second == 1) out.push_back(kv.first);
    return out;
}

size_t CameraRoster::Count(const std::string &platformID) const
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_platforms.find(platformID);
    return it == m_platforms.end() ? 0 : it->second.status.size();
}

}  // namespace federator::gb
