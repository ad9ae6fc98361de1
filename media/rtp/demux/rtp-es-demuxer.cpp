/*
 * Turns RTP packets, or bare program-stream bytes, into whole elementary-stream frames for an
 * EsFrameSink. init() has to come first: it picks m_path from the encoding name and makes the
 * unpacker, plus the reorder queue and RTCP state when the options ask for them. input() orders
 * packets through that queue and unpack() takes them already ordered; both end in decode(), whose
 * unpacker calls back into on_unit(), which picks the parser for the path. The parsers share
 * m_need_key, m_lost and m_info and finish in deliver(). No method takes a lock, so calls on one
 * object must not overlap.
 */
#include "rtp/demux/rtp-es-demuxer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "mpeg/mpeg-types.h"
#include "mpeg/mpeg-util.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp-profile.h"
#include "rtp/rtp.h"
#include "securec.h"

// A received packet: the parsed record first (the queue hands back its
// address), then the raw bytes it points into.
struct RtpEsDemuxer::Packet {
    // Has to stay the first member: input() and rtp_freepkt() cast the rtp_packet_t pointer from
    // the queue straight back to a Packet.
    rtp_packet_t pkt;
    int capacity;  // bytes of raw[]
    int len;
    // Grows past the struct: alloc_packet() allocates sizeof(Packet) plus capacity bytes, so the
    // declared size of 1 is never the real one.
    uint8_t raw[1];
};

