/*
 * Plays a recording over RTSP and sends its frames on at the viewer's speed. HandleStream rebuilds
 * each frame's position in the recording, packs it and queues it in the pacer, which releases it
 * against the wall clock; fast mode skips the wait. Speed and seek commands go through the
 * playback control, which reaches the library through Device and comes back through hooks to
 * restart pacing and time stamps. When the queue grows too long the source pauses the device
 * itself, and HandleRtspLoopTask drains the queue and resumes. Positions count from the playback
 * start time, so a valid range has to be in place before frames arrive.
 */
#include "media_source/rtsp_playback_source.h"

#include <sys/time.h>

#include "base/tolm_log.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"

namespace Brakmont {

namespace {

uint64_t wall_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

}  // namespace

// ------------------------------------------------------------ PlaybackPacer

PlaybackPacer::PlaybackPacer(uint64_t (*wallClock)()) : m_clock(wallClock), m_wallBase(now()) {}

uint64_t PlaybackPacer::now() const { return m_clock ? m_clock() : wall_ms(); }

// A base of 0 means that no run has begun; the next video frame to reach the timing test sets it.
// Queued frames are kept.
void PlaybackPacer::Restart()
{
    m_base = 0;
    m_last = 0;
    m_wallBase = now();
}

// Empties the queue in order without regard to time or speed and leaves the pacing values as they
// are.
void PlaybackPacer::Flush(const Send &send)
{
    while (!m_queue.empty()) {
        StreamFramePtr f = m_queue.front();
        m_queue.pop_front();
        send(f);
    }
}

// Sends from the front until a frame is not yet due. A frame is due when its distance from m_base
// is less than the wall time since m_wallBase times s: with a base of 10000 at 2x, the frame at
// 10400 leaves once more than 200 ms have passed.
void PlaybackPacer::Check(float s, bool audioPasses, const Send &send)
{
    while (!m_queue.empty()) {
        // Speed 0 is a pause: nothing leaves, audio included. The speed is a float, hence the
        // small band around zero.
        if (s > -0.00001f && s < 0.00001f) return;
        const StreamFramePtr f = m_queue.front();
        const uint64_t t = f->timestamp();
        const uint64_t wall = now();
        // Audio has no timing of its own: it leaves as soon as it reaches the front, so it follows
        // the video frame queued before it. When audio does not pass it is discarded, so that it
        // cannot block the video behind it.
        if (f->frameType() == FRAME_TYPE_A) {
            m_queue.pop_front();
            if (audioPasses) send(f);
            m_lastSend = wall;
            continue;
        }
        if (f->frameType() != FRAME_TYPE_I && s > 3.0f) {
            // Above 3x only key frames are shown.
            m_queue.pop_front();
            m_lastSend = wall;
            continue;
        }
        // The first video frame of a run has distance 0 and goes out as soon as the clock has
        // moved past m_wallBase.
        if (m_base == 0) m_base = m_last = t;
        // From 4x on only key frames are left here, so neighbours up to 2500 ms apart still belong
        // to one run; below that the limit is 200 ms. The threshold sits just under 4 to allow for
        // float rounding.
        const uint64_t jump = s >= 3.99999f ? 2500 : 200;
        const float elapsed = (float)(wall - m_wallBase) * s;
        // Equal time stamps stay in the run; only a smaller one or a step beyond the limit counts
        // as a jump.
        if (t >= m_last && t <= m_last + jump) {
            if (!((float)(t - m_base) < elapsed)) return;
            m_queue.pop_front();
            send(f);
            m_last = t;
            m_lastSend = wall;
            continue;
        }
        // A jump beyond the continuity limit, or any step backwards: it goes
        // out a small gap after the previous frame, or once nothing has gone
        // out for 1250 ms, and starts a new run.
        const uint64_t gap = s > 3.9999f ? 2500 : 80;
        // With m_last 5000 ms after m_base at 1x, the frame leaves once more than 5080 ms have
        // elapsed, or after 1250 ms of silence if that comes first. The size of the jump itself is
        // never waited out.
        if (!(elapsed > (float)(m_last - m_base + gap) || wall > m_lastSend + 1250)) return;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, qorv::LogLimiter::kDefaultIntervalMs,
                         "timestamp discontinue, frame->m_pts:%lu, m_lastSendFrameTimestamp:%lu, speed:%.6f", t, m_last,
                         s);
        m_queue.pop_front();
        send(f);
        // Wall time and position are both set to this frame, so the following frames are timed
        // from it and not from the run before the jump.
        m_wallBase = wall;
        m_lastSend = wall;
        m_base = m_last = t;
    }
}

