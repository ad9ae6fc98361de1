/*
 * Fills the agent's one configuration record from YAML text and gives access to it. The
 * constructor puts in the defaults, LoadConfig reads the file and hands its text to ParseConfig,
 * which overwrites what the file names and then settles the start-up mode, the service words and
 * the Redis section. The file sections are plain members without a lock, so loading has to come
 * before the tasks that read them; the collection address and the Nacos settings go through
 * accessors under m_mu and may change later.
 */
#include "keldagent/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>

#include "config/service_config.h"
#include "config/yaml_fields.h"
#include "keldagent/service/rpc/root_key_components.h"
#include "log/log.h"

namespace keld::config {

namespace yaml = svc::config::yaml;
using svc::Error;

std::vector<std::string> DefaultMediaServerKinds()
{
    // extgate registers once per device driver under the kind the URL
    // scheduler looks its instances up by ("GBSIGNAL:" + access protocol).
    return {"PLAYHUB",  "PSGATE",         "DEVGATE",
            "DASH",     "FLOWCAST",       "BRIDGELINE",
            "EXTGATE",  "VODSERVE",       "GBSIGNAL:ONVIF",
            "GBSIGNAL:QUANLOXDQIPDIRECT"};
}

// Changes only the ASCII letters a to z, whatever the locale: "psGate1" becomes "PSGATE1", and the
// bytes of a UTF-8 character stay as they are.
std::string ToUpper(const std::string &s)
{
    std::string out = s;
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// An absent key leaves its field as it stands, so these two defaults must be in place before
// ParseConfig runs; without them a file lacking media_server_kinds would leave an empty list.
ServiceConfig::ServiceConfig()
{
    APIService.MediaServerKinds = DefaultMediaServerKinds();
    RootKey.ComponentsFile = rpc::kDefaultRootKeyComponentsFile;
}

// The copy is made while the guard is still held, so the caller's string is unaffected by a later
// replacement. Empty until an address has been set.
std::string ServiceConfig::TallydeskFullAddr() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_fullAddr;
}

void ServiceConfig::SetTallydeskFullAddr(const std::string &addr)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_fullAddr = addr;
}

// Take one copy and use it throughout: two calls may straddle a SetNacosRegister and pair the host
// of one record with the password of another.
nacosConfig ServiceConfig::NacosRegister() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_nacos;
}

void ServiceConfig::SetNacosRegister(const nacosConfig &nacos)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_nacos = nacos;
}

// Everything but "OFFLINE" counts as online, so an unset mode does too, and a misspelt "off-line"
// as well.
bool ServiceConfig::Online() const { return ToUpper(StartupMode) != "OFFLINE"; }

bool ServiceConfig::CenterIDC() const { return ToUpper(IdcID) == "CENTER"; }

ServiceConfig &GetConfig()
{
    // The record is never deleted, so threads still running at process end cannot meet a destroyed
    // one. C++ runs this initialiser once even when first calls race.
    static ServiceConfig *cfg = new ServiceConfig();  // lives until the process ends
    return *cfg;
}

namespace {

// Reads one Redis section into `out`; `key` is both the section's name and the name handed to the
// field readers, so "redis" and "master_redis" share this code.
Error readRedis(const YAML::Node &root, const char *key, redisConfig &out)
{
    YAML::Node n;
    yaml::Reader r;
    r(yaml::Section(root, key, "", n));
    r(yaml::GetString(n, "password", key, out.Password));
    r(yaml::GetString(n, "ip", key, out.Host));
    r(yaml::GetInt(n, "port", key, out.Port));
    return r.err;
}

}  // namespace

