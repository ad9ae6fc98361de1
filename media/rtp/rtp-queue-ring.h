// The packet ring under the reorder queues: an array of packet pointers
// used as a ring from a head index, grown by a fixed step when full and
// capped at a maximum count.  The queues differ in how they decide where a
// packet goes and when one is released; this holds what they share.
//
// Thread: a ring belongs to the queue that embeds it (one thread at a time).
#pragma once

#include <cstdlib>

#include "rtp/rtp-packet.h"

struct rtp_queue_ring_t {
    rtp_packet_t **items;  // ring
    int capacity;
    int size;
    int pos;  // index of the head (oldest)
};

// The i-th packet from the head (0 = head).
inline rtp_packet_t *&rtp_queue_ring_at(rtp_queue_ring_t *r, int i) { return r->items[(r->pos + i) % r->capacity]; }

// Inserts at position `index` (0 = head, size = tail), shifting the entries
// behind it by one.  When full the array grows by `grow` entries (the
// entries are moved to the front of the new array).  1, -7 when `max`
// packets are held already, -12 out of memory.
inline int rtp_queue_ring_insert(rtp_queue_ring_t *r, int index, rtp_packet_t *pkt, int max, int grow)
{
    if (r->size >= max) return -7;
    if (r->size >= r->capacity) {
        int capacity = r->capacity + grow;
        auto **items = (rtp_packet_t **)malloc(sizeof(rtp_packet_t *) * (size_t)capacity);
        if (items == nullptr) return -12;
        for (int i = 0; i < r->size; i++) items[i] = rtp_queue_ring_at(r, i);
        free(r->items);
        r->items = items;
        r->capacity = capacity;
        r->pos = 0;
    }
    for (int i = r->size; i > index; i--) rtp_queue_ring_at(r, i) = rtp_queue_ring_at(r, i - 1);
    rtp_queue_ring_at(r, index) = pkt;
    r->size++;
    return 1;
}

// Removes the head (the ring must not be empty) and returns it.
inline rtp_packet_t *rtp_queue_ring_pop(rtp_queue_ring_t *r)
{
    rtp_packet_t *pkt = rtp_queue_ring_at(r, 0);
    r->pos = (r->pos + 1) % r->capacity;
    r->size--;
    return pkt;
}

// Hands every held packet to `freepkt` and empties the ring (the array is
// kept; rtp_queue_ring_free releases it).
inline void rtp_queue_ring_clear(rtp_queue_ring_t *r, void (*freepkt)(void *param, rtp_packet_t *pkt), void *param)
{
    for (int i = 0; i < r->size; i++) freepkt(param, rtp_queue_ring_at(r, i));
    r->size = 0;
    r->pos = 0;
}

inline void rtp_queue_ring_free(rtp_queue_ring_t *r)
{
    free(r->items);
    r->items = nullptr;
    r->capacity = 0;
}
