// dash's worker: the framework's worker with dash's pace (send pass every
// 40 ms, waits of at most 15 ms while serving) and the per-worker records
// of playlist tokens and client addresses (TokenIpcheckMgr), swept every
// 300 s.
//
// Threads: as the framework's worker; the records are its thread's only.
#pragma once

#include <memory>

#include "net/tolm_worker.h"
#include "token_ipcheck.h"

constexpr uint64_t DASH_SEND_PASS_MS = 40;

class DashWorker : public TolmWorker {
public:
    DashWorker(int log_handle, bool flow_stat, SourceCreator source_creator);
    ~DashWorker() override;

    TokenIpcheckMgr *get_token_ip_mgr() const { return m_token_ip.get(); }
    static TolmWorkerPolicy dash_policy();

protected:
    int on_init() override;
    void on_loop_pass(uint64_t now) override;

private:
    std::unique_ptr<TokenIpcheckMgr> m_token_ip;
    uint64_t m_last_clean_ms = 0;
};
