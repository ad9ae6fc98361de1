// The frame source of one playback session: walks the frame files of the
// playback's recordings forwards frame by frame out of read-ahead blocks, or
// backwards one key frame at a time (the key frame of each group, later
// groups first), moves on to the next recording when a file is used up, and
// rewrites each frame's timestamp into Unix milliseconds, returning the
// frame's wall-clock second beside it.
//
// A frame file shorter than its row says (cut off while being written or
// copied) is read as far as its frames are whole; the reader then moves on
// to the next recording.  Bytes that are not a frame end the playback with
// an error.
//
// Threads: GetFrame, TryGetFrame, SkipToTime, SkipToPos and SetBackward
// take the reader's lock for their whole run (the pacing steps and the read
// pool read while a control turn seeks).  Init and GetFileStartFrameTimestamp run before
// the sending task.  TryGetFrame never waits: not for the lock, and not for
// a read of the store (it says so instead); the ready callback runs on the
// read pool's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/recording_reader/file_prefetcher.h"
#include "service/recording_reader/record_locator.h"
#include "tolm/zuq_codec.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

inline constexpr int64_t kMaxFrameSize = 1048576;
inline constexpr int64_t kMaxGroupSize = 10485760;
// Going forwards, a frame timed up to this much before the previous frame of
// its stream is moved to just after it (see updateFrameTimestamp).
inline constexpr int64_t kStepClampMs = 1000;
// A key frame whose recorded time, counted from the frame the times are
// rebased on, lies this far or further from the recorder's note of it in
// the index (a camera clock that jumped, wrapped or drifted) starts the
// count again from that note (see updateFrameTimestamp).
inline constexpr int64_t kRebaseMs = 1000;

struct ReaderParams {
    std::string deviceID, channelID, startTime, endTime, recordType, fileName;
    std::shared_ptr<RecordingSource> source;
    std::shared_ptr<StorageSet> storage;  // null: the process's
};

enum class FetchState { Done, Blocked, Waiting };

struct FrameResult {
    int64_t size = 0;         // 0: no frame left
    std::string date;         // "2006-01-02 15:04:05"
    std::string mediaPassword;
    bool skipped = false;     // moved to another file or position since the last frame
    int seeks = 0;            // the player's seeks taken since the last frame (SkipToPos, SkipToTime by a seek, NoteSeek)
};

// Why a reader could not be opened, as a player is told it.
enum class InitFailure {
    None,
    Query,        // the recordings could not be listed (the recording service)
    NoRecording,  // none in the period asked for
    Read,         // the recording was found but could not be read
};

class RecordingReader {
public:
    explicit RecordingReader(ReaderParams p);

    // Lists the recordings and opens the one at the start time; on failure
    // `*why`, when given, says which step failed.
    svc::Error Init(InitFailure *why = nullptr);
    // One frame into `buf` (at least kMaxFrameSize bytes), timestamp rewritten.
    svc::Error GetFrame(uint8_t *buf, FrameResult &out);
    // GetFrame when the frame is at hand (`state` Done).  Blocked: a read of
    // the store (or a seek holding the lock) stands in the way, GetFrame
    // would wait for it; Waiting: the block is being read ahead, the ready
    // callback runs when it is in.  Neither changes the reading.
    svc::Error TryGetFrame(uint8_t *buf, FrameResult &out, FetchState &state);
    void SetOnReady(std::function<void()> f) { m_prefetcher.SetOnIdle(std::move(f)); }
    // `bySeek`: a player's seek, which the next frame handed out counts
    // (FrameResult::seeks), so that its answer goes just ahead of the new
    // position's first frame.  A seek by position always is one.
    svc::Error SkipToTime(const std::string &t, bool bySeek = false);
    svc::Error SkipToPos(int64_t posMs);
    // A player's seek that moves nothing (refused): still counted, so that
    // it is answered before the next frame.
    void NoteSeek();
    void SetBackward(bool backward);
    svc::Error GetFileStartFrameTimestamp(int64_t &ts);

    RecordLocator &Locator() { return m_locator; }
    // The media password of the recording the reader stands in (set by Init).
    const std::string &CurrentMediaPassword() const { return m_currentMediaPassword; }

private:
    void resetReadingContext(const NextRecordLocation &loc);
    svc::Error getFrame(uint8_t *buf, FrameResult &out, bool wait, FetchState &state);
    // What the next doGetNextFrame / doGetPrevFrame needs.
    FetchState nextFrameState();
    bool prevFrameNeedsRead() const;
    svc::Error doGetNextFrame(uint8_t *buf, int64_t &size);
    // The next key frame going backwards, and its offset in the frame file.
    svc::Error doGetPrevFrame(uint8_t *buf, int64_t &size, int64_t &frameOffset);
    svc::Error parseFrameHeader(const uint8_t *h);
    svc::Error updateFrameTimestamp(uint8_t *buf, int64_t size, int64_t frameOffset, std::string &date);

    std::string m_name;
    ReaderParams m_p;
    std::mutex m_lock;
    RecordLocator m_locator;
    filePrefetcherWrapper m_prefetcher;

    std::vector<uint8_t> m_block;  // forwards: the read-ahead block
    int64_t m_readPos = 0, m_cachedSize = 0;
    std::string m_path;
    int64_t m_fileSize = 0, m_fileOffset = 0, m_frameTotalSize = 0;
    std::string m_currentMediaPassword;
    std::shared_ptr<FileReader> m_reader;
    std::string m_endDate, m_provider, m_recordType;

    int64_t m_startingIFrameTimestamp = 0;
    uint64_t m_startingIFrameRawTimestamp = 0;
    std::string m_startingIFrameDateTime;
    // A frame's date is the starting key frame's date plus its offset: the
    // key frame's date parsed once, and the last second formatted, so that
    // neither is redone for every frame.
    bool dateAfterStart(int64_t ms, std::string &date);
    std::string m_parsedStartDate, m_lastDate;
    int64_t m_parsedStartSeconds = 0, m_lastDateSeconds = 0;
    bool m_haveLastDate = false;
    uint64_t m_currentFrameRawTimestamp = 0;
    uint32_t m_videoFrameCount = 0;
    // The frames go out with their recorded times rebased: `m_baseTs` plus
    // their own time's distance from `m_baseRaw`, from the first key frame
    // read since the reading was placed.
    bool m_haveBase = false;
    int64_t m_baseTs = 0;
    uint64_t m_baseRaw = 0;
    // The own time of the last picture read.
    uint64_t m_lastVideoRaw = 0;
    int64_t rebased(uint64_t raw) const;
    bool m_haveIFrame = false;
    // The times last handed out per stream since the reading was placed.
    int64_t m_lastVideoTs = 0, m_lastAudioTs = 0;
    svc::tolm::ZuqEncodeInfo m_iFrameEncode;
    svc::tolm::ZuqCodec m_codec;

    bool m_skipped = false;
    int m_seeks = 0;
    bool m_backward = false;
    // Backward reading.
    std::string m_currentFrameDate;
    int64_t m_iFrameLineIndex = 0, m_unreadSize = 0, m_iFrameOffset = 0, m_lastIFrameOffset = 0;
    std::vector<uint8_t> m_group;
    int64_t m_groupStart = 0;  // file offset of m_group[0]
    // Where the last seek or take-over put the reader, until a frame is read.
    std::string m_positionDate;
};

}  // namespace vodserve::recording_reader
