#include "service/alarm_recording/unfinished_checker.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "service/alarm_recording/alarm_writer.h"
#include "service/alarm_recording/mix_query.h"
#include "service/recorder/recording_times.h"
#include "storage/storage.h"

namespace archivist::alarm_recording {

using svc::database::SqlArg;
using svc::database::SqlRows;
using recorder::CivilTime;

namespace {

constexpr int64_t kFirstBuffer = 204800;
constexpr int64_t kLargestIndex = 10485760;

struct lineRecord {
    int64_t size = 0;
    int64_t offset = 0;
    uint64_t frameTimestamp = 0;
};

Error parseQdfFileLine(const std::string &text, lineRecord &out)
{
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return svc::Error::New("invalid character in qdf line");
    auto num = [&](const char *k, auto &v) -> bool {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_number_integer()) return false;
        v = it->get<std::decay_t<decltype(v)>>();
        return true;
    };
    if (!num("size", out.size) || !num("offset", out.offset) || !num("frame_timestamp", out.frameTimestamp))
        return svc::Error::New("json: cannot unmarshal qdf line");
    if (out.size < 0 || out.offset < 0) return svc::Error::New("json: negative size or offset in qdf line");
    return Error();
}

}  // namespace

Error getRecordingLatestInfoFromQdffile(const std::string &label, const std::string &startTime, const std::string &data,
                                        QdfLatestInfo &out)
{
    size_t firstEnd = data.find('}');
    if (firstEnd == std::string::npos) return svc::Error::New("no first line in qdf file");
    lineRecord first, second;
    Error err = parseQdfFileLine(data.substr(0, firstEnd + 1), first);
    if (err.failed()) return err;
    size_t last = data.rfind('}');
    if (last == std::string::npos) return svc::Error::New("no last line in qdf file");
    size_t c = last == 0 ? std::string::npos : data.rfind('}', last - 1);
    size_t i = (c == std::string::npos || c == 0) ? std::string::npos : data.rfind('{', c - 1);
    if (c == std::string::npos || i == std::string::npos) return svc::Error::New("no second last line in qdf file");
    err = parseQdfFileLine(data.substr(i, c - i + 1), second);
    if (err.failed()) return err;
    out.firstIFrameSize = first.size;
    out.zuqFileSize = second.offset + second.size;
    // The index as far as its second-last line reaches, line feed included.
    out.qdfFileSize = (int64_t)(c + 1 < data.size() && data[c + 1] == '\n' ? c + 2 : c + 1);
    if (second.frameTimestamp < first.frameTimestamp) return svc::Error::New("time: invalid duration");
    uint64_t diff = second.frameTimestamp - first.frameTimestamp;
    if (diff > (uint64_t)INT64_MAX / 1000000) return svc::Error::New("time: invalid duration");
    CivilTime st;
    time_t base = 0;
    if (!recorder::ParseDateTimeText(startTime, st)) return svc::Errorf("parsing time \"%s\": invalid", startTime.c_str());
    // The start is read without a zone: count in UTC arithmetic.
    struct tm tm {};
    tm.tm_year = st.year - 1900, tm.tm_mon = st.month - 1, tm.tm_mday = st.day;
    tm.tm_hour = st.hour, tm.tm_min = st.minute, tm.tm_sec = st.second;
    base = timegm(&tm);
    time_t endT = base + (time_t)(diff / 1000);
    struct tm e {};
    gmtime_r(&endT, &e);
    out.endTime = recorder::FormatDateTimeText(
        CivilTime{e.tm_year + 1900, e.tm_mon + 1, e.tm_mday, e.tm_hour, e.tm_min, e.tm_sec});
    svc::log::Debugf("%s firstIFrameSize %lld zuqFileSize %lld qdfFileSize %lld endTime %s", label.c_str(),
                     (long long)out.firstIFrameSize, (long long)out.zuqFileSize, (long long)out.qdfFileSize,
                     out.endTime.c_str());
    return Error();
}

