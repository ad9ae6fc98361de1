// psgate's RTP layer: header parsing, the reorder queue, the unit collector
// and the PS, Dahua and common payloads, the payload table and RTCP.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "psgate_rtp.h"
#include "psgate_rtp_datagram.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a version 2 packet without padding, extension or CSRC entries and with SSRC 0x1234. The
// marker is the top bit of the second byte, so type 96 with marker gives 0xE0.
Bytes rtp(uint16_t seq, uint32_t ts, const Bytes &payload, int pt = 96, bool marker = false)
{
    const uint8_t header[12] = {0x80, (uint8_t)((marker ? 0x80 : 0) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
                                (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                                0, 0, 0x12, 0x34};
    Bytes p;
    p.reserve(sizeof(header) + payload.size());  // room for both: GCC 12 misreads the growth path of insert
    p.assign(header, header + sizeof(header));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// ---- packets held by the queue in the tests ----

struct Held {
    // Must stay the first member: the queue hands back a pointer to the packet, and the tests cast
    // it to the Held around it.
    psgate::rtp_packet_t pkt;
    // Keeps the parsed bytes alive for as long as the queue holds the packet.
    Bytes raw;
};

struct QueueFixture {
    std::vector<Held *> live;
    // Counts only packets the queue gives back through the callback, not those read from it or
    // refused by it.
    int freed = 0;
    psgate::rtp_queue_t *q;
    QueueFixture(int threshold = 300) { q = psgate::rtp_queue_create(threshold, 90000, &QueueFixture::freepkt, this); }
    // Runs while the members still exist, so a callback made during the destroy can still count in
    // freed.
    ~QueueFixture() { psgate::rtp_queue_destroy(q); }
    static void freepkt(void *param, ::rtp_packet_t *p)
    {
        auto *self = (QueueFixture *)param;
        self->freed++;
        delete reinterpret_cast<Held *>(p);
    }
    // Writes seq with timestamp ts; the result of rtp_queue_write.
    int write(uint16_t seq, uint32_t ts = 0)
    {
        auto *h = new Held;
        h->raw = rtp(seq, ts, {1, 2, 3});
        EXPECT_EQ(psgate::rtp_packet_deserialize(&h->pkt, h->raw.data(), (int)h->raw.size()), 0);
        int r = psgate::rtp_queue_write(q, &h->pkt);
        // Only a result of 1 passes ownership to the queue. After any other result the packet
        // still belongs to the writer.
        if (r != 1) delete h;
        return r;
    }
    // Reads until the queue has nothing ready. A packet that was read belongs to the reader, so it
    // is deleted here and does not show up in freed.
    std::vector<uint16_t> read_all()
    {
        std::vector<uint16_t> out;
        for (::rtp_packet_t *p; (p = psgate::rtp_queue_read(q)) != nullptr;) {
            out.push_back((uint16_t)p->rtp.seq);
            delete reinterpret_cast<Held *>(p);
        }
        return out;
    }
};

}  // namespace

TEST(PsgateRtpPacket, ParsesAndRefuses)
{
    // The lengths are compared only for cases that parse. Under "padding 4" eight bytes follow the
    // header and the last one says 4, which leaves 4 of payload. Under "extension 1 word" 4 bytes
    // of extension header and 4 of data are skipped, which leaves 1.
    struct Case {
        const char *name;
        Bytes bytes;
        int result;
        int payloadlen;
        int padlen;
    } cases[] = {
        {"plain", rtp(1, 2, {9, 9, 9}), 0, 3, 0},
        {"short", Bytes(11, 0x80), -1, 0, 0},
        {"version 1", {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -1, 0, 0},
        {"padding 4", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 4}, 0, 4, 4},
        {"padding too long", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}, -1, 0, 0},
        {"padding bit, no byte", {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0},
        {"csrc past end", {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, -1, 0, 0},
        {"extension 1 word", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 7}, 0, 1, 0},
        {"extension past end", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9, 1, 2}, -1, 0, 0},
        {"extension bit, no header", {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        psgate::rtp_packet_t p;
        EXPECT_EQ(psgate::rtp_packet_deserialize(&p, c.bytes.data(), (int)c.bytes.size()), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(p.payloadlen, c.payloadlen) << c.name;
            EXPECT_EQ(p.padlen, c.padlen) << c.name;
        }
    }
}

// Before it delivers anything the queue collects three probe packets; they may arrive in any order
// but must form a run without holes.
TEST(PsgateRtpQueue, StartsOnThreeConsecutive)
{
    {
        QueueFixture f;
        EXPECT_EQ(f.write(10), 1);
        EXPECT_EQ(f.write(12), 1);
        EXPECT_EQ(f.write(12), 0);  // duplicate of a probe
        // Fills the hole between 10 and 12, so the run is complete and comes out sorted.
        EXPECT_EQ(f.write(11), 1);
        EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{10, 11, 12}));
    }
    {
        QueueFixture f;
        EXPECT_EQ(f.write(10), 1);
        EXPECT_EQ(f.write(12), 1);
        EXPECT_EQ(f.write(13), 1);
        // The count includes 13 itself: its write returned 1, so the queue owned it and released
        // it through the callback before returning. The writer must not delete it again.
        EXPECT_EQ(f.freed, 3);  // not consecutive: all three given back
        EXPECT_TRUE(f.read_all().empty());
        // The failed start leaves no trace, so three fresh packets are enough.
        EXPECT_EQ(f.write(20), 1);
        EXPECT_EQ(f.write(21), 1);
        EXPECT_EQ(f.write(22), 1);
        EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{20, 21, 22}));
    }
    {
        // Consecutive means without wrapping.
        QueueFixture f;
        f.write(65535);
        f.write(0);
        f.write(1);
        EXPECT_TRUE(f.read_all().empty());
    }
}

