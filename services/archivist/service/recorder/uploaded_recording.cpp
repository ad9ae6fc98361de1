#include "service/recorder/uploaded_recording.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "service/recorder/recording_times.h"
#include "storage/ql/iam_client.h"
#include "storage/storage.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace archivist::recorder {

using svc::database::SqlArg;

namespace {

Error parseCommon(const std::string &key, const std::string &token, nlohmann::json &claims)
{
    if (token.empty()) return svc::Error::New("invalid result from jwt");
    Error err = svc::utils::JwtParseHMAC(token, key, claims);
    if (err.failed()) return err;
    if (!claims.is_object()) return svc::Error::New("invalid token type");
    auto it = claims.find("expire_time");
    if (it == claims.end()) return svc::Error::New("invalid token: no expire_time");
    if (!it->is_string()) return svc::Error::New("invalid token: invalid expire_time type");
    svc::utils::TimePoint exp;
    if (!svc::utils::ParseRFC3339(it->get<std::string>(), exp)) return svc::Error::New("invalid token: invalid expire_time");
    if (exp < std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()))
        return svc::Error::New("invalid token: expired");
    return Error();
}

Error textClaim(const nlohmann::json &claims, const char *name, std::string &out)
{
    auto it = claims.find(name);
    if (it == claims.end()) return svc::Errorf("invalid token: no %s", name);
    if (!it->is_string()) return svc::Errorf("invalid token: invalid %s type", name);
    out = it->get<std::string>();
    return Error();
}

// Splits "dir/name" at the last "/".
bool splitPath(const std::string &path, std::string &dir, std::string &name)
{
    size_t p = path.rfind('/');
    if (p == std::string::npos) return false;
    dir = path.substr(0, p);
    name = path.substr(p + 1);
    return true;
}

bool plainComponents(const std::string &rest)
{
    size_t start = 0;
    while (true) {
        size_t p = rest.find('/', start);
        std::string part = rest.substr(start, p == std::string::npos ? std::string::npos : p - start);
        if (!storage::IsSafePathPart(part)) return false;
        if (p == std::string::npos) return true;
        start = p + 1;
    }
}

}  // namespace

Error GetTemporaryAKAndSK(const std::string &provider, const std::string &bucket, storage::ql::iamClientWrapper *iam,
                          const std::string &deviceID, storage::ql::TemporaryAKSK &out, int64_t &expireTime)
{
    expireTime = 0;
    if (provider != storage::kProviderQuanlo || !iam) return svc::Errorf("not support %s", provider.c_str());
    Error err = iam->GetTemporaryAKAndSK(bucket, deviceID, out);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[recorder]GetTemporaryAKAndSK", deviceID.c_str(), err.c_str());
        return err;
    }
    expireTime = iam->GetAKSKExpireTime();
    return Error();
}

Error ParseReportRecordingStartToken(const std::string &key, const std::string &token, StartTokenClaims &out)
{
    nlohmann::json claims;
    Error err = parseCommon(key, token, claims);
    if (err.failed()) return err;
    auto it = claims.find("storage_days");
    if (it == claims.end()) return svc::Error::New("invalid token: no storage_days");
    if (!it->is_number()) return svc::Error::New("invalid token: invalid storage_days type");
    double days = it->get<double>();
    if (days > 1e9) days = 1e9;
    if (days < -1e9) days = -1e9;
    out.storageDays = (int64_t)days;
    auto fp = claims.find("file_path");
    out.filePath = (fp != claims.end() && fp->is_string()) ? fp->get<std::string>() : "";
    return Error();
}

Error ParseReportRecordingEndToken(const std::string &key, const std::string &token, std::string &id,
                                   std::string &deviceID, std::string &channelID)
{
    nlohmann::json claims;
    Error err = parseCommon(key, token, claims);
    if (err.ok()) err = textClaim(claims, "id", id);
    if (err.ok()) err = textClaim(claims, "device_id", deviceID);
    if (err.ok()) err = textClaim(claims, "channel_id", channelID);
    return err;
}

Error CreateReportRecordingEndToken(const std::string &key, const std::string &id, const std::string &deviceID,
                                    const std::string &channelID, std::string &token)
{
    if (key.empty()) return svc::Error::New("no cloud-storage key");
    nlohmann::json claims{{"id", id},
                          {"device_id", deviceID},
                          {"channel_id", channelID},
                          {"expire_time", svc::utils::FormatRFC3339Local(time(nullptr) + 3600)}};
    return svc::utils::JwtCreateToken(key, claims, token);
}