std::chrono::system_clock::time_point alarmUnfinishedRecordingCheckerWrapper::now() const
{
    return m_o.clock ? m_o.clock() : std::chrono::system_clock::now();
}

Error alarmUnfinishedRecordingCheckerWrapper::select(const std::string &deviceID, const std::string &channelID,
                                                     const std::string *endTime, std::vector<unfinishedRecordingInfo> &out)
{
    out.clear();
    const auto taken = now();
    const time_t nowT = std::chrono::system_clock::to_time_t(taken);
    const std::string windowStart = recorder::FormatDateTimeText(recorder::UnixToLocal(nowT - 3600));
    std::string q = "select id,file_path,qdf_file_name,archivist_ip,start_time,update_time,bucket_name from "
                    "archivist_recording where "
                    "device_id = ? and channel_id = ? and add_time > ?";
    std::vector<SqlArg> args{SqlArg(deviceID), SqlArg(channelID), SqlArg(windowStart)};
    if (endTime) {
        q += " and start_time < ? and device_report_end = 0 order by id asc";
        args.emplace_back(*endTime);
    } else {
        q += " and device_report_end = 0 order by id desc limit 1";
    }
    if (!m_o.db) return svc::Error::New("no database");
    SqlRows rows;
    Error err = m_o.db->Query(q, args, rows);
    for (size_t n = 0; err.ok() && n < rows.Rows.size(); ++n) {
        const auto &r = rows.Rows[n];
        if (r.size() < 7) {
            err = svc::Error::New("sql: unexpected column count");
            break;
        }
        // Local rows may have no bucket.
        bool null = false;
        for (size_t c = 0; c < 6; ++c) null = null || !r[c];
        if (null) {
            err = svc::Error::New("sql: converting NULL to string is unsupported");
            break;
        }
        CivilTime ut;
        time_t u = 0;
        if (!recorder::ParseDateTimeText(*r[5], ut) || !recorder::LocalToUnix(ut, u)) {
            err = svc::Errorf("parsing time \"%s\": invalid", r[5]->c_str());
            break;
        }
        if (nowT - u < 2) continue;
        out.push_back({*r[0], *r[1], *r[4], *r[2], *r[3], r[6].value_or("")});
    }
    if (err.failed()) out.clear();
    return err;
}

Error alarmUnfinishedRecordingCheckerWrapper::CheckAndUpdateUnfinishedRecording(
    const std::string &deviceID, const std::string &channelID, const std::string *startTime, const std::string *endTime,
    std::vector<unfinishedRecordingInfo> &rows)
{
    const std::string *window = (startTime && endTime) ? endTime : nullptr;
    Error err = select(deviceID, channelID, window, rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[alarm_recording]CheckAndUpdateUnfinishedRecording",
                        (deviceID + "-" + channelID).c_str(), err.c_str());
        return err;
    }
    if (!rows.empty()) doUpdateUnfinishedRecoring(deviceID, channelID, rows);
    return Error();
}

void alarmUnfinishedRecordingCheckerWrapper::doUpdateUnfinishedRecoring(const std::string &deviceID,
                                                                        const std::string &channelID,
                                                                        const std::vector<unfinishedRecordingInfo> &rows)
{
    std::vector<std::thread> tasks;
    tasks.reserve(rows.size());
    for (const auto &row : rows) tasks.emplace_back([this, &deviceID, &channelID, &row] { updateOne(deviceID, channelID, row); });
    for (auto &t : tasks) t.join();
}

