#include "service/recording_reader/key_frame_reader.h"

#include <vector>

#include "log/log.h"
#include "service/recording_reader/date_time.h"

namespace vodserve::recording_reader {

using svc::Error;

RecordingKeyFrameReader::RecordingKeyFrameReader(std::string deviceID, std::string channelID, std::string frameTime,
                                                 std::shared_ptr<RecordingSource> source,
                                                 std::shared_ptr<StorageSet> storage)
    : m_name(deviceID + "-" + channelID + "-" + frameTime),
      m_deviceID(std::move(deviceID)),
      m_channelID(std::move(channelID)),
      m_time(std::move(frameTime)),
      m_source(std::move(source)),
      m_storage(std::move(storage))
{
}

Error RecordingKeyFrameReader::GetKeyFrame(KeyFrameResult &out)
{
    static const char *kTag = "[RecordingKeyFrameReader]GetKeyFrame";
    out = KeyFrameResult();
    std::string end;
    if (!AddMilliseconds(m_time, 1000, end)) {
        Error err = Error::New("parsing time \"" + m_time + "\": invalid date time");
        svc::log::Warnf("%s %s failed, %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    RecordLocator locator(LocatorParams{m_deviceID + "-" + m_channelID, m_deviceID, m_channelID, m_time, end, "", "",
                                        m_source, m_storage});
    Error err = locator.Init();
    if (err.failed()) {
        svc::log::Warnf("%s locator.Init failed, %s %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    NextRecordLocation loc;
    err = locator.SkipToTime(m_time, false, loc);
    if (err.failed()) {
        svc::log::Warnf("%s locator.SkipToTime failed, %s %s", kTag, m_name.c_str(), err.c_str());
        return err;
    }
    svc::log::Info(kTag, m_name, loc.startingIFrameSize, loc.StartingIFrameTimestamp, loc.StartingIFrameRawTimestamp);
    if (loc.startingIFrameSize <= 0 || !loc.currentZuqFileReader) return Error();
    std::vector<uint8_t> buf((size_t)loc.startingIFrameSize + 1024);
    auto r = loc.currentZuqFileReader->ReadRange(loc.ZuqFileOffset, loc.startingIFrameSize, buf.data(),
                                                 (int64_t)buf.size());
    if (r.err.failed()) {
        svc::log::Warnf("%s failed, %s %s", kTag, m_name.c_str(), r.err.c_str());
        return r.err;
    }
    if (r.count != loc.startingIFrameSize) {
        svc::log::Warnf("%s failed, %s %s", kTag, m_name.c_str(), "short read");
        return Error::New("vosq download error");
    }
    out.found = true;
    out.bytes.assign(reinterpret_cast<const char *>(buf.data()), (size_t)r.count);
    out.password = loc.pwd;
    return Error();
}

}  // namespace vodserve::recording_reader
