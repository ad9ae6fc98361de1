// Randomized input for the control services' Tolm reader, packager and Zuq
// codec.
//
// The input is read as a byte stream twice, through a reader whose buffer
// size the input chooses: once whole and once cut into pieces the input
// chooses; both must hand on the same pieces and fail the same way.  The
// pieces plus what stays buffered must be the input.  Every piece goes
// through ParseMessageBody with every callback set, and every first frame
// piece through UnpackFrame, whose data view must stay inside the piece.
// The input itself is unpacked as a Zuq frame too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "tolm/tolm_message_reader.h"
#include "tolm/tolm_packager.h"
#include "tolm/zuq_codec.h"

namespace {

using svc::Error;
namespace tolm = svc::tolm;
using Bytes = std::vector<uint8_t>;

// Traps instead of using assert, so the conditions still count in a build with NDEBUG and a false
// one stops the fuzzer on the input that caused it.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Owns its bytes, because the pieces are compared after the readers that produced them have gone
// out of scope.
struct Piece {
    uint32_t type;
    Bytes bytes;
    bool operator==(const Piece &o) const { return type == o.type && bytes == o.bytes; }
};

// The callbacks return success whatever they get, so a failure of ParseMessageBody comes from
// decoding and not from here.
void SetAllCallbacks(tolm::TolmMessagePackager *p)
{
    p->HandleHandshakeReq = [](tolm::TolmMessageHandshakeReq *r) {
        check(r != nullptr);
        return Error();
    };
    p->HandleHandshakeResp = [](tolm::TolmMessageHandshakeResp *r) {
        check(r != nullptr);
        return Error();
    };
    p->HandleHeartbeatPing = [](tolm::TolmMessageHeartbeatPing *) { return Error(); };
    p->HandleHeartbeatPong = [](tolm::TolmMessageHeartbeatPong *) { return Error(); };
    p->HandleChangePlaySpeed = [](tolm::TolmMessageChangePlaySpeedReq *) { return Error(); };
    p->HandleSkipTime = [](tolm::TolmMessageSkipTimeReq *) { return Error(); };
    p->HandleMediaPassword = [](tolm::TolmMessageMediaPassword *m) {
        // The volatile sum forces a real read of every password byte, so a view reaching outside
        // its buffer shows up under a sanitizer instead of being optimised away.
        volatile uint8_t sum = 0;
        for (uint8_t b : m->Password) sum = uint8_t(sum + b);
        return Error();
    };
    p->HandleFrameData = [](tolm::TolmMessageFrameData *d) {
        // Later pieces start in the middle of the payload and have no Zuq header to unpack.
        if (!tolm::MessageBlockIsFirst(d->MessageType)) return Error();
        // An exactly sized copy, so that a read past the piece is caught.
        Bytes copy(d->Frame.begin(), d->Frame.end());
        tolm::ZuqFrameInfo fi;
        tolm::ZuqEncodeInfo ei;
        const int64_t n = tolm::ZuqCodec().UnpackFrame(copy, &fi, &ei);
        // The return value must repeat the announced frame length, which may exceed what this
        // piece holds. The data view must not be empty and must end exactly where the copy ends:
        // the codec strips a header in front but may not cut the tail.
        if (n >= 0) {
            check(n == int64_t(fi.FrameLen));
            check(!fi.FrameData.empty());
            check(fi.FrameData.data() >= copy.data() && fi.FrameData.data() + fi.FrameData.size() == copy.data() + copy.size());
        }
        return Error();
    };
}

// Feeds data to a fresh reader in blocks that end at the cuts and stops at the first failure. An
// empty error means the stream was read to its end; buffered then tells how many bytes the reader
// still holds for an unfinished piece.
std::vector<Piece> ReadStream(const uint8_t *data, size_t size, size_t bufSize, const std::vector<size_t> &cuts,
                              std::string *error, size_t *buffered)
{
    tolm::TolmMessageReader reader;
    // SetReceiveBuf refuses buffers shorter than the 6-byte header, so bufSize must be at least 6.
    check(reader.SetReceiveBuf(Bytes(bufSize)).ok());
    std::vector<Piece> pieces;
    reader.SetCallbackOnHandleMessage([&](uint32_t type, std::span<const uint8_t> piece) {
        check(piece.size() <= bufSize);
        pieces.push_back(Piece{type, Bytes(piece.begin(), piece.end())});
        std::span<const uint8_t> body = piece;
        // A first piece still has the message header in front, while ParseMessageBody wants the
        // body alone. The size is checked first because subspan with an offset past the end is
        // undefined.
        if (tolm::MessageBlockIsFirst(type)) {
            check(piece.size() >= tolm::kMessageHeaderSize);
            body = piece.subspan(tolm::kMessageHeaderSize);
        }
        Error err = reader.GetTolmMessagePackager()->ParseMessageBody(type, body);
        (void)err;
        return Error();  // decoding failures are not reading failures here
    });
    SetAllCallbacks(reader.GetTolmMessagePackager());
    size_t from = 0;
    error->clear();
    std::vector<size_t> bounds = cuts;
    // The stream's end is the last bound, so without cuts there is a single read, and with cuts
    // the tail behind the last one is read too.
    bounds.push_back(size);
    for (size_t to : bounds) {
        // Equal bounds pass this test and give an empty read, which the reader must accept. With
        // size 5 and cuts 1, 4, 5 the reads are 1, 3, 1 and 0 bytes long.
        if (to < from || to > size) continue;
        Error err = reader.Read(std::span<const uint8_t>(data + from, to - from), to - from);
        from = to;
        // The text has to be non-empty, since the caller takes an empty one for success.
        if (err.failed()) {
            *error = err.text();
            check(!error->empty());
            break;
        }
    }
    *buffered = reader.BufferSize() - reader.FreeSize();
    return pieces;
}

}  // namespace