Error alarmUnfinishedRecordingCheckerWrapper::downloadQdfFile(const unfinishedRecordingInfo &row, std::string &data)
{
    const char *tag = "[alarm_recording]downloadQdfFile";
    const std::string path = row.filePath + "/" + row.qdfFileName;
    storage::Client *client = row.archivistIP == m_o.lanAddr ? m_o.storage : m_o.remote;
    if (!client) return svc::Error::New("no storage client");
    std::unique_ptr<storage::FileReader> reader;
    // An object store finds the file in the row's bucket; the remote reader
    // asks the node that holds it.
    Error err = client->NewFileReader(
        path, {{storage::kOptArchivistIP, row.archivistIP}, {storage::kOptBucketName, row.bucketName}}, reader);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, path.c_str(), err.c_str());
        return err;
    }
    std::string buf((size_t)kFirstBuffer, '\0');
    storage::ReadResult r = reader->Read(reinterpret_cast<uint8_t *>(buf.data()), kFirstBuffer);
    if (r.err.failed() && storage::IsDestBufferTooSmall(r.err)) {
        svc::log::Warnf("%s failed, %s %s, %s", tag, path.c_str(), svc::Sprintf("qdf file size is %lld", (long long)r.count).c_str(),
                        r.err.c_str());
        if (r.count > kLargestIndex || r.count < 0) {
            reader->Close();
            return r.err;
        }
        int64_t size = (r.count / 1024 + 1) * 1024;
        buf.assign((size_t)size, '\0');
        r = reader->Read(reinterpret_cast<uint8_t *>(buf.data()), size);
    }
    reader->Close();
    if (r.err.failed()) {
        svc::log::Warnf("%s failed, %s %s", tag, path.c_str(), r.err.c_str());
        return r.err;
    }
    if (r.count < 0 || (size_t)r.count > buf.size()) return svc::Error::New("invalid read count");
    data.assign(buf.data(), (size_t)r.count);
    return Error();
}

void alarmUnfinishedRecordingCheckerWrapper::updateOne(const std::string &deviceID, const std::string &channelID,
                                                       const unfinishedRecordingInfo &row)
{
    const char *tag = "[alarmUnfinishedRecordingCheckerWrapper]doUpdateUnfinishedRecoring";
    const std::string label = deviceID + "-" + channelID;
    svc::log::Infof("%s id %s start_time %s", tag, row.id.c_str(), row.startTime.c_str());
    Error err = m_o.db->Exec("update archivist_recording set update_time = now() where id = ?", {SqlArg(row.id)});
    std::string data;
    QdfLatestInfo info;
    if (err.ok()) err = downloadQdfFile(row, data);
    if (err.ok()) err = getRecordingLatestInfoFromQdffile(deviceID + "-" + channelID + "-" + row.qdfFileName, row.startTime, data, info);
    svc::database::SqlResult res;
    // Only while the end is still unreported: a row the device or the
    // packager finished meanwhile keeps its final values.
    if (err.ok())
        err = m_o.db->Exec("update archivist_recording set end_time = ?,file_size = ?,qdf_file_size = ? where id = ? and "
                           "device_report_end = 0",
                           {SqlArg(info.endTime), SqlArg(info.zuqFileSize), SqlArg(info.qdfFileSize), SqlArg(row.id)}, &res);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
        return;
    }
    if (m_o.writer) m_o.writer->handleRecordingProcessChange(deviceID, channelID);
    svc::log::Infof("%s success, %s, %s", tag, label.c_str(), info.endTime.c_str());
}

Error alarmUnfinishedRecordingCheckerWrapper::UpdateUnfinishedRecordings(const std::string &deviceID,
                                                                         const std::string &channelID,
                                                                         const std::string &startTime,
                                                                         const std::string &endTime,
                                                                         const std::string &recordType, int64_t &count)
{
    count = 0;
    std::vector<unfinishedRecordingInfo> rows;
    Error err = CheckAndUpdateUnfinishedRecording(deviceID, channelID, &startTime, &endTime, rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[alarm_recording]UpdateUnfinishedRecordings",
                        (deviceID + "-" + channelID).c_str(), err.c_str());
        return err;
    }
    err = recordType == "alarm"
              ? doQueryAlarmRecordingsTotalFromDatabase(*m_o.db, deviceID, channelID, startTime, endTime, count)
              : doQueryNormalRecordingsTotalFromDatabase(*m_o.db, deviceID, channelID, startTime, endTime, count);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s %s", "[alarm_recording]UpdateUnfinishedRecordings",
                        (deviceID + "-" + channelID).c_str(), recordType.c_str(), err.c_str());
        count = 0;
    }
    return err;
}

}  // namespace archivist::alarm_recording
