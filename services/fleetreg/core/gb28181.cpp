#include "fleetreg/core/gb28181.h"

#include <cstdlib>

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

const char *const kDeviceColumns =
    "device_id, sip_auth_password, sip_server_id, sip_server_domain, sip_server_ip, sip_server_port, gbsignal_ip,"
    " gbsignal_port, channel_num, stream_transport_mode, enable_auth, sip_auth_password_iv,"
    " sip_auth_password_work_key, sip_auth_password_work_key_iv, master_key_id";

GbDeviceRow rowOf(const SqlRows &rows, size_t i)
{
    using store::Text;
    GbDeviceRow d;
    d.DeviceId = Text(rows, i, "device_id");
    d.Password.Cipher = Text(rows, i, "sip_auth_password");
    d.Password.Iv = Text(rows, i, "sip_auth_password_iv");
    d.Password.WorkKey = Text(rows, i, "sip_auth_password_work_key");
    d.Password.WorkKeyIv = Text(rows, i, "sip_auth_password_work_key_iv");
    d.Password.MasterKeyId = Text(rows, i, "master_key_id");
    d.SipServerId = Text(rows, i, "sip_server_id");
    d.SipServerDomain = Text(rows, i, "sip_server_domain");
    d.SipServerIp = Text(rows, i, "sip_server_ip");
    d.SipServerPort = store::Int(rows, i, "sip_server_port");
    d.GbsignalIp = Text(rows, i, "gbsignal_ip");
    d.GbsignalPort = store::Int(rows, i, "gbsignal_port");
    d.ChannelNum = store::Int(rows, i, "channel_num");
    d.StreamTransportMode = Text(rows, i, "stream_transport_mode");
    d.EnableAuth = store::Bool(rows, i, "enable_auth");
    return d;
}

ordered_json channelsJson(const std::vector<ChannelPair> &channels)
{
    if (channels.empty()) return nullptr;
    ordered_json a = ordered_json::array();
    for (const auto &c : channels) a.push_back({{"channel_index", c.channel_index}, {"channel_id", c.channel_id}});
    return a;
}

ordered_json itemsJson(const std::vector<AddGBChannelRespItem> &items)
{
    if (items.empty()) return nullptr;
    ordered_json a = ordered_json::array();
    for (const auto &i : items)
        a.push_back({{"channel_index", i.channel_index}, {"status", i.status}, {"result", i.result}, {"msg", i.msg}});
    return a;
}

}  // namespace

void SplitSipServerIp(const std::string &stored, std::string &publicIp, std::string &lanIp)
{
    publicIp.clear();
    lanIp.clear();
    size_t c = stored.find(',');
    if (c == std::string::npos) {
        publicIp = lanIp = stored;
        return;
    }
    if (stored.find(',', c + 1) != std::string::npos) return;
    lanIp = stored.substr(0, c);
    publicIp = stored.substr(c + 1);
}

Error GB28181::getDeviceRow(const std::string &id, GbDeviceRow &out, bool &found)
{
    // Every registration asks this: only the columns of the digest check
    // are read, in a fixed order.
    static const std::string query =
        "SELECT enable_auth, sip_auth_password, sip_auth_password_iv, sip_auth_password_work_key,"
        " sip_auth_password_work_key_iv, master_key_id FROM fleetreg_gb_device WHERE device_id = ? LIMIT 1";
    found = false;
    SqlRows rows;
    Error err = m_r.store->db().Query(query, {SqlArg(id)}, rows);
    if (err.failed() || rows.Rows.empty()) return err;
    auto &r = rows.Rows[0];
    if (r.size() != 6) return svc::Errorf("sql: expected 6 columns, got %zu", r.size());
    auto text = [&](size_t i) { return r[i] ? std::move(*r[i]) : std::string(); };
    out = GbDeviceRow{};
    out.DeviceId = id;
    out.EnableAuth = r[0] && std::strtoll(r[0]->c_str(), nullptr, 10) != 0;
    out.Password.Cipher = text(1);
    out.Password.Iv = text(2);
    out.Password.WorkKey = text(3);
    out.Password.WorkKeyIv = text(4);
    out.Password.MasterKeyId = text(5);
    found = true;
    return Error();
}

