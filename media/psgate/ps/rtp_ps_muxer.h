// Talk muxer: a talking client's Zuq frames (Tolm 0x0102) in, RTP packets
// towards the camera out.  A static audio payload type (below 96) carries
// the audio as plain RTP; a dynamic one carries one MPEG-PS pack per frame
// ("MP2P", every packet with the marker bit).  The packets are cut by the
// packers of psgate's payload table.  Over TCP each packet gets its
// 2-byte big-endian length in front.
//
// Thread: one instance belongs to the talk side of one device connection
// and is used only on that connection's worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "mpeg/mpeg-ps.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"

struct rtp_payload_delegate_t;

class RtpPsMuxerHandler {
public:
    virtual ~RtpPsMuxerHandler() = default;
    virtual void on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool flag) = 0;
};

class RtpPsMuxer {
public:
    RtpPsMuxer(int conn_handle, RtpPsMuxerHandler *handler);
    ~RtpPsMuxer();
    RtpPsMuxer(const RtpPsMuxer &) = delete;
    RtpPsMuxer &operator=(const RtpPsMuxer &) = delete;

    // 0, or -1.  An SSRC of 0 picks one.
    int rtp_ps_muxer_init(int payload, const std::string &name, const std::string &transport, uint32_t ssrc);
    // One client frame message; 0, or -1.
    int tolm_frame_input(OstnetSharedPtrMessage &msg, int msg_type);

    uint32_t ssrc() const { return m_ssrc; }

private:
    static void *ps_malloc(void *param, size_t bytes);
    static void ps_free(void *param, void *packet);
    static int on_ps_packet(void *param, int stream, void *packet, size_t bytes);
    static void *rtp_malloc(void *param, int bytes);
    static void rtp_free(void *param, void *packet);
    static int rtp_packet_out(void *param, const void *packet, int bytes, uint32_t timestamp, int flags);

    // Hands `data` to the payload encoder at the running timestamp, which
    // cuts it into RTP packets (psgate's common or stream packer).
    int rtp_pack(const uint8_t *data, size_t bytes);
    void on_rtp_packet(const uint8_t *pkt, int len);

    int m_handle;
    RtpPsMuxerHandler *m_handler;
    std::string m_transport = "tcp";
    std::string m_name;
    ps_muxer_t *m_ps = nullptr;
    rtp_payload_delegate_t *m_encoder = nullptr;
    int m_audio_stream = -1;
    int m_video_stream = -1;
    uint32_t m_ssrc = 0;
    int m_payload = 0;
    uint16_t m_seq = 0;
    bool m_first_frame = true;
    uint64_t m_clock = 0;
    ZuqEncodeInfo m_encode_info{};
    uint8_t *m_ps_buf = nullptr;
    size_t m_ps_size = 0;
    uint8_t *m_rtp_buf = nullptr;
    int m_rtp_size = 0;
    int m_audio_frames = 0;
};
