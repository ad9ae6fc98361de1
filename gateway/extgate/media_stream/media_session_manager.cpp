/*
 * Owns the media server with its loop thread and maps device session ids to stream feeds. Three
 * locks split the state: one guards the server pointer, one the secrets, one the session table.
 * Hubs add and remove routes through the host calls, and driver calls look a route up and then
 * work on the feed with the table unlocked. Shutdown runs in a fixed order: signal the loop, join
 * its thread, close the feeds, take the server out, destroy it.
 */
#include "media_session_manager.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "base/tolm_log.h"
#include "ext_feed.h"

namespace extmedia {

namespace {
constexpr int LOG_ID = 1;
}

// The port is borrowed, not owned. Null is accepted here and refused by start().
MediaSessionManager::MediaSessionManager(extgate::DeviceCommandPort *port) : m_port(port) {}

// A std::thread destroyed while still joinable terminates the program, so the loop thread is
// joined here at the latest.
MediaSessionManager::~MediaSessionManager() { stop(); }

int MediaSessionManager::start(const ExtMediaSettings &settings)
{
    // Held alone for the whole start, so of two concurrent calls the second waits, finds m_server
    // set and returns 0.
    std::unique_lock<std::shared_mutex> lock(m_server_lock);
    if (m_server) return 0;
    if (!m_port) {
        TOLM_LOG_ERROR(LOG_ID, "InitMediaManager without a device layer");
        return -1;
    }
    // Stays local until the loop thread runs: an early return destroys it and leaves m_server
    // null, so start() can be called again.
    std::unique_ptr<ExtMediaServer> server(new ExtMediaServer(settings, m_media_config, this));
    if (server->start() != 0) {
        TOLM_LOG_ERROR(LOG_ID, "InitMediaManager MediaServer Init error, addr:%s, port:%u",
                       settings.listen_addr.c_str(), (unsigned)settings.listen_port);
        return -1;
    }
    // The thread gets a raw pointer because ownership moves to m_server below; the move does not
    // change the object's address, and stop() joins the thread before destroying the server.
    ExtMediaServer *s = server.get();
    try {
        // std::thread throws when the system cannot create a thread; the catch turns that into the
        // -1 result.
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
        // Shared, not exclusive: AddUrlToken holds this lock shared while it waits for its token,
        // so an exclusive lock would wait for the very call that cancel_server_calls() has to
        // release.
        std::shared_lock<std::shared_mutex> l(m_server_lock);
        s = m_server.get();
        if (!s) return;
        // The loop ends; an API thread waiting for its token is answered.
        s->set_stop();
        s->cancel_server_calls();
    }
    // Joined with no lock held, so calls that take the server lock shared can still finish
    // meanwhile.
    if (m_thread.joinable()) m_thread.join();
    // No driver's thread reaches a worker from here on (a post under way is
    // waited for); the table keeps its entries, the feeds stay closed.
    std::vector<std::shared_ptr<ExtFeed>> feeds;
    {
        // The feeds are only copied under the table lock and closed after it, because close() may
        // wait for a post and other threads need the table in the meantime.
        std::lock_guard<std::mutex> l(m_session_mutex);
        for (const auto &kv : m_sessions)
            if (kv.second.feed) feeds.push_back(kv.second.feed);
    }
    for (const auto &f : feeds) f->close();
    std::unique_ptr<ExtMediaServer> gone;
    {
        // Taken out alone: no caller holds it from here on ...
        std::unique_lock<std::shared_mutex> lock(m_server_lock);
        // From here m_server is null: the port and the sent bytes read 0, and AddUrlToken refuses.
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
    // Returns a copy made under the lock, since set_stream_secrets may replace the string right
    // afterwards.
    std::lock_guard<std::mutex> l(m_secret_mutex);
    return current ? m_secret_current : m_secret_previous;
}

// ------------------------------------------------------ device sessions

int MediaSessionManager::add_media_session(const std::string &session_id, const std::string &stream_key,
                                           std::shared_ptr<ExtFeed> feed)
{
    // Carries the old feed out of the locked block, so that its close() does not run under the
    // table lock.
    std::shared_ptr<ExtFeed> replaced;
    {
        std::lock_guard<std::mutex> l(m_session_mutex);
        auto it = m_sessions.find(session_id);
        if (it == m_sessions.end()) {
            m_sessions[session_id] = SessionRoute{stream_key, std::move(feed)};
            TOLM_LOG_INFO(LOG_ID, "AddMediaSession: %s and streamName:%s success!", session_id.c_str(),
                          stream_key.c_str());
            return 0;
        }
        // A session id feeds one stream only. If s1 is stored for stream A, adding s1 for B
        // returns -1 and leaves A's route and feed as they were; adding s1 for A again swaps the
        // feed and returns 0.
        if (it->second.stream_key != stream_key) {
            TOLM_LOG_ERROR(LOG_ID, "AddMediaSession: %s and streamName:%s maybe conflict with streamName:%s",
                           session_id.c_str(), it->second.stream_key.c_str(), stream_key.c_str());
            return -1;
        }
        TOLM_LOG_WARN(LOG_ID, "AddMediaSession: %s and streamName:%s has insert before!", session_id.c_str(),
                      stream_key.c_str());
        // The stream's hub has a new feed for the session: the device layer
        // gets that one from now on.
        replaced = std::move(it->second.feed);
        it->second.feed = std::move(feed);
    }
    if (replaced) replaced->close();
    return 0;
}

int MediaSessionManager::del_media_session(const std::string &session_id)
{
    std::shared_ptr<ExtFeed> feed;
    {
        std::lock_guard<std::mutex> l(m_session_mutex);
        auto it = m_sessions.find(session_id);
        if (it == m_sessions.end()) {
            TOLM_LOG_WARN(LOG_ID, "DelMediaSessionBy: %s, but not found, maybe delete by other", session_id.c_str());
            return -1;
        }
        TOLM_LOG_INFO(LOG_ID, "DelMediaSessionBy: %s and streamName:%s success.", session_id.c_str(),
                      it->second.stream_key.c_str());
        // Moved out before the erase destroys the route, so the feed can be closed once the lock
        // is released.
        feed = std::move(it->second.feed);
        m_sessions.erase(it);
    }
    // Whatever the device layer still delivers for it is dropped.
    if (feed) feed->close();
    return 0;
}

bool MediaSessionManager::has_stream(const std::string &stream_key)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    // The table is keyed by session id, so finding a stream key takes a scan of the routes.
    for (const auto &kv : m_sessions)
        if (kv.second.stream_key == stream_key) return true;
    return false;
}

std::string MediaSessionManager::stream_of(const std::string &session_id)
{
    std::lock_guard<std::mutex> l(m_session_mutex);
    auto it = m_sessions.find(session_id);
    return it == m_sessions.end() ? std::string() : it->second.stream_key;
}

// ------------------------------------------------------- from the drivers

std::shared_ptr<ExtFeed> MediaSessionManager::feed_of(const char *what, const std::string &session_id)
{
    {
        std::lock_guard<std::mutex> l(m_session_mutex);
        auto it = m_sessions.find(session_id);
        // A closed feed counts as not found. The returned shared pointer keeps the feed object
        // alive even if del_media_session drops its route right after the lock is released.
        if (it != m_sessions.end() && it->second.feed && !it->second.feed->closed()) return it->second.feed;
    }
    // Rate limited because SendMediaData comes through here for every frame, and an unknown
    // session would otherwise log each one.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, LOG_ID, 5000, "%s cannot find: %s, streamName:", what, session_id.c_str());
    return nullptr;
}

std::shared_ptr<extgate::MediaStreamFeed> MediaSessionManager::OpenFeed(const std::string &mode,
                                                                        const std::string &session_id)
{
    (void)mode;
    return feed_of("OpenFeed", session_id);
}

int MediaSessionManager::SendMetaData(const std::string &mode, const std::string &session_id,
                                      const extgate::TOLMMediaMetaData &metadata, int value)
{
    (void)mode;
    std::shared_ptr<ExtFeed> f = feed_of("SendMetaData", session_id);
    return f ? f->Metadata(metadata, value) : -1;
}

int MediaSessionManager::SendMediaData(const std::string &mode, const std::string &session_id, int32_t data_type,
                                       int32_t frame_type, const uint8_t *data, int32_t size, uint64_t timestamp_ms,
                                       const extgate::FrameTime *frame_time)
{
    (void)mode;
    std::shared_ptr<ExtFeed> f = feed_of("SendMediaData", session_id);
    return f ? f->Frame(data_type, frame_type, data, size, timestamp_ms, frame_time) : -1;
}

int MediaSessionManager::MediaTransFormEvent(const std::string &mode, const std::string &session_id, int32_t event)
{
    (void)mode;
    std::shared_ptr<ExtFeed> f = feed_of("MediaTransFormEvent", session_id);
    return f ? f->Event(event) : -1;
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
    // Checked before the server is touched, so "playback" gets its refusal text whether or not the
    // server runs.
    if (play_mode != EXT_MODE_LIVE && play_mode != EXT_MODE_TALK) {
        // The device layer has no playback or download: a URL for one would
        // be handed out and then never play.
        grant.refusal = "play mode " + play_mode + " is not served by this gateway";
        TOLM_LOG_ERROR(LOG_ID, "[token]refused a %s URL: the device layer has no playback or download",
                       play_mode.c_str());
        return false;
    }
    std::shared_lock<std::shared_mutex> l(m_server_lock);
    // While stop() joins the loop, m_server is still set but already flagged as stopping; a
    // request arriving then is refused here.
    if (!m_server || m_server->is_stop()) {
        grant.refusal = "the media server is not running";
        return false;
    }
    // The shared lock stays held during this call, so stop() cannot take the server out and
    // destroy it until the call returns.
    return m_server->add_play_token(body, secret, play_mode, grant);
}

}  // namespace extmedia
