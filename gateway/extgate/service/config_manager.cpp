#include "service/config_manager.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pthread.h>
#include <chrono>

#include "centrewire/centre.h"
#include "infra/Logging/Logger.h"
#include "config/key_agent_client.h"
#include "service/gateway_utils.h"
#include "thirdmiddleware/ApolloClient.h"

namespace extgate {

namespace {

constexpr int kKeyAgentLogTag = 90;
constexpr int kKeyAgentTimeoutMs = 3000;

struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void wipe(std::string &s)
{
    for (char &c : s) c = '\0';
    s.clear();
}

// A section of the root map: present or not; a present one must be a map
// (a null one holds no keys).
class Section {
public:
    Section(const YAML::Node &root, const char *name) : m_name(name)
    {
        YAML::Node n = root[name];
        if (!n.IsDefined()) return;
        m_present = true;
        if (n.IsNull()) return;
        if (!n.IsMap()) throw BadValue(std::string("section ") + name + " is not a map");
        m_node = n;
    }
    bool present() const { return m_present; }
    // The key's node, undefined when the section or the key is absent.
    YAML::Node key(const char *k) const
    {
        if (!m_node.IsDefined() || !m_node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        return m_node[k];
    }
    std::string where(const char *k) const { return m_name + "." + k; }

private:
    std::string m_name;
    bool m_present = false;
    YAML::Node m_node{YAML::NodeType::Undefined};
};

const std::string &scalar_of(const YAML::Node &n, const std::string &where)
{
    if (n.IsNull()) throw BadValue(where + " has no value");
    if (!n.IsScalar()) throw BadValue(where + " is not a single value");
    return n.Scalar();
}

long long integer_of(const YAML::Node &n, const std::string &where, long long lo, long long hi)
{
    const std::string &t = scalar_of(n, where);
    if (t.empty() || isspace((unsigned char)t[0])) throw BadValue(where + " is not an integer: " + t);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(t.c_str(), &end, 0);
    if (errno != 0 || end == t.c_str()) throw BadValue(where + " is not an integer: " + t);
    while (*end == ' ' || *end == '\t') end++;
    if (*end != '\0') throw BadValue(where + " is not an integer: " + t);
    if (v < lo || v > hi) throw BadValue(where + " is out of range: " + t);
    return v;
}

bool read_text(const Section &s, const char *k, std::string &out)
{
    YAML::Node n = s.key(k);
    if (!n.IsDefined()) return false;
    out = scalar_of(n, s.where(k));
    return true;
}

template <class T>
bool read_number(const Section &s, const char *k, T &out, long long lo, long long hi)
{
    YAML::Node n = s.key(k);
    if (!n.IsDefined()) return false;
    out = (T)integer_of(n, s.where(k), lo, hi);
    return true;
}

bool read_int(const Section &s, const char *k, int &out) { return read_number(s, k, out, INT_MIN, INT_MAX); }
bool read_u16(const Section &s, const char *k, uint16_t &out) { return read_number(s, k, out, 0, 65535); }
bool read_u32(const Section &s, const char *k, uint32_t &out) { return read_number(s, k, out, 0, UINT32_MAX); }

bool bool_word(const std::string &t, bool &out)
{
    static const char *const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
    static const char *const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
    for (const char *w : yes)
        if (t == w) return out = true, true;
    for (const char *w : no)
        if (t == w) return out = false, true;
    return false;
}

bool read_bool(const Section &s, const char *k, bool &out, bool required = false)
{
    YAML::Node n = s.key(k);
    if (!n.IsDefined()) {
        if (required) throw BadValue(s.where(k) + " is missing");
        return false;
    }
    const std::string &t = scalar_of(n, s.where(k));
    if (!bool_word(t, out)) throw BadValue(s.where(k) + " is not a boolean: " + t);
    return true;
}

// "host:port": the host before the first ":", the port the leading decimal
// number after it (blanks and a sign allowed before it, anything after it
// ignored).  False without ":"; a port part without a number within int
// range fails.
bool split_host_port(const std::string &text, const std::string &where, std::string &host, int &port)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string rest = text.substr(colon + 1);
    errno = 0;
    char *end = nullptr;
    long v = strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || errno != 0 || v < INT_MIN || v > INT_MAX)
        throw BadValue(where + " has no port: " + text);
    host = text.substr(0, colon);
    port = (int)v;
    return true;
}

// The centre's form: the leading decimal number, 0 without digits.
int leading_number(const std::string &text) { return (int)strtol(text.c_str(), nullptr, 10); }

// A member of the centre's properties that exists and is not null, as text.
bool member(const Json::Value &props, const char *key, std::string &out)
{
    if (!props.isObject() || !props.isMember(key) || props[key].isNull()) return false;
    const Json::Value &v = props[key];
    out = v.isString() ? v.asString() : writer_json_to_string(v);
    return true;
}

}  // namespace

