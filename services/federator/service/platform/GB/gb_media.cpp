// Live, playback and download calls toward a lower platform: the INVITE
// with our offer naming the media transport, the platform's answer, the
// ACK on play start, MANSRTSP in INFO, the BYE, and the session table with
// its keepalive check.  The media never passes through here.
#include <ctime>

#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "mansrtsp/mansrtsp_request.h"
#include "sdp.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;

namespace {

// The offer's times: fourteen digits of wall-clock time in the zone the
// caller gives them in, the server's own (as the seek's offset reads them).
bool readTime14(const std::string &t, int64_t *unix) { return utils::ParseTime14Local(t, *unix); }

// Turns a resolved start back into the fourteen-digit form callers use. It is the inverse of
// readTime14 and uses the same local zone, so a time that passes through both keeps its meaning.
std::string writeTime14(int64_t unix) { return utils::FormatTime14Local(unix); }

// Used for log lines only: SDP bodies span many lines, and the offer itself is sent with its line
// breaks intact.
std::string oneLine(const std::string &s) { return gb28181::manscdp::FilterCRLF(s); }

}  // namespace

// Folds the API's "100" into "2" before asking for the scale, so "100" and "2" give the same
// result. PlaybackSpeed applies the same substitution.
std::string PlatformGB28181::convertSpeed(const std::string &speed)
{
    // "100" is what the API sends for its fastest button.
    return gb28181::mansrtsp::ScaleForSpeed(speed == "100" ? "2" : speed);
}

// ---- session table ----

Error PlatformGB28181::addSession(const MediaSession &s)
{
    // One exclusive lock covers both checks and the insert, so two callers with the same id cannot
    // both get in. The duplicate test comes first: a repeated id is reported as such even when the
    // table is full.
    std::unique_lock<std::shared_mutex> g(m_sessionMu);
    if (m_sessions.count(s.sessID)) return Error::New("SessionID already exist");
    if (m_sessions.size() >= kMaxSessionsPerPlatform) return Error::New("too many sessions");
    MediaSession x = s;
    // The stamp is set here whatever the caller filled in, so a new session has the whole timeout
    // ahead of it before its first keepalive is due.
    x.keepaliveTime = now();
    m_sessions.emplace(s.sessID, std::move(x));
    return Error();
}

// Hands out a copy, so the caller can go on to slow SIP calls without holding the table lock. A
// null out turns it into a plain existence test.
bool PlatformGB28181::findSession(const std::string &sess, MediaSession *out) const
{
    std::shared_lock<std::shared_mutex> g(m_sessionMu);
    auto it = m_sessions.find(sess);
    if (it == m_sessions.end()) return false;
    if (out) *out = it->second;
    return true;
}

size_t PlatformGB28181::SessionCount() const
{
    std::shared_lock<std::shared_mutex> g(m_sessionMu);
    return m_sessions.size();
}

Error PlatformGB28181::Keepalive(const std::string &sess)
{
    // Exclusive although only one field changes: checkMediaSessionStatus reads that field under
    // the shared lock.
    std::unique_lock<std::shared_mutex> g(m_sessionMu);
    auto it = m_sessions.find(sess);
    if (it == m_sessions.end()) return Error::New("session not exist");
    it->second.keepaliveTime = now();
    log::Debugf("sess:%s recv media keepalive", sess.c_str());
    return Error();
}

// Finds and removes under one lock, so only one caller can take a given call. The table is keyed
// by session id, hence the scan over did and cid, which must both match.
bool PlatformGB28181::takeSessionByCall(int64_t did, int64_t cid, MediaSession *out)
{
    std::unique_lock<std::shared_mutex> g(m_sessionMu);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        if (it->second.did == did && it->second.cid == cid) {
            if (out) *out = it->second;
            // The erase invalidates the iterator, so the copy is made before it and the function
            // returns right after.
            m_sessions.erase(it);
            return true;
        }
    return false;
}

