// The gateway's variants that are the shared code itself: the SDP parser,
// the Range readers and the receive buffer and key export of the media
// framework, checked against the gateway's own cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tolm_buffer.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_header.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/sdp.h"
#include "tolm/media_cipher.h"

namespace {

TEST(GwlibSharedVariantsTest, SdpGrammar)
{
    struct Case {
        const char *what;
        const char *text;
        bool parses;
        int media;  // media count when it parses
    } cases[] = {
        // The shared parser is lenient where a camera's description would
        // otherwise be refused whole: a blank after the version and a
        // repeat line without a timing are passed over.
        {"version with a blank before the line end", "v=0 \r\n", true, 0},
        {"version ending the text", "v=0", true, 0},
        {"LF alone", "v=0\nm=video 1 RTP/AVP 96\n", true, 1},
        {"an empty line ends the parse", "v=0\r\n\r\nm=video 1 RTP/AVP 96\r\n", true, 0},
        {"unknown line type skipped", "v=0\r\nx=whatever\r\nm=video 1 RTP/AVP 96\r\n", true, 1},
        {"origin without address", "v=0\r\no=- 0 0 IN IP4\r\n", false, 0},
        {"repeat before any timing", "v=0\r\nr=7d 1h 0\r\n", true, 0},
        {"odd token before the origin's network type", "v=0\r\no=- 0 0 x IN IP4 10.0.0.1\r\n", true, 0},
        {"origin with one token too many", "v=0\r\no=- 0 0 IN IP4 10.0.0.1 y\r\n", false, 0},
        {"missing =", "v=0\r\nm video\r\n", false, 0},
    };
    for (const Case &c : cases) {
        sdp_t *sdp = sdp_parse(c.text);
        EXPECT_EQ(sdp != nullptr, c.parses) << c.what;
        if (sdp) {
            EXPECT_EQ(sdp_media_count(sdp), c.media) << c.what;
            sdp_destroy(sdp);
        }
    }
}

TEST(GwlibSharedVariantsTest, SdpAccessors)
{
    const char *text =
        "v=0\r\no=- 0 0 x IN IP4 10.0.0.1\r\ns=x\r\nc=IN IP4 10.0.0.2\r\nc=IN IP4 224.2.1.1/127/3\r\nt=0 0\r\n"
        "m=video 5000/2 RTP/AVP 96\r\nc=IN IP4 10.9.9.1\r\nc=IN IP4 10.9.9.2\r\na=rtpmap:96 H264/90000\r\n"
        "a=recvonly\r\n";
    sdp_t *sdp = sdp_parse(text);
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(sdp_origin_get_network(sdp), 1);  // the odd fourth token passed over
    char buf[16];
    EXPECT_EQ(sdp_connection_get_address(sdp, buf, 9), -1);  // the second c= is kept
    ASSERT_EQ(sdp_connection_get_address(sdp, buf, 10), 0);
    EXPECT_STREQ(buf, "224.2.1.1");
    ASSERT_EQ(sdp_media_get_connection_address(sdp, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.9.9.1");  // the media's first c=
    EXPECT_STREQ(sdp_media_attribute_find(sdp, 0, "rtpmap"), "96 H264/90000");
    EXPECT_STREQ(sdp_media_attribute_find(sdp, 0, "recvonly"), "");
    EXPECT_EQ(sdp_media_mode(sdp, 0), SDP_A_RECVONLY);
    sdp_destroy(sdp);
}

TEST(GwlibSharedVariantsTest, RangeValues)
{
    struct Case {
        const char *text;
        int result, type, fromKind, toKind;
        uint64_t from;
    } cases[] = {
        {"npt=1:02:03.5-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE, 3723500},
        {"npt=12.25-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE, 12250},
        {"npt=0.000-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=now-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NOW, RTSP_RANGE_TIME_NOVALUE, 0},
        // Minutes and seconds above 59 are refused (RFC 2326's grammar), not
        // taken modulo 60.
        {"npt=0:75:90-", -1, 0, 0, 0, 0},
        {"npt=1:02-", -1, 0, 0, 0, 0},
        {"clock=20240101T000000Z-", 0, RTSP_RANGE_CLOCK, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE,
         1704067200000ULL},
        {"clock=19700101T000000.25Z-", 0, RTSP_RANGE_CLOCK, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE, 250},
        {"clock=2024-", -1, 0, 0, 0, 0},
        {"smpte=10:07:33-", 0, RTSP_RANGE_SMPTE, RTSP_RANGE_TIME_NORMAL, RTSP_RANGE_TIME_NOVALUE, 36453000},
    };
    for (const Case &c : cases) {
        rtsp_header_range_t r{};
        int result = rtsp_header_range(c.text, &r);
        EXPECT_EQ(result, c.result) << c.text;
        if (result != 0 || c.result != 0) continue;
        EXPECT_EQ(r.type, c.type) << c.text;
        EXPECT_EQ(r.from_value, c.fromKind) << c.text;
        EXPECT_EQ(r.to_value, c.toKind) << c.text;
        EXPECT_EQ(r.from, c.from) << c.text;
    }
}

TEST(GwlibSharedVariantsTest, ChallengeParameters)
{
    struct Case {
        std::string value;
        int stale;
        size_t realmLength;
    } cases[] = {
        {"Digest realm=\"cam\", nonce=\"n1\", stale=TRUE", 1, 3},
        {"Digest realm=\"cam\", nonce=\"n1\", stale=false", 0, 3},
        {"Digest realm=\"cam\", nonce=\"n1\", stale=maybe", -1, 3},
        // A long realm is kept whole (the gateway's fixed fields cut it at
        // 127 and fail; the shared record has no such limit below the
        // header's own bound).
        {"Digest realm=\"" + std::string(200, 'r') + "\", nonce=\"n1\"", 0, 200},
    };
    for (const Case &c : cases) {
        std::vector<rtsp::AuthChallenge> all;
        ASSERT_EQ(rtsp::parse_www_authenticate(c.value, &all), 1u) << c.value;
        EXPECT_EQ(all[0].scheme, rtsp::AuthScheme::Digest);
        EXPECT_EQ(all[0].stale, c.stale) << c.value;
        EXPECT_EQ(all[0].realm.size(), c.realmLength) << c.value;
    }
    // Client nonces come from the random source: two in a row differ.
    std::string a = rtsp::make_cnonce(), b = rtsp::make_cnonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(GwlibSharedVariantsTest, ReceiveBufferBounds)
{
    struct Case {
        int maxSize, first, capacity;
    } growth[] = {{100, 5, 8}, {6, 5, 6}};
    for (const Case &c : growth) {
        TolmBuffer b;
        b.SetMaxSize(c.maxSize);
        std::string data(static_cast<size_t>(c.first), 'p');
        ASSERT_EQ(b.SaveData(data.data(), c.first), 0);
        EXPECT_EQ(b.Capacity(), c.capacity) << c.maxSize;
    }
    TolmBuffer b;
    b.SetMaxSize(10);
    ASSERT_EQ(b.SaveData("12345678", 8), 0);
    EXPECT_EQ(b.SaveData("abc", 3), -1);  // would pass the bound: refused whole
    EXPECT_EQ(b.DataLen(), 8);
    EXPECT_EQ(b.SaveData("ab", 2), 0);
    char small[4];
    EXPECT_EQ(b.MoveTo(small, sizeof small), -2);
    EXPECT_EQ(b.DataLen(), 10);  // kept
}

TEST(GwlibSharedVariantsTest, KeyPairExportsPkcs1Pem)
{
    RsaVerify rsa(1024);
    ASSERT_EQ(rsa.generate_rsa_key(), 0);
    std::string pub = rsa.get_public_key();
    EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    EXPECT_NE(pub.find("-----END RSA PUBLIC KEY-----"), std::string::npos);
    std::string priv = rsa.get_private_key();
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    RsaVerify none;
    EXPECT_EQ(none.get_public_key(), "");
}

TEST(GwlibSharedVariantsTest, MediaRecordsFromADescription)
{
    std::string many = "v=0\r\no=- 0 0 IN IP4 10.1.1.1\r\ns=x\r\nt=0 0\r\n";
    for (int i = 0; i < 10; ++i) many += "m=video " + std::to_string(5000 + 2 * i) + " RTP/AVP 96\r\n";
    static rtsp_media_t media[8];
    EXPECT_EQ(rtsp_media_sdp(many.c_str(), media, 8), 10);  // 8 filled, 10 reported
    EXPECT_EQ(rtsp_media_sdp("v=0\r\ns=x\r\n", media, 8), 0);

    const char *text =
        "v=0\r\no=- 0 0 IN IP4 10.1.1.1\r\ns=x\r\nt=0 0\r\n"
        "m=video 6000 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=fmtp:97 x=1\r\n"
        "a=control:trackID=1\r\n"
        "m=audio 7000 RTP/AVP 0\r\na=rtcp-mux\r\n"
        "m=audio 8000 RTP/AVP 8\r\na=rtcp:7001\r\n";
    ASSERT_EQ(rtsp_media_sdp(text, media, 8), 3);
    struct Case {
        int index, first, second;
    } ports[] = {{0, 6000, 6001}, {1, 7000, 7000}, {2, 8000, 7001}};
    for (const Case &c : ports) {
        EXPECT_EQ(media[c.index].ports_count, 2) << c.index;
        EXPECT_EQ(media[c.index].ports[0], c.first) << c.index;
        EXPECT_EQ(media[c.index].ports[1], c.second) << c.index;
    }
    EXPECT_STREQ(media[0].media_address, "10.1.1.1");  // 0.0.0.0 is the origin's
    EXPECT_STREQ(media[0].session_address, "10.1.1.1");
    EXPECT_STREQ(media[0].formats[0].fmtp, "");  // an fmtp of another payload type
    EXPECT_EQ(rtsp_media_set_url(&media[0], "rtsp://cam/live/", nullptr, "rtsp://cam/live"), 0);
    EXPECT_STREQ(media[0].uri, "rtsp://cam/live/trackID=1");
}

}  // namespace