CConfigManager::CConfigManager() = default;

CConfigManager::~CConfigManager() { stopHotLog(); }

void CConfigManager::setSecretOpener(SecretOpener opener) { m_opener = std::move(opener); }

void CConfigManager::setChangeListener(std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(m_changed_lock);
    m_changed = std::move(listener);
}

int CConfigManager::openSecrets(const std::string &socket_path, std::vector<ApolloProperty> &fields)
{
    if (fields.empty()) return 0;
    if (m_opener) return m_opener(socket_path, fields);
    KeyManagerment agent(kKeyAgentLogTag, socket_path);
    agent.set_timeout_ms(kKeyAgentTimeoutMs);
    return agent.get_decrypt(fields) == 0 ? 0 : -1;
}

int CConfigManager::loadLocalConfig(const std::string &path)
{
    if (path.empty()) return 1;
    std::ifstream in(path);
    if (!in.is_open()) {
        printf("config file %s cannot be read\n", path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();

    Values v;
    std::vector<ApolloProperty> secrets;
    try {
        YAML::Node root = YAML::Load(text.str());
        if (!root.IsDefined() || root.IsNull()) {
            INFRA_LOG_INFO << "loadFile is null";
            return 1;
        }
        if (!root.IsMap()) throw BadValue("the file is not a map of sections");

        YAML::Node centre = root["configuration_center"];
        if (!centre.IsDefined()) throw BadValue("configuration_center is missing");
        v.configuration_center = centre.IsNull() ? "apollo" : scalar_of(centre, "configuration_center");
        const bool local = v.configuration_center == "local";

        Section log(root, "log");
        read_text(log, "enable", v.log.enable);
        read_int(log, "level", v.log.level);
        read_text(log, "path", v.log.path);
        read_text(log, "name", v.log.name);
        read_bool(log, "streamenable", v.log.streamenable);

        Section api(root, "api_service");
        read_text(api, "listening_ip", v.gbsignal.listening_ip);
        read_int(api, "listening_port", v.gbsignal.listening_port);
        read_int(api, "health_report_interval", v.gbsignal.health_report_interval);
        v.api.listening_ip = v.gbsignal.listening_ip;
        v.api.listening_port = v.gbsignal.listening_port;
        read_text(Section(root, "unix"), "addr", v.unix_addr);

        // Secrets are collected with their labels; an empty field stays
        // empty (there is nothing to open).
        auto secret = [&secrets](const Section &s, const char *key, const char *label) {
            std::string t;
            if (read_text(s, key, t) && !t.empty()) secrets.push_back({label, t});
            wipe(t);
        };

        // The TLS files of the API and of the vendor SDK are the file's in
        // both modes: no namespace carries them.
        read_text(api, "cert_path", v.api.cert_path);
        read_text(api, "key_path", v.api.key_path);
        secret(api, "key_passwd", "api_service.key_passwd");
        Section xdq(root, "quanlo_xdq_ca");
        read_text(xdq, "cacert_file_path", v.xdq_ca.cacert_file_path);
        read_text(xdq, "cert_file_path", v.xdq_ca.cert_file_path);
        read_text(xdq, "key_file_path", v.xdq_ca.key_file_path);
        read_bool(xdq, "forbid_rsa", v.xdq_ca.forbid_rsa);
        secret(xdq, "key_passwd", "quanlo_xdq_ca.key_passwd");

        // The device registry's own address (the centre's
        // "global.elb.inside.fleetreg" replaces it outside the local mode).
        Section fleetreg(root, "fleetreg");
        std::string addr;
        if (read_text(fleetreg, "addr", addr)) {
            std::string host;
            int port = 0;
            if (!split_host_port(addr, "fleetreg.addr", host, port)) {
                INFRA_LOG_ERROR << "fleetregAddr invalid:" << addr;
                printf("config file %s: fleetreg.addr has no port\n", path.c_str());
                return 1;
            }
            if (port < 0) throw BadValue("fleetreg.addr has a negative port");
            v.gbsignal.fleetreg_host = host;
            v.gbsignal.fleetreg_port = (uint32_t)port;
        }

        if (!local) {
            Section ap(root, "apollo");
            read_text(ap, "host", v.apollo.host);
            read_u32(ap, "port", v.apollo.port);
            read_text(ap, "appid", v.apollo.appid);
            read_text(ap, "cluster", v.apollo.cluster);
            YAML::Node names = ap.key("namespaces");
            if (names.IsDefined() && !names.IsNull()) {
                if (!names.IsSequence()) throw BadValue("apollo.namespaces is not a list");
                for (size_t i = 0; i < names.size(); i++)
                    v.apollo.namespaces.push_back(scalar_of(names[i], "apollo.namespaces[" + std::to_string(i) + "]"));
            }
        } else {
            Section master_mq(root, "master_rabbitmq");
            bool use_master = false;
            if (master_mq.present()) {
                YAML::Node ip = master_mq.key("ip");
                if (!ip.IsDefined()) throw BadValue("master_rabbitmq.ip is missing");
                use_master = !scalar_of(ip, "master_rabbitmq.ip").empty();
            }
            Section mq(root, use_master ? "master_rabbitmq" : "rabbitmq");
            read_text(mq, "ip", v.mq.ip);
            read_int(mq, "port", v.mq.port);
            read_text(mq, "username", v.mq.username);
            secret(mq, "password", "rabbitmq.password");

            Section redis(root, use_master ? "master_redis" : "redis");
            read_text(redis, "ip", v.redis.ip);
            read_int(redis, "port", v.redis.port);
            secret(redis, "password", "redis.password");

            // One secret for both pairs, or each pair on its own.
            secret(Section(root, "jwt"), "secret", "jwt.secret");
            Section stream(root, "jwt_stream");
            secret(stream, "cur_passwd", "jwt_stream.cur_passwd");
            secret(stream, "old_passwd", "jwt_stream.old_passwd");
            Section iface(root, "jwt_interface");
            secret(iface, "cur_passwd", "jwt_interface.cur_passwd");
            secret(iface, "old_passwd", "jwt_interface.old_passwd");

            Section alert(root, "alertdesk");
            if (read_text(alert, "addr", addr)) {
                std::string host;
                int port = 0;
                if (!split_host_port(addr, "alertdesk.addr", host, port)) {
                    INFRA_LOG_ERROR << "alertdeskAddr invalid:" << addr;
                    printf("config file %s: alertdesk.addr has no port\n", path.c_str());
                    return 1;
                }
                v.alertdesk.host = host;
                v.alertdesk.port = port;
            }
        }

        Section host(root, "host");
        read_text(host, "net_card", v.host.net_card);
        read_text(host, "wan_addr", v.host.wan_addr);
        read_text(host, "ip", v.host.ip);
        read_text(host, "server_type", v.host.server_type);
        read_int(host, "node_type", v.host.node_type);
        read_text(host, "region", v.host.region);
        read_int(host, "addr_type", v.host.addr_type);
        read_int(host, "jwt_timeout", v.host.jwt_timeout);
        read_text(host, "service_name", v.host.service_name);
        read_text(host, "idc_id", v.host.idc_id);
        read_text(host, "operator", v.host.op);

        Section tolm(root, "tolm");
        read_text(tolm, "wan_addr", v.tolm.wan_addr);
        read_text(tolm, "listening_ip", v.tolm.listening_ip);
        read_u16(tolm, "tolm_port", v.tolm.tolm_port);

        Section agent(root, "agent_api_service");
        read_text(agent, "agent_service_ip", v.agent.agent_service_ip);
        read_u16(agent, "agent_service_port", v.agent.agent_service_port);

        read_int(Section(root, "service_param"), "media_session_timeout", v.svr_param.media_session_timeout);
        read_text(Section(root, "elb"), "wan_addr", v.elb_wan_addr);

        Section access(root, "access_protocol");
        if (access.present()) {
            read_bool(access, "enable_quanlo_xdq", v.svr.enable_quanlo_xdq, true);
            read_bool(access, "enable_onvif", v.svr.enable_onvif, true);
        }
    } catch (const YAML::Exception &e) {
        printf("config file %s: %s\n", path.c_str(), e.what());
        for (ApolloProperty &p : secrets) wipe(p.value);
        return 1;
    } catch (const BadValue &e) {
        printf("config file %s: %s\n", path.c_str(), e.what());
        for (ApolloProperty &p : secrets) wipe(p.value);
        return 1;
    }

    if (int r = openSecrets(v.unix_addr, secrets); r != 0) {
        INFRA_LOG_ERROR << "err=" << r << " get decrypt failed";
        printf("config file %s: the key agent did not open its secret fields\n", path.c_str());
        for (ApolloProperty &p : secrets) wipe(p.value);
        return 1;
    }
    for (ApolloProperty &p : secrets) {
        if (p.key == "rabbitmq.password") {
            v.mq.password = p.value;
        } else if (p.key == "redis.password") {
            v.redis.password = p.value;
        } else if (p.key == "jwt.secret") {
            v.jwt_stream.current = v.jwt_stream.old = p.value;
            v.jwt_interface.current = v.jwt_interface.old = p.value;
        } else if (p.key == "quanlo_xdq_ca.key_passwd") {
            v.xdq_ca.key_passwd = p.value;
        } else if (p.key == "api_service.key_passwd") {
            v.api.key_passwd = p.value;
        } else if (p.key == "jwt_stream.cur_passwd") {
            // Collected after jwt.secret: a pair of its own replaces it.
            v.jwt_stream.current = p.value;
        } else if (p.key == "jwt_stream.old_passwd") {
            v.jwt_stream.old = p.value;
        } else if (p.key == "jwt_interface.cur_passwd") {
            v.jwt_interface.current = p.value;
        } else if (p.key == "jwt_interface.old_passwd") {
            v.jwt_interface.old = p.value;
        }
        wipe(p.value);
    }

    std::lock_guard<std::mutex> lock(m_lock);
    m_values = v;
    m_path = path;
    return 0;
}

// ---- live log level ----

int CConfigManager::loadLogConfig(const std::string &path)
{
    try {
        YAML::Node root = YAML::LoadFile(path);
        if (!root.IsDefined() || root.IsNull()) {
            INFRA_LOG_INFO << "loadFile is null";
            return -1;
        }
        if (!root.IsMap()) return -1;
        Section log(root, "log");
        int level = -1;
        if (!read_int(log, "level", level)) return -1;
        return level;
    } catch (const std::exception &) {
        return -1;
    }
}

void CConfigManager::startHotLog(const std::string &path, std::function<void(int)> apply, int period_ms)
{
    std::lock_guard<std::mutex> lock(m_hot_lock);
    if (m_hot_thread.joinable()) return;
    m_hot_stop = false;
    if (!apply) apply = [](int level) { Brakmont::Infra::setLogLevel(level); };
    try {
        m_hot_thread = std::thread(&CConfigManager::hotLogLoop, this, path, std::move(apply), period_ms);
    } catch (const std::exception &) {
        INFRA_LOG_ERROR << "startHotLog create thread error";
    }
}

void CConfigManager::stopHotLog()
{
    {
        std::lock_guard<std::mutex> lock(m_hot_lock);
        m_hot_stop = true;
    }
    m_hot_cv.notify_all();
    if (m_hot_thread.joinable() && m_hot_thread.get_id() != std::this_thread::get_id()) m_hot_thread.join();
}

void CConfigManager::hotLogLoop(std::string path, std::function<void(int)> apply, int period_ms)
{
    pthread_setname_np(pthread_self(), "hotlog");
    for (;;) {
        int current = getLogConfig().level;
        int level = loadLogConfig(path);
        if (level != -1 && level != current) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_values.log.level = level;
            }
            INFRA_LOG_INFO << "set log level to " << level;
            apply(level);
        }
        std::unique_lock<std::mutex> lock(m_hot_lock);
        if (m_hot_cv.wait_for(lock, std::chrono::milliseconds(period_ms), [this] { return m_hot_stop; })) return;
    }
}

