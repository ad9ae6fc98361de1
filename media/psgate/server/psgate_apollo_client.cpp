/*
 * Turns the "configurations" object of a centre reply into the properties of an ApolloNamespace,
 * using a fixed key list per namespace. The constructor hands the base class a table from
 * namespace name to parser, with some parsers taken from the base. Each parser here first refuses
 * a null object and then lets add_properties pick its keys.
 */
#include "psgate_apollo_client.h"

#include "base/tolm_log.h"

namespace {

// The Redis, register-centre and RabbitMQ namespaces share one message for
// a reply without "configurations".
int require_configurations(const void *configurations)
{
    if (configurations) return 0;
    TOLM_LOG_ERROR(APOLLO_LOG_TAG, "parse_apollo_config_redis NULL == pconfig");
    return -1;
}

}  // namespace

// Returns -1 before touching ns when the object is null, as the other parsers here do.
int PsgateApolloClient::parse_register_center(const void *configurations, ApolloNamespace &ns)
{
    if (require_configurations(configurations) != 0) return -1;
    static const char *const keys[] = {"global.register.center.auth", "global.register.center.port",
                                       "global.register.center.addr"};
    // The last argument is the number of entries in keys and has to change with the list.
    add_properties(configurations, ns, keys, 3);
    return 0;
}

int PsgateApolloClient::parse_paas_redis(const void *configurations, ApolloNamespace &ns)
{
    if (require_configurations(configurations) != 0) return -1;
    static const char *const keys[] = {"paas.redis.auth", "paas.redis.port", "paas.redis.addr"};
    add_properties(configurations, ns, keys, 3);
    return 0;
}

int PsgateApolloClient::parse_elb_inside(const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) {
        TOLM_LOG_ERROR(APOLLO_LOG_TAG, "parse_apollo_config_elb_inside NULL == pconfig");
        return -1;
    }
    // These names have to match the ones compared in PsgateConfig::process_elb_inside, which
    // passes over other keys.
    static const char *const keys[] = {"global.elb.inside.unitdesk", "global.elb.inside.selvane"};
    add_properties(configurations, ns, keys, 2);
    return 0;
}

int PsgateApolloClient::parse_rabbitmq_device(const void *configurations, ApolloNamespace &ns)
{
    if (require_configurations(configurations) != 0) return -1;
    static const char *const keys[] = {"global.rabbitmq.device.password", "global.rabbitmq.device.user",
                                       "global.rabbitmq.device.addr", "global.rabbitmq.device.port"};
    add_properties(configurations, ns, keys, 4);
    return 0;
}

// A namespace gets properties through its row in this table, so a new parser also needs a row.
PsgateApolloClient::PsgateApolloClient(int log_tag, OnLoadNamesapce *callback)
    : ApolloClient(log_tag, callback,
                   {
                       {"global.register.center", parse_register_center},
                       {"paas.redis", parse_paas_redis},
                       {"paas.jwt.stream", parse_apollo_config_jwt_stream},
                       {"global.jwt.interface", parse_apollo_config_jwt_interface},
                       {"global.elb.inside", parse_elb_inside},
                       {"global.rabbitmq.device", parse_rabbitmq_device},
                   },
                   "http")
{
}
