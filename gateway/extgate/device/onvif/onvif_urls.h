// The URL rules of the ONVIF driver: the device-service address a device
// record names, the sub-stream a live pull falls back to when the camera
// answers 404, the back-channel address taken from a live one, and the
// clock range of a pull that starts at a given time.
#pragma once

#include <cstdint>
#include <string>

namespace extgate::onvif {

// The longest device-service URL the ONVIF handle keeps whole.
constexpr size_t kDeviceServiceUrlMax = 99;

// "http://<ip>[:<port>]/onvif/device_service" (no port when it is 0); empty
// when the address is empty, holds characters that do not belong in a host,
// or the URL would not fit kDeviceServiceUrlMax characters (never cut).
std::string deviceServiceUrl(const std::string &ip, unsigned int port);

// For a URL of the "...&proto=Onvif" form (the part compared without regard
// to case): every "subtype=N" part raised to N+1, the parts re-joined by
// "&" (empty parts dropped).  Empty for any other URL.
std::string nextSubStreamUrl(const std::string &url);

// A back-channel URL: the "proto=Onvif" parts taken out of a URL that has
// one; any other URL unchanged.
std::string talkUrlOf(const std::string &url);

// "YYYYMMDDTHHMMSSZ-" of a Unix time in UTC; empty for 0, which asks for a
// live stream without a range (live mounts refuse a clock range).
std::string clockRangeOf(uint64_t unix_seconds);

}  // namespace extgate::onvif
