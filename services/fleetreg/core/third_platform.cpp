/*
 * Keeps the rows of fleetreg_third_platform and tells federator instances what changed in them. An
 * add picks an instance through the monitor, seals the password and inserts the row under the id's
 * lock; an update or a delete changes the database first. Their notices then go to the queue, so a
 * failing instance shows up in the log and not in the HTTP answer. The row's federator_third_key
 * ties a platform to its instance: later calls turn it into a LAN address through the monitor. A
 * resource re-read is the exception, as it sends within the call and reports how the instance
 * answered.
 */
#include "fleetreg/core/third_platform.h"

#include "fleetreg/core/content_crypto.h"
#include "log/log.h"

namespace fleetreg {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::database::MysqlTx;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {
const char *const kTag = "[third]";
// One list serves the SELECTs and the INSERT, so its order is a contract with AddPlatform: 17
// names here, 17 placeholders and 17 arguments there, position by position. A new column has to be
// added in all three places.
const char *const kColumns =
    "device_id, username, password, platform_ip, platform_port, platform_software_version, federator_wan_ip,"
    " federator_wan_port, federator_third_key, idc_id, access_protocol, migrate_status, auth_password_iv,"
    " auth_password_work_key, auth_password_work_key_iv, master_key_id, stream_transport_mode";

// An unknown id is no Error: the query succeeds with zero rows. Callers therefore test both
// failed() and Rows.empty() before they read row 0.
Error readRow(Registry &r, const std::string &id, SqlRows &rows)
{
    return r.store->db().Query(std::string("SELECT ") + kColumns +
                                   " FROM fleetreg_third_platform WHERE device_id = ? LIMIT 1",
                               {SqlArg(id)}, rows);
}
}  // namespace

ErrorRef ThirdPlatform::AddPlatform(const std::string &id, const AddThirdDeviceReq &req, ordered_json &resp)
{
    AccessServerInfo svr;
    // The instance is chosen before anything is sealed or stored, so an add that finds none leaves
    // no row behind.
    if (Error e = m_r.monitor->GetGbsignalByIdcId(kProtoNvxPro, req.idc_id, svr); e.failed()) {
        log::Warnf("%s %s,%s federator unavailable:%s", kTag, id.c_str(), kProtoNvxPro, e.c_str());
        return &ErrAccessServerUnavailable;
    }
    crypto::SealedSecret s;
    if (crypto::Seal(req.password, s).failed()) return &ErrOperateFailed;
    const ErrorCode *code = nullptr;
    // The check for a taken id and the insert share one transaction under the id's lock; apart,
    // two adds of the same id could both find it free.
    Error err = m_r.store->WithIdLock(id, [&](MysqlTx &tx) -> Error {
        if (Error e = m_r.refuseTakenId(tx, id, code, &store::ExistenceScope::thirdPlatform); e.failed()) return e;
        // The address, key and IDC stored are those of the chosen instance, not what the request
        // named. The key is its ServerName, which the later notices look up.
        return tx.Exec(std::string("INSERT INTO fleetreg_third_platform (") + kColumns + ") VALUES (" +
                           store::Placeholders(17) + ")",
                       {SqlArg(id), SqlArg(req.username), SqlArg(s.Cipher), SqlArg(req.device_ip),
                        SqlArg(req.device_port), SqlArg(req.software_version), SqlArg(svr.OnlineIP),
                        SqlArg(svr.OnlinePort), SqlArg(svr.ServerName), SqlArg(svr.IdcId), SqlArg(kProtoNvxPro),
                        SqlArg("not_need_migrate"), SqlArg(s.Iv), SqlArg(s.WorkKey), SqlArg(s.WorkKeyIv),
                        SqlArg(s.MasterKeyId), SqlArg(req.stream_transport_mode)});
    });
    // A refused id sets code and also fails the transaction, so code is tested first; the other
    // way round a taken id would be answered as a database failure.
    if (code) return code;
    if (err.failed()) return &ErrOperateDatabase;
    // The address members are present but empty: the chosen instance's address goes into the row
    // and is not given to the caller.
    resp = ordered_json{{"online_ip", ""}, {"online_port", 0}, {"server_id", ""}};
    if (svr.LocalHTTPIP.empty()) return nullptr;
    // The task captures the Registry and copies of the data, not this object or req, since it may
    // run after both are gone. The Registry has to outlive the queue's work.
    Registry *reg = &m_r;
    AddThirdDeviceReq copy = req;
    m_r.notices->Post([reg, svr, copy, id]() mutable {
        ordered_json p{{"platform_id", id},
                       {"username", copy.username},
                       {"password", copy.password},
                       {"platform_ip", copy.device_ip},
                       {"platform_port", copy.device_port},
                       {"version", copy.software_version},
                       {"access_protocol", kProtoNvxPro},
                       {"stream_transport_mode", copy.stream_transport_mode}};
        // p has its own copy of the password by now, so wiping this one does not change what is
        // sent. Moved above p, it would send zero bytes.
        std::fill(copy.password.begin(), copy.password.end(), '\0');
        gateway::CommonResp r;
        Error e = reg->gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, id, "add_platform", &p, r);
        // An instance that already knows the platform is in the state the add wants, so these two
        // codes do not count as a failure.
        if (e.ok() && r.errorcode != 0 && r.errorcode != gateway::kGwDeviceAlreadyExist &&
            r.errorcode != gateway::kGwPlatformAlreadyExist)
            e = Error::New(r.Describe());
        if (e.failed()) log::Warnf("%s add %s,%s to gbsignal fail:%s", kTag, id.c_str(), kProtoNvxPro, e.c_str());
    });
    return nullptr;
}

