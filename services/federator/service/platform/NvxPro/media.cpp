#include "media.h"

#include <cctype>
#include <ctime>

#include "federator/utils/utils.h"
#include "log/log.h"
#include "wrapper/answer_reader.h"

namespace federator::nvxpro {

namespace log = svc::log;
using nlohmann::json;

namespace {

constexpr const char *kPlayURLPath = "/video/rtspurl/v1.0";
constexpr const char *kStopURLPath = "/video/stopRtspurl/v1.0";
constexpr const char *kTalkStartPath = "/voice/intercom/start/v1.0";

// The platform's text for a failed code; the client's own error otherwise.
Error codeText(const Error &err, int64_t code)
{
    if (code != 0) return Error::New(ResultCodeText(code));
    return err;
}

std::string dumped(const json &j) { return HideTokens(j.is_null() ? std::string("null") : j.dump()); }

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

std::string lower(std::string s)
{
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

}  // namespace

std::string HideTokens(const std::string &text)
{
    static const std::string key = "Token=";
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(key, from);
        if (at == std::string::npos) break;
        at += key.size();
        out.append(text, from, at - from);
        out += "***";
        size_t end = text.find_first_of("&\"\\ ", at);
        from = end == std::string::npos ? text.size() : end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

bool SplitSessionURL(const std::string &url, std::string &host, std::string &token)
{
    host.clear();
    token.clear();
    if (url.find("Token") == std::string::npos && url.find("rtsp://") == std::string::npos) return false;
    std::vector<std::string> pieces = split(url, '/');
    if (pieces.size() < 3) return false;
    host = pieces[2].substr(0, pieces[2].find(':'));
    for (const std::string &p : split(url, '&')) {
        size_t at = p.find("Token=");
        if (at != std::string::npos) token = p.substr(at + 6);
    }
    return true;
}

std::string LocalTime14ToUTC(const std::string &local)
{
    int64_t t = 0;
    return utils::ParseTime14Local(local, t) ? utils::FormatTime14UTC(t) : std::string();
}

std::string UTCTime14ToLocal(const std::string &utc)
{
    int64_t t = 0;
    return utils::ParseTime14UTC(utc, t) ? utils::FormatTime14Local(t) : std::string();
}

std::string RecordListPath(const RecordQuery &q)
{
    return "/platform/recordlist/" + std::to_string(q.RecordMethod) + "/" + EscapeQueryComponent(q.CameraCode) + "/" +
           EscapeQueryComponent(q.DomainCode) + "/" + EscapeQueryComponent(q.StartTime) + "/" + EscapeQueryComponent(q.EndTime) + "/" +
           std::to_string(q.FromIndex) + "/" + std::to_string(q.ToIndex);
}

// ---- REST operations ----

Error GetMeidaPlayURL(OpenAPIWrapper &w, int64_t task, const std::string &sess, const json &req,
                      std::string &rtspURL)
{
    json resp;
    int64_t code = 0;
    Error err = w.Call(task, "POST", kPlayURLPath, &req, resp, true, &code);
    err = codeText(err, code);
    if (err.ok()) {
        AnswerReader r;
        r.str(resp, "rtspURL", rtspURL);
        err = r.err;
    }
    log::Infof("[%lld] sess:%s %s req:%s resp:%s err:%s", (long long)task, sess.c_str(), kPlayURLPath,
               dumped(req).c_str(), dumped(resp).c_str(), err.ok() ? "nil" : err.c_str());
    return err;
}

Error StopVideoURL(OpenAPIWrapper &w, int64_t task, const json &req)
{
    json resp;
    return w.Call(task, "POST", kStopURLPath, &req, resp, true);
}

Error StartAudioTalk(OpenAPIWrapper &w, int64_t task, const std::string &sess, const json &req, uint64_t &handle,
                     std::string &remoteIp, int64_t &remotePort)
{
    json resp;
    int64_t code = 0;
    Error err = w.Call(task, "POST", kTalkStartPath, &req, resp, true, &code);
    err = codeText(err, code);
    int64_t h = 0;
    if (err.ok()) {
        AnswerReader r;
        r.num(resp, "handle", h);
        r.str(resp, "remoteIp", remoteIp);
        r.num(resp, "remoteAudioPort", remotePort);
        err = r.err;
        if (err.ok() && h == 0) err = Error::New("talkHandle=0");
    }
    handle = (uint64_t)h;
    log::Infof("[%lld] sess:%s %s req:%s resp:%s err:%s", (long long)task, sess.c_str(), kTalkStartPath,
               dumped(req).c_str(), dumped(resp).c_str(), err.ok() ? "nil" : err.c_str());
    return err;
}

Error StopAudioTalk(OpenAPIWrapper &w, int64_t task, const std::string &sess, uint64_t handle)
{
    const std::string path = "/voice/intercom/stop/v1.0/" + std::to_string(handle);
    json resp;
    int64_t code = 0;
    Error err = w.Call(task, "GET", path, nullptr, resp, true, &code);
    err = codeText(err, code);
    log::Infof("[%lld] sess:%s %s resp:%s err:%s", (long long)task, sess.c_str(), path.c_str(), dumped(resp).c_str(),
               err.ok() ? "nil" : err.c_str());
    return err;
}

Error QueryRecordList(OpenAPIWrapper &w, int64_t task, const RecordQuery &q, RecordPage &out)
{
    out = RecordPage{};
    const std::string path = RecordListPath(q);
    json resp;
    int64_t code = 0;
    Error err = w.Call(task, "GET", path, nullptr, resp, true, &code);
    if (err.failed() && code != 0) err = Error::New(std::to_string(code));
    if (err.ok()) {
        AnswerReader r;
        if (const json *infos = r.at(resp, {"recordInfos"})) {
            r.num(*infos, "total", out.total);
            if (const json *l = r.list(*infos, {"recordInfoList", "recordInfo"})) {
                for (const json &e : *l) {
                    driver::RecordFile f;
                    int64_t type = 0;
                    r.str(e, "recordFileName", f.FileName);
                    r.num(e, "recordType", type);
                    if (const json *t = LenientMember(e, "recordTime")) {
                        r.str(*t, "startTime", f.StartTime);
                        r.str(*t, "endTime", f.EndTime);
                    }
                    f.RecordType = type == 1 ? "alarm" : "normal";
                    out.files.push_back(std::move(f));
                }
            }
        }
        err = r.err;
    }
    log::Infof("[%lld] %s resp:%s err:%s", (long long)task, path.c_str(), dumped(resp).c_str(),
               err.ok() ? "nil" : err.c_str());
    return err;
}

// ---- the platform's media ----

PlatformMedia::PlatformMedia(OpenAPIWrapper &wrapper, std::shared_ptr<PlatformResources> resources,
                             std::shared_ptr<const MediaPlatform> platform, MediaSettings s, std::shared_ptr<void> owner)
    : m_owner(std::move(owner)),
      m_wrapper(wrapper),
      m_resources(std::move(resources)),
      m_view(std::move(platform)),
      m_res(*m_resources),
      m_platform(*m_view),
      m_settings(std::move(s))
{
    if (m_settings.recordsPerPage < 1) m_settings.recordsPerPage = 1000;
    if (m_settings.maxRecordPages < 1) m_settings.maxRecordPages = 1;
}

int64_t PlatformMedia::now() const { return m_settings.now ? m_settings.now() : (int64_t)time(nullptr); }

Error PlatformMedia::GetRtspAddr(driver::MediaSessParam *p)
{
    const int64_t task = utils::GetTaskid();
    if (!p) return Error::New("invalid param");
    const PlatformFields info = m_platform.Info();
    log::Infof("[%lld] GetRtspAddr sess:%s platform:%s recv:{DeviceID:%s PlayMode:%s StreamID:%lld StartTime:%s "
               "EndTime:%s}",
               (long long)task, p->SessID.c_str(), info.PlatformID.c_str(), p->DeviceID.c_str(), p->PlayMode.c_str(),
               (long long)p->StreamID, p->StartTime.c_str(), p->EndTime.c_str());
    DeviceRecord dev;
    if (!m_res.findDevice(info.PlatformID, p->DeviceID, dev)) {
        log::Errorf("sess:%s device:%s not exist", p->SessID.c_str(), p->DeviceID.c_str());
        return Error::New("device index not exist");
    }
    const std::string cameraCode = m_res.CameraCodeOf(p->DeviceID);
    int64_t serviceType = 0;
    std::string start, end;
    const svc::PlayMode playMode = svc::ParsePlayMode(p->PlayMode);
    if (playMode == svc::PlayMode::live) {
        serviceType = 1;
    } else if (playMode == svc::PlayMode::talk) {
        serviceType = 5;
    } else if (playMode == svc::PlayMode::vod) {
        serviceType = m_settings.recordSource == "platform" ? 4 : 8;
        start = LocalTime14ToUTC(p->StartTime);
        end = LocalTime14ToUTC(p->EndTime);
    } else {
        log::Errorf("platform:%s sess:%s invalid playMode:%s", info.PlatformID.c_str(), p->SessID.c_str(),
                    p->PlayMode.c_str());
        return svc::Errorf("unknown playMode:%s", p->PlayMode.c_str());
    }
    const std::string mode = m_platform.StreamTransportMode();
    std::string dstIP = info.PlatformIP;
    DomainRoute route;
    if (m_res.DomainRouteOf(dev.DomainCode, route)) dstIP = route.ip;
    else
        log::Warnf("platform:%s GetMeidaPlayURL sess:%s, not found domain:%s", info.PlatformID.c_str(),
                   p->SessID.c_str(), dev.DomainCode.c_str());
    json req = {{"cameraCode", cameraCode},
                {"mediaURLParam",
                 {{"serviceType", serviceType},
                  {"packProtocolType", 1},
                  {"timeSpan", {{"startTime", start}, {"endTime", end}}},
                  {"streamType", p->StreamID == 1 ? 2 : 1},
                  {"protocolType", mode == "TCP" ? 2 : 1},
                  {"transMode", 0},
                  {"broadCastType", 0},
                  {"clientType", 1},
                  {"dstIP", dstIP},
                  {"nvrCode", ""},
                  {"fileName", ""}}}};
    p->Transport = lower(mode);
    std::string url;
    Error err = GetMeidaPlayURL(m_wrapper, task, p->SessID, req, url);
    if (err.failed()) {
        log::Errorf("platform:%s GetMeidaPlayURL sess:%s req:%s failed:%s", info.PlatformID.c_str(),
                    p->SessID.c_str(), req.dump().c_str(), err.c_str());
        if (playMode != svc::PlayMode::vod) return err;
        req["mediaURLParam"]["serviceType"] = serviceType == 8 ? 4 : 8;
        err = GetMeidaPlayURL(m_wrapper, task, p->SessID, req, url);
        if (err.failed()) {
            log::Errorf("platform:%s GetMeidaPlayURL sess:%s req:%s failed:%s", info.PlatformID.c_str(),
                        p->SessID.c_str(), req.dump().c_str(), err.c_str());
            return err;
        }
    }
    p->RTSPUrl = url;
    MediaSession s;
    s.sessID = p->SessID;
    s.playMode = playMode;
    s.rtspURL = url;
    s.deviceID = dev.device_id;
    err = addSession(s);
    if (err.failed()) {
        log::Errorf("platform:%s sessionID:%s add sess:{deviceID:%s playMode:%s} failed:%s", info.PlatformID.c_str(),
                    p->SessID.c_str(), s.deviceID.c_str(), svc::PlayModeText(s.playMode), err.c_str());
        // The URL is the platform's to keep open: hand it back, the caller
        // gets no URL for the session id it already uses.
        s.playMode = svc::PlayMode::live;  // a URL, not the talk
        Error rel = closeMedia(task, s);
        if (rel.failed())
            log::Warnf("platform:%s sess:%s release of the unused URL failed:%s", info.PlatformID.c_str(),
                       p->SessID.c_str(), rel.c_str());
        p->RTSPUrl.clear();
        return err;
    }
    return Error();
}

Error PlatformMedia::SetTalkAddr(driver::MediaSessParam *p)
{
    const int64_t task = utils::GetTaskid();
    if (!p) return Error::New("invliad param");
    const PlatformFields info = m_platform.Info();
    log::Infof("[%lld] SetTalkAddr sess:%s platform:%s recv:{DeviceID:%s DUVAddr:%s:%lld}", (long long)task,
               p->SessID.c_str(), info.PlatformID.c_str(), p->DeviceID.c_str(), p->DUVAddr.IP.c_str(),
               (long long)p->DUVAddr.Port);
    DeviceRecord dev;
    if (!m_res.findDevice(info.PlatformID, p->DeviceID, dev)) {
        log::Errorf("sess:%s device:%s not exist", p->SessID.c_str(), p->DeviceID.c_str());
        return Error::New("device index not exist");
    }
    const std::string cameraCode = m_res.CameraCodeOf(p->DeviceID);
    json req = {{"cameraCode", cameraCode}, {"ip", p->DUVAddr.IP}, {"audioPort", p->DUVAddr.Port}, {"videoPort", 0}};
    uint64_t handle = 0;
    std::string remoteIp;
    int64_t remotePort = 0;
    Error err = StartAudioTalk(m_wrapper, task, p->SessID, req, handle, remoteIp, remotePort);
    if (err.failed()) {
        log::Errorf("%s StartAudioTalk failed:%s", p->SessID.c_str(), err.c_str());
        return err;
    }
    MediaSession s;
    s.sessID = p->SessID;
    s.playMode = svc::PlayMode::talk;
    s.deviceID = cameraCode;
    s.playHandle = handle;
    err = addSession(s);
    if (err.failed()) {
        log::Errorf("platform:%s sessionID:%s add sess failed:%s", info.PlatformID.c_str(), p->SessID.c_str(),
                    err.c_str());
        Error rel = StopAudioTalk(m_wrapper, task, p->SessID, handle);
        if (rel.failed())
            log::Warnf("platform:%s sess:%s stop of the unused talk failed:%s", info.PlatformID.c_str(),
                       p->SessID.c_str(), rel.c_str());
        return err;
    }
    p->ClientIP = remoteIp;
    p->ClientPort = remotePort;
    return Error();
}

Error PlatformMedia::stop(const char *name, const std::string &sess)
{
    std::optional<MediaSession> s = findSessionAndDelete(sess);
    if (!s) {
        log::Errorf("sess:%s not exist", sess.c_str());
        return Error::New("session not exist");
    }
    Error err = closeMedia(0, *s);
    if (err.failed()) {
        log::Errorf("sess:%s close media failed:%s", sess.c_str(), err.c_str());
        return err;
    }
    log::Infof("sess:%s %s success", sess.c_str(), name);
    return Error();
}

Error PlatformMedia::RealtimeStop(const std::string &sess) { return stop("RealtimeStop", sess); }

Error PlatformMedia::PlaybackStop(const std::string &sess) { return stop("PlaybackStop", sess); }

// One stop request per talk: closing the talk session is the stop.
Error PlatformMedia::TalkStop(const std::string &sess) { return stop("TalkStop", sess); }

Error PlatformMedia::Keepalive(const std::string &sess) { return sessionKeepalive(sess); }

Error PlatformMedia::GetRecordList(const std::string &digest, const std::string &start, const std::string &end,
                                   driver::RecordsList &out)
{
    out = driver::RecordsList{};
    const int64_t task = utils::GetTaskid();
    const PlatformFields info = m_platform.Info();
    log::Infof("[api] GetRecordList taskid:%lld platform:%s device:%s start:%s end:%s", (long long)task,
               info.PlatformID.c_str(), digest.c_str(), start.c_str(), end.c_str());
    DeviceRecord dev;
    if (!m_res.findDevice(info.PlatformID, digest, dev)) {
        log::Errorf("%lld platform:%s device:%s not exist", (long long)task, info.PlatformID.c_str(), digest.c_str());
        return Error::New("devIdx not exist");
    }
    RecordQuery q;
    // A time that does not read counts as the first second of year 1.
    q.StartTime = LocalTime14ToUTC(start);
    if (q.StartTime.empty()) q.StartTime = "00010101000000";
    q.EndTime = LocalTime14ToUTC(end);
    if (q.EndTime.empty()) q.EndTime = "00010101000000";
    q.RecordMethod = m_settings.recordSource == "platform" ? 0 : 1;
    const std::string code = m_res.CameraCodeOf(digest);
    const size_t hash = code.rfind('#');
    if (hash != std::string::npos) {
        q.CameraCode = code.substr(0, hash);
        q.DomainCode = code.substr(hash + 1);
    }
    // Every page of one record method, until the total is reached.
    auto allPages = [&](RecordQuery query, RecordPage &page) -> Error {
        page = RecordPage{};
        for (int64_t n = 0; n < m_settings.maxRecordPages; ++n) {
            query.FromIndex = 1 + n * m_settings.recordsPerPage;
            query.ToIndex = query.FromIndex + m_settings.recordsPerPage - 1;
            RecordPage one;
            Error err = QueryRecordList(m_wrapper, task, query, one);
            if (err.failed()) return err;
            if (n == 0) page.total = one.total;
            const bool short_page = (int64_t)one.files.size() < m_settings.recordsPerPage;
            for (auto &f : one.files) page.files.push_back(std::move(f));
            if (short_page || (int64_t)page.files.size() >= page.total) return Error();
        }
        log::Warnf("%lld platform:%s device:%s record list stopped after %lld pages", (long long)task,
                   info.PlatformID.c_str(), digest.c_str(), (long long)m_settings.maxRecordPages);
        return Error();
    };
    RecordPage page;
    Error err = allPages(q, page);
    if (err.failed())
        log::Errorf("%lld platform:%s device:%s QueryRecordList[once] req:{RecordMethod:%lld CameraCode:%s DomainCode:%s "
                    "StartTime:%s EndTime:%s} failed:%s",
                    (long long)task, info.PlatformID.c_str(), digest.c_str(), (long long)q.RecordMethod,
                    q.CameraCode.c_str(), q.DomainCode.c_str(), q.StartTime.c_str(), q.EndTime.c_str(), err.c_str());
    if (err.failed() || page.total == 0 || page.files.empty()) {
        q.RecordMethod = q.RecordMethod == 0 ? 1 : 0;
        err = allPages(q, page);
        if (err.failed()) {
            log::Errorf("%lld platform:%s device:%s QueryRecordList req:{RecordMethod:%lld CameraCode:%s DomainCode:%s "
                        "StartTime:%s EndTime:%s} failed:%s",
                        (long long)task, info.PlatformID.c_str(), digest.c_str(), (long long)q.RecordMethod,
                        q.CameraCode.c_str(), q.DomainCode.c_str(), q.StartTime.c_str(), q.EndTime.c_str(),
                        err.c_str());
            return err;
        }
    }
    out.SumNum = page.total;
    for (driver::RecordFile &f : page.files) {
        f.StartTime = UTCTime14ToLocal(f.StartTime);
        f.EndTime = UTCTime14ToLocal(f.EndTime);
        f.FileSize = 0;
        out.Files.push_back(std::move(f));
    }
    log::Infof("%lld response record list: %zu files of %lld", (long long)task, out.Files.size(),
               (long long)out.SumNum);
    return Error();
}

Error PlatformMedia::addSession(MediaSession s)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_sessions.count(s.sessID)) return Error::New("SessionID already exist");
    s.keepaliveTime = now();
    std::string id = s.sessID;
    m_sessions.emplace(std::move(id), std::move(s));
    return Error();
}

std::optional<MediaSession> PlatformMedia::findSessionAndDelete(const std::string &sess)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sessions.find(sess);
    if (it == m_sessions.end()) return std::nullopt;
    MediaSession s = std::move(it->second);
    m_sessions.erase(it);
    return s;
}

