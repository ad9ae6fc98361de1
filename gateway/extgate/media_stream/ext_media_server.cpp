/*
 * Brings up the gateway's Tolm listener with its token store and workers, and routes sessions and
 * play tokens between them. A connection becomes an ExtTolmSession; once its token is accepted,
 * its worker key picks the worker that runs it. Tokens from the HTTP API take the other way in:
 * add_play_token moves the work to the server thread and waits there for the outcome, and
 * OnNewToken completes a session that was parked for its token. The server thread owns the token
 * store, so other threads must go through that call.
 */
#include "ext_media_server.h"


#include <algorithm>
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "ext_session.h"
#include "ext_session_host.h"
#include "ext_source.h"
#include "ext_token_store.h"
#include "ext_worker.h"
#include "net/socket_utils.h"
#include "platform/redis_pool.h"

namespace extmedia {

ExtMediaServer::ExtMediaServer(const ExtMediaSettings &settings, TolmConfig &config, ExtSessionHost *host)
    : ::TolmServer(config, ExtSource::create), m_settings(settings), m_host(host)
{
    set_transport_host(host);
}

// Done here and not left to the base class: once a base destructor runs, m_settings and m_host are
// gone and virtual calls no longer reach this class. Calls for the server thread are cancelled
// before the threads are stopped.
ExtMediaServer::~ExtMediaServer()
{
    cancel_server_calls();
    stop_threads();
}

int ExtMediaServer::start()
{
    TOLM_LOG_INFO(m_log_handle, "[%d]MediaServer Init start.", m_log_handle);
    if (m_rsa.generate_rsa_key() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]generate_rsa_key  error.", m_log_handle);
        return -1;
    }
    if (!m_token_manager) m_token_manager = build_token_manager();
    if (!m_token_manager) return -1;
    if (m_settings.configuration_center != "apollo") {
        int ret = RedisConnectPool::instance()->init(m_log_handle + 4, m_settings.redis_host, m_settings.redis_port,
                                                     m_settings.redis_password, 0, 2, 4);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_handle, "[%d]tolm server redis init  error", m_log_handle);
            return -1;
        }
    }
    set_unidentified_limits(m_settings.unidentified_max, m_settings.unidentified_per_addr);
    // At least two workers run whatever the settings say: 1 or 0 becomes 2, 4 stays 4.
    const RuntimeStart started = start_runtime(std::max(m_settings.workers, 2));
    if (started == RuntimeStart::engine_failed) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]MediaServer Init create epoll error", m_log_handle);
        return -1;
    }
    if (started == RuntimeStart::worker_failed) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]MediaServer Init worker error", m_log_handle);
        return -1;
    }
    // Listening comes last, since a connection accepted earlier could find no token store to
    // verify against and no worker to run on.
    if (listen_tolm_stream(m_settings.listen_addr, m_settings.listen_port) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]ListenTolmServer StartListen error, addr:%s, port:%u", m_log_handle,
                       m_settings.listen_addr.c_str(), (unsigned)m_settings.listen_port);
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "[%d]MediaServer initialization succeeded, port:%u", m_log_handle,
                  (unsigned)tolm_port());
    return 0;
}

TolmWorker *ExtMediaServer::create_worker(int log_handle)
{
    return new (std::nothrow) ExtWorker(log_handle, ExtSource::create, m_host);
}

MediaUrlTokenManager *ExtMediaServer::create_token_manager(int log_tag)
{
    return new (std::nothrow)
        MediaUrlTokenManager(log_tag, this, ext_token_rules(m_settings.configuration_center != "apollo"));
}

TolmConnection *ExtMediaServer::create_connection(int type, int fd, int log_handle)
{
    if (type != TOLM_LISTENER_TOLM) return nullptr;
    return new_ext_session(fd, log_handle, this);
}

ExtWorker *ExtMediaServer::ext_worker_of(const std::string &worker_key)
{
    // The workers are fixed once the server started; the hash is the one
    // the hand-over of sessions uses.
    if (m_workers.empty()) return nullptr;
    // The static_cast holds because create_worker makes nothing but ExtWorker objects. With 4
    // workers a hash of 10 picks index 2, and the same key gives the same worker for as long as
    // the worker count stands.
    return static_cast<ExtWorker *>(m_workers[stream_hash(worker_key) % (uint32_t)m_workers.size()]);
}

uint64_t ExtMediaServer::sent_bytes() const
{
    uint64_t n = 0;
    for (TolmWorker *w : m_workers) n += w->get_sent_bytes();
    return n;
}

int ExtMediaServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    return admit_token_waiter(token, param, [&](TolmConnection *conn) -> TolmWorker * {
        auto *s = dynamic_cast<ExtTolmSession *>(conn);
        // accept_token runs first because it fills in the worker key that the next lines read. A
        // null return means this session does not take the token.
        if (!s || !s->accept_token(param)) return nullptr;
        TOLM_LOG_INFO(m_log_handle, "select work by stream name without stream type:%s", s->worker_key().c_str());
        return ext_worker_of(s->worker_key());
    });
}

bool ExtMediaServer::add_play_token(const std::string &body, const std::string &secret, const std::string &play_mode,
                                    extgate::PlayUrlGrant &grant)
{
    // The token store is the server thread's: the record is made there.
    struct Outcome {
        bool ok = false;
        extgate::PlayUrlGrant grant;
    };
    // Shared with the call and not kept on this stack: after a time-out this function returns
    // while the call may still run and write its outcome. The strings are captured by copy for the
    // same reason.
    auto out = std::make_shared<Outcome>();
    const ServerCalls::Outcome r = call_on_server_thread(
        [this, out, body, secret, play_mode] {
            const std::string desc = url_token_description_with_play_mode(body, play_mode);
            TokenParam *rec = desc.empty() || !m_token_manager ? nullptr : m_token_manager->AddUrlToken(desc, secret);
            if (!rec) return;
            out->ok = true;
            out->grant.need_create_url = rec->need_create_url;
            out->grant.device_id = rec->device_id;
            out->grant.token = rec->url_token;
        },
        EXT_ADD_TOKEN_WAIT_MS);
    if (r == ServerCalls::Outcome::timed_out) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]play token not stored in time", m_log_handle);
        return false;
    }
    // The outcome is read only once the call is reported done, so the two threads never touch it
    // together; `grant` stays unchanged on every failure.
    if (r != ServerCalls::Outcome::done || !out->ok) return false;
    grant = out->grant;
    return true;
}

}  // namespace extmedia
