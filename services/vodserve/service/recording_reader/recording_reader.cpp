#include "service/recording_reader/recording_reader.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "service/recording_reader/date_time.h"

namespace vodserve::recording_reader {

using svc::Error;
namespace st = archivist::storage;

namespace {
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}
int64_t frameTotal(const uint8_t *h) { return 17 + (int64_t)be32(h + 4) + h[16]; }
}  // namespace

RecordingReader::RecordingReader(ReaderParams p)
    : m_name(p.deviceID + "-" + p.channelID),
      m_p(p),
      m_locator(LocatorParams{m_name, p.deviceID, p.channelID, p.startTime, p.endTime, p.recordType, p.fileName,
                              p.source, p.storage})
{
}

Error RecordingReader::Init(InitFailure *why)
{
    auto fail = [&](InitFailure f, Error err) {
        if (why) *why = f;
        svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]Init", m_name.c_str(), err.c_str());
        return err;
    };
    if (why) *why = InitFailure::None;
    // A list that could not be had is not an empty period: the player is
    // told the recording service failed, not that nothing was recorded.
    Error err = m_locator.Init();
    if (err.failed()) return fail(InitFailure::Query, Error::New("recordings not listed: " + err.text()));
    err = SkipToTime(m_p.startTime);
    if (err.failed()) return fail(InitFailure::Read, err);
    if (m_path.empty()) return fail(InitFailure::NoRecording, Error::New("no recording"));
    m_skipped = false;
    return Error();
}

void RecordingReader::resetReadingContext(const NextRecordLocation &loc)
{
    m_readPos = m_cachedSize = 0;
    m_path = loc.ZuqFileFullPath;
    m_fileSize = loc.ZuqFileSize;
    m_reader = loc.currentZuqFileReader;
    m_currentMediaPassword = loc.MediaPassword;
    m_endDate = loc.ZuqFileEndDateTimestamp;
    m_provider = loc.VosqProvider;
    m_recordType = loc.RecordType;
    m_fileOffset = loc.ZuqFileOffset;
    m_frameTotalSize = 0;
    m_videoFrameCount = 0;
    m_haveBase = false;
    m_currentFrameRawTimestamp = loc.StartingIFrameRawTimestamp;
    m_startingIFrameTimestamp = loc.StartingIFrameTimestamp;
    m_startingIFrameRawTimestamp = loc.StartingIFrameRawTimestamp;
    m_startingIFrameDateTime = loc.StartingIFrameDateTimestamp;
    m_positionDate = loc.StartingIFrameDateTimestamp;
    m_currentFrameDate.clear();
    m_lastVideoTs = m_lastAudioTs = 0;
    if (m_backward) {
        m_iFrameOffset = loc.ZuqFileOffset;
        m_iFrameLineIndex = loc.StartingIFrameLineIndex;
        int64_t next = 0;
        if (loc.StartingIFrameLineIndex + 1 < loc.QdfFileLineTotal &&
            m_locator.FindIFrameOffsetByIndex(loc.StartingIFrameLineIndex + 1, next).ok()) {
            m_lastIFrameOffset = m_unreadSize = next;
        } else {
            m_lastIFrameOffset = m_unreadSize = m_fileSize;
        }
    }
}

Error RecordingReader::SkipToTime(const std::string &t, bool bySeek)
{
    std::lock_guard<std::mutex> l(m_lock);
    // Counted under the same lock as the move: no frame is read between.
    if (bySeek) ++m_seeks;
    NextRecordLocation loc;
    Error err = m_locator.SkipToTime(t, m_backward, loc);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]SkipToTime", m_name.c_str(), err.c_str());
        return err;
    }
    svc::log::Debug("[RecordingReader]SkipToTime", m_p.deviceID, m_p.channelID, t, loc.ZuqFileFullPath,
                    loc.ZuqFileSize, loc.ZuqFileOffset);
    if (!loc.ZuqFileFullPath.empty()) resetReadingContext(loc);
    m_skipped = true;
    return Error();
}

