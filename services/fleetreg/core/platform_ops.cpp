#include "fleetreg/core/platform_ops.h"

#include <map>

#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/third_device.h"
#include "log/log.h"

namespace fleetreg {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::database::SqlArg;
using svc::database::SqlRows;

void GetLocalPlatforms(Registry &r, ordered_json &resp)
{
    resp = ordered_json{{"platforms", nullptr}};
    auto list = r.monitor->GetServiceList(kProtoCascadePlatform);
    if (list.empty()) return;
    const AccessServerInfo &s = list.front();
    ordered_json item{{"platform_ip", s.OnlineIP}};
    if (!s.InnerOnlineIP.empty()) item["platform_lan_ip"] = s.InnerOnlineIP;
    item["platform_port"] = s.OnlinePort;
    item["platform_id"] = s.SIPServerID;
    item["platform_domain"] = s.SIPServerDomain;
    resp["platforms"] = ordered_json::array({item});
}

namespace {

// The lower-platform rows that name one SIP identity, as they were before a
// rename, so that a rename the gateway refuses can be undone row by row.
struct RenamedRows {
    std::vector<std::string> ids;
    std::vector<std::string> domains;
};

Error renameRows(Registry &r, const std::string &oldId, const UpdateLocalPlatformReq &req, RenamedRows &out)
{
    SqlRows rows;
    if (Error e = r.store->db().Query(
            "SELECT device_id, sip_server_domain FROM fleetreg_cascaded_platform WHERE sip_server_id = ?",
            {SqlArg(oldId)}, rows);
        e.failed())
        return e;
    out = RenamedRows();
    for (size_t i = 0; i < rows.Rows.size(); ++i) {
        out.ids.push_back(store::Text(rows, i, "device_id"));
        out.domains.push_back(store::Text(rows, i, "sip_server_domain"));
    }
    if (out.ids.empty()) return Error();
    std::string q = "UPDATE fleetreg_cascaded_platform SET sip_server_id = ?";
    std::vector<SqlArg> args{SqlArg(req.platform_id)};
    if (!req.platform_domain.empty()) {
        q += ", sip_server_domain = ?";
        args.emplace_back(req.platform_domain);
    }
    q += " WHERE sip_server_id = ? AND device_id IN (" + store::Placeholders(out.ids.size()) + ")";
    args.emplace_back(oldId);
    args.insert(args.end(), out.ids.begin(), out.ids.end());
    return r.store->db().Exec(q, args);
}

Error restoreRows(Registry &r, const std::string &oldId, const std::string &newId, const RenamedRows &rows)
{
    Error first;
    for (size_t i = 0; i < rows.ids.size(); ++i) {
        Error e = r.store->db().Exec(
            "UPDATE fleetreg_cascaded_platform SET sip_server_id = ?, sip_server_domain = ? WHERE device_id = ? AND "
            "sip_server_id = ?",
            {SqlArg(oldId), SqlArg(rows.domains[i]), SqlArg(rows.ids[i]), SqlArg(newId)});
        if (e.failed() && first.ok()) first = e;
    }
    return first;
}

}  // namespace

// A rename holds only once the gateway has taken it: until then the table
// in memory and the rows carry the new identity, and a gateway that cannot
// be told or refuses gets both back as they were, so that the registry never
// hands lower platforms an identity their gateway does not answer to.
ErrorRef UpdateLocalPlatform(Registry &r, const std::string &oldId, const UpdateLocalPlatformReq &req)
{
    const char *tag = "[api]casUpdateLocalPlatform";
    auto list = r.monitor->GetServiceList(kProtoCascadePlatform);
    if (list.empty()) {
        log::Warnf("%s len(svrList) == 0,sipId[%s->%s],sipDomain[%s]", tag, oldId.c_str(), req.platform_id.c_str(),
                   req.platform_domain.c_str());
        return &ErrAccessServerUnavailable;
    }
    ErrorRef pending = &ErrPlatformNotExist;
    for (const AccessServerInfo &s : list) {
        if (s.SIPServerID != oldId) continue;
        std::string oldDomain;
        if (!r.monitor->RenameSipServer(s.ServerName, req.platform_id, req.platform_domain, oldDomain)) continue;
        auto undoMemory = [&] { r.monitor->RestoreSipServer(s.ServerName, req.platform_id, oldId, oldDomain); };
        RenamedRows rows;
        if (Error e = renameRows(r, oldId, req, rows); e.failed()) {
            log::Warnf("%s sipId[%s->%s],domain[%s->%s] update database err:%s", tag, oldId.c_str(),
                       req.platform_id.c_str(), oldDomain.c_str(), req.platform_domain.c_str(), e.c_str());
            undoMemory();
            pending = &ErrOperateDatabase;
            continue;
        }
        auto undo = [&] {
            undoMemory();
            if (Error e = restoreRows(r, oldId, req.platform_id, rows); e.failed())
                log::Errorf("%s sipId[%s->%s] restore database err:%s", tag, oldId.c_str(), req.platform_id.c_str(),
                            e.c_str());
        };
        ordered_json p{{"server_id", req.platform_id}};
        gateway::CommonResp resp;
        Error e = r.gateway.Send(s.LocalHTTPIP, s.LocalHTTPPort, "placeholder", "update_gb28181_service_config", &p, resp);
        if (e.failed()) {
            log::Warnf("%s sipId[%s->%s],notify federator fail,err:%s", tag, oldId.c_str(), req.platform_id.c_str(),
                       e.c_str());
            undo();
            pending = &ErrNotifyFederator;
            continue;
        }
        if (resp.errorcode == 0) {
            log::Infof("%s sipId[%s->%s]domain[%s->%s],update ok", tag, oldId.c_str(), req.platform_id.c_str(),
                       oldDomain.c_str(), req.platform_domain.c_str());
            return nullptr;
        }
        log::Warnf("%s sipId[%s->%s],federator respond fault[%s]", tag, oldId.c_str(), req.platform_id.c_str(),
                   resp.Describe().c_str());
        undo();
        pending = &ErrFederatorRespond;
    }
    log::Warnf("%s sipId[%s->%s] update err:%s", tag, oldId.c_str(), req.platform_id.c_str(), pending->Msg.c_str());
    return pending;
}

ErrorRef NvxLiteUpdateDevice(Registry &r, const std::string &id, const NvxLiteUpdateDeviceReq &req)
{
    const char *tag = "[nvxliteProtocol]UpdateDevice";
    SqlRows rows;
    if (r.store->db().Query("SELECT extgate_key FROM fleetreg_third_device WHERE device_id = ?", {SqlArg(id)}, rows)
            .failed() ||
        rows.Rows.empty()) {
        log::Warnf("%s device %s  getDeviceFromDatabase faild, device not found in database", tag, id.c_str());
        return &ErrDeviceNotExist;
    }
    if (r.store->db()
            .Exec("UPDATE fleetreg_third_device SET stream_transport_mode = ? WHERE device_id = ?",
                  {SqlArg(req.stream_transport_mode), SqlArg(id)})
            .failed())
        return &ErrOperateDatabase;
    std::string ip;
    int64_t port = 0;
    const std::string key = store::Text(rows, 0, "extgate_key");
    if (Error e = r.monitor->GetServerLanAddr(kProtoNvxLite, key, ip, port); e.failed()) {
        log::Errorf("notifyGbsignalByServiceKey device %s GetServerLanAddr %s failed, %s", id.c_str(), key.c_str(),
                    e.c_str());
        return nullptr;
    }
    ordered_json p{{"access_protocol", kProtoNvxLite}, {"device_id", id}, {"username", nullptr},
                   {"password", nullptr}, {"device_ip", nullptr}, {"device_port", nullptr},
                   {"version", nullptr}, {"vendor", nullptr}, {"stream_transport_mode", req.stream_transport_mode},
                   {"enable_auth", nullptr}};
    gateway::CommonResp resp;
    Error e = r.gateway.Send(ip, port, id, "update_device", &p, resp);
    if (e.failed() || resp.errorcode != 0)
        log::Errorf("%s device %s notifyGbsignalByServiceKey %s failed, %s", tag, id.c_str(), key.c_str(),
                    e.failed() ? e.c_str() : resp.Describe().c_str());
    return nullptr;
}

namespace {

struct MoveItem {
    bool platform = false;
    std::string id, proto, newIdc, oldKey, username, address, version, mode;
    int64_t port = 0;
    crypto::SealedSecret secret;
};

// Least-loaded living instance of the protocol in the IDC.
bool chooseIn(Registry &r, const std::string &proto, const std::string &idc, AccessServerInfo &out)
{
    const std::string want = idc.empty() ? "CENTER" : idc;
    bool found = false;
    for (auto &s : r.monitor->GetServiceList(proto)) {
        if (s.IdcId != want) continue;
        if (!found || s.payloadDevice < out.payloadDevice) out = s;
        found = true;
    }
    return found;
}

void moveOne(Registry &r, const MoveItem &m)
{
    const char *tag = "[api]thirdReassign";
    const bool dialOut = m.platform || InThirdNoticeSet(m.proto);
    AccessServerInfo svr;
    if (dialOut) {
        if (!chooseIn(r, m.proto, m.newIdc, svr)) {
            log::Warnf("%s %s %s %s add failed no living instance", tag, m.id.c_str(), m.proto.c_str(), m.newIdc.c_str());
            return;
        }
        std::string password;
        if (!crypto::DecryptContent(m.secret, password)) {
            log::Warnf("%s %s stored password cannot be decrypted, not moved", tag, m.id.c_str());
            return;
        }
        ordered_json p = m.platform ? ordered_json{{"platform_id", m.id},      {"username", m.username},
                                                   {"password", password},     {"platform_ip", m.address},
                                                   {"platform_port", m.port},  {"version", m.version},
                                                   {"access_protocol", m.proto}, {"stream_transport_mode", m.mode}}
                                    : ordered_json{{"device_id", m.id},        {"username", m.username},
                                                   {"password", password},     {"device_ip", m.address},
                                                   {"device_port", m.port},    {"access_protocol", m.proto},
                                                   {"stream_transport_mode", m.mode}};
        std::fill(password.begin(), password.end(), '\0');
        gateway::CommonResp resp;
        Error e = r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, m.id, m.platform ? "add_platform" : "add_device",
                                 &p, resp);
        if (e.ok() && resp.errorcode != 0 && resp.errorcode != 1007 && resp.errorcode != 1005)
            e = Error::New("gbsignal return " + resp.Describe());
        if (e.failed()) {
            log::Warnf("%s %s %s notify gateway to add failed, %s", tag, m.id.c_str(), m.proto.c_str(), e.c_str());
            return;
        }
        const std::string q =
            m.platform ? "UPDATE fleetreg_third_platform SET idc_id = ?, federator_wan_ip = ?, federator_wan_port = ?,"
                         " federator_third_key = ? WHERE device_id = ?"
                       : "UPDATE fleetreg_third_device SET idc_id = ?, extgate_ip = ?, extgate_port = ?, extgate_key = ?"
                         " WHERE device_id = ?";
        svc::database::SqlResult res;
        e = r.store->db().Exec(q, {SqlArg(m.newIdc), SqlArg(svr.OnlineIP), SqlArg(svr.OnlinePort),
                                   SqlArg(svr.ServerName), SqlArg(m.id)},
                               &res);
        if (e.failed() || res.RowsAffected != 1) {
            // The row does not name the new instance: take the device back
            // from it and leave it where it was.
            log::Warnf("%s %s %s update database failed, %s", tag, m.id.c_str(), m.proto.c_str(),
                       e.failed() ? e.c_str() : "row gone");
            ordered_json d = m.platform ? ordered_json{{"platform_id", m.id}, {"access_protocol", m.proto}}
                                        : ordered_json{{"access_protocol", m.proto}, {"device_id", m.id}};
            gateway::CommonResp ignored;
            r.gateway.Send(svr.LocalHTTPIP, svr.LocalHTTPPort, m.id, m.platform ? "del_platform" : "del_device", &d,
                           ignored);
            return;
        }
    }
    // Off the old instances: where it is online and where its row named it.
    gateway::RedisDeviceInfo info;
    if (r.redis && gateway::GetRedisDeviceInfo(*r.redis, m.id, info).failed())
        log::Warnf("%s %s CliRedis.GetDeviceInfo failed", tag, m.id.c_str());
    std::string oldIp;
    int64_t oldPort = 0;
    if (m.oldKey.empty()) log::Warnf("%s %s can not find gbsignal by extgate_key because extgate_key is empty", tag, m.id.c_str());
    else if (r.monitor->GetServerLanAddr(m.proto, m.oldKey, oldIp, oldPort).failed())
        log::Warnf("%s %s %s can not find gbsignal in db.SvrMonitor by extgate_key", tag, m.id.c_str(), m.oldKey.c_str());
    ordered_json d = m.platform ? ordered_json{{"platform_id", m.id}, {"access_protocol", m.proto}}
                                : ordered_json{{"access_protocol", m.proto}, {"device_id", m.id}};
    auto detach = [&](const std::string &ip, int64_t port) {
        if (dialOut && ip == svr.LocalHTTPIP && port == svr.LocalHTTPPort) return;  // the new home
        gateway::CommonResp resp;
        Error e = r.gateway.Send(ip, port, m.id, m.platform ? "del_platform" : "del_device", &d, resp);
        if (e.failed()) log::Warnf("%s %s notify gateway to delete failed, %s", tag, m.id.c_str(), e.c_str());
    };
    if (info.DeviceStatus > 0 && !info.DasIP.empty() && info.DasPort > 0) detach(info.DasIP, info.DasPort);
    if (!oldIp.empty() && oldIp != info.DasIP) detach(oldIp, oldPort);
    log::Infof("%s %s %s move to idc %s success", tag, m.id.c_str(), m.proto.c_str(), m.newIdc.c_str());
}

}  // namespace

