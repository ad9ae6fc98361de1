// RTP packet parsing and writing, and the static payload-type table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/rtp-packet.h"
#include "rtp/rtp-profile.h"

namespace {

// Reads two hex digits at a time and skips spaces between pairs: "80 E1" pushes 0x80 at index 0,
// steps over the space at 2 and pushes 0xE1 from index 3. The bound i + 1 < size means a full pair
// is left, so a lone last digit is dropped and an empty string gives no bytes. A space inside a
// pair is not handled, so keep the digits of a byte together.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            i++;
            continue;
        }
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// Byte 0 is 0x80, binary 10 0 0 0000, which gives version 2 with the other fields zero. Byte 1 is
// 0xE1, the marker bit 0x80 plus 0x61, which is 97. The wider fields are read big-endian.
TEST(RtpPacket, ParsesFixedHeaderFields)
{
    // V=2 P=0 X=0 CC=0 M=1 PT=97 seq=0x1234 ts=0xAABBCCDD ssrc=0x01020304, payload 3 bytes
    auto bytes = hex("80 E1 12 34 AA BB CC DD 01 02 03 04 65 88 84");
    rtp_packet_t pkt;
    // ASSERT ends the test when parsing fails, so the checks below do not read a record that was
    // not filled.
    ASSERT_EQ(0, rtp_packet_deserialize(&pkt, bytes.data(), (int)bytes.size()));
    EXPECT_EQ(2u, pkt.rtp.v);
    EXPECT_EQ(0u, pkt.rtp.p);
    EXPECT_EQ(0u, pkt.rtp.x);
    EXPECT_EQ(0u, pkt.rtp.cc);
    EXPECT_EQ(1u, pkt.rtp.m);
    EXPECT_EQ(97u, pkt.rtp.pt);
    EXPECT_EQ(0x1234u, pkt.rtp.seq);
    EXPECT_EQ(0xAABBCCDDu, pkt.rtp.timestamp);
    EXPECT_EQ(0x01020304u, pkt.rtp.ssrc);
    ASSERT_EQ(3, pkt.payloadlen);
    // The payload pointer aims into the input and is no copy, so the input must outlive the
    // record. It sits at 12 because there are neither CSRCs nor an extension.
    EXPECT_EQ(bytes.data() + 12, pkt.payload);
    EXPECT_EQ(nullptr, pkt.extension);
}

TEST(RtpPacket, ParsesCsrcExtensionAndPadding)
{
    // V=2 P=1 X=1 CC=2, two CSRCs, extension profile 0xBEDE with 1 word, 2
    // payload bytes, then 3 bytes of padding (last byte = 3).
    auto bytes = hex("B2 60 00 01 00 00 00 10 00 00 00 20 11 11 11 11 22 22 22 22 BE DE 00 01 01 02 03 04 "
                     "AB CD 00 00 03");
    rtp_packet_t pkt;
    // The 33 bytes split into 12 of fixed header, 8 of CSRCs, 4 of extension header, 4 of
    // extension data, 2 of payload and 3 of padding. The last byte counts itself among the
    // padding, so 33 - 28 - 3 leaves 2.
    ASSERT_EQ(0, rtp_packet_deserialize(&pkt, bytes.data(), (int)bytes.size()));
    EXPECT_EQ(1u, pkt.rtp.p);
    EXPECT_EQ(1u, pkt.rtp.x);
    ASSERT_EQ(2u, pkt.rtp.cc);
    EXPECT_EQ(0x11111111u, pkt.csrc[0]);
    EXPECT_EQ(0x22222222u, pkt.csrc[1]);
    EXPECT_EQ(0xBEDE, pkt.extprofile);
    // The wire holds the extension length in 32-bit words, here 1, while extlen is in bytes and
    // leaves out the 4-byte extension header.
    ASSERT_EQ(4, pkt.extlen);
    EXPECT_EQ(0, memcmp(pkt.extension, "\x01\x02\x03\x04", 4));
    ASSERT_EQ(2, pkt.payloadlen);
    EXPECT_EQ(0xAB, ((const uint8_t *)pkt.payload)[0]);
    EXPECT_EQ(0xCD, ((const uint8_t *)pkt.payload)[1]);
}

