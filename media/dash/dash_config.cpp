/*
 * Turns dash's YAML file into a snapshot that readers share without holding a lock while they use
 * it. load_config() fills a private copy of the last snapshot and publishes nothing until parsing,
 * range checks and the key agent have succeeded. publish_dash() then swaps the snapshot in and
 * builds the framework's `Values` from it, so the base class getters answer from the same
 * settings. init_ssl_prerequisites() republishes with the HTTPS port at 0 when no certificate is
 * configured, and later loads keep to that. `m_dash_lock` guards the snapshot pointer, path, log
 * level, load error and TLS flag.
 */
#include "dash_config.h"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_utils.h"
#include "config/config_sections.h"
#include "config/log_level_reread.h"
#include "config/key_agent_client.h"

namespace {

// Play modes that get an entry in `sec.modes` at load; get_dash_client_timeout() falls back to a
// fixed value for a mode outside that map.
const char *const kModes[] = {"live", "vod", "talk", "down"};

// A missing or non-map parent gives an undefined node instead of an exception. Lookups can
// therefore be chained: in a file without `modules`, child(modules, "hls") is undefined too and
// the settings below it stay untouched.
YAML::Node child(const YAML::Node &parent, const char *key)
{
    if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return parent[key];
}

// True also for a key without a value (`key:`), because a null node is defined; this tells an
// emptied setting from one that is not in the file.
bool has(const YAML::Node &parent, const char *key)
{
    YAML::Node n = child(parent, key);
    return n.IsDefined();
}

// A present text key replaces `out`; an empty value (`key:`) is the empty text.
void text_key(const YAML::Node &parent, const char *key, std::string &out)
{
    YAML::Node n = child(parent, key);
    if (!n.IsDefined()) return;
    // A list or mapping in place of text makes as<>() throw, and load_config() then refuses the
    // file.
    out = n.IsNull() ? std::string() : n.as<std::string>();
}

// A missing or null key leaves `out` alone, so the caller's current value acts as the default;
// text that is no 32-bit number throws.
void int_key(const YAML::Node &parent, const char *key, int &out)
{
    YAML::Node n = child(parent, key);
    if (!n.IsDefined() || n.IsNull()) return;
    out = n.as<int32_t>();
}

// Same rule as int_key() with the range of a port: 65535 is taken, 65536 throws instead of
// wrapping to 0.
void port_key(const YAML::Node &parent, const char *key, uint16_t &out)
{
    YAML::Node n = child(parent, key);
    if (!n.IsDefined() || n.IsNull()) return;
    out = n.as<uint16_t>();
}

// `value` times `factor` as an int, refusing what does not fit (a wrapped
// number would be a wrong time-out, not a refused file).
int scaled(int value, int64_t factor, const char *what)
{
    // The product is formed in 64 bits so that it is exact when checked: 3000000 times 1000 is
    // 3000000000, above INT_MAX (2147483647), and is refused.
    int64_t r = (int64_t)value * factor;
    if (r > INT_MAX || r < INT_MIN) throw std::runtime_error(std::string(what) + " is out of range");
    return (int)r;
}


// Both TLS pass phrases in one key-agent request; -1 when the agent fails.
int open_pass_phrases(const std::string &unix_addr, const std::string &http_enc, const std::string &https_enc,
                      std::string &http_clear, std::string &https_clear)
{
    std::vector<ApolloProperty> fields;
    if (!http_enc.empty()) fields.push_back({"http.key_passwd", http_enc});
    if (!https_enc.empty()) fields.push_back({"https_cert.key_passwd", https_enc});
    // Without an encrypted phrase the agent is not contacted, so a set-up that has none loads
    // without a key agent.
    if (fields.empty()) return 0;
    KeyManagerment km(TOLM_CONFIG_LOG_TAG, unix_addr);
    if (km.get_decrypt(fields) != 0) return -1;
    for (auto &f : fields) {
        // A field the agent did not answer stays encrypted: never use it as
        // the pass phrase.
        bool opened = f.key == "http.key_passwd" ? f.value != http_enc : f.value != https_enc;
        if (!opened || f.value.empty()) return -1;
        if (f.key == "http.key_passwd") http_clear = f.value;
        else https_clear = f.value;
        // The clear text has been copied out; the request's own copy is overwritten before
        // `fields` releases its memory.
        tolm_wipe(f.value);
    }
    return 0;
}

}  // namespace

