// The alarm service's HTTP API: the alarm report route and the seven
// settings routes, each reached by any request method.  Every route first
// checks the caller's bearer token (interface key, current then old:
// failing both answers the envelope 21016 "token overdue"), then decodes the
// JSON body (a body that does not decode answers HTTP 422 without a body).
//
// Alarm report, centre mode: the device's switch and the channel's storage
// settings decide; for enabled pictures and recordings the upload material
// comes from the picture and recording services; START, STOP and PULSE are
// published.  Local mode: the alarm type becomes its mixed type and is
// thinned by the type's minimum interval.  The reply's `errorcode` is 0 when
// the alarm was handled (published, or deliberately dropped by a switch or
// an interval), and a failure code when it should have gone on but could not:
// kCodeUploadMaterial when upload material or the recording token could not
// be had, kCodeNotQueued when the publisher refused it.
//
// Threads: Start and Stop on the main thread; handlers run on the server's
// pool, one request per task, sharing the store, caches and publisher (each
// safe for that).
#pragma once

#include <memory>
#include <string>

#include "alertdesk/mq/alarm_publisher.h"
#include "alertdesk/service/caches.h"
#include "alertdesk/service/store.h"
#include "alertdesk/service/wire.h"
#include "api/http_server.h"
#include "api/response.h"

namespace alertdesk::service {

inline constexpr int kCodeHandled = 0;
inline constexpr int kCodeNoParam = 1;
inline constexpr int kCodeExpireTime = 2;
inline constexpr int kCodeBadMethod = 3;
inline constexpr int kCodeNowTime = 4;
inline constexpr int kCodeBadStatus = 5;
inline constexpr int kCodeUploadMaterial = 6;
inline constexpr int kCodeNotQueued = 7;

// The largest request body accepted.
inline constexpr size_t kMaxBodyBytes = 1 << 20;


class Api {
public:
    // `caches` may be null in centre mode.
    Api(Store *store, mq::AlarmPublisher *publisher, AlarmCaches *caches, bool local);
    ~Api();

    svc::Error Start(const std::string &ip, int port, const std::string &cert_path = "",
                     const std::string &key_path = "", const std::string &key_password = "");
    int Port() const { return m_server.Port(); }
    void Stop();

    // The alarm report's reply for a decoded request (exposed for tests and
    // the fuzz target).
    nlohmann::ordered_json handleReport(const alarmReportReq &req);

private:
    void route(const char *path, void (Api::*h)(const httplib::Request &, httplib::Response &));
    void alarmReport(const httplib::Request &r, httplib::Response &w);
    void setStorageConfig(const httplib::Request &r, httplib::Response &w);
    void setAlarmEnableConfig(const httplib::Request &r, httplib::Response &w);
    void queryStorageConfig(const httplib::Request &r, httplib::Response &w);
    void handleAddAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w);
    void handleDeleteAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w);
    void HandleQueryAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w);
    void handleUpdateAlarmIntervalConfig(const httplib::Request &r, httplib::Response &w);

    int publish(const alarmMessage &m, const std::string &expire_time_utc, const std::string &file_path,
                const char *tag);
    int doHandleAlarmStart(const alarmMessage &m);
    int doHandleAlarmStop(const alarmMessage &m);
    int doHandleAlarmPulse(const alarmMessage &m);
    int handleAlarmMix(alarmMessage m);

    Store *m_store;
    mq::AlarmPublisher *m_publisher;
    AlarmCaches *m_caches;
    bool m_local;
    svc::api::HTTPServer m_server;
};

// "now + hours" in UTC as "YYYY-MM-DD hh:mm:ss"; false when out of range.
bool ExpireTimeUTC(int64_t hours, std::string &out);

}  // namespace alertdesk::service