ErrorRef ThirdPlatform::GetPlatformInfo(const std::string &id, ordered_json &resp)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed() || rows.Rows.empty()) {
        log::Warnf("%s platform:%s,%s not exist", kTag, id.c_str(), kProtoNvxPro);
        return &ErrPlatformNotExist;
    }
    resp = ordered_json{{"extgate_ip", store::Text(rows, 0, "federator_wan_ip")},
                        {"extgate_port", store::Int(rows, 0, "federator_wan_port")},
                        {"device_ip", store::Text(rows, 0, "platform_ip")},
                        {"device_port", store::Int(rows, 0, "platform_port")},
                        {"username", store::Text(rows, 0, "username")},
                        {"stream_transport_mode", store::Text(rows, 0, "stream_transport_mode")}};
    return nullptr;
}

ErrorRef ThirdPlatform::UpdatePlatform(const std::string &id, const UpdateThirdDeviceReq &req)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed() || rows.Rows.empty()) return &ErrPlatformNotExist;
    // Two records grow side by side: set holds the columns to store, p the members the instance is
    // told. An empty text or port 0 means "not given", so this call cannot clear a field.
    store::UpdateSet set;
    ordered_json p{{"platform_id", id}, {"access_protocol", kProtoNvxPro}};
    if (!req.password.empty()) {
        crypto::SealedSecret s;
        if (crypto::Seal(req.password, s).failed()) return &ErrOperateFailed;
        // The cipher opens only with the IV, work key and master key id it was sealed with, so
        // these are replaced together with it.
        set.AddSealed(s, "password", "auth_password");
        p["password"] = req.password;
    }
    if (!req.username.empty()) set.Add("username", req.username), p["username"] = req.username;
    if (!req.device_ip.empty()) set.Add("platform_ip", req.device_ip), p["platform_ip"] = req.device_ip;
    if (req.device_port != 0) set.Add("platform_port", req.device_port), p["platform_port"] = req.device_port;
    if (!req.software_version.empty())
        set.Add("platform_software_version", req.software_version), p["version"] = req.software_version;
    p["password_changed"] = !req.password.empty();
    if (!req.stream_transport_mode.empty())
        set.Add("stream_transport_mode", req.stream_transport_mode),
            p["stream_transport_mode"] = req.stream_transport_mode;
    // The test is on set because p is never empty: it holds the id, the protocol and
    // password_changed even when the request gave nothing.
    if (set.empty()) {
        log::Warnf("%s platform:%s,ap:%s len(toBeUpdateSQLItem) == 0", kTag, id.c_str(), kProtoNvxPro);
        return nullptr;
    }
    // The id goes in last, as its placeholder in the WHERE follows those of the SET list.
    set.args.emplace_back(id);
    if (m_r.store->db().Exec("UPDATE fleetreg_third_platform SET " + set.sets + " WHERE device_id = ?", set.args)
            .failed())
        return &ErrOperateDatabase;
    Registry *reg = &m_r;
    // Taken from the row read before the UPDATE, which does not touch this column.
    const std::string key = store::Text(rows, 0, "federator_third_key");
    m_r.notices->Post([reg, key, id, p] {
        std::string ip;
        int64_t port = 0;
        // The key is resolved when the notice runs, so the notice goes to the address the monitor
        // knows then and not to the WAN address in the row.
        if (Error e = reg->monitor->GetServerLanAddr(kProtoNvxPro, key, ip, port); e.failed()) {
            log::Warnf("%s platform:%s,%s,GetServerLanAddr fail:%s", kTag, id.c_str(), kProtoNvxPro, e.c_str());
            return;
        }
        gateway::CommonResp r;
        Error e = reg->gateway.Send(ip, port, id, "update_platform", &p, r);
        if (e.failed()) log::Warnf("%s platform:%s notify federator fail:%s", kTag, id.c_str(), e.c_str());
        else if (r.errorcode == 0) log::Infof("notify federator success");
        else log::Warnf("%s platform:%s,%s federator respond error:%s", kTag, id.c_str(), kProtoNvxPro, r.message.c_str());
    });
    return nullptr;
}

