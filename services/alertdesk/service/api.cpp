#include "alertdesk/service/api.h"

#include <ctime>

#include "alertdesk/config/config.h"
#include "alertdesk/service/clients/clients.h"
#include "alertdesk/service/metrics.h"
#include "log/log.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace alertdesk::service {

using nlohmann::ordered_json;
using svc::Error;
namespace api = svc::api;

namespace {

std::string upper(std::string s)
{
    for (auto &c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

bool formatUTC(time_t t, std::string &out)
{
    struct tm tm;
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) return false;
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return false;
    out = buf;
    return true;
}

// The shared request step: token, then body; false once it answered.
template <class T, class D>
bool populate(const httplib::Request &r, httplib::Response &w, const char *tag, T &target, D decode)
{
    std::string body;
    Error err = api::getBodyFromRequest(w, r, true, body, &config::GetConfig().JWTKeyInterface);
    if (err.ok()) {
        svc::log::Debug(tag, r.method, r.path);
        err = decode(body, target);
        if (err.failed()) {
            w.status = 422;
            w.body.clear();
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", tag, err.c_str());
        return false;
    }
    return true;
}

ordered_json emptyObject() { return ordered_json::object(); }

ordered_json emptyReply(const std::string &method)
{
    ordered_json snap = {{"enable", false},
                         {"addr", ""},
                         {"encrypt_iv", ""},
                         {"encrypt_key_plaintext", ""},
                         {"encrypt_key_ciphertext", ""},
                         {"encrypt_key_ciphertext_metakey", ""},
                         {"encrypt_iv_metakey", ""}};
    ordered_json vosq = {{"provider", ""},
                         {"endpoint", ""},
                         {"bucket_name", ""},
                         {"auth", {{"ak", ""}, {"sk", ""}, {"security_token", ""}, {"expire_time", 0}}}};
    ordered_json record = {{"enable", false},
                           {"addr", ""},
                           {"file_path", ""},
                           {"token", ""},
                           {"encrypt_iv", ""},
                           {"encrypt_key_plaintext", ""},
                           {"encrypt_key_ciphertext", ""},
                           {"encrypt_iv_metakey", ""},
                           {"encrypt_key_ciphertext_metakey", ""},
                           {"record_config", {{"stream_id", 0}, {"duration", 0}, {"audio", false}, {"channel_id", 0}}}};
    ordered_json reply;
    reply["method"] = method;
    reply["result"] = {{"alarm_uuid", ""}, {"user_param", ""}, {"snap", snap}, {"vosq_info", vosq}, {"record", record}};
    reply["errorcode"] = {{"errorcode", 0}};
    return reply;
}

Error createArchivistAlarmToken(const alarmMessage &m, int64_t storage_days, const std::string &file_path,
                                std::string &token)
{
    nlohmann::json claims;
    claims["alarm_uuid"] = m.alarm_uuid;
    claims["storage_days"] = storage_days;
    claims["file_path"] = file_path;
    claims["expire_time"] = svc::utils::FormatRFC3339Local(time(nullptr) + 3600);
    std::string key = config::GetConfig().JWTKeyCloudstorage.Snapshot().Key;
    if (key.empty()) return Error::New("no cloud-storage key");
    return svc::utils::JwtCreateToken(key, claims, token);
}

}  // namespace

bool ExpireTimeUTC(int64_t hours, std::string &out)
{
    // The largest span a signed 64-bit count of nanoseconds holds.
    constexpr int64_t kMaxHours = 2562047;
    if (hours > kMaxHours || hours < -kMaxHours) return false;
    return formatUTC(time(nullptr) + hours * 3600, out);
}

Api::Api(Store *store, mq::AlarmPublisher *publisher, AlarmCaches *caches, bool local)
    : m_store(store), m_publisher(publisher), m_caches(caches), m_local(local),
      m_server([] {
          api::ServerOptions o;
          o.maxBodyBytes = kMaxBodyBytes;
          return o;
      }())
{
}

Api::~Api() { Stop(); }

void Api::route(const char *path, void (Api::*h)(const httplib::Request &, httplib::Response &))
{
    for (const char *method : {"POST", "GET", "PUT", "DELETE", "PATCH"})
        m_server.Handle(method, path, [this, h](const httplib::Request &r, httplib::Response &w, const api::PathVars &) {
            (this->*h)(r, w);
        });
}

Error Api::Start(const std::string &ip, int port, const std::string &cert_path, const std::string &key_path,
                 const std::string &key_password)
{
    route("/v1/paas/alertdesk/alarm/report", &Api::alarmReport);
    route("/v1/paas/alertdesk/alarm/set_cloudstorage", &Api::setStorageConfig);
    route("/v1/paas/alertdesk/alarm/enable", &Api::setAlarmEnableConfig);
    route("/v1/paas/alertdesk/alarm/get_cloudstorage", &Api::queryStorageConfig);
    route("/v1/paas/alertdesk/alarm/interval/add", &Api::handleAddAlarmIntervalConfig);
    route("/v1/paas/alertdesk/alarm/interval/delete", &Api::handleDeleteAlarmIntervalConfig);
    route("/v1/paas/alertdesk/alarm/interval/query", &Api::HandleQueryAlarmIntervalConfig);
    route("/v1/paas/alertdesk/alarm/interval/update", &Api::handleUpdateAlarmIntervalConfig);
    if (!cert_path.empty() && !key_path.empty()) {
        svc::utils::TLSCertificate cert;
        Error err = svc::utils::TLSCertificateLoader().LoadFromPemFile(cert_path, key_path, key_password, cert);
        if (err.failed()) return err;
        err = m_server.UseTLS(cert);
        if (err.failed()) return err;
    }
    Error err = m_server.Start(ip, port);
    if (err.ok()) svc::log::Infof("http server %s started", svc::Sprintf("%s:%d", ip.c_str(), m_server.Port()).c_str());
    return err;
}

void Api::Stop() { m_server.Stop(); }

// ---- alarm report ----

void Api::alarmReport(const httplib::Request &r, httplib::Response &w)
{
    alarmReportReq req;
    if (!populate(r, w, "[api] alarmReport", req, DecodeAlarmReport)) return;
    AlarmsReceived().add();
    api::writeResponseRaw(w, handleReport(req).dump() + "\n");
}

ordered_json Api::handleReport(const alarmReportReq &req)
{
    ordered_json reply = emptyReply(req.method);
    auto code = [&reply](int c) -> ordered_json & {
        reply["errorcode"]["errorcode"] = c;
        return reply;
    };
    if (upper(req.method) != "ALARM_REPORT") return code(kCodeBadMethod);
    if (!req.has_param) return code(kCodeNoParam);
    const alarmMessage &m = req.param;
    ordered_json &res = reply["result"];
    res["alarm_uuid"] = m.alarm_uuid;
    res["user_param"] = m.user_param;

    if (m_local) return code(handleAlarmMix(m));

    if (!m_store->queryAlarmSwitchConfig(m.device_id)) return code(kCodeHandled);
    StorageRow cfg;
    m_store->queryAlarmConfig(m.device_id, m.channel_id, cfg);
    svc::log::Debugf("%s-%lld, picEnable %d, recordEnable %d, picStorageDays %lld, recordStorageDays %lld",
                     m.device_id.c_str(), (long long)m.channel_id, cfg.pic_enabled, cfg.record_enabled,
                     (long long)cfg.pic_days, (long long)cfg.record_days);
    const std::string status = upper(m.alarm_status);
    bool snapEnable = cfg.pic_enabled, recordEnable = cfg.record_enabled;
    if (status == "STOP") snapEnable = recordEnable = false;
    res["snap"]["enable"] = snapEnable;
    res["record"]["enable"] = recordEnable;
    const config::RuntimeValues rt = config::GetConfig().Snapshot();

    if (snapEnable) {
        clients::GetPicUploadURLResp pic;
        Error err = clients::GetPicUploadURL(rt.OrvaneInner, {m.alarm_uuid, cfg.pic_days, m.need_encrypt}, pic);
        if (err.failed() || pic.code != 1000) {
            svc::log::Errorf("%s failed, %s, %s, %s", "[api] alarmReport", m.alarm_uuid.c_str(), pic.msg.c_str(),
                             err.failed() ? err.c_str() : "code is not 1000");
            return code(kCodeUploadMaterial);
        }
        ordered_json &snap = res["snap"];
        if (m.need_encrypt) {
            snap["encrypt_iv"] = pic.data.encrypt_iv;
            snap["encrypt_key_plaintext"] = pic.data.working_key;
            snap["encrypt_key_ciphertext"] = pic.data.encrypted_working_key;
            snap["encrypt_iv_metakey"] = pic.data.encrypt_iv_metakey;
            snap["encrypt_key_ciphertext_metakey"] = pic.data.encrypt_key_ciphertext_metakey;
        }
        snap["addr"] = pic.data.pic_upload_url;
    }
    if (recordEnable) {
        clients::GetTemporaryAKSKResp ak;
        if (m.need_vosq_authinfo || m.need_encrypt) {
            Error err =
                clients::GetTemporaryAKSK(rt.ArchivistInner, {m.device_id, m.need_vosq_authinfo, m.need_encrypt}, ak);
            if (err.failed() || ak.code != 1000) {
                svc::log::Errorf("%s failed, %s, %s, %s", "[api] alarmReport", m.alarm_uuid.c_str(), ak.msg.c_str(),
                                 err.failed() ? err.c_str() : "code is not 1000");
                return code(kCodeUploadMaterial);
            }
        }
        std::string token;
        Error err = createArchivistAlarmToken(m, cfg.record_days, ak.data.file_path, token);
        if (err.failed()) {
            svc::log::Errorf("%s failed, %s, %s", "[api] alarmReport createArchivistAlarmToken", m.alarm_uuid.c_str(),
                             err.c_str());
            return code(kCodeUploadMaterial);
        }
        ordered_json &rec = res["record"];
        rec["file_path"] = ak.data.file_path;
        rec["addr"] = rt.ArchivistAddr;
        rec["token"] = token;
        if (m.need_encrypt) {
            rec["encrypt_iv"] = ak.data.encrypt.iv;
            rec["encrypt_key_plaintext"] = ak.data.encrypt.key;
            rec["encrypt_key_ciphertext"] = ak.data.encrypt.encrypted_key;
            rec["encrypt_iv_metakey"] = ak.data.encrypt.metadata_key_name_iv;
            rec["encrypt_key_ciphertext_metakey"] = ak.data.encrypt.metadata_key_name_encrypted_key;
        }
        if (m.need_vosq_authinfo) {
            ordered_json &v = res["vosq_info"];
            v["provider"] = ak.data.vosq_provider;
            v["endpoint"] = ak.data.endpoint;
            v["bucket_name"] = ak.data.bucket_name;
            v["auth"]["security_token"] = ak.data.security_token;
            v["auth"]["ak"] = ak.data.ak;
            v["auth"]["sk"] = ak.data.sk;
            v["auth"]["expire_time"] = ak.data.expire_time;
        }
        rec["record_config"] = {{"stream_id", 0}, {"duration", 60}, {"audio", true}, {"channel_id", m.channel_id}};
    }
    int c = kCodeBadStatus;
    if (status == "START") c = doHandleAlarmStart(m);
    else if (status == "STOP") c = doHandleAlarmStop(m);
    else if (status == "PULSE") c = doHandleAlarmPulse(m);
    if (c == kCodeHandled)
        svc::log::Debugf("%s %s need_encrypt %d success", m.alarm_uuid.c_str(), m.alarm_status.c_str(),
                         m.need_encrypt);
    return code(c);
}

int Api::publish(const alarmMessage &m, const std::string &expire_time_utc, const std::string &file_path,
                 const char *tag)
{
    mq::mqDeviceAlarmMessageData d;
    d.device_id = m.device_id;
    d.device_name = m.device_name;
    d.channel_type = m.channel_type;
    d.channel_id = m.channel_id;
    d.channel_name = m.channel_name;
    d.alarm_type = m.alarm_type;
    d.alarm_status = m.alarm_status;
    d.alarm_time = m.alarm_time;
    d.alarm_uuid = m.alarm_uuid;
    d.expire_time_utc = expire_time_utc;
    d.classification = m.classification;
    d.file_path = file_path;
    d.item_identifier = m.item_identifier;
    d.extends = m.extends;
    Error err = m_publisher->SendDeviceAlarm(d);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, m.alarm_uuid.c_str(), err.c_str());
        return kCodeNotQueued;
    }
    return kCodeHandled;
}