Error RecordingReader::SkipToPos(int64_t posMs)
{
    std::lock_guard<std::mutex> l(m_lock);
    ++m_seeks;
    NextRecordLocation loc;
    Error err = m_locator.SkipToPos(posMs, m_backward, loc);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]SkipToPos", m_name.c_str(), err.c_str());
        return err;
    }
    if (!loc.ZuqFileFullPath.empty()) resetReadingContext(loc);
    m_skipped = true;
    return Error();
}

void RecordingReader::NoteSeek()
{
    std::lock_guard<std::mutex> l(m_lock);
    ++m_seeks;
}

void RecordingReader::SetBackward(bool backward)
{
    std::lock_guard<std::mutex> l(m_lock);
    if (backward == m_backward) return;
    m_backward = backward;
    m_lastVideoTs = m_lastAudioTs = 0;
    svc::log::Info("[RecordingReader]SetBackward", m_p.deviceID, m_p.channelID, "backward", backward);
    // Either way the reading goes on from the last frame handed out (or the
    // point of the last seek): the block and offsets of one direction mean
    // nothing to the other.
    std::string at = m_currentFrameDate.empty() ? m_positionDate : m_currentFrameDate;
    if (at.empty()) return;
    NextRecordLocation loc;
    Error err = m_locator.SkipToTime(at, backward, loc);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]SetBackward", m_name.c_str(), err.c_str());
        return;
    }
    if (!loc.ZuqFileFullPath.empty()) resetReadingContext(loc);
    m_skipped = true;
}

Error RecordingReader::GetFileStartFrameTimestamp(int64_t &ts)
{
    Error err = m_locator.FindFirstIFrameTimestamp(ts);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s %s", "[RecordLocator]GetFileStartFrameTimestamp", m_name.c_str(), err.c_str());
        ts = 0;
    }
    return err;
}

Error RecordingReader::parseFrameHeader(const uint8_t *h)
{
    if (memcmp(h, "zuq", 3) != 0)
        return svc::Errorf("not zuq, but %02X%02X%02X offset %lld", h[0], h[1], h[2], (long long)m_fileOffset);
    m_frameTotalSize = frameTotal(h);
    if (m_frameTotalSize > kMaxFrameSize)
        return Error::New("frame is too big, size is " + std::to_string(m_frameTotalSize));
    return Error();
}

Error RecordingReader::GetFrame(uint8_t *buf, FrameResult &out)
{
    std::lock_guard<std::mutex> l(m_lock);
    FetchState state;
    return getFrame(buf, out, true, state);
}

Error RecordingReader::TryGetFrame(uint8_t *buf, FrameResult &out, FetchState &state)
{
    std::unique_lock<std::mutex> l(m_lock, std::try_to_lock);
    if (!l.owns_lock()) {
        out = FrameResult();
        state = FetchState::Blocked;
        return Error();
    }
    return getFrame(buf, out, false, state);
}

FetchState RecordingReader::nextFrameState()
{
    if (m_fileSize - m_fileOffset <= 0) return FetchState::Done;
    const int64_t inBlock = m_cachedSize - m_readPos;
    uint8_t h[17];
    if (inBlock > 16) {
        memcpy(h, m_block.data() + m_readPos, 17);
        // A bad header fails without a read; a frame in the block is at hand.
        if (memcmp(h, "zuq", 3) != 0 || frameTotal(h) <= inBlock || frameTotal(h) > kMaxFrameSize)
            return FetchState::Done;
    }
    const int64_t c = std::max<int64_t>(inBlock, 0);
    const int64_t offset = m_fileOffset + c;
    const int64_t want = std::min(m_fileSize - offset, kPrefetchBlockSize);
    if (want <= 0) return FetchState::Done;
    const uint8_t *next = nullptr;
    int64_t count = 0;
    switch (m_prefetcher.Peek(m_path, offset, want, next, count)) {
    case BlockState::Reading: return FetchState::Waiting;
    case BlockState::Missing: return FetchState::Blocked;
    case BlockState::Ready: break;
    }
    if (c < 17) {
        if (count < 17 - c) return FetchState::Done;
        if (c > 0) memcpy(h, m_block.data() + m_readPos, (size_t)c);
        memcpy(h + c, next, (size_t)(17 - c));
        if (memcmp(h, "zuq", 3) != 0 || frameTotal(h) > kMaxFrameSize) return FetchState::Done;
    }
    // A frame longer than the next block is completed by a direct read,
    // unless the file ends first.
    if (frameTotal(h) - c > count && count >= want) return FetchState::Blocked;
    return FetchState::Done;
}

