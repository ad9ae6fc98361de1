// Randomized input for the chunk reader and the message decoder.
//
// The bytes are read once whole and once cut into pieces chosen by the
// input; both must give the same messages and end the same way.  Every
// message is decoded into its packet, and cut into chunks again, which must
// read back to the same message.  Set Chunk Size messages are applied as a
// connection applies them.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "../../../tests/support/rtmp_test_bytes.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

// Traps instead of using assert, so a failed check also stops the process in builds that define
// NDEBUG.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Holds copies of the header fields and the payload, so two runs can be compared after their
// messages are freed.
struct Got {
    uint8_t type;
    int32_t sid;
    int64_t timestamp;
    int32_t cid;
    std::string payload;
    bool operator==(const Got &o) const
    {
        return type == o.type && sid == o.sid && timestamp == o.timestamp && cid == o.cid && payload == o.payload;
    }
};

// Request names by transaction id. An answer names just the id, so decoding one that carries 1, 2
// or 3 needs this table to find the request it belongs to.
const std::map<double, std::string> kRequests = {{1, "connect"}, {2, "createStream"}, {3, "releaseStream"}};

void exercise_message(VrxCommonMessage *m)
{
    check(m->size == m->header.payload_length);
    if (m->size > 0) {
        VrxPacket *p = nullptr;
        // A zero return with p still null is allowed, since some message types have no packet. On
        // failure p must be null too, or the delete below would free a bad pointer.
        if (vrx_decode_message(0, m, kRequests, &p) == 0 && p != nullptr) {
            int n = 0;
            char *payload = nullptr;
            if (p->encode(n, payload) == 0) delete[] payload;
        } else {
            check(p == nullptr);
        }
        delete p;
    }
    // The message cut into chunks again reads back the same.
    std::string bytes;
    // The chunk size is derived from the length and lies between 1 and 200. A 500-byte message
    // gives 1 + 100 = 101, so it is cut into four chunks of 101 bytes and one of 96. The reader
    // below must be given the same size.
    check(vrx_chunk_message(&m->header, m->payload, m->size, 1 + m->size % 200, bytes) == 0);
    VrxChunkReader reader;
    reader.set_in_chunk_size(1 + m->size % 200);
    // The heap block has exactly the length of the data, so a memory checker can notice a read
    // past the end.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    int used = 0;
    VrxCommonMessage *back = nullptr;
    check(reader.read_message(copy.get(), (int)bytes.size(), &used, &back) == 0);
    check(back != nullptr && used == (int)bytes.size());
    check(back->header.message_type == m->header.message_type);
    check(back->header.stream_id == m->header.stream_id);
    check(back->header.timestamp == m->header.timestamp);
    check(back->size == m->size);
    // The size test comes first, so memcmp is not reached for an empty message, whose payload may
    // be null.
    check(m->size == 0 || memcmp(back->payload, m->payload, (size_t)m->size) == 0);
    delete back;
}

// Reads with the given piece sizes (0: all at once); returns the reader's
// final status: 0 done, 1 bytes left over, -1 refused.
int run(const uint8_t *data, size_t size, const std::vector<size_t> &pieces, std::vector<Got> *out, bool exercise)
{
    VrxChunkReader reader;
    // At most 8 chunk streams, 64 KiB in one message and 128 KiB announced by unfinished messages.
    // Such low bounds are within reach of short inputs and keep memory use small.
    reader.set_limits(8, 64 * 1024, 128 * 1024);
    std::string pending;
    size_t pos = 0;
    size_t k = 0;
    while (pos < size) {
        // Piece sizes are used in turn and start over when they run out. The lower bound of 1
        // guarantees that pos advances.
        size_t n = pieces.empty() ? size : std::max<size_t>(1, pieces[k++ % pieces.size()]);
        n = std::min(n, size - pos);
        pending.append((const char *)data + pos, n);
        pos += n;
        while (!pending.empty()) {
            std::unique_ptr<char[]> copy(new char[pending.size()]);
            memcpy(copy.get(), pending.data(), pending.size());
            int used = 0;
            VrxCommonMessage *m = nullptr;
            int ret = reader.read_chunk(copy.get(), (int)pending.size(), &used, &m);
            if (ret == VRX_CHUNK_NEED_MORE_DATA) {
                // An incomplete chunk must consume nothing, because the same bytes are offered
                // again with more behind them.
                check(used == 0 && m == nullptr);
                break;
            }
            if (ret != 0) {
                check(m == nullptr);
                return -1;
            }
            // A successful read has to consume something, otherwise this inner loop would not end.
            check(used > 0 && used <= (int)pending.size());
            pending.erase(0, (size_t)used);
            // The chunk was taken but its message still lacks bytes.
            if (m == nullptr) continue;
            std::unique_ptr<VrxCommonMessage> holder(m);
            out->push_back(Got{m->header.message_type, m->header.stream_id, m->header.timestamp,
                               m->header.perfer_cid, std::string(m->payload ? m->payload : "", (size_t)m->size)});
            // The new size has to be in place before the next chunk is read, since the sender cuts
            // at that size from there on. A size the packet refuses to decode leaves the reader as
            // it was.
            if (m->header.is_set_chunk_size() && m->size >= 4) {
                VrxSetChunkSizePacket scs;
                VrxStream s;
                s.initialize(m->payload, m->size);
                if (scs.decode(&s) == 0) check(reader.set_in_chunk_size(scs.chunk_size) == 0);
            }
            if (exercise) exercise_message(m);
        }
    }
    return pending.empty() ? 0 : 1;
}

