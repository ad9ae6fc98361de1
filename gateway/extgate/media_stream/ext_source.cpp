#include "ext_source.h"

#include <new>

#include "base/tolm_log.h"
#include "ext_frame_pack.h"
#include "ext_session.h"
#include "ext_session_host.h"
#include "ext_worker.h"
#include "gw_rtsp_adapters.h"
#include "net/tolm_worker.h"
#include "tolm/ostnet_message.h"
#include "transport/transport_events.h"
#include "tolm/tolm_message.h"

namespace extmedia {

::Source *ExtSource::create(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
{
    return new (std::nothrow) ExtSource(play_mode, stream_key, worker);
}

ExtSource::ExtSource(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
    : ::TransportSource(play_mode, stream_key, worker)
{
}

ExtSource::~ExtSource() = default;

ExtWorker *ExtSource::ext_worker() const { return dynamic_cast<ExtWorker *>(m_worker); }

int ExtSource::client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out)
{
    // The gateway's streams are not encrypted: no client gets a password.
    (void)client;
    if (out) *out = nullptr;
    return 0;
}

bool ExtSource::join(ExtTolmSession *session) { return add_client(session); }

void ExtSource::leave(ExtTolmSession *session)
{
    if (!del_client(session)) {
        TOLM_LOG_WARN(m_log_handle, "DelClientConn cannot  find this conn, stream name:%s",
                      stream_name_log_form().c_str());
        return;
    }
    if (client_count() > 0) return;
    std::string sid = m_session_id.empty() ? session->session_id() : m_session_id;
    // Only a stream whose device session was requested is stopped on the
    // device and forgotten; a hub whose start failed early has none.
    ExtWorker *w = ext_worker();
    ExtSessionHost *host = w ? w->host() : nullptr;
    if (!m_session_id.empty() || (host && host->has_stream(m_stream_name))) {
        session->zero_client_close(sid);
        if (host) host->del_media_session(sid);
    }
    clear();
}

void ExtSource::clear()
{
    m_rtp.reset();
    m_rtp_failed = false;
    m_stream_lost = false;
    m_session_id.clear();
}

int ExtSource::cmd_to_device(const std::string &device_id, const std::string &method, const std::string &body,
                             std::string &reply)
{
    ExtWorker *w = ext_worker();
    ExtSessionHost *host = w ? w->host() : nullptr;
    extgate::DeviceCommandPort *port = host ? host->device_port() : nullptr;
    if (!port) {
        TOLM_LOG_ERROR(m_log_handle, "no device layer for %s of %s", method.c_str(), device_id.c_str());
        return -1;
    }
    return port->sendCmd(device_id, method, body, reply);
}

int ExtSource::talk_audio_to_device(const std::string &device_id, const std::string &session_id,
                                    const uint8_t *data, uint32_t len, uint64_t timestamp)
{
    ExtWorker *w = ext_worker();
    ExtSessionHost *host = w ? w->host() : nullptr;
    extgate::DeviceCommandPort *port = host ? host->device_port() : nullptr;
    if (!port) return -1;
    return port->sendTalkAudioFrame(device_id, session_id, data, len, timestamp);
}

void ExtSource::on_device_entry(DeviceEntry &e)
{
    switch (e.kind) {
    case DeviceEntry::MEDIA:
        send_media_data(e.data_type, e.frame_kind, e.data.data(), (int32_t)e.data.size(), e.timestamp_ms);
        break;
    case DeviceEntry::METADATA:
        if (!e.session_id.empty()) send_talk_metadata(e.metadata, e.session_id, e.value);
        else set_metadata(e.metadata);
        break;
    case DeviceEntry::EVENT:
        send_stream_event(e.event, e.session_id);
        break;
    }
}

void ExtSource::set_metadata(const extgate::TOLMMediaMetaData &md)
{
    m_metadata = md;
    TOLM_LOG_INFO(m_log_handle,
                  "SendMediaMetaData videco codec:%d,width:%d,height:%d, audio codec:%d, audio sr:%d, audio bit:%d, "
                  "audio channel:%d, duration: %lld",
                  md.video_codec, md.width, md.height, md.audio_codec, md.audio_sample_rate,
                  md.audio_bits_per_sample, md.audio_channels, (long long)md.duration);
}

int ExtSource::send_media_data(int32_t data_type, int32_t frame_kind, const uint8_t *data, int32_t len,
                               uint64_t timestamp_ms)
{
    switch (data_type) {
    case extgate::MEDIA_DATA_RTP_PS:
    case extgate::MEDIA_DATA_PS: {
        if (!data || len <= 0) return -1;
        RtpEsDemuxer *d = ps_demuxer();
        if (!d) return -1;
        int ret = data_type == extgate::MEDIA_DATA_RTP_PS ? d->input(data, len) : d->input_ps(data, (size_t)len);
        if (ret < 0)
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "rtp_demuxer_input errpr, ret:%d", ret);
        return 0;
    }
    case extgate::MEDIA_DATA_INVALID:
        notice_all(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
        return 0;
    case extgate::MEDIA_DATA_ES_FRAME: {
        if (m_metadata.video_codec == 0 && m_metadata.audio_codec == 0) {
            notice_all(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000,
                             "SendMediaData video codec and audio codec invalid");
            return -1;
        }
        const uint32_t type = zuq_type_of_frame_kind(frame_kind);
        ZuqEncodeInfo info = encode_info_of(m_metadata);
        OstnetSharedPtrMessage *msg = make_frame_message(info, type, data, (uint32_t)(len > 0 ? len : 0), timestamp_ms,
                                                         ext_value_of(m_metadata));
        if (!msg) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "TolmFrameData encoder error.");
            return -1;
        }
        send_to_all_client(msg, type == FRAME_TYPE_I);
        delete msg;
        return 0;
    }
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "SendMediaData unknown data type:%d", data_type);
        return 0;
    }
}