TEST(RtpPacket, RefusesMalformedPackets)
{
    struct Case {
        const char *name;
        const char *bytes;
    };
    // Each row breaks one length or version rule. With CC 2 the header needs 20 bytes and 16 are
    // there; an extension of 2 words needs 8 bytes and 4 follow; a padding count of 5 is more than
    // the 3 bytes behind the header. With the padding bit set and nothing after the header there
    // is no count byte to read.
    const Case cases[] = {
        {"short", "80 60 00 01 00 00 00 10 00 00 00"},
        {"version 1", "40 60 00 01 00 00 00 10 00 00 00 20 01"},
        {"version 3", "C0 60 00 01 00 00 00 10 00 00 00 20 01"},
        {"csrc past end", "82 60 00 01 00 00 00 10 00 00 00 20 11 11 11 11"},
        {"extension header missing", "90 60 00 01 00 00 00 10 00 00 00 20 BE DE"},
        {"extension longer than packet", "90 60 00 01 00 00 00 10 00 00 00 20 BE DE 00 02 01 02 03 04"},
        {"padding byte missing", "A0 60 00 01 00 00 00 10 00 00 00 20"},
        {"padding longer than payload", "A0 60 00 01 00 00 00 10 00 00 00 20 01 02 05"},
    };
    for (const Case &c : cases) {
        auto bytes = hex(c.bytes);
        rtp_packet_t pkt;
        EXPECT_EQ(-1, rtp_packet_deserialize(&pkt, bytes.data(), (int)bytes.size())) << c.name;
    }
    rtp_packet_t pkt;
    // A null pointer is refused even though the length of 20 would hold a full header.
    EXPECT_EQ(-1, rtp_packet_deserialize(&pkt, nullptr, 20));
}

TEST(RtpPacket, EmptyPayloadAndPaddingThatEatsThePayload)
{
    auto bytes = hex("80 60 00 01 00 00 00 10 00 00 00 20");
    rtp_packet_t pkt;
    ASSERT_EQ(0, rtp_packet_deserialize(&pkt, bytes.data(), (int)bytes.size()));
    EXPECT_EQ(0, pkt.payloadlen);
    auto padded = hex("A0 60 00 01 00 00 00 10 00 00 00 20 00 00 03");
    // A count of 3 with exactly 3 bytes left is the largest valid padding: the packet parses and
    // its payload is empty. One more would fall under the refused "padding longer than payload"
    // case.
    ASSERT_EQ(0, rtp_packet_deserialize(&pkt, padded.data(), (int)padded.size()));
    EXPECT_EQ(0, pkt.payloadlen);
}