DashConfig::DashValues::DashValues()
{
    // dash's defaults of the common sections.
    sec.http.port = 20397;
    sec.cluster_agent.port = 12000;
    sec.token_redis.port = 6379;
}

// Publishing the defaults at once gives both snapshots usable content before the first load.
// `m_dash` is already set here; the call is needed to fill the framework's side.
DashConfig::DashConfig() : m_dash(std::make_shared<const DashValues>())
{
    publish_dash(m_dash);
    set_centre_profile(centre_profile_of_dash());
}

CentreProfile DashConfig::centre_profile_of_dash()
{
    return {{centre::jwt_stream(), centre::jwt_interface(), centre::elb_inside(), centre::https()}, ""};
}

DashConfig::~DashConfig() = default;

// The returned pointer keeps its snapshot alive and unchanged while a reload publishes another.
// Take it once when several values must belong together, since two calls may fall on either side
// of a reload.
std::shared_ptr<const DashConfig::DashValues> DashConfig::dash_values() const
{
    TolmAutoLock lock(m_dash_lock);
    return m_dash;
}

std::string DashConfig::load_error() const
{
    TolmAutoLock lock(m_dash_lock);
    return m_load_error;
}

int DashConfig::load_config(const std::string &path)
{
    std::shared_ptr<const DashValues> previous = dash_values();
    // Starting from a copy of the current snapshot is what lets a key missing from the new file
    // keep its value.
    auto v = std::make_shared<DashValues>(*previous);
    std::string error;
    try {
        if (path.empty()) throw std::runtime_error("bad file: no configuration file given");
        YAML::Node root = YAML::LoadFile(path);
        // An empty file gives a null root and is accepted; the lookups below then find nothing.
        if (!root.IsNull() && !root.IsMap()) throw std::runtime_error("the file is not a YAML mapping");

        std::string daemon;
        text_key(child(root, "system"), "daemon", daemon);
        // Read through a fresh local, not over the old value, so a missing key means off; only the
        // exact text "on" switches it on.
        v->daemon = daemon == "on";
        YAML::Node shortt = child(root, "enable_url_short_token");
        if (shortt.IsDefined() && !shortt.IsNull()) v->enable_url_short_token = shortt.as<bool>();

        // The common sections over the previous load's values, except the
        // centre's name and the key agent's socket, which a reload without
        // them clears.
        sections::CentreSection centre = v->sec.centre;
        centre.configuration_center.clear();
        v->sec.centre = sections::CentreSection::read(root, centre, sections::CentreSection::NullName::EndsTheList);
        v->sec.key_agent = sections::KeyAgentSection::read(child(root, "unix"), {});
        YAML::Node log = child(root, "log");
        // A `log:` line without content counts as no section: the previous log settings stay, and
        // so does `m_last_level` below.
        v->has_log_section = log.IsDefined() && !log.IsNull();
        if (v->has_log_section) v->sec.log = sections::LogSection::read(log, v->sec.log);
        v->sec.http = sections::HttpApiSection::read(child(root, "http"), v->sec.http);
        v->sec.cluster_agent = sections::ClusterAgentSection::read(child(root, "agent_api_service"), v->sec.cluster_agent);
        v->sec.token_redis = sections::TokenRedisSection::read(child(root, "redis_address"), v->sec.token_redis);
        YAML::Node server = child(root, "server");
        for (const char *mode : kModes) {
            sections::PlayModeTimeouts t = sections::PlayModeTimeouts::read(
                child(server, mode), sections::PlayModeTimeouts{30000, 30000, 15000}, std::string("server.") + mode);
            // The first load's values stay for good; later ones are checked only.
            v->sec.modes.emplace(mode, t);
        }

        YAML::Node d = child(root, "dash");
        int_key(d, "node_type", v->node_type);
        text_key(d, "region", v->region);
        int_key(d, "net_type", v->net_type);
        int_key(d, "jwt_timeout", v->jwt_timeout);
        text_key(d, "service_name", v->service_name);
        text_key(d, "idc_id", v->idc_id);
        text_key(d, "operator", v->op);
        int_key(d, "thread_pool_size", v->thread_pool_size);

        YAML::Node bw = child(root, "bandwidth");
        std::string enable;
        text_key(bw, "enable", enable);
        v->bandwidth_enable = enable == "on";
        // The file counts seconds, the snapshot milliseconds. The old value is turned back into
        // seconds to serve as the fallback: 60000 becomes 60, and a missing key yields 60000
        // again.
        int interval_s = v->bandwidth_report_interval_ms / 1000;
        int_key(bw, "report_interval", interval_s);
        v->bandwidth_report_interval_ms = scaled(interval_s, 1000, "bandwidth.report_interval");
        int_key(bw, "queue_maxsize", v->bandwidth_queue_maxsize);
        int_key(bw, "stat_file_maxsize", v->bandwidth_stat_file_maxsize);
        int_key(bw, "retry_maxcount", v->bandwidth_retry_maxcount);

        YAML::Node modules = child(root, "modules");
        YAML::Node hls = child(modules, "hls");
        text_key(hls, "wan_ip", v->hls_wan_ip);
        text_key(hls, "lan_ip", v->hls_lan_ip);
        text_key(hls, "listen_ip", v->hls_listen_ip);
        port_key(hls, "listen", v->hls_listen);
        port_key(hls, "listen_tls", v->hls_listen_tls);
        int_key(hls, "hls_window_size", v->hls_window_size);
        int_key(hls, "hls_fragment_size", v->hls_fragment_size);
        // The list is replaced only when the key is present; otherwise the origins of the previous
        // load remain.
        if (has(hls, "cors_origins")) {
            std::string origins;
            text_key(hls, "cors_origins", origins);
            v->cors_origins = tolm_split_listening_list(origins);
        }
        // Segments are cut by whole seconds; a fragment below one would cut
        // every frame into a segment of its own.
        if (v->hls_fragment_size < 1) throw std::runtime_error("modules.hls.hls_fragment_size must be at least 1");
        if (v->hls_window_size < 0) throw std::runtime_error("modules.hls.hls_window_size must not be negative");
        // Called for the range check alone, the sizes stay stored in seconds: 2147483 passes,
        // 2147484 would exceed an int in milliseconds and throws.
        scaled(v->hls_fragment_size, 1000, "modules.hls.hls_fragment_size");
        scaled(v->hls_window_size, 1000, "modules.hls.hls_window_size");
        YAML::Node dm = child(modules, "dash");
        int_key(dm, "dash_fragment_num", v->dash_fragment_num);
        text_key(dm, "dash_path", v->dash_path);
        text_key(dm, "wan_ip", v->dash_wan_ip);
        text_key(dm, "lan_ip", v->dash_lan_ip);

        text_key(child(root, "jwt_stream"), "cur_passwd", v->jwt_stream_cur_enc);
        text_key(child(root, "jwt_stream"), "old_passwd", v->jwt_stream_old_enc);
        text_key(child(root, "jwt_interface"), "cur_passwd", v->jwt_interface_cur_enc);
        text_key(child(root, "jwt_interface"), "old_passwd", v->jwt_interface_old_enc);

        YAML::Node https = child(root, "https_cert");
        text_key(https, "cert_path", v->https_cert_path);
        text_key(https, "key_path", v->https_key_path);
        text_key(https, "key_passwd", v->https_key_passwd_enc);

        YAML::Node vod = child(root, "vodserve");
        v->has_vodserve = vod.IsDefined() && !vod.IsNull();
        // `v` still carries the previous load's address. Clearing it first means a removed section
        // really disappears, and a section with only `ip` gets port 0, not the old port.
        v->vodserve_ip.clear();
        v->vodserve_port = 0;
        if (v->has_vodserve) {
            text_key(vod, "ip", v->vodserve_ip);
            port_key(vod, "port", v->vodserve_port);
        }
        // Presence is stored apart from the text because publish_dash() chooses by it: an empty
        // `paas_elb_addr:` still counts as given.
        v->has_paas_elb = has(root, "paas_elb_addr");
        v->paas_elb_addr.clear();
        if (v->has_paas_elb) text_key(root, "paas_elb_addr", v->paas_elb_addr);
    } catch (const YAML::Exception &e) {
        error = e.msg.empty() ? std::string(e.what()) : e.msg;
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!error.empty()) {
        printf("load config file failed, %s\n", error.c_str());
        fflush(stdout);
        TolmAutoLock lock(m_dash_lock);
        m_load_error = error;
        return -1;
    }
    std::string http_pass, https_pass;
    // Needs the agent's socket and the encrypted phrases just parsed, and has to precede the first
    // publish so that a failure leaves the running configuration in place.
    if (open_pass_phrases(v->sec.key_agent.unix_addr, v->sec.http.key_passwd_enc, v->https_key_passwd_enc, http_pass, https_pass) != 0) {
        printf("get_decrypt error:%d\n", -1);
        fflush(stdout);
        TolmAutoLock lock(m_dash_lock);
        m_load_error = "a TLS pass phrase could not be opened by the key agent";
        return -1;
    }
    bool tls_disabled;
    {
        TolmAutoLock lock(m_dash_lock);
        tls_disabled = m_tls_disabled;
    }
    // Once init_ssl_prerequisites() has switched HTTPS off, a reload would otherwise bring the
    // port back from the file.
    if (tls_disabled) v->hls_listen_tls = 0;
    publish_dash(v);
    {
        // The framework's snapshot is replaced, not edited: copy, set, publish. This has to follow
        // publish_dash(), which carries the previous pass phrase into the snapshot it builds.
        auto base = std::make_shared<Values>(*values());
        base->m_http_server_key_passwd_decrypted = http_pass;
        publish_values(base);
    }
    // The centre's certificate stands until it changes again; the file's
    // is taken when the centre sent none.
    set_player_tls_files(v->https_cert_path, v->https_key_path, https_pass);
    tolm_wipe(http_pass);
    tolm_wipe(https_pass);
    TolmAutoLock lock(m_dash_lock);
    m_load_error.clear();
    // Recorded on success only, so after a refused file log_level_changed() goes on reading the
    // last good path.
    m_path = path;
    if (v->has_log_section) m_last_level = v->sec.log.level;
    return 0;
}

