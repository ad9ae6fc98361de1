// The SDP session description (RFC 4566): a parser and its accessors.
//
// sdp_parse copies the text and cuts the copy into zero-terminated pieces;
// every string an accessor hands out points into that copy and lives as long
// as the sdp_t.  Lists keep their order and their first entries inside the
// record; longer lists grow on the heap, bounded only by the text.  Media and
// list indexes count from 0; an index outside a list gives null, -1 or 0 as
// each accessor says, and no accessor reads outside its lists.
//
// Thread ownership: an sdp_t belongs to its creator; the functions keep no
// state of their own and may be called from any thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdp_t sdp_t;

// A new sdp_t, or null when the text is malformed (a line without "=", extra
// text after a line's values, an o=, c= or m= line with a missing token, a
// line not ended by LF, CRLF or the end of the text) or memory runs out.
// Parsing stops at an empty line and keeps what came before; lines of an
// unknown type are skipped.
sdp_t *sdp_parse(const char *text);
void sdp_destroy(sdp_t *sdp);

// v=
int sdp_version_get(const sdp_t *sdp);

// o=: 0, or -1 when there is no origin.  Outputs may be null.
int sdp_origin_get(const sdp_t *sdp, const char **username, const char **session_id, const char **session_version,
                   const char **network, const char **addrtype, const char **address);
// 1 when the network type is "IN" (without case), else 0.
int sdp_origin_get_network(const sdp_t *sdp);
// 1 for "IP4", 2 for "IP6" (without case), else 0.
int sdp_origin_get_addrtype(const sdp_t *sdp);

// s=, i=, u=: the string or null.
const char *sdp_session_get_name(const sdp_t *sdp);
const char *sdp_session_get_information(const sdp_t *sdp);
const char *sdp_uri_get(const sdp_t *sdp);

// e=, p=
int sdp_email_count(const sdp_t *sdp);
const char *sdp_email_get(const sdp_t *sdp, int index);
int sdp_phone_count(const sdp_t *sdp);
const char *sdp_phone_get(const sdp_t *sdp, int index);

// Session c=: 0, or -1 when there is none.
int sdp_connection_get(const sdp_t *sdp, const char **network, const char **addrtype, const char **address);
// The session connection address up to its first "/" (which starts a TTL
// or a count) into `buffer`; -1 when there is none, `size` is not positive or
// it does not fit with its terminating zero.
int sdp_connection_get_address(const sdp_t *sdp, char *buffer, int size);
int sdp_connection_get_network(const sdp_t *sdp);
int sdp_connection_get_addrtype(const sdp_t *sdp);

// Session b=: count; type or null; value as a decimal number or -1.
int sdp_bandwidth_count(const sdp_t *sdp);
const char *sdp_bandwidth_get_type(const sdp_t *sdp, int index);
int sdp_bandwidth_get_value(const sdp_t *sdp, int index);

// t= with its r= and z= lines.
int sdp_timing_count(const sdp_t *sdp);
// 0, or -1 for a bad index; outputs may be null.
int sdp_timing_get(const sdp_t *sdp, int index, const char **start, const char **stop);
// Counts, or -1 for a bad timing index.
int sdp_timing_repeat_count(const sdp_t *sdp, int index);
int sdp_timing_timezone_count(const sdp_t *sdp, int index);

// Session a=.
int sdp_attribute_count(const sdp_t *sdp);
// 0, or -1 for a bad index.
int sdp_attribute_get(const sdp_t *sdp, int index, const char **name, const char **value);
// The value of the first attribute with exactly this name (case counts), or
// null.
const char *sdp_attribute_find(const sdp_t *sdp, const char *name);
// Calls `callback(param, name, value)` for every attribute, or every one with
// that name when `name` is not null, in order; 0.
typedef void (*sdp_attribute_callback)(void *param, const char *name, const char *value);
int sdp_attribute_list(const sdp_t *sdp, const char *name, sdp_attribute_callback callback, void *param);

// m= and what belongs to a media.
int sdp_media_count(const sdp_t *sdp);
const char *sdp_media_type(const sdp_t *sdp, int media);
const char *sdp_media_proto(const sdp_t *sdp, int media);
// The port and the port count ("5000/2" gives 5000 and 2; count 1 when
// absent); -1 for a bad index, a missing output or a port that is not a
// number.
int sdp_media_port(const sdp_t *sdp, int media, int *port, int *count);
// The formats as numbers into values[0..capacity): a format beginning with
// "au" is 1001, any other beginning with "a" 1004, with "m" 1005, with "t"
// 1003, with "v" 1002, anything else is read as a decimal number.  Returns the
// number of formats (all of them, also above the capacity), -1 for a bad
// index.
int sdp_media_formats(const sdp_t *sdp, int media, int *values, int capacity);
// The media's i= (null when absent or for a bad index).
const char *sdp_media_get_information(const sdp_t *sdp, int media);
// As the session functions, for the media's first c= line, or the session's
// when the media has none.
int sdp_media_get_connection_address(const sdp_t *sdp, int media, char *buffer, int size);
int sdp_media_get_connection_network(const sdp_t *sdp, int media);
int sdp_media_get_connection_addrtype(const sdp_t *sdp, int media);
// Media b= (count 0 for a bad media index).
int sdp_media_bandwidth_count(const sdp_t *sdp, int media);
const char *sdp_media_bandwidth_get_type(const sdp_t *sdp, int media, int index);
int sdp_media_bandwidth_get_value(const sdp_t *sdp, int media, int index);
// Media a=, as the session functions.
const char *sdp_media_attribute_find(const sdp_t *sdp, int media, const char *name);
int sdp_media_attribute_list(const sdp_t *sdp, int media, const char *name, sdp_attribute_callback callback,
                             void *param);
int sdp_media_attribute_count(const sdp_t *sdp, int media);
int sdp_media_attribute_get(const sdp_t *sdp, int media, int index, const char **name, const char **value);

enum {
    SDP_A_SENDRECV = 0,
    SDP_A_SENDONLY = 1,
    SDP_A_RECVONLY = 2,
    SDP_A_INACTIVE = 3,
};
// The direction: the first of the media's attributes that is "sendrecv",
// "sendonly", "recvonly" or "inactive", else the first such of the session,
// else -1 (also for a bad index).
int sdp_media_mode(const sdp_t *sdp, int media);

#ifdef __cplusplus
}
#endif
