#include "dash_apollo_client.h"

#include "base/tolm_log.h"

int DashApolloClient::parse_apollo_config_https(const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) {
        TOLM_LOG_ERROR(APOLLO_LOG_TAG, "parse_apollo_config_https NULL == pconfig");
        return -1;
    }
    static const char *const keys[] = {"pemPath", "keyPath", "keyPasswd"};
    add_properties(configurations, ns, keys, 3);
    return 0;
}

int DashApolloClient::parse_namespace(const std::string &name, const void *configurations, ApolloNamespace &rec)
{
    if (name == "paas.jwt.stream") return parse_apollo_config_jwt_stream(configurations, rec);
    if (name == "global.jwt.interface") return parse_apollo_config_jwt_interface(configurations, rec);
    if (name == "global.elb.inside") return parse_apollo_config_elb_inside(configurations, rec);
    if (name == "https") return parse_apollo_config_https(configurations, rec);
    return 0;
}
