// Speed and seek control of a device's playback.  Two requesters share the
// device's speed: the viewer (the client speed record) and the playback
// source itself, which pauses the device when its send queue is full and
// resumes it at the viewer's speed once the queue has drained (the inner
// speed record).  A viewer's seek by time goes out once the device has
// answered its first PLAY.  At most one speed request and one seek request
// are outstanding; a request the device does not answer within 5 s is given
// up.
//
// A device that refuses a speed or a seek (a negative answer) keeps its
// previous speed or position: the refusal is reported through the refused
// hook, the request returns to idle and the viewer may ask again (the
// client record falls back to the speed in force, so the same request is
// sent anew).
//
// Threads: PushCmdPlaySpeed / PushCmdPlayStartTime on the viewers' threads,
// under the client record's and the seek record's locks; everything else on
// the RTSP library's worker thread serving the client.  While a record's
// changed or pending flag is set the viewers' threads do not write its
// values.  DevicePaused() may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "media_source/playback_timestamps.h"

namespace Brakmont {

// What the control asks of the device (the RTSP client library on the
// source's handle; a recorder in the tests).  Each returns 0 when the
// request went out, negative otherwise.
class PlaybackDevice {
public:
    virtual ~PlaybackDevice() = default;
    // A session to the device exists.
    virtual bool Open() = 0;
    virtual int Speed(const std::string &speed) = 0;
    virtual int Pause() = 0;
    // Plays from the instant of the "clock=" range text.
    virtual int SkipByDateTime(const std::string &clock) = 0;
};

// One speed request and its progress.
struct SpeedRecord {
    std::mutex lock;
    bool changed = false;          // a new speed waits to be sent
    bool isSpeedSetting = false;   // sent, answer awaited
    uint64_t cmdSendTimeMs = 0;    // steady ms of the request
    std::string speed = "1";

    void ClearLocked()
    {
        cmdSendTimeMs = 0;
        changed = false;
        isSpeedSetting = false;
    }
};

// "0", "1/16" .. "16", "32", "64", "100" to their value (any other text 0).
float ConverSpeed(const std::string &speed);
// A value back to its text ("1" for a value that is none of them).
std::string ConverSpeed(float value);

class PlaybackControl {
public:
    static constexpr uint64_t kAnswerTimeoutMs = 5000;

    struct Hooks {
        // A speed came into force or a seek was answered: the pacing run
        // starts again.
        std::function<void()> pacingRestart;
        // The device answered a seek: the new playback start time (14 digits
        // of a local date-time); the frames count from there.
        std::function<void(const std::string &start)> seekAnswered;
        // The device refused a command (129 speed, 132 pause, 131 seek)
        // with this result.
        std::function<void(int command, int result)> refused;
    };

    PlaybackControl(std::string logPrefix, PlaybackDevice &device, Hooks hooks, uint64_t (*steadyClock)() = nullptr);

    // ---- viewers' threads ----
    // 0 accepted or unchanged, -1 no session, -2 a change is under way.
    int PushCmdPlaySpeed(const std::string &speed);
    // seekTime: Unix seconds; startDateTime: 14-digit local date-time that
    // takes precedence when non-zero.  0 accepted, -1 no session, -2 a seek
    // is under way, -3 startDateTime is no real date-time.
    int PushCmdPlayStartTime(uint64_t seekTime, uint64_t startDateTime);

    // Before any command (the source knows its prefix once started).
    void SetLogPrefix(const std::string &prefix) { m_logPrefix = prefix; }

    // ---- worker thread ----
    void SetPlaying() { m_playing.store(true); }
    bool Playing() const { return m_playing.load(); }
    // The two steps of every loop tick.
    void ProccessSpeed();
    void ProccessStartTime();
    int SendRtspSpeed(const std::string &speed);
    int SendRtspStartTime(uint64_t seekTime, uint64_t startDateTime);
    void HandleRtspCmdResp(int command, int result, const void *data);
    // The source wants the device at this speed ("0" pauses); ignored while
    // an inner request is awaited.
    void RequestInnerSpeed(const std::string &speed);
    // The client record's speed (for resuming at the viewer's speed).
    std::string ClientSpeed();

    const std::string &DeviceSpeed() const { return m_deviceSpeed; }
    const std::string &SpeedInForce() const { return m_speedInForce; }
    float PacingSpeed() const { return m_pacingSpeed; }
    bool FastMode() const { return m_fastMode.load(); }
    bool DevicePaused() const { return m_devicePaused.load(); }
    bool InnerSetting() const { return m_inner.isSpeedSetting; }
    // The inner speed waiting to be sent ("" when none).
    std::string InnerRequest()
    {
        std::lock_guard<std::mutex> g(m_inner.lock);
        return m_inner.changed ? m_inner.speed : std::string();
    }
    SeekRecord &Seek() { return m_seek; }

private:
    uint64_t steady() const;
    void SendRecord(SpeedRecord &rec);
    void SetDeviceSpeed(const std::string &speed)
    {
        m_deviceSpeed = speed;
        m_devicePaused.store(speed == "0");
    }
    void ComeIntoForce(const std::string &speed);

    std::string m_logPrefix;
    PlaybackDevice &m_device;
    Hooks m_hooks;
    uint64_t (*m_clock)();
    SpeedRecord m_client;
    SpeedRecord m_inner;
    SeekRecord m_seek;
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_fastMode{false};
    std::atomic<bool> m_devicePaused{false};
    std::string m_deviceSpeed = "1";
    std::string m_speedInForce = "1";
    float m_pacingSpeed = 1.0f;
};

}  // namespace Brakmont
