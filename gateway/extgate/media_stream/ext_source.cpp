/*
 * Hub of one stream on its channel's worker: it ties the client sessions that watch or talk to the
 * device session that feeds them. open_device_session enters a feed in the host's table and
 * registers the hub under the feed's id; entries from that feed then arrive in on_feed, which
 * sends them out to the clients as frames, notices, metadata or events. Commands and talk audio go
 * the other way, through the worker's host to the device port. When the last client leaves, the
 * device is told to stop, the table entry goes and the feed is closed.
 */
#include "ext_source.h"

#include <new>

#include "base/tolm_log.h"
#include "ext_feed.h"
#include "ext_frame_pack.h"
#include "ext_session.h"
#include "ext_session_host.h"
#include "ext_worker.h"
#include "net/tolm_worker.h"
#include "tolm/ostnet_message.h"
#include "transport/transport_events.h"
#include "tolm/tolm_message.h"

namespace extmedia {

::Source *ExtSource::create(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
{
    // Yields null when memory runs out instead of throwing, so the caller has to test the result.
    return new (std::nothrow) ExtSource(play_mode, stream_key, worker);
}

ExtSource::ExtSource(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker)
    : ::TransportSource(play_mode, stream_key, worker)
{
}

// The worker's registration holds a bare pointer to this hub, so it has to be gone before the
// object is.
ExtSource::~ExtSource() { close_feed(); }

// Null when there is no worker or it is of another type; the methods here test for that before
// they use it.
ExtWorker *ExtSource::ext_worker() const { return dynamic_cast<ExtWorker *>(m_worker); }

int ExtSource::client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out)
{
    // The gateway's streams are not encrypted: no client gets a password.
    (void)client;
    if (out) *out = nullptr;
    return 0;
}

bool ExtSource::join(ExtTolmSession *session) { return add_client(session); }

// A session the hub does not hold ends at the warning, so it cannot cause a stop command. While
// other clients remain, the device session keeps running.
void ExtSource::leave(ExtTolmSession *session)
{
    if (!del_client(session)) {
        TOLM_LOG_WARN(m_log_handle, "DelClientConn cannot  find this conn, stream name:%s",
                      stream_name_log_form().c_str());
        return;
    }
    if (client_count() > 0) return;
    // A copy, because clear() empties m_session_id. Without a device session of the hub's own, the
    // leaving session's id stands in.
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

// m_talk keeps its value here; the next successful open_device_session sets it again.
void ExtSource::clear()
{
    close_feed();
    m_stream_lost = false;
    m_session_id.clear();
}

// Does nothing without a feed. The feed is shared with the host's table, so dropping the pointer
// alone would not end it: close() does. On the last leave del_media_session has already closed the
// same feed, so ExtFeed::close() must bear a second call. The id is read before the reset, as the
// hub is registered under it.
void ExtSource::close_feed()
{
    if (!m_feed) return;
    if (ExtWorker *w = ext_worker()) w->unregister_hub(m_feed->id());
    m_feed->close();
    m_feed.reset();
}

// The old feed is closed first, so a failed call leaves the hub with no feed at all. Returns -1
// without a host, or when the table refuses the id because it already feeds another stream.
int ExtSource::open_device_session(ExtSessionHost *host, const std::string &session_id, bool talk)
{
    close_feed();
    ExtWorker *w = ext_worker();
    // The route of the stream, once: the driver's frames go through this
    // feed to this worker and this hub, with nothing looked up per frame.
    auto feed = std::make_shared<ExtFeed>(w, transport_next_feed_id(), talk, get_log_handle(), stream_name_log_form());
    if (!host || host->add_media_session(session_id, m_stream_name, feed) != 0) {
        feed->close();
        return -1;
    }
    // From here on `feed` is empty, which is why the registration below reads the id from m_feed.
    m_feed = std::move(feed);
    m_talk = talk;
    m_session_id = session_id;
    if (w) w->register_hub(m_feed->id(), this);
    return 0;
}

// Gives the port's own result, or -1 with `reply` untouched when worker, host or port is absent.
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
    // No log line here, as it would repeat with every audio block.
    if (!port) return -1;
    return port->sendTalkAudioFrame(device_id, session_id, data, len, timestamp);
}

// The meaning of e.value depends on the kind: the notice's event, the result sent with talk
// metadata, or the stream event's code. Frames without a message and metadata entries without
// metadata are dropped.
void ExtSource::on_feed(ExtEntry &e)
{
    switch (e.kind) {
    case ExtEntry::FRAME:
        if (e.msg) send_to_all_client(e.msg.get(), e.key_frame);
        break;
    case ExtEntry::NOTICE:
        notice_all(e.notice, e.value);
        break;
    case ExtEntry::METADATA:
        if (!e.metadata) break;
        // Talk metadata answers one session, the one whose id opened the device session.
        if (m_talk) send_talk_metadata(*e.metadata, m_session_id, e.value);
        else set_metadata(*e.metadata);
        break;
    case ExtEntry::EVENT:
        send_stream_event(e.value, m_talk ? m_session_id : std::string());
        break;
    }
}

// Writes the values to the log only; nothing is stored or sent to the clients.
void ExtSource::set_metadata(const extgate::TOLMMediaMetaData &md)
{
    TOLM_LOG_INFO(m_log_handle,
                  "SendMediaMetaData videco codec:%d,width:%d,height:%d, audio codec:%d, audio sr:%d, audio bit:%d, "
                  "audio channel:%d, duration: %lld",
                  md.video_codec, md.width, md.height, md.audio_codec, md.audio_sample_rate,
                  md.audio_bits_per_sample, md.audio_channels, (long long)md.duration);
}


int ExtSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    m_frames++;
    // A frame shows that the stream is back, so it ends the lost state that
    // STREAM_EVENT_STREAM_LOST set.
    m_stream_lost = false;
    return TransportSource::send_to_all_client(msg, is_key_frame);
}

void ExtSource::notice_all(uint16_t type, int32_t event)
{
    for_each_client([&](::TolmConnection *c) {
        // Clients of another type are skipped, and a failed notice does not keep the rest from
        // getting theirs.
        if (auto *s = dynamic_cast<ExtTolmSession *>(c)) s->notice(type, event);
    });
}

int ExtSource::send_talk_metadata(const extgate::TOLMMediaMetaData &md, const std::string &session_id,
                                  int32_t result)
{
    // Doubles as the result and as the mark that the session was found: the loop runs over every
    // client, so later ones are passed over once it is 0. It stays -1 when no client has the id.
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
    // The two flag tests come before the comparisons with whole codes, so an event with either bit
    // set never reaches those. The low 16 bits carry the detail: a low half of 0x0007 reaches the
    // clients as 7, whatever the upper bits hold.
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