// ---- configuration centre ----

int CConfigManager::loadApolloConfig()
{
    ApolloCfg a = getApolloCfg();
    INFRA_LOG_DEBUG << "appid=" << a.appid << ", cluster=" << a.cluster << ", host=" << a.host << ", port=" << a.port;
    auto handler = [this](std::vector<Brakmont::ThirdMiddleware::apolloNamespaceT> list) {
        std::vector<CentreNamespace> out;
        for (const auto &n : list) out.push_back({n.appId, n.namespaceName, n.releaseKey, n.properties});
        load_apollo_config_callback(out);
    };
    int r = Brakmont::ThirdMiddleware::CApolloClient::instance()->getApolloNamespaceCfg(a.appid, a.cluster, a.namespaces,
                                                                               a.host, a.port, handler);
    if (r != 0) {
        INFRA_LOG_ERROR << "r=" << r;
        INFRA_LOG_ERROR << "appid=" << a.appid << ", cluster=" << a.cluster << ", host=" << a.host
                        << ", port=" << a.port << " connect apollo error";
    }
    return r;
}

void CConfigManager::load_apollo_config_callback(const std::vector<CentreNamespace> &list)
{
    {
        std::lock_guard<std::mutex> serial(m_centre_lock);
        // Every namespace is logged (the properties hold secrets: only the
        // names); a namespace without a handler changes nothing.  No
        // handler fails: a secret that does not open skips its namespace
        // and the walk goes on.
        centrewire::NamespaceRule<CentreNamespace, int> rule;
        rule.name_of = [](const CentreNamespace &ns) { return ns.namespace_name; };
        rule.is_failure = [](int r) { return r != 0; };
        rule.begin = [](size_t, const CentreNamespace &ns) {
            INFRA_LOG_INFO << "appId:" << ns.app_id << " namespaceName:" << ns.namespace_name
                           << " releaseKey:" << ns.release_key;
        };
        auto handler_of = [this](const std::string &name) -> std::function<int(const CentreNamespace &)> {
            if (name == "global.elb.inside")
                return [this](const CentreNamespace &ns) {
                    applyElbInside(ns);
                    return 0;
                };
            if (name == "paas.redis" || name == "global.rabbitmq.device" || name == "global.jwt.interface" ||
                name == "paas.jwt.stream")
                return [this](const CentreNamespace &ns) {
                    applySecrets(ns);
                    return 0;
                };
            return nullptr;
        };
        centrewire::take_in(list, handler_of, rule);
    }
    std::lock_guard<std::mutex> lock(m_changed_lock);
    if (m_changed && !list.empty()) m_changed();
}