Error CheckReportStartBinding(const StartTokenClaims &claims, const ReportRecordingStartParams &p)
{
    if (!storage::IsSafePathPart(p.DeviceID)) return svc::Error::New("invalid device_id");
    const std::string prefix = "recording/" + p.DeviceID;
    if (claims.filePath != prefix) return svc::Error::New("token made for another device");
    for (const std::string *path : {&p.ZuqFilePath, &p.QdfFilePath}) {
        if (path->compare(0, prefix.size() + 1, prefix + "/") != 0 || !plainComponents(path->substr(prefix.size() + 1)))
            return svc::Errorf("path %s outside %s", path->c_str(), prefix.c_str());
    }
    return Error();
}

Error AddReportRecordingStartToDatabase(svc::database::MysqlDB &db, const std::string &lanAddr,
                                        const ReportRecordingStartParams &p, std::string &id)
{
    const std::string label = p.DeviceID + "-" + p.ChannelID;
    const char *tag = "[recorder]AddReportRecordingStartToDatabase";
    std::string zuqDir, zuqName, qdfDir, qdfName;
    Error err;
    if (!splitPath(p.ZuqFilePath, zuqDir, zuqName)) err = svc::Error::New("invalid zuq_file_path " + p.ZuqFilePath);
    else if (!splitPath(p.QdfFilePath, qdfDir, qdfName)) err = svc::Error::New("invalid qdf_file_path " + p.QdfFilePath);
    std::string expire = "2099-12-31 00:00:00";
    if (err.ok() && p.StorageDays > 0) {
        if (p.StorageDays >= 106752) err = svc::Errorf("storage days %lld too large", (long long)p.StorageDays);
        else expire = FormatDateTimeText(UnixToLocal(time(nullptr) + (time_t)p.StorageDays * 86400));
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
        return err;
    }
    // A device's row has no end until the end report; the zero time of
    // the packager's running rows stands for it.
    const std::string q =
        "insert into archivist_recording (device_id,channel_id,stream_type,record_type,vosq_provider,vosq_endpoint,"
        "bucket_name,file_path,zuq_file_name,qdf_file_name,start_time,end_time,expire_time,archivist_ip,encrypt_enable,"
        "encrypt_iframe_len,encrypt_aframe_len,encrypt_pframe_len) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    svc::log::Debugf("%s %s", tag, q.c_str());
    svc::database::SqlResult res;
    err = db.Exec(q,
                  {SqlArg(p.DeviceID), SqlArg(p.ChannelID), SqlArg(std::to_string(p.StreamType)), SqlArg(p.RecordType),
                   SqlArg(p.VosqProvider), SqlArg(p.VosqEndpoint), SqlArg(p.BucketName), SqlArg(zuqDir), SqlArg(zuqName),
                   SqlArg(qdfName), SqlArg(p.StartTime), SqlArg("1900-01-01 00:00:00"), SqlArg(expire), SqlArg(lanAddr),
                   SqlArg(p.EncryptEnable), SqlArg(p.IFrameLen), SqlArg(p.AFrameLen), SqlArg(p.PFrameLen)},
                  &res);
    if (err.ok() && res.LastInsertId == 0) err = svc::Error::New("no insert id");
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
        return err;
    }
    id = std::to_string(res.LastInsertId);
    svc::log::Infof("%s success, %s, %s", tag, label.c_str(), p.ZuqFilePath.c_str());
    return Error();
}

Error AddReportRecordingEndToDatabase(svc::database::MysqlDB &db, const ReportRecordingEndParams &p)
{
    const std::string label = p.DeviceID + "-" + p.ChannelID;
    const char *tag = "[recorder]AddReportRecordingEndToDatabase";
    const std::string q = "update archivist_recording set end_time = ?,file_size = ?,qdf_file_size = ?,"
                          "device_report_end = 1 where id = ?";
    svc::log::Debugf("%s %s", tag, q.c_str());
    Error err = db.Exec(q, {SqlArg(p.EndTime), SqlArg(p.ZuqFileSize), SqlArg(p.QdfFileSize), SqlArg(p.ID)});
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, label.c_str(), err.c_str());
        return err;
    }
    svc::log::Infof("%s success, %s, %s", tag, label.c_str(), p.EndTime.c_str());
    return Error();
}

Error GetUploadURL(storage::Client *storage, const std::string &deviceID, int64_t channelID, const std::string &recordType,
                   std::string &filePath, std::string &url)
{
    url.clear();
    if (!storage) return svc::Error::New("no storage client");
    std::string dir;
    Error err = storage->CalcRecordingDir(deviceID, std::to_string(channelID), recordType, dir);
    if (err.ok() && dir.empty()) err = svc::Error::New("empty recording directory");
    if (err.failed()) return err;
    filePath = dir + "/" + FormatCompactTime(UnixToLocal(time(nullptr))) + ".zuq";
    return Error();
}

}  // namespace archivist::recorder
