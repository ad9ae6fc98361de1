// RTP payload packers and unpackers behind one handle.
//
// A packer turns one media frame into RTP packets of at most the process-wide
// packet size; an unpacker turns RTP packets back into frames (or NAL units).
// Output leaves through the caller's handler: for every packet a packer calls
// alloc(header + payload bytes), writes the packet into that buffer, calls
// packet(whole packet, frame timestamp, flags 0) and then free.  An unpacker
// calls packet(frame, bytes, RTP timestamp, flags) once per frame or NAL unit
// it completes; flags bit 0 (RTP_PAYLOAD_FLAG_PACKET_LOST) says that packets
// were lost since the previous delivery.
//
// Thread: an encode or decode handle is used by one thread at a time; nothing
// is locked.  The packet size is set at start-up, before any packer exists.
#pragma once

#include <cstddef>
#include <cstdint>

#define RTP_PAYLOAD_FLAG_PACKET_LOST 0x01

// Static payload types used by name in the code.
#define RTP_PAYLOAD_PCMU 0
#define RTP_PAYLOAD_PCMA 8
#define RTP_PAYLOAD_G722 9
#define RTP_PAYLOAD_G729 18
#define RTP_PAYLOAD_MPA 14  // MPEG-1/2 audio elementary stream
#define RTP_PAYLOAD_MPV 32  // MPEG-1/2 video elementary stream
#define RTP_PAYLOAD_MP2T 33 // MPEG-2 transport stream

struct rtp_payload_t {
    // A buffer of at least `bytes` bytes, or null.
    void *(*alloc)(void *param, int bytes);
    // Releases a buffer handed out by alloc.
    void (*free)(void *param, void *packet);
    // One finished packet (packer) or frame (unpacker); the result is unused.
    int (*packet)(void *param, const void *packet, int bytes, uint32_t timestamp, int flags);
    // Unpackers: the most they reassemble (one NAL unit, one frame of a
    // framed payload); a larger unit is dropped as lost.  0 means 16 MiB;
    // a cap below 64 KiB counts as 64 KiB.  Each owner hands in its own.
    int max_frame = 0;
};

// The operations of one payload format's packer.
struct rtp_payload_encode_t {
    // size: maximum packet size including the 12-byte RTP header.
    void *(*create)(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                    void *cbparam);
    void (*destroy)(void *packer);
    // The next sequence number and the timestamp of the last input.
    void (*get_info)(void *packer, uint16_t *seq, uint32_t *timestamp);
    // Packs one frame carrying the RTP timestamp `timestamp`.
    int (*input)(void *packer, const void *data, int bytes, uint32_t timestamp);
};

// The operations of one payload format's unpacker.
struct rtp_payload_decode_t {
    void *(*create)(struct rtp_payload_t *handler, void *param);
    void (*destroy)(void *unpacker);
    // One whole RTP packet: 1 taken, 0 dropped because its frame was lost,
    // -22 invalid packet, -12 no memory.
    int (*input)(void *unpacker, const void *packet, int bytes);
};

struct rtp_payload_delegate_t {
    const struct rtp_payload_encode_t *encoder;
    const struct rtp_payload_decode_t *decoder;
    void *packer;  // the packer or unpacker made through the tables
};

// Fills the delegate's operation tables for a payload type (0-127) and an
// encoding name (compared without regard to case for types 96 and above);
// 0, or -1 when no format fits.
int rtp_payload_find(int payload, const char *encoding, struct rtp_payload_delegate_t *codec);

// A payload table of that form: a server with other formats than the ones
// above passes its own table to the creators below.
typedef int (*rtp_payload_find_t)(int payload, const char *encoding, struct rtp_payload_delegate_t *codec);

// One named (dynamic) format of a table.
struct rtp_payload_format_t {
    const char *name;
    const struct rtp_payload_encode_t *(*encoder)();
    const struct rtp_payload_decode_t *(*decoder)();
};

