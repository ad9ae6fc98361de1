/*
 * Holds psgate's settings from two sources: a YAML file read at start, and values the
 * configuration centre delivers later. load_config builds a fresh PsValues, has the key agent open
 * the secrets and publishes the result as an immutable snapshot, also translated for the base
 * class. load_config_from_apollo then starts the centre client, and callbackOnLoadNamespaces sends
 * each namespace to a process_ method that stores its values under m_center_lock. Getters read the
 * snapshot through ps_values(), and those for the Redis address and the unitdesk and selvane
 * endpoints prefer the centre's value once one has arrived.
 */
#include "psgate_config.h"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "config/log_level_reread.h"
#include "config/apollo_client.h"
#include "config/key_agent_client.h"
#include "securec.h"

// The trailing space separates the version from the build suffix, which main appends directly.
const char *const PSGATE_APP_VERSION = "PSGATE v1.0.2.20240418 ";

namespace {

// These names serve both as keys of the timeouts map and as section names under "server" in the
// file, so a mode added here is loaded and passed to the base class as well.
const char *const kModes[] = {"live", "vod", "talk", "down"};

// A conversion failure of our own (the YAML reader throws its own kinds).
struct LoadError : std::exception {
    // Derives from std::exception so that load_config reports it through the same catch as the
    // YAML reader's errors.
    explicit LoadError(std::string m) : msg(std::move(m)) {}
    const char *what() const noexcept override { return msg.c_str(); }
    std::string msg;
};

// Leaves out unchanged when the section or key is absent, so the caller's preset value acts as the
// default. A key present without a value empties a string but leaves other types alone. A value of
// the wrong type throws, which ends load_config with -2.
template <typename T>
void read_key(const YAML::Node &sec, const char *key, T &out)
{
    // IsDefined has to come first: on a node obtained from an absent key, yaml-cpp throws from
    // IsMap.
    if (!sec.IsDefined() || !sec.IsMap()) return;
    const YAML::Node n = sec[key];
    if (!n.IsDefined() || n.IsNull()) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (n.IsDefined()) out.clear();
        }
        return;
    }
    out = n.as<T>();
}

void wipe(std::string &s)
{
    // Overwrites before clearing, because clear() only resets the length and leaves the old
    // characters in the buffer.
    if (!s.empty()) memset_s(&s[0], s.size(), 0, s.size());
    s.clear();
}

}  // namespace

PsgateConfig::PsgateConfig() : m_ps(std::make_shared<const PsValues>())
{
    // Even before a file is loaded, the snapshot has an entry for each mode, so the timeout
    // getters find defaults.
    auto v = std::make_shared<PsValues>();
    for (const char *m : kModes) v->timeouts[m] = TimeoutConfig();
    m_ps = v;
    set_centre_profile(centre_profile_of_psgate());
}

CentreProfile PsgateConfig::centre_profile_of_psgate()
{
    CentreProfile p;
    p.namespaces = {centre::register_center(), centre::paas_redis(),           centre::jwt_stream(),
                    centre::jwt_interface(),   centre::elb_inside({"unitdesk", "selvane"}), centre::rabbitmq_device()};
    // The Redis, register-centre and RabbitMQ namespaces share one line for
    // a reply without "configurations".
    p.namespaces[5].missing_line = "parse_apollo_config_redis NULL == pconfig";
    // Plain HTTP to the centre, whatever the HTTP API's TLS settings.
    p.scheme = "http";
    return p;
}

PsgateConfig::~PsgateConfig() = default;

// Copies the pointer under the lock and lets the caller read without it. The snapshot is never
// modified after publishing and stays alive as long as someone holds it, even when a newer one
// replaces it.
std::shared_ptr<const PsgateConfig::PsValues> PsgateConfig::ps_values() const
{
    TolmAutoLock lock(m_ps_lock);
    return m_ps;
}

// Takes over a finished snapshot; the caller must not change it afterwards.
void PsgateConfig::publish_ps(std::shared_ptr<const PsValues> v)
{
    // The translation needs *v, so it comes before the move, and it runs outside m_ps_lock, which
    // then covers just the pointer swap.
    publish_values(shared_values_of(*v));
    TolmAutoLock lock(m_ps_lock);
    m_ps = std::move(v);
}

// Compares only as many characters as the text has, up to the length of the word, ignoring case.
// So "f", "FALSE" and "falsey" all give false, as do "o", "of" and "off", while "on" differs from
// "of" at the second character and gives true. A leading 0 or an empty text also gives false.
bool PsgateConfig::parse_check_ssrc(const std::string &text)
{
    size_t n = text.size();
    if (n == 0) return false;
    size_t k5 = n < 5 ? n : 5, k2 = n < 2 ? n : 2;
    if (strncasecmp(text.c_str(), "false", k5) == 0) return false;
    if (strncasecmp(text.c_str(), "off", k2) == 0) return false;
    if (text[0] == '0') return false;
    return true;
}