void DashConfig::publish_dash(std::shared_ptr<const DashValues> v)
{
    // The framework's snapshot carries the same settings under its names;
    // the hls module answers for both module names.
    auto b = std::make_shared<Values>();
    // `b` starts from default values, so the opened pass phrase must be carried over;
    // init_ssl_prerequisites() republishes without asking the key agent again.
    b->m_http_server_key_passwd_decrypted = values()->m_http_server_key_passwd_decrypted;
    sections::MediaSections sec = v->sec;
    sections::ModuleSection hls;
    hls.wan_ip = v->hls_wan_ip;
    hls.lan_ip = v->hls_lan_ip;
    hls.listen = v->hls_listen;
    hls.listening = tolm_split_listening_list(v->hls_listen_ip);
    sec.modules["hls"] = hls;
    sec.modules["dash"] = hls;
    // The module entries have to be in `sec` before this call, as it works from that copy and not
    // from `v`.
    apply_sections(sec, *b);
    b->m_system_deamon = v->daemon;
    b->m_enableUrlShortToken = v->enable_url_short_token;
    b->m_playhub_nodetype = v->node_type;
    b->m_playhub_addr_type = v->net_type;
    b->m_playhub_jwt_timeout = v->jwt_timeout;
    b->m_playhub_threadpoolsize = v->thread_pool_size;
    b->m_playhub_region = v->region;
    // Not a setting of the file: the id is asked from the machine at each publish.
    b->m_playhub_service_id = getFirstETHMac();
    b->m_playhub_service_name = v->service_name;
    b->m_playhub_idc_id = v->idc_id;
    b->m_playhub_operator = v->op;
    b->m_enable_flow_stat = v->bandwidth_enable;
    b->m_bandwidth_queue_maxsize = v->bandwidth_queue_maxsize;
    b->m_bandwidth_retrytimes = v->bandwidth_retry_maxcount;
    b->m_bandwidth_reportinterval = v->bandwidth_report_interval_ms;
    // A negative size becomes 0; cast directly to uint64_t, -1 would turn into
    // 18446744073709551615.
    b->m_bandwidth_statfilemaxsize = (uint64_t)(v->bandwidth_stat_file_maxsize > 0 ? v->bandwidth_stat_file_maxsize : 0);
    b->m_jwt_stream_passwd_current_encrypted = v->jwt_stream_cur_enc;
    b->m_jwt_stream_passwd_old_encrypted = v->jwt_stream_old_enc;
    b->m_jwt_interface_passwd_current_encrypted = v->jwt_interface_cur_enc;
    b->m_jwt_interface_passwd_old_encrypted = v->jwt_interface_old_enc;
    // The playback service: the `vodserve` section, else `paas_elb_addr`.
    if (v->has_vodserve) {
        b->m_paas_elb_addr = {v->vodserve_ip, v->vodserve_port};
    } else if (v->has_paas_elb) {
        std::string host;
        uint16_t port = 0;
        // An address that cannot be split does not fail the load; it is published with port 0.
        if (tolm_split_host_port(v->paas_elb_addr, host, port) != 0) port = 0;
        b->m_paas_elb_addr = {host, port};
    }
    b->m_vodserve_ipaddr = b->m_paas_elb_addr;
    b->m_enable_ops_report = false;
    {
        TolmAutoLock lock(m_dash_lock);
        // Only the pointer swap is locked, the mapping above runs outside, so readers wait very
        // briefly.
        m_dash = std::move(v);
    }
    publish_values(b);
}

