// The configuration of a native media server.
//
// TolmConfig is filled from a YAML file (load_config), optionally overlaid by
// a configuration centre (load_config_from_apollo), and read by every other
// component through its getters.  Secrets are never kept in the file in
// clear: the file holds encrypted fields that the host's key agent opens.
//
// Threads: the object is shared by all threads of the process.  The values
// read from the file live in an immutable snapshot; a (re)load builds a new
// snapshot and swaps it in whole, so every getter returns a copy taken from
// one consistent snapshot and never sees a value change under it.  A reload
// of a file that no longer loads keeps the previous configuration.  The
// secrets of the configuration centre sit behind their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/tolm_thread.h"
#include "config/centre_namespaces.h"
#include "config/config_center.h"
#include "config/config_sections.h"

// Log tags of the configuration's own key-agent calls.
constexpr int TOLM_CONFIG_LOG_TAG = 55;
constexpr int TOLM_CONFIG_STREAM_LOG_TAG = 56;
constexpr int TOLM_CONFIG_INTERFACE_LOG_TAG = 57;

// A newly received interface secret waits this long before it is used, so
// that peers have taken it in before it signs anything.
constexpr uint64_t TOLM_INTERFACE_SECRET_DELAY_S = 600;

class TolmConfig : public ConfigCenterClient::OnLoadNamesapce {
public:
    // Time-outs of one play mode, in milliseconds.
    struct ConnectionCfg {
        int32_t device_timeout = 30000;
        int32_t client_timeout = 30000;
        int32_t data_timeout = 30000;
    };

    // Network settings of one player-facing module.
    struct ModuleNetCfg {
        std::vector<std::string> listening_list;
        std::string wan_ip;
        std::string lan_ip;
        uint16_t listen_port = 0;
    };

    using HostPort = std::pair<std::string, uint16_t>;

    // Everything read from the file, with the values derived from it.  A
    // snapshot is never changed once published.
    struct Values {
        bool m_system_deamon = false;
        bool m_is_local = false;
        bool m_enableUrlShortToken = false;
        int m_playhub_nodetype = 0;
        int m_playhub_addr_type = 0;
        int m_playhub_jwt_timeout = 0;
        int m_playhub_threadpoolsize = -1;
        // unidentified_limits.total / .per_addr; -1 when not given (the
        // server keeps its own), 0 for no limit.
        int m_unidentified_total = -1;
        int m_unidentified_per_addr = -1;
        std::string m_playhub_configuration_center;
        std::string m_playhub_region;
        std::string m_playhub_service_id;
        std::string m_playhub_service_name;
        std::string m_playhub_idc_id;
        std::string m_playhub_operator;
        bool m_enable_flow_stat = false;
        int m_bandwidth_queue_maxsize = 1000;
        int m_bandwidth_retrytimes = 3;
        int m_bandwidth_collectinterval = 5000;
        int m_bandwidth_reportinterval = 60000;
        uint64_t m_bandwidth_statfilemaxsize = 4ull << 20;
        std::string m_log_path = ".";
        std::string m_log_level = "error";
        std::string m_log_mode = "file";
        int m_log_size = 100 * 1048576;
        std::map<std::string, ConnectionCfg> m_server_cfg;
        std::map<std::string, ModuleNetCfg> m_modules_cfg;
        std::string m_unix_host;
        std::vector<std::string> m_apollo_namespaces;
        std::string m_apollo_appid = "service.paas.playhub";
        std::string m_apollo_cluster = "default";
        std::string m_apollo_cachedir = "./";
        std::string m_apollo_meta_addr;
        std::string m_jwt_stream_passwd_current_encrypted;
        std::string m_jwt_stream_passwd_old_encrypted;
        std::string m_jwt_interface_passwd_current_encrypted;
        std::string m_jwt_interface_passwd_old_encrypted;
        int m_http_token_timeout = 120;
        HostPort m_http_ipaddr;
        std::string m_http_server_cert_path;
        std::string m_http_server_key_path;
        std::string m_http_server_key_passwd;
        std::string m_http_server_key_passwd_decrypted;
        HostPort m_agent_api_service_ipaddr;
        HostPort m_vodserve_ipaddr;
        HostPort m_paas_elb_addr;
        bool m_enable_ops_report = false;
        HostPort m_ops_platform_addr;
        std::string m_ops_monitoraddr;
        std::string m_ops_tags;
        int m_ops_uploadinterval = 60000;
        HostPort m_paas_redis_addr;
        std::string m_paas_redis_auth_encrypted;
    };

