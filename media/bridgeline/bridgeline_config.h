// bridgeline's configuration: the YAML file named by "-c" and, in "apollo"
// mode, the configuration centre's namespaces (token secrets, the platform
// entry address, the Redis of the deployment).
//
// The file decides the mode ("configuration_center"): "local" takes every
// setting from the file, secrets included; "apollo" (the default) takes the
// secrets and addresses from the centre; any other value neither.  Secret
// fields are never used as written: they are opened through the key agent
// (bridgeline_centre.h) before they are stored, and never logged.
//
// All values live in one immutable snapshot.  A namespace that arrives at
// run time builds a new snapshot and swaps it in whole; every getter copies
// out of the snapshot in effect, so no reader ever holds a reference into
// fields that another thread rewrites, and no reader sees half an update.
//
// The object is also the framework's configuration of bridgeline's media
// server (a TolmConfig variant, as the other media servers' are): every
// snapshot published here is mapped onto the framework's sections (log,
// inner HTTP API, the first Tolm listener as module "tolm", key agent,
// token Redis, cluster agent, configuration centre), the node's values and
// the opened secrets, so the framework classes the server builds read
// bridgeline's settings through their own getters.  bridgeline keeps no
// play-mode time-outs for the framework (its `media_stream` values are
// stored, read by nothing): those getters answer their defaults.
//
// Threads: one object per server, built by the program shell (or a test)
// and handed to what it builds (the media side, the shell services, the
// inner API, the cluster reporter, the media server); it outlives them.
// LoadConfig and LoadConfigFromApollo run on the main thread before other
// threads exist;
// ReloadConfig on the main thread; callbackOnLoadNamespaces on the main
// thread during start and on the centre client's thread afterwards; the
// getters on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_center.h"
#include "config/tolm_config.h"

namespace Brakmont {

class CentreClient;

struct SystemCfg {
    std::string daemon;
};

struct OvqDuvCfg {
    int node_type = 0;
    std::string region;
    int addr_type = 0;  // no key fills it; reported as "addr_type"
    int jwt_timeout = 0;
    std::string service_name;
    std::string idc_id;
    std::string op;  // "operator"
};

struct ThreadNumCfg {
    int sender_num = 1;
    int receiver_num = 1;
    int asyntask_num = 1;
    // The RTSP client library's worker threads (the cameras' connections);
    // 0: the library's own count.  One per stream worker keeps the two
    // sides of the frames' hand-off in step when both run on the same few
    // cores.
    int rtsp_worker_num = 0;
};

struct LogCfg {
    std::string path;
    std::string level;
    std::string filename;
    int64_t max_size = 0;  // bytes (the file gives MiB)
    int remain_num = 0;
};

struct AgentApiServerCfg {
    std::string address;
    uint16_t port = 0;
};

struct ServerAddrCfg {
    std::string listen_addr;
    std::string wan_addr;
    std::string lan_addr;
    uint16_t port = 0;
};

struct MediaStreamCfg {
    int wait_device_connect_timeout = 0;
    int stream_reserved_timeout = 0;
    int wait_data_timeout = 0;
};

struct InnerHttpServerCfg {
    std::string addr;
    uint16_t port = 0;
    std::string cert_path;
    std::string key_path;
    std::string key_passwd;  // clear, opened through the key agent
};

struct UnixCfg {
    std::string addr;
};

struct JwtCfg {
    std::string cur_passwd;  // clear
    std::string old_passwd;  // clear
};

struct PaasAddrCfg {
    std::string address;  // without scheme
    std::string host;
    int port = 0;
};

struct IdcCfg {
    std::string idc_agent_ip;
    uint16_t idc_agent_port = 0;
};

struct ApolloCfg {
    std::string appid;
    std::string cluster;
    std::vector<std::string> namespaces;
    std::string cache_dir;
    std::string meta_addr;
};

struct RedisCfg {
    std::string address;
    uint16_t port = 6379;
    std::string password;  // clear
};

struct OvqParamCfg {
    int oem_id = 0;
    std::string ak;  // clear, opened through the key agent
    std::string sk;  // clear, opened through the key agent
    std::string host;
    int port = 0;
};

struct EhomeSdkCfg {
    uint16_t listen_start = 0;
    uint16_t listen_end = 0;
    int sdk_logLevel = 0;
    int log_autoDel = 0;
};

struct NvxProSdkCfg {
    uint16_t listen_start = 0;
    uint16_t listen_end = 0;
};

// A new current interface secret signs outgoing tokens only after it has
// been known this long, so that every receiver has it by then.
constexpr int64_t BRIDGELINE_INTERFACE_SECRET_DELAY_S = 600;

// Log ids of the configuration's helpers.
constexpr int BRIDGELINE_CENTRE_LOG_ID = 55;
constexpr int BRIDGELINE_KEY_AGENT_LOG_ID = 90;

class OvqConfig : public TolmConfig {
public:
    // Every value the service reads.
    struct Values {
        bool enable_url_short_token = false;
        std::string configuration_center = "apollo";
        std::string pending_interface_secret;
        int64_t pending_since = 0;
        SystemCfg system;
        OvqDuvCfg duv;
        ThreadNumCfg threads;
        LogCfg log;
        AgentApiServerCfg agent;
        std::vector<ServerAddrCfg> tolm_servers;
        MediaStreamCfg media_stream;
        InnerHttpServerCfg http;
        UnixCfg unix_cfg;
        JwtCfg jwt_stream;
        JwtCfg jwt_interface;
        PaasAddrCfg paas;
        IdcCfg idc;
        ApolloCfg apollo;
        RedisCfg redis;
        OvqParamCfg ovq_param;
        EhomeSdkCfg ehome;
        NvxProSdkCfg nvxpro;
    };

