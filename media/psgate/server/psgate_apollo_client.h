// psgate's build of the configuration-centre client.  It differs from the
// framework's in two ways only:
//   - it speaks plain HTTP to the centre whatever the HTTP API's TLS
//     settings are (the framework's client switches to HTTPS when the API
//     has a certificate);
//   - it turns into properties exactly psgate's six namespaces and the keys
//     psgate reads of each (the register centre, "paas.redis" rather than
//     "saas.redis", the two JWT namespaces, the unitdesk/selvane endpoints
//     and the device RabbitMQ).  Any other namespace is handed on without
//     properties.
// The reply checks (appId, cluster), release keys, long polling and the
// follow-up thread are the framework client's.
#pragma once

#include <string>

#include "platform/apollo_client.h"

class PsgateApolloClient : public ApolloClient {
public:
    PsgateApolloClient(int log_tag, OnLoadNamesapce *callback);

    static int parse_register_center(const void *configurations, ApolloNamespace &ns);
    static int parse_paas_redis(const void *configurations, ApolloNamespace &ns);
    static int parse_elb_inside(const void *configurations, ApolloNamespace &ns);
    static int parse_rabbitmq_device(const void *configurations, ApolloNamespace &ns);
};