// Matches exact lower-case words; anything else, such as "Debug", falls back to 1, the level of
// "error".
int PsgateConfig::parse_start_log_level(const std::string &text)
{
    if (text == "debug") return 4;
    if (text == "info") return 3;
    if (text == "warn") return 2;
    if (text == "error") return 1;
    if (text == "nolog") return 0;
    return 1;
}

int PsgateConfig::parse_elb_addr(const std::string &text, std::string &scheme, std::string &host, uint16_t &port)
{
    std::string rest = text;
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    } else {
        scheme = "http";
    }
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        host = rest;
        port = scheme == "http" ? 80 : 443;
        return 0;
    }
    std::string digits = rest.substr(colon + 1);
    if (digits.empty()) return -1;
    char *end = nullptr;
    long n = strtol(digits.c_str(), &end, 10);
    // The end pointer must sit on the terminator, so "80a" or "80/path" is refused instead of
    // being read as 80.
    if (!end || *end != '\0' || n < 0 || n > 65535) return -1;
    host = rest.substr(0, colon);
    port = (uint16_t)n;
    return 0;
}

// Differs from parse_elb_addr in that an address without a port leaves port as the caller set it,
// so the caller must preload it. Nothing is reported back, and a null scheme means that the caller
// does not want that part.
void PsgateConfig::parse_inside_addr(const std::string &text, std::string *scheme, std::string &host, uint16_t &port)
{
    std::string rest = text;
    size_t sep = text.find("://");
    if (sep != std::string::npos) {
        if (scheme) *scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    } else if (scheme) {
        *scheme = "http";
    }
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        host = rest;
        return;
    }
    host = rest.substr(0, colon);
    port = (uint16_t)atoi(rest.c_str() + colon + 1);
}

// Replaces the values in fields with their decrypted text. It takes the key agent's socket from
// the published snapshot, so it works for centre values only after load_config has published;
// load_config itself uses the address it has just read.
int PsgateConfig::decrypt_fields(int log_tag, std::vector<ApolloProperty> &fields)
{
    KeyManagerment km(log_tag, ps_values()->unix_addr);
    return km.get_decrypt(fields) == 0 ? 0 : -1;
}