ErrorRef Reassign(Registry &r, const ReassignDeviceReq &req)
{
    const char *tag = "[api]thirdReassign";
    if (req.devices.empty()) return nullptr;
    std::map<std::string, std::string> newIdc;
    std::vector<std::string> devIds, platIds;
    for (const auto &it : req.devices) {
        if (it.new_idc_id.empty() || it.device_id.empty() || it.access_protocol.empty()) return &ErrRequestParameters;
        newIdc[it.device_id] = it.new_idc_id;
        if (IsThirdDeviceProtocol(it.access_protocol)) devIds.push_back(it.device_id);
        else if (it.access_protocol == kProtoNvxPro) platIds.push_back(it.device_id);
        else {
            log::Warnf("%s %s,invalid %s", tag, it.device_id.c_str(), it.access_protocol.c_str());
            return &ErrUnknownAccessProtocol;
        }
    }
    std::vector<MoveItem> moves;
    auto read = [&](bool platform, const std::vector<std::string> &ids) {
        if (ids.empty()) return;
        std::vector<SqlArg> args(ids.begin(), ids.end());
        SqlRows rows;
        const std::string q =
            platform ? "SELECT device_id, username, password, auth_password_iv, auth_password_work_key,"
                       " auth_password_work_key_iv, master_key_id, idc_id, access_protocol, platform_ip AS addr,"
                       " platform_port AS port, platform_software_version AS version, stream_transport_mode,"
                       " federator_third_key AS k FROM fleetreg_third_platform WHERE device_id IN ("
                     : "SELECT device_id, username, password, auth_password_iv, auth_password_work_key,"
                       " auth_password_work_key_iv, master_key_id, idc_id, access_protocol, device_ip AS addr,"
                       " device_port AS port, '' AS version, stream_transport_mode, extgate_key AS k"
                       " FROM fleetreg_third_device WHERE device_id IN (";
        if (r.store->db().Query(q + store::Placeholders(ids.size()) + ")", args, rows).failed()) return;
        for (size_t i = 0; i < rows.Rows.size(); ++i) {
            using store::Text;
            MoveItem m;
            m.platform = platform;
            m.id = Text(rows, i, "device_id");
            m.newIdc = newIdc[m.id];
            if (m.newIdc == Text(rows, i, "idc_id")) {
                log::Warnf("%s %s %s new idcid is the same as current, not changed", tag, m.id.c_str(), m.newIdc.c_str());
                continue;
            }
            m.proto = Text(rows, i, "access_protocol");
            m.oldKey = Text(rows, i, "k");
            m.username = Text(rows, i, "username");
            m.address = Text(rows, i, "addr");
            m.port = store::Int(rows, i, "port");
            m.version = Text(rows, i, "version");
            m.mode = Text(rows, i, "stream_transport_mode");
            m.secret = {Text(rows, i, "password"), Text(rows, i, "auth_password_iv"),
                        Text(rows, i, "auth_password_work_key"), Text(rows, i, "auth_password_work_key_iv"),
                        Text(rows, i, "master_key_id")};
            moves.push_back(std::move(m));
        }
    };
    read(false, devIds);
    read(true, platIds);
    if (moves.empty()) return nullptr;
    Registry *reg = &r;
    if (!r.notices->Post([reg, moves] {
            for (const MoveItem &m : moves) moveOne(*reg, m);
            log::Infof("%s reassign finish, %zu items", "[api]thirdReassign", moves.size());
        }))
        return &ErrOperateFailed;
    return nullptr;
}

}  // namespace fleetreg
