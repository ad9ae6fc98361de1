#include "media_session_manager.h"

#include <pthread.h>

#include <utility>

#include "base/tolm_log.h"
#include "ext_worker.h"

namespace extmedia {

namespace {
constexpr int LOG_ID = 1;
}

MediaSessionManager::MediaSessionManager(extgate::DeviceCommandPort *port) : m_port(port) {}

MediaSessionManager::~MediaSessionManager() { stop(); }

int MediaSessionManager::start(const ExtMediaSettings &settings)
{
    std::unique_lock<std::shared_mutex> lock(m_server_lock);
    if (m_server) return 0;
    if (!m_port) {
        TOLM_LOG_ERROR(LOG_ID, "InitMediaManager without a device layer");
        return -1;
    }
    std::unique_ptr<ExtMediaServer> server(new ExtMediaServer(settings, m_media_config, this));
    if (server->start() != 0) {
        TOLM_LOG_ERROR(LOG_ID, "InitMediaManager MediaServer Init error, addr:%s, port:%u",
                       settings.listen_addr.c_str(), (unsigned)settings.listen_port);
        return -1;
    }
    ExtMediaServer *s = server.get();
    try {
        m_thread = std::thread([s] {
            pthread_setname_np(pthread_self(), "media_server");
            s->run();
        });
    } catch (...) {
        TOLM_LOG_ERROR(LOG_ID, "InitMediaManager start MediaServer Run thread failed");
        return -1;
    }
    m_server = std::move(server);
    TOLM_LOG_INFO(LOG_ID, "tolm server started,%s:%u", settings.listen_addr.c_str(), (unsigned)s->tolm_port());
    return 0;
}

void MediaSessionManager::stop()
{
    ExtMediaServer *s = nullptr;
    {
        std::shared_lock<std::shared_mutex> l(m_server_lock);
        s = m_server.get();
        if (!s) return;
        // The loop ends; an API thread waiting for its token is answered.
        s->set_stop();
        s->cancel_server_calls();
    }
    if (m_thread.joinable()) m_thread.join();
    std::unique_ptr<ExtMediaServer> gone;
    {
        // Taken out alone: no caller holds it from here on ...
        std::unique_lock<std::shared_mutex> lock(m_server_lock);
        gone = std::move(m_server);
    }
    // ... and destroyed without the lock: its workers end their sessions,
    // whose stop commands may make a driver's thread call in again (it is
    // refused then), which must not wait for this.
    gone.reset();
}

uint16_t MediaSessionManager::tolm_port() const
{
    std::shared_lock<std::shared_mutex> l(m_server_lock);
    return m_server ? m_server->tolm_port() : 0;
}

void MediaSessionManager::set_stream_secrets(const std::string &current, const std::string &previous)
{
    std::lock_guard<std::mutex> l(m_secret_mutex);
    m_secret_current = current;
    m_secret_previous = previous;
}

std::string MediaSessionManager::stream_secret(bool current)
{
    std::lock_guard<std::mutex> l(m_secret_mutex);
    return current ? m_secret_current : m_secret_previous;
}

// ------------------------------------------------------ device sessions

int MediaSessionManager::add_media_session(const std::string &session_id, const std::string &stream_key,
                                           const std::string &worker_key)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end()) {
        m_sessions[session_id] = SessionRoute{stream_key, worker_key};
        TOLM_LOG_INFO(LOG_ID, "AddMediaSession: %s and streamName:%s success!", session_id.c_str(),
                      stream_key.c_str());
        return 0;
    }
    if (it->second.stream_key == stream_key) {
        TOLM_LOG_WARN(LOG_ID, "AddMediaSession: %s and streamName:%s has insert before!", session_id.c_str(),
                      stream_key.c_str());
        return 0;
    }
    TOLM_LOG_ERROR(LOG_ID, "AddMediaSession: %s and streamName:%s maybe conflict with streamName:%s",
                   session_id.c_str(), it->second.stream_key.c_str(), stream_key.c_str());
    return -1;
}

