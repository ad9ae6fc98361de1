// extgate's configuration: the YAML file named with "-c", its secret fields
// opened through the key agent, the configuration-centre overlay and the
// live log level.
//
// The file decides the mode (`configuration_center`): "local" takes every
// setting from the file; any other value (a null value is "apollo") takes
// the broker, Redis, token-secret and registry settings from the
// configuration centre's namespaces (loadApolloConfig), whose secret values
// are opened through the key agent as well.  Secrets are never used as
// written and never logged; the clear texts live only in this object.
//
// Reading rule of the file: a key is read only when its section is present
// and the key is present in it; an absent key keeps its field (empty, zero
// or false).  Values convert strictly: a text needs a scalar (null fails);
// an integer is read with automatic base (decimal, "0x" hexadecimal, a
// leading "0" octal) with nothing but blanks after it and must fit its
// field; a boolean takes YAML's words (true/yes/on/y and their opposites, in
// lower case, upper case or capitalised).  Any failure fails the whole load.
//
// Threads: one object per program, built by main (or a test) and handed to
// what it builds (the services, the API, the drivers' options, the
// registrations); it outlives them.  loadLocalConfig runs on the main
// thread before the service
// threads start; afterwards the getters run on every thread and return
// copies taken under the object's lock, so the centre client's thread and
// the "hotlog" thread may replace values at any time without a reader ever
// seeing half an update.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_center.h"  // ApolloProperty

namespace extgate {

struct GBSIGNALConfig {
    std::string fleetreg_host;  // the device registry
    uint32_t fleetreg_port = 0;
    std::string listening_ip;  // the HTTP API
    int listening_port = 0;
    int health_report_interval = 0;
};

struct ApiServiceCfg {
    std::string listening_ip;
    int listening_port = 0;
    std::string cert_path;
    std::string key_path;
    std::string key_passwd;  // clear
    // HTTPS is served (and spoken to the registry) when all three are set.
    bool tls() const { return !cert_path.empty() && !key_path.empty() && !key_passwd.empty(); }
};

struct LogConfig {
    std::string enable;
    int level = 0;  // 0 TRACE .. 5 FATAL
    std::string path;
    std::string name;
    bool streamenable = false;
};

struct MQCfg {
    std::string ip;
    int port = 0;
    std::string username;
    std::string password;  // clear
};

struct RedisCfg {
    int port = 0;
    std::string ip;
    std::string password;  // clear
};

struct ApolloCfg {
    std::string host;
    uint32_t port = 0;
    std::string appid;
    std::string cluster;
    std::vector<std::string> namespaces;
};

struct HostCfg {
    std::string net_card;
    std::string wan_addr;
    std::string ip;
    std::string server_type;
    int node_type = 0;
    std::string region;
    int addr_type = 0;
    int jwt_timeout = 0;
    std::string service_name;
    std::string idc_id;
    std::string op;  // "operator"
};

struct TolmCfg {
    std::string wan_addr;
    std::string listening_ip;
    uint16_t tolm_port = 0;
};

// A pair of token secrets: the current one signs and is tried first, the
// previous one is still accepted.
struct JwtStreamCfg {
    std::string current;  // clear
    std::string old;      // clear
};

struct AgentApiSvrCfg {
    std::string agent_service_ip;
    uint16_t agent_service_port = 0;
};

struct ALERTDESKAddr {
    std::string host;
    int port = 0;
};

struct SvrParamCfg {
    int media_session_timeout = 0;
};

struct QuanloXdqCA {
    std::string cacert_file_path;
    std::string cert_file_path;
    std::string key_file_path;
    std::string key_passwd;  // clear
    bool forbid_rsa = false;
};

// Which device drivers start.
struct SvrCfg {
    bool enable_quanlo_xdq = false;
    bool enable_onvif = false;
};

// One namespace as the configuration centre delivers it: the properties
// are a JSON object text whose members are the full dotted keys.
struct CentreNamespace {
    std::string app_id;
    std::string namespace_name;
    std::string release_key;
    std::string properties;
};

// Opens encrypted fields (value in: the field, out: the clear text): 0 when
// every field was opened, negative otherwise (the list then unchanged).
using SecretOpener = std::function<int(const std::string &socket_path, std::vector<ApolloProperty> &fields)>;

class CConfigManager {
public:
    CConfigManager();
    ~CConfigManager();
    CConfigManager(const CConfigManager &) = delete;
    CConfigManager &operator=(const CConfigManager &) = delete;

