#include "devgate_source.h"

#include <cstring>

#include "base/tolm_log.h"
#include "devgate_connection.h"
#include "net/tolm_server.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm_conn_tolm.h"

namespace devgate {

::Source *new_devgate_source(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
{
    return new DevgateSource(play_mode, stream_name, worker);
}

DevgateSource::DevgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
    : ::TransportSource(play_mode, stream_name, worker)
{
    TOLM_LOG_INFO(m_log_handle, "Source construction, this:%p", (void *)this);
}

DevgateSource::~DevgateSource() { TOLM_LOG_INFO(m_log_handle, "Source destruction, this:%p", (void *)this); }

DevgateConnection *DevgateSource::get_device() const { return dynamic_cast<DevgateConnection *>(m_device); }

int DevgateSource::add_device_conn(::TolmConnection *conn)
{
    if (conn == nullptr) return -1;
    if (m_device != nullptr) {
        TOLM_LOG_WARN(m_log_handle, "source add device %s %s, maybe relogin", m_play_mode.c_str(),
                      stream_name_log_form().c_str());
        return -1;
    }
    m_device = conn;
    return 0;
}

int DevgateSource::del_device_conn(::TolmConnection *conn)
{
    TOLM_LOG_INFO(m_log_handle, "del_device_conn conn:%p, m_device:%p", (void *)conn, (void *)m_device);
    if (conn == nullptr || conn != m_device) return 0;
    m_device = nullptr;
    // The password belongs to the device that sent it.
    wipe_passwd();
    if (client_count() != 0) {
        TOLM_LOG_INFO(m_log_handle, "del_device_conn conn:%p, m_device:%p", (void *)conn, (void *)m_device);
        // A client may leave from inside its notice: the walk allows it.
        for_each_client([](::TolmConnection *c) { static_cast<TolmConnTolm *>(c)->notify_client_device_offline(); });
    }
    return 0;
}

bool DevgateSource::add_tolm_client_conn(TolmConnTolm *session) { return add_client(session); }

void DevgateSource::del_tolm_client_conn(TolmConnTolm *session)
{
    // By the session itself: its socket may already be gone.
    if (del_client(session) && client_count() == 0 && m_device != nullptr) m_device->notify_device_client_offline();
}

int DevgateSource::send_to_device(OstnetSharedPtrMessage *msg, int type, DevgateConnection *from)
{
    DevgateConnection *dev = get_device();
    if (dev == nullptr) return -1;
    if (dev->get_conn_type() == CONN_TOLM) {
        dev->on_message(msg, false);
        return 0;
    }
    if (dev->get_conn_type() == CONN_RTMP) {
        dev->on_message(msg, false);
        switch (type) {
        case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED:
        case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP:
        case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME:
        case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
            dev->send_vod_cmd_msg(msg, type, from);
            break;
        case TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
            dev->send_insert_key_frame_req();
            break;
        default:
            break;
        }
        return 0;
    }
    return -1;
}

int DevgateSource::send_passwd_to_all_client(const std::string &passwd, int flag)
{
    (void)flag;
    keep_passwd(passwd.data(), passwd.size());
    TOLM_LOG_INFO(m_log_handle, "send_passwd_to_all_client m_device:%p, m_tolm_player size:%d", (void *)m_device,
                  (int)client_count());
    return send_passwd_to_clients();
}

int DevgateSource::client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out)
{
    auto *c = static_cast<TolmConnTolm *>(client);
    if (c->get_client_public_key().empty()) return 0;
    *out = c->get_client_media_passwd_msg();
    return *out ? 1 : -1;
}

int DevgateSource::get_active_client_num() const
{
    int n = 0;
    const_cast<DevgateSource *>(this)->for_each_client([&n](::TolmConnection *c) {
        if (static_cast<TolmConnTolm *>(c)->get_conn_status() == TOLM_SESSION_ADMITTED) ++n;
    });
    return n;
}

int DevgateSource::notify_device_play_or_pause(const std::string &speed)
{
    DevgateConnection *dev = get_device();
    if (dev == nullptr) {
        TOLM_LOG_WARN(m_log_handle, "device conn is not ready or device close by itself!");
        return 0;
    }
    return dev->notify_device_vod_play_or_pause(speed);
}

int DevgateSource::notify_client_readable(bool flag)
{
    ::TolmConnection *first = first_client();
    if (!first) return 0;
    return static_cast<TolmConnTolm *>(first)->notify_client_talk_readble(flag);
}

int DevgateSource::notify_device_client_online()
{
    if (m_device == nullptr) return 0;
    return m_device->notify_device_client_online();
}

int DevgateSource::notify_client_device_online()
{
    for_each_client([](::TolmConnection *c) { static_cast<TolmConnTolm *>(c)->notify_client_device_online(); });
    return 0;
}

bool DevgateSource::is_device_over_limit() const
{
    DevgateConnection *dev = get_device();
    return dev != nullptr && dev->is_over_limit();
}

bool DevgateSource::should_destroy()
{
    if (m_device != nullptr || client_count() != 0) return false;
    m_worker = nullptr;
    TOLM_LOG_WARN(m_log_handle, "source should destroy, m_play_mode:%s, m_stream_name:%s", m_play_mode.c_str(),
                  stream_name_log_form().c_str());
    return true;
}

}  // namespace devgate
