// Registry, entry points and the packet cycle shared by the packers.
#include "rtp/payload/rtp-payload.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"
#include "securec.h"

namespace {

constexpr int kDefaultPacketSize = 1434;
constexpr int kMinimumPacketSize = 564;

std::atomic<int> g_packet_size{kDefaultPacketSize};

const rtp_payload_format_t kDynamicFormats[] = {
    {"H264", rtp_h264_encode, rtp_h264_decode},
    {"H265", rtp_h265_encode, rtp_h265_decode},
    {"HEVC", rtp_h265_encode, rtp_h265_decode},
    {"MP4V-ES", rtp_mp4v_es_encode, rtp_mp4v_es_decode},
    {"MP4A-LATM", rtp_mp4a_latm_encode, rtp_mp4a_latm_decode},
    {"mpeg4-generic", rtp_mpeg4_generic_encode, rtp_mpeg4_generic_decode},
    {"VP8", rtp_vp8_encode, rtp_vp8_decode},
    {"VP9", rtp_vp9_encode, rtp_vp9_decode},
    {"MP2P", rtp_ts_encode, rtp_ts_decode},
    {"MP1S", rtp_ts_encode, rtp_ts_decode},
    {"opus", rtp_common_encode, rtp_common_decode},
    {"G726-16", rtp_common_encode, rtp_common_decode},
    {"G726-24", rtp_common_encode, rtp_common_decode},
    {"G726-32", rtp_common_encode, rtp_common_decode},
    {"G726-40", rtp_common_encode, rtp_common_decode},
    {"G7221", rtp_common_encode, rtp_common_decode},
};

}  // namespace

int rtp_payload_find(int payload, const char *encoding, struct rtp_payload_delegate_t *codec)
{
    if (codec == nullptr || payload < 0 || payload > 127) return -1;
    if (payload >= 96 && encoding != nullptr)
        return rtp_payload_find_named(kDynamicFormats, sizeof(kDynamicFormats) / sizeof(kDynamicFormats[0]), encoding,
                                      codec);
    switch (payload) {
    case RTP_PAYLOAD_MPA:
    case RTP_PAYLOAD_MPV:
        codec->encoder = rtp_mpeg1or2es_encode();
        codec->decoder = rtp_mpeg1or2es_decode();
        return 0;
    case RTP_PAYLOAD_MP2T:
        codec->encoder = rtp_ts_encode();
        codec->decoder = rtp_ts_decode();
        return 0;
    case RTP_PAYLOAD_PCMU:
    case RTP_PAYLOAD_PCMA:
    case RTP_PAYLOAD_G722:
    case RTP_PAYLOAD_G729:
        codec->encoder = rtp_common_encode();
        codec->decoder = rtp_common_decode();
        return 0;
    default:
        return -1;
    }
}

int rtp_payload_find_named(const rtp_payload_format_t *formats, size_t count, const char *encoding,
                           rtp_payload_delegate_t *codec)
{
    if (formats == nullptr || encoding == nullptr || codec == nullptr) return -1;
    for (size_t i = 0; i < count; i++) {
        if (strcasecmp(encoding, formats[i].name) == 0) {
            codec->encoder = formats[i].encoder();
            codec->decoder = formats[i].decoder();
            return 0;
        }
    }
    return -1;
}