// Closes the sessions whose last keepalive is too old and returns their ids. The comparison is
// strict: with a timeout of 60, a session 60 old stays and one 61 old goes.
std::vector<std::string> PlatformGB28181::checkMediaSessionStatus(int64_t task, int64_t now)
{
    // Expired sessions are copied out first because closeMedia ends in stopSession, which takes
    // m_sessionMu exclusively. Calling it under the shared lock would deadlock, and its erase
    // would break the loop over the map.
    std::vector<MediaSession> expired;
    size_t total = 0;
    {
        std::shared_lock<std::shared_mutex> g(m_sessionMu);
        total = m_sessions.size();
        for (auto &kv : m_sessions)
            if (now - kv.second.keepaliveTime > m_env->mediaSessionTimeout) expired.push_back(kv.second);
    }
    const std::string id = ID();
    log::Debugf("%s %s statistics[media] online[%zu] offline[%zu]", "[mediaSessionManager]checkMediaSessionStatus",
                id.c_str(), total, expired.size());
    std::vector<std::string> out;
    for (auto &s : expired) {
        log::Warnf("%lld platform:%s sess:%s mode:%s timeout delete", sll(task), id.c_str(), s.sessID.c_str(),
                   svc::PlayModeText(s.playMode));
        Error e = closeMedia(task, s);
        if (e.failed()) log::Errorf("sess:%s closeMedia failed:%s", s.sessID.c_str(), e.c_str());
        // The id is reported even when closing failed, so the returned list means "timed out", not
        // "closed without error".
        out.push_back(s.sessID);
    }
    return out;
}

// Picks the stop call by play mode: live and talk go to RealtimeStop, any other mode to
// PlaybackStop. Both end in stopSession and differ only in their error and log texts. An error
// here means the session was no longer in the table, since a failed BYE is logged but not
// returned.
Error PlatformGB28181::closeMedia(int64_t task, const MediaSession &s)
{
    const std::string id = ID();
    log::Infof("%lld %s sess: %s close", sll(task), id.c_str(), s.sessID.c_str());
    const bool live = s.playMode == svc::PlayMode::live || s.playMode == svc::PlayMode::talk;
    Error e = live ? RealtimeStop(s.sessID) : PlaybackStop(s.sessID);
    if (e.failed())
        log::Errorf(live ? "%lld %s sess: %s live stop failed: %s" : "%lld %s sess: %s playback stop failed: %s",
                    sll(task), id.c_str(), s.sessID.c_str(), e.c_str());
    return e;
}

// Ends the sessions held at the time of the call. It works on a copy for the same reason as the
// timeout check: each close erases from the table under the exclusive lock. Results are dropped
// because closeMedia logs its own failures.
void PlatformGB28181::DelMediaSessions(int64_t task)
{
    std::vector<MediaSession> all;
    {
        std::shared_lock<std::shared_mutex> g(m_sessionMu);
        for (auto &kv : m_sessions) all.push_back(kv.second);
    }
    log::Infof("%lld platform:%s del media sessions", sll(task), ID().c_str());
    for (auto &s : all) closeMedia(task, s);
}

// ---- record start times (filled by the record-list query) ----

void PlatformGB28181::updateRecordStartTime(const std::string &key, const std::string &start)
{
    std::lock_guard<std::mutex> g(m_recordStartMu);
    // fresh is true only for a new key. A known key gets its value replaced but keeps its place in
    // the order list, so each key stands there once and eviction goes by first insertion, not last
    // use.
    auto [it, fresh] = m_recordStart.insert_or_assign(key, start);
    (void)it;
    if (!fresh) return;
    m_recordStartOrder.push_back(key);
    // Bounded: one entry per (device, start) asked would grow for ever.
    while (m_recordStartOrder.size() > kMaxRecordStartTimes) {
        m_recordStart.erase(m_recordStartOrder.front());
        m_recordStartOrder.pop_front();
    }
}

// An empty string means "not known"; SetPlaybackAddr relies on that to decide whether to query the
// platform.
std::string PlatformGB28181::findRecordStartTime(const std::string &key) const
{
    std::lock_guard<std::mutex> g(m_recordStartMu);
    auto it = m_recordStart.find(key);
    return it == m_recordStart.end() ? std::string() : it->second;
}

