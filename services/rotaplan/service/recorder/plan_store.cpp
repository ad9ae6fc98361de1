#include "rotaplan/service/recorder/plan_store.h"

#include "log/log.h"

namespace rotaplan::recorder {

using svc::Error;
using svc::database::MysqlTx;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

bool toInt(const std::optional<std::string> &v, int64_t &out)
{
    out = 0;
    if (!v) return true;
    try {
        size_t n = 0;
        out = std::stoll(*v, &n);
        return n == v->size();
    } catch (const std::exception &) {
        return false;
    }
}

Error logged(const char *op, Error err)
{
    if (err.failed()) svc::log::Warnf("%s failed, %s", op, err.c_str());
    return err;
}

// "(device_id = ? and channel_id = ?) or ..." with its arguments.
std::string pairsWhere(const std::vector<DeviceChannel> &channels, std::vector<SqlArg> &args)
{
    std::string w;
    for (size_t i = 0; i < channels.size(); ++i) {
        w += i ? " or " : "";
        w += "(device_id = ? and channel_id = ?)";
        args.emplace_back(channels[i].device_id);
        args.emplace_back(channels[i].channel_id);
    }
    return w;
}

}  // namespace

nlohmann::ordered_json PlanJSON(const RecordPlan &p)
{
    nlohmann::ordered_json j;
    j["device_id"] = p.device_id;
    j["channel_id"] = p.channel_id;
    j["idc_id"] = p.idc_id;
    j["stream_type"] = p.stream_type;
    j["storage_days"] = p.storage_days;
    j["all_day"] = p.all_day;
    j["time_sections"] = p.time_sections;
    j["state"] = p.state;
    return j;
}

Error PlanStore::CreateTables()
{
    const char *ddl[] = {
        "create table if not exists rotaplan_record_plan (device_id varchar(64) not null, channel_id bigint not null, "
        "idc_id varchar(64) not null default '', all_day int not null default 0, time_sections text, stream_type int "
        "not null default 0, storage_days int not null default 0, latest_action varchar(16) not null default '', "
        "archivist_id varchar(255) not null default '', last_archivist_id varchar(255) not null default '', unique "
        "key uk_channel (device_id, channel_id), key k_node (archivist_id)) default charset=utf8",
        "create table if not exists rotaplan_record_plan_unhandled (id bigint not null auto_increment primary key, "
        "device_id varchar(64) not null, channel_id bigint not null, latest_action varchar(16) not null, "
        "latest_action_version bigint not null default 0, unique key uk_channel (device_id, channel_id)) default "
        "charset=utf8",
        "create table if not exists rotaplan_splice_task (task_id varchar(64) not null, task_name varchar(255) not "
        "null default '', task_content text, task_status int not null default 0, task_status_desc varchar(255) not "
        "null default '', archivist_ip varchar(64) not null default '', idc_id varchar(64) not null default '', "
        "add_time datetime not null default current_timestamp, key k_task (task_id), key k_time (add_time)) default "
        "charset=utf8",
        ("create table if not exists rotaplan_storage_cfg (param_name varchar(64) not null, param_value varchar(255) "
         "not null default '', unique key uk_name (param_name)) default charset=utf8"),
    };
    for (const char *s : ddl) {
        Error err = m_db->Exec(s, {});
        if (err.failed()) return err;
    }
    return Error();
}

Error PlanStore::pushIn(MysqlTx &tx, const std::vector<RecordPlanUnhandled> &actions)
{
    for (const auto &a : actions) {
        Error err = tx.Exec(
            "insert into rotaplan_record_plan_unhandled (device_id, channel_id, latest_action) values (?,?,?) on "
            "duplicate key update latest_action = values(latest_action), latest_action_version = "
            "latest_action_version + 1",
            {SqlArg(a.DeviceID), SqlArg(a.ChannelID), SqlArg(a.Action)});
        if (err.failed()) return err;
    }
    return Error();
}

Error PlanStore::Push(MysqlTx *tx, const std::vector<RecordPlanUnhandled> &actions)
{
    if (tx) return logged("[recorder]Push", pushIn(*tx, actions));
    std::unique_ptr<MysqlTx> own;
    Error err = m_db->Begin(own);
    if (err.failed()) return logged("[recorder]Push", err);
    err = pushIn(*own, actions);
    if (err.failed()) return logged("[recorder]Push", err);
    return logged("[recorder]Push", own->Commit());
}

