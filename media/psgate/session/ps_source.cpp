#include "ps_source.h"

#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "securec.h"
#include "net/tolm_server.h"
#include "ps_connection.h"
#include "ps_messages.h"
#include "tolm/ostnet_message.h"
#include "tolm_conn_tolm.h"

namespace psgate {

::Source *PsgateSource::create(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
{
    return new (std::nothrow) PsgateSource(play_mode, stream_name, worker);
}

PsgateSource::PsgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
    : ::TransportSource(play_mode, stream_name, worker)
{
    TOLM_LOG_INFO(m_log_handle, "Source construct stream_name:%s, this:%p", stream_name_log_form().c_str(),
                  (void *)this);
}

PsgateSource::~PsgateSource()
{
    TOLM_LOG_INFO(m_log_handle, "Source destruct stream_name:%s, this:%p", stream_name_log_form().c_str(),
                  (void *)this);
}

int PsgateSource::add_device_conn(::TolmConnection *conn)
{
    if (!conn) return -1;
    if (m_device && m_device != conn) {
        TOLM_LOG_WARN(m_log_handle, "source add device %s %s, maybe relogin", m_play_mode.c_str(),
                      stream_name_log_form().c_str());
        // The device side of a session is stopped at the device by its session
        // id. A newcomer of the session the serving side carries (a set-up
        // attempt of that session that failed or came late) must not send that
        // stop on its way out: it would end the stream the serving side gets.
        auto *fresh = dynamic_cast<psgate::TolmConnection *>(conn);
        auto *serving = dynamic_cast<psgate::TolmConnection *>(m_device);
        if (fresh && serving && fresh->get_session_id() == serving->get_session_id()) fresh->forgo_stream_stop();
        conn->notify_device_client_offline();
        return -1;
    }
    m_device = conn;
    conn->set_source(this);
    return 0;
}

int PsgateSource::del_device_conn(::TolmConnection *conn, int reason)
{
    TOLM_LOG_INFO(m_log_handle, "del_device_conn conn:%p, m_device:%p, reason:%d", (void *)conn, (void *)m_device,
                  reason);
    if (!conn || conn != m_device) return -1;
    m_device = nullptr;
    // A client may leave from inside its notice: the walk allows it.
    for_each_client([reason](::TolmConnection *c) {
        auto *s = static_cast<TolmConnTolm *>(c);
        if (reason == PS_DEVICE_LEFT_PLAYBACK_OVER)
            s->notify_client_device_playback_over();
        else
            s->notify_client_device_offline();
    });
    wipe_passwd();
    return 0;
}

bool PsgateSource::has_client(const TolmConnTolm *session) const { return TransportSource::has_client(session); }

int PsgateSource::add_tolm_client_conn(TolmConnTolm *session)
{
    if (!session) return -1;
    add_client(session);
    return 0;
}

int PsgateSource::del_tolm_client_conn(TolmConnTolm *session)
{
    if (!session) return -1;
    del_client(session);
    if (client_count() == 0 && m_device) m_device->notify_device_client_offline();
    return 0;
}

int PsgateSource::notify_client_device_online()
{
    for_each_client([](::TolmConnection *c) { static_cast<TolmConnTolm *>(c)->notify_client_device_online(); });
    return 0;
}

int PsgateSource::notify_client_device_event(int type, int event)
{
    for_each_client(
        [type, event](::TolmConnection *c) { static_cast<TolmConnTolm *>(c)->send_notify_event(type, event); });
    return 0;
}

int PsgateSource::send_passwd_to_all_client(char *password, int len)
{
    if (!password || len <= 0) return -1;
    keep_passwd(password, (size_t)len);
    tolm_wipe(password, (size_t)len);
    return send_passwd_to_clients();
}

int PsgateSource::client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out)
{
    auto *c = static_cast<TolmConnTolm *>(client);
    if (c->get_client_public_key().empty()) return 0;
    *out = c->get_client_media_passwd_msg();
    return *out ? 1 : -1;
}

int PsgateSource::send_to_device(OstnetSharedPtrMessage *msg, int type, TolmConnection *from)
{
    (void)type;
    (void)from;
    auto *dev = dynamic_cast<psgate::TolmConnection *>(m_device);
    if (!msg || !dev || !dev->is_gb28181_media_conn()) return -1;
    dev->on_message(msg, false);
    return 0;
}

int PsgateSource::notify_device_play_or_pause(const std::string &speed)
{
    auto *dev = dynamic_cast<psgate::TolmConnection *>(m_device);
    if (!dev) {
        TOLM_LOG_WARN(m_log_handle, "device conn is not ready or device close by itself!");
        return 0;
    }
    return dev->notify_device_vod_play_or_pause(speed);
}

int PsgateSource::notify_device_client_online()
{
    if (!m_device) return 0;
    return m_device->notify_device_client_online();
}

void PsgateSource::set_gb28181_info(uint32_t ssrc, const std::string &trans_proto, const std::string &start_time,
                              const std::string &end_time)
{
    m_ssrc = ssrc;
    m_trans_proto = trans_proto;
    m_gb_start_time = start_time;
    m_gb_end_time = end_time;
    auto *dev = dynamic_cast<psgate::TolmConnection *>(m_device);
    if (dev) dev->set_gb28181_info(ssrc, trans_proto, start_time, end_time);
}

bool PsgateSource::should_destroy() const
{
    if (m_device || client_count() != 0) return false;
    TOLM_LOG_INFO(m_log_handle, "should destroy source:%p", (void *)this);
    return true;
}

}  // namespace psgate