    OvqConfig();
    ~OvqConfig() override;
    OvqConfig(const OvqConfig &) = delete;
    OvqConfig &operator=(const OvqConfig &) = delete;

    // Reads the file: 0, or -1 with the reason printed on standard output
    // (unreadable file, bad YAML, a value of the wrong type or out of
    // range, a secret the key agent cannot open).
    int LoadConfig(const std::string &path);
    // In apollo mode with an app id: starts the centre client, whose first
    // load of the namespaces reaches callbackOnLoadNamespaces before this
    // returns.  0 (also when there is nothing to start), else non-zero.
    int LoadConfigFromApollo();
    // Re-reads "log"/"level" of the file: 0 and `level` set when the key is
    // present (left as it was otherwise); -1 when the file cannot be read or
    // parsed, nothing changed.
    int ReloadConfig(std::string &level);
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override;
    // Stops the centre client's thread (before the process ends).
    void StopCentre();

    // The framework's loading entries lead to bridgeline's own: the file
    // with bridgeline's layout, the centre through bridgeline's client.
    int load_config(const std::string &path) override { return LoadConfig(path); }
    int load_config_from_apollo() override { return LoadConfigFromApollo(); }
    std::string get_config_file() const override { return GetConfigPath(); }
    // bridgeline's centre client speaks plain HTTP.
    std::string centre_scheme() const override { return "http"; }

    // The current interface secret for signing: a pending one that has
    // waited BRIDGELINE_INTERFACE_SECRET_DELAY_S is promoted first.
    std::string GetJwtInterfaceCurEncryptPasswd();
    // Every interface secret a caller's token may be signed with: current,
    // pending (a caller may switch before this instance does) and old, the
    // empty ones left out.
    std::vector<std::string> GetJwtInterfaceVerifySecrets() const;

    // Copies out of the snapshot in effect.  (The framework's getters of
    // the same names, IsEnableUrlShortToken for one, answer the same.)
    std::shared_ptr<const Values> Snapshot() const;
    SystemCfg GetSystemCfg() const { return Snapshot()->system; }
    OvqDuvCfg GetOvqDuvCfg() const { return Snapshot()->duv; }
    OvqParamCfg GetOvqParamCfg() const { return Snapshot()->ovq_param; }
    ThreadNumCfg GetThreadNumCfg() const { return Snapshot()->threads; }
    LogCfg GetLogCfg() const { return Snapshot()->log; }
    AgentApiServerCfg GetAgentApiServerCfg() const { return Snapshot()->agent; }
    std::vector<ServerAddrCfg> GetTolmServerCfg() const { return Snapshot()->tolm_servers; }
    MediaStreamCfg GetMediaStreamCfg() const { return Snapshot()->media_stream; }
    InnerHttpServerCfg GetInnerHttpServerCfg() const { return Snapshot()->http; }
    UnixCfg GetUnixCfg() const { return Snapshot()->unix_cfg; }
    JwtCfg GetJwtStreamCfg() const { return Snapshot()->jwt_stream; }
    JwtCfg GetJwtInterfaceCfg() const { return Snapshot()->jwt_interface; }
    PaasAddrCfg GetPaasAddrCfg() const { return Snapshot()->paas; }
    IdcCfg GetIdcCfg() const { return Snapshot()->idc; }
    ApolloCfg GetApolloCfg() const { return Snapshot()->apollo; }
    RedisCfg GetRedisCfg() const { return Snapshot()->redis; }
    std::string GetConfigurationInfo() const { return Snapshot()->configuration_center; }
    bool IsEnableUrlShortToken() const { return Snapshot()->enable_url_short_token; }
    EhomeSdkCfg GetEhomeSdkCfg() const { return Snapshot()->ehome; }
    NvxProSdkCfg GetNvxProSdkCfg() const { return Snapshot()->nvxpro; }
    std::string GetConfigPath() const;

    // The centre client (null: the adapter's) and the clock of the secret
    // rotation (null: wall-clock Unix seconds), for tests.  Before use.
    void SetCentreClient(std::unique_ptr<CentreClient> client);
    void SetClock(int64_t (*now_seconds)());

    // "scheme://host:port" or "host:port" or "host" into `paas`: the scheme
    // is dropped; with a ":" the host and the port (leading digits, none
    // gives 0) are set, and set_address says whether the address field takes
    // the text too.
    static void ParseEntryAddress(const std::string &text, PaasAddrCfg &paas, bool set_address_with_port);

private:
    int ProcessJwtStream(const ApolloNamespace &ns, Values &v);
    int ProcessJwtInterface(const ApolloNamespace &ns, Values &v);
    int ProcessElbInside(const ApolloNamespace &ns, Values &v);
    int ProcessRedis(const ApolloNamespace &ns, Values &v, const char *prefix);
    // Makes `v` the snapshot in effect, and its mapping the framework's.
    void Publish(std::shared_ptr<const Values> v);
    void PublishFramework(const Values &v);
    int64_t Now() const;

    mutable std::mutex m_lock;  // guards m_values and m_path
    std::shared_ptr<const Values> m_values;
    // Serialises the framework's publications in the order of ours.
    std::mutex m_framework_lock;
    std::string m_path;
    // Serialises the namespace handlers (start thread, centre thread).
    std::mutex m_update_lock;
    std::unique_ptr<CentreClient> m_centre;
    int64_t (*m_now)() = nullptr;
};

}  // namespace Brakmont
