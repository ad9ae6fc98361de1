// psgate's RTP layer over playhub's RTP stack: what GB28181 cameras need
// that the player side does not.
//
// - (the packet parser, which records the padding length, is the stack's);
// - the cameras' policy of the stack's reorder queue (it starts on three
//   consecutive packets, believes a sequence restart only after four packets
//   in a row, and refuses late packets);
// - the unit collector and unpackers of the camera payloads: GB28181 PS
//   ("MP2P"), the Dahua private payload ("dahua"), MPEG-2 TS and the common
//   one-payload-per-packet form, and the common and stream packers;
// - the payload table that picks them (the H.264, H.265 and MPEG-1/2 codecs
//   are the stack's own);
// - the RTCP context with a role and an initial timestamp, and an interval
//   that never divides by a zero bandwidth.
//
// Everything lives in namespace psgate so that it links beside the stack's
// functions of the same names.  Results follow the C convention of the media
// code: negative errno values (-22 invalid, -12 out of memory, -7 queue
// full), 0 for nothing done, positive counts.
//
// Thread: no global state but the packet size of the stack; every record is
// used by one thread at a time (a device connection's receive thread or
// worker); nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtp/payload/rtp-payload.h"
#include "rtp/payload/rtp-ps-unpack.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp-queue.h"
#include "rtp/rtp.h"

namespace psgate {

// Unit flags given to the unit consumer.
constexpr int RTP_FLAG_LOST = 0x100;     // packets were lost before this unit
constexpr int RTP_FLAG_CORRUPT = 0x200;  // the unit is damaged

// A parsed packet and its parser are the stack's (the record carries the
// padding length).
using ::rtp_packet_deserialize;
using ::rtp_packet_t;

// ---- reorder queue ----

// The stack's reorder queue (rtp/rtp-queue.h) with the cameras' policy.
constexpr int RTP_QUEUE_MAX = RTP_QUEUE_MAX_PACKETS;  // packets held at most
constexpr int RTP_QUEUE_AHEAD = 1000;                 // d in 1..999 is "ahead"
constexpr int RTP_QUEUE_LATE = 300;                   // behind the expected number by up to 299: late

using ::rtp_queue_destroy;
using ::rtp_queue_read;
using ::rtp_queue_size;
using ::rtp_queue_t;
using ::rtp_queue_write;

// Cameras restart their sequence numbers when they restart a stream, and
// GB28181 senders burst: three consecutive packets in any order start the
// queue, a jump is believed once four packets in a row continue it (they are
// kept), and a packet already read past by fewer than RTP_QUEUE_LATE is
// refused.  threshold: ms to wait for a missing packet.
rtp_queue_policy_t rtp_queue_camera_policy(int threshold);
// A queue with the camera policy (frequency: RTP clock rate; freepkt
// releases a packet the queue drops); null when out of memory or an argument
// is bad.
rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, ::rtp_packet_t *pkt),
                              void *param);

// ---- unit collector ----

// The stack's pack collector (rtp/payload/rtp-ps-unpack.h) with psgate's
// policy: loss flag RTP_FLAG_LOST and units of at most RTP_MAX_UNIT.  The
// PS unpacker is the stack's one over it; the TS unpacker uses it too.
using rtp_payload_helper_t = ::rtp_ps_collector_t;

// A collector with flags -1; null when out of memory.
rtp_payload_helper_t *rtp_payload_helper_create(const rtp_payload_t *handler, void *cbparam);
void rtp_payload_helper_destroy(rtp_payload_helper_t *helper);
// Sequence and timestamp bookkeeping of one packet before it joins the
// unit: 0 without a gap, -1 after a gap (the unit was dropped, delivered as
// it was or restarted cleanly, see the stack's header).
int rtp_payload_check(rtp_payload_helper_t *helper, const ::rtp_packet_t *pkt);
// Appends the packet's payload; 0, or -12 (the unit is dropped).
int rtp_payload_write(rtp_payload_helper_t *helper, const ::rtp_packet_t *pkt);
// Delivers the collected unit (when not empty) and empties it.
int rtp_payload_onframe(rtp_payload_helper_t *helper);

// ---- unpackers and packers ----

// Largest unit the PS and TS unpackers assemble; more is dropped as lost so
// that a sender without markers or timestamp changes cannot grow memory.
constexpr int RTP_MAX_UNIT = 8 * 1024 * 1024;

const rtp_payload_decode_t *rtp_ps_decode();      // "MP2P"
const rtp_payload_decode_t *rtp_ts_decode();      // "MP1S", 33
const rtp_payload_decode_t *rtp_common_decode();  // audio and other one-packet payloads
const rtp_payload_decode_t *rtp_dahua_decode();   // "dahua"
const rtp_payload_encode_t *rtp_common_encode();  // marker clear
const rtp_payload_encode_t *rtp_stream_encode();  // marker set (PS, TS)

// The table: fills the delegate's operation tables for a payload type and
// encoding name (case-insensitive for 96 and above); 0, or -1.
int rtp_payload_find(int payload, const char *encoding, rtp_payload_delegate_t *codec);
// Unpacker and packer through the table (the stack's creators over this
// table; a null handler is taken); null when nothing fits.  Destroy and
// input through the stack's rtp_payload_decode_destroy / _input and
// rtp_payload_encode_destroy / _input (they only forward to the tables).
rtp_payload_delegate_t *rtp_payload_decode_create(int payload, const char *name, rtp_payload_t *handler,
                                                  void *cbparam);
rtp_payload_delegate_t *rtp_payload_encode_create(int payload, const char *name, int seq, uint32_t ssrc,
                                                  rtp_payload_t *handler, void *cbparam);

// ---- Dahua helpers ----

bool IsDahuaFrameHeader(const uint8_t *data, int len);  // len > 3 and "DHAV"
bool IsDahuaFrameTail(const uint8_t *data, int len);    // len > 7 and "dhav"
int DahuaGetAudioCodec(int code);                       // 10 -> 2, else 1
int DahuaGetVideoCodec(int code);                       // 11 -> 3, 12 -> 2, else 1
int DahuaGetSampleRate(int index);                      // Hz
int TransDahuaSampleRate2Tolm(int index);               // Zuq sample-rate code

// ---- RTCP ----

// A context for one stream: own member with that SSRC and initial RTP
// timestamp, RTCP bandwidth 5 % of bandwidth (bytes/s), role 0 receiver,
// any other value sender.  Null when out of memory.  Freed by rtp_destroy.
rtp_context *rtp_create(const rtp_event_t *handler, void *param, uint32_t ssrc, uint32_t timestamp, int frequency,
                        int bandwidth, int sender);
// RFC 3550 A.7 in seconds; an RTCP bandwidth below 1e-8 counts as 1.
double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size, int initial);
// Milliseconds until the next report of the context.
int rtp_rtcp_interval(rtp_context *ctx);

}  // namespace psgate
