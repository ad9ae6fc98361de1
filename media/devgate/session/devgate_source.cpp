#include "devgate_source.h"

#include <cstring>

#include "base/tolm_log.h"
#include "devgate_connection.h"
#include "net/tolm_server.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm_conn_tolm.h"

namespace devgate {

namespace {

::Source *make_devgate_source(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
{
    return new DevgateSource(play_mode, stream_name, worker);
}

}  // namespace

void install_source_creator() { set_source_creator(&make_devgate_source); }

DevgateSource::DevgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
    : ::Source(play_mode, stream_name, worker)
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
                      m_stream_name.c_str());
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
    if (!m_passwd.empty()) memset(&m_passwd[0], 0, m_passwd.size());
    m_passwd.clear();
    if (!m_tolm_player.empty()) {
        TOLM_LOG_INFO(m_log_handle, "del_device_conn conn:%p, m_device:%p", (void *)conn, (void *)m_device);
        // A client may leave from inside its notice: walk a copy.
        std::map<int, TolmConnTolm *> clients = m_tolm_player;
        for (auto &kv : clients) {
            if (m_tolm_player.count(kv.first)) kv.second->notify_client_device_offline();
        }
    }
    return 0;
}

bool DevgateSource::add_tolm_client_conn(TolmConnTolm *session)
{
    if (session == nullptr) return false;
    return m_tolm_player.emplace(session->get_fd(), session).second;
}

void DevgateSource::del_tolm_client_conn(TolmConnTolm *session)
{
    if (session == nullptr) return;
    // By the session itself: its socket may already be gone.
    bool erased = false;
    for (auto it = m_tolm_player.begin(); it != m_tolm_player.end();) {
        if (it->second == session) {
            it = m_tolm_player.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    if (erased && m_tolm_player.empty() && m_device != nullptr) m_device->notify_device_client_offline();
}

int DevgateSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    std::map<int, TolmConnTolm *> clients = m_tolm_player;
    for (auto &kv : clients) {
        if (m_tolm_player.count(kv.first)) kv.second->on_message(msg, is_key_frame);
    }
    return 0;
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
    m_passwd = passwd;
    TOLM_LOG_INFO(m_log_handle, "send_passwd_to_all_client m_device:%p, m_tolm_player size:%d", (void *)m_device,
                  (int)m_tolm_player.size());
    if (m_tolm_player.empty() || passwd.empty()) return 0;
    std::map<int, TolmConnTolm *> clients = m_tolm_player;
    for (auto &kv : clients) {
        if (!m_tolm_player.count(kv.first)) continue;
        TolmConnTolm *c = kv.second;
        std::string key = c->get_client_public_key();
        if (key.empty()) continue;
        OstnetSharedPtrMessage *m = c->get_client_media_passwd_msg();
        if (m == nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "crypt_by_3rd_public_key error.");
            return -1;
        }
        c->on_message(m, false);
        delete m;
    }
    return 0;
}

int DevgateSource::get_active_client_num() const
{
    int n = 0;
    for (const auto &kv : m_tolm_player)
        if (kv.second->get_conn_status() == TOLM_SESSION_ADMITTED) ++n;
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
    if (m_tolm_player.empty()) return 0;
    return m_tolm_player.begin()->second->notify_client_talk_readble(flag);
}

int DevgateSource::notify_device_client_online()
{
    if (m_device == nullptr) return 0;
    return m_device->notify_device_client_online();
}

int DevgateSource::notify_client_device_online()
{
    std::map<int, TolmConnTolm *> clients = m_tolm_player;
    for (auto &kv : clients) {
        if (m_tolm_player.count(kv.first)) kv.second->notify_client_device_online();
    }
    return 0;
}

bool DevgateSource::is_device_over_limit() const
{
    DevgateConnection *dev = get_device();
    return dev != nullptr && dev->is_over_limit();
}

bool DevgateSource::should_destroy()
{
    if (m_device != nullptr || !m_tolm_player.empty()) return false;
    m_worker = nullptr;
    TOLM_LOG_WARN(m_log_handle, "source should destroy, m_play_mode:%s, m_stream_name:%s", m_play_mode.c_str(),
                  m_stream_name.c_str());
    return true;
}

bool DevgateSource::is_idle() const { return m_tolm_player.empty() && ::Source::is_idle(); }

}  // namespace devgate