// With a local centre there is no client to start, and success means that the current stream
// secret can be obtained: 0 if it is not empty, else -1. The copy fetched for this test is wiped
// at once.
int DashConfig::load_config_from_apollo()
{
    std::shared_ptr<const DashValues> v = dash_values();
    if (v->sec.centre.is_local()) {
        std::string s = get_jwt_stream_current_passwd();
        bool ok = !s.empty();
        tolm_wipe(s);
        return ok ? 0 : -1;
    }
    ensure_centre_client();
    // `c` points into the snapshot; the local `v` keeps it alive during the call even if a reload
    // publishes a new one.
    const sections::CentreSection &c = v->sec.centre;
    return get_config_center_client()->init_apollo(c.appid, c.cluster, c.namespaces, c.cache_dir, c.meta_addr);
}

int DashConfig::log_level_changed()
{
    std::string path;
    int in_effect = 0;
    {
        TolmAutoLock lock(m_dash_lock);
        path = m_path;
        in_effect = m_last_level;
    }
    // The file is reread without the lock, so threads calling dash_values() do not wait for the
    // disk.
    int n = tolm_log_level_changed(path, in_effect);
    // On failure the remembered level stays, and the next call compares with the same one.
    if (n < 0) return -1;
    TolmAutoLock lock(m_dash_lock);
    m_last_level = n;
    return n;
}

