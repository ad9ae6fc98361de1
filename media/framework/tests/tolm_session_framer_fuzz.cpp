// Hostile byte streams through the sessions' read side, cut into reads of
// the sizes the input picks: whatever arrives, every message handed out lies
// inside the bytes received, is whole, and nothing kept grows past the bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/tolm_session_framer.h"

namespace {

// Type and payload length go out high byte first, 2 and 4 bytes, ahead of the payload: msg(0x0666,
// "x") is 06 66 00 00 00 01 78.
std::string msg(uint16_t type, const std::string &payload)
{
    std::string m;
    m.push_back((char)(type >> 8));
    m.push_back((char)(type & 0xff));
    const uint32_t n = (uint32_t)payload.size();
    m.push_back((char)(n >> 24));
    m.push_back((char)(n >> 16));
    m.push_back((char)(n >> 8));
    m.push_back((char)n);
    return m + payload;
}

// Handshakes pass whatever their parity, so a session can still get started under this filter;
// other odd types, such as 0x0103, are turned down.
bool even_types(uint16_t t) { return (t & 1) == 0 || t == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ; }

// Plays the session for the framer and calls abort() on a broken promise, which the fuzzer reports
// as a crash. The outcome of a handshake is fixed by the input's mode byte.
class Checker : public TolmFramedSession {
public:
    Checker(TolmSessionFramer &f, uint8_t mode) : framer(f), mode(mode) {}

    TolmHandshakeOutcome on_handshake(const char *m, int len, const TolmMessageHeader &hdr) override
    {
        check(m, len, hdr);
        // Only the two low bits choose the outcome, leaving the higher bits free for the limits
        // and the late admission: mode 0x09 parks, and also asks for admission later.
        switch (mode % 4) {
        case 0: return TolmHandshakeOutcome::admitted;
        case 1: return TolmHandshakeOutcome::parked;
        case 2: return TolmHandshakeOutcome::refused;
        default: return TolmHandshakeOutcome::failed;
        }
    }
    int hand_over() override { return 0; }
    int park() override { return 0; }
    int on_session_message(const char *m, int len, const TolmMessageHeader &hdr) override
    {
        check(m, len, hdr);
        // Some types close the session or fail the message, as real ones do.
        if (hdr.nMsgType == 0x0666) open = false;
        // The -1 is expected to come back out of feed(), where the driver ends the input.
        return hdr.nMsgType == 0x0667 ? -1 : 0;
    }
    void on_framing_fault(TolmFramingFault, const TolmMessageHeader &) override {}
    bool framing_open() const override { return open; }
    int framing_log_handle() const override { return 0; }
    int framing_fd() const override { return -1; }

    void check(const char *m, int len, const TolmMessageHeader &hdr)
    {
        // A message must be handed over whole: the header plus exactly the payload length it
        // announces.
        if (len != TOLM_HEADER_SIZE + (int)hdr.nPayloadLength) abort();
        // Reading the type again from the raw bytes shows that the pointer and the decoded header
        // belong to the same message.
        const uint16_t t = (uint16_t)(((uint8_t)m[0] << 8) | (uint8_t)m[1]);
        if (t != hdr.nMsgType) abort();
        // Touch every byte: a message that runs past its buffer is caught.
        unsigned sum = 0;
        for (int i = 0; i < len; ++i) sum += (uint8_t)m[i];
        // Storing the sum gives the reads above a result, so they are not dropped as dead code.
        sink += sum;
    }

    TolmSessionFramer &framer;
    uint8_t mode;
    bool open = true;
    unsigned sink = 0;
};

}  // namespace

// Each seed starts with the two control bytes that LLVMFuzzerTestOneInput takes off: the mode,
// then the read size less one. "\x01\x03" parks the session and reads 4 bytes at a time. The
// explicit lengths keep the NUL bytes in the strings.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string hs = msg(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, "{\"mode\":\"live\",\"role\":1}");
    const std::string ping = msg(TOLM_MESSAGE_TYPE_HEARTBEAT_PING, "{\"heart_beat\":30}");
    const std::string frame = msg(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, std::string(300, 'f'));
    const std::string seeds[] = {
        std::string("\x00\x07", 2) + hs + ping + frame,
        std::string("\x01\x03", 2) + hs + frame + hs,
        std::string("\x02\x01", 2) + hs + ping,
        std::string("\x00\x05", 2) + hs + msg(0x0666, "x") + ping,
        std::string("\x00\x02", 2) + hs + msg(0x0103, "") + msg(0x0667, "y"),
        std::string("\x10\x00", 2) + ping + hs,
        std::string("\x00\x40", 2) + hs + std::string("\x01\x02\x7f\xff\xff\xff", 6),
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    // Adding one gives reads of 1 to 256 bytes; a size of 0 would keep the loop below from
    // advancing.
    const size_t piece = (size_t)data[1] + 1;
    TolmFramingPolicy policy;
    // The mode's high bits swap in small limits, so that short inputs can reach them too.
    policy.handshake_max_payload = (mode & 0x10) ? 64 : TOLM_MAX_JSON_PAYLOAD_LEN;
    policy.max_payload = (mode & 0x20) ? 512 : TOLM_MAX_PAYLOAD_LEN;
    policy.max_buffered = (mode & 0x40) ? 700 : (size_t)TOLM_HEADER_SIZE + TOLM_MAX_PAYLOAD_LEN + 512000;
    if (mode & 0x80) policy.accept_type = even_types;
    TolmSessionFramer framer(policy);
    Checker s(framer, mode);
    data += 2;
    size -= 2;
    for (size_t pos = 0; pos < size; pos += piece) {
        const size_t n = size - pos < piece ? size - pos : piece;
        // An exact copy per read: bytes past it are out of bounds.
        std::vector<char> chunk(data + pos, data + pos + n);
        if (framer.feed(s, chunk.data(), (int)chunk.size()) < 0) return 0;
        if (framer.buffered() > policy.max_buffered) abort();
        // A parked session admitted later, then resumed.
        if (framer.phase() == TolmSessionFramer::Phase::parked && (mode & 0x08)) {
            // The empty feed after admission makes the framer work through the bytes it kept while
            // parked, without waiting for another read.
            framer.admit();
            if (framer.feed(s, nullptr, 0) < 0) return 0;
        }
    }
    return 0;
}