Error GB28181::getDeviceInfoFromDatabase(const std::string &id, GBDeviceInfo &out, bool &found)
{
    found = false;
    SqlRows rows;
    Error err = m_r.store->db().Query(std::string("SELECT ") + kDeviceColumns +
                                          " FROM fleetreg_gb_device WHERE device_id = ? LIMIT 1",
                                      {SqlArg(id)}, rows);
    if (err.failed()) return err;
    if (rows.Rows.empty()) return Error();
    out.device = rowOf(rows, 0);
    SqlRows ch;
    err = m_r.store->db().Query("SELECT channel_index, channel_id FROM fleetreg_gb_channel WHERE device_id = ?",
                                {SqlArg(id)}, ch);
    if (err.failed()) return err;
    out.channels.clear();
    for (size_t i = 0; i < ch.Rows.size(); ++i)
        out.channels.push_back({store::Int(ch, i, "channel_index"), store::Text(ch, i, "channel_id")});
    found = true;
    return Error();
}

ErrorRef GB28181::OnlineAuth(const std::string &id, const GBOnlineAuthReq &req)
{
    const char *tag = "[gb]OnlineAuth";
    GBDeviceInfo info;
    bool found = false;
    // Only the device row: the digest check needs no channels.
    Error err = getDeviceRow(id, info.device, found);
    if (err.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s dev:%s read database fail:%s", tag, log::LogField(id).c_str(),
                      err.c_str());
        return &ErrOperateDatabase;
    }
    if (!found) {
        // Any id a device sends: one line per interval, with the count.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s dev:%s not exist", tag, log::LogField(id).c_str());
        return &ErrDeviceNotExist;
    }
    if (!info.device.EnableAuth) return nullptr;
    std::string password;
    if (!crypto::DecryptContent(info.device.Password, password)) {
        // A password that cannot be opened never authenticates, not even
        // as the empty password.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%s dev:%s stored password cannot be decrypted", tag, id.c_str());
        return &ErrDevicePassword;
    }
    bool ok = digest::VerifyRegister(req.algorithm, req.user_name, req.realm, password, req.nonce, req.uri,
                                     req.response, req.cnonce, req.qop, req.nc);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
        if (digest::MayLogRefusal(tag)) log::Warnf("%s dev:%s password mismatch", tag, id.c_str());
        return &ErrDevicePassword;
    }
    return nullptr;
}

