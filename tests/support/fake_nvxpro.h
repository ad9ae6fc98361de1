// A stand-in for a vendor NvxPro video platform's northbound REST API over
// HTTPS, for tests of the gateway's vendor driver.
//
// It makes its own certificate with the openssl tool (CN and
// subjectAltName 127.0.0.1) in a private folder; clients trust it through
// ca_file().  Session routes, answered as the platform does:
//   POST /loginInfo/login/v1.0   {userName, password}: resultCode 0 and a
//        new session cookie "JSESSIONID=<random>; Path=/; HttpOnly" when
//        both match, else 109100000 (invalid password)
//   GET  /common/keepAlive       0 for a live session, 2130000046 (session
//        timeout) otherwise
//   GET  /users/userid           {resultCode 0, userId} for a live session
//   GET  /users/logout           ends the session
// Resource routes (live session), from what set_resources() gave:
//   GET  /device/domainRoute/v1.1                 the domain routes
//   GET  /device/devicegroup/0/<domain code>      the domain's groups (the
//        code percent-decoded; an unknown domain answers 42)
//   GET  /device/deviceList/v1.0?deviceType=2&fromIndex=F&toIndex=T
//        cameras F..T (1-based) with total and indexRange {F, min(T,total)};
//        fail_page() makes the page starting at F answer 42 a number of times;
//        claim_total() makes the pages claim a total the platform does not
//        hold, those past its cameras repeating them from the first;
//        drip_page() sends the page starting at F a byte now and then
// Media and camera routes (live session):
//   POST /video/rtspurl/v1.0          a URL: set_stream_url()'s base with
//        "?Token=<random>" (the token is held open until released); a
//        playback (service type 4 or 8) gets set_playback_url()'s base when
//        one is set (the platform's recording)
//   POST /video/stopRtspurl/v1.0      {cameraCode, token, ip}: releases a
//        held token (42 for a token not held)
//   POST /voice/intercom/start/v1.0   a talk handle (1, 2, ...) with
//        remoteIp 127.0.0.1 and set_talk_port()'s port (or the talk
//        receiver's, listen_talk())
//   GET  /voice/intercom/stop/v1.0/<handle>  ends it (42 when not open)
//   GET  /platform/recordlist/<method>/<camera>/<domain>/<start>/<end>/<from>/<to>
//        set_records()'s files from..to (1-based) with their total
//   POST /device/ptzcontrol           0
//   GET  /device/ptzpresetlist/<camera>/<domain>   the camera's presets
//   POST /ptz/presetposition/v1.0     stores a preset under the lowest
//        free number and answers it
//   DELETE /ptz/presetposition/<camera>/<domain>/<n>/v1.0  drops preset n
//   GET  /video/gruiseTrackList/v1.0?domainCode=D&cameraCode=C  the
//        camera's patrols (cruise tracks)
//   GET/POST/PUT/DELETE /video/gruiseTrack/v1.0   one patrol read (query
//        cruiseNo), created (numbered 1, 2, ... and answered cruiseNo),
//        written whole, deleted (body); 129118005 for an unknown one
//   GET  /ptz/guardposition/<camera>/<domain>/v1.0  the stored guard
//        position (129117101 before one is written)
//   POST /ptz/guardposition/v1.0      stores {cameraCode, guardPosInfo}
//   POST /device/deviceReboot/v1.0    0
//   POST /users/regeditcallback       keeps the wsUri (post_event() posts there)
//   POST /usercamera/subscription/v1.0, /device/subscribealarm   0
// Every route answers 200 with a JSON body.  The test may expire every
// session (the next request is answered 2130000046), set the login's
// result code, make keepalives fail or hand out a fresh cookie, or replace
// the answer of one path with a raw status and body (garbage, an empty
// body, a huge page).  Every request is recorded; wait_requests() waits on
// the server's own arrivals.
//
// Connections are served one at a time (the client opens one per
// request) over OpenSSL, so that the bytes checked are the bytes sent: a
// GET's body, an empty Cookie header.
//
// Threads: the server runs its own thread; settings and the request log
// are guarded by one mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_env.h"

struct ssl_st;

namespace qorv::test {

class FakeNvxPro {
public:
    struct Request {
        std::string method, path, query, body;
        std::multimap<std::string, std::string> headers;  // lower-case names
        std::string header(const std::string &name) const;
        bool has_header(const std::string &name) const;
    };
    struct Raw {
        int status = 200;
        std::string body;
        std::string setCookie;  // a Set-Cookie header to send along ("": none)
        // After the body, `endless` again and again (no length declared)
        // until the client goes (at most 256 MiB): a page without end.
        std::string endless;
        // With `endless`: one piece every `dripMs` ms (for at most 30 s): a
        // page that comes a little now and then.
        int dripMs = 0;
    };

    FakeNvxPro(std::string user, std::string password);
    ~FakeNvxPro();
    // 0 once it listens on 127.0.0.1 (on `port`, or a free one when 0).
    int start(int port = 0);
    int port() const { return m_port; }
    const std::string &ca_file() const { return m_cert; }