ErrorRef ThirdPlatform::DeletePlatform(const std::vector<std::string> &ids, ordered_json &resp)
{
    resp = ordered_json{{"devices", nullptr}};
    if (ids.empty()) return nullptr;
    // Called before the transaction and with the ids as given, so the hook also hears of ids that
    // have no row.
    if (m_r.onDeleted) m_r.onDeleted(ids);
    std::vector<SqlArg> args(ids.begin(), ids.end());
    std::unique_ptr<MysqlTx> tx;
    Error err = m_r.store->db().Begin(tx);
    SqlRows rows;
    // The keys must be read before the DELETE, because the notices need them and they vanish with
    // the rows. FOR UPDATE keeps the rows from changing between the two statements.
    if (err.ok())
        err = tx->Query("SELECT device_id, federator_third_key FROM fleetreg_third_platform WHERE device_id IN (" +
                            store::Placeholders(ids.size()) + ") FOR UPDATE",
                        args, rows);
    if (err.ok())
        err = tx->Exec("DELETE FROM fleetreg_third_platform WHERE device_id IN (" + store::Placeholders(ids.size()) +
                           ")",
                       args);
    if (err.ok()) err = tx->Commit();
    else if (tx) tx->Rollback();
    // Also serves as the list of ids that existed. It stays empty when the transaction failed, so
    // no id is then reported as deleted.
    std::map<std::string, std::string> keys;
    for (size_t r = 0; err.ok() && r < rows.Rows.size(); ++r)
        keys[store::Text(rows, r, "device_id")] = store::Text(rows, r, "federator_third_key");
    ordered_json items = ordered_json::array();
    for (const std::string &id : ids) {
        // With ids "a" and "b" of which "a" alone has a row, "a" gets 1 and "Success", "b" gets 0
        // and "Fail".
        const bool ok = err.ok() && keys.count(id);
        items.push_back({{"device_id", id}, {"result", ok ? 1 : 0}, {"msg", ok ? "Success" : "Fail"}});
    }
    resp["devices"] = items;
    // A failed transaction still returns nullptr; the caller sees it in the items, all marked
    // "Fail". No notice is posted, as the rows are still there.
    if (err.failed()) return nullptr;
    Registry *reg = &m_r;
    m_r.notices->Post([reg, ids, keys] {
        for (const std::string &id : ids) {
            auto k = keys.find(id);
            if (k == keys.end()) continue;
            gateway::RedisDeviceInfo info;
            if (reg->redis) gateway::GetRedisDeviceInfo(*reg->redis, id, info);
            std::string addedIp;
            int64_t addedPort = 0;
            if (k->second.empty())
                log::Warnf("can not find federator by federator_third_key because federator_third_key is empty");
            else if (reg->monitor->GetServerLanAddr(kProtoNvxPro, k->second, addedIp, addedPort).failed())
                log::Warnf("can not find federator in db.SvrMonitor by federator_third_key");
            ordered_json p{{"platform_id", id}, {"access_protocol", kProtoNvxPro}};
            auto send = [&](const std::string &ip, int64_t port) {
                gateway::CommonResp r;
                Error e = reg->gateway.Send(ip, port, id, "del_platform", &p, r);
                if (e.failed()) log::Warnf("federator return %s", e.c_str());
            };
            // An online platform's current instance is told first. The assigned one is told as
            // well if its IP differs, so a platform online at its own instance causes one notice,
            // not two.
            if (info.DeviceStatus > 0 && !info.DasIP.empty() && info.DasPort > 0) send(info.DasIP, info.DasPort);
            if (!addedIp.empty() && addedIp != info.DasIP) send(addedIp, addedPort);
        }
    });
    return nullptr;
}

