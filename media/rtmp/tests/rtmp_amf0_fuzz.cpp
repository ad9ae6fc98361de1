// Randomized input for the AMF0 codec and the command and data packets.
//
// Every value that decodes must encode to exactly its total_size, decode
// again from its own encoding and encode to the same bytes once more; a deep
// copy encodes the same; printing never fails.  The raw bytes also go
// through the raw-array serializer, the walk that bounds a peer's message
// and every packet decoder.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_protocol_stack.h"
#include "../../../tests/support/rtmp_test_bytes.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

// Stops the process at once, which the fuzzer records together with the input. Unlike assert it
// stays active in builds that define NDEBUG.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Writes v into a buffer of exactly total_size bytes. A refused write returns false and leaves out
// untouched; a write that succeeds but ends at another position than total_size is a failed check.
// The value stays with the caller.
bool encode(VrxAmf0Any *v, std::string *out)
{
    int n = v->total_size();
    check(n > 0);
    std::unique_ptr<char[]> buf(new char[(size_t)n]);
    VrxStream s;
    check(s.initialize(buf.get(), n) == 0);
    if (v->write(&s) != 0) return false;  // e.g. a name over 65535 bytes
    check(s.pos() == n);
    out->assign(buf.get(), (size_t)n);
    return true;
}

// Takes v through encode, decode and encode again, then through a copy and the printer. It only
// borrows v, while the values made on the way are freed here.
void exercise_value(VrxAmf0Any *v)
{
    std::string first;
    if (!encode(v, &first)) return;
    std::unique_ptr<char[]> copy(new char[first.size()]);
    memcpy(copy.get(), first.data(), first.size());
    VrxStream s;
    check(s.initialize(copy.get(), (int)first.size()) == 0);
    VrxAmf0Any *again = nullptr;
    check(vrx_amf0_read_any(&s, &again) == 0);
    std::unique_ptr<VrxAmf0Any> holder(again);
    check(s.empty());
    std::string second;
    check(encode(again, &second));
    // The comparison is with the first encoding and not with the fuzzer's input, which may differ
    // rightly: a strict array that announces 1000 elements and holds one is written back with a
    // count of 1.
    check(second == first);

    std::unique_ptr<VrxAmf0Any> cp(v->copy());
    std::string third;
    check(encode(cp.get(), &third));
    check(third == first);

    // The printer allocates the text with new[] and the caller frees it. Both out parameters may
    // be null.
    char *text = v->human_print(nullptr, nullptr);
    check(text != nullptr);
    delete[] text;
}

// Decodes one packet type from a private copy of the input and, if that works, encodes it again.
// Refused input is an ordinary outcome. The size that encode reports has to equal get_size, and
// the payload it allocates belongs to the caller.
template <typename P>
void decode_packet(const uint8_t *data, size_t size)
{
    if (size == 0) return;
    std::unique_ptr<char[]> buf(new char[size]);
    memcpy(buf.get(), data, size);
    VrxStream s;
    check(s.initialize(buf.get(), (int)size) == 0);
    P p;
    if (p.decode(&s) != 0) return;
    check(s.pos() <= (int)size);
    int n = 0;
    char *payload = nullptr;
    if (p.encode(n, payload) == 0) {
        check(n == p.get_size());
        delete[] payload;
    }
}

// Serves packets whose constructors need arguments, which the template cannot supply. It takes
// ownership of p, and the holder comes first so that the early return for empty input frees it
// too.
void decode_into(VrxPacket *p, const uint8_t *data, size_t size)
{
    std::unique_ptr<VrxPacket> holder(p);
    if (size == 0) return;
    std::unique_ptr<char[]> buf(new char[size]);
    memcpy(buf.get(), data, size);
    VrxStream s;
    check(s.initialize(buf.get(), (int)size) == 0);
    (void)p->decode(&s);
}

