// psgate's configuration: the shared TolmConfig with psgate's own file layout
// (sections `psgate`, `elb`, `paas_redis`, `jwt`, `idc_agent`, `modules.tolm`
// with a comma-separated `listen_ip`, `modules.sip` with the RTP port range),
// psgate's six configuration-centre namespaces and its getters.
//
// The values that the shared framework code reads (HTTP API address and TLS
// files, time-outs per play mode, the "tolm" module, the key-agent socket,
// the cluster agent, log settings, the short-token switch, the token Redis)
// are mapped onto the shared snapshot at every load, so framework classes
// and psgate's classes read the same settings.  psgate's own values live in
// a snapshot of their own that a load builds and swaps in whole.
//
// One object per server, built by main (or a test) and handed to the
// server, which hands it to what it builds; it outlives them.
//
// Threads: shared by every thread.  Loads run on the main thread (and the
// log-level check on the log-level thread); the configuration-centre thread
// replaces the centre's values under m_center_lock; the secrets sit behind
// the shared class's locks.  Getters return copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "config/tolm_config.h"

// Version text of the program (the build stamp is appended at start).
extern const char *const PSGATE_APP_VERSION;

class PsgateConfig : public TolmConfig {
public:
    // Time-outs of one play mode, in milliseconds.
    struct TimeoutConfig {
        int device_timeout = 30000;
        int client_timeout = 30000;
        int data_timeout = 15000;
    };

    struct HttpServerConfig {
        std::string addr;
        uint16_t port = 7260;
        std::string cert_path;
        std::string key_path;
        std::string key_passwd;  // decrypted
    };

    // psgate's own values as read from the file.
    struct PsValues {
        bool daemon = false;
        std::string unix_addr;
        std::string configuration_center = "apollo";
        bool enable_url_short_token = false;

        std::string elb_schema = "http";
        std::string unitdesk_host;
        uint16_t unitdesk_port = 0;
        std::string selvane_host;
        uint16_t selvane_port = 0;

        std::string paas_redis_ip;
        uint16_t paas_redis_port = 0;

        std::string log_path;
        int log_level = 1;
        int log_mode = 1;
        int log_size = 104857600;
        std::string log_level_text = "error";

        int node_type = 2;
        std::string region;
        int net_type = 1;
        int jwt_timeout = 120;
        // unidentified_limits (-1: the framework's defaults)
        int unidentified_total = -1;
        int unidentified_per_addr = -1;
        bool check_ssrc = true;
        bool calculate_lost_rate = true;

        std::string apollo_appid;
        std::string apollo_cluster;
        std::vector<std::string> apollo_namespaces;
        std::string apollo_cache_dir;
        std::string apollo_meta_addr;

        std::string idc_agent_ip;
        uint16_t idc_agent_port = 0;

        int bandwidth_collection_interval = 5;
        int bandwidth_report_interval = 60;

        std::map<std::string, TimeoutConfig> timeouts;
        HttpServerConfig http;

        std::string tolm_wan_ip;
        std::string tolm_lan_ip;
        std::string tolm_listen_ip;
        uint16_t tolm_listen_port = 7261;
        std::string sip_wan_ip;
        std::string sip_lan_ip;
        uint16_t sip_listen_start = 30000;
        uint16_t sip_listen_end = 40000;

        std::string agent_service_ip;
        uint16_t agent_service_port = 0;
        std::string service_name;
        std::string idc_id;
        std::string operator_name;
    };

    PsgateConfig();
    ~PsgateConfig() override;

    // --- Loading -----------------------------------------------------------

    // Reads the whole file.  0; -1 when a secret of the file cannot be
    // opened by the key agent ("get_decrypt error:%d" is printed); -2 when
    // the file is unreadable or a value does not convert ("load config file
    // failed, %s" is printed).  Nothing is changed by a failed load.
    int load_config(const std::string &path) override;
    // Centre "apollo": loads and follows the configured namespaces; any
    // other value: nothing (0).
    int load_config_from_apollo() override;
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override;
    // psgate's namespaces, each with the keys psgate reads (the register
    // centre, "paas.redis" rather than "saas.redis", the two JWT
    // namespaces, the unitdesk/selvane endpoints, the device RabbitMQ),
    // asked for over plain HTTP whatever the HTTP API's TLS settings.
    static CentreProfile centre_profile_of_psgate();
    // The file's log.level (compared without case) when it differs from the
    // level in effect, else -1.
    int log_level_changed() override;