bool RecordingReader::prevFrameNeedsRead() const
{
    if (m_unreadSize <= 0) return false;
    if (m_cachedSize - m_readPos > 0 || m_iFrameLineIndex < 0) return false;
    const int64_t n = m_lastIFrameOffset - m_iFrameOffset;
    return n > 0 && n <= kMaxGroupSize;
}

Error RecordingReader::getFrame(uint8_t *buf, FrameResult &out, bool wait, FetchState &state)
{
    state = FetchState::Done;
    out = FrameResult();
    out.skipped = m_skipped;
    m_skipped = false;
    out.seeks = m_seeks;
    m_seeks = 0;
    // Without waiting, the reading stops short of the first read of the
    // store; what it did so far leaves the reader where the next call goes
    // on, and the skipped flag stays for that call.
    auto blocked = [&](FetchState st) {
        state = st;
        m_skipped = out.skipped;
        m_seeks = out.seeks;
        out = FrameResult();
        return Error();
    };
    // Each pass either hands out a frame, ends, or enters the next recording,
    // so the passes are bounded by the recordings.
    size_t passes = m_locator.Recordings().size() + 2;
    for (size_t pass = 0; pass < passes; ++pass) {
        int64_t left = m_backward ? m_unreadSize : m_fileSize - m_fileOffset;
        if (left <= 0 || m_path.empty()) {
            if (!wait) return blocked(FetchState::Blocked);
            svc::log::Debug("[RecordingReader]GetFrame", m_name, "no more data to read, try to switch to next recording");
            NextRecordLocation loc;
            bool found = false;
            Error err = m_locator.SwitchToNextRecording(m_backward, loc, found);
            out.skipped = true;
            if (err.failed()) {
                svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]GetFrame", m_name.c_str(), err.c_str());
                return err;
            }
            if (!found) {
                svc::log::Debug("[RecordingReader]GetFrame", m_name, "no next recording");
                return Error();
            }
            resetReadingContext(loc);
            svc::log::Debug("[RecordingReader]GetFrame", m_name, "switch to next recording", m_path);
        }
        int64_t size = 0;
        int64_t frameOffset = 0;
        Error err;
        if (!wait) {
            const FetchState st = m_backward ? (prevFrameNeedsRead() ? FetchState::Blocked : FetchState::Done)
                                             : nextFrameState();
            if (st != FetchState::Done) return blocked(st);
        }
        if (m_backward) {
            err = doGetPrevFrame(buf, size, frameOffset);
        } else {
            err = doGetNextFrame(buf, size);
            frameOffset = m_fileOffset - size;
        }
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]GetFrame", m_name.c_str(), err.c_str());
            return err;
        }
        if (size == 0) {
            // The file ends before its row says: what was whole has been read.
            svc::log::Warn("[RecordingReader]GetFrame", m_name, m_path, "frame file ends early, offset", m_fileOffset);
            if (m_backward) m_unreadSize = 0;
            else m_fileOffset = m_fileSize;
            continue;
        }
        std::string date;
        err = updateFrameTimestamp(buf, size, frameOffset, date);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[RecordingReader]GetFrame", m_name.c_str(), err.c_str());
            return err;
        }
        m_currentFrameDate = date;
        if (m_provider == st::kProviderLocal && m_recordType == "alarm" && m_endDate < date) m_fileOffset = m_fileSize;
        out.size = size;
        out.date = date;
        out.mediaPassword = m_currentMediaPassword;
        return Error();
    }
    out.skipped = true;
    return Error();
}