// Returns 0, -2 when the file cannot be read or converted, or -1 when the key agent cannot open a
// secret. The start-up hook in main relies on -2 meaning that the reason was already printed.
int PsgateConfig::load_config(const std::string &path)
{
    // Works on a private object, so readers keep the old snapshot until publish_ps at the end.
    auto v = std::make_shared<PsValues>();
    for (const char *m : kModes) v->timeouts[m] = TimeoutConfig();
    // These hold the encrypted texts from the file; the decrypted ones get their own variables
    // further down.
    std::string redis_pwd_enc, jwt_secret_enc, jwt_interface_enc, rabbitmq_pwd_enc;
    try {
        if (path.empty()) throw LoadError("bad file: no configuration file given");
        YAML::Node root = YAML::LoadFile(path);
        if (!root.IsMap()) throw LoadError("the file holds no mapping");

        std::string daemon;
        read_key(root["system"], "daemon", daemon);
        // Only the exact text "on" turns this on.
        v->daemon = daemon == "on";
        v->unix_addr = sections::KeyAgentSection::read(root["unix"], {}).unix_addr;
        // Preset before reading, so leaving the key out selects the centre. Any other text, or the
        // key without a value, keeps psgate on the file alone, because load_config_from_apollo
        // then does nothing.
        v->configuration_center = "apollo";
        read_key(root, "configuration_center", v->configuration_center);
        read_key(root, "enable_url_short_token", v->enable_url_short_token);
        read_key(root["unidentified_limits"], "total", v->unidentified_total);
        read_key(root["unidentified_limits"], "per_addr", v->unidentified_per_addr);
        // -1 is accepted; -2 and below are refused.
        if (v->unidentified_total < -1 || v->unidentified_per_addr < -1)
            throw LoadError("unidentified_limits: a limit is negative");

        std::string elb;
        read_key(root["elb"], "addr", elb);
        if (!elb.empty()) {
            uint16_t port = 0;
            if (parse_elb_addr(elb, v->elb_schema, v->unitdesk_host, port) != 0)
                throw LoadError("the port of elb.addr \"" + elb + "\" is not a number");
            v->unitdesk_port = port;
            v->selvane_host = v->unitdesk_host;
            v->selvane_port = port;
        }
        const sections::TokenRedisSection redis = sections::TokenRedisSection::read(root["paas_redis"], {});
        v->paas_redis_ip = redis.ip;
        v->paas_redis_port = redis.port;
        redis_pwd_enc = redis.passwd_enc;
        read_key(root["jwt"], "secret", jwt_secret_enc);
        read_key(root["jwt"], "interface_secret", jwt_interface_enc);
        read_key(root["rabbitmq"], "password", rabbitmq_pwd_enc);

        const YAML::Node log = root["log"];
        if (log.IsDefined() && log.IsMap()) {
            read_key(log, "path", v->log_path);
            std::string level = "error";
            read_key(log, "level", level);
            v->log_level_text = level;
            v->log_level = parse_start_log_level(level);
            std::string mode = "file";
            read_key(log, "mode", mode);
            // 2 stands for console and 1 for file, so an unknown mode ends up as file.
            v->log_mode = mode == "console" ? 2 : 1;
            int size_mb = 100;
            read_key(log, "size", size_mb);
            // The logger takes a 32-bit byte count: 2047 MiB at most.
            if (size_mb < 1) size_mb = 1;
            // 2047 * 1048576 = 2146435072 still fits a signed 32-bit int, while 2048 would give
            // 2147483648 and overflow.
            if (size_mb > 2047) size_mb = 2047;
            v->log_size = size_mb * 1048576;
        }

        const YAML::Node ps = root["psgate"];
        read_key(ps, "node_type", v->node_type);
        read_key(ps, "region", v->region);
        read_key(ps, "net_type", v->net_type);
        read_key(ps, "jwt_timeout", v->jwt_timeout);
        // Parsed only when the key is there, so the preset in PsValues holds otherwise. A key
        // without a value empties the text, which parse_check_ssrc reads as false.
        if (ps.IsDefined() && ps.IsMap() && ps["check_ssrc"].IsDefined()) {
            std::string check = "on";
            read_key(ps, "check_ssrc", check);
            v->check_ssrc = parse_check_ssrc(check);
        }
        read_key(ps, "calculate_lost_rate", v->calculate_lost_rate);

        const YAML::Node apollo = root["apollo"];
        read_key(apollo, "appid", v->apollo_appid);
        read_key(apollo, "cluster", v->apollo_cluster);
        read_key(apollo, "cache_dir", v->apollo_cache_dir);
        read_key(apollo, "meta_addr", v->apollo_meta_addr);
        // A sequence is copied in file order and an empty value leaves the list empty; a single
        // name written as plain text is an error.
        if (apollo.IsDefined() && apollo.IsMap() && apollo["namespace"].IsDefined()) {
            const YAML::Node names = apollo["namespace"];
            if (names.IsSequence())
                for (const auto &n : names) v->apollo_namespaces.push_back(n.as<std::string>());
            else if (!names.IsNull())
                throw LoadError("apollo.namespace is not a sequence");
        }

        // The agent defaults to the unitdesk endpoint, so this has to stay after the elb section
        // has been read.
        v->idc_agent_ip = v->unitdesk_host;
        v->idc_agent_port = v->unitdesk_port;
        const YAML::Node idc = root["idc_agent"];
        read_key(idc, "idc_agent_ip", v->idc_agent_ip);
        if (idc.IsDefined() && idc.IsMap() && idc["idc_agent_port"].IsDefined() && !idc["idc_agent_port"].IsNull())
            v->idc_agent_port = (uint16_t)atoi(idc["idc_agent_port"].as<std::string>().c_str());

        read_key(root["bandwidth"], "collection_interval", v->bandwidth_collection_interval);
        read_key(root["bandwidth"], "report_interval", v->bandwidth_report_interval);

        const YAML::Node server = root["server"];
        // A default-built TimeoutConfig supplies the fallback values, so the defaults are kept in
        // one place.
        const TimeoutConfig mode_defaults;
        const sections::PlayModeTimeouts defaults{mode_defaults.device_timeout, mode_defaults.client_timeout,
                                                  mode_defaults.data_timeout};
        for (const char *m : kModes) {
            // Without a usable "server" map, a null node stands in for the section, since
            // subscripting an undefined node would throw.
            const YAML::Node sec = server.IsDefined() && server.IsMap() ? server[m] : YAML::Node();
            const sections::PlayModeTimeouts t =
                sections::PlayModeTimeouts::read(sec, defaults, std::string("server.") + m);
            v->timeouts[m] = TimeoutConfig{t.device_timeout, t.client_timeout, t.data_timeout};
        }

        sections::HttpApiKeys http_keys;
        http_keys.port = "port";
        sections::HttpApiSection http_defaults;
        // The default port comes from PsValues, not from the section reader's own default.
        http_defaults.port = v->http.port;
        const sections::HttpApiSection http = sections::HttpApiSection::read(root["http"], http_defaults, http_keys);
        v->http.addr = http.addr;
        v->http.port = http.port;
        v->http.cert_path = http.cert_path;
        v->http.key_path = http.key_path;
        // Still encrypted at this point; it is replaced by the decrypted text below, before the
        // snapshot is published.
        v->http.key_passwd = http.key_passwd_enc;

        const YAML::Node modules = root["modules"];
        // Checked before the subscripts below, which would throw on an undefined or scalar node.
        if (modules.IsDefined() && modules.IsMap()) {
            const YAML::Node tolm = modules["tolm"];
            read_key(tolm, "wan_ip", v->tolm_wan_ip);
            read_key(tolm, "lan_ip", v->tolm_lan_ip);
            read_key(tolm, "listen_ip", v->tolm_listen_ip);
            read_key(tolm, "listen", v->tolm_listen_port);
            const YAML::Node sip = modules["sip"];
            read_key(sip, "wan_ip", v->sip_wan_ip);
            read_key(sip, "lan_ip", v->sip_lan_ip);
            read_key(sip, "listen_start", v->sip_listen_start);
            read_key(sip, "listen_end", v->sip_listen_end);
        }

        const YAML::Node agent = root["agent_api_service"];
        read_key(agent, "service_name", v->service_name);
        read_key(agent, "idc_id", v->idc_id);
        read_key(agent, "operator", v->operator_name);
        const sections::ClusterAgentSection cluster_agent = sections::ClusterAgentSection::read(agent, {});
        v->agent_service_ip = cluster_agent.ip;
        v->agent_service_port = cluster_agent.port;
    } catch (const std::exception &e) {
        printf("load config file failed, %s\n", e.what());
        fflush(stdout);
        return -2;
    }

    // Secrets of the file, opened by the key agent in one request.
    std::vector<ApolloProperty> props;
    // Only secrets that the file gives are sent, and with none of them the key agent is not asked
    // at all.
    if (!redis_pwd_enc.empty()) props.push_back({"paas_redis.passwd", redis_pwd_enc});
    if (!jwt_secret_enc.empty()) props.push_back({"jwt.secret", jwt_secret_enc});
    if (!jwt_interface_enc.empty()) props.push_back({"jwt.interface_secret", jwt_interface_enc});
    if (!rabbitmq_pwd_enc.empty()) props.push_back({"rabbitmq.password", rabbitmq_pwd_enc});
    std::string redis_pwd, jwt_secret, jwt_interface, rabbit_pwd;
    if (!props.empty()) {
        KeyManagerment km(TOLM_CONFIG_LOG_TAG, v->unix_addr);
        int ret = km.get_decrypt(props);
        if (ret != 0) {
            printf("get_decrypt error:%d\n", ret);
            fflush(stdout);
            return -1;
        }
        // Results are matched by key and not by position, because omitted secrets shift the list:
        // with only the RabbitMQ password given, it is entry 0.
        for (auto &p : props) {
            if (p.key == "paas_redis.passwd") redis_pwd = p.value;
            else if (p.key == "jwt.secret") jwt_secret = p.value;
            else if (p.key == "jwt.interface_secret") jwt_interface = p.value;
            else if (p.key == "rabbitmq.password") rabbit_pwd = p.value;
            // The list's copy is overwritten as soon as its value has been moved to a named
            // variable.
            wipe(p.value);
        }
    }
    // The HTTP key password goes in a request of its own, and a failure here also ends the load.
    if (!v->http.key_passwd.empty()) {
        std::vector<ApolloProperty> f{{"http.key_passwd", v->http.key_passwd}};
        KeyManagerment km(TOLM_CONFIG_LOG_TAG, v->unix_addr);
        int ret = km.get_decrypt(f);
        if (ret != 0) {
            printf("get_decrypt error:%d\n", ret);
            fflush(stdout);
            return -1;
        }
        v->http.key_passwd = f[0].value;
        wipe(f[0].value);
    }

    // No step from here on returns an error. A load that fails earlier therefore leaves the path,
    // the secrets and the snapshot as they were.
    m_file = path;
    m_level_in_effect = v->log_level;
    // The play tokens' secret signs the media tokens; the interface secret
    // (the service credential) is the same one unless the file gives its own.
    if (!jwt_secret.empty()) set_stream_secrets(jwt_secret, jwt_secret);
    // This is a reference to one of the two strings, not a copy, so it must be used before the
    // wipes below.
    const std::string &iface = jwt_interface.empty() ? jwt_secret : jwt_interface;
    if (!iface.empty()) set_interface_secrets(iface, iface);
    {
        TolmAutoLock lock(m_center_lock);
        // An empty result does not overwrite, so a password set earlier stays when the file gives
        // none.
        if (!redis_pwd.empty()) m_redis_pwd = redis_pwd;
        if (!rabbit_pwd.empty()) m_rabbitmq_pwd = rabbit_pwd;
    }
    // The Redis password is kept in two places, m_redis_pwd and whatever set_paas_redis_passwd
    // feeds; process_paas_redis updates both as well.
    if (!redis_pwd.empty()) set_paas_redis_passwd(redis_pwd);
    wipe(redis_pwd);
    wipe(jwt_secret);
    wipe(jwt_interface);
    wipe(rabbit_pwd);
    // Comes last, when the secrets are already in place, so whoever sees the new snapshot finds
    // them set.
    publish_ps(v);
    return 0;
}

