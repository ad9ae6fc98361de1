// The registry's reply codes and its access-protocol vocabulary.
//
// Every failure a registry operation reports is one of the constant
// ErrorCode entries below (HTTP status 200 each); "no error" is a null
// pointer.  Success is the envelope code 1000 "Success", not an entry.
//
// Threads: constants, built before main; read from every task.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fleetreg {

struct ErrorCode {
    int StatusCode = 200;
    int Code = 0;
    std::string Msg;
    // "http status code: %d, code: %d, msg: %s"
    std::string FmtError() const;
};

// nullptr means success.
using ErrorRef = const ErrorCode *;

extern const ErrorCode ErrDeviceAlreadyExist;        // 1001
extern const ErrorCode ErrDeviceNotExist;            // 1002
extern const ErrorCode ErrAddDeviceFailed;           // 1003
extern const ErrorCode ErrOperateDatabase;           // 1004
extern const ErrorCode ErrRequestParameters;         // 1005
extern const ErrorCode ErrTokenOverdue;              // 1006
extern const ErrorCode ErrOperateFailed;             // 1007
extern const ErrorCode ErrOnlineIPMismatch;          // 1008
extern const ErrorCode ErrDevicePassword;            // 1009
extern const ErrorCode ErrUnknownAccessProtocol;     // 1010
extern const ErrorCode ErrAccessServerUnavailable;   // 1011
extern const ErrorCode ErrOnvifNotifyGbsignal;       // 1012
extern const ErrorCode ErrGBNotifyGbsignal;          // 1013
extern const ErrorCode ErrIPAreaInvalid;             // 1051
extern const ErrorCode ErrOnlinePortMismatch;        // 1101
extern const ErrorCode ErrPlatformNotExist;          // 1151
extern const ErrorCode ErrNotifyFederator;           // 1152
extern const ErrorCode ErrFederatorRespond;          // 1153
extern const ErrorCode ErrPlatformNotInRedis;        // 1154

// Every entry, in code order (for tests and documentation).
const std::vector<const ErrorCode *> &AllErrorCodes();

// Access-protocol codes.
inline constexpr const char *kProtoT28181 = "T28181";
inline constexpr const char *kProtoGrid = "GDW517Grid";
inline constexpr const char *kProtoCascadePlatform = "GBCascadePlatform";
inline constexpr const char *kProtoNvxPro = "QuanLoNvxPro";
inline constexpr const char *kProtoNvxLite = "QuanLoNvxLite";
inline constexpr const char *kProtoAccessCtrl = "AccessCtrl";
inline constexpr const char *kProtoOnvif = "Onvif";
// One slot, two spellings: callers may send either, the registry stores
// the first.
inline constexpr const char *kProtoLumavue = "LumavueV2";
inline constexpr const char *kProtoLumavueAlias = "OrliskV2";

struct AccessProtocolEntry {
    std::string Code;
    std::string KeyPattern;  // one "%s": the code in capitals
    bool Migratable = false;
};
const std::vector<AccessProtocolEntry> &AccessProtocols();

// The stored spelling of a caller's access protocol ("OrliskV2" becomes
// "LumavueV2"; everything else unchanged).
std::string CanonicalAccessProtocol(const std::string &proto);

// The foreign-device codes the batch delete hands to the foreign-device
// operations (both spellings of the Lumavue slot included).
bool IsThirdDeviceProtocol(const std::string &proto);

bool IsMigratableAccessProtocol(const std::string &proto);

}  // namespace fleetreg