Error PlatformMedia::sessionKeepalive(const std::string &sess)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sessions.find(sess);
    if (it == m_sessions.end()) return Error::New("session not exist");
    it->second.keepaliveTime = now();
    return Error();
}

size_t PlatformMedia::SessionCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_sessions.size();
}

void PlatformMedia::checkMediaSessionStatus(int64_t task)
{
    const int64_t t = now();
    std::vector<MediaSession> expired;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (t - it->second.keepaliveTime > m_settings.sessionTimeout) {
                expired.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    const std::string platformID = m_platform.Info().PlatformID;
    for (const MediaSession &s : expired) {
        Error err = closeMedia(task, s);
        log::Warnf("[%lld] %s platform:%s sess:%s mode:%s device:%s timeout delete, err:%s", (long long)task,
                   "[checkMediaSessionStatus]", platformID.c_str(), s.sessID.c_str(), svc::PlayModeText(s.playMode),
                   s.deviceID.c_str(), err.ok() ? "nil" : err.c_str());
    }
}

void PlatformMedia::closeAll(int64_t task)
{
    std::vector<MediaSession> all;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto &kv : m_sessions) all.push_back(kv.second);
    }
    for (const MediaSession &s : all) {
        Error err = closeMedia(task, s);
        if (err.failed())
            log::Warnf("[%lld] sess:%s close media at shutdown failed:%s", (long long)task, s.sessID.c_str(),
                       err.c_str());
    }
}

