/*
 * Reads devgate's YAML file into an immutable DevValues snapshot and republishes the same settings
 * as the framework's Values for the shared classes. load_config comes first, because
 * load_config_from_apollo takes the centre's address and namespaces from its result. What the
 * centre delivers arrives in callbackOnLoadNamespaces, whose Redis and unitdesk handlers copy the
 * current DevValues, change a few fields and publish the copy. No lock spans that sequence, so
 * writers must run one at a time, while readers may call at any moment.
 */
#include "devgate_config.h"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "config/log_level_reread.h"
#include "config/apollo_client.h"
#include "config/key_agent_client.h"
#include "securec.h"

namespace {

// The sub-sections of "server" that load_config looks up. A mode under another name in the file is
// not read, and its timeouts come out as the getters' fallback.
const char *const kModes[] = {"live", "vod", "down", "talk"};

std::string time_text()
{
    TolmTime now = TolmTime::now();
    return now.to_string();
}

// Lets lookups be chained through sections that may be missing: the result is an undefined node,
// not an exception. IsDefined is asked first because yaml-cpp throws when the type of a missing
// key's node is queried.
YAML::Node child(const YAML::Node &parent, const char *key)
{
    if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return parent[key];
}

// A text key; an empty value (`key:`) is the empty text.
std::string text_of(const YAML::Node &parent, const char *key, const std::string &def = std::string())
{
    // A missing key and an empty one differ here: only the missing key yields def. A value that is
    // a map or a list makes as() throw, which fails the whole load.
    YAML::Node n = child(parent, key);
    if (!n.IsDefined()) return def;
    if (n.IsNull()) return std::string();
    return n.as<std::string>();
}

// Unlike text_of, an empty value (`key:`) counts as missing and gives def. Text that is not an
// integer throws, and load_config turns that into a load error.
int int_of(const YAML::Node &parent, const char *key, int def)
{
    YAML::Node n = child(parent, key);
    if (!n.IsDefined() || n.IsNull()) return def;
    return n.as<int32_t>();
}

// 0 stands for "not configured". A number that does not fit 16 bits, such as 70000, throws instead
// of being cut down.
uint16_t port_of(const YAML::Node &parent, const char *key)
{
    YAML::Node n = child(parent, key);
    if (!n.IsDefined() || n.IsNull()) return 0;
    return n.as<uint16_t>();
}

bool equal_nocase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// "host[:port]" of the centre's address properties.
void split_addr(const std::string &value, std::string &host, uint16_t &port, bool &has_port)
{
    size_t colon = value.find(':');
    has_port = colon != std::string::npos;
    host = has_port ? value.substr(0, colon) : value;
    port = has_port ? (uint16_t)atoi(value.c_str() + colon + 1) : 0;
}

}  // namespace

// m_dev starts as a default DevValues, so dev_values() returns a usable object even before
// load_config has run, and the getters need no null check.
DevgateConfig::DevgateConfig() : m_dev(std::make_shared<const DevValues>())
{
    set_centre_profile(centre_profile_of_devgate());
}

// Names the four namespaces that callbackOnLoadNamespaces has handlers for; a namespace added here
// needs a handler there too. The load-balancer one is narrowed to its unitdesk entry.
CentreProfile DevgateConfig::centre_profile_of_devgate()
{
    return {{centre::register_center(), centre::jwt_stream(), centre::jwt_interface(), centre::elb_inside({"unitdesk"})},
            ""};
}

DevgateConfig::~DevgateConfig() = default;

// The lock covers just the copying of the pointer. The caller then holds a snapshot that later
// publishes replace but do not alter, so several fields read from one returned pointer belong
// together.
std::shared_ptr<const DevgateConfig::DevValues> DevgateConfig::dev_values() const
{
    TolmAutoLock lock(m_dev_lock);
    return m_dev;
}

std::string DevgateConfig::load_error() const
{
    TolmAutoLock lock(m_dev_lock);
    return m_load_error;
}

