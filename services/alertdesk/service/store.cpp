#include "alertdesk/service/store.h"

#include "alertdesk/service/metrics.h"
#include "log/log.h"

namespace alertdesk::service {

using svc::Error;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

Error counted(Error err)
{
    if (err.failed()) DatabaseFailures().add();
    return err;
}

bool toInt(const std::optional<std::string> &v, int64_t &out)
{
    if (!v) {
        out = 0;
        return true;
    }
    try {
        size_t n = 0;
        out = std::stoll(*v, &n);
        return n == v->size();
    } catch (const std::exception &) {
        return false;
    }
}

const std::string kSwitchUpsert = svc::Sprintf(
    "insert into %s (device_id,alarm_enable) values (?,?) on duplicate key update alarm_enable = ?", kTableSwitch);
const std::string kSwitchRead = svc::Sprintf("select alarm_enable from %s where device_id = ? limit 1", kTableSwitch);
const std::string kStorageUpsert = svc::Sprintf(
    "insert into %s (device_id,channel_id,pic_storage_enabled,pic_storage_days,record_storage_enabled,"
    "record_storage_days) values (?,?,?,?,?,?) on duplicate key update pic_storage_enabled = ?,pic_storage_days = "
    "?,record_storage_enabled = ?,record_storage_days = ?",
    kTableCfg);
const std::string kStorageRead = svc::Sprintf(
    "select pic_storage_enabled, pic_storage_days, record_storage_enabled, record_storage_days  from %s where "
    "device_id = ? and channel_id = ? limit 1",
    kTableCfg);
const std::string kStorageDelete = svc::Sprintf("delete from %s where device_id = ?", kTableCfg);

}  // namespace

Error Store::CreateTables()
{
    const char *ddl[] = {
        "create table if not exists alertdesk_alarm_switch (device_id varchar(64) not null, alarm_enable int not null "
        "default 0, unique key uk_device (device_id)) default charset=utf8",
        "create table if not exists alertdesk_alarm_cfg (device_id varchar(64) not null, channel_id bigint not null, "
        "pic_storage_enabled int not null default 0, pic_storage_days int not null default 0, record_storage_enabled "
        "int not null default 0, record_storage_days int not null default 0, unique key uk_channel (device_id, "
        "channel_id)) default charset=utf8",
        "create table if not exists alertdesk_alarm_interval (id bigint not null auto_increment primary key, "
        "event_type varchar(128) not null, alarm_interval bigint not null default 0, unique key uk_type "
        "(event_type)) default charset=utf8",
        "create table if not exists alertdesk_alarm_type_mapping_table (dev_alarm_type varchar(128) not null, "
        "mix_alarm_type varchar(128) not null) default charset=utf8",
    };
    for (const char *s : ddl) {
        Error err = m_db->Exec(s, {});
        if (err.failed()) return err;
    }
    return Error();
}

Error Store::doUpdateAlarmSwitchToDatabase(const std::string &device_id, bool enable)
{
    std::unique_ptr<svc::database::MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return counted(err);
    if (!enable) {
        svc::log::Info("[db] doUpdateAlarmSwitchToDatabase", kStorageDelete, device_id);
        err = tx->Exec(kStorageDelete, {SqlArg(device_id)});
        if (err.failed()) return counted(err);
    }
    const int v = enable ? 1 : 0;
    svc::log::Info("[db] doUpdateAlarmSwitchToDatabase", kSwitchUpsert, device_id, v);
    err = tx->Exec(kSwitchUpsert, {SqlArg(device_id), SqlArg(v), SqlArg(v)});
    if (err.failed()) return counted(err);
    return counted(tx->Commit());
}

Error Store::doAddOrUpdateStorageToDatabase(const StorageRow &r)
{
    std::unique_ptr<svc::database::MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return counted(err);
    svc::log::Info("[db] doAddOrUpdateStorageToDatabase", r.device_id, r.channel_id, kStorageUpsert, " ",
                   r.pic_days, r.record_days);
    const int pe = r.pic_enabled ? 1 : 0, re = r.record_enabled ? 1 : 0;
    err = tx->Exec(kStorageUpsert, {SqlArg(r.device_id), SqlArg(r.channel_id), SqlArg(pe), SqlArg(r.pic_days),
                                    SqlArg(re), SqlArg(r.record_days), SqlArg(pe), SqlArg(r.pic_days), SqlArg(re),
                                    SqlArg(r.record_days)});
    if (err.failed()) return counted(err);
    return counted(tx->Commit());
}

