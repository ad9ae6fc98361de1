/*
 * Turns one media frame at a time into MPEG-PS bytes and cuts those into RTP packets. rtp_packets
 * calls ps_pack for the frame, then puts a 12-byte header before each slice of the result;
 * rfc4571_stream can join such packets for TCP. Frames must come in sending order, because the
 * object carries its sequence number and first-pack flag from call to call.
 */
#include "tools/ps_camera/ps_camera.h"

namespace qorv::test {

namespace {

// Spreads 33 bits over five bytes in groups of 3, 15 and 15, each closed by a marker bit of 1.
// Prefix 2 with ts 3600 (40 ms) gives 21 00 01 1C 21.
void put_ts(std::vector<uint8_t> &o, int prefix, uint64_t ts)
{
    o.push_back((uint8_t)((prefix << 4) | (((ts >> 30) & 7) << 1) | 1));
    o.push_back((uint8_t)(ts >> 22));
    o.push_back((uint8_t)((((ts >> 15) & 0x7F) << 1) | 1));
    o.push_back((uint8_t)(ts >> 7));
    o.push_back((uint8_t)(((ts & 0x7F) << 1) | 1));
}

bool is_video(const MediaFrame &f) { return f.kind == MediaKind::H264 || f.kind == MediaKind::H265; }

}  // namespace

// Takes the top bit first, starts from all ones and does no final inversion, so empty input gives
// 0xFFFFFFFF.
uint32_t crc32_mpeg2(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint32_t)data[i] << 24;
        for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<uint8_t> PsCamera::ps_pack(const MediaFrame &f, uint64_t ts_offset_ms)
{
    std::vector<uint8_t> o;
    uint64_t pts = (f.timestamp_ms + ts_offset_ms) * 90;
    uint64_t scr = pts;
    // Pack header (MPEG-2).
    o.insert(o.end(), {0x00, 0x00, 0x01, 0xBA});
    // The clock reference has marker bits at other places than a PTS, and a zero extension at its
    // end: 3600 gives 44 00 04 70 84 01.
    o.push_back((uint8_t)(0x44 | (((scr >> 30) & 7) << 3) | ((scr >> 28) & 3)));
    o.push_back((uint8_t)(scr >> 20));
    o.push_back((uint8_t)((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 3)));
    o.push_back((uint8_t)(scr >> 5));
    o.push_back((uint8_t)(((scr & 0x1F) << 3) | 0x04));
    o.push_back(0x01);
    o.insert(o.end(), {0x01, 0x86, 0xA3, 0xFA});  // mux rate, 2 stuffing bytes
    o.insert(o.end(), {0xFF, 0xFF});
    // Through m_first a stream that opens on a non-key frame still announces its stream types.
    bool headers = m_first || f.key || m_opt.headers_on_every_pack;
    m_first = false;
    if (headers) {
        o.insert(o.end(), {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5, 0x04, 0xE1, 0xFF,
                           0xE0, 0xE0, 0x80, 0xC0, 0xC0, 0x08});
        std::vector<uint8_t> psm = {0x00, 0x00, 0x01, 0xBC, 0, 0, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x08,
                                    (uint8_t)m_opt.video_stream_type, 0xE0, 0x00, 0x00,
                                    (uint8_t)m_opt.audio_stream_type, 0xC0, 0x00, 0x00};
        // The length counts what follows the first six bytes, CRC included: 20 + 4 - 6 = 18. It
        // must be in place before the CRC is taken over the map.
        size_t len = psm.size() + 4 - 6;
        psm[4] = (uint8_t)(len >> 8);
        psm[5] = (uint8_t)len;
        uint32_t crc = crc32_mpeg2(psm.data(), psm.size());
        psm.insert(psm.end(), {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8), (uint8_t)crc});
        o.insert(o.end(), psm.begin(), psm.end());
    }
    uint8_t sid = is_video(f) ? 0xE0 : 0xC0;
    std::vector<std::pair<size_t, size_t>> pieces;
    if (is_video(f) && m_opt.pes_per_nal_unit) {
        for (const NalUnit &u : h264_nal_units(f.data.data(), f.data.size())) pieces.push_back({u.start, u.offset + u.size});
    }
    // Also the way out for video in which no NAL unit was found.
    if (pieces.empty()) pieces.push_back({0, f.data.size()});
    // Keeps the 16-bit PES length in range: 65000 plus at most 8 counted header bytes.
    const size_t kMaxPes = 65000;
    for (size_t k = 0; k < pieces.size(); k++) {
        size_t off = pieces[k].first;
        const size_t end = pieces[k].second;
        // Runs once even for an empty frame, giving a PES with a PTS and no payload. Continuations
        // of a long piece carry no PTS.
        do {
            size_t n = end - off < kMaxPes ? end - off : kMaxPes;
            bool first = off == pieces[k].first;
            size_t hdl = first ? 5 : 0;
            size_t plen = 3 + hdl + n;
            o.insert(o.end(), {0x00, 0x00, 0x01, sid, (uint8_t)(plen >> 8), (uint8_t)plen});
            o.push_back(first && k == 0 && f.key ? 0x84 : 0x80);
            o.push_back(first ? 0x80 : 0x00);
            o.push_back((uint8_t)hdl);
            if (first) put_ts(o, 2, pts);
            o.insert(o.end(), f.data.begin() + (long)off, f.data.begin() + (long)(off + n));
            off += n;
        } while (off < end);
    }
    return o;
}

std::vector<std::vector<uint8_t>> PsCamera::rtp_packets(const MediaFrame &f, uint64_t ts_offset_ms)
{
    std::vector<uint8_t> ps = ps_pack(f, ts_offset_ms);
    std::vector<std::vector<uint8_t>> out;
    uint32_t ts = (uint32_t)((f.timestamp_ms + ts_offset_ms) * 90);
    for (size_t off = 0; off < ps.size();) {
        // max_payload must be at least 1, since off advances by it. A pack of 3000 bytes at 1400
        // gives 1400, 1400 and 200, the last with the marker.
        size_t n = ps.size() - off < (size_t)m_opt.max_payload ? ps.size() - off : (size_t)m_opt.max_payload;
        bool last = off + n == ps.size();
        std::vector<uint8_t> p = {0x80, (uint8_t)((last ? 0x80 : 0) | (m_opt.payload_type & 0x7F)),
                                  (uint8_t)(m_seq >> 8), (uint8_t)m_seq,
                                  (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                                  (uint8_t)(m_opt.ssrc >> 24), (uint8_t)(m_opt.ssrc >> 16),
                                  (uint8_t)(m_opt.ssrc >> 8), (uint8_t)m_opt.ssrc};
        // Wraps by its 16-bit type: counting from 65500, the 37th packet has number 0.
        m_seq++;
        p.insert(p.end(), ps.begin() + (long)off, ps.begin() + (long)(off + n));
        out.push_back(std::move(p));
        off += n;
    }
    return out;
}

// The prefix has 16 bits, so a packet may be at most 65535 bytes long; 1412 bytes are announced as
// 05 84.
std::vector<uint8_t> rfc4571_stream(const std::vector<std::vector<uint8_t>> &packets)
{
    std::vector<uint8_t> o;
    for (const auto &p : packets) {
        o.push_back((uint8_t)(p.size() >> 8));
        o.push_back((uint8_t)p.size());
        o.insert(o.end(), p.begin(), p.end());
    }
    return o;
}

}  // namespace qorv::test
