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

}  // namespace archivist::storage
