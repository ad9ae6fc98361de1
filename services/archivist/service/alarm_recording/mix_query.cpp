#include "service/alarm_recording/mix_query.h"

#include "log/log.h"

namespace archivist::alarm_recording {

using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

const std::string kColumns = "id,record_type,zuq_file_name,start_time,end_time,file_size";
const std::string kAlarmCond = "device_id = ? and channel_id = ? and start_time < ? and end_time >= ?";
const std::string kNormalCond =
    "device_id = ? and channel_id = ? and start_time < ? and end_time >= ? and file_size > 0 and qdf_file_size > 0";
const std::string kTypedNormalCond = "device_id = ? and channel_id = ? and record_type = ? and start_time < ? and "
                                     "end_time >= ? and file_size > 0 and qdf_file_size > 0";
const std::string kAlarmSelect = "select " + kColumns + " from archivist_alarm_mix where " + kAlarmCond;
const std::string kNormalSelect = "select " + kColumns + " from archivist_recording where " + kNormalCond;

std::vector<SqlArg> window(const std::string &d, const std::string &c, const std::string &s, const std::string &e)
{
    return {SqlArg(d), SqlArg(c), SqlArg(e), SqlArg(s)};
}

Error pageArgs(int64_t pageIndex, int64_t pageSize, std::vector<SqlArg> &args)
{
    if (pageIndex < 1) return svc::Error::New("invalid parameter");
    if (pageSize < 0) pageSize = 0;
    args.emplace_back((int64_t)(pageSize * (pageIndex - 1)));
    args.emplace_back(pageSize);
    return Error();
}

bool orderOK(const std::string &o) { return o == "asc" || o == "desc"; }

Error runPage(svc::database::MysqlDB &db, const char *tag, const std::string &label, const std::string &q,
              const std::vector<SqlArg> &args, std::vector<Recording> &out)
{
    out.clear();
    svc::log::Debugf("%s %s", tag, q.c_str());
    SqlRows rows;
    Error err = db.Query(q, args, rows);
    if (err.ok()) err = recorder::ReadRecordingRows(rows, out);
    if (err.failed()) {
        out.clear();
        svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
    }
    return err;
}

Error runCount(svc::database::MysqlDB &db, const char *tag, const std::string &label, const std::string &q,
               const std::vector<SqlArg> &args, int64_t &total)
{
    total = 0;
    svc::log::Debugf("%s %s", tag, q.c_str());
    SqlRows rows;
    Error err = db.Query(q, args, rows);
    if (err.ok()) err = recorder::ReadCount(rows, total);
    if (err.failed()) svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
    return err;
}

}  // namespace

Error doQueryAlarmRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                         const std::string &channelID, const std::string &startTime,
                                         const std::string &endTime, int64_t pageIndex, const std::string &order,
                                         int64_t pageSize, std::vector<Recording> &out)
{
    out.clear();
    std::vector<SqlArg> args = window(deviceID, channelID, startTime, endTime);
    Error err = pageArgs(pageIndex, pageSize, args);
    if (err.ok() && !orderOK(order)) err = svc::Error::New("invalid parameter");
    if (err.failed()) return err;
    return runPage(db, "[alarm_recording]doQueryAlarmRecordingsFromDatabase", deviceID + "-" + channelID,
                   kAlarmSelect + " order by start_time " + order + ", id " + order + " limit ?, ?", args, out);
}

Error doQueryAlarmRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                              const std::string &channelID, const std::string &startTime,
                                              const std::string &endTime, int64_t &total)
{
    return runCount(db, "[alarm_recording]doQueryAlarmRecordingsTotalFromDatabase", deviceID + "-" + channelID,
                    "select count(*) from archivist_alarm_mix where " + kAlarmCond,
                    window(deviceID, channelID, startTime, endTime), total);
}

Error doQueryNormalRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                               const std::string &channelID, const std::string &startTime,
                                               const std::string &endTime, int64_t &total)
{
    return runCount(db, "[alarm_recording]doQueryNormalRecordingsTotalFromDatabase", deviceID + "-" + channelID,
                    "select count(*) from archivist_recording where " + kTypedNormalCond,
                    {SqlArg(deviceID), SqlArg(channelID), SqlArg("normal"), SqlArg(endTime), SqlArg(startTime)}, total);
}

Error doQueryAllRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                       const std::string &channelID, const std::string &startTime,
                                       const std::string &endTime, int64_t pageIndex, const std::string &order,
                                       int64_t pageSize, std::vector<Recording> &out)
{
    out.clear();
    std::vector<SqlArg> args = window(deviceID, channelID, startTime, endTime);
    std::vector<SqlArg> alarm = window(deviceID, channelID, startTime, endTime);
    args.insert(args.end(), alarm.begin(), alarm.end());
    Error err = pageArgs(pageIndex, pageSize, args);
    if (err.ok() && !orderOK(order)) err = svc::Error::New("invalid parameter");
    if (err.failed()) return err;
    return runPage(db, "[alarm_recording]doQueryAllRecordingsFromDatabase", deviceID + "-" + channelID,
                   kNormalSelect + " union all " + kAlarmSelect + " order by start_time " + order + ", record_type " +
                       order + ", id " + order + " limit ?, ?",
                   args, out);
}

Error doQueryAllRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                            const std::string &channelID, const std::string &startTime,
                                            const std::string &endTime, int64_t &total)
{
    std::vector<SqlArg> args = window(deviceID, channelID, startTime, endTime);
    std::vector<SqlArg> alarm = window(deviceID, channelID, startTime, endTime);
    args.insert(args.end(), alarm.begin(), alarm.end());
    return runCount(db, "[alarm_recording]doQueryAllRecordingsTotalFromDatabase", deviceID + "-" + channelID,
                    "select count(*) from (" + kNormalSelect + " union all " + kAlarmSelect + ") archivist_union_recording",
                    args, total);
}

Error QueryMixRecordings(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                         const std::string &startTime, const std::string &endTime, int64_t pageIndex,
                         const std::string &order, int64_t pageSize, const std::string &recordType,
                         std::vector<Recording> &out, int64_t &total)
{
    out.clear();
    total = 0;
    if (recordType == "normal")
        return recorder::QueryRecordings(db, deviceID, channelID, startTime, endTime, pageIndex, order, pageSize,
                                         recordType, out, total);
    Error err;
    if (recordType == "alarm") {
        err = doQueryAlarmRecordingsFromDatabase(db, deviceID, channelID, startTime, endTime, pageIndex, order, pageSize, out);
        if (err.ok()) err = doQueryAlarmRecordingsTotalFromDatabase(db, deviceID, channelID, startTime, endTime, total);
    } else {
        err = doQueryAllRecordingsFromDatabase(db, deviceID, channelID, startTime, endTime, pageIndex, order, pageSize, out);
        if (err.ok()) err = doQueryAllRecordingsTotalFromDatabase(db, deviceID, channelID, startTime, endTime, total);
    }
    if (err.failed()) {
        out.clear();
        total = 0;
        svc::log::Warnf("%s failed, %s, %s", "[alarm_recording]QueryMixRecordings", (deviceID + "-" + channelID).c_str(),
                        err.c_str());
    }
    return err;
}

}  // namespace archivist::alarm_recording