    // Reads the file: 0, or 1 with the reason on standard output (empty
    // path, unreadable or empty file, bad YAML, a value of the wrong type or
    // out of range, a required key missing, a secret the key agent cannot
    // open).  Nothing of a failed load is kept.
    int loadLocalConfig(const std::string &path);

    // The level number of `log.level` of the file at `path`, or -1 when the
    // file cannot be read or parsed or has no such integer.
    static int loadLogConfig(const std::string &path);
    // Starts the "hotlog" thread: every `period_ms` it re-reads the file's
    // log level and, when it changed, stores it and calls `apply` with it
    // (null: the in-house logger's setLogLevel).  A second call does nothing.
    void startHotLog(const std::string &path, std::function<void(int)> apply = nullptr, int period_ms = 2000);
    void stopHotLog();

    // Outside the local mode: loads the namespaces of section `apollo` from
    // the configuration centre (each applied by load_apollo_config_callback
    // before this returns) and follows their changes on the centre client's
    // thread.  0, or the centre client's non-zero code.
    int loadApolloConfig();
    // Applies delivered namespaces, each in turn: addresses of
    // "global.elb.inside" directly, the secrets of "paas.redis",
    // "global.rabbitmq.device", "global.jwt.interface" and "paas.jwt.stream"
    // once the key agent has opened them (a namespace whose secret does not
    // open is skipped whole and logged).
    void load_apollo_config_callback(const std::vector<CentreNamespace> &list);

    // How secrets are opened (default: the key agent on `unix.addr`).  For
    // tests; before loading.
    void setSecretOpener(SecretOpener opener);
    // Called (on the centre client's thread) after delivered namespaces
    // were applied, so that holders of copies (the media server's stream
    // secrets) take the new values.  Any time; once it returns, the
    // previous listener is not running and is never called again (null
    // removes it).
    void setChangeListener(std::function<void()> listener);

    // Copies of the values in force.
    std::string getCfgCenter() const;
    bool isLocal() const { return getCfgCenter() == "local"; }
    GBSIGNALConfig getGBSIGNALConfig() const;
    ApiServiceCfg getApiServiceCfg() const;
    LogConfig getLogConfig() const;
    MQCfg getMQCfg() const;
    RedisCfg getRedisCfg() const;
    std::string getUnixCfg() const;
    ApolloCfg getApolloCfg() const;
    HostCfg getHostCfg() const;
    TolmCfg getTolmCfg() const;
    JwtStreamCfg getJwtStreamPwd() const;
    JwtStreamCfg getJwtInternalPwd() const;
    AgentApiSvrCfg getAgentApiSvrCfg() const;
    ALERTDESKAddr getALERTDESKAddr() const;
    SvrParamCfg getSvrParamCfg() const;
    std::string getELBAddr() const;
    QuanloXdqCA getQuanloXdqCA() const;
    SvrCfg getSvrCfg() const;
    std::string getConfigPath() const;

    void setLogConfig(const LogConfig &v);
    void setMQConfig(const MQCfg &v);
    void setRedisConfig(const RedisCfg &v);
    void setJwtStreamPwd(const JwtStreamCfg &v);

    // Every value, as one record.
    struct Values {
        std::string configuration_center;
        GBSIGNALConfig gbsignal;
        ApiServiceCfg api;
        LogConfig log;
        MQCfg mq;
        RedisCfg redis;
        std::string unix_addr;
        ApolloCfg apollo;
        HostCfg host;
        TolmCfg tolm;
        JwtStreamCfg jwt_stream;
        JwtStreamCfg jwt_interface;
        AgentApiSvrCfg agent;
        ALERTDESKAddr alertdesk;
        SvrParamCfg svr_param;
        std::string elb_wan_addr;
        QuanloXdqCA xdq_ca;
        SvrCfg svr;
    };
    Values snapshot() const;

private:
    int openSecrets(const std::string &socket_path, std::vector<ApolloProperty> &fields);
    // The handlers of load_apollo_config_callback: the addresses of
    // "global.elb.inside"; the secrets (and their addresses) of the others.
    void applyElbInside(const CentreNamespace &ns);
    void applySecrets(const CentreNamespace &ns);
    void hotLogLoop(std::string path, std::function<void(int)> apply, int period_ms);

    mutable std::mutex m_lock;  // guards m_values, m_path
    Values m_values;
    std::string m_path;
    SecretOpener m_opener;
    std::mutex m_changed_lock;  // held while the listener runs
    std::function<void()> m_changed;
    std::mutex m_centre_lock;  // serialises namespace application

    std::mutex m_hot_lock;
    std::condition_variable m_hot_cv;
    bool m_hot_stop = false;
    std::thread m_hot_thread;
};

}  // namespace extgate
