#include "config/config_sections.h"

#include <strings.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <cstdint>
#include <utility>

std::vector<std::string> tolm_split_listening_list(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

namespace sections {

namespace {

const char *const kLevelNames[] = {"nolog", "error", "warn", "info", "debug"};

// The child of a mapping; undefined for anything else.
YAML::Node child(const YAML::Node &n, const char *key)
{
    if (!n.IsDefined() || !n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    return n[key];
}

// A present text key replaces `out`; an empty one (`key:`) is the empty text.
void text(const YAML::Node &n, const char *key, std::string &out)
{
    YAML::Node v = child(n, key);
    if (!v.IsDefined()) return;
    out = v.IsNull() ? std::string() : v.as<std::string>();
}

template <typename T>
void number(const YAML::Node &n, const char *key, T &out)
{
    YAML::Node v = child(n, key);
    if (!v.IsDefined() || v.IsNull()) return;
    out = v.as<T>();
}

// `value` times `factor` within [low, INT_MAX], else SectionError.
int scaled(int64_t value, int64_t factor, int64_t low, const std::string &what)
{
    int64_t r = value * factor;
    if (r < low || r > INT_MAX) throw SectionError(what + " is out of range");
    return (int)r;
}

// The framework's list cut, with repeated addresses dropped when asked.
std::vector<std::string> split_list(const std::string &text, bool drop_repeats)
{
    std::vector<std::string> out;
    for (std::string &piece : tolm_split_listening_list(text)) {
        bool seen = false;
        if (drop_repeats)
            for (const std::string &have : out) seen = seen || have == piece;
        if (!seen) out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace

int log_level_of(const std::string &name)
{
    for (int i = 0; i < 5; i++)
        if (strcasecmp(name.c_str(), kLevelNames[i]) == 0) return i;
    return -1;
}

int log_level_exact(const std::string &name)
{
    for (int i = 0; i < 5; i++)
        if (name == kLevelNames[i]) return i;
    return -1;
}

const char *log_level_name(int level) { return level >= 0 && level <= 4 ? kLevelNames[level] : kLevelNames[1]; }

LogSection LogSection::read(const YAML::Node &log, const LogSection &defaults, const LogRules &rules)
{
    LogSection s = defaults;
    text(log, "path", s.path);
    std::string level;
    text(log, "level", level);
    int n = rules.exact_level_names ? log_level_exact(level) : log_level_of(level);
    s.level = n < 0 ? 1 : n;
    std::string mode;
    text(log, "mode", mode);
    s.mode = mode == "console" ? 2 : 1;
    int mib = 100;
    number(log, "size", mib);
    s.size = scaled(mib, 1048576, 0, "log.size");
    return s;
}

HttpApiSection HttpApiSection::read(const YAML::Node &http, const HttpApiSection &defaults, const Keys &keys)
{
    HttpApiSection s = defaults;
    text(http, keys.addr, s.addr);
    number(http, keys.port, s.port);
    number(http, keys.token_timeout, s.token_timeout);
    text(http, keys.cert_path, s.cert_path);
    text(http, keys.key_path, s.key_path);
    text(http, keys.key_passwd, s.key_passwd_enc);
    return s;
}

ModuleSection ModuleSection::read(const YAML::Node &module, const ModuleSection &defaults, const Keys &keys)
{
    ModuleSection s = defaults;
    YAML::Node list = child(module, keys.listening);
    if (list.IsDefined()) {
        std::string t;
        text(module, keys.listening, t);
        s.listening = split_list(t, keys.drop_repeats);
    }
    text(module, keys.wan_ip, s.wan_ip);
    text(module, keys.lan_ip, s.lan_ip);
    number(module, keys.listen, s.listen);
    return s;
}

PlayModeTimeouts PlayModeTimeouts::read(const YAML::Node &mode, const PlayModeTimeouts &defaults,
                                        const std::string &what, const Keys &keys)
{
    int device = defaults.device_timeout / 1000, client = defaults.client_timeout / 1000,
        data = defaults.data_timeout / 1000;
    number(mode, keys.device, device);
    number(mode, keys.client, client);
    number(mode, keys.data, data);
    PlayModeTimeouts t;
    t.device_timeout = scaled(device, 1000, 0, what + "." + keys.device);
    t.client_timeout = scaled(client, 1000, 0, what + "." + keys.client);
    t.data_timeout = scaled(data, 1000, 0, what + "." + keys.data);
    return t;
}

KeyAgentSection KeyAgentSection::read(const YAML::Node &unix_node, const KeyAgentSection &defaults)
{
    KeyAgentSection s = defaults;
    text(unix_node, "addr", s.unix_addr);
    if (s.unix_addr.size() > 108) throw SectionError("unix.addr is longer than 108 bytes");
    return s;
}

TokenRedisSection TokenRedisSection::read(const YAML::Node &redis, const TokenRedisSection &defaults,
                                          const Keys &keys)
{
    TokenRedisSection s = defaults;
    text(redis, keys.ip, s.ip);
    number(redis, keys.port, s.port);
    text(redis, keys.passwd, s.passwd_enc);
    return s;
}

ClusterAgentSection ClusterAgentSection::read(const YAML::Node &agent, const ClusterAgentSection &defaults,
                                              const Keys &keys)
{
    ClusterAgentSection s = defaults;
    text(agent, keys.ip, s.ip);
    number(agent, keys.port, s.port);
    return s;
}

CentreSection CentreSection::read(const YAML::Node &root, const CentreSection &defaults, NullName null_name)
{
    CentreSection s = defaults;
    text(root, "configuration_center", s.configuration_center);
    YAML::Node apollo = child(root, "apollo");
    text(apollo, "appid", s.appid);
    text(apollo, "cluster", s.cluster);
    text(apollo, "cache_dir", s.cache_dir);
    text(apollo, "meta_addr", s.meta_addr);
    YAML::Node names = child(apollo, "namespace");
    if (names.IsDefined() && names.IsSequence()) {
        s.namespaces.clear();
        for (const auto &n : names) {
            if (n.IsNull()) {
                if (null_name == NullName::EndsTheList) break;
                s.namespaces.emplace_back();
                continue;
            }
            s.namespaces.push_back(n.as<std::string>());
        }
    }
    return s;
}

}  // namespace sections
