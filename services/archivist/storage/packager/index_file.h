// The index file of a recording (".qdf"): one compact JSON line per key
// frame, in the order the key frames were written:
//
//     {"size":S,"offset":O,"frame_timestamp":T,"system_framestamp":R}\n
//
// "size" is the whole stored frame at "offset" (the 17-byte Zuq header, its
// extension blocks and the frame data), so that reading "size" bytes at
// "offset" gives back the key frame whole; "frame_timestamp" is the frame's
// own time and "system_framestamp" its receive time, both in milliseconds
// since the Unix epoch.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archivist::storage {

struct IFrameRecord {
    int64_t Size = 0;
    int64_t Offset = 0;
    uint64_t FrameTimestamp = 0;
    int64_t SystemTimestamp = 0;
    bool operator==(const IFrameRecord &o) const
    {
        return Size == o.Size && Offset == o.Offset && FrameTimestamp == o.FrameTimestamp &&
               SystemTimestamp == o.SystemTimestamp;
    }
};

// The line without its line feed.
std::string FormatIndexLine(const IFrameRecord &r);

// The lines of an index file as far as it is whole: reading stops at the
// first line that is cut (no line feed) or not a well-formed record with
// non-negative size and offset.  `consumed`, when given, receives the bytes
// of the whole lines read.
std::vector<IFrameRecord> ParseIndexFile(const std::string &data, size_t *consumed = nullptr);

// Rebuilds the index of a frame file whose index was lost (a process that
// ended before it stored it), from the frames read back from the file's
// start: Zuq frames back to back ("zuq", type, data length, time in ms,
// extension length, extensions, data).  A key frame's receive time is not
// in the file; it is taken as `firstSystemMs` (the recording's start) plus
// its frame time since the first frame.  Reading stops at the first bytes
// that are not a frame; a frame cut at the end is left out.
//
// Threads: one owner.
class FrameFileScanner {
public:
    explicit FrameFileScanner(int64_t firstSystemMs) : m_firstSystemMs(firstSystemMs) {}
    // The next bytes of the file; false once the bytes stopped being
    // frames (later bytes are ignored).
    bool Feed(const uint8_t *data, size_t len);
    const std::vector<IFrameRecord> &Index() const { return m_index; }
    // The end of the last whole frame.
    int64_t WholeBytes() const { return m_whole; }
    size_t Frames() const { return m_frames; }
    uint64_t FirstTimestamp() const { return m_first; }
    uint64_t LastTimestamp() const { return m_last; }
    // The index file of Index().
    std::string IndexFile() const;

private:
    int64_t m_firstSystemMs;
    std::vector<IFrameRecord> m_index;
    std::string m_pending;  // the start of a frame not yet whole
    int64_t m_whole = 0;
    size_t m_frames = 0;
    uint64_t m_first = 0, m_last = 0;
    bool m_broken = false;
};

}  // namespace archivist::storage
