// RTP-PS demuxer: the RTP stream of a GB28181 camera (MPEG-PS over RTP) in,
// Zuq frames packed as Tolm frame messages (0x0102) out.
//
// RTP packets are put back in order by psgate's reorder queue, psgate's
// payload unpacker (PS, the Dahua private payload, or the common one for the
// talk return path) makes units of them (a PS unit is the packets of one
// timestamp, ended by a timestamp change or a marker bit), the PS unit is
// parsed into elementary-stream frames, and each frame gets its type,
// timestamp (PTS / 90) and stream description.  Video waits for the first
// key frame and, after a loss inside a key frame, for the next one.
//
// Thread: one instance belongs to one device connection and is used only on
// that connection's worker thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/mpeg-ps.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"

struct rtp_packet_t;
struct rtp_context;
struct rtp_payload_delegate_t;
class CRtpLostRate;
struct rtp_queue_t;

class RtpPsDemuxerHandler {
public:
    virtual ~RtpPsDemuxerHandler() = default;
    virtual void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool key, int frame_type,
                                        uint64_t timestamp_ms) = 0;
    virtual void on_bye_callback() = 0;
};

class RtpPsDemuxer {
public:
    // Largest number of PS bytes held over for the next unit.
    static constexpr int kPsStoreLimit = 4194304;

    // calculate_lost_rate: count the RTP sequence numbers of the stream and
    // log the loss of each window of them (the service setting of that name).
    RtpPsDemuxer(int conn_handle, RtpPsDemuxerHandler *handler, bool calculate_lost_rate = false);
    ~RtpPsDemuxer();
    RtpPsDemuxer(const RtpPsDemuxer &) = delete;
    RtpPsDemuxer &operator=(const RtpPsDemuxer &) = delete;

    // 99 or "MP2P": PS; 8 with "G7221": talk return path (each payload is PS
    // data).  0, or -1.
    int rtp_ps_demuxer_init(int payload, const std::string &name);
    void set_stream_mode(const std::string &mode) { m_stream_mode = mode; }
    // One RTP or RTCP packet.  -1 (or another negative value) on bad input.
    int rtp_demuxer_input(const uint8_t *data, int len);
    // An RTCP receiver report when one is due (its length), else 0.
    int rtp_demuxer_rtcp(uint8_t *buf, int size);

    const ZuqEncodeInfo &encode_info() const { return m_encode_info; }
    const std::string &encoding() const { return m_encoding; }
    bool need_i_frame() const { return m_need_i_frame; }
    // The loss counter, null when loss measurement is off.
    const CRtpLostRate *lost_rate() const { return m_lost_rate.get(); }

    int m_rtp_pt = -1;
    int m_audio_rtp_len = -1;

private:
    struct Packet;
    static void *rtp_alloc(void *param, int bytes);
    static void rtp_free(void *param, void *packet);
    static int rtp_decode_packet(void *param, const void *packet, int bytes, uint32_t timestamp, int flags);
    static void rtp_demuxer_freepkt(void *param, rtp_packet_t *pkt);
    static void rtp_onrtcp(void *param, const struct rtcp_msg_t *msg);
    static int ps_demuxer_onpacket(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                                   const void *data, size_t bytes);

    Packet *rtp_demuxer_alloc(const uint8_t *data, int len);
    void release(Packet *p);
    rtp_payload_delegate_t *create_decoder(int payload, const std::string &name);
    void parse_dahua_frame(const uint8_t *data, size_t len);
    void on_unit(const uint8_t *data, size_t bytes, int flags);
    void parse_ps(const uint8_t *data, size_t bytes);
    void on_frame(int codecid, int64_t pts, const uint8_t *data, size_t bytes);
    void init_encode_info();
    void caculate_frame_frate(uint64_t ts);
    void tolm_pack(const uint8_t *data, size_t len);

    int m_handle;
    RtpPsDemuxerHandler *m_handler;
    std::string m_encoding = "PS";
    std::string m_stream_mode;
    bool m_ps_path = false;
    rtp_payload_delegate_t *m_decoder = nullptr;
    rtp_context *m_rtcp = nullptr;
    rtp_queue_t *m_queue = nullptr;
    uint32_t m_ssrc;
    uint64_t m_last_rtcp = 0;
    Packet *m_spare = nullptr;
    ps_demuxer_t *m_ps = nullptr;

    // PS bytes the parser has not consumed yet.
    std::vector<uint8_t> m_store;
    bool m_first_packet = true;
    std::unique_ptr<CRtpLostRate> m_lost_rate;

    ZuqEncodeInfo m_encode_info{};
    uint32_t m_frame_type = 0;
    uint64_t m_frame_ts = 0;
    bool m_encoder_info_init = false;
    bool m_need_i_frame = true;
    bool m_i_frame_in_ps = false;
    bool m_in_frame_in_ps_lost = false;

    // Dahua payload: the timestamp smoothing.
    uint64_t m_dahua_video_ts = 0, m_dahua_audio_ts = 0;
    uint16_t m_dahua_video_cnt = 0, m_dahua_audio_cnt = 0;
    bool m_dahua_video_seen = false, m_dahua_audio_seen = false;

    int m_fr_count = 0;
    uint64_t m_fr_start = 0;
    uint64_t m_fr_last = 0;
    float m_fr_last_accepted = 25.0f;
};

// Key-frame tests over the first 256 bytes of a frame: whether an H.264
// frame is a key frame, and 1 (IDR) / 2 (parameter sets) / 0 for H.265.
bool is_h264_i_frame(const uint8_t *data, size_t bytes);
int is_h265_i_frame(const uint8_t *data, size_t bytes);
// Whether a PS unit carries an H.264 or H.265 key NAL near its start.
bool ps_has_key_nal(const uint8_t *data, size_t bytes);
// Picture size from the SPS of an H.264 access unit (start codes included);
// 0, or -1 when there is no usable SPS.
int h264_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height);
// The same for the SPS of an H.265 access unit.
int h265_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height);
