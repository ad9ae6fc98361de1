#include "dash_worker.h"

#include <algorithm>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "dash_source.h"
#include "hls_player_connection.h"
#include "net/epoll_engine.h"

TolmWorkerPolicy DashWorker::dash_policy()
{
    TolmWorkerPolicy p;
    p.send_pass_ms = DASH_SEND_PASS_MS;
    p.busy_wait_ms = 15;
    // Player connections write their answers as they make them: the pass
    // visits those with something left and walks them all for time-outs.
    p.send_pass_skips_quiet = true;
    return p;
}

DashWorker::DashWorker(int log_handle, bool flow_stat, SourceCreator source_creator)
    : TolmWorker(log_handle, flow_stat, std::move(source_creator), dash_policy())
{
}

DashWorker::~DashWorker()
{
    // The thread ends before anything of this worker goes away.
    stop();
    destroy_conns();
}

int DashWorker::on_init()
{
    m_token_ip = std::make_unique<TokenIpcheckMgr>(get_log_handle());
    return 0;
}

void DashWorker::post_token_verdict(DashTokenVerdict verdict)
{
    {
        TolmAutoLock lock(m_verdict_lock);
        m_verdicts.push_back(std::move(verdict));
    }
    if (EpollEngine *e = get_engine()) e->wakeup();
}

void DashWorker::deliver_token_verdicts()
{
    std::vector<DashTokenVerdict> verdicts;
    {
        TolmAutoLock lock(m_verdict_lock);
        if (m_verdicts.empty()) return;
        verdicts.swap(m_verdicts);
    }
    for (DashTokenVerdict &v : verdicts) {
        // By id: the connection may have closed (and been deleted) while
        // the store decided.
        HlsPlayerConnection *conn = dynamic_cast<HlsPlayerConnection *>(find_conn(v.conn_id));
        if (!conn || conn->get_fd() < 0) {
            TOLM_LOG_DEBUG(get_log_handle(), "token verdict for a connection that is gone, id:%llu",
                           (unsigned long long)v.conn_id);
            continue;
        }
        conn->on_token_verdict(v.result, v.param);
    }
}

void DashWorker::want_release(DashSource *source)
{
    if (std::find(m_releasing.begin(), m_releasing.end(), source) == m_releasing.end()) m_releasing.push_back(source);
}

void DashWorker::forget_source(DashSource *source)
{
    m_releasing.erase(std::remove(m_releasing.begin(), m_releasing.end(), source), m_releasing.end());
}

void DashWorker::on_loop_pass(uint64_t now)
{
    deliver_token_verdicts();
    if (!m_releasing.empty()) {
        // A release may close a connection and so remove a Source only in
        // the housekeeping pass, never here: the list stays valid.
        std::vector<DashSource *> sources;
        sources.swap(m_releasing);
        for (DashSource *s : sources)
            if (s->release_held_playlists()) want_release(s);
    }
    if (m_last_clean_ms == 0) m_last_clean_ms = now;
    if (now - m_last_clean_ms < DASH_RECORD_SWEEP_MS || !m_token_ip) return;
    m_last_clean_ms = now;
    m_token_ip->clean_expired_info();
    // Segment tokens carry expiries on the scale of TolmTime::to_utc_second.
    m_segment_tokens.sweep(TolmTime::now().to_utc_second());
    TOLM_LOG_INFO(get_log_handle(), "TolmWorker(%p) clean_expired_info", (void *)this);
}
