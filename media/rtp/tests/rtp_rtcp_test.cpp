// The RTP/RTCP session: clocks, sender reports, BYE, SDES and APP packets,
// reception statistics (probation, jumps, late packets, loss), report blocks,
// hostile RTCP input, the report interval and member lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/tolm_time.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-member-list.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cast to uint32_t comes before the shift because a uint8_t promotes to signed int, and a top
// byte of 0x80 or more would shift into the sign bit.
uint32_t be32(const uint8_t *p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }
uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
// Appends v most significant byte first, the order be32 reads. The shift count must be signed: it
// ends the loop by going from 0 to -8, where an unsigned count would wrap and never fall below 0.
void put32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

// Builds a packet through the library's own serializer, so the tests feed it well-formed input.
// With no CSRCs or extension the header is exactly 12 bytes, which makes the result 12 + payload
// bytes long.
Bytes rtp_bytes(uint16_t seq, uint32_t ts, uint32_t ssrc, int payload = 100)
{
    Bytes b(12 + (size_t)payload, 0xAB);
    rtp_packet_t pkt;
    // Zeroing leaves the padding, extension and CSRC count fields at 0. Were one of them set, the
    // header would outgrow the 12 bytes that the buffer size assumes.
    memset(&pkt, 0, sizeof(pkt));
    pkt.rtp.v = 2;
    pkt.rtp.pt = 96;
    pkt.rtp.seq = seq;
    pkt.rtp.timestamp = ts;
    pkt.rtp.ssrc = ssrc;
    pkt.payload = b.data() + 12;
    pkt.payloadlen = payload;
    Bytes out(b.size());
    // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_EQ((int)out.size(), rtp_packet_serialize(&pkt, out.data(), (int)out.size()));
    return out;
}

// Records what the session reports. Each callback appends one entry to both vectors, if only an
// empty text, so texts[i] always belongs to msgs[i].
struct Events {
    std::vector<rtcp_msg_t> msgs;
    std::vector<std::string> texts;  // BYE reason or APP data
    static void on_rtcp(void *param, const rtcp_msg_t *msg)
    {
        auto *e = (Events *)param;
        // This copies the struct but not the bytes its reason or data pointers refer to. The text
        // is therefore copied below while the callback runs, and tests should read texts rather
        // than follow those pointers later.
        e->msgs.push_back(*msg);
        // A BYE without a reason has a null pointer, and its length is then forced to 0 so that an
        // empty text is stored.
        if (msg->type == RTCP_MSG_BYE)
            e->texts.emplace_back((const char *)msg->u.bye.reason, msg->u.bye.reason ? msg->u.bye.bytes : 0);
        else if (msg->type == RTCP_MSG_APP)
            e->texts.emplace_back((const char *)msg->u.app.data, msg->u.app.bytes);
        else
            e->texts.emplace_back();
    }
};

// Owns one RTP context together with its event recorder. The context is given the address of
// events, so a Session must stay where it was built. The destructor body runs before the members
// are destroyed, so events outlives ctx.
struct Session {
    Events events;
    rtp_context *ctx;
    Session(uint32_t ssrc, int frequency = 90000, int bandwidth = 4194304)
    {
        rtp_event_t h{Events::on_rtcp};
        ctx = rtp_create(&h, &events, ssrc, frequency, bandwidth);
    }
    ~Session() { rtp_destroy(ctx); }
};

// ---- clocks ----

TEST(RtpClock, NtpConversions)
{
    struct Case {
        uint64_t clock;
        uint32_t high;
        uint32_t low;
    };
    // Clock 0 is the Unix epoch, which NTP counts as 2208988800 seconds after 1900. The low word
    // is a binary fraction of a second: 1500 ms gives one more second and one half, 0x80000000,
    // and 250 ms gives one quarter, 0x40000000.
    const Case cases[] = {
        {0, 2208988800u, 0},
        {1500, 2208988801u, 0x80000000u},
        {250, 2208988800u, 0x40000000u},
        {1700000000123ULL, (uint32_t)(1700000000ULL + 2208988800ULL), (uint32_t)((123ULL << 32) / 1000)},
    };
    for (const Case &c : cases) {
        uint64_t ntp = clock2ntp(c.clock);
        EXPECT_EQ(c.high, (uint32_t)(ntp >> 32)) << c.clock;
        EXPECT_EQ(c.low, (uint32_t)ntp) << c.clock;
        // Both directions truncate, so a round trip may lose under a millisecond.
        uint64_t back = ntp2clock(ntp);
        // For 123 ms the fraction is 528280977 / 2^32, slightly under 0.123 s, so converting back
        // may give 122. The result may be one lower than the input but never higher.
        EXPECT_LE(back, c.clock) << c.clock;
        EXPECT_GE(back + 1, c.clock) << c.clock;
    }
    // One half and one quarter are exact binary fractions, so nothing is truncated and these round
    // trips must be exact.
    EXPECT_EQ(1500u, ntp2clock(clock2ntp(1500)));
    EXPECT_EQ(250u, ntp2clock(clock2ntp(250)));
    // The clock is the wall clock in milliseconds, and its NTP form agrees
    // with the framework's NTP helper.
    uint64_t before = TolmTime::now().to_millsecond();
    // Reading the reference clock before and after brackets the value, so the check needs no
    // tolerance and cannot fail on a slow machine.
    uint64_t now = rtpclock();
    uint64_t after = TolmTime::now().to_millsecond();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(ntp64_from_us(now * 1000), clock2ntp(now));
}

