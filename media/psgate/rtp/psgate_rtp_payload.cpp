// The camera payloads: the stack's pack collector and PS unpacker with
// psgate's policy, the TS, Dahua and common unpackers, the common and stream packers, and psgate's payload table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "psgate_rtp.h"
#include "rtp/payload/rtp-payload-internal.h"
#include "securec.h"

namespace psgate {

// ---- unit collector: the stack's, with psgate's policy ----

namespace {
// Given to the stack's collector on each create, so every PS and TS unpacker made here raises
// psgate's loss flag and is held to psgate's unit cap.
constexpr rtp_ps_policy_t kPolicy = {RTP_FLAG_LOST, RTP_MAX_UNIT};
}  // namespace

rtp_payload_helper_t *rtp_payload_helper_create(const rtp_payload_t *handler, void *cbparam)
{
    return ::rtp_ps_collector_create(handler, cbparam, kPolicy);
}

void rtp_payload_helper_destroy(rtp_payload_helper_t *helper) { ::rtp_ps_collector_destroy(helper); }
int rtp_payload_onframe(rtp_payload_helper_t *h) { return ::rtp_ps_collector_onframe(h); }
int rtp_payload_check(rtp_payload_helper_t *h, const ::rtp_packet_t *pkt) { return ::rtp_ps_collector_check(h, pkt); }
int rtp_payload_write(rtp_payload_helper_t *h, const ::rtp_packet_t *pkt) { return ::rtp_ps_collector_write(h, pkt); }

// ---- unpackers ----

namespace {

// The decode tables hold functions on void pointers, so these two adapt the typed helper calls. PS
// and TS share them and differ only in their input function.
void *helper_create(rtp_payload_t *handler, void *param) { return rtp_payload_helper_create(handler, param); }
void helper_destroy(void *p) { rtp_payload_helper_destroy((rtp_payload_helper_t *)p); }

// Returns -22 for a null helper or an unparsable packet, a negative result from the write as it
// is, and otherwise 1, even when the packet was dropped.
int ts_input(void *p, const void *packet, int bytes)
{
    auto *h = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (h == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0) return -22;
    // For MPEG TS over RTP the marker bit announces a timestamp discontinuity, not the end of a
    // frame. Collected bytes are discarded undelivered, and the helper takes over this packet's
    // sequence number and timestamp instead of running the gap check.
    if (pkt.rtp.m) {
        h->size = 0;
        // A negative value is first turned into 0, because OR-ing a bit into -1 would leave every
        // flag set.
        h->flags = (h->flags < 0 ? 0 : h->flags) | RTP_FLAG_LOST;
        h->drop = 0;
        h->seq = (uint16_t)pkt.rtp.seq;
        h->timestamp = pkt.rtp.timestamp;
    } else {
        // The result is ignored on purpose: the check reports -1 for any gap, even when this
        // packet opens a usable unit. Only drop tells whether the packet must be left out.
        rtp_payload_check(h, &pkt);
        if (h->drop) return 1;
    }
    int r = rtp_payload_write(h, &pkt);
    return r < 0 ? r : 1;
}

struct Common {
    rtp_payload_t handler;
    void *param;
};

void *common_create(rtp_payload_t *handler, void *param)
{
    auto *c = (Common *)calloc(1, sizeof(Common));
    if (c == nullptr) return nullptr;
    // The callbacks are copied, so the caller's struct need not outlive this object. With a null
    // handler they stay null from calloc, which is why the input function tests the callback
    // before calling it.
    if (handler) c->handler = *handler;
    c->param = param;
    return c;
}

void common_destroy(void *p) { free(p); }

// Every packet is a unit of its own: nothing is buffered, sequence numbers are not looked at and
// the flags passed on are 0. An empty payload is refused with -22, so the callback gets at least
// one byte.
int common_input(void *p, const void *packet, int bytes)
{
    auto *c = (Common *)p;
    rtp_packet_t pkt;
    if (c == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;
    if (c->handler.packet) c->handler.packet(c->param, pkt.payload, pkt.payloadlen, pkt.rtp.timestamp, 0);
    return 1;
}

// Dahua frames run from "DHAV" to an 8-byte tail that starts "dhav".
struct Dahua {
    rtp_payload_t handler;
    void *param;
    // Sequence number of the last parsed packet, updated even when that packet is skipped.
    uint16_t seq;
    int flags;  // -1 before the first packet, 0, or RTP_FLAG_LOST after a failed allocation
    uint8_t *ptr;
    // Bytes collected in ptr. At 0 the unpacker waits for a packet that starts with "DHAV".
    int size;
    int capacity;
    // Offset where the search for the tail word continues. No "dhav" starts before it, so long
    // frames are not scanned again from the front with every packet.
    int resume;
};

// Capacity below which the buffer grows by a fixed slack; from here on it grows by a quarter of
// its capacity.
constexpr int kDahuaSmallLimit = 512004;
constexpr int kDahuaMax = 16 * 1024 * 1024;

void *dahua_create(rtp_payload_t *handler, void *param)
{
    auto *d = (Dahua *)calloc(1, sizeof(Dahua));
    if (d == nullptr) return nullptr;
    if (handler) d->handler = *handler;
    d->param = param;
    d->flags = -1;
    return d;
}

void dahua_destroy(void *p)
{
    auto *d = (Dahua *)p;
    if (d == nullptr) return;
    free(d->ptr);
    free(d);
}

// Finds the first match of the four bytes at pat. With n below 4 the loop does not run and the
// result is null.
const uint8_t *find4(const uint8_t *p, int n, const char *pat)
{
    for (int i = 0; i + 4 <= n; i++) {
        if (memcmp(p + i, pat, 4) == 0) return p + i;
    }
    return nullptr;
}

// Returns 1 when the packet was taken, 0 when it was skipped while waiting for a header, -22 when
// it cannot be parsed and -12 when the frame is too large or memory runs out. A frame is delivered
// from within the call that brings the last of its tail.
int dahua_input(void *p, const void *packet, int bytes)
{
    auto *d = (Dahua *)p;
    rtp_packet_t pkt;
    if (d == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0) return -22;
    uint16_t seq = (uint16_t)pkt.rtp.seq;
    if (d->flags == -1) {
        d->flags = 0;
        // Makes the first packet pass the gap test below. The cast wraps, so a first sequence
        // number of 0 stores 65535.
        d->seq = (uint16_t)(seq - 1);
    }
    // Without the cast, 65535 + 1 would be computed as the int 65536 and the normal wrap to 0
    // would look like a gap. Repeated and late packets also fail this test and discard the partial
    // frame.
    if ((uint16_t)(d->seq + 1) != seq) {
        d->size = 0;
        d->resume = 0;
    }
    d->seq = seq;
    const auto *pl = (const uint8_t *)pkt.payload;
    int n = pkt.payloadlen;
    bool head = IsDahuaFrameHeader(pl, n);
    // The header is only demanded while nothing is collected. Bytes left behind a finished frame
    // make size non-zero, so the next packet is appended to them without this test.
    if (d->size == 0 && !head) return 0;
    int need = d->size + n;
    if (need > kDahuaMax) {
        // A sender that never ends its frame cannot grow the buffer further.
        d->flags = RTP_FLAG_LOST;
        d->size = 0;
        d->resume = 0;
        return -12;
    }
    if (need > d->capacity) {
        // A first packet of 1000 bytes allocates 1000 + 1 + 128000 = 129001. With a capacity of
        // 600000 and a need of 600001, the new size is 600001 + 1 + 150000 = 750002.
        int cap = d->capacity < kDahuaSmallLimit ? need + 1 + 128000 : need + 1 + d->capacity / 4;
        // The result goes to a separate variable because a failed realloc leaves the old block
        // allocated; d->ptr must keep it for later packets and for dahua_destroy.
        void *np = realloc(d->ptr, (size_t)cap);
        if (np == nullptr) {
            d->flags = RTP_FLAG_LOST;
            d->size = 0;
            d->resume = 0;
            return -12;
        }
        d->ptr = (uint8_t *)np;
        d->capacity = cap;
    }
    if (n > 0) {
        memcpy(d->ptr + d->size, pl, (size_t)n);
        d->size += n;
    }
    const uint8_t *t = find4(d->ptr + d->resume, d->size - d->resume, "dhav");
    if (t == nullptr) {
        // Resume just before the end: the tail word may straddle packets.
        d->resume = d->size > 3 ? d->size - 3 : 0;
        return 1;
    }
    int pos = (int)(t - d->ptr);
    // The frame ends 8 bytes after the start of the tail word, so finding "dhav" is not enough.
    // With the word at 9 and 18 bytes collected, 17 are delivered and 1 is kept.
    if (d->size >= pos + 8) {
        // The timestamp is that of the packet which completed the tail. The data lies in the
        // collecting buffer, which is shifted right after the call, so the callback must copy what
        // it wants to keep.
        if (d->handler.packet) d->handler.packet(d->param, d->ptr, pos + 8, pkt.rtp.timestamp, d->flags);
        d->flags = 0;
        int rest = d->size - (pos + 8);
        // Source and destination may overlap, hence memmove. The kept bytes are searched from
        // offset 0 when the next packet arrives.
        if (rest > 0) memmove(d->ptr, d->ptr + pos + 8, (size_t)rest);
        d->size = rest;
        d->resume = 0;
    } else {
        // The word is found but its 8 bytes are not all here; the next search starts on it and
        // matches at once.
        d->resume = pos;
    }
    return 1;
}

// ---- packers ----

struct Packer {
    rtp_packer_t base;
};

// size counts the whole RTP packet with its 12-byte header. Returns null when the size leaves no
// room for payload or when memory runs out.
void *packer_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, rtp_payload_t *handler, void *cbparam,
                    bool stream)
{
    // A size of 1456 becomes 12 + 7 * 188 = 1328. Below 200 not one TS packet fits, the result is
    // 12 and creation fails.
    if (stream && payload == 33) {
        // Whole TS packets per RTP packet.
        size = 12 + ((size - 12) / 188) * 188;
        if (size < 64) return nullptr;
    }
    // At least one payload byte must fit, or the loop in packer_input would cut pieces of zero
    // bytes and never advance.
    if (size < 12 + 1) return nullptr;
    auto *p = (Packer *)calloc(1, sizeof(Packer));
    if (p == nullptr) return nullptr;
    // These fields are the header template that packer_input copies for each packet; only the
    // sequence number and the timestamp change in it later.
    p->base.pkt.rtp.v = RTP_VERSION;
    p->base.pkt.rtp.pt = payload;
    p->base.pkt.rtp.seq = seq;
    p->base.pkt.rtp.ssrc = ssrc;
    p->base.size = size;
    if (handler) p->base.handler = *handler;
    p->base.cbparam = cbparam;
    return p;
}

void *common_packer_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, rtp_payload_t *handler,
                           void *cbparam)
{
    return packer_create(size, payload, seq, ssrc, handler, cbparam, false);
}

void *stream_packer_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, rtp_payload_t *handler,
                           void *cbparam)
{
    return packer_create(size, payload, seq, ssrc, handler, cbparam, true);
}