// Each call returns -1 or the number of bytes it used. That number must stay within the input,
// because a caller advances by it.
void exercise_serializer(const uint8_t *data, size_t size)
{
    int n = (int)size;
    int skip = AmfSerializer::SkeepValue(data, n);
    check(skip == -1 || (skip >= 1 && skip <= n));
    const char *text = nullptr;
    int len = 0;
    int used = AmfSerializer::ReadString(data, n, &text, &len, true);
    // Marker, two length bytes and the text: 02 00 03 "abc" gives len 3 and used 6. The long form
    // below has four length bytes, hence 5 + len.
    check(used == -1 || (used == 3 + len && used <= n));
    used = AmfSerializer::ReadLongString(data, n, &text, &len, true);
    check(used == -1 || (used == 5 + len && used <= n));
    double d = 0;
    used = AmfSerializer::ReadNumber(data, n, &d, true);
    check(used == -1 || used == 9);
    bool b = false;
    used = AmfSerializer::ReadBool(data, n, &b, false);
    // With false as the last argument the count covers the value byte alone. The number above was
    // read with its marker, so it takes 1 + 8 bytes.
    check(used == -1 || used == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

// Appends well-formed messages as starting points for mutation. The result is the size of the
// whole list, so entries already in it are counted as well.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string obj = t::object(t::prop("app", t::str("live")) + t::prop("tcUrl", t::str("rtmp://h/live")) +
                                      t::prop("fpad", t::boolean(false)) + t::prop("caps", t::num(15)));
    const std::string seeds[] = {
        t::str("connect") + t::num(1) + obj + t::object(t::prop("extprotocol", t::str("tolm"))),
        t::str("play") + t::num(0) + t::null() + t::str("cam1?token=x") + t::num(-2000) + t::num(-1) +
            t::boolean(true),
        t::str("@setDataFrame") + t::str("onMetaData") +
            t::ecma(2, t::prop("width", t::num(640)) + t::prop("codec", t::long_str("avc"))),
        t::strict(3, t::num(1) + t::undefined() + t::object(t::prop("n", t::object("")))),
        t::str("_result") + t::num(1) + t::object("") + t::object(t::prop("code", t::str("ok"))),
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

// The walk that bounds a peer's message: never more values than bytes,
// exact at the bounds it reports, refused one below.
void exercise_shape(const uint8_t *data, size_t size)
{
    const char *bytes = (const char *)data;
    VrxAmf0Shape shape;
    // A bound of -1 means no bound, so this call must accept whatever the bytes are and just
    // measure them.
    check(vrx_amf0_within(bytes, (int)size, -1, -1, &shape));
    // Every value takes at least its marker byte, so there can be no more values than bytes,
    // whatever count an array announces.
    check(shape.values >= 0 && shape.values <= (int64_t)size);
    // The depth may be one above the limit, since the container that breaks the limit is still
    // counted before the walk stops.
    check(shape.depth >= 0 && shape.depth <= VRX_AMF0_MAX_NESTING_DEPTH + 1);
    check(vrx_amf0_within(bytes, (int)size, shape.values, shape.depth, nullptr));
    // The other bound is switched off with -1, so the refusal can only come from the bound under
    // test. A measure of 0 is skipped, because one below it would be -1 and mean no bound.
    if (shape.values > 0) check(!vrx_amf0_within(bytes, (int)size, shape.values - 1, -1, nullptr));
    if (shape.depth > 0) check(!vrx_amf0_within(bytes, (int)size, -1, shape.depth - 1, nullptr));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The serializer and the walk must cope with empty input, so they run before the size check. A
    // stream cannot be initialized without bytes.
    exercise_serializer(data, size);
    exercise_shape(data, size);
    if (size == 0) return 0;

    std::unique_ptr<char[]> buf(new char[size]);
    memcpy(buf.get(), data, size);
    VrxStream s;
    check(s.initialize(buf.get(), (int)size) == 0);
    // Reads values one behind another, as a message body holds them. The cap of 64 keeps the work
    // on one input bounded.
    for (int i = 0; i < 64 && !s.empty(); ++i) {
        VrxAmf0Any *v = nullptr;
        int before = s.pos();
        if (vrx_amf0_read_any(&s, &v) != 0) {
            check(v == nullptr);
            break;
        }
        // Every successful read has to move the stream forward, or the loop would see the same
        // bytes again.
        check(v != nullptr && s.pos() > before);
        std::unique_ptr<VrxAmf0Any> holder(v);
        exercise_value(v);
    }

    // Each packet type decodes the same raw bytes from their start, with its own copy and stream,
    // so no decoder affects the next.
    decode_packet<VrxConnectAppPacket>(data, size);
    decode_packet<VrxConnectAppResPacket>(data, size);
    decode_packet<VrxCallPacket>(data, size);
    decode_packet<VrxCreateStreamPacket>(data, size);
    decode_packet<VrxCloseStreamPacket>(data, size);
    decode_packet<VrxFMLEStartPacket>(data, size);
    decode_packet<VrxPublishPacket>(data, size);
    decode_packet<VrxPausePacket>(data, size);
    decode_packet<VrxPlayPacket>(data, size);
    decode_packet<VrxBandwidthPacket>(data, size);
    decode_packet<VrxOnMetaDataPacket>(data, size);
    decode_packet<VrxOnCustomDataPacket>(data, size);
    decode_packet<VrxSeekPacket>(data, size);
    decode_packet<VrxSetChunkSizePacket>(data, size);
    decode_packet<VrxSetWindowAckSizePacket>(data, size);
    decode_packet<VrxUserControlPacket>(data, size);
    decode_into(new VrxFMLEStartResPacket(0), data, size);
    decode_into(new VrxCreateStreamResPacket(0, 0), data, size);
    return 0;
}