TEST(RtpClock, SsrcsAreRandom32BitValues)
{
    std::set<uint32_t> seen;
    bool high = false;
    for (int i = 0; i < 200; i++) {
        uint32_t s = rtp_ssrc();
        seen.insert(s);
        high = high || (s & 0x80000000u);
    }
    // Allows for a few repeats among the 200 draws while still catching a generator with a small
    // range.
    EXPECT_GT(seen.size(), 190u);
    // With uniform 32-bit values the chance that no draw has the top bit set is 2^-200. A
    // generator yielding only 31 bits would fail here.
    EXPECT_TRUE(high);
}

// ---- sender side ----

TEST(RtcpSender, SenderReportOf28BytesSizedWithoutBuffer)
{
    Session s(0x11223344, 90000);
    ASSERT_NE(nullptr, s.ctx);
    // init stays 1 until the first report call. The call at the end of this block shows that even
    // one that only asks for the size clears it.
    EXPECT_EQ(1, s.ctx->init);
    Bytes p1 = rtp_bytes(1, 90000, 0x11223344, 1000), p2 = rtp_bytes(2, 93600, 0x11223344, 400);
    ASSERT_EQ(0, rtp_onsend(s.ctx, p1.data(), (int)p1.size()));
    ASSERT_EQ(0, rtp_onsend(s.ctx, p2.data(), (int)p2.size()));
    EXPECT_EQ(RTP_SENDER, s.ctx->role);
    // Five bytes cannot hold the 12-byte header. The counts checked at the end are still 2 packets
    // and 1400 bytes, so a rejected packet leaves the statistics alone.
    EXPECT_EQ(-1, rtp_onsend(s.ctx, p1.data(), 5));

    // Without a buffer the call returns the size needed: 4 bytes of header, 4 of SSRC and 20 of
    // sender information. No source has been received, so there are no report blocks.
    EXPECT_EQ(28, rtp_rtcp_report(s.ctx, nullptr, 0));
    EXPECT_EQ(0, s.ctx->init);

    uint8_t sr[28];
    // The fill is non-zero so that a field left unwritten would show up in the checks below.
    memset(sr, 0xEE, sizeof(sr));
    uint64_t ntp_before = ntp64_now();
    uint64_t clock_before = rtpclock();
    ASSERT_EQ(28, rtp_rtcp_report(s.ctx, sr, sizeof(sr)));
    uint64_t ntp_after = ntp64_now();
    uint64_t clock_after = rtpclock();
    EXPECT_EQ(0x80, sr[0]);
    EXPECT_EQ(200, sr[1]);
    // RTCP lengths count 32-bit words minus one: 28 / 4 - 1 = 6.
    EXPECT_EQ(6, be16(sr + 2));
    EXPECT_EQ(0x11223344u, be32(sr + 4));
    uint64_t ntp = ((uint64_t)be32(sr + 8) << 32) | be32(sr + 12);
    EXPECT_LE(ntp_before, ntp);
    EXPECT_LE(ntp, ntp_after);
    // The RTP time of the report: the last packet's timestamp moved on by the
    // time since it was sent.
    uint32_t rtpts = be32(sr + 16);
    EXPECT_GE(rtpts, 93600u);
    // At 90000 Hz one millisecond is 90 ticks. clock_after was read after the report was made, so
    // the elapsed time is an upper bound, and the extra 90 ticks allow for one millisecond of
    // rounding.
    EXPECT_LE(rtpts, 93600u + (uint32_t)((clock_after - s.ctx->self->rtp_clock) * 90 + 90));
    (void)clock_before;
    EXPECT_EQ(2u, be32(sr + 20));
    // Payload bytes only: 1000 + 400, without the two 12-byte headers.
    EXPECT_EQ(1400u, be32(sr + 24));
}

