/*
 * Supplies dash's connections, worker, token manager and cluster registration to the framework's
 * server, and checks play tokens on behalf of workers. ask_token_check() queues a question under
 * `m_ask_lock` and wakes the loop; on_loop_pass() verifies it and posts the verdict back to the
 * worker that asked. A token not registered yet moves to `m_waiting` until OnNewToken(),
 * OnTokenRefused() or its deadline settles it. The same loop pass returns freed memory to the
 * system from time to time.
 */
#include "dash_server.h"

#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "base/tolm_log.h"
#include "dash_cluster_manager.h"
#include "dash_config.h"
#include "dash_httpd.h"
#include "dash_source.h"
#include "dash_url_token.h"
#include "dash_worker.h"
#include "hls_player_connection.h"
#include "net/epoll_engine.h"
#include "platform/media_url_token.h"
#include "stream/tolm_upstream.h"

DashServer::DashServer(DashConfig &config)
    : TolmServer(config, dash_source_creator(config), tolm_upstream_factory()), m_dash_config(config)
{
    // Its requests to the playback service and its usage records name dash.
    set_service_words("dash", "hls");
}

// Threads are stopped here, not left to the base destructor: by then dash's queues would be
// destroyed and virtual calls would no longer reach this class.
DashServer::~DashServer() { stop_threads(); }

int DashServer::listen_hls_http_stream(const std::string &addr, uint16_t port)
{
    return listen_one(DASH_LISTENER_HLS, addr, port);
}

int DashServer::listen_hls_https_stream(const std::string &addr, uint16_t port)
{
    return listen_one(DASH_LISTENER_HLS_TLS, addr, port);
}

// The type given to listen_one() selects the class; the last argument of HlsPlayerConnection is
// true for the TLS listener. Null comes back for an unknown type or when memory runs out.
TolmConnection *DashServer::create_connection(int type, int fd, int log_handle)
{
    TolmConnection *conn = nullptr;
    switch (type) {
    case DASH_LISTENER_HTTP: conn = new (std::nothrow) DashHttpd(fd, log_handle, this); break;
    case DASH_LISTENER_HLS: conn = new (std::nothrow) HlsPlayerConnection(fd, log_handle, this, false); break;
    case DASH_LISTENER_HLS_TLS: conn = new (std::nothrow) HlsPlayerConnection(fd, log_handle, this, true); break;
    default: break;
    }
    return conn;
}

TolmWorker *DashServer::create_worker(int log_handle)
{
    return new (std::nothrow) DashWorker(log_handle, m_flow_stat, get_source_creator());
}

MediaUrlTokenManager *DashServer::create_token_manager(int log_tag)
{
    return new (std::nothrow) MediaUrlTokenManager(log_tag, this, dash_url_token_rules());
}

HttpClusterManager *DashServer::create_cluster_manager(int log_tag)
{
    return new (std::nothrow) DashClusterManager(log_tag, this, m_dash_config);
}

namespace {
constexpr uint64_t DASH_MEM_CHECK_MS = 5000;
constexpr uint64_t DASH_MEM_GROWTH_KB = 131072;
constexpr uint64_t DASH_MEM_SHRINK_KB = 65536;
}  // namespace

// Finds the VmRSS line within the first 60 lines and returns its size in kB; 0 means not found. A
// plain kB number is returned as it is, "2 MB" gives 2048.
uint64_t dash_rss_kb_from_status(const std::string &status)
{
    std::istringstream in(status);
    std::string line;
    for (int n = 0; n < 60 && std::getline(in, line); ++n) {
        if (line.size() < 7 || strncasecmp(line.c_str(), "VmRSS:", 6) != 0) continue;
        const char *p = line.c_str() + 6;
        char *end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        while (end && *end == ' ') ++end;
        if (end && (strncasecmp(end, "MB", 2) == 0)) v *= 1024ull;
        else if (end && (strncasecmp(end, "GB", 2) == 0)) v *= 1048576ull;
        return (uint64_t)v;
    }
    return 0;
}

uint64_t dash_read_rss_kb(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    if (!f) return 0;
    std::stringstream ss;
    ss << f.rdbuf();
    return dash_rss_kb_from_status(ss.str());
}

bool DashServer::CheckAndRevertSystemMem(bool force)
{
    uint64_t rss = dash_read_rss_kb((int)getpid());
    // Trims after growth of more than 131072 kB or a drop of more than 65536 kB since the last
    // trim: with 200000 remembered, above 331072 or below 134464. The shrink limit is added to
    // `rss`, since subtracting it from a small unsigned baseline would wrap.
    if (!force && rss <= m_trimmed_rss_kb + DASH_MEM_GROWTH_KB && rss + DASH_MEM_SHRINK_KB >= m_trimmed_rss_kb)
        return false;
    malloc_trim(0);
    TOLM_LOG_INFO(m_log_handle, "CheckAndRevertSystemMem mem will revert to system, ForceRevert:%d.", force ? 1 : 0);
    // Measured again after the trim, so the next comparison starts from what really remained.
    m_trimmed_rss_kb = dash_read_rss_kb((int)getpid());
    return true;
}

