// The media of an RTSP session as read from its SDP, and their control URLs
// (RFC 2326 appendix C.1.1).
//
// Thread ownership: none; the functions keep no state and work on
// caller-owned records.
#pragma once

#include "rtsp/rtsp_header.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_MEDIA_MAX_FORMATS 3

typedef struct rtsp_media_format_t {
    int payload;        // RTP payload type (or the number of a non-RTP format)
    int rate;           // clock rate from "a=rtpmap", 0 without one
    char encoding[64];  // encoding name from "a=rtpmap", "" without one
    char fmtp[4096];    // the "a=fmtp" value, "" without one
} rtsp_media_format_t;

typedef struct rtsp_media_t {
    char uri[256];          // the media's control URL
    char session_uri[256];  // the session-level control URL
    char network[16];       // session connection: network type, address type and address
    char addrtype[16];
    char address[64];
    rtsp_header_range_t range;  // the session's "a=range"
    char media[32];             // "video", "audio", ...
    char proto[64];             // "RTP/AVP", ...
    int port;
    int port_count;
    int format_count;           // at most RTSP_MEDIA_MAX_FORMATS
    rtsp_media_format_t formats[RTSP_MEDIA_MAX_FORMATS];
} rtsp_media_t;

// Parses the SDP `text` and fills media[0..capacity) (texts longer than
// their fields are cut).  Returns the number of media of the SDP, which may
// exceed the capacity, or -1 when the SDP does not parse.
int rtsp_media_sdp(const char *text, rtsp_media_t *media, int capacity);

// Resolves the media's control URL (and the session's) against the
// Content-Base `base`, the Content-Location `location` and the request URI
// (each may be null or empty).  0, or -1 when a joined URL does not fit its
// 256-byte field (the record is then unchanged).
int rtsp_media_set_url(rtsp_media_t *media, const char *base, const char *location, const char *request_uri);

#ifdef __cplusplus
}
#endif