TEST(RtcpSender, ReportCarriesSdesWhenRoomIsLeftAndParsesBack)
{
    Session s(0xCAFE0001, 8000);
    rtp_set_info(s.ctx, "cam@127.0.0.1", "playhub");
    Bytes p = rtp_bytes(7, 160, 0xCAFE0001, 160);
    ASSERT_EQ(0, rtp_onsend(s.ctx, p.data(), (int)p.size()));
    uint8_t buf[256];
    int n = rtp_rtcp_report(s.ctx, buf, sizeof(buf));
    // SR 28 + SDES (8 + CNAME item 2 + 13, end octet, padded): 24
    ASSERT_EQ(28 + 24, n);
    // Version 2 with one chunk. The NAME set above is not in this packet, as the total length
    // shows; SdesRotatesTheOtherItems covers when it is sent.
    EXPECT_EQ(0x81, buf[28]);
    EXPECT_EQ(202, buf[29]);
    EXPECT_EQ(5, be16(buf + 30));
    EXPECT_EQ(0xCAFE0001u, be32(buf + 32));
    EXPECT_EQ(1, buf[36]);
    EXPECT_EQ(13, buf[37]);
    EXPECT_EQ(0, memcmp(buf + 38, "cam@127.0.0.1", 13));
    // The item ends at 28 + 8 + 2 + 13 = 51, so this is the end octet, and it also completes the
    // last word.
    EXPECT_EQ(0, buf[51]);

    Session r(0xBEEF);
    ASSERT_EQ(0, rtp_onreceived_rtcp(r.ctx, buf, n));
    const rtcp_sdes_item_t *cname = rtp_get_cname(r.ctx, 0xCAFE0001);
    ASSERT_NE(nullptr, cname);
    EXPECT_EQ(std::string("cam@127.0.0.1"), std::string((const char *)cname->data, cname->len));
    // A sender report is enough to place its source in the senders list; no RTP packet has been
    // received from it.
    rtp_member *m = rtp_member_list_find(r.ctx->senders, 0xCAFE0001);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1u, m->rtcp_sr.spc);
    EXPECT_EQ(160u, m->rtcp_sr.soc);
    EXPECT_EQ(be32(buf + 8), m->rtcp_sr.ntpmsw);
    EXPECT_EQ(be32(buf + 12), m->rtcp_sr.ntplsw);
    // The SR introduces the source. The SDES that follows names the same SSRC, so it raises no
    // second event.
    ASSERT_EQ(1u, r.events.msgs.size());
    EXPECT_EQ(RTCP_MSG_MEMBER, r.events.msgs[0].type);
    EXPECT_EQ(0xCAFE0001u, r.events.msgs[0].ssrc);

    // The own CNAME is readable too.
    const rtcp_sdes_item_t *own = rtp_get_name(s.ctx, 0xCAFE0001);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(std::string("playhub"), std::string((const char *)own->data, own->len));
    EXPECT_EQ(nullptr, rtp_get_cname(s.ctx, 0x999));
}

TEST(RtcpSender, SdesAlwaysEndsWithAZeroOctet)
{
    // Items whose length is a multiple of 4 need a whole extra word for the
    // end of the list.
    for (int len = 1; len <= 20; len++) {
        // A fresh session for each length, because the choice of SDES items depends on how many
        // were packed before.
        Session s(0x1000u + (uint32_t)len);
        std::string cname(len, 'c');
        rtp_set_info(s.ctx, cname.c_str(), nullptr);
        uint8_t buf[64];
        memset(buf, 0xEE, sizeof(buf));
        // The size query must agree with the real call. For len 2 the content ends at 8 + 2 + 2 =
        // 12, already a multiple of 4, so the end octet takes a further word and both calls return
        // 16.
        int need = rtcp_sdes_pack(s.ctx, nullptr, 0);
        int n = rtcp_sdes_pack(s.ctx, buf, sizeof(buf));
        ASSERT_EQ(need, n);
        ASSERT_EQ(0, n % 4);
        EXPECT_EQ(n / 4 - 1, be16(buf + 2)) << len;
        ASSERT_GE(n, 8 + 2 + len + 1) << len;
        // Both the end octet and the padding must be zero. The 0xEE fill ensures that such zeros
        // were really written.
        for (int i = 8 + 2 + len; i < n; i++) EXPECT_EQ(0, buf[i]) << len << " at " << i;
        Session r(0x2);
        rtp_onreceived_rtcp(r.ctx, buf, n);
        const rtcp_sdes_item_t *item = rtp_get_cname(r.ctx, s.ctx->self->ssrc);
        ASSERT_NE(nullptr, item) << len;
        EXPECT_EQ(cname, std::string((const char *)item->data, item->len));
    }
}