void packer_destroy(void *p) { free(p); }

// The sequence number is that of the next packet to be sent, while the timestamp is that of the
// latest input, or 0 before the first one.
void packer_get_info(void *p, uint16_t *seq, uint32_t *timestamp)
{
    auto *k = (Packer *)p;
    if (seq) *seq = (uint16_t)k->base.pkt.rtp.seq;
    if (timestamp) *timestamp = k->base.pkt.rtp.timestamp;
}

// Cuts the data into RTP packets that share one timestamp, and applies the marker to every packet,
// not only the last. Null data is accepted with a length of 0, which sends nothing but still
// stores the timestamp.
int packer_input(Packer *k, const void *data, int bytes, uint32_t timestamp, int marker)
{
    if (k == nullptr || (data == nullptr && bytes > 0) || bytes < 0) return -22;
    k->base.pkt.rtp.timestamp = timestamp;
    const auto *ptr = (const uint8_t *)data;
    int max = k->base.size - RTP_FIXED_HEADER;
    for (int off = 0; off < bytes;) {
        // With a packet size of 1328 the limit is 1316, so 3000 bytes leave as 1316, 1316 and 368.
        int n = bytes - off < max ? bytes - off : max;
        ::rtp_packet_t pkt = k->base.pkt;
        pkt.rtp.m = marker ? 1 : 0;
        pkt.payload = ptr + off;
        pkt.payloadlen = n;
        int len = RTP_FIXED_HEADER + n;
        // Buffers come from the handler, so a handler without alloc cannot send. Packets already
        // handed over stay sent when a later allocation fails.
        auto *buf = (uint8_t *)(k->base.handler.alloc ? k->base.handler.alloc(k->base.cbparam, len) : nullptr);
        if (buf == nullptr) return 12;
        int w = ::rtp_packet_serialize(&pkt, buf, len);
        if (w != len) {
            if (k->base.handler.free) k->base.handler.free(k->base.cbparam, buf);
            return -1;
        }
        // Advanced only after a successful serialize, so a failed packet uses up no sequence
        // number. The mask takes 65535 on to 0.
        ++k->base.pkt.rtp.seq;
        k->base.pkt.rtp.seq &= 0xFFFF;
        // The buffer goes back to the handler right after this call, so the callback may not keep
        // the pointer. Its result is not looked at.
        if (k->base.handler.packet) k->base.handler.packet(k->base.cbparam, buf, len, timestamp, 0);
        if (k->base.handler.free) k->base.handler.free(k->base.cbparam, buf);
        off += n;
    }
    return 0;
}