    // --- Getters (copies) --------------------------------------------------

    std::shared_ptr<const PsValues> ps_values() const;

    bool get_system_deamom() const;
    std::string get_configuration_center() const;
    bool get_enable_url_short_token() const;
    std::string get_unix_addr() const;
    int get_duv_node_type() const;
    int get_duv_net_type() const;
    int get_duv_jwt_timeout() const;
    bool get_duv_check_ssrc() const;
    bool get_duv_calculate_lost_rate() const;
    std::string get_paas_redis_ip() const;
    uint16_t get_paas_redis_port() const;
    std::string get_paas_redis_pwd() const;
    std::string get_elb_schema() const;
    std::string get_unitdesk_server_addr() const;
    uint16_t get_unitdesk_server_port() const;
    std::string get_selvane_server_addr() const;
    uint16_t get_selvane_server_port() const;
    std::string get_idc_agent_ip() const;
    uint16_t get_idc_agent_port() const;
    std::string get_agent_service_ip() const;
    uint16_t get_agent_service_port() const;
    std::string get_payload_service_name() const;
    std::string get_payload_idc_id() const;
    std::string get_payload_operator() const;
    std::string get_http_server_addr() const;
    uint16_t get_http_server_port() const;
    HttpServerConfig get_http_server_info() const;
    std::string get_module_wan_ip(const std::string &name) const;
    std::string get_module_lan_ip(const std::string &name) const;
    std::string get_module_listen_ip(const std::string &name) const;
    uint16_t get_module_listen_port(const std::string &name) const;
    uint16_t get_module_listen_start_port(const std::string &name) const;
    uint16_t get_module_listen_end_port(const std::string &name) const;
    int get_server_device_timeout(const std::string &mode) const;
    int get_server_client_timeout(const std::string &mode) const;
    int get_server_data_timeout(const std::string &mode) const;
    int get_log_param(std::string &path, int &level, int &mode, int &size) const;

    // --- Parsing rules (public for tests) ----------------------------------

    // `psgate.check_ssrc`: off for texts that start like "false" or "off"
    // or with "0" (the empty text too), on otherwise.
    static bool parse_check_ssrc(const std::string &text);
    // `log.level` as read at start: the exact names, anything else 1.
    static int parse_start_log_level(const std::string &text);
    // `elb.addr`: [scheme "://"] host [":" port].  0, or -1 when the port is
    // not a number.
    static int parse_elb_addr(const std::string &text, std::string &scheme, std::string &host, uint16_t &port);
    // "global.elb.inside.unitdesk": [scheme "://"] host [":" port]; a value
    // without port keeps `port`.
    static void parse_inside_addr(const std::string &text, std::string *scheme, std::string &host, uint16_t &port);

protected:
    int process_register_center(const ApolloNamespace &ns);
    int process_paas_redis(const ApolloNamespace &ns);
    int process_elb_inside(const ApolloNamespace &ns);
    int process_rabbitmq(const ApolloNamespace &ns);
    // Opens the fields through the key agent (socket `unix.addr`): 0 or -1.
    virtual int decrypt_fields(int log_tag, std::vector<ApolloProperty> &fields);

private:
    void publish_ps(std::shared_ptr<const PsValues> v);
    // The shared snapshot that framework code reads, from psgate's values.
    std::shared_ptr<const TolmConfig::Values> shared_values_of(const PsValues &v) const;

    mutable TolmMutex m_ps_lock;
    std::shared_ptr<const PsValues> m_ps;
    std::string m_file;

    // Values the configuration centre replaces at run time.
    mutable TolmMutex m_center_lock;
    std::string m_redis_pwd;
    std::string m_center_redis_ip;
    uint16_t m_center_redis_port = 0;
    bool m_center_redis_set = false;
    std::string m_center_unitdesk_scheme;
    std::string m_center_unitdesk_host;
    uint16_t m_center_unitdesk_port = 0;
    bool m_center_unitdesk_set = false;
    std::string m_center_selvane_host;
    uint16_t m_center_selvane_port = 0;
    bool m_center_selvane_set = false;
    // Kept, read by nothing: registration-centre Redis and device RabbitMQ.
    std::string m_register_center_addr;
    uint16_t m_register_center_port = 0;
    std::string m_register_center_pwd;
    std::string m_rabbitmq_addr;
    uint16_t m_rabbitmq_port = 0;
    std::string m_rabbitmq_user;
    std::string m_rabbitmq_pwd;
    int m_level_in_effect = 1;
};
