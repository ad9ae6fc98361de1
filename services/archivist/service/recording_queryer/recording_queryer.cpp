/*
 * Builds the SELECT statements over three tables and turns their rows into Recording values, and
 * also gives a Recording its JSON form. Each query method picks a table, a column list and bound
 * arguments, then run() executes the statement, decodes rows by position and logs failures. The
 * two column lists and the read order in run() form one contract and have to change together. The
 * query methods only read the object's members, so calls share no changing state here.
 */
#include "service/recording_queryer/recording_queryer.h"

#include "log/log.h"
#include "service/recorder/recording_query.h"

namespace archivist::recording_queryer {

using svc::database::SqlArg;
using svc::database::SqlRows;
using archivist::recorder::ParseInt64;

namespace {

// Read by position in run() when splice is false: eleven columns in common with the splice list,
// then seven more. The ifnull matters because RowReader treats NULL as an error, which would fail
// the whole query.
const std::string kColumns =
    "record_type,stream_type,vosq_provider,bucket_name,file_path,zuq_file_name,qdf_file_name,start_time,end_time,"
    "file_size,ifnull(media_password_cipher,''),qdf_offset,qdf_size,encrypt_enable,encrypt_iframe_len,encrypt_aframe_len,"
    "encrypt_pframe_len,archivist_ip";
// The first eleven positions line up with kColumns, so run() reads them with the same code; three
// more follow. A NULL splice time arrives as empty text.
const std::string kSpliceColumns =
    "record_type,stream_type,vosq_provider,bucket_name,file_path,zuq_file_name,qdf_file_name,ifnull(splice_start_time,''),"
    "ifnull(splice_end_time,''),file_size,ifnull(media_password_cipher,''),encrypt_enable,archivist_ip,splice_start_time_ms";

// Reads one row from left to right. The first error sticks and turns later reads into no-ops, so
// the caller can issue its reads in a row and test err once. The row is held by reference and must
// outlive the reader.
struct RowReader {
    const std::vector<std::optional<std::string>> &row;
    size_t i = 0;
    Error err;
    const std::string *next()
    {
        if (err.failed()) return nullptr;
        if (i >= row.size()) {
            err = svc::Error::New("sql: unexpected column count");
            return nullptr;
        }
        const auto &v = row[i++];
        if (!v) {
            err = svc::Error::New("sql: converting NULL is unsupported");
            return nullptr;
        }
        return &*v;
    }
    void text(std::string &out)
    {
        if (const std::string *v = next()) out = *v;
    }
    void num(int64_t &out)
    {
        if (const std::string *v = next())
            if (!ParseInt64(*v, out)) err = svc::Errorf("sql: converting %s to int64", v->c_str());
    }
};

}  // namespace

// nlohmann finds this by argument-dependent lookup, so it has to stay in Recording's namespace.
// Fields a query did not select are still written with their defaults: a splice record shows
// qdf_offset 0, and the other queries show start_time_ms 0.
void to_json(nlohmann::ordered_json &j, const Recording &r)
{
    j = nlohmann::ordered_json{{"record_type", r.record_type},
                               {"stream_type", r.stream_type},
                               {"vosq_provider", r.vosq_provider},
                               {"bucket_name", r.bucket_name},
                               {"file_path", r.file_path},
                               {"zuq_file_name", r.zuq_file_name},
                               {"qdf_file_name", r.qdf_file_name},
                               {"start_time", r.start_time},
                               {"end_time", r.end_time},
                               {"file_size", r.file_size},
                               {"media_password_cipher", r.media_password_cipher},
                               {"qdf_offset", r.qdf_offset},
                               {"qdf_size", r.qdf_size},
                               {"encrypt_enable", r.encrypt_enable},
                               {"iframe_len", r.iframe_len},
                               {"aframe_len", r.aframe_len},
                               {"pframe_len", r.pframe_len},
                               {"archivist_ip", r.archivist_ip},
                               {"start_time_ms", r.start_time_ms}};
}

// The splice flag must match the column list used in q, since columns are matched by position and
// not by name. The result is all or nothing for errors: out is emptied first and filled only after
// the last row, so a failure leaves it empty. The key serves only the log lines.
Error RecordingQueryer::run(const char *op, const std::string &key, const std::string &q, const std::vector<SqlArg> &args,
                            bool splice, std::vector<Recording> &out) const
{
    out.clear();
    svc::log::Debugf("[RecordingQueryer]%s %s", op, q.c_str());
    SqlRows rows;
    Error err = m_db ? m_db->Query(q, args, rows) : svc::Error::New("no database");
    std::vector<Recording> list;
    for (size_t n = 0; err.ok() && n < rows.Rows.size(); ++n) {
        RowReader r{rows.Rows[n]};
        Recording rec;
        // Taken as text so that a malformed number can be told apart from a broken row: it drops
        // one row, while a bad value read through num() fails the query.
        std::string streamType;
        r.text(rec.record_type);
        r.text(streamType);
        r.text(rec.vosq_provider);
        r.text(rec.bucket_name);
        r.text(rec.file_path);
        r.text(rec.zuq_file_name);
        r.text(rec.qdf_file_name);
        r.text(rec.start_time);
        r.text(rec.end_time);
        r.num(rec.file_size);
        r.text(rec.media_password_cipher);
        if (splice) {
            r.num(rec.encrypt_enable);
            r.text(rec.archivist_ip);
            r.num(rec.start_time_ms);
        } else {
            r.num(rec.qdf_offset);
            r.num(rec.qdf_size);
            r.num(rec.encrypt_enable);
            r.num(rec.iframe_len);
            r.num(rec.aframe_len);
            r.num(rec.pframe_len);
            r.text(rec.archivist_ip);
        }
        // Tested before stream_type is parsed, because after a read error the later fields hold
        // only defaults.
        if (r.err.failed()) {
            err = r.err;
            break;
        }
        // With three rows of which the second has stream_type "x", the caller gets two recordings
        // and success.
        if (!ParseInt64(streamType, rec.stream_type)) {
            svc::log::Warnf("%s failed, %s, %s, %s", (std::string("[RecordingQueryer]") + op).c_str(), key.c_str(),
                            rec.zuq_file_name.c_str(), ("invalid stream_type " + streamType).c_str());
            continue;
        }
        list.push_back(std::move(rec));
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", (std::string("[RecordingQueryer]") + op).c_str(), key.c_str(), err.c_str());
        return err;
    }
    out = std::move(list);
    return Error();
}

Error RecordingQueryer::QueryRecordings(const std::string &deviceID, const std::string &channelID,
                                        const std::string &startTime, const std::string &endTime,
                                        const std::string &recordType, std::vector<Recording> &out) const
{
    if (!m_local) return queryRecordings(deviceID, channelID, startTime, endTime, recordType, out);
    // In local mode anything but "alarm", the empty type included, is queried as "normal". run()
    // has already logged a failure under its own name; the line below adds the entry point.
    Error err = recordType == "alarm" ? doQueryAlarmRecordingsFromDatabase(deviceID, channelID, startTime, endTime, out)
                                      : queryRecordings(deviceID, channelID, startTime, endTime, "normal", out);
    if (err.failed())
        svc::log::Warnf("%s failed, %s, %s", "[RecordingQueryer]queryMixRecordings", (deviceID + "-" + channelID).c_str(),
                        err.c_str());
    return err;
}

Error RecordingQueryer::queryRecordings(const std::string &deviceID, const std::string &channelID,
                                        const std::string &startTime, const std::string &endTime,
                                        const std::string &recordType, std::vector<Recording> &out) const
{
    std::string cond = "device_id = ? and channel_id = ?";
    std::vector<SqlArg> args{SqlArg(deviceID), SqlArg(channelID)};
    if (!recordType.empty()) {
        cond += " and record_type = ?";
        args.emplace_back(recordType);
    }
    // Selects recordings that overlap the span. For 10:00:00 to 11:00:00, one ending exactly at
    // 10:00:00 is returned and one starting exactly at 11:00:00 is not. The arguments follow the
    // order of the question marks, so endTime is added before startTime.
    cond += " and start_time < ? and end_time >= ? and file_size > 0 and qdf_file_size > 0";
    args.emplace_back(endTime);
    args.emplace_back(startTime);
    return run("queryRecordings", deviceID + "-" + channelID,
               "select " + kColumns + " from archivist_recording where " + cond + " order by start_time asc", args, false,
               out);
}

// Uses the same overlap test as queryRecordings but filters neither on record type nor on sizes.
Error RecordingQueryer::doQueryAlarmRecordingsFromDatabase(const std::string &deviceID, const std::string &channelID,
                                                           const std::string &startTime, const std::string &endTime,
                                                           std::vector<Recording> &out) const
{
    return run("doQueryAlarmRecordingsFromDatabase", deviceID + "-" + channelID,
               "select " + kColumns +
                   " from archivist_alarm_mix where device_id = ? and channel_id = ? and start_time < ? and end_time >= ? "
                   "order by start_time asc",
               {SqlArg(deviceID), SqlArg(channelID), SqlArg(endTime), SqlArg(startTime)}, false, out);
}

// Yields at most one recording. No match is a success with an empty out, so callers must check the
// size before taking the first element.
Error RecordingQueryer::QueryRecordingsByFile(const std::string &deviceID, const std::string &channelID,
                                              const std::string &fileName, std::vector<Recording> &out) const
{
    return run("QueryRecordingsByFile", deviceID + "-" + channelID,
               "select " + kColumns +
                   " from archivist_recording where device_id = ? and channel_id = ? and zuq_file_name = ? and "
                   "file_size > 0 and qdf_file_size > 0 limit 1",
               {SqlArg(deviceID), SqlArg(channelID), SqlArg(fileName)}, false, out);
}

// The id breaks ties between rows with an equal task index, which keeps the order repeatable.
Error RecordingQueryer::SpliceQueryRecordFilesAllByTask(const std::string &taskID, std::vector<Recording> &out) const
{
    return run("SpliceQueryRecordFilesAllByTask", taskID,
               "select " + kSpliceColumns +
                   " from archivist_splice_recording where splice_task_id = ? order by splice_task_index asc, id asc",
               {SqlArg(taskID)}, true, out);
}

}  // namespace archivist::recording_queryer
