// RTP-PS demuxer: the RTP stream of a GB28181 camera (MPEG-PS over RTP) in,
// Zuq frames packed as Tolm frame messages (0x0102) out.
//
// The receiving itself is the shared elementary-stream demuxer
// (rtp/demux/rtp-es-demuxer.h) with the cameras' settings: psgate's payload
// table (PS, the Dahua private payload, the common one for the talk return
// path), the cameras' reorder-queue policy, a 4 MiB PS store and the vendor
// payload announcements.  This class packs each frame it hands out as a Zuq
// frame with the stream description and counts the loss when asked to.
//
// Thread: one instance belongs to one device connection and is used only on
// that connection's worker thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/play_mode.h"
#include "rtp/demux/rtp-es-demuxer.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"

class CRtpLostRate;

class RtpPsDemuxerHandler {
public:
    virtual ~RtpPsDemuxerHandler() = default;
    virtual void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool key, int frame_type,
                                        uint64_t timestamp_ms) = 0;
    virtual void on_bye_callback() = 0;
};

class RtpPsDemuxer : private EsFrameSink {
public:
    // Largest number of PS bytes held over for the next unit.
    static constexpr int kPsStoreLimit = 4194304;
    // What a camera's reorder queue waits for a missing packet (ms).
    static constexpr int kQueueWaitMs = 300;

    // calculate_lost_rate: count the RTP sequence numbers of the stream and
    // log the loss of each window of them (the service setting of that name).
    RtpPsDemuxer(int conn_handle, RtpPsDemuxerHandler *handler, bool calculate_lost_rate = false);
    ~RtpPsDemuxer() override;
    RtpPsDemuxer(const RtpPsDemuxer &) = delete;
    RtpPsDemuxer &operator=(const RtpPsDemuxer &) = delete;

    // 99 or "MP2P": PS; 8 with "G7221": talk return path (each payload is PS
    // data).  0, or -1.
    int rtp_ps_demuxer_init(int payload, const std::string &name);
    // Talk: a talk return path (see RtpEsDemuxerOptions::talk).
    void set_stream_mode(PlayMode mode)
    {
        m_talk = mode == PlayMode::talk;
        if (m_core) m_core->set_talk(m_talk);
    }
    // One RTP or RTCP packet.  -1 (or another negative value) on bad input.
    int rtp_demuxer_input(const uint8_t *data, int len) { return m_core ? m_core->input(data, len) : -1; }
    // An RTCP receiver report when one is due (its length), else 0.
    int rtp_demuxer_rtcp(uint8_t *buf, int size) { return m_core ? m_core->rtcp_report(buf, size) : 0; }

    const ZuqEncodeInfo &encode_info() const { return m_core ? m_core->encode_info() : m_no_info; }
    // The name given at init, or the vendor payload the camera switched to.
    const std::string &encoding() const
    {
        return m_core && m_core->encoding() == "dahua" ? m_core->encoding() : m_encoding;
    }
    bool need_i_frame() const { return m_core ? m_core->need_key_frame() : true; }
    // The loss counter, null when loss measurement is off.
    const CRtpLostRate *lost_rate() const { return m_lost_rate.get(); }
    // The payload type and audio payload size the camera's first PS packets
    // showed (-1 before): what the talk path answers with.
    int rtp_pt() const { return m_core ? m_core->learned_payload_type() : -1; }
    int audio_rtp_len() const { return m_core ? m_core->learned_audio_length() : -1; }

private:
    void on_es_frame(const EsFrameInfo &frame) override;
    void on_bye() override;
    void on_rtp_sequence(uint16_t seq) override;

    int m_handle;
    RtpPsDemuxerHandler *m_handler;
    bool m_talk = false;
    std::string m_encoding = "PS";
    ZuqEncodeInfo m_no_info{};
    std::unique_ptr<RtpEsDemuxer> m_core;
    std::unique_ptr<CRtpLostRate> m_lost_rate;
};
