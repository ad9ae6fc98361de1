#include "fleetreg/core/third_device.h"

#include <arpa/inet.h>

#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/digest.h"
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

bool isIPv4(const std::string &s)
{
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string likeEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}
}  // namespace

bool InThirdNoticeSet(const std::string &proto)
{
    const std::string p = CanonicalAccessProtocol(proto);
    return p != kProtoAccessCtrl && p != "Dahua" && p != "HikEhome" && IsMigratableAccessProtocol(p);
}

std::string DeviceListKeyPattern(const std::string &key, bool &like)
{
    like = false;
    const bool dahua = key.find("DAHUA") != std::string::npos;
    if (!dahua && key.find("ONVIF") == std::string::npos) return key;
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t c = key.find(':', start);
        parts.push_back(key.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (parts.size() != 4) {
        log::Warnf("%s invalid %s,%s", "[third]GetDeviceList", "key", key.c_str());
        return key;
    }
    like = true;
    return likeEscape(svc::Sprintf("%s:%s%s:%s", parts[0].c_str(), parts[1].c_str(), dahua ? "Dahua" : "Onvif",
                                   parts[3].c_str())) +
           ":%";
}

ErrorRef ThirdDevice::AddDevice(const std::string &id, const AddThirdDeviceReq &req, ordered_json &resp)
{
    const std::string proto = CanonicalAccessProtocol(req.access_protocol);
    AccessServerInfo svr;
    if (Error e = m_r.monitor->GetGbsignalByIdcId(proto, req.idc_id, svr); e.failed()) {
        log::Warnf("%sAddDevice dev:%s,%s %s", kTag, id.c_str(), proto.c_str(), e.c_str());
        return &ErrAccessServerUnavailable;
    }
    crypto::SealedSecret s;
    if (crypto::Seal(req.password, s).failed()) return &ErrOperateFailed;
    const ErrorCode *code = nullptr;
    Error err = m_r.store->WithIdLock(id, [&](MysqlTx &tx) -> Error {
        if (Error e = m_r.refuseTakenId(tx, id, code, &store::ExistenceScope::thirdDevice); e.failed()) return e;
        return tx.Exec(
            "INSERT INTO fleetreg_third_device (device_id, username, password, device_ip, device_port, extgate_ip,"
            " extgate_port, extgate_key, idc_id, access_protocol, migrate_status, auth_password_iv,"
            " auth_password_work_key, auth_password_work_key_iv, master_key_id, stream_transport_mode) VALUES (" +
                store::Placeholders(16) + ")",
            {SqlArg(id), SqlArg(req.username), SqlArg(s.Cipher), SqlArg(req.device_ip), SqlArg(req.device_port),
             SqlArg(svr.OnlineIP), SqlArg(svr.OnlinePort), SqlArg(svr.ServerName), SqlArg(svr.IdcId), SqlArg(proto),
             SqlArg("not_need_migrate"), SqlArg(s.Iv), SqlArg(s.WorkKey), SqlArg(s.WorkKeyIv), SqlArg(s.MasterKeyId),
             SqlArg(req.stream_transport_mode)});
    });
    if (code) return code;
    if (err.failed()) {
        log::Warnf("%sAddDevice dev:%s,%s database fail:%s", kTag, id.c_str(), proto.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    resp = ordered_json{{"online_ip", svr.OnlineIP}, {"online_port", svr.OnlinePort}, {"server_id", ""}};
    if (!InThirdNoticeSet(proto) || svr.LocalHTTPIP.empty()) return nullptr;
    Registry *reg = &m_r;
    AddThirdDeviceReq copy = req;
    m_r.notices->Post([reg, svr, copy, id, proto]() mutable {
        ordered_json p{{"device_id", id},           {"username", copy.username},
                       {"password", copy.password}, {"device_ip", copy.device_ip},
                       {"device_port", copy.device_port}, {"access_protocol", proto},
                       {"stream_transport_mode", copy.stream_transport_mode}};
        std::fill(copy.password.begin(), copy.password.end(), '\0');
        gateway::CommonResp r;
        Error e = reg->gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, id, "add_device", &p, r);
        if (e.failed())
            log::Warnf("%s dev:%s,%s notify EXTGATE fail:%s", "[GbsignalClient]AddDevice", id.c_str(), proto.c_str(),
                       e.c_str());
        else if (r.errorcode != gateway::kGwSuccess)
            log::Warnf("%s dev:%s,%s,gbsignal respond error,resp:%s", "[GbsignalClient]AddDevice", id.c_str(),
                       proto.c_str(), r.Describe().c_str());
    });
    return nullptr;
}

namespace {
Error readRow(Registry &r, const std::string &id, SqlRows &rows)
{
    return r.store->db().Query(
        "SELECT device_id, username, password, auth_password_iv, auth_password_work_key, auth_password_work_key_iv,"
        " master_key_id, device_ip, device_port, extgate_ip, extgate_port, extgate_key, stream_transport_mode,"
        " access_protocol FROM fleetreg_third_device WHERE device_id = ? LIMIT 1",
        {SqlArg(id)}, rows);
}
crypto::SealedSecret sealedOf(const SqlRows &rows, size_t i)
{
    using store::Text;
    return {Text(rows, i, "password"), Text(rows, i, "auth_password_iv"), Text(rows, i, "auth_password_work_key"),
            Text(rows, i, "auth_password_work_key_iv"), Text(rows, i, "master_key_id")};
}
}  // namespace

ErrorRef ThirdDevice::OnlineAuth(const std::string &id, const ThirdDeviceOnlineAuthReq &req, ordered_json &resp)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed()) return &ErrOperateDatabase;
    if (rows.Rows.empty()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%sOnlineAuth dev:%s,%s not exist", kTag, log::LogField(id).c_str(),
                      log::LogField(req.access_protocol).c_str());
        return &ErrDeviceNotExist;
    }
    std::string password;
    if (!crypto::DecryptContent(sealedOf(rows, 0), password)) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%sOnlineAuth dev:%s stored password cannot be decrypted", kTag,
                      id.c_str());
        return &ErrDevicePassword;
    }
    resp = ordered_json{{"username", store::Text(rows, 0, "username")}, {"password", password}};
    std::fill(password.begin(), password.end(), '\0');
    return nullptr;
}

