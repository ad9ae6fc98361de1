/*
 * Plays a video platform's HTTPS interface from in-memory state. serve_tls passes a connection to
 * handle(), which reads one request, has route() build the answer, writes it and shuts down. Test
 * setters and getters share the state with route() under m_mu, and m_cv wakes waiting tests when a
 * request or talk packet arrives. A second thread collects UDP talk packets. In the other
 * direction, post_event() acts as an HTTP client towards the callback address that a request
 * registered.
 */
#include "tests/support/fake_nvxpro.h"

#include "tests/support/tls_http_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace qorv::test {

namespace {
// Decodes %XX when two hex digits follow and copies anything else as it is: "a%2Fb" gives "a/b",
// "100%" stays "100%", and "+" stays "+". The digit checks also keep stoi from throwing.
std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The integer value of `name` in a query ("a=1&b=2"); 0 when absent.
long long query_int(const std::string &query, const std::string &name)
{
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Matching from the start of the pair with "=" included keeps a name from matching the
        // tail or the beginning of a longer one. For "fromIndex=1&toIndex=200", toIndex is found
        // in the second pair and gives 200. The first match wins, and a value that is not a number
        // gives 0 like an absent one.
        if (pair.rfind(name + "=", 0) == 0) return std::atoll(pair.c_str() + name.size() + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return 0;
}
// The percent-decoded text of `name` in a query; "" when absent.
std::string query_text(const std::string &query, const std::string &name)
{
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Decoding comes after the split at "&", so an encoded "&" stays part of the value.
        if (pair.rfind(name + "=", 0) == 0) return percent_decode(pair.substr(name.size() + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

// The path's segments after `prefix`, percent-decoded.
std::vector<std::string> segments_after(const std::string &path, const std::string &prefix)
{
    // The path must start with the prefix; that is not checked here. Splitting comes before
    // decoding, so a "%2F" inside a code does not cut it in two. "cam1/dom/v1.0" after the prefix
    // gives three segments, a trailing slash adds an empty one, and an empty rest gives one empty
    // segment.
    std::vector<std::string> out;
    std::string rest = path.substr(prefix.size());
    for (size_t at = 0; at <= rest.size();) {
        size_t next = rest.find('/', at);
        out.push_back(percent_decode(rest.substr(at, next == std::string::npos ? std::string::npos : next - at)));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}
}  // namespace

// Looks up the lower-case form of the name, so the map's keys have to be lower case; handle()
// copies them unaltered from the parsed request. An absent header reads as "", which has_header()
// tells apart from one sent empty.
std::string FakeNvxPro::Request::header(const std::string &name) const
{
    auto it = headers.find(lower_copy(name));
    return it == headers.end() ? "" : it->second;
}

bool FakeNvxPro::Request::has_header(const std::string &name) const { return headers.count(lower_copy(name)) > 0; }

FakeNvxPro::FakeNvxPro(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password))
{
}

// m_stop ends the loops of both threads. The joins come before the closes and the context's
// release because the threads use the sockets and the context until they end.
FakeNvxPro::~FakeNvxPro()
{
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_talkThread.joinable()) m_talkThread.join();
    if (m_talkFd >= 0) close(m_talkFd);
    if (m_listen >= 0) close(m_listen);
    if (m_ctx) SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

// On -1, whatever was already made stays in the members for the destructor to release. Ignoring
// SIGPIPE applies to the whole process and is not undone.
int FakeNvxPro::start(int port)
{
    // A client that refuses the certificate closes at once; the alert
    // written to it must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    m_ctx = make_tls_server_context(m_dir, m_cert, m_key);
    if (!m_ctx) return -1;
    m_listen = listen_loopback(port, m_port);
    if (m_listen < 0) return -1;
    // The socket listens from here on: early clients wait in its backlog.
    m_thread = std::thread([this] {
        serve_tls(
            m_listen, static_cast<SSL_CTX *>(m_ctx), m_stop, [this](SSL *ssl) { handle(ssl); },
            [this](const std::string &why) {
                std::lock_guard<std::mutex> g(m_mu);
                m_handshakeFailures.push_back(why);
            });
    });
    return 0;
}

// An incomplete request is dropped without an answer and does not reach route(), so it is missing
// from requests(). The answer comes back by value after route() has released m_mu, so a slow or
// endless write does not block the test's setters.
void FakeNvxPro::handle(ssl_st *ssl)
{
    const TlsHttpRequest in = read_tls_request(ssl);
    if (!in.complete) return;
    Request r;
    r.method = in.method;
    // Without a "?" find gives npos and substr takes the whole target. Routes therefore compare
    // paths without their query.
    r.path = in.target.substr(0, in.target.find('?'));
    if (in.target.find('?') != std::string::npos) r.query = in.target.substr(in.target.find('?') + 1);
    for (const auto &[k, v] : in.headers) r.headers.emplace(k, v);
    r.body = in.body;
    Answer ans = route(r);
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " X\r\nConnection: close\r\n";
    for (const auto &[k, v] : ans.headers) out += k + ": " + v + "\r\n";
    // An endless answer carries no length, so the client has to read until the connection closes.
    if (ans.endless.empty()) out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
    out += "\r\n" + ans.body;
    bool written = true;
    for (size_t off = 0; off < out.size();) {
        // SSL_write takes an int and may write less than asked, so pieces are capped at 65536
        // bytes and the offset moves by what was really written.
        int n = SSL_write(ssl, out.data() + off, (int)std::min<size_t>(out.size() - off, 1 << 16));
        if (n <= 0) {
            written = false;
            break;
        }
        off += (size_t)n;
    }
    // A page without end: sent until the client closes (a write fails) or
    // the fake stops; bounded at 256 MiB, a drip at 30 s.
    const auto dripEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t sent = 0; written && !ans.endless.empty() && !m_stop && sent < (size_t(256) << 20);
         sent += ans.endless.size()) {
        written = SSL_write(ssl, ans.endless.data(), (int)ans.endless.size()) > 0;
        // Only a drip looks at the clock. With dripMs at 200 it sends about 150 pieces before the
        // 30 seconds end it, far below the byte bound. m_stop is seen again after the pause, so a
        // long dripMs delays the stop.
        if (ans.dripMs > 0) {
            if (std::chrono::steady_clock::now() > dripEnd) break;
            poll(nullptr, 0, ans.dripMs);  // the platform's pause
        }
    }
    SSL_shutdown(ssl);
}

// Builds one answer under m_mu, held from here to the return, so branches may read and change the
// shared state freely. The order of the branches matters: raw overrides come first, and the
// session guards stand ahead of the routes they cover. The request is recorded and announced
// before its answer exists, so wait_requests() can return before the client has been answered.
FakeNvxPro::Answer FakeNvxPro::route(const Request &r)
{
    Answer res;
    std::string cookie = r.header("cookie");
    std::unique_lock<std::mutex> g(m_mu);
    m_requests.push_back(r);
    m_cv.notify_all();
    // A raw answer applies to its path whatever the method, query or session, and skips the
    // route's effects: a raw login answer with a cookie does not make that cookie live.
    auto raw = m_raw.find(r.path);
    if (raw != m_raw.end()) {
        res.status = raw->second.status;
        if (!raw->second.setCookie.empty()) res.headers.emplace_back("Set-Cookie", raw->second.setCookie);
        res.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
        res.body = raw->second.body;
        res.endless = raw->second.endless;
        res.dripMs = raw->second.dripMs;
        return res;
    }
    nlohmann::json out;
    // The set holds whole "JSESSIONID=..." strings, so the Cookie header must be exactly that
    // text; a second cookie beside it would not match.
    const bool live = m_live.count(cookie) > 0;
    // Opening a session does not end earlier ones. m_issued keeps the cookies handed out here even
    // after they leave m_live.
    auto newSession = [&] {
        std::string c = "JSESSIONID=" + random_text(24);
        m_live.insert(c);
        m_issued.push_back(c);
        res.headers.emplace_back("Set-Cookie", c + "; Path=/; HttpOnly");
    };
    if (r.path == "/loginInfo/login/v1.0" && r.method == "POST") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        bool match = body.is_object() && body.value("userName", "") == m_user && body.value("password", "") == m_password;
        // A forced code replaces the check of user and password, so a forced 0 lets anyone in.
        // Besides 0, the two nonzero codes below also open a session; other codes leave the client
        // without a cookie.
        long long code = m_loginCode ? *m_loginCode : (match ? 0 : 109100000LL);
        if (code == 0 || code == 119101305 || code == 119101308) newSession();
        out = {{"resultCode", code}};
    } else if (r.path == "/common/keepAlive" && r.method == "GET") {
        long long code = m_keepaliveCode ? *m_keepaliveCode : (live ? 0 : 2130000046LL);
        // The old cookie dies in the same step that issues the new one, so a client that keeps
        // sending the old one is refused from its next request on. A forced code 0 gives a new
        // session even to a caller that had none.
        if (code == 0 && m_keepaliveNewCookie) {
            m_live.erase(cookie);
            newSession();
        }
        out = {{"resultCode", code}};
    } else if (r.path == "/users/userid" && r.method == "GET") {
        out = live ? nlohmann::json{{"resultCode", 0}, {"userId", m_userID}}
                   : nlohmann::json{{"resultCode", 2130000046LL}};
    } else if (r.path == "/users/logout" && r.method == "GET") {
        out = {{"resultCode", live ? 0 : 2130000046LL}};
        m_live.erase(cookie);
    } else if (r.method == "GET" && !live &&
               (r.path == "/device/domainRoute/v1.1" || r.path.rfind("/device/devicegroup/0/", 0) == 0 ||
                r.path == "/device/deviceList/v1.0")) {
        // Refusing here, ahead of the resource branches, lets those branches assume a live
        // session.
        out = {{"resultCode", 2130000046LL}};
    } else if (r.path == "/device/domainRoute/v1.1" && r.method == "GET") {
        // The doubled braces make a JSON object with one key; a single pair would become a
        // two-element array.
        out = {{"resultCode", 0},
               {"domainRouteInfos",
                {{"total", m_domains.size()}, {"domainRouteList", {{"domainRoute", m_domains}}}}}};
    } else if (r.path.rfind("/device/devicegroup/0/", 0) == 0 && r.method == "GET") {
        // Everything behind the prefix, decoded as one text, is the key into the groups given to
        // set_resources(). The list is sent whole, without paging.
        std::string code = percent_decode(r.path.substr(std::string("/device/devicegroup/0/").size()));
        auto it = m_groups.find(code);
        if (it == m_groups.end()) {
            out = {{"resultCode", 42}};
        } else {
            out = {{"resultCode", 0},
                   {"deviceGroupInfos",
                    {{"total", it->second.size()},
                     {"indexRange", {{"fromIndex", 1}, {"toIndex", it->second.size()}}},
                     {"deviceGroupList", {{"deviceGroup", it->second}}}}}};
        }
    } else if (r.path == "/device/deviceList/v1.0" && r.method == "GET") {
        long long from = query_int(r.query, "fromIndex"), to = query_int(r.query, "toIndex");
        // Failures are counted down per starting index: after fail_page(201, 2) two requests from
        // index 201 get 42 and the third gets the page.
        auto fail = m_pageFailures.find(from);
        if (fail != m_pageFailures.end() && fail->second > 0) {
            --fail->second;
            out = {{"resultCode", 42}};
        } else {
            const long long held = (long long)m_cameras.size();
            const long long total = m_claimedTotal ? *m_claimedTotal : held;
            nlohmann::json page = nlohmann::json::array();
            // Indexes start at 1 and include both ends. A claimed total above the real count is
            // filled by repeating the cameras: with 3 held, 5 claimed and a request for 4 to 10, i
            // runs over 4 and 5 and gives the first and second camera. The held > 0 test also
            // keeps the modulo from dividing by zero.
            for (long long i = std::max(from, 1LL); i <= to && i <= total && held > 0; ++i)
                page.push_back(m_cameras[(size_t)((i - 1) % held)]);
            auto drip = m_pageDrips.find(from);
            if (drip != m_pageDrips.end()) {
                // The page's text, one byte at a time and never whole.
                res.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
                // An open brace followed by spaces is the start of valid JSON that does not
                // complete, so a parser finds no error, just missing input. A pending failure for
                // the same index is answered first.
                res.body = "{";
                res.endless = " ";
                res.dripMs = drip->second;
                return res;
            }
            out = {{"resultCode", 0},
                   {"cameraBriefInfos",
                    {{"total", total},
                     {"indexRange", {{"fromIndex", from}, {"toIndex", std::min(to, total)}}},
                     {"cameraBriefInfoList", {{"cameraBriefInfo", page}}}}}};
        }
    } else if (!live && (r.path.rfind("/video/", 0) == 0 || r.path.rfind("/voice/", 0) == 0 ||
                         r.path.rfind("/platform/", 0) == 0 || r.path.rfind("/device/ptz", 0) == 0 ||
                         r.path.rfind("/ptz/", 0) == 0)) {
        // One guard for these prefixes, whatever the method. The callback, subscription and reboot
        // routes test live in their own conditions instead, so without a session they end in the
        // 404 at the bottom.
        out = {{"resultCode", 2130000046LL}};
    } else if (r.path == "/video/rtspurl/v1.0" && r.method == "POST") {
        std::string token = random_text(16);
        // The token counts as an open stream until a stop request names it; open_streams() reports
        // how many are left.
        m_streams.insert(token);
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        long long service = 0;
        if (body.is_object() && body.contains("mediaURLParam") && body["mediaURLParam"].is_object() &&
            body["mediaURLParam"].contains("serviceType") && body["mediaURLParam"]["serviceType"].is_number_integer())
            service = body["mediaURLParam"]["serviceType"].get<long long>();
        // Services 4 and 8 get the playback base if one was set; other values, and a missing or
        // non-integer serviceType, which stays 0, get the stream base.
        const bool playback = service == 4 || service == 8;
        const std::string &base = playback && !m_playbackBase.empty() ? m_playbackBase : m_streamBase;
        out = {{"resultCode", 0}, {"rtspURL", base + "?Token=" + token}};
    } else if (r.path == "/video/stopRtspurl/v1.0" && r.method == "POST") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::string token = body.is_object() ? body.value("token", "") : "";
        // erase returns how many tokens it removed, so stopping an unknown token, or the same one
        // twice, answers 42.
        out = {{"resultCode", m_streams.erase(token) ? 0 : 42}};
    } else if (r.path == "/voice/intercom/start/v1.0" && r.method == "POST") {
        // The handle stays in m_talks until it is stopped. The client is told to send audio to
        // m_talkPort, so listen_talk() or set_talk_port() should come before the intercom starts.
        long long h = m_nextTalk++;
        m_talks.insert(h);
        out = {{"resultCode", 0}, {"handle", h}, {"remoteIp", "127.0.0.1"}, {"remoteAudioPort", m_talkPort}};
    } else if (r.path.rfind("/voice/intercom/stop/v1.0/", 0) == 0 && r.method == "GET") {
        long long h = atoll(r.path.substr(std::string("/voice/intercom/stop/v1.0/").size()).c_str());
        out = {{"resultCode", m_talks.erase(h) ? 0 : 42}};
    } else if (r.path.rfind("/platform/recordlist/", 0) == 0 && r.method == "GET") {
        std::vector<std::string> parts;
        // Starts on the path's leading slash, and at + 1 steps over the slash in front of each
        // part. The parts are not decoded; just the two index numbers are used, so camera and time
        // span do not filter the records.
        for (size_t at = 0; at != std::string::npos;) {
            size_t next = r.path.find('/', at + 1);
            parts.push_back(r.path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
            at = next;
        }
        // platform, recordlist, method, camera, domain, start, end, from, to
        long long from = parts.size() >= 9 ? atoll(parts[7].c_str()) : 1;
        // With fewer than nine parts the range is 1 to 0: an empty page with the true total.
        long long to = parts.size() >= 9 ? atoll(parts[8].c_str()) : 0;
        nlohmann::json page = nlohmann::json::array();
        const long long total = (long long)m_records.size();
        // With 25 records and a request for 21 to 40, i runs from 21 to 25, the page holds five
        // entries and toIndex is 25. The check on i skips positions below 1.
        for (long long i = from; i <= to && i <= total; ++i)
            if (i >= 1) page.push_back(m_records[(size_t)(i - 1)]);
        out = {{"resultCode", 0},
               {"recordInfos",
                {{"total", total},
                 {"indexRange", {{"fromIndex", from}, {"toIndex", std::min(to, total)}}},
                 {"recordInfoList", {{"recordInfo", page}}}}}};
    } else if (live && r.path == "/users/regeditcallback" && r.method == "POST") {
        // A body without a text wsUri is still answered with 0 and leaves the earlier callback in
        // place.
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("wsUri") && body["wsUri"].is_string())
            m_callback = body["wsUri"].get<std::string>();
        out = {{"resultCode", 0}};
    } else if (live && (r.path == "/usercamera/subscription/v1.0" || r.path == "/device/subscribealarm") &&
               r.method == "POST") {
        out = {{"resultCode", 0}};
    } else if (r.path == "/device/ptzcontrol" && r.method == "POST") {
        out = {{"resultCode", 0}};
    } else if (r.path.rfind("/device/ptzpresetlist/", 0) == 0 && r.method == "GET") {
        std::string rest = r.path.substr(std::string("/device/ptzpresetlist/").size());
        size_t slash = rest.find('/');
        // Presets, patrols and home positions are keyed "camera#domain": "cam1/dom" in the path
        // becomes "cam1#dom". Test calls such as presets() and set_presets() need the same form.
        std::string camera = percent_decode(rest.substr(0, slash)) + "#" +
                             (slash == std::string::npos ? "" : percent_decode(rest.substr(slash + 1)));
        nlohmann::json list = m_presets.count(camera) ? m_presets[camera] : nlohmann::json::array();
        out = {{"resultCode", 0}, {"ptzPresetNum", list.size()}, {"ptzPresetInfoList", {{"ptzPresetInfo", list}}}};
    } else if (r.path.rfind("/ptz/presetposition/", 0) == 0 && r.method == "DELETE") {
        // /ptz/presetposition/<camera>/<domain>/<number>/v1.0
        std::vector<std::string> seg = segments_after(r.path, "/ptz/presetposition/");
        bool gone = false;
        // The four segments are camera, domain, number and version: "cam1/dom/3/v1.0" removes
        // preset 3 of "cam1#dom". Other shapes answer 42.
        if (seg.size() == 4) {
            nlohmann::json &list = m_presets[seg[0] + "#" + seg[1]];
            if (!list.is_array()) list = nlohmann::json::array();
            const long long n = atoll(seg[2].c_str());
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->value("presetIndex", 0LL) == n) {
                    // erase invalidates the iterator, so the loop must end right here.
                    list.erase(it);
                    gone = true;
                    break;
                }
        }
        out = {{"resultCode", gone ? 0 : 42}};
    } else if (r.path == "/video/gruiseTrackList/v1.0" && r.method == "GET") {
        const std::string camera = query_text(r.query, "cameraCode") + "#" + query_text(r.query, "domainCode");
        nlohmann::json tracks = nlohmann::json::array();
        // Lists a summary without the patrol's points. For a camera not seen before, [] adds a
        // null entry, which loops zero times and which patrols() reports as an empty array.
        for (const auto &t : m_patrols[camera])
            tracks.push_back({{"cruiseNo", t["cruiseNo"]}, {"name", t["name"]}, {"cruiseType", t["cruiseType"]},
                              {"cruiseStatus", 0}});
        out = {{"resultCode", 0}, {"cruiseTrackList", {{"cameraCode", camera}, {"cruiseTracks", tracks}}}};
    } else if (r.path == "/video/gruiseTrack/v1.0") {
        // The patrol a request names: by the query (GET) or the body.
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        // A missing or non-text field gives "", so a request without a cruiseNo matches no stored
        // patrol.
        auto text = [&](const char *name) {
            if (r.method == "GET") return query_text(r.query, name);
            return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                                   : std::string();
        };
        const std::string camera = text("cameraCode") + "#" + text("domainCode");
        nlohmann::json &list = m_patrols[camera];
        // A new entry is null; it must become an array before the iterators below are taken, as
        // the assignment would invalidate them.
        if (!list.is_array()) list = nlohmann::json::array();
        auto found = list.end();
        for (auto it = list.begin(); it != list.end(); ++it)
            if ((*it)["cruiseNo"] == text("cruiseNo")) found = it;
        // Rebuilds a patrol from the known fields, so extra ones such as cameraCode are not
        // stored. A PUT replaces rather than merges: a name left out becomes "" and missing points
        // become an empty list.
        auto kept = [&](nlohmann::json from, const std::string &no) {
            return nlohmann::json{{"cruiseNo", no},
                                  {"name", from.value("name", "")},
                                  {"cruiseType", from.value("cruiseType", 0)},
                                  {"cruisePoints", from.contains("cruisePoints") ? from["cruisePoints"] : nlohmann::json::array()}};
        };
        // POST is tested before found because a new patrol has no number yet. The branches after
        // the "not exist" answer may dereference found.
        if (r.method == "POST" && body.is_object()) {
            const std::string no = std::to_string(m_nextPatrol++);
            list.push_back(kept(body, no));
            out = {{"resultCode", 0}, {"cruiseNo", no}};
        } else if (found == list.end()) {
            out = {{"resultCode", 129118005LL}};  // patrol not exist
        } else if (r.method == "GET") {
            // Works on a copy, so the added cameraCode does not end up in the stored patrol.
            nlohmann::json info = *found;
            info["cameraCode"] = camera;
            out = {{"resultCode", 0}, {"cruiseInfo", info}};
        } else if (r.method == "PUT" && body.is_object()) {
            *found = kept(body, text("cruiseNo"));
            out = {{"resultCode", 0}};
        } else if (r.method == "DELETE") {
            list.erase(found);
            out = {{"resultCode", 0}};
        } else {
            out = {{"resultCode", 42}};
        }
    } else if (r.path.rfind("/ptz/guardposition/", 0) == 0 && r.path != "/ptz/guardposition/v1.0" &&
               r.method == "GET") {
        // /ptz/guardposition/<camera>/<domain>/v1.0
        std::vector<std::string> seg = segments_after(r.path, "/ptz/guardposition/");
        // The iterator g hides the lock of the same name inside this branch; the lock stays held.
        // A path without exactly three segments is answered like a camera without a home position.
        auto g = seg.size() == 3 ? m_guards.find(seg[0] + "#" + seg[1]) : m_guards.end();
        if (g == m_guards.end()) out = {{"resultCode", 129117101LL}};  // home position not exist
        else out = {{"resultCode", 0}, {"guardPosInfo", g->second}};
    } else if (r.path == "/ptz/guardposition/v1.0" && r.method == "POST") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        // is_object() must come first, since [] with a text key throws on an array or a number. On
        // an object, [] adds a missing key as null, which then fails the type test. cameraCode is
        // used whole as the key, so it must already read "camera#domain".
        if (body.is_object() && body["cameraCode"].is_string() && body["guardPosInfo"].is_object()) {
            m_guards[body["cameraCode"].get<std::string>()] = body["guardPosInfo"];
            out = {{"resultCode", 0}};
        } else {
            out = {{"resultCode", 42}};
        }
    } else if (live && r.path == "/device/deviceReboot/v1.0" && r.method == "POST") {
        out = {{"resultCode", 0}};
    } else if (r.path == "/ptz/presetposition/v1.0" && r.method == "POST") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::string camera = body.is_object() ? body.value("cameraCode", "") : "";
        nlohmann::json &list = m_presets[camera];
        if (!list.is_array()) list = nlohmann::json::array();
        // Finds the lowest free number. With presets 1, 2 and 4 held, 1 and 2 are taken, and 3 is
        // free. The break leaves before ++n runs; without it the loop would end with 4.
        long long n = 1;
        for (bool taken = true; taken; ++n) {
            taken = false;
            for (const auto &e : list) taken = taken || e.value("presetIndex", 0LL) == n;
            if (!taken) break;
        }
        list.push_back({{"presetIndex", n}, {"presetName", body.is_object() ? body.value("presetName", "") : ""}});
        out = {{"resultCode", 0}, {"presetIndex", n}};
    } else {
        // Also reached by a known path with a method it does not serve.
        res.status = 404;
        res.body = "{\"message\":\"no such route\"}";
        return res;
    }
    res.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
    res.body = out.dump();
    return res;
}

