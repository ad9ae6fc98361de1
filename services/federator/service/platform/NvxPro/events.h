// Events a vendor platform posts to the gateway's callback route: changes
// of its cameras and camera groups, and the alarms of its cameras.  A post
// is a JSON object {"eventType": code, "eventData": XML document}; the
// change events become device and organisation notices on MQ (with the
// platform's code table, device table and Redis records kept in step), the
// alarms become reports to the alarm service.
//
// The XML is network input from a peer: it is read only when it is whole,
// valid UTF-8 without NUL bytes, within a size and a nesting bound, and
// without any document type declaration (so no entity can be declared,
// let alone expanded, and nothing outside the document is ever read).
//
// Threads: DecodeEvent and the handlers keep no state of their own; the
// tables they touch lock themselves (PlatformResources).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "federator/service/alertdeskclient/alertdesk_client.h"
#include "resource.h"

namespace federator::nvxpro {

struct EventCamera {
    std::string Code, Name, DeviceGroupCode, DomainCode;
    int64_t Type = 0, Status = 0;
};

struct EventGroup {
    std::string GroupCode, GroupName, ParentGroupCode, DomainCode;
};

// UserCameraInfoChange of the events "10310" and "10315".
struct CameraInfoChange {
    int64_t NotifyType = 0, OperType = 0;
    std::string DomainCode, CodeId;
    EventCamera Camera;
    EventGroup Group;
};

struct AlarmEvent {
    std::string AlarmInCode, DevDomainCode, AlarmType, OccurTime;
};

enum class EventKind { kUnknown, kCameraChange, kCameraChangeV2, kAlarm };

struct DecodedEvent {
    EventKind kind = EventKind::kUnknown;
    std::string eventType;
    CameraInfoChange change;
    AlarmEvent alarm;
    // The domain that selects the platform.
    const std::string &DomainCode() const { return kind == EventKind::kAlarm ? alarm.DevDomainCode : change.DomainCode; }
};

// Largest eventData read, and deepest element nesting.
inline constexpr size_t kMaxEventXMLBytes = 256 * 1024;
inline constexpr int kMaxEventXMLDepth = 16;

// The post decoded.  An unknown eventType is not an error (kind kUnknown);
// a body that is not the JSON record, or XML that does not read as the
// event's record (root other than Content, a number field holding other
// text, hostile or oversized XML), is.
Error DecodeEvent(const std::string &body, DecodedEvent &out);

// The body as it may be logged: the text of every Password element left
// out, and cut to a bounded length.
std::string LoggableEvent(const std::string &body);

// Where the handlers' output goes (the driver: the core's sender and
// alarm client).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Error PublishChangeNotice(const char *routingKey, const nlohmann::ordered_json &payload) = 0;
    virtual Error ReportAlarm(const alertdeskclient::AlarmReportRequest &req) = 0;
};

struct EventPlatform {
    std::string platformID, platformName;
    PlatformResources &res;
};

// The change of a camera or group (both event variants).
void HandleCameraInfoChange(int64_t task, const EventPlatform &p, CameraInfoChange change, EventSink &sink);
// The alarm report; an alarm type without a mapping sends nothing.
void HandleAlarm(int64_t task, const EventPlatform &p, const AlarmEvent &alarm, EventSink &sink);

// The platform's alarm type as this system names it; false when unmapped.
bool MapAlarmType(const std::string &vendorType, std::string &out);
// OccurTime (14 digits, read as UTC) as "YYYY-MM-DDThh:mm:ss+08:00" with
// its Unix seconds; unreadable text gives year 1 and -62135596800.
std::string AlarmTime(const std::string &occurTime, int64_t &unixSeconds);

// The address the platform posts its events to: https only when the
// event listener is served with TLS (the switch and a certificate), with
// the platform's callback token as its "token" query parameter (the
// platform posts to the address as given, so each post carries it).
std::string CallbackURL(bool ssl, const std::string &certPath, const std::string &wanIP, int64_t port,
                        const std::string &token);
// After a login: the event callback registered, then for every domain the
// subscription to user and camera changes and the alarm subscription.
// Failures are logged; none ends the walk or affects the login.
void RegisterAndSubscribe(int64_t task, const std::string &platformID, OpenAPIWrapper &w, int64_t userID,
                          const std::vector<std::string> &domains, const std::string &callbackURL);

}  // namespace federator::nvxpro