TEST(RtpPacket, SerializeWritesWhatDeserializeReads)
{
    uint8_t ext[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t payload[5] = {9, 8, 7, 6, 5};
    rtp_packet_t pkt;
    // The serializer reads the whole header, so the fields not set below, such as the padding bit,
    // have to be zero.
    memset(&pkt, 0, sizeof(pkt));
    pkt.rtp.v = 2;
    pkt.rtp.x = 1;
    pkt.rtp.cc = 1;
    pkt.rtp.m = 1;
    pkt.rtp.pt = 100;
    pkt.rtp.seq = 65535;
    pkt.rtp.timestamp = 0x80000001u;
    pkt.rtp.ssrc = 0xDEADBEEFu;
    pkt.csrc[0] = 0x01020304u;
    pkt.extprofile = 0x1000;
    pkt.extension = ext;
    pkt.extlen = sizeof(ext);
    pkt.payload = payload;
    pkt.payloadlen = sizeof(payload);

    uint8_t buf[64];
    int header = rtp_packet_serialize_header(&pkt, buf, sizeof(buf));
    // 12 fixed bytes, 4 for one CSRC, 4 of extension header and 8 of extension data make 28. The
    // full packet adds the 5 payload bytes for 33.
    ASSERT_EQ(12 + 4 + 4 + 8, header);
    int n = rtp_packet_serialize(&pkt, buf, sizeof(buf));
    ASSERT_EQ(header + 5, n);
    // 0x91 is version 2, extension bit and one CSRC; 0xE4 is the marker bit plus 100 (0x64). The
    // extension length is written as 00 02, since 8 bytes are two words.
    auto expect = hex("91 E4 FF FF 80 00 00 01 DE AD BE EF 01 02 03 04 10 00 00 02 01 02 03 04 05 06 07 08 "
                      "09 08 07 06 05");
    ASSERT_EQ(expect, std::vector<uint8_t>(buf, buf + n));

    rtp_packet_t back;
    ASSERT_EQ(0, rtp_packet_deserialize(&back, buf, n));
    EXPECT_EQ(pkt.rtp.seq, back.rtp.seq);
    EXPECT_EQ(pkt.rtp.timestamp, back.rtp.timestamp);
    EXPECT_EQ(pkt.rtp.ssrc, back.rtp.ssrc);
    EXPECT_EQ(pkt.csrc[0], back.csrc[0]);
    EXPECT_EQ(pkt.extprofile, back.extprofile);
    ASSERT_EQ(pkt.extlen, back.extlen);
    // Contents are compared and not pointers, because the parsed record points into buf.
    EXPECT_EQ(0, memcmp(ext, back.extension, sizeof(ext)));
    ASSERT_EQ(5, back.payloadlen);
    EXPECT_EQ(0, memcmp(payload, back.payload, 5));
}

TEST(RtpPacket, SerializeRefusesBadRecordsAndSmallBuffers)
{
    uint8_t payload[10] = {0};
    rtp_packet_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.rtp.v = 2;
    pkt.rtp.pt = 8;
    pkt.payload = payload;
    pkt.payloadlen = sizeof(payload);
    uint8_t buf[64];
    // The capacities sit on both sides of the exact need: 12 bytes for the header, and 22 with the
    // payload of 10. One byte less gives -1, an exact fit succeeds.
    EXPECT_EQ(-1, rtp_packet_serialize_header(&pkt, buf, 11));
    EXPECT_EQ(12, rtp_packet_serialize_header(&pkt, buf, 12));
    EXPECT_EQ(-1, rtp_packet_serialize(&pkt, buf, 21));
    EXPECT_EQ(22, rtp_packet_serialize(&pkt, buf, 22));

    // The bad records start as copies of one that was just written successfully, so the changed
    // fields alone cause the refusal.
    rtp_packet_t v1 = pkt;
    v1.rtp.v = 1;
    EXPECT_EQ(-1, rtp_packet_serialize(&v1, buf, sizeof(buf)));

    uint8_t ext[3] = {1, 2, 3};
    rtp_packet_t oddext = pkt;
    oddext.rtp.x = 1;
    oddext.extension = ext;
    // The length field counts 32-bit words, so an extension of 3 bytes cannot be expressed.
    oddext.extlen = 3;
    EXPECT_EQ(-1, rtp_packet_serialize(&oddext, buf, sizeof(buf)));
}

TEST(RtpProfile, StaticPayloadTypes)
{
    struct Case {
        int pt;
        const char *name;
        int avtype;
        int frequency;
        int channels;
    };
    // The frequency is the RTP clock, not always the sample rate: G722 samples at 16000 Hz but its
    // RTP clock is 8000, so that row is right as it stands. Channels is 0 for the rows that are
    // not audio.
    const Case known[] = {
        {0, "PCMU", 1, 8000, 1},   {3, "GSM", 1, 8000, 1},    {5, "DVI4", 1, 8000, 1},
        {6, "DVI4", 1, 16000, 1},  {8, "PCMA", 1, 8000, 1},   {9, "G722", 1, 8000, 1},
        {10, "L16", 1, 44100, 2},  {11, "L16", 1, 44100, 1},  {14, "MPA", 1, 90000, 2},
        {16, "DVI4", 1, 11025, 1}, {17, "DVI4", 1, 22050, 1}, {18, "G729", 1, 8000, 1},
        {26, "JPEG", 2, 90000, 0}, {31, "H261", 2, 90000, 0}, {32, "MPV", 2, 90000, 0},
        {33, "MP2T", 3, 90000, 0}, {34, "H263", 2, 90000, 0},
    };
    for (const Case &c : known) {
        const rtp_profile_t *p = rtp_profile_find(c.pt);
        ASSERT_NE(nullptr, p) << c.pt;
        EXPECT_STREQ(c.name, p->name) << c.pt;
        EXPECT_EQ(c.avtype, p->avtype) << c.pt;
        EXPECT_EQ(c.frequency, p->frequency) << c.pt;
        EXPECT_EQ(c.channels, p->channels) << c.pt;
    }
    // Numbers without a static entry give null. The list covers both sides of the seven-bit range
    // (-1 and 128), gaps between known types, and 96 and 127 from the dynamic range, whose meaning
    // is agreed per session.
    for (int pt : {-1, 1, 2, 19, 20, 21, 22, 23, 24, 27, 29, 30, 35, 96, 127, 128})
        EXPECT_EQ(nullptr, rtp_profile_find(pt)) << pt;
}

}  // namespace
