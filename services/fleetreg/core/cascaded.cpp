/*
 * Registers cascaded platforms in fleetreg_cascaded_platform and tells the federator instance that
 * serves a platform about changes to it. The digest check, update, listing and resource re-read
 * start from the full row that getPlatformInfoFromDatabase loads. Update and delete change the
 * database first and then post a notice, so their answer doesn't wait for federator;
 * UpdateResource sends within the call and reports what came back. The target address is taken
 * from the row or from Redis through federatorOf. Methods with an ErrorRef result return nullptr
 * for success.
 */
#include "fleetreg/core/cascaded.h"

#include "fleetreg/core/digest.h"
#include "fleetreg/core/gb28181.h"
#include "log/log.h"

namespace fleetreg {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Error;
using svc::database::MysqlTx;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {
const char *const kTag = "[gbdown]";
// The INSERT in AddPlatform binds its values in exactly this order, so a column added or moved
// here needs the same change there, and its placeholder count of 18 has to follow. Reads fetch
// columns by name and don't depend on the order.
const char *const kColumns =
    "device_id, platform_ip, platform_port, enable_auth, platform_type, stream_transport_mode, platform_owner_ip,"
    " sip_auth_password, sip_server_id, sip_server_domain, sip_server_ip, sip_server_port, federator_lan_ip,"
    " federator_lan_port, sip_auth_password_iv, sip_auth_password_work_key, sip_auth_password_work_key_iv,"
    " master_key_id";
}  // namespace

// A missing row is not an error: the query's success is returned with found still false, so
// callers have to test both. p is filled only when a row came back.
Error GbDownCascaded::getPlatformInfoFromDatabase(const std::string &id, CascadedPlatformRow &p, bool &found)
{
    using store::Text;
    found = false;
    SqlRows rows;
    Error err = m_r.store->db().Query(std::string("SELECT ") + kColumns +
                                          " FROM fleetreg_cascaded_platform WHERE device_id = ? LIMIT 1",
                                      {SqlArg(id)}, rows);
    if (err.failed() || rows.Rows.empty()) return err;
    p.DeviceId = Text(rows, 0, "device_id");
    p.PlatformIP = Text(rows, 0, "platform_ip");
    p.PlatformPort = store::Int(rows, 0, "platform_port");
    p.EnableAuth = store::Bool(rows, 0, "enable_auth");
    p.PlatformType = Text(rows, 0, "platform_type");
    p.StreamTransportMode = Text(rows, 0, "stream_transport_mode");
    p.PlatformOwnerIP = Text(rows, 0, "platform_owner_ip");
    // The braces follow the member order of SealedSecret. All five are texts, so two swapped
    // entries would still compile and show up only as passwords that don't open.
    p.Password = {Text(rows, 0, "sip_auth_password"), Text(rows, 0, "sip_auth_password_iv"),
                  Text(rows, 0, "sip_auth_password_work_key"), Text(rows, 0, "sip_auth_password_work_key_iv"),
                  Text(rows, 0, "master_key_id")};
    p.SipServerId = Text(rows, 0, "sip_server_id");
    p.SipServerDomain = Text(rows, 0, "sip_server_domain");
    p.SipServerIp = Text(rows, 0, "sip_server_ip");
    p.SipServerPort = store::Int(rows, 0, "sip_server_port");
    p.FederatorLanIp = Text(rows, 0, "federator_lan_ip");
    p.FederatorLanPort = store::Int(rows, 0, "federator_lan_port");
    found = true;
    return Error();
}

// ip and port are written only on success, so a caller that filled them from the row beforehand
// still has those values after a failure.
Error GbDownCascaded::federatorOf(const std::string &id, std::string &ip, int64_t &port)
{
    if (!m_r.redis) return Error::New("no redis");
    gateway::RedisDeviceInfo info;
    Error err = gateway::GetRedisDeviceInfo(*m_r.redis, id + "_" + id, info);
    if (err.failed()) return err;
    ip = info.DasIP;
    port = info.DasPort;
    return Error();
}

// The checks run from row to flag to decryption to digest, and each one ends the call on failure.
// A password that can't be decrypted and a wrong digest give the platform the same error; only the
// log tells them apart.
ErrorRef GbDownCascaded::OnlineAuth(const std::string &id, const GBOnlineAuthReq &req)
{
    CascadedPlatformRow p;
    bool found = false;
    Error err = getPlatformInfoFromDatabase(id, p, found);
    if (err.failed()) {
        // The limiter is static, so it is shared by calls for all platforms. Each failure branch
        // has its own, which keeps a burst of one kind from using up the lines of another.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%sOnlineAuth platform:%s read database fail:%s", kTag,
                      log::LogField(id).c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    if (!found) {
        // Any id a platform sends: one line per interval, with the count.
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%sOnlineAuth platform:%s not exist", kTag, log::LogField(id).c_str());
        return &ErrDeviceNotExist;
    }
    // With authentication off the digest fields of the request are not looked at, but the platform
    // must still have a row to get this far.
    if (!p.EnableAuth) {
        log::Debugf("%sOnlineAuth platform:%s authorization ok,EnableAuth=false", kTag, id.c_str());
        return nullptr;
    }
    std::string password;
    // Without this exit the check below would run against an empty password and accept a response
    // computed from one.
    if (!crypto::DecryptContent(p.Password, password)) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%sOnlineAuth platform:%s stored password cannot be decrypted", kTag,
                      id.c_str());
        return &ErrDevicePassword;
    }
    const bool ok = digest::VerifyRegister(req.algorithm, req.user_name, req.realm, password, req.nonce, req.uri,
                                           req.response, req.cnonce, req.qop, req.nc);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
        // The limiter gets the class's tag, not the platform id, so refusals of different
        // platforms count together.
        if (digest::MayLogRefusal(kTag))
            log::Warnf("%sOnlineAuth platform:%s password mismatch", kTag, id.c_str());
        return &ErrDevicePassword;
    }
    return nullptr;
}

