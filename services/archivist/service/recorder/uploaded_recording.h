// Recordings that devices upload themselves: their upload credentials, the
// report tokens, the rows written at the start and end reports, and the
// object path of a new upload.
//
// Report tokens are HMAC JWTs under the cloud-storage key.  The start token
// (issued by the alarm service with the alarm) names the device's object
// prefix in "file_path" ("recording/" + device id); a start report is taken
// only for that device and only for files below that prefix.  The end token
// (issued here, valid one hour) names the row id, the device and the
// channel, and an end report must match all three.
//
// Threads: plain functions; the pool, the IAM client and the storage client
// are shared and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::storage {
class Client;
namespace ql {
class iamClientWrapper;
struct TemporaryAKSK;
}  // namespace ql
}  // namespace archivist::storage

namespace archivist::recorder {

using svc::Error;

struct ReportRecordingStartParams {
    std::string DeviceID;
    std::string ChannelID;  // decimal
    std::string RecordType = "alarm";
    int64_t StreamType = 0;
    std::string StartTime;
    std::string VosqProvider;
    std::string VosqEndpoint;
    std::string BucketName;
    std::string ZuqFilePath;
    std::string QdfFilePath;
    std::string Token;
    int64_t EncryptEnable = 0;
    int64_t IFrameLen = 0;
    int64_t AFrameLen = 0;
    int64_t PFrameLen = 0;
    int64_t StorageDays = 0;
};

struct ReportRecordingEndParams {
    std::string ID;
    std::string DeviceID;
    std::string ChannelID;
    std::string StartTime;
    std::string EndTime;
    int64_t ZuqFileSize = 0;
    int64_t QdfFileSize = 0;
};

struct StartTokenClaims {
    int64_t storageDays = 0;
    std::string filePath;  // "" when the token has none
};

// Only with provider "quanlo": "not support %s" otherwise.
Error GetTemporaryAKAndSK(const std::string &provider, const std::string &bucket,
                          storage::ql::iamClientWrapper *iam, const std::string &deviceID,
                          storage::ql::TemporaryAKSK &out, int64_t &expireTime);

Error ParseReportRecordingStartToken(const std::string &key, const std::string &token, StartTokenClaims &out);
Error ParseReportRecordingEndToken(const std::string &key, const std::string &token, std::string &id,
                                   std::string &deviceID, std::string &channelID);
Error CreateReportRecordingEndToken(const std::string &key, const std::string &id, const std::string &deviceID,
                                    const std::string &channelID, std::string &token);

// The start report may be stored: the device is the one the token's prefix
// names and both files lie below that prefix, each path component a plain
// name.  The error says what does not match.
Error CheckReportStartBinding(const StartTokenClaims &claims, const ReportRecordingStartParams &p);

Error AddReportRecordingStartToDatabase(svc::database::MysqlDB &db, const std::string &lanAddr,
                                        const ReportRecordingStartParams &p, std::string &id);
Error AddReportRecordingEndToDatabase(svc::database::MysqlDB &db, const ReportRecordingEndParams &p);

// directory + "/" + local time YYYYMMDDhhmmss + ".zuq"; the directory comes
// from the storage backend (a failure there is returned).
Error GetUploadURL(storage::Client *storage, const std::string &deviceID, int64_t channelID,
                   const std::string &recordType, std::string &filePath, std::string &url);

}  // namespace archivist::recorder
