#include "service/recorder/recording_query.h"

#include <cerrno>
#include <cstdlib>

#include "log/log.h"

namespace archivist::recorder {

using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

const std::string kSelect = "t1.id,t1.record_type,t1.zuq_file_name,t1.start_time,t1.end_time,t1.file_size";
const std::string kFilter =
    "device_id = ? and channel_id = ? and start_time < ? and end_time >= ? and file_size > 0 and qdf_file_size > 0";
const std::string kTypedFilter = "device_id = ? and channel_id = ? and record_type = ? and start_time < ? and "
                                 "end_time >= ? and file_size > 0 and qdf_file_size > 0";

std::vector<SqlArg> filterArgs(const std::string &deviceID, const std::string &channelID,
                               const std::string &startTime, const std::string &endTime,
                               const std::string &recordType)
{
    std::vector<SqlArg> a{SqlArg(deviceID), SqlArg(channelID)};
    if (!recordType.empty()) a.emplace_back(recordType);
    a.emplace_back(endTime);
    a.emplace_back(startTime);
    return a;
}

}  // namespace

void to_json(nlohmann::ordered_json &j, const Recording &r)
{
    j = nlohmann::ordered_json{{"record_id", r.RecordID}, {"record_type", r.RecordType},
                               {"file_name", r.ZUQFileName}, {"start_time", r.StartTime},
                               {"end_time", r.EndTime},     {"file_size", r.FileSize}};
}

bool ParseInt64(const std::string &s, int64_t &out)
{
    if (s.empty() || s.size() > 20) return false;
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    out = v;
    return true;
}

Error ReadRecordingRows(const SqlRows &rows, std::vector<Recording> &out)
{
    std::vector<Recording> list;
    for (const auto &row : rows.Rows) {
        if (row.size() < 6) return svc::Error::New("sql: unexpected column count");
        for (size_t i = 0; i < 6; ++i)
            if (!row[i]) return svc::Error::New("sql: converting NULL to string is unsupported");
        Recording r;
        int64_t id = 0;
        if (!ParseInt64(*row[0], id)) return svc::Errorf("sql: invalid id %s", row[0]->c_str());
        r.RecordID = std::to_string(id);
        r.RecordType = *row[1];
        r.ZUQFileName = *row[2];
        r.StartTime = *row[3];
        r.EndTime = *row[4];
        if (!ParseInt64(*row[5], r.FileSize)) return svc::Errorf("sql: invalid file_size %s", row[5]->c_str());
        list.push_back(std::move(r));
    }
    out = std::move(list);
    return Error();
}

Error ReadCount(const SqlRows &rows, int64_t &out)
{
    out = 0;
    if (rows.Rows.empty()) return Error();
    if (rows.Rows[0].empty() || !rows.Rows[0][0]) return svc::Error::New("sql: NULL count");
    if (!ParseInt64(*rows.Rows[0][0], out)) return svc::Errorf("sql: invalid count %s", rows.Rows[0][0]->c_str());
    return Error();
}

Error doQueryRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                    const std::string &channelID, const std::string &startTime,
                                    const std::string &endTime, int64_t pageIndex, const std::string &order,
                                    int64_t pageSize, const std::string &recordType, std::vector<Recording> &out)
{
    out.clear();
    if (pageIndex < 1) return svc::Error::New("invalid parameter");
    if (order != "asc" && order != "desc") return svc::Error::New("invalid parameter");
    if (pageSize < 0) pageSize = 0;
    // The order is repeated on the outer select: an order inside a derived
    // table without a limit binds nothing, and pages must not overlap.
    std::string q = "select " + kSelect + " from archivist_recording t1 inner join (select * from " +
                    "archivist_recording where " + (recordType.empty() ? kFilter : kTypedFilter) +
                    " order by start_time " + order + ") t2 on t1.id=t2.id order by t1.start_time " + order +
                    ", t1.id " + order + " limit ?, ?";
    std::vector<SqlArg> args = filterArgs(deviceID, channelID, startTime, endTime, recordType);
    args.emplace_back((int64_t)((pageIndex - 1) * pageSize));
    args.emplace_back((int64_t)pageSize);
    svc::log::Debugf("%s %s", "[recorder]doQueryRecordingsFromDatabase", q.c_str());
    SqlRows rows;
    Error err = db.Query(q, args, rows);
    if (err.ok()) err = ReadRecordingRows(rows, out);
    if (err.failed()) {
        out.clear();
        svc::log::Warnf("%s failed, %s, %s", "[recorder]doQueryRecordingsFromDatabase",
                        (deviceID + "-" + channelID).c_str(), err.c_str());
    }
    return err;
}

Error doQueryRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                         const std::string &channelID, const std::string &startTime,
                                         const std::string &endTime, const std::string &recordType,
                                         int64_t &total)
{
    total = 0;
    std::string q = "select count(*) from archivist_recording where " + (recordType.empty() ? kFilter : kTypedFilter);
    svc::log::Debugf("%s %s", "[recorder]doQueryRecordingsTotalFromDatabase", q.c_str());
    SqlRows rows;
    Error err = db.Query(q, filterArgs(deviceID, channelID, startTime, endTime, recordType), rows);
    if (err.ok()) err = ReadCount(rows, total);
    if (err.failed())
        svc::log::Warnf("%s failed, %s, %s", "[recorder]doQueryRecordingsTotalFromDatabase",
                        (deviceID + "-" + channelID).c_str(), err.c_str());
    return err;
}

Error QueryRecordings(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                      const std::string &startTime, const std::string &endTime, int64_t pageIndex,
                      const std::string &order, int64_t pageSize, const std::string &recordType,
                      std::vector<Recording> &out, int64_t &total)
{
    total = 0;
    Error err = doQueryRecordingsFromDatabase(db, deviceID, channelID, startTime, endTime, pageIndex, order, pageSize,
                                              recordType, out);
    if (err.ok()) err = doQueryRecordingsTotalFromDatabase(db, deviceID, channelID, startTime, endTime, recordType, total);
    if (err.failed()) {
        out.clear();
        total = 0;
        svc::log::Warnf("%s failed, %s, %s", "[recorder]QueryRecordings", (deviceID + "-" + channelID).c_str(),
                        err.c_str());
    }
    return err;
}

}  // namespace archivist::recorder