// ------------------------------------------------------------ RtspSourceVod

bool RtspSourceVod::Device::Open() { return src.Handle() != nullptr; }
// Handle() holds the source's lock only while it reads the pointer, so the library call itself
// runs without it.
int RtspSourceVod::Device::Speed(const std::string &speed) { return RTSP_Speed(src.Handle(), speed.c_str()); }
int RtspSourceVod::Device::Pause() { return RTSP_Pause(src.Handle()); }
int RtspSourceVod::Device::SkipByDateTime(const std::string &clock)
{
    return RTSP_SkipByDateTime(src.Handle(), clock.c_str());
}

// The hooks capture this source, so they are valid only as long as it lives. The control is given
// m_device by reference, which is why m_device is built before it.
RtspSourceVod::RtspSourceVod(int logId, SourceFeed &stream, int accessType)
    : RtspSource(logId, stream, accessType),
      m_device(*this),
      m_control("", m_device,
                PlaybackControl::Hooks{
                    [this] { m_pacer.Restart(); },
                    [this](const std::string &start) {
                        // After a new start position audio and dependent frames wait for a key
                        // frame again, and time stamps count from the new start text.
                        m_videoStarted = false;
                        m_timestamps.ResetBases();
                        SetStartText(start);
                    },
                    [this](int command, int result) {
                        // The viewer learns of the refusal in the answer slot of its command.
                        m_stream.OnEventFromSource(command == RTSP_CMD_SEEK_CLOCK
                                                       ? TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES
                                                       : TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED_RES,
                                                   result);
                    }})
{
}

RtspSourceVod::~RtspSourceVod()
{
    CloseRtspHandle();
    m_pacer.Clear();
    TOLM_LOG_INFO(m_logId, "%sRtspSourceVod destructor ended", m_logPrefix.c_str());
}

void *RtspSourceVod::Handle()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_handle;
}

void RtspSourceVod::SetStartText(const std::string &text)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_startTime = text;
}

// Called for each frame, so the texts are parsed only when one differs from the pair parsed last.
// A seek just replaces the start text, and the next call picks it up. False means that one of the
// two is no date-time.
bool RtspSourceVod::CurrentRange(PlaybackTimestamps::Range *range)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_startTime != m_rangeStartText || m_endTime != m_rangeEndText) {
            m_rangeStartText = m_startTime;
            m_rangeEndText = m_endTime;
            int64_t s = 0, e = 0;
            m_rangeOk = playback_date_seconds(m_rangeStartText, &s) && playback_date_seconds(m_rangeEndText, &e);
            m_range.startMs = s * 1000;
            m_range.endMs = e * 1000;
        }
    }
    *range = m_range;
    return m_rangeOk;
}

