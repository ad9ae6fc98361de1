// The playback puller of one span of a splice task: asks unitdesk for the
// device's playback `tolm://` URL of the span, pulls it once in "vod" mode
// and records it into "archivist_splice_recording" under the directory
// prefix "<task id>/<span index>/".  Device frame times are repaired
// (a video time that runs backwards continues by the last step) and moved
// so that the first frame falls on the span's start; the packager stamps
// and names the recordings by these times.  When the connection ends the
// recording is finished and exactly one report is made: success when more
// than 1000 ms of video arrived and no more than kSpliceShortfallMs less
// than the span, else "unfinished"; "start error" when the pull could not
// begin; "aborted" for a stop before the start.  Each recording of the pull
// is reported done with its own duration, from its first key frame to its
// last video frame.
//
// Threads: start on the splice slot's task, stop on the worker's stop
// task, both under startstopLock; the receive path on the client's task.
// Reports run under the report lock on whichever task makes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/recorder/tolm_puller.h"

namespace archivist::recorder {

struct tolmVodPullerRecordParams {
    std::string deviceID;
    std::string channelID;  // decimal
    std::string startTime;  // YYYYMMDDhhmmss local
    std::string endTime;
    std::string recordType = "splice";
    int64_t storageDays = 0;
};

// A span's pull may end this much short of the span and still count as
// whole: a device's playback starts at a key frame and its last frame lies
// one frame interval before the span's end.
inline constexpr int64_t kSpliceShortfallMs = 2000;

inline constexpr const char *kPlaybackURLRoute = "/v1/paas/unitdesk/device/get_recording_playback_url_by_time";

class tolmVodPuller : public tolmPullerBase {
public:
    using SuccessFn = std::function<void(const std::string &name, const tolmVodPullerRecordParams &)>;
    using ErrorFn = std::function<void(const std::string &name, const tolmVodPullerRecordParams &, const Error &)>;
    // Record callbacks of the splice task (row created, recording done with
    // its duration in ms).
    using CreatedFn = std::function<Error(const std::string &taskID, int64_t index, const std::string &recordID)>;
    using DoneFn = std::function<Error(const std::string &taskID, int64_t index, const std::string &recordID,
                                       int64_t durationMs)>;

    static std::shared_ptr<tolmVodPuller> newTOLMVodPuller(const std::string &name, const std::string &taskID,
                                                           int64_t index, const tolmVodPullerRecordParams &params,
                                                           std::shared_ptr<const RecorderContext> ctx,
                                                           CreatedFn created, DoneFn done);

    void SetNotify(SuccessFn ok, ErrorFn err);
    void start();
    void stop();
    bool Notified() const;

    // The frame time handed to the packager for a device frame (exposed for
    // tests); updates the repair state.
    int64_t retime(uint32_t frameType, int64_t t);

private:
    tolmVodPuller(const std::string &name, std::shared_ptr<const RecorderContext> ctx, storage::PackagerConfig pc,
                  std::string taskID, int64_t index, tolmVodPullerRecordParams params);
    Error getPlaybackURL(std::string &url);
    Error onFrameBlock(uint32_t flaggedType, std::span<const uint8_t> block) override;
    void onDisconnected(uint64_t generation, const Error &doneErr) override;
    void doNotify(const Error *err);

    std::string m_taskID;
    [[maybe_unused]] int64_t m_index;
    tolmVodPullerRecordParams m_params;
    std::mutex m_startstopLock;
    bool m_isStarted = false;
    bool m_isStopped = false;
    bool m_connected = false;
    int64_t m_startTimestamp = 0;
    int64_t m_endTimestamp = 0;
    int64_t m_firstFrameTimestamp = -1;
    int64_t m_lastFrameTimestamp = -1;
    int64_t m_lastFrameTimestampRaw = -1;
    int64_t m_lastFrameInterval = 0;
    // Receive task only: the recording being made (its row id and the
    // repaired time of its first key frame), the repaired time of the frame
    // in hand and of the last video frame before it.
    std::string m_recordingID;
    int64_t m_recordingFirst = -1;
    int64_t m_frameTime = -1, m_videoBeforeFrame = -1;
    bool m_inFrame = false;
    // A recording's own duration, reported once (row created, recording done).
    Error recordingStarted(const std::string &id, const CreatedFn &created);
    Error recordingDone(const std::string &id, const DoneFn &done);
    mutable std::mutex m_notifyLock;
    bool m_notified = false;
    SuccessFn m_notifySuccess;
    ErrorFn m_notifyError;
};

}  // namespace archivist::recorder
