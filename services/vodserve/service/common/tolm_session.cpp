/*
 * Runs one playback on a connection. Incoming bytes become requests; the handshake checks the
 * token, opens the recording, answers and hands the session to a pacing thread, whose steps then
 * fetch frames, gather them in one buffer and send them when due. Requests run on the connection's
 * side and frames on the pacing side, so the state they share goes through atomics, locks and the
 * reader. A playback moves from Start to Playing to Closing, and no step goes on while a pool read
 * is filling the buffer. Stop only asks for the end; Join waits until the pacer has reported it.
 */
#include "service/common/tolm_session.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "service/bandwidth_collector/bandwidth_collector.h"
#include "service/common/work_pool.h"
#include "service/payload_reporter/payload_reporter.h"
#include "utils/crypto.h"
#include "utils/time_format.h"
#include "utils/vod_time.h"

namespace vodserve::common {

using svc::Error;
using namespace std::chrono;

namespace {

int64_t nowSec() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

constexpr uint32_t kAudio = 249, kIFrame = 250, kPFrame = 251;
// Frames one step sends at most before the other sessions of its pacing
// thread get their turn (a download sends as fast as the socket takes).
constexpr int kFramesPerStep = 64;
// How soon a session whose socket is full tries to write again.
constexpr int64_t kWriteRetryMs = 5;
// How long a session waiting for a read looks again without being woken
// (the read's end wakes it; this only bounds a lost wake).
constexpr int64_t kFetchWaitMs = 200;

}  // namespace

// Speeds are in thousandths of normal: "2" is 2000, "1/4" is 250 and "1/16" is 62.5 cut to 62.
// Backward texts all give kSpeedBackward, their rate coming from BackwardRateOfText. An unknown
// text gives -1, which the speed request ignores.
int64_t SpeedOfText(const std::string &t)
{
    static const std::pair<const char *, int64_t> table[] = {
        {"0", 0},       {"1", 1000},    {"2", 2000},    {"4", 4000},    {"8", 8000},   {"16", 16000},
        {"100", 10000}, {"1/2", 500},   {"1/4", 250},   {"1/8", 125},   {"1/16", 62},  {"-1", kSpeedBackward},
        {"-2", kSpeedBackward},         {"-4", kSpeedBackward},         {"-8", kSpeedBackward},
        {"-16", kSpeedBackward},        {"-1/2", kSpeedBackward},       {"-1/4", kSpeedBackward},
        {"-1/8", kSpeedBackward},       {"-1/16", kSpeedBackward},
    };
    for (const auto &[text, v] : table)
        if (t == text) return v;
    return -1;
}

// The rate is the speed of the text without its minus sign: "-4" gives 4000 and "-1/2" gives 500.
// Anything that is not a backward speed gives 0.
int64_t BackwardRateOfText(const std::string &t)
{
    if (t.size() < 2 || t[0] != '-' || SpeedOfText(t) != kSpeedBackward) return 0;
    return SpeedOfText(t.substr(1));
}

TolmSession::TolmSession(std::string protocolType, SessionOptions options, SessionCallbacks callbacks)
    : m_protocolType(std::move(protocolType)),
      m_opt(std::move(options)),
      m_cb(std::move(callbacks)),
      m_msgReader(tolm::TolmHandlers{
          [this](const tolm::TolmMessageHandshakeReq &r) { return handleHandshakeReq(r); },
          [this](const tolm::TolmMessageHeartbeatPing &r) {
              // The request is copied into the closure, because a deferred handler runs after this
              // call has returned. The handshake alone is not wrapped, as it is what starts the
              // deferring.
              return deferOrRun([this, r] { return handleHeartbeatPing(r); });
          },
          [this](const tolm::TolmMessageChangePlaySpeedReq &r) {
              return deferOrRun([this, r] { return handleChangePlaySpeedReq(r); });
          },
          [this](const tolm::TolmMessageSkipPosReq &r) {
              return deferOrRun([this, r] { return handleSkipPosReq(r); });
          },
          [this](const tolm::TolmMessageSkipTimeReq &r) {
              return deferOrRun([this, r] { return handleSkipTimeReq(r); });
          },
      })
{
}

TolmSession::~TolmSession()
{
    // The pacer holds a bare pointer to the session, so destruction waits for its last step. When
    // PaceFinished calls `finished`, m_done is already set, so destroying the session from there
    // does not block.
    Stop();
    Join();
}

void TolmSession::Stop()
{
    // Set before the wake, so that the step it brings on sees the stop.
    m_stopped.store(true);
    if (m_paced) m_pacer->Wake(this);
}

void TolmSession::Join()
{
    // A session that was never handed to a pacer has nobody to set m_done, and waiting would never
    // end.
    if (!m_paced) return;
    std::unique_lock<std::mutex> l(m_doneMu);
    m_doneCv.wait(l, [this] { return m_done; });
}

void TolmSession::PaceFinished()
{
    // Copied first: once `finished` has run, the session may be gone.
    std::function<void()> finished = m_cb.finished;
    {
        // Notified under the lock: a Join that sees the end may destroy
        // the session at once.
        std::lock_guard<std::mutex> l(m_doneMu);
        m_done = true;
        m_doneCv.notify_all();
    }
    if (finished) finished();
}

Error TolmSession::HandleClientRead(std::span<const uint8_t> data)
{
    Error err = m_msgReader.Read(data);
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", "[TolmSession]HandleClientRead", m_name.c_str(), err.c_str());
    return err;
}

// For messages sent from a pacing step: the frames gathered so far go first, which keeps the order
// on the wire. The handlers on the connection's side call send directly, since the batch belongs
// to the steps.
Error TolmSession::sendStep(std::span<const uint8_t> bytes)
{
    Error err = flushBatch();
    if (err.failed()) return err;
    return send(bytes);
}

Error TolmSession::flushBatch()
{
    if (m_batchEnd <= m_batchStart) return Error();
    Error err = send(std::span<const uint8_t>(m_mediaDataBuf.get() + m_batchStart, (size_t)(m_batchEnd - m_batchStart)));
    // Moved on even after a failure, so that the same range is never handed over twice.
    m_batchStart = m_batchEnd;
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", "[TolmSession]doSendOneFrame", m_name.c_str(), err.c_str());
    return err;
}

size_t TolmSession::fetchOffset()
{
    // Everything before is sent (or kept by the connection): start again at
    // the front, so that a session touches only the front of its buffer.
    if (m_batchStart == m_batchEnd) m_batchStart = m_batchEnd = 0;
    // Keeps room for the largest read behind the batch. No video frame is held when this runs, as
    // doSendFrames sends the held one before it fetches, so starting again at 0 overwrites nothing
    // still needed.
    if (m_batchEnd + kMediaDataBufSize > kFrameBatchBufSize) {
        (void)flushBatch();
        m_batchStart = m_batchEnd = 0;
    }
    return m_batchEnd;
}

// The step is over: what it made goes out, and the video frame held for
// its time moves to the front when it lies far back in the buffer.
Error TolmSession::endStep()
{
    // Must come before the move below, which writes over the front of the buffer where gathered
    // frames may lie.
    Error err = flushBatch();
    if (m_held) {
        if (m_heldOff > kFrameBatchRewind) {
            memmove(m_mediaDataBuf.get(), m_mediaDataBuf.get() + m_heldOff, (size_t)m_heldSize + 6);
            m_heldOff = 0;
        }
        // sendFetchedFrame only moves the end of the batch, so the start has to lie on the held
        // frame already.
        m_batchStart = m_batchEnd = m_heldOff;
    }
    return err;
}

Error TolmSession::send(std::span<const uint8_t> bytes)
{
    Error err = m_cb.sendData ? m_cb.sendData(bytes) : Error::New("no sender");
    // Counts only what the sender accepted; relaxed order is enough for a plain total.
    if (err.ok() && m_opt.bytesSent) m_opt.bytesSent->fetch_add(bytes.size(), std::memory_order_relaxed);
    return err;
}

// ---- handlers (the connection's turn on the control pool) ----

Error TolmSession::handleHandshakeReq(const tolm::TolmMessageHandshakeReq &req)
{
    static const char *kTag = "[TolmSession]handleHandshakeReq";
    {
        // One handshake for each session: a second is refused both while the first is being
        // checked and after it has succeeded.
        std::lock_guard<std::mutex> l(m_hsMu);
        if (m_handshaken || m_hsState != HsState::Idle) {
            Error err = Error::New("repeated handshake");
            svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
        // Marked before the job is posted, so that requests following in the same read are
        // deferred and do not run without a reader.
        if (m_cb.resume) m_hsState = HsState::Pending;
    }
    // These fields are set before the post because the pool job reads them in completeHandshake.
    m_clientPublicKey = req.PublicKey;
    m_playMode = svc::ParsePlayMode(req.Mode);
    m_streamName = req.StreamName;
    svc::log::Info(kTag, m_name, "received handshake request", "playmode", req.Mode, "streamname", req.StreamName);
    if (!m_cb.resume) return completeHandshake(req.Token);
    // Set before the post, since the job may finish, and clear it, before Post returns.
    m_hsUnderWay.store(true);
    HandshakePool().Post([this, token = req.Token] { finishAsyncHandshake(completeHandshake(token)); });
    return Error();
}

void TolmSession::finishAsyncHandshake(const Error &err)
{
    // The pool job and the connection's turn end in either order, and whichever ends last finishes
    // the handshake. If the turn ended first the state is Parked and this thread resumes the
    // connection; otherwise the result is left for HandOffTurn.
    std::unique_lock<std::mutex> l(m_hsMu);
    if (m_hsState != HsState::Parked) {
        // The turn that read the handshake is still running: it takes the
        // result when it ends (HandOffTurn).
        m_hsState = HsState::Finished;
        m_hsErr = err;
        return;
    }
    m_hsState = HsState::Idle;
    // An error from the turn that read the handshake goes before the handshake's own result.
    Error result = m_parkErr.failed() ? m_parkErr : err;
    // Released here because runDeferred takes the same mutex.
    l.unlock();
    if (result.ok()) result = runDeferred();
    m_hsUnderWay.store(false);
    m_cb.resume(result);
}

bool TolmSession::HandOffTurn(Error &turnErr)
{
    // Called when a turn ends. True means that the handshake is still being checked and the
    // connection has to wait for `resume`; false means that the turn is complete, with `turnErr`
    // carrying any failure of the handshake or of the deferred requests.
    std::unique_lock<std::mutex> l(m_hsMu);
    if (m_hsState == HsState::Pending) {
        m_hsState = HsState::Parked;
        m_parkErr = turnErr;
        return true;
    }
    if (m_hsState != HsState::Finished) return false;
    m_hsState = HsState::Idle;
    Error hs = m_hsErr;
    l.unlock();
    // After a failed turn the deferred requests are not run, and the turn's error stands.
    if (turnErr.ok()) turnErr = hs.failed() ? hs : runDeferred();
    m_hsUnderWay.store(false);
    return false;
}

Error TolmSession::deferOrRun(std::function<Error()> handle)
{
    // Enough for the heartbeats and requests of a player that does not wait
    // for the answer; more is not a player.
    constexpr size_t kMaxDeferred = 64;
    {
        std::lock_guard<std::mutex> l(m_hsMu);
        // Finished counts too: the answer is known, but the list is run only when the turn ends,
        // and a request run now would overtake those waiting in it.
        if (m_hsState == HsState::Pending || m_hsState == HsState::Finished) {
            if (m_deferred.size() >= kMaxDeferred) return Error::New("too many messages before the handshake answer");
            m_deferred.push_back(std::move(handle));
            return Error();
        }
    }
    return handle();
}

Error TolmSession::runDeferred()
{
    std::vector<std::function<Error()>> list;
    {
        std::lock_guard<std::mutex> l(m_hsMu);
        // Swapped out so that the handlers run without the lock. They run in order of arrival, and
        // the first failure drops the rest.
        list.swap(m_deferred);
    }
    for (auto &h : list) {
        Error err = h();
        if (err.failed()) return err;
    }
    return Error();
}

Error TolmSession::completeHandshake(const std::string &token)
{
    static const char *kTag = "[TolmSession]handleHandshakeReq";
    // A refused handshake is answered before the close, with a reason the
    // player can tell apart from the others.
    auto refuse = [&](const std::string &reason, const Error &why) {
        svc::log::Warnf("%s %s failed, %s, refused: %s", kTag, m_name.c_str(), why.c_str(), reason.c_str());
        (void)send(tolm::PackageMessage(tolm::kHandshakeResp, tolm::PackageHandshakeResp(-1, "", reason)));
        return Error::New(reason + ": " + why.text());
    };
    // Without a token check the handshake is refused, never let through.
    Error err = m_cb.parseToken ? m_cb.parseToken(m_streamName, token, m_claims) : Error::New("no token check");
    if (err.failed()) return refuse("token refused", err);
    svc::log::Info(kTag, m_name, "parse token success");
    const auto &ti = m_claims.info;
    // The claims alone decide what is opened; the stream name served only for the token check.
    recording_reader::ReaderParams rp{ti.DeviceID, ti.ChannelID, ti.StartTime, ti.EndTime, ti.RecordType,
                                      ti.FileName, m_opt.source, m_opt.storage};
    m_reader = std::make_unique<recording_reader::RecordingReader>(rp);
    recording_reader::InitFailure why = recording_reader::InitFailure::None;
    err = m_reader->Init(&why);
    if (err.failed()) {
        switch (why) {
        case recording_reader::InitFailure::Query: return refuse("recording service unavailable", err);
        case recording_reader::InitFailure::NoRecording: return refuse("no recording in the period", err);
        default: return refuse("recording unreadable", err);
        }
    }
    if (!m_reader->CurrentMediaPassword().empty() && m_clientPublicKey.empty()) {
        // The media password would travel in clear: the player is told why
        // it is refused instead.
        return refuse("encrypted recording, the handshake carries no public key of the player",
                      Error::New("no public key"));
    }
    if (!m_opt.keyPair) return Error::New("no service key pair");
    auto msg = tolm::PackageMessage(tolm::kHandshakeResp, tolm::PackageHandshakeResp(0, m_opt.keyPair->GetPublicKey()));
    err = send(msg);
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    // The answer is sent by now, so no frame can come before it. The flags are set before Add,
    // because from then on steps may run on another thread and Stop and Join must know that there
    // is a pacer.
    m_handshaken = true;
    m_pacer = m_opt.pacer ? m_opt.pacer : &DefaultPacer();
    m_paced = true;
    m_pacer->Add(this);
    return Error();
}

Error TolmSession::handleHeartbeatPing(const tolm::TolmMessageHeartbeatPing &req)
{
    // The packed answer is kept and rebuilt only when the timeout changes, so steady pings cost no
    // packing. The test for empty covers a first ping whose timeout equals the initial value.
    if (m_lastPong.empty() || req.Timeout != m_lastPingTimeout) {
        m_lastPong = tolm::PackageMessage(tolm::kHeartbeatPong, tolm::PackageHeartbeatPong(req.Timeout));
        m_lastPingTimeout = req.Timeout;
    }
    Error err = send(m_lastPong);
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", "[TolmSession]handleHeartbeatPing", m_name.c_str(), err.c_str());
    return err;
}

Error TolmSession::handleChangePlaySpeedReq(const tolm::TolmMessageChangePlaySpeedReq &req)
{
    if (!m_handshaken) return Error::New("speed request before the handshake");
    svc::log::Info("[TolmSession]handleChangePlaySpeedReq", m_name, req.Speed);
    int64_t v = SpeedOfText(req.Speed);
    // A pause leaves the stored speed alone, and a known speed other than "0" ends it. An unknown
    // text changes nothing and does not close the connection.
    if (v == 0) m_paused.store(true);
    else if (v > 0) updatePlaySpeed(v, BackwardRateOfText(req.Speed));
    return Error();
}

void TolmSession::updatePlaySpeed(int64_t speed, int64_t backwardRate)
{
    svc::log::Info("[TolmSession]updatePlaySpeed", m_name, "new speed", speed);
    int64_t old;
    {
        std::unique_lock<std::shared_mutex> l(m_speedLock);
        old = m_currentSpeed;
        m_currentSpeed = speed;
        // A missing rate counts as normal speed, so the backward wait always has a positive
        // divisor.
        if (speed == kSpeedBackward) m_backwardRate = backwardRate > 0 ? backwardRate : 1000;
    }
    // The reader is told only when the direction turns: from "2" to "4" it hears nothing, from "2"
    // to "-1" it is set backward, and from "-1" to "-4" only the rate changes.
    if (old == kSpeedBackward && speed != kSpeedBackward) m_reader->SetBackward(false);
    if (speed == kSpeedBackward && old != kSpeedBackward) m_reader->SetBackward(true);
    // Cleared last, so that the first pass after a pause already has the new speed and direction.
    m_paused.store(false);
}

int64_t TolmSession::getPlaySpeed() const
{
    std::shared_lock<std::shared_mutex> l(m_speedLock);
    return m_currentSpeed;
}

Error TolmSession::handleSkipTimeReq(const tolm::TolmMessageSkipTimeReq &req)
{
    static const char *kTag = "[TolmSession]handleSkipTimeReq";
    if (!m_handshaken) return Error::New("skip request before the handshake");
    svc::log::Info(kTag, m_name, req.StartTime, req.StartDate);
    std::string target;
    // A 17-character date is used to the second and its last three characters are dropped:
    // 20240102030405678 seeks to 03:04:05 on 2 January 2024. With any other length StartTime is
    // read instead, in milliseconds.
    if (req.StartDate.size() == 17) {
        if (!utils::Convert14DigitsToDateTime(req.StartDate.substr(0, 14), target)) {
            svc::log::Warn(kTag, m_name, "invalid start_date", req.StartDate);
            // A refused seek is answered too and the connection stays open. NoteSeek lets the
            // reader report it with a frame; without that the queued type would stay behind and be
            // used for a later seek.
            queueSeekAnswer(tolm::kSkipTimeRes);
            m_reader->NoteSeek();
            return Error();
        }
    } else {
        errno = 0;
        char *end = nullptr;
        long long ms = req.StartTime.empty() ? 0 : strtoll(req.StartTime.c_str(), &end, 10);
        // The test for empty comes before `*end`, which is still null in that case; "12ab" is
        // refused by the leftover text.
        if (req.StartTime.empty() || errno != 0 || *end != '\0') {
            svc::log::Warn(kTag, m_name, "invalid start_time", req.StartTime);
            queueSeekAnswer(tolm::kSkipTimeRes);
            m_reader->NoteSeek();
            return Error();
        }
        // 1700000000123 becomes 1700000000. A value sent in seconds by mistake, such as
        // 1700000000, becomes 1700000 and is refused as too early.
        int64_t secs = ms / 1000;
        if (secs < 946656000) {
            svc::log::Warn(kTag, m_name, "invalid time, earlier than 2000-01-01 00:00:00");
            queueSeekAnswer(tolm::kSkipTimeRes);
            m_reader->NoteSeek();
            return Error();
        }
        target = svc::utils::FormatLocalDateTime(static_cast<time_t>(secs));
    }
    // Queued before the reader is told: otherwise a pacing step could meet the seek first, find no
    // type and answer with kSkipPosRes.
    queueSeekAnswer(tolm::kSkipTimeRes);
    (void)m_reader->SkipToTime(target, true);
    svc::log::Info(kTag, m_name, target);
    // A seek that is carried out also ends a pause, while the refused ones above leave it
    // standing.
    m_paused.store(false);
    return Error();
}

Error TolmSession::handleSkipPosReq(const tolm::TolmMessageSkipPosReq &req)
{
    static const char *kTag = "[TolmSession]handleSkipPosReq";
    if (!m_handshaken) return Error::New("skip request before the handshake");
    svc::log::Info(kTag, m_name, req.StartPos);
    queueSeekAnswer(tolm::kSkipPosRes);
    // The cast folds both limits into one test: a negative position becomes a huge unsigned value.
    // 0 and 7200000 are both accepted.
    if ((uint64_t)req.StartPos > 7200000) {
        svc::log::Warn(kTag, m_name, req.StartPos, "invalid pos");
        m_reader->NoteSeek();
        return Error();
    }
    (void)m_reader->SkipToPos(req.StartPos);
    svc::log::Info(kTag, m_name, req.StartPos);
    m_paused.store(false);
    return Error();
}

Error TolmSession::handleMediaPassword(const std::string &text)
{
    static const char *kTag = "[TolmSession]handleMediaPassword";
    // Called for every frame, but a message goes out only when the password differs from the last
    // one.
    if (text == m_pwdVersion) return Error();
    m_pwdVersion = text;
    std::string body;
    // An empty password is announced as well, with an empty body, when the recording turns from
    // encrypted to clear.
    if (!text.empty()) {
        // The handshake looked only at the password current at that time; a later stretch of the
        // recording may be the first encrypted one.
        if (m_clientPublicKey.empty()) {
            Error err = Error::New("encrypted recording and no public key of the player");
            svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
        Error err = svc::utils::EncryptByThirdpartyPublicKey(m_clientPublicKey, text, body);
        if (err.failed()) {
            svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
    }
    // Frames under the old password are flushed first, and the frame that needs the new one is
    // added to the batch only after this message.
    Error err = sendStep(tolm::PackageMessage(tolm::kMediaPassword, body));
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    svc::log::Info(kTag, m_name, "mp size", text.size(), "ok");
    return Error();
}

Error TolmSession::doSendTolmEvent(int64_t event)
{
    // The event number serves both as the message type and as the content of the body.
    Error err = sendStep(tolm::PackageMessage(static_cast<uint16_t>(event), tolm::PackageEventNotify(event)));
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", "[TolmSession]doSendTolmEvent", m_name.c_str(), err.c_str());
    return err;
}

Error TolmSession::sendStreamStop()
{
    Error err = doSendTolmEvent(tolm::kEventStreamStop);
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", "[TolmSession]sendStreamStop", m_name.c_str(), err.c_str());
    else svc::log::Debug("[TolmSession]sendStreamStop", m_name, "success");
    return err;
}

// ---- sending (pacing steps) ----

bool TolmSession::outputPending()
{
    // Tells only whether bytes are still waiting. A failed flush is not reported here; PaceStep
    // flushes at the start of every step and acts on the error.
    bool pending = false;
    if (m_cb.flush) (void)m_cb.flush(pending);
    return pending;
}

int64_t TolmSession::PaceStep(int64_t now)
{
    // What the socket did not take goes first; nothing more is sent until
    // it has gone or the write deadline has passed.
    bool pending = false;
    Error err;
    if (m_cb.flush) err = m_cb.flush(pending);
    // A read on the pool writes into the frame buffer and uses the reader:
    // nothing goes on (not even the end) until it is over.
    if (fetchRunning()) return pending && err.ok() ? now + kWriteRetryMs : now + kFetchWaitMs;
    // The stop notice has been sent and the connection is left open for the close delay, so that
    // the player can receive it. A stop or a failed flush ends the wait early.
    if (m_phase == Phase::Closing) {
        if (m_stopped.load() || now >= m_closeAt || err.failed()) {
            if (m_cb.notifyStop) m_cb.notifyStop();
            return kPaceDone;
        }
        return pending ? std::min(m_closeAt, now + kWriteRetryMs) : m_closeAt;
    }
    // Unsent bytes hold the session back only while it is meant to go on; after a stop or an error
    // control falls through to the end.
    if (err.ok() && !m_stopped.load() && pending) return now + kWriteRetryMs;
    if (m_phase == Phase::Start && m_stopped.load()) {
        // Closed before the first step: nothing was counted or sent.
        if (m_cb.notifyStop) m_cb.notifyStop();
        return kPaceDone;
    }
    if (err.ok() && m_phase == Phase::Start) {
        err = startSendingFrame();
        if (err.ok()) m_phase = Phase::Playing;
    }
    int64_t next = now;
    // Ordinary ends, such as the last frame or the end of the period, arrive as errors too, so a
    // single path finishes the playback.
    if (err.ok()) err = doSendFrames(now, next);
    // Left out after an error: the stop notice goes through sendStep, which sends the gathered
    // frames before it.
    if (err.ok()) err = endStep();
    if (err.ok()) return next;
    if (!m_stopped.load())
        svc::log::Warnf("%s %s failed, %s", "[TolmSession]startSendingFrame", m_name.c_str(), err.c_str());
    finishSendingFrame(now);
    // finishSendingFrame enters Closing only when the session was not stopped; a stopped one gets
    // no notice and is done now.
    if (m_phase != Phase::Closing) {
        if (m_cb.notifyStop) m_cb.notifyStop();
        return kPaceDone;
    }
    return outputPending() ? now + kWriteRetryMs : m_closeAt;
}

Error TolmSession::startSendingFrame()
{
    static const char *kTag = "[TolmSession]startSendingFrame";
    const auto &ti = m_claims.info;
    svc::log::Info(kTag, m_name, ti.StartTime, ti.EndTime);
    // Not zeroed: only the pages the frames reach are ever touched.
    m_mediaDataBuf = std::make_unique_for_overwrite<uint8_t[]>(kFrameBatchBufSize);
    m_lastProgressSecond = nowSec();
    // Only playback by file name announces a duration; a period is already known to the player
    // from its request.
    if (!ti.FileName.empty()) {
        Error err = sendPlaybackDuration();
        if (err.failed()) return err;
    }
    int64_t ts = 0;
    (void)m_reader->GetFileStartFrameTimestamp(ts);
    // 0 stands for unknown, and the progress notices then report position 0.
    m_firstIFrameTimestamp = ts;
    if (m_opt.reportPayload) payload_reporter::GetPayloadReporter().IncreasePayload(1);
    if (m_opt.sessions) m_opt.sessions->fetch_add(1);
    // Remembers that the counters were raised, so that finishSendingFrame lowers them once, and
    // not at all when the start failed before this point.
    m_counted = true;
    errno = 0;
    char *end = nullptr;
    long long channel = ti.ChannelID.empty() ? 0 : strtoll(ti.ChannelID.c_str(), &end, 10);
    // A channel that is not a whole number ends the playback here; the counters already raised are
    // lowered by finishSendingFrame.
    if (ti.ChannelID.empty() || errno != 0 || *end != '\0') return svc::Errorf("invalid channeld, %s", ti.ChannelID.c_str());
    m_collector = std::make_shared<bandwidth_collector::BandwidthCollector>(m_name, ti.DeviceID, channel, ti.UserID);
    m_collector->SetTenantID(ti.TenantID);
    m_collector->SetProtocolType(m_protocolType);
    m_collector->SetStreamType(0);
    if (m_opt.reportBandwidth) m_collector->Start();
    // The closure holds a bare pointer, valid for as long as m_collector keeps the object.
    auto *c = m_collector.get();
    m_countBytes = [c](uint64_t n) { c->Add(n); };
    // A block the read-ahead brings in after a step found it still being
    // read: that step's session goes on at once.
    m_reader->SetOnReady([pacer = m_pacer, self = static_cast<PacedTask *>(this)] { pacer->Wake(self); });
    // The first progress notice follows in the next second.
    m_lastProgressSecond = nowSec();
    return Error();
}

// The playback is over: the counters go back, the player gets the
// stream-stop notice and the connection closes `closeDelay` later (at once
// when the connection is closing anyway).
void TolmSession::finishSendingFrame(int64_t now)
{
    svc::log::Info("[TolmSession]startSendingFrame", m_name, "play over", "I total", m_iFrames, "P total", m_pFrames,
                   "A total", m_aFrames);
    // Dropped before the collector is released, because it points into it.
    m_countBytes = nullptr;
    if (m_collector && m_opt.reportBandwidth) m_collector->Stop();
    m_collector.reset();
    if (m_counted) {
        if (m_opt.reportPayload) payload_reporter::GetPayloadReporter().DecreasePayload(1);
        if (m_opt.sessions) m_opt.sessions->fetch_sub(1);
        m_counted = false;
    }
    if (m_stopped.load()) return;
    (void)sendStreamStop();
    m_phase = Phase::Closing;
    m_closeAt = now + m_opt.closeDelay.count();
}

Error TolmSession::doSendFrames(int64_t now, int64_t &next)
{
    static const char *kTag = "[TolmSession]doSendOneFrame";
    // Sends in passes: a pass fixes its speed, sends audio as it comes and ends with one video
    // frame, which is held until due. m_held and m_inPass outlive the step, so a pass broken off
    // by a wait is taken up where it stopped. In a download every frame is due at once.
    const bool download = m_playMode == svc::PlayMode::down;
    // Once a frame went at its time, those due soon after go with it.
    int64_t ahead = 0;
    next = now;
    for (int frames = 0;; ++frames) {
        if (frames > 0) now = FramePacer::NowMs();
        if (frames >= kFramesPerStep) {
            next = now;
            return Error();
        }
        // A stopped session does not sit out the wait for its held frame.
        if (m_held && m_heldDue > now + ahead && !m_stopped.load()) {
            next = m_heldDue;
            return Error();
        }
        // A frame more than 100 ms late moves the schedule instead of being caught up. Due at 5000
        // and sent at 5150, it sets the clock to 5150, so a frame 40 ms later is due at 5190 and
        // not at 5040. Smaller delays are kept and made up by the following frames.
        if (m_held) {
            // The pass's video frame: its time has come.
            if (!download && now - m_timeToSendNextFrame > 100) m_timeToSendNextFrame = now;
            m_held = false;
            m_inPass = false;
            m_first = false;
            // Recorded for video only, so that the gaps timeToSendFrame measures are those between
            // pictures.
            m_lastFrameTimestamp = m_heldInfo.Timestamp;
            if (m_stopped.load()) return Error::New("stopped");
            Error err = sendFetchedFrame(m_heldOff, m_heldInfo, m_heldSize, m_heldDate, m_passSpeed);
            if (err.failed()) return err;
            // With sendAheadMs at 100 and the clock at 5000, frames due at 5040 and 5080 go along
            // and one due at 5120 waits. The schedule itself is not moved, so the average pace
            // stays right.
            if (!download) ahead = std::max<int64_t>(0, m_opt.sendAheadMs);
        }
        if (m_stopped.load()) return Error::New("stopped");
        if (!m_inPass) {
            // A pause takes hold between passes, so a video frame already held still goes out. A
            // paused session looks again every 100 ms.
            if (m_paused.load()) {
                next = now + 100;
                return Error();
            }
            m_inPass = true;
            std::shared_lock<std::shared_mutex> l(m_speedLock);
            // Copied once, so that a speed change in the middle of a pass cannot time a frame by
            // one speed and filter it by another.
            m_passSpeed = m_currentSpeed;
            m_passBackwardRate = m_backwardRate;
        }
        svc::tolm::ZuqFrameInfo info;
        int64_t size = 0;
        std::string date;
        bool none = false;
        if (outputPending()) {
            // The socket did not take all that went: no more until it has.
            next = now + kWriteRetryMs;
            return Error();
        }
        size_t off = 0;
        recording_reader::FrameResult fr;
        bool later = false;
        Error err = fetchFrame(off, fr, later);
        if (later) {
            next = now + kFetchWaitMs;
            return Error();
        }
        err = doGetFrame(off, fr, err, info, size, date, none);
        if (err.failed()) {
            svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
            return err;
        }
        if (none) {
            svc::log::Warnf("%s %s over", kTag, m_name.c_str());
            return Error::New("no more frame to send");
        }
        if (info.FrameType == kAudio) {
            // Audio goes at once, the pass goes on with the next frame.
            err = sendFetchedFrame(off, info, size, date, m_passSpeed);
            if (err.failed()) return err;
            continue;
        }
        // Only the description is copied; the bytes stay in the buffer at `off`, and endStep keeps
        // them until the frame is due.
        m_held = true;
        m_heldOff = off;
        m_heldInfo = info;
        m_heldSize = size;
        m_heldDate = std::move(date);
        m_heldDue = download ? now : timeToSendFrame(m_first, info, m_passSpeed, m_passBackwardRate, now);
        if (m_heldDue > now + ahead) {
            next = m_heldDue;
            return Error();
        }
    }
}

// Adds a fetched frame to the batch without writing it to the socket. The end of the period is
// reported as an error, which finishes the playback.
Error TolmSession::sendFetchedFrame(size_t off, const svc::tolm::ZuqFrameInfo &info, int64_t size,
                                    const std::string &date, int64_t speed)
{
    const bool audio = info.FrameType == kAudio;
    int64_t nowS = nowSec();
    // At most one progress notice goes out in each second of the clock, ahead of the frame it
    // describes.
    if (m_lastProgressSecond < nowS) {
        int64_t duration = 0, cur = 0;
        if (!m_claims.info.FileName.empty()) {
            duration = m_fileDuration;
            // With the first frame at 10000, a frame at 73000 reports 63000; an earlier frame
            // reports 0, never a negative position.
            if (m_firstIFrameTimestamp != 0) cur = std::max<int64_t>(0, (int64_t)info.Timestamp - m_firstIFrameTimestamp);
        }
        Error err = sendPlaybackProcessInfo(info.Timestamp, duration, cur, date);
        if (err.failed()) return err;
        m_lastProgressSecond = nowS;
    }
    // The dates are compared as text, which follows time as long as both have the fixed-width
    // "2006-01-02 15:04:05" form. A picture equal to the end is still sent, and audio is not
    // tested.
    if (!audio && !m_claims.info.EndTime.empty() && date > m_claims.info.EndTime) return Error::New("time is over");
    // Backward play ends at the period's start as forward play ends at its
    // end: the first picture outside is not sent.
    if (!audio && speed == kSpeedBackward && !m_claims.info.StartTime.empty() && date < m_claims.info.StartTime)
        return Error::New("time is over");
    // At these speeds P-frames are left out unless full frames are enabled. The end of the batch
    // does not move, so the next frame is written over the dropped one.
    bool drop = info.FrameType == kPFrame && !m_opt.enableFullFrameOnHighSpeed &&
                (speed == 4000 || speed == 8000 || speed == 16000);
    if (drop) return Error();
    // Frames due at one instant go out in one write, in their order; any
    // other message first sends what is gathered before it.
    tolm::PutHeader(m_mediaDataBuf.get() + off, tolm::kFrame, static_cast<uint32_t>(size));
    // A frame of 500 bytes at offset 1000 ends the batch at 1506, which is where the next header
    // begins.
    m_batchEnd = off + (size_t)size + 6;
    if (m_countBytes) m_countBytes((uint64_t)size + 6);
    if (info.FrameType == kIFrame) ++m_iFrames;
    else if (info.FrameType == kPFrame) ++m_pFrames;
    else if (audio) ++m_aFrames;
    return Error();
}

bool TolmSession::fetchRunning()
{
    // No m_fetch means no read. A finished one stays there until fetchFrame takes its result, so
    // done and absent both count as not running.
    if (!m_fetch) return false;
    std::lock_guard<std::mutex> l(m_fetch->mu);
    return !m_fetch->done;
}

Error TolmSession::fetchFrame(size_t &off, recording_reader::FrameResult &fr, bool &later)
{
    later = false;
    if (m_fetch) {
        // The read an earlier step started is over (PaceStep waits for it).
        std::shared_ptr<AsyncFetch> f = std::move(m_fetch);
        // The job wakes the session while it holds this lock, so having the lock here means that
        // the job is through with the session. `f` is declared first and therefore outlives the
        // guard on its mutex.
        std::lock_guard<std::mutex> l(f->mu);
        off = m_fetchOff;
        fr = std::move(f->result);
        return f->err;
    }
    off = fetchOffset();
    // Leaves the 6 header bytes free; they are written when the frame joins the batch.
    uint8_t *dst = m_mediaDataBuf.get() + off + 6;
    recording_reader::FetchState state = recording_reader::FetchState::Done;
    Error err = m_reader->TryGetFrame(dst, fr, state);
    if (err.failed() || state == recording_reader::FetchState::Done) return err;
    later = true;
    // Waiting: the read-ahead's end wakes the session (SetOnReady).
    if (state == recording_reader::FetchState::Waiting) return Error();
    // Blocked: the read runs on the pool; the frame lands where it would
    // have, and the step that takes it up goes on from there.
    auto f = std::make_shared<AsyncFetch>();
    m_fetch = f;
    m_fetchOff = off;
    // The job gets bare pointers. They stay valid because PaceStep neither goes on nor reports the
    // end while the read is running.
    recording_reader::RecordingReader *reader = m_reader.get();
    FramePacer *pacer = m_pacer;
    PacedTask *self = this;
    ReadPool().Post([f, reader, dst, pacer, self] {
        recording_reader::FrameResult r;
        Error e = reader->GetFrame(dst, r);
        // The wake goes under the lock: once a step has seen the read done,
        // this job touches nothing of the session any more.
        std::lock_guard<std::mutex> l(f->mu);
        f->result = std::move(r);
        f->err = e;
        f->done = true;
        pacer->Wake(self);
    });
    return Error();
}

void TolmSession::queueSeekAnswer(uint16_t type)
{
    std::lock_guard<std::mutex> l(m_seekAnswerLock);
    m_seekAnswers.push_back(type);
}

Error TolmSession::sendSeekAnswers(int seeks)
{
    // One answer for each seek the reader reports, oldest first, so the types match the requests
    // in order.
    for (int i = 0; i < seeks; ++i) {
        uint16_t type = tolm::kSkipPosRes;
        {
            std::lock_guard<std::mutex> l(m_seekAnswerLock);
            if (!m_seekAnswers.empty()) {
                type = m_seekAnswers.front();
                m_seekAnswers.pop_front();
            }
        }
        // Behind the frames gathered before it, ahead of this one.
        Error err = sendStep(tolm::PackageMessage(type, std::string()));
        if (err.failed()) {
            svc::log::Warnf("%s %s failed, %s", "[TolmSession]sendSeekAnswers", m_name.c_str(), err.c_str());
            return err;
        }
    }
    return Error();
}

Error TolmSession::doGetFrame(size_t off, const recording_reader::FrameResult &fr, Error err,
                              svc::tolm::ZuqFrameInfo &info, int64_t &size, std::string &date, bool &none)
{
    static const char *kTag = "[TolmSession]doGetFrame";
    none = false;
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    // A frame of size 0 is how the reader says that nothing is left.
    if (fr.size == 0) {
        none = true;
        return Error();
    }
    // Timestamps before and after a jump cannot be compared; 0 makes timeToSendFrame start afresh
    // from now.
    if (fr.skipped) m_lastFrameTimestamp = 0;
    // The order matters to the player: it learns of the seek, then of the password, and only then
    // gets the frame they apply to.
    err = sendSeekAnswers(fr.seeks);
    if (err.failed()) return err;
    err = handleMediaPassword(fr.mediaPassword);
    if (err.failed()) return err;
    std::span<const uint8_t> frame(m_mediaDataBuf.get() + off + 6, (size_t)fr.size);
    // Unpacked into a copy, so a broken frame does not disturb the encoding data kept from earlier
    // ones.
    svc::tolm::ZuqEncodeInfo enc = m_encode;
    // The length inside the frame must fit what was read: a FrameLen of 1000 needs fr.size to be
    // at least 1017.
    if (m_codec.UnpackFrame(frame, &info, &enc) < 0 || (int64_t)info.FrameLen + 17 > fr.size) {
        svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), "frame error");
        return Error::New("frame error");
    }
    m_encode = enc;
    if (info.FrameType == kIFrame) updateFrameInterval(m_encode, getPlaySpeed());
    size = fr.size;
    date = fr.date;
    return Error();
}

void TolmSession::updateFrameInterval(const svc::tolm::ZuqEncodeInfo &enc, int64_t speed)
{
    // Whole frames only: 30000/1001 counts as 29. A missing rate, or one below 1, is taken as 25.
    uint32_t fps = enc.VideoInfo.FrameRateDen ? enc.VideoInfo.FrameRateNum / enc.VideoInfo.FrameRateDen : 0;
    if (fps == 0) fps = 25;
    if (speed <= 0) speed = 1000;
    // In milliseconds: 25 frames at normal speed give 1000000 / (1000 * 25) = 40. timeToSendFrame
    // falls back on it when timestamps do not advance.
    m_frameInterval = 1000000 / (speed * (int64_t)fps);
}

int64_t TolmSession::timeToSendFrame(bool first, const svc::tolm::ZuqFrameInfo &info, int64_t speed,
                                     int64_t backwardRate, int64_t now)
{
    // The first picture, or the first after a jump, has nothing to be measured from: it is due now
    // and starts the schedule.
    if (first || m_lastFrameTimestamp == 0) {
        m_timeToSendNextFrame = now;
        return now;
    }
    if (speed == kSpeedBackward) {
        // Key frames newest first: the media time stepped back from one to
        // the next goes by at the asked rate, so the pictures' clock runs
        // backward at that speed.
        const int64_t gap = m_lastFrameTimestamp > info.Timestamp ? (int64_t)(m_lastFrameTimestamp - info.Timestamp) : 0;
        // A step back of 2000 ms at rate 4000 waits 500 ms, or kBackwardMaxWaitMs if that is less.
        // A timestamp that did not go back gives no wait.
        const int64_t wait = std::min(gap * 1000 / std::max<int64_t>(backwardRate, 1), kBackwardMaxWaitMs);
        m_timeToSendNextFrame += wait;
        return m_timeToSendNextFrame;
    }
    if (speed <= 0) speed = 1000;
    int64_t gap = info.Timestamp > m_lastFrameTimestamp ? (int64_t)(info.Timestamp - m_lastFrameTimestamp)
                                                         : m_frameInterval;
    // A gap of 40 ms waits 20 at speed 2000 and 160 at speed 250.
    int64_t wait = gap * 1000 / speed;
    if (wait > 1000) {
        svc::log::Debug("[TolmSession]waitToSendNextFrameByFrameTimestamp", m_name, info.FrameType, info.Timestamp,
                        m_lastFrameTimestamp, "frameInterval", wait, m_timeToSendNextFrame);
        // A hole in the recording is not played out at full length: at normal speed a gap of 10 s
        // passes in one.
        wait = 1000;
    }
    // Added to the previous due time and not to the clock, so small sending delays do not pile up.
    m_timeToSendNextFrame += wait;
    return m_timeToSendNextFrame;
}

Error TolmSession::sendPlaybackDuration()
{
    // Kept in m_fileDuration because the progress notices repeat it. A failure here ends the
    // playback before the first frame.
    Error err = m_reader->Locator().GetFileDuration(m_fileDuration);
    if (err.ok()) err = sendStep(tolm::PackageMessage(tolm::kPlaybackDuration, tolm::PackagePlaybackDuration(m_fileDuration)));
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", "[TolmSession]sendPlaybackDuration", m_name.c_str(), err.c_str());
        return err;
    }
    svc::log::Info("[TolmSession]sendPlaybackDuration", m_name, "file duration", m_fileDuration);
    return Error();
}

Error TolmSession::sendPlaybackProcessInfo(uint64_t frameTs, int64_t duration, int64_t curTime, const std::string &date)
{
    std::string body;
    Error err = tolm::PackagePlaybackProcessInfo(frameTs, duration, curTime, date, body);
    if (err.failed()) return err;
    err = sendStep(tolm::PackageMessage(tolm::kPlaybackProcessInfo, body));
    if (err.failed())
        svc::log::Warnf("%s %s failed, %s", "[TolmSession]sendPlaybackProcessInfo", m_name.c_str(), err.c_str());
    return err;
}

}  // namespace vodserve::common
