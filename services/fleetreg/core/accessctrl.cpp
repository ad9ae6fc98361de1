#include "fleetreg/core/accessctrl.h"

#include "fleetreg/core/content_crypto.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "utils/json_fields.h"

namespace fleetreg {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::database::MysqlTx;
using svc::database::SqlArg;
using svc::database::SqlRows;

ErrorRef AccessController::AddDevice(const AccessCtrlDeviceInfo &req)
{
    const char *tag = "[ctrl]AddDevice";
    const std::string &id = req.device_id;
    AccessServerInfo svr;
    std::string state = "not_need_migrate";
    if (Error e = m_r.monitor->GetMinPayloadGBSIGNAL(kProtoAccessCtrl, svr); e.failed()) {
        log::Warnf("%s dev:%s,%s unavailable GBSIGNAL,err:%s", tag, id.c_str(), req.access_protocol.c_str(), e.c_str());
        svr = AccessServerInfo();
        state = "need_migrate";
    }
    crypto::SealedSecret s;
    if (crypto::Seal(req.password, s).failed()) {
        log::Errorf("%s dev:%s encrypt password failed", tag, id.c_str());
        return &ErrOperateFailed;
    }
    const ErrorCode *code = nullptr;
    Error err = m_r.store->WithIdLock(id, [&](MysqlTx &tx) -> Error {
        if (Error e = m_r.refuseTakenId(tx, id, code); e.failed()) return e;
        return tx.Exec(
            "INSERT INTO fleetreg_access_controller (device_id, username, password, device_ip, device_port, extgate_ip,"
            " extgate_port, extgate_key, idc_id, access_protocol, migrate_status, auth_password_iv,"
            " auth_password_work_key, auth_password_work_key_iv, master_key_id, stream_transport_mode) VALUES (" +
                store::Placeholders(16) + ")",
            {SqlArg(id), SqlArg(req.username), SqlArg(s.Cipher), SqlArg(req.device_ip), SqlArg(req.device_port),
             SqlArg(svr.OnlineIP), SqlArg(svr.OnlinePort), SqlArg(svr.ServerName), SqlArg(""),
             SqlArg(req.access_protocol), SqlArg(state), SqlArg(s.Iv), SqlArg(s.WorkKey), SqlArg(s.WorkKeyIv),
             SqlArg(s.MasterKeyId), SqlArg("")});
    });
    if (code != nullptr) return code;
    if (err.failed()) {
        log::Warnf("%s dev:%s,%s database fail:%s", tag, id.c_str(), req.access_protocol.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (svr.LocalHTTPIP.empty()) return nullptr;
    Registry *reg = &m_r;
    AccessCtrlDeviceInfo copy = req;
    m_r.notices->Post([reg, svr, copy]() mutable {
        ordered_json p{{"device_id", copy.device_id},       {"username", copy.username},
                       {"password", copy.password},         {"device_ip", copy.device_ip},
                       {"device_port", copy.device_port},   {"access_protocol", copy.access_protocol},
                       {"stream_transport_mode", ""}};
        std::fill(copy.password.begin(), copy.password.end(), '\0');
        gateway::CommonResp r;
        Error e = reg->gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, copy.device_id, "add_device", &p, r);
        if (e.ok() && r.errorcode != gateway::kGwSuccess && r.errorcode != gateway::kGwDeviceAlreadyExist)
            e = Error::New("gbsignal respond error,resp:" + r.Describe());
        if (e.ok()) return;
        log::Warnf("%s dev:%s,%s add failed,need migrate. %s", "[ctrl]AddDevice", copy.device_id.c_str(),
                   copy.access_protocol.c_str(), e.c_str());
        Error up = reg->store->db().Exec(
            "UPDATE fleetreg_access_controller SET migrate_status = 'need_migrate' WHERE device_id = ?",
            {SqlArg(copy.device_id)});
        if (up.failed())
            log::Warnf("%s dev:%s,update migrate_status=needMigrate fail:%s", "[ctrl]AddDevice",
                       copy.device_id.c_str(), up.c_str());
    });
    return nullptr;
}

ErrorRef AccessController::UpdateDevice(const AccessCtrlDeviceInfo &req)
{
    const char *tag = "[ctrl]UpdateDevice";
    SqlRows rows;
    Error err = m_r.store->db().Query("SELECT device_id FROM fleetreg_access_controller WHERE device_id = ?",
                                      {SqlArg(req.device_id)}, rows);
    if (err.failed()) return &ErrOperateDatabase;
    if (rows.Rows.empty()) return &ErrDeviceNotExist;
    store::UpdateSet set;
    if (!req.password.empty()) {
        crypto::SealedSecret s;
        if (crypto::Seal(req.password, s).failed()) return &ErrOperateFailed;
        set.AddSealed(s, "password", "auth_password");
    }
    if (!req.username.empty()) set.Add("username", req.username);
    if (!req.device_ip.empty()) set.Add("device_ip", req.device_ip);
    if (req.device_port != 0) set.Add("device_port", req.device_port);
    if (set.empty()) {
        log::Warnf("%s device:%s,ap:%s len(toBeUpdateSQLItem) == 0", tag, req.device_id.c_str(),
                   req.access_protocol.c_str());
        return nullptr;
    }
    set.args.emplace_back(req.device_id);
    err = m_r.store->db().Exec("UPDATE fleetreg_access_controller SET " + set.sets + " WHERE device_id = ?", set.args);
    if (err.failed()) {
        log::Warnf("%s dev:%s,update database fail:%s", tag, req.device_id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    return nullptr;
}

ErrorRef AccessController::DeleteDevice(const std::string &accessProtocol, const std::vector<std::string> &ids)
{
    if (ids.empty()) return nullptr;
    if (m_r.onDeleted) m_r.onDeleted(ids);
    std::vector<SqlArg> args(ids.begin(), ids.end());
    Error err = m_r.store->db().Exec(
        "DELETE FROM fleetreg_access_controller WHERE device_id IN (" + store::Placeholders(ids.size()) + ")", args);
    if (err.failed()) {
        log::Warnf("%s delete devs from database failed:%s", "[ctrl]DeleteDevice", err.c_str());
        return &ErrOperateDatabase;
    }
    Registry *reg = &m_r;
    m_r.notices->Post([reg, ids, accessProtocol] {
        for (const std::string &id : ids) {
            gateway::RedisDeviceInfo info;
            Error e = reg->redis ? gateway::GetRedisDeviceInfo(*reg->redis, id, info) : Error::New("no redis");
            if (e.failed() || !info.Exists) {
                log::Warnf("%s get dev:%s,%s info fail:%s from REDIS", "[ctrl]DeleteDevice", id.c_str(),
                           accessProtocol.c_str(), e.failed() ? e.c_str() : "no record");
                continue;
            }
            ordered_json p{{"access_protocol", accessProtocol}, {"device_id", id}};
            gateway::CommonResp r;
            e = reg->gateway.Send(info.DasIP, info.DasPort, id, "del_device", &p, r);
            if (e.failed())
                log::Warnf("%s dev:%s notify gbsignal fail:%s", "[GbsignalClient]DeleteDevice", id.c_str(), e.c_str());
        }
    });
    return nullptr;
}

ErrorRef AccessController::GetDevices(ordered_json &resp)
{
    const char *tag = "[api]ctrlGetDevice";
    resp = ordered_json{{"devices", nullptr}};
    SqlRows rows;
    if (Error e = m_r.store->db().Query(
            "SELECT access_protocol, device_id, username, device_ip, device_port FROM fleetreg_access_controller", {},
            rows);
        e.failed()) {
        log::Warnf("%s database fail:%s", tag, e.c_str());
        return &ErrOperateDatabase;
    }
    log::Infof("%s total device:%zu", tag, rows.Rows.size());
    if (rows.Rows.empty()) return nullptr;
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < rows.Rows.size(); ++i)
        list.push_back({{"access_protocol", store::Text(rows, i, "access_protocol")},
                        {"device_id", store::Text(rows, i, "device_id")},
                        {"username", store::Text(rows, i, "username")},
                        {"device_ip", store::Text(rows, i, "device_ip")},
                        {"device_port", store::Int(rows, i, "device_port")}});
    resp["devices"] = list;
    return nullptr;
}

ErrorRef AccessController::SearchDevicesFromLAN(ordered_json &resp)
{
    AccessServerInfo svr;
    if (Error e = m_r.monitor->GetMinPayloadGBSIGNAL(kProtoAccessCtrl, svr); e.failed()) {
        log::Warnf("%s unavailable GBSIGNAL,err:%s", "[ctrl]SearchDevicesFromLAN", e.c_str());
        return &ErrOperateFailed;
    }
    gateway::CommonResp r;
    Error e = m_r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, "placeholder", "search_accessctrls", nullptr, r);
    if (e.failed() || r.errorcode != gateway::kGwSuccess) return &ErrOperateFailed;
    resp = ordered_json{{"devices", nullptr}};
    const nlohmann::json *devs = svc::utils::FindMember(r.result, "devices");
    if (devs == nullptr || !devs->is_array() || devs->empty()) return nullptr;
    ordered_json list = ordered_json::array();
    auto text = [](const nlohmann::json &o, const char *k) {
        const nlohmann::json *m = svc::utils::FindMember(o, k);
        return (m && m->is_string()) ? m->get<std::string>() : std::string();
    };
    for (const auto &d : *devs) {
        if (!d.is_object()) continue;
        const nlohmann::json *port = svc::utils::FindMember(d, "port");
        list.push_back({{"device_id", text(d, "device_id")},
                        {"access_protocol", text(d, "access_protocol")},
                        {"addr", text(d, "addr")},
                        {"port", port ? qorv::JsonInt<int64_t>(*port).value_or(0) : 0},
                        {"mask", text(d, "mask")},
                        {"gateway", text(d, "gateway")},
                        {"mac", text(d, "mac")},
                        {"driver", text(d, "driver")},
                        {"driver_date", text(d, "driver_date")}});
    }
    resp["devices"] = list;
    return nullptr;
}

}  // namespace fleetreg
