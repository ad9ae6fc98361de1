/*
 * Ties the configuration namespaces dash understands to the parsers for their contents, and hands
 * that table to the framework client when it is constructed.
 */
#include "dash_apollo_client.h"

#include "base/tolm_log.h"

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