    TolmConfig();
    virtual ~TolmConfig();
    TolmConfig(const TolmConfig &) = delete;
    TolmConfig &operator=(const TolmConfig &) = delete;

    // --- Loading -----------------------------------------------------------

    // Reads the file at `path` and, when it loads, makes it the configuration
    // (0).  On failure (-1) the failure message is appended to the error log
    // file and printed, and the configuration stays as it was.
    virtual int load_config(const std::string &path);
    // Loads the file last given to load_config again (SIGUSR1).  Run it from
    // a normal thread, never from a signal handler.  0, or -1 with the
    // previous configuration kept and the failure logged.
    int reload_config();
    // Re-reads `log.level` of the file: the new level number when it names a
    // level different from the current one, else -1.
    virtual int log_level_changed();
    // Where load failures are appended; "./load-config-error.log" unless set.
    void set_load_error_log(const std::string &path);
    std::string get_load_error_log() const;
    // The file last loaded (a variant with its own loader answers its own).
    virtual std::string get_config_file() const;

    // --- Configuration centre and secrets -----------------------------------

    // Plugs in the configuration-centre client used when
    // `configuration_center` is not "local".  Call before
    // load_config_from_apollo.
    void set_config_center_client(std::unique_ptr<ConfigCenterClient> client);
    ConfigCenterClient *get_config_center_client() const { return m_apollo_client.get(); }

    // The server's namespaces of the configuration centre: what its centre
    // client follows and what the shared handlers take in
    // (framework_centre_profile() unless set).  Set it before
    // load_config_from_apollo.
    void set_centre_profile(CentreProfile profile);
    CentreProfile centre_profile() const;
    // Installs the one centre client of the media servers, built from the
    // profile, unless a client was installed already (tests install fakes).
    void ensure_centre_client();
    // "https" when the HTTP API has its certificate, key and pass phrase,
    // else "http": the scheme of the centre client when the profile names
    // none.
    std::string centre_scheme() const override;

    // Local mode: checks that the current stream secret can be opened.
    // Otherwise loads the namespaces from the configuration centre through
    // the installed client (none installed: -1).  0 or -1.
    virtual int load_config_from_apollo();
    // Hands each namespace of the profile that is `handled` to its shared
    // handler (the JWT secrets, "global.elb.inside", "global.register.center",
    // "global.rabbitmq.device", "https"); any other is passed over.
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override;
    int process_redis_jwt_stream(const ApolloNamespace &ns);
    int process_redis_jwt_interface(const ApolloNamespace &ns);
    int process_redis_elb_inside(const ApolloNamespace &ns);
    // "global.register.center": the token Redis of the centre.  Its address
    // and port (decimal text) replace the file's, its auth value is opened
    // through the key agent and becomes the Redis password.  0, or -1 when
    // the key agent fails (the address and port stay taken, the password
    // stays as it was).  A port that is not a number is logged and ignored.
    int process_register_center(const ApolloNamespace &ns);
    // "global.rabbitmq.device": the device broker's address, port and user,
    // and its password opened through the key agent.  0 or -1 as above.
    int process_rabbitmq_device(const ApolloNamespace &ns);
    // "https": the certificate ("pemPath") and key ("keyPath") of the
    // players' TLS front end replace the file's at once; the pass phrase
    // ("keyPasswd") is opened through the key agent.  0, or -1 when it
    // cannot be opened (the paths stay taken).
    int process_https_info(const ApolloNamespace &ns);
    // Opens one encrypted field through the key agent: its clear value, or
    // the empty text (an empty field makes no call).
    std::string decrypt_field(const std::string &name, const std::string &encrypted);

    std::string get_jwt_stream_current_passwd();
    std::string get_jwt_stream_old_passwd();
    std::string get_jwt_interface_current_encrypt_passwd();
    std::string get_jwt_interface_old_passwd();
    // The same secrets under the names the transports' code uses.
    std::string get_duv_jwt_stream_current_passwd() { return get_jwt_stream_current_passwd(); }
    std::string get_duv_jwt_stream_old_passwd() { return get_jwt_stream_old_passwd(); }
    std::string get_duv_jwt_interface_current_encrypt_passwd() { return get_jwt_interface_current_encrypt_passwd(); }
    std::string get_duv_jwt_interface_old_passwd() { return get_jwt_interface_old_passwd(); }
    virtual std::string get_paas_redis_passwd_decrypt();

