#include "config/centre_namespaces.h"

const CentreNamespace *CentreProfile::find(const std::string &name) const
{
    for (const CentreNamespace &n : namespaces)
        if (n.name == name) return &n;
    return nullptr;
}

namespace centre {

CentreNamespace register_center()
{
    return {"global.register.center",
            {"global.register.center.auth", "global.register.center.port", "global.register.center.addr"},
            "parse_apollo_config_redis NULL == pconfig"};
}

CentreNamespace saas_redis()
{
    return {"saas.redis", {"saas.redis.auth", "saas.redis.port", "saas.redis.addr"},
            "parse_apollo_config_redis NULL == pconfig"};
}

CentreNamespace paas_redis()
{
    return {"paas.redis", {"paas.redis.auth", "paas.redis.port", "paas.redis.addr"},
            "parse_apollo_config_redis NULL == pconfig"};
}

CentreNamespace jwt_stream()
{
    return {"paas.jwt.stream", {"paas.jwt.stream.secret.current", "paas.jwt.stream.secret.old"},
            "parse_apollo_config_jwt_stream NULL == pconfig"};
}

CentreNamespace jwt_interface()
{
    return {"global.jwt.interface", {"global.jwt.interface.secret.current", "global.jwt.interface.secret.old"},
            "parse_apollo_config_jwt_interface NULL == pconfig"};
}

CentreNamespace elb_inside() { return elb_inside({"unitdesk", "selvane", "urlsmith", "vodserve"}); }

CentreNamespace elb_inside(const std::vector<std::string> &endpoints)
{
    CentreNamespace n{"global.elb.inside", {}, "parse_apollo_config_elb_inside NULL == pconfig"};
    for (const std::string &e : endpoints) n.keys.push_back("global.elb.inside." + e);
    return n;
}

CentreNamespace rabbitmq_device()
{
    return {"global.rabbitmq.device",
            {"global.rabbitmq.device.password", "global.rabbitmq.device.user", "global.rabbitmq.device.addr",
             "global.rabbitmq.device.port"},
            "parse_apollo_config_billing_rabbitmq NULL == pconfig"};
}

CentreNamespace https()
{
    return {"https", {"pemPath", "keyPath", "keyPasswd"}, "parse_apollo_config_https NULL == pconfig"};
}

}  // namespace centre

CentreProfile framework_centre_profile()
{
    CentreProfile p;
    p.namespaces = {centre::saas_redis(), centre::jwt_stream(), centre::jwt_interface(), centre::elb_inside(),
                    centre::rabbitmq_device()};
    p.namespaces[0].handled = false;
    p.namespaces[4].handled = false;
    return p;
}