ErrorRef GbDownCascaded::AddPlatform(const std::string &id, const AddGbDownPlatformReq &req, ordered_json &resp)
{
    // An absent enable_auth counts as off, and then an empty password is allowed. It is sealed
    // like any other: padding turns the empty text into one 16-byte block, which is 24 Base64
    // characters, so the stored cipher column is not empty.
    const bool auth = req.enable_auth.value_or(false);
    if (req.sip_auth_password.empty() && auth) {
        log::Warnf("%sAddPlatform platform:%s not support NULL password, refused sip_auth_password \"\"", kTag,
                   log::LogField(id).c_str());
        return &ErrRequestParameters;
    }
    // The instance is chosen before the insert because its addresses become part of the row and of
    // the reply. When none is available nothing is written.
    AccessServerInfo svr;
    if (Error e = m_r.monitor->GetMinPayloadGBSIGNAL(kProtoCascadePlatform, svr); e.failed()) {
        log::Warnf("%sAddPlatform platform:%s unavailable FEDERATOR, err:%s", kTag, id.c_str(), e.c_str());
        return &ErrAccessServerUnavailable;
    }
    // Sealing comes before the id lock, so a failure here ends the call with no transaction
    // opened.
    crypto::SealedSecret sealed;
    if (crypto::Seal(req.sip_auth_password, sealed).failed()) {
        log::Errorf("%sAddPlatform platform:%s encrypt password failed", kTag, id.c_str());
        return &ErrOperateFailed;
    }
    // Carries the refusal of a taken id out of the lambda. It is tested before err below, so that
    // such an id is answered with its own code and not as a database failure.
    const ErrorCode *code = nullptr;
    // The test for a taken id and the INSERT share one id lock and one transaction, so that two
    // simultaneous adds of the same id don't both pass the test.
    Error err = m_r.store->WithIdLock(id, [&](MysqlTx &tx) -> Error {
        // The platform table itself is always part of a platform add.
        if (Error e = m_r.refuseTakenId(tx, id, code, &store::ExistenceScope::gbCascadedPlatform); e.failed())
            return e;
        // The values follow kColumns one by one. sip_server_ip holds two addresses in one text,
        // the inner one, a comma, then the online one; GetPlatform takes them apart again with
        // SplitSipServerIp.
        return tx.Exec(std::string("INSERT INTO fleetreg_cascaded_platform (") + kColumns + ") VALUES (" +
                           store::Placeholders(18) + ")",
                       {SqlArg(id), SqlArg(req.platform_ip), SqlArg(req.platform_port), SqlArg(auth),
                        SqlArg(req.platform_type), SqlArg(req.stream_transport_mode), SqlArg(req.platform_owner_ip),
                        SqlArg(sealed.Cipher), SqlArg(svr.SIPServerID), SqlArg(svr.SIPServerDomain),
                        SqlArg(svr.InnerOnlineIP + "," + svr.OnlineIP), SqlArg(svr.OnlinePort),
                        SqlArg(svr.LocalHTTPIP), SqlArg(svr.LocalHTTPPort), SqlArg(sealed.Iv),
                        SqlArg(sealed.WorkKey), SqlArg(sealed.WorkKeyIv), SqlArg(sealed.MasterKeyId)});
    });
    if (code != nullptr) {
        log::Warnf("%sAddPlatform platform:%s already exist", kTag, id.c_str());
        return code;
    }
    if (err.failed()) {
        log::Warnf("%sAddPlatform platform:%s operate database fail:%s", kTag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    // The reply gives the two addresses in separate fields, unlike the stored column. resp is left
    // untouched on every refusal above.
    resp = ordered_json{{"sip_server_id", svr.SIPServerID},
                        {"sip_server_domain", svr.SIPServerDomain},
                        {"sip_server_ip", svr.OnlineIP},
                        {"sip_server_port", svr.OnlinePort},
                        {"sip_server_lan_ip", svr.InnerOnlineIP}};
    return nullptr;
}

// Changes only what the request carries. The row is needed beyond the existence test: its stored
// password decides whether the password changed, and its federator address is the notice's target
// outside a cluster.
ErrorRef GbDownCascaded::UpdatePlatform(const std::string &id, const UpdateGbDownPlatformReq &req)
{
    CascadedPlatformRow p;
    bool found = false;
    Error err = getPlatformInfoFromDatabase(id, p, found);
    if (err.failed()) return &ErrOperateDatabase;
    if (!found) {
        log::Warnf("%sUpdatePlatform platform:%s not exist.", kTag, id.c_str());
        return &ErrDeviceNotExist;
    }
    // An empty mode means "leave it as it is". The test stands before any sealing or writing, so a
    // bad mode refuses the whole request and no other field is changed.
    const std::string &mode = req.stream_transport_mode;
    if (!mode.empty() && mode != "TCP_ACTIVE" && mode != "TCP_PASSIVE" && mode != "UDP") {
        log::Warnf("%sUpdatePlatform platform:%s,invalid streamTransportMode:%s", kTag, id.c_str(), mode.c_str());
        return &ErrRequestParameters;
    }
    store::UpdateSet set;
    ordered_json param{{"platform_id", id}, {"access_protocol", kProtoCascadePlatform}, {"password_changed", false}};
    if (req.enable_auth) set.Add("enable_auth", *req.enable_auth);
    // An empty password keeps the stored one. Sending the password that is already stored doesn't
    // seal it again, and password_changed stays false.
    if (!req.sip_auth_password.empty()) {
        std::string stored;
        const bool opened = crypto::DecryptContent(p.Password, stored);
        // A stored password that cannot be opened is replaced.
        if (!opened || stored != req.sip_auth_password) {
            crypto::SealedSecret s;
            if (crypto::Seal(req.sip_auth_password, s).failed()) return &ErrOperateFailed;
            set.AddSealed(s, "sip_auth_password", "sip_auth_password");
            param["password_changed"] = true;
        }
        std::fill(stored.begin(), stored.end(), '\0');
    }
    if (!mode.empty()) {
        set.Add("stream_transport_mode", mode);
        param["stream_transport_mode"] = mode;
    }
    // Reached, for example, when the request holds only the password already stored. That is a
    // success without a notice; going on would build an UPDATE with an empty SET list, which is
    // not valid SQL.
    if (set.empty()) {
        log::Warnf("%sUpdatePlatform platform:%s len(toBeUpdateSQLItem) == 0", kTag, id.c_str());
        return nullptr;
    }
    // The id must be appended last, because its placeholder in the WHERE clause comes after those
    // of the SET list.
    set.args.emplace_back(id);
    err = m_r.store->db().Exec("UPDATE fleetreg_cascaded_platform SET " + set.sets + " WHERE device_id = ?", set.args);
    if (err.failed()) {
        log::Warnf("%sUpdatePlatform platform:%s,update database fail:%s", kTag, id.c_str(), err.c_str());
        return &ErrOperateDatabase;
    }
    // The notice may run after this call has returned and its object is gone, so it captures a
    // copy. The copy holds just the reference to the registry, which therefore has to outlive the
    // queued notices.
    GbDownCascaded self = *this;
    std::string ip = p.FederatorLanIp;
    int64_t port = p.FederatorLanPort;
    const bool cluster = m_r.options.Function.EnableServiceCluster;
    m_r.notices->Post([self, id, ip, port, cluster, param]() mutable {
        // In a cluster the Redis record replaces the address stored when the platform was added.
        // If the lookup fails the notice is dropped, while the row keeps its new values.
        if (cluster) {
            Error e = self.federatorOf(id, ip, port);
            if (e.failed()) {
                log::Warnf("%sUpdatePlatform get platform:%s fail:%s from REDIS", kTag, id.c_str(), e.c_str());
                return;
            }
        }
        gateway::CommonResp r;
        // A failure can only be logged here, since the caller was already told that the update
        // succeeded.
        Error e = self.m_r.gateway.Send(ip, port, id, "update_platform", &param, r);
        if (e.failed())
            log::Warnf("%sUpdatePlatform platform:%s notify federator update fail:%s", kTag, id.c_str(), e.c_str());
        else
            log::Infof("%sUpdatePlatform platform:%s,accessSvr respond:%s", kTag, id.c_str(), r.Describe().c_str());
    });
    return nullptr;
}

// Results keep the order of ids, and an id given twice is listed twice. Unknown ids are left out:
// for a, x, b with x unknown the list holds a and b. A failed read is treated like an unknown id.
void GbDownCascaded::GetPlatform(const std::vector<std::string> &ids, ordered_json &resp)
{
    // "platforms" stays null, not an empty array, when no platform was found; the list replaces it
    // at the end only if it has entries.
    resp = ordered_json{{"platforms", nullptr}};
    ordered_json list = ordered_json::array();
    for (const std::string &id : ids) {
        CascadedPlatformRow p;
        bool found = false;
        if (getPlatformInfoFromDatabase(id, p, found).failed() || !found) {
            log::Warnf("%sGetPlatform platform:%s not exist", kTag, id.c_str());
            continue;
        }
        std::string pub, lan;
        SplitSipServerIp(p.SipServerIp, pub, lan);
        list.push_back(ordered_json{{"platform_id", p.DeviceId},
                                    {"sip_server_id", p.SipServerId},
                                    {"sip_server_domain", p.SipServerDomain},
                                    {"sip_server_ip", pub},
                                    {"sip_server_port", p.SipServerPort},
                                    {"platform_ip", p.PlatformIP},
                                    {"platform_port", p.PlatformPort},
                                    {"sip_server_lan_ip", lan},
                                    {"enable_auth", p.EnableAuth},
                                    {"platform_type", p.PlatformType},
                                    {"stream_transport_mode", p.StreamTransportMode},
                                    {"platform_owner_ip", p.PlatformOwnerIP}});
    }
    if (!list.empty()) resp["platforms"] = list;
}

// Returns nullptr even when the database fails. The outcome is in the reply, which has one entry
// per requested id in request order, with result 1 or 0.
ErrorRef GbDownCascaded::DeletePlatform(const std::vector<std::string> &ids, ordered_json &resp)
{
    resp = ordered_json{{"devices", nullptr}};
    // An empty list would also produce "IN ()", which MySQL rejects.
    if (ids.empty()) return nullptr;
    std::vector<SqlArg> args(ids.begin(), ids.end());
    std::vector<bool> existed(ids.size(), false);
    std::unique_ptr<MysqlTx> tx;
    Error err = m_r.store->db().Begin(tx);
    SqlRows rows;
    // A DELETE reports how many rows went but not which ones, so the ids are read first. FOR
    // UPDATE locks those rows until the transaction ends, so the list still holds when the DELETE
    // runs.
    if (err.ok())
        err = tx->Query("SELECT device_id FROM fleetreg_cascaded_platform WHERE device_id IN (" +
                            store::Placeholders(ids.size()) + ") FOR UPDATE",
                        args, rows);
    if (err.ok())
        err = tx->Exec("DELETE FROM fleetreg_cascaded_platform WHERE device_id IN (" + store::Placeholders(ids.size()) +
                           ")",
                       args);
    // A failed Commit lands in err as well, so every id is then reported as "Fail" and no notice
    // is sent. tx can be null here if Begin failed, hence the test before Rollback.
    if (err.ok()) err = tx->Commit();
    else if (tx) tx->Rollback();
    if (err.failed()) log::Warnf("%sDeletePlatform database delete error:%s", kTag, err.c_str());
    // The rows may come in another order than ids and lack the unknown ones, so they are matched
    // by value. The inner loop doesn't stop at a match: for ids a, b, a and one row a, existed
    // becomes true, false, true.
    for (size_t r = 0; err.ok() && r < rows.Rows.size(); ++r)
        for (size_t i = 0; i < ids.size(); ++i)
            if (store::Text(rows, r, "device_id") == ids[i]) existed[i] = true;
    ordered_json items = ordered_json::array();
    std::vector<std::string> gone;
    for (size_t i = 0; i < ids.size(); ++i) {
        const bool ok = err.ok() && existed[i];
        if (ok) gone.push_back(ids[i]);
        items.push_back({{"device_id", ids[i]}, {"result", ok ? 1 : 0}, {"msg", ok ? "Success" : "Fail"}});
    }
    resp["devices"] = items;
    if (gone.empty()) return nullptr;
    GbDownCascaded self = *this;
    // The rows are deleted by now, so the address is asked from Redis whether or not the service
    // runs as a cluster. A failure for one platform moves on to the next.
    m_r.notices->Post([self, gone]() mutable {
        for (const std::string &id : gone) {
            // Declared inside the loop so that no platform is sent to the address found for the
            // one before.
            std::string ip;
            int64_t port = 0;
            Error e = self.federatorOf(id, ip, port);
            if (e.failed() || ip.empty()) {
                log::Warnf("%sDeletePlatform get platform:%s fail:%s from REDIS", kTag, id.c_str(),
                           e.failed() ? e.c_str() : "no record");
                continue;
            }
            ordered_json p{{"platform_id", id}, {"access_protocol", kProtoCascadePlatform}};
            gateway::CommonResp r;
            e = self.m_r.gateway.Send(ip, port, id, "del_platform", &p, r);
            if (e.failed())
                log::Warnf("%sDeletePlatform platform:%s,notify FEDERATOR fail:%s", kTag, id.c_str(), e.c_str());
            else if (r.errorcode == gateway::kGwSuccess)
                log::Infof("%sDeletePlatform platform:%s ok", kTag, id.c_str());
            else
                log::Warnf("%sDeletePlatform platform:%s,FEDERATOR respond error:%s", kTag, id.c_str(),
                           r.Describe().c_str());
        }
    });
    return nullptr;
}

// Unlike update and delete, this waits for federator, so the caller can tell an unreachable
// federator from one that refused. A failed read of the row is answered as a platform that doesn't
// exist.
ErrorRef GbDownCascaded::UpdateResource(const std::string &id, const UpdatePlatformResourceReq &req)
{
    CascadedPlatformRow p;
    bool found = false;
    if (getPlatformInfoFromDatabase(id, p, found).failed() || !found) {
        log::Warnf("%sUpdateResource task:%s,platform:%s not exist", kTag, req.task_id.c_str(), id.c_str());
        return &ErrPlatformNotExist;
    }
    std::string ip = p.FederatorLanIp;
    int64_t port = p.FederatorLanPort;
    // Outside a cluster the && stops before federatorOf, so Redis isn't needed and the row's
    // address is used.
    if (m_r.options.Function.EnableServiceCluster && federatorOf(id, ip, port).failed()) return &ErrPlatformNotExist;
    ordered_json param{{"platform_id", id}, {"access_protocol", req.access_protocol}, {"task_id", req.task_id}};
    gateway::CommonResp r;
    Error e = m_r.gateway.Send(ip, port, id, "get_resource", &param, r);
    if (e.failed()) {
        log::Warnf("%sUpdateResource platform:%s,task:%s notify FEDERATOR fail:%s", kTag, id.c_str(),
                   req.task_id.c_str(), e.c_str());
        return &ErrNotifyFederator;
    }
    // Send succeeding means only that an answer arrived; errorcode says whether federator accepted
    // the request.
    if (r.errorcode != gateway::kGwSuccess) {
        log::Warnf("%sUpdateResource platform:%s,task:%s federator respond fail:%s", kTag, id.c_str(),
                   req.task_id.c_str(), r.Describe().c_str());
        return &ErrFederatorRespond;
    }
    return nullptr;
}

}  // namespace fleetreg
