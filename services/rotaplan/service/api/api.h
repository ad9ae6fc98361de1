// The record-plan service's HTTP API under "/v1/paas/rotaplan/": plan start,
// stop, move and queries (stored and queued; the master's scheduler carries
// them out later), splice tasks forwarded to a living node of their IDC
// (master only: followers know no node), and the storage threshold.  Every
// route checks the caller's bearer token first (21016 "token overdue") and
// answers a body that does not decode with HTTP 422 and no body.
//
// Threads: Start/Stop on the main thread; handlers on the server's pool.
#pragma once

#include <string>

#include "api/http_server.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "rotaplan/service/recorder/scheduler.h"

namespace rotaplan::api {

inline constexpr size_t kMaxListEntries = 1000;

class Api {
public:
    Api(recorder::PlanStore *store, recorder::RecordPlanScheduler *scheduler);
    ~Api();
    svc::Error Start(const std::string &ip, int port);
    int Port() const { return m_server.Port(); }
    void Stop();

    // A splice-status message body (the MQ consumer's callback): an error
    // asks for the message again.
    svc::Error handleSpliceRecordingMqMessage(const std::string &body);

private:
    using Handler = void (Api::*)(const std::string &body, httplib::Response &w);
    void route(const char *path, const char *name, Handler h);
    void start(const std::string &b, httplib::Response &w);
    void stop(const std::string &b, httplib::Response &w);
    void queryByChannel(const std::string &b, httplib::Response &w);
    void queryByArchivist(const std::string &b, httplib::Response &w);
    void move(const std::string &b, httplib::Response &w);
    void spliceStart(const std::string &b, httplib::Response &w);
    void spliceQuery(const std::string &b, httplib::Response &w);
    void spliceDelete(const std::string &b, httplib::Response &w);
    void setThreshold(const std::string &b, httplib::Response &w);

    recorder::PlanStore *m_store;
    recorder::RecordPlanScheduler *m_scheduler;
    svc::api::HTTPServer m_server;
};

}  // namespace rotaplan::api
