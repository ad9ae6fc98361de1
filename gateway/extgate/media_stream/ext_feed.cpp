/*
 * Turns what a device driver delivers for one stream into entries for that stream's worker.
 * Elementary frames are packed at once with the format facts last set through Metadata, while RTP
 * and program-stream bytes first pass through a demuxer that hands finished frames back through
 * on_es_frame. Both paths, like metadata, events and notices, end in post, which stamps the feed
 * id and lets nothing through once the gate is closed.
 */
#include "ext_feed.h"

#include <new>
#include <utility>

#include "base/tolm_log.h"
#include "ext_frame_pack.h"
#include "ext_source.h"
#include "ext_worker.h"
#include "gw_rtsp_adapters.h"
#include "tolm/ostnet_message.h"

namespace extmedia {

// An entry without a message, such as a notice or an event, counts as 0 bytes.
uint64_t ExtEntry::frame_bytes() const { return msg ? (uint64_t)msg->payload_size() : 0; }

ExtFeed::Packing ExtFeed::packing_of(const extgate::TOLMMediaMetaData &md)
{
    Packing p;
    memset(&p, 0, sizeof(p));
    p.info = encode_info_of(md);
    p.ext_value = ext_value_of(md);
    // One codec is enough: video 0 with audio 1 is valid, and only 0 for both makes Frame refuse
    // elementary frames.
    p.valid = md.video_codec != 0 || md.audio_codec != 0;
    return p;
}

// The packing starts from the default metadata, whose codecs are both 1, so elementary frames that
// come before the first Metadata call are packed with those defaults instead of being refused.
ExtFeed::ExtFeed(ExtWorker *worker, uint64_t id, bool talk, int log_handle, std::string stream_log_form)
    : m_worker(worker),
      m_id(id),
      m_stream(std::move(stream_log_form)),
      m_talk(talk),
      m_log_handle(log_handle),
      m_packing(packing_of(extgate::TOLMMediaMetaData()))
{
}

ExtFeed::~ExtFeed() = default;

bool ExtFeed::post(ExtEntry &&e)
{
    e.feed_id = m_id;
    // The pass lives until the worker's post has returned, so the gate check and the hand-over
    // happen under the same pass.
    TransportFeedGate::Pass pass(m_gate);
    return pass.open() && m_worker && m_worker->post(std::move(e));
}

int ExtFeed::post_frame(OstnetSharedPtrMessage *msg, bool key_frame)
{
    ExtEntry e;
    e.kind = ExtEntry::FRAME;
    // The entry owns the message from here on, so callers must not touch or free it, even when -1
    // comes back.
    e.msg.reset(msg);
    e.key_frame = key_frame;
    if (!post(std::move(e))) return -1;
    m_posted.fetch_add(1);
    return 0;
}

// The result of post is dropped: a notice raised after the gate has closed simply disappears.
void ExtFeed::post_notice(uint16_t type, int32_t event)
{
    ExtEntry e;
    e.kind = ExtEntry::NOTICE;
    e.notice = type;
    e.value = event;
    post(std::move(e));
}

int ExtFeed::Metadata(const extgate::TOLMMediaMetaData &md, int value)
{
    if (m_gate.closed()) return -1;
    {
        // Held over both the merge and the store, so the packing always matches the metadata it
        // was made from. On a talk stream, metadata with audio codec 0 changes nothing here.
        std::lock_guard<std::mutex> l(m_md_lock);
        if (!m_talk) {
            m_metadata = md;
        } else if (md.audio_codec != 0) {
            // The device's own audio on a talk stream is packed with the talk
            // parameters (a talk stream has no video).
            m_metadata.video_codec = 0;
            m_metadata.audio_codec = md.audio_codec;
            m_metadata.audio_channels = md.audio_channels;
            m_metadata.audio_sample_rate = md.audio_sample_rate;
            m_metadata.audio_bits_per_sample = md.audio_bits_per_sample;
        }
        m_packing.store(packing_of(m_metadata));
    }
    ExtEntry e;
    e.kind = ExtEntry::METADATA;
    // The worker gets the metadata as the driver sent it, not the merged talk form. Frames packed
    // earlier keep their old format facts.
    e.metadata.reset(new (std::nothrow) extgate::TOLMMediaMetaData(md));
    e.value = value;
    if (!e.metadata) return -1;
    return post(std::move(e)) ? 0 : -1;
}

int ExtFeed::Event(int32_t event)
{
    ExtEntry e;
    e.kind = ExtEntry::EVENT;
    e.value = event;
    return post(std::move(e)) ? 0 : -1;
}

int ExtFeed::Frame(int32_t data_type, int32_t frame_kind, const uint8_t *data, int32_t len, uint64_t timestamp_ms,
                   const extgate::FrameTime *frame_time)
{
    (void)frame_time;
    if (m_gate.closed()) return -1;
    // Only MEDIA_DATA_INVALID may come without bytes, since it is just a signal.
    if (data_type != extgate::MEDIA_DATA_INVALID && (!data || len <= 0)) return -1;
    switch (data_type) {
    case extgate::MEDIA_DATA_RTP_PS:
    case extgate::MEDIA_DATA_PS: {
        RtpEsDemuxer *d = ps_demuxer();
        if (!d) return -1;
        int ret = data_type == extgate::MEDIA_DATA_RTP_PS ? d->input(data, len) : d->input_ps(data, (size_t)len);
        if (ret < 0)
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "rtp_demuxer_input errpr, ret:%d", ret);
        // Also 0 after a demuxer error, which is only logged; whether the resulting frames were
        // accepted is not reported to the driver.
        return 0;
    }
    case extgate::MEDIA_DATA_INVALID:
        post_notice(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
        return 0;
    case extgate::MEDIA_DATA_ES_FRAME: {
        // One copy serves both the check and the packing, so a Metadata call in between cannot mix
        // two formats in one frame.
        const Packing p = m_packing.load();
        if (!p.valid) {
            post_notice(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000,
                             "SendMediaData video codec and audio codec invalid");
            return -1;
        }
        const uint32_t type = zuq_type_of_frame_kind(frame_kind);
        OstnetSharedPtrMessage *msg = make_frame_message(p.info, type, data, (uint32_t)len, timestamp_ms, p.ext_value);
        if (!msg) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "TolmFrameData encoder error.");
            return -1;
        }
        return post_frame(msg, type == FRAME_TYPE_I);
    }
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "SendMediaData unknown data type:%d", data_type);
        return 0;
    }
}