void ThirdPlatform::GetPlatformList(const GetThirdDevicesReq &req, ordered_json &resp)
{
    resp = ordered_json{{"device_list", nullptr}};
    SqlRows rows;
    // A row belongs to the asker by IDC or by either of its two keys, within one protocol. An
    // empty idc_id is read as "CENTER".
    Error err = m_r.store->db().Query(
        std::string("SELECT ") + kColumns +
            " FROM fleetreg_third_platform WHERE access_protocol = ? AND (idc_id = ? OR federator_third_key = ? OR"
            " federator_third_key = ?)",
        {SqlArg(req.access_protocol), SqlArg(req.idc_id.empty() ? "CENTER" : req.idc_id), SqlArg(req.extgate_key),
         SqlArg(req.extgate_key_wan)},
        rows);
    if (err.failed() || rows.Rows.empty()) return;
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < rows.Rows.size(); ++i) {
        using store::Text;
        // Filled by position: cipher, IV, work key, work key IV, master key id. Swapping two of
        // these texts would compile and yield a password that does not open.
        crypto::SealedSecret s{Text(rows, i, "password"), Text(rows, i, "auth_password_iv"),
                               Text(rows, i, "auth_password_work_key"), Text(rows, i, "auth_password_work_key_iv"),
                               Text(rows, i, "master_key_id")};
        std::string password;
        crypto::DecryptContent(s, password);
        list.push_back({{"device_id", Text(rows, i, "device_id")},
                        {"username", Text(rows, i, "username")},
                        {"password", password},
                        {"device_ip", Text(rows, i, "platform_ip")},
                        {"device_port", store::Int(rows, i, "platform_port")},
                        {"software_version", Text(rows, i, "platform_software_version")},
                        {"stream_transport_mode", Text(rows, i, "stream_transport_mode")}});
        // Has to follow push_back, which copied the text into the list.
        std::fill(password.begin(), password.end(), '\0');
    }
    resp["device_list"] = list;
}

// Unlike the notices, this call waits for the instance. No usable reply gives ErrNotifyFederator;
// a reply with a code other than 0 gives ErrFederatorRespond, so the caller can tell the two
// apart.
ErrorRef ThirdPlatform::UpdateResource(const std::string &id, const UpdatePlatformResourceReq &req)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed() || rows.Rows.empty()) {
        log::Warnf("%s platform:%s,task:%s not exist", kTag, id.c_str(), req.task_id.c_str());
        return &ErrPlatformNotExist;
    }
    std::string ip;
    int64_t port = 0;
    if (m_r.monitor->GetServerLanAddr(req.access_protocol, store::Text(rows, 0, "federator_third_key"), ip, port)
            .failed())
        return &ErrOperateFailed;
    ordered_json p{{"platform_id", id}, {"access_protocol", req.access_protocol}, {"task_id", req.task_id}};
    gateway::CommonResp r;
    if (m_r.gateway.Send(ip, port, id, "get_resource", &p, r).failed()) return &ErrNotifyFederator;
    if (r.errorcode != 0) return &ErrFederatorRespond;
    return nullptr;
}

}  // namespace fleetreg