// One queue is taken through normal running, a filled gap, late packets, a jump that is accepted
// and a jump that is abandoned. The steps depend on each other, because each starts from the last
// sequence number read.
TEST(PsgateRtpQueue, RunningOrderLateAndJump)
{
    QueueFixture f;
    f.write(4998, 0);
    f.write(4999, 0);
    f.write(5000, 0);
    EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{4998, 4999, 5000}));
    // A gap: 5003 waits for 5001 and 5002.
    EXPECT_EQ(f.write(5003, 100), 1);
    EXPECT_TRUE(f.read_all().empty());
    // Still not readable, as 5001 is missing; its arrival below releases all three in order.
    EXPECT_EQ(f.write(5002, 100), 1);
    EXPECT_EQ(f.write(5002, 100), 0);  // duplicate
    EXPECT_EQ(f.write(5001, 100), 1);
    EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{5001, 5002, 5003}));
    // A result of 0 means refused without an error, and the fixture deletes the packet.
    EXPECT_EQ(f.write(4990), 0);  // already read past: late
    EXPECT_EQ(f.write(4800), 0);  // late
    // 9000..9003: the fourth restarts the sequence.
    EXPECT_EQ(f.write(9000, 200), 1);
    EXPECT_EQ(f.write(9001, 200), 1);
    EXPECT_EQ(f.write(9002, 200), 1);
    // The three packets were accepted but wait in a separate list, so they do not count towards
    // the queue's size until the fourth confirms the jump.
    EXPECT_EQ(psgate::rtp_queue_size(f.q), 0);
    EXPECT_EQ(f.write(9003, 200), 1);
    EXPECT_EQ(psgate::rtp_queue_size(f.q), 4);
    // The restart is released once the wait threshold passed.
    EXPECT_EQ(f.write(9004, 200 + 90 * 400), 1);
    // The last write moved the timestamp on by 90 * 400 ticks, which is 400 ms at 90000 Hz and
    // beyond the fixture's threshold of 300. That ends the wait for the numbers between 5003 and
    // 9000.
    EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{9000, 9001, 9002, 9003, 9004}));
    // A broken jump list is released, not kept.
    int before = f.freed;
    EXPECT_EQ(f.write(20000), 1);
    EXPECT_EQ(f.write(20001), 1);
    EXPECT_EQ(f.write(9005), 1);  // back in order: the list goes
    // Exactly 20000 and 20001 were released. 9005 is still in the queue and is left to the
    // fixture's destructor.
    EXPECT_EQ(f.freed, before + 2);
}