bool Store::queryAlarmSwitchConfig(const std::string &device_id)
{
    svc::log::Debug("[db] queryAlarmSwitchConfig", kSwitchRead, device_id);
    SqlRows rows;
    Error err = counted(m_db->Query(kSwitchRead, {SqlArg(device_id)}, rows));
    if (err.failed() || rows.Rows.empty()) return false;
    int64_t v = 0;
    if (!toInt(rows.Rows[0][0], v)) {
        DatabaseFailures().add();
        return false;
    }
    return v != 0;
}

Error Store::queryAlarmConfig(const std::string &device_id, int64_t channel_id, StorageRow &out)
{
    out = StorageRow{device_id, channel_id};
    SqlRows rows;
    Error err = counted(m_db->Query(kStorageRead, {SqlArg(device_id), SqlArg(channel_id)}, rows));
    if (err.failed() || rows.Rows.empty()) return err;
    int64_t v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (rows.Rows[0].size() < 4 || !toInt(rows.Rows[0][i], v[i])) return counted(Error::New("sql: scan failed"));
    }
    out.pic_enabled = v[0] == 1;
    out.pic_days = v[1];
    out.record_enabled = v[2] == 1;
    out.record_days = v[3];
    return Error();
}

Error Store::addInterval(const std::string &event_type, int64_t interval)
{
    const std::string q = svc::Sprintf(
        "insert into %s (event_type,alarm_interval) values (?,?) on duplicate key update alarm_interval = ?",
        kTableInterval);
    svc::log::Info("[db] addInterval", event_type, interval);
    return counted(m_db->Exec(q, {SqlArg(event_type), SqlArg(interval), SqlArg(interval)}));
}

Error Store::deleteIntervals(const std::vector<int64_t> &ids)
{
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    svc::log::Info("[db] deleteIntervals", list);
    if (ids.empty()) return Error::New("no id to delete");
    std::string marks;
    std::vector<SqlArg> args;
    for (size_t i = 0; i < ids.size(); ++i) {
        marks += i ? ",?" : "?";
        args.emplace_back(ids[i]);
    }
    return m_db->Exec(svc::Sprintf("delete from %s where id in (%s)", kTableInterval, marks.c_str()), args);
}

Error Store::pageIntervals(int64_t offset, int64_t count, std::vector<IntervalRow> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query(
        svc::Sprintf("select id,event_type,alarm_interval from %s order by id asc limit ?, ?", kTableInterval),
        {SqlArg(offset), SqlArg(count)}, rows);
    if (err.failed()) return err;
    for (auto &r : rows.Rows) {
        IntervalRow x;
        if (r.size() < 3 || !toInt(r[0], x.id) || !toInt(r[2], x.alarm_interval))
            return Error::New("sql: scan failed");
        x.event_type = r[1].value_or("");
        out.push_back(std::move(x));
    }
    return Error();
}

Error Store::countIntervals(int64_t &total)
{
    total = 0;
    SqlRows rows;
    Error err = m_db->Query(svc::Sprintf("select count(*) from %s", kTableInterval), {}, rows);
    if (err.failed()) return err;
    if (rows.Rows.empty() || rows.Rows[0].empty() || !toInt(rows.Rows[0][0], total))
        return Error::New("sql: scan failed");
    return Error();
}

Error Store::updateInterval(int64_t id, int64_t interval, uint64_t &affected)
{
    svc::log::Info("[db] updateInterval", id, interval);
    svc::database::SqlResult res;
    Error err = m_db->Exec(svc::Sprintf("update %s set alarm_interval = ? where id = ?", kTableInterval),
                           {SqlArg(interval), SqlArg(id)}, &res);
    affected = res.RowsAffected;
    return err;
}

Error Store::loadIntervals(std::vector<std::pair<std::string, int64_t>> &out)
{
    out.clear();
    SqlRows rows;
    Error err = m_db->Query(svc::Sprintf("select event_type,alarm_interval from %s", kTableInterval), {}, rows);
    if (err.failed()) return err;
    for (auto &r : rows.Rows) {
        int64_t v = 0;
        if (r.size() < 2 || !toInt(r[1], v)) return Error::New("sql: scan failed");
        out.emplace_back(r[0].value_or(""), v);
    }
    return Error();
}

Error Store::loadTypeMappings(std::vector<std::pair<std::string, std::string>> &out)
{
    out.clear();
    SqlRows rows;
    Error err =
        m_db->Query(svc::Sprintf("select dev_alarm_type,mix_alarm_type from %s", kTableTypeMapping), {}, rows);
    if (err.failed()) return err;
    for (auto &r : rows.Rows) {
        if (r.size() < 2) return Error::New("sql: scan failed");
        out.emplace_back(r[0].value_or(""), r[1].value_or(""));
    }
    return Error();
}

}  // namespace alertdesk::service