Error PlanStore::Pop(size_t page, std::vector<RecordPlanUnhandled> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query(
        "select id, device_id, channel_id, latest_action, latest_action_version from rotaplan_record_plan_unhandled "
        "where id > ? order by id asc limit ?",
        {SqlArg(lastPopID.load()), SqlArg((uint64_t)page)}, rows);
    if (err.failed() || rows.Rows.empty()) {
        lastPopID = 0;
        return err;
    }
    for (auto &r : rows.Rows) {
        RecordPlanUnhandled a;
        if (r.size() < 5 || !toInt(r[0], a.id) || !toInt(r[2], a.ChannelID) || !toInt(r[4], a.ActionVersion)) {
            lastPopID = 0;
            return Error::New("sql: scan failed");
        }
        a.DeviceID = r[1].value_or("");
        a.Action = r[3].value_or("");
        lastPopID = a.id;
        out.push_back(std::move(a));
    }
    return Error();
}

Error PlanStore::Delete(const std::vector<RecordPlanUnhandled> &actions)
{
    std::unique_ptr<MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return logged("[recorder]Delete", err);
    for (const auto &a : actions) {
        err = tx->Exec(
            "delete from rotaplan_record_plan_unhandled where device_id = ? and channel_id = ? and "
            "latest_action_version = ?",
            {SqlArg(a.DeviceID), SqlArg(a.ChannelID), SqlArg(a.ActionVersion)});
        if (err.failed()) return logged("[recorder]Delete", err);
    }
    return logged("[recorder]Delete", tx->Commit());
}

Error PlanStore::StartRecordPlan(const std::vector<RecordPlan> &plans)
{
    std::unique_ptr<MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return logged("[recorder]StartRecordPlan", err);
    std::vector<RecordPlanUnhandled> actions;
    for (const auto &p : plans) {
        err = tx->Exec(
            "insert into rotaplan_record_plan (device_id, channel_id, idc_id, all_day, time_sections, stream_type, "
            "storage_days, latest_action) values (?,?,?,?,?,?,?,'start') on duplicate key update idc_id = "
            "values(idc_id), all_day = values(all_day), time_sections = values(time_sections), stream_type = "
            "values(stream_type), storage_days = values(storage_days), latest_action = 'start'",
            {SqlArg(p.device_id), SqlArg(p.channel_id), SqlArg(p.idc_id), SqlArg(p.all_day ? 1 : 0),
             SqlArg(p.time_sections.dump()), SqlArg(p.stream_type), SqlArg(p.storage_days)});
        if (err.failed()) return logged("[recorder]StartRecordPlan", err);
        actions.push_back({p.device_id, p.channel_id, "start"});
    }
    err = pushIn(*tx, actions);
    if (err.failed()) return logged("[recorder]StartRecordPlan", err);
    return logged("[recorder]StartRecordPlan", tx->Commit());
}

Error PlanStore::StopRecordPlan(const std::vector<DeviceChannel> &channels)
{
    std::unique_ptr<MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return logged("[recorder]StopRecordPlan", err);
    std::vector<SqlArg> args;
    const std::string where = pairsWhere(channels, args);
    err = tx->Exec("update rotaplan_record_plan set latest_action = 'stop' where " + where, args);
    if (err.failed()) return logged("[recorder]StopRecordPlan", err);
    std::vector<RecordPlanUnhandled> actions;
    for (const auto &c : channels) actions.push_back({c.device_id, c.channel_id, "stop"});
    err = pushIn(*tx, actions);
    if (err.failed()) return logged("[recorder]StopRecordPlan", err);
    return logged("[recorder]StopRecordPlan", tx->Commit());
}

Error PlanStore::MoveRecordPlan(const std::vector<RecordPlanMoveDevice> &devices)
{
    std::unique_ptr<MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return logged("[recorder]MoveRecordPlan", err);
    for (const auto &d : devices) {
        err = tx->Exec("update rotaplan_record_plan set idc_id = ? where device_id = ?",
                       {SqlArg(d.new_idc_id), SqlArg(d.device_id)});
        if (err.failed()) return logged("[recorder]MoveRecordPlan", err);
        err = pushIn(*tx, {{d.device_id, 0, "move"}});
        if (err.failed()) return logged("[recorder]MoveRecordPlan", err);
    }
    return logged("[recorder]MoveRecordPlan", tx->Commit());
}

Error PlanStore::readPlans(const std::string &where, const std::vector<SqlArg> &args, std::vector<RecordPlan> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query("select device_id, channel_id, idc_id, all_day, time_sections, stream_type, storage_days, "
                            "latest_action, archivist_id from rotaplan_record_plan where " +
                                where,
                            args, rows);
    if (err.failed()) return err;
    for (auto &r : rows.Rows) {
        RecordPlan p;
        int64_t all_day = 0;
        if (r.size() < 9 || !toInt(r[1], p.channel_id) || !toInt(r[3], all_day) || !toInt(r[5], p.stream_type) ||
            !toInt(r[6], p.storage_days))
            return Error::New("sql: scan failed");
        p.device_id = r[0].value_or("");
        p.idc_id = r[2].value_or("");
        p.all_day = all_day == 1;
        p.time_sections = nlohmann::json::parse(r[4].value_or("null"), nullptr, false);
        if (p.time_sections.is_discarded()) return Error::New("json: time_sections cannot be decoded");
        p.latest_action = r[7].value_or("");
        p.archivist_id = r[8].value_or("");
        out.push_back(std::move(p));
    }
    return Error();
}

