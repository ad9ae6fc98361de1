// Query, calendar, deletion, download and alarm routes.
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "service/alarm_recording/mix_query.h"
#include "service/api/api_internal.h"
#include "service/recorder/recording_calendar.h"
#include "service/recorder/recording_query.h"
#include "service/recorder/recording_times.h"
#include "storage/storage.h"

namespace archivist::api {

using svc::api::JsonFields;
using svc::api::writeResponse;
using svc::api::ErrSuccess;
using svc::api::ErrIllegalParameters;
using svc::api::ErrDatabase;
using svc::api::ErrServerInternal;

Error RecordingApiImpl::queryRecordingsByConfigurationCenter(const std::string &deviceID, const std::string &channelID,
                                                             const std::string &start, const std::string &end,
                                                             int64_t pageIndex, const std::string &sort, int64_t pageSize,
                                                             const std::string &recordType,
                                                             std::vector<recorder::Recording> &out, int64_t &total)
{
    const std::string label = deviceID + "-" + channelID;
    if (m_s.Local()) {
        std::vector<alarm_recording::unfinishedRecordingInfo> rows;
        Error err = m_checker->CheckAndUpdateUnfinishedRecording(deviceID, channelID, nullptr, nullptr, rows);
        if (err.failed())
            svc::log::Warnf("%s failed, %s, %s", "[api] queryRecordingsByConfigurationCenter", label.c_str(), err.c_str());
        return alarm_recording::QueryMixRecordings(*m_db, deviceID, channelID, start, end, pageIndex, sort, pageSize,
                                                   recordType, out, total);
    }
    Error err = m_control.CheckAndUpdateUnfinishedRecoringEndTime(deviceID, channelID);
    if (err.failed())
        svc::log::Warnf("%s failed, %s, %s", "[api] queryRecordingsByConfigurationCenter", label.c_str(), err.c_str());
    return recorder::QueryRecordings(*m_db, deviceID, channelID, start, end, pageIndex, sort, pageSize, recordType, out,
                                     total);
}

void answerRecordFiles(httplib::Response &w, const char *logTag, const std::string &key, const Error &err,
                       const std::vector<recording_queryer::Recording> &list, std::optional<int64_t> total)
{
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, key.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto &rec : list) files.push_back(rec);
    if (total) return writeResponse(w, ErrSuccess, {{"record_files", files}, {"total", *total}});
    writeResponse(w, ErrSuccess, {{"record_files", files}});
}

