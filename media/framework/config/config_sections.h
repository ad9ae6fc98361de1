// The sections a media server's configuration file is made of, each a plain
// record with one YAML reader.
//
// A server's configuration is these common sections plus its own values:
// the server reads each section from the node its file keeps it under, with
// the key names its file uses (the `Keys` of a section; the defaults are
// the names most files use), and hands the records to the framework
// (TolmConfig::apply_sections), which maps them onto the values every
// framework class reads.  The namespaces of the configuration centre that
// overlay a section are handled by TolmConfig (see centre_namespaces.h):
// "global.register.center" the token Redis, "global.elb.inside" the
// playback service, "https" the players' TLS, the JWT namespaces the
// secrets.
//
// Reading rules, the same for every section: a key that is absent or empty
// (`key:`) keeps the value handed in as the default (so a server passes its
// own defaults, or the values of its previous load); a value of the wrong
// type fails with the YAML reader's exception; a value that does not fit
// once scaled to its unit (seconds to milliseconds, MiB to bytes) fails
// with SectionError naming the key.  A section node that is absent, null or
// not a mapping reads as all defaults.  Readers keep no state and may run
// on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

// Cuts `text` at every ",", dropping empty pieces; nothing is trimmed.
std::vector<std::string> tolm_split_listening_list(const std::string &text);

namespace sections {

// A value that does not fit its unit: what() names the key ("log.size is
// out of range").
class SectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a server's file names its log levels.
struct LogRules {
    // Level names only in lower case ("INFO" is no name) instead of in any
    // case.
    bool exact_level_names = false;
};

// `log`: where and how much the server logs.
struct LogSection {
    std::string path;
    int level = 1;  // 0 nolog .. 4 debug
    int mode = 1;   // 1 file, 2 console
    int size = 100 * 1048576;  // bytes

    // level: a name in any case ("INFO"; in lower case only under
    // exact_level_names); an absent, empty or unknown name is "error" (1)
    // whatever the default.  mode: "console" (exactly) is 2, anything else
    // 1.  size: MiB, 100 when absent, at most 2047.
    static LogSection read(const YAML::Node &log, const LogSection &defaults, const LogRules &rules = {});
};

// The key names of a HttpApiSection in a server's file.
struct HttpApiKeys {
    const char *addr = "addr";
    const char *port = "listen";
    const char *token_timeout = "token_timeout";
    const char *cert_path = "cert_path";
    const char *key_path = "key_path";
    const char *key_passwd = "key_passwd";
};

// `http`: the control API's listener and its TLS files.
struct HttpApiSection {
    std::string addr;
    uint16_t port = 0;
    int token_timeout = 120;  // s
    std::string cert_path;
    std::string key_path;
    std::string key_passwd_enc;  // encrypted; opened by the key agent

    using Keys = HttpApiKeys;
    static HttpApiSection read(const YAML::Node &http, const HttpApiSection &defaults, const Keys &keys = {});
};

// The key names of a ModuleSection in a server's file.
struct ModuleKeys {
    const char *listening = "listening_ip";
    const char *wan_ip = "wan_ip";
    const char *lan_ip = "lan_ip";
    const char *listen = "listen";
    // The same address named twice in the list is listened on once.
    bool drop_repeats = false;
};

// One entry of `modules`: a player- or device-facing listener.
struct ModuleSection {
    std::vector<std::string> listening;  // addresses to listen on
    std::string wan_ip;
    std::string lan_ip;
    uint16_t listen = 0;

    using Keys = ModuleKeys;
    // The list is cut at ",", empty pieces dropped.
    static ModuleSection read(const YAML::Node &module, const ModuleSection &defaults, const Keys &keys = {});
};

// The key names of a PlayModeTimeouts in a server's file.
struct PlayModeKeys {
    const char *device = "device_timeout";
    const char *client = "client_timeout";
    const char *data = "data_timeout";
};

// One entry of `server`: the time-outs of a play mode, kept in
// milliseconds, written in the file in seconds.
struct PlayModeTimeouts {
    int device_timeout = 30000;
    int client_timeout = 30000;
    int data_timeout = 30000;

    using Keys = PlayModeKeys;
    // `what` names the entry in messages ("server.live").
    static PlayModeTimeouts read(const YAML::Node &mode, const PlayModeTimeouts &defaults, const std::string &what,
                                 const Keys &keys = {});
};

// `unix`: the key agent's socket.
struct KeyAgentSection {
    std::string unix_addr;

    // A path longer than a socket address holds (108 bytes) fails.
    static KeyAgentSection read(const YAML::Node &unix_node, const KeyAgentSection &defaults);
};

// The key names of a TokenRedisSection in a server's file.
struct TokenRedisKeys {
    const char *ip = "ip";
    const char *port = "port";
    const char *passwd = "passwd";
};

// `redis_address`: the token Redis ("global.register.center" replaces it).
struct TokenRedisSection {
    std::string ip;
    uint16_t port = 0;
    std::string passwd_enc;  // encrypted

    using Keys = TokenRedisKeys;
    static TokenRedisSection read(const YAML::Node &redis, const TokenRedisSection &defaults, const Keys &keys = {});
};

// The key names of a ClusterAgentSection in a server's file.
struct ClusterAgentKeys {
    const char *ip = "agent_service_ip";
    const char *port = "agent_service_port";
};

// `agent_api_service`: the cluster agent the server registers with.
struct ClusterAgentSection {
    std::string ip;
    uint16_t port = 0;

    using Keys = ClusterAgentKeys;
    static ClusterAgentSection read(const YAML::Node &agent, const ClusterAgentSection &defaults,
                                    const Keys &keys = {});
};

// `apollo` (and the top-level `configuration_center`): where the
// configuration centre is and which namespaces the server follows.
struct CentreSection {
    std::string configuration_center;  // "local": no centre
    std::string appid;
    std::string cluster;
    std::string cache_dir;
    std::string meta_addr;
    std::vector<std::string> namespaces;

    // What a null entry of `apollo.namespace` means.
    enum class NullName { Empty, EndsTheList };
    // `root` is the file's top node.  A `namespace` key that is not a
    // sequence leaves the default list.
    static CentreSection read(const YAML::Node &root, const CentreSection &defaults,
                              NullName null_name = NullName::Empty);
    bool is_local() const { return configuration_center == "local"; }
};

// The sections every media server has, as the framework takes them.
struct MediaSections {
    LogSection log;
    HttpApiSection http;
    std::map<std::string, ModuleSection> modules;
    std::map<std::string, PlayModeTimeouts> modes;
    KeyAgentSection key_agent;
    TokenRedisSection token_redis;
    ClusterAgentSection cluster_agent;
    CentreSection centre;
};

// The number of a level name in any case, -1 when unknown.
int log_level_of(const std::string &name);
// The number of a level name spelled exactly ("nolog" 0 ... "debug" 4), -1
// when unknown.
int log_level_exact(const std::string &name);
// The name of a level number ("error" for one out of range).
const char *log_level_name(int level);

}  // namespace sections