// ---- live ----

Error PlatformGB28181::SetRealtimeAddr(driver::MediaSessParam &p)
{
    log::Infof("[live] device:%s sess:%s recv SetRealtimeAddr: %s:%lld", p.DeviceID.c_str(), p.SessID.c_str(),
               p.DUVAddr.IP.c_str(), sll(p.DUVAddr.Port));
    sip::Service *svc = BoundService();
    if (!svc) return Error::New("platform has no sip service");
    const sip::LocalSip local = Local();
    msg::SDP sdp;
    Error e = msg::MakeSsrc('0', local.Username, NextSN(), &sdp.Ssrc);
    if (e.failed()) return e;
    sdp.Origin.User = p.DeviceID;
    sdp.Uri = p.DeviceID;
    // Both address fields and the port come from p.DUVAddr, so the platform is told to send its
    // stream there and not to this process.
    sdp.Origin.Addr = p.DUVAddr.IP;
    sdp.Addr = p.DUVAddr.IP;
    sdp.Port = p.DUVAddr.Port;
    sdp.TransProto = StreamTransportMode();
    sdp.Session = "Play";
    // Sender's stream number, then the receiver's (in this order).
    const unsigned long long senderSN = NextSN() % 1000000000ull;
    // Each number is drawn in its own statement because C++ leaves the evaluation order of
    // function arguments open; two NextSN() calls inside the Sprintf could swap them. The modulo
    // keeps each within nine digits.
    const unsigned long long receiverSN = NextSN() % 1000000000ull;
    // Each stream number is one fixed digit plus nine padded ones. With 42 and 43 drawn, the
    // sender part ends in 0000000042 and the receiver part in 2000000043.
    const std::string subject =
        svc::Sprintf("%s:0%09llu,%s:2%09llu", p.DeviceID.c_str(), senderSN, local.Username.c_str(), receiverSN);
    const std::string offer = sdp.Marshal();
    sip::InviteResult r = svc->SendInviteRequest(local, NewEndpointSip(p.DeviceID), subject, offer, true);
    const std::string id = ID();
    // Both tests are needed: a request can complete without an error and still carry a refusal in
    // its status.
    if (r.err.failed() || r.status != 200) {
        log::Errorf("%s sess: %s %lld invite subject: %s body: %s resp: %s status: %lld failed: %s", id.c_str(),
                    p.SessID.c_str(), sll(r.did), subject.c_str(), oneLine(offer).c_str(), oneLine(r.body).c_str(),
                    sll(r.status), r.err.ok() ? "<nil>" : r.err.c_str());
        return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
    }
    log::Infof("sess:%s did:%lld invite req: %s <--||--> resp: %s success", p.SessID.c_str(), sll(r.did),
               oneLine(offer).c_str(), oneLine(r.body).c_str());
    // Kept aside because Unmarshal reads the answer into the same sdp object; it is the fallback
    // when that leaves no SSRC.
    const std::string offered = sdp.Ssrc;
    MediaSession s;
    s.sessID = p.SessID;
    s.platformID = id;
    s.deviceID = p.DeviceID;
    s.playMode = svc::PlayMode::live;
    s.did = r.did;
    s.cid = r.cid;
    // The session is added only after the answer parses, and only now are did and cid known. A
    // duplicate id or a full table therefore shows up after the platform has accepted the call,
    // which is why the failure branch must end it.
    e = sdp.Unmarshal(&r.body);
    if (e.failed()) {
        log::Errorf("%s sess: %s unmarsh %s failed %s", id.c_str(), p.SessID.c_str(), oneLine(r.body).c_str(), e.c_str());
    } else if (e = addSession(s); e.failed()) {
        log::Errorf("%s sess: %s add session failed %s", id.c_str(), p.SessID.c_str(), e.c_str());
    }
    if (e.failed()) {
        // The platform has answered 200: its call is acknowledged and ended
        // rather than left open.
        svc->SendCallTerminate(r.did, r.cid);
        return e;
    }
    // Taken after the answer was read into sdp. Only the exact text "UDP" gives "udp"; everything
    // else is reported as "tcp".
    p.StreamTransportMode = sdp.TransProto == "UDP" ? "udp" : "tcp";
    p.SSRC = sdp.Ssrc.empty() ? offered : sdp.Ssrc;
    p.Did = r.did;
    p.Cid = r.cid;
    p.PlayMode = "live";
    return Error();
}