Error RecordingReader::doGetNextFrame(uint8_t *buf, int64_t &size)
{
    size = 0;
    if (m_fileSize - m_fileOffset <= 0) return Error();
    int64_t inBlock = m_cachedSize - m_readPos;
    if (inBlock > 16) {
        Error err = parseFrameHeader(m_block.data() + m_readPos);
        if (err.failed()) return err;
        if (m_frameTotalSize <= inBlock) {
            memcpy(buf, m_block.data() + m_readPos, (size_t)m_frameTotalSize);
            m_readPos += m_frameTotalSize;
            m_fileOffset += m_frameTotalSize;
            size = m_frameTotalSize;
            m_frameTotalSize = 0;
            return Error();
        }
    }
    int64_t c = std::max<int64_t>(inBlock, 0);
    if (c > 0) memcpy(buf, m_block.data() + m_readPos, (size_t)c);
    m_fileOffset += c;
    int64_t want = std::min(m_fileSize - m_fileOffset, kPrefetchBlockSize);
    int64_t got = 0;
    m_readPos = m_cachedSize = 0;
    if (want > 0) {
        Error err = m_prefetcher.Get(m_reader, m_path, m_fileSize, m_fileOffset, want, m_block, got);
        if (err.failed()) {
            m_fileOffset -= c;
            return err;
        }
    }
    m_cachedSize = got;
    bool fileEnded = got < want || want <= 0;
    if (c < 17) {
        if (got < 17 - c) {
            if (fileEnded) return Error();
            return Error::New("not enough data to build frame header");
        }
        memcpy(buf + c, m_block.data(), (size_t)(17 - c));
    }
    Error err = parseFrameHeader(buf);
    if (err.failed()) return err;
    int64_t rest = m_frameTotalSize - c;
    if (rest > got) {
        if (fileEnded) return Error();
        // A frame larger than a block: the block begins it, the rest comes
        // straight from the file.
        int64_t more = rest - got;
        if (m_fileOffset + rest > m_fileSize) return Error::New("not enough data to build frame body");
        memcpy(buf + c, m_block.data(), (size_t)got);
        st::ReadResult r = m_reader->ReadRange(m_fileOffset + got, more, buf + c + got, more);
        if (r.err.failed()) {
            m_readPos = m_cachedSize = 0;
            m_fileOffset -= c;
            return r.err;
        }
        if (r.count < more) return Error();
        m_readPos = m_cachedSize = 0;
        m_fileOffset += rest;
        size = m_frameTotalSize;
        m_frameTotalSize = 0;
        return Error();
    }
    memcpy(buf + c, m_block.data(), (size_t)rest);
    m_readPos = rest;
    m_fileOffset += rest;
    size = m_frameTotalSize;
    m_frameTotalSize = 0;
    return Error();
}

