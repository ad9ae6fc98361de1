/*
 * Carries viewers' speed and seek requests to an RTSP playback device and applies its answers. The
 * push methods only store a request in a locked record and raise its flag; a later loop tick sends
 * it through ProccessSpeed or ProccessStartTime, and HandleRtspCmdResp takes the answer. Speeds
 * travel as texts, and an answer is matched to its record by comparing that text. Three speeds are
 * kept apart: the one a viewer asked for, the one in force for pacing and the one the device last
 * confirmed. They differ, for instance, while the source has paused the device.
 */
#include "media_source/playback_control.h"

#include <time.h>

#include <cstdio>

#include "base/tolm_log.h"
#include "media_session/bridge_types.h"
#include "rtsp_api.h"

namespace Brakmont {

namespace {

// One row serves both directions: text to number reads value, number to text compares with match.
// The two differ for "32", which gives 0 forward while 32.0 still gives back "32".
struct SpeedName {
    const char *text;
    float value;   // from the text
    double match;  // a value strictly within 1e-5 of this gives the text
};

// "32" and "64" are known texts the device side does not play (value 0).
const SpeedName kSpeeds[] = {
    {"0", 0.0f, 0.0},        {"1/16", 0.0625f, 0.0625}, {"1/8", 0.125f, 0.125}, {"1/4", 0.25f, 0.25},
    {"1/2", 0.5f, 0.5},      {"1", 1.0f, 1.0},          {"2", 2.0f, 2.0},       {"4", 4.0f, 4.0},
    {"8", 8.0f, 8.0},        {"16", 16.0f, 16.0},       {"32", 0.0f, 32.0},     {"64", 0.0f, 64.0},
};

}  // namespace

// Texts are compared exactly. An unknown text ends at 0, the same result as "0", so the number
// alone does not tell the two apart.
float ConverSpeed(const std::string &speed)
{
    // Has no row in the table and therefore no way back: 100.0f given to the other overload
    // matches nothing and yields "1".
    if (speed == "100") return 100.0f;
    for (const SpeedName &s : kSpeeds)
        if (speed == s.text) return s.value;
    return 0.0f;
}

std::string ConverSpeed(float value)
{
    const double v = value;
    for (const SpeedName &s : kSpeeds)
        if (v > s.match - 0.00001 && v < s.match + 0.00001) return s.text;
    return "1";
}

PlaybackControl::PlaybackControl(std::string logPrefix, PlaybackDevice &device, Hooks hooks,
                                 uint64_t (*steadyClock)())
    : m_logPrefix(std::move(logPrefix)), m_device(device), m_hooks(std::move(hooks)), m_clock(steadyClock)
{
}

uint64_t PlaybackControl::steady() const { return m_clock ? m_clock() : steady_ms(); }

int PlaybackControl::PushCmdPlaySpeed(const std::string &speed)
{
    if (!m_device.Open()) return -1;
    {
        std::lock_guard<std::mutex> g(m_client.lock);
        // Tested before the changed flag, so repeating the speed already requested returns 0 even
        // while its answer is awaited; a different speed gets -2 at that moment.
        if (speed == m_client.speed) return 0;
        if (m_client.changed) {
            TOLM_LOG_WARN(0, "%s[vod][speed]RTSP speed is setting, please wait for a while. Speed:%s will be ignored!",
                          m_logPrefix.c_str(), speed.c_str());
            return -2;
        }
        if (speed == "100") {
            // Fast mode: every frame goes out at once, for good.
            m_fastMode.store(true);
            // The device itself is asked for 4. As the record then holds "4", a second "100" does
            // not count as unchanged and raises the flag again.
            m_client.speed = "4";
        } else {
            m_client.speed = speed;
        }
        m_client.changed = true;
    }
    TOLM_LOG_INFO(0, "%s[vod][speed]set speed:%s", m_logPrefix.c_str(), speed.c_str());
    return 0;
}

int PlaybackControl::PushCmdPlayStartTime(uint64_t seekTime, uint64_t startDateTime)
{
    if (!m_device.Open()) return -1;
    // The converted seconds are not kept. The conversion serves as a check, so that a bad
    // date-time is refused to the viewer at once; SendRtspStartTime converts the number again when
    // the seek goes out.
    int64_t seconds = 0;
    if (startDateTime != 0 && !playback_date_number_seconds(startDateTime, &seconds)) {
        TOLM_LOG_WARN(0, "%s[vod][skip]startDateTime:%lu is no date-time, seek refused", m_logPrefix.c_str(),
                      startDateTime);
        return -3;
    }
    {
        std::lock_guard<std::mutex> g(m_seek.lock);
        if (m_seek.pending) {
            TOLM_LOG_WARN(0,
                          "%s[vod][skip]RTSP start time is setting, please wait for a while. seekTime:%luand "
                          "startDataTime:%lu will be ignored!",
                          m_logPrefix.c_str(), seekTime, startDateTime);
            return -2;
        }
        m_seek.pending = true;
        m_seek.seekTime = seekTime;
        m_seek.startDateTime = startDateTime;
    }
    TOLM_LOG_INFO(0, "%s[vod][skip]Client sets seekTime:%lu, startDateTime:%lu", m_logPrefix.c_str(), seekTime,
                  startDateTime);
    return 0;
}

std::string PlaybackControl::ClientSpeed()
{
    std::lock_guard<std::mutex> g(m_client.lock);
    return m_client.speed;
}

// A wish not yet sent is overwritten, so the latest one wins: "0" followed by "1" before the next
// tick leaves "1", which ProccessSpeed drops if the device is already at "1".
void PlaybackControl::RequestInnerSpeed(const std::string &speed)
{
    if (m_inner.isSpeedSetting) return;
    std::lock_guard<std::mutex> g(m_inner.lock);
    m_inner.speed = speed;
    m_inner.changed = true;
}

// Both values are set before the hook runs, so it sees the new speed. ProccessSpeed calls this
// with the client lock held, and the mutex is not recursive: the hook must not call ClientSpeed or
// PushCmdPlaySpeed.
void PlaybackControl::ComeIntoForce(const std::string &speed)
{
    m_speedInForce = speed;
    m_pacingSpeed = ConverSpeed(speed);
    if (m_hooks.pacingRestart) m_hooks.pacingRestart();
}

void PlaybackControl::SendRecord(SpeedRecord &rec)
{
    // The sender is the only writer of a record's speed while it is set.
    if (rec.speed.empty()) return;  // times out like an unanswered one
    rec.cmdSendTimeMs = steady();
    const int r = SendRtspSpeed(rec.speed);
    if (r != 0) {
        TOLM_LOG_ERROR(0, "%s[vod][speed]RTSP_Pause/RTSP_Speed failed, ret:%d", m_logPrefix.c_str(), r);
        std::lock_guard<std::mutex> g(rec.lock);
        rec.ClearLocked();
    }
}

// A tick takes the first case that applies: client answer awaited, inner answer awaited, new
// client speed, new inner speed. The early returns keep a second request from going out while one
// is awaited, and put a viewer's change ahead of the source's.
void PlaybackControl::ProccessSpeed()
{
    const uint64_t now = steady();
    if (m_client.isSpeedSetting) {
        // A request sent at 10000 is still awaited at 15000 and given up on the first tick after
        // that. Clearing the record also lowers changed, which lets viewers push again.
        if (now > m_client.cmdSendTimeMs + kAnswerTimeoutMs) {
            TOLM_LOG_INFO(0, "%s[vod][speed]client speed:%s timeout, igone, time now:%lu, cmdSendTimeMs:%lu",
                          m_logPrefix.c_str(), m_client.speed.c_str(), now, m_client.cmdSendTimeMs);
            std::lock_guard<std::mutex> g(m_client.lock);
            m_client.ClearLocked();
        }
        return;
    }
    if (m_inner.isSpeedSetting) {
        if (now > m_inner.cmdSendTimeMs + kAnswerTimeoutMs) {
            TOLM_LOG_INFO(0, "%s[vod][speed]inner speed:%s timeout, igone", m_logPrefix.c_str(), m_inner.speed.c_str());
            std::lock_guard<std::mutex> g(m_inner.lock);
            m_inner.ClearLocked();
        }
        return;
    }
    bool sendClient = false;
    {
        std::lock_guard<std::mutex> g(m_client.lock);
        if (m_client.changed) {
            // Nothing needs sending, but the speed may still have to come into force. If the
            // source has paused the device and the viewer now asks for "0", the device is at "0"
            // while "1" is in force, so "0" takes effect here without a request.
            if (m_client.speed == m_deviceSpeed) {
                m_client.changed = false;
                if (m_speedInForce != m_deviceSpeed) ComeIntoForce(m_deviceSpeed);
                return;
            }
            // Reached, for example, when "100" is pushed while "4" is in force and the source has
            // paused the device: the record holds "4" again, the device is at "0", and the
            // source's own resume will bring it back.
            if (m_client.speed == m_speedInForce) {
                // The device differs only because the source paused it.
                m_client.changed = false;
                return;
            }
            // changed stays set as well, so viewers get -2 and the speed text cannot move until
            // the answer, a failed send or the timeout clears the record.
            m_client.isSpeedSetting = true;
            sendClient = true;
        }
    }
    if (sendClient) {
        SendRecord(m_client);
        return;
    }
    bool sendInner = false;
    {
        std::lock_guard<std::mutex> g(m_inner.lock);
        if (m_inner.changed) {
            if (m_inner.speed == m_deviceSpeed) {
                m_inner.ClearLocked();
                return;
            }
            m_inner.isSpeedSetting = true;
            sendInner = true;
        }
    }
    if (sendInner) SendRecord(m_inner);
}

// A return of 0 means the request went out, not that the device has changed speed; m_deviceSpeed
// moves when HandleRtspCmdResp sees the answer.
int PlaybackControl::SendRtspSpeed(const std::string &speed)
{
    TOLM_LOG_INFO(0, "%s[vod][speed]set rtsp speed:%s", m_logPrefix.c_str(), speed.c_str());
    int r;
    if (speed == "0") {
        r = m_device.Pause();
        if (r != 0) TOLM_LOG_ERROR(0, "%s[vod][speed]RTSP_Pause error:%d", m_logPrefix.c_str(), r);
    } else {
        r = m_device.Speed(speed);
        if (r != 0)
            TOLM_LOG_ERROR(0, "%s[vod][speed]RTSP_Speed error:%d, speed:%s", m_logPrefix.c_str(), r, speed.c_str());
    }
    return r;
}

void PlaybackControl::ProccessStartTime()
{
    // A seek pushed before playback has started stays pending and goes out on the first tick after
    // SetPlaying.
    if (!m_playing.load()) return;
    uint64_t seekTime, startDateTime;
    {
        std::lock_guard<std::mutex> g(m_seek.lock);
        if (!m_seek.pending) return;
        // A successful answer leaves inFlight set, so the same 5 s, counted from sending, also
        // limit the search for the first frame after the seek.
        if (m_seek.inFlight) {
            if (steady() > m_seek.sendTimeMs + kAnswerTimeoutMs) {
                TOLM_LOG_INFO(0, "%s[vod][skip]client startTime:%lu, startDateTime:%lu timeout, igone",
                              m_logPrefix.c_str(), m_seek.seekTime, m_seek.startDateTime);
                m_seek.ClearLocked();
            }
            return;
        }
        m_seek.inFlight = true;
        // The values are copied so that the lock can be released first: SendRtspStartTime takes
        // the same non-recursive mutex and would deadlock under it.
        seekTime = m_seek.seekTime;
        startDateTime = m_seek.startDateTime;
    }
    const int r = SendRtspStartTime(seekTime, startDateTime);
    if (r != 0) {
        TOLM_LOG_ERROR(0, "%s[vod][skip]RTSP_SkipByDateTime failed, ret:%d", m_logPrefix.c_str(), r);
        std::lock_guard<std::mutex> g(m_seek.lock);
        m_seek.ClearLocked();
    }
}

// A non-zero startDateTime is read as local time and replaces seekTime; the text for the device is
// then written in UTC. With startDateTime 0, seekTime 1700000000 becomes "20231114T221320Z-",
// where the trailing dash leaves the range open-ended.
int PlaybackControl::SendRtspStartTime(uint64_t seekTime, uint64_t startDateTime)
{
    int64_t target = (int64_t)seekTime;
    if (startDateTime != 0 && !playback_date_number_seconds(startDateTime, &target)) return -1;
    time_t t = (time_t)target;
    struct tm tmv;
    if (gmtime_r(&t, &tmv) == nullptr) return -1;
    char text[50];
    snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02dZ-", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    TOLM_LOG_INFO(0, "%s[vod][skip]rtsp start time:%s, startTime:%lu, startDateTime:%lu", m_logPrefix.c_str(), text,
                  seekTime, startDateTime);
    {
        std::lock_guard<std::mutex> g(m_seek.lock);
        m_seek.sendTimeMs = steady();
    }
    const int r = m_device.SkipByDateTime(text);
    if (r != 0)
        TOLM_LOG_ERROR(0, "%s[vod][skip]RTSP_SkipByDateTime failed, startTime:%lu, startDateTime:%lu",
                       m_logPrefix.c_str(), seekTime, startDateTime);
    return r;
}

