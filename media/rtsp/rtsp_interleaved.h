// The byte stream of an RTSP connection split into RTSP message text and
// interleaved binary frames (RFC 2326 §10.12: "$", a channel byte, a 16-bit
// big-endian length and that many bytes of RTP or RTCP).
//
// Where an RTSP message ends is known only to the message parser, so the
// framer hands text to its reader in runs that stop before every "$" and
// asks the reader, after each run, whether it stands between two messages.
// A "$" there starts a frame; a "$" inside a message (an SDP body, a header
// value) is text.  A frame is at most 65,535 bytes by its length field; the
// framer holds at most one unfinished frame (65,535 bytes) and nothing else,
// so a server cannot make it grow.  Frames that arrive whole in one input
// are handed on without a copy.
//
// Both sides of RTSP use it: a client reads replies and the server's
// requests with it, a server its client's requests and the talk data.
//
// Thread ownership: a framer belongs to the thread that reads its
// connection; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtsp {

// What the text reader says after a run of text.
enum class TextState {
    Between,    // between two messages: a "$" that follows starts a frame
    InMessage,  // inside a message: what follows is its text
    Failed,     // the text does not parse: the framer stops reading
    Stop,       // between two messages, and the reader reads no more of
                // this input for now (feed_some says how far it got)
};

class InterleavedReader {
public:
    virtual ~InterleavedReader() = default;
    // A run of RTSP text (never empty).
    virtual TextState on_text(const uint8_t *data, size_t size) = 0;
    // One whole interleaved frame; `data` is valid during the call only.
    virtual void on_frame(uint8_t channel, const uint8_t *data, size_t size) = 0;
    // After a Stop: how many bytes at the end of the run were not read.
    virtual size_t unread_text() const { return 0; }
};

class RtspInterleavedFramer {
public:
    static constexpr size_t kMaxFrame = 65535;

    RtspInterleavedFramer() = default;

    // Reads `size` bytes; false once the reader has failed (then and later
    // nothing more is read).
    bool feed(const uint8_t *data, size_t size, InterleavedReader &reader);
    // Reads like feed and returns how many bytes it read: all of them, or
    // fewer when the reader stopped (stopped() then says so; the caller
    // gives the rest again later) or failed.
    size_t feed_some(const uint8_t *data, size_t size, InterleavedReader &reader);

    // Whether a frame is partly read (its header or its bytes).
    bool in_frame() const { return m_state != State::Text; }
    bool failed() const { return m_failed; }
    bool stopped() const { return m_stopped; }
    // Bytes held for an unfinished frame (at most kMaxFrame).
    size_t held() const { return m_frame.size(); }
    // Forgets an unfinished frame and a failure (a new connection).
    void reset();

    // Writes the 4-byte frame header for `size` bytes (at most kMaxFrame)
    // on `channel`; false when the size does not fit.
    static bool write_header(uint8_t channel, size_t size, uint8_t out[4]);

private:
    enum class State { Text, Channel, LengthHigh, LengthLow, Payload };
    State m_state = State::Text;
    bool m_text_between = true;  // the reader's last word
    bool m_failed = false;
    bool m_stopped = false;
    uint8_t m_channel = 0;
    size_t m_length = 0;
    std::vector<uint8_t> m_frame;
};

}  // namespace rtsp