std::string DashConfig::get_config_file() const
{
    TolmAutoLock lock(m_dash_lock);
    return m_path;
}

std::string DashConfig::get_paas_redis_passwd_decrypt() { return TolmConfig::get_paas_redis_passwd_decrypt(); }

int DashConfig::init_ssl_prerequisites()
{
    std::shared_ptr<const DashValues> v = dash_values();
    if (v->hls_listen_tls == 0) {
        TOLM_LOG_WARN(0, "HTTPS is not supported");
        return -1;
    }
    // Asks the getters and not `v`, because the certificate in force may have come from the centre
    // instead of the file.
    if (!get_https_cert_path().empty() && !get_https_key_path().empty()) return 0;
    auto nv = std::make_shared<DashValues>(*v);
    nv->hls_listen_tls = 0;
    {
        TolmAutoLock lock(m_dash_lock);
        // Set as well as the port in `nv`: the port lasts until the next load, the flag makes that
        // load clear it again.
        m_tls_disabled = true;
    }
    publish_dash(nv);
    TOLM_LOG_WARN(0, "No SSL certificate configured cert_path key_path. Disable HTTPS");
    return -1;
}

// The four values come from one snapshot, so they belong to the same load; the result is 0 in
// every case.
int DashConfig::get_dash_log_param(std::string &path, int &level, int &mode, int &size) const
{
    std::shared_ptr<const DashValues> v = dash_values();
    path = v->sec.log.path;
    level = v->sec.log.level;
    mode = v->sec.log.mode;
    size = v->sec.log.size;
    return 0;
}