// Builds the demuxer on the first RTP or program-stream data, so other streams never pay for one.
// A failed set-up is final: the notice goes out once, and each later call returns null, which
// Frame answers with -1.
RtpEsDemuxer *ExtFeed::ps_demuxer()
{
    if (m_rtp_failed) return nullptr;
    if (!m_rtp) {
        // The gateway's payload table (the program-stream unpacker that
        // delivers whole PS packs) and its reorder queue.
        RtpEsDemuxerOptions opt;
        opt.payload_table = &Brakmont::gw::rtp_payload_find;
        opt.queue = Brakmont::gw::rtp_queue_policy(Brakmont::gw::kGatewayMediaQueueWaitMs);
        m_rtp.reset(new (std::nothrow) RtpEsDemuxer(m_log_handle, this, opt));
        if (!m_rtp || m_rtp->init(EXT_RTP_PS_PAYLOAD, 90000, "MP2P") != 0) {
            TOLM_LOG_ERROR(m_log_handle, "rtp ps demuxer init failed, stream:%s", m_stream.c_str());
            m_rtp.reset();
            m_rtp_failed = true;
            post_notice(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
            return nullptr;
        }
    }
    return m_rtp.get();
}

// Uses the format facts and timestamp the demuxer found in the stream, not m_packing or the time
// given to Frame.
void ExtFeed::on_es_frame(const EsFrameInfo &frame)
{
    if (!frame.info || !frame.data || frame.bytes == 0) return;
    OstnetSharedPtrMessage *msg =
        make_frame_message(*frame.info, frame.frame_type, frame.data, (uint32_t)frame.bytes, frame.timestamp_ms);
    if (!msg) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "TolmFrameData encoder error.");
        return;
    }
    post_frame(msg, frame.frame_type == FRAME_TYPE_I);
}

// Only tells the worker; the gate stays as it is, so later frames are still posted.
void ExtFeed::on_bye() { post_notice(EXT_NOTICE_DEVICE_ABORT, EXT_NOTICE_DEVICE_ABORT); }

}  // namespace extmedia