// ---- playback and download ----

Error PlatformGB28181::SetPlaybackAddr(driver::MediaSessParam &p)
{
    const std::string id = ID();
    log::Infof("[vod] platform: %s device: %s sess: %s recv SetPlaybackAddr: %s-%s %s", id.c_str(), p.DeviceID.c_str(),
               p.SessID.c_str(), p.StartTime.c_str(), p.EndTime.c_str(), p.PlayMode.c_str());
    int64_t start = 0, end = 0;
    // Equal start and end are accepted; only a reversed range or an unreadable time is refused,
    // before anything is sent.
    if (!readTime14(p.StartTime, &start) || !readTime14(p.EndTime, &end) || end < start)
        return Error::New("invalid param");
    sip::Service *svc = BoundService();
    if (!svc) return Error::New("platform has no sip service");

    // Where the recordings of the range really begin: asked once per
    // (device, start), remembered.
    const std::string key = p.DeviceID + "_" + p.StartTime;
    std::string first = findRecordStartTime(key);
    if (first.empty()) {
        driver::RecordsList ignored;
        // Called for its side effect: the record-list query fills the start-time table read on the
        // next line. The list and any error are ignored, since an entry that is still missing just
        // leaves the requested start in place.
        GetRecordList(p.DeviceID, p.StartTime, p.EndTime, ignored);
        first = findRecordStartTime(key);
    }
    int64_t firstUnix = 0;
    // The start only moves forward and stays inside the range. For a request of 10:00 to 11:00, a
    // first recording at 10:20 moves it to 10:20, while 09:50 or 11:00 leaves it at 10:00. The
    // upper bound matters because the key has no end time, so a remembered value may come from a
    // query with a later end.
    if (!first.empty() && readTime14(first, &firstUnix) && firstUnix > start && firstUnix < end) start = firstUnix;

    const sip::LocalSip local = Local();
    msg::SDP sdp;
    Error e = msg::MakeSsrc('1', local.Username, NextSN(), &sdp.Ssrc);
    if (e.failed()) return e;
    sdp.Origin.User = p.DeviceID;
    sdp.Uri = p.DeviceID;
    sdp.Origin.Addr = p.DUVAddr.IP;
    sdp.Addr = p.DUVAddr.IP;
    sdp.Port = p.DUVAddr.Port;
    sdp.TransProto = StreamTransportMode();
    sdp.Session = "Playback";
    sdp.StartTime = start;
    sdp.EndTime = end;
    std::string offer;
    // The parsed mode is also stored in the session, where closeMedia later uses it to choose the
    // stop call.
    const svc::PlayMode mode = svc::ParsePlayMode(p.PlayMode);
    if (mode == svc::PlayMode::down) {
        sdp.Session = "Download";
        offer = sdp.MarshalDownload();
    } else {
        offer = sdp.Marshal();
    }
    // Only the SIP destination changes with the record source; the SDP and the subject name the
    // device in both cases.
    const std::string target = m_env->recordSource == "platform" ? id : p.DeviceID;
    // Sender's stream number, then the receiver's (in this order).
    const unsigned long long senderSN = NextSN() % 1000000000ull;
    const unsigned long long receiverSN = NextSN() % 1000000000ull;
    // Same layout as the live subject, but the sender's number starts with 1: a drawn 42 becomes
    // 1000000042.
    const std::string subject =
        svc::Sprintf("%s:1%09llu,%s:2%09llu", p.DeviceID.c_str(), senderSN, local.Username.c_str(), receiverSN);
    sip::InviteResult r = svc->SendInviteRequest(local, NewEndpointSip(target), subject, offer, true);
    if (r.err.failed() || r.status != 200) {
        log::Errorf("sess: %s invite subject: %s body: %s resp: %s status: %lld failed: %s", p.SessID.c_str(),
                    subject.c_str(), oneLine(offer).c_str(), oneLine(r.body).c_str(), sll(r.status),
                    r.err.ok() ? "<nil>" : r.err.c_str());
        return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
    }
    log::Infof("sess: %s did: [%lld] invite req: %s <--||--> resp: %s success", p.SessID.c_str(), sll(r.did),
               oneLine(offer).c_str(), oneLine(r.body).c_str());
    const std::string offered = sdp.Ssrc;
    const int64_t offeredStart = start;
    MediaSession s;
    s.sessID = p.SessID;
    s.platformID = id;
    s.deviceID = p.DeviceID;
    s.playMode = mode;
    s.did = r.did;
    s.cid = r.cid;
    // Cleared so that the offered start is not mistaken for one from the answer. If it is still 0
    // after parsing, offeredStart is used below.
    sdp.StartTime = 0;
    e = sdp.Unmarshal(&r.body);
    if (e.failed()) {
        log::Errorf("sess: %s unmarsh %s failed %s", p.SessID.c_str(), oneLine(r.body).c_str(), e.c_str());
    } else if (e = addSession(s); e.failed()) {
        log::Errorf("sess: %s add session failed %s", p.SessID.c_str(), e.c_str());
    }
    // Reached with the call already accepted but no table entry to stop it through later, so it
    // has to be ended here.
    if (e.failed()) {
        svc->SendCallTerminate(r.did, r.cid);
        return e;
    }
    p.StreamTransportMode = sdp.TransProto;
    p.SSRC = sdp.Ssrc.empty() ? offered : sdp.Ssrc;
    // The caller gets the start that applies, which can be later than the one it asked for. The
    // record-start key was built from the original value before this overwrite.
    p.StartTime = writeTime14(sdp.StartTime > 0 ? sdp.StartTime : offeredStart);
    p.Did = r.did;
    p.Cid = r.cid;
    return Error();
}