// The position in the rotation lives in the session and advances from one pack call to the next,
// so identical calls give different packets.
TEST(RtcpSender, SdesRotatesTheOtherItems)
{
    Session s(0x77);
    rtp_set_info(s.ctx, "c", "the-name");
    std::vector<int> with_name;
    for (int i = 0; i < 24; i++) {
        uint8_t buf[128];
        int n = rtcp_sdes_pack(s.ctx, buf, sizeof(buf));
        std::string body((const char *)buf, (size_t)n);
        if (body.find("the-name") != std::string::npos) with_name.push_back(i);
    }
    // Indexes start at 0, so the name appears in the seventh packet and in no other of the 24.
    EXPECT_EQ(std::vector<int>({6}), with_name);
}

TEST(RtcpSender, ByeIsEightBytes)
{
    Session s(0xA1B2C3D4);
    uint8_t small[7] = {0};
    // A buffer that is too small gets the required size back and stays untouched, so callers must
    // compare the result with their buffer size before sending.
    EXPECT_EQ(8, rtp_rtcp_bye(s.ctx, small, sizeof(small)));
    for (uint8_t b : small) EXPECT_EQ(0, b);
    uint8_t buf[8];
    ASSERT_EQ(8, rtp_rtcp_bye(s.ctx, buf, sizeof(buf)));
    EXPECT_EQ((Bytes{0x81, 0xCB, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4}), Bytes(buf, buf + 8));

    Session r(0x1);
    // The source is made known first, so that the BYE has a member to remove. The count of 2
    // includes the session's own member.
    rtp_member_fetch(r.ctx, 0xA1B2C3D4);
    ASSERT_EQ(2, rtp_member_list_count(r.ctx->members));
    rtp_onreceived_rtcp(r.ctx, buf, 8);
    EXPECT_EQ(1, rtp_member_list_count(r.ctx->members));
    // The first event comes from the fetch above, which announces the new member; the BYE is the
    // second.
    ASSERT_EQ(2u, r.events.msgs.size());
    EXPECT_EQ(RTCP_MSG_BYE, r.events.msgs[1].type);
    EXPECT_EQ(0xA1B2C3D4u, r.events.msgs[1].ssrc);
}

TEST(RtcpSender, AppPacketIsPaddedAndReadBack)
{
    Session s(0x42);
    uint8_t buf[64];
    // 12 bytes of header, SSRC and name plus 5 of data make 17, padded to 20, so 19 is one byte
    // short.
    EXPECT_EQ(20, rtp_rtcp_app(s.ctx, buf, 19, "TEST", "hello", 5));  // too small: nothing written
    ASSERT_EQ(20, rtp_rtcp_app(s.ctx, buf, sizeof(buf), "TEST", "hello", 5));
    EXPECT_EQ(0x80, buf[0]);
    EXPECT_EQ(204, buf[1]);
    EXPECT_EQ(4, be16(buf + 2));
    EXPECT_EQ(0x42u, be32(buf + 4));
    EXPECT_EQ(0, memcmp(buf + 8, "TESThello\0\0\0", 12));
    Session r(0x1);
    rtp_onreceived_rtcp(r.ctx, buf, 20);
    ASSERT_EQ(2u, r.events.msgs.size());  // new member, then the APP
    EXPECT_EQ(RTCP_MSG_APP, r.events.msgs[1].type);
    EXPECT_EQ(0, memcmp(r.events.msgs[1].u.app.name, "TEST", 4));
    // The packet has no field for the exact data length, so the receiver sees the padding as data:
    // 8 bytes for the 5 that were sent.
    EXPECT_EQ(std::string("hello\0\0\0", 8), r.events.texts[1]);
}

// ---- receiver side ----

