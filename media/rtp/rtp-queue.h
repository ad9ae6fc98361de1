// The reorder queue for received RTP packets.  Late packets are put back in
// sequence order, duplicates and packets already read past are refused, a
// gap is given up once the queued span reaches the wait threshold, and a
// jump of the sequence numbers (a sender that restarted) is believed only
// once enough consecutive packets confirm it.
//
// Senders differ in how they start and restart, so how many packets start
// the queue, how many confirm a jump and how far back a late packet may be
// are a policy record handed in at creation; there is one queue for every
// receiver in the system, each with its own policy:
// - rtp_queue_policy_default(): the stack's own (four packets in order
//   start it, a jump is believed on its fifth packet and the queue starts
//   over from there, packets up to 999 behind the newest are put in place);
// - rtp_queue_policy_pull(): pulled RTSP streams (four consecutive packets
//   in any order start it, so that a sender that reorders from its first
//   packets on still gets started, a jump is believed on its fourth packet and all four are kept,
//   a packet read past by fewer than 300 is dropped);
// - psgate passes its camera policy (see psgate_rtp.h).
//
// Thread: a queue belongs to one thread at a time; nothing is locked.
#pragma once

#include <cstdint>

#include "rtp/rtp-packet.h"

#define RTP_QUEUE_MAX_PACKETS 3000

struct rtp_queue_policy_t {
    // Consecutive packets needed before anything is read (at least 1).
    int start_count;
    // 0: they must come in order, and any other packet starts the count
    // again from itself; 1: the first start_count different packets may
    // come in any order (they are sorted), and when they are not
    // consecutive all of them are given back and the count starts over.
    int start_any_order;
    // Consecutive packets, the first of the jump included, that make the
    // queue believe a jump (at least 1).
    int jump_count;
    // 1: the packets of a jump are held and queued once it is believed (the
    // packets before the jump stay queued and are read first); 0: they are
    // refused, and the packet that confirms the jump resets the queue and
    // starts it again.
    int jump_keep;
    // A packet 1..ahead_window-1 after the newest is taken as the next one
    // (a small gap); further ahead it is a jump.
    int ahead_window;
    // A packet behind the newest by at most this many, not yet read past, is
    // put in its place; further behind it is a jump.
    int late_window;
    // A packet within late_window that the reader has already passed, and
    // whose distance behind the next expected number is below this, is
    // refused as stale; a packet passed by more is a jump.
    int stale_window;
    // Milliseconds to wait for a missing packet.
    int threshold;
    // Packets held at most (at most RTP_QUEUE_MAX_PACKETS).
    int max_packets;
};

// The stack's own policy with that wait threshold (ms).
rtp_queue_policy_t rtp_queue_policy_default(int threshold);
// The policy of pulled RTSP streams: four consecutive packets (in any
// order) start the queue, four confirm a jump, a 100 ms wait.
rtp_queue_policy_t rtp_queue_policy_pull();

struct rtp_queue_t;

// freepkt releases a packet the queue drops (on reset and destroy).
// frequency: RTP clock rate (must be positive).  Null when memory runs out or
// an argument (the policy's included) is bad.
struct rtp_queue_t *rtp_queue_create_with(const rtp_queue_policy_t *policy, int frequency,
                                          void (*freepkt)(void *param, rtp_packet_t *pkt), void *param);
// rtp_queue_create_with(rtp_queue_policy_default(threshold), ...).
struct rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, rtp_packet_t *pkt),
                                     void *param);
// Releases every queued packet through freepkt; 0.
int rtp_queue_destroy(struct rtp_queue_t *q);
// Gives every held packet to freepkt (jump packets first, then the queue in
// order) and starts over as a new queue.
void rtp_queue_reset(struct rtp_queue_t *q);

// 1 stored (the queue owns the packet), 0 not stored (a duplicate, a stale
// packet or an unkept jump; the caller keeps it), -7 queue full, -12 no
// memory, -22 a null argument.
int rtp_queue_write(struct rtp_queue_t *q, rtp_packet_t *pkt);
// The next packet in order (now the caller's), or null.
rtp_packet_t *rtp_queue_read(struct rtp_queue_t *q);
// Packets in the queue proper (not the ones held while starting or while a
// jump is being confirmed).
int rtp_queue_size(const struct rtp_queue_t *q);
