#include "playhub_worker.h"

#include <utility>

PlayhubWorker::PlayhubWorker(int log_handle, bool flow_stat, SourceCreator source_creator)
    : TolmWorker(log_handle, flow_stat, std::move(source_creator), playhub_policy())
{
}

TolmWorkerPolicy PlayhubWorker::playhub_policy()
{
    TolmWorkerPolicy policy;
    policy.send_pass_ms = PLAYHUB_SEND_PASS_MS;
    policy.events_every_conns = PLAYHUB_EVENTS_EVERY_CONNS;
    return policy;
}

void PlayhubWorker::on_send_pass_conn(SocketConnection *conn)
{
    // A virtual call, not a cast per connection and pass: RTMP players take
    // their frames, other connections have nothing to take.
    if (conn != nullptr) conn->on_send_pass_turn();
}
