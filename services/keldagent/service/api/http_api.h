// KeldAgent's HTTP API: the media servers' registration routes and the
// data-usage relay, every route POST and every caller authenticated:
//
//   /v1/service/{service_name}/register    register or refresh an instance
//   /v1/service/{service_name}/heartbeat   the same (the agent's table, not
//                                          the route, decides what is new)
//   /v1/media/data_usage/report            relay to the collection service
//
// The caller presents "Authorization: Bearer" with a token signed under the
// interface key (the current, else the old one) whose `qorvExp` has not
// passed; otherwise the answer is code 1106 "invalid token".  A registration
// may only name a configured media-server kind (route word and the body's
// `service_name`), so that no other "PAAS:" key can be written.
//
// Replies are the envelope {code, msg, data} with HTTP status 200 and
// Content-Type "application/json;charset=UTF-8"; an unreadable body is
// answered 422 with an empty body.
//
// Threads: Start runs on the main thread and returns once the server is
// listening; each request is then handled on a thread of the server's pool.
#pragma once

#include <httplib.h>

#include <memory>
#include <set>
#include <string>

#include "api/http_server.h"
#include "keldagent/config/config.h"
#include "keldagent/http_client/http_client.h"
#include "keldagent/service/api/service_manager.h"
#include "keldagent/service/rpc/key_manager.h"
#include "utils/error.h"

namespace keld::api {

class HTTPAPIService {
public:
    HTTPAPIService(config::ServiceConfig &cfg, rpc::keyManager &keys);
    ~HTTPAPIService();
    HTTPAPIService(const HTTPAPIService &) = delete;
    HTTPAPIService &operator=(const HTTPAPIService &) = delete;

    // Sets up the registration client (see serviceManagerWrapper::start;
    // `fatal` as there), then binds the server and serves.
    svc::Error Start(bool &fatal);
    int Port() const { return m_server ? m_server->Port() : 0; }
    void Stop();

    serviceManagerWrapper &serviceManager() { return m_services; }

    void handleServiceRegister(const httplib::Request &req, httplib::Response &res, const svc::api::PathVars &vars);
    void handleServiceHeartbeat(const httplib::Request &req, httplib::Response &res, const svc::api::PathVars &vars);
    void handleMediaReportDataUsage(const httplib::Request &req, httplib::Response &res,
                                    const svc::api::PathVars &vars);

    // The address the reports go to ("host:port").
    std::string collectionAddress() const;

private:
    struct serviceRegisterRequestInfo {
        std::string clusterName;
        std::string serviceName;
        std::string serviceIP;
        int64_t servicePort = 0;
        register_client::Metadata metadata;
    };
    // False when the request was answered already.
    bool verifyToken(const std::string &prefix, const httplib::Request &req, httplib::Response &res);
    bool preprocessServiceRegisterRequest(const httplib::Request &req, httplib::Response &res,
                                          const svc::api::PathVars &vars, serviceRegisterRequestInfo &info);
    void handleRegistration(const httplib::Request &req, httplib::Response &res, const svc::api::PathVars &vars);

    config::ServiceConfig &m_cfg;
    rpc::keyManager &m_keys;
    std::set<std::string> m_kinds;
    serviceManagerWrapper m_services;
    http_client::HTTPClient m_client;
    std::unique_ptr<svc::api::HTTPServer> m_server;
};

}  // namespace keld::api