// Translates a snapshot into the base class's form. A setting that framework code reads through
// the base has to be copied here too, otherwise it keeps the base's default. The sip addresses and
// port range are not copied and are available only through psgate's getters.
std::shared_ptr<const TolmConfig::Values> PsgateConfig::shared_values_of(const PsValues &v) const
{
    auto s = std::make_shared<TolmConfig::Values>();
    s->m_system_deamon = v.daemon;
    s->m_playhub_configuration_center = v.configuration_center;
    // Any centre name other than "apollo" counts as local, the same test that
    // load_config_from_apollo makes.
    s->m_is_local = v.configuration_center != "apollo";
    s->m_enableUrlShortToken = v.enable_url_short_token;
    s->m_playhub_nodetype = v.node_type;
    s->m_playhub_addr_type = v.net_type;
    s->m_playhub_jwt_timeout = v.jwt_timeout;
    s->m_unidentified_total = v.unidentified_total;
    s->m_unidentified_per_addr = v.unidentified_per_addr;
    s->m_playhub_region = v.region;
    s->m_playhub_service_name = v.service_name;
    s->m_playhub_idc_id = v.idc_id;
    s->m_playhub_operator = v.operator_name;
    s->m_playhub_service_id = getFirstETHMac();
    s->m_log_path = v.log_path;
    s->m_log_level = v.log_level_text;
    // Turns the number back into text, the reverse of the choice made in load_config.
    s->m_log_mode = v.log_mode == 2 ? "console" : "file";
    s->m_log_size = v.log_size;
    for (const auto &kv : v.timeouts) {
        TolmConfig::ConnectionCfg c;
        c.device_timeout = kv.second.device_timeout;
        c.client_timeout = kv.second.client_timeout;
        c.data_timeout = kv.second.data_timeout;
        s->m_server_cfg[kv.first] = c;
    }
    TolmConfig::ModuleNetCfg tolm;
    // The file holds the listen addresses as one text; the base wants them as a list.
    tolm.listening_list = tolm_split_listening_list(v.tolm_listen_ip);
    tolm.wan_ip = v.tolm_wan_ip;
    tolm.lan_ip = v.tolm_lan_ip;
    tolm.listen_port = v.tolm_listen_port;
    s->m_modules_cfg["tolm"] = tolm;
    s->m_unix_host = v.unix_addr;
    s->m_apollo_namespaces = v.apollo_namespaces;
    s->m_apollo_appid = v.apollo_appid;
    s->m_apollo_cluster = v.apollo_cluster;
    s->m_apollo_cachedir = v.apollo_cache_dir;
    s->m_apollo_meta_addr = v.apollo_meta_addr;
    s->m_http_ipaddr = {v.http.addr, v.http.port};
    s->m_http_server_cert_path = v.http.cert_path;
    s->m_http_server_key_path = v.http.key_path;
    // Already decrypted, because load_config publishes only after opening it.
    s->m_http_server_key_passwd_decrypted = v.http.key_passwd;
    // The framework's own cluster registration stays off: psgate posts its
    // heartbeats through its own reporter.
    s->m_agent_api_service_ipaddr = {std::string(), 0};
    s->m_paas_redis_addr = {v.paas_redis_ip, v.paas_redis_port};
    return s;
}

