// Hostile server bytes into the client session, as a player and as a
// publisher: raw from the first byte (truncated or foreign handshakes) and
// behind a good S0 S1 S2, cut into two receives where the first byte says.
// Nothing may be read outside the bytes given, frames and events must be
// well formed, and what the session holds stays within its limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtmp/client/rtmp_client_session.h"
#include "../../../../tests/support/rtmp_test_bytes.h"

namespace {

// Aborts rather than using assert(), so the checks still hold in builds with NDEBUG and the fuzzer
// records a failed one as a crash.
void check(bool ok)
{
    if (!ok) abort();
}

struct Sink : vrx::RtmpClientSink {
    void on_event(const vrx::RtmpClientEvent &) override { ++events; }
    void on_metadata(const vrx::RtmpClientMetadata &m) override { check(m.aac_config.size() < (1u << 20)); }
    void on_frame(const vrx::RtmpClientFrame &f) override
    {
        check(f.data != nullptr && f.size > 0);
        // Touch every byte, so that a frame pointing outside live memory
        // shows under the address sanitizer.
        unsigned sum = 0;
        for (int i = 0; i < f.size; ++i) sum += f.data[i];
        // Adding the sum to a member gives the byte reads a result that outlives the loop.
        total += sum;
    }
    int events = 0;
    unsigned total = 0;
};

// Far below the session's defaults, so that inputs of at most 256 KiB can reach them. Eight
// streams announcing 65536 bytes each would come to 524288, twice max_pending_bytes, so that bound
// can be met before the stream count is.
vrx::RtmpClientLimits limits()
{
    vrx::RtmpClientLimits l;
    l.max_chunk_streams = 8;
    l.max_message_size = 1 << 16;
    l.max_pending_bytes = 1 << 18;
    return l;
}

// 1 + 1536 + 1536 = 3073 bytes: S0 with version 3, then S1 and S2 as filler. S2 does not echo the
// client's C1, and the session is still expected to accept it.
std::string good_s0s1s2()
{
    std::string s(3073, '\x11');
    s[0] = 3;
    return s;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    using namespace rtmp_test;
    const std::string connected = str("_result") + num(1) + object(prop("fmsVer", str("FMS/3,0,1,123"))) +
                                  object(prop("level", str("status")) +
                                         prop("code", str("NetConnection.Connect.Success")));
    // Id 2 is the player's createStream number; a publisher numbers its own 4, so there this
    // answer matches another command or none.
    const std::string created = str("_result") + num(2) + null() + num(1);
    const std::string playing = str("onStatus") + num(0) + null() +
                                object(prop("level", str("status")) + prop("code", str("NetStream.Play.Start")));
    const std::string meta =
        str("onMetaData") + ecma(0, prop("width", num(640)) + prop("audiosamplesize", num(16)));
    const std::string sh("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1\x00\x02\x67\x42\x01\x00\x02\x68\xce", 20);
    const std::string nalus("\x17\x01\x00\x00\x00\x00\x00\x00\x02\x65\x88\x00\x00\x00\x02\x65\x89", 17);
    std::string deep = str("onStatus") + num(0) + null();
    for (int i = 0; i < 200; ++i) deep += "\x03" + utf8("a");
    std::string many;
    for (int cid = 3; cid < 20; ++cid) many += fmt0(cid, 0, 0xFFFFFF, 9, 1) + std::string(128, 'x');
    // Each body is shorter than the initial 128-byte chunk size, so one type 0 header per message
    // is enough and no continuation headers are needed.
    const std::string session = fmt0(3, 0, (uint32_t)connected.size(), 20, 0) + connected +
                                fmt0(3, 0, (uint32_t)created.size(), 20, 0) + created +
                                fmt0(5, 0, (uint32_t)playing.size(), 20, 1) + playing +
                                fmt0(5, 0, (uint32_t)meta.size(), 18, 1) + meta +
                                fmt0(6, 0, (uint32_t)sh.size(), 9, 1) + sh + fmt0(6, 40, (uint32_t)nalus.size(), 9, 1) +
                                nalus + fmt0(7, 0, 4, 8, 1) + std::string("\xAF\x00\x12\x10", 4);
    // The leading byte is the selector the fuzz entry reads: 0x01 means after a handshake with a
    // cut of 0, 0x00 means raw bytes. In the second seed the chunk size drops to 64, so the reader
    // looks for a chunk header inside the longer bodies.
    const std::string seeds[] = {
        std::string(1, '\x01') + session,
        std::string(1, '\x01') + fmt0(2, 0, 4, 1, 0) + be(64, 4) + session,
        std::string(1, '\x01') + fmt0(2, 0, 6, 4, 0) + be(6, 2) + be(99, 4) + fmt0(2, 0, 4, 5, 0) + be(100, 4),
        std::string(1, '\x01') + fmt0(3, 0, (uint32_t)deep.size(), 20, 0) + deep.substr(0, 128),
        std::string(1, '\x01') + many,
        std::string(1, '\x00') + good_s0s1s2().substr(0, 1000),
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 18)) return 0;
    // Bit 0 picks the handshake and the upper seven bits the cut. 0x0B gives a handshake and 5;
    // with 3 input bytes the cut is 5 % 4 = 1. The + 1 lets the cut fall at the very end too.
    const bool after_handshake = (data[0] & 1) != 0;
    const std::string input((const char *)data + 1, size - 1);
    for (bool publish : {false, true}) {
        Sink sink;
        vrx::RtmpClientTarget t;
        t.app = "live";
        t.stream = "s";
        t.publish = publish;
        vrx::RtmpClientSession c(t, limits(), &sink);
        c.start();
        (void)c.take_output();
        if (after_handshake) {
            const std::string s = good_s0s1s2();
            check(c.receive(s.data(), (int)s.size()) == 0);
        }
        const size_t cut = input.empty() ? 0 : (size_t)(data[0] >> 1) % (input.size() + 1);
        // Each receive gets a copy of exactly its bytes.
        std::vector<char> first(input.begin(), input.begin() + (long)cut);
        // Exact-size heap copies let the address sanitizer catch a read one byte past either
        // piece. An empty piece may pass a null pointer with length 0.
        std::vector<char> second(input.begin() + (long)cut, input.end());
        int ret = c.receive(first.data(), (int)first.size());
        if (ret == 0) ret = c.receive(second.data(), (int)second.size());
        // After a -1 the second piece is withheld, since nothing is used after a close. The close
        // must have left an event and the Closed phase.
        if (ret != 0) check(sink.events > 0 && c.phase() == vrx::RtmpClientSession::Phase::Closed);
        // The 8 is max_chunk_streams from limits(); change both together.
        check(c.chunk_stream_count() <= 8);
        check(c.in_chunk_size() >= 1);
        (void)c.take_output();
    }
    return 0;
}