// Domains, cameras and the value of each group are expected to be JSON arrays, since their sizes
// are sent as totals and cameras are picked by position. Pending page failures, drips and a
// claimed total stay in force.
void FakeNvxPro::set_resources(nlohmann::json domains, std::map<std::string, nlohmann::json> groups,
                               nlohmann::json cameras)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_domains = std::move(domains);
    m_groups = std::move(groups);
    m_cameras = std::move(cameras);
}

// Sets the count rather than adding to it; 0 ends the failures.
void FakeNvxPro::fail_page(long long fromIndex, int times)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_pageFailures[fromIndex] = times;
}

// "?Token=" is appended to the base, so it should carry no query of its own. URLs already handed
// out do not change.
void FakeNvxPro::set_stream_url(const std::string &base)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_streamBase = base;
}

void FakeNvxPro::set_playback_url(const std::string &base)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_playbackBase = base;
}

// Binds to port 0 so that the system picks a free one, which getsockname then reads back. m_talkFd
// must be set before the thread starts, because receive_talk() uses it at once. A second call
// keeps the first socket and returns 0.
int FakeNvxPro::listen_talk()
{
    if (m_talkFd >= 0) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    m_talkFd = fd;
    set_talk_port(ntohs(a.sin_port));
    m_talkThread = std::thread([this] { receive_talk(); });
    return 0;
}

