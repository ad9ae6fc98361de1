// Where a playback's list of recordings comes from: in the service, the
// recording service's query routes (recording_queryer); tests give their own.
//
// Threads: one source is shared by every session; calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/recording_queryer/recording_queryer.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

using recording_queryer::Recording;

class RecordingSource {
public:
    virtual ~RecordingSource() = default;
    // The recordings of a channel overlapping start..end ("2006-01-02
    // 15:04:05" texts), oldest first.
    virtual svc::Error ByTime(const std::string &deviceID, const std::string &channelID, const std::string &start,
                              const std::string &end, const std::string &recordType, std::vector<Recording> &out) = 0;
    // The one recording of a file name (at most one).
    virtual svc::Error ByFile(const std::string &deviceID, const std::string &channelID, const std::string &fileName,
                              std::vector<Recording> &out) = 0;
    // The recordings of a splice task, in the task's order.
    virtual svc::Error BySpliceTask(const std::string &taskID, std::vector<Recording> &out) = 0;
};

// The source over the process-wide query client.
std::shared_ptr<RecordingSource> QueryerSource();

}  // namespace vodserve::recording_reader