Error PlanStore::QueryRecordPlanByChannel(const std::vector<DeviceChannel> &channels, std::vector<RecordPlan> &out)
{
    std::vector<SqlArg> args;
    const std::string where = pairsWhere(channels, args);
    Error err = readPlans(where, args, out);
    for (auto &p : out) p.state = p.latest_action;
    return logged("[recorder]QueryRecordPlanByChannel", err);
}

Error PlanStore::QueryRecordPlanByArchivist(const std::string &node, std::vector<RecordPlan> &out)
{
    return logged("[recorder]QueryRecordPlanByArchivist", readPlans("archivist_id = ?", {SqlArg(node)}, out));
}

Error PlanStore::QueryArchivistByRecordPlan(const std::string &device, int64_t channel, std::string &idc,
                                            std::string &node)
{
    idc.clear();
    node.clear();
    SqlRows rows;
    Error err = m_db->Query(
        "select idc_id, archivist_id from rotaplan_record_plan where device_id = ? and channel_id = ? limit 1",
        {SqlArg(device), SqlArg(channel)}, rows);
    if (err.failed()) return logged("[recorder]QueryArchivistByRecordPlan", err);
    if (!rows.Rows.empty() && rows.Rows[0].size() >= 2) {
        idc = rows.Rows[0][0].value_or("");
        node = rows.Rows[0][1].value_or("");
    }
    return Error();
}

Error PlanStore::LoadAllArchivistOfStartedRecordPlanFromDatabase(std::vector<std::string> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query(
        "select archivist_id from rotaplan_record_plan where latest_action = 'start' group by archivist_id", {}, rows);
    if (err.failed()) return logged("[recorder]LoadAllArchivistOfStartedRecordPlanFromDatabase", err);
    for (auto &r : rows.Rows) out.push_back(r.empty() ? "" : r[0].value_or(""));
    return Error();
}

Error PlanStore::UpdateArchivistOfRecordPlanToDatabase(const std::string &device, int64_t channel,
                                                       const std::string &node)
{
    return logged("[recorder]UpdateArchivistOfRecordPlanToDatabase",
                  m_db->Exec("update rotaplan_record_plan set archivist_id = ? where device_id = ? and channel_id = ?",
                             {SqlArg(node), SqlArg(device), SqlArg(channel)}));
}

Error PlanStore::RescheduleArchivistRecordPlan(const std::string &node)
{
    std::vector<RecordPlan> plans;
    Error err = QueryRecordPlanByArchivist(node, plans);
    if (err.failed()) return err;
    if (plans.empty()) {
        svc::log::Info("[recorder]RescheduleArchivistRecordPlan QueryRecordPlanByArchivist no plans, ", node);
        return Error();
    }
    std::unique_ptr<MysqlTx> tx;
    err = m_db->Begin(tx);
    if (err.failed()) return logged("[recorder]RescheduleArchivistRecordPlan Begin failed,", err);
    err = tx->Exec("update rotaplan_record_plan set archivist_id = '', last_archivist_id = ? where archivist_id = ?",
                   {SqlArg(node), SqlArg(node)});
    if (err.failed()) return logged("[recorder]RescheduleArchivistRecordPlan Exec failed,", err);
    std::vector<RecordPlanUnhandled> actions;
    for (const auto &p : plans) actions.push_back({p.device_id, p.channel_id, p.latest_action});
    err = pushIn(*tx, actions);
    if (err.failed()) return logged("[recorder]RescheduleArchivistRecordPlan Push failed,", err);
    return logged("[recorder]RescheduleArchivistRecordPlan Commit failed,", tx->Commit());
}

Error PlanStore::queryStartedRecordPlanByDevice(const std::string &device, std::vector<DeviceChannel> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query(
        "select device_id, channel_id from rotaplan_record_plan where device_id = ? and latest_action = 'start'",
        {SqlArg(device)}, rows);
    if (err.failed()) return logged("[recorder]queryStartedRecordPlanByDevice", err);
    for (auto &r : rows.Rows) {
        DeviceChannel c;
        c.device_id = r[0].value_or("");
        if (!toInt(r[1], c.channel_id)) return Error::New("sql: scan failed");
        out.push_back(c);
    }
    return Error();
}

