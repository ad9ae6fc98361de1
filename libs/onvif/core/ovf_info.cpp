// The name, clock and reboot of an ONVIF device, over its device service.
//
// Clock values are exchanged as UTC: a device's local date-time is only a
// rendering of its UTC clock in its own TZ, so the record is derived from the
// UTC clock and the device's own zone, and a record written to a device is
// read in the record's own zone - never in the gateway host's zone.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/ovf_call.h"
#include "core/ovf_device.h"
#include "soap/devinfo.h"
#include "soap/discovery.h"
#include "soap/tds.h"

namespace {

// Reads and sets a device's name, clock and NTP server, and restarts the device, through SOAP
// requests to its ONVIF device service. Each request method opens an OvfCall, gives up when that
// has no context, and lets failed() judge a reply before its data is used. What was read or sent
// is kept in m_name and m_time; the getters return pointers to these members, so a later call
// changes what an earlier caller still holds. When a method sends a further request on the same
// context, ONVIF_RE_DIGEST_SOAP has to run before it.
const char kNameScope[] = "onvif://www.onvif.org/name/";

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// A return code of 0 is not enough: a fault held in the context also counts as a failure. On true,
// c.fail has already been called, so callers only choose their own return value.
bool failed(OvfCall &c, int rc, const char *what)
{
    if (rc == 0 && !ovf_has_fault(c.s)) return false;
    c.fail(what, rc);
    return true;
}

// Shifts the clock by the zone first and splits it with gmtime_r afterwards, so the TZ setting of
// the host plays no part. With utc 0 and zone 5.5 the shift is 19800 seconds and the record reads
// 1 January 1970, 05:30:00.
void fill_from_seconds(SystemTime &t, int64_t utc, float zone)
{
    time_t local = static_cast<time_t>(utc + static_cast<int64_t>(std::lround(zone * 3600.0)));
    struct tm tm {};
    gmtime_r(&local, &tm);
    // struct tm counts years from 1900 and months from 0, while the record holds the calendar year
    // and months from 1 to 12.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
}

// Date and Time can be missing independently. seconds_of dereferences both without a test, so it
// may run only after this has returned true.
bool complete(const tt__DateTime *d)
{
    return d && d->Date && d->Time;
}

int64_t seconds_of(const tt__DateTime *d)
{
    return ovf_mkgmtime(static_cast<uint32_t>(d->Date->Year), static_cast<uint32_t>(d->Date->Month),
                        static_cast<uint32_t>(d->Date->Day), static_cast<uint32_t>(d->Time->Hour),
                        static_cast<uint32_t>(d->Time->Minute), static_cast<uint32_t>(d->Time->Second));
}

}  // namespace

// Builds a POSIX TZ text, in which zones east of Greenwich carry a minus sign. 8.0 gives
// "CST-8:00:00", 5.5 gives "PKT-5:30:00", and 14.0, which is beyond the table, gives
// "UTC-14:00:00".
std::string ovf_tz_text(float zone)
{
    static const char *const names[] = {"GMT12", "SST11", "HAST10", "AKST9", "PST8", "MST7", "CST6",
                                        "EST5",  "AST4",  "BRT3",   "GST2",  "WAT1", "GMT0", "MET-1",
                                        "EET-2", "AST-3", "GMT-4",  "PKT-5", "BDT-6", "ICT-7", "CST-8",
                                        "JST-9", "EST-10", "SBT-11", "NZST-12", "TOT-13"};
    int whole = static_cast<int>(zone);
    char text[32];
    // The table covers the hours -12 to 13 at index hour + 12. The unsigned cast turns a negative
    // sum into a huge number, so one comparison rejects both ends.
    if (static_cast<uint32_t>(static_cast<int>(12.0f + zone)) <= 25)
        snprintf(text, sizeof text, "%s", names[whole + 12]);
    else
        snprintf(text, sizeof text, "UTC%d", -whole);
    float f = zone - static_cast<float>(whole);
    std::string out = text;
    // A remainder below a hundredth of an hour counts as a whole-hour zone. Minutes are cut, not
    // rounded: 5.75 leaves 0.75, which gives 45.
    if (static_cast<double>(f) >= 0.01 || static_cast<double>(f) <= -0.01) {
        int minutes = std::abs(static_cast<int>(60.0f * f));
        if (minutes > 0) {
            char m[16];
            snprintf(m, sizeof m, ":%02d:00", minutes);
            out += m;
        }
    } else {
        out += ":00:00";
    }
    return out;
}