// Sends the ACK that completes the INVITE handshake begun by SetRealtimeAddr or SetPlaybackAddr,
// so one of them must have succeeded for this session. A failed ACK is returned, but the session
// stays in the table until it is stopped, ended by a BYE or timed out.
Error PlatformGB28181::PlayStart(const std::string &sess)
{
    const std::string id = ID();
    log::Infof("%s sess: %s recv playStart", id.c_str(), sess.c_str());
    MediaSession s;
    if (!findSession(sess, &s)) return svc::Errorf("%s sess: %s not found", id.c_str(), sess.c_str());
    sip::Service *svc = BoundService();
    Error e = svc ? svc->SendAck(s.did) : Error::New("platform has no sip service");
    if (e.failed())
        log::Errorf("%s sess: %s send ack failed: %s did: %lld", id.c_str(), sess.c_str(), e.c_str(), sll(s.did));
    return e;
}

// Sends the BYE and drops the session. An unknown session is the only error returned. The playback
// flag affects nothing but the wording of messages.
Error PlatformGB28181::stopSession(const std::string &sess, bool playback)
{
    const std::string id = ID();
    const char *pre = playback ? "platform: " : "";
    MediaSession s;
    if (!findSession(sess, &s)) return svc::Errorf("%s%s sess: %s not found", pre, id.c_str(), sess.c_str());
    sip::Service *svc = BoundService();
    Error e = svc ? svc->SendCallTerminate(s.did, s.cid) : Error::New("platform has no sip service");
    if (e.failed())
        log::Errorf("%s%s sess: %s send bye failed: %s did: %lld cid: %lld", pre, id.c_str(), sess.c_str(), e.c_str(),
                    sll(s.did), sll(s.cid));
    // The entry goes even if the BYE failed, so a platform that cannot be reached does not hold a
    // place in the table. The lock is taken only after the SIP call, and erasing an id that
    // another thread has removed meanwhile does nothing.
    std::unique_lock<std::shared_mutex> g(m_sessionMu);
    m_sessions.erase(sess);
    return Error();
}