// Fills a private DevValues, opens the TLS pass phrase if there is one, and only then publishes.
// Returns 0, or -1 with the reason in load_error(). Parse errors, wrong value types and a missing
// path are all raised as exceptions inside the try block, so they share one failure exit.
int DevgateConfig::load_config(const std::string &path)
{
    auto v = std::make_shared<DevValues>();
    std::string error;
    try {
        if (path.empty()) throw std::runtime_error("bad file: no configuration file given");
        YAML::Node root = YAML::LoadFile(path);
        if (!root.IsMap()) throw std::runtime_error("the file is not a YAML mapping");

        YAML::Node system = child(root, "system");
        // Only the exact text "on" turns this on; "On", "yes" and "true" leave it off.
        v->daemon = text_of(system, "daemon") == "on";

        YAML::Node log = child(root, "log");
        // An empty `log:` counts as no section: the log fields keep their defaults, and
        // get_devgate_log_param then leaves its caller's values alone.
        v->has_log_section = log.IsDefined() && !log.IsNull();
        if (v->has_log_section) {
            // At start the names are compared exactly; any other text is 1.
            sections::LogRules rules;
            rules.exact_level_names = true;
            const sections::LogSection s = sections::LogSection::read(log, {}, rules);
            v->log_path = s.path;
            v->log_level = s.level;
            v->log_mode = s.mode;
            v->log_size = s.size;
        }

        YAML::Node dg = child(root, "devgate");
        v->idc_id = text_of(dg, "idc_id");
        v->service_name = text_of(dg, "service_name");
        v->op = text_of(dg, "operator");
        v->addr_type = int_of(dg, "addr_type", 0);
        v->node_type = int_of(dg, "node_type", 0);
        v->jwt_timeout = int_of(dg, "jwt_timeout", 0);

        const sections::CentreSection centre = sections::CentreSection::read(root, {});
        v->configuration_center = centre.configuration_center;
        v->apollo_appid = centre.appid;
        v->apollo_cluster = centre.cluster;
        v->apollo_meta_addr = centre.meta_addr;
        v->apollo_cache_dir = centre.cache_dir;
        v->apollo_namespaces = centre.namespaces;

        v->jwt_stream_cur_enc = text_of(child(root, "jwt_stream"), "cur_passwd");
        v->jwt_stream_old_enc = text_of(child(root, "jwt_stream"), "old_passwd");
        v->jwt_interface_cur_enc = text_of(child(root, "jwt_interface"), "cur_passwd");
        v->jwt_interface_old_enc = text_of(child(root, "jwt_interface"), "old_passwd");

        const sections::TokenRedisSection redis = sections::TokenRedisSection::read(child(root, "redis_address"), {});
        v->redis_ip = redis.ip;
        v->redis_port = redis.port;
        v->redis_passwd_enc = redis.passwd_enc;

        YAML::Node unitdesk = child(root, "unitdesk");
        if (unitdesk.IsDefined()) {
            v->unitdesk_ip = text_of(unitdesk, "ip");
            v->unitdesk_port = port_of(unitdesk, "port");
        } else {
            std::string elb = text_of(root, "paas_elb_addr");
            bool has_port = false;
            split_addr(elb, v->unitdesk_ip, v->unitdesk_port, has_port);
        }
        YAML::Node idc = child(root, "idc_agent");
        v->idc_agent_ip = text_of(idc, "idc_agent_ip");
        v->idc_agent_port = port_of(idc, "idc_agent_port");
        const sections::ClusterAgentSection agent =
            sections::ClusterAgentSection::read(child(root, "agent_api_service"), {});
        v->agent_ip = agent.ip;
        v->agent_port = agent.port;
        YAML::Node mix = child(root, "mix_business");
        v->mix_business_ip = text_of(mix, "http_server_ip");
        v->mix_business_port = port_of(mix, "http_server_port");

        sections::HttpApiKeys http_keys;
        // The shared section readers have key names of their own; these assignments, and the one
        // for the data timeout further down, select the names used in devgate's file.
        http_keys.addr = "local_http_ip";
        http_keys.port = "local_http_port";
        const sections::HttpApiSection http = sections::HttpApiSection::read(child(root, "http"), {}, http_keys);
        v->http_ip = http.addr;
        v->http_port = http.port;
        v->cert_path = http.cert_path;
        v->key_path = http.key_path;
        v->key_passwd_enc = http.key_passwd_enc;
        v->unix_addr = sections::KeyAgentSection::read(child(root, "unix"), {}).unix_addr;

        YAML::Node server = child(root, "server");
        sections::PlayModeKeys mode_keys;
        mode_keys.data = "device_data_timeout";
        for (const char *mode : kModes) {
            YAML::Node m = child(server, mode);
            // A mode that is missing or empty gets no entry in modes, which is what makes the
            // timeout getters answer 30000 for it.
            if (!m.IsDefined() || m.IsNull()) continue;
            const sections::PlayModeTimeouts t =
                sections::PlayModeTimeouts::read(m, {}, std::string("server.") + mode, mode_keys);
            v->modes[mode] = ModeTimeouts{t.device_timeout, t.client_timeout, t.data_timeout};
        }
        YAML::Node modules = child(root, "modules");
        // A "modules" value that is not a mapping is passed over without an error; the module
        // getters then return empty addresses and port 0.
        if (modules.IsDefined() && modules.IsMap()) {
            for (auto it = modules.begin(); it != modules.end(); ++it) {
                const sections::ModuleSection s = sections::ModuleSection::read(it->second, {});
                Module m;
                m.lan_ip = s.lan_ip;
                m.wan_ip = s.wan_ip;
                m.listen = s.listen;
                v->modules[it->first.as<std::string>()] = m;
            }
        }
        YAML::Node shortt = child(root, "enable_url_short_token");
        // Missing or empty means off, but a value that yaml-cpp cannot read as a boolean throws
        // and fails the load.
        v->enable_url_short_token = shortt.IsDefined() && !shortt.IsNull() && shortt.as<bool>();
    } catch (const YAML::Exception &e) {
        error = e.msg.empty() ? std::string(e.what()) : e.msg;
    } catch (const std::exception &e) {
        error = e.what();
    }
    // Nothing has been published yet, so a failed load leaves the earlier snapshots, path and log
    // level in force and changes only the error text.
    if (!error.empty()) {
        TolmAutoLock lock(m_dev_lock);
        m_load_error = error;
        return -1;
    }
    // The TLS pass phrase is opened once, here.  One that is set but cannot
    // be opened fails the load: going on would quietly serve the control API
    // (and its bearer tokens) without TLS.
    std::string key_passwd;
    if (!v->key_passwd_enc.empty()) {
        std::vector<ApolloProperty> fields{{"http.key_passwd", v->key_passwd_enc}};
        KeyManagerment km(TOLM_CONFIG_LOG_TAG, v->unix_addr);
        // get_decrypt replaces the values in place, so success is judged by the result too: an
        // emptied list or an empty value counts as a failure like a non-zero return.
        if (km.get_decrypt(fields) != 0 || fields.empty() || fields[0].value.empty()) {
            printf("[%s] %s get_decrypt passwd error, exit!\n", time_text().c_str(), "http.key_passwd");
            fflush(stdout);
            TolmAutoLock lock(m_dev_lock);
            m_load_error = "http.key_passwd could not be opened by the key agent";
            return -1;
        }
        key_passwd = fields[0].value;
        // memset_s is used because a plain memset on a buffer about to be destroyed may be
        // optimised away. This wipes the working copy; key_passwd is wiped after its value has
        // been published.
        memset_s(&fields[0].value[0], fields[0].value.size(), 0, fields[0].value.size());
    }
    publish_dev(v);
    if (!key_passwd.empty()) {
        // Published snapshots may be in use by readers, so the opened pass phrase goes into a copy
        // of the one publish_dev has just made, and the copy replaces it.
        auto base = std::make_shared<Values>(*values());
        base->m_http_server_key_passwd_decrypted = key_passwd;
        publish_values(base);
        memset_s(&key_passwd[0], key_passwd.size(), 0, key_passwd.size());
    }
    {
        // Recorded only once the load has succeeded: log_level_changed re-reads this path and
        // compares with this level. Without a log section the level in effect is taken as 0.
        TolmAutoLock lock(m_dev_lock);
        m_load_error.clear();
        m_path = path;
        m_last_level = v->has_log_section ? v->log_level : 0;
    }
    return 0;
}