int common_packer_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    return packer_input((Packer *)p, data, bytes, timestamp, 0);
}

int stream_packer_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    return packer_input((Packer *)p, data, bytes, timestamp, 1);
}

const rtp_payload_decode_t kPs = {helper_create, helper_destroy, ::rtp_ps_unpack_input};
const rtp_payload_decode_t kTs = {helper_create, helper_destroy, ts_input};
const rtp_payload_decode_t kCommon = {common_create, common_destroy, common_input};
const rtp_payload_decode_t kDahua = {dahua_create, dahua_destroy, dahua_input};
const rtp_payload_encode_t kCommonPack = {common_packer_create, packer_destroy, packer_get_info, common_packer_input};
const rtp_payload_encode_t kStreamPack = {stream_packer_create, packer_destroy, packer_get_info, stream_packer_input};

// Entries hold getter functions, not tables. The names marked with :: are the stack's; the others
// resolve to psgate's own, which matters because both sides define getters of the same name.
const rtp_payload_format_t kNamed[] = {
    {"H264", ::rtp_h264_encode, ::rtp_h264_decode},
    {"H265", ::rtp_h265_encode, ::rtp_h265_decode},
    {"HEVC", ::rtp_h265_encode, ::rtp_h265_decode},
    {"MP2P", rtp_stream_encode, rtp_ps_decode},
    {"MP1S", rtp_stream_encode, rtp_ts_decode},
    {"opus", rtp_common_encode, rtp_common_decode},
    {"G726-16", rtp_common_encode, rtp_common_decode},
    {"G726-24", rtp_common_encode, rtp_common_decode},
    {"G726-32", rtp_common_encode, rtp_common_decode},
    {"G726-40", rtp_common_encode, rtp_common_decode},
    {"G7221", rtp_common_encode, rtp_common_decode},
    {"G711U", rtp_common_encode, rtp_common_decode},
    {"G711A", rtp_common_encode, rtp_common_decode},
    {"dahua", rtp_common_encode, rtp_dahua_decode},
};

}  // namespace