void PlaybackControl::HandleRtspCmdResp(int command, int result, const void *data)
{
    if (command == RTSP_CMD_SEEK_CLOCK) {
        uint64_t seekTime, startDateTime;
        {
            std::lock_guard<std::mutex> g(m_seek.lock);
            seekTime = m_seek.seekTime;
            startDateTime = m_seek.startDateTime;
        }
        TOLM_LOG_INFO(0,
                      "%s[vod][skip]SendRtspStartTime response, cmdRespResult:%d, rtsp start date time:%s, client "
                      "startTime:%lu, startDateTime:%lu",
                      m_logPrefix.c_str(), result, (data ? static_cast<const char *>(data) : ""), seekTime,
                      startDateTime);
        if (result < 0) {
            // The device stays where it was: nothing is re-anchored.
            TOLM_LOG_WARN(0, "%s[vod][skip]device refused the seek, result:%d", m_logPrefix.c_str(), result);
            {
                std::lock_guard<std::mutex> g(m_seek.lock);
                m_seek.ClearLocked();
            }
            if (m_hooks.refused) m_hooks.refused(command, result);
            return;
        }
        {
            // From here PlaybackTimestamps::Video looks for the first frame of the new position
            // and clears the record once it has found it. The lock is released before the hooks
            // run, so they may use the seek record.
            std::lock_guard<std::mutex> g(m_seek.lock);
            m_seek.identifying = true;
        }
        const std::string start = startDateTime == 0 ? local_date_14((int64_t)seekTime) : std::to_string(startDateTime);
        if (m_hooks.seekAnswered) m_hooks.seekAnswered(start);
        if (m_hooks.pacingRestart) m_hooks.pacingRestart();
        return;
    }
    std::string text;
    float value;
    if (command == RTSP_CMD_PAUSE) {
        text = "0";
        value = 0.0f;
    } else if (command == RTSP_CMD_SPEED) {
        // Missing data counts as 0 and is thus handled as the text "0", just like a pause.
        value = data ? *static_cast<const float *>(data) : 0.0f;
        text = ConverSpeed(value);
    } else {
        return;
    }
    // The viewers write the client speed while no request is under way.
    const std::string clientSpeed = ClientSpeed();
    TOLM_LOG_INFO(0,
                  "%s[vod][speed]RTSP_Pause/RTSP_Speed response, cmdRespResult:%d, speed:%s, speedValue:%.6f, client "
                  "speed:%s and isSpeedSetting:%d, inner speed:%s and isSpeedSetting:%d",
                  m_logPrefix.c_str(), result, text.c_str(), value, clientSpeed.c_str(), m_client.isSpeedSetting,
                  m_inner.speed.c_str(), m_inner.isSpeedSetting);
    if (result < 0) {
        // The device keeps its speed; a viewer's request may be repeated
        // (the record falls back to the speed in force).
        TOLM_LOG_WARN(0, "%s[vod][speed]device refused speed:%s, result:%d", m_logPrefix.c_str(), text.c_str(), result);
        if (m_client.isSpeedSetting && m_client.speed == text) {
            std::lock_guard<std::mutex> g(m_client.lock);
            m_client.speed = m_speedInForce;
            m_client.ClearLocked();
        }
        if (m_inner.isSpeedSetting && m_inner.speed == text) {
            std::lock_guard<std::mutex> g(m_inner.lock);
            m_inner.speed = m_deviceSpeed;
            m_inner.ClearLocked();
        }
        if (m_hooks.refused) m_hooks.refused(command, result);
        return;
    }
    // Only a viewer's request changes the speed in force. When the source's own pause is answered,
    // the device speed becomes "0" while "1", say, stays in force for the later resume.
    if (m_client.isSpeedSetting && m_client.speed == text) {
        ComeIntoForce(text);
        std::lock_guard<std::mutex> g(m_client.lock);
        m_client.ClearLocked();
    }
    if (m_inner.isSpeedSetting && m_inner.speed == text) {
        std::lock_guard<std::mutex> g(m_inner.lock);
        m_inner.ClearLocked();
    }
    // Done for an accepted answer even if no record matches it, such as one arriving after its
    // timeout, so that later comparisons use what the device really does.
    SetDeviceSpeed(text);
}

}  // namespace Brakmont
