#include "fleetreg/core/fleetreg_config.h"

#include "config/apollo_client.h"
#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "config/yaml_fields.h"

namespace fleetreg::config {

using svc::Error;
namespace yaml = svc::config::yaml;

FleetregConfig &Get()
{
    static FleetregConfig cfg;
    return cfg;
}

Error Parse(const std::string &yaml_text, FleetregConfig &out)
{
    YAML::Node root;
    Error err = yaml::Parse(yaml_text, root);
    if (err.failed()) return err;
    if (!root.IsDefined() || root.IsNull()) return Error();
    yaml::Reader r;
    YAML::Node ability, function;
    r(yaml::Section(root, "access_ability", "", ability));
    r(yaml::Section(root, "function_option", "", function));
    if (r.err.failed()) return r.err;
    r(yaml::GetBool(ability, "third_device", "access_ability", out.Ability.ThirdDevice));
    r(yaml::GetBool(ability, "third_platform", "access_ability", out.Ability.ThirdPlatform));
    r(yaml::GetBool(ability, "gb_cascaded_platform", "access_ability", out.Ability.GbCascadedPlatform));
    r(yaml::GetBool(ability, "access_controller", "access_ability", out.Ability.AccessController));
    r(yaml::GetBool(function, "enable_data_migration", "function_option", out.Function.EnableDataMigration));
    r(yaml::GetBool(function, "enable_service_cluster", "function_option", out.Function.EnableServiceCluster));
    r(yaml::GetString(root, "master_key_namespace_name", "", out.MasterKeyNamespace));
    r(yaml::GetString(root, "gateway_ca_file", "", out.GatewayCAFile));
    if (r.err.failed()) return r.err;
    if (out.MasterKeyNamespace.empty()) out.MasterKeyNamespace = "config";
    return Error();
}

Error LoadConfigFromLocal(const std::string &path)
{
    svc::config::SetMasterKeyReloadInterval(kMasterKeyRefresh);
    Error err = svc::config::LoadConfigFromLocal(path);
    if (err.failed()) return err;
    std::string text;
    err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) return err;
    err = Parse(text, Get());
    if (err.failed()) return err;
    if (svc::config::GetConfig().ConfigurationCenter != "local") return Error();
    if (Get().MasterKeyNamespace == "config") return Error();  // the framework loaded it already
    return svc::config::loadMasterKeyListFromAgent(Get().MasterKeyNamespace);
}

Error handleNamespacePaasRedis(const svc::config::ApolloNamespace &ns)
{
    // The registry's one Redis (gateway records, device hashes, the
    // migration lock) is the "redis" section, not the recording service's
    // device Redis that the framework's handler of this name fills.
    using svc::config::NamespaceKey;
    using svc::config::ServiceConfig;
    return svc::config::ApplyNamespace(
        "[config] handleNamespacePaasRedis", ns,
        {NamespaceKey::Text("paas.redis.addr", [](ServiceConfig &c, const std::string &v) { c.Redis.Host = v; }),
         NamespaceKey::Number("paas.redis.port", [](ServiceConfig &c, int64_t v) { c.Redis.Port = v; }),
         NamespaceKey::Secret("paas.redis.auth", [](ServiceConfig &c, const std::string &v) { c.Redis.Password = v; })});
}

Error openBrokerPasswordOfFile()
{
    // No namespace carries the broker's settings, so they stay the file's;
    // its password is a key-agent field there as in local mode, never a
    // clear text.  Only the migration worker talks to the broker.
    namespace c = svc::config;
    c::ServiceConfig &cfg = c::GetConfig();
    if (!Get().Function.EnableDataMigration) return Error();
    std::string field = cfg.ReadLocked([](const c::ServiceConfig &k) { return k.Rabbitmq.Password; });
    if (field.empty()) return Error();
    std::vector<c::ApolloProperty> opened;
    Error err = c::GetKeldAgentClient().DecryptApolloProperties({{"rabbitmq.password", field}}, opened);
    if (err.failed()) return svc::Errorf("rabbitmq.password: %s", err.c_str());
    std::string clear;
    bool found = false;
    for (const auto &p : opened)
        if (p.Key == "rabbitmq.password") {
            clear = p.Value;
            found = true;
        }
    if (!found) return Error::New("rabbitmq.password: the key agent gave no value");
    cfg.WriteLocked([&](c::ServiceConfig &k) {
        k.Rabbitmq.Password = clear;
        return 0;
    });
    return Error();
}

Error LoadConfigFromApollo()
{
    namespace c = svc::config;
    c::SetNamespaceHandlerTable({
        {"api_service", c::handleNamespaceAPIService},
        {"common", c::handleNamespaceCommon},
        {"mysql", c::handleNamespaceMysql},
        {"paas.mysql", c::handleNamespacePaasMysql},
        {"global.jwt.interface", c::handleNamespaceGlobalJWTInterface},
        {"paas.redis", handleNamespacePaasRedis},
    });
    c::SetMasterKeyReloadInterval(kMasterKeyRefresh);
    Error err = c::LoadConfigFromApollo(Get().MasterKeyNamespace);
    if (err.failed()) return err;
    return openBrokerPasswordOfFile();
}

}  // namespace fleetreg::config