const rtp_payload_decode_t *rtp_ps_decode() { return &kPs; }
const rtp_payload_decode_t *rtp_ts_decode() { return &kTs; }
const rtp_payload_decode_t *rtp_common_decode() { return &kCommon; }
const rtp_payload_decode_t *rtp_dahua_decode() { return &kDahua; }
const rtp_payload_encode_t *rtp_common_encode() { return &kCommonPack; }
const rtp_payload_encode_t *rtp_stream_encode() { return &kStreamPack; }

// Fills codec and returns 0, or returns -1. A name counts only from type 96 up, and a name missing
// from the table does not fall back to the static types.
int rtp_payload_find(int payload, const char *encoding, rtp_payload_delegate_t *codec)
{
    if (codec == nullptr || payload < 0 || payload > 127) return -1;
    if (payload >= 96 && encoding != nullptr && encoding[0] != '\0')
        return ::rtp_payload_find_named(kNamed, sizeof(kNamed) / sizeof(kNamed[0]), encoding, codec);
    // Reached by types below 96, whatever name came with them, and by dynamic types without a
    // name, which match no case and are refused.
    switch (payload) {
    case 14:
    case 32:
        codec->encoder = ::rtp_mpeg1or2es_encode();
        codec->decoder = ::rtp_mpeg1or2es_decode();
        return 0;
    case 33:
        codec->encoder = rtp_stream_encode();
        codec->decoder = rtp_ts_decode();
        return 0;
    case 0:
    case 8:
    case 9:
    case 18:
        codec->encoder = rtp_common_encode();
        codec->decoder = rtp_common_decode();
        return 0;
    default:
        return -1;
    }
}

