// Randomized input for the Tolm framer and the Zuq decoder.
//
// The first input byte picks the framer's shape (whole messages or a piece
// size, a bound on what it keeps) and the size of the reads; the rest is the
// stream.  Whatever the bytes: every message handed out is a whole message
// whose header says its size and lies inside what was given, pieces never
// exceed their buffer, the framer keeps no more than its bound, and every
// frame message's payload goes through the Zuq decoder under both rules
// within its bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolmwire/framer.h"
#include "tolmwire/golden.h"
#include "tolmwire/zuq.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void decode_frame(std::span<const uint8_t> payload)
{
    // Exactly sized heap copy: one byte too far is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() ? payload.size() : 1]);
    if (!payload.empty()) memcpy(copy.get(), payload.data(), payload.size());
    std::span<const uint8_t> in(copy.get(), payload.size());
    for (const tolmwire::ZuqRules &rules : {tolmwire::kWholeFrame, tolmwire::kFirstPiece}) {
        tolmwire::ZuqFrame f;
        if (tolmwire::zuq_decode(in, rules, &f) != tolmwire::ZuqError::none) continue;
        check(f.frame_len > 0 && !f.data.empty());
        check(f.data.data() >= in.data() + tolmwire::zuq::kHeaderSize);
        check(f.data.data() + f.data.size() <= in.data() + in.size());
        if (rules.whole_data) check(f.data.size() == f.frame_len);
        (void)tolmwire::zuq_starts_picture(f.type, f.video.codec, f.data);
        uint8_t h[tolmwire::zuq::kMaxHeaderSize];
        check(tolmwire::zuq_encode_header(f, h, sizeof(h)) == tolmwire::zuq_header_size(f));
    }
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string all(1, '\0');
    for (std::string_view m : tolmwire::golden::kStream) all += m;
    for (uint8_t shape : {0x00, 0x13, 0x47, 0x8a}) {
        all[0] = (char)shape;
        out->emplace_back(all.begin(), all.end());
    }
    for (const tolmwire::golden::Frame &g : tolmwire::golden::kFrames) {
        std::string one = std::string(1, '\x21') + std::string(g.message);
        out->emplace_back(one.begin(), one.end());
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    ++data;
    --size;
    static const size_t pieces[] = {0, 0, 0, 6, 7, 64, 2048, 0};
    static const size_t bounds[] = {0, 64, 4096, 0};
    tolmwire::FramerLimits limits;
    limits.piece = pieces[shape & 7];
    limits.max_buffered = limits.piece ? 0 : bounds[(shape >> 3) & 3];
    limits.max_payload = (shape & 0x20) ? 1 << 16 : tolmwire::kMaxPayload;
    const size_t step = 1 + (size_t)(shape >> 6) * 37;
    tolmwire::Framer fr(limits);
    const size_t bound = limits.max_buffered ? limits.max_buffered : tolmwire::kHeaderSize + limits.max_payload;
    std::string current;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        std::unique_ptr<uint8_t[]> read(new uint8_t[n]);
        memcpy(read.get(), data + pos, n);
        fr.offer(std::span<const uint8_t>(read.get(), n));
        tolmwire::FramedMessage m;
        tolmwire::FrameStatus st;
        while ((st = fr.next(m)) == tolmwire::FrameStatus::message) {
            check(m.header.payload_len <= limits.max_payload);
            if (limits.piece) {
                check(m.bytes.size() <= limits.piece);
                check(m.first == current.empty());
                current.append((const char *)m.bytes.data(), m.bytes.size());
                if (!m.last) continue;
                m.bytes = std::span<const uint8_t>((const uint8_t *)current.data(), current.size());
            }
            check(m.bytes.size() == tolmwire::kHeaderSize + m.header.payload_len);
            tolmwire::Header h;
            check(tolmwire::decode_header(m.bytes.data(), m.bytes.size(), &h) && h.type == m.header.type);
            if (h.type == tolmwire::type::kFrame) decode_frame(m.bytes.subspan(tolmwire::kHeaderSize));
            current.clear();
        }
        check(fr.buffered() <= (limits.piece ? limits.piece : bound));
        if (st != tolmwire::FrameStatus::need_more) {
            check(fr.broken());
            break;
        }
        check(fr.offered() == 0);
    }
    // The Zuq decoder on the raw bytes too.
    decode_frame(std::span<const uint8_t>(data, size));
    return 0;
}
