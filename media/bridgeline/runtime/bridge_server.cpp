#include "bridge_server.h"


#include <algorithm>
#include <memory>
#include <new>

#include "base/tolm_log.h"
#include "net/socket_utils.h"
#include "bridge_session.h"
#include "bridge_source.h"
#include "bridge_worker.h"
#include "bridgeline_token_store.h"

namespace Brakmont {

namespace {

// Longest an inner-API thread waits for the server thread to store a token.
constexpr int BRIDGE_ADD_TOKEN_WAIT_MS = 5000;
// How long a session may take for its handshake and its token's record.
constexpr uint64_t BRIDGE_UNIDENTIFIED_LIMIT_MS = 30000;
// How often a worker looks at its streams: a source that ended, a stream
// whose sessions are gone, a stopped source whose release time has come.
constexpr uint64_t BRIDGE_STREAM_CHECK_MS = 200;

TolmWorkerPolicy bridge_worker_policy()
{
    TolmWorkerPolicy p;
    p.check_pass_ms = BRIDGE_STREAM_CHECK_MS;
    // The cameras' RTSP connections live on the workers of their streams: a
    // send pass visits one only when something of it is due (a write, a
    // keep-alive, a receiver report, a time-out), not a thousand of them at
    // every pass; the sessions are never quiet and are visited as before.
    p.send_pass_skips_quiet = true;
    p.visit_due_alone = true;
    return p;
}

}  // namespace

BridgeMediaServer::BridgeMediaServer(TolmConfig &config, BridgeServerSettings settings)
    : ::TolmServer(config, BridgeSource::create), m_settings(std::move(settings))
{
    // The shell signals readiness with its inner API's port beside these.
    leave_ready_signal_to_program();
}

BridgeMediaServer::~BridgeMediaServer() { stop(); }

int BridgeMediaServer::start()
{
    if (m_settings.addrs.size() != m_settings.ports.size() || m_settings.addrs.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]bridgeline listeners: %zu addresses, %zu ports", m_log_handle,
                       m_settings.addrs.size(), m_settings.ports.size());
        return -1;
    }
    if (!m_token_manager) m_token_manager = build_token_manager();
    if (!m_token_manager) return -1;
    set_unidentified_limits(m_settings.max_unidentified > 0 ? m_settings.max_unidentified : 1024,
                            TOLM_UNIDENTIFIED_PER_ADDR_DEFAULT);
    set_unidentified_limit_ms(BRIDGE_UNIDENTIFIED_LIMIT_MS);
    const RuntimeStart started = start_runtime(std::max(m_settings.workers, 1));
    if (started == RuntimeStart::engine_failed) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]MediaServer Init create epoll error", m_log_handle);
        return -1;
    }
    if (started != RuntimeStart::ok) return -1;
    for (size_t i = 0; i < m_settings.addrs.size(); i++) {
        // One listener per pair, all kept (listen_tolm_stream keeps one).
        if (listen_one(TOLM_LISTENER_TOLM, m_settings.addrs[i], m_settings.ports[i]) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "[%d]ListenTolmServer StartListen error, addr:%s, port:%u", m_log_handle,
                           m_settings.addrs[i].c_str(), (unsigned)m_settings.ports[i]);
            return -1;
        }
    }
    return 0;
}

void BridgeMediaServer::stop()
{
    set_stop();
    cancel_server_calls();
    stop_threads();
}

bool BridgeMediaServer::add_url_token(const std::string &description, const std::string &secret)
{
    auto ok = std::make_shared<bool>(false);
    const ServerCalls::Outcome r = call_on_server_thread(
        [this, ok, description, secret] {
            *ok = m_token_manager && m_token_manager->AddUrlToken(description, secret) != nullptr;
        },
        BRIDGE_ADD_TOKEN_WAIT_MS);
    return r == ServerCalls::Outcome::done && *ok;
}

size_t BridgeMediaServer::stream_count() const
{
    size_t n = 0;
    for (TolmWorker *w : m_workers)
        if (auto *b = dynamic_cast<BridgeWorker *>(w)) n += b->streams_in_service();
    return n;
}

TolmConnection *BridgeMediaServer::create_connection(int type, int fd, int log_handle)
{
    if (type != TOLM_LISTENER_TOLM) return nullptr;
    return new (std::nothrow) BridgeTolmSession(fd, log_handle, this);
}

int BridgeMediaServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    return admit_token_waiter(token, param, [&](TolmConnection *conn) -> TolmWorker * {
        auto *s = dynamic_cast<BridgeTolmSession *>(conn);
        if (!s || !s->accept_token(param)) return nullptr;
        // Parked: out of the server's epoll already.
        return get_worker(s->info().streamKey);
    });
}

TolmWorker *BridgeMediaServer::create_worker(int log_handle)
{
    return new (std::nothrow)
        BridgeWorker(log_handle, BridgeSource::create, m_settings.sources, m_settings.tasks, bridge_worker_policy());
}

MediaUrlTokenManager *BridgeMediaServer::create_token_manager(int log_tag)
{
    auto m = MakeUrlTokenManager(log_tag, this, m_settings.short_tokens, m_settings.token_pool);
    // The inner API's post is answered with whether Redis took it.
    m->set_posts_wait_for_redis(m_settings.short_tokens);
    return m.release();
}

void BridgeMediaServer::on_loop_pass(uint64_t now_ms) { (void)now_ms; }

}  // namespace Brakmont