namespace {

// The top bit of the first byte is ignored, so 80 00 00 01 passes as well as 00 00 00 01. Four
// bytes are read without a check; the callers' loop bounds keep them inside the buffer.
bool start_code4(const uint8_t *p) { return (p[0] & 0x7F) == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Exp-Golomb reader over an RBSP; reads past the end give zeros and set bad.
struct BitReader {
    // Held by reference, so the vector has to outlive the reader.
    const std::vector<uint8_t> &b;
    size_t pos = 0;
    bool bad = false;
    explicit BitReader(const std::vector<uint8_t> &v) : b(v) {}
    uint32_t bit()
    {
        if (pos >= b.size() * 8) {
            bad = true;
            return 0;
        }
        uint32_t v = (b[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return v;
    }
    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue()
    {
        // Counts the zeros before the first 1 bit, then reads that many more bits. The bits 00101
        // have two zeros and then 01, which gives (4 - 1) + 1 = 4. The test of bad ends the loop
        // at the end of the data, where bit() would go on giving zeros.
        int zeros = 0;
        while (bit() == 0 && !bad) {
            // 31 zeros is the longest prefix whose shift still fits in 32 bits; a longer one is
            // taken as bad data.
            if (++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        return zeros ? ((1u << zeros) - 1 + bits(zeros)) : 0;
    }
    int32_t se()
    {
        // Signed values alternate around zero: codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
};

}  // namespace

// Decides by the first NAL unit that is neither SEI (6) nor an access unit delimiter (9): an IDR
// slice (5), SPS (7) or PPS (8) means a key frame. Only four-byte start codes at the first 256
// offsets are looked at, which bounds the cost on large frames. Data without such a start code
// counts as not key.
bool is_h264_i_frame(const uint8_t *data, size_t bytes)
{
    for (size_t i = 0; i + 4 < bytes && i < 256; i++) {
        if (!start_code4(data + i)) continue;
        int t = data[i + 4] & 0x1F;
        if (t == 6 || t == 9) continue;
        return t == 5 || t == 7 || t == 8;
    }
    return false;
}

// Gives 1 when the frame starts with a random-access slice (types 16 to 21), 2 when it starts with
// a parameter set (32 to 34), and 0 otherwise. Callers rely on the difference: on_ps_frame() reads
// the picture size only for 2, where an SPS can be expected. Delimiters (35) and prefix SEI (39)
// are stepped over.
int is_h265_i_frame(const uint8_t *data, size_t bytes)
{
    for (size_t i = 0; i + 4 < bytes && i < 256; i++) {
        if (!start_code4(data + i)) continue;
        int t = (data[i + 4] >> 1) & 0x3F;
        if (t < 16 || t > 39) return 0;
        if (t == 35 || t == 39) continue;
        if (t <= 21) return 1;
        if (t >= 32 && t <= 34) return 2;
        return 0;
    }
    return 0;
}

bool ps_has_key_nal(const uint8_t *data, size_t bytes)
{
    for (size_t k = 36; k < 256 && k < bytes; k++) {
        const uint8_t *p = data + k - 4;
        if ((p[0] & 0x7F) != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) continue;
        uint8_t b = data[k];
        if (p[0] == 0x80 && (b == 0xBA || b == 0xBB || b == 0xBC || b == 0xE0)) continue;
        int t = b & 0x1F;
        if (t == 5 || t == 7 || t == 8) return true;
        // 0x41 is an H.264 non-IDR slice. It has to be ruled out before the H.265 reading below,
        // where 0x41 >> 1 is 32 and would pass for a VPS.
        if (b == 0x41) return false;
        int h = (b >> 1) & 0x3F;
        return h == 19 || h == 32 || h == 33 || h == 34;
    }
    return false;
}

namespace {

// The RBSP of the first SPS of an access unit (emulation prevention removed,
// NAL header skipped); false when there is none.  The SPS runs from its NAL
// header to the next start code.
bool find_sps_rbsp(const uint8_t *data, size_t bytes, bool hevc, std::vector<uint8_t> *rbsp)
{
    // sps is the offset of the NAL header. It is at least 3 when found, since a start code comes
    // before it, so 0 can mean "none yet".
    size_t sps = 0, end = 0;
    for (size_t i = 0; i + 3 < bytes; i++) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        bool is_sps = hevc ? ((data[i + 3] >> 1) & 0x3F) == 33 : (data[i + 3] & 0x1F) == 7;
        if (sps == 0 && is_sps) {
            sps = i + 3;
        } else if (sps != 0) {
            // A zero before 00 00 01 belongs to a four-byte start code, not to the SPS, so the end
            // moves back by one.
            end = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            break;
        }
    }
    if (sps == 0) return false;
    // No start code follows: the SPS runs to the end of the data.
    if (end == 0) end = bytes;
    rbsp->clear();
    rbsp->reserve(end - sps);
    // The NAL header is two bytes in H.265 and one in H.264. An SPS cut off right after it leaves
    // the output short, which the BitReader then reports through bad.
    for (size_t i = sps + (hevc ? 2 : 1); i < end; i++) {
        if (i + 2 < end && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
            rbsp->push_back(0);
            rbsp->push_back(0);
            // Two here and one from the loop step over all three bytes, so 00 00 03 01 comes out
            // as 00 00 01.
            i += 2;
            continue;
        }
        rbsp->push_back(data[i]);
    }
    return true;
}

}  // namespace

int h264_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height)
{
    // Walks the SPS field by field, because nearly all of them have variable length and the size
    // can only be reached by reading what comes before it. Returns 0 with both outputs set, or -1
    // with both untouched, so a caller can keep the size it had.
    std::vector<uint8_t> rbsp;
    if (!find_sps_rbsp(data, bytes, false, &rbsp)) return -1;
    BitReader r(rbsp);
    uint32_t profile = r.bits(8);
    r.bits(16);
    r.ue();
    uint32_t chroma = 1;
    // Only these profiles carry the chroma format, bit depths and scaling lists. For the others
    // the chroma format stays 1 (4:2:0), and reading the fields anyway would shift everything
    // after them.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = r.ue();
        if (chroma == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad; i++) {
                if (!r.bit()) continue;
                int size = i < 6 ? 16 : 64, last = 8, next = 8;
                for (int j = 0; j < size && !r.bad; j++) {
                    // Once next becomes 0 the rest of the list repeats the last value and no more
                    // bits are stored for it, so se() must not be called again.
                    if (next != 0) next = (last + r.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    r.ue();
    uint32_t poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.bit();
        r.se();
        r.se();
        uint32_t n = r.ue();
        // The count comes from the stream, so the loop is bounded by 256 and by the end of the
        // data as well.
        for (uint32_t i = 0; i < n && i < 256 && !r.bad; i++) r.se();
    }
    r.ue();
    r.bit();
    uint32_t w = r.ue(), h = r.ue();
    // 1 when the stream has frame macroblocks only. When it is 0 the coded height is in field
    // units, which is why the height and the vertical crop below are multiplied by 2 - fmo.
    uint32_t fmo = r.bit();
    if (!fmo) r.bit();
    r.bit();
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit()) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    // bad stays set once a read has failed, so this one test covers all the reads above.
    if (r.bad || w > 4096 || h > 4096) return -1;
    uint32_t cx = chroma == 0 ? 1 : 2, cy = (chroma == 1 ? 2 : 1) * (2 - fmo);
    // w and h count 16-pixel macroblocks less one, and cropping is in chroma units. For 1920x1080
    // in 4:2:0 with fmo 1: w = 119 gives 120 * 16 = 1920; h = 67 gives 68 * 16 = 1088, and a
    // bottom crop of 4 units of 2 lines leaves 1080.
    int64_t pw = (int64_t)(w + 1) * 16 - (int64_t)(cl + cr) * cx;
    int64_t ph = (int64_t)(h + 1) * 16 * (2 - fmo) - (int64_t)(ct + cb) * cy;
    // The outputs are 16 bits wide, so a size that cropping made zero or negative, or that does
    // not fit, is refused rather than cut down.
    if (pw <= 0 || ph <= 0 || pw > 65535 || ph > 65535) return -1;
    *width = (uint16_t)pw;
    *height = (uint16_t)ph;
    return 0;
}

int h265_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height)
{
    // Same contract as h264_sps_size(): 0 with both outputs set, or -1 with both left alone. The
    // width and height are plain pixel counts here, not macroblocks.
    std::vector<uint8_t> rbsp;
    if (!find_sps_rbsp(data, bytes, true, &rbsp)) return -1;
    BitReader r(rbsp);
    r.bits(4);
    // Stored as the number of sub-layers less one, so it is at most 7 and fits the arrays of 8
    // below.
    uint32_t sub_layers = r.bits(3);
    r.bit();
    // profile_tier_level: general part, then the sub-layer flags and parts.
    r.bits(32);
    // The three 32-bit reads skip the 96 bits of the general part: 88 of profile data and 8 of
    // level.
    r.bits(32);
    r.bits(32);
    uint32_t prof[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < sub_layers; i++) {
        prof[i] = r.bit();
        level[i] = r.bit();
    }
    // With at least one sub-layer the flag pairs are padded to eight. For sub_layers = 2, two
    // pairs are read above and six are skipped here, 16 bits in all. With none there is no
    // padding.
    if (sub_layers > 0)
        for (uint32_t i = sub_layers; i < 8; i++) r.bits(2);
    for (uint32_t i = 0; i < sub_layers; i++) {
        if (prof[i]) {
            // A sub-layer's profile part is 88 bits (32 + 32 + 24) and its level 8; each is there
            // only when its flag was set.
            r.bits(32);
            r.bits(32);
            r.bits(24);
        }
        if (level[i]) r.bits(8);
    }
    r.ue();
    uint32_t chroma = r.ue();
    if (chroma == 3) r.bit();
    uint32_t w = r.ue(), h = r.ue();
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit()) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    if (r.bad || chroma > 3 || w == 0 || h == 0 || w > 65535 || h > 65535) return -1;
    // The conformance window is counted in chroma units: 2 by 2 pixels for 4:2:0, 2 by 1 for
    // 4:2:2. A coded height of 1088 with a bottom offset of 4 in 4:2:0 becomes 1088 - 2 * 4 =
    // 1080.
    uint32_t sx = (chroma == 1 || chroma == 2) ? 2 : 1, sy = chroma == 1 ? 2 : 1;
    int64_t pw = (int64_t)w - (int64_t)sx * (cl + cr), ph = (int64_t)h - (int64_t)sy * (ct + cb);
    if (pw <= 0 || ph <= 0 || pw > 65535 || ph > 65535) return -1;
    *width = (uint16_t)pw;
    *height = (uint16_t)ph;
    return 0;
}


namespace {

bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The codec of a vendor frame from the description its extension gave.
int dahua_codec(uint32_t frame_type, const ZuqEncodeInfo &e)
{
    if (frame_type == ES_ZUQ_AUDIO) return e.AudioInfo.codecType == 2 ? PSI_STREAM_AUDIO_G711U : PSI_STREAM_AUDIO_G711A;
    if (frame_type == ES_ZUQ_OTHER) return 0;
    return e.VideoInfo.codecType == 2 ? PSI_STREAM_H265 : PSI_STREAM_H264;
}

EsFrameKind kind_of(uint32_t frame_type)
{
    switch (frame_type) {
    case ES_ZUQ_AUDIO: return ES_FRAME_AUDIO;
    case ES_ZUQ_KEY: return ES_FRAME_KEY;
    case ES_ZUQ_VIDEO: return ES_FRAME_VIDEO;
    default: return ES_FRAME_OTHER;
    }
}

// The Zuq sample-rate code of a rate in Hz (2, 8000 Hz, when unknown).
uint32_t zuq_rate_code(int hz)
{
    switch (hz) {
    case 4000: return 1;
    case 11025: return 3;
    case 16000: return 4;
    case 20000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    default: return 2;
    }
}

const uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

RtpEsDemuxer::RtpEsDemuxer(int log_handle, EsFrameSink *sink, const RtpEsDemuxerOptions &options)
    : m_handle(log_handle), m_sink(sink), m_opt(options), m_ssrc((uint32_t)(uintptr_t)this)
{
    // Starting values for the description that each frame carries: video at 25/1 frames a second
    // until frame_rate() has measured a rate or the stream states one.
    m_info.infoType = ZUQ_INFO_VIDEO;
    m_info.VideoInfo.frameRateNum = 25;
    m_info.VideoInfo.frameRateDen = 1;
    m_info.AudioInfo.bitWidth = 2;
}

RtpEsDemuxer::~RtpEsDemuxer()
{
    // The queue must go before m_spare is freed. Destroying it runs release() for the packets it
    // holds, and release() may park one of them in m_spare; freeing the spare first would leak
    // that packet.
    if (m_decoder) rtp_payload_decode_destroy(m_decoder);
    if (m_ps) ps_demuxer_destroy(m_ps);
    if (m_rtcp) rtp_destroy(m_rtcp);
    // The queue hands the packets it still holds back through rtp_freepkt.
    if (m_queue) rtp_queue_destroy(m_queue);
    free(m_spare);
    m_spare = nullptr;
}

rtp_payload_delegate_t *RtpEsDemuxer::create_decoder(int payload, const std::string &name)
{
    // Units come back through rtp_decode_packet() with this as the parameter. m_path must already
    // be set when this runs, as it decides whether the fallback below applies.
    rtp_payload_t handler = {&RtpEsDemuxer::rtp_alloc, &RtpEsDemuxer::rtp_free, &RtpEsDemuxer::rtp_decode_packet};
    rtp_payload_delegate_t *d = rtp_payload_decode_create_with(m_opt.payload_table, payload,
                                                               name.empty() ? nullptr : name.c_str(), &handler, this);
    if (d == nullptr && (m_path == PATH_AUDIO || m_path == PATH_METADATA)) {
        // A sample format on a dynamic payload type, or one the table does
        // not know: one frame per packet, as the static types.
        d = rtp_payload_decode_create_with(m_opt.payload_table, RTP_PAYLOAD_PCMA, nullptr, &handler, this);
    }
    return d;
}

int RtpEsDemuxer::init(int payload, int clock, const std::string &name)
{
    // A decoder that exists marks the object as used. This also holds after an init() that failed
    // in a later step, so such an object is to be thrown away, not tried again.
    if (m_decoder != nullptr) return -1;  // once
    // Names are matched without regard to case. m_path is chosen before create_decoder(), which
    // reads it.
    m_encoding = name;
    m_payload = payload;
    if (same(name, "MP2P")) {
        m_path = PATH_PS;
    } else if (same(name, "dahua")) {
        m_path = PATH_DAHUA;
    } else if (same(name, "H264")) {
        m_path = PATH_H264;
    } else if (same(name, "H265") || same(name, "HEVC")) {
        m_path = PATH_H265;
    } else if (same(name, "PCMA")) {
        m_path = PATH_G711A;
    } else if (same(name, "PCMU")) {
        m_path = PATH_G711U;
    } else if (same(name, "MPEG4-GENERIC")) {
        m_path = PATH_AAC;
    } else if (same(name, "MP4A-LATM")) {
        m_path = PATH_LATM;
    } else if (same(name, "vnd.onvif.metadata")) {
        m_path = PATH_METADATA;
    } else if (m_opt.other_audio) {
        // Any other name is taken as audio with one frame per packet when the options allow it;
        // deliver() then gets codec 0 for it.
        m_path = PATH_AUDIO;
    } else {
        TOLM_LOG_ERROR(m_handle, "rtp demuxer: no frames are made of payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    m_decoder = create_decoder(payload, name);
    if (m_decoder == nullptr) {
        TOLM_LOG_ERROR(m_handle, "rtp_payload_decode_create error, payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    const rtp_profile_t *prof = rtp_profile_find(payload);
    // A rate from the profile table wins over the clock passed in, and 90000 is the last resort.
    // unwrap_ms() divides by this value.
    m_clock = prof ? prof->frequency : (clock > 0 ? clock : 90000);
    // The queue and the RTCP state are made together. Without them input() refuses media packets,
    // and the caller has to order the packets itself and use unpack().
    if (m_opt.own_queue) {
        rtp_event_t ev = {&RtpEsDemuxer::rtp_onrtcp};
        m_rtcp = rtp_create(&ev, this, m_ssrc, m_clock, 2097152);
        if (m_rtcp == nullptr) {
            TOLM_LOG_ERROR(m_handle, "rtp_create error, payload:%d, name:%s", payload, name.c_str());
            return -1;
        }
        m_queue = rtp_queue_create_with(&m_opt.queue, m_clock, &RtpEsDemuxer::rtp_freepkt, this);
        if (m_queue == nullptr) {
            TOLM_LOG_ERROR(m_handle, "rtp_queue_create error, payload:%d, name:%s", payload, name.c_str());
            return -1;
        }
        m_last_rtcp = rtpclock();
    }
    if (m_path == PATH_PS) {
        m_ps = ps_demuxer_create(&RtpEsDemuxer::ps_onpacket, this);
        if (m_ps == nullptr) {
            TOLM_LOG_ERROR(m_handle, "ps_demuxer_create error, payload:%d, name:%s", payload, name.c_str());
            return -1;
        }
    }
    ZuqEncodeInfo &e = m_info;
    // Video and audio paths can describe themselves from the name alone. The program-stream and
    // vendor paths fill m_info later, from the stream map and from the frame's own blocks.
    switch (m_path) {
    case PATH_H264:
    case PATH_H265:
        e.infoType = ZUQ_INFO_VIDEO;
        e.VideoInfo.codecType = m_path == PATH_H264 ? 1 : 2;
        break;
    case PATH_G711A:
    case PATH_G711U:
    case PATH_AAC:
    case PATH_LATM:
    case PATH_AUDIO:
        e.infoType = ZUQ_INFO_AUDIO;
        e.AudioInfo.codecType = m_path == PATH_G711A ? 1 : (m_path == PATH_G711U ? 2 : 4);
        e.AudioInfo.channelNum = 1;
        // Mono at the RTP clock rate is a first assumption; set_aac() and set_aac_config() replace
        // it for the AAC paths.
        e.AudioInfo.sampleRate = zuq_rate_code(m_clock);
        e.AudioInfo.bitWidth = 2;
        break;
    default: break;
    }
    return 0;
}

void RtpEsDemuxer::set_aac(int sample_rate, int channels)
{
    static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The place in kRates is the MPEG-4 sampling frequency index: 44100 gives 4. A rate not in the
    // table keeps the index of an earlier configuration, or falls back to 8, which is 16000 Hz.
    int index = m_aac_ok ? m_aac.sampling_frequency_index : 8;
    for (int i = 0; i < 13; i++) {
        if (kRates[i] == sample_rate) index = i;
    }
    m_aac = mpeg4_aac_t{};
    m_aac.profile = 2;  // AAC LC
    m_aac.sampling_frequency_index = (uint8_t)index;
    m_aac.sampling_frequency = (uint32_t)kRates[index];
    m_aac.channel_configuration = (uint8_t)(channels > 0 && channels < 8 ? channels : 0);
    m_aac.channels = m_aac.channel_configuration;
    // A channel count outside 1 to 7 cannot be written in the header. m_aac_ok is then false, and
    // on_audio() hands AAC frames on without an ADTS header.
    m_aac_ok = m_aac.channel_configuration != 0;
    if (m_path == PATH_AAC || m_path == PATH_LATM) {
        m_info.AudioInfo.sampleRate = zuq_rate_code(sample_rate);
        if (channels > 0) m_info.AudioInfo.channelNum = (uint32_t)channels;
    }
}

bool RtpEsDemuxer::set_aac_config(const uint8_t *config, size_t bytes)
{
    // Parsed into a local first, so a configuration that is refused leaves the one in use as it
    // was.
    mpeg4_aac_t aac{};
    if (config == nullptr || mpeg4_aac_audio_specific_config_load(config, bytes, &aac) != 0) return false;
    m_aac = aac;
    m_aac_ok = true;
    if (m_path == PATH_AAC || m_path == PATH_LATM) {
        m_info.AudioInfo.sampleRate = zuq_rate_code((int)aac.sampling_frequency);
        if (aac.channels > 0) m_info.AudioInfo.channelNum = aac.channels;
    }
    return true;
}

void RtpEsDemuxer::set_parameter_sets(const uint8_t *data, size_t bytes)
{
    if (data == nullptr || bytes == 0) return;
    // A set over the limit is refused whole and the earlier one stays; half a parameter set would
    // be of no use to a decoder.
    if (bytes > m_opt.parameter_set_limit) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, 1000, "parameter sets beyond %zu bytes are not kept",
                         m_opt.parameter_set_limit);
        return;
    }
    // flush_access_unit() puts these bytes in front of a key frame unchanged, so they must already
    // carry start codes, as the ones on_nal() stores do.
    m_sets.assign(data, data + bytes);
}

RtpEsDemuxer::Packet *RtpEsDemuxer::alloc_packet(const uint8_t *data, int len)
{
    // Reuses the spare buffer, so a steady stream needs few allocations. Null means either no
    // memory or a packet that does not parse as RTP.
    Packet *p = m_spare;
    if (p == nullptr || p->capacity < len) {
        // At least 1500 bytes, so that packets of varying size fit the same buffer: 1200 bytes get
        // 1500, and 1400 get 1512.
        int cap = len + 112 > 1500 ? len + 112 : 1500;
        p = (Packet *)malloc(sizeof(Packet) + (size_t)cap);
        if (p == nullptr) return nullptr;
        free(m_spare);
        p->capacity = cap;
        m_spare = p;
    }
    // Copied before parsing, because pkt will point into raw and the queue may hold the packet
    // long after the caller's buffer is gone.
    memcpy(p->raw, data, (size_t)len);
    p->len = len;
    // On a parse error the buffer is still m_spare and serves the next packet. Only after success
    // is it taken out, and the caller then owns it.
    if (rtp_packet_deserialize(&p->pkt, p->raw, len) != 0) return nullptr;
    m_spare = nullptr;
    return p;
}

void RtpEsDemuxer::release(Packet *p)
{
    if (p == nullptr) return;
    // Keep the larger buffer as the spare.
    if (m_spare == nullptr) {
        m_spare = p;
    } else if (p->capacity > m_spare->capacity) {
        free(m_spare);
        m_spare = p;
    } else {
        free(p);
    }
}

void *RtpEsDemuxer::rtp_alloc(void *param, int bytes)
{
    TOLM_LOG_ERROR(static_cast<RtpEsDemuxer *>(param)->m_handle, "rtp ps demuxer cannot be rtp_alloc, byte:%d", bytes);
    return nullptr;
}

void RtpEsDemuxer::rtp_free(void *param, void *packet)
{
    TOLM_LOG_ERROR(static_cast<RtpEsDemuxer *>(param)->m_handle, "rtp ps demuxer cannot be rtp_free, packet:%p", packet);
}

int RtpEsDemuxer::rtp_decode_packet(void *param, const void *packet, int bytes, uint32_t timestamp, int flags)
{
    // Nothing to hand on is not an error: 0 goes back to the unpacker either way.
    if (packet == nullptr || bytes < 0) return 0;
    static_cast<RtpEsDemuxer *>(param)->on_unit((const uint8_t *)packet, (size_t)bytes, timestamp, flags);
    return 0;
}

void RtpEsDemuxer::rtp_freepkt(void *param, rtp_packet_t *pkt)
{
    static_cast<RtpEsDemuxer *>(param)->release(reinterpret_cast<Packet *>(pkt));
}

void RtpEsDemuxer::rtp_onrtcp(void *param, const rtcp_msg_t *msg)
{
    auto *self = static_cast<RtpEsDemuxer *>(param);
    // Senders send RTCP all along: one line per packet only when debugging.
    TOLM_LOG_DEBUG(self->m_handle, "rtp get a rtcp event, type:%d", msg->type);
    if (msg->type == RTCP_MSG_BYE && self->m_sink) self->m_sink->on_bye();
}

// The first packet of payload type 40 may announce a vendor payload; true
// when the packet was such an announcement (it is not media).
bool RtpEsDemuxer::vendor_switch(const rtp_packet_t &pkt)
{
    const auto *pl = (const uint8_t *)pkt.payload;
    // More than four bytes are needed: four for the mark compared below, and at least one left for
    // the search that follows it.
    if (!m_opt.vendor_payloads || pkt.rtp.pt != 40 || pkt.payloadlen <= 4) return false;
    // Two digits for each of at most 32 bytes, and the closing zero.
    char hex[2 * 32 + 1] = {};
    int n = pkt.payloadlen < 32 ? pkt.payloadlen : 32;
    for (int i = 0; i < n; i++) snprintf(hex + 2 * i, 3, "%02x", pl[i]);
    TOLM_LOG_INFO(m_handle, "first msg:%s", hex);
    bool hvag = memcmp(pl, "HVAG", 4) == 0;
    bool dahua = hvag && memmem(pl + 4, (size_t)pkt.payloadlen - 4, "dahua", 5) != nullptr;
    if (dahua) {
        // The new decoder is made before the old one is destroyed, so a failure leaves the demuxer
        // with a working one. Payload type 96 is used rather than the 40 of the announcement.
        rtp_payload_delegate_t *d = create_decoder(96, "dahua");
        if (d == nullptr) {
            TOLM_LOG_ERROR(m_handle, "rtp_payload_decode_create error, payload:%d, name:%s", 96, "dahua");
            return true;
        }
        rtp_payload_decode_destroy(m_decoder);
        m_decoder = d;
        m_encoding = "dahua";
        m_path = PATH_DAHUA;
        TOLM_LOG_WARN(m_handle, "now we start parse dahua rtp frame");
        return true;
    }
    if (hvag || memcmp(pl, "IMKH", 4) == 0) {
        TOLM_LOG_WARN(m_handle, hvag ? "now we start parse other rtp frame" : "now we start parse imkh rtp frame");
        return true;
    }
    return false;
}

int RtpEsDemuxer::input(const uint8_t *data, int len)
{
    if (data == nullptr || len < 12) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, 1000, "rtp_demuxer_input parameter invalid, len:%d", len);
        return -1;
    }
    // RTCP shares the port and is told apart by its second byte. In an RTP packet that byte is the
    // marker bit plus the payload type, so this range also covers marked packets of types 64 to
    // 82; media must not use those types here. The RTCP type is returned as a positive value.
    if (data[1] >= 192 && data[1] <= 210) {
        if (m_rtcp) rtp_onreceived_rtcp(m_rtcp, data, len);
        return data[1];
    }
    if (m_queue == nullptr || m_decoder == nullptr) return -1;
    Packet *p = alloc_packet(data, len);
    if (p == nullptr) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, 1000, "rtp_demuxer_alloc error.");
        return -1;
    }
    // True when the packet only announced a vendor format. It is used up here and never reaches
    // the queue.
    if (look_at(p->pkt)) {
        release(p);
        return 0;
    }
    // Reported in order of arrival, before the queue sorts the packets, so the sink can see the
    // gaps and swaps of the network itself.
    if (m_sink) m_sink->on_rtp_sequence((uint16_t)p->pkt.rtp.seq);

    int r = rtp_queue_write(m_queue, &p->pkt);
    // The queue owns the packet only when the result is positive. For 0 and below it was not taken
    // and has to be released here.
    if (r < 0) {
        release(p);
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "rtp_queue_write error.");
        return r;
    }
    if (r == 0) {
        release(p);
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, 1000, "rtp_queue_write discard.");
    }
    int last = r;
    // One new packet can fill a gap and free several waiting ones, so the queue is read until it
    // has no more to give. When decoding fails the loop stops, and the packets still queued wait
    // for the next call.
    for (rtp_packet_t *q; (q = rtp_queue_read(m_queue)) != nullptr;) {
        Packet *qp = reinterpret_cast<Packet *>(q);
        rtp_onreceived(m_rtcp, qp->raw, qp->len);
        last = decode(*q, qp->raw, qp->len);
        // Only after decode(), whose unpacker reads raw and whose parsers look at the packet
        // through m_current.
        release(qp);
        if (last < 0) return last;
    }
    return last;
}