int RtspSourceVod::Start(const SessionInfo &info)
{
    m_sessionInfo = info;
    m_logPrefix = "[" + std::to_string(m_logId) + "][" + m_sourceName + "] devid:" + info.deviceId +
                  ", chl:" + std::to_string(info.channelId) + ", st:" + std::to_string(info.streamType) +
                  ", mode:" + info.playMode + ", ";
    m_control.SetLogPrefix(m_logPrefix);
    m_timestamps.SetLogPrefix(m_logPrefix);
    SetTrace(&TolmTraceInfo::inner_set_addr_req_time, local_time_17());
    // Left unset on purpose of the order below: the comparison of e with s is reached only when
    // both texts were parsed. An end equal to the start is refused too.
    int64_t s, e;
    if (!playback_date_seconds(info.startTime, &s) || !playback_date_seconds(info.endTime, &e) || e <= s) {
        // A range that is no date-time would count every frame from a
        // negative second.
        TOLM_LOG_ERROR(m_logId, "%splayback range refused, startTime:%s, endTime:%s", m_logPrefix.c_str(),
                       info.startTime.c_str(), info.endTime.c_str());
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
        return -1;
    }
    {
        // Stored before the request goes out, because the handler of the answer checks these texts
        // on another thread.
        std::lock_guard<std::mutex> g(m_mutex);
        m_startTime = info.startTime;
        m_endTime = info.endTime;
    }
    TOLM_LOG_INFO(m_logId, "%sstartTime:%s, endTime:%s", m_logPrefix.c_str(), info.startTime.c_str(),
                  info.endTime.c_str());
    if (SendMessageToPASS(0, "get_rtsp_addr", CmdBody("get_rtsp_addr", true, true), true, 5) < 0) {
        TOLM_LOG_ERROR(m_logId, "%sSend get_rtsp_addr to UNITDESK failed", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
        return -1;
    }
    m_startMs.store(Now());
    return 0;
}

void RtspSourceVod::HandleHttpResponse(unsigned int, const Kirnet::HttpResponsePtr &resp, const std::string &method)
{
    const int status = resp ? resp->statusCode : 0;
    if (status != 200) {
        TOLM_LOG_ERROR(m_logId, "%s%s resp error. status:%d", m_logPrefix.c_str(), method.c_str(), status);
        if (method == "get_rtsp_addr") {
            Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1);
            m_state.store(SOURCE_STATE_ENDED);
        }
        return;
    }
    if (method == "keep_alive") {
        HandleKeepAliveHttpResponse(resp->body);
        return;
    }
    if (method != "get_rtsp_addr") return;
    SetTrace(&TolmTraceInfo::inner_set_addr_resp_time, local_time_17());
    bool ok = GetRTSPURL(resp) == 0;
    if (ok) {
        // The answer may name its own range: it must be one too.
        std::lock_guard<std::mutex> g(m_mutex);
        int64_t s, e;
        ok = playback_date_seconds(m_startTime, &s) && playback_date_seconds(m_endTime, &e) && e > s;
        if (!ok)
            TOLM_LOG_ERROR(m_logId, "%splayback range of the answer refused, startTime:%s, endTime:%s",
                           m_logPrefix.c_str(), m_startTime.c_str(), m_endTime.c_str());
    }
    // Covers both an answer without a usable address and a refused range. The report is made after
    // the lock's block has ended, so the stream is not called with the lock held.
    if (!ok) {
        Report(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 2);
        m_state.store(SOURCE_STATE_ENDED);
    }
}

int RtspSourceVod::PushCmdPlaySpeed(const std::string &speed, int) { return m_control.PushCmdPlaySpeed(speed); }

int RtspSourceVod::PushCmdPlayStartTime(uint64_t seekTime, uint64_t startDateTime)
{
    return m_control.PushCmdPlayStartTime(seekTime, startDateTime);
}

// Two causes count as paused: the device was paused by command, or the queue went over its limit
// and has not drained yet. The result is kept in an atomic so that IsPaused needs no lock, which
// means this must run after either cause changes.
void RtspSourceVod::UpdatePaused() { m_paused.store(m_control.DevicePaused() || m_bufferFull != 0); }

bool RtspSourceVod::IsPaused() { return m_paused.load(); }

void RtspSourceVod::HandleRtspEvent(int event)
{
    switch (event) {
    case RTSP_EVENT_CONNECTED:
        m_connectedMs.store(Now());
        SetTrace(&TolmTraceInfo::inner_pull_conn_create_time, local_time_17());
        TOLM_LOG_INFO(m_logId, "%s[vod]From gotURL to connected %lums", m_logPrefix.c_str(),
                      (m_connectedMs.load() - m_gotUrlMs.load()));
        m_stream.OnCmdDeviceReadyFromSource();
        break;
    case RTSP_EVENT_CLOSED:
    case 3:
        // A close that follows the end of the recording is expected, so it is not reported as an
        // abort.
        if (m_recordingOver.load()) {
            TOLM_LOG_INFO(m_logId, "%s[vod]RTSP closed after the end of the recording", m_logPrefix.c_str());
            break;
        }
        TOLM_LOG_WARN(m_logId, "%s[vod]RTSP disconnected", m_logPrefix.c_str());
        Report(TRANSPORT_EVENT_DEVICE_ABORT, 0);
        m_state.store(SOURCE_STATE_ENDED);
        break;
    case RTSP_EVENT_PLAYING:
        m_control.SetPlaying();
        break;
    case RTSP_EVENT_END_OF_STREAM: {
        TOLM_LOG_INFO(m_logId, "%s[vod]End of stream", m_logPrefix.c_str());
        if (!play_mode_is_recording(m_sessionInfo.mode)) break;
        // Tests and sets in one step, so only the first announcement flushes the queue and reports
        // the end.
        if (m_recordingOver.exchange(true)) break;  // announced twice (PLAY_NOTIFY and BYE)
        // Comes before the flush, which hands over the whole remaining queue at once and would
        // otherwise meet a stream still free to drop frames.
        m_stream.OnCmdNoDropFramesFromSource();
        TOLM_LOG_INFO(m_logId, "%s[vod]notify media session don't drop frames", m_logPrefix.c_str());
        m_pacer.Flush([this](const StreamFramePtr &f) { SendFrame(f); });
        PlaybackTimestamps::Range r;
        CurrentRange(&r);
        m_stream.OnCmdPlayOverFromSource((int)(r.endMs - r.startMs));
        // Set after the flush and the play-over message; from here on HandleStream and
        // CheckSendQueue pass nothing on.
        m_state.store(SOURCE_STATE_ENDED);
        break;
    }
    default:
        break;
    }
}

