// A reorder queue for received RTP packets: late packets are put back in
// sequence order, duplicates and packets already read past are refused, a
// restart of the sequence is believed after five consecutive packets, and a
// gap is given up once the queued span reaches the wait threshold.
//
// Thread: a queue belongs to one thread at a time; nothing is locked.
#pragma once

#include <cstdint>

#include "rtp/rtp-packet.h"

#define RTP_QUEUE_MAX_PACKETS 3000

struct rtp_queue_t;

// freepkt releases a packet the queue drops (on reset and destroy).
// threshold: milliseconds to wait for a missing packet; frequency: RTP clock
// rate (must be positive).  Null when memory runs out or an argument is bad.
struct rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, rtp_packet_t *pkt),
                                     void *param);
// Releases every queued packet through freepkt; 0.
int rtp_queue_destroy(struct rtp_queue_t *q);

// 1 stored (the queue owns the packet), 0 not stored (the caller keeps it),
// -7 queue full, -12 no memory.
int rtp_queue_write(struct rtp_queue_t *q, rtp_packet_t *pkt);
// The next packet in order (now the caller's), or null.
rtp_packet_t *rtp_queue_read(struct rtp_queue_t *q);
