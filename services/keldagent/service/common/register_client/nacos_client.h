// The Nacos registration client (the registry of the sites that do not run
// on the local Redis), over the registry's HTTP open API (the shared
// svc::registry::NacosHTTP does the login and the calls):
//
//   POST {scheme}://{ip}:{port}/nacos/v1/auth/login        username, password
//        -> {"accessToken", "tokenTtl"}; only when a user name is set
//   POST /nacos/v1/ns/instance        register (ephemeral, healthy, enabled)
//   PUT  /nacos/v1/ns/instance/beat   heartbeat ("beat" JSON)
//   PUT  /nacos/v1/ns/instance        metadata update
//
// each with serviceName (the upper-case service word), groupName (the
// "group_name" option, "DEFAULT_GROUP" when empty), namespaceId, ip, port,
// clusterName and the metadata as one JSON object, as form fields of the
// body; the access token, when there is one, as the "accessToken" query
// parameter.  A heartbeat that the registry does not know (code 20404)
// registers the instance again.  A status other than 200 fails the call;
// the registry's own answer texts are not passed on beyond 200 bytes and
// the password never appears in an error or a log line.
//
// Threads: safe for concurrent use after Init (the token sits behind a
// mutex; each call opens its own connection).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "keldagent/service/common/register_client/register_client.h"
#include "registry/nacos_http.h"

namespace keld::register_client {

class nacosClient : public RegisterClientInterface {
public:
    // Options "scheme" ("http" or "https"), "ip", "port", "user_name",
    // "password", "namespace_id", "group_name".  With a user name the login
    // must succeed; without, nothing is sent.
    svc::Error Init(const Options &options) override;
    svc::Error RegisterInstance(const std::string &cluster, const std::string &service, const std::string &ip,
                                int64_t port, const Metadata &metadata) override;
    svc::Error SendHeartbeat(const std::string &cluster, const std::string &service, const std::string &ip,
                             int64_t port, const Metadata &metadata) override;
    svc::Error UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                              int64_t port, const Metadata &metadata) override;

    // Percent-encoding of a form value.
    static std::string FormEscape(const std::string &s);

private:
    std::string instanceForm(const std::string &cluster, const std::string &service, const std::string &ip,
                             int64_t port, const Metadata &metadata) const;

    svc::registry::NacosHTTP m_http;
};

}  // namespace keld::register_client
