#include "playhub_worker.h"

#include <utility>

#include "rtmp/rtmp_player_connection.h"

PlayhubWorker::PlayhubWorker(int log_handle, bool flow_stat, SourceCreator source_creator)
    : TolmWorker(log_handle, flow_stat, std::move(source_creator), playhub_policy())
{
}

TolmWorkerPolicy PlayhubWorker::playhub_policy()
{
    TolmWorkerPolicy policy;
    policy.send_pass_ms = PLAYHUB_SEND_PASS_MS;
    return policy;
}

void PlayhubWorker::on_send_pass_conn(TolmConnection *conn)
{
    if (conn == nullptr || conn->get_conn_type() != CONN_RTMP) return;
    RtmpPlayerConnection *player = dynamic_cast<RtmpPlayerConnection *>(conn);
    if (player != nullptr) player->take_pending_frames();
}
