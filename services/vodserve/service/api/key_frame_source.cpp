// The key frame with which playback from a given second would begin, read
// from the stored recordings through the recording locator.
#include <ctime>
#include <vector>

#include "log/log.h"
#include "service/api/api.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/record_locator.h"
#include "service/recording_reader/recording_source.h"
#include "utils/time_format.h"
#include "utils/vod_time.h"

namespace vodserve::api {

using svc::Error;

// Three outcomes are possible: an error, success with `found` left false because no key frame was
// located, and success with the frame's bytes. Callers must check `found` as well as the error.
Error KeyFrameFromRecordings(const std::string &logName, const std::string &deviceID, const std::string &channelID,
                             const std::string &frameTime, KeyFrame &out)
{
    const char *tag = "[RecordingKeyFrameReader]GetKeyFrame";
    // Reset first, so that each early return below leaves `found` false and no bytes or password
    // from an earlier call.
    out = KeyFrame();
    time_t t = 0;
    if (!utils::ParseLocalDateTime(frameTime, t)) {
        Error err = svc::Errorf("invalid frame time %s", frameTime.c_str());
        svc::log::Warnf("%s %s failed, %s", tag, logName.c_str(), err.c_str());
        return err;
    }
    auto storage = recording_reader::ProcessStorage();
    if (!storage) return Error::New("no storage clients");
    recording_reader::LocatorParams p;
    p.name = deviceID + "-" + channelID;
    p.deviceID = deviceID;
    p.channelID = channelID;
    p.startTime = frameTime;
    // The locator gets a window of one second: for a frame time ending in 15:04:05 the end is
    // 15:04:06.
    p.endTime = svc::utils::FormatLocalDateTime(t + 1);
    p.source = recording_reader::QueryerSource();
    p.storage = storage;
    recording_reader::RecordLocator locator(p);
    Error err = locator.Init();
    if (err.failed()) {
        svc::log::Warnf("%s locator.Init failed, %s %s", tag, logName.c_str(), err.c_str());
        return err;
    }
    recording_reader::NextRecordLocation loc;
    err = locator.SkipToTime(frameTime, false, loc);
    if (err.failed()) {
        svc::log::Warnf("%s locator.SkipToTime failed, %s %s", tag, logName.c_str(), err.c_str());
        return err;
    }
    svc::log::Info(tag, logName, "size", loc.startingIFrameSize, "ts", loc.StartingIFrameTimestamp, "raw ts",
                   loc.StartingIFrameRawTimestamp);
    // No key frame at this time is not a failure, so the error stays empty and no file is opened.
    if (loc.startingIFrameSize <= 0) return Error();
    std::shared_ptr<recording_reader::FileReader> reader;
    err = recording_reader::createFileReader(*storage, loc.VosqProvider, loc.BucketName, loc.ZuqFileFullPath,
                                             loc.ArchivistIP, reader);
    if (err.failed()) {
        svc::log::Warnf("%screateFileReader  failed, %s %s", tag, logName.c_str(), err.c_str());
        return err;
    }
    // The buffer has 1024 bytes to spare, and ReadRange is told the range and the capacity
    // separately: a 5000-byte frame is read into 6024 bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(loc.startingIFrameSize) + 1024);
    archivist::storage::ReadResult r =
        reader->ReadRange(loc.ZuqFileOffset, loc.startingIFrameSize, buf.data(), static_cast<int64_t>(buf.size()));
    // Closed before the result is judged, so the failure path below closes the reader too.
    reader->Close();
    // A short read counts as a failure even without an error from the reader: 4096 bytes of a
    // 5000-byte frame are refused, since a cut key frame must not be handed out as found.
    if (r.err.failed() || r.count != loc.startingIFrameSize) {
        err = r.err.failed() ? r.err : Error::New("vosq download error");
        svc::log::Warnf("%s failed, %s %s", tag, logName.c_str(), err.c_str());
        return err;
    }
    out.found = true;
    out.bytes.assign(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(r.count));
    if (loc.pwd) out.password = nlohmann::json::parse(recording_reader::MediaEncryptPasswordJSON(*loc.pwd));
    return Error();
}

}  // namespace vodserve::api