void DashServer::ask_token_check(DashTokenAsk ask)
{
    {
        TolmAutoLock lock(m_ask_lock);
        m_asks.push_back(std::move(ask));
    }
    // The wake-up follows the push so that the pass it causes finds the ask; without an engine the
    // ask waits in the queue for the next pass.
    if (EpollEngine *e = m_engine_for_wakeup.load()) e->wakeup();
}

void DashServer::give_verdict(const DashTokenAsk &ask, int result, const TokenParam &param)
{
    DashTokenVerdict v;
    v.conn_id = ask.conn_id;
    v.result = result;
    if (result == DashTokenVerdict::ADMITTED && check_disconnect_user(param.user_id)) {
        // As for a new connection: a disconnected user gets no answer.
        TOLM_LOG_WARN(m_log_handle, "check_disconn_info disconnected userid:%s", param.user_id.c_str());
        v.result = DashTokenVerdict::DROPPED;
    }
    // The user's data travels only with an admission; refused and dropped verdicts carry an empty
    // `param`.
    if (v.result == DashTokenVerdict::ADMITTED) v.param = param;
    if (ask.worker) ask.worker->post_token_verdict(std::move(v));
}

void DashServer::run_token_checks(uint64_t now_ms)
{
    std::vector<DashTokenAsk> asks;
    {
        TolmAutoLock lock(m_ask_lock);
        // Swapping empties the queue in one short step, so workers can add asks while the tokens
        // are verified.
        asks.swap(m_asks);
    }
    for (DashTokenAsk &ask : asks) {
        TokenParam param;
        int r = dash_verify_play_token(this, ask.name, ask.token, param);
        if (r == 0) {
            TOLM_LOG_INFO(m_log_handle, "short token not registered yet, wait, conn id:%llu",
                          (unsigned long long)ask.conn_id);
            // `ask` is moved from here, which is why its id is logged first and the loop continues
            // at once.
            m_waiting.push_back(WaitingAsk{std::move(ask), now_ms + TOLM_UNIDENTIFIED_LIMIT_MS});
            continue;
        }
        if (r < 0) TOLM_LOG_ERROR(m_log_handle, "parse token: %s is invalid", "***");
        give_verdict(ask, r > 0 ? DashTokenVerdict::ADMITTED : DashTokenVerdict::REFUSED, param);
    }
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // The deadline itself still counts as waiting: with 10000, the ask is kept at 10000 and
        // refused at 10001.
        if (it->deadline_ms >= now_ms) {
            ++it;
            continue;
        }
        // Like a new connection whose token never came: refused.
        TOLM_LOG_INFO(m_log_handle, "run unidenty timeout|short token of a kept-alive request, conn id:%llu",
                      (unsigned long long)it->ask.conn_id);
        give_verdict(it->ask, DashTokenVerdict::REFUSED, TokenParam());
        it = m_waiting.erase(it);
    }
}

int DashServer::OnNewToken(const std::string &token, const TokenParam &param)
{
    int r = TolmServer::OnNewToken(token, param);
    // The base class has first claim on the token; waiting asks are looked at only if it had no
    // use for it.
    if (r > 0) return r;
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->ask.token != token || it->ask.name != param.device_id) continue;
        // Moved out before the erase, which would destroy the ask that give_verdict() still needs.
        DashTokenAsk ask = std::move(it->ask);
        m_waiting.erase(it);
        give_verdict(ask, DashTokenVerdict::ADMITTED, param);
        return 1;
    }
    return 0;
}

void DashServer::OnTokenRefused(const std::string &token, const char *why)
{
    TolmServer::OnTokenRefused(token, why);
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        // Compares the token alone, so waiting asks for different names are all refused together.
        if (it->ask.token != token) {
            ++it;
            continue;
        }
        give_verdict(it->ask, DashTokenVerdict::REFUSED, TokenParam());
        it = m_waiting.erase(it);
    }
}

void DashServer::on_loop_pass(uint64_t now_ms)
{
    run_token_checks(now_ms);
    if (now_ms - m_last_mem_check_ms < DASH_MEM_CHECK_MS) return;
    m_last_mem_check_ms = now_ms;
    TOLM_LOG_INFO(m_log_handle, "TolmServer has unidentify conns num:%d", (int)get_unidenty_conns().size());
    // An idle server, with no load and no unidentified connections, trims at each check whatever
    // its size.
    bool force = get_server_payload() < 1 && get_unidenty_conns().empty();
    CheckAndRevertSystemMem(force);
}

uint64_t DashServer::next_loop_due_ms(uint64_t now_ms)
{
    (void)now_ms;
    uint64_t due = m_last_mem_check_ms + DASH_MEM_CHECK_MS;
    // One past the deadline, matching the test in run_token_checks(); waking exactly on it would
    // find the ask still waiting.
    for (const WaitingAsk &w : m_waiting)
        if (w.deadline_ms + 1 < due) due = w.deadline_ms + 1;
    return due;
}
