// The media side of one vendor platform: RTSP URLs of its cameras (live,
// playback and the platform's talk stream), its intercom toward a media
// transport, the table of what is open with its expiry, and the record
// lists of a camera.
//
// The platform keeps the streams itself: the gateway asks for a URL,
// remembers it as a session under the caller's session id, and asks the
// platform to release it when the session stops or expires.  A talk is
// opened by giving the platform the transport's address and port; the
// platform answers its own audio address.  What was obtained from the
// platform but could not be entered as a session is released at once.
//
// RTSP URLs carry the platform's access token: they reach no log line
// (their Token value is shown as "***").
//
// Threads: the HTTP tasks call any operation at any time; the status task
// runs the expiry.  The session table has its own lock; no call to the
// platform is made while it is held.  A session leaves the table before it
// is closed, so a stop and the expiry never close one twice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "federator/service/driver/driver.h"
#include "resource.h"
#include "utils/play_mode.h"
#include "wrapper/open_api_wrapper.h"

namespace federator::nvxpro {

struct MediaSettings {
    // nvxpro.record_source: "platform" asks the platform's own recordings
    // first (service type 4, record method 0), anything else the front
    // end's (8, 1), the other one second.
    std::string recordSource;
    // service_param.media_session_timeout (s): a session older than this
    // without a keepalive is closed by the next status check.
    int64_t sessionTimeout = 120;
    // Records asked per page of the record list, and the pages one day may
    // take (a bound against a platform that never reaches its total).
    int64_t recordsPerPage = 1000;
    int64_t maxRecordPages = 100;
    // Unix seconds (tests move it).
    std::function<int64_t()> now;
};

// One open URL or talk.  The values of the caller's request that its
// closing needs are copied: the request record ends with the request.
struct MediaSession {
    std::string sessID, rtspURL;
    svc::PlayMode playMode = svc::PlayMode::other;
    // URL sessions: the device id (platform id, "_", digest); talk: the
    // camera code.
    std::string deviceID;
    uint64_t playHandle = 0;   // the platform's talk handle (0: a URL)
    int64_t keepaliveTime = 0;
};

// What the media side reads of its platform.
struct MediaPlatform {
    virtual ~MediaPlatform() = default;
    virtual PlatformFields Info() const = 0;
    virtual std::string StreamTransportMode() const = 0;
};

// ---- the platform's media routes ----
// Each fails with the platform's text for a non-zero result code (the code
// itself in decimal for the record list); the session time-out code first
// logs the client in again (the request is not repeated).

Error GetMeidaPlayURL(OpenAPIWrapper &w, int64_t task, const std::string &sess, const nlohmann::json &req,
                      std::string &rtspURL);
Error StopVideoURL(OpenAPIWrapper &w, int64_t task, const nlohmann::json &req);
Error StartAudioTalk(OpenAPIWrapper &w, int64_t task, const std::string &sess, const nlohmann::json &req,
                     uint64_t &handle, std::string &remoteIp, int64_t &remotePort);
Error StopAudioTalk(OpenAPIWrapper &w, int64_t task, const std::string &sess, uint64_t handle);

struct RecordQuery {
    int64_t RecordMethod = 0;
    std::string CameraCode, DomainCode, StartTime, EndTime;
    int64_t FromIndex = 1, ToIndex = 1000;
};
// The path of one record-list page (the camera and domain codes escaped).
std::string RecordListPath(const RecordQuery &q);
struct RecordPage {
    int64_t total = 0;
    std::vector<driver::RecordFile> files;  // times as the platform gave them
};
Error QueryRecordList(OpenAPIWrapper &w, int64_t task, const RecordQuery &q, RecordPage &out);

// ---- helpers ----

// `text` with every Token value ("Token=" up to "&", a quote or the end)
// shown as "***".
std::string HideTokens(const std::string &text);
// The host (third "/" piece up to ":") and token (after "Token=" in the
// last "&" piece holding it) of a session's URL; false when the URL is
// none the platform gave (neither "Token" nor "rtsp://", fewer than three
// pieces).
bool SplitSessionURL(const std::string &url, std::string &host, std::string &token);
// Fourteen digits of the server's local clock as fourteen digits of UTC,
// and back; "" for a text that does not read as a time.
std::string LocalTime14ToUTC(const std::string &local);
std::string UTCTime14ToLocal(const std::string &utc);

// ---- one platform's media ----

class PlatformMedia {
public:
    // `owner` keeps `wrapper` alive as long as the media side.
    PlatformMedia(OpenAPIWrapper &wrapper, std::shared_ptr<PlatformResources> resources,
                  std::shared_ptr<const MediaPlatform> platform, MediaSettings s, std::shared_ptr<void> owner = nullptr);

    Error GetRtspAddr(driver::MediaSessParam *p);
    Error SetTalkAddr(driver::MediaSessParam *p);
    Error RealtimeStop(const std::string &sess);
    Error PlaybackStop(const std::string &sess);
    Error TalkStop(const std::string &sess);
    Error Keepalive(const std::string &sess);
    // `start` and `end`: fourteen digits of the server's local clock; the
    // files' times come back on that clock.
    Error GetRecordList(const std::string &digest, const std::string &start, const std::string &end,
                        driver::RecordsList &out);

    // Closes every session kept alive longer ago than the time-out (run by
    // the status check).
    void checkMediaSessionStatus(int64_t task);
    // The platform is going: every session closed (the table is left as it
    // is; the record goes with the platform).
    void closeAll(int64_t task);

    Error addSession(MediaSession s);
    std::optional<MediaSession> findSessionAndDelete(const std::string &sess);
    Error sessionKeepalive(const std::string &sess);
    Error closeMedia(int64_t task, const MediaSession &s);
    size_t SessionCount() const;

private:
    Error stop(const char *name, const std::string &sess);
    int64_t now() const;

    std::shared_ptr<void> m_owner;
    OpenAPIWrapper &m_wrapper;
    std::shared_ptr<PlatformResources> m_resources;
    std::shared_ptr<const MediaPlatform> m_view;
    PlatformResources &m_res;
    const MediaPlatform &m_platform;
    MediaSettings m_settings;
    mutable std::mutex m_lock;
    std::map<std::string, MediaSession> m_sessions;
};

}  // namespace federator::nvxpro