TEST(RtpReceiver, NewSourceIsCountedFromItsThirdConsecutivePacket)
{
    Session r(0x1);
    const uint32_t src = 0x5000;
    int results[5];
    for (int i = 0; i < 5; i++) {
        Bytes p = rtp_bytes((uint16_t)(1000 + i), (uint32_t)i * 3000, src);
        results[i] = rtp_onreceived(r.ctx, p.data(), (int)p.size());
    }
    // 0 means the packet was accepted but not counted, 1 that it was counted. The first two
    // packets of a new source only serve to prove that it is real.
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]);
    EXPECT_EQ(1, results[2]);
    EXPECT_EQ(1, results[3]);
    EXPECT_EQ(1, results[4]);
    rtp_member *m = rtp_member_list_find(r.ctx->senders, src);
    ASSERT_NE(nullptr, m);
    // Statistics start at the packet that completes validation, so only 1002, 1003 and 1004 count.
    // The bytes are 3 * 100 of payload, without headers.
    EXPECT_EQ(3u, m->rtp_packets);
    EXPECT_EQ(1002, m->rtp_seq_base);
    EXPECT_EQ(300u, m->rtp_bytes);
    Bytes bad = {0x80, 0x60, 0x00};
    EXPECT_EQ(-1, rtp_onreceived(r.ctx, bad.data(), (int)bad.size()));
}

TEST(RtpReceiver, JumpsLatePacketsAndDuplicates)
{
    Session r(0x1);
    const uint32_t src = 0x6000;
    auto feed = [&](uint16_t seq) {
        Bytes p = rtp_bytes(seq, seq * 100u, src);
        return rtp_onreceived(r.ctx, p.data(), (int)p.size());
    };
    feed(10);
    feed(11);
    ASSERT_EQ(1, feed(12));  // validated
    ASSERT_EQ(1, feed(13));
    rtp_member *m = rtp_member_list_find(r.ctx->senders, src);
    ASSERT_NE(nullptr, m);

    struct Step {
        uint16_t seq;
        int result;
        uint16_t highest;
        const char *what;
    };
    // The steps depend on each other and must stay in this order. 13 - 99 wraps to 65450 and must
    // still be taken as late rather than far ahead. After the jump to 513, 512 is still judged
    // against 13 and accepted. The jump to 1112 is followed directly by 1113, and only that pair
    // restarts the source.
    const Step steps[] = {
        {13, 1, 13, "repeat of the highest: in order"},
        {12, 1, 13, "1 behind: late, counted"},
        {(uint16_t)(13 - 99), 1, 13, "99 behind: late"},
        {(uint16_t)(13 + 500), 0, 13, "500 ahead: a jump, not counted"},
        {(uint16_t)(13 + 499), 1, (uint16_t)(13 + 499), "499 ahead: in order"},
        {(uint16_t)(13 + 499 + 600), 0, (uint16_t)(13 + 499), "jump"},
        {(uint16_t)(13 + 499 + 601), 1, (uint16_t)(13 + 499 + 601), "the next after the jump restarts"},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.result, feed(s.seq)) << s.what;
        EXPECT_EQ(s.highest, m->rtp_seq) << s.what;
    }
    // The restart began new statistics.
    EXPECT_EQ((uint16_t)(13 + 499 + 601), m->rtp_seq_base);
    // Only 1113 is counted; 1112, which announced the jump, is not.
    EXPECT_EQ(1u, m->rtp_packets);
}

TEST(RtpReceiver, SequenceWrapCountsACycle)
{
    Session r(0x1);
    // The counter is 32 bits wide so that it can pass 65535; the cast then yields 65530 to 65535
    // followed by 0 to 3.
    for (uint32_t s = 65530; s < 65540; s++) {
        Bytes p = rtp_bytes((uint16_t)s, s, 0x7000);
        rtp_onreceived(r.ctx, p.data(), (int)p.size());
    }
    rtp_member *m = rtp_member_list_find(r.ctx->senders, 0x7000);
    ASSERT_NE(nullptr, m);
    // The field holds the amount to add, not the number of wraps: 65536 + 3 = 65539 is the
    // extended highest sequence number.
    EXPECT_EQ(65536, m->rtp_seq_cycles);
    EXPECT_EQ(3, m->rtp_seq);
}