// Must run after load_config, which supplies the centre's parameters. Without "apollo" it succeeds
// and does nothing.
int PsgateConfig::load_config_from_apollo()
{
    auto v = ps_values();
    if (v->configuration_center != "apollo") return 0;
    // Creates the client if needed, so it must precede get_config_center_client() on the next
    // line.
    ensure_centre_client();
    int ret = get_config_center_client()->init_apollo(v->apollo_appid, v->apollo_cluster, v->apollo_namespaces,
                                                      v->apollo_cache_dir, v->apollo_meta_addr);
    if (ret != 0) {
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "process_apollo_req error, ret:%d", ret);
        // Makes every failure negative: -3 stays -3, while 5 becomes -1.
        return ret < 0 ? ret : -1;
    }
    return 0;
}

// Pairs each namespace name with its handler; the names are those of the profile's namespaces. The
// report callbacks print progress, and a handler's failure is passed on as -1.
int PsgateConfig::callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces)
{
    const std::vector<NamespaceHandler> handlers = {
        {"global.register.center", [this](const ApolloNamespace &ns) { return process_register_center(ns); }},
        {"paas.redis", [this](const ApolloNamespace &ns) { return process_paas_redis(ns); }},
        {"paas.jwt.stream", [this](const ApolloNamespace &ns) { return process_redis_jwt_stream(ns); }},
        {"global.jwt.interface", [this](const ApolloNamespace &ns) { return process_redis_jwt_interface(ns); }},
        {"global.elb.inside", [this](const ApolloNamespace &ns) { return process_elb_inside(ns); }},
        {"global.rabbitmq.device", [this](const ApolloNamespace &ns) { return process_rabbitmq(ns); }},
    };
    NamespaceDispatchReport report;
    report.begin = [](size_t i, const ApolloNamespace &ns) {
        printf("namespaces[%zu].namespacen_name:%s ,process begin\n", i, ns.namespace_name.c_str());
    };
    report.failed = [](size_t i, const ApolloNamespace &ns, int) {
        printf("namespaces[%zu].namespacen_name:%s ,process error\n", i, ns.namespace_name.c_str());
        fflush(stdout);
        return -1;
    };
    int ret = dispatch_namespaces(namespaces, handlers, report);
    // On failure the failed callback has already flushed, so only the successful case needs it
    // here.
    if (ret == 0) fflush(stdout);
    return ret;
}