namespace {
bool is_hls_name(const std::string &name) { return name == "hls" || name == "dash"; }
}  // namespace

std::string DashConfig::get_module_listen_ip(const std::string &name) const
{
    return is_hls_name(name) ? dash_values()->hls_listen_ip : std::string();
}
// 0 stands both for a foreign module name and for HTTPS being off.
uint16_t DashConfig::get_module_listen_tls_port(const std::string &name) const
{
    return is_hls_name(name) ? dash_values()->hls_listen_tls : 0;
}
std::string DashConfig::get_dash_module_wan_ip(const std::string &name) const
{
    return is_hls_name(name) ? dash_values()->hls_wan_ip : std::string();
}
std::string DashConfig::get_dash_module_lan_ip(const std::string &name) const
{
    return is_hls_name(name) ? dash_values()->hls_lan_ip : std::string();
}
uint16_t DashConfig::get_dash_module_listen_port(const std::string &name) const
{
    return is_hls_name(name) ? dash_values()->hls_listen : 0;
}
int DashConfig::get_hls_window_size() const { return dash_values()->hls_window_size; }
int DashConfig::get_hls_fragment_size() const { return dash_values()->hls_fragment_size; }
int DashConfig::get_dash_fragment_num() const { return dash_values()->dash_fragment_num; }
std::string DashConfig::get_dash_path() const { return dash_values()->dash_path; }
std::vector<std::string> DashConfig::get_cors_origins() const { return dash_values()->cors_origins; }

std::string DashConfig::get_https_cert_path() const { return get_player_tls_cert_path(); }
std::string DashConfig::get_https_key_path() const { return get_player_tls_key_path(); }
std::string DashConfig::get_https_key_passwd() const { return get_player_tls_key_passwd(); }

int DashConfig::get_dash_client_timeout(const std::string &mode) const
{
    auto v = dash_values();
    auto it = v->sec.modes.find(mode);
    // Any mode without an entry, including a misspelt one, gets 30000 ms instead of an error.
    return it == v->sec.modes.end() ? 30000 : it->second.client_timeout;
}

