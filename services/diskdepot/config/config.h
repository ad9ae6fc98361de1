// diskdepot's configuration record and its YAML file.
//
// One record per process (GetConfig), filled once at start by LoadConfig
// and only read afterwards: the "-c" file, then the two encrypted fields
// (`redis.password`, `jwt.secret`) opened by the key agent.  There is no
// configuration centre and no reload.
//
// Threads: written on the main thread during start-up, read by every
// request's task afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace diskdepot::config {

inline constexpr const char *kVersion = "1.0.0.20240531";

struct ServiceConfig {
    struct {
        int64_t Level = 0;
        std::string Path;
    } Log;
    struct {
        std::string ListeningIP;
        int64_t ListeningPort = 0;
        std::string CertPath, KeyPath, KeyPassword;  // read by the shared reader; not used
    } APIService;
    struct {
        std::string Password, Host;
        int64_t Port = 0;
    } Redis;
    int64_t DownloadTokenExpireSeconds = 0;  // "download_token_exipre_seconds"
    // "download_token_cache_ms": how long a token Redis granted may be used
    // again without a lookup (never past its expiry); 0 or absent: every
    // use is looked up.
    int64_t DownloadTokenCacheMs = 0;
    struct {
        int64_t MaxUploadSize = 0;  // MiB, see UploadLimitBytes
        struct {
            std::string PublicFilePath, RestrictedFilePath;
        } FileStorage;
        struct {
            std::string DirPath, FaceTemplateDirPath, FaceImageDirPath, VideoDirPath;
            int64_t FaceImageExpireDays = 0, DiskFreeSpaceRatioThreshold = 0, DiskFreeSizeThreshold = 0;
        } DeviceStorage;
    } Storage;
    struct {
        std::string Sock;
    } KeldAgent;
    struct {
        std::string Secret;
    } JWT;
    std::string JWTKeyInterface;  // the clear `jwt.secret`; not read from the file
};

ServiceConfig &GetConfig();

// The file's text into `cfg` (no key agent): a malformed file or a value of
// the wrong type is an error; missing keys stay empty.
svc::Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &cfg);

// Reads `path` into the process's record and has the key agent open
// `redis.password` and `jwt.secret` (both sent, empty or not).
svc::Error LoadConfig(const std::string &path);

// The upload limit in bytes: 1-999 MiB as given, 0 and 1000 or more 1000 MiB,
// a negative value -1 (no upload passes).
int64_t UploadLimitBytes(int64_t max_upload_size_mib);

// The logger's level: 0-4 as given, anything else 4 (FATAL).
int LogLevel(int64_t level);

}  // namespace diskdepot::config