Error RecordingReader::doGetPrevFrame(uint8_t *buf, int64_t &size, int64_t &frameOffset)
{
    size = 0;
    if (m_unreadSize <= 0) {
        svc::log::Debug("[RecordingReader]doGetPrevFrame", m_name, "no more data to read");
        return Error();
    }
    if (m_cachedSize - m_readPos <= 0) {
        if (m_iFrameLineIndex < 0) {
            m_unreadSize = 0;
            return Error();
        }
        svc::log::Debug("[RecordingReader]doGetPrevFrame", m_name, "fileUnreadSize", m_unreadSize, "iFrameIndex",
                        m_iFrameLineIndex, "last", m_lastIFrameOffset, "current", m_iFrameOffset);
        int64_t n = m_lastIFrameOffset - m_iFrameOffset;
        if (n <= 0) {
            m_unreadSize = 0;
            return Error();
        }
        if (n > kMaxGroupSize) return svc::Errorf("gop size is %lld", (long long)n);
        if (m_group.empty()) m_group.resize(kPrefetchBlockSize);
        if ((int64_t)m_group.size() < n) {
            svc::log::Info("[RecordingReader]doGetPrevFrame", m_name, m_path, svc::Sprintf("gop size is %lld", (long long)n));
            m_group.assign((size_t)(n / 1024 + 10) * 1024, 0);
        }
        st::ReadResult r = m_reader->ReadRange(m_iFrameOffset, n, m_group.data(), (int64_t)m_group.size());
        if (r.err.failed()) return r.err;
        m_groupStart = m_iFrameOffset;
        m_cachedSize = std::min(r.count, n);
        m_readPos = 0;
        --m_iFrameLineIndex;
        if (m_iFrameLineIndex >= 0) {
            m_lastIFrameOffset = m_iFrameOffset;
            Error err = m_locator.FindIFrameOffsetByIndex(m_iFrameLineIndex, m_iFrameOffset);
            if (err.failed()) return err;
        }
        // Bytes of the group that did not arrive are given up.
        if (m_cachedSize < n) m_unreadSize -= n - m_cachedSize;
    }
    // Backward play shows the key frame of each group only: the frames
    // after it need the earlier ones of their group and would run forward.
    // Whatever comes before the key frame in the group is passed over, and
    // the rest of the group is given up once the key frame is out.
    auto giveUpGroup = [&] {
        m_unreadSize -= m_cachedSize - m_readPos;
        m_readPos = m_cachedSize;
    };
    for (;;) {
        const int64_t inBlock = m_cachedSize - m_readPos;
        if (inBlock < 17) {
            giveUpGroup();
            return Error();
        }
        Error err = parseFrameHeader(m_group.data() + m_readPos);
        if (err.failed()) return err;
        if (m_frameTotalSize > inBlock) {
            giveUpGroup();
            return Error();
        }
        if (m_group[(size_t)m_readPos + 3] == 250) break;
        m_readPos += m_frameTotalSize;
        m_unreadSize -= m_frameTotalSize;
    }
    memcpy(buf, m_group.data() + m_readPos, (size_t)m_frameTotalSize);
    frameOffset = m_groupStart + m_readPos;
    m_readPos += m_frameTotalSize;
    m_unreadSize -= m_frameTotalSize;
    size = m_frameTotalSize;
    m_frameTotalSize = 0;
    giveUpGroup();
    return Error();
}

