// A client of the Nacos registry's HTTP open API, shared by the services
// that register instances there (the key agent) and those that read them
// (the play-URL scheduler):
//
//   POST {scheme}://{ip}:{port}/nacos/v1/auth/login      username, password
//        -> {"accessToken", "tokenTtl"}; only when a user name is set, and
//        again at half the token's life or after a 403
//   GET  /nacos/v1/ns/instance/list   serviceName, groupName, namespaceId,
//        healthyOnly=true -> {"hosts": [{"ip", "port", "healthy",
//        "metadata": {...}}]}
//   any other call through Call (form body, access token as the
//   "accessToken" query parameter).
//
// Options: "scheme" ("http" or "https"), "ip", "port", "user_name",
// "password", "namespace_id", "group_name" ("DEFAULT_GROUP" when empty).
// A status other than 200 fails a call; the registry's answers are not
// passed on beyond 200 bytes and the password never appears in an error or
// a log line.
//
// Threads: safe for concurrent use after Init (the token sits behind a
// mutex; each call opens its own connection).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::registry {

struct NacosInstance {
    std::string IP;
    int64_t Port = 0;
    std::map<std::string, std::string> Metadata;  // non-text values as their JSON text
};

class NacosHTTP {
public:
    Error Init(const std::map<std::string, std::string> &options);
    // `query` (already escaped, without "?") goes before the access token.
    Error Call(const char *method, const std::string &path, const std::string &form, std::string &body,
               const std::string &query = "");
    // The healthy instances of `service` in the configured group and
    // namespace, over all clusters.
    Error ListHealthyInstances(const std::string &service, std::vector<NacosInstance> &out);

    const std::string &Group() const { return m_group; }
    const std::string &Namespace() const { return m_namespace; }

    // Percent-encoding of a form or query value.
    static std::string FormEscape(const std::string &s);

private:
    Error login();
    Error token(std::string &out);

    std::string m_base;  // scheme://ip:port
    std::string m_user;
    std::string m_password;
    std::string m_namespace;
    std::string m_group;
    std::mutex m_mu;
    std::string m_token;
    int64_t m_tokenRenewAt = 0;  // Unix seconds
};

}  // namespace svc::registry
