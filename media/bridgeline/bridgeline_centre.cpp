#include "bridgeline_centre.h"

#include "base/tolm_log.h"
#include "config/apollo_client.h"
#include "config/key_agent_client.h"

namespace Brakmont {

int OpenSecrets(int log_id, const std::string &socket_path, std::vector<ApolloProperty> &fields)
{
    if (fields.empty()) return 0;
    KeyManagerment agent(log_id, socket_path);
    agent.set_timeout_ms(BRIDGELINE_KEY_AGENT_TIMEOUT_MS);
    return agent.get_decrypt(fields) == 0 ? 0 : -1;
}

namespace {

// The framework's client with bridgeline's namespaces, over plain HTTP.
class BridgelineApolloClient : public ApolloClient, public CentreClient {
public:
    BridgelineApolloClient(int log_id, OnLoadNamesapce *handler) : ApolloClient(log_id, handler, parsers(), "http")
    {
    }
    ~BridgelineApolloClient() override { ApolloClient::stop(); }

    int Start(const std::string &user_agent, const std::string &app_id, const std::string &cluster,
              const std::vector<std::string> &namespaces, const std::string &cache_dir,
              const std::string &meta_addr) override
    {
        (void)user_agent;
        if (m_started) return 0;
        // The address must name host and port.
        size_t colon = meta_addr.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            TOLM_LOG_ERROR(BRIDGELINE_LOG_ID_CENTRE, "wrong meta_addr");
            return -1;
        }
        int ret = init_apollo(app_id, cluster, namespaces, cache_dir, meta_addr);
        if (ret == 0) m_started = true;
        return ret;
    }
    void Stop() override { ApolloClient::stop(); }

private:
    static constexpr int BRIDGELINE_LOG_ID_CENTRE = 55;

    static int parse_paas_redis(const void *configurations, ApolloNamespace &ns)
    {
        if (!configurations) {
            TOLM_LOG_ERROR(BRIDGELINE_LOG_ID_CENTRE, "parse_apollo_config_paas_redis NULL == pconfig");
            return -1;
        }
        static const char *const keys[] = {"paas.redis.addr", "paas.redis.port", "paas.redis.auth"};
        add_properties(configurations, ns, keys, 3);
        return 0;
    }
    static int parse_elb_inside(const void *configurations, ApolloNamespace &ns)
    {
        if (!configurations) {
            TOLM_LOG_ERROR(BRIDGELINE_LOG_ID_CENTRE, "parse_apollo_config_elb_inside NULL == pconfig");
            return -1;
        }
        static const char *const keys[] = {"global.elb.inside.unitdesk", "global.elb.inside.selvane"};
        add_properties(configurations, ns, keys, 2);
        return 0;
    }
    static std::vector<NamespaceParser> parsers()
    {
        return {
            {"global.register.center", parse_apollo_config_register_center},
            {"paas.redis", parse_paas_redis},
            {"paas.jwt.stream", parse_apollo_config_jwt_stream},
            {"global.jwt.interface", parse_apollo_config_jwt_interface},
            {"global.elb.inside", parse_elb_inside},
            {"global.rabbitmq.device", parse_apollo_config_billing_rabbitmq},
        };
    }

    bool m_started = false;
};

}  // namespace

std::unique_ptr<CentreClient> MakeCentreClient(int log_id, ConfigCenterClient::OnLoadNamesapce *handler)
{
    return std::make_unique<BridgelineApolloClient>(log_id, handler);
}

}  // namespace Brakmont
