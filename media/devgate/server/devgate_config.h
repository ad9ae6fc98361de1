// devgate's configuration: the framework's TolmConfig with devgate's own
// file layout (sections `devgate`, `http.local_http_*`, `unitdesk`,
// `idc_agent`, `mix_business`, `modules.tolm|rtmp`, `server.<mode>`) and its
// own configuration-centre namespaces ("global.register.center",
// "paas.jwt.stream", "global.jwt.interface", "global.elb.inside"), which
// the media servers' centre client delivers with devgate's list
// (centre_profile_of_devgate).
//
// The file is read into an immutable snapshot of devgate's values; every
// getter copies from the snapshot in effect at the moment of the call.  The
// configuration-centre overlay (addresses of Redis and unitdesk) builds a new
// snapshot and swaps it in whole, so a value written by the overlay is seen
// by the next call and no reader ever sees half an update.  The same values
// are also mapped onto the framework's snapshot, so the shared classes
// (server, token manager, HTTP API, registration) read devgate's keys
// through the framework's getters.
//
// Secrets stay encrypted in the file and are opened through the key agent
// when needed (the framework's getters); a newly received interface secret
// signs outgoing tokens only after TOLM_INTERFACE_SECRET_DELAY_S (600 s), the
// delay of the other services.
//
// Threads: one object per server, built by main (or a test) and handed to
// the server, which hands it to what it builds; it outlives them.  Read by
// every thread, written by the main thread at load and by the
// configuration-centre thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "config/tolm_config.h"

// Play modes with their own `server.<mode>` section.
constexpr const char *DEVGATE_MODE_LIVE = "live";

class DevgateConfig : public TolmConfig {
public:
    struct ModeTimeouts {
        int device_timeout = 30000;  // ms
        int client_timeout = 30000;
        int data_timeout = 30000;
    };
    struct Module {
        std::string lan_ip;
        std::string wan_ip;
        uint16_t listen = 0;
    };

    // Everything devgate reads from its file (and the overlay's addresses).
    struct DevValues {
        bool daemon = false;
        std::string log_path;
        int log_level = 1;     // number at start (exact names only)
        int log_mode = 1;      // 2 console, 1 file
        int log_size = 104857600;
        bool has_log_section = false;
        std::string idc_id;
        std::string service_name;
        std::string op;        // devgate.operator
        int addr_type = 0;
        int node_type = 0;
        int jwt_timeout = 0;
        std::string configuration_center;
        std::string apollo_appid;
        std::string apollo_cluster;
        std::string apollo_meta_addr;
        std::string apollo_cache_dir;
        std::vector<std::string> apollo_namespaces;
        std::string jwt_stream_cur_enc;
        std::string jwt_stream_old_enc;
        std::string jwt_interface_cur_enc;
        std::string jwt_interface_old_enc;
        std::string redis_ip;
        uint16_t redis_port = 0;
        std::string redis_passwd_enc;
        std::string unitdesk_ip;
        uint16_t unitdesk_port = 0;
        std::string idc_agent_ip;
        uint16_t idc_agent_port = 0;
        std::string agent_ip;
        uint16_t agent_port = 0;
        std::string mix_business_ip;
        uint16_t mix_business_port = 0;
        std::string http_ip;
        uint16_t http_port = 0;
        std::string cert_path;
        std::string key_path;
        std::string key_passwd_enc;
        std::string unix_addr;
        std::map<std::string, ModeTimeouts> modes;
        std::map<std::string, Module> modules;
        bool enable_url_short_token = false;
    };

    DevgateConfig();
    ~DevgateConfig() override;

    // Reads the file: 0, or -1 with `load_error()` set (a YAML syntax or
    // type error, or a number out of range).  main prints the error and
    // exits with 255.  The HTTP key pass phrase is opened here once.
    int load_config(const std::string &path) override;
    std::string load_error() const;
    // "local" (any case): the current stream secret must open to a non-empty
    // text (0 or -1).  Otherwise the configuration-centre client loads the
    // namespaces.
    int load_config_from_apollo() override;
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override;
    // devgate's four namespaces ("global.register.center" for Redis, the
    // two JWT namespaces, "global.elb.inside" for unitdesk only), each with
    // the keys devgate reads.
    static CentreProfile centre_profile_of_devgate();
    // Re-reads `log.level` of the file (names in any case): the new level
    // when it differs from the last known one, else -1.
    int log_level_changed() override;
    // The Redis password: the configuration centre's when it sent one, else
    // the file's field opened through the key agent.
    std::string get_paas_redis_passwd_decrypt() override;

    // ---- devgate getters (each returns a copy) ----
    std::shared_ptr<const DevValues> dev_values() const;
    int get_devgate_log_param(std::string &path, int &level, int &mode, int &size);
    std::string get_duv_idc_id() const;
    std::string get_duv_service_name() const;
    std::string get_duv_operator() const;
    int get_duv_net_type() const;
    int get_duv_node_type() const;
    int get_duv_jwt_timeout() const;
    std::string get_redis_ip() const;
    uint16_t get_redis_port() const;
    std::string get_unitdesk_server_addr() const;
    uint16_t get_unitdesk_server_port() const;
    std::string get_idc_agent_addr() const;
    uint16_t get_idc_agent_port() const;
    std::string GetMixBusinessServerAddr() const;
    uint16_t GetMixBusinessServerPort() const;
    // ms; 30000 for a mode without its own section.
    int get_devgate_device_timeout(const std::string &mode) const;
    int get_devgate_client_timeout(const std::string &mode) const;
    int get_devgate_data_timeout(const std::string &mode) const;
    std::string get_devgate_module_lan_ip(const std::string &name) const;
    std::string get_devgate_module_wan_ip(const std::string &name) const;
    uint16_t get_devgate_module_listen_port(const std::string &name) const;

private:
    // Swaps in `v` and maps it onto the framework's snapshot.
    void publish_dev(std::shared_ptr<const DevValues> v);
    int process_register_center(const ApolloNamespace &ns);
    int process_elb_inside(const ApolloNamespace &ns);

    mutable TolmMutex m_dev_lock;
    std::shared_ptr<const DevValues> m_dev;
    std::string m_load_error;
    std::string m_path;
    int m_last_level = 0;

    TolmMutex m_centre_redis_lock;
    std::string m_centre_redis_passwd;
};
