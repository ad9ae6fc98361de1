// The send-queue policy every first-level transport applies to its Tolm
// client sessions, in messages queued for the peer.  One set of numbers, so
// that a player sees the same behaviour whichever transport feeds it.
//
// Thread: constants only.
#pragma once

#include <cstddef>

// Live: a key frame that finds more than this many messages queued empties
// the queued frames first (the player jumps to the key frame) ...
constexpr size_t TRANSPORT_LIVE_KEY_FRAME_CLEAN = 250;
// ... and a non-key frame that finds this many empties them and waits for
// the next key frame.
constexpr size_t TRANSPORT_LIVE_MAX_QUEUED = 720;
static_assert(TRANSPORT_LIVE_KEY_FRAME_CLEAN < TRANSPORT_LIVE_MAX_QUEUED,
              "a key frame must clean before the queue is full");
// Playback and download: past this many the device is paused; at or below
// the resume mark it is told the client's speed again.
constexpr size_t TRANSPORT_VOD_PAUSE_QUEUED = 100;
constexpr size_t TRANSPORT_VOD_RESUME_QUEUED = 2;
static_assert(TRANSPORT_VOD_RESUME_QUEUED < TRANSPORT_VOD_PAUSE_QUEUED, "resume below the pause mark");
// Answers to a peer's own requests (pongs, talk-start answers) it may leave
// unread; a request past them closes the session.  A client pings every few
// seconds, so this is minutes of not reading.
constexpr size_t TRANSPORT_MAX_UNREAD_ANSWERS = 32;
