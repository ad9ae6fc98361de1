// dash's worker: the framework's worker with dash's pace (send pass every
// 40 ms, waits of at most 15 ms while serving) and the per-worker records
// of playlist tokens and client addresses (TokenIpcheckMgr), swept every
// 300 s, and of the segment tokens it has verified (DashSegmentTokenCache).
//
// A playlist reload on a kept-alive connection may carry a short token the
// connection was not admitted with.  The token store lives on the server
// thread, so the worker asks there (DashServer::ask_token_check) and the
// server's verdict comes back through the worker's own queue, handed to the
// connection by its id on the worker's thread.
//
// Playlist answers held to a segment's completion are released in order as
// the stream's players finish their segment fetches (DashSource); the
// worker goes on releasing after each wait while some are left.
//
// Threads: as the framework's worker; the records are its thread's only, the
// verdict queue is locked (filled by the server thread).
#pragma once

#include <memory>
#include <vector>

#include "base/tolm_thread.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "token_ipcheck.h"

// The token store's verdict on a short token asked for by a connection of a
// worker.
struct DashTokenVerdict {
    enum Result {
        ADMITTED = 1,   // `param` holds the token's claims
        REFUSED = -1,   // answered as a refused token, with close (also a
                        // token still unknown when the wait ran out)
        DROPPED = -2,   // closed without an answer (a refused user)
    };
    uint64_t conn_id = 0;
    int result = REFUSED;
    TokenParam param;
};

constexpr uint64_t DASH_SEND_PASS_MS = 40;

class DashSource;

class DashWorker : public TolmWorker {
public:
    DashWorker(int log_handle, bool flow_stat, SourceCreator source_creator);
    ~DashWorker() override;

    TokenIpcheckMgr *get_token_ip_mgr() const { return m_token_ip.get(); }
    DashSegmentTokenCache *get_segment_tokens() { return &m_segment_tokens; }
    static TolmWorkerPolicy dash_policy();

    // Queues a verdict for one of this worker's connections and wakes the
    // worker (any thread).
    void post_token_verdict(DashTokenVerdict verdict);
    // Hands the queued verdicts to their connections; one that is gone by
    // now is skipped (worker thread; the loop calls it after every wait).
    void deliver_token_verdicts();

    // A stream with playlist answers still held for release (worker thread):
    // released after every wait until none is left.
    void want_release(DashSource *source);
    void forget_source(DashSource *source);

protected:
    int on_init() override;
    void on_loop_pass(uint64_t now) override;

private:
    std::unique_ptr<TokenIpcheckMgr> m_token_ip;
    DashSegmentTokenCache m_segment_tokens;
    uint64_t m_last_clean_ms = 0;
    TolmMutex m_verdict_lock;
    std::vector<DashTokenVerdict> m_verdicts;
    std::vector<DashSource *> m_releasing;
};
