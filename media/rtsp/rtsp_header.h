// Readers of RTSP header values (RFC 2326): Transport, Range, Session and
// RTP-Info, and the RTSP reason phrases.
//
// Plain functions over a zero-terminated text and a caller-owned record.
// They return 0, or -1 for a malformed value; on -1 the fields already set
// stay set, so callers zero the record first.  Parameters they do not know
// are skipped.  Names of parameters and units are matched without regard to
// case unless a comment says otherwise; a parameter ends at the first of
// ",", ";", CR or LF.
//
// Thread ownership: none; the functions keep no state and may be called
// from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Transport ----

enum {
    RTSP_TRANSPORT_RTP_UDP = 1,  // "RTP/AVP" and "RTP/AVP/UDP" (the default)
    RTSP_TRANSPORT_RTP_TCP = 2,  // "RTP/AVP/TCP"
    RTSP_TRANSPORT_RAW = 3,      // "RAW/RAW/UDP"
};

enum {
    RTSP_TRANSPORT_UNICAST = 0,
    RTSP_TRANSPORT_MULTICAST = 1,
};

enum {
    RTSP_TRANSPORT_MODE_NONE = 0,
    RTSP_TRANSPORT_PLAY = 1,
    RTSP_TRANSPORT_RECORD = 2,
};

// One transport entry of a Transport header.
typedef struct rtsp_header_transport_t {
    int transport;               // RTSP_TRANSPORT_RTP_UDP, _RTP_TCP or _RAW
    int multicast;               // RTSP_TRANSPORT_UNICAST or _MULTICAST
    char destination[65];        // "destination=" value
    char source[65];             // "source=" value
    int layers;                  // "layers="
    int mode;                    // RTSP_TRANSPORT_MODE_NONE, _PLAY or _RECORD
    int append;                  // 1 when "append" is present
    int interleaved[2];          // "interleaved=" channel pair
    unsigned short client_port[2];  // "client_port=" (unicast)
    unsigned short server_port[2];  // "server_port=" (unicast) or "port=" (multicast)
    int ttl;                     // "ttl=" (multicast)
    uint32_t ssrc;               // "ssrc=" (hexadecimal)
} rtsp_header_transport_t;

// Reads the first transport entry of `text` (up to the first ","
// or the end of the line).  -1 when a destination or source value is longer
// than 64 characters.
int rtsp_header_transport(const char *text, rtsp_header_transport_t *t);

// Reads up to `count` comma-separated transport specifications into
// `t[0..count)`; returns the number read, or -1 when one is malformed.
int rtsp_header_transport_ex(const char *text, rtsp_header_transport_t *t, int count);

// ---- Range ----

enum {
    RTSP_RANGE_NONE = 0,
    RTSP_RANGE_SMPTE = 1,     // "smpte=" and "smpte-30-drop=" (29.97 frames a second)
    RTSP_RANGE_SMPTE_25 = 2,  // "smpte-25="
    RTSP_RANGE_NPT = 3,
    RTSP_RANGE_CLOCK = 4,
};

enum {
    RTSP_RANGE_TIME_NORMAL = 1,   // a value
    RTSP_RANGE_TIME_NOW = 2,      // "now"
    RTSP_RANGE_TIME_NOVALUE = 3,  // empty
};

typedef struct rtsp_header_range_t {
    int type;         // RTSP_RANGE_*
    int from_value;   // RTSP_RANGE_TIME_*
    int to_value;     // RTSP_RANGE_TIME_*
    uint64_t from;    // milliseconds: from the start of the medium (NPT), of
    uint64_t to;      // the day (SMPTE) or of 1970 in UTC (clock)
    uint64_t time;    // "time=" in milliseconds since 1970 UTC, 0 when absent
} rtsp_header_range_t;

// -1 for the first part of the header that does not parse.
int rtsp_header_range(const char *text, rtsp_header_range_t *range);

// ---- Session ----

typedef struct rtsp_header_session_t {
    char session[128];  // identifier of at most 127 characters
    int timeout;        // milliseconds; 60000 when not given
} rtsp_header_session_t;

// -1 when the identifier is longer than 127 characters.
int rtsp_header_session(const char *text, rtsp_header_session_t *session);

// ---- RTP-Info ----

typedef struct rtsp_header_rtp_info_t {
    char url[256];
    uint64_t seq;
    uint64_t rtptime;
} rtsp_header_rtp_info_t;

// Reads the information of the first stream (up to the first ",").  -1 when
// the URL is longer than 255 characters.
int rtsp_header_rtp_info(const char *text, rtsp_header_rtp_info_t *info);

// ---- Reason phrases ----

// The RFC 2326 phrases for 451-462, 505 and 551, the HTTP phrase otherwise.
const char *rtsp_reason_phrase(int code);

#ifdef __cplusplus
}
#endif