TEST(PsgateRtpQueue, InsertsInPlaceAndWrapsAndBounds)
{
    // The threshold is huge so that waiting time cannot release packets; only order and the size
    // limit decide here.
    QueueFixture f(1000000);
    f.write(65533);
    f.write(65534);
    f.write(65535);
    // Empties the queue with 65535 as the last number read, so 0 is the next one expected.
    EXPECT_EQ(f.read_all().size(), 3u);
    // Reversed arrival across the wrap is put back in order.
    for (int s = 9; s >= 0; s--) EXPECT_EQ(f.write((uint16_t)s), 1) << s;
    EXPECT_EQ(f.read_all(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The ring holds at most RTP_QUEUE_MAX packets.
    f.write(11);  // 10 missing: nothing is read from here on
    // Tells the loop to go on while writes are accepted, so r ends up as the first other result.
    int r = 1;
    // Packet 11 already takes one place, so the loop can add RTP_QUEUE_MAX - 1 more before a write
    // is refused. The extra 5 only keep the loop finite if that never happens.
    for (int i = 12; i < 12 + psgate::RTP_QUEUE_MAX + 5 && r == 1; i++) {
        // Keep each step within the "ahead" window.
        r = f.write((uint16_t)i);
    }
    EXPECT_EQ(r, -7);
    // The refused packet did not push out an older one.
    EXPECT_EQ(psgate::rtp_queue_size(f.q), psgate::RTP_QUEUE_MAX);
}

namespace {

// Records what an unpacker delivers. The bytes are copied because the unpacker may reuse its
// buffer after the callback.
struct Units {
    std::vector<Bytes> units;
    std::vector<int> flags;
    static int packet(void *param, const void *data, int bytes, uint32_t, int flags)
    {
        auto *u = (Units *)param;
        u->units.emplace_back((const uint8_t *)data, (const uint8_t *)data + bytes);
        u->flags.push_back(flags);
        return 0;
    }
    // Has no alloc or free, so it suits unpackers only. The Units object itself must be passed as
    // the callback parameter.
    rtp_payload_t handler() { return rtp_payload_t{nullptr, nullptr, &Units::packet}; }
};

// A PS pack start code followed by the tag twice, so that each unit can be told apart by its
// content.
Bytes pack_start(uint8_t tag) { return {0, 0, 1, 0xBA, tag, tag}; }

}  // namespace

// Walks one PS stream through its unit boundaries: a unit ends when the timestamp changes or a
// marker arrives, and a gap throws away what cannot be trusted to be whole. The results of each
// input show whether the packet was taken.
TEST(PsgateRtpPayload, PsUnitsAndLoss)
{
    Units u;
    rtp_payload_t h = u.handler();
    // The name is in lower case on purpose; the table spells it "MP2P".
    rtp_payload_delegate_t *d = psgate::rtp_payload_decode_create(96, "mp2p", &h, &u);
    ASSERT_NE(d, nullptr);
    auto in = [&](const Bytes &p) { return rtp_payload_decode_input(d, p.data(), (int)p.size()); };

    EXPECT_EQ(in(rtp(1, 100, {7, 7, 7, 7, 7, 7})), 0);  // before the first pack: skipped
    EXPECT_EQ(in(rtp(2, 100, pack_start(1))), 1);
    EXPECT_EQ(in(rtp(3, 100, {1, 1})), 1);
    EXPECT_EQ(in(rtp(4, 200, pack_start(2))), 1);  // timestamp change ends unit 1
    ASSERT_EQ(u.units.size(), 1u);
    // Delivered by packet 4, which itself already belongs to the next unit and is not part of this
    // one.
    EXPECT_EQ(u.units[0], (Bytes{0, 0, 1, 0xBA, 1, 1, 1, 1}));
    EXPECT_EQ(in(rtp(5, 200, {2, 2}, 96, true)), 1);  // marker ends unit 2
    ASSERT_EQ(u.units.size(), 2u);

    // Middle packet of unit 3 lost (same timestamp): unit 3 is dropped and
    // the next unit is only taken from a pack header.
    EXPECT_EQ(in(rtp(6, 300, pack_start(3))), 1);
    // Packet 7 is missing and the timestamp is unchanged, so the hole lies within unit 3.
    EXPECT_EQ(in(rtp(8, 300, {3, 3})), 0);
    // In sequence again, but without a pack header it cannot open a unit, so it is skipped as
    // well.
    EXPECT_EQ(in(rtp(9, 400, {4, 4})), 0);
    EXPECT_EQ(in(rtp(10, 500, pack_start(5))), 0);  // taken, but after a gap
    EXPECT_EQ(in(rtp(11, 500, {5}, 96, true)), 1);
    // Units 3 and 4 never came out; the third delivery is unit 5.
    ASSERT_EQ(u.units.size(), 3u);
    EXPECT_EQ(u.units[2], (Bytes{0, 0, 1, 0xBA, 5, 5, 5}));
    // An RTCP SR seen as RTP is ignored; garbage is refused.
    EXPECT_EQ(in(rtp(12, 0, {1, 2, 3}, 72)), 1);
    // Three bytes are less than the fixed 12-byte RTP header.
    Bytes junk = {1, 2, 3};
    EXPECT_EQ(rtp_payload_decode_input(d, junk.data(), (int)junk.size()), -22);
    rtp_payload_decode_destroy(d);
}

TEST(PsgateRtpPayload, CheckGapCases)
{
    // The four gap cases of the collector, each after a two-packet unit at
    // timestamp 100 (seq 1, 2).
    struct Case {
        const char *name;
        // The last number before it is 2, so 4 means one packet missing, 5 two and 7 four.
        uint16_t seq;
        uint32_t ts;
        Bytes payload;
        size_t delivered;  // units delivered by the gap packet
        // Expected both for the helper's drop mark and for its loss flag.
        bool drop;
    } cases[] = {
        {"same timestamp", 4, 100, {9, 9, 9, 9, 9}, 0, true},
        {"new pack", 5, 200, {0, 0, 1, 0xBA, 0}, 0, false},
        {"audio pack", 5, 200, {0, 0, 1, 0xC0, 0}, 0, false},
        {"one missing", 4, 200, {9, 9, 9, 9, 9}, 1, true},
        {"several missing", 7, 200, {9, 9, 9, 9, 9}, 0, true},
    };
    // Each case gets a fresh collector, because the drop mark and the loss flag outlast a single
    // packet.
    for (const Case &c : cases) {
        Units u;
        rtp_payload_t h = u.handler();
        psgate::rtp_payload_helper_t *helper = psgate::rtp_payload_helper_create(&h, &u);
        // Two payloads of one byte with the same timestamp leave the unit {1, 2} pending when the
        // gap comes.
        for (uint16_t s = 1; s <= 2; s++) {
            Bytes raw = rtp(s, 100, {(uint8_t)s});
            psgate::rtp_packet_t p;
            ASSERT_EQ(psgate::rtp_packet_deserialize(&p, raw.data(), (int)raw.size()), 0);
            EXPECT_EQ(psgate::rtp_payload_check(helper, &p), 0);
            EXPECT_EQ(psgate::rtp_payload_write(helper, &p), 0);
        }
        Bytes raw = rtp(c.seq, c.ts, c.payload);
        psgate::rtp_packet_t p;
        ASSERT_EQ(psgate::rtp_packet_deserialize(&p, raw.data(), (int)raw.size()), 0);
        // Every kind of gap gives -1, even where the packet can open a new unit, so a caller has
        // to look at drop and not at this result.
        EXPECT_EQ(psgate::rtp_payload_check(helper, &p), -1) << c.name;
        // The pending unit is delivered only in the case with a single missing packet and a new
        // timestamp. In the others it is discarded.
        EXPECT_EQ(u.units.size(), c.delivered) << c.name;
        if (c.delivered) { EXPECT_EQ(u.units[0], (Bytes{1, 2})) << c.name; }
        EXPECT_EQ(helper->drop != 0, c.drop) << c.name;
        EXPECT_EQ((helper->flags & psgate::RTP_FLAG_LOST) != 0, c.drop) << c.name;
        psgate::rtp_payload_helper_destroy(helper);
    }
}

// Sends one frame with its tail word split across packets, then a gap, then checks the small
// helpers against their limits and fallbacks.
TEST(PsgateRtpPayload, DahuaFrameOverThreePackets)
{
    Units u;
    rtp_payload_t h = u.handler();
    rtp_payload_delegate_t *d = psgate::rtp_payload_decode_create(96, "dahua", &h, &u);
    ASSERT_NE(d, nullptr);
    auto in = [&](const Bytes &p) { return rtp_payload_decode_input(d, p.data(), (int)p.size()); };
    EXPECT_EQ(in(rtp(1, 0, {'x', 'y', 'z', 'w'})), 0);  // nothing collected and no "DHAV"
    Bytes a = {'D', 'H', 'A', 'V', 1, 2, 3};
    Bytes b = {4, 5, 'd', 'h'};           // the tail word straddles packets
    Bytes c = {'a', 'v', 9, 9, 9, 9, 'D'};  // tail done; 'D' begins the next frame
    EXPECT_EQ(in(rtp(2, 0, a)), 1);
    EXPECT_EQ(in(rtp(3, 0, b)), 1);
    // After two packets 11 bytes are held and the search will resume at 8, three before the end.
    // The tail word starts at 9, so it is found once its second half arrives.
    EXPECT_TRUE(u.units.empty());
    EXPECT_EQ(in(rtp(4, 0, c)), 1);
    ASSERT_EQ(u.units.size(), 1u);
    // The frame is 9 + 8 = 17 bytes long. The eighteenth, 'D', stays in the buffer.
    EXPECT_EQ(u.units[0], (Bytes{'D', 'H', 'A', 'V', 1, 2, 3, 4, 5, 'd', 'h', 'a', 'v', 9, 9, 9, 9}));
    // A sequence gap drops what was collected.
    EXPECT_EQ(in(rtp(6, 0, {'H', 'A', 'V', 'd', 'h', 'a', 'v', 0, 0, 0, 0})), 0);
    // The leftover 'D' and the new payload would have joined into "DHAV" and a full tail. No
    // second unit shows that the missing packet 5 cleared the buffer first.
    EXPECT_EQ(u.units.size(), 1u);
    rtp_payload_decode_destroy(d);

    EXPECT_TRUE(psgate::IsDahuaFrameHeader((const uint8_t *)"DHAV", 4));
    EXPECT_FALSE(psgate::IsDahuaFrameHeader((const uint8_t *)"DHA", 3));
    EXPECT_TRUE(psgate::IsDahuaFrameTail((const uint8_t *)"dhav\0\0\0\0", 8));
    EXPECT_FALSE(psgate::IsDahuaFrameTail((const uint8_t *)"dhav\0\0\0", 7));
    // Covers both ends of the index range, one step beyond each, and index 7, where the codes jump
    // from 6 to 8.
    struct {
        int in, rate, code;
    } rates[] = {{0, 8000, 2}, {1, 4000, 1}, {2, 8000, 2}, {4, 16000, 4}, {7, 32000, 8}, {9, 48000, 10}, {10, 8000, 2}};
    for (auto &r : rates) {
        EXPECT_EQ(psgate::DahuaGetSampleRate(r.in), r.rate) << r.in;
        EXPECT_EQ(psgate::TransDahuaSampleRate2Tolm(r.in), r.code) << r.in;
    }
    EXPECT_EQ(psgate::DahuaGetAudioCodec(10), 2);
    EXPECT_EQ(psgate::DahuaGetAudioCodec(7), 1);
    EXPECT_EQ(psgate::DahuaGetVideoCodec(11), 3);
    EXPECT_EQ(psgate::DahuaGetVideoCodec(12), 2);
    EXPECT_EQ(psgate::DahuaGetVideoCodec(1), 1);
}

// Checks which type and name pairs have an entry, then sends a frame through each packer and
// parses the packets again.
TEST(PsgateRtpPayload, TableAndPackers)
{
    // A name is needed from 96 up and ignored below, so 32 with "x" is found while 96 without a
    // name is not. 128 and -1 lie outside the range of payload types.
    struct Case {
        int pt;
        const char *name;
        bool ok;
    } cases[] = {{96, "H264", true},  {98, "hevc", true},   {99, "MP2P", true},   {97, "MP1S", true},
                 {96, "G711A", true}, {96, "g711u", true},  {96, "dahua", true},  {96, "G7221", true},
                 {96, "VP8", false},  {96, nullptr, false}, {14, nullptr, true},  {32, "x", true},
                 {33, nullptr, true}, {0, nullptr, true},   {8, "whatever", true}, {9, nullptr, true},
                 {18, nullptr, true}, {3, nullptr, false},  {128, "MP2P", false}, {-1, nullptr, false}};
    for (const Case &c : cases) {
        rtp_payload_delegate_t d{};
        EXPECT_EQ(psgate::rtp_payload_find(c.pt, c.name, &d) == 0, c.ok) << c.pt << " " << (c.name ? c.name : "");
    }

    // Common packer: marker clear; stream packer: marker set; payload cut at
    // the packet size - 12.
    struct Out {
        std::vector<Bytes> pkts;
        // malloc and free must stay a pair, since the packer returns each buffer through release
        // after delivering it.
        static void *alloc(void *, int n) { return malloc((size_t)n); }
        static void release(void *, void *p) { free(p); }
        static int packet(void *param, const void *data, int bytes, uint32_t, int)
        {
            ((Out *)param)->pkts.emplace_back((const uint8_t *)data, (const uint8_t *)data + bytes);
            return 0;
        }
    };
    // The common packer is reached through static type 8 and the stream packer through the name
    // "MP2P". Both start at sequence number 65535 so that the wrap is covered.
    for (bool stream : {false, true}) {
        Out o;
        rtp_payload_t h{&Out::alloc, &Out::release, &Out::packet};
        rtp_payload_delegate_t *e =
            psgate::rtp_payload_encode_create(stream ? 99 : 8, stream ? "MP2P" : nullptr, 65535, 7, &h, &o);
        ASSERT_NE(e, nullptr);
        // A packet carries its size less 12 bytes, so two full ones fall 34 bytes short of this
        // frame and a third is needed.
        Bytes frame(rtp_packet_getsize() * 2 + 10, 0x55);
        EXPECT_EQ(rtp_payload_encode_input(e, frame.data(), (int)frame.size(), 1234), 0);
        ASSERT_EQ(o.pkts.size(), 3u);
        size_t total = 0;
        for (size_t i = 0; i < o.pkts.size(); i++) {
            psgate::rtp_packet_t p;
            ASSERT_EQ(psgate::rtp_packet_deserialize(&p, o.pkts[i].data(), (int)o.pkts[i].size()), 0);
            EXPECT_EQ(p.rtp.m, stream ? 1u : 0u);
            // The casts wrap the expected numbers to 65535, 0 and 1.
            EXPECT_EQ(p.rtp.seq, (uint32_t)(uint16_t)(65535 + i));
            EXPECT_EQ(p.rtp.timestamp, 1234u);
            EXPECT_EQ(p.rtp.ssrc, 7u);
            // The packet size is a limit on the whole packet, header included.
            EXPECT_LE((int)o.pkts[i].size(), rtp_packet_getsize());
            total += (size_t)p.payloadlen;
        }
        // The payloads together have the length of the frame, so cutting neither lost nor repeated
        // bytes.
        EXPECT_EQ(total, frame.size());
        rtp_payload_encode_destroy(e);
    }
}

TEST(PsgateRtpPayload, CommonUnpacker)
{
    Units u;
    rtp_payload_t h = u.handler();
    rtp_payload_delegate_t *d = psgate::rtp_payload_decode_create(8, nullptr, &h, &u);
    ASSERT_NE(d, nullptr);
    // The second packet is a bare header. It parses as RTP, and it is the unpacker that refuses it
    // for having no payload.
    Bytes a = rtp(1, 0, {1, 2}, 8), empty = rtp(2, 0, {}, 8);
    EXPECT_EQ(rtp_payload_decode_input(d, a.data(), (int)a.size()), 1);
    EXPECT_EQ(rtp_payload_decode_input(d, empty.data(), (int)empty.size()), -22);
    // Only the packet with data reached the callback.
    ASSERT_EQ(u.units.size(), 1u);
    EXPECT_EQ(u.units[0], (Bytes{1, 2}));
    rtp_payload_decode_destroy(d);
}

// The last argument of rtp_create picks the role: with 0 the report is a receiver report, with 1 a
// sender report.
TEST(PsgateRtcp, RoleAndInterval)
{
    rtp_event_t ev{nullptr};
    rtp_context *rx = psgate::rtp_create(&ev, nullptr, 1, 1000, 90000, 0, 0);
    ASSERT_NE(rx, nullptr);
    // Zero bandwidth: a finite interval, randomised around the 2.5 s start.
    int iv = psgate::rtp_rtcp_interval(rx);
    EXPECT_GT(iv, 0);
    EXPECT_LT(iv, 1000000000);
    uint8_t buf[1500];
    int n = rtp_rtcp_report(rx, buf, sizeof(buf));
    // Eight bytes are the smallest RTCP report: the 4-byte header and the SSRC. The packet type is
    // the second byte.
    ASSERT_GE(n, 8);
    EXPECT_EQ(buf[1], 201);  // RR
    rtp_destroy(rx);

    rtp_context *tx = psgate::rtp_create(&ev, nullptr, 2, 1000, 8000, 8000, 1);
    ASSERT_NE(tx, nullptr);
    n = rtp_rtcp_report(tx, buf, sizeof(buf));
    ASSERT_GE(n, 8);
    EXPECT_EQ(buf[1], 200);  // SR
    rtp_destroy(tx);

    for (double bw : {0.0, 1e-9}) {
        double t = psgate::rtcp_interval(100, 1, bw, 0, 100, 0);
        // An interval divided by a bandwidth of zero would be infinite. The two comparisons also
        // fail for NaN, so they catch any result that is not finite.
        EXPECT_TRUE(t > 0 && t < 1e9) << bw;
    }
}

namespace {

// A table with a single entry, so that a creator which looked anywhere else would be noticed. It
// needs a dynamic type and compares the name exactly.
int only_x(int payload, const char *encoding, rtp_payload_delegate_t *codec)
{
    if (payload < 96 || encoding == nullptr || strcmp(encoding, "X") != 0) return -1;
    codec->encoder = psgate::rtp_common_encode();
    codec->decoder = psgate::rtp_common_decode();
    return 0;
}

}  // namespace

// The stack's creators run over whichever table they are given; psgate's
// table goes through them and, unlike the stack's entry points, takes a null
// handler.
TEST(PsgateRtpPayload, CreatorsOverAGivenTable)
{
    rtp_payload_t h = {};
    rtp_payload_delegate_t *d = rtp_payload_decode_create_with(&only_x, 96, "X", &h, nullptr);
    ASSERT_NE(nullptr, d);
    // Comparing addresses tells which table the creator used.
    EXPECT_EQ(psgate::rtp_common_decode(), d->decoder);
    rtp_payload_decode_destroy(d);
    // "MP2P" exists in the other tables, but the creator does not fall back to them.
    EXPECT_EQ(nullptr, rtp_payload_decode_create_with(&only_x, 96, "MP2P", &h, nullptr));
    EXPECT_EQ(nullptr, rtp_payload_decode_create_with(nullptr, 96, "X", &h, nullptr));
    // Type 8 is static and only_x refuses it, although the name matches.
    EXPECT_EQ(nullptr, rtp_payload_encode_create_with(&only_x, 8, "X", 1, 2, &h, nullptr));

    // "MP2P" is PS in psgate's table, a TS-style unpacker in the stack's.
    rtp_payload_delegate_t *ps = psgate::rtp_payload_decode_create(96, "mp2p", nullptr, nullptr);
    ASSERT_NE(nullptr, ps);
    EXPECT_EQ(psgate::rtp_ps_decode(), ps->decoder);
    rtp_payload_decode_destroy(ps);
    // psgate's PS unpacker is the stack's one (psgate keeps its own loss flag
    // and unit cap), the one the gateway's registry names for "MP2P".
    EXPECT_EQ(::rtp_ps_decode()->input, psgate::rtp_ps_decode()->input);
    // The name is known to the stack as well; it is the null handler that its entry point refuses.
    EXPECT_EQ(nullptr, ::rtp_payload_decode_create(96, "MP2P", nullptr, nullptr));
    // A dynamic type without a name is a static type to both tables.
    EXPECT_EQ(nullptr, psgate::rtp_payload_decode_create(96, "", &h, nullptr));
    // The named look-up the two tables share.
    const rtp_payload_format_t formats[] = {{"A", psgate::rtp_common_encode, psgate::rtp_common_decode},
                                            {"B", psgate::rtp_stream_encode, psgate::rtp_ps_decode}};
    rtp_payload_delegate_t c = {};
    EXPECT_EQ(0, rtp_payload_find_named(formats, 2, "b", &c));
    // The lower-case "b" found the second entry, and the getters stored there were called to fill
    // in decoder and encoder.
    EXPECT_EQ(psgate::rtp_ps_decode(), c.decoder);
    EXPECT_EQ(psgate::rtp_stream_encode(), c.encoder);
    EXPECT_EQ(-1, rtp_payload_find_named(formats, 2, "C", &c));
    EXPECT_EQ(-1, rtp_payload_find_named(formats, 2, nullptr, &c));
}

// What the media ports make of a datagram: RTP with a consistent header,
// RTCP, or neither; and whether an RTP datagram starts a camera's stream.
TEST(PsgateRtpDatagram, KindSsrcAndStreamStart)
{
    // Hides the helper of the same name above. The bytes in head replace the first ones of a
    // default header, so {0x90} changes only the flags and {0x80, 40} also the payload type.
    auto rtp = [](std::vector<uint8_t> head, std::vector<uint8_t> payload) {
        std::vector<uint8_t> d = {0x80, 96, 0, 1, 0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78};
        for (size_t i = 0; i < head.size() && i < d.size(); i++) d[i] = head[i];
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    };
    const std::vector<uint8_t> pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0};
    struct Case {
        const char *name;
        std::vector<uint8_t> d;
        psgate::RtpDatagramKind kind;
        // 0 for a datagram that is neither RTP nor RTCP. RTP carries the SSRC in bytes 8 to 11,
        // RTCP in bytes 4 to 7.
        uint32_t ssrc;
        bool starts;
    };
    // The extension announces one word, so 4 + 4 bytes are skipped and the payload begins at the
    // start code 00 00 01 E0.
    std::vector<uint8_t> ext = rtp({0x90}, {0, 0, 0, 1, 9, 9, 9, 9, 0, 0, 1, 0xE0, 0, 8});
    // Announces five words, 20 bytes, but only 4 follow.
    std::vector<uint8_t> ext_long = rtp({0x90}, {0, 0, 0, 5, 9, 9, 9, 9});
    // The last byte says 2, so 5 of the 7 bytes remain and the start code is still among them.
    std::vector<uint8_t> padded = rtp({0xA0}, {0, 0, 1, 0xC0, 0, 0, 2});
    // Claims 9 bytes of padding where the payload has only 7.
    std::vector<uint8_t> bad_pad = rtp({0xA0}, {0, 0, 1, 0xBA, 0, 0, 9});
    // One CSRC entry takes 4 bytes, and the start code must be looked for behind it.
    std::vector<uint8_t> csrc = rtp({0x81}, {1, 2, 3, 4, 0, 0, 1, 0xBA});
    // Fifteen CSRC entries would need 60 bytes, and 4 are there.
    std::vector<uint8_t> csrc_short = rtp({0x8F}, {1, 2, 3, 4});
    const Case cases[] = {
        {"ps pack", rtp({}, pack), psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"mid-frame rtp", rtp({}, {0x17, 0x22, 0x01, 0x00, 0x10}), psgate::RTP_DATAGRAM_RTP, 0x12345678, false},
        {"system header", rtp({}, {0, 0, 1, 0xBB, 0}), psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"stream map", rtp({}, {0, 0, 1, 0xBC, 0}), psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"other start code", rtp({}, {0, 0, 1, 0xB9}), psgate::RTP_DATAGRAM_RTP, 0x12345678, false},
        {"private head", rtp({0x80, 40}, {'H', 'V', 'A', 'G', 0}), psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"imkh head", rtp({}, {'I', 'M', 'K', 'H'}), psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"extension then pes", ext, psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"extension past the end", ext_long, psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"padding", padded, psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"padding past the payload", bad_pad, psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"csrc then pack", csrc, psgate::RTP_DATAGRAM_RTP, 0x12345678, true},
        {"csrc past the end", csrc_short, psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"header only", rtp({}, {}), psgate::RTP_DATAGRAM_RTP, 0x12345678, false},
        {"short", {0x80, 96, 0, 1, 0, 0, 0, 9, 1, 2, 3}, psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"version 1", rtp({0x40}, pack), psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"version 0", rtp({0x00}, pack), psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"sender report", {0x80, 200, 0, 6, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0}, psgate::RTP_DATAGRAM_RTCP, 0xAABBCCDD, false},
        {"bye", {0x81, 203, 0, 1, 0, 0, 0, 7}, psgate::RTP_DATAGRAM_RTCP, 7, false},
        {"rtcp too short", {0x80, 201, 0, 1, 0, 0, 0}, psgate::RTP_DATAGRAM_OTHER, 0, false},
        {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, psgate::RTP_DATAGRAM_OTHER, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(psgate::rtp_datagram_kind(c.d.data(), c.d.size()), c.kind);
        EXPECT_EQ(psgate::rtp_datagram_ssrc(c.d.data(), c.d.size()), c.ssrc);
        EXPECT_EQ(psgate::rtp_datagram_starts_ps(c.d.data(), c.d.size()), c.starts);
    }
    // A null pointer is refused even though the length would be enough for a header.
    EXPECT_EQ(psgate::rtp_datagram_kind(nullptr, 20), psgate::RTP_DATAGRAM_OTHER);
}

// Random bytes practically never pass for the start of a camera's stream.
TEST(PsgateRtpDatagram, RandomBytesDoNotStartAStream)
{
    // Fixed non-zero seed of a 32-bit xorshift generator. Every run sees the same bytes, so the
    // exact counts below are repeatable. A seed of zero would produce only zeros.
    uint32_t x = 2463534242u;
    int starts = 0, rtp = 0;
    for (int i = 0; i < 200000; i++) {
        uint8_t buf[64];
        // Gives 12 to 63 bytes: never less than an RTP header and never more than buf holds.
        size_t n = 12 + (size_t)(x % 52);
        for (size_t k = 0; k < n; k++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            buf[k] = (uint8_t)x;
        }
        if (psgate::rtp_datagram_kind(buf, n) == psgate::RTP_DATAGRAM_RTP) rtp++;
        if (psgate::rtp_datagram_starts_ps(buf, n)) starts++;
    }
    // Some buffers must pass as RTP, or a count of zero starts would prove nothing.
    EXPECT_GT(rtp, 0);
    EXPECT_EQ(starts, 0);
}