namespace {
Json::Value namespace_properties(const CentreNamespace &ns)
{
    Json::Value props = reader_string_to_json(ns.properties);
    if (!props.isObject()) props = Json::Value(Json::objectValue);
    return props;
}
}  // namespace

void CConfigManager::applyElbInside(const CentreNamespace &ns)
{
    const Json::Value props = namespace_properties(ns);
    std::string text;
    if (member(props, "global.elb.inside.fleetreg", text) && text.find(':') != std::string::npos) {
        size_t colon = text.find(':');
        std::lock_guard<std::mutex> lock(m_lock);
        m_values.gbsignal.fleetreg_host = text.substr(0, colon);
        m_values.gbsignal.fleetreg_port = (uint32_t)leading_number(text.substr(colon + 1));
        INFRA_LOG_DEBUG << "fleetregIP=" << m_values.gbsignal.fleetreg_host
                        << " fleetregPort=" << m_values.gbsignal.fleetreg_port;
    }
    if (member(props, "global.elb.inside.alertdesk", text) && text.find(':') != std::string::npos) {
        size_t colon = text.find(':');
        std::lock_guard<std::mutex> lock(m_lock);
        m_values.alertdesk.host = text.substr(0, colon);
        m_values.alertdesk.port = leading_number(text.substr(colon + 1));
        INFRA_LOG_DEBUG << "alertdesk.ip=" << m_values.alertdesk.host
                        << " alertdesk.port=" << m_values.alertdesk.port;
    }
}