// Replaces both snapshots from one DevValues. The framework's Values is built from nothing each
// time, so a setting not assigned here falls back to its default on every publish, including those
// caused by a centre update; a new setting the shared classes need must be added here.
void DevgateConfig::publish_dev(std::shared_ptr<const DevValues> v)
{
    // The framework's snapshot carries the same settings under its names, so
    // the shared classes read devgate's file through their own getters.
    auto b = std::make_shared<Values>();
    std::shared_ptr<const Values> old = values();
    // The opened pass phrase is not part of DevValues, so it is carried over by hand; without this
    // line the first centre update would lose it.
    b->m_http_server_key_passwd_decrypted = old->m_http_server_key_passwd_decrypted;
    b->m_system_deamon = v->daemon;
    b->m_playhub_configuration_center = v->configuration_center;
    b->m_is_local = equal_nocase(v->configuration_center, "local");
    b->m_enableUrlShortToken = v->enable_url_short_token;
    b->m_playhub_nodetype = v->node_type;
    b->m_playhub_addr_type = v->addr_type;
    b->m_playhub_jwt_timeout = v->jwt_timeout;
    b->m_playhub_threadpoolsize = -1;
    b->m_playhub_service_id = getFirstETHMac();
    b->m_playhub_service_name = v->service_name;
    b->m_playhub_idc_id = v->idc_id;
    b->m_playhub_operator = v->op;
    b->m_enable_flow_stat = false;
    b->m_log_path = v->log_path;
    static const char *const level_names[] = {"nolog", "error", "warn", "info", "debug"};
    // A level outside 0 to 4 would index past the table, so it becomes entry 1: 7 gives "error",
    // while 0 gives "nolog" and 4 gives "debug".
    b->m_log_level = level_names[v->log_level >= 0 && v->log_level <= 4 ? v->log_level : 1];
    b->m_log_mode = v->log_mode == 2 ? "console" : "file";
    b->m_log_size = v->log_size;
    for (const auto &kv : v->modes) {
        ConnectionCfg c;
        c.device_timeout = kv.second.device_timeout;
        c.client_timeout = kv.second.client_timeout;
        c.data_timeout = kv.second.data_timeout;
        b->m_server_cfg[kv.first] = c;
    }
    for (const auto &kv : v->modules) {
        ModuleNetCfg m;
        m.wan_ip = kv.second.wan_ip;
        m.lan_ip = kv.second.lan_ip;
        m.listen_port = kv.second.listen;
        // The list holds the LAN address alone; the WAN address is passed on in wan_ip but is not
        // listed for listening.
        m.listening_list = {kv.second.lan_ip};
        b->m_modules_cfg[kv.first] = m;
    }
    b->m_unix_host = v->unix_addr;
    b->m_apollo_namespaces = v->apollo_namespaces;
    b->m_apollo_appid = v->apollo_appid;
    b->m_apollo_cluster = v->apollo_cluster;
    b->m_apollo_cachedir = v->apollo_cache_dir;
    b->m_apollo_meta_addr = v->apollo_meta_addr;
    // The passwords go over still encrypted, as the field names say; only the TLS pass phrase is
    // opened while loading.
    b->m_jwt_stream_passwd_current_encrypted = v->jwt_stream_cur_enc;
    b->m_jwt_stream_passwd_old_encrypted = v->jwt_stream_old_enc;
    b->m_jwt_interface_passwd_current_encrypted = v->jwt_interface_cur_enc;
    b->m_jwt_interface_passwd_old_encrypted = v->jwt_interface_old_enc;
    b->m_http_ipaddr = {v->http_ip, v->http_port};
    b->m_http_server_cert_path = v->cert_path;
    b->m_http_server_key_path = v->key_path;
    b->m_http_server_key_passwd = v->key_passwd_enc;
    b->m_agent_api_service_ipaddr = {v->agent_ip, v->agent_port};
    b->m_paas_elb_addr = {v->unitdesk_ip, v->unitdesk_port};
    b->m_enable_ops_report = false;
    b->m_ops_uploadinterval = 0;
    b->m_paas_redis_addr = {v->redis_ip, v->redis_port};
    b->m_paas_redis_auth_encrypted = v->redis_passwd_enc;
    {
        TolmAutoLock lock(m_dev_lock);
        // v is moved from here, so everything that reads it must come before. The lock is released
        // before publish_values, which means a reader may briefly see the new DevValues beside the
        // old Values.
        m_dev = std::move(v);
    }
    publish_values(b);
}

