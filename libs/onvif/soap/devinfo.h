// Device identity and clock helpers: the identity read into a flat record,
// the device clock in Unix seconds, calendar-to-epoch conversion, POSIX
// time-zone texts, numbers inside texts and dotted IPv4 checks.
#pragma once

#include <cstdint>

#include "soap/soap_core.h"

struct ovfDeviceInfo_s {
    char hardware_id[33];
    char name[65];
    char location[65];
    char serial[33];
    char firmware[33];
    char manufacturer[33];
    char model[33];
};

// -1 when no context can be made, else 0 (the record stays zeroed when
// the device did not answer).
int ovf_dev_get_deviceinfo(ovfTargetInfo_s *target, ovfDeviceInfo_s *info);
// The device clock in Unix seconds (UTC), 0 on failure.  UTCDateTime is
// taken as it is; a device that sends only LocalDateTime has it read in the
// zone of its own TZ text (UTC when it sends none).
int64_t getServerTime(ovfTargetInfo_s *target);
// Reads the device's clock without credentials (GetSystemDateAndTime is
// open to anyone, as ONVIF has it, so that a client can learn the clock
// before it signs) and keeps its offset to ours in the target, with the
// time of the reading; the recheck mark is cleared either way.  0, or -1
// when the device gave no time (the offset stays as it was).
int ovf_sync_clock(ovfTargetInfo_s *target);
int64_t ovf_mkgmtime(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second);
// Hours east of UTC of a POSIX TZ text ("CST-8" is 8, "GMT+05:30" -5.5).
float ovf_GetTimezoneFromString(const char *text);
int ovf_GetNumberFromString(const char *text);
int ovf_ipAddRes(const char *text);