void add(std::vector<std::vector<uint8_t>> *out, const std::string &s)
{
    out->emplace_back(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

// Appends four starting inputs and returns the length of the whole list, including entries the
// caller already had in it.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string connect = t::str("connect") + t::num(1) +
                          t::object(t::prop("app", t::str("live")) + t::prop("tcUrl", t::str("rtmp://h/live")) +
                                    t::prop("flashVer", t::str("LNX 9,0,124,2")));
    std::string seed;
    VrxMessageHeader cmd;
    cmd.initialize_amf0_command(0, 0);
    vrx_chunk_message(&cmd, connect.data(), (int)connect.size(), 128, seed);
    std::string play = t::str("play") + t::num(4) + t::null() + t::str("cam?token=x") + t::num(-2000);
    VrxMessageHeader stream_cmd;
    stream_cmd.initialize_amf0_command(0, 1);
    stream_cmd.perfer_cid = 8;
    vrx_chunk_message(&stream_cmd, play.data(), (int)play.size(), 128, seed);
    add(out, seed);

    std::string media;
    VrxMessageHeader control;
    control.message_type = 1;
    control.perfer_cid = 2;
    // The payload 00 00 01 00 is 256. The messages after it are therefore cut at 256, and they
    // read back correctly only if run() applies the new size first.
    vrx_chunk_message(&control, "\x00\x00\x01\x00", 4, 128, media);
    VrxMessageHeader audio;
    audio.initialize_audio(0, 20, 1);
    std::string aac(300, 'a');
    aac[0] = (char)0xAF;
    vrx_chunk_message(&audio, aac.data(), (int)aac.size(), 256, media);
    VrxMessageHeader video;
    // 0x1000000 is one more than three bytes can hold, so this message needs the extended
    // timestamp field.
    video.initialize_video(0, 0x1000000, 1);
    std::string avc(600, 'v');
    avc[0] = 0x17;
    vrx_chunk_message(&video, avc.data(), (int)avc.size(), 256, media);
    add(out, media);

    // On chunk stream 3 the times are 1000, 1040, 1080 and 1120, the last from repeating the
    // stored delta. A fmt 1 chunk then opens chunk stream 2.
    add(out, t::fmt0(3, 1000, 3, 20, 0) + "abc" + t::fmt1(3, 40, 2, 20) + "de" + t::fmt2(3, 40) + "fg" + t::fmt3(3) +
                 "hi" + t::fmt1(2, 0, 4, 5) + t::be(2500000, 4));
    add(out, t::fmt0(6, 0xFFFFFF, 200, 9, 1) + t::be(0x01000000, 4) + std::string(128, 'x') + t::fmt3(6) +
                 t::be(0x01000000, 4) + std::string(72, 'y'));
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<Got> whole;
    int whole_status = run(data, size, {}, &whole, true);

    // Piece sizes taken from the input itself.
    std::vector<size_t> pieces;
    // Takes a byte at every seventh position, at most 16 of them, and maps it to 1..23. A byte of
    // 200 gives 1 + 200 % 23 = 17.
    for (size_t i = 0; i < size && pieces.size() < 16; i += 7) pieces.push_back(1 + data[i] % 23);
    // An empty list would mean "all at once" to run(), so an empty input gets a piece size of 1.
    if (pieces.empty()) pieces.push_back(1);
    std::vector<Got> split;
    int split_status = run(data, size, pieces, &split, false);

    check(whole_status == split_status);
    // Checked before the loop, which indexes both lists by the length of the first.
    check(whole.size() == split.size());
    for (size_t i = 0; i < whole.size(); ++i) check(whole[i] == split[i]);
    return 0;
}
