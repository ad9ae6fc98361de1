#include "rtp_ps_demuxer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "mpeg/mpeg-util.h"
#include "psgate_rtp.h"
#include "rtp/rtp-profile.h"
#include "rtp_lost_rate.h"
#include "securec.h"
#include "tolm/tolm_message.h"

// A received packet: the parsed record first (the queue hands back its
// address), then the raw bytes it points into.
struct RtpPsDemuxer::Packet {
    rtp_packet_t pkt;
    int capacity;  // bytes of raw[]
    int len;
    uint8_t raw[1];
};

namespace {

bool start_code4(const uint8_t *p) { return (p[0] & 0x7F) == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Exp-Golomb reader over an RBSP; reads past the end give zeros and set bad.
struct BitReader {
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
        int zeros = 0;
        while (bit() == 0 && !bad) {
            if (++zeros > 31) {
                bad = true;
                return 0;
            }
        }
        return zeros ? ((1u << zeros) - 1 + bits(zeros)) : 0;
    }
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
};

}  // namespace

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
    size_t sps = 0, end = 0;
    for (size_t i = 0; i + 3 < bytes; i++) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        bool is_sps = hevc ? ((data[i + 3] >> 1) & 0x3F) == 33 : (data[i + 3] & 0x1F) == 7;
        if (sps == 0 && is_sps) {
            sps = i + 3;
        } else if (sps != 0) {
            end = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            break;
        }
    }
    if (sps == 0) return false;
    if (end == 0) end = bytes;
    rbsp->clear();
    rbsp->reserve(end - sps);
    for (size_t i = sps + (hevc ? 2 : 1); i < end; i++) {
        if (i + 2 < end && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
            rbsp->push_back(0);
            rbsp->push_back(0);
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
    std::vector<uint8_t> rbsp;
    if (!find_sps_rbsp(data, bytes, false, &rbsp)) return -1;
    BitReader r(rbsp);
    uint32_t profile = r.bits(8);
    r.bits(16);
    r.ue();
    uint32_t chroma = 1;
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
        for (uint32_t i = 0; i < n && i < 256 && !r.bad; i++) r.se();
    }
    r.ue();
    r.bit();
    uint32_t w = r.ue(), h = r.ue();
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
    if (r.bad || w > 4096 || h > 4096) return -1;
    uint32_t cx = chroma == 0 ? 1 : 2, cy = (chroma == 1 ? 2 : 1) * (2 - fmo);
    int64_t pw = (int64_t)(w + 1) * 16 - (int64_t)(cl + cr) * cx;
    int64_t ph = (int64_t)(h + 1) * 16 * (2 - fmo) - (int64_t)(ct + cb) * cy;
    if (pw <= 0 || ph <= 0 || pw > 65535 || ph > 65535) return -1;
    *width = (uint16_t)pw;
    *height = (uint16_t)ph;
    return 0;
}

