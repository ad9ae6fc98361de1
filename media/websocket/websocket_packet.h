// Websocket frames (RFC 6455 section 5, base framing) to fields and back.
//
// WebSocketPacket::decode reads one frame from the start of a byte range,
// unmasking its payload in place; encode builds one frame into a new buffer.
// The decoder only splits frames: whether a frame is acceptable from a
// client (masked, no reserved bits, a known opcode, a control frame that is
// final and short) is answered by check_client_frame, so that the
// connection decides what to do with a bad one.  A declared payload longer
// than the caller's bound is reported as soon as the header is read, so a
// peer cannot make the connection wait for (and buffer) a huge frame.
//
// Thread ownership: none; plain values, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// decode: the input does not yet hold the whole frame.
constexpr int WS_NEED_MORE_DATA = 0x70000001;
// decode: the declared payload is longer than the caller's bound.
constexpr int WS_FRAME_TOO_LARGE = -2;
// Longest payload of a control frame (RFC 6455 5.5).
constexpr uint64_t WS_MAX_CONTROL_PAYLOAD = 125;

class WebSocketHeader {
public:
    enum Type {
        CONTINUATION = 0,
        TEXT = 1,
        BINARY = 2,
        CLOSE = 8,
        PING = 9,
        PONG = 10,
    };

    WebSocketHeader();
    virtual ~WebSocketHeader();

    static bool is_control(int type) { return (type & 0x08) != 0; }

    uint8_t m_fin = 1;
    uint8_t m_rsv = 0;          // the three reserved bits as 0..7
    int m_type = BINARY;        // the opcode
    uint8_t m_mask = 0;
    unsigned char *m_payload = nullptr;  // inside the decoded input
    uint64_t m_payload_len = 0;
    std::vector<uint8_t> m_masking_key;  // four bytes
};

// Why check_client_frame refused a frame (0: acceptable).
enum WebSocketFrameError {
    WS_FRAME_OK = 0,
    WS_FRAME_UNMASKED = 1,          // a client frame must be masked (5.1)
    WS_FRAME_RSV_SET = 2,           // no extension was negotiated (5.2)
    WS_FRAME_BAD_OPCODE = 3,        // reserved opcode (5.2)
    WS_FRAME_BAD_CONTROL = 4,       // fragmented or over-long control frame (5.5)
    WS_FRAME_BAD_CLOSE = 5,         // a close payload of one byte or a code no peer may send (5.5.1, 7.4)
    WS_FRAME_BAD_CLOSE_REASON = 6,  // a close reason that is not UTF-8 (5.5.1)
    WS_FRAME_NO_MESSAGE = 7,        // a continuation frame with no message begun (5.4)
    WS_FRAME_MESSAGE_OPEN = 8,      // a new message before the last one ended (5.4)
};

// The close status a connection answers a refused frame with: 1007 for a
// reason that is not UTF-8, 1002 (protocol error) for the others.
uint16_t ws_frame_error_close_code(WebSocketFrameError e);

// True for a status code a peer may send in a close frame: 1000-1003,
// 1007-1014, and 3000-4999 (registered and private use); never 1004-1006,
// 1015 or the unassigned ranges.
bool ws_close_code_valid(uint16_t code);

// A received close frame's payload: empty, or a valid code followed by a
// UTF-8 reason.
WebSocketFrameError ws_check_close_payload(const unsigned char *payload, size_t length);

// Follows the data frames of one connection in order: which begin a
// message (text, binary), which continue it, which end it (fin).  Control
// frames may come in between and are not its concern.
class WebSocketMessageTracker {
public:
    // WS_FRAME_OK, WS_FRAME_NO_MESSAGE or WS_FRAME_MESSAGE_OPEN for the data
    // frame just decoded (a control frame is always WS_FRAME_OK).
    WebSocketFrameError take(const WebSocketHeader &frame);
    bool in_message() const { return m_open; }

private:
    bool m_open = false;
};

class WebSocketPacket : public WebSocketHeader {
public:
    WebSocketPacket() = default;
    ~WebSocketPacket() override = default;

    // One frame from the start of `input`: the frame's total size, or
    // WS_NEED_MORE_DATA (input untouched), or WS_FRAME_TOO_LARGE when the
    // declared payload exceeds `max_payload` (also a 64-bit length with its
    // top bit set).  The payload is unmasked in place.
    int decode(unsigned char *input, size_t length, uint64_t max_payload = 16u * 1024u * 1024u);

    // One frame of the header's fin, rsv, type and mask flag around the
    // payload (masked when the mask flag is set and a 4-byte key is held).
    // The buffer is new[]-allocated for the caller.  False on null outputs.
    static bool encode(const WebSocketHeader &header, const unsigned char *payload, size_t length,
                       unsigned char **out, size_t *out_length);

    // The frame just decoded judged as a frame from a client.
    WebSocketFrameError check_client_frame() const;

private:
    int m_mask_pos = 0;
};

// The close-frame payload: the status code (big-endian), then the reason.
std::string pack_ws_close_reason(uint16_t code, const std::string &reason);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (RFC 6455 4.2.2): Base64 of
// the SHA-1 of the key and the fixed GUID; empty when hashing fails.
std::string websocket_accept_key(const std::string &key);