// Needs a successful load_config before it. With the centre set to "local", in any letter case, no
// client is started, and the call succeeds only if a current JWT stream password can be obtained.
int DevgateConfig::load_config_from_apollo()
{
    std::shared_ptr<const DevValues> v = dev_values();
    if (equal_nocase(v->configuration_center, "local")) {
        std::string s = get_jwt_stream_current_passwd();
        bool ok = !s.empty();
        // The password was fetched just to see whether it is empty, so this copy is wiped at once.
        tolm_wipe(s);
        return ok ? 0 : -1;
    }
    // The media servers' centre client with devgate's namespaces, unless
    // one was installed (tests install fakes).
    ensure_centre_client();
    return get_config_center_client()->init_apollo(v->apollo_appid, v->apollo_cluster, v->apollo_namespaces, v->apollo_cache_dir,
                               v->apollo_meta_addr);
}

// Takes over the Redis address, port and password from the centre. A property that is not
// delivered leaves its setting unchanged: a namespace with only the port set to "6380" keeps the
// address and the password.
int DevgateConfig::process_register_center(const ApolloNamespace &ns)
{
    auto v = std::make_shared<DevValues>(*dev_values());
    std::vector<ApolloProperty> auth;
    for (const auto &p : ns.properties) {
        if (p.key == "global.register.center.port") v->redis_port = (uint16_t)atoi(p.value.c_str());
        else if (p.key == "global.register.center.addr") v->redis_ip = p.value;
        else if (p.key == "global.register.center.auth") auth.push_back(p);
    }
    // Address and port take effect before the password is opened, so they stay in force even when
    // the return value is -1.
    publish_dev(v);
    // Without an auth property there is nothing to open: the password stays.
    if (auth.empty()) return 0;
    KeyManagerment km(TOLM_CONFIG_LOG_TAG, v->unix_addr);
    if (km.get_decrypt(auth) < 0 || auth.empty()) {
        printf("process_redis_propertys get_decrypt passwd error, exit!!!");
        fflush(stdout);
        return -1;
    }
    // The password is kept apart from DevValues under its own lock, so later publishes do not
    // touch it. From here on get_paas_redis_passwd_decrypt prefers it to the one from the file.
    TolmAutoLock lock(m_centre_redis_lock);
    m_centre_redis_passwd = auth[0].value;
    return 0;
}

