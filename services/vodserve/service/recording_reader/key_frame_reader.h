// The stored key frame playback from a given second would begin with: the
// latest key frame that began in that second or before, in the recording
// the forward rule chooses, exactly as stored (whole Zuq frame, encrypted
// when the recording is), with the recording's media password record.
//
// Threads: each request makes its own locator and buffers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "service/recording_reader/record_locator.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

struct KeyFrameResult {
    bool found = false;
    std::string bytes;
    std::optional<MediaEncryptPassword> password;
};

class RecordingKeyFrameReader {
public:
    RecordingKeyFrameReader(std::string deviceID, std::string channelID, std::string frameTime,
                            std::shared_ptr<RecordingSource> source, std::shared_ptr<StorageSet> storage = nullptr);
    svc::Error GetKeyFrame(KeyFrameResult &out);

private:
    std::string m_name, m_deviceID, m_channelID, m_time;
    std::shared_ptr<RecordingSource> m_source;
    std::shared_ptr<StorageSet> m_storage;
};

}  // namespace vodserve::recording_reader
