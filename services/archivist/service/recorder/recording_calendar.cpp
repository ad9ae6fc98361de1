#include "service/recorder/recording_calendar.h"

#include <map>
#include <set>

#include "log/log.h"
#include "service/recorder/recording_query.h"
#include "service/recorder/recording_times.h"
#include "storage/local/diskmanager/disk_manager.h"

namespace archivist::recorder {

using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

// "YYYY-MM-DD" into a day count (days since 1970-01-01).
bool dayNumber(const std::string &s, int64_t &out, CivilTime *civil = nullptr)
{
    CivilTime t;
    if (!ParseDateTimeText(s.substr(0, 10) + " 00:00:00", t)) return false;
    int64_t y = t.year;
    unsigned m = (unsigned)t.month, d = (unsigned)t.day;
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    out = era * 146097 + (int64_t)doe - 719468;
    if (civil) *civil = t;
    return true;
}

}  // namespace

Error QueryCalendarMask(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                        const std::string &recordType, int64_t year, int64_t month, std::string &mask)
{
    const std::string label = deviceID + "-" + channelID;
    if (year < 1 || year > 9999 || month < 1 || month > 12) {
        Error e = svc::Errorf("parsing time: month %lld of year %lld out of range", (long long)month, (long long)year);
        svc::log::Warnf("%s failed, %s, %s", "[recorder]QueryCalendarMask", label.c_str(), e.c_str());
        return e;
    }
    CivilTime first{(int)year, (int)month, 1, 0, 0, 0};
    CivilTime next = month == 12 ? CivilTime{(int)year + 1, 1, 1, 0, 0, 0} : CivilTime{(int)year, (int)month + 1, 1, 0, 0, 0};
    int64_t firstDay = 0, nextDay = 0;
    dayNumber(FormatDateTimeText(first), firstDay);
    dayNumber(FormatDateTimeText(next), nextDay);
    const int monthDays = (int)(nextDay - firstDay);
    // The month's last second: the day before the next month's first, 23:59:59.
    CivilTime last{(int)year, (int)month, monthDays, 23, 59, 59};

    std::string cond = "device_id = ? and channel_id = ?";
    std::vector<SqlArg> args{SqlArg(deviceID), SqlArg(channelID)};
    if (!recordType.empty()) {
        cond += " and record_type = ?";
        args.emplace_back(recordType);
    }
    cond += " and start_time < ? and end_time >= ? and file_size > 0 and qdf_file_size > 0";
    args.emplace_back(FormatDateTimeText(last));
    args.emplace_back(FormatDateTimeText(first));
    // Every day a recording runs through counts, so both ends of each
    // recording are read (distinct pairs keep the result small).
    std::string q = "select distinct date_format(start_time, '%Y-%m-%d'), date_format(end_time, '%Y-%m-%d') from "
                    "archivist_recording where " + cond;
    svc::log::Debugf("%s %s", "[recorder]QueryCalendarMask", q.c_str());
    SqlRows rows;
    Error err = db.Query(q, args, rows);
    std::vector<bool> marked(32, false);
    if (err.ok()) {
        for (const auto &row : rows.Rows) {
            int64_t s = 0, e = 0;
            if (row.size() < 2 || !row[0] || !row[1] || !dayNumber(*row[0], s) || !dayNumber(*row[1], e)) {
                err = svc::Error::New("sql: invalid calendar row");
                break;
            }
            if (e < s) e = s;
            for (int64_t d = std::max(s, firstDay); d <= std::min(e, nextDay - 1); ++d) marked[(size_t)(d - firstDay + 1)] = true;
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]QueryCalendarMask", label.c_str(), err.c_str());
        return err;
    }
    mask.clear();
    for (int d = 1; d <= 31; ++d) mask.push_back(d <= monthDays && marked[(size_t)d] ? '1' : '0');
    return Error();
}

