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

#define RTSP_MEDIA_MAX_FORMATS 16
#define RTSP_MEDIA_URI_SIZE 1024
#define RTSP_MEDIA_MAX_PORTS 8

typedef struct rtsp_media_format_t {
    int payload;        // RTP payload type (or the number of a non-RTP format)
    int rate;           // clock rate from "a=rtpmap", 0 without one
    int channels;       // audio channels from "a=rtpmap" (1 when it names none), 0 for other media
    char encoding[64];  // encoding name from "a=rtpmap", "" without one
    char fmtp[4096];    // the "a=fmtp" value, "" without one
} rtsp_media_format_t;

typedef struct rtsp_media_t {
    char uri[RTSP_MEDIA_URI_SIZE];          // the media's control URL
    char session_uri[RTSP_MEDIA_URI_SIZE];  // the session-level control URL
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
    int direction;              // SDP_A_SENDRECV.. of the media (else the session), -1 without one
    // The address to receive this media from: the media's own "c=" address,
    // else the session's, without a "/ttl" or "/count"; an unspecified
    // 0.0.0.0 is replaced by the session address.  "" without any.
    char media_address[64];
    // The session "c=" address (without "/..."), else the origin's address.
    char session_address[64];
    // The media's ports: the m= port and, for "port/N", the next N-1 (at
    // most RTSP_MEDIA_MAX_PORTS); an RTP media with one port gets its RTCP
    // port next to it, "a=rtcp:" names another, "a=rtcp-mux" the same one.
    int ports[RTSP_MEDIA_MAX_PORTS];
    int ports_count;
    int rtcp_mux;  // 1 with "a=rtcp-mux"
    // The two numbers of the session's last "t=" line (NTP seconds), both 0
    // without one.
    uint64_t start_time;
    uint64_t stop_time;
} rtsp_media_t;

// Parses the SDP `text` and fills media[0..capacity) (texts longer than
// their fields are cut).  Returns the number of media of the SDP, which may
// exceed the capacity, or -1 when the SDP does not parse.
int rtsp_media_sdp(const char *text, rtsp_media_t *media, int capacity);

// Codec numbers of a media format, as the RTSP client reports them.
enum {
    RTSP_CODEC_UNKNOWN = 0,
    RTSP_VIDEO_H264 = 1,
    RTSP_VIDEO_H265 = 2,
    RTSP_AUDIO_PCMA = 1,
    RTSP_AUDIO_PCMU = 2,
    RTSP_AUDIO_AAC = 4,
    RTSP_AUDIO_G726 = 6,
    RTSP_AUDIO_G729 = 7,
};

// The codec of a format of `media`: taken from the encoding name of its
// "a=rtpmap" (without regard to case), and for a format without one from the
// static payload types of RFC 3551 (0 PCMU, 8 PCMA, 18 G729).  A dynamic
// payload type alone (96-127) names no codec, whatever number a device
// habitually uses.  Video codecs for a "video" media, audio codecs for an
// "audio" media; RTSP_CODEC_UNKNOWN otherwise.
int rtsp_media_codec(const rtsp_media_t *media, const rtsp_media_format_t *format);

// The direction attributes of an RTSP server's SDP are written from the
// client's side (the ONVIF convention): "recvonly" media are received,
// "sendonly" is the audio back channel the client talks on.
// 1 when the client receives this media (no direction, sendrecv or recvonly).
int rtsp_media_is_received(const rtsp_media_t *media);
// 1 when the media is a back channel the client sends on (sendonly).
int rtsp_media_is_back_channel(const rtsp_media_t *media);

// 1 when `host` is an IPv4 (224.0.0.0/4) or IPv6 (ff00::/8) multicast
// address, else 0 (also for a host name or null).
int rtsp_addr_is_multicast(const char *host);

// Resolves the media's control URL (and the session's) against the
// Content-Base `base`, the Content-Location `location` and the request URI
// (each may be null or empty).  0, or -1 when a joined URL does not fit its
// 256-byte field (the record is then unchanged).
int rtsp_media_set_url(rtsp_media_t *media, const char *base, const char *location, const char *request_uri);

#ifdef __cplusplus
}
#endif