int DevgateConfig::process_elb_inside(const ApolloNamespace &ns)
{
    for (const auto &p : ns.properties) {
        if (p.key != "global.elb.inside.unitdesk") continue;
        auto v = std::make_shared<DevValues>(*dev_values());
        bool has_port = false;
        uint16_t port = 0;
        split_addr(p.value, v->unitdesk_ip, port, has_port);
        // Only a written port is taken over; split_addr reports 0 when there is none, and that
        // would overwrite the configured port.
        if (has_port) v->unitdesk_port = port;
        publish_dev(v);
    }
    return 0;
}

// Pairs each namespace name with its handler and leaves the walk to dispatch_namespaces. The
// handlers capture this and are used only during the call.
int DevgateConfig::callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces)
{
    const std::vector<NamespaceHandler> handlers = {
        {"global.register.center", [this](const ApolloNamespace &ns) { return process_register_center(ns); }},
        {"paas.jwt.stream",
         [this](const ApolloNamespace &ns) {
             int ret = process_redis_jwt_stream(ns);
             if (ret != 0) printf("process_redis_jwt_stream get_decrypt passwd error, exit!!!");
             return ret;
         }},
        {"global.jwt.interface",
         [this](const ApolloNamespace &ns) {
             int ret = process_redis_jwt_interface(ns);
             if (ret != 0) printf("process_redis_jwt_interface get_decrypt passwd error, exit!!!");
             return ret;
         }},
        {"global.elb.inside", [this](const ApolloNamespace &ns) { return process_elb_inside(ns); }},
    };
    NamespaceDispatchReport report;
    report.failed = [](size_t, const ApolloNamespace &ns, int ret) {
        printf("namespaces[i].namespacen_name:%s ,process error", ns.namespace_name.c_str());
        // The message has no line end, so it could sit in stdout's buffer; the flush also pushes
        // out what the JWT handlers printed without flushing.
        fflush(stdout);
        return ret;
    };
    return dispatch_namespaces(namespaces, handlers, report);
}

// Compares the file's log level with the one last seen and returns the level now in effect, or -1,
// in which case the remembered level stays. DevValues is not updated, so get_devgate_log_param
// goes on reporting the level from the load.
int DevgateConfig::log_level_changed()
{
    std::string path;
    int in_effect = 0;
    {
        TolmAutoLock lock(m_dev_lock);
        path = m_path;
        in_effect = m_last_level;
    }
    // Called on copies, so that m_dev_lock is not held while the helper works and readers of the
    // settings are not kept waiting.
    int n = tolm_log_level_changed(path, in_effect);
    if (n < 0) return -1;
    TolmAutoLock lock(m_dev_lock);
    m_last_level = n;
    return n;
}

