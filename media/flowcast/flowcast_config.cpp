/*
 * Turns one YAML file into two fresh snapshots, the framework's Values and flowcast's FlowValues,
 * and publishes them only when every step has succeeded. A failed load therefore leaves readers on
 * the previous snapshots and puts its reason in m_load_error. init_ssl_prerequisites and
 * log_level_changed never edit a published snapshot: they copy it, change the copy and publish
 * that. Because init_ssl_prerequisites starts from what is published, it has to run after
 * load_config. m_flow_lock guards both the m_flow pointer and m_load_error.
 */
#include "flowcast_config.h"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <stdexcept>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_utils.h"
#include "config/config_sections.h"
#include "config/log_level_reread.h"
#include "config/key_agent_client.h"

namespace {

// Looks a key up without throwing when the parent is absent or is not a mapping, so lookups can be
// nested. For a file without `server`, child(child(root, "server"), "live") is simply undefined
// and the defaults apply.
YAML::Node child(const YAML::Node &n, const char *key)
{
    if (!n.IsDefined() || !n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return n[key];
}

// A key written with no value (`region:`) is null in YAML and counts as absent, so it gets the
// default. A mapping or list in its place makes as<std::string>() throw, which fails the load.
std::string text_of(const YAML::Node &n, const char *key, const std::string &def = std::string())
{
    YAML::Node v = child(n, key);
    if (!v.IsDefined() || v.IsNull()) return def;
    return v.as<std::string>();
}

int int_of(const YAML::Node &n, const char *key, int def)
{
    YAML::Node v = child(n, key);
    if (!v.IsDefined() || v.IsNull()) return def;
    return v.as<int>();
}

// 0 stands for "not given". A number that does not fit 16 bits, such as 70000, throws instead of
// being cut down.
uint16_t port_of(const YAML::Node &n, const char *key)
{
    YAML::Node v = child(n, key);
    if (!v.IsDefined() || v.IsNull()) return 0;
    return v.as<uint16_t>();
}

// seconds (or another unit) times a factor, refused when it does not fit.
int scaled(int value, int factor, const char *what)
{
    // The product is taken in 64 bits so that the range check sees the true value. With factor
    // 1000, 2147483 gives 2147483000 and passes, 2147484 gives 2147484000 and throws; a negative
    // value throws too, zero is accepted.
    long long r = static_cast<long long>(value) * factor;
    if (r < 0 || r > 2147483647LL) throw std::runtime_error(std::string(what) + " is out of range");
    return static_cast<int>(r);
}

// Tells "no secret configured" from "secret could not be opened": both return an empty string, but
// only the second sets *ok to false. Callers must test ok, not the text. The caller owns the clear
// text it gets and wipes it after use.
std::string open_secret(const std::string &unix_addr, const char *name, const std::string &encrypted, bool *ok)
{
    *ok = true;
    if (encrypted.empty()) return std::string();
    std::vector<ApolloProperty> fields{{name, encrypted}};
    KeyManagerment km(TOLM_CONFIG_LOG_TAG, unix_addr);
    // A reply that reports success but carries an empty value is a failure too, or a configured
    // pass phrase would pass for none.
    if (km.get_decrypt(fields) != 0 || fields.empty() || fields[0].value.empty()) {
        printf("%s get_decrypt passwd error, exit!!!\n", name);
        fflush(stdout);
        *ok = false;
        return std::string();
    }
    std::string clear = fields[0].value;
    tolm_wipe(fields[0].value);
    return clear;
}

}  // namespace

// The lock covers only the copy of the pointer. The caller's shared_ptr keeps its snapshot alive
// and unchanged even if another thread publishes a new one meanwhile.
std::shared_ptr<const FlowcastConfig::FlowValues> FlowcastConfig::flow() const
{
    TolmAutoLock lock(m_flow_lock);
    return m_flow;
}

void FlowcastConfig::publish_flow(std::shared_ptr<const FlowValues> v)
{
    TolmAutoLock lock(m_flow_lock);
    m_flow = std::move(v);
}

std::string FlowcastConfig::load_error() const
{
    TolmAutoLock lock(m_flow_lock);
    return m_load_error;
}

int FlowcastConfig::load_config(const std::string &path)
{
    // Everything is read into these two private objects; other threads see nothing of them until
    // the publish calls at the end.
    auto b = std::make_shared<Values>();
    auto f = std::make_shared<FlowValues>();
    std::string error;
    try {
        if (path.empty()) throw std::runtime_error("no configuration file given");
        b->m_playhub_service_id = getFirstETHMac();
        YAML::Node root = YAML::LoadFile(path);
        if (!root.IsMap()) throw std::runtime_error("the file is not a YAML mapping");

        // The common sections, with flowcast's defaults and key names.
        sections::MediaSections sec;
        sec.centre = sections::CentreSection::read(root, {});
        sec.key_agent = sections::KeyAgentSection::read(child(root, "unix"), {});
        sec.log = sections::LogSection::read(child(root, "log"), {});
        sec.http = sections::HttpApiSection::read(child(root, "http"), {});
        sec.cluster_agent = sections::ClusterAgentSection::read(child(root, "agent_api_service"), {});
        sec.token_redis = sections::TokenRedisSection::read(child(root, "redis_address"), {});
        YAML::Node modules = child(root, "modules");
        sections::ModuleSection::Keys module_keys;
        module_keys.drop_repeats = true;
        for (const char *name : {"fcast", "fcasts", "wss"}) {
            YAML::Node m = child(modules, name);
            if (!m.IsDefined() || m.IsNull()) continue;
            sec.modules[name] = sections::ModuleSection::read(m, {}, module_keys);
            // Only `fcasts` has its certificate files kept here. The pass phrase stays encrypted
            // in the snapshot until init_ssl_prerequisites opens it.
            if (std::string(name) == "fcasts") {
                f->https_cert_path = text_of(m, "cert_path");
                f->https_key_path = text_of(m, "key_path");
                f->https_key_passwd_enc = text_of(m, "key_passwd");
            }
        }
        sections::PlayModeTimeouts::Keys live_keys;
        live_keys.data = "device_data_timeout";
        sec.modes["live"] = sections::PlayModeTimeouts::read(child(child(root, "server"), "live"), {}, "server.live",
                                                             live_keys);
        apply_sections(sec, *b);
        f->log_level = sec.log.level;

        // Only the exact text "on" enables this; "true", "yes" or "On" leave it off. The same
        // holds for bandwidth.enable below.
        b->m_system_deamon = text_of(child(root, "system"), "daemon") == "on";
        YAML::Node st = child(root, "enable_url_short_token");
        // Unlike the "on" switches, this is a YAML boolean: "true" and "yes" both work, and text
        // that is no boolean fails the load.
        b->m_enableUrlShortToken = st.IsDefined() && !st.IsNull() && st.as<bool>();

        YAML::Node fc = child(root, "flowcast");
        b->m_playhub_nodetype = int_of(fc, "node_type", 0);
        b->m_playhub_region = text_of(fc, "region");
        b->m_playhub_addr_type = int_of(fc, "addr_type", 0);
        b->m_playhub_service_name = text_of(fc, "service_name");
        b->m_playhub_idc_id = text_of(fc, "idc_id");
        b->m_playhub_operator = text_of(fc, "operator");
        b->m_playhub_jwt_timeout = int_of(fc, "jwt_timeout", FLOWCAST_JWT_TIMEOUT_DEFAULT_S);
        b->m_playhub_threadpoolsize = int_of(fc, "thread_pool_size", -1);
        std::string cors = text_of(fc, "cors_origins");
        f->cors_origins = tolm_split_listening_list(cors);
        b->m_unidentified_total = int_of(fc, "unidentified_max", FLOWCAST_UNIDENTIFIED_MAX);
        b->m_unidentified_per_addr = int_of(fc, "unidentified_per_addr", -1);

        b->m_jwt_stream_passwd_current_encrypted = text_of(child(root, "jwt_stream"), "cur_passwd");
        b->m_jwt_stream_passwd_old_encrypted = text_of(child(root, "jwt_stream"), "old_passwd");
        b->m_jwt_interface_passwd_current_encrypted = text_of(child(root, "jwt_interface"), "cur_passwd");
        b->m_jwt_interface_passwd_old_encrypted = text_of(child(root, "jwt_interface"), "old_passwd");

        std::string elb = text_of(root, "paas_elb_addr");
        HostPort elb_addr;
        // An absent paas_elb_addr is allowed and leaves an empty host; one that is present must
        // split cleanly.
        if (!elb.empty() && tolm_split_host_port(elb, elb_addr.first, elb_addr.second) != 0)
            throw std::runtime_error("the port of paas_elb_addr is not a number");
        YAML::Node vod = child(root, "vodserve");
        if (vod.IsDefined() && !vod.IsNull()) {
            // Host and port fall back to paas_elb_addr separately. With paas_elb_addr gw:8080, a
            // `vodserve` holding only `ip: vod` gives vod:8080, and one holding only `port: 90`
            // gives gw:90. A `port` key without a value counts as defined and gives 0.
            b->m_paas_elb_addr = {text_of(vod, "ip", elb_addr.first), elb_addr.second};
            if (child(vod, "port").IsDefined()) b->m_paas_elb_addr.second = port_of(vod, "port");
        } else {
            b->m_paas_elb_addr = elb_addr;
        }

        YAML::Node bw = child(root, "bandwidth");
        // The file's value is multiplied by 1000, so the default 5 is stored as 5000 and the
        // report interval's default 60 as 60000.
        b->m_bandwidth_collectinterval = scaled(int_of(bw, "collection_interval", 5), 1000, "bandwidth.collection_interval");
        b->m_bandwidth_reportinterval = scaled(int_of(bw, "report_interval", 60), 1000, "bandwidth.report_interval");
        b->m_bandwidth_queue_maxsize = int_of(bw, "queue_maxsize", 1000);
        // Widened to 64 bits before the multiplication, so large sizes do not overflow an int. The
        // default 4096 becomes 4194304.
        b->m_bandwidth_statfilemaxsize = static_cast<uint64_t>(int_of(bw, "stat_file_maxsize", 4096)) * 1024ull;
        b->m_bandwidth_retrytimes = int_of(bw, "retry_maxcount", 3);
        b->m_enable_flow_stat = text_of(bw, "enable") == "on";
        // These two are fixed here and cannot be set from the file.
        b->m_enable_ops_report = false;
        b->m_ops_uploadinterval = 0;
    } catch (const YAML::Exception &e) {
        // This handler must come before the std::exception one, which would otherwise catch YAML
        // errors as well, since YAML::Exception derives from it. msg is the bare reason; what()
        // also carries the position in the file.
        error = e.msg.empty() ? std::string(e.what()) : e.msg;
    } catch (const std::exception &e) {
        error = e.what();
    }
    // The text doubles as the failure flag. Returning here comes before any publish, so the
    // running configuration is untouched.
    if (!error.empty()) {
        printf("load config file failed, %s\n", error.c_str());
        fflush(stdout);
        TolmAutoLock lock(m_flow_lock);
        m_load_error = error;
        return -1;
    }
    // The control API's pass phrase: one that cannot be opened fails the
    // load, so the API is never served without TLS by mistake.
    bool ok = true;
    std::string key_passwd = open_secret(b->m_unix_host, "http.key_passwd", b->m_http_server_key_passwd, &ok);
    if (!ok) {
        TolmAutoLock lock(m_flow_lock);
        m_load_error = "http.key_passwd could not be opened by the key agent";
        printf("load config file failed, %s\n", m_load_error.c_str());
        return -1;
    }
    b->m_http_server_key_passwd_decrypted = key_passwd;
    // The snapshot now holds its own copy, so the local one is cleared at once.
    tolm_wipe(key_passwd);
    f->config_file = path;
    {
        // The pass phrase is opened by init_ssl_prerequisites; a reload
        // keeps the one in use.
        std::string pass = get_player_tls_key_passwd();
        set_player_tls_files(f->https_cert_path, f->https_key_path, pass);
        tolm_wipe(pass);
    }
    publish_values(b);
    publish_flow(f);
    {
        TolmAutoLock lock(m_flow_lock);
        // Cleared only after a full success, so load_error() speaks of the latest load and not of
        // an earlier failure.
        m_load_error.clear();
    }
    return 0;
}

int FlowcastConfig::init_ssl_prerequisites()
{
    auto f = std::make_shared<FlowValues>(*flow());
    auto b = std::make_shared<Values>(*values());
    // The single way out for "no HTTPS": sets the `fcasts` port to 0 if the module exists,
    // publishes both copies and returns -1 for the caller to pass on. Clearing https_enabled also
    // makes wss_uses_tls() false.
    auto disable = [&](const char *why) {
        TOLM_LOG_WARN(0, "%s", why);
        auto it = b->m_modules_cfg.find("fcasts");
        if (it != b->m_modules_cfg.end()) it->second.listen_port = 0;
        f->https_enabled = false;
        publish_values(b);
        publish_flow(f);
        return -1;
    };
    if (!f->https_key_passwd_enc.empty()) {
        bool ok = true;
        std::string pass = open_secret(b->m_unix_host, "keyPasswd", f->https_key_passwd_enc, &ok);
        if (!ok) return disable("fcasts Failed to get certificate private key password");
        // It replaces one that the "https" namespace gave.
        set_player_tls_passwd(pass);
        tolm_wipe(pass);
    }
    auto it = b->m_modules_cfg.find("fcasts");
    // The `fcasts` listener decides for websocket TLS as well: without it, or with its port 0,
    // https_enabled is false even when a certificate is configured.
    if (it == b->m_modules_cfg.end() || it->second.listen_port == 0) return disable("HTTPS is not supported");
    // A key kept without a pass phrase is served as it is.
    if (get_https_cert_path().empty() || get_https_key_path().empty())
        return disable("No SSL certificate configured. Disable HTTPS");
    f->https_enabled = true;
    publish_flow(f);
    return 0;
}

// Returns the level now in force, or -1 with nothing published. The new snapshot differs from the
// old one only in log_level.
int FlowcastConfig::log_level_changed()
{
    auto f = flow();
    int level = f->log_level;
    if (tolm_log_level_changed(f->config_file, level) < 0) return -1;
    auto n = std::make_shared<FlowValues>(*f);
    n->log_level = level;
    publish_flow(n);
    return level;
}

int FlowcastConfig::load_config_from_apollo()
{
    // With a local configuration nothing is fetched; the call only checks that the current stream
    // key can be had, and wipes the copy it tested.
    if (is_local()) {
        std::string s = get_jwt_stream_current_passwd();
        bool ok = !s.empty();
        tolm_wipe(s);
        return ok ? 0 : -1;
    }
    // The client has to exist before the framework's loader runs.
    ensure_centre_client();
    return TolmConfig::load_config_from_apollo();
}

CentreProfile FlowcastConfig::centre_profile_of_flowcast()
{
    return {{centre::register_center(), centre::jwt_stream(), centre::jwt_interface(), centre::elb_inside(),
             centre::rabbitmq_device(), centre::https()},
            ""};
}