void RecordingApiImpl::handleQueryRecordFiles(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleQueryRecordFiles";
    const char *logTag = "[api] handleQueryRecordFiles";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, recordType, start, end, sort;
    int64_t channel = 0, pageIndex = 0, pageSize = 0;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("record_type", recordType);
    f.Str("start_time", start);
    f.Str("end_time", end);
    f.Int("page_index", pageIndex);
    f.Int("page_size", pageSize);
    f.Str("sort_by_time", sort);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string key = ChannelLabel(deviceID, channel);
    if (deviceID.empty() || start.empty() || end.empty() || !ValidPage(pageIndex, pageSize)) {
        svc::log::Warnf("%s failed, %s, %s", logTag, key.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::string order = sort;
    for (auto &ch : order) ch = (char)tolower((unsigned char)ch);
    if (order.empty()) order = "asc";
    if (order != "asc" && order != "desc") {
        svc::log::Warnf("%s failed, %s, %s, sort_by_time %s", logTag, key.c_str(), ErrIllegalParameters.Error().c_str(),
                        sort.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::string s, e;
    if (!recorder::CompactToDateTime(start, s)) {
        svc::log::Warnf("%s failed, %s, start_time %s", logTag, key.c_str(), start.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    if (!recorder::CompactToDateTime(end, e)) {
        svc::log::Warnf("%s failed, %s, end_time %s", logTag, key.c_str(), end.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::vector<recorder::Recording> list;
    int64_t total = 0;
    Error err = queryRecordingsByConfigurationCenter(deviceID, std::to_string(channel), s, e, pageIndex, order, pageSize,
                                                     recordType, list, total);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, key.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (auto &rec : list) {
        std::string a, b;
        if (!recorder::DateTimeToCompact(rec.StartTime, a)) {
            svc::log::Warnf("%s failed, %s, start_time %s", logTag, key.c_str(), rec.StartTime.c_str());
            return writeResponse(w, ErrDatabase);
        }
        if (!recorder::DateTimeToCompact(rec.EndTime, b)) {
            svc::log::Warnf("%s failed, %s, end_time %s", logTag, key.c_str(), rec.EndTime.c_str());
            return writeResponse(w, ErrDatabase);
        }
        rec.StartTime = a;
        rec.EndTime = b;
        files.push_back(rec);
    }
    writeResponse(w, ErrSuccess, {{"record_files", files}, {"total", total}});
}

void RecordingApiImpl::handleQueryCalendarMask(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleQueryCalendarMask";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, recordType;
    int64_t channel = 0, year = 0, month = 0;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("record_type", recordType);
    f.Int("year", year);
    f.Int("month", month);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string key = ChannelLabel(deviceID, channel);
    // A month past 12 (or a year past 9999) names no month: a bad
    // parameter, not a database failure.
    if (deviceID.empty() || year < 2000 || year > 9999 || month < 1 || month > 12) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleQueryCalendarMask", key.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::string mask;
    Error err = recorder::QueryCalendarMask(*m_db, deviceID, std::to_string(channel), recordType, year, month, mask);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleQueryCalendarMask", key.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    writeResponse(w, ErrSuccess, {{"mask", mask}});
}

void RecordingApiImpl::handleQueryAllRecordingsV2(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleQueryAllRecordingsV2";
    const char *logTag = "[api] handleQueryAllRecordingsV2";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, recordType, start, end;
    int64_t channel = 0;
    bool update = false;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("record_type", recordType);
    f.Str("start_time", start);
    f.Str("end_time", end);
    f.Bool("enable_update_unfinished_recording", update);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string ch = std::to_string(channel);
    const std::string key = deviceID + "-" + ch;
    if (deviceID.empty() || start.empty() || end.empty()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, key.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    if (update) {
        int64_t count = 0;
        Error err = m_s.Local() ? m_checker->UpdateUnfinishedRecordings(deviceID, ch, start, end, recordType, count)
                                : m_control.UpdateUnfinishedRecordings(deviceID, ch, start, end, recordType, count);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", logTag, key.c_str(), err.c_str());
            return writeResponse(w, ErrDatabase);
        }
        return writeResponse(w, ErrSuccess, {{"record_files", nullptr}, {"total", count}});
    }
    std::vector<recording_queryer::Recording> list;
    Error err = m_queryer->QueryRecordings(deviceID, ch, start, end, recordType, list);
    answerRecordFiles(w, logTag, key, err, list, int64_t{0});
}

void RecordingApiImpl::handleQueryAllRecordingsByFile(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleQueryAllRecordingsByFile";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, fileName;
    int64_t channel = 0;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("file_name", fileName);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string key = ChannelLabel(deviceID, channel);
    if (deviceID.empty() || fileName.empty()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleQueryAllRecordingsByFile", key.c_str(),
                        ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::vector<recording_queryer::Recording> list;
    Error err = m_queryer->QueryRecordingsByFile(deviceID, std::to_string(channel), fileName, list);
    answerRecordFiles(w, "[api] handleQueryAllRecordingsByFile", key, err, list);
}

void RecordingApiImpl::handleDeleteRecordFiles(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleDeleteRecordFiles";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::vector<std::string> devices;
    std::vector<recorder::DeleteRecordFilesChannel> channels;
    JsonFields f{body};
    if (const nlohmann::json *l = f.List("device_id_list", kMaxListEntries)) {
        for (const auto &d : *l) {
            if (!d.is_string()) {
                f.err = svc::Error::New("json: device id is not a string");
                break;
            }
            devices.push_back(d.get<std::string>());
        }
    }
    if (const nlohmann::json *l = f.List("channels", kMaxListEntries)) {
        for (const auto &c : *l) {
            if (!c.is_object()) {
                f.err = svc::Error::New("json: channel is not an object");
                break;
            }
            JsonFields cf{c};
            recorder::DeleteRecordFilesChannel ch;
            cf.Str("device_id", ch.DeviceID);
            cf.Int("channel_id", ch.ChannelID);
            if (cf.err.failed()) {
                f.err = cf.err;
                break;
            }
            channels.push_back(ch);
        }
    }
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    if (devices.empty() && channels.empty()) return writeResponse(w, ErrIllegalParameters);
    Error err = recorder::DeleteRecordFiles(*m_db, devices, channels);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] handleDeleteRecordFiles", err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

void RecordingApiImpl::handleDownloadRecordFile(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleDownloadRecordFile";
    const char *logTag = "[api] handleDownloadRecordFile";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string path;
    int64_t offset = 0, size = 0;
    JsonFields f{body};
    f.Str("file_path", path);
    f.Int("offset", offset);
    f.Int("download_size", size);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    w.body.clear();
    if (size == 0) {
        w.status = 200;
        return;
    }
    if (size > kDownloadMaxSize) {
        svc::log::Warnf("%s failed, %s, download size too big", logTag, path.c_str());
        w.status = 400;
        return;
    }
    // Only recordings of this node are served, whatever the caller names.
    if (!insideRecordingTree(path)) {
        svc::log::Warnf("%s failed, %s, %s", logTag, path.c_str(), "outside the recording tree");
        w.status = 403;
        return;
    }
    if (size < 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            svc::log::Warnf("%s failed, %s, %s", logTag, path.c_str(), fd < 0 ? strerror(errno) : "not a regular file");
            if (fd >= 0) close(fd);
            w.status = 500;
            return;
        }
        auto shared = std::make_shared<int>(fd);
        const size_t total = (size_t)st.st_size;
        w.status = 200;
        w.set_content_provider(
            total, "application/octet-stream",
            [shared, path, logTag](size_t off, size_t len, httplib::DataSink &sink) {
                char buf[65536];
                size_t want = std::min(len, sizeof buf);
                ssize_t n = pread(*shared, buf, want, (off_t)off);
                if (n <= 0) {
                    svc::log::Warnf("%s failed, %s, %s", logTag, path.c_str(), n < 0 ? strerror(errno) : "short file");
                    return false;
                }
                return sink.write(buf, (size_t)n);
            },
            [shared](bool) { close(*shared); });
        return;
    }
    storage::Client *client = m_control.StorageClient();
    if (!client || offset < 0) {
        w.status = 500;
        return;
    }
    std::unique_ptr<storage::FileReader> reader;
    Error err = client->NewFileReader(path, {}, reader);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, path.c_str(), err.c_str());
        w.status = 500;
        return;
    }
    downloadBufNode *node = m_cache->malloc((size_t)size);
    std::vector<uint8_t> own;
    uint8_t *buf = nullptr;
    int64_t limit = size;
    if (node) {
        buf = node->buf.data();
    } else {
        svc::log::Debugf("%s malloc cache failed, %s, new buf size %lld", logTag, path.c_str(), (long long)size);
        own.assign((size_t)size, 0);
        buf = own.data();
    }
    storage::ReadResult rr = reader->ReadRange(offset, size, buf, limit);
    reader->Close();
    if (rr.err.failed() || rr.count < 0 || rr.count > size) {
        m_cache->free(node);
        svc::log::Warnf("%s failed, %s, %s", logTag, path.c_str(), rr.err.failed() ? rr.err.c_str() : "invalid count");
        w.status = 500;
        return;
    }
    w.status = 200;
    w.set_content(reinterpret_cast<const char *>(buf), (size_t)rr.count, "application/octet-stream");
    m_cache->free(node);
}

void RecordingApiImpl::handleStartAlarm(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleStartAlarm";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, start, end, alarmID;
    int64_t channel = 0, days = 0;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("start_time", start);
    f.Str("end_time", end);
    f.Str("alarm_id", alarmID);
    f.Int("storage_days", days);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string label = svc::Sprintf("%s-%lld-%s", deviceID.c_str(), (long long)channel, alarmID.c_str());
    if (deviceID.empty() || start.empty() || end.empty() || alarmID.empty()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleStartAlarm", label.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    Error err = m_writer->StartAlarm(deviceID, std::to_string(channel), alarmID, start, end, days);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleStartAlarm", label.c_str(), err.c_str());
        return writeResponse(w, ErrServerInternal);
    }
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

}  // namespace archivist::api