// Returns nullptr if the scopes cannot be fetched. When several scopes contain "name/" the last
// one wins; when none does, m_name keeps its former text.
const char *OvfNvcInfo::getName()
{
    if (!m_target) return nullptr;
    OvfCall c(m_target, "getName");
    if (!c.s) return nullptr;
    _tds__GetScopes req{};
    _tds__GetScopesResponse resp{};
    if (failed(c, zksoap_call___tds__GetScopes(c.s, m_serviceAddr, nullptr, &req, &resp), "GetScopes")) return nullptr;
    for (int i = 0; i < resp.__sizeScopes; ++i) {
        const char *item = resp.Scopes[i].ScopeItem;
        const char *at = item ? strstr(item, "name/") : nullptr;
        if (!at) continue;
        std::string name = mw_ascii2space(at + 5);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        copy_text(m_name, sizeof m_name, name.c_str());
    }
    return m_name;
}

// Both length limits, 127 characters for the escaped scope and the size of m_name for the plain
// name, are checked before anything is sent. m_name changes only after the device has accepted the
// new scopes.
int OvfNvcInfo::setName(const char *name)
{
    if (!m_target) return -1;
    if (!name) return NVCERR_BADPARAM;
    std::string scope = std::string(kNameScope) + ovf_scope_escape(name);
    if (scope.size() > 127 || strlen(name) >= sizeof m_name) {
        NvcError::getObject()->setErr(NVCERR_BADPARAM, "name too long for the device's name scope");
        return NVCERR_BADPARAM;
    }
    OvfCall c(m_target, "setName");
    if (!c.s) return -1;
    // SetScopes replaces every configurable scope: the ones not naming the
    // device are sent again so they are kept.
    _tds__GetScopes greq{};
    _tds__GetScopesResponse gresp{};
    if (failed(c, zksoap_call___tds__GetScopes(c.s, m_serviceAddr, nullptr, &greq, &gresp), "GetScopes"))
        return ovf_err_convert(c.s);
    std::vector<std::string> keep;
    for (int i = 0; i < gresp.__sizeScopes; ++i) {
        const tt__Scope &sc = gresp.Scopes[i];
        // ScopeDef 1 marks a configurable scope. Fixed scopes belong to the device and are not
        // sent back.
        if (sc.ScopeDef == 1 && sc.ScopeItem && !strstr(sc.ScopeItem, "/name/")) keep.emplace_back(sc.ScopeItem);
    }
    keep.push_back(scope);
    std::vector<char *> items;
    // keep must be complete before these pointers are taken: a later push_back could move the
    // strings and leave items dangling. Both vectors have to live until SetScopes returns.
    for (auto &k : keep) items.push_back(k.data());
    ONVIF_RE_DIGEST_SOAP(c.s, m_target);
    _tds__SetScopes req{};
    req.__sizeScopes = static_cast<int>(items.size());
    req.Scopes = items.data();
    _tds__SetScopesResponse resp{};
    if (failed(c, zksoap_call___tds__SetScopes(c.s, m_serviceAddr, nullptr, &req, &resp), "SetScopes"))
        return ovf_err_convert(c.s);
    copy_text(m_name, sizeof m_name, name);
    return 0;
}

// Fills m_time with two requests, the clock first and the NTP server second. If the second one
// fails the result is nullptr, although m_time already holds the new clock values.
const SystemTime *OvfNvcInfo::getTime()
{
    if (!m_target) return nullptr;
    OvfCall c(m_target, "getTime");
    if (!c.s) return nullptr;
    _tds__GetSystemDateAndTime req{};
    _tds__GetSystemDateAndTimeResponse resp{};
    if (failed(c, zksoap_call___tds__GetSystemDateAndTime(c.s, m_serviceAddr, nullptr, &req, &resp),
               "GetSystemDateAndTime"))
        return nullptr;
    if (const tt__SystemDateTime *d = resp.SystemDateAndTime) {
        m_time.ntp = d->DateTimeType == 1 ? 1 : 0;
        m_time.daylightSavings = d->DaylightSavings ? 1 : 0;
        float zone = d->TimeZone && d->TimeZone->TZ ? ovf_GetTimezoneFromString(d->TimeZone->TZ) : 0.0f;
        m_time.timeZone = zone;
        // The UTC clock is preferred and shifted by the zone. A local clock already contains that
        // shift, hence the zone of 0 for it. If neither is complete, the earlier date and time
        // stay.
        if (complete(d->UTCDateTime))
            fill_from_seconds(m_time, seconds_of(d->UTCDateTime), zone);
        else if (complete(d->LocalDateTime))
            fill_from_seconds(m_time, seconds_of(d->LocalDateTime), 0.0f);
    }
    ONVIF_RE_DIGEST_SOAP(c.s, m_target);
    _tds__GetNTP nreq{};
    _tds__GetNTPResponse nresp{};
    if (failed(c, zksoap_call___tds__GetNTP(c.s, m_serviceAddr, nullptr, &nreq, &nresp), "GetNTP")) return nullptr;
    if (const tt__NTPInformation *n = nresp.NTPInformation) {
        // FromDHCP decides which list counts, and only its first entry is used. A text too long
        // for ntpServer is skipped, since a shortened address would name another host; the
        // previous server then stays.
        const tt__NetworkHost *h = n->FromDHCP ? (n->__sizeNTPFromDHCP > 0 ? n->NTPFromDHCP : nullptr)
                                               : (n->__sizeNTPManual > 0 ? n->NTPManual : nullptr);
        const char *v = !h ? nullptr : h->Type == 0 ? h->IPv4Address : h->Type == 1 ? h->IPv6Address : h->DNSname;
        if (v && strlen(v) < sizeof m_time.ntpServer) copy_text(m_time.ntpServer, sizeof m_time.ntpServer, v);
    }
    return &m_time;
}

