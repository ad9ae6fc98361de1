// The cameras' policy of the stack's reorder queue.
#include "psgate_rtp.h"

namespace psgate {

// With these values the queue starts on three consecutive packets in any order, such as 10, 12,
// 11, and a fourth consecutive packet after a jump restarts the sequence. Fields not set here stay
// zero through the braces.
rtp_queue_policy_t rtp_queue_camera_policy(int threshold)
{
    rtp_queue_policy_t p{};
    p.start_count = 3;
    p.start_any_order = 1;
    p.jump_count = 4;
    p.jump_keep = 1;
    p.ahead_window = RTP_QUEUE_AHEAD;
    p.late_window = 32767;
    p.stale_window = RTP_QUEUE_LATE;
    p.threshold = threshold;
    p.max_packets = RTP_QUEUE_MAX;
    return p;
}

rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, ::rtp_packet_t *pkt),
                              void *param)
{
    rtp_queue_policy_t p = rtp_queue_camera_policy(threshold);
    return ::rtp_queue_create_with(&p, frequency, freepkt, param);
}

}  // namespace psgate