TEST(RtpReceiver, ReceiverReportBlocksCountLoss)
{
    Session r(0xAAAA0001);
    const uint32_t src = 0x8000;
    // All ten gaps come after validation at 3, so each of them counts as a loss.
    std::set<int> lost = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    for (int seq = 1; seq <= 102; seq++) {
        if (lost.count(seq)) continue;
        Bytes p = rtp_bytes((uint16_t)seq, (uint32_t)seq * 3600, src);
        rtp_onreceived(r.ctx, p.data(), (int)p.size());
    }
    // A sender report from the source, so that LSR is known.
    Bytes sr = {0x80, 200, 0x00, 0x06};
    put32(sr, src);
    put32(sr, 0x83AA7E80u);
    put32(sr, 0x12345678u);
    put32(sr, 0);
    put32(sr, 90);
    put32(sr, 9000);
    rtp_onreceived_rtcp(r.ctx, sr.data(), (int)sr.size());

    // 8 bytes of header and SSRC plus one 24-byte block. This size query must not close the loss
    // interval, or the real report below would show a fraction of 0 instead of 25.
    EXPECT_EQ(32, rtp_rtcp_report(r.ctx, nullptr, 0));
    uint8_t buf[32];
    ASSERT_EQ(32, rtp_rtcp_report(r.ctx, buf, sizeof(buf)));  // no room for SDES (none set anyway)
    EXPECT_EQ(0x81, buf[0]);
    EXPECT_EQ(201, buf[1]);
    EXPECT_EQ(7, be16(buf + 2));
    EXPECT_EQ(0xAAAA0001u, be32(buf + 4));
    const uint8_t *rb = buf + 8;
    EXPECT_EQ(src, be32(rb));
    // validated at seq 3: expected 3..102 = 100, received 90
    EXPECT_EQ(25, rb[4]);  // 10 * 256 / 100
    // This word has the loss fraction in its top 8 bits and the cumulative loss in the lower 24,
    // hence the mask.
    EXPECT_EQ(10u, be32(rb + 4) & 0xFFFFFF);
    EXPECT_EQ(102u, be32(rb + 8));
    // The low half of 0x83AA7E80 followed by the high half of 0x12345678.
    EXPECT_EQ(0x7E801234u, be32(rb + 16));  // middle 32 bits of the NTP time
    // The delay is counted in units of 1/65536 s, so 65536 would be a full second.
    EXPECT_LT(be32(rb + 20), 65536u);       // well under a second since the SR

    // Nothing new since: no loss in this interval, the total stays.
    ASSERT_EQ(32, rtp_rtcp_report(r.ctx, buf, sizeof(buf)));
    // buf[12] is the fraction byte of the block, rb[4] above.
    EXPECT_EQ(0, buf[12]);
    EXPECT_EQ(10u, be32(buf + 12) & 0xFFFFFF);
}

TEST(RtcpInput, HostileCompoundPacketsAreSkipped)
{
    struct Case {
        const char *name;
        Bytes data;
        // Includes the session's own member, so 1 means that the packet added nobody.
        size_t members;  // after processing
        size_t events;
    };
    auto with = [](Bytes b, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) put32(b, w);
        return b;
    };
    // Word counts are chosen to fall just short of what the header claims. An SR with one block
    // needs 52 bytes and gets 28. The BYE reason claims 0x20 = 32 bytes with 3 left. The SDES item
    // claims 16 bytes with 2 left, but its source 9 was already added, hence 2 members and 1
    // event. 0x80C90001 is the header of an empty receiver report, which proves that reading goes
    // on after an unknown type.
    const Case cases[] = {
        {"version 1", with({0x40, 200, 0, 6}, {9, 0, 0, 0, 0, 0}), 1, 0},
        {"longer than the data", with({0x80, 200, 0, 9}, {9, 0, 0, 0, 0, 0}), 1, 0},
        {"sr shorter than its blocks", with({0x81, 200, 0, 6}, {9, 0, 0, 0, 0, 0}), 1, 0},
        {"rr shorter than its blocks", with({0x82, 201, 0, 6}, {9, 1, 2, 3, 4, 5}), 1, 0},
        {"bye reason overruns", with({0x81, 203, 0, 2}, {9, 0x20414243}), 1, 0},
        {"bye count overruns", with({0x85, 203, 0, 1}, {9}), 1, 0},
        {"app shorter than its name", with({0x80, 204, 0, 1}, {9}), 1, 0},
        {"sdes item past the end", with({0x81, 202, 0, 2}, {9, 0x01104142}), 2, 1},
        {"padding larger than the packet", with({0xA0, 200, 0, 6}, {9, 0, 0, 0, 0, 0xFF}), 1, 0},
        {"unknown type skipped, next read", with(with({0x80, 210, 0, 1}, {1}), {0x80C90001, 9}), 2, 1},
        {"three bytes", {0x80, 200, 0}, 1, 0},
    };
    for (const Case &c : cases) {
        Session r(0x1);
        // Malformed input still returns 0, so callers cannot tell from the result that something
        // was skipped.
        EXPECT_EQ(0, rtp_onreceived_rtcp(r.ctx, c.data.data(), (int)c.data.size())) << c.name;
        EXPECT_EQ(c.members, (size_t)rtp_member_list_count(r.ctx->members)) << c.name;
        EXPECT_EQ(c.events, r.events.msgs.size()) << c.name;
    }
}