void RtspSourceVod::HandleRtspCmdResp(int command, int result, void *data)
{
    m_control.HandleRtspCmdResp(command, result, data);
    UpdatePaused();
}

void RtspSourceVod::HandleStream(int frameType, const unsigned char *data, int len, uint64_t ts,
                                 const RtspMediaMetaData *meta)
{
    RtspSource::HandleStream(frameType, data, len, ts, meta);
    if (m_state.load() == SOURCE_STATE_ENDED) return;
    PlaybackTimestamps::Range range;
    if (!CurrentRange(&range)) return;  // refused before it could get here
    const bool fast = m_control.FastMode();
    uint64_t rebuilt;
    if (frameType == RTSP_FRAME_AUDIO) {
        // Audio waits for the first key frame, so sound does not start ahead of the picture.
        if (!m_videoStarted) return;
        if (m_control.SpeedInForce() != "1" && !fast) {
            // At other speeds audio is dropped, and its time stamps are reset so that it resumes
            // from the video position instead of where it stopped.
            m_timestamps.ResetAudio();
            return;
        }
        m_timestamps.Audio(ts, range);
        rebuilt = (uint64_t)range.startMs + m_timestamps.AudioOffset();
    } else if (frameType == RTSP_FRAME_VIDEO_KEY || frameType == RTSP_FRAME_VIDEO || frameType == 3) {
        bool identifying;
        {
            // Held only for this read: Video is given the same record next, and the mutex is not
            // recursive.
            std::lock_guard<std::mutex> g(m_control.Seek().lock);
            identifying = m_control.Seek().identifying;
        }
        // Frames queued before the seek took effect are of the old position.
        if (identifying) m_pacer.Clear();
        int64_t reanchor = 0;
        // A dropped frame returns before it can mark the video as started or reach the queue.
        if (m_timestamps.Video(frameType, ts, range, 0, m_control.Seek(), &reanchor) < 0) return;
        if (reanchor != 0) {
            // The device's own time becomes the new start, so the range is read again; the old
            // start would place this frame wrongly.
            SetStartText(local_date_14(reanchor));
            CurrentRange(&range);
        }
        if (frameType == RTSP_FRAME_VIDEO_KEY)
            m_videoStarted = true;
        else if (!m_videoStarted)
            return;
        rebuilt = (uint64_t)range.startMs + m_timestamps.VideoOffset();
    } else {
        return;
    }
    // At 4x the sequence key, P, P, key queues only the two key frames: the first P clears
    // m_videoStarted here, and the second already returns at the check above.
    if (!fast && m_control.PacingSpeed() > 2.0f && frameType != RTSP_FRAME_VIDEO_KEY) {
        // Above 2x only key frames enter the queue; what follows a key frame
        // waits for the next one.
        m_videoStarted = false;
        return;
    }
    // Frames queued before fast mode began go out first, which keeps the order.
    if (fast) m_pacer.Flush([this](const StreamFramePtr &f) { SendFrame(f); });
    StreamFramePtr f = PackTOLM(frameType, data, len, rebuilt);
    if (!f) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_logId, qorv::LogLimiter::kDefaultIntervalMs, "%stolm pack failed",
                         m_logPrefix.c_str());
        return;
    }
    if (fast) {
        SendFrame(f);
        return;
    }
    // m_bufferFull counts the frames that arrived while the queue stood over kPauseQueue. Up to
    // kDropCount they are still queued, since the device keeps sending until the pause takes hold;
    // beyond that they are dropped, which bounds the queue.
    if (m_bufferFull <= kDropCount) m_pacer.Push(f);
    CheckSendQueue();
    const size_t n = m_pacer.Size();
    if (n > kPauseQueue) {
        // The pause is asked for at the first overflow and again at counts 50 and 100, in case
        // frames keep coming, but not while InnerSetting() is true.
        if ((m_bufferFull == 0 || m_bufferFull == 50 || m_bufferFull == 100) && !m_control.InnerSetting()) {
            m_control.RequestInnerSpeed("0");
            TOLM_LOG_WARN(m_logId, "%sbuffer full, need pause!", m_logPrefix.c_str());
        }
        ++m_bufferFull;
    } else if (n <= kResumeQueue) {
        // Between the two limits the count stays as it is, so a queue hovering near the upper
        // limit does not switch the pause on and off.
        m_bufferFull = 0;
    }
    UpdatePaused();
}