// Collects the values first and stores them only after decryption has succeeded, so a failure
// keeps the previous register centre. An absent address becomes empty and an absent port 0.
int PsgateConfig::process_register_center(const ApolloNamespace &ns)
{
    std::vector<ApolloProperty> fields;
    std::string addr;
    uint16_t port = 0;
    for (const auto &p : ns.properties) {
        if (p.key == "global.register.center.auth") fields.push_back(p);
        else if (p.key == "global.register.center.port") port = (uint16_t)atoi(p.value.c_str());
        else if (p.key == "global.register.center.addr") addr = p.value;
    }
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_redis_propertys get_decrypt start,ip:%s,port:%d", addr.c_str(), port);
    // Runs before m_center_lock is taken, so getters do not wait for the key agent.
    if (!fields.empty() && decrypt_fields(TOLM_CONFIG_LOG_TAG, fields) != 0) {
        printf("process_redis_propertys get_decrypt passwd error, exit!!!\n");
        return -1;
    }
    TolmAutoLock lock(m_center_lock);
    m_register_center_addr = addr;
    m_register_center_port = port;
    // Only the auth key goes into fields, so entry 0 is the password; without it the previous
    // password stays.
    if (!fields.empty()) m_register_center_pwd = fields[0].value;
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_redis_propertys get_decrypt,");
    return 0;
}

// Replaces the file's Redis address and port as a pair; a failed decryption leaves the current
// ones in use.
int PsgateConfig::process_paas_redis(const ApolloNamespace &ns)
{
    std::vector<ApolloProperty> fields;
    std::string addr;
    uint16_t port = 0;
    for (const auto &p : ns.properties) {
        if (p.key == "paas.redis.auth") fields.push_back(p);
        else if (p.key == "paas.redis.port") port = (uint16_t)atoi(p.value.c_str());
        else if (p.key == "paas.redis.addr") addr = p.value;
    }
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_paas_redis_propertys get_decrypt start,ip:%s, port:%d", addr.c_str(),
                  port);
    if (!fields.empty() && decrypt_fields(TOLM_CONFIG_LOG_TAG, fields) != 0) {
        printf("process_paas_redis_propertys get_decrypt passwd error, exit!!!\n");
        return -1;
    }
    {
        TolmAutoLock lock(m_center_lock);
        m_center_redis_ip = addr;
        m_center_redis_port = port;
        // From now on both getters take the centre's pair, and later snapshots no longer affect
        // them. It is set under the same lock as the values, so no getter sees the flag without
        // them.
        m_center_redis_set = true;
        if (!fields.empty()) m_redis_pwd = fields[0].value;
    }
    if (!fields.empty()) set_paas_redis_passwd(fields[0].value);
    // The fields hold the decrypted password by now and are overwritten after both copies were
    // made.
    for (auto &f : fields) wipe(f.value);
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "paas.redis,ip:%s,port:%d", addr.c_str(), port);
    return 0;
}