int OvfNvcInfo::setTime(const SystemTime *t, bool set_date_time)
{
    if (!m_target) return -1;
    if (!t) return NVCERR_BADPARAM;
    OvfCall c(m_target, "setTime");
    if (!c.s) return -1;
    m_time = *t;
    // The caller's array may be filled to its last byte without a terminator, and the text is used
    // as a C string further down.
    m_time.ntpServer[sizeof m_time.ntpServer - 1] = '\0';
    std::string tz = ovf_tz_text(t->timeZone);
    tt__TimeZone zone{};
    zone.TZ = tz.data();
    _tds__SetSystemDateAndTime req{};
    req.DateTimeType = t->ntp ? 1 : 0;
    req.DaylightSavings = t->daylightSavings ? 1 : 0;
    req.TimeZone = &zone;
    if (set_date_time) {
        // The fields are converted as if they were UTC and the zone is then taken off. 1 May 02:00
        // in zone 8 loses 28800 seconds and becomes 30 April 18:00, with gmtime_r carrying the
        // change of day and month.
        int64_t utc = ovf_mkgmtime(static_cast<uint32_t>(t->year), static_cast<uint32_t>(t->month),
                                   static_cast<uint32_t>(t->day), static_cast<uint32_t>(t->hour),
                                   static_cast<uint32_t>(t->minute), static_cast<uint32_t>(t->second)) -
                      static_cast<int64_t>(std::lround(t->timeZone * 3600.0));
        time_t u = static_cast<time_t>(utc);
        struct tm tm {};
        gmtime_r(&u, &tm);
        // req only points to these locals, so both sends that use them must stay inside this
        // block.
        tt__Date date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
        tt__Time clock{tm.tm_hour, tm.tm_min, tm.tm_sec};
        tt__DateTime dt{&clock, &date};
        req.UTCDateTime = &dt;
        _tds__SetSystemDateAndTimeResponse resp{};
        if (failed(c, zksoap_call___tds__SetSystemDateAndTime(c.s, m_serviceAddr, nullptr, &req, &resp),
                   "SetSystemDateAndTime"))
            return ovf_err_convert(c.s);
        // The clock is read back, and a difference of 600 seconds or more in either direction
        // causes one repeat of the same request. The repeat is not compared again.
        int64_t now = getServerTime(m_target);
        if (now - utc >= 600 || utc - now >= 600) {
            ONVIF_RE_DIGEST_SOAP(c.s, m_target);
            if (failed(c, zksoap_call___tds__SetSystemDateAndTime(c.s, m_serviceAddr, nullptr, &req, &resp),
                       "SetSystemDateAndTime"))
                return ovf_err_convert(c.s);
        }
    }
    if (t->ntp) {
        ONVIF_RE_DIGEST_SOAP(c.s, m_target);
        tt__NetworkHost host{};
        if (ovf_ipAddRes(m_time.ntpServer)) {
            host.Type = 0;
            host.IPv4Address = m_time.ntpServer;
        } else {
            host.Type = 2;
            host.DNSname = m_time.ntpServer;
        }
        _tds__SetNTP nreq{};
        nreq.FromDHCP = 0;
        nreq.__sizeNTPManual = 1;
        nreq.NTPManual = &host;
        _tds__SetNTPResponse nresp{};
        if (failed(c, zksoap_call___tds__SetNTP(c.s, m_serviceAddr, nullptr, &nreq, &nresp), "SetNTP"))
            return ovf_err_convert(c.s);
    }
    return 0;
}

OvfNvcMaintenance::OvfNvcMaintenance(ovfTargetInfo_s *target, const char *device_addr) : m_target(target)
{
    copy_text(m_addr, sizeof m_addr, device_addr);
}

// Gives -6 without a context and -1 for any failed request; unlike the setters above, it does not
// convert the device's error.
int OvfNvcMaintenance::reboot()
{
    OvfCall c(m_target, "reboot");
    if (!c.s) return -6;
    _tds__SystemReboot req{};
    _tds__SystemRebootResponse resp{};
    if (failed(c, zksoap_call___tds__SystemReboot(c.s, m_addr, nullptr, &req, &resp), "reboot")) return -1;
    return 0;
}