ErrorRef ThirdDevice::GetDeviceInfo(const std::string &id, ordered_json &resp)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed()) return &ErrOperateDatabase;
    if (rows.Rows.empty()) return &ErrDeviceNotExist;
    resp = ordered_json{{"extgate_ip", store::Text(rows, 0, "extgate_ip")},
                        {"extgate_port", store::Int(rows, 0, "extgate_port")},
                        {"device_ip", store::Text(rows, 0, "device_ip")},
                        {"device_port", store::Int(rows, 0, "device_port")},
                        {"username", store::Text(rows, 0, "username")},
                        {"stream_transport_mode", store::Text(rows, 0, "stream_transport_mode")}};
    return nullptr;
}

ErrorRef ThirdDevice::UpdateDevice(const std::string &id, const UpdateThirdDeviceReq &req)
{
    SqlRows rows;
    if (readRow(m_r, id, rows).failed()) return &ErrOperateDatabase;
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
        log::Warnf("%sUpdateDevice device:%s,ap:%s len(toBeUpdateSQLItem) == 0", kTag, id.c_str(),
                   req.access_protocol.c_str());
        return nullptr;
    }
    set.args.emplace_back(id);
    if (m_r.store->db().Exec("UPDATE fleetreg_third_device SET " + set.sets + " WHERE device_id = ?", set.args)
            .failed())
        return &ErrOperateDatabase;
    return nullptr;
}

ErrorRef ThirdDevice::DeleteDevice(const std::string &accessProtocol, const std::vector<std::string> &ids,
                                   ordered_json &resp)
{
    resp = ordered_json{{"devices", nullptr}};
    if (ids.empty()) return nullptr;
    const std::string proto = CanonicalAccessProtocol(accessProtocol);
    if (IsMigratableAccessProtocol(proto) && m_r.onDeleted) m_r.onDeleted(ids);
    std::vector<SqlArg> args(ids.begin(), ids.end());
    std::map<std::string, std::string> keys;
    std::vector<bool> existed(ids.size(), false);
    std::unique_ptr<MysqlTx> tx;
    Error err = m_r.store->db().Begin(tx);
    SqlRows rows;
    if (err.ok())
        err = tx->Query("SELECT device_id, extgate_key FROM fleetreg_third_device WHERE device_id IN (" +
                            store::Placeholders(ids.size()) + ") FOR UPDATE",
                        args, rows);
    if (err.ok())
        err = tx->Exec("DELETE FROM fleetreg_third_device WHERE device_id IN (" + store::Placeholders(ids.size()) + ")",
                       args);
    if (err.ok()) err = tx->Commit();
    else if (tx) tx->Rollback();
    if (err.failed()) log::Warnf("%sDeleteDevice database err:%s", kTag, err.c_str());
    for (size_t r = 0; err.ok() && r < rows.Rows.size(); ++r) {
        const std::string id = store::Text(rows, r, "device_id");
        keys[id] = store::Text(rows, r, "extgate_key");
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) existed[i] = true;
    }
    ordered_json items = ordered_json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
        const bool ok = err.ok() && existed[i];
        items.push_back({{"device_id", ids[i]}, {"result", ok ? 1 : 0}, {"msg", ok ? "Success" : "Fail"}});
    }
    resp["devices"] = items;
    if (err.failed() || !InThirdNoticeSet(proto)) return nullptr;
    Registry *reg = &m_r;
    m_r.notices->Post([reg, ids, keys, proto] {
        for (const std::string &id : ids) {
            auto k = keys.find(id);
            if (k == keys.end()) continue;  // it was not stored
            gateway::RedisDeviceInfo info;
            if (reg->redis) gateway::GetRedisDeviceInfo(*reg->redis, id, info);
            std::string addedIp;
            int64_t addedPort = 0;
            if (k->second.empty())
                log::Warnf("can not find gbsignal by extgate_key because extgate_key is empty");
            else if (reg->monitor->GetServerLanAddr(proto, k->second, addedIp, addedPort).failed())
                log::Warnf("can not find gbsignal in db.SvrMonitor by extgate_key");
            ordered_json p{{"access_protocol", proto}, {"device_id", id}};
            auto send = [&](const std::string &ip, int64_t port) {
                gateway::CommonResp r;
                Error e = reg->gateway.Send(ip, port, id, "del_device", &p, r);
                if (e.failed()) log::Warnf("notify gbsignal to delete failed, %s", e.c_str());
                else log::Infof("gbsignal return %s", r.Describe().c_str());
            };
            if (info.DeviceStatus > 0 && !info.DasIP.empty() && info.DasPort > 0) send(info.DasIP, info.DasPort);
            if (!addedIp.empty() && addedIp != info.DasIP) send(addedIp, addedPort);
        }
    });
    return nullptr;
}