int RtpEsDemuxer::unpack(const uint8_t *data, int len)
{
    // For packets the caller has already put in order: no queue and no RTCP statistics are
    // involved, and the data is only read during the call.
    if (data == nullptr || len < 12 || m_decoder == nullptr) return -1;
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, len) != 0) return -1;
    return unpack(pkt, data, len);
}

int RtpEsDemuxer::unpack(const rtp_packet_t &pkt, const uint8_t *data, int len)
{
    if (data == nullptr || len < 12 || m_decoder == nullptr) return -1;
    if (look_at(pkt)) return 0;
    if (m_sink) m_sink->on_rtp_sequence((uint16_t)pkt.rtp.seq);
    return decode(pkt, data, len);
}

bool RtpEsDemuxer::look_at(const rtp_packet_t &pkt)
{
    const auto *pl = (const uint8_t *)pkt.payload;
    // Remembers the payload type of the first packet whose payload starts with 00 00 01 C0 or 00
    // 00 01 BA. The test of m_rtp_pt keeps this to one time.
    if (m_rtp_pt < 0 && pkt.payloadlen >= 4 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 &&
        (pl[3] == 0xC0 || pl[3] == 0xBA)) {
        m_rtp_pt = (int)pkt.rtp.pt;
        if (m_rtp_pt < 96) m_audio_len = pkt.payloadlen;
        TOLM_LOG_INFO(m_handle,
                      "rtp_demuxer_input,first audio rtp, m_rtp_pt:%d, pkt->payloadlen:%d, mark:%u, seq:%u, ssrc:%u, "
                      "timestamp:%u, ",
                      m_rtp_pt, pkt.payloadlen, pkt.rtp.m, pkt.rtp.seq, pkt.rtp.ssrc, pkt.rtp.timestamp);
    }
    if (m_first_packet) {
        // Cleared before the check for an announcement, so only the very first packet can switch
        // the demuxer to a vendor format.
        m_first_packet = false;
        TOLM_LOG_INFO(m_handle,
                      "rtp_demuxer_input,first rtp, m_rtp_pt:%d, m_audio_rtp_len:%d, mark:%u, seq:%u, ssrc:%u, "
                      "timestamp:%u, ",
                      m_rtp_pt, m_audio_len, pkt.rtp.m, pkt.rtp.seq, pkt.rtp.ssrc, pkt.rtp.timestamp);
        if (vendor_switch(pkt)) return true;
    }
    if ((int)pkt.rtp.pt != m_payload && m_path != PATH_PS && m_path != PATH_DAHUA && !m_pt_change_logged) {
        // The unpacker stays: the encoding is the session's, and a new one
        // would drop the unit being assembled.
        m_pt_change_logged = true;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS,
                         "payload type %u in a stream announced as %d (%s): kept as %s", pkt.rtp.pt, m_payload,
                         m_encoding.c_str(), m_encoding.c_str());
    }
    return false;
}