    // The device broker as the configuration centre gave it (all empty
    // before "global.rabbitmq.device" was loaded).
    struct BrokerAccount {
        std::string addr;
        uint16_t port = 0;
        std::string user;
        std::string password;  // opened
    };
    BrokerAccount get_rabbitmq_device() const;

    // The players' TLS front end: the certificate, key and opened pass
    // phrase of the server's file, until the "https" namespace names its
    // own; from then on the file's are no longer taken.
    void set_player_tls_files(const std::string &cert_path, const std::string &key_path,
                              const std::string &key_passwd);
    // The pass phrase alone, whoever named the files (a server that opens
    // it after the centre's namespaces were loaded).
    void set_player_tls_passwd(const std::string &key_passwd);
    std::string get_player_tls_cert_path() const;
    std::string get_player_tls_key_path() const;
    std::string get_player_tls_key_passwd() const;

    // --- Getters (each returns a copy) -------------------------------------

    // path = log.path; level = the number of log.level (1 when unknown);
    // mode = 2 for "console", else 1; size = log.size in bytes.
    int get_log_param(std::string &path, int &level, int &mode, int &size) const;

    int get_server_device_timeout(const std::string &mode) const;
    int get_server_client_timeout(const std::string &mode) const;
    int get_server_data_timeout(const std::string &mode) const;

    std::vector<std::string> get_listening_list(const std::string &name) const;
    std::string get_module_wan_ip(const std::string &name) const;
    std::string get_module_lan_ip(const std::string &name) const;
    uint16_t get_module_listen_port(const std::string &name) const;

    bool get_system_deamom() const;
    std::string get_config_center() const;
    bool is_local() const;
    bool IsEnableUrlShortToken() const;
    std::string get_region() const;
    std::string get_service_name() const;
    std::string get_service_id() const;
    std::string get_idc_id() const;
    std::string get_operator() const;
    int get_node_type() const;
    int get_net_type() const;
    int get_jwt_timeout() const;
    int get_thread_pool_size() const;
    // The configured admission limits of unidentified connections (-1 each
    // when not configured).
    int get_unidentified_total() const;
    int get_unidentified_per_addr() const;
    std::string get_agent_api_service_addr() const;
    uint16_t get_agent_api_service_port() const;
    bool enable_flow_stat() const;
    int get_bandwidth_collection_interval() const;
    int get_bandwidth_report_interval() const;
    int get_bandwidth_report_queue_maxsize() const;
    int get_bandwidth_report_retry_maxcount() const;
    uint64_t get_bandwidth_report_stat_file_maxsize() const;
    bool enable_ops_report() const;
    std::string get_ops_platform_addr() const;
    uint16_t get_ops_platform_port() const;
    std::string get_ops_monitoraddr() const;
    std::string get_ops_tags() const;
    int get_ops_uploadinterval() const;
    std::string get_unix_addr() const;
    std::string get_apollo_appid() const;
    std::string get_apollo_cluster() const;
    std::string get_apollo_cache_dir() const;
    std::string get_apollo_metadata() const;
    std::vector<std::string> get_apollo_namespaces() const;
    std::string get_http_server_addr() const;
    std::string get_http_listen_addr() const;
    uint16_t get_http_server_port() const;
    uint16_t get_http_listen_port() const;
    int get_http_token_timeout() const;
    std::string get_http_server_cert_path() const;
    std::string get_http_server_key_path() const;
    std::string get_http_server_key_passwd_decrypted() const;
    std::string get_vodserve_server_addr() const;
    uint16_t get_vodserve_server_port() const;
    std::string get_paas_redis_ip() const;
    uint16_t get_paas_redis_port() const;

    // The whole current snapshot (never null).
    std::shared_ptr<const Values> values() const;