int Api::doHandleAlarmStart(const alarmMessage &m)
{
    std::string expire;
    if (!ExpireTimeUTC(config::GetConfig().Snapshot().AlarmExpiredHours, expire)) {
        svc::log::Warnf("%s failed, %s, %s", "doHandleAlarmStart", m.alarm_uuid.c_str(), "invalid expire time");
        return kCodeExpireTime;
    }
    return publish(m, expire, m.file_path, "doHandleAlarmStart");
}

int Api::doHandleAlarmStop(const alarmMessage &m) { return publish(m, "", "", "doHandleAlarmStop"); }

int Api::doHandleAlarmPulse(const alarmMessage &m)
{
    std::string now;
    if (!formatUTC(time(nullptr), now)) {
        svc::log::Warnf("%s failed, %s", "doHandleAlarmPulse", m.alarm_uuid.c_str());
        return kCodeNowTime;
    }
    svc::log::Info("doHandleAlarmPulse", now);
    return doHandleAlarmStart(m);
}

int Api::handleAlarmMix(alarmMessage m)
{
    if (!m_caches) return publish(m, "", m.file_path, "handleAlarmMix");
    m.alarm_type = m_caches->convertToMixAlarmType(m.alarm_type);
    if (!m_caches->checkValid(m.device_id, m.channel_id, m.alarm_type)) {
        svc::log::Debug("handleAlarmMix", m.device_id, m.channel_id, m.alarm_type, "filtered");
        return kCodeHandled;
    }
    return publish(m, "", m.file_path, "handleAlarmMix");
}