Error RecordingReader::updateFrameTimestamp(uint8_t *buf, int64_t size, int64_t frameOffset, std::string &date)
{
    svc::tolm::ZuqFrameInfo info;
    svc::tolm::ZuqEncodeInfo enc = m_iFrameEncode;
    if (size < 17 || m_codec.UnpackFrame(std::span<const uint8_t>(buf, (size_t)size), &info, &enc) < 0)
        return Error::New("UnpackFrame failed");
    const uint32_t type = info.FrameType;
    const bool video = type == 250 || type == 251;
    if (type == 250) {
        m_haveIFrame = true;
        m_iFrameEncode = enc;
    }
    if (!m_haveIFrame) return Error::New("first frame is not I frame");
    int64_t ts = 0;
    if (m_p.channelID.size() < 10) {
        if (type == 250) {
            int64_t sys = 0;
            std::string d;
            Error err = m_locator.FindIFrameTimestampByOffset(frameOffset, sys, d);
            if (err.ok()) {
                int64_t check = 0;
                if (!ParseDateTime(d, check)) return Error::New("invalid key frame date " + d);
                m_startingIFrameTimestamp = sys;
                m_startingIFrameDateTime = d;
                m_videoFrameCount = 0;
            } else {
                svc::log::Warnf("%s failed, %s %s", "[RecordingReader]updateFrameTimestamp", m_name.c_str(), err.c_str());
            }
        }
        uint32_t fps = m_iFrameEncode.VideoInfo.FrameRateDen ? m_iFrameEncode.VideoInfo.FrameRateNum /
                                                                   m_iFrameEncode.VideoInfo.FrameRateDen
                                                             : 0;
        if (fps == 0) fps = 25;
        uint32_t interval = 1000 / fps;
        uint32_t delta = m_videoFrameCount * interval;
        ts = m_startingIFrameTimestamp + (int64_t)delta;
        if (!dateAfterStart((int64_t)delta, date))
            return Error::New("invalid key frame date " + m_startingIFrameDateTime);
    } else {
        if (video) m_currentFrameRawTimestamp = info.Timestamp;
        if (type == 250) {
            int64_t sys = 0;
            std::string d;
            if (m_locator.FindIFrameTimestampByOffset(frameOffset, sys, d).ok()) {
                m_startingIFrameTimestamp = sys;
                m_startingIFrameRawTimestamp = info.Timestamp;
                m_startingIFrameDateTime = d;
            }
        }
        int64_t d = (int64_t)(m_currentFrameRawTimestamp - m_startingIFrameRawTimestamp);
        ts = m_startingIFrameTimestamp + d;
        if (!dateAfterStart(d, date))
            return Error::New("invalid key frame date " + m_startingIFrameDateTime);
    }
    // The rules above place a frame on the recorder's clock (a key frame at
    // the time the recorder noted for it, so the frames' date and position
    // come from the index), but the recorder noted a key frame when it
    // arrived, and the frames after it go on at whole-interval steps: the
    // step into each key frame would be off by the network's jitter.  The
    // frames go out instead as far apart as they were recorded, their own
    // times rebased on the first key frame read since the reading was
    // placed (a seek, a turn, the next recording).  A key frame whose own
    // time strays a second or more from the recorder's note (the camera's
    // clock jumped, wrapped or drifted) starts the count again from there.
    if (type == 250 && (!m_haveBase || std::llabs(rebased(info.Timestamp) - ts) >= kRebaseMs)) {
        m_haveBase = true;
        m_baseTs = ts;
        m_baseRaw = info.Timestamp;
    }
    if (video) {
        m_lastVideoRaw = info.Timestamp;
        ts = rebased(info.Timestamp);
    } else if (m_haveBase) {
        // Audio keeps its own recorded time when it runs on the video's
        // clock; audio stamped on a clock of its own takes the time of the
        // last picture, as the rules above time it.
        const bool sameClock = std::llabs((int64_t)(info.Timestamp - m_lastVideoRaw)) < kRebaseMs;
        ts = rebased(sameClock ? info.Timestamp : m_lastVideoRaw);
    }
    // Going forwards the times of a stream never fall: a frame stamped a
    // little before the one before it (audio of a device that stamps each
    // frame late) goes out just after it.  A fall of a second or more is a
    // clock step and is passed on like the jump between two recordings.
    if (!m_backward) {
        int64_t &last = video ? m_lastVideoTs : m_lastAudioTs;
        const int64_t floor = video ? last + 1 : last;
        if (last > 0 && ts < floor && last - ts < kStepClampMs) ts = floor;
        last = ts;
    }
    put64(buf + 8, (uint64_t)ts);
    if (video) ++m_videoFrameCount;
    return Error();
}

int64_t RecordingReader::rebased(uint64_t raw) const { return m_baseTs + (int64_t)(raw - m_baseRaw); }

bool RecordingReader::dateAfterStart(int64_t ms, std::string &date)
{
    if (m_parsedStartDate.empty() || m_parsedStartDate != m_startingIFrameDateTime) {
        if (!ParseDateTime(m_startingIFrameDateTime, m_parsedStartSeconds)) return false;
        m_parsedStartDate = m_startingIFrameDateTime;
    }
    const int64_t totalMs = m_parsedStartSeconds * 1000 + ms;
    int64_t sec = totalMs / 1000;
    if (totalMs % 1000 < 0) --sec;
    if (!m_haveLastDate || sec != m_lastDateSeconds) {
        m_lastDate = FormatDateTime(sec);
        m_lastDateSeconds = sec;
        m_haveLastDate = true;
    }
    date = m_lastDate;
    return true;
}

}  // namespace vodserve::recording_reader
