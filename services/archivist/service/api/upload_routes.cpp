// Routes of recordings that devices upload themselves: credentials, start
// and end reports, upload paths.
#include "log/log.h"
#include "service/api/api_internal.h"
#include "service/recorder/uploaded_recording.h"
#include "storage/ql/iam_client.h"
#include "storage/s3/object_store.h"
#include "storage/storage.h"
#include "utils/crypto.h"
#include "utils/encoding.h"

namespace archivist::api {

using svc::api::JsonFields;
using svc::api::writeResponse;
using svc::api::ErrSuccess;
using svc::api::ErrIllegalParameters;
using svc::api::ErrDatabase;
using svc::api::ErrServerInternal;
using svc::api::ErrTokenOverdue;

namespace {


Error randomHex(size_t bytes, size_t chars, std::string &out)
{
    std::string raw;
    Error err = svc::utils::GenRandStringBytes(bytes, raw);
    if (err.failed()) return err;
    out = svc::utils::HexEncode(raw).substr(0, chars);
    return Error();
}

std::string cloudStorageKey(const svc::config::ServiceConfig &cfg) { return cfg.JWTKeyPaasCloudstorage.Snapshot().Key; }

}  // namespace

Error RecordingApiImpl::createRecordingEncrypt(std::string &iv, std::string &key, std::string &encryptedKey)
{
    std::string iv2;
    Error err = randomHex(16, 16, iv);
    if (err.ok()) err = randomHex(32, 32, key);
    if (err.ok()) err = randomHex(16, 16, iv2);
    if (err.failed()) return err;
    std::string latest, masterKey;
    bool found = false;
    {
        const auto &t = m_config.MasterKeyLookupTable;
        std::shared_lock<std::shared_mutex> g(t.lock);
        latest = t.lastestKeyId;
        if (t.keyTable) {
            auto it = t.keyTable->find(latest);
            if (it != t.keyTable->end()) {
                masterKey = it->second;
                found = true;
            }
        }
    }
    if (!found) return svc::Errorf("invalid latest master key %s", latest.c_str());
    std::string cipher;
    err = svc::utils::AESEncrypt(key, masterKey, iv2, cipher);
    if (err.failed()) return err;
    encryptedKey = latest + "." + iv2 + "." + svc::utils::Base64URLPaddedEncode(cipher);
    return Error();
}

void RecordingApiImpl::handleGetTemporaryAKAndSK(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleGetTemporaryAKAndSK";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID;
    bool needAKSK = false, needEncrypt = false;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Bool("need_aksk", needAKSK);
    f.Bool("need_encrypt", needEncrypt);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    // The device id becomes the object prefix the credentials allow.
    if (deviceID.empty() || !storage::IsSafePathPart(deviceID)) return writeResponse(w, ErrIllegalParameters);
    nlohmann::ordered_json d{{"ak", ""},           {"sk", ""},           {"security_token", ""},
                             {"endpoint", ""},     {"bucket_name", ""},  {"file_path", "recording/" + deviceID},
                             {"vosq_provider", ""}, {"expire_time", 0}};
    if (needAKSK) {
        storage::ql::TemporaryAKSK t;
        int64_t expire = 0;
        Error err = recorder::GetTemporaryAKAndSK(m_s.vosqProvider, m_s.vosqBucket, m_control.IAM(), deviceID, t, expire);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[api] handleGetTemporaryAKAndSK", deviceID.c_str(), err.c_str());
            return writeResponse(w, ErrServerInternal);
        }
        d["ak"] = t.accessKey;
        d["sk"] = t.secretKey;
        d["security_token"] = t.securityToken;
        if (!t.filePath.empty()) d["file_path"] = t.filePath;
        d["expire_time"] = expire;
        d["endpoint"] = m_s.vosqEndpoint;
        d["bucket_name"] = m_s.vosqBucket;
        d["vosq_provider"] = m_s.vosqProvider;
    }
    nlohmann::ordered_json enc{{"iv", ""}, {"key", ""}, {"encrypted_key", ""},
                               {"metadata_key_name_encrypted_key", ""}, {"metadata_key_name_iv", ""}};
    if (needEncrypt) {
        std::string iv, key, encrypted;
        Error err = createRecordingEncrypt(iv, key, encrypted);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[api] handleGetTemporaryAKAndSK", deviceID.c_str(), err.c_str());
            return writeResponse(w, ErrServerInternal);
        }
        enc = {{"iv", iv}, {"key", key}, {"encrypted_key", encrypted},
               {"metadata_key_name_encrypted_key", storage::s3::MetadataHeader(storage::s3::kMetaEncryptedWorkingKey)},
               {"metadata_key_name_iv", storage::s3::MetadataHeader(storage::s3::kMetaIV)}};
    }
    d["encrypt"] = enc;
    writeResponse(w, ErrSuccess, d);
}

