/*
 * Fills the process's one configuration record from YAML and has the key agent open its two
 * encrypted values. LoadConfig parses the file straight into that record, then points the agent at
 * the socket named there, so parsing has to come first. An error on the way may leave the record
 * partly filled. The upload limit and log level stay in it as written and are brought into range
 * by the two helpers at the end.
 */
#include "diskdepot/config/config.h"

#include <cstdio>

#include "config/keld_agent_client.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"

namespace diskdepot::config {

namespace y = svc::config::yaml;
using svc::Error;

ServiceConfig &GetConfig()
{
    // Never deleted, so threads still running at exit keep a valid record.
    static ServiceConfig *c = new ServiceConfig();
    return *c;
}

Error UnmarshalServiceConfig(const std::string &text, ServiceConfig &c)
{
    YAML::Node root;
    Error err = y::ParseMapping(text, root);
    if (err.failed()) return err;
    // Later reads still run after a failed one; the outcome is r.err.
    y::Reader r;
    YAML::Node s, fs, ds;
    y::ReadLogSection(r, root, c.Log);
    y::ReadApiServiceSection(r, root, c.APIService);
    y::ReadRedisSection(r, root, "redis", c.Redis);
    r(y::GetInt(root, "download_token_exipre_seconds", "", c.DownloadTokenExpireSeconds));
    r(y::GetInt(root, "download_token_cache_ms", "", c.DownloadTokenCacheMs));
    r(y::Section(root, "storage", "", s));
    r(y::GetInt(s, "max_upload_size", "storage", c.Storage.MaxUploadSize));
    r(y::Section(s, "file_storage", "storage", fs));
    r(y::GetString(fs, "public_file_path", "storage.file_storage", c.Storage.FileStorage.PublicFilePath));
    r(y::GetString(fs, "restricted_file_path", "storage.file_storage", c.Storage.FileStorage.RestrictedFilePath));
    r(y::Section(s, "device_storage", "storage", ds));
    auto &d = c.Storage.DeviceStorage;
    const std::string dp = "storage.device_storage";
    r(y::GetString(ds, "dir_path", dp, d.DirPath));
    r(y::GetString(ds, "face_template_dir_path", dp, d.FaceTemplateDirPath));
    r(y::GetString(ds, "face_image_dir_path", dp, d.FaceImageDirPath));
    r(y::GetString(ds, "video_dir_path", dp, d.VideoDirPath));
    r(y::GetInt(ds, "face_image_expire_days", dp, d.FaceImageExpireDays));
    r(y::GetInt(ds, "disk_free_space_ratio_threshold", dp, d.DiskFreeSpaceRatioThreshold));
    r(y::GetInt(ds, "disk_free_size_threshold", dp, d.DiskFreeSizeThreshold));
    // s is reused from here on, so reads of the storage section belong above.
    r(y::Section(root, "keld_agent", "", s));
    r(y::GetString(s, "sock", "keld_agent", c.KeldAgent.Sock));
    r(y::Section(root, "jwt", "", s));
    r(y::GetString(s, "secret", "jwt", c.JWT.Secret));
    return r.err;
}

Error LoadConfig(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    ServiceConfig &c = GetConfig();
    err = UnmarshalServiceConfig(text, c);
    if (err.failed()) return err;
    svc::config::KeldAgentClient &agent = svc::config::GetKeldAgentClient();
    agent.SetSocketFileName(c.KeldAgent.Sock);
    std::string redisPassword, secret;
    // Opened into locals first: the record keeps its encrypted texts unless both succeed.
    err = svc::config::DecryptFields(agent, {{"redis.password", &c.Redis.Password, &redisPassword},
                                             {"jwt.secret", &c.JWT.Secret, &secret}});
    if (err.failed()) {
        fprintf(stderr, "LoadConfig keldAgentClient.DecryptApolloProperties failed, %s\n", err.c_str());
        return err;
    }
    c.Redis.Password = redisPassword;
    c.JWTKeyInterface = secret;
    return Error();
}

int64_t UploadLimitBytes(int64_t mib)
{
    // A shift by 20 turns MiB into bytes: 50 gives 52428800. The cap also keeps huge values from
    // overflowing.
    if (mib < 0) return -1;
    if (mib == 0 || mib >= 1000) return int64_t(1000) << 20;
    return mib << 20;
}

// Compared before narrowing, so 4294967296 gives 4 and not 0.
int LogLevel(int64_t level) { return level >= 0 && level <= 4 ? static_cast<int>(level) : 4; }

}  // namespace diskdepot::config
