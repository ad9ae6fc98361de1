// The gateway's client of the alarm service (see fleetreg_client.h for the
// rules both clients follow).
//
// Threads: stateless; any number of calls at once.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace federator::alertdeskclient {

struct AlarmReportParam {
    std::string device_id, device_name, device_type, channel_type;
    int64_t channel_id = 0;
    std::string channel_name, alarm_type, alarm_status, alarm_time, alarm_uuid;
    bool support_snap_image = false;
    std::string access_protocol;
};
struct AlarmReportRequest {
    std::string method = "alarm_report";
    AlarmReportParam param;
};

class AlertdeskHandler {
public:
    // "alarm req nil" for a null request; success is HTTP 200 with
    // errorcode.errorcode 0.
    svc::Error ReportAlarm(const AlarmReportRequest *req) const;
};

// The alarm service's base URL.
std::string AlertdeskBase();

AlertdeskHandler &GetAlertdeskHandler();

}  // namespace federator::alertdeskclient
