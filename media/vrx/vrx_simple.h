// The library's simple client interface: one RTMP client connection driven
// step by step through a handle, every call blocking on the calling thread
// (the socket-free client session over a socket, waits with poll):
//
//   h = vrx_rtmp_create(url, "zmv1.0");
//   vrx_simple_handshake(h);   // parse the URL, resolve, connect (5 s), handshake
//   vrx_connect_app(h);        // or vrx_connect_app2, also the server's identity
//   vrx_play_stream(h) or vrx_publish_stream(h);
//   vrx_read_packet / vrx_write_packet ...;
//   vrx_rtmp_destroy(h);
//
// Results are 0 or a code: 1007 the peer closed or a read failed, 1009 a
// write failed, 1011 a time-out or an abort, 1012 no connection within 5 s,
// 2001 the server broke the protocol or a limit, 2003 the server refused
// (an _error answer or an error-level status), 2011 complex handshake
// (not available: callers use the simple one), 2016 the server's S0 is not
// 3, -1 a host without an address or a call out of order.
//
// Payloads cross as C-allocator buffers: vrx_read_packet's belongs to the
// caller (free), vrx_write_packet takes the caller's malloc'ed buffer.
// Time-outs are in microseconds, -1 for none (the default); waits take
// milliseconds.  A handle is used by one thread at a time; vrx_rtmp_abort
// may come from any thread.
#pragma once

#include <cstdint>

namespace vrx {

extern "C" {
typedef void *vrx_rtmp_t;

vrx_rtmp_t vrx_rtmp_create(const char *url, const char *ext_protocol);
// As vrx_rtmp_create, "/livestream" appended to the url.
vrx_rtmp_t vrx_rtmp_create2(const char *url, const char *ext_protocol);
void vrx_rtmp_destroy(vrx_rtmp_t rtmp);
// Blocked reads, writes and connects give up at their next wake-up.
void vrx_rtmp_abort(vrx_rtmp_t rtmp);
int vrx_simple_handshake(vrx_rtmp_t rtmp);
int vrx_complex_handshake(vrx_rtmp_t rtmp);
int vrx_connect_app(vrx_rtmp_t rtmp);
// vrx_connect_app, and what the server's connect answer says of it (the
// "vrx_server_ip", "vrx_server", "vrx_primary_authors", "vrx_version",
// "vrx_id" and "vrx_pid" of its "data" array), each text cut to fit its
// buffer.  The outputs are emptied first: a server that tells nothing (or a
// failed connect) leaves empty texts and zeros.
int vrx_connect_app2(vrx_rtmp_t rtmp, char server_ip[128], char server_name[128], char server_authors[128],
                     char server_version[32], int *server_id, int *server_pid);
// The extension protocol of the server's connect answer ("" for none).
const char *vrx_get_peer_extprotocol(vrx_rtmp_t rtmp);
int vrx_play_stream(vrx_rtmp_t rtmp);
int vrx_publish_stream(vrx_rtmp_t rtmp);
const char *vrx_type2string(int type);
// The next audio (8), video (9), data (18) or command (20) message.  With
// `return_on_other`, a receive that brought only other messages returns 0
// with type 0 and no data.
int vrx_read_packet(vrx_rtmp_t rtmp, int *type, uint32_t *timestamp, char **data, int *size, int return_on_other);
// Types 8, 9, 18 and 20; any other type is freed and not sent (0).
int vrx_write_packet(vrx_rtmp_t rtmp, int type, uint32_t timestamp, char *data, int size);
// > 0 readable (or a message in hand), 0 time-out, < 0 error.
int vrx_wait_can_read(vrx_rtmp_t rtmp, int timeout_ms);
int vrx_version_major(void);
int vrx_version_minor(void);
int vrx_version_revision(void);
int64_t vrx_get_time_ms(void);
int64_t vrx_get_nsend_bytes(vrx_rtmp_t rtmp);
int64_t vrx_get_nrecv_bytes(vrx_rtmp_t rtmp);
void vrx_set_recv_timeout(vrx_rtmp_t rtmp, int64_t timeout_us);
void vrx_set_send_timeout(vrx_rtmp_t rtmp, int64_t timeout_us);
void vrx_set_recv_cache_size(vrx_rtmp_t rtmp, int size);
void vrx_set_send_cache_size(vrx_rtmp_t rtmp, int size);

// The client's part of the server-driven bandwidth test, on a connected
// handle: the server's play test (its data dropped), then data sent for
// the duration and below the rate the server asks for, then the server's
// figures.  Times in ms of the wall clock, durations in ms.  0, 2025 when
// the server named no positive duration or rate, or the session's code.
// The publishing packets grow by two values each, up to a bound.
int vrx_bandwidth_check(vrx_rtmp_t rtmp, int64_t *start_ms, int64_t *end_ms, int *play_kbps, int *publish_kbps,
                        int *play_bytes, int *publish_bytes, int *play_duration, int *publish_duration);
}

}  // namespace vrx