// ---- settings ----

void Api::setAlarmEnableConfig(const httplib::Request &r, httplib::Response &w)
{
    setAlarmEnableReq req;
    if (!populate(r, w, "[api] setAlarmEnableConfig", req, DecodeSetEnable)) return;
    Error err = m_store->doUpdateAlarmSwitchToDatabase(req.device_id, req.enable);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] setAlarmEnableConfig", err.c_str());
        return api::writeResponse(w, api::ErrDatabase, emptyObject());
    }
    api::writeResponse(w, api::ErrSuccess, emptyObject());
}

void Api::setStorageConfig(const httplib::Request &r, httplib::Response &w)
{
    setAlarmStorageReq req;
    if (!populate(r, w, "[api] setStorageConfig", req, DecodeSetStorage)) return;
    for (const channelRef &c : req.channels) {
        StorageRow row{c.device_id, c.channel_id, req.enable_pic, req.pic_storage_days, req.enable_record,
                       req.record_storage_days};
        Error err = m_store->doAddOrUpdateStorageToDatabase(row);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[api] setStorageConfig", err.c_str());
            return api::writeResponse(w, api::ErrDatabase, emptyObject());
        }
    }
    api::writeResponse(w, api::ErrSuccess, emptyObject());
}

void Api::queryStorageConfig(const httplib::Request &r, httplib::Response &w)
{
    channelRef req;
    if (!populate(r, w, "[api] queryStorageConfig", req, DecodeChannel)) return;
    StorageRow row;
    Error err = m_store->queryAlarmConfig(req.device_id, req.channel_id, row);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] queryStorageConfig", err.c_str());
        row = StorageRow{};
    }
    ordered_json d = {{"enable_pic", row.pic_enabled},
                      {"pic_storage_days", row.pic_days},
                      {"enable_record", row.record_enabled},
                      {"record_storage_days", row.record_days}};
    api::writeResponse(w, err.failed() ? api::ErrDatabase : api::ErrSuccess, d);
}