// Runs the stack's creator over psgate's table. The function is qualified because the stack has
// one of the same name with other entries. A null handler works, since the create functions here
// copy it only when present.
rtp_payload_delegate_t *rtp_payload_decode_create(int payload, const char *name, rtp_payload_t *handler,
                                                  void *cbparam)
{
    return ::rtp_payload_decode_create_with(&psgate::rtp_payload_find, payload, name, handler, cbparam);
}

rtp_payload_delegate_t *rtp_payload_encode_create(int payload, const char *name, int seq, uint32_t ssrc,
                                                  rtp_payload_t *handler, void *cbparam)
{
    return ::rtp_payload_encode_create_with(&psgate::rtp_payload_find, payload, name, seq, ssrc, handler, cbparam);
}

// ---- Dahua helpers ----

bool IsDahuaFrameHeader(const uint8_t *data, int len) { return data && len > 3 && memcmp(data, "DHAV", 4) == 0; }
// Compares four bytes but asks for all eight of the tail, so a tail cut off by the end of the data
// does not count.
bool IsDahuaFrameTail(const uint8_t *data, int len) { return data && len > 7 && memcmp(data, "dhav", 4) == 0; }
int DahuaGetAudioCodec(int code) { return code == 10 ? 2 : 1; }
int DahuaGetVideoCodec(int code) { return code == 11 ? 3 : code == 12 ? 2 : 1; }

// The index counts from 1, so 4 gives 16000. Anything outside 1 to 9 gives 8000.
int DahuaGetSampleRate(int index)
{
    static const int kRates[] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
    return index >= 1 && index <= 9 ? kRates[index - 1] : 8000;
}

// The codes skip 7: index 6 gives 6 but index 7 gives 8. An index out of range gives 2, the code
// of index 2, which matches the 8000 fallback of DahuaGetSampleRate.
int TransDahuaSampleRate2Tolm(int index)
{
    static const int kCodes[] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
    return index >= 1 && index <= 9 ? kCodes[index - 1] : 2;
}

}  // namespace psgate