RtpEsDemuxer *ExtSource::ps_demuxer()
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
            TOLM_LOG_ERROR(m_log_handle, "rtp ps demuxer init failed, stream:%s", stream_name_log_form().c_str());
            m_rtp.reset();
            m_rtp_failed = true;
            notice_all(EXT_NOTICE_STREAM_INVALID, EXT_NOTICE_STREAM_INVALID);
            return nullptr;
        }
    }
    return m_rtp.get();
}

void ExtSource::on_es_frame(const EsFrameInfo &frame)
{
    if (!frame.info || !frame.data || frame.bytes == 0) return;
    OstnetSharedPtrMessage *msg =
        make_frame_message(*frame.info, frame.frame_type, frame.data, (uint32_t)frame.bytes, frame.timestamp_ms);
    if (!msg) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 5000, "TolmFrameData encoder error.");
        return;
    }
    send_to_all_client(msg, frame.frame_type == FRAME_TYPE_I);
    delete msg;
}

void ExtSource::on_bye() { notice_all(EXT_NOTICE_DEVICE_ABORT, EXT_NOTICE_DEVICE_ABORT); }

int ExtSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    m_frames++;
    m_stream_lost = false;
    return TransportSource::send_to_all_client(msg, is_key_frame);
}

void ExtSource::notice_all(uint16_t type, int32_t event)
{
    for_each_client([&](::TolmConnection *c) {
        if (auto *s = dynamic_cast<ExtTolmSession *>(c)) s->notice(type, event);
    });
}

int ExtSource::send_talk_metadata(const extgate::TOLMMediaMetaData &md, const std::string &session_id,
                                  int32_t result)
{
    // The device's own audio on the talk stream is packed with the talk
    // parameters (a talk stream has no video).
    if (md.audio_codec != 0) {
        m_metadata.video_codec = 0;
        m_metadata.audio_codec = md.audio_codec;
        m_metadata.audio_channels = md.audio_channels;
        m_metadata.audio_sample_rate = md.audio_sample_rate;
        m_metadata.audio_bits_per_sample = md.audio_bits_per_sample;
    }
    int found = -1;
    for_each_client([&](::TolmConnection *c) {
        auto *s = dynamic_cast<ExtTolmSession *>(c);
        if (found == 0 || !s || s->session_id() != session_id) return;
        s->notify_talk_metadata(md.audio_codec, md.audio_sample_rate, md.audio_bits_per_sample, md.audio_channels,
                                result);
        found = 0;
    });
    return found;
}

// The drivers' detail for a stream that stayed lost is the reason the
// players know for an offline device.
static_assert(extgate::STREAM_DETAIL_DEVICE_OFFLINE == TRANSPORT_ABORT_DEVICE_OFFLINE);

void ExtSource::send_stream_event(int32_t event, const std::string &session_id)
{
    if (event & extgate::STREAM_EVENT_OPEN_FAILED) {
        m_stream_lost = false;
        notice_all(EXT_NOTICE_DEVICE_ABORT, event & 0xFFFF);
    } else if (event & extgate::STREAM_EVENT_OTHER) {
        notice_all(EXT_NOTICE_DEVICE_OTHER, event & 0xFFFF);
    } else if (event == extgate::STREAM_EVENT_DEVICE_ONLINE) {
        TOLM_LOG_INFO(m_log_handle, "NotifyDeviceClientOnline, stream:%s", stream_name_log_form().c_str());
    } else if (event == extgate::STREAM_EVENT_DEVICE_OFFLINE) {
        m_stream_lost = false;
        notice_all(EXT_NOTICE_DEVICE_ABORT, EXT_NOTICE_DEVICE_ABORT);
    } else if (event == extgate::STREAM_EVENT_STREAM_LOST) {
        // The device tries its stream again; it ends the clients itself
        // (STREAM_EVENT_OPEN_FAILED) when the stream does not come back.
        m_stream_lost = true;
        TOLM_LOG_WARN(m_log_handle, "SendStreamEvent stream lost, waiting for the device, stream:%s",
                      stream_name_log_form().c_str());
    } else if (event == extgate::STREAM_EVENT_TALK_READY) {
        bool done = false;
        for_each_client([&](::TolmConnection *c) {
            auto *s = dynamic_cast<ExtTolmSession *>(c);
            if (done || !s || s->session_id() != session_id) return;
            s->notify_talk_ready();
            done = true;
        });
    } else {
        TOLM_LOG_WARN(m_log_handle, "SendStreamEvent unkown event:%d", event);
    }
    TOLM_LOG_INFO(m_log_handle, "SendStreamEvent  event:%d", event);
}

}  // namespace extmedia
