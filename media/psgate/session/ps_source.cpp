#include "ps_source.h"

#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "securec.h"
#include "net/tolm_server.h"
#include "ps_connection.h"
#include "ps_messages.h"
#include "tolm/ostnet_message.h"
#include "tolm_conn_tolm.h"

namespace psgate {

namespace {

::Source *make_ps_source(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
{
    return new (std::nothrow) psgate::PsgateSource(play_mode, stream_name, worker);
}

}  // namespace

void PsgateSource::install() { set_source_creator(make_ps_source); }

PsgateSource::PsgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker)
    : ::Source(play_mode, stream_name, worker)
{
    TOLM_LOG_INFO(m_log_handle, "Source construct stream_name:%s, this:%p", m_stream_name.c_str(), (void *)this);
}

PsgateSource::~PsgateSource()
{
    wipe_passwd();
    TOLM_LOG_INFO(m_log_handle, "Source destruct stream_name:%s, this:%p", m_stream_name.c_str(), (void *)this);
}

void PsgateSource::wipe_passwd()
{
    for (auto &c : m_passwd) c = '\0';
}

int PsgateSource::add_device_conn(::TolmConnection *conn)
{
    if (!conn) return -1;
    if (m_device && m_device != conn) {
        TOLM_LOG_WARN(m_log_handle, "source add device %s %s, maybe relogin", m_play_mode.c_str(),
                      m_stream_name.c_str());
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
    // A client may leave from inside its notice: walk a snapshot.
    std::vector<TolmConnTolm *> clients;
    for (auto &kv : m_clients) clients.push_back(kv.second);
    for (TolmConnTolm *c : clients) {
        if (!has_client(c)) continue;
        if (reason == PS_DEVICE_LEFT_PLAYBACK_OVER) c->notify_client_device_playback_over();
        else c->notify_client_device_offline();
    }
    wipe_passwd();
    return 0;
}

bool PsgateSource::has_client(const TolmConnTolm *session) const
{
    for (auto &kv : m_clients)
        if (kv.second == session) return true;
    return false;
}

int PsgateSource::add_tolm_client_conn(TolmConnTolm *session)
{
    if (!session) return -1;
    m_clients.emplace(session->get_fd(), session);
    return 0;
}

int PsgateSource::del_tolm_client_conn(TolmConnTolm *session)
{
    if (!session) return -1;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (it->second == session) it = m_clients.erase(it);
        else ++it;
    }
    if (m_clients.empty() && m_device) m_device->notify_device_client_offline();
    return 0;
}

int PsgateSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (!msg) return -1;
    std::vector<TolmConnTolm *> clients;
    for (auto &kv : m_clients) clients.push_back(kv.second);
    for (TolmConnTolm *c : clients)
        if (has_client(c)) c->on_message(msg, is_key_frame);
    return 0;
}

int PsgateSource::notify_client_device_online()
{
    std::vector<TolmConnTolm *> clients;
    for (auto &kv : m_clients) clients.push_back(kv.second);
    for (TolmConnTolm *c : clients)
        if (has_client(c)) c->notify_client_device_online();
    return 0;
}

int PsgateSource::notify_client_device_event(int type, int event)
{
    std::vector<TolmConnTolm *> clients;
    for (auto &kv : m_clients) clients.push_back(kv.second);
    for (TolmConnTolm *c : clients)
        if (has_client(c)) c->send_notify_event(type, event);
    return 0;
}

int PsgateSource::send_passwd_to_all_client(char *password, int len)
{
    if (!password || len <= 0) return -1;
    wipe_passwd();
    m_passwd.assign(password, (size_t)len);
    memset_s(password, (size_t)len, 0, (size_t)len);
    for (auto &kv : m_clients) {
        TolmConnTolm *c = kv.second;
        if (c->get_client_public_key().empty()) continue;
        OstnetSharedPtrMessage *m = c->get_client_media_passwd_msg();
        if (!m) {
            TOLM_LOG_ERROR(m_log_handle, "crypt_by_3rd_public_key error.");
            return -1;
        }
        c->on_message(m, false);
        delete m;
    }
    return 0;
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
    if (m_device || !m_clients.empty()) return false;
    TOLM_LOG_INFO(m_log_handle, "should destroy source:%p", (void *)this);
    return true;
}

bool PsgateSource::is_idle() const { return !m_device && m_clients.empty() && ::Source::is_idle(); }

}  // namespace psgate