void ThirdDevice::GetDeviceList(const GetThirdDevicesReq &req, ordered_json &resp)
{
    resp = ordered_json{{"device_list", nullptr}};
    bool like1 = false, like2 = false;
    const std::string k1 = DeviceListKeyPattern(req.extgate_key, like1);
    const std::string k2 = DeviceListKeyPattern(req.extgate_key_wan, like2);
    const std::string idc = req.idc_id.empty() ? "CENTER" : req.idc_id;
    SqlRows rows;
    Error err = m_r.store->db().Query(
        std::string("SELECT device_id, username, password, auth_password_iv, auth_password_work_key,"
                    " auth_password_work_key_iv, master_key_id, device_ip, device_port, stream_transport_mode"
                    " FROM fleetreg_third_device WHERE access_protocol = ? AND ((idc_id = ?) OR (extgate_key ") +
            (like1 ? "LIKE ?" : "= ?") + ") OR (extgate_key " + (like2 ? "LIKE ?" : "= ?") + "))",
        {SqlArg(CanonicalAccessProtocol(req.access_protocol)), SqlArg(idc), SqlArg(k1), SqlArg(k2)}, rows);
    if (err.failed() || rows.Rows.empty()) return;
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < rows.Rows.size(); ++i) {
        std::string password;
        crypto::DecryptContent(sealedOf(rows, i), password);
        list.push_back({{"device_id", store::Text(rows, i, "device_id")},
                        {"username", store::Text(rows, i, "username")},
                        {"password", password},
                        {"device_ip", store::Text(rows, i, "device_ip")},
                        {"device_port", store::Int(rows, i, "device_port")},
                        {"software_version", ""},
                        {"stream_transport_mode", store::Text(rows, i, "stream_transport_mode")}});
        std::fill(password.begin(), password.end(), '\0');
    }
    resp["device_list"] = list;
}

ErrorRef ThirdDevice::SearchDeviceList(const SearchThirdDevicesReq &req, ordered_json &resp)
{
    const bool anySet = !req.start_ip.empty() || !req.end_ip.empty();
    if (anySet) {
        if (!isIPv4(req.start_ip) || !isIPv4(req.end_ip)) return &ErrRequestParameters;
        if (digest::Ip2Int(req.end_ip) < digest::Ip2Int(req.start_ip)) return &ErrIPAreaInvalid;
    }
    AccessServerInfo svr;
    if (m_r.monitor->GetMinPayloadGBSIGNAL(req.access_protocol, svr).failed()) return &ErrAccessServerUnavailable;
    ordered_json p{{"access_protocol", req.access_protocol}, {"start_ip", req.start_ip}, {"end_ip", req.end_ip}};
    gateway::CommonResp r;
    Error e = m_r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, "placeholder", "search_device", &p, r);
    if (e.failed() || r.errorcode != gateway::kGwSuccess) return &ErrOnvifNotifyGbsignal;
    resp = ordered_json{{"device_list", nullptr}};
    if (r.result.is_array() && !r.result.empty()) resp["device_list"] = r.result;
    return nullptr;
}

}  // namespace fleetreg