void RtspSourceVod::CheckSendQueue()
{
    if (m_state.load() == SOURCE_STATE_ENDED) return;
    // Evaluated at sending time, so audio queued at normal speed is discarded by the pacer if the
    // speed has changed since.
    const bool audio = m_control.SpeedInForce() == "1" || m_control.FastMode();
    m_pacer.Check(m_control.PacingSpeed(), audio, [this](const StreamFramePtr &f) { SendFrame(f); });
}

void RtspSourceVod::SendFrame(const StreamFramePtr &frame)
{
    if (m_stream.OnFrameFromSource(frame) == 1) m_stream.SendTraceInfo(GenerateTraceInfo());
    if (frame->frameType() == FRAME_TYPE_A) return;
    const uint64_t now = Now();
    // At most one report per second of real time, driven by video frames only; at 4x two reports
    // lie about four seconds of the recording apart.
    if (now >= m_lastProgressMs + 1000) {
        m_lastProgressMs = now;
        TimingSendProgress(frame->timestamp());
    }
}

// The length is given in milliseconds but the position in seconds: with a start at second 1000, a
// frame at 1065400 ms gives position 65. After a seek both count from the new start.
void RtspSourceVod::TimingSendProgress(uint64_t t)
{
    PlaybackTimestamps::Range r;
    CurrentRange(&r);
    const std::string date = local_date_14((int64_t)(t / 1000));
    // std::stoull throws on an empty text, so a date that could not be formed is sent as 0.
    const uint64_t dateTime = date.empty() ? 0 : std::stoull(date);
    m_stream.OnCmdPlayProgressFromSource((int)(r.endMs - r.startMs), (int)((int64_t)(t / 1000) - r.startMs / 1000),
                                         dateTime);
    TOLM_LOG_DEBUG(m_logId, "%s[vod][control]playback time:%lu, time_date:%lu, m_vodStartTime:%s, m_vodEndTime:%s",
                   m_logPrefix.c_str(), t, dateTime, m_rangeStartText.c_str(), m_rangeEndText.c_str());
}

void RtspSourceVod::HandleRtspLoopTask()
{
    m_control.ProccessSpeed();
    m_control.ProccessStartTime();
    // A paused device sends no frames, so HandleStream no longer empties the queue and this task
    // has to. The resume waits until the queue is down to kResumeQueue, which leaves room for the
    // frames that follow.
    if (m_control.DeviceSpeed() == "0" && m_control.SpeedInForce() != "0") {
        // The source paused the device, not the viewer: drain, then resume
        // at the viewer's speed.
        CheckSendQueue();
        if (m_pacer.Size() <= kResumeQueue && !m_control.InnerSetting())
            m_control.RequestInnerSpeed(m_control.ClientSpeed());
    }
    // m_bufferFull is not cleared in this task but by a later frame in HandleStream, so a pause
    // for a full queue shows until frames arrive again.
    UpdatePaused();
}

void RtspSourceVod::NotifyStop()
{
    if (SendMessageToPASS(0, "playback_stop", CmdBody("playback_stop", false, true), false, 5) < 0)
        TOLM_LOG_ERROR(m_logId, "%sSend playback_stop to UNITDESK failed", m_logPrefix.c_str());
}

std::shared_ptr<MediaSource> make_rtsp_playback_source(int logId, const SessionInfo &info, SourceFeed &stream)
{
    return std::make_shared<RtspSourceVod>(logId, stream, info.accessType);
}

}  // namespace Brakmont
