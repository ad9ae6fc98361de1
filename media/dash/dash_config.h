// dash's configuration: the framework's TolmConfig with dash's own file
// layout (sections `dash`, `modules.hls`, `modules.dash`, `https_cert`,
// `server.<mode>` with its data time-out, `bandwidth`) and dash's namespaces
// of the configuration centre ("paas.jwt.stream", "global.jwt.interface",
// "global.elb.inside" for the playback service, "https" for the certificate
// of the player front end).
//
// The file is read into an immutable snapshot of dash's values; a key that a
// reload no longer carries keeps the value it had (except `unix.addr`, which
// becomes empty, and `bandwidth.enable`, which becomes off), and the
// time-outs of a play mode keep the values first loaded.  The values are also
// mapped onto the framework's snapshot, so the shared classes (server, token
// manager, control API, registration) read dash's keys through the
// framework's getters.
//
// Secrets stay encrypted in the file: the stream and interface secrets are
// opened through the key agent by the framework's getters; the two TLS pass
// phrases are opened once per load.  No secret is ever logged.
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

class DashConfig : public TolmConfig {
public:
    // Everything dash reads from its file: the common sections (with dash's
    // defaults) and dash's own values.
    struct DashValues {
        DashValues();
        sections::MediaSections sec;
        bool daemon = false;
        bool enable_url_short_token = false;
        bool has_log_section = false;
        int node_type = 1;
        std::string region;
        int net_type = 2;
        int jwt_timeout = 120;
        std::string service_name = "DASH";
        std::string idc_id;
        std::string op;
        int thread_pool_size = 0;
        bool bandwidth_enable = false;
        int bandwidth_report_interval_ms = 60000;
        int bandwidth_queue_maxsize = 1000;
        int bandwidth_stat_file_maxsize = 4194304;
        int bandwidth_retry_maxcount = 3;
        std::string hls_wan_ip;
        std::string hls_lan_ip;
        std::string hls_listen_ip;
        uint16_t hls_listen = 0;
        uint16_t hls_listen_tls = 0;
        int hls_window_size = 6;    // s
        int hls_fragment_size = 2;  // s
        int dash_fragment_num = 2;
        std::string dash_path;
        std::string dash_wan_ip;
        std::string dash_lan_ip;
        std::string jwt_stream_cur_enc;
        std::string jwt_stream_old_enc;
        std::string jwt_interface_cur_enc;
        std::string jwt_interface_old_enc;
        std::string https_cert_path;
        std::string https_key_path;
        std::string https_key_passwd_enc;
        bool has_vodserve = false;
        std::string vodserve_ip;
        uint16_t vodserve_port = 0;
        bool has_paas_elb = false;
        std::string paas_elb_addr;
        // Which origins may read the front end's answers from a browser with
        // credentials (`modules.hls.cors_origins`, separated by ","); empty:
        // "*" without credentials.
        std::vector<std::string> cors_origins;
    };

    DashConfig();
    ~DashConfig() override;

    // Reads the file: 0, or -1 with `load_error()` set and "load config file
    // failed, <why>" printed (a missing file, malformed YAML, a value that
    // does not convert, a port above 65535, a multiplied value beyond 32
    // bits, a fragment size below 1 s) or with a TLS pass phrase that the key
    // agent could not open.  The previous configuration stays on failure.
    int load_config(const std::string &path) override;
    std::string load_error() const;
    int load_config_from_apollo() override;
    // dash's namespaces: the two JWT namespaces, "global.elb.inside" (the
    // playback service) and "https" (the players' certificate), all taken
    // in by the framework's handlers.
    static CentreProfile centre_profile_of_dash();
    int log_level_changed() override;
    std::string get_config_file() const override;
    std::string get_paas_redis_passwd_decrypt() override;

    // 0 when the HTTPS player front end can be served; otherwise its port
    // is set to 0 for good and -1 returned.
    int init_ssl_prerequisites();

    std::shared_ptr<const DashValues> dash_values() const;
    int get_dash_log_param(std::string &path, int &level, int &mode, int &size) const;

    // "hls" and "dash" both answer the hls module's values; other names 0/"".
    std::string get_module_listen_ip(const std::string &name) const;
    uint16_t get_module_listen_tls_port(const std::string &name) const;
    std::string get_dash_module_wan_ip(const std::string &name) const;
    std::string get_dash_module_lan_ip(const std::string &name) const;
    uint16_t get_dash_module_listen_port(const std::string &name) const;
    int get_hls_window_size() const;    // s
    int get_hls_fragment_size() const;  // s
    int get_dash_fragment_num() const;
    std::string get_dash_path() const;
    std::string get_https_cert_path() const;
    std::string get_https_key_path() const;
    std::string get_https_key_passwd() const;
    std::vector<std::string> get_cors_origins() const;
    // ms of the play mode; 30000 (data: 15000) for a mode without section.
    int get_dash_client_timeout(const std::string &mode) const;


private:
    void publish_dash(std::shared_ptr<const DashValues> v);

    mutable TolmMutex m_dash_lock;
    std::shared_ptr<const DashValues> m_dash;
    std::string m_load_error;
    std::string m_path;
    int m_last_level = 0;
    bool m_tls_disabled = false;
};
