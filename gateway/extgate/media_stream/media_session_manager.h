// The front of extgate's media server towards the rest of the program:
//  - to the device layer it is the MediaSessionSink: a channel the device
//    layer opens for a device session gets that session's feed (ext_feed.h)
//    from the table of device sessions, once; the drivers' frames, stream
//    descriptions and events then go through the feed to the stream's
//    worker, packed on the driver's thread, with nothing looked up and no
//    lock of this object taken per frame;
//  - to the HTTP API it is the PlayUrlIssuer: play-URL requests become
//    tokens in the media server's store (playback and download refused:
//    the device layer has no playback, so such a URL could never play);
//  - to its own sessions it is the ExtSessionHost: the stream secrets, the
//    table of device sessions and the DeviceCommandPort it was given.
//
// The program builds one, hands it the device layer's command port and the
// secrets, calls start, and hands it as sink and issuer to the device
// manager and the HTTP API.
//
// Threads: every public operation may be called from any thread.  The
// session table and the secrets are under their own locks, never held
// together with a worker's inbox lock.  The server loop runs on the
// manager's thread "media_server".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "config/tolm_config.h"
#include "ext_media_server.h"
#include "ext_session_host.h"
#include "extgate_seams.h"

namespace extmedia {

// Play modes of the routes (the token's play mode).
constexpr const char *EXT_MODE_LIVE = "live";
constexpr const char *EXT_MODE_TALK = "talk";

class MediaSessionManager : public extgate::MediaSessionSink,
                            public extgate::PlayUrlIssuer,
                            public ExtSessionHost {
public:
    explicit MediaSessionManager(extgate::DeviceCommandPort *port);
    ~MediaSessionManager() override;
    MediaSessionManager(const MediaSessionManager &) = delete;
    MediaSessionManager &operator=(const MediaSessionManager &) = delete;

    // Starts the server and its loop thread; 0, or -1 (logged; nothing
    // runs then).  A second call returns 0 without doing anything.
    int start(const ExtMediaSettings &settings);
    // Ends the loop and the workers (the destructor does it too).
    void stop();
    bool running() const
    {
        std::shared_lock<std::shared_mutex> l(m_server_lock);
        return m_server != nullptr;
    }
    uint16_t tolm_port() const;
    ExtMediaServer *server() const { return m_server.get(); }

    // The stream secrets (current, previous); any thread, any time.
    void set_stream_secrets(const std::string &current, const std::string &previous);

    // ---- extgate::MediaSessionSink ----
    std::shared_ptr<extgate::MediaStreamFeed> OpenFeed(const std::string &mode,
                                                       const std::string &session_id) override;
    uint64_t GetAllSendBytes() override;

    // One item for a device session by its id, for a caller that holds no
    // feed (it is opened for the call): the feed's result, or -1 for an
    // unknown session.
    int SendMetaData(const std::string &mode, const std::string &session_id,
                     const extgate::TOLMMediaMetaData &metadata, int value);
    int SendMediaData(const std::string &mode, const std::string &session_id, int32_t data_type,
                      int32_t frame_type, const uint8_t *data, int32_t size, uint64_t timestamp_ms,
                      const extgate::FrameTime *frame_time);
    int MediaTransFormEvent(const std::string &mode, const std::string &session_id, int32_t event);

    // ---- extgate::PlayUrlIssuer ----
    bool AddUrlToken(const std::string &body, const std::string &secret, const std::string &play_mode,
                     extgate::PlayUrlGrant &grant) override;

    // ---- ExtSessionHost ----
    std::string stream_secret(bool current) override;
    int add_media_session(const std::string &session_id, const std::string &stream_key,
                          std::shared_ptr<ExtFeed> feed) override;
    int del_media_session(const std::string &session_id) override;
    bool has_stream(const std::string &stream_key) override;
    extgate::DeviceCommandPort *device_port() override { return m_port; }

    // The stream key a device session feeds, or "" (tests, logs).
    std::string stream_of(const std::string &session_id);

private:
    struct SessionRoute {
        std::string stream_key;
        std::shared_ptr<ExtFeed> feed;
    };
    // The feed of a device session, or null (logged as `what`'s).
    std::shared_ptr<ExtFeed> feed_of(const char *what, const std::string &session_id);

    extgate::DeviceCommandPort *m_port;
    // The API's threads use the server while stop() may take it away: they
    // hold the lock shared, stop() takes it alone.  The drivers' threads
    // never reach the server but through a feed, which stop() closes first.
    mutable std::shared_mutex m_server_lock;
    // The media server's framework configuration: extgate loads none, so
    // every setting is its default; declared before the server it outlives.
    TolmConfig m_media_config;
    std::unique_ptr<ExtMediaServer> m_server;
    std::thread m_thread;
    std::mutex m_secret_mutex;
    std::string m_secret_current;
    std::string m_secret_previous;
    std::mutex m_session_mutex;
    std::map<std::string, SessionRoute> m_sessions;
};

}  // namespace extmedia