// The 50 ms poll limit lets the loop notice m_stop without traffic. One recv takes one datagram,
// and 65536 bytes hold the largest UDP payload, so packets are kept whole. The lock is taken after
// recv, so waiting for audio does not hold up route().
void FakeNvxPro::receive_talk()
{
    std::vector<char> buf(65536);
    while (!m_stop) {
        pollfd p{m_talkFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(m_talkFd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(m_mu);
        m_talkPackets.emplace_back(buf.data(), (size_t)n);
        m_cv.notify_all();
    }
}

std::vector<std::string> FakeNvxPro::talk_packets()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_talkPackets;
}

std::vector<std::string> FakeNvxPro::handshake_failures()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_handshakeFailures;
}

// Counts packets since the fake was made, including those that came before this call. Returns
// false if fewer than n are there after ms milliseconds.
bool FakeNvxPro::wait_talk_packets(size_t n, int ms)
{
    std::unique_lock<std::mutex> g(m_mu);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_talkPackets.size() >= n; });
}

void FakeNvxPro::set_talk_port(int port)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_talkPort = port;
}

void FakeNvxPro::set_records(nlohmann::json records)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_records = std::move(records);
}

nlohmann::json FakeNvxPro::patrols(const std::string &camera)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_patrols.find(camera);
    return it == m_patrols.end() || !it->second.is_array() ? nlohmann::json::array() : it->second;
}