void CConfigManager::applySecrets(const CentreNamespace &ns)
{
    const Json::Value props = namespace_properties(ns);
    const std::string &name = ns.namespace_name;
    std::vector<ApolloProperty> fields;
    std::string t;
    if (name == "paas.redis") {
        if (member(props, "paas.redis.auth", t)) fields.push_back({"paas.redis.auth", t});
    } else if (name == "global.rabbitmq.device") {
        if (member(props, "global.rabbitmq.device.password", t)) fields.push_back({"global.rabbitmq.device.password", t});
    } else if (name == "global.jwt.interface") {
        if (member(props, "global.jwt.interface.secret.current", t))
            fields.push_back({"global.jwt.interface.secret.current", t});
        else if (member(props, "global.jwt.interface.secret.old", t))
            fields.push_back({"global.jwt.interface.secret.old", t});
    } else if (name == "paas.jwt.stream") {
        if (member(props, "paas.jwt.stream.secret.current", t)) fields.push_back({"paas.jwt.stream.secret.current", t});
        else if (member(props, "paas.jwt.stream.secret.old", t)) fields.push_back({"paas.jwt.stream.secret.old", t});
    }
    wipe(t);
    if (fields.empty()) return;

    int r = openSecrets(getUnixCfg(), fields);
    if (r != 0) {
        INFRA_LOG_ERROR << "err=" << r << " get decrypt failed";
        INFRA_LOG_INFO << "namespace " << name << " skipped";
        for (ApolloProperty &p : fields) wipe(p.value);
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (ApolloProperty &p : fields) {
        std::string a;
        if (p.key == "paas.redis.auth") {
            RedisCfg r2;
            if (member(props, "paas.redis.addr", a)) r2.ip = a;
            if (member(props, "paas.redis.port", a)) r2.port = leading_number(a);
            r2.password = p.value;
            m_values.redis = r2;
        } else if (p.key == "global.rabbitmq.device.password") {
            MQCfg m;
            if (member(props, "global.rabbitmq.device.addr", a)) m.ip = a;
            if (member(props, "global.rabbitmq.device.port", a)) m.port = leading_number(a);
            if (member(props, "global.rabbitmq.device.user", a)) m.username = a;
            m.password = p.value;
            m_values.mq = m;
        } else if (p.key == "paas.jwt.stream.secret.current") {
            m_values.jwt_stream.current = p.value;
        } else if (p.key == "paas.jwt.stream.secret.old") {
            m_values.jwt_stream.old = p.value;
        } else if (p.key == "global.jwt.interface.secret.current") {
            m_values.jwt_interface.current = p.value;
        } else if (p.key == "global.jwt.interface.secret.old") {
            m_values.jwt_interface.old = p.value;
        }
        wipe(p.value);
    }
}

// ---- getters and setters ----

CConfigManager::Values CConfigManager::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
}