int RtpEsDemuxer::decode(const rtp_packet_t &pkt, const uint8_t *raw, int len)
{
    const bool video = m_path == PATH_H264 || m_path == PATH_H265;
    // The unpacker calls on_unit() from inside the next call. m_current lets the parsers see the
    // marker bit and header extension of the packet, which the callback does not pass on.
    m_current = &pkt;
    int r = rtp_payload_decode_input(m_decoder, raw, len);
    if (r < 0 && video && pkt.payloadlen > 0 && !m_start_discard_noted) {
        // A fragment whose unit's start fragment was lost is dropped.
        const uint8_t head = *(const uint8_t *)pkt.payload;
        const int type = m_path == PATH_H264 ? (head & 0x1F) : ((head >> 1) & 0x3F);
        // The fragment types: 28 and 29 in H.264, 49 in H.265. The flag limits the event to one
        // for the life of the object.
        if ((m_path == PATH_H264 && (type == 28 || type == 29)) || (m_path == PATH_H265 && type == 49)) {
            m_start_discard_noted = true;
            if (m_sink) m_sink->on_event(ES_NOTE_START_DISCARDED, 0);
        }
    }
    // After the unpacker has run, since a single packet may carry several NAL units and all of
    // them belong to the picture the marker ends.
    if (video && pkt.rtp.m && m_marker_ends_picture) flush_access_unit();
    // The packet goes back to the spare or to the caller after this, so the pointer must not stay
    // behind.
    m_current = nullptr;
    // A unit was lost or refused. Later pictures may refer to it, so output waits for the next key
    // frame, a picture still being gathered counts as damaged, and the frame-rate window starts
    // again so that the gap does not lower the result.
    if (r <= 0 && m_opt.hold_until_key) {
        // The loss fell while a key frame was on its way through the program stream; on_ps_frame()
        // uses this to hold back the pictures that follow it.
        if (m_key_in_ps) m_key_in_ps_lost = true;
        m_need_key = true;
        m_au_damaged = m_au_open;
        m_fr_count = 0;
        m_fr_start = 0;
        if (r == 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS,
                             "rtp_payload_decode_input data is discard. ignore seq:%u,m_i_frame_in_ps:%d, "
                             "m_in_frame_in_ps_lost:%d",
                             pkt.rtp.seq, m_key_in_ps, m_key_in_ps_lost);
        }
    }
    if (r < 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                         "rtp_payload_decode_input data error. ret:%d", r);
    }
    return r;
}