Error ParseConfig(const std::string &text, ServiceConfig &cfg)
{
    // Stored before the text is parsed, so the lifetime is set even when parsing fails; no key of
    // the file changes it.
    cfg.JWTKeyInterface.Expire.store(kTokenExpireSeconds);
    YAML::Node root;
    Error err = yaml::ParseMapping(text, root);
    if (err.failed()) return err;

    // The reads below pass their results through r, and r.err is first looked at after the last
    // section. A failed load may therefore leave cfg partly filled.
    yaml::Reader r;
    YAML::Node n;

    yaml::ReadLogSection(r, root, cfg.Log);

    r(yaml::Section(root, "rpc_service", "", n));
    r(yaml::GetString(n, "sock", "rpc_service", cfg.RPCService.SocketFileName));
    r(yaml::GetStringList(n, "allowed_users", "rpc_service", cfg.RPCService.AllowedUsers));
    r(yaml::GetStringList(n, "allowed_groups", "rpc_service", cfg.RPCService.AllowedGroups));
    r(yaml::GetInt(n, "read_timeout_ms", "rpc_service", cfg.RPCService.ReadTimeoutMs));
    r(yaml::GetInt(n, "max_connections", "rpc_service", cfg.RPCService.MaxConnections));

    r(yaml::Section(root, "api_service", "", n));
    r(yaml::GetString(n, "listening_ip", "api_service", cfg.APIService.ListeningIP));
    r(yaml::GetInt(n, "listening_port", "api_service", cfg.APIService.ListeningPort));
    r(yaml::GetStringList(n, "media_server_kinds", "api_service", cfg.APIService.MediaServerKinds));

    r(yaml::GetString(root, "configuration_center", "", cfg.ConfigurationCenter));
    r(yaml::GetString(root, "startup_mode", "", cfg.StartupMode));
    r(yaml::GetString(root, "idc_id", "", cfg.IdcID));

    r(yaml::Section(root, "root_key", "", n));
    r(yaml::GetString(n, "component1", "root_key", cfg.RootKey.Component1));
    r(yaml::GetString(n, "salt", "root_key", cfg.RootKey.Salt));
    r(yaml::GetString(n, "components_file", "root_key", cfg.RootKey.ComponentsFile));

    r(yaml::Section(root, "master_key", "", n));
    r(yaml::GetString(n, "master_key_id", "master_key", cfg.MasterKey.MasterKeyID));
    r(yaml::GetString(n, "master_key_value", "master_key", cfg.MasterKey.MasterKeyValue));

    r(yaml::Section(root, "idc_agent", "", n));
    r(yaml::GetString(n, "idc_agent_ip", "idc_agent", cfg.IdcAgent.IP));
    r(yaml::GetInt(n, "idc_agent_port", "idc_agent", cfg.IdcAgent.Port));

    r(yaml::Section(root, "tallydesk", "", n));
    r(yaml::GetString(n, "ip", "tallydesk", cfg.Tallydesk.ListeningIP));
    r(yaml::GetInt(n, "port", "tallydesk", cfg.Tallydesk.ListeningPort));

    r(yaml::Section(root, "apollo", "", n));
    r(yaml::GetString(n, "app_id", "apollo", cfg.Apollo.AppID));
    r(yaml::GetString(n, "cluster", "apollo", cfg.Apollo.Cluster));
    r(yaml::GetString(n, "default_namespace", "apollo", cfg.Apollo.DefaultNamespace));
    r(yaml::GetString(n, "cache_dir", "apollo", cfg.Apollo.CacheDir));
    r(yaml::GetString(n, "meta_addr", "apollo", cfg.Apollo.MetaAddr));

    r(readRedis(root, "redis", cfg.Redis));
    // Read into a record of its own, so that the redis section stays intact until it is known
    // whether the master names a host.
    redisConfig master;
    r(readRedis(root, "master_redis", master));

    r(yaml::Section(root, "jwt", "", n));
    r(yaml::GetString(n, "secret", "jwt", cfg.JWT.Secret));
    if (r.err.failed()) return r.err;

    // Every reader upper-cases the mode again, so a lower-case "offline"
    // is kept as it was written.
    if (ToUpper(cfg.StartupMode) != "OFFLINE") cfg.StartupMode = "ONLINE";
    // Upper-cased here once, so the list holds the form the header promises however the file
    // spells it: "psgate" is kept as "PSGATE".
    for (std::string &kind : cfg.APIService.MediaServerKinds) kind = ToUpper(kind);
    // The whole section is replaced, not merged: with redis at port 6379 and a master_redis giving
    // only an ip, the port becomes 0, not 6379.
    if (!master.Host.empty()) {
        svc::log::Plain("redis use master");
        cfg.Redis = master;
    }
    return Error();
}

// Parses straight into the shared record, so a failure can leave it half changed; main ends the
// process in that case.
Error LoadConfig(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    return ParseConfig(text, GetConfig());
}

// Touches no shared record, which lets the configuration monitor call it while the services run.
// The level is passed on without a range check.
Error ParseLogLevel(const std::string &text, int64_t &level)
{
    YAML::Node root;
    Error err = yaml::Parse(text, root);
    if (err.failed()) return err;
    YAML::Node n;
    err = yaml::Section(root, "log", "", n);
    if (err.ok()) err = yaml::GetInt(n, "level", "log", level);
    return err;
}

}  // namespace keld::config