int PsgateConfig::process_elb_inside(const ApolloNamespace &ns)
{
    TolmAutoLock lock(m_center_lock);
    // Takes m_ps_lock while m_center_lock is held. Keep that order: code holding m_ps_lock must
    // not ask for m_center_lock, or two threads could block each other.
    auto v = ps_values();
    for (const auto &p : ns.properties) {
        if (p.key == "global.elb.inside.unitdesk") {
            std::string scheme, host;
            uint16_t port = m_center_unitdesk_set ? m_center_unitdesk_port : v->unitdesk_port;
            parse_inside_addr(p.value, &scheme, host, port);
            m_center_unitdesk_scheme = scheme;
            m_center_unitdesk_host = host;
            m_center_unitdesk_port = port;
            m_center_unitdesk_set = true;
        } else if (p.key == "global.elb.inside.selvane") {
            std::string host;
            uint16_t port = m_center_selvane_set ? m_center_selvane_port : v->selvane_port;
            // No scheme is kept for selvane, hence the null pointer; get_elb_schema follows
            // unitdesk alone.
            parse_inside_addr(p.value, nullptr, host, port);
            m_center_selvane_host = host;
            m_center_selvane_port = port;
            m_center_selvane_set = true;
        }
    }
    return 0;
}

// Follows the same pattern as the register centre: gather, decrypt without the lock, then store
// all values together. The password from the file stays in use when the namespace brings none.
int PsgateConfig::process_rabbitmq(const ApolloNamespace &ns)
{
    std::vector<ApolloProperty> fields;
    std::string addr, user;
    uint16_t port = 0;
    for (const auto &p : ns.properties) {
        if (p.key == "global.rabbitmq.device.password") fields.push_back(p);
        else if (p.key == "global.rabbitmq.device.port") port = (uint16_t)atoi(p.value.c_str());
        else if (p.key == "global.rabbitmq.device.addr") addr = p.value;
        else if (p.key == "global.rabbitmq.device.user") user = p.value;
    }
    if (!fields.empty() && decrypt_fields(TOLM_CONFIG_LOG_TAG, fields) != 0) {
        printf("process_rabbitmq_info get_decrypt passwd error, exit!!!\n");
        return -1;
    }
    TolmAutoLock lock(m_center_lock);
    m_rabbitmq_addr = addr;
    m_rabbitmq_port = port;
    m_rabbitmq_user = user;
    if (!fields.empty()) m_rabbitmq_pwd = fields[0].value;
    return 0;
}

// Works from the path and level that the last successful load_config recorded.
int PsgateConfig::log_level_changed() { return tolm_log_level_changed(m_file, m_level_in_effect); }

// ---- getters ----

bool PsgateConfig::get_system_deamom() const { return ps_values()->daemon; }
// Each getter returns a copy from the snapshot current at that call, so two calls may straddle a
// publish. Code that needs several values from the same load should take ps_values() once and read
// them all from it.
std::string PsgateConfig::get_configuration_center() const { return ps_values()->configuration_center; }
bool PsgateConfig::get_enable_url_short_token() const { return ps_values()->enable_url_short_token; }
std::string PsgateConfig::get_unix_addr() const { return ps_values()->unix_addr; }
int PsgateConfig::get_duv_node_type() const { return ps_values()->node_type; }
int PsgateConfig::get_duv_net_type() const { return ps_values()->net_type; }
int PsgateConfig::get_duv_jwt_timeout() const { return ps_values()->jwt_timeout; }
bool PsgateConfig::get_duv_check_ssrc() const { return ps_values()->check_ssrc; }
bool PsgateConfig::get_duv_calculate_lost_rate() const { return ps_values()->calculate_lost_rate; }

// Looks at the centre first and then at the file, as the next getter and the unitdesk and selvane
// ones do. The inner block drops m_center_lock before ps_values() takes its own lock.
std::string PsgateConfig::get_paas_redis_ip() const
{
    {
        TolmAutoLock lock(m_center_lock);
        if (m_center_redis_set) return m_center_redis_ip;
    }
    return ps_values()->paas_redis_ip;
}

uint16_t PsgateConfig::get_paas_redis_port() const
{
    {
        TolmAutoLock lock(m_center_lock);
        if (m_center_redis_set) return m_center_redis_port;
    }
    return ps_values()->paas_redis_port;
}

std::string PsgateConfig::get_paas_redis_pwd() const
{
    // There is one password field for both sources, so no flag is checked: the last one written
    // counts.
    TolmAutoLock lock(m_center_lock);
    return m_redis_pwd;
}

std::string PsgateConfig::get_elb_schema() const
{
    {
        TolmAutoLock lock(m_center_lock);
        // One flag covers scheme, host and port of unitdesk, since process_elb_inside sets all
        // three together.
        if (m_center_unitdesk_set) return m_center_unitdesk_scheme;
    }
    return ps_values()->elb_schema;
}