void RtpEsDemuxer::on_unit(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags)
{
    switch (m_path) {
    case PATH_PS:
    case PATH_DAHUA:
        // A loss is only logged at this point and the unit goes on to its parser. Just the 0x200
        // flag below drops it.
        if (flags & (0x100 | RTP_PAYLOAD_FLAG_PACKET_LOST))
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS,
                             "some packets lost before the packet, skip this packet");
        if (flags & 0x200) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                             "the packet data is corrupt, skip this packet");
            return;
        }
        if (m_path == PATH_DAHUA) {
            parse_dahua_frame(data, bytes);
        } else {
            parse_ps(data, bytes);
        }
        return;
    case PATH_H264:
    case PATH_H265: on_nal(data, bytes, timestamp, flags); return;
    case PATH_METADATA: on_metadata(data, bytes, timestamp, flags); return;
    default: on_audio(data, bytes, timestamp, flags); return;
    }
}

uint64_t RtpEsDemuxer::unwrap_ms(uint32_t timestamp)
{
    // The 32-bit RTP time extended to 64 bits from the newest seen: a unit
    // at most half the range behind or ahead of it.
    if (!m_ts_seen) {
        m_ts_seen = true;
        m_ts_high = timestamp;
    }
    // The unsigned difference read as signed gives the short way round the wrap: from 0xFFFFFF00
    // to 0x00000100 is +512, not a jump back of nearly 2^32.
    int32_t d = (int32_t)(timestamp - (uint32_t)m_ts_high);
    // A unit older than the start of the count would go below zero and is held at 0: with 100 as
    // the newest, a time stamp of 0xFFFFFFF0 is 116 behind.
    uint64_t ext = d < 0 && (uint64_t)(-(int64_t)d) > m_ts_high ? 0 : m_ts_high + (int64_t)d;
    // Only forward steps move the reference, so a late unit gets its own earlier time without
    // pulling the clock back.
    if (d > 0) m_ts_high = ext;
    return ext * 1000 / (uint64_t)m_clock;
}

void RtpEsDemuxer::on_nal(const uint8_t *nal, size_t bytes, uint32_t timestamp, int flags)
{
    // Gathers NAL units into one access unit in m_au. A picture ends at the marker bit, handled in
    // decode(), or at a new time stamp, handled below, whichever comes first.
    if (bytes == 0) return;
    const bool hold = m_opt.hold_until_key;
    if (flags & RTP_PAYLOAD_FLAG_PACKET_LOST) {
        // Packets are missing since the last unit: the picture being
        // gathered is damaged, and so may be the one this unit begins.
        m_lost = true;
        if (hold) {
            m_need_key = true;
            if (m_au_open) m_au_damaged = true;
        }
    }
    // Has to follow the loss check above, so that the loss still marks the old picture before it
    // is closed.
    if (m_au_open && timestamp != m_au_ts) flush_access_unit();
    const bool hevc = m_path == PATH_H265;
    const int t = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    const bool sets = hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
    const bool key = hevc ? (t >= 16 && t <= 21) : t == 5;
    const bool sps = hevc ? t == 33 : t == 7;
    // The stream should begin with its parameter sets (SPS, or VPS for
    // H.265); the first unit before them is noted once.
    if (!m_sets_seen) {
        if (t == (hevc ? 32 : 7)) {
            m_sets_seen = true;
        } else {
            m_sets_seen = true;
            if (m_sink) m_sink->on_event(ES_NOTE_FIRST_NOT_KEY, t);
        }
    }
    const bool slice = hevc ? t <= 31 : (t >= 1 && t <= 5);
    // After this switch a picture goes out only when the first unit of the next one arrives, so
    // each frame comes one picture later than with trusted markers.
    if (!m_au_open && slice && m_flushed_any && timestamp == m_flushed_ts && m_marker_ends_picture) {
        // A slice of a picture already ended: this server marks every
        // slice, so the picture before went out cut.
        m_marker_ends_picture = false;
        m_lost = true;
        TOLM_LOG_WARN(m_handle, "the server marks every slice; pictures end at a new time stamp");
    }
    if (!m_au_open) {
        m_au_open = true;
        m_au_damaged = hold && (flags & RTP_PAYLOAD_FLAG_PACKET_LOST) != 0;
        m_au_key = false;
        m_au_has_sets = false;
        m_au_has_sps = false;
        m_au_overflow = false;
        m_au_ts = timestamp;
        m_au.clear();
    }
    if (sets && m_opt.stream_parameter_sets) {
        // The parameter sets of the stream, kept for key frames that come
        // without them; a new VPS (H.265) or SPS (H.264) starts the set over.
        const bool first = hevc ? t == 32 : t == 7;
        // m_au_has_sets still tells about the units before this one; it is updated only after this
        // block. So the first set of an access unit starts the store over, and the ones after it
        // are added.
        if (first || !m_au_has_sets) m_sets.clear();
        if (m_sets.size() + 4 + bytes <= m_opt.parameter_set_limit) {
            m_sets.insert(m_sets.end(), kStartCode, kStartCode + 4);
            m_sets.insert(m_sets.end(), nal, nal + bytes);
        } else {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, 1000, "parameter sets beyond %zu bytes are not kept",
                             m_opt.parameter_set_limit);
        }
    }
    if (sets) m_au_has_sets = true;
    if (sps) m_au_has_sps = true;
    if (key) m_au_key = true;
    // Once one unit did not fit, the rest of the picture is skipped too, even units that would
    // fit: flush_access_unit() drops the picture whole instead of handing on one with a hole.
    if (m_au_overflow || m_au.size() + 4 + bytes > m_opt.access_unit_limit) {
        if (!m_au_overflow) TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, 1000, "esstore too much, discard this frame.");
        m_au_overflow = true;
        if (hold) {
            m_au_damaged = true;
            m_need_key = true;
        }
        return;
    }
    m_au.insert(m_au.end(), kStartCode, kStartCode + 4);
    m_au.insert(m_au.end(), nal, nal + bytes);
    // The sender's clock, from the packet that carries this unit.
    if (m_current != nullptr && m_current->extension && m_current->extprofile == 0x4857 && m_current->extlen == 20 &&
        m_current->extension != nullptr) {
        const auto *x = (const uint8_t *)m_current->extension;
        // The last four of the 20 extension bytes, high byte first. When several packets of a
        // picture carry them the last one wins, and flush_access_unit() resets the value for the
        // next picture.
        m_au_ext = (uint64_t)x[16] << 24 | (uint64_t)x[17] << 16 | (uint64_t)x[18] << 8 | x[19];
    }
}

void RtpEsDemuxer::flush_access_unit()
{
    if (!m_au_open) return;
    m_au_open = false;
    m_flushed_any = true;
    // Kept for on_nal(): a slice that comes later with this same time stamp shows that the marker
    // did not end the picture.
    m_flushed_ts = m_au_ts;
    // Taken and cleared before the early returns, so a dropped picture does not leave its clock to
    // the next one.
    const uint64_t ext = m_au_ext;
    m_au_ext = 0;
    if (m_au_overflow) {
        // Too large to hand on whole: dropped, and said with the next frame.
        m_lost = true;
        m_au.clear();
        if (m_opt.hold_until_key) m_need_key = true;
        return;
    }
    // m_au_damaged is set only under hold_until_key. Without that option a picture with missing
    // parts still goes out, with the lost flag to say so.
    if (m_au_damaged || m_au.empty()) {
        if (m_opt.hold_until_key) m_need_key = true;
        return;
    }
    const bool hevc = m_path == PATH_H265;
    ZuqEncodeInfo &e = m_info;
    e.infoType |= ZUQ_INFO_VIDEO;
    e.VideoInfo.codecType = hevc ? 2 : 1;
    // Worked out before the test that may hold the frame back, so the extended time keeps up with
    // the stream while waiting for a key frame.
    m_frame_ts = unwrap_ms(m_au_ts);
    if (m_au_key) {
        // The stored parameter sets go in front of a key frame that comes
        // without an SPS, so that the frame decodes on its own.
        if (!m_au_has_sps && !m_sets.empty() && m_au.size() + m_sets.size() <= m_opt.access_unit_limit)
            m_au.insert(m_au.begin(), m_sets.begin(), m_sets.end());
        uint16_t w = 0, h = 0;
        int r = hevc ? h265_sps_size(m_au.data(), m_au.size(), &w, &h) : h264_sps_size(m_au.data(), m_au.size(), &w, &h);
        // An unreadable or implausible SPS leaves the last known size in place.
        if (r == 0 && w <= 19200 && h <= 10800) {
            e.VideoInfo.width = w;
            e.VideoInfo.height = h;
        }
        m_need_key = false;
        m_frame_type = ES_ZUQ_KEY;
    } else {
        m_frame_type = ES_ZUQ_VIDEO;
        // The frame is whole, but the key frame it builds on never went out.
        if (m_need_key && m_opt.hold_until_key) return;
    }
    // Before deliver(), so that the frame carries the newest rate in m_info.
    frame_rate(m_frame_ts);
    deliver(m_au.data(), m_au.size(), hevc ? PSI_STREAM_H265 : PSI_STREAM_H264, ext, m_au_ts);
}

