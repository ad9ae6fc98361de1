// SDP text parser: the line grammar of RFC 4566 plus the two GB28181 lines
// "y=" (SSRC) and "f=" (media description), read into plain records.  It
// checks the grammar of each line and the shape of each field and keeps
// every field it understands.  Field values are the pieces of the input as
// they stand (no unescaping, no trimming beyond the CRs before LF).
//
// Errors: a failed line gives "sdp: <cause> on line <n> '<line>'", the
// cause being "format error", "unexpected field" or the failed number's
// conversion; a text that ends before any "o=" line gives "EOF".
//
// Threads: ParseString shares nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace sip::sdp {

using Span = std::chrono::seconds;

struct Origin {
    std::string Username;
    int64_t SessionID = 0, SessionVersion = 0;
    std::string Network, Type, Address;
};

struct Connection {
    std::string Network, Type, Address;
    int64_t TTL = 0;
    int64_t AddressNum = 0;
};

struct Bandwidth {
    std::string Type;
    int64_t Value = 0;
};

// A point in time: the zero point, or 1900-01-01 00:00:00 UTC plus
// NtpSeconds.
struct TimeZone {
    bool ZeroTime = true;
    int64_t NtpSeconds = 0;
    Span Offset{0};
};

struct Key {
    std::string Method, Value;
};

struct Timing {
    int64_t Start = 0, Stop = 0;
};

struct Repeat {
    Span Interval{0}, Duration{0};
    std::vector<Span> Offsets;
};

struct Attr {
    std::string Name, Value;
};

struct Format {
    uint8_t Payload = 0;
    std::string Name;
    int64_t ClockRate = 0;
    int64_t Channels = 0;
    std::vector<std::string> Feedback, Params;
};

struct Media {
    std::string Type;
    int64_t Port = 0, PortNum = 0;
    std::string Proto;
    std::string Information;
    std::vector<sdp::Connection> Connection;
    std::vector<sdp::Bandwidth> Bandwidth;
    std::vector<sdp::Key> Key;
    std::vector<Attr> Attributes;
    std::string Mode;
    std::vector<sdp::Format> Format;
    std::string FormatDescr;
    std::string Ssrc;
    std::string FFeild;
};

struct Session {
    int64_t Version = 0;
    std::shared_ptr<sdp::Origin> Origin;
    std::string Name, Information, URI;
    std::vector<std::string> Email, Phone;
    std::shared_ptr<sdp::Connection> Connection;
    std::vector<sdp::Bandwidth> Bandwidth;
    std::vector<sdp::TimeZone> TimeZone;
    std::vector<sdp::Key> Key;
    std::shared_ptr<sdp::Timing> Timing;
    std::vector<sdp::Repeat> Repeat;
    std::vector<Attr> Attributes;
    std::string Mode;
    std::vector<sdp::Media> Media;
};

// The text before the error ("EOF", "format error", ...), the line number
// (from 1; 0 for EOF) and the line, besides the whole message in the error.
struct ParseFailure {
    std::string cause;
    int line = 0;
    std::string text;
};

// On error `out` is left empty.
svc::Error ParseString(const std::string &text, Session *out, ParseFailure *failure = nullptr);

bool isRTP(const std::string &media_type, const std::string &proto);

// Whole-token reading of attributes: the value of the first attribute
// `name` of the section ("" when absent), and whether that value is exactly
// `token` ("inactive" is not "active").
std::string AttrValue(const Media &m, const std::string &name);
bool AttrIs(const Media &m, const std::string &name, const std::string &token);
// The section's direction, or the session's when the section has none.
std::string Direction(const Session &s, const Media &m);

}  // namespace sip::sdp