TEST(RtcpInput, ByeWithReasonAndSdesChunks)
{
    Session r(0x1);
    // Two chunks; length 7 means 32 bytes: 4 of header, 12 for the first chunk and 16 for the
    // second. Each chunk is padded to a word boundary on its own.
    Bytes sdes = {0x82, 202, 0x00, 0x07};
    put32(sdes, 0x10);
    sdes.insert(sdes.end(), {1, 2, 'a', 'b', 0, 0, 0, 0});  // CNAME "ab", end, pad
    put32(sdes, 0x20);
    sdes.insert(sdes.end(), {2, 3, 'x', 'y', 'z', 8, 1, 'p', 0, 0, 0, 0});  // NAME, PRIV skipped
    ASSERT_EQ(32u, sdes.size());
    // One BYE for two sources with a shared reason: its length octet, four letters and three bytes
    // of padding. Length 4 means 20 bytes.
    Bytes bye = {0x82, 203, 0x00, 0x04};
    put32(bye, 0x10);
    put32(bye, 0x20);
    bye.insert(bye.end(), {4, 'g', 'o', 'n', 'e', 0, 0, 0});
    Bytes compound = sdes;
    rtp_onreceived_rtcp(r.ctx, compound.data(), (int)compound.size());
    ASSERT_NE(nullptr, rtp_get_cname(r.ctx, 0x10));
    const rtcp_sdes_item_t *name = rtp_get_name(r.ctx, 0x20);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(std::string("xyz"), std::string((const char *)name->data, name->len));
    EXPECT_EQ(3, rtp_member_list_count(r.ctx->members));

    rtp_onreceived_rtcp(r.ctx, bye.data(), (int)bye.size());
    EXPECT_EQ(1, rtp_member_list_count(r.ctx->members));
    // Two new members from the SDES, then one BYE event for each source.
    ASSERT_EQ(4u, r.events.msgs.size());
    EXPECT_EQ(RTCP_MSG_BYE, r.events.msgs[2].type);
    EXPECT_EQ(0x10u, r.events.msgs[2].ssrc);
    EXPECT_EQ("gone", r.events.texts[2]);
    EXPECT_EQ(0x20u, r.events.msgs[3].ssrc);
    EXPECT_GT(r.ctx->avg_rtcp_size, 0);
}

TEST(RtcpInterval, RandomisedAroundTheMinimum)
{
    Session s(0x1);
    Bytes p = rtp_bytes(1, 0, 0x1);
    rtp_onsend(s.ctx, p.data(), (int)p.size());
    double lo = 1e9, hi = 0;
    for (int i = 0; i < 2000; i++) {
        int ms = rtp_rtcp_interval(s.ctx);  // init: minimum 2.5 s
        lo = std::min(lo, (double)ms);
        hi = std::max(hi, (double)ms);
    }
    // The 2.5 s minimum is scaled by 0.5 to 1.5 and divided by 1.21828, which gives 1026 to 3078
    // ms.
    EXPECT_GE(lo, 1025);
    EXPECT_LE(hi, 3079);
    // These two checks demand real spread: a constant interval would satisfy the outer limits but
    // not both of these.
    EXPECT_LT(lo, 1200);
    EXPECT_GT(hi, 2900);
    rtp_rtcp_report(s.ctx, nullptr, 0);  // ends init
    lo = 1e9;
    hi = 0;
    for (int i = 0; i < 2000; i++) {
        int ms = rtp_rtcp_interval(s.ctx);
        lo = std::min(lo, (double)ms);
        hi = std::max(hi, (double)ms);
    }
    // Once init has ended the minimum is 5 s, so the range doubles to about 2052 to 6156 ms.
    EXPECT_GE(lo, 2052);
    EXPECT_LE(hi, 6158);
    EXPECT_LT(lo, 2400);
    EXPECT_GT(hi, 5800);
    // A large average report size over a small bandwidth stretches it.
    // 4 members, no sender: 75 % of 100 bytes/s for 4 reports of 1000 bytes
    // = 53.3 s before randomising.
    double t = rtcp_interval(4, 0, 100, 0, 1000, 0);
    // rtcp_interval returns seconds, unlike rtp_rtcp_interval, which gives milliseconds. The range
    // is about 21.9 to 65.7 s.
    EXPECT_GE(t, 53.33 * 0.5 / 1.21828 - 0.01);
    EXPECT_LE(t, 53.33 * 1.5 / 1.21828 + 0.01);
    EXPECT_GE(rtcp_interval(1, 0, 0, 0, 0, 0), 5 * 0.5 / 1.21828 - 0.001);  // no bandwidth: the minimum
}