void RtpEsDemuxer::on_audio(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags)
{
    if (bytes == 0) return;
    if (flags & RTP_PAYLOAD_FLAG_PACKET_LOST) m_lost = true;
    m_frame_ts = unwrap_ms(timestamp);
    m_frame_type = ES_ZUQ_AUDIO;
    if (m_audio_len < 0) m_audio_len = (int)bytes;
    switch (m_path) {
    case PATH_G711A: deliver(data, bytes, PSI_STREAM_AUDIO_G711A, 0, timestamp); return;
    case PATH_G711U: deliver(data, bytes, PSI_STREAM_AUDIO_G711U, 0, timestamp); return;
    case PATH_AAC:
        // Goes out as it is when it already starts with the ADTS sync word, when no usable
        // configuration is known, or when it is too long: the ADTS length field has 13 bits and
        // counts the 7 header bytes, so 8184 bytes of payload is the most.
        if ((bytes >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) || !m_aac_ok || bytes + 7 > 0x1FFF) {
            deliver(data, bytes, PSI_STREAM_AAC, 0, timestamp);
            return;
        }
        // ADTS: MPEG-4, no CRC, the object type, rate and channels of the
        // configuration, one raw data block.
        m_adts.resize(bytes + 7);
        if (mpeg4_aac_adts_save(&m_aac, bytes, m_adts.data(), 7) != 7) {
            deliver(data, bytes, PSI_STREAM_AAC, 0, timestamp);
            return;
        }
        memcpy(m_adts.data() + 7, data, bytes);
        deliver(m_adts.data(), m_adts.size(), PSI_STREAM_AAC, 0, timestamp);
        return;
    case PATH_LATM: deliver(data, bytes, PSI_STREAM_AAC, 0, timestamp); return;
    default: deliver(data, bytes, 0, 0, timestamp); return;
    }
}

void RtpEsDemuxer::on_metadata(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags)
{
    // A document is the payloads of one time stamp up to the marked packet;
    // one whose end never came (its last packet lost) is dropped and the
    // loss said with the next document.
    if ((flags & RTP_PAYLOAD_FLAG_PACKET_LOST) && m_au_open) {
        m_au_open = false;
        m_lost = true;
    }
    if (m_au_open && timestamp != m_au_ts) {
        m_au_open = false;
        m_lost = true;
    }
    // m_au and its open flag are shared with the video path; an object has a single path, so the
    // two uses do not meet.
    if (!m_au_open) m_au.clear();
    // Also counts when no document was open. The start of this one may be missing, and the lost
    // flag on delivery is how the sink learns of it.
    if (flags & RTP_PAYLOAD_FLAG_PACKET_LOST) m_lost = true;
    m_au_open = true;
    m_au_ts = timestamp;
    if (m_au.size() + bytes > m_opt.access_unit_limit) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS,
                         "a metadata document over %zu bytes; dropped", m_opt.access_unit_limit);
        m_au.clear();
        m_au_open = false;
        m_lost = true;
        return;
    }
    m_au.insert(m_au.end(), data, data + bytes);
    // Without a current packet there is no marker to look at, and the document stays open.
    if (m_current == nullptr || !m_current->rtp.m) return;
    m_au_open = false;
    m_frame_ts = unwrap_ms(timestamp);
    m_frame_type = ES_ZUQ_OTHER;
    deliver(m_au.data(), m_au.size(), 0, 0, timestamp);
    m_au.clear();
}

void RtpEsDemuxer::parse_dahua_frame(const uint8_t *d, size_t len)
{
    // The frame is 24 fixed bytes, an extension of d[22] bytes, the payload and an 8-byte tail.
    // All lengths are checked before anything is read through them, and a frame that does not add
    // up is dropped; most of these failures also make video wait for the next key frame.
    if (len < 4 || memcmp(d, "DHAV", 4) != 0) {
        m_need_key = true;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "parse_dahua_frame has invalid start code");
        return;
    }
    if (len <= 23) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "parse_dahua_frame has invalid len:%d",
                         (int)len);
        return;
    }
    // Little-endian, and counts the whole frame with head and tail. A difference from len means
    // that the unpacker joined too much or too little.
    uint32_t flen = (uint32_t)d[12] | ((uint32_t)d[13] << 8) | ((uint32_t)d[14] << 16) | ((uint32_t)d[15] << 24);
    if (flen != len) {
        m_need_key = true;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                         "parse_dahua_frame has invalid frame len:%d, frame len:%d, maybe something lost in frame",
                         (int)len, (int)flen);
        return;
    }
    if (memcmp(d + len - 8, "dhav", 4) != 0) {
        m_need_key = true;
        TOLM_LOG_LIMITED(
            TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
            "parse_dahua_frame has invalid frame tail, len:%d, frame len:%d, maybe something lost in frame", (int)len,
            (int)flen);
        return;
    }
    size_t ext = d[22];
    // The extension must leave room for the tail: a longer one is a lie.
    if (24 + ext > len - 8) {
        m_need_key = true;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                         "parse_dahua_frame has invalid extension len:%d, frame len:%d", (int)ext, (int)len);
        return;
    }
    const uint8_t *payload = d + 24 + ext;
    // 24 bytes of head and 8 of tail make the 32. With len = 1032 and ext = 16 the payload starts
    // at 40, has 984 bytes and ends at 1024, just before the tail.
    size_t plen = len - 32 - ext;
    bool audio = false;
    switch (d[4]) {
    case 0xF0: m_frame_type = 249; audio = true; break;
    case 0xFC: m_frame_type = 251; break;
    case 0xFD:
        // A key frame: video may flow again, and no key frame is on its way any more.
        m_frame_type = 250;
        m_need_key = false;
        m_key_in_ps = false;
        break;
    case 0xFE: m_frame_type = 252; break;
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, TOLM_FRAME_LOG_MS, "igonre this frame type:%02x", d[4]);
        return;
    }
    // A packed date, from the low bits up: 6 for seconds, 6 minutes, 5 hours, 5 day, 4 month, 6
    // year. The month is stored from 1 and tm_mon counts from 0. The year is stored from 2000 and
    // tm_year counts from 1900, so a year field of 5 gives 105.
    uint32_t dt = (uint32_t)d[16] | ((uint32_t)d[17] << 8) | ((uint32_t)d[18] << 16) | ((uint32_t)d[19] << 24);
    struct tm tmv = {};
    tmv.tm_sec = (int)(dt & 0x3F);
    tmv.tm_min = (int)((dt >> 6) & 0x3F);
    tmv.tm_hour = (int)((dt >> 12) & 0x1F);
    tmv.tm_mday = (int)((dt >> 17) & 0x1F);
    tmv.tm_mon = (int)((dt >> 22) & 0x0F) - 1;
    tmv.tm_year = (int)((dt >> 26) & 0x3F) + 100;
    tmv.tm_isdst = 0;
    // The camera stamps its local time.
    time_t secs = mktime(&tmv);
    uint64_t wall = secs < 0 ? 0 : (uint64_t)secs * 1000;
    uint16_t counter = (uint16_t)(d[20] | (d[21] << 8));
    // Audio and video each keep their own last time and counter, since the two kinds of frame are
    // interleaved and a shared one would mix their steps. These are references: the writes below
    // go to the members.
    uint64_t &last_ts = audio ? m_dahua_audio_ts : m_dahua_video_ts;
    uint16_t &last_cnt = audio ? m_dahua_audio_cnt : m_dahua_video_cnt;
    bool &seen = audio ? m_dahua_audio_seen : m_dahua_video_seen;
    if (!seen) {
        seen = true;
        last_ts = wall;
        last_cnt = counter;
    }
    // The date has whole seconds only; the 16-bit counter adds the milliseconds. The cast handles
    // its wrap: from 65500 to 24 is a step of 60. The result is used while it stays within 3000 ms
    // of the date, and otherwise the time starts again from the date.
    uint64_t cand = last_ts + (uint64_t)((uint16_t)(counter - last_cnt) % 1000);
    uint64_t ts = (cand + 3000 >= wall && cand <= wall + 3000) ? cand : wall;
    // Stored before the extension is read, so a frame dropped there still moves the clock on.
    last_ts = ts;
    last_cnt = counter;
    m_frame_ts = ts;

    ZuqEncodeInfo &e = m_info;
    // The extension is a row of blocks whose first byte gives the type, and the type gives the
    // length. That is why an unknown type ends the parsing: there is no way to find the next
    // block.
    for (size_t i = 24; i < 24 + ext;) {
        const uint8_t *b = d + i;
        size_t left = 24 + ext - i;
        size_t need;
        switch (b[0]) {
        case 0x80: case 0x81: case 0x83: case 0x96: need = 4; break;
        case 0x82: case 0x88: need = 8; break;
        default: return;  // an unknown block: the frame is dropped
        }
        // A block cut off by the end of the extension would be read into the payload, so the frame
        // is dropped.
        if (left < need) return;
        switch (b[0]) {
        case 0x80:
            // Sizes in units of 8 pixels: 240 and 135 stand for 1920 by 1080. Sizes that do not
            // fit this use block 0x82, which has them in full as little-endian 16-bit values.
            e.VideoInfo.width = (uint16_t)(b[2] * 8);
            e.VideoInfo.height = (uint16_t)(b[3] * 8);
            e.infoType |= ZUQ_INFO_VIDEO;
            break;
        case 0x81:
            e.VideoInfo.codecType = b[2] == 11 ? 3 : (b[2] == 12 ? 2 : 1);
            // Kept as hundredths, the same form frame_rate() writes: 25 becomes 2500/100.
            e.VideoInfo.frameRateNum = (uint32_t)b[3] * 100;
            e.VideoInfo.frameRateDen = 100;
            e.infoType |= ZUQ_INFO_VIDEO;
            break;
        case 0x82:
            e.VideoInfo.width = (uint16_t)(b[4] | (b[5] << 8));
            e.VideoInfo.height = (uint16_t)(b[6] | (b[7] << 8));
            break;
        case 0x83: {
            static const uint32_t kRate[10] = {2, 1, 2, 3, 4, 5, 6, 8, 9, 10};
            e.AudioInfo.channelNum = b[1];
            e.AudioInfo.codecType = b[2] == 10 ? 2 : 1;
            // Translates the block's rate index to the Zuq code; an index outside the table gives
            // 2, the code for 8000 Hz.
            e.AudioInfo.sampleRate = b[3] <= 9 ? kRate[b[3]] : 2;
            e.AudioInfo.bitWidth = 2;
            e.infoType |= ZUQ_INFO_AUDIO;
            break;
        }
        default: break;
        }
        i += need;
    }
    bool video = m_frame_type != 249;
    if (m_need_key) {
        // Audio does not depend on earlier frames, so it passes while video waits for a key frame.
        if (video) return;
    } else if (video && m_key_in_ps_lost) {
        m_key_in_ps_lost = false;
        m_need_key = true;
    }
    deliver(payload, plen, dahua_codec(m_frame_type, m_info), wall);
}

