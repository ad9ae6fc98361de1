/*
 * Wraps a shared RtpEsDemuxer core. Init maps the session's payload type and name to a format and
 * builds the core with this object as its sink; the core then calls back with frames, sequence
 * numbers and BYE. Each frame is packed into a message and handed to the handler. Without a core,
 * the accessors in the header answer with defaults.
 */
#include "rtp_ps_demuxer.h"

#include <new>

#include "base/tolm_log.h"
#include "psgate_rtp.h"
#include "rtp_lost_rate.h"
#include "tolm/tolm_message.h"

RtpPsDemuxer::RtpPsDemuxer(int conn_handle, RtpPsDemuxerHandler *handler, bool calculate_lost_rate)
    : m_handle(conn_handle), m_handler(handler)
{
    // If this allocation fails, m_lost_rate stays null and the stream runs without loss counting.
    if (calculate_lost_rate) m_lost_rate.reset(new (std::nothrow) CRtpLostRate(conn_handle));
    m_no_info.infoType = ZUQ_INFO_VIDEO;
    m_no_info.VideoInfo.frameRateNum = 25;
    m_no_info.VideoInfo.frameRateDen = 1;
    m_no_info.AudioInfo.bitWidth = 2;
}

RtpPsDemuxer::~RtpPsDemuxer()
{
    // The core goes first because it holds this object as its sink and a sequence callback uses
    // m_lost_rate; member order alone would destroy the counter first.
    m_core.reset();
    // Evaluates the last window once more (its log line).
    m_lost_rate.reset();
}

int RtpPsDemuxer::rtp_ps_demuxer_init(int payload, const std::string &name)
{
    if (m_core) return -1;
    // Keeps the session's name for encoding(), while the core gets the mapped format: 99 with "PS"
    // reports "PS" but runs as "MP2P".
    m_encoding = name;
    std::string format;
    if (payload == 99 || name == "MP2P") {
        // GB28181: payload type 99 is PS whatever name the session gave it.
        format = "MP2P";
    } else if (payload == 8 && name == "G7221") {
        // The talk return path: each payload is PS data.
        TOLM_LOG_INFO(m_handle, "rtp_ps_demuxer_init discard demuxer audio data");
        format = "MP2P";
    } else {
        TOLM_LOG_ERROR(m_handle, "rtp_ps_demuxer_init error, incalid payload or name, payload:%d, name:%s", payload,
                       name.c_str());
        return -1;
    }
    RtpEsDemuxerOptions o;
    o.payload_table = &psgate::rtp_payload_find;
    o.queue = psgate::rtp_queue_camera_policy(kQueueWaitMs);
    o.ps_store_limit = kPsStoreLimit;
    o.talk = m_talk;
    o.vendor_payloads = true;
    m_core.reset(new (std::nothrow) RtpEsDemuxer(m_handle, this, o));
    if (m_core == nullptr) return -1;
    if (m_core->init(payload, 0, format) != 0) {
        // Dropping the core brings back the defaults and lets init be tried again.
        m_core.reset();
        return -1;
    }
    return 0;
}

void RtpPsDemuxer::on_rtp_sequence(uint16_t seq)
{
    if (m_lost_rate) m_lost_rate->PushSeq(seq);
}

void RtpPsDemuxer::on_bye()
{
    if (m_handler) m_handler->on_bye_callback();
}

void RtpPsDemuxer::on_es_frame(const EsFrameInfo &f)
{
    TolmFrameData frame;
    frame.set_encoder_info(*f.info);
    frame.set_frame_info(f.frame_type, f.data, (uint32_t)f.bytes, 0, f.timestamp_ms);
    frame.set_encoder_info(*f.info);
    char *buf = nullptr;
    int blen = 0;
    if (!frame.encoder(buf, blen)) {
        delete[] buf;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_handle, TOLM_FRAME_LOG_MS, "TolmFrameData encoder error.");
        return;
    }
    if (m_handler == nullptr) {
        delete[] buf;
        return;
    }
    OstnetSharedPtrMessage msg;
    // On success buf belongs to the message; only a failed create leaves it to be freed here.
    if (msg.create(buf, blen) != 0) {
        delete[] buf;
        return;
    }
    msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    m_handler->on_tolm_frame_callback(msg, f.frame_type == ES_ZUQ_KEY, (int)f.frame_type, f.timestamp_ms);
}