ErrorRef GB28181::AddDevice(const std::string &id, AddDeviceReq req, ordered_json &resp)
{
    const char *tag = "[gb]AddDevice";
    AccessServerInfo svr;
    if (m_r.monitor->GetMinPayloadGBSIGNAL(req.access_protocol, svr).failed()) {
        log::Warnf("%s dev:%s, not available gbsignal", tag, id.c_str());
        return &ErrAccessServerUnavailable;
    }
    GbDeviceRow row;
    row.DeviceId = id;
    row.SipServerPort = svr.OnlinePort;
    row.SipServerId = svr.SIPServerID;
    row.SipServerDomain = svr.SIPServerDomain;
    row.SipServerIp = svr.InnerOnlineIP + "," + svr.OnlineIP;
    row.GbsignalIp = svr.LocalHTTPIP;
    row.GbsignalPort = svr.LocalHTTPPort;
    const std::string &m = req.stream_transport_mode;
    row.StreamTransportMode = (m == "TCP_ACTIVE" || m == "TCP_PASSIVE" || m == "UDP") ? m : "UDP";
    row.EnableAuth = req.enable_auth.value_or(true);
    row.ChannelNum = (int64_t)req.channels.size();
    Error err = crypto::Seal(req.sip_auth_password, row.Password);
    std::fill(req.sip_auth_password.begin(), req.sip_auth_password.end(), '\0');
    if (err.failed()) {
        // A row whose password cannot be opened could never register.
        log::Errorf("%s dev:%s encrypt password failed, %s", tag, id.c_str(), err.c_str());
        return &ErrOperateFailed;
    }
    const ErrorCode *code = nullptr;
    err = m_r.store->WithIdLock(id, [&](MysqlTx &tx) -> Error {
        Error e = m_r.refuseTakenId(tx, id, code);
        if (e.failed()) return e;
        e = tx.Exec(std::string("INSERT INTO fleetreg_gb_device (") + kDeviceColumns +
                        ") VALUES (" + store::Placeholders(15) + ")",
                    {SqlArg(row.DeviceId), SqlArg(row.Password.Cipher), SqlArg(row.SipServerId),
                     SqlArg(row.SipServerDomain), SqlArg(row.SipServerIp), SqlArg(row.SipServerPort),
                     SqlArg(row.GbsignalIp), SqlArg(row.GbsignalPort), SqlArg(row.ChannelNum),
                     SqlArg(row.StreamTransportMode), SqlArg(row.EnableAuth), SqlArg(row.Password.Iv),
                     SqlArg(row.Password.WorkKey), SqlArg(row.Password.WorkKeyIv), SqlArg(row.Password.MasterKeyId)});
        if (e.failed()) return svc::Errorf("Insert Device:%s", e.c_str());
        if (!req.channels.empty()) {
            std::string q = "INSERT INTO fleetreg_gb_channel (device_id, channel_index, channel_id) VALUES ";
            std::vector<SqlArg> args;
            for (size_t i = 0; i < req.channels.size(); ++i) {
                q += i ? ", (?, ?, ?)" : "(?, ?, ?)";
                args.emplace_back(id);
                args.emplace_back(req.channels[i].channel_index);
                args.emplace_back(req.channels[i].channel_id);
            }
            e = tx.Exec(q, args);
            if (e.failed()) return svc::Errorf("insert channel:%s", e.c_str());
        }
        return Error();
    });
    if (code != nullptr) {
        log::Warnf("%s dev:%s already exist", tag, id.c_str());
        return code;
    }
    if (err.failed()) {
        log::Warnf("%s dev:%s,operate database err:%s", tag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    resp = ordered_json{{"sip_server_id", row.SipServerId},
                        {"sip_server_domain", row.SipServerDomain},
                        {"sip_server_ip", svr.OnlineIP},
                        {"sip_server_port", row.SipServerPort},
                        {"sip_server_lan_ip", svr.InnerOnlineIP}};
    return nullptr;
}

ErrorRef GB28181::DeleteDevice(const std::vector<std::string> &ids, ordered_json &resp)
{
    const char *tag = "[gb]DeleteDevice";
    resp = ordered_json{{"devices", nullptr}};
    if (ids.empty()) return nullptr;
    std::vector<SqlArg> args(ids.begin(), ids.end());
    std::vector<bool> existed(ids.size(), false);
    std::unique_ptr<MysqlTx> tx;
    Error err = m_r.store->db().Begin(tx);
    if (err.ok()) {
        SqlRows rows;
        err = tx->Query("SELECT device_id FROM fleetreg_gb_device WHERE device_id IN (" +
                            store::Placeholders(ids.size()) + ") FOR UPDATE",
                        args, rows);
        if (err.ok()) {
            for (size_t r = 0; r < rows.Rows.size(); ++r)
                for (size_t i = 0; i < ids.size(); ++i)
                    if (store::Text(rows, r, "device_id") == ids[i]) existed[i] = true;
            err = tx->Exec("DELETE FROM fleetreg_gb_device WHERE device_id IN (" + store::Placeholders(ids.size()) + ")",
                           args);
            if (err.failed()) err = svc::Errorf("delete device fail:%s", err.c_str());
        }
        if (err.ok()) {
            err = tx->Exec("DELETE FROM fleetreg_gb_channel WHERE device_id IN (" + store::Placeholders(ids.size()) +
                               ")",
                           args);
            if (err.failed()) err = svc::Errorf("delete channels fail:%s", err.c_str());
        }
        if (err.ok()) err = tx->Commit();
        else tx->Rollback();
    }
    if (err.failed()) log::Warnf("%s dev:%zu ids database err:%s", tag, ids.size(), err.c_str());
    ordered_json items = ordered_json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
        // An id that was not stored is reported as not deleted.
        const bool ok = err.ok() && existed[i];
        items.push_back({{"device_id", ids[i]}, {"result", ok ? 1 : 0}, {"msg", ok ? "Success" : "Fail"}});
    }
    resp["devices"] = items;
    if (err.failed() || !m_r.redis) return nullptr;
    std::vector<std::string> gone;
    for (size_t i = 0; i < ids.size(); ++i)
        if (existed[i]) gone.push_back(ids[i]);
    Registry *reg = &m_r;
    m_r.notices->Post([reg, gone] {
        for (const std::string &id : gone) {
            gateway::RedisDeviceInfo info;
            Error e = gateway::GetRedisDeviceInfo(*reg->redis, id, info);
            if (e.failed() || !info.Exists) {
                log::Warnf("%s get dev:%s info fail:%s from REDIS", "[gb]DeleteDevice", id.c_str(),
                           e.failed() ? e.c_str() : "no record");
                continue;
            }
            ordered_json p{{"access_protocol", kProtoT28181}, {"device_id", id}};
            gateway::CommonResp r;
            e = reg->gateway.Send(info.DasIP, info.DasPort, id, "del_device", &p, r);
            if (e.failed())
                log::Warnf("%s dev:%s Notify GBSIGNAL fail:%s", "[gb]DeleteDevice", id.c_str(), e.c_str());
            else if (r.errorcode != gateway::kGwSuccess)
                log::Warnf("%s dev:%s, GBSIGNAL respond[%s] error", "[gb]DeleteDevice", id.c_str(),
                           r.Describe().c_str());
        }
    });
    return nullptr;
}

void GB28181::notify(const GbDeviceRow &row, const std::string &method, ordered_json param, bool strictRedis)
{
    Registry *reg = &m_r;
    const bool cluster = m_r.options.Function.EnableServiceCluster;
    m_r.notices->Post([reg, row, method, param, cluster, strictRedis] {
        std::string ip = row.GbsignalIp;
        int64_t port = row.GbsignalPort;
        if (cluster && reg->redis) {
            gateway::RedisDeviceInfo info;
            Error e = gateway::GetRedisDeviceInfo(*reg->redis, row.DeviceId, info);
            if (e.ok() && info.Exists) {
                ip = info.DasIP;
                port = info.DasPort;
            } else {
                log::Warnf("[gb]%s dev:%s read REDIS fail:%s", method.c_str(), row.DeviceId.c_str(),
                           e.failed() ? e.c_str() : "no record");
                if (strictRedis) return;
            }
        }
        gateway::CommonResp r;
        Error e = reg->gateway.Send(ip, port, row.DeviceId, method, &param, r);
        if (e.failed())
            log::Warnf("[gb]%s dev:%s notify gbsignal fail:%s", method.c_str(), row.DeviceId.c_str(), e.c_str());
        else
            log::Infof("[gb]%s dev:%s, GBSIGNAL respond:%s", method.c_str(), row.DeviceId.c_str(),
                       r.Describe().c_str());
    });
}

ErrorRef GB28181::UpdateDevice(const std::string &id, const Update28181DeviceReq &req)
{
    const char *tag = "[gb]UpdateDevice";
    GBDeviceInfo info;
    bool found = false;
    Error err = getDeviceInfoFromDatabase(id, info, found);
    if (err.failed()) {
        log::Warnf("%s device:%s read database fail:%s", tag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (!found) {
        log::Warnf("%s device:%s not exist", tag, id.c_str());
        return &ErrDeviceNotExist;
    }
    store::UpdateSet set;
    if (req.sip_auth_password) {
        crypto::SealedSecret s;
        if (crypto::Seal(*req.sip_auth_password, s).failed()) {
            log::Errorf("%s device:%s encrypt password failed", tag, id.c_str());
            return &ErrOperateFailed;
        }
        set.AddSealed(s, "sip_auth_password", "sip_auth_password");
    }
    if (req.stream_transport_mode) set.Add("stream_transport_mode", *req.stream_transport_mode);
    if (req.enable_auth) set.Add("enable_auth", *req.enable_auth);
    if (set.empty()) {
        log::Warnf("%s device:%s len(toBeUpdateSQLItem) == 0", tag, id.c_str());
        return nullptr;
    }
    set.args.emplace_back(id);
    err = m_r.store->db().Exec("UPDATE fleetreg_gb_device SET " + set.sets + " WHERE device_id = ?", set.args);
    if (err.failed()) {
        log::Warnf("%s device:%s,update database fail:%s", tag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (req.stream_transport_mode || req.enable_auth) {
        ordered_json p{{"access_protocol", kProtoT28181}, {"device_id", id}, {"username", nullptr},
                       {"password", nullptr}, {"device_ip", nullptr}, {"device_port", nullptr},
                       {"version", nullptr}, {"vendor", nullptr}, {"stream_transport_mode", nullptr},
                       {"enable_auth", nullptr}};
        if (req.stream_transport_mode) p["stream_transport_mode"] = *req.stream_transport_mode;
        if (req.enable_auth) p["enable_auth"] = *req.enable_auth;
        notify(info.device, "update_device", p, false);
    }
    return nullptr;
}

ErrorRef GB28181::GetDeviceInfo(const std::string &id, ordered_json &resp)
{
    GBDeviceInfo info;
    bool found = false;
    Error err = getDeviceInfoFromDatabase(id, info, found);
    if (err.failed()) {
        log::Warnf("%s dev:%s read database fail:%s", "[gb]GetDeviceInfo", id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (!found) {
        log::Warnf("%s dev:%s not exist", "[gb]GetDeviceInfo", id.c_str());
        return &ErrDeviceNotExist;
    }
    std::string pub, lan;
    SplitSipServerIp(info.device.SipServerIp, pub, lan);
    resp = ordered_json{{"sip_server_id", info.device.SipServerId},
                        {"sip_server_domain", info.device.SipServerDomain},
                        {"sip_server_ip", pub},
                        {"sip_server_port", info.device.SipServerPort},
                        {"sip_server_lan_ip", lan},
                        {"stream_transport_mode", info.device.StreamTransportMode},
                        {"enable_auth", info.device.EnableAuth},
                        {"channels", channelsJson(info.channels)}};
    return nullptr;
}

ErrorRef GB28181::AddChannel(const std::string &id, const GBChannelReq &req, ordered_json &resp)
{
    return channelOp(id, req, true, resp);
}

ErrorRef GB28181::UpdateChannel(const std::string &id, const GBChannelReq &req, ordered_json &resp)
{
    return channelOp(id, req, false, resp);
}

ErrorRef GB28181::channelOp(const std::string &id, const GBChannelReq &req, bool add, ordered_json &resp)
{
    const char *tag = add ? "[gb]AddChannel" : "[gb]UpdateChannel";
    GBDeviceInfo info;
    bool found = false;
    Error err = getDeviceInfoFromDatabase(id, info, found);
    if (err.failed()) {
        log::Warnf("%s dev:%s read database fail:%s", tag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (!found) {
        log::Warnf("%s dev:%s not exist", tag, id.c_str());
        return &ErrDeviceNotExist;
    }
    resp = ordered_json{{"channels", nullptr}};
    if (req.channels.empty()) {
        log::Warnf("%s dev:%s len(req.Channels) nil", tag, id.c_str());
        return nullptr;
    }
    std::vector<AddGBChannelRespItem> items;
    std::vector<ChannelPair> done;
    // Each pair: its checks and its write in one transaction that first
    // locks the device row, so requests for one device take turns.
    for (const ChannelPair &p : req.channels) {
        AddGBChannelRespItem item;
        item.channel_index = p.channel_index;
        std::unique_ptr<MysqlTx> tx;
        err = m_r.store->db().Begin(tx);
        SqlRows lock, byIndex, byId;
        if (err.ok())
            err = tx->Query("SELECT device_id FROM fleetreg_gb_device WHERE device_id = ? FOR UPDATE", {SqlArg(id)},
                            lock);
        if (err.ok() && lock.Rows.empty()) err = Error::New("device deleted");
        if (err.ok())
            err = tx->Query("SELECT channel_id FROM fleetreg_gb_channel WHERE device_id = ? AND channel_index = ?",
                            {SqlArg(id), SqlArg(p.channel_index)}, byIndex);
        if (err.ok() && p.channel_id != "disable")
            err = tx->Query("SELECT channel_index FROM fleetreg_gb_channel WHERE device_id = ? AND channel_id = ?",
                            {SqlArg(id), SqlArg(p.channel_id)}, byId);
        if (err.failed()) {
            item.msg = add ? "GB:add channel to database fail" : err.text();
        } else if (add && !byIndex.Rows.empty()) {
            item.msg = "GB:channel INDEX already exist";
        } else if (!add && byIndex.Rows.empty()) {
            item.msg = "GB:channel INDEX not exist";
        } else if (!byId.Rows.empty()) {
            item.msg = "GB:channel ID already exist";
        } else {
            Error w = add ? tx->Exec("INSERT INTO fleetreg_gb_channel (device_id, channel_index, channel_id)"
                                     " VALUES (?, ?, ?)",
                                     {SqlArg(id), SqlArg(p.channel_index), SqlArg(p.channel_id)})
                          : tx->Exec("UPDATE fleetreg_gb_channel SET channel_id = ? WHERE device_id = ? AND"
                                     " channel_index = ?",
                                     {SqlArg(p.channel_id), SqlArg(id), SqlArg(p.channel_index)});
            if (w.ok()) w = tx->Commit();
            if (w.failed()) {
                item.msg = add ? "GB:add channel to database fail" : w.text();
            } else {
                item.result = 1;
                item.msg = "Success";
                done.push_back(p);
            }
        }
        if (tx && item.result == 0) tx->Rollback();
        items.push_back(std::move(item));
    }
    resp["channels"] = itemsJson(items);
    if (!done.empty()) {
        ordered_json param{{"device_id", id}, {"channels", channelsJson(done)}};
        notify(info.device, add ? "add_gb_channel" : "update_gb_channel", param, true);
    }
    return nullptr;
}

}  // namespace fleetreg