int RtpEsDemuxer::input_ps(const uint8_t *data, size_t len)
{
    // Entry for program-stream bytes that did not come over RTP. It works only after init() with
    // the program-stream path, and shares m_store with input(), so the two must not be mixed on
    // one object.
    if (m_path != PATH_PS || m_ps == nullptr || data == nullptr || len == 0) return -1;
    parse_ps(data, len);
    return 0;
}

void RtpEsDemuxer::parse_ps(const uint8_t *data, size_t bytes)
{
    // With nothing left over, the caller's bytes are parsed in place and only an unfinished tail
    // is copied. Otherwise the new bytes join the tail, and the whole is parsed again from its
    // start.
    if (m_store.empty()) {
        // Must come before the demuxer runs: the frames it emits reach on_ps_frame(), which clears
        // m_key_in_ps when the key frame is complete.
        if (bytes > 255 && ps_has_key_nal(data, bytes)) m_key_in_ps = true;
        int n = ps_demuxer_input(m_ps, data, bytes);
        if (n < 0) return;
        if ((size_t)n < bytes) {
            if (bytes - (size_t)n > m_opt.ps_store_limit) return;
            m_store.assign(data + n, data + bytes);
        }
        return;
    }
    // The store never exceeds the limit, so the subtraction cannot wrap; adding bytes to the size
    // instead might. The tail and the new bytes are both dropped, as neither is of use without the
    // other.
    if (bytes > m_opt.ps_store_limit - m_store.size()) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                         "rtp_decode_packet ps store too much, discard this packet.");
        m_store.clear();
        return;
    }
    m_store.insert(m_store.end(), data, data + bytes);
    if (m_store.size() > 255 && ps_has_key_nal(m_store.data(), m_store.size())) m_key_in_ps = true;
    // Frames reach the sink inside this call while the demuxer reads m_store, so a sink must not
    // feed the same object from on_es_frame().
    int n = ps_demuxer_input(m_ps, m_store.data(), m_store.size());
    if (n < 0) return;
    if ((size_t)n < m_store.size()) {
        // n is the number of bytes used up; the rest is the start of something not yet complete.
        m_store.erase(m_store.begin(), m_store.begin() + n);
    } else {
        m_store.clear();
    }
}

int RtpEsDemuxer::ps_onpacket(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                                      const void *data, size_t bytes)
{
    static_cast<RtpEsDemuxer *>(param)->on_ps_frame(codecid, pts, (const uint8_t *)data, bytes);
    return 0;
}

void RtpEsDemuxer::init_ps_info()
{
    int ids[16];
    int n = ps_demuxer_get_stream_info(m_ps, ids, 16);
    TOLM_LOG_INFO(m_handle, "ps_demuxer_get_stream_info, codecid:%d, m_need_key:%d,bytes:%d,ret:%d",
                  n > 0 ? ids[0] : 0, m_need_key, 0, n);
    // No stream map has been seen yet. m_ps_info_init stays false, so on_ps_frame() calls this
    // again for the next frame it lets through.
    if (n <= 0) {
        TOLM_LOG_WARN(m_handle, "ps stream has no psm, encoder_info init maybe failed.");
        return;
    }
    ZuqEncodeInfo &e = m_info;
    for (int i = 0; i < n; i++) {
        switch (ids[i]) {
        case PSI_STREAM_H264: e.infoType |= ZUQ_INFO_VIDEO; e.VideoInfo.codecType = 1; break;
        case PSI_STREAM_H265: e.infoType |= ZUQ_INFO_VIDEO; e.VideoInfo.codecType = 2; break;
        case PSI_STREAM_AAC:
        case PSI_STREAM_AUDIO_G711A:
        case PSI_STREAM_AUDIO_G711U:
            e.infoType |= ZUQ_INFO_AUDIO;
            e.AudioInfo.codecType = ids[i] == PSI_STREAM_AAC ? 4 : (ids[i] == PSI_STREAM_AUDIO_G711A ? 1 : 2);
            e.AudioInfo.channelNum = 1;
            // 2 is the code for 8000 Hz. For AAC it is only a start, as on_ps_frame() corrects it
            // from the ADTS header.
            e.AudioInfo.sampleRate = 2;
            e.AudioInfo.bitWidth = 2;
            break;
        default: break;
        }
        TOLM_LOG_INFO(m_handle, "psm info, cocdecids:0x%x", ids[i]);
    }
    m_ps_info_init = true;
    TOLM_LOG_INFO(m_handle, "ps stream has psm, encoder_info init success.");
}

