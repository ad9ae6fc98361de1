// The namespaces of the configuration centre as the media servers follow
// them, described as data.
//
// A namespace is its name, the keys of its "configurations" object that the
// centre client turns into properties (in that order, each when present),
// and the line logged when a reply carries no "configurations" (the
// namespace is then left out of that poll).  A server's configuration is
// followed by one centre client (config/apollo_client.h) built from the
// server's list, a CentreProfile; the same list tells the configuration
// object (TolmConfig) which namespaces its shared handlers take in.
//
//     CentreProfile p{{centre::register_center(), centre::jwt_stream(), centre::https()}};
//     config.set_centre_profile(p);          // before load_config_from_apollo
//
// The builders below are the namespaces every media server knows; a server
// narrows a namespace to the keys it reads (centre::elb_inside({...})) or
// marks one it follows without taking in (`handled = false`).
#pragma once

#include <string>
#include <vector>

struct CentreNamespace {
    std::string name;
    std::vector<std::string> keys;
    // Logged (error) for a reply of this namespace without "configurations".
    std::string missing_line;
    // Whether TolmConfig's shared handler of this name takes the namespace
    // in; false: followed and delivered, but nothing is changed.
    bool handled = true;
};

// A server's namespaces and how its centre client speaks to the centre.
struct CentreProfile {
    std::vector<CentreNamespace> namespaces;
    // "http" or "https" for every request; empty: "https" when the HTTP API
    // has its certificate, key and pass phrase, else "http".
    std::string scheme;

    // The namespace of that name in the list, or null.
    const CentreNamespace *find(const std::string &name) const;
};

namespace centre {

// "global.register.center": the token Redis (auth, port, addr).
CentreNamespace register_center();
// "saas.redis" and "paas.redis": a Redis (auth, port, addr) under those names.
CentreNamespace saas_redis();
CentreNamespace paas_redis();
// "paas.jwt.stream" and "global.jwt.interface": current and old secrets.
CentreNamespace jwt_stream();
CentreNamespace jwt_interface();
// "global.elb.inside": the inner endpoints, by default all four (unitdesk,
// selvane, urlsmith, vodserve); a server may name the ones it reads.
CentreNamespace elb_inside();
CentreNamespace elb_inside(const std::vector<std::string> &endpoints);
// "global.rabbitmq.device": the device broker (password, user, addr, port).
CentreNamespace rabbitmq_device();
// "https": the players' certificate, key and pass phrase (pemPath,
// keyPath, keyPasswd).
CentreNamespace https();

}  // namespace centre

// The framework's own list (the one a TolmConfig starts with): "saas.redis"
// and "global.rabbitmq.device" followed but not taken in, the two JWT
// namespaces and "global.elb.inside" taken in.
CentreProfile framework_centre_profile();
