// Cuts audio whose bytes are its samples (G.711: one byte a sample and
// channel) into RTP payloads of one packet time each, whatever the length
// of the frames it is given: a frame's bytes fill the packet under way, the
// whole packets go out at once and what is left waits for the next frame.
// The time stamps (RTP clock, samples) follow the bytes: the first packet
// takes the first frame's time stamp and each further one steps by the
// samples of the packet before it, so that they step evenly.  A frame whose
// time stamp lies more than a packet ahead of where the waiting bytes end
// (the talker paused) first sends those bytes as a short packet and starts
// the clock again at its own time stamp; a frame at or behind that point
// (a time stamp of 0, or one in another unit) continues the clock.
//
// Thread ownership: none; one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class RtpSampleCutter {
public:
    using Out = std::function<void(const uint8_t *payload, size_t bytes, uint32_t timestamp)>;

    // `packet_bytes`: the payload of one packet (clock rate x packet time x
    // channels), at least `channels`; waiting bytes are dropped.
    void reset(size_t packet_bytes, int channels);
    size_t packet_bytes() const { return m_packet; }
    // Appends one frame whose first sample is at `timestamp`.
    void push(const uint8_t *data, size_t bytes, uint32_t timestamp, const Out &out);
    // Sends the waiting bytes (less than a packet) as a short packet.
    void flush(const Out &out);
    size_t held() const { return m_held.size(); }

private:
    size_t m_packet = 160;
    int m_channels = 1;
    bool m_started = false;
    uint32_t m_next = 0;  // time stamp of the first waiting byte
    std::vector<uint8_t> m_held;
};