// A null value means that no home position was set for this camera.
nlohmann::json FakeNvxPro::guard(const std::string &camera)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_guards.find(camera);
    return it == m_guards.end() ? nlohmann::json() : it->second;
}

nlohmann::json FakeNvxPro::presets(const std::string &camera)
{
    std::lock_guard<std::mutex> g(m_mu);
    auto it = m_presets.find(camera);
    return it == m_presets.end() || !it->second.is_array() ? nlohmann::json::array() : it->second;
}

// Replaces the camera's whole list. Entries need an integer presetIndex, by which deletion finds
// them and new numbers avoid them.
void FakeNvxPro::set_presets(const std::string &camera, nlohmann::json presets)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_presets[camera] = std::move(presets);
}

size_t FakeNvxPro::open_streams()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_streams.size();
}

size_t FakeNvxPro::open_talks()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_talks.size();
}

// Clients are not told: they find out when their next guarded request answers 2130000046.
// issued_cookies() still lists the old cookies.
void FakeNvxPro::expire_sessions()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_live.clear();
}

// An empty optional brings back the check of user and password.
void FakeNvxPro::set_login_code(std::optional<long long> code)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_loginCode = code;
}

void FakeNvxPro::set_keepalive_code(std::optional<long long> code)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_keepaliveCode = code;
}