Error PlatformGB28181::RealtimeStop(const std::string &sess) { return stopSession(sess, false); }

Error PlatformGB28181::PlaybackStop(const std::string &sess) { return stopSession(sess, true); }

// Shared by pause, skip and speed: looks up the dialog, sends the MANSRTSP body in an INFO and
// accepts only status 200. The what argument serves the log lines alone. The session is left as it
// was on failure, so the caller can try again.
Error PlatformGB28181::playbackControl(const std::string &sess, const char *what, const std::string &body)
{
    const std::string id = ID();
    MediaSession s;
    if (!findSession(sess, &s)) {
        log::Errorf("platform: %s sess: %s not found", id.c_str(), sess.c_str());
        return svc::Errorf("platform: %s sess: %s not found", id.c_str(), sess.c_str());
    }
    sip::Service *svc = BoundService();
    sip::SendBodyResult r;
    if (svc)
        r = svc->SendInfoRequest(s.did, body, true);
    else
        r.err = Error::New("platform has no sip service");
    if (r.err.failed() || r.status != 200) {
        log::Errorf("platform: %s sess: %s did: [%lld] send playback %s req: %s failed: %s status: %lld", id.c_str(),
                    sess.c_str(), sll(s.did), what, gb28181::mansrtsp::ForLog(body).c_str(),
                    r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
        return svc::Errorf("respond err:%s status:%lld", r.err.ok() ? "<nil>" : r.err.c_str(), sll(r.status));
    }
    log::Infof("platform: %s sess: %s did: [%lld] send playback %s req: %s status: 200", id.c_str(), sess.c_str(),
               sll(s.did), what, gb28181::mansrtsp::ForLog(body).c_str());
    return Error();
}

Error PlatformGB28181::PlaybackPause(const std::string &sess)
{
    return playbackControl(sess, "pause", gb28181::mansrtsp::PauseRequest(NextSN()));
}

Error PlatformGB28181::PlaybackSkip(const std::string &sess, int64_t offsetSeconds)
{
    // A position before the replay's start does not exist.
    if (offsetSeconds < 0) return Error::New("invalid param");
    // The cast relies on the check above: -1 would otherwise turn into 18446744073709551615
    // seconds.
    return playbackControl(sess, "skip", gb28181::mansrtsp::SkipRequest(NextSN(), static_cast<uint64_t>(offsetSeconds)));
}

Error PlatformGB28181::PlaybackSpeed(const std::string &sess, const std::string &speed)
{
    return playbackControl(sess, "speed", gb28181::mansrtsp::ScaleRequest(NextSN(), speed == "100" ? "2" : speed));
}

// Needs no media session: the command is addressed to the device itself through sendDirect, with a
// task id drawn here to tie the log lines together.
Error PlatformGB28181::ReqIFrame(const std::string &dev)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid:%lld platform:%s device:%s recv ReqIFrame", sll(task), ID().c_str(), dev.c_str());
    return sendDirect(task, dev, gb28181::manscdp::EncodeIFrameCmdReq(NextSN(), dev));
}

}  // namespace federator::gb

namespace federator::gb {

void PlatformGB28181Manager::handleInviteBye(int64_t task, const sip::IncomingRequestMsg &msg)
{
    // The SIP layer has answered the BYE and closed the dialog: the session
    // only leaves the table (a BYE of ours would be for a call that no
    // longer exists).
    std::vector<std::shared_ptr<PlatformGB28181>> all;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        for (auto &kv : m_platforms) all.push_back(kv.second);
    }
    for (auto &p : all) {
        MediaSession s;
        // The BYE is matched by did and cid alone, and the search stops at the first platform that
        // holds the call.
        if (p->takeSessionByCall(msg.Did, msg.Cid, &s)) {
            log::Infof("%lld sess:%s recv bye", sll(task), s.sessID.c_str());
            return;
        }
    }
    // Logged as information, not as an error: the session may already have left the table through
    // a local stop or the keepalive timeout.
    log::Infof("%lld bye cid:%lld did:%lld not find", sll(task), sll(msg.Cid), sll(msg.Did));
}

}  // namespace federator::gb