    // Number of a log-level name ("nolog" 0 ... "debug" 4), -1 when unknown.
    static int log_level_number(const std::string &name);
    // The same, whatever the case of the name ("INFO", "Debug"): the
    // servers' own level settings are read this way.
    static int log_level_number_nocase(const std::string &name);

protected:
    // Wall-clock Unix seconds; the delay of a new interface secret is
    // counted in it.
    virtual uint64_t now_seconds() const;
    // For a server's own configuration variant: makes `values` the snapshot
    // that the shared getters read (the variant maps its own keys onto it).
    void publish_values(std::shared_ptr<const Values> values) { publish(std::move(values)); }
    // Writes the common sections into `v` under the names the shared
    // getters read: the whole of each section replaces what `v` held for it
    // (a module or play mode the sections do not name stays).
    static void apply_sections(const sections::MediaSections &s, Values &v);
    // For a variant whose file carries the secrets itself (already opened by
    // the key agent): they replace the stream secrets, the interface secrets
    // (at once, no delay) and the token Redis password.
    void set_stream_secrets(const std::string &current, const std::string &old);
    void set_interface_secrets(const std::string &current, const std::string &old);
    void set_paas_redis_passwd(const std::string &passwd);

private:
    // A secret of the file opened through the key agent, kept with the
    // snapshot it was opened from: the agent is asked once per snapshot
    // (a load or reload that publishes a new one asks again), not once per
    // token check.  A failed opening is not kept.
    struct OpenedSecret {
        uint64_t generation = 0;  // snapshot it belongs to; 0: none
        std::string clear;
    };
    // The field opened for the current snapshot; the caller holds the lock
    // that guards `slot`.
    std::string open_for_snapshot(OpenedSecret &slot, const char *name, std::string Values::*field);
    std::shared_ptr<const Values> values_and_generation(uint64_t &generation) const;

    void publish(std::shared_ptr<const Values> values);
    void report_load_failure(const std::string &trace, const std::string &message);

    std::unique_ptr<ConfigCenterClient> m_apollo_client;
    mutable TolmMutex m_profile_lock;
    CentreProfile m_centre_profile = framework_centre_profile();

    // Serialises load_config, reload_config and log_level_changed.
    mutable TolmMutex m_load_lock;
    std::string m_config_file;
    std::string m_load_error_log = "./load-config-error.log";

    mutable TolmMutex m_values_lock;
    std::shared_ptr<const Values> m_values;
    uint64_t m_generation = 1;  // of m_values; moves with each publish

    // Playback service address: from the file, replaced by the centre.
    mutable TolmMutex m_vodserve_lock;
    HostPort m_vodserve_ipaddr;

    TolmMutex m_jwt_stream_lock;
    std::string m_jwt_stream_passwd_current;
    std::string m_jwt_stream_passwd_old;
    OpenedSecret m_opened_stream_current;
    OpenedSecret m_opened_stream_old;

    TolmMutex m_jwt_interface_lock;
    uint64_t m_jwt_interface_pending_time = 0;
    std::string m_jwt_interface_passwd_pending;
    std::string m_jwt_interface_passwd_current;
    std::string m_jwt_interface_passwd_old;
    OpenedSecret m_opened_interface_current;
    OpenedSecret m_opened_interface_old;

    TolmMutex m_redis_auth_lock;
    std::string m_paas_redis_auth_decrypted;

    // What the configuration centre set over the file: the token Redis's
    // address (empty: the file's), the device broker, the players' TLS.
    mutable TolmMutex m_centre_lock;
    HostPort m_centre_redis_addr;
    bool m_centre_redis_port_set = false;
    BrokerAccount m_rabbitmq_device;
    std::string m_player_tls_cert_path;
    std::string m_player_tls_key_path;
    std::string m_player_tls_key_passwd;
    bool m_player_tls_from_centre = false;
};

// The configuration of an object built with none (a test's or a tool's own
// connection, worker, token manager or cluster manager, a variant that makes
// its posts from its own settings): never loaded, so every getter answers
// its default, and it refuses to load.  There is no process-wide
// configuration: each server builds its own object and hands it to its
// TolmServer, and everything else reads it through its server or worker.
// Created on first use, never destroyed.
TolmConfig &tolm_unconfigured();

// Splits "host:port": the host before the first ":", the port the leading
// decimal number after it (blanks and a sign allowed, trailing text
// ignored), kept as its low 16 bits; no ":" gives port 0.  0, or -1 when the
// text after ":" does not start with a number or the number is outside the
// signed 32-bit range.
int tolm_split_host_port(const std::string &text, std::string &host, uint16_t &port);