rtp_payload_delegate_t *rtp_payload_encode_create_with(rtp_payload_find_t find, int payload, const char *name, int seq,
                                                       uint32_t ssrc, rtp_payload_t *handler, void *cbparam)
{
    if (find == nullptr) return nullptr;
    auto *ctx = (rtp_payload_delegate_t *)calloc(1, sizeof(rtp_payload_delegate_t));
    if (ctx == nullptr) return nullptr;
    if (find(payload, name, ctx) != 0 || ctx->encoder == nullptr) {
        free(ctx);
        return nullptr;
    }
    ctx->packer = ctx->encoder->create(rtp_packet_getsize(), (uint8_t)(payload & 0xFF), (uint16_t)(seq & 0xFFFF), ssrc,
                                       handler, cbparam);
    if (ctx->packer == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

rtp_payload_delegate_t *rtp_payload_decode_create_with(rtp_payload_find_t find, int payload, const char *name,
                                                       rtp_payload_t *handler, void *cbparam)
{
    if (find == nullptr) return nullptr;
    auto *ctx = (rtp_payload_delegate_t *)calloc(1, sizeof(rtp_payload_delegate_t));
    if (ctx == nullptr) return nullptr;
    if (find(payload, name, ctx) != 0 || ctx->decoder == nullptr) {
        free(ctx);
        return nullptr;
    }
    ctx->packer = ctx->decoder->create(handler, cbparam);
    if (ctx->packer == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" {

struct rtp_payload_delegate_t *rtp_payload_encode_create(int payload, const char *name, int seq, uint32_t ssrc,
                                                         struct rtp_payload_t *handler, void *cbparam)
{
    if (handler == nullptr) return nullptr;
    return rtp_payload_encode_create_with(rtp_payload_find, payload, name, seq, ssrc, handler, cbparam);
}

void rtp_payload_encode_destroy(struct rtp_payload_delegate_t *encoder)
{
    if (encoder == nullptr) return;
    if (encoder->packer != nullptr) encoder->encoder->destroy(encoder->packer);
    free(encoder);
}

void rtp_payload_encode_getinfo(struct rtp_payload_delegate_t *encoder, uint16_t *seq, uint32_t *timestamp)
{
    if (encoder == nullptr || encoder->packer == nullptr) return;
    encoder->encoder->get_info(encoder->packer, seq, timestamp);
}

int rtp_payload_encode_input(struct rtp_payload_delegate_t *encoder, const void *data, int bytes, uint32_t timestamp)
{
    if (encoder == nullptr || encoder->packer == nullptr) return -22;
    return encoder->encoder->input(encoder->packer, data, bytes, timestamp);
}

struct rtp_payload_delegate_t *rtp_payload_decode_create(int payload, const char *name, struct rtp_payload_t *handler,
                                                         void *cbparam)
{
    if (handler == nullptr) return nullptr;
    return rtp_payload_decode_create_with(rtp_payload_find, payload, name, handler, cbparam);
}

void rtp_payload_decode_destroy(struct rtp_payload_delegate_t *decoder)
{
    if (decoder == nullptr) return;
    if (decoder->packer != nullptr) decoder->decoder->destroy(decoder->packer);
    free(decoder);
}

int rtp_payload_decode_input(struct rtp_payload_delegate_t *decoder, const void *packet, int bytes)
{
    if (decoder == nullptr || decoder->packer == nullptr) return -22;
    return decoder->decoder->input(decoder->packer, packet, bytes);
}

void rtp_packet_setsize(int bytes) { g_packet_size.store(bytes < kMinimumPacketSize ? kMinimumPacketSize : bytes); }

int rtp_packet_getsize(void) { return g_packet_size.load(); }

namespace {
constexpr int kDefaultMaxFrame = 16 * 1024 * 1024;
constexpr int kMinimumMaxFrame = 64 * 1024;
}  // namespace

int rtp_payload_max_frame(const struct rtp_payload_t *handler)
{
    if (handler == nullptr || handler->max_frame <= 0) return kDefaultMaxFrame;
    return handler->max_frame < kMinimumMaxFrame ? kMinimumMaxFrame : handler->max_frame;
}

}  // extern "C"

int rtp_packer_init(rtp_packer_t *packer, int size, uint8_t payload, uint16_t seq, uint32_t ssrc,
                    const rtp_payload_t *handler, void *cbparam)
{
    if (packer == nullptr || handler == nullptr || handler->alloc == nullptr || handler->packet == nullptr ||
        size < RTP_PAYLOAD_MIN_PACKET_SIZE)
        return -22;
    packer->pkt.rtp.v = RTP_VERSION;
    packer->pkt.rtp.pt = payload & 0x7F;
    packer->pkt.rtp.m = 0;
    packer->pkt.rtp.seq = seq;
    packer->pkt.rtp.ssrc = ssrc;
    packer->handler = *handler;
    packer->cbparam = cbparam;
    packer->size = size;
    packer->has_frame = 0;
    return 0;
}

int rtp_packer_send(rtp_packer_t *packer, const uint8_t *head, int headlen, const uint8_t *data, int datalen,
                    int marker)
{
    int bytes = RTP_FIXED_HEADER + headlen + datalen;
    auto *buf = (uint8_t *)packer->handler.alloc(packer->cbparam, bytes);
    if (buf == nullptr) return -12;
    packer->pkt.rtp.m = marker ? 1 : 0;
    packer->pkt.rtp.cc = 0;
    packer->pkt.rtp.x = 0;
    packer->pkt.rtp.p = 0;
    int n = rtp_packet_serialize_header(&packer->pkt, buf, bytes);
    if (n != RTP_FIXED_HEADER) {
        if (packer->handler.free) packer->handler.free(packer->cbparam, buf);
        return -22;
    }
    if (headlen > 0) (void)memcpy_s(buf + n, (size_t)(bytes - n), head, (size_t)headlen);
    n += headlen;
    if (datalen > 0) (void)memcpy_s(buf + n, (size_t)(bytes - n), data, (size_t)datalen);
    packer->pkt.rtp.seq = (packer->pkt.rtp.seq + 1) & 0xFFFF;
    packer->handler.packet(packer->cbparam, buf, bytes, packer->pkt.rtp.timestamp, 0);
    if (packer->handler.free) packer->handler.free(packer->cbparam, buf);
    return 0;
}

void rtp_packer_get_info(void *p, uint16_t *seq, uint32_t *timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr) return;
    if (seq) *seq = (uint16_t)packer->pkt.rtp.seq;
    if (timestamp) *timestamp = packer->pkt.rtp.timestamp;
}

void rtp_packer_destroy(void *packer) { free(packer); }

const uint8_t *rtp_find_startcode(const uint8_t *p, const uint8_t *end)
{
    while (end - p >= 3) {
        if (p[2] > 1) {
            p += 3;
        } else if (p[2] == 1 && p[1] == 0 && p[0] == 0) {
            return p + 3;
        } else {
            p++;
        }
    }
    return nullptr;
}

int rtp_foreach_nalu(const uint8_t *data, int bytes, int (*fn)(void *ctx, const uint8_t *nal, int bytes), void *ctx)
{
    if (data == nullptr || bytes <= 0) return 0;
    const uint8_t *end = data + bytes;
    const uint8_t *nal = rtp_find_startcode(data, end);
    if (nal == nullptr) nal = data;  // no start code: the frame is one NAL unit
    while (nal < end) {
        const uint8_t *next = rtp_find_startcode(nal, end);
        // The unit stops before the following start code (or at the end),
        // without its trailing zero bytes.
        const uint8_t *stop = end;
        if (next == nullptr) {
            next = end;
        } else {
            stop = next - 3;
        }
        while (stop > nal && stop[-1] == 0) stop--;
        if (stop > nal) {
            int r = fn(ctx, nal, (int)(stop - nal));
            if (r != 0) return r;
        }
        nal = next;
    }
    return 0;
}

namespace {

struct DeferredNal {
    int (*fn)(void *ctx, const uint8_t *nal, int bytes, int last);
    void *ctx;
    const uint8_t *nal = nullptr;
    int bytes = 0;
};

// Hands the unit seen before on: it was not the last.
int defer_nal(void *p, const uint8_t *nal, int bytes)
{
    auto *d = (DeferredNal *)p;
    int r = d->nal != nullptr ? d->fn(d->ctx, d->nal, d->bytes, 0) : 0;
    d->nal = nal;
    d->bytes = bytes;
    return r;
}

}  // namespace

int rtp_foreach_nalu_last(const uint8_t *data, int bytes,
                          int (*fn)(void *ctx, const uint8_t *nal, int bytes, int last), void *ctx)
{
    DeferredNal d{fn, ctx};
    int r = rtp_foreach_nalu(data, bytes, defer_nal, &d);
    if (r != 0) return r;
    return d.nal != nullptr ? fn(ctx, d.nal, d.bytes, 1) : 0;
}
