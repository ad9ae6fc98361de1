#include "devgate_apollo_client.h"

#include "base/tolm_log.h"

int DevgateApolloClient::parse_elb_inside_unitdesk(const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) {
        TOLM_LOG_ERROR(APOLLO_LOG_TAG, "parse_apollo_config_elb_inside NULL == pconfig");
        return -1;
    }
    static const char *const keys[] = {"global.elb.inside.unitdesk"};
    add_properties(configurations, ns, keys, 1);
    return 0;
}

int DevgateApolloClient::parse_namespace(const std::string &name, const void *configurations, ApolloNamespace &rec)
{
    if (name == "global.register.center") return parse_apollo_config_register_center(configurations, rec);
    if (name == "paas.jwt.stream") return parse_apollo_config_jwt_stream(configurations, rec);
    if (name == "global.jwt.interface") return parse_apollo_config_jwt_interface(configurations, rec);
    if (name == "global.elb.inside") return parse_elb_inside_unitdesk(configurations, rec);
    return 0;
}