Error PlanStore::InsertSpliceTask(const std::string &task_id, const std::string &task_name, const std::string &content,
                                  int64_t status, const std::string &archivist_ip, const std::string &idc)
{
    return logged("[recorder]InsertSpliceTask",
                  m_db->Exec("insert into rotaplan_splice_task (task_id, task_name, task_content, task_status, "
                             "task_status_desc, archivist_ip, idc_id) values (?,?,?,?,'',?,?)",
                             {SqlArg(task_id), SqlArg(task_name), SqlArg(content), SqlArg(status),
                              SqlArg(archivist_ip), SqlArg(idc)}));
}

Error PlanStore::SpliceQuery(const std::string &start, const std::string &end, const std::string &direction,
                             int64_t page_index, int64_t page_size, std::vector<SpliceTaskStatus> &out, int64_t &total)
{
    out.clear();
    total = 0;
    if (page_index < 1 || page_size < 1) return Error::New("invalid parameter");
    // Only the two words reach the statement text.
    const char *dir = direction == "desc" ? "desc" : "asc";
    SqlRows rows;
    Error err = m_db->Query(svc::Sprintf("select task_id, task_name, task_status, date_format(add_time, "
                                         "'%%Y%%m%%d%%H%%i%%s') from rotaplan_splice_task where add_time between ? "
                                         "and ? order by add_time %s limit ?, ?",
                                         dir),
                            {SqlArg(start), SqlArg(end), SqlArg((page_index - 1) * page_size), SqlArg(page_size)},
                            rows);
    if (err.failed()) return logged("[recorder]SpliceQuery", err);
    for (auto &r : rows.Rows) {
        SpliceTaskStatus s;
        s.task_id = r[0].value_or("");
        s.task_name = r[1].value_or("");
        if (!toInt(r[2], s.task_status)) return Error::New("sql: scan failed");
        s.create_time = r[3].value_or("");
        out.push_back(std::move(s));
    }
    rows = {};
    err = m_db->Query("select count(*) from rotaplan_splice_task where add_time between ? and ?",
                      {SqlArg(start), SqlArg(end)}, rows);
    if (err.failed()) return logged("[recorder]SpliceQuery", err);
    if (!rows.Rows.empty() && !rows.Rows[0].empty() && !toInt(rows.Rows[0][0], total))
        return Error::New("sql: scan failed");
    return Error();
}

Error PlanStore::SpliceTaskIDC(const std::string &task_id, bool &found, std::string &idc)
{
    found = false;
    SqlRows rows;
    Error err = m_db->Query("select idc_id from rotaplan_splice_task where task_id = ? limit 1", {SqlArg(task_id)},
                            rows);
    if (err.failed()) return logged("[recorder]SpliceTaskIDC", err);
    if (!rows.Rows.empty()) {
        found = true;
        idc = rows.Rows[0][0].value_or("");
    }
    return Error();
}

Error PlanStore::DeleteSpliceTask(const std::string &task_id)
{
    return logged("[recorder]DeleteSpliceTask",
                  m_db->Exec("delete from rotaplan_splice_task where task_id = ?", {SqlArg(task_id)}));
}

Error PlanStore::UpdateSpliceStatus(const std::string &task_id, int64_t status, const std::string &desc)
{
    return logged("[recorder]UpdateSpliceStatus",
                  m_db->Exec("update rotaplan_splice_task set task_status = ?, task_status_desc = ? where task_id = ?",
                             {SqlArg(status), SqlArg(desc), SqlArg(task_id)}));
}

Error PlanStore::UpdateSpliceStatusOfRestartedNode(const std::string &ip, int64_t last_status, int64_t status,
                                                   const std::string &desc)
{
    return logged("[recorder]UpdateSpliceStatusOfRestartedNode",
                  m_db->Exec("update rotaplan_splice_task set task_status = ?, task_status_desc = ? where "
                             "archivist_ip = ? and task_status = ?",
                             {SqlArg(status), SqlArg(desc), SqlArg(ip), SqlArg(last_status)}));
}

Error PlanStore::UpdateStorageThreshold(int64_t value)
{
    return logged("[recorder]UpdateStorageThreshold",
                  m_db->Exec("insert into rotaplan_storage_cfg (param_name, param_value) values ('threshold', ?) on "
                             "duplicate key update param_value = values(param_value)",
                             {SqlArg(std::to_string(value))}));
}

Error PlanStore::GetStorageThreshold(int64_t &value)
{
    value = -1;
    SqlRows rows;
    Error err = m_db->Query("select param_value from rotaplan_storage_cfg where param_name = 'threshold' limit 1", {},
                            rows);
    if (err.failed()) return logged("[recorder]GetStorageThreshold", err);
    if (rows.Rows.empty()) return Error();
    if (!rows.Rows[0][0] || !toInt(rows.Rows[0][0], value)) return Error::New("strconv.Atoi: invalid threshold");
    return Error();
}

}  // namespace rotaplan::recorder
