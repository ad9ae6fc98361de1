// Index files (".qdf") as the playback service reads them: the key-frame
// lines of archivist's index reader, with each key frame's wall-clock
// second computed from the recording's start time, and, for an index a
// device wrote itself (named by the Unix seconds of its first key frame),
// system timestamps counted from that second.
//
// An index that was cut short or holds a damaged line is read as far as it
// is whole: the records before the first bad line are kept.
//
// Threads: stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.h"

namespace vodserve::recording_reader {

struct IFrameRecord {
    int64_t Size = 0;             // the whole stored key frame
    int64_t Offset = 0;           // its first byte in the frame file
    uint64_t FrameTimestamp = 0;  // its own timestamp, ms
    int64_t SystemTimestamp = 0;  // Unix ms
    std::string DateTimestamp;    // "2006-01-02 15:04:05"
};

struct QdfFileParser {
    // `startTime`: the recording's start "2006-01-02 15:04:05"; `name`: the
    // index file's base name with its extension.
    svc::Error Parse(const std::string &startTime, const std::string &name, const std::string &data,
                     std::vector<IFrameRecord> &out) const;
};

}  // namespace vodserve::recording_reader
