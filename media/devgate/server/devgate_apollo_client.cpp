/*
 * Gives ApolloClient a table that pairs four namespace names with the parsers that pick properties
 * out of them, the unitdesk parser being the one written here.
 */
#include "devgate_apollo_client.h"

#include "base/tolm_log.h"

int DevgateApolloClient::parse_elb_inside_unitdesk(const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) {
        TOLM_LOG_ERROR(APOLLO_LOG_TAG, "parse_apollo_config_elb_inside NULL == pconfig");
        return -1;
    }
    // The last argument of add_properties is the length of this array, so both change together.
    static const char *const keys[] = {"global.elb.inside.unitdesk"};
    add_properties(configurations, ns, keys, 1);
    return 0;
}

DevgateApolloClient::DevgateApolloClient(int log_tag, OnLoadNamesapce *callback)
    : ApolloClient(log_tag, callback,
                   {
                       {"global.register.center", parse_apollo_config_register_center},
                       {"paas.jwt.stream", parse_apollo_config_jwt_stream},
                       {"global.jwt.interface", parse_apollo_config_jwt_interface},
                       {"global.elb.inside", parse_elb_inside_unitdesk},
                   })
{
}