Error DeleteRecordFiles(svc::database::MysqlDB &db, const std::vector<std::string> &deviceIDs,
                        const std::vector<DeleteRecordFilesChannel> &channels)
{
    std::vector<std::string> clauses;
    std::vector<SqlArg> args;
    std::string names;
    if (!deviceIDs.empty()) {
        std::string marks;
        for (size_t i = 0; i < deviceIDs.size(); ++i) {
            marks += i ? ",?" : "?";
            args.emplace_back(deviceIDs[i]);
        }
        clauses.push_back("device_id in (" + marks + ")");
    }
    for (const auto &c : channels) {
        clauses.push_back("(device_id = ? and channel_id = ?)");
        args.emplace_back(c.DeviceID);
        args.emplace_back(std::to_string(c.ChannelID));
        names += (names.empty() ? "" : ",") + c.DeviceID + "-" + std::to_string(c.ChannelID);
    }
    if (clauses.empty()) return Error();
    std::string where;
    for (size_t i = 0; i < clauses.size(); ++i) where += (i ? " or " : "") + clauses[i];
    std::string q = "delete from archivist_recording where " + where;
    svc::log::Debugf("%s %s", "[recorder]DeleteRecordFiles", q.c_str());
    svc::database::SqlResult res;
    Error err = db.Exec(q, args, &res);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[recorder]DeleteRecordFiles", err.c_str());
        return err;
    }
    std::string devs;
    for (const auto &d : deviceIDs) devs += (devs.empty() ? "" : ",") + d;
    svc::log::Infof("%s %s %s deleted %llu record files", "[recorder]DeleteRecordFiles", devs.c_str(), names.c_str(),
                    (unsigned long long)res.RowsAffected);
    return Error();
}

Error deleteLocalRecordFilesFromDatabaseByDate(svc::database::MysqlDB &db, const std::string &lanAddr,
                                               const std::string &day)
{
    CivilTime t;
    if (day.size() != 8 || !ParseCompactTime(day + "000000", t)) {
        Error e = svc::Errorf("parsing time \"%s 00:00:00\": invalid date", day.c_str());
        svc::log::Warnf("%s failed, %s %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", day.c_str(), e.c_str());
        return e;
    }
    t.hour = 23, t.minute = 59, t.second = 59;
    const std::string dayEnd = FormatDateTimeText(t);
    for (const char *table : {"archivist_recording", "archivist_alarm_mix"}) {
        std::string q = std::string("delete from ") + table + " where start_time < ? and archivist_ip = ? and vosq_provider = 'local'";
        svc::log::Infof("%s %s %s %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", q.c_str(), dayEnd.c_str(),
                        lanAddr.c_str());
        Error err = db.Exec(q, {SqlArg(dayEnd), SqlArg(lanAddr)});
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", err.c_str());
            return err;
        }
    }
    // Splice recordings lie in root/S/splice/<day>/<task id>/... of the day
    // they were written (their start times are re-timed, so the day is in
    // the path, not in the row's times): their rows go with the folder, and
    // a finished task whose recordings all lay in it goes too.
    const std::string inDay = "%/splice/" + day + "/%";
    const char *qTask =
        "delete t from archivist_splice_task t where t.archivist_ip = ? and t.task_status <> 2 and exists "
        "(select 1 from archivist_splice_recording r where r.splice_task_id = t.task_id and r.archivist_ip = ? "
        "and r.vosq_provider = 'local' and r.file_path like ?) and not exists (select 1 from "
        "archivist_splice_recording r2 where r2.splice_task_id = t.task_id and r2.file_path not like ?)";
    const char *qRec =
        "delete from archivist_splice_recording where archivist_ip = ? and vosq_provider = 'local' and file_path like ?";
    svc::log::Infof("%s %s %s %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", qTask, lanAddr.c_str(),
                    inDay.c_str());
    Error err = db.Exec(qTask, {SqlArg(lanAddr), SqlArg(lanAddr), SqlArg(inDay), SqlArg(inDay)});
    if (err.ok()) {
        svc::log::Infof("%s %s %s %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", qRec, lanAddr.c_str(),
                        inDay.c_str());
        err = db.Exec(qRec, {SqlArg(lanAddr), SqlArg(inDay)});
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[recorder]deleteLocalRecordFilesFromDatabaseByDate", err.c_str());
        return err;
    }
    return Error();
}

Error CheckHdiskHasSufficientDiskSpace(const std::string &provider, storage::diskmanager::LocalDiskManager *disks,
                                       int64_t percentage, bool &sufficient)
{
    sufficient = true;
    if (provider != "local") return Error();
    sufficient = false;
    if (!disks) return svc::Error::New("no disk manager");
    std::map<std::string, storage::diskmanager::HdiskStats> stats;
    Error err = disks->GetAllHdiskStats(stats);
    if (err.failed()) return err;
    for (const auto &[mount, s] : stats) {
        int64_t share = s.TotalSize > 0 ? (int64_t)((double)s.FreeSize / (double)s.TotalSize * 100.0) : 0;
        svc::log::Infof("%s total size %lld free size %lld free percentage %lld", mount.c_str(), (long long)s.TotalSize,
                        (long long)s.FreeSize, (long long)share);
        if (percentage < share) {
            sufficient = true;
            return Error();
        }
    }
    return Error();
}

}  // namespace archivist::recorder