void Api::handleAddAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w)
{
    intervalReq req;
    if (!populate(r, w, "[api] handleAddAlarmIntervalConfig", req,
                  [](const std::string &b, intervalReq &o) { return DecodeInterval(b, false, o); }))
        return;
    Error err = m_store->addInterval(req.event_type, req.alarm_interval);
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[api] handleAddAlarmIntervalConfig", err.c_str());
    api::writeResponse(w, err.failed() ? api::ErrDatabase : api::ErrSuccess, emptyObject());
}

void Api::handleDeleteAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w)
{
    intervalReq req;
    if (!populate(r, w, "[api] handleDeleteAlarmIntervalConfig", req,
                  [](const std::string &b, intervalReq &o) { return DecodeInterval(b, true, o); }))
        return;
    Error err = m_store->deleteIntervals(req.ids);
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[api] handleDeleteAlarmIntervalConfig", err.c_str());
    api::writeResponse(w, err.failed() ? api::ErrDatabase : api::ErrSuccess, emptyObject());
}

void Api::HandleQueryAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w)
{
    intervalReq req;
    if (!populate(r, w, "[api] HandleQueryAlarmIntervalConfig", req,
                  [](const std::string &b, intervalReq &o) { return DecodeInterval(b, false, o); }))
        return;
    ordered_json d;
    d["event_source_list"] = nullptr;
    d["total_count"] = 0;
    // A negative page or a product beyond 64 bits would only fail in SQL.
    if (req.page_index < 0 || req.page_size < 0 || (req.page_size > 0 && req.page_index > INT64_MAX / req.page_size))
        return api::writeResponse(w, api::ErrIllegalParameters, d);
    std::vector<IntervalRow> rows;
    Error err = m_store->pageIntervals(req.page_index * req.page_size, req.page_size, rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] HandleQueryAlarmIntervalConfig", err.c_str());
        return api::writeResponse(w, api::ErrDatabase, d);
    }
    ordered_json list = ordered_json::array();
    for (const auto &x : rows)
        list.push_back({{"id", x.id}, {"event_type", x.event_type}, {"alarm_interval", x.alarm_interval}});
    d["event_source_list"] = list;
    int64_t total = 0;
    err = m_store->countIntervals(total);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] HandleQueryAlarmIntervalConfig", err.c_str());
        return api::writeResponse(w, api::ErrDatabase, d);
    }
    d["total_count"] = total;
    api::writeResponse(w, api::ErrSuccess, d);
}

void Api::handleUpdateAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w)
{
    intervalReq req;
    if (!populate(r, w, "[api] handleUpdateAlarmIntervalConfig", req,
                  [](const std::string &b, intervalReq &o) { return DecodeInterval(b, false, o); }))
        return;
    uint64_t affected = 0;
    Error err = m_store->updateInterval(req.id, req.alarm_interval, affected);
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[api] handleUpdateAlarmIntervalConfig", err.c_str());
    api::writeResponse(w, err.failed() ? api::ErrDatabase : api::ErrSuccess, emptyObject());
}

}  // namespace alertdesk::service