void RtpEsDemuxer::on_ps_frame(int codecid, int64_t pts, const uint8_t *data, size_t bytes)
{
    if (data == nullptr || bytes == 0 || bytes > 0x7FFFFFFF) return;
    const bool talk = m_opt.talk;
    // Until the stream map is known, all frames are held back, audio included, unless a key frame
    // has come or talk is set.
    if (!m_ps_info_init) {
        if (m_need_key && ((codecid == PSI_STREAM_H264 && is_h264_i_frame(data, bytes)) ||
                               (codecid == PSI_STREAM_H265 && is_h265_i_frame(data, bytes) != 0)))
            m_need_key = false;
        TOLM_LOG_INFO(m_handle, "ps_onpacket, codecid:%d, m_need_key:%d,bytes:%d", codecid,
                      m_need_key, (int)bytes);
        if (m_need_key && !talk) return;
        init_ps_info();
    }
    // Program-stream time runs at 90 kHz, so 90000 becomes 1000 ms. A negative time is taken as 0.
    m_frame_ts = (uint64_t)(pts < 0 ? 0 : pts) / 90;
    m_frame_type = 0;
    ZuqEncodeInfo &e = m_info;
    switch (codecid) {
    case PSI_STREAM_AAC: {
        m_frame_type = 249;
        e.infoType |= ZUQ_INFO_AUDIO;
        e.AudioInfo.codecType = 4;
        e.AudioInfo.sampleRate = 2;
        e.AudioInfo.channelNum = 1;
        mpeg4_adts_header_t adts;
        // When the header cannot be read, the 8000 Hz mono set above stays.
        if (mpeg4_aac_adts_header_load(data, bytes, &adts) > 0) {
            int idx = adts.sampling_frequency_index;
            // Indexes above 12 name no fixed rate, so they are kept away from the table lookup.
            if (idx <= 12) {
                switch (mpeg4_aac_audio_frequency_to(idx)) {
                case 4000: e.AudioInfo.sampleRate = 1; break;
                case 11025: e.AudioInfo.sampleRate = 3; break;
                case 16000: e.AudioInfo.sampleRate = 4; break;
                case 20000: e.AudioInfo.sampleRate = 5; break;
                case 22050: e.AudioInfo.sampleRate = 6; break;
                case 24000: e.AudioInfo.sampleRate = 7; break;
                case 32000: e.AudioInfo.sampleRate = 8; break;
                case 44100: e.AudioInfo.sampleRate = 9; break;
                case 48000: e.AudioInfo.sampleRate = 10; break;
                default: e.AudioInfo.sampleRate = 2; break;
                }
                e.AudioInfo.channelNum = adts.channel_configuration;
            } else {
                TOLM_LOG_INFO(m_handle, "indexSampleRate:%d", idx);
            }
        }
        e.AudioInfo.bitWidth = 2;
        break;
    }
    case PSI_STREAM_H264:
        e.infoType |= ZUQ_INFO_VIDEO;
        e.VideoInfo.codecType = 1;
        if (is_h264_i_frame(data, bytes)) {
            m_need_key = false;
            m_key_in_ps = false;
            uint16_t w = 0, h = 0;
            if (h264_sps_size(data, bytes, &w, &h) != 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                 "parse_h264_sps error, cannot find sps.");
            } else if (w <= 19200 && h <= 10800) {
                e.VideoInfo.width = w;
                e.VideoInfo.height = h;
            } else {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                 "h264_parse_sps error, invalid sps.");
            }
            m_frame_type = 250;
        } else {
            m_frame_type = 251;
        }
        frame_rate(m_frame_ts);
        break;
    case PSI_STREAM_H265: {
        e.infoType |= ZUQ_INFO_VIDEO;
        e.VideoInfo.codecType = 2;
        int r = is_h265_i_frame(data, bytes);
        if (r == 1 || r == 2) {
            m_need_key = false;
            m_key_in_ps = false;
            uint16_t w = 0, h = 0;
            // For 1 the frame opens with a slice and no SPS is looked for; the size from an
            // earlier key frame stays.
            if (r == 2) {
                if (h265_sps_size(data, bytes, &w, &h) == 0 && w <= 19200 && h <= 10800) {
                    e.VideoInfo.width = w;
                    e.VideoInfo.height = h;
                } else {
                    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS,
                                     "h265_parse_sps error, invalid sps.");
                }
            }
            m_frame_type = 250;
        } else {
            m_frame_type = 251;
        }
        frame_rate(m_frame_ts);
        break;
    }
    case PSI_STREAM_AUDIO_G711A:
    case PSI_STREAM_AUDIO_G711U:
        m_frame_type = 249;
        e.infoType |= ZUQ_INFO_AUDIO;
        e.AudioInfo.codecType = codecid == PSI_STREAM_AUDIO_G711A ? 1 : 2;
        e.AudioInfo.channelNum = 1;
        e.AudioInfo.sampleRate = 2;
        e.AudioInfo.bitWidth = 2;
        break;
    default: return;
    }
    if (m_audio_len < 0 && m_frame_type == 249) {
        m_audio_len = (int)bytes;
        TOLM_LOG_INFO(m_handle,
                      "ps_onpacket,first audio FRAME_TYPE_A, m_rtp_pt:%d, m_audio_len:%d,timestamp:%u, "
                      "codecType:%d",
                      m_rtp_pt, m_audio_len, (unsigned)m_frame_ts, (int)e.AudioInfo.codecType);
    }
    bool video = m_frame_type != 249;
    // While a key frame is awaited video is dropped; audio still passes unless talk is set.
    if (m_need_key) {
        if (video || talk) return;
    } else if (video && m_key_in_ps_lost) {
        // Packets were lost while this key frame was coming in. This frame still goes out, but
        // m_need_key is set again, so the pictures that build on it wait for the next key frame.
        m_key_in_ps_lost = false;
        m_need_key = true;
    }
    deliver(data, bytes, codecid);
}

void RtpEsDemuxer::frame_rate(uint64_t ts)
{
    // 0 means that no window is open, which is also how decode() asks for a new one after a loss.
    // A time stamp that runs backwards opens a new one too, as the difference below is unsigned.
    if (m_fr_start == 0 || ts < m_fr_last) {
        m_fr_start = ts;
        m_fr_count = 0;
    } else {
        m_fr_count++;
    }
    // Counts the steps between frames, not the frames. With 40 ms steps the first span above 2000
    // ms is 2040 ms after 51 steps: 51 * 1000 / 2040 = 25, stored as 2500/100.
    if (m_fr_count > 0 && ts - m_fr_start > 2000) {
        float est = (float)m_fr_count * 1000.0f / (float)(ts - m_fr_start);
        m_fr_start = ts;
        m_fr_count = 0;
        if ((int)(est + 0.5f) != (int)m_fr_last_accepted) TOLM_LOG_INFO(m_handle, "caculate frame rate:%0.3f", est);
        // A rate too low to be real is replaced by the last good one and one above 480 is capped;
        // neither becomes the new last good rate.
        if (est <= 0.01f) est = m_fr_last_accepted;
        else if (est > 480.0f) est = 480.0f;
        else m_fr_last_accepted = est;
        m_info.VideoInfo.frameRateNum = (uint32_t)(100.0f * est);
        m_info.VideoInfo.frameRateDen = 100;
    }
    m_fr_last = ts;
}


void RtpEsDemuxer::deliver(const uint8_t *data, size_t len, int codec, uint64_t extension_time, uint32_t rtp_ts)
{
    // Taken and cleared first, so each loss is told with one frame only, the first to go out after
    // it. Frames held back do not come here and leave m_lost set.
    const bool lost = m_lost;
    m_lost = false;
    if (m_sink == nullptr) return;
    EsFrameInfo f;
    // Points into a buffer that is used again for later frames, so a sink that needs the bytes
    // after on_es_frame() has to copy them.
    f.data = data;
    f.bytes = len;
    f.frame_type = m_frame_type;
    f.kind = m_path == PATH_METADATA ? ES_FRAME_METADATA : kind_of(m_frame_type);
    f.key = m_frame_type == ES_ZUQ_KEY;
    f.codec = codec;
    f.timestamp_ms = m_frame_ts;
    f.extension_time = extension_time;
    // The live description, not a snapshot: later frames change it in place.
    f.info = &m_info;
    f.rtp_timestamp = rtp_ts;
    f.lost = lost;
    m_sink->on_es_frame(f);
}

int RtpEsDemuxer::rtcp_report(uint8_t *buf, int size)
{
    if (m_rtcp == nullptr || buf == nullptr || size <= 0) return 0;
    uint64_t now = rtpclock();
    int iv = rtp_rtcp_interval(m_rtcp);
    // A report is due at least every two seconds of polling, however long the interval the library
    // works out. The caller has to poll, as nothing here runs on a timer.
    if (iv > 2000) iv = 2000;
    if (now <= m_last_rtcp + (uint64_t)(iv < 0 ? 0 : iv)) return 0;
    int n = rtp_rtcp_report(m_rtcp, buf, size);
    // Returning before m_last_rtcp is moved means a report that could not be written is tried
    // again at the next call.
    if (n <= 0 || n > size) return 0;
    m_last_rtcp = now;
    return n;
}