// ---- members ----

TEST(RtpMembers, ListKeepsOrderAndReferences)
{
    void *list = rtp_member_list_create();
    void *other = rtp_member_list_create();
    ASSERT_NE(nullptr, list);
    std::vector<rtp_member *> made;
    for (uint32_t i = 0; i < 20; i++) {
        rtp_member *m = rtp_member_create(100 + i);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(0, rtp_member_list_add(list, m));
        made.push_back(m);
        // The list took its own reference when the member was added, so the creator's can go. The
        // pointers in made hold none and are valid only while a list still has the member.
        rtp_member_release(m);
    }
    EXPECT_EQ(20, rtp_member_list_count(list));
    ASSERT_EQ(0, rtp_member_list_add(other, made[5]));
    EXPECT_EQ(2, made[5]->ref);
    EXPECT_EQ(0, rtp_member_list_delete(list, 105));
    EXPECT_EQ(-1, rtp_member_list_delete(list, 105));
    EXPECT_EQ(1, made[5]->ref);  // still in the other list
    EXPECT_EQ(made[5], rtp_member_list_find(other, 105));
    EXPECT_EQ(19, rtp_member_list_count(list));
    // Removing 105 closes the gap without reordering: index 4 is still 104, and index 5 is now
    // 106.
    for (int i = 0; i < 19; i++) EXPECT_EQ((uint32_t)(100 + (i < 5 ? i : i + 1)), rtp_member_list_get(list, i)->ssrc);
    EXPECT_EQ(nullptr, rtp_member_list_get(list, 19));
    EXPECT_EQ(nullptr, rtp_member_list_get(list, -1));
    EXPECT_EQ(nullptr, rtp_member_list_find(list, 999));
    EXPECT_EQ(made[19], rtp_member_list_find(list, 119));
    rtp_member_list_destroy(list);
    rtp_member_list_destroy(other);
}

TEST(RtpMembers, SdesValuesUpTo255Bytes)
{
    rtp_member *m = rtp_member_create(1);
    std::string v(255, 'x');
    EXPECT_EQ(0, rtp_member_setvalue(m, RTCP_SDES_CNAME, (const uint8_t *)"ab", 2));
    // The value goes from 2 bytes to 255 and back to 2, so replacing must cope with both growing
    // and shrinking.
    EXPECT_EQ(0, rtp_member_setvalue(m, RTCP_SDES_CNAME, (const uint8_t *)v.data(), 255));
    EXPECT_EQ(255, m->sdes[RTCP_SDES_CNAME].len);
    EXPECT_EQ(0, rtp_member_setvalue(m, RTCP_SDES_CNAME, (const uint8_t *)"cd", 2));
    EXPECT_EQ(0, memcmp(m->sdes[RTCP_SDES_CNAME].data, "cd", 2));
    std::string big(256, 'y');
    // An SDES item stores its length in one octet, so 256 cannot be represented and must be
    // refused rather than cut.
    EXPECT_EQ(-1, rtp_member_setvalue(m, RTCP_SDES_NAME, (const uint8_t *)big.data(), 256));
    EXPECT_EQ(-1, rtp_member_setvalue(m, 9, (const uint8_t *)"a", 1));
    rtp_member_release(m);
}

TEST(RtpMembers, PeersCannotGrowTheSessionWithoutBound)
{
    Session r(0x1);
    Bytes rr;
    for (uint32_t i = 0; i < 2000; i++) {
        rr.clear();
        // An empty receiver report of 8 bytes is the cheapest way to introduce a source, and each
        // round uses a new SSRC.
        rr.insert(rr.end(), {0x80, 201, 0x00, 0x01});
        put32(rr, 0x100000 + i);
        rtp_onreceived_rtcp(r.ctx, rr.data(), (int)rr.size());
    }
    // The count stops exactly at the limit, with the session's own member included. If
    // RTP_MAX_MEMBERS is raised beyond what 2000 sources can fill, the loop has to grow with it.
    EXPECT_EQ(RTP_MAX_MEMBERS, rtp_member_list_count(r.ctx->members));
}

}  // namespace