std::string PsgateConfig::get_unitdesk_server_addr() const
{
    {
        TolmAutoLock lock(m_center_lock);
        if (m_center_unitdesk_set) return m_center_unitdesk_host;
    }
    return ps_values()->unitdesk_host;
}

uint16_t PsgateConfig::get_unitdesk_server_port() const
{
    {
        TolmAutoLock lock(m_center_lock);
        if (m_center_unitdesk_set) return m_center_unitdesk_port;
    }
    return ps_values()->unitdesk_port;
}

std::string PsgateConfig::get_selvane_server_addr() const
{
    {
        TolmAutoLock lock(m_center_lock);
        // Has its own flag, so selvane can still come from the file after the centre has delivered
        // only unitdesk.
        if (m_center_selvane_set) return m_center_selvane_host;
    }
    return ps_values()->selvane_host;
}

uint16_t PsgateConfig::get_selvane_server_port() const
{
    {
        TolmAutoLock lock(m_center_lock);
        if (m_center_selvane_set) return m_center_selvane_port;
    }
    return ps_values()->selvane_port;
}

std::string PsgateConfig::get_idc_agent_ip() const { return ps_values()->idc_agent_ip; }
uint16_t PsgateConfig::get_idc_agent_port() const { return ps_values()->idc_agent_port; }
std::string PsgateConfig::get_agent_service_ip() const { return ps_values()->agent_service_ip; }
uint16_t PsgateConfig::get_agent_service_port() const { return ps_values()->agent_service_port; }
std::string PsgateConfig::get_payload_service_name() const { return ps_values()->service_name; }
std::string PsgateConfig::get_payload_idc_id() const { return ps_values()->idc_id; }
std::string PsgateConfig::get_payload_operator() const { return ps_values()->operator_name; }
std::string PsgateConfig::get_http_server_addr() const { return ps_values()->http.addr; }
uint16_t PsgateConfig::get_http_server_port() const { return ps_values()->http.port; }
// Returns the whole group from one snapshot, so address, port and certificate paths belong
// together. The copy includes the decrypted key password.
PsgateConfig::HttpServerConfig PsgateConfig::get_http_server_info() const { return ps_values()->http; }

// Only "tolm" and "sip" are known; another name gives an empty string, not an error.
std::string PsgateConfig::get_module_wan_ip(const std::string &name) const
{
    auto v = ps_values();
    if (name == "tolm") return v->tolm_wan_ip;
    if (name == "sip") return v->sip_wan_ip;
    return std::string();
}

std::string PsgateConfig::get_module_lan_ip(const std::string &name) const
{
    auto v = ps_values();
    if (name == "tolm") return v->tolm_lan_ip;
    if (name == "sip") return v->sip_lan_ip;
    return std::string();
}

std::string PsgateConfig::get_module_listen_ip(const std::string &name) const
{
    // Only "tolm" has a listen address and a single port; "sip" has a port range instead and gets
    // an empty string here.
    return name == "tolm" ? ps_values()->tolm_listen_ip : std::string();
}

uint16_t PsgateConfig::get_module_listen_port(const std::string &name) const
{
    return name == "tolm" ? ps_values()->tolm_listen_port : 0;
}

// The name is ignored: the sip range is returned whatever module is asked for, and likewise in the
// next getter.
uint16_t PsgateConfig::get_module_listen_start_port(const std::string &) const { return ps_values()->sip_listen_start; }
uint16_t PsgateConfig::get_module_listen_end_port(const std::string &) const { return ps_values()->sip_listen_end; }

int PsgateConfig::get_server_device_timeout(const std::string &mode) const
{
    auto v = ps_values();
    auto it = v->timeouts.find(mode);
    // The modes in kModes are present in every snapshot built here, so 30000 applies to other
    // names. The two getters below use the same fallback.
    return it == v->timeouts.end() ? 30000 : it->second.device_timeout;
}

int PsgateConfig::get_server_client_timeout(const std::string &mode) const
{
    auto v = ps_values();
    auto it = v->timeouts.find(mode);
    return it == v->timeouts.end() ? 30000 : it->second.client_timeout;
}

int PsgateConfig::get_server_data_timeout(const std::string &mode) const
{
    auto v = ps_values();
    auto it = v->timeouts.find(mode);
    return it == v->timeouts.end() ? 30000 : it->second.data_timeout;
}

// Fills the four outputs from one snapshot, so they match each other. The size is in bytes and
// mode is 1 for file or 2 for console; the result is always 0.
int PsgateConfig::get_log_param(std::string &path, int &level, int &mode, int &size) const
{
    auto v = ps_values();
    path = v->log_path;
    level = v->log_level;
    mode = v->log_mode;
    size = v->log_size;
    return 0;
}
