// The live puller of one recording task: asks unitdesk for the channel's
// live `tolm://` URL, pulls the stream from the first-level transport and
// hands every frame to its packager, stamped with the receive time.  The
// task's time-section checker drives it: startRecording opens a connection
// when none is up (so every check inside a window re-opens a dropped one),
// stopRecording closes it and waits for the packager to finish.
//
// Threads: start/stop from the task under its lock; startRecording and
// stopRecording from the checker's thread; the receive path on the client's
// thread.  timerRecordingLock guards isTimerRecordingStarted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/recorder/time_sections.h"
#include "service/recorder/tolm_puller.h"

namespace archivist::recorder {

struct recordingTaskParams {
    std::string deviceID;
    std::string channelID;  // decimal
    int64_t streamType = 0;
    bool allDay = false;
    std::vector<TimeSection> timeSections;
    int64_t storageDays = 0;
    std::string recordType = "normal";
};

inline constexpr const char *kLiveURLRoute = "/v1/paas/unitdesk/device/get_livestream_url";

class tolmLivePuller : public tolmPullerBase {
public:
    static std::shared_ptr<tolmLivePuller> newTOLMLivePuller(const std::string &name, const recordingTaskParams &params,
                                                             std::shared_ptr<const RecorderContext> ctx,
                                                             const std::string &bucketName);
    ~tolmLivePuller() override;

    void start();
    void stop();
    void startRecording();
    void stopRecording();
    // Returns once no recording is being finished, or after `waitSeconds`
    // (300 when below 1).
    void waitPackageDone(const std::string &caller, int64_t waitSeconds);

    const recordingTaskParams &Params() const { return m_params; }
    // Frames that arrived before a connection's first key frame (no
    // recording holds them).
    uint64_t FramesBeforeFirstKeyFrame() const { return m_beforeKey.load(); }
    bool Recording() const;
    timeSectionsTimerWrapper &Timer() { return *m_timer; }

private:
    tolmLivePuller(const std::string &name, const recordingTaskParams &params,
                   std::shared_ptr<const RecorderContext> ctx, storage::PackagerConfig pc);
    Error doStartRecording();
    Error getLivestreamingURL(std::string &url);
    Error onFrameBlock(uint32_t flaggedType, std::span<const uint8_t> block) override;
    void onDisconnected(uint64_t generation, const Error &doneErr) override;

    recordingTaskParams m_params;
    std::unique_ptr<timeSectionsTimerWrapper> m_timer;
    std::mutex m_startstopLock;
    bool m_isStarted = false;
    mutable std::mutex m_timerRecordingLock;
    bool m_isTimerRecordingStarted = false;
    uint64_t m_recordingGeneration = 0;
    bool m_seenKey = false;  // receive task only
    std::atomic<uint64_t> m_beforeKey{0};
};

}  // namespace archivist::recorder
