#include "service/recorder/splice_query.h"

#include "http_client/http_client.h"
#include "log/log.h"
#include "service/recorder/recording_query.h"
#include "storage/storage.h"

namespace archivist::recorder {

using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

const std::string kStatusColumns = "task_id,task_name,task_status,add_time";
const std::string kSpan = "add_time <= ? and add_time >= ?";

Error readStatusRows(const SqlRows &rows, std::vector<SpliceTaskStatus> &out)
{
    std::vector<SpliceTaskStatus> list;
    for (const auto &r : rows.Rows) {
        if (r.size() < 4 || !r[0] || !r[1] || !r[2] || !r[3]) return svc::Error::New("sql: NULL in task row");
        SpliceTaskStatus s;
        s.TaskID = *r[0];
        s.TaskName = *r[1];
        if (!ParseInt64(*r[2], s.TaskStatus)) return svc::Errorf("sql: invalid task_status %s", r[2]->c_str());
        s.CreateTime = *r[3];
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return Error();
}

}  // namespace

Error SpliceQuery(svc::database::MysqlDB &db, const std::string &startTime, const std::string &endTime,
                  const std::string &order, int64_t pageIndex, int64_t pageSize, std::vector<SpliceTaskStatus> &out,
                  int64_t &total)
{
    out.clear();
    total = 0;
    const std::string label = startTime + "-" + endTime;
    Error err;
    if (pageIndex < 1 || (order != "asc" && order != "desc")) err = svc::Error::New("invalid parameter");
    std::vector<SpliceTaskStatus> page;
    if (err.ok()) {
        std::string q = "select " + kStatusColumns + " from archivist_splice_task where " + kSpan + " order by add_time " +
                        order + ", task_id " + order + " limit ?, ?";
        svc::log::Debugf("%s %s", "[recorder]spliceDoQueryTaskStatusFromDatabase", q.c_str());
        SqlRows rows;
        err = db.Query(q, {SqlArg(endTime), SqlArg(startTime), SqlArg((int64_t)(pageSize * (pageIndex - 1))), SqlArg(pageSize)},
                       rows);
        if (err.ok()) err = readStatusRows(rows, page);
        if (err.failed())
            svc::log::Warnf("%s failed, %s, %s", "[recorder]spliceDoQueryTaskStatusFromDatabase", label.c_str(), err.c_str());
    }
    int64_t count = 0;
    if (err.ok()) {
        SqlRows rows;
        err = db.Query("select count(*) from archivist_splice_task where " + kSpan, {SqlArg(endTime), SqlArg(startTime)},
                       rows);
        if (err.ok()) err = ReadCount(rows, count);
        if (err.failed())
            svc::log::Warnf("%s failed, %s, %s", "[recorder]spliceDoQueryTaskStatusTotalFromDatabase", label.c_str(),
                            err.c_str());
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]SpliceQuery", label.c_str(), err.c_str());
        return err;
    }
    out = std::move(page);
    total = count;
    return Error();
}

Error SpliceQueryOneTaskStatus(svc::database::MysqlDB &db, const std::string &taskID, std::optional<SpliceTaskStatus> &out)
{
    out.reset();
    SqlRows rows;
    Error err = db.Query("select " + kStatusColumns + " from archivist_splice_task where task_id = ?", {SqlArg(taskID)}, rows);
    std::vector<SpliceTaskStatus> list;
    if (err.ok()) err = readStatusRows(rows, list);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]SpliceQueryOneTaskStatus", taskID.c_str(), err.c_str());
        return err;
    }
    if (!list.empty()) out = list.front();
    return Error();
}

Error SpliceDelete(const SpliceDeleteContext &ctx, const std::string &taskID, std::optional<std::string> &forwardedBody)
{
    forwardedBody.reset();
    svc::log::Infof("%s %s", "[recorder]SpliceDelete", taskID.c_str());
    if (!ctx.db) return svc::Error::New("no database");
    SqlRows rows;
    Error err = ctx.db->Query(
        "select file_path,zuq_file_name,qdf_file_name,bucket_name,archivist_ip from archivist_splice_recording where "
        "splice_task_id = ?",
        {SqlArg(taskID)}, rows);
    std::vector<std::string> files;
    std::string bucket, node;
    if (err.ok()) {
        for (const auto &r : rows.Rows) {
            if (r.size() < 5 || !r[0] || !r[1] || !r[2] || !r[3] || !r[4]) {
                err = svc::Error::New("sql: NULL in splice recording row");
                break;
            }
            files.push_back(*r[0] + "/" + *r[1]);
            files.push_back(*r[0] + "/" + *r[2]);
            bucket = *r[3];
            node = *r[4];
        }
    }
    if (err.ok() && files.empty()) {
        // No recording yet: the task may still run on the node that holds
        // its row, which must stop it.
        SqlRows t;
        err = ctx.db->Query("select archivist_ip from archivist_splice_task where task_id = ?", {SqlArg(taskID)}, t);
        if (err.ok() && !t.Rows.empty() && !t.Rows[0].empty() && t.Rows[0][0]) node = *t.Rows[0][0];
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]spliceDoQueryTaskFilesFromDatabase", taskID.c_str(), err.c_str());
        return err;
    }
    if (!files.empty() || (!node.empty() && node != ctx.lanAddr && !ctx.forwarded)) {
        svc::log::Infof("%s %s %zu files, archivist %s", "[recorder]SpliceDelete", taskID.c_str(), files.size(),
                        node.c_str());
        if (node != ctx.lanAddr) {
            if (ctx.forwarded) {
                err = svc::Errorf("recordings lie on archivist %s, not forwarded twice", node.c_str());
                svc::log::Warnf("%s failed, %s, archivist %s, %s", "[recorder]SpliceDelete", taskID.c_str(), node.c_str(),
                                err.c_str());
                return err;
            }
            svc::http_client::HTTPClient client;
            client.useHTTPS = ctx.useHTTPS;
            client.keys = ctx.keys;
            svc::utils::HeaderMap headers;
            headers[kForwardedHeader] = "1";
            std::string url = svc::Sprintf("http://%s:%lld/v1/paas/archivist/splice/delete", node.c_str(),
                                           (long long)ctx.listeningPort);
            svc::http_client::RawResult r =
                client.DoRequestV2("POST", url, &headers, nlohmann::ordered_json{{"task_id", taskID}});
            if (r.err.failed()) {
                svc::log::Warnf("%s failed, %s, archivist %s, %s", "[recorder]SpliceDelete", taskID.c_str(), node.c_str(),
                                r.err.c_str());
                return r.err;
            }
            forwardedBody = r.body;
            return Error();
        }
        if (!ctx.storage) return svc::Error::New("no storage client");
        err = ctx.storage->DeleteFiles(files, {{storage::kOptBucketName, bucket}, {storage::kOptSpliceTaskID, taskID}});
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[recorder]SpliceDelete DeleteFiles", taskID.c_str(), err.c_str());
            return err;
        }
    }
    err = ctx.db->Exec("delete from archivist_splice_recording where splice_task_id = ?", {SqlArg(taskID)});
    if (err.ok()) err = ctx.db->Exec("delete from archivist_splice_task where task_id = ?", {SqlArg(taskID)});
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]spliceDoDeleteTaskFromDatabase", taskID.c_str(), err.c_str());
        return err;
    }
    return Error();
}

}  // namespace archivist::recorder
