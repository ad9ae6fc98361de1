/*
 * Turns the vendor's event callbacks into change notices and alarm reports, and sets up the
 * subscriptions that make such events arrive. DecodeEvent takes the JSON body, checks the XML text
 * inside it and fills a DecodedEvent, whose kind tells a caller which of its parts was read.
 * HandleCameraInfoChange and HandleAlarm work from those parts and send their results through an
 * EventSink. The code-to-digest table in the platform's res links the events: adding a camera
 * enters its code, and later updates, deletions and alarms look the digest up to build the same
 * device id. RegisterAndSubscribe registers the callback address first, then subscribes domain by
 * domain.
 */
#include "events.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "federator/service/driver/driver.h"
#include "federator/service/restful/api.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "utils/encoding.h"

namespace federator::nvxpro {

namespace log = svc::log;
using nlohmann::ordered_json;
using svc::Errorf;

namespace {

// Nesting depth of the elements, counted by a small lexer before the
// parser (which recurses per level) sees the text.  Comments, CDATA and
// processing instructions are stepped over; quoted attribute values may
// hold '>'.
bool depthWithin(const std::string &s, int limit)
{
    // Levels open at this point of the scan. With a limit of 2, a third nested opening tag makes
    // it 3 and ends the scan with false. Every unfinished construct returns true instead, since
    // judging syntax is left to the parser.
    int depth = 0;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        if (s[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA are tested before the general '?' and '!' case because they may hold
        // '>' themselves. The general case stops at the first '>' and would then count the rest of
        // a comment as elements.
        if (s.compare(i, 4, "<!--") == 0) {
            size_t e = s.find("-->", i + 4);
            if (e == std::string::npos) return true;  // the parser reports it
            i = e + 3;
        } else if (s.compare(i, 9, "<![CDATA[") == 0) {
            size_t e = s.find("]]>", i + 9);
            if (e == std::string::npos) return true;
            i = e + 3;
        } else if (i + 1 < n && (s[i + 1] == '?' || s[i + 1] == '!')) {
            size_t e = s.find('>', i + 2);
            if (e == std::string::npos) return true;
            i = e + 1;
        } else if (i + 1 < n && s[i + 1] == '/') {
            // A stray closing tag at depth 0 is ignored. Going negative would let later elements
            // nest deeper than the limit.
            if (depth > 0) --depth;
            size_t e = s.find('>', i + 2);
            if (e == std::string::npos) return true;
            i = e + 1;
        } else {
            // Holds the quote character that opened the current attribute value, or 0 outside one.
            // Only the same character closes it, so in a="x'>y" neither the apostrophe nor the '>'
            // ends anything.
            char quote = 0;
            size_t j = i + 1;
            for (; j < n; ++j) {
                if (quote) {
                    if (s[j] == quote) quote = 0;
                } else if (s[j] == '"' || s[j] == '\'') {
                    quote = s[j];
                } else if (s[j] == '>') {
                    break;
                }
            }
            if (j >= n) return true;
            // j is at least i + 1, so j - 1 never falls before the '<'. A self-closing element
            // opens no level, as no closing tag will follow to take it back.
            const bool selfClosing = s[j - 1] == '/';
            if (!selfClosing && ++depth > limit) return false;
            i = j + 1;
        }
    }
    return true;
}

// Case-sensitive search for a declaration; no DTD of any kind is read.
bool hasDeclaration(const std::string &s)
{
    // Looks at the raw text without tracking where it is, so a "<!DOCTYPE" quoted inside a comment
    // or CDATA section counts as a declaration too, and the event is refused.
    size_t at = 0;
    while ((at = s.find("<!", at)) != std::string::npos) {
        if (s.compare(at, 4, "<!--") != 0 && s.compare(at, 9, "<![CDATA[") != 0) return true;
        at += 2;
    }
    return false;
}

// Owns the parsed document. The root pointer, and every element reached from it, lives inside
// m_doc, so the object must outlive all reading. root() is meant for use after parse() has
// returned success.
class XmlDoc {
public:
    Error parse(const std::string &raw)
    {
        // The checks run from cheap to costly, and all of them before the parser: the size bounds
        // the work of the later scans, and the depth must be known before a recursive parse
        // starts.
        if (raw.size() > kMaxEventXMLBytes) return Errorf("xml: event of %zu bytes is too large", raw.size());
        // The parser gets a C string and would stop at the first NUL, so what follows it would be
        // dropped unnoticed.
        if (raw.find('\0') != std::string::npos) return Error::New("xml: NUL byte in event");
        // The parser steps over a multi-byte sequence by its lead byte,
        // unchecked: only whole, valid UTF-8 reaches it.
        if (!svc::utils::ValidUTF8(raw)) return Error::New("xml: event is not UTF-8");
        if (hasDeclaration(raw)) return Error::New("xml: document type declarations are not accepted");
        if (!depthWithin(raw, kMaxEventXMLDepth)) return Error::New("xml: elements nested too deeply");
        m_doc.Parse(raw.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (m_doc.Error()) return Errorf("xml: %s (row %d)", m_doc.ErrorDesc(), m_doc.ErrorRow());
        m_root = m_doc.RootElement();
        if (!m_root) return Error::New("xml: no root element");
        if (strcmp(m_root->Value(), "Content") != 0)
            return Errorf("xml: expected element <Content> but have <%s>", m_root->Value());
        return {};
    }
    const TiXmlElement *root() const { return m_root; }

private:
    TiXmlDocument m_doc;
    const TiXmlElement *m_root = nullptr;
};

// A missing parent, a missing element and an element whose first child is not text all give an
// empty string, so callers cannot tell them apart. With several children of the same name, the
// first is read.
std::string text(const TiXmlElement *parent, const char *name)
{
    if (!parent) return {};
    const TiXmlElement *e = parent->FirstChildElement(name);
    if (!e || !e->GetText()) return {};
    return e->GetText();
}

std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// An integer element: a decimal number (white space around it allowed),
// or empty for 0.
Error integer(const TiXmlElement *parent, const char *name, int64_t *out)
{
    const std::string t = trimmed(text(parent, name));
    int64_t v = 0;
    if (!t.empty()) {
        // strtoll sets errno only on failure, so an old value has to be cleared first. An
        // out-of-range number is caught through errno, and "12a" or a lone "-" through end, which
        // then stops short of the text's end.
        errno = 0;
        char *end = nullptr;
        long long r = strtoll(t.c_str(), &end, 10);
        if (errno != 0 || end != t.c_str() + t.size() || !(isdigit((unsigned char)t[0]) || t[0] == '-' || t[0] == '+'))
            return Errorf("xml: element <%s> is not an integer", name);
        v = r;
    }
    // A null out means that the element is checked but its value is not kept. On failure out is
    // left untouched, and an absent element stores 0.
    if (out) *out = v;
    return {};
}

// A decimal element (read, checked, not used).
Error decimal(const TiXmlElement *parent, const char *name)
{
    const std::string t = trimmed(text(parent, name));
    if (t.empty()) return {};
    static const std::regex kDecimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    // The length is tested first, so the expression never runs on more than 64 characters.
    // "116.39", ".5" and "1e3" pass; "1,5" does not.
    if (t.size() > 64 || !std::regex_match(t, kDecimal)) return Errorf("xml: element <%s> is not a number", name);
    return {};
}

// A null element is no error: it leaves an empty camera. The elements passed with a null target
// are checked only, yet a malformed one still fails the whole event.
Error readCamera(const TiXmlElement *e, EventCamera &c)
{
    c = {};
    if (!e) return {};
    c.Code = text(e, "Code");
    c.Name = text(e, "Name");
    c.DeviceGroupCode = text(e, "DeviceGroupCode");
    c.DomainCode = text(e, "DomainCode");
    for (const char *n : {"DeviceFormType", "CameraStatus", "NetType", "SupportIntelligent", "EnableVoice", "IsExDomain"})
        if (Error err = integer(e, n, nullptr); err.failed()) return err;
    if (Error err = integer(e, "Type", &c.Type); err.failed()) return err;
    if (Error err = integer(e, "Status", &c.Status); err.failed()) return err;
    for (const char *n : {"Longitude", "Latitude"})
        if (Error err = decimal(e, n); err.failed()) return err;
    return {};
}

// v2 selects the name of the camera element and whether UserInfo is checked; the rest is common to
// both event types. Without a UserCameraInfoChange element the result is success with an empty
// change.
Error readChange(const TiXmlElement *root, bool v2, CameraInfoChange &c)
{
    c = {};
    if (Error err = integer(root, "Total", nullptr); err.failed()) return err;
    const TiXmlElement *u = root->FirstChildElement("UserCameraInfoChange");
    if (!u) return {};
    if (Error err = integer(u, "NotifyType", &c.NotifyType); err.failed()) return err;
    if (Error err = integer(u, "OperType", &c.OperType); err.failed()) return err;
    c.DomainCode = text(u, "DomainCode");
    c.CodeId = text(u, "CodeId");
    if (Error err = readCamera(u->FirstChildElement(v2 ? "CameraBriefInfoAllV2" : "CameraBriefInfoAll"), c.Camera);
        err.failed())
        return err;
    if (const TiXmlElement *g = u->FirstChildElement("DeviceGroup")) {
        c.Group.GroupCode = text(g, "GroupCode");
        c.Group.GroupName = text(g, "GroupName");
        c.Group.ParentGroupCode = text(g, "ParentGroupCode");
        c.Group.DomainCode = text(g, "DomainCode");
    }
    if (v2) {
        if (const TiXmlElement *ui = u->FirstChildElement("UserInfo")) {
            for (const char *n : {"Id", "IsFirstLogin", "RoleId", "GroupId", "UserType", "Status", "RegiterDate",
                                  "PtzLevel", "MaxSessionCount", "MaxVideoCount", "Sex", "ValidDateFlag"})
                if (Error err = integer(ui, n, nullptr); err.failed()) return err;
        }
    }
    return {};
}

// AlarmEventId is checked as an integer but not kept. OccurTime stays plain text here and is first
// interpreted in AlarmTime.
Error readAlarm(const TiXmlElement *root, AlarmEvent &a)
{
    a = {};
    if (Error err = integer(root, "AlarmEventId", nullptr); err.failed()) return err;
    a.AlarmInCode = text(root, "AlarmInCode");
    a.DevDomainCode = text(root, "DevDomainCode");
    a.AlarmType = text(root, "AlarmType");
    a.OccurTime = text(root, "OccurTime");
    return {};
}

}  // namespace

Error DecodeEvent(const std::string &body, DecodedEvent &out)
{
    out = {};
    // The false turns exceptions off: a syntax error gives a discarded value, which the next line
    // tests.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return Error::New("json: body is not JSON");
    if (!doc.is_object()) return Error::New("json: body is not an object");
    std::string data;
    // The object is walked in key order, so if two keys differ only in letter case the later one
    // in byte order wins: "eventType" comes after "EventType" and replaces its value.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // Keys are matched without regard to letter case, as the vendor's
        // other answers are.
        if (strcasecmp(it.key().c_str(), "eventType") == 0) {
            if (!it->is_string()) return Error::New("json: eventType is not a text");
            out.eventType = it->get<std::string>();
        } else if (strcasecmp(it.key().c_str(), "eventData") == 0) {
            if (!it->is_string()) return Error::New("json: eventData is not a text");
            data = it->get<std::string>();
        }
    }
    // An event type outside these three is a success, with eventType filled in and the data never
    // parsed, so unreadable data in such an event is no error. For the three known types a missing
    // eventData leaves data empty, which parse() refuses.
    if (out.eventType == "10310") out.kind = EventKind::kCameraChange;
    else if (out.eventType == "10315") out.kind = EventKind::kCameraChangeV2;
    else if (out.eventType == "10013") out.kind = EventKind::kAlarm;
    else return {};
    XmlDoc x;
    Error err = x.parse(data);
    if (err.ok()) {
        err = out.kind == EventKind::kAlarm ? readAlarm(x.root(), out.alarm)
                                            : readChange(x.root(), out.kind == EventKind::kCameraChangeV2, out.change);
    }
    // Numeric character references may name code points (surrogates) that
    // are no UTF-8; the notices are JSON, which holds only UTF-8.
    if (err.ok()) {
        // The raw text passed the UTF-8 check, but a reference such as &#xD800; is plain ASCII
        // there and becomes invalid bytes only once parsed. Dumping such a text as JSON, as
        // notice() does, would throw. A text field added to the change or alarm structures belongs
        // in this list as well.
        for (const std::string *t :
             {&out.change.DomainCode, &out.change.CodeId, &out.change.Camera.Code, &out.change.Camera.Name,
              &out.change.Camera.DeviceGroupCode, &out.change.Camera.DomainCode, &out.change.Group.GroupCode,
              &out.change.Group.GroupName, &out.change.Group.ParentGroupCode, &out.change.Group.DomainCode,
              &out.alarm.AlarmInCode, &out.alarm.DevDomainCode, &out.alarm.AlarmType, &out.alarm.OccurTime})
            if (!svc::utils::ValidUTF8(*t)) err = Error::New("xml: a text is not UTF-8");
    }
    if (err.failed()) {
        // A failed event hands out no half-read fields, only its type, so that the caller can
        // still say what kind of event it was. The type is copied first because the reset clears
        // it.
        const std::string type = out.eventType;
        out = {};
        out.eventType = type;
        return err;
    }
    return {};
}

// Makes a body fit for the log by emptying its password elements and bounding its length.
// HandleAlarm uses it too, for an alarm type it does not know.
std::string LoggableEvent(const std::string &body)
{
    constexpr size_t kMaxLogged = 4096;
    // Cuts the input to 16384 bytes before the expression runs, which bounds the matching. The
    // wider margin over the 4096 logged bytes leaves room for text that the replacement removes.
    std::string s = body.substr(0, kMaxLogged * 4);
    // The XML sits in a JSON string, so '<' may come as "\u003c".
    static const std::regex kPassword(R"((<Password>|\\u003cPassword\\u003e)[\s\S]*?(</Password>|\\u003c/Password\\u003e))",
                                      std::regex::icase);
    // Both tags are kept and what lies between them is dropped. The match is non-greedy, so with
    // two password elements the text between them survives.
    s = std::regex_replace(s, kPassword, "$1$2");
    if (s.size() > kMaxLogged) s = s.substr(0, kMaxLogged) + "...";
    return s;
}

// ---- handlers ----

namespace {

// Overwrites both type and ability, so it may be called on a record that is already filled. Type 2
// gives type 1 with "talk" and "ptz", type 3 gives type 2, and every other value gives type 0,
// both with "talk" alone.
void kindAndAbilities(const EventCamera &c, DeviceRecord &d)
{
    d.ability = {"talk"};
    if (c.Type == 2) {
        d.type = 1;
        d.ability.push_back("ptz");
    } else if (c.Type == 3) {
        d.type = 2;
    } else {
        d.type = 0;
    }
}

// name appears only in the log, while method goes into the message. device selects both the
// message key and whether the entry is listed under "devices" or "orgs".
struct NoticeOp {
    const char *name, *method;
    bool device;
};

// A failed publish is logged and not returned, so the calling handlers go on with their next
// notices and with their own records.
void notice(int64_t task, const EventPlatform &p, EventSink &sink, const NoticeOp &op, const ordered_json &entry)
{
    ordered_json payload = {{"method", op.method},
                            {"param",
                             {{"platform_id", p.platformID},
                              {"platform_name", p.platformName},
                              {"access_protocol", driver::kAccessNvxPro},
                              {op.device ? "devices" : "orgs", ordered_json::array({entry})}}}};
    Error err = sink.PublishChangeNotice(op.device ? driver::kKeyDeviceChanged : driver::kKeyOrgChanged, payload);
    if (err.failed())
        log::Errorf("[%lld] %s platform: %s send mq %s failed: %s", (long long)task, op.name, p.platformID.c_str(),
                    payload.dump().c_str(), err.c_str());
    else
        log::Infof("[%lld] %s platform: %s send mq %s success", (long long)task, op.name, p.platformID.c_str(),
                   payload.dump().c_str());
}

// The digest is derived from the camera's code and entered in the table before anything is sent.
// cameraDel, cameraUpdate and HandleAlarm can name the device only through that entry.
void cameraAdd(int64_t task, const EventPlatform &p, const EventCamera &c, EventSink &sink)
{
    DeviceRecord d;
    d.device_name = c.Name;
    d.status = c.Status;
    d.real_sn = c.Code;
    kindAndAbilities(c, d);
    const std::string digest = utils::GenRandString(c.Code);
    d.device_id = p.platformID + "_" + digest;
    p.res.EnterCode(digest, c.Code);
    // The parent is the part of the group code before the first '#', or the whole code if it has
    // none. On platform P, "G1#G2" gives parent "P_G1"; an empty code or a first part of "0" gives
    // "P_" and the domain code.
    const std::string first = c.DeviceGroupCode.substr(0, c.DeviceGroupCode.find('#'));
    d.parent_id = p.platformID + "_" + ((first.empty() || first == "0") ? c.DomainCode : first);
    notice(task, p, sink, {"noticeDeviceAdd", "device_add", true}, ToJSON(d));
    p.res.addDevice(task, d);
}

void cameraDel(int64_t task, const EventPlatform &p, const EventCamera &c, EventSink &sink)
{
    DeviceRecord d;
    d.device_name = c.Name;
    d.status = c.Status;
    // The digest must be read before it is erased, since the device id is built from it. For a
    // code that was never entered, the notice is still sent, with device_id as the new record has
    // it.
    const std::string digest = p.res.DigestOfCode(c.Code);
    if (!digest.empty()) {
        d.device_id = p.platformID + "_" + digest;
        p.res.EraseDigest(digest);
    }
    notice(task, p, sink, {"noticeDeviceDel", "device_delete", true}, ToJSON(d));
    p.res.delDevice(task, d.device_id);
}

// The event does not say which property changed, so name, status and ability are all announced.
// The type and abilities are filled in only before the last notice; the first two carry the
// record's initial values there.
void cameraUpdate(int64_t task, const EventPlatform &p, const EventCamera &c, EventSink &sink)
{
    DeviceRecord d;
    d.device_name = c.Name;
    d.status = c.Status;
    const std::string digest = p.res.DigestOfCode(c.Code);
    if (!digest.empty()) d.device_id = p.platformID + "_" + digest;
    notice(task, p, sink, {"noticeDeviceNameChange", "device_name_notice", true}, ToJSON(d));
    notice(task, p, sink, {"noticeDeviceStatusChange", "device_status_notice", true}, ToJSON(d));
    p.res.setDeviceStatus(task, p.platformID, d.device_id, d.status);
    kindAndAbilities(c, d);
    notice(task, p, sink, {"noticeDeviceAbilityChange", "device_ability_notice", true}, ToJSON(d));
}

// oper is 1 for add, 2 for delete and 3 for update; the caller lets no other value through. A
// deletion returns before parent_id is set, so its notice carries only the name and id.
void groupChange(int64_t task, const EventPlatform &p, const EventGroup &g, EventSink &sink, int64_t oper)
{
    OrgInfo o;
    o.org_name = g.GroupName;
    o.org_id = p.platformID + "_" + g.GroupCode;
    if (oper == 2) {
        notice(task, p, sink, {"noticeOrgDel", "org_delete", false}, ToJSON(o));
        return;
    }
    // A parent code of "0" is replaced by the domain: on platform P with domain D1 the parent
    // becomes "P_D1".
    o.parent_id = p.platformID + "_" + (g.ParentGroupCode == "0" ? g.DomainCode : g.ParentGroupCode);
    if (oper == 1) notice(task, p, sink, {"noticeOrgAdd", "org_add", false}, ToJSON(o));
    else notice(task, p, sink, {"noticeOrgUpdate", "org_name_changed", false}, ToJSON(o));
}

}  // namespace

// NotifyType 2 concerns a camera and 4 a group; any other value is logged and dropped. The change
// is taken by value because missing codes are filled in on the copy.
void HandleCameraInfoChange(int64_t task, const EventPlatform &p, CameraInfoChange c, EventSink &sink)
{
    if (c.NotifyType == 2) {
        // The code beside the camera element stands in when the element is absent or has no code.
        // Without it the digest lookup for a deletion would search for an empty code.
        if (c.Camera.Code.empty()) c.Camera.Code = c.CodeId;
        switch (c.OperType) {
        case 1:
        case 4: cameraAdd(task, p, c.Camera, sink); return;
        case 2:
        case 5: cameraDel(task, p, c.Camera, sink); return;
        case 3: cameraUpdate(task, p, c.Camera, sink); return;
        default:
            log::Warnf("%lld %s unkown operType:%lld", (long long)task, "handleCameraInfoChange", (long long)c.OperType);
            return;
        }
    }
    if (c.NotifyType == 4) {
        if (c.Group.GroupCode.empty()) c.Group.GroupCode = c.CodeId;
        // Replaces the domain read from the DeviceGroup element with that of the change itself;
        // groupChange uses it as the parent of a group whose parent code is "0".
        c.Group.DomainCode = c.DomainCode;
        if (c.OperType >= 1 && c.OperType <= 3) {
            groupChange(task, p, c.Group, sink, c.OperType);
            return;
        }
        log::Warnf("%lld %s unkown operType:%lld", (long long)task, "handleCameraGroupInfoChange",
                   (long long)c.OperType);
        return;
    }
    log::Warnf("%lld %s unknown notifyType:%lld", (long long)task, "handleCameraUserInfoChange",
               (long long)c.NotifyType);
}

// Leaves out untouched for an unknown type. Keys are compared exactly, so their spelling,
// ALARM_TYPE_MOVE_DECTION included, is part of the match and must not be tidied.
bool MapAlarmType(const std::string &vendorType, std::string &out)
{
    static const std::map<std::string, std::string> kTypes = {
        {"ALARM_NO_SIGNAL", "video_lost"},
        {"ALARM_SHIELD", "cover_alarm"},
        {"ALARM_TYPE_MOVE_DECTION", "motion_detection"},
        {"ALARM_INTRUSION", "region_invasion_alarm"},
        {"ALARM_TRIP_LINE", "over_line_alarm"},
        {"ALARM_OBJECT_ABANDONED", "unattended_baggage_detect"},
        {"ALARM_OBJECT_WANDER", "linger_alarm"},
        {"ALARM_IPC_DISK_FULL_ON", "disk_storage_full"},
        {"ALARM_IPC_TEMPERATURE_ON", "high_temperature"},
    };
    auto it = kTypes.find(vendorType);
    if (it == kTypes.end()) return false;
    out = it->second;
    return true;
}

// The parse has to succeed before the text is cut up, as substr throws when its start lies past
// the end. The digits are copied without shifting: "20240131083000" becomes
// "2024-01-31T08:30:00+08:00". An unreadable time gives the fixed year 1 value in both results
// rather than an error.
std::string AlarmTime(const std::string &occurTime, int64_t &unixSeconds)
{
    if (!utils::ParseTime14UTC(occurTime, unixSeconds)) {
        unixSeconds = -62135596800LL;
        return "0001-01-01T00:00:00+08:00";
    }
    const std::string &t = occurTime;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) + ":" +
           t.substr(10, 2) + ":" + t.substr(12, 2) + "+08:00";
}

void HandleAlarm(int64_t task, const EventPlatform &p, const AlarmEvent &a, EventSink &sink)
{
    alertdeskclient::AlarmReportRequest req;
    req.method = "alarm_report";
    // r refers into req, so filling r fills the request that is sent.
    auto &r = req.param;
    r.alarm_type = "unknown_alarm";
    int64_t unix = 0;
    r.alarm_time = AlarmTime(a.OccurTime, unix);
    const std::string digest = p.res.DigestOfCode(a.AlarmInCode);
    if (!digest.empty()) r.device_id = p.platformID + "_" + digest;
    r.channel_type = "video_input";
    r.channel_id = 0;
    r.alarm_status = "pulse";
    r.support_snap_image = false;
    r.access_protocol = driver::kAccessNvxPro;
    // Must follow the device_id and alarm_time assignments, as it uses the results of both. With
    // platform P1, digest ab and time 1700000000 it is "P1_P1_ab_1700000000"; the platform appears
    // twice because the device id already starts with it.
    r.alarm_uuid = p.platformID + "_" + r.device_id + "_" + std::to_string(unix);
    // An unmapped type ends here, so the "unknown_alarm" set above never reaches the sink.
    if (!MapAlarmType(a.AlarmType, r.alarm_type)) {
        log::Warnf("%lld %s platform:%s recv unkown alarm type:%s", (long long)task, "handleAlarm",
                   p.platformID.c_str(), LoggableEvent(a.AlarmType).c_str());
        return;
    }
    Error err = sink.ReportAlarm(req);
    if (err.failed())
        log::Errorf("%lld %s platform:%s report alarm %s failed:%s", (long long)task, "handleAlarm",
                    p.platformID.c_str(), r.alarm_uuid.c_str(), err.c_str());
    else
        log::Infof("%lld %s platform:%s report alarm %s success", (long long)task, "handleAlarm",
                   p.platformID.c_str(), r.alarm_uuid.c_str());
}

// https needs both the flag and a certificate path; with either missing the address is http. The
// token is inserted as it stands, so it must hold only characters that need no escaping in a
// query.
std::string CallbackURL(bool ssl, const std::string &certPath, const std::string &wanIP, int64_t port,
                        const std::string &token)
{
    return std::string(ssl && !certPath.empty() ? "https" : "http") + "://" + wanIP + ":" + std::to_string(port) +
           restful::kEventRoute + "?" + restful::kEventTokenParam + "=" + token;
}

// Each call stands on its own: a failure is logged and the next one is still made, so one refused
// domain does not cost the others their events. Nothing is returned, so the log is the only place
// where a failure shows.
void RegisterAndSubscribe(int64_t task, const std::string &platformID, OpenAPIWrapper &w, int64_t userID,
                          const std::vector<std::string> &domains, const std::string &callbackURL)
{
    nlohmann::json resp;
    nlohmann::json reg = {{"wsUri", callbackURL}, {"isPersistent", 1}};
    Error err = w.Call(task, "POST", "/users/regeditcallback", &reg, resp, true);
    if (err.failed())
        log::Errorf("[%lld] platform:%s register event callback failed: %s", (long long)task, platformID.c_str(),
                    err.c_str());
    for (const auto &code : domains) {
        nlohmann::json sub = {{"domainCode", code}, {"subscribeID", userID}, {"subscribeType", 3}};
        err = w.Call(task, "POST", "/usercamera/subscription/v1.0", &sub, resp, true);
        if (err.failed())
            log::Warnf("[%lld] platform:%s subscribe user camera domain:%s failed: %s", (long long)task,
                       platformID.c_str(), code.c_str(), err.c_str());
        else
            log::Infof("[%lld] platform:%s subscribe user camera domain:%s success", (long long)task,
                       platformID.c_str(), code.c_str());
    }
    for (const auto &code : domains) {
        // The printer collects its output, so each domain gets a new one. Building the request
        // from elements, not by joining strings, has the domain code escaped where it holds XML
        // characters.
        TiXmlPrinter printer;
        printer.SetStreamPrinting();  // no declaration, no indentation
        TiXmlElement content("Content");
        TiXmlElement dc("DomainCode");
        // InsertEndChild stores a copy of the node it is given. Each element must therefore be
        // filled completely before it goes into its parent; a child added to info after it was
        // inserted would be missing from the request.
        dc.InsertEndChild(TiXmlText(code.c_str()));
        content.InsertEndChild(dc);
        TiXmlElement subscribe("Subscribe");
        TiXmlElement info("SubscriberInfo");
        TiXmlElement who("Subscriber");
        who.InsertEndChild(TiXmlText("1"));
        info.InsertEndChild(who);
        TiXmlElement id("SubscriberID");
        id.InsertEndChild(TiXmlText(std::to_string(userID).c_str()));
        info.InsertEndChild(id);
        subscribe.InsertEndChild(info);
        subscribe.InsertEndChild(TiXmlElement("AddSubscribeList"));
        content.InsertEndChild(subscribe);
        content.Accept(&printer);
        std::string xml = printer.CStr();
        // An empty list is written with an opening and a closing tag.
        const std::string empty = "<AddSubscribeList />";
        // The printer writes a childless element in the short form, and this replaces its single
        // occurrence. The domain code cannot produce a false match, because a '<' in it was
        // escaped.
        if (size_t at = xml.find(empty); at != std::string::npos)
            xml.replace(at, empty.size(), "<AddSubscribeList></AddSubscribeList>");
        nlohmann::json req = {{"requestXML", xml}};
        err = w.Call(task, "POST", "/device/subscribealarm", &req, resp, true);
        if (err.failed())
            log::Warnf("[%lld] platform:%s subscribe alarm domain:%s failed: %s", (long long)task, platformID.c_str(),
                       code.c_str(), err.c_str());
        else
            log::Infof("[%lld] platform:%s subscribe alarm domain:%s success", (long long)task, platformID.c_str(),
                       code.c_str());
    }
}

}  // namespace federator::nvxpro