void FakeNvxPro::set_keepalive_new_cookie(bool on)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_keepaliveNewCookie = on;
}

// Applies to later logins; sessions already open stay live.
void FakeNvxPro::set_password(const std::string &password)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_password = password;
}

void FakeNvxPro::claim_total(std::optional<long long> total)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_claimedTotal = total;
}

// Zero or less ends the drip for that page.
void FakeNvxPro::drip_page(long long fromIndex, int dripMs)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (dripMs > 0) m_pageDrips[fromIndex] = dripMs;
    else m_pageDrips.erase(fromIndex);
}

void FakeNvxPro::set_raw(const std::string &path, std::optional<Raw> raw)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (raw) m_raw[path] = *raw;
    else m_raw.erase(path);
}

std::vector<FakeNvxPro::Request> FakeNvxPro::requests()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_requests;
}

size_t FakeNvxPro::count(const std::string &path)
{
    std::lock_guard<std::mutex> g(m_mu);
    size_t n = 0;
    for (const auto &r : m_requests) n += r.path == path;
    return n;
}

// Counts all recorded requests for the path since the last clear_requests(), so earlier ones
// satisfy it at once. Gives up with false after 20 seconds.
bool FakeNvxPro::wait_requests(const std::string &path, size_t n)
{
    std::unique_lock<std::mutex> g(m_mu);
    return m_cv.wait_for(g, std::chrono::seconds(20), [&] {
        size_t k = 0;
        for (const auto &r : m_requests) k += r.path == path;
        return k >= n;
    });
}