// A password delivered by the centre wins; until there is one, the framework's getter answers. The
// inner block releases the lock before that call.
std::string DevgateConfig::get_paas_redis_passwd_decrypt()
{
    {
        TolmAutoLock lock(m_centre_redis_lock);
        if (!m_centre_redis_passwd.empty()) return m_centre_redis_passwd;
    }
    return TolmConfig::get_paas_redis_passwd_decrypt();
}

int DevgateConfig::get_devgate_log_param(std::string &path, int &level, int &mode, int &size)
{
    std::shared_ptr<const DevValues> v = dev_values();
    // Returns 0 here as well, with the arguments untouched, so the caller must set its own
    // defaults beforehand.
    if (!v->has_log_section) return 0;
    path = v->log_path;
    level = v->log_level;
    mode = v->log_mode;
    size = v->log_size;
    return 0;
}

// Each getter takes a snapshot of its own. An address and a port fetched by two calls can
// therefore come from different publishes; code that needs a matching pair should read both from
// one dev_values().
std::string DevgateConfig::get_duv_idc_id() const { return dev_values()->idc_id; }
std::string DevgateConfig::get_duv_service_name() const { return dev_values()->service_name; }
std::string DevgateConfig::get_duv_operator() const { return dev_values()->op; }
int DevgateConfig::get_duv_net_type() const { return dev_values()->addr_type; }
int DevgateConfig::get_duv_node_type() const { return dev_values()->node_type; }
int DevgateConfig::get_duv_jwt_timeout() const { return dev_values()->jwt_timeout; }
std::string DevgateConfig::get_redis_ip() const { return dev_values()->redis_ip; }
uint16_t DevgateConfig::get_redis_port() const { return dev_values()->redis_port; }
std::string DevgateConfig::get_unitdesk_server_addr() const { return dev_values()->unitdesk_ip; }
uint16_t DevgateConfig::get_unitdesk_server_port() const { return dev_values()->unitdesk_port; }
std::string DevgateConfig::get_idc_agent_addr() const { return dev_values()->idc_agent_ip; }
uint16_t DevgateConfig::get_idc_agent_port() const { return dev_values()->idc_agent_port; }
std::string DevgateConfig::GetMixBusinessServerAddr() const { return dev_values()->mix_business_ip; }
uint16_t DevgateConfig::GetMixBusinessServerPort() const { return dev_values()->mix_business_port; }

// 30000 is the answer for a mode without an entry, whether it is unknown or its section was
// missing or empty in the file.
int DevgateConfig::get_devgate_device_timeout(const std::string &mode) const
{
    // The iterator points into the snapshot's map, so the snapshot has to be held in v; searching
    // a temporary could leave the iterator dangling once a publish drops the old snapshot.
    auto v = dev_values();
    auto it = v->modes.find(mode);
    return it == v->modes.end() ? 30000 : it->second.device_timeout;
}
int DevgateConfig::get_devgate_client_timeout(const std::string &mode) const
{
    auto v = dev_values();
    auto it = v->modes.find(mode);
    return it == v->modes.end() ? 30000 : it->second.client_timeout;
}
int DevgateConfig::get_devgate_data_timeout(const std::string &mode) const
{
    auto v = dev_values();
    auto it = v->modes.find(mode);
    return it == v->modes.end() ? 30000 : it->second.data_timeout;
}
std::string DevgateConfig::get_devgate_module_lan_ip(const std::string &name) const
{
    auto v = dev_values();
    auto it = v->modules.find(name);
    return it == v->modules.end() ? std::string() : it->second.lan_ip;
}
std::string DevgateConfig::get_devgate_module_wan_ip(const std::string &name) const
{
    auto v = dev_values();
    auto it = v->modules.find(name);
    return it == v->modules.end() ? std::string() : it->second.wan_ip;
}
// An unknown module gives port 0, which cluster_report_data would send to the agent as "0".
uint16_t DevgateConfig::get_devgate_module_listen_port(const std::string &name) const
{
    auto v = dev_values();
    auto it = v->modules.find(name);
    return it == v->modules.end() ? 0 : it->second.listen;
}
