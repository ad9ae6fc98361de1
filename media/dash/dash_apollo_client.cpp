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

DashApolloClient::DashApolloClient(int log_tag, OnLoadNamesapce *callback)
    : ApolloClient(log_tag, callback,
                   {
                       {"paas.jwt.stream", parse_apollo_config_jwt_stream},
                       {"global.jwt.interface", parse_apollo_config_jwt_interface},
                       {"global.elb.inside", parse_apollo_config_elb_inside},
                       {"https", parse_apollo_config_https},
                   })
{
}