Error PlatformMedia::closeMedia(int64_t task, const MediaSession &s)
{
    // A talk URL (asked with GetRtspAddr) has no intercom to stop: only
    // its URL is handed back.
    if (s.playMode == svc::PlayMode::talk && s.playHandle != 0) {
        Error err = StopAudioTalk(m_wrapper, task, s.sessID, s.playHandle);
        if (err.failed()) {
            log::Errorf("sess:%s StopAudioTalk failed:%s", s.sessID.c_str(), err.c_str());
            return err;
        }
        log::Infof("sess:%s close talk media success", s.sessID.c_str());
        if (s.rtspURL.empty()) return Error();
    }
    const std::string platformID = m_platform.Info().PlatformID;
    std::string host, token;
    if (!SplitSessionURL(s.rtspURL, host, token) || host.empty() || token.empty()) {
        log::Errorf("[%lld] %s platform:%s sess:%s rtsp url:%s invalid", (long long)task, "[closeMedia]",
                    platformID.c_str(), s.sessID.c_str(), HideTokens(s.rtspURL).c_str());
        return Error::New("invalid RTSP url");
    }
    std::string digest;
    {
        std::vector<std::string> parts = split(s.deviceID, '_');
        if (parts.size() > 1) digest = parts[1];
    }
    const std::string cameraCode = m_res.CameraCodeOf(digest);
    log::Debugf("[%lld] sess:%s release camera:%s host:%s", (long long)task, s.sessID.c_str(), cameraCode.c_str(),
                host.c_str());
    json req = {{"cameraCode", cameraCode}, {"token", token}, {"ip", host}};
    Error err = StopVideoURL(m_wrapper, task, req);
    if (err.failed()) {
        log::Errorf("[%lld] sess:%s StopVideoURL camera:%s ip:%s failed:%s", (long long)task, s.sessID.c_str(),
                    cameraCode.c_str(), host.c_str(), err.c_str());
        return err;
    }
    return Error();
}

}  // namespace federator::nvxpro