void RecordingApiImpl::handleReportStart(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleReportStart";
    const char *logTag = "[api] handleReportStart";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, false, body, tag)) return;
    recorder::ReportRecordingStartParams p;
    int64_t channel = 0;
    std::string recordType;
    JsonFields f{body};
    f.Str("device_id", p.DeviceID);
    f.Int("channel_id", channel);
    f.Str("record_type", recordType);
    f.Int("stream_id", p.StreamType);
    f.Str("start_time", p.StartTime);
    f.Str("vosq_provider", p.VosqProvider);
    f.Str("vosq_endpoint", p.VosqEndpoint);
    f.Str("vosq_bucket_name", p.BucketName);
    f.Str("zuq_file_path", p.ZuqFilePath);
    f.Str("qdf_file_path", p.QdfFilePath);
    f.Str("token", p.Token);
    f.Int("encrypt_enable", p.EncryptEnable);
    f.Int("iframe_len", p.IFrameLen);
    f.Int("aframe_len", p.AFrameLen);
    f.Int("pframe_len", p.PFrameLen);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string label = ChannelLabel(p.DeviceID, channel);
    if (p.DeviceID.empty() || !storage::IsSafePathPart(p.DeviceID)) return writeResponse(w, ErrIllegalParameters);
    svc::log::Debugf("%s %s StartTime %s", logTag, label.c_str(), p.StartTime.c_str());
    p.ChannelID = std::to_string(channel);
    p.RecordType = "alarm";
    recorder::StartTokenClaims claims;
    Error err = recorder::ParseReportRecordingStartToken(cloudStorageKey(m_config), p.Token, claims);
    if (err.ok()) err = recorder::CheckReportStartBinding(claims, p);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), err.c_str());
        return writeResponse(w, ErrTokenOverdue);
    }
    p.StorageDays = claims.storageDays;
    std::string id;
    err = recorder::AddReportRecordingStartToDatabase(*m_db, m_s.lanAddr, p, id);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    std::string endToken;
    err = recorder::CreateReportRecordingEndToken(cloudStorageKey(m_config), id, p.DeviceID, p.ChannelID, endToken);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), err.c_str());
        return writeResponse(w, ErrServerInternal);
    }
    m_control.StartChecking(p.DeviceID, p.ChannelID, id);
    writeResponse(w, ErrSuccess, {{"id", id}, {"token", endToken}});
}

void RecordingApiImpl::handleReportEnd(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleReportEnd";
    const char *logTag = "[api] handleReportEnd";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, false, body, tag)) return;
    recorder::ReportRecordingEndParams p;
    int64_t channel = 0;
    std::string token;
    JsonFields f{body};
    f.Str("id", p.ID);
    f.Str("device_id", p.DeviceID);
    f.Int("channel_id", channel);
    f.Str("start_time", p.StartTime);
    f.Str("end_time", p.EndTime);
    f.Int("zuq_file_size", p.ZuqFileSize);
    f.Int("qdf_file_size", p.QdfFileSize);
    f.Str("token", token);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string label = ChannelLabel(p.DeviceID, channel);
    if (p.DeviceID.empty()) return writeResponse(w, ErrIllegalParameters);
    svc::log::Debugf("%s %s StartTime %s EndTime %s", logTag, label.c_str(), p.StartTime.c_str(), p.EndTime.c_str());
    p.ChannelID = std::to_string(channel);
    std::string id, device, ch;
    Error err = recorder::ParseReportRecordingEndToken(cloudStorageKey(m_config), token, id, device, ch);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), err.c_str());
        return writeResponse(w, ErrTokenOverdue);
    }
    if (id != p.ID || device != p.DeviceID || ch != p.ChannelID) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), "invalid token");
        return writeResponse(w, ErrTokenOverdue);
    }
    err = recorder::AddReportRecordingEndToDatabase(*m_db, p);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag, label.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    m_control.StopChecking(p.DeviceID, p.ChannelID, p.ID);
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

void RecordingApiImpl::handleGetUploadURL(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleGetUploadURL";
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string deviceID, recordType;
    int64_t channel = 0;
    JsonFields f{body};
    f.Str("device_id", deviceID);
    f.Int("channel_id", channel);
    f.Str("record_type", recordType);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    // All three name folders of the recording tree or an object key.
    if (deviceID.empty() || recordType.empty() || !storage::IsSafePathPart(deviceID) ||
        !storage::IsSafePathPart(recordType) || channel < 0)
        return writeResponse(w, ErrIllegalParameters);
    std::string path, url;
    Error err = recorder::GetUploadURL(m_control.StorageClient(), deviceID, channel, recordType, path, url);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleGetUploadURL", ChannelLabel(deviceID, channel).c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    writeResponse(w, ErrSuccess, {{"url", url}, {"file_path", path}});
}

}  // namespace archivist::api