// libFuzzer calls this once before the first input, so the log level holds for the whole run.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refused frames log an error line each; keep the run's output readable.
    svc::log::SetLevel(svc::log::kFatal);
    return 0;
}

// Byte 0 picks the buffer size, byte 1 the distance between cuts, and the rest is the stream. The
// Zuq unpacking comes before the length check, so inputs of 0 or 1 byte reach the codec as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        Bytes copy(data, data + size);
        tolm::ZuqFrameInfo fi;
        tolm::ZuqEncodeInfo ei;
        const int64_t n = tolm::ZuqCodec().UnpackFrame(copy, &fi, &ei);
        if (n >= 0) check(fi.FrameData.data() + fi.FrameData.size() == copy.data() + copy.size());
    }
    if (size < 2) return 0;
    // Gives 6 to 255 bytes: a first byte of 249 means 255, and 250 wraps round to 6.
    const size_t bufSize = 6 + data[0] % 250;
    std::vector<size_t> cuts;
    // Up to 8 cuts, starting at 1 and 1 to 37 bytes apart; a second byte of 3 gives 1, 5, 9 and so
    // on up to 29. The loop bound keeps them at or below size - 2, the stream's length.
    for (size_t i = 1; i + 1 < size && cuts.size() < 8; i += 1 + data[1] % 37) cuts.push_back(i);
    const uint8_t *stream = data + 2;
    const size_t len = size - 2;
    for (size_t &c : cuts) c = c > len ? len : c;

    std::string errWhole;
    std::string errCut;
    size_t bufferedWhole = 0;
    size_t bufferedCut = 0;
    const std::vector<Piece> whole = ReadStream(stream, len, bufSize, {}, &errWhole, &bufferedWhole);
    const std::vector<Piece> cut = ReadStream(stream, len, bufSize, cuts, &errCut, &bufferedCut);
    check(whole == cut);
    check(errWhole == errCut);
    // After an error reading stops early and the byte count below would not add up, so it is
    // checked for streams read to the end.
    if (errWhole.empty()) {
        check(bufferedWhole == bufferedCut);
        size_t total = 0;
        for (const Piece &p : whole) total += p.bytes.size();
        check(total + bufferedWhole == len);
        Bytes joined;
        for (const Piece &p : whole) joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
        // The count above already bounds joined by len, so the comparison stays inside the stream.
        // The empty case is kept away from memcmp, whose pointers must be valid even for length 0.
        check(joined.empty() || memcmp(joined.data(), stream, joined.size()) == 0);
    }
    return 0;
}

// Appends 34 inputs and returns that number: three buffer sizes times ten single messages plus one
// joined stream, and the bare frame.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    auto message = [](uint16_t type, const std::string &body) {
        Bytes m = tolm::TolmMessagePackager::PackageMessageHeader(type, uint32_t(body.size()));
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    Bytes frame = {'z', 'u', 'q', 250, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 40, 15,
                   0x10, 7, 1, 0x09, 0xc4, 0x01, 0x40, 0x00, 0xf0, 0x11, 4, 1, 16, 4, 8, 1, 2, 3, 4};
    std::string frameText(frame.begin(), frame.end());
    const std::vector<Bytes> streams = {
        message(0x0002, "{\"result\":0,\"public_key\":\"-----BEGIN RSA PUBLIC KEY-----\\n\"}"),
        message(0x0401, "{\"timeout\":15}"),
        message(0x0402, "{\"timeout\":15}  "),
        message(0x0001, "{\"mode\":\"live\",\"stream_name\":\"a_0\",\"token\":\"t\",\"role\":1,\"public_key\":\"k\"}"),
        message(0x0201, "{\"speed\":\"2\"}"),
        message(0x0205, "{\"start_time\":\"20240101000000\"}"),
        message(0x0103, std::string(256, '\x5a')),
        message(0x0102, frameText),
        message(0x0102, frameText + std::string(600, 'x')),
        message(0x0209, ""),
    };
    size_t n = 0;
    // As first bytes these choose buffers of 6, 46 and 255 bytes, so the same messages are seen
    // both split and whole.
    for (uint8_t buf : {uint8_t(0), uint8_t(40), uint8_t(249)}) {
        for (const Bytes &s : streams) {
            // The running number serves as second byte, so the seeds differ in the distance
            // between their cuts as well.
            Bytes in = {buf, uint8_t(n)};
            in.insert(in.end(), s.begin(), s.end());
            out->push_back(std::move(in));
            ++n;
        }
        Bytes all = {buf, 3};
        for (const Bytes &s : streams) all.insert(all.end(), s.begin(), s.end());
        out->push_back(std::move(all));
        ++n;
    }
    // Has no two leading bytes, because the whole input is what gets unpacked as a Zuq frame.
    out->push_back(frame);
    return n + 1;
}