int MediaSessionManager::del_media_session(const std::string &session_id)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end()) {
        TOLM_LOG_WARN(LOG_ID, "DelMediaSessionBy: %s, but not found, maybe delete by other", session_id.c_str());
        return -1;
    }
    TOLM_LOG_INFO(LOG_ID, "DelMediaSessionBy: %s and streamName:%s success.", session_id.c_str(),
                  it->second.stream_key.c_str());
    m_sessions.erase(it);
    return 0;
}

bool MediaSessionManager::has_stream(const std::string &stream_key)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    for (const auto &kv : m_sessions)
        if (kv.second.stream_key == stream_key) return true;
    return false;
}

std::string MediaSessionManager::stream_of(const std::string &session_id)
{
    SessionRoute r;
    return route_of(session_id, r) ? r.stream_key : std::string();
}

bool MediaSessionManager::route_of(const std::string &session_id, SessionRoute &out)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    auto it = m_sessions.find(session_id);
    if (it == m_sessions.end()) return false;
    out = it->second;
    return true;
}

// ------------------------------------------------------- from the drivers

int MediaSessionManager::post(const char *what, const std::string &session_id, DeviceEntry &&entry)
{
    std::shared_lock<std::shared_mutex> lock(m_server_lock);
    if (!m_server) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, LOG_ID, 5000, "%s m_server is null, return", what);
        return -1;
    }
    SessionRoute route;
    if (!route_of(session_id, route)) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, LOG_ID, 5000, "%s cannot find: %s, streamName:", what,
                         session_id.c_str());
        return -1;
    }
    ExtWorker *w = m_server->ext_worker_of(route.worker_key);
    if (!w) return -1;
    entry.stream_key = route.stream_key;
    return w->post(std::move(entry)) ? 0 : -1;
}

int MediaSessionManager::SendMetaData(const std::string &mode, const std::string &session_id,
                                      const extgate::TOLMMediaMetaData &metadata, int value)
{
    DeviceEntry e;
    e.kind = DeviceEntry::METADATA;
    e.metadata = metadata;
    if (mode == EXT_MODE_TALK) {
        e.session_id = session_id;
        e.value = value;
    }
    return post("SendMetaData", session_id, std::move(e));
}

int MediaSessionManager::SendMediaData(const std::string &mode, const std::string &session_id, int32_t data_type,
                                       int32_t frame_type, const uint8_t *data, int32_t size, uint64_t timestamp_ms,
                                       const extgate::FrameTime *frame_time)
{
    (void)mode;
    if (!data || size <= 0) return -1;
    DeviceEntry e;
    e.kind = DeviceEntry::MEDIA;
    e.data_type = data_type;
    e.frame_kind = frame_type;
    e.data.assign(data, data + size);
    e.timestamp_ms = timestamp_ms;
    if (frame_time) {
        e.frame_time = *frame_time;
        e.has_frame_time = true;
    }
    return post("SendMediaData", session_id, std::move(e));
}

int MediaSessionManager::MediaTransFormEvent(const std::string &mode, const std::string &session_id, int32_t event)
{
    DeviceEntry e;
    e.kind = DeviceEntry::EVENT;
    e.event = event;
    if (mode == EXT_MODE_TALK) e.session_id = session_id;
    return post("MediaTransFormEvent", session_id, std::move(e));
}

uint64_t MediaSessionManager::GetAllSendBytes()
{
    std::shared_lock<std::shared_mutex> l(m_server_lock);
    return m_server ? m_server->sent_bytes() : 0;
}

// ------------------------------------------------------------ play URLs

bool MediaSessionManager::AddUrlToken(const std::string &body, const std::string &secret,
                                      const std::string &play_mode, extgate::PlayUrlGrant &grant)
{
    if (play_mode != EXT_MODE_LIVE && play_mode != EXT_MODE_TALK) {
        // The device layer has no playback or download: a URL for one would
        // be handed out and then never play.
        grant.refusal = "play mode " + play_mode + " is not served by this gateway";
        TOLM_LOG_ERROR(LOG_ID, "[token]refused a %s URL: the device layer has no playback or download",
                       play_mode.c_str());
        return false;
    }
    std::shared_lock<std::shared_mutex> l(m_server_lock);
    if (!m_server || m_server->is_stop()) {
        grant.refusal = "the media server is not running";
        return false;
    }
    return m_server->add_play_token(body, secret, play_mode, grant);
}

}  // namespace extmedia