int h265_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height)
{
    std::vector<uint8_t> rbsp;
    if (!find_sps_rbsp(data, bytes, true, &rbsp)) return -1;
    BitReader r(rbsp);
    r.bits(4);
    uint32_t sub_layers = r.bits(3);
    r.bit();
    // profile_tier_level: general part, then the sub-layer flags and parts.
    r.bits(32);
    r.bits(32);
    r.bits(32);
    uint32_t prof[8] = {}, level[8] = {};
    for (uint32_t i = 0; i < sub_layers; i++) {
        prof[i] = r.bit();
        level[i] = r.bit();
    }
    if (sub_layers > 0)
        for (uint32_t i = sub_layers; i < 8; i++) r.bits(2);
    for (uint32_t i = 0; i < sub_layers; i++) {
        if (prof[i]) {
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
    uint32_t sx = (chroma == 1 || chroma == 2) ? 2 : 1, sy = chroma == 1 ? 2 : 1;
    int64_t pw = (int64_t)w - (int64_t)sx * (cl + cr), ph = (int64_t)h - (int64_t)sy * (ct + cb);
    if (pw <= 0 || ph <= 0 || pw > 65535 || ph > 65535) return -1;
    *width = (uint16_t)pw;
    *height = (uint16_t)ph;
    return 0;
}

RtpPsDemuxer::RtpPsDemuxer(int conn_handle, RtpPsDemuxerHandler *handler, bool calculate_lost_rate)
    : m_handle(conn_handle), m_handler(handler), m_ssrc((uint32_t)(uintptr_t)this)
{
    if (calculate_lost_rate) m_lost_rate.reset(new (std::nothrow) CRtpLostRate(conn_handle));
    m_encode_info.infoType = ZUQ_INFO_VIDEO;
    m_encode_info.VideoInfo.frameRateNum = 25;
    m_encode_info.VideoInfo.frameRateDen = 1;
    m_encode_info.AudioInfo.bitWidth = 2;
}

RtpPsDemuxer::~RtpPsDemuxer()
{
    if (m_decoder) rtp_payload_decode_destroy(m_decoder);
    if (m_ps) ps_demuxer_destroy(m_ps);
    if (m_rtcp) rtp_destroy(m_rtcp);
    // The queue hands the packets it still holds back through rtp_demuxer_freepkt.
    if (m_queue) psgate::rtp_queue_destroy(m_queue);
    free(m_spare);
    m_spare = nullptr;
    // Evaluates the last window once more (its log line).
    m_lost_rate.reset();
}

rtp_payload_delegate_t *RtpPsDemuxer::create_decoder(int payload, const std::string &name)
{
    rtp_payload_t handler = {&RtpPsDemuxer::rtp_alloc, &RtpPsDemuxer::rtp_free, &RtpPsDemuxer::rtp_decode_packet};
    return psgate::rtp_payload_decode_create(payload, name.c_str(), &handler, this);
}

int RtpPsDemuxer::rtp_ps_demuxer_init(int payload, const std::string &name)
{
    m_encoding = name;
    // Payload type 99 is PS whatever name the session gave it.
    m_decoder = create_decoder(payload, payload == 99 ? std::string("MP2P") : name);
    if (m_decoder == nullptr) {
        TOLM_LOG_ERROR(m_handle, "rtp_payload_decode_create error, payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    const rtp_profile_t *prof = rtp_profile_find(payload);
    int clock = prof ? prof->frequency : 90000;
    rtp_event_t ev = {&RtpPsDemuxer::rtp_onrtcp};
    m_rtcp = psgate::rtp_create(&ev, this, m_ssrc, m_ssrc, clock, 2097152, 0);
    if (m_rtcp == nullptr) {
        TOLM_LOG_ERROR(m_handle, "rtp_create error, payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    m_queue = psgate::rtp_queue_create(300, clock, &RtpPsDemuxer::rtp_demuxer_freepkt, this);
    if (m_queue == nullptr) {
        TOLM_LOG_ERROR(m_handle, "rtp_queue_create error, payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    m_last_rtcp = rtpclock();
    if (payload == 99 || name == "MP2P") {
        m_ps_path = true;
    } else if (payload == 8 && name == "G7221") {
        TOLM_LOG_INFO(m_handle, "rtp_ps_demuxer_init discard demuxer audio data");
        m_ps_path = true;
    } else {
        TOLM_LOG_ERROR(m_handle, "rtp_ps_demuxer_init error, incalid payload or name, payload:%d, name:%s", payload,
                       name.c_str());
        return -1;
    }
    m_ps = ps_demuxer_create(&RtpPsDemuxer::ps_demuxer_onpacket, this);
    if (m_ps == nullptr) {
        TOLM_LOG_ERROR(m_handle, "ps_demuxer_create error, payload:%d, name:%s", payload, name.c_str());
        return -1;
    }
    return 0;
}

RtpPsDemuxer::Packet *RtpPsDemuxer::rtp_demuxer_alloc(const uint8_t *data, int len)
{
    Packet *p = m_spare;
    if (p == nullptr || p->capacity < len) {
        int cap = len + 112 > 1500 ? len + 112 : 1500;
        p = (Packet *)malloc(sizeof(Packet) + (size_t)cap);
        if (p == nullptr) return nullptr;
        free(m_spare);
        p->capacity = cap;
        m_spare = p;
    }
    memcpy(p->raw, data, (size_t)len);
    p->len = len;
    if (psgate::rtp_packet_deserialize(&p->pkt, p->raw, len) != 0) return nullptr;
    m_spare = nullptr;
    return p;
}

void RtpPsDemuxer::release(Packet *p)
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

void *RtpPsDemuxer::rtp_alloc(void *param, int bytes)
{
    TOLM_LOG_ERROR(static_cast<RtpPsDemuxer *>(param)->m_handle, "rtp ps demuxer cannot be rtp_alloc, byte:%d", bytes);
    return nullptr;
}

void RtpPsDemuxer::rtp_free(void *param, void *packet)
{
    TOLM_LOG_ERROR(static_cast<RtpPsDemuxer *>(param)->m_handle, "rtp ps demuxer cannot be rtp_free, packet:%p", packet);
}

int RtpPsDemuxer::rtp_decode_packet(void *param, const void *packet, int bytes, uint32_t timestamp, int flags)
{
    (void)timestamp;
    if (packet == nullptr || bytes < 0) return 0;
    static_cast<RtpPsDemuxer *>(param)->on_unit((const uint8_t *)packet, (size_t)bytes, flags);
    return 0;
}

void RtpPsDemuxer::rtp_demuxer_freepkt(void *param, rtp_packet_t *pkt)
{
    static_cast<RtpPsDemuxer *>(param)->release(reinterpret_cast<Packet *>(pkt));
}

void RtpPsDemuxer::rtp_onrtcp(void *param, const rtcp_msg_t *msg)
{
    auto *self = static_cast<RtpPsDemuxer *>(param);
    // Cameras send RTCP all along: one line per packet only when debugging.
    TOLM_LOG_DEBUG(self->m_handle, "rtp get a rtcp event, type:%d", msg->type);
    if (msg->type == RTCP_MSG_BYE && self->m_handler) self->m_handler->on_bye_callback();
}

int RtpPsDemuxer::rtp_demuxer_input(const uint8_t *data, int len)
{
    if (data == nullptr || len < 12) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, 1000, "rtp_demuxer_input parameter invalid, len:%d", len);
        return -1;
    }
    if (data[1] >= 192 && data[1] <= 210) {
        if (m_rtcp) rtp_onreceived_rtcp(m_rtcp, data, len);
        return data[1];
    }
    if (m_queue == nullptr || m_ps == nullptr || m_decoder == nullptr) return -1;
    Packet *p = rtp_demuxer_alloc(data, len);
    if (p == nullptr) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, 1000, "rtp_demuxer_alloc error.");
        return -1;
    }
    const rtp_packet_t &pkt = p->pkt;
    const auto *pl = (const uint8_t *)pkt.payload;
    if (m_rtp_pt < 0 && pkt.payloadlen >= 4 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 &&
        (pl[3] == 0xC0 || pl[3] == 0xBA)) {
        m_rtp_pt = (int)pkt.rtp.pt;
        if (m_rtp_pt < 96) m_audio_rtp_len = pkt.payloadlen;
        TOLM_LOG_INFO(m_handle,
                      "rtp_demuxer_input,first audio rtp, m_rtp_pt:%d, pkt->payloadlen:%d, mark:%u, seq:%u, ssrc:%u, "
                      "timestamp:%u, ",
                      m_rtp_pt, pkt.payloadlen, pkt.rtp.m, pkt.rtp.seq, pkt.rtp.ssrc, pkt.rtp.timestamp);
    }
    if (m_first_packet) {
        m_first_packet = false;
        TOLM_LOG_INFO(m_handle,
                      "rtp_demuxer_input,first rtp, m_rtp_pt:%d, m_audio_rtp_len:%d, mark:%u, seq:%u, ssrc:%u, "
                      "timestamp:%u, ",
                      m_rtp_pt, m_audio_rtp_len, pkt.rtp.m, pkt.rtp.seq, pkt.rtp.ssrc, pkt.rtp.timestamp);
        if (pkt.rtp.pt == 40 && pkt.payloadlen > 4) {
            // A private payload announces itself in its first packet.
            char hex[2 * 32 + 1] = {};
            int n = pkt.payloadlen < 32 ? pkt.payloadlen : 32;
            for (int i = 0; i < n; i++) snprintf(hex + 2 * i, 3, "%02x", pl[i]);
            TOLM_LOG_INFO(m_handle, "first msg:%s", hex);
            bool hvag = memcmp(pl, "HVAG", 4) == 0;
            bool dahua = hvag && memmem(pl + 4, (size_t)pkt.payloadlen - 4, "dahua", 5) != nullptr;
            if (dahua) {
                m_encoding = "dahua";
                m_ps_path = false;
                rtp_payload_decode_destroy(m_decoder);
                m_decoder = create_decoder(96, m_encoding);
                if (m_decoder == nullptr) {
                    release(p);
                    TOLM_LOG_ERROR(m_handle, "rtp_payload_decode_create error, payload:%d, name:%s", 96,
                                   m_encoding.c_str());
                    return -1;
                }
                release(p);
                TOLM_LOG_WARN(m_handle, "now we start parse dahua rtp frame");
                return 0;
            }
            if (hvag || memcmp(pl, "IMKH", 4) == 0) {
                release(p);
                TOLM_LOG_WARN(m_handle, hvag ? "now we start parse other rtp frame" : "now we start parse imkh rtp frame");
                return 0;
            }
        }
    }

    if (m_lost_rate) m_lost_rate->PushSeq(pkt.rtp.seq);

    int r = psgate::rtp_queue_write(m_queue, &p->pkt);
    if (r < 0) {
        release(p);
        TOLM_LOG_ERROR(m_handle, "rtp_queue_write error.");
        return r;
    }
    if (r == 0) {
        release(p);
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_handle, 1000, "rtp_queue_write discard.");
    }
    int last = r;
    for (rtp_packet_t *q; (q = psgate::rtp_queue_read(m_queue)) != nullptr;) {
        Packet *qp = reinterpret_cast<Packet *>(q);
        rtp_onreceived(m_rtcp, qp->raw, qp->len);
        last = rtp_payload_decode_input(m_decoder, qp->raw, qp->len);
        if (last <= 0) {
            if (m_i_frame_in_ps) m_in_frame_in_ps_lost = true;
            m_need_i_frame = true;
            m_fr_count = 0;
            m_fr_start = 0;
            if (last == 0) {
                TOLM_LOG_WARN(m_handle,
                              "rtp_payload_decode_input data is discard. ignore seq:%u,m_i_frame_in_ps:%d, "
                              "m_in_frame_in_ps_lost:%d",
                              q->rtp.seq, m_i_frame_in_ps, m_in_frame_in_ps_lost);
            }
        }
        release(qp);
        if (last < 0) {
            TOLM_LOG_ERROR(m_handle, "rtp_payload_decode_input data error. ret:%d", last);
            return last;
        }
    }
    return last;
}

void RtpPsDemuxer::parse_dahua_frame(const uint8_t *d, size_t len)
{
    if (len < 4 || memcmp(d, "DHAV", 4) != 0) {
        m_need_i_frame = true;
        TOLM_LOG_ERROR(m_handle, "parse_dahua_frame has invalid start code");
        return;
    }
    if (len <= 23) {
        TOLM_LOG_ERROR(m_handle, "parse_dahua_frame has invalid len:%d", (int)len);
        return;
    }
    uint32_t flen = (uint32_t)d[12] | ((uint32_t)d[13] << 8) | ((uint32_t)d[14] << 16) | ((uint32_t)d[15] << 24);
    if (flen != len) {
        m_need_i_frame = true;
        TOLM_LOG_ERROR(m_handle,
                       "parse_dahua_frame has invalid frame len:%d, frame len:%d, maybe something lost in frame",
                       (int)len, (int)flen);
        return;
    }
    if (memcmp(d + len - 8, "dhav", 4) != 0) {
        m_need_i_frame = true;
        TOLM_LOG_ERROR(m_handle,
                       "parse_dahua_frame has invalid frame tail, len:%d, frame len:%d, maybe something lost in frame",
                       (int)len, (int)flen);
        return;
    }
    size_t ext = d[22];
    // The extension must leave room for the tail: a longer one is a lie.
    if (24 + ext > len - 8) {
        m_need_i_frame = true;
        TOLM_LOG_ERROR(m_handle, "parse_dahua_frame has invalid extension len:%d, frame len:%d", (int)ext, (int)len);
        return;
    }
    const uint8_t *payload = d + 24 + ext;
    size_t plen = len - 32 - ext;
    bool audio = false;
    switch (d[4]) {
    case 0xF0: m_frame_type = 249; audio = true; break;
    case 0xFC: m_frame_type = 251; break;
    case 0xFD:
        m_frame_type = 250;
        m_need_i_frame = false;
        m_i_frame_in_ps = false;
        break;
    case 0xFE: m_frame_type = 252; break;
    default: TOLM_LOG_WARN(m_handle, "igonre this frame type:%02x", d[4]); return;
    }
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
    uint64_t &last_ts = audio ? m_dahua_audio_ts : m_dahua_video_ts;
    uint16_t &last_cnt = audio ? m_dahua_audio_cnt : m_dahua_video_cnt;
    bool &seen = audio ? m_dahua_audio_seen : m_dahua_video_seen;
    if (!seen) {
        seen = true;
        last_ts = wall;
        last_cnt = counter;
    }
    uint64_t cand = last_ts + (uint64_t)((uint16_t)(counter - last_cnt) % 1000);
    uint64_t ts = (cand + 3000 >= wall && cand <= wall + 3000) ? cand : wall;
    last_ts = ts;
    last_cnt = counter;
    m_frame_ts = ts;

    ZuqEncodeInfo &e = m_encode_info;
    for (size_t i = 24; i < 24 + ext;) {
        const uint8_t *b = d + i;
        size_t left = 24 + ext - i;
        size_t need;
        switch (b[0]) {
        case 0x80: case 0x81: case 0x83: case 0x96: need = 4; break;
        case 0x82: case 0x88: need = 8; break;
        default: return;  // an unknown block: the frame is dropped
        }
        if (left < need) return;
        switch (b[0]) {
        case 0x80:
            e.VideoInfo.width = (uint16_t)(b[2] * 8);
            e.VideoInfo.height = (uint16_t)(b[3] * 8);
            e.infoType |= ZUQ_INFO_VIDEO;
            break;
        case 0x81:
            e.VideoInfo.codecType = b[2] == 11 ? 3 : (b[2] == 12 ? 2 : 1);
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
    if (m_need_i_frame) {
        if (video) return;
    } else if (video && m_in_frame_in_ps_lost) {
        m_in_frame_in_ps_lost = false;
        m_need_i_frame = true;
    }
    tolm_pack(payload, plen);
}

void RtpPsDemuxer::on_unit(const uint8_t *data, size_t bytes, int flags)
{
    if (flags & 0x100) TOLM_LOG_WARN(m_handle, "some packets lost before the packet, skip this packet");
    if (flags & 0x200) {
        TOLM_LOG_ERROR(m_handle, "the packet data is corrupt, skip this packet");
        return;
    }
    if (m_encoding == "dahua") {
        parse_dahua_frame(data, bytes);
    } else if (m_ps_path) {
        parse_ps(data, bytes);
    }
}

void RtpPsDemuxer::parse_ps(const uint8_t *data, size_t bytes)
{
    if (m_store.empty()) {
        if (bytes > 255 && ps_has_key_nal(data, bytes)) m_i_frame_in_ps = true;
        int n = ps_demuxer_input(m_ps, data, bytes);
        if (n < 0) return;
        if ((size_t)n < bytes) {
            if (bytes - (size_t)n > (size_t)kPsStoreLimit) return;
            m_store.assign(data + n, data + bytes);
        }
        return;
    }
    if (bytes > (size_t)kPsStoreLimit - m_store.size()) {
        TOLM_LOG_ERROR(m_handle, "rtp_decode_packet ps store too much, discard this packet.");
        m_store.clear();
        return;
    }
    m_store.insert(m_store.end(), data, data + bytes);
    if (m_store.size() > 255 && ps_has_key_nal(m_store.data(), m_store.size())) m_i_frame_in_ps = true;
    int n = ps_demuxer_input(m_ps, m_store.data(), m_store.size());
    if (n < 0) return;
    if ((size_t)n < m_store.size()) {
        m_store.erase(m_store.begin(), m_store.begin() + n);
    } else {
        m_store.clear();
    }
}

int RtpPsDemuxer::ps_demuxer_onpacket(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                                      const void *data, size_t bytes)
{
    static_cast<RtpPsDemuxer *>(param)->on_frame(codecid, pts, (const uint8_t *)data, bytes);
    return 0;
}

void RtpPsDemuxer::init_encode_info()
{
    int ids[16];
    int n = ps_demuxer_get_stream_info(m_ps, ids, 16);
    TOLM_LOG_INFO(m_handle, "ps_demuxer_get_stream_info, codecid:%d, m_need_i_frame:%d,bytes:%d,ret:%d",
                  n > 0 ? ids[0] : 0, m_need_i_frame, 0, n);
    if (n <= 0) {
        TOLM_LOG_WARN(m_handle, "ps stream has no psm, encoder_info init maybe failed.");
        return;
    }
    ZuqEncodeInfo &e = m_encode_info;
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
            e.AudioInfo.sampleRate = 2;
            e.AudioInfo.bitWidth = 2;
            break;
        default: break;
        }
        TOLM_LOG_INFO(m_handle, "psm info, cocdecids:0x%x", ids[i]);
    }
    m_encoder_info_init = true;
    TOLM_LOG_INFO(m_handle, "ps stream has psm, encoder_info init success.");
}

void RtpPsDemuxer::on_frame(int codecid, int64_t pts, const uint8_t *data, size_t bytes)
{
    if (data == nullptr || bytes == 0 || bytes > 0x7FFFFFFF) return;
    bool talk = m_stream_mode == "talk";
    if (!m_encoder_info_init) {
        if (m_need_i_frame && ((codecid == PSI_STREAM_H264 && is_h264_i_frame(data, bytes)) ||
                               (codecid == PSI_STREAM_H265 && is_h265_i_frame(data, bytes) != 0)))
            m_need_i_frame = false;
        TOLM_LOG_INFO(m_handle, "ps_demuxer_onpacket, codecid:%d, m_need_i_frame:%d,bytes:%d", codecid,
                      m_need_i_frame, (int)bytes);
        if (m_need_i_frame && !talk) return;
        init_encode_info();
    }
    m_frame_ts = (uint64_t)(pts < 0 ? 0 : pts) / 90;
    m_frame_type = 0;
    ZuqEncodeInfo &e = m_encode_info;
    switch (codecid) {
    case PSI_STREAM_AAC: {
        m_frame_type = 249;
        e.infoType |= ZUQ_INFO_AUDIO;
        e.AudioInfo.codecType = 4;
        e.AudioInfo.sampleRate = 2;
        e.AudioInfo.channelNum = 1;
        mpeg4_adts_header_t adts;
        if (mpeg4_aac_adts_header_load(data, bytes, &adts) > 0) {
            int idx = adts.sampling_frequency_index;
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
            m_need_i_frame = false;
            m_i_frame_in_ps = false;
            uint16_t w = 0, h = 0;
            if (h264_sps_size(data, bytes, &w, &h) != 0) {
                TOLM_LOG_ERROR(m_handle, "parse_h264_sps error, cannot find sps.");
            } else if (w <= 19200 && h <= 10800) {
                e.VideoInfo.width = w;
                e.VideoInfo.height = h;
            } else {
                TOLM_LOG_ERROR(m_handle, "h264_parse_sps error, invalid sps.");
            }
            m_frame_type = 250;
        } else {
            m_frame_type = 251;
        }
        caculate_frame_frate(m_frame_ts);
        break;
    case PSI_STREAM_H265: {
        e.infoType |= ZUQ_INFO_VIDEO;
        e.VideoInfo.codecType = 2;
        int r = is_h265_i_frame(data, bytes);
        if (r == 1 || r == 2) {
            m_need_i_frame = false;
            m_i_frame_in_ps = false;
            uint16_t w = 0, h = 0;
            if (r == 2) {
                if (h265_sps_size(data, bytes, &w, &h) == 0 && w <= 19200 && h <= 10800) {
                    e.VideoInfo.width = w;
                    e.VideoInfo.height = h;
                } else {
                    TOLM_LOG_ERROR(m_handle, "h265_parse_sps error, invalid sps.");
                }
            }
            m_frame_type = 250;
        } else {
            m_frame_type = 251;
        }
        caculate_frame_frate(m_frame_ts);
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
    if (m_audio_rtp_len < 0 && m_frame_type == 249) {
        m_audio_rtp_len = (int)bytes;
        TOLM_LOG_INFO(m_handle,
                      "ps_demuxer_onpacket,first audio FRAME_TYPE_A, m_rtp_pt:%d, m_audio_len:%d,timestamp:%u, "
                      "codecType:%d",
                      m_rtp_pt, m_audio_rtp_len, (unsigned)m_frame_ts, (int)e.AudioInfo.codecType);
    }
    bool video = m_frame_type != 249;
    if (m_need_i_frame) {
        if (video || talk) return;
    } else if (video && m_in_frame_in_ps_lost) {
        m_in_frame_in_ps_lost = false;
        m_need_i_frame = true;
    }
    tolm_pack(data, bytes);
}

void RtpPsDemuxer::caculate_frame_frate(uint64_t ts)
{
    if (m_fr_start == 0 || ts < m_fr_last) {
        m_fr_start = ts;
        m_fr_count = 0;
    } else {
        m_fr_count++;
    }
    if (m_fr_count > 0 && ts - m_fr_start > 2000) {
        float est = (float)m_fr_count * 1000.0f / (float)(ts - m_fr_start);
        m_fr_start = ts;
        m_fr_count = 0;
        if ((int)(est + 0.5f) != (int)m_fr_last_accepted) TOLM_LOG_INFO(m_handle, "caculate frame rate:%0.3f", est);
        if (est <= 0.01f) est = m_fr_last_accepted;
        else if (est > 480.0f) est = 480.0f;
        else m_fr_last_accepted = est;
        m_encode_info.VideoInfo.frameRateNum = (uint32_t)(100.0f * est);
        m_encode_info.VideoInfo.frameRateDen = 100;
    }
    m_fr_last = ts;
}

void RtpPsDemuxer::tolm_pack(const uint8_t *data, size_t len)
{
    TolmFrameData frame;
    frame.set_encoder_info(m_encode_info);
    frame.set_frame_info(m_frame_type, data, (uint32_t)len, 0, m_frame_ts);
    frame.set_encoder_info(m_encode_info);
    char *buf = nullptr;
    int blen = 0;
    if (!frame.encoder(buf, blen)) {
        delete[] buf;
        TOLM_LOG_ERROR(m_handle, "TolmFrameData encoder error.");
        return;
    }
    if (m_handler == nullptr) {
        delete[] buf;
        return;
    }
    OstnetSharedPtrMessage msg;
    if (msg.create(buf, blen) != 0) {
        delete[] buf;
        return;
    }
    msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    m_handler->on_tolm_frame_callback(msg, m_frame_type == 250, (int)m_frame_type, m_frame_ts);
}

int RtpPsDemuxer::rtp_demuxer_rtcp(uint8_t *buf, int size)
{
    if (m_rtcp == nullptr || buf == nullptr || size <= 0) return 0;
    uint64_t now = rtpclock();
    int iv = psgate::rtp_rtcp_interval(m_rtcp);
    if (iv > 2000) iv = 2000;
    if (now <= m_last_rtcp + (uint64_t)(iv < 0 ? 0 : iv)) return 0;
    int n = rtp_rtcp_report(m_rtcp, buf, size);
    if (n <= 0 || n > size) return 0;
    m_last_rtcp = now;
    return n;
}