std::vector<std::string> FakeNvxPro::issued_cookies()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_issued;
}

// Sessions, issued cookies, streams and talks are untouched; just the record that count() and
// wait_requests() read is emptied.
void FakeNvxPro::clear_requests()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_requests.clear();
}

}  // namespace qorv::test

namespace qorv::test {

std::string FakeNvxPro::callback_url()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_callback;
}

// Returns the receiver's HTTP status, or -1 without a registered plain-http callback, without a
// port in it, or without a response. callback_url() copies the address and frees m_mu before the
// post, so the receiver can send requests to this fake while it handles the event.
int FakeNvxPro::post_event(const std::string &eventType, const std::string &eventData)
{
    const std::string url = callback_url();
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return -1;
    const size_t slash = url.find('/', scheme.size());
    // For a URL whose part after the scheme is "host:8080/cb", host becomes "host:8080" and path
    // "/cb"; without a slash the path is "/". The last colon then separates the name from the
    // port.
    const std::string host = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return -1;
    httplib::Client cli(host.substr(0, colon), atoi(host.c_str() + colon + 1));
    cli.set_connection_timeout(5);
    cli.set_read_timeout(20);
    // From the platform's own address, as the platform posts.
    cli.set_interface("127.0.0.1");
    auto r = cli.Post(path, nlohmann::json{{"eventType", eventType}, {"eventData", eventData}}.dump(),
                      "application/json");
    return r ? r->status : -1;
}

}  // namespace qorv::test
