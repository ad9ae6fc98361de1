#include "soap/devinfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "soap/tds.h"
#include "soap/wsse.h"

static void copy_field(char *dst, size_t size, const char *src)
{
    if (src) snprintf(dst, size, "%s", src);
}

int ovf_dev_get_deviceinfo(ovfTargetInfo_s *target, ovfDeviceInfo_s *info)
{
    soap *s = ONVIF_ENTER_SOAP(target);
    if (!s) {
        ZKLOG("sopa new error\r\n");
        return -1;
    }
    memset(info, 0, sizeof *info);
    _tds__GetDeviceInformation req{};
    _tds__GetDeviceInformationResponse resp{};
    zksoap_call___tds__GetDeviceInformation(s, target->service_url, nullptr, &req, &resp);
    if (s->error) {
        ZKLOG("soap error: %d, errnum: %d, %s, %s\n", s->error, s->errnum, s->fault_code ? s->fault_code : "",
              s->fault_string ? s->fault_string : "");
    } else {
        copy_field(info->firmware, sizeof info->firmware, resp.FirmwareVersion);
        copy_field(info->hardware_id, sizeof info->hardware_id, resp.HardwareId);
        copy_field(info->manufacturer, sizeof info->manufacturer, resp.Manufacturer);
        copy_field(info->model, sizeof info->model, resp.Model);
        copy_field(info->serial, sizeof info->serial, resp.SerialNumber);
        copy_field(info->name, sizeof info->name, target->name);
        copy_field(info->location, sizeof info->location, target->location);
    }
    ONVIF_LEAVE_SOAP(target, s);
    return 0;
}

static int64_t datetime_seconds(const tt__DateTime *d)
{
    if (!d || !d->Date || !d->Time) return 0;
    return ovf_mkgmtime(static_cast<uint32_t>(d->Date->Year), static_cast<uint32_t>(d->Date->Month),
                        static_cast<uint32_t>(d->Date->Day), static_cast<uint32_t>(d->Time->Hour),
                        static_cast<uint32_t>(d->Time->Minute), static_cast<uint32_t>(d->Time->Second));
}

namespace {

// The device's clock in Unix seconds (0 on failure); signed with the
// target's credentials and no offset, or sent with no header at all.
int64_t read_device_clock(ovfTargetInfo_s *target, bool sign, int timeout_ms)
{
    soap *s = soap_create(target);
    if (!s) return 0;
    s->recv_timeout = timeout_ms;
    if (sign) soap_wsse_add_UsernameTokenDigestEx(s, "User", target->username, target->password, 0);
    _tds__GetSystemDateAndTime req{};
    _tds__GetSystemDateAndTimeResponse resp{};
    int rc = zksoap_call___tds__GetSystemDateAndTime(s, target->service_url, nullptr, &req, &resp);
    int64_t t = 0;
    if (rc != 0 || s->error) {
        ZKLOG("getServerTime: soap error: %d, errnum: %d, %s, %s\n", s->error, s->errnum,
              s->fault_code ? s->fault_code : "", s->fault_string ? s->fault_string : "");
    } else if (const tt__SystemDateTime *d = resp.SystemDateAndTime) {
        if (d->UTCDateTime && d->UTCDateTime->Date && d->UTCDateTime->Time) {
            t = datetime_seconds(d->UTCDateTime);
        } else if (d->LocalDateTime && d->LocalDateTime->Date && d->LocalDateTime->Time) {
            float z = d->TimeZone ? ovf_GetTimezoneFromString(d->TimeZone->TZ) : 0.0f;
            t = datetime_seconds(d->LocalDateTime) - static_cast<int64_t>(z * 3600.0f);
        }
    }
    soap_destroy(s);
    return t;
}

}  // namespace

int64_t getServerTime(ovfTargetInfo_s *target)
{
    return read_device_clock(target, true, 3000);
}

int ovf_sync_clock(ovfTargetInfo_s *target)
{
    if (!target) return -1;
    __atomic_store_n(&target->clock_recheck, 0, __ATOMIC_RELAXED);
    // As short as the capabilities read that follows it at connect: a
    // device that does not answer costs a second more, not three.
    int64_t device = read_device_clock(target, false, 1000);
    if (device <= 0) return -1;
    int64_t now = static_cast<int64_t>(time(nullptr));
    __atomic_store_n(&target->clock_offset, device - now, __ATOMIC_RELAXED);
    __atomic_store_n(&target->clock_check_time, now, __ATOMIC_RELAXED);
    if (device - now > 5 || now - device > 5)
        ZKLOG("device clock %lld s %s of ours: tokens are stamped with its time\n",
              static_cast<long long>(device > now ? device - now : now - device), device > now ? "ahead" : "behind");
    return 0;
}

int64_t ovf_mkgmtime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second)
{
    int64_t y = year, m = month;
    if (m <= 2) {
        m += 10;
        y -= 1;
    } else {
        m -= 2;
    }
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + 367 * m / 12 + day;
    return days * 86400 + hour * 3600 + minute * 60 + second - 62164713600LL;
}

float ovf_GetTimezoneFromString(const char *text)
{
    if (!text || !isalpha(static_cast<unsigned char>(*text))) return 0.0f;
    while (isalpha(static_cast<unsigned char>(*text))) ++text;
    int h = 0, m = 0, sec = 0;
    if (sscanf(text, "%d:%d:%d", &h, &m, &sec) == 3) {
    } else if (sscanf(text, "%d:%d", &h, &m) == 2) {
        sec = 0;
    } else if (sscanf(text, "%d", &h) == 1) {
        m = sec = 0;
    } else {
        return 0.0f;
    }
    float frac = static_cast<float>(m * 60 + sec) / 3600.0f;
    bool negative = h < 0 || (h == 0 && *text == '-');
    return negative ? -(static_cast<float>(h) - frac) : -(static_cast<float>(h) + frac);
}

int ovf_GetNumberFromString(const char *text)
{
    if (!text) return -1;
    while (*text && !isdigit(static_cast<unsigned char>(*text))) ++text;
    if (!*text) return -1;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*text)) && v < 100000000; ++text) v = v * 10 + (*text - '0');
    return static_cast<int>(v);
}

int ovf_ipAddRes(const char *text)
{
    if (!text) return 0;
    int dots = 0;
    for (const char *p = text; *p; ++p)
        if (*p == '.') ++dots;
    if (dots != 3) return 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        const char *e = strchr(p, '.');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        if (n < 1 || n > 3) return 0;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!isdigit(static_cast<unsigned char>(p[i]))) return 0;
            v = v * 10 + (p[i] - '0');
        }
        if (v > 255) return 0;
        p = e ? e + 1 : p + n;
    }
    return 1;
}