// Looks the encoding name up (without regard to case) among `count` named
// formats and fills the delegate's tables; 0, or -1 when none fits.
int rtp_payload_find_named(const struct rtp_payload_format_t *formats, size_t count, const char *encoding,
                           struct rtp_payload_delegate_t *codec);

// The creators over a given payload table.  Unlike the entry points below
// they do not refuse a null handler (whether an unpacker takes one is its
// own affair); null when the table has no fitting format or the packer or
// unpacker cannot be made.  Destroy and input through the entry points below.
struct rtp_payload_delegate_t *rtp_payload_decode_create_with(rtp_payload_find_t find, int payload, const char *name,
                                                              struct rtp_payload_t *handler, void *cbparam);
struct rtp_payload_delegate_t *rtp_payload_encode_create_with(rtp_payload_find_t find, int payload, const char *name,
                                                              int seq, uint32_t ssrc, struct rtp_payload_t *handler,
                                                              void *cbparam);

extern "C" {

// A packer for (payload type, encoding name) made with the process-wide
// packet size, or null; the low 16 bits of `seq` are the first sequence
// number.  The handler is copied.
struct rtp_payload_delegate_t *rtp_payload_encode_create(int payload, const char *name, int seq, uint32_t ssrc,
                                                         struct rtp_payload_t *handler, void *cbparam);
void rtp_payload_encode_destroy(struct rtp_payload_delegate_t *encoder);
void rtp_payload_encode_getinfo(struct rtp_payload_delegate_t *encoder, uint16_t *seq, uint32_t *timestamp);
int rtp_payload_encode_input(struct rtp_payload_delegate_t *encoder, const void *data, int bytes, uint32_t timestamp);

// An unpacker for (payload type, encoding name), or null.  The handler is copied.
struct rtp_payload_delegate_t *rtp_payload_decode_create(int payload, const char *name, struct rtp_payload_t *handler,
                                                         void *cbparam);
void rtp_payload_decode_destroy(struct rtp_payload_delegate_t *decoder);
int rtp_payload_decode_input(struct rtp_payload_delegate_t *decoder, const void *packet, int bytes);

// The process-wide maximum packet size (RTP header included): 1434 by
// default; set never goes below 564.
void rtp_packet_setsize(int bytes);
int rtp_packet_getsize(void);

// The reassembly cap an unpacker with this handler keeps to (max_frame
// above).
int rtp_payload_max_frame(const struct rtp_payload_t *handler);

}  // extern "C"

// The static operation tables of the formats.
const struct rtp_payload_encode_t *rtp_h264_encode();
const struct rtp_payload_decode_t *rtp_h264_decode();
const struct rtp_payload_encode_t *rtp_h265_encode();
const struct rtp_payload_decode_t *rtp_h265_decode();
const struct rtp_payload_encode_t *rtp_mp4a_latm_encode();
const struct rtp_payload_decode_t *rtp_mp4a_latm_decode();
const struct rtp_payload_encode_t *rtp_mp4v_es_encode();
const struct rtp_payload_decode_t *rtp_mp4v_es_decode();
const struct rtp_payload_encode_t *rtp_mpeg1or2es_encode();
const struct rtp_payload_decode_t *rtp_mpeg1or2es_decode();
const struct rtp_payload_encode_t *rtp_mpeg4_generic_encode();
const struct rtp_payload_decode_t *rtp_mpeg4_generic_decode();
const struct rtp_payload_encode_t *rtp_ts_encode();
const struct rtp_payload_decode_t *rtp_ts_decode();
const struct rtp_payload_encode_t *rtp_vp8_encode();
const struct rtp_payload_decode_t *rtp_vp8_decode();
const struct rtp_payload_encode_t *rtp_vp9_encode();
const struct rtp_payload_decode_t *rtp_vp9_decode();
const struct rtp_payload_encode_t *rtp_common_encode();
const struct rtp_payload_decode_t *rtp_common_decode();