    // Every session cookie handed out so far stops being valid.
    void expire_sessions();
    // The result code of the next logins (the default: 0 / 109100000 by
    // the credentials); nullopt goes back to the default.
    void set_login_code(std::optional<long long> code);
    // Keepalive answers this code while set (even for a live session).
    void set_keepalive_code(std::optional<long long> code);
    // Keepalive answers carry a new cookie for the session.
    void set_keepalive_new_cookie(bool on);
    void set_password(const std::string &password);
    void set_raw(const std::string &path, std::optional<Raw> raw);

    // The platform's resources: domain route items, groups by domain code,
    // camera items (JSON as the platform answers them).
    void set_resources(nlohmann::json domains, std::map<std::string, nlohmann::json> groups, nlohmann::json cameras);
    void fail_page(long long fromIndex, int times);
    // The camera list claims `total` cameras (nullopt: the count held).
    void claim_total(std::optional<long long> total);
    // The page starting at `fromIndex` comes one byte every `dripMs` ms
    // (0: whole again).
    void drip_page(long long fromIndex, int dripMs);
    void set_stream_url(const std::string &base);
    // The base of playback URLs ("": playbacks get the live base).
    void set_playback_url(const std::string &base);
    void set_talk_port(int port);
    // The platform's talk audio receiver: a UDP socket on 127.0.0.1 whose
    // port the intercom hands out from here on; every datagram is kept.
    // 0 once it listens.
    int listen_talk();
    // The datagrams received so far (whole RTP packets), in order.
    std::vector<std::string> talk_packets();
    // The TLS handshakes that failed on the platform's side, and why.
    std::vector<std::string> handshake_failures();
    // Waits until `n` datagrams have arrived (false after `ms`).
    bool wait_talk_packets(size_t n, int ms);
    // recordInfo entries of the record list (any camera, any time).
    void set_records(nlohmann::json records);
    // Presets {presetIndex, presetName} of a camera ("<bare code>#<domain>").
    void set_presets(const std::string &camera, nlohmann::json presets);
    // What the platform holds for a camera ("<bare code>#<domain>"): its
    // presets, its patrols ({cruiseNo, name, cruiseType, cruisePoints} as
    // last written) and its guard position (null before one is written).
    nlohmann::json presets(const std::string &camera);
    nlohmann::json patrols(const std::string &camera);
    nlohmann::json guard(const std::string &camera);
    // The event callback URL the gateway registered ("" before), and a post
    // of one event {eventType, eventData} to it from 127.0.0.1, as the
    // platform sends its events: to the address exactly as registered, its
    // query (the gateway's token) included (plain HTTP only); the HTTP
    // status or -1.
    std::string callback_url();
    int post_event(const std::string &eventType, const std::string &eventData);
    // URLs handed out and not released; talks open.
    size_t open_streams();
    size_t open_talks();

    std::vector<Request> requests();
    size_t count(const std::string &path);
    // Waits until `n` requests of `path` have arrived (false after 20 s).
    bool wait_requests(const std::string &path, size_t n);
    // The cookies ("JSESSIONID=<value>") handed out, in order.
    std::vector<std::string> issued_cookies();
    void clear_requests();

private:
    std::string m_user, m_password;
    TempDir m_dir{"nvxpro"};
    std::string m_cert, m_key;
    int m_port = -1;
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string endless;
        int dripMs = 0;
    };
    void handle(ssl_st *ssl);
    Answer route(const Request &r);

    int m_listen = -1;
    void *m_ctx = nullptr;  // SSL_CTX
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Request> m_requests;
    std::set<std::string> m_live;  // live session cookies
    std::vector<std::string> m_issued;
    std::optional<long long> m_loginCode, m_keepaliveCode;
    bool m_keepaliveNewCookie = false;
    std::map<std::string, Raw> m_raw;
    long long m_userID = 4711;
    nlohmann::json m_domains = nlohmann::json::array(), m_cameras = nlohmann::json::array();
    std::map<std::string, nlohmann::json> m_groups;
    std::map<long long, int> m_pageFailures;
    std::optional<long long> m_claimedTotal;
    std::map<long long, int> m_pageDrips;
    std::string m_streamBase = "rtsp://127.0.0.1:8554/live";
    std::string m_playbackBase;
    int m_talkFd = -1;
    std::thread m_talkThread;
    std::vector<std::string> m_talkPackets;
    std::vector<std::string> m_handshakeFailures;
    void receive_talk();
    int m_talkPort = 6000;
    std::set<std::string> m_streams;
    std::set<long long> m_talks;
    long long m_nextTalk = 1;
    nlohmann::json m_records = nlohmann::json::array();
    std::map<std::string, nlohmann::json> m_presets;
    std::map<std::string, nlohmann::json> m_patrols;  // camera -> list
    std::map<std::string, nlohmann::json> m_guards;   // camera -> guardPosInfo
    long long m_nextPatrol = 1;
    std::string m_callback;
};

}  // namespace qorv::test