#define EXTGATE_GETTER(type, name, field)          \
    type CConfigManager::name() const              \
    {                                              \
        std::lock_guard<std::mutex> lock(m_lock);  \
        return m_values.field;                     \
    }

EXTGATE_GETTER(std::string, getCfgCenter, configuration_center)
EXTGATE_GETTER(GBSIGNALConfig, getGBSIGNALConfig, gbsignal)
EXTGATE_GETTER(ApiServiceCfg, getApiServiceCfg, api)
EXTGATE_GETTER(LogConfig, getLogConfig, log)
EXTGATE_GETTER(MQCfg, getMQCfg, mq)
EXTGATE_GETTER(RedisCfg, getRedisCfg, redis)
EXTGATE_GETTER(std::string, getUnixCfg, unix_addr)
EXTGATE_GETTER(ApolloCfg, getApolloCfg, apollo)
EXTGATE_GETTER(HostCfg, getHostCfg, host)
EXTGATE_GETTER(TolmCfg, getTolmCfg, tolm)
EXTGATE_GETTER(JwtStreamCfg, getJwtStreamPwd, jwt_stream)
EXTGATE_GETTER(JwtStreamCfg, getJwtInternalPwd, jwt_interface)
EXTGATE_GETTER(AgentApiSvrCfg, getAgentApiSvrCfg, agent)
EXTGATE_GETTER(ALERTDESKAddr, getALERTDESKAddr, alertdesk)
EXTGATE_GETTER(SvrParamCfg, getSvrParamCfg, svr_param)
EXTGATE_GETTER(std::string, getELBAddr, elb_wan_addr)
EXTGATE_GETTER(QuanloXdqCA, getQuanloXdqCA, xdq_ca)
EXTGATE_GETTER(SvrCfg, getSvrCfg, svr)

#undef EXTGATE_GETTER

std::string CConfigManager::getConfigPath() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_path;
}

void CConfigManager::setLogConfig(const LogConfig &v)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_values.log = v;
}

void CConfigManager::setMQConfig(const MQCfg &v)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_values.mq = v;
}

void CConfigManager::setRedisConfig(const RedisCfg &v)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_values.redis = v;
}

void CConfigManager::setJwtStreamPwd(const JwtStreamCfg &v)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_values.jwt_stream = v;
}

}  // namespace extgate
