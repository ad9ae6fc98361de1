// RTSP header readers (Transport, Range, Session, RTP-Info), reason
// phrases, the SDP parser and its accessors, the rtpmap/fmtp readers, media
// records and control URLs; SDPs written by ffmpeg for real H.264, H.265,
// AAC and G.711 streams, and hand-written ones in the style of RFC 4566 and
// RFC 6184.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rtsp/rtsp_header.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/sdp.h"
#include "rtsp/sdp_attr.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

namespace {

// ---- Transport ----

struct TransportCase {
    // One row of the table: the header text, the expected result and the expected fields. Zero
    // stands for a parameter that is absent or was ignored; transport 1, 2 and 3 are RTP over UDP,
    // RTP over TCP and RAW, mode 1 is play and 2 is record.
    const char *text;
    int rc;
    int transport;
    int multicast;
    int mode;
    int interleaved[2];
    unsigned client_port[2];
    unsigned server_port[2];
    uint32_t ssrc;
};

TEST(RtspTransport, Table)
{
    // A lone number is completed to a pair: interleaved=4 gives 4 and 5, while client_port=5001 is
    // taken as the odd half of 5000 and 5001. Values out of range are ignored without failing the
    // header, as with channel 300 or port 70000; a lone channel 255 is dropped as well, since its
    // partner would be 256. Protocol and mode values are matched without case, but Client_Port is
    // not recognised. A comma ends what this reader looks at.
    const TransportCase cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", 0, 2, 0, 0, {0, 1}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP;interleaved=4", 0, 1, 0, 0, {4, 5}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP;unicast;client_port=5001", 0, 1, 0, 0, {0, 0}, {5000, 5001}, {0, 0}, 0},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1234ABCD", 0, 1, 0, 0, {0, 0},
         {5000, 5001}, {6970, 6971}, 0x1234ABCD},
        {"RTP/AVP;unicast;mode=PLAY;client_port=4588-4589", 0, 1, 0, 1, {0, 0}, {4588, 4589}, {0, 0}, 0},
        {"RTP/AVP;mode=\"RECORD\";server_port=7001", 0, 1, 0, 2, {0, 0}, {0, 0}, {7000, 7001}, 0},
        {"rtp/avp/tcp; unicast ; interleaved=2-3 ;mode=play", 0, 2, 0, 1, {2, 3}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP;multicast;destination=224.2.0.1;port=3456-3457;ttl=16", 0, 1, 1, 0, {0, 0}, {0, 0}, {3456, 3457},
         0},
        {"RAW/RAW/UDP;append;layers=2;source=10.0.0.1", 0, 3, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP/UDP;unicast;client_port=1-2,RTP/AVP/TCP;interleaved=0-1", 0, 1, 0, 0, {0, 0}, {1, 2}, {0, 0}, 0},
        {"RTP/AVP/TCP;interleaved=300-301;server_port=70000;ssrc=1F", 0, 2, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0x1F},
        {"RTP/AVP/TCP;interleaved=255", 0, 2, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP;Client_Port=9000-9001;unknown=1;x", 0, 1, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0},
        {"RTP/AVP;mode=PLAYBACK", 0, 1, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0},
        {"", 0, 1, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0},
    };
    for (const TransportCase &c : cases) {
        SCOPED_TRACE(c.text);
        rtsp_header_transport_t t;
        // Filled with a nonzero pattern so that the expected zeros can only come from the reader
        // itself. A field it forgot to reset would show up as 0x5a5a5a5a.
        memset(&t, 0x5a, sizeof(t));
        ASSERT_EQ(rtsp_header_transport(c.text, &t), c.rc);
        EXPECT_EQ(t.transport, c.transport);
        EXPECT_EQ(t.multicast, c.multicast);
        EXPECT_EQ(t.mode, c.mode);
        EXPECT_EQ(t.interleaved[0], c.interleaved[0]);
        EXPECT_EQ(t.interleaved[1], c.interleaved[1]);
        EXPECT_EQ(t.client_port[0], c.client_port[0]);
        EXPECT_EQ(t.client_port[1], c.client_port[1]);
        EXPECT_EQ(t.server_port[0], c.server_port[0]);
        EXPECT_EQ(t.server_port[1], c.server_port[1]);
        EXPECT_EQ(t.ssrc, c.ssrc);
    }
}

TEST(RtspTransport, TextFieldsAndLimits)
{
    rtsp_header_transport_t t;
    ASSERT_EQ(rtsp_header_transport("RTP/AVP;multicast;destination=224.2.0.1;port=3456;ttl=16", &t), 0);
    EXPECT_STREQ(t.destination, "224.2.0.1");
    EXPECT_EQ(t.ttl, 16);
    EXPECT_EQ(t.server_port[0], 3456);
    // The header names just port 3456; the second port is derived from it. The plain port
    // parameter lands in server_port.
    EXPECT_EQ(t.server_port[1], 3457);
    ASSERT_EQ(rtsp_header_transport("RAW/RAW/UDP;append;layers=2;source=10.0.0.1", &t), 0);
    EXPECT_EQ(t.append, 1);
    EXPECT_EQ(t.layers, 2);
    EXPECT_STREQ(t.source, "10.0.0.1");

    // The longest destination that fits has 64 characters, with its zero behind it. One more
    // refuses the whole header instead of cutting the text, and source has the same limit.
    std::string ok = "RTP/AVP;destination=" + std::string(64, 'd');
    ASSERT_EQ(rtsp_header_transport(ok.c_str(), &t), 0);
    EXPECT_EQ(strlen(t.destination), 64u);
    std::string too_long = "RTP/AVP;destination=" + std::string(65, 'd');
    EXPECT_EQ(rtsp_header_transport(too_long.c_str(), &t), -1);
    std::string source_long = "RTP/AVP;source=" + std::string(65, 's');
    EXPECT_EQ(rtsp_header_transport(source_long.c_str(), &t), -1);
    EXPECT_EQ(rtsp_header_transport(nullptr, &t), -1);
}

TEST(RtspTransport, SeveralSpecifications)
{
    rtsp_header_transport_t t[3];
    // The space after the first comma belongs to no specification and must not spoil the second
    // one. Each specification fills its own record, in the order of the text.
    int n = rtsp_header_transport_ex(
        "RTP/AVP;unicast;client_port=8000-8001, RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;multicast", t, 3);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(t[0].transport, RTSP_TRANSPORT_RTP_UDP);
    EXPECT_EQ(t[0].client_port[0], 8000);
    EXPECT_EQ(t[1].transport, RTSP_TRANSPORT_RTP_TCP);
    EXPECT_EQ(t[1].interleaved[1], 1);
    EXPECT_EQ(t[2].multicast, 1);
    // Three specifications but room for two: the rest are left out and the result is the number of
    // records written, not the number found. This differs from rtsp_media_sdp, which returns the
    // full count.
    EXPECT_EQ(rtsp_header_transport_ex("RTP/AVP,RTP/AVP/TCP,RAW/RAW/UDP", t, 2), 2);
    // The first specification is fine and the second has a destination of 80 characters. One bad
    // entry makes the whole list fail, so a caller gets -1 and not a count of 1.
    std::string bad = "RTP/AVP/TCP,RTP/AVP;destination=" + std::string(80, 'x');
    EXPECT_EQ(rtsp_header_transport_ex(bad.c_str(), t, 3), -1);
}

// ---- Range ----

uint64_t utc_ms(int y, int mo, int d, int h, int mi, int s)
{
    // Starts from all zeros, so fields not set here, such as the daylight saving flag, hold no
    // garbage. struct tm counts years from 1900 and months from 0, hence the two subtractions:
    // 2024 and 2 become 124 and 1.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would apply the local zone and hide the very
    // slip the range tests look for. The cast comes before the multiplication, so the product is
    // 64 bits wide. Ten seconds after the start of 1970 give 10000.
    return (uint64_t)timegm(&tm) * 1000;
}

// One row of the range table. The from and to columns are milliseconds, and count only where the
// matching value column is RTSP_RANGE_TIME_NORMAL; otherwise they are expected to be zero.
struct RangeCase {
    const char *text;
    int rc;
    int type;
    int from_value;
    uint64_t from;
    int to_value;
    uint64_t to;
};

TEST(RtspRange, Table)
{
    // Times become milliseconds: 1:02:03.250 is 3600 + 120 + 3.25 seconds, so 3723250, and digits
    // beyond the third are cut, so 7.123456 gives 7123. SMPTE frames count at 30 a second, so
    // 01:15 is 1500, and at 25 for smpte-25, so 01:10 is 1400. The 5 frames in 10:07:33:05.01 add
    // 166, rounded down. SMPTE 25:00:00 gives one hour, as 25 modulo 24 would. Refused rows show
    // how far the reader got: npt=5-x keeps its start of 5000, npt=abc- only its type.
    const RangeCase cases[] = {
        {"npt=now-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NOW, 0, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=-30", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NOVALUE, 0, RTSP_RANGE_TIME_NORMAL, 30000},
        {"npt=1:02:03.250-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 3723250, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=10.5-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 10500, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=0.000-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 0, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=5-20.25", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 5000, RTSP_RANGE_TIME_NORMAL, 20250},
        {"NPT=7.123456-8.9\r\n", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 7123, RTSP_RANGE_TIME_NORMAL, 8900},
        {"npt=0:00:10-0:01:00", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 10000, RTSP_RANGE_TIME_NORMAL, 60000},
        {"clock=19700101T000000Z-", 0, RTSP_RANGE_CLOCK, RTSP_RANGE_TIME_NORMAL, 0, RTSP_RANGE_TIME_NOVALUE, 0},
        {"clock=20240229T123456.5Z-20240301T000000Z", 0, RTSP_RANGE_CLOCK, RTSP_RANGE_TIME_NORMAL,
         utc_ms(2024, 2, 29, 12, 34, 56) + 500, RTSP_RANGE_TIME_NORMAL, utc_ms(2024, 3, 1, 0, 0, 0)},
        {"clock=19991231T235959Z-20000101T000001Z", 0, RTSP_RANGE_CLOCK, RTSP_RANGE_TIME_NORMAL,
         utc_ms(1999, 12, 31, 23, 59, 59), RTSP_RANGE_TIME_NORMAL, utc_ms(2000, 1, 1, 0, 0, 1)},
        {"smpte=25:00:00-", 0, RTSP_RANGE_SMPTE, RTSP_RANGE_TIME_NORMAL, 3600000, RTSP_RANGE_TIME_NOVALUE, 0},
        {"smpte=00:00:01:15-00:01:00", 0, RTSP_RANGE_SMPTE, RTSP_RANGE_TIME_NORMAL, 1500, RTSP_RANGE_TIME_NORMAL,
         60000},
        {"smpte-30-drop=10:07:00-10:07:33:05.01", 0, RTSP_RANGE_SMPTE, RTSP_RANGE_TIME_NORMAL, 36420000,
         RTSP_RANGE_TIME_NORMAL, 36453000 + 166},
        {"smpte-25=00:00:01:10-", 0, RTSP_RANGE_SMPTE_25, RTSP_RANGE_TIME_NORMAL, 1400, RTSP_RANGE_TIME_NOVALUE, 0},
        {"foo=bar;npt=2-", 0, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 2000, RTSP_RANGE_TIME_NOVALUE, 0},
        {"npt=1:60:00-", -1, RTSP_RANGE_NPT, 0, 0, 0, 0},
        {"npt=abc-", -1, RTSP_RANGE_NPT, 0, 0, 0, 0},
        {"npt=5", -1, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 5000, 0, 0},
        {"npt=5-x", -1, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 5000, 0, 0},
        {"npt=5-6x", -1, RTSP_RANGE_NPT, RTSP_RANGE_TIME_NORMAL, 5000, RTSP_RANGE_TIME_NORMAL, 6000},
        {"npt=02:03-", -1, RTSP_RANGE_NPT, 0, 0, 0, 0},
        {"clock=2024-", -1, RTSP_RANGE_CLOCK, 0, 0, 0, 0},
        {"clock=20241301T000000Z-", -1, RTSP_RANGE_CLOCK, 0, 0, 0, 0},
        {"smpte=-10:00:00", -1, RTSP_RANGE_SMPTE, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.text);
        rtsp_header_range_t r;
        // Zeroed and not filled with a pattern as in the Transport test: the empty text succeeds
        // with nothing in it, and the refused rows expect zero in the fields that were not
        // reached.
        memset(&r, 0, sizeof(r));
        ASSERT_EQ(rtsp_header_range(c.text, &r), c.rc);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.from_value, c.from_value);
        EXPECT_EQ(r.from, c.from);
        EXPECT_EQ(r.to_value, c.to_value);
        EXPECT_EQ(r.to, c.to);
        // No row has a time parameter, so this must stay zero even where parsing fails.
        EXPECT_EQ(r.time, 0u);
    }
}

TEST(RtspRange, TimeParameterIsUtcWhateverTheZone)
{
    // The tests run in a zone east of UTC: a local-time slip would show.
    rtsp_header_range_t r;
    memset(&r, 0, sizeof(r));
    // Ten seconds after the epoch make the value easy to check by hand: 10000 ms. A reader using
    // local time would be off by whole hours here.
    ASSERT_EQ(rtsp_header_range("npt=0-;time=19700101T000010Z", &r), 0);
    EXPECT_EQ(r.time, 10000u);
    ASSERT_EQ(rtsp_header_range("clock=20250615T080000Z-;time=20250615T075959.75Z", &r), 0);
    EXPECT_EQ(r.from, utc_ms(2025, 6, 15, 8, 0, 0));
    // The fraction .75 adds 750 ms. The time parameter may lie before the start of the range; the
    // two are read independently.
    EXPECT_EQ(r.time, utc_ms(2025, 6, 15, 7, 59, 59) + 750);
    // A time that does not parse leaves the value alone.
    ASSERT_EQ(rtsp_header_range("npt=0-;time=garbage", &r), 0);
    // The call before this one left a nonzero time in the same record, so the zero shows that the
    // reader resets the time on each call and does not carry an old one over.
    EXPECT_EQ(r.time, 0u);
}

// ---- Session and RTP-Info ----

TEST(RtspSession, Table)
{
    // The timeout is in seconds in the header and in milliseconds in the record: 2.5 becomes 2500.
    // Without a usable timeout the value is 60000; that covers a missing parameter, one that is no
    // number, and Timeout with a capital, as this name is matched with case. An id of 127
    // characters fits and one of 128 is refused, in which case the timeout stays at 60000 even if
    // the text gives another.
    struct Case {
        std::string text;
        int rc;
        std::string id;
        int timeout;
    } cases[] = {
        {"12345678;timeout=30", 0, "12345678", 30000},
        {"ABCDEF", 0, "ABCDEF", 60000},
        {"abc;timeout=2.5", 0, "abc", 2500},
        {"abc; timeout=10", 0, "abc", 10000},
        {"abc;Timeout=10", 0, "abc", 60000},
        {"abc;timeout=x", 0, "abc", 60000},
        {"  padded  \r\n", 0, "padded", 60000},
        {std::string(127, 'a'), 0, std::string(127, 'a'), 60000},
        {std::string(128, 'a'), -1, "", 60000},
        {std::string(128, 'a') + ";timeout=5", -1, "", 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rtsp_header_session_t s;
        memset(&s, 0, sizeof(s));
        ASSERT_EQ(rtsp_header_session(c.text.c_str(), &s), c.rc);
        // After a refusal the id is left unchecked, but the timeout below is compared in both
        // cases.
        if (c.rc == 0) {
            EXPECT_EQ(s.session, c.id);
        }
        EXPECT_EQ(s.timeout, c.timeout);
    }
}

TEST(RtspRtpInfo, Table)
{
    // Only the entry before the first comma is read, so seq=5,url=later yields a sequence number
    // and an empty url. Names are matched without case, parameters may come in any order, and
    // blanks around names and values are dropped. The url holds 255 characters; 256 fail the call.
    struct Case {
        std::string text;
        int rc;
        std::string url;
        uint64_t seq;
        uint64_t rtptime;
    } cases[] = {
        {"url=rtsp://h/s/trackID=0;seq=45102;rtptime=12345678,url=rtsp://h/s/trackID=1;seq=1;rtptime=2", 0,
         "rtsp://h/s/trackID=0", 45102, 12345678},
        {"url=x;seq = 7 ;rtptime= 9", 0, "x", 7, 9},
        {"URL=rtsp://a/b;RTPTIME=4294967295;SEQ=65535\r\n", 0, "rtsp://a/b", 65535, 4294967295ULL},
        {"seq=5,url=later", 0, "", 5, 0},
        {"url=" + std::string(255, 'u'), 0, std::string(255, 'u'), 0, 0},
        {"url=" + std::string(256, 'u'), -1, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rtsp_header_rtp_info_t info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(rtsp_header_rtp_info(c.text.c_str(), &info), c.rc);
        // The content of a refused record is not part of what is tested, so the row ends here.
        if (c.rc != 0) continue;
        EXPECT_EQ(info.url, c.url);
        EXPECT_EQ(info.seq, c.seq);
        EXPECT_EQ(info.rtptime, c.rtptime);
    }
}

TEST(RtspReasonPhrase, Table)
{
    // Codes without a phrase, here 450 and 463, which lie right beside known ones, give the text
    // "unknown" and not null. The spelling is compared exactly, including the lower case in the
    // phrase for 551.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {200, "OK"},
        {404, "Not Found"},
        {450, "unknown"},
        {451, "Parameter Not Understood"},
        {454, "Session Not Found"},
        {455, "Method Not Valid in This State"},
        {457, "Invalid Range"},
        {461, "Unsupported Transport"},
        {462, "Destination Unreachable"},
        {463, "unknown"},
        {505, "RTSP Version Not Supported"},
        {551, "Option not supported"},
        {503, "Service Unavailable"},
    };
    for (const Case &c : cases) EXPECT_STREQ(rtsp_reason_phrase(c.code), c.text) << c.code;
}

// ---- SDP ----

struct SdpDeleter {
    // Frees the parsed description through the library's own function. unique_ptr does not call
    // the deleter for null, so a failed parse can be held in an SdpPtr as well and tested like any
    // pointer.
    void operator()(sdp_t *s) const { sdp_destroy(s); }
};
using SdpPtr = std::unique_ptr<sdp_t, SdpDeleter>;

const char *kRfc4566Example =
    "v=0\r\n"
    "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
    "s=SDP Seminar\r\n"
    "i=A Seminar on the session description protocol\r\n"
    "u=http://www.example.com/seminars/sdp.pdf\r\n"
    "e=j.doe@example.com (Jane Doe)\r\n"
    "c=IN IP4 224.2.17.12/127\r\n"
    "t=2873397496 2873404696\r\n"
    "a=recvonly\r\n"
    "m=audio 49170 RTP/AVP 0\r\n"
    "m=video 51372 RTP/AVP 99\r\n"
    "a=rtpmap:99 h263-1998/90000\r\n";

TEST(Sdp, Rfc4566Example)
{
    // The parsed record is owned by sdp for the whole test, so the strings the accessors return
    // below are used while it still exists.
    SdpPtr sdp(sdp_parse(kRfc4566Example));
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp_version_get(sdp.get()), 0);
    const char *user, *sid, *sver, *net, *atype, *addr;
    ASSERT_EQ(sdp_origin_get(sdp.get(), &user, &sid, &sver, &net, &atype, &addr), 0);
    EXPECT_STREQ(user, "jdoe");
    EXPECT_STREQ(sid, "2890844526");
    EXPECT_STREQ(sver, "2890842807");
    EXPECT_STREQ(addr, "10.47.16.5");
    // The accessors turn the words into numbers: IN is 1 and IP4 is 1 here. IP6 gives 2 in the
    // next test.
    EXPECT_EQ(sdp_origin_get_network(sdp.get()), 1);
    EXPECT_EQ(sdp_origin_get_addrtype(sdp.get()), 1);
    EXPECT_STREQ(sdp_session_get_name(sdp.get()), "SDP Seminar");
    EXPECT_STREQ(sdp_session_get_information(sdp.get()), "A Seminar on the session description protocol");
    EXPECT_STREQ(sdp_uri_get(sdp.get()), "http://www.example.com/seminars/sdp.pdf");
    ASSERT_EQ(sdp_email_count(sdp.get()), 1);
    EXPECT_STREQ(sdp_email_get(sdp.get(), 0), "j.doe@example.com (Jane Doe)");
    // An index past the end gives null from accessors that return a text, and -1 from those that
    // fill outputs, as with the timing below.
    EXPECT_EQ(sdp_email_get(sdp.get(), 1), nullptr);
    EXPECT_EQ(sdp_phone_count(sdp.get()), 0);
    char buf[64];
    // The /127 behind the address is its ttl and is not copied. The remaining text has 11
    // characters, so 12 bytes are the smallest buffer that works: 11 and 0 are refused below
    // instead of cutting the address.
    ASSERT_EQ(sdp_connection_get_address(sdp.get(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "224.2.17.12");
    EXPECT_EQ(sdp_connection_get_address(sdp.get(), buf, 11), -1);  // no room for the zero
    EXPECT_EQ(sdp_connection_get_address(sdp.get(), buf, 12), 0);
    EXPECT_EQ(sdp_connection_get_address(sdp.get(), buf, 0), -1);
    ASSERT_EQ(sdp_timing_count(sdp.get()), 1);
    const char *start, *stop;
    ASSERT_EQ(sdp_timing_get(sdp.get(), 0, &start, &stop), 0);
    EXPECT_STREQ(start, "2873397496");
    EXPECT_STREQ(stop, "2873404696");
    EXPECT_EQ(sdp_timing_get(sdp.get(), 1, &start, &stop), -1);
    EXPECT_EQ(sdp_timing_repeat_count(sdp.get(), 0), 0);
    // An existing timing without r= lines has 0 repeats, while a timing that does not exist gives
    // -1. Callers can tell the two apart.
    EXPECT_EQ(sdp_timing_repeat_count(sdp.get(), 1), -1);
    ASSERT_EQ(sdp_media_count(sdp.get()), 2);
    EXPECT_STREQ(sdp_media_type(sdp.get(), 0), "audio");
    EXPECT_STREQ(sdp_media_type(sdp.get(), 1), "video");
    EXPECT_EQ(sdp_media_type(sdp.get(), 2), nullptr);
    EXPECT_STREQ(sdp_media_proto(sdp.get(), 1), "RTP/AVP");
    int port = 0, count = 0;
    ASSERT_EQ(sdp_media_port(sdp.get(), 1, &port, &count), 0);
    EXPECT_EQ(port, 51372);
    // Without a /count behind the port the count is 1, not 0.
    EXPECT_EQ(count, 1);
    int formats[4];
    ASSERT_EQ(sdp_media_formats(sdp.get(), 1, formats, 4), 1);
    EXPECT_EQ(formats[0], 99);
    EXPECT_STREQ(sdp_media_attribute_find(sdp.get(), 1, "rtpmap"), "99 h263-1998/90000");
    EXPECT_EQ(sdp_media_attribute_find(sdp.get(), 0, "rtpmap"), nullptr);
    // The session's direction covers media without their own.
    EXPECT_EQ(sdp_media_mode(sdp.get(), 0), SDP_A_RECVONLY);
    EXPECT_EQ(sdp_media_mode(sdp.get(), 5), -1);
    // The audio media has no c= line of its own, so the address, network and address type all come
    // from the session.
    ASSERT_EQ(sdp_media_get_connection_address(sdp.get(), 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "224.2.17.12");
    EXPECT_EQ(sdp_media_get_connection_network(sdp.get(), 0), 1);
    EXPECT_EQ(sdp_media_get_connection_addrtype(sdp.get(), 0), 1);
}

TEST(Sdp, EveryLineTypeAndLongLists)
{
    // The lines end in a bare LF, and the text deliberately mixes cases: lower-case "in", blanks
    // inside b=, a bandwidth that is no number, attributes with and without a value. The repeats
    // and the z= line belong to the t= line above them, so the second timing has none.
    std::string text =
        "v=0\n"
        "o=- 1 2 IN IP6 ::1\n"
        "s=-\n"
        "e=a@example.com\ne=b@example.com\ne=c@example.com\n"
        "p=+1 617 555-6011\np=+86 10 1234\n"
        "c=in ip6 FF15::101/3\n"
        "b=CT:128\nb=AS : 64 \nb=X-bad:abc\n"
        "t=3034423619 3042462419\n"
        "r=604800 3600 0 90000\nr=7d 1h 0 25h\n"
        "z=2882844526 -1h 2898848070 0 dangling\n"
        "t=0 0\n"
        "k=clear:secret\n"
        "a=tool:x\na=sendonly\na=control:*\na=range:npt=0-\na=x-1\na=x-2:two words : colon\na=x-3\n"
        "m=video 5000/2 RTP/AVP 96 97 98 99 100 101 102 av au mx tx vp\n"
        "i=camera\n"
        "c=IN IP4 10.0.0.1/16/2\nc=IN IP4 10.0.0.9\n"
        "b=AS:2000\n"
        "a=rtpmap:96 H264/90000\na=inactive\n"
        "m=audio 0 RTP/AVP 8\n"
        "m=audio 0 RTP/AVP 0\n"
        "m=text 0 RTP/AVP 98\n"
        "m=application 9 TCP/BFCP *\n"
        "a=sendrecv";
    // The line feed goes in front of each attribute because the text above ends without one. The
    // attributes all fall to the last media, which with its sendrecv has 21, enough to make a list
    // that starts small grow.
    for (int i = 0; i < 20; ++i) text += "\na=extra" + std::to_string(i) + ":v" + std::to_string(i);
    SdpPtr sdp(sdp_parse(text.c_str()));
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp_origin_get_addrtype(sdp.get()), 2);
    ASSERT_EQ(sdp_email_count(sdp.get()), 3);
    EXPECT_STREQ(sdp_email_get(sdp.get(), 2), "c@example.com");
    ASSERT_EQ(sdp_phone_count(sdp.get()), 2);
    EXPECT_STREQ(sdp_phone_get(sdp.get(), 1), "+86 10 1234");
    EXPECT_EQ(sdp_connection_get_network(sdp.get()), 1);
    EXPECT_EQ(sdp_connection_get_addrtype(sdp.get()), 2);
    ASSERT_EQ(sdp_bandwidth_count(sdp.get()), 3);
    EXPECT_STREQ(sdp_bandwidth_get_type(sdp.get(), 1), "AS");
    EXPECT_EQ(sdp_bandwidth_get_value(sdp.get(), 0), 128);
    // The third bandwidth has the value "abc" and still counts as an entry, but reads as -1. An
    // index past the end gives the same -1, so the count is what separates the two.
    EXPECT_EQ(sdp_bandwidth_get_value(sdp.get(), 2), -1);
    EXPECT_EQ(sdp_bandwidth_get_value(sdp.get(), 3), -1);
    ASSERT_EQ(sdp_timing_count(sdp.get()), 2);
    EXPECT_EQ(sdp_timing_repeat_count(sdp.get(), 0), 2);
    // The z= line holds two pairs of time and offset and then a lone word. Only whole pairs count,
    // so the word is dropped and the line is still accepted.
    EXPECT_EQ(sdp_timing_timezone_count(sdp.get(), 0), 2);
    EXPECT_EQ(sdp_timing_repeat_count(sdp.get(), 1), 0);
    EXPECT_EQ(sdp_attribute_count(sdp.get()), 7);
    const char *name, *value;
    ASSERT_EQ(sdp_attribute_get(sdp.get(), 5, &name, &value), 0);
    EXPECT_STREQ(name, "x-2");
    // The name ends at the first colon; later colons and the blanks around them stay in the value.
    EXPECT_STREQ(value, "two words : colon");
    ASSERT_EQ(sdp_attribute_get(sdp.get(), 4, &name, &value), 0);
    EXPECT_STREQ(name, "x-1");
    // An attribute without a colon has an empty value and not a null one, so it can be used as a
    // text without a test.
    EXPECT_STREQ(value, "");
    EXPECT_EQ(sdp_attribute_get(sdp.get(), 7, &name, &value), -1);
    EXPECT_STREQ(sdp_attribute_find(sdp.get(), "control"), "*");
    // Attribute names are matched with case, unlike the parameter names inside fmtp.
    EXPECT_EQ(sdp_attribute_find(sdp.get(), "Control"), nullptr);

    ASSERT_EQ(sdp_media_count(sdp.get()), 5);
    int port = 0, count = 0;
    ASSERT_EQ(sdp_media_port(sdp.get(), 0, &port, &count), 0);
    EXPECT_EQ(port, 5000);
    EXPECT_EQ(count, 2);
    // Both outputs are required: a null count makes the call fail although the media exists.
    EXPECT_EQ(sdp_media_port(sdp.get(), 0, &port, nullptr), -1);
    EXPECT_EQ(sdp_media_port(sdp.get(), 9, &port, &count), -1);
    int formats[20];
    // The result is the number of formats in the line, not the number written: with room for 3 it
    // is still 12. A caller must therefore take the smaller of the result and its capacity before
    // reading the array.
    ASSERT_EQ(sdp_media_formats(sdp.get(), 0, formats, 3), 12);
    EXPECT_EQ(formats[2], 98);
    ASSERT_EQ(sdp_media_formats(sdp.get(), 0, formats, 20), 12);
    // Formats that are words and not numbers get codes above the payload type range: au, vp, tx,
    // av and mx are 1001 to 1005. The order is that of the m= line.
    const int expected_formats[12] = {96, 97, 98, 99, 100, 101, 102, 1004, 1001, 1005, 1003, 1002};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(formats[i], expected_formats[i]) << i;
    EXPECT_EQ(sdp_media_formats(sdp.get(), 7, formats, 20), -1);
    EXPECT_STREQ(sdp_media_get_information(sdp.get(), 0), "camera");
    char buf[32];
    // The media has two c= lines and the first one wins. Its /16/2, ttl and address count, is cut
    // off.
    ASSERT_EQ(sdp_media_get_connection_address(sdp.get(), 0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "10.0.0.1");
    ASSERT_EQ(sdp_media_get_connection_address(sdp.get(), 1, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "FF15::101");  // the session's
    EXPECT_EQ(sdp_media_get_connection_address(sdp.get(), 8, buf, sizeof(buf)), -1);
    EXPECT_EQ(sdp_media_bandwidth_count(sdp.get(), 0), 1);
    EXPECT_EQ(sdp_media_bandwidth_get_value(sdp.get(), 0, 0), 2000);
    EXPECT_STREQ(sdp_media_bandwidth_get_type(sdp.get(), 0, 0), "AS");
    // For a media that does not exist the bandwidth count is 0, where most other accessors used
    // here give -1.
    EXPECT_EQ(sdp_media_bandwidth_count(sdp.get(), 9), 0);
    EXPECT_EQ(sdp_media_mode(sdp.get(), 0), SDP_A_INACTIVE);
    EXPECT_EQ(sdp_media_mode(sdp.get(), 1), SDP_A_SENDONLY);  // the session's
    EXPECT_EQ(sdp_media_mode(sdp.get(), 4), SDP_A_SENDRECV);
    ASSERT_EQ(sdp_media_attribute_count(sdp.get(), 4), 21);
    ASSERT_EQ(sdp_media_attribute_get(sdp.get(), 4, 20, &name, &value), 0);
    EXPECT_STREQ(name, "extra19");
    EXPECT_STREQ(value, "v19");
    EXPECT_EQ(sdp_media_attribute_get(sdp.get(), 4, 21, &name, &value), -1);

    std::vector<std::string> seen;
    // A lambda without captures converts to a plain C callback, so the vector travels through the
    // param pointer. Adding v to a std::string needs a non-null value, which holds for sendrecv,
    // whose value is empty.
    auto collect = [](void *param, const char *n, const char *v) {
        static_cast<std::vector<std::string> *>(param)->push_back(std::string(n) + "=" + v);
    };
    ASSERT_EQ(sdp_media_attribute_list(sdp.get(), 4, nullptr, collect, &seen), 0);
    ASSERT_EQ(seen.size(), 21u);
    EXPECT_EQ(seen[0], "sendrecv=");
    EXPECT_EQ(seen[20], "extra19=v19");
    seen.clear();
    // A null name lists everything; a given name must match in full. Here extra7 is found once,
    // and extra17 is not taken with it.
    ASSERT_EQ(sdp_media_attribute_list(sdp.get(), 4, "extra7", collect, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "extra7=v7");
    seen.clear();
    ASSERT_EQ(sdp_attribute_list(sdp.get(), "range", collect, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "range=npt=0-");
}

TEST(Sdp, LineEndsAndMalformedLines)
{
    // A line holding nothing, or only blanks, ends the description without an error, so the media
    // behind it is not counted. Unknown types are skipped, but a line without "=", a wrong number
    // of fields in o=, c= or m=, or a v= that is not a single number fails the whole text. A CR is
    // accepted only in front of an LF. An empty text gives an empty record, not null.
    struct Case {
        const char *text;
        bool ok;
        int media;
    } cases[] = {
        {"v=0\r\ns=x\r\nm=audio 0 RTP/AVP 0", true, 1},   // no final LF
        {"v=0\ns=x\n\nm=audio 0 RTP/AVP 0\n", true, 0},   // stops at the empty line
        {"v=0\r\n\r\nm=audio 0 RTP/AVP 0\r\n", true, 0},
        {"v=0\r\n   \r\nm=audio 0 RTP/AVP 0\r\n", true, 0},
        {" v = 0 \n s =x\n", true, 0},
        {"v=0\nX=upper case types are skipped\ny=unknown\nm=audio 0 RTP/AVP 0\n", true, 1},
        {"r=1 2 3\nz=1 2\nv=0\n", true, 0},               // repeats before any timing are dropped
        {"", true, 0},
        {"v=0\nxyz\n", false, 0},
        {"v=0 1\n", false, 0},
        {"v=x\n", false, 0},
        {"v=\n", false, 0},
        {"o=a b c IN IP4\n", false, 0},
        {"o=a b c IN IP4 h extra\n", false, 0},
        {"c=IN IP4\n", false, 0},
        {"m=video 0\n", false, 0},
        {"v=0\rs=x\n", false, 0},
        {"v=0\r", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SdpPtr sdp(sdp_parse(c.text));
        // Only whether a record came back is compared with ok. ASSERT ends the test on the first
        // wrong row, so the media count is not asked of an unexpected result.
        ASSERT_EQ(sdp != nullptr, c.ok);
        if (sdp) {
            EXPECT_EQ(sdp_media_count(sdp.get()), c.media);
        }
    }
    EXPECT_EQ(sdp_parse(nullptr), nullptr);
}

// ---- rtpmap and fmtp ----

TEST(SdpRtpmap, Table)
{
    // Payload types go up to 127, so 128 is refused. The blank after the payload, the encoding
    // name and a numeric rate are required; the part after a second slash is optional and loses
    // its trailing blank, as in the PCMA row.
    struct Case {
        const char *value;
        int rc;
        int payload;
        const char *encoding;
        int rate;
        const char *params;
    } cases[] = {
        {"96 H264/90000", 0, 96, "H264", 90000, ""},
        {"97 MPEG4-GENERIC/44100/2", 0, 97, "MPEG4-GENERIC", 44100, "2"},
        {"8 PCMA/8000/1 ", 0, 8, "PCMA", 8000, "1"},
        {"0 PCMU/8000", 0, 0, "PCMU", 8000, ""},
        {"96H264/90000", -1, 0, "", 0, ""},
        {"96 H264", -1, 0, "", 0, ""},
        {"96 /90000", -1, 0, "", 0, ""},
        {"96 H264/", -1, 0, "", 0, ""},
        {"96 H264/x", -1, 0, "", 0, ""},
        {"128 H264/90000", -1, 0, "", 0, ""},
        {"x H264/90000", -1, 0, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Starting at -1 means that the expected payload of 0 for PCMU must have been written by
        // the reader.
        int payload = -1, rate = -1;
        char encoding[SDP_A_RTPMAP_ENCODING_SIZE] = "";
        char params[16] = "";
        ASSERT_EQ(sdp_a_rtpmap(c.value, &payload, encoding, &rate, params, sizeof(params)), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(payload, c.payload);
        EXPECT_STREQ(encoding, c.encoding);
        EXPECT_EQ(rate, c.rate);
        EXPECT_STREQ(params, c.params);
    }
    // Outputs may be left out; parameters are cut to their buffer.
    EXPECT_EQ(sdp_a_rtpmap("96 H264/90000/abcdef", nullptr, nullptr, nullptr, nullptr, 0), 0);
    char small[4];
    // The buffer of 4 takes three characters and the zero, so abcdef becomes abc and the call
    // still succeeds. Parameters are cut, while an encoding name that is too long is refused, as
    // shown next.
    ASSERT_EQ(sdp_a_rtpmap("96 X/1/abcdef", nullptr, nullptr, nullptr, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "abc");
    std::string long_name = "96 " + std::string(64, 'E') + "/90000";
    // The reader is not told the size of this buffer, so each caller must provide
    // SDP_A_RTPMAP_ENCODING_SIZE bytes. A name of 63 characters fits and one of 64 fails.
    char encoding[SDP_A_RTPMAP_ENCODING_SIZE];
    EXPECT_EQ(sdp_a_rtpmap(long_name.c_str(), nullptr, encoding, nullptr, nullptr, 0), -1);
    std::string max_name = "96 " + std::string(63, 'E') + "/90000";
    EXPECT_EQ(sdp_a_rtpmap(max_name.c_str(), nullptr, encoding, nullptr, nullptr, 0), 0);
    EXPECT_EQ(strlen(encoding), 63u);
}

TEST(SdpFmtp, H264Rfc6184Example)
{
    sdp_a_fmtp_h264_t f;
    memset(&f, 0, sizeof(f));
    int payload = -1;
    ASSERT_EQ(sdp_a_fmtp_h264("98 profile-level-id=42A01E; packetization-mode=1; "
                              "sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==",
                              &payload, &f),
              0);
    EXPECT_EQ(payload, 98);
    // Compared as a whole, so a flag set for a parameter that is not in the text would fail as
    // well as a missing one.
    EXPECT_EQ(f.flags, (uint32_t)(SDP_A_FMTP_H264_PROFILE_LEVEL_ID | SDP_A_FMTP_H264_PACKETIZATION_MODE |
                                  SDP_A_FMTP_H264_SPROP_PARAMETER_SETS));
    EXPECT_STREQ(f.profile_level_id, "42A01E");
    EXPECT_EQ(f.packetization_mode, 1);
    EXPECT_STREQ(f.sprop_parameter_sets, "Z0IACpZTBYmI,aMljiA==");
    uint8_t annexb[64];
    // The base64 items between the commas are decoded one after another, and each gets a 4-byte
    // start code in front: 4 + 9 bytes for the first and 4 + 4 for the second, 21 in all. The
    // result can go to a decoder as it is.
    int n = sdp_sprop_decode(f.sprop_parameter_sets, annexb, sizeof(annexb));
    const uint8_t expected[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0a, 0x96, 0x53, 0x05, 0x89, 0x88,
                                0, 0, 0, 1, 0x68, 0xc9, 0x63, 0x88};
    ASSERT_EQ(n, (int)sizeof(expected));
    EXPECT_EQ(memcmp(annexb, expected, sizeof(expected)), 0);
}

TEST(SdpFmtp, H264ParametersTable)
{
    // Names are matched without case, max-cbp and max-dbp count as other spellings of max-cpb and
    // max-dpb, and unknown names are skipped. A flag records that a parameter was present, not
    // that its value made sense: sprop-init-buf-time=x still sets one. Failing rows are a name
    // without "=", a profile-level-id that is not six characters, a text too long for its field,
    // and a missing payload or missing blank after it. "96 " with nothing behind it is accepted
    // with no flags.
    struct Case {
        std::string value;
        int rc;
        uint32_t flags;
    } cases[] = {
        {"96 max-mbps=40500;max-fs=1620;max-cpb=100;max-dpb=200;max-br=1000", 0,
         SDP_A_FMTP_H264_MAX_MBPS | SDP_A_FMTP_H264_MAX_FS | SDP_A_FMTP_H264_MAX_CPB | SDP_A_FMTP_H264_MAX_DPB |
             SDP_A_FMTP_H264_MAX_BR},
        {"96 max-cbp=100;max-dbp=200", 0, SDP_A_FMTP_H264_MAX_CPB | SDP_A_FMTP_H264_MAX_DPB},
        {"96 max=3", 0, SDP_A_FMTP_H264_MAX_RECV_LEVEL},  // a shortened name takes the first key it begins
        {"96 sprop-level-parameter-sets=abc;sprop-init-buf-time=x;sar-understood=1;sar-supported=2", 0,
         SDP_A_FMTP_H264_SPROP_LEVEL_PARAMETER_SETS | SDP_A_FMTP_H264_SPROP_INIT_BUF_TIME |
             SDP_A_FMTP_H264_SAR_UNDERSTOOD | SDP_A_FMTP_H264_SAR_SUPPORTED},
        {"96 Packetization-Mode=1;PROFILE-LEVEL-ID=640028", 0,
         SDP_A_FMTP_H264_PACKETIZATION_MODE | SDP_A_FMTP_H264_PROFILE_LEVEL_ID},
        {"96 packetization-mode=1;", 0, SDP_A_FMTP_H264_PACKETIZATION_MODE},
        {"96 unknown-thing=5;level-asymmetry-allowed=1", 0, SDP_A_FMTP_H264_LEVEL_ASYMMETRY_ALLOWED},
        {"96 ", 0, 0},
        {"96 packetization-mode", -1, 0},
        {"96 profile-level-id=42e0", -1, 0},
        {"96 profile-level-id=42e01f0", -1, 0},
        {"96 sprop-parameter-sets=" + std::string(511, 'A'), 0, SDP_A_FMTP_H264_SPROP_PARAMETER_SETS},
        {"96 sprop-parameter-sets=" + std::string(512, 'A'), -1, 0},
        {"96 sprop-level-parameter-sets=" + std::string(128, 'A'), -1, 0},
        {"96", -1, 0},
        {"packetization-mode=1", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sdp_a_fmtp_h264_t f;
        memset(&f, 0, sizeof(f));
        int payload = -1;
        ASSERT_EQ(sdp_a_fmtp_h264(c.value.c_str(), &payload, &f), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(f.flags, c.flags);
            EXPECT_EQ(payload, 96);
        }
    }
    sdp_a_fmtp_h264_t f;
    // The payload output may be null. The record is not cleared first, so only fields whose
    // parameters are in the text are read below; max-cbp=7 ends up in max_cpb.
    ASSERT_EQ(sdp_a_fmtp_h264("96 max-mbps=40500;max-cbp=7;max-recv-level=3", nullptr, &f), 0);
    EXPECT_EQ(f.max_mbps, 40500);
    EXPECT_EQ(f.max_cpb, 7);
    EXPECT_EQ(f.max_recv_level, 3);
}

TEST(SdpFmtp, Mpeg4Generic)
{
    // One row: the fmtp value, then the mode, config, three lengths and flags expected from it.
    // Parameters that are absent leave zeros, which come from the memset in the loop.
    struct Case {
        const char *value;
        int mode;
        const char *config;
        int size_length, index_length, index_delta_length;
        uint32_t flags;
    } cases[] = {
        {"97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1408",
         SDP_A_FMTP_MPEG4_MODE_AAC_HBR, "1408", 13, 3, 3,
         SDP_A_FMTP_MPEG4_SIZE_LENGTH | SDP_A_FMTP_MPEG4_INDEX_LENGTH | SDP_A_FMTP_MPEG4_INDEX_DELTA_LENGTH},
        {"97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; "
         "IndexDeltaLength=3; CTSDeltaLength=0; DTSDeltaLength=0; objectType=64",
         SDP_A_FMTP_MPEG4_MODE_AAC_HBR, "1210", 13, 3, 3,
         SDP_A_FMTP_MPEG4_SIZE_LENGTH | SDP_A_FMTP_MPEG4_INDEX_LENGTH | SDP_A_FMTP_MPEG4_INDEX_DELTA_LENGTH |
             SDP_A_FMTP_MPEG4_CTS_DELTA_LENGTH | SDP_A_FMTP_MPEG4_DTS_DELTA_LENGTH |
             SDP_A_FMTP_MPEG4_OBJECT_TYPE},
        {"97 mode=generic;constantSize=4;constantDuration=1024", SDP_A_FMTP_MPEG4_MODE_GENERIC, "", 0, 0, 0,
         SDP_A_FMTP_MPEG4_CONSTANT_SIZE | SDP_A_FMTP_MPEG4_CONSTANT_DURATION},
        {"97 mode=celp-VBR;randomAccessIndication=1;streamStateIndication=4;auxiliaryDataSizeLength=2",
         SDP_A_FMTP_MPEG4_MODE_CELP_VBR, "", 0, 0, 0,
         SDP_A_FMTP_MPEG4_RANDOM_ACCESS_INDICATION | SDP_A_FMTP_MPEG4_STREAM_STATE_INDICATION |
             SDP_A_FMTP_MPEG4_AUXILIARY_DATA_SIZE_LENGTH},
        {"97 mode=AAC-lbr;maxDisplacement=5;deinterleaveBufferSize=9", SDP_A_FMTP_MPEG4_MODE_AAC_LBR, "", 0, 0, 0,
         SDP_A_FMTP_MPEG4_MAX_DISPLACEMENT | SDP_A_FMTP_MPEG4_DEINTERLEAVE_BUFFER_SIZE},
        {"97 mode=something-else", SDP_A_FMTP_MPEG4_MODE_UNKNOWN, "", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sdp_a_fmtp_mpeg4_t f;
        memset(&f, 0, sizeof(f));
        int payload = -1;
        ASSERT_EQ(sdp_a_fmtp_mpeg4(c.value, &payload, &f), 0);
        EXPECT_EQ(payload, 97);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_STREQ(f.config, c.config);
        EXPECT_EQ(f.size_length, c.size_length);
        EXPECT_EQ(f.index_length, c.index_length);
        EXPECT_EQ(f.index_delta_length, c.index_delta_length);
        EXPECT_EQ(f.flags, c.flags);
    }
    sdp_a_fmtp_mpeg4_t f;
    memset(&f, 0, sizeof(f));
    ASSERT_EQ(sdp_a_fmtp_mpeg4("97 streamType=5;profile-level-id=15;objectType=64", nullptr, &f), 0);
    EXPECT_EQ(f.stream_type, 5);
    EXPECT_STREQ(f.profile_level_id, "15");
    EXPECT_EQ(f.object_type, 64);
    // A profile level of seven characters and a config of 512 do not fit their fields, and both
    // refuse the line. The profile level is kept as text here, not as a number.
    EXPECT_EQ(sdp_a_fmtp_mpeg4("97 profile-level-id=1234567", nullptr, &f), -1);
    std::string long_config = "97 config=" + std::string(512, '1');
    EXPECT_EQ(sdp_a_fmtp_mpeg4(long_config.c_str(), nullptr, &f), -1);
    EXPECT_EQ(sdp_a_fmtp_mpeg4("97 mode", nullptr, &f), -1);
}

TEST(SdpFmtp, H265ParameterSets)
{
    sdp_a_fmtp_h265_t f;
    memset(&f, 0, sizeof(f));
    int payload = 0;
    ASSERT_EQ(sdp_a_fmtp_h265("96 profile-id=1; sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ; "
                              "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDlllZpJMrgEAAAAwAQAAADAZAI;sprop-pps=RAHBcrRiQA==",
                              &payload, &f),
              0);
    EXPECT_EQ(payload, 96);
    // profile-id is not one of the parameters read, so it leaves no trace in the flags and causes
    // no error.
    EXPECT_EQ(f.flags, (uint32_t)(SDP_A_FMTP_H265_SPROP_VPS | SDP_A_FMTP_H265_SPROP_SPS | SDP_A_FMTP_H265_SPROP_PPS));
    EXPECT_STREQ(f.sprop_pps, "RAHBcrRiQA==");
    uint8_t out[256];
    int n = sdp_sprop_decode(f.sprop_vps, out, sizeof(out));
    ASSERT_GT(n, 5);
    // The first four bytes are the start code, so out[4] is the first byte of the NAL header.
    // H.265 keeps the type in the six bits above the lowest one: 0x40 shifted right by one is 32.
    EXPECT_EQ((out[4] >> 1) & 0x3f, 32);  // VPS
    n = sdp_sprop_decode(f.sprop_pps, out, sizeof(out));
    // Twelve base64 characters with two of them padding hold 7 bytes, and the start code adds 4.
    ASSERT_EQ(n, 4 + 7);
    EXPECT_EQ((out[4] >> 1) & 0x3f, 34);  // PPS
    EXPECT_EQ(sdp_a_fmtp_h265("96 sprop-vps", &payload, &f), -1);
    std::string too_long = "96 sprop-sps=" + std::string(512, 'Q');
    EXPECT_EQ(sdp_a_fmtp_h265(too_long.c_str(), &payload, &f), -1);
    // A shortened name is not one of the parameter sets.
    ASSERT_EQ(sdp_a_fmtp_h265("96 sprop-v=QAE=", &payload, &f), 0);
    // The same record was filled by the first call, so zero shows that the flags start afresh each
    // time. The H.264 reader differs: there max is taken for max-recv-level.
    EXPECT_EQ(f.flags, 0u);
}

TEST(SdpSprop, DecodeTable)
{
    // The result is the number of bytes written, start codes included: AAEC gives 4 + 3. Missing
    // padding is accepted, as in AAE, and so is a blank after the comma. Refused are an empty
    // text, an empty item after a comma, a single leftover character, data after padding, too much
    // padding and characters outside the alphabet.
    struct Case {
        const char *text;
        int rc;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"AAEC", 7, {0, 0, 0, 1, 0, 1, 2}},
        {"AAE=", 6, {0, 0, 0, 1, 0, 1}},
        {"AAE", 6, {0, 0, 0, 1, 0, 1}},
        {"AA==, /w", 10, {0, 0, 0, 1, 0, 0, 0, 0, 1, 0xff}},
        {"", -1, {}},
        {"AAEC,", -1, {}},
        {"A", -1, {}},
        {"AA=A", -1, {}},
        {"AA===", -1, {}},
        {"AA*B", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[32];
        int n = sdp_sprop_decode(c.text, out, sizeof(out));
        ASSERT_EQ(n, c.rc);
        // For the refused rows n is -1 and must not be used as an end of the range.
        if (n > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
        }
    }
    // AAEC needs 7 bytes. With 6 the start code fits but the data does not, with 3 not even the
    // start code; both fail and no shortened result is reported.
    uint8_t small[6];
    EXPECT_EQ(sdp_sprop_decode("AAEC", small, sizeof(small)), -1);
    EXPECT_EQ(sdp_sprop_decode("AAEC", small, 3), -1);
}

// ---- Media records and control URLs ----

const char *kCameraSdp =
    "v=0\r\n"
    "o=- 1700000000 1 IN IP4 192.0.2.10\r\n"
    "s=Media Presentation\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LgH5WoFAFuQA==,aM48gA==\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 97 8 0 3\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:rtsp://192.0.2.10/live/cam/trackID=1\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=control:trackID=2\r\n";

TEST(RtspMedia, RecordsFromAnSdp)
{
    rtsp_media_t media[2];
    // The result counts the media of the description, not the records filled, so here it is one
    // more than the array holds. A caller must limit its loop to its own capacity.
    ASSERT_EQ(rtsp_media_sdp(kCameraSdp, media, 2), 3);  // three media, two records
    // The control values are stored as written. They become full URLs only through
    // rtsp_media_set_url.
    EXPECT_STREQ(media[0].session_uri, "*");
    EXPECT_STREQ(media[0].uri, "trackID=0");
    EXPECT_STREQ(media[0].media, "video");
    EXPECT_STREQ(media[0].proto, "RTP/AVP");
    EXPECT_STREQ(media[0].network, "IN");
    EXPECT_STREQ(media[0].addrtype, "IP4");
    EXPECT_STREQ(media[0].address, "0.0.0.0");
    EXPECT_EQ(media[0].range.type, RTSP_RANGE_NPT);
    EXPECT_EQ(media[0].range.to_value, RTSP_RANGE_TIME_NOVALUE);
    EXPECT_EQ(media[0].port, 0);
    EXPECT_EQ(media[0].port_count, 1);
    ASSERT_EQ(media[0].format_count, 1);
    EXPECT_EQ(media[0].formats[0].payload, 96);
    EXPECT_STREQ(media[0].formats[0].encoding, "H264");
    EXPECT_EQ(media[0].formats[0].rate, 90000);
    // The fmtp text is kept whole, payload number included, because the fmtp readers expect it in
    // front.
    EXPECT_STREQ(media[0].formats[0].fmtp,
                 "96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LgH5WoFAFuQA==,aM48gA==");

    ASSERT_EQ(media[1].format_count, 4);
    // Formats follow the order of the m= line, 97 8 0 3, and each rtpmap is matched by its payload
    // number, not by its position.
    EXPECT_EQ(media[1].formats[0].payload, 97);
    EXPECT_STREQ(media[1].formats[0].encoding, "MPEG4-GENERIC");
    EXPECT_EQ(media[1].formats[0].rate, 16000);
    EXPECT_EQ(media[1].formats[1].payload, 8);
    EXPECT_STREQ(media[1].formats[1].encoding, "PCMA");
    EXPECT_EQ(media[1].formats[2].payload, 0);
    EXPECT_STREQ(media[1].formats[2].encoding, "");  // no rtpmap for it
    EXPECT_EQ(media[1].formats[3].payload, 3);
    EXPECT_STREQ(media[1].uri, "rtsp://192.0.2.10/live/cam/trackID=1");

    // At most RTSP_MEDIA_MAX_FORMATS formats are kept: the seventeenth does not fit.
    std::string many = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP";
    // The payload numbers just count up from 96, so the last one kept shows which were dropped:
    // with 16 kept it is 111, and 112 is the one left out.
    for (int i = 0; i < RTSP_MEDIA_MAX_FORMATS + 1; ++i) many += " " + std::to_string(96 + i);
    many += "\r\n";
    ASSERT_EQ(rtsp_media_sdp(many.c_str(), media, 1), 1);
    ASSERT_EQ(media[0].format_count, RTSP_MEDIA_MAX_FORMATS);
    EXPECT_EQ(media[0].formats[RTSP_MEDIA_MAX_FORMATS - 1].payload, 96 + RTSP_MEDIA_MAX_FORMATS - 1);

    // Without an array the call only counts, which lets a caller size its array first.
    EXPECT_EQ(rtsp_media_sdp(kCameraSdp, nullptr, 0), 3);
    EXPECT_EQ(rtsp_media_sdp("v=0\nbad line\n", media, 2), -1);
}

TEST(RtspMedia, ControlUrls)
{
    // The base is the first usable one of Content-Base, Content-Location and the request URL, in
    // the order of the arguments; null and empty are passed over. A relative base is itself put
    // behind the request URL, as in the rel/base row. The session URL is resolved first and the
    // media URL is then joined to it, unless the media URL is absolute.
    struct Case {
        const char *session;
        const char *media;
        const char *base;
        const char *location;
        const char *request;
        const char *session_out;
        const char *media_out;
    } cases[] = {
        {"*", "trackID=0", "rtsp://h/live/s/", nullptr, "rtsp://h/live/s", "rtsp://h/live/s/",
         "rtsp://h/live/s/trackID=0"},
        {"", "trackID=1", nullptr, nullptr, "rtsp://h/live/s?token=t", "", "rtsp://h/live/s?token=t/trackID=1"},
        {"", "rtsp://other/abs", "rtsp://h/", nullptr, nullptr, "", "rtsp://other/abs"},
        {"rtsp://h/agg", "/track1", "rtsp://ignored/", nullptr, nullptr, "rtsp://h/agg", "rtsp://h/agg/track1"},
        {"agg", "track1", "", "rtsp://h/loc/", "rtsp://h/req", "rtsp://h/loc/agg", "rtsp://h/loc/agg/track1"},
        {"agg", "track1", "rel/base", nullptr, "rtsp://h/req", "rtsp://h/req/rel/base/agg",
         "rtsp://h/req/rel/base/agg/track1"},
        {"", "", nullptr, nullptr, "rtsp://h/s", "", "rtsp://h/s"},
        {"", "", nullptr, nullptr, nullptr, "", ""},
        {"", "t\\x", "rtsp://h/s\\", nullptr, nullptr, "", "rtsp://h/s/t\\x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.session) + " | " + c.media);
        rtsp_media_t m;
        // rtsp_media_set_url rewrites both URL fields in place, so each row needs a record of its
        // own. The strcpy calls rely on the short texts of the table.
        memset(&m, 0, sizeof(m));
        strcpy(m.session_uri, c.session);
        strcpy(m.uri, c.media);
        ASSERT_EQ(rtsp_media_set_url(&m, c.base, c.location, c.request), 0);
        EXPECT_STREQ(m.session_uri, c.session_out);
        EXPECT_STREQ(m.uri, c.media_out);
    }
    // A joined URL that would not fit its field is refused, the record unchanged.
    rtsp_media_t m;
    memset(&m, 0, sizeof(m));
    strcpy(m.uri, "trackID=0");
    // The base alone is 9 + RTSP_MEDIA_URI_SIZE - 16 characters and would fit. With a slash and
    // the 9 characters of trackID=0 it comes to RTSP_MEDIA_URI_SIZE + 3, so only the joined URL is
    // too long.
    std::string base = "rtsp://h/" + std::string(RTSP_MEDIA_URI_SIZE - 16, 'p');
    ASSERT_EQ(rtsp_media_set_url(&m, base.c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(m.uri, "trackID=0");
    // Here the base alone is already longer than the field, so it must be refused before anything
    // is joined to it.
    std::string too_long_base = "rtsp://h/" + std::string(RTSP_MEDIA_URI_SIZE + 50, 'p');
    ASSERT_EQ(rtsp_media_set_url(&m, too_long_base.c_str(), nullptr, nullptr), -1);
    // Without a zero byte in the field, a plain strlen would run on into the next member. The call
    // must notice this and fail.
    memset(m.uri, 'x', sizeof(m.uri));  // not terminated
    EXPECT_EQ(rtsp_media_set_url(&m, "rtsp://h/", nullptr, nullptr), -1);
}

// ---- SDPs written by ffmpeg for real streams ----

std::string hex_upper(const uint8_t *p, size_t n)
{
    // Each byte takes two digits, and snprintf adds a zero, hence the three bytes of b. The caller
    // compares the result without case.
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02X", p[i]);
        s += b;
    }
    return s;
}

// Runs ffmpeg with RTP outputs to local ports nobody listens on, for a
// moment, and returns the SDP it wrote.
std::string ffmpeg_sdp(const qorv::test::TempDir &dir, const std::string &inputs_and_outputs)
{
    std::string sdp = dir.file("out.sdp");
    // The paths are in single quotes, so they must not contain one themselves. Output and errors
    // go to a log in the same directory, and standard input is closed off so that ffmpeg cannot
    // wait for a key.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + inputs_and_outputs + " -sdp_file '" + sdp +
                      "' > '" + dir.file("ffmpeg.log") + "' 2>&1 </dev/null";
    if (qorv::test::run_command(cmd) != 0) {
        // ASSERT macros need a function that returns void, so the failure is only recorded here.
        // The empty text is the signal on which the callers stop.
        ADD_FAILURE() << "ffmpeg failed: " << qorv::test::read_file(dir.file("ffmpeg.log"));
        return "";
    }
    return qorv::test::read_file(sdp);
}

std::string rtp_out(int port) { return "rtp://127.0.0.1:" + std::to_string(port); }

// The NAL units of an Annex-B stream with their header bytes, behind 3- or
// 4-byte start codes, as stored in an SDP.
std::vector<std::vector<uint8_t>> nal_units_of_type(const std::vector<uint8_t> &es, bool h265, int type)
{
    std::vector<std::vector<uint8_t>> out;
    // The splitter only looks for start codes, so it serves H.265 too; just the place of the type
    // differs. H.264 has it in the low five bits, so 0x67 is type 7, and H.265 in the six bits
    // above the lowest.
    for (const qorv::test::NalUnit &n : qorv::test::h264_nal_units(es.data(), es.size())) {
        int t = h265 ? (es[n.offset] >> 1) & 0x3f : es[n.offset] & 0x1f;
        if (t != type) continue;
        std::vector<uint8_t> unit(es.begin() + (long)n.offset, es.begin() + (long)(n.offset + n.size));
        // Trailing zero bytes before the next start code are not part of it.
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        // Encoders may repeat their parameter sets in front of key frames. Equal units are kept
        // once, in the order of first appearance, so that the callers can expect exactly one of
        // each type.
        bool seen = false;
        for (auto &u : out) seen = seen || u == unit;
        if (!seen) out.push_back(unit);
    }
    return out;
}

std::vector<std::vector<uint8_t>> split_annexb(const uint8_t *p, int n)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> es(p, p + n);
    // Nothing is trimmed here, unlike in nal_units_of_type: a stray zero behind a decoded
    // parameter set would make the comparison with the stream fail.
    for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(es.data(), es.size())) {
        out.emplace_back(es.begin() + (long)u.offset, es.begin() + (long)(u.offset + u.size));
    }
    return out;
}

TEST(SdpFromFfmpeg, H264AndAac)
{
    qorv::test::TempDir dir("sdp-h264");
    std::string h264 = qorv::test::make_h264_file();
    std::string adts = qorv::test::make_aac_file();
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(adts.empty());
    // The RTP muxer needs the AudioSpecificConfig out of band: put the ADTS
    // frames into MP4 first.
    std::string m4a = dir.file("a.m4a");
    ASSERT_EQ(qorv::test::run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + adts + "' -c copy '" +
                                      m4a + "' </dev/null"),
              0);
    // Clearing the lowest bit gives an even port, the usual choice for RTP with RTCP on the odd
    // one after it: 50001 becomes 50000.
    int vport = qorv::test::free_tcp_port() & ~1;
    int aport = qorv::test::free_tcp_port() & ~1;
    // Both streams are copied and not encoded again, so the SDP describes the very parameter sets
    // and audio settings found in the files, which the comparisons below depend on. The first
    // output becomes media 0 and the second media 1.
    std::string text = ffmpeg_sdp(dir, "-re -i '" + h264 + "' -i '" + m4a + "' -t 0.3 -map 0:v -c copy -f rtp " +
                                           rtp_out(vport) + " -map 1:a -c copy -f rtp " + rtp_out(aport));
    ASSERT_FALSE(text.empty());
    SCOPED_TRACE(text);

    SdpPtr sdp(sdp_parse(text.c_str()));
    ASSERT_TRUE(sdp);
    ASSERT_EQ(sdp_media_count(sdp.get()), 2);
    EXPECT_STREQ(sdp_media_type(sdp.get(), 0), "video");
    EXPECT_STREQ(sdp_media_type(sdp.get(), 1), "audio");
    int port = 0, count = 0;
    ASSERT_EQ(sdp_media_port(sdp.get(), 0, &port, &count), 0);
    EXPECT_EQ(port, vport);
    ASSERT_EQ(sdp_media_port(sdp.get(), 1, &port, &count), 0);
    EXPECT_EQ(port, aport);
    char addr[64];
    ASSERT_EQ(sdp_media_get_connection_address(sdp.get(), 0, addr, sizeof(addr)), 0);
    EXPECT_STREQ(addr, "127.0.0.1");

    // Video: the parameter sets in the SDP are the stream's SPS and PPS.
    const char *rtpmap = sdp_media_attribute_find(sdp.get(), 0, "rtpmap");
    ASSERT_NE(rtpmap, nullptr);
    int payload = -1, rate = 0;
    char encoding[SDP_A_RTPMAP_ENCODING_SIZE];
    ASSERT_EQ(sdp_a_rtpmap(rtpmap, &payload, encoding, &rate, nullptr, 0), 0);
    EXPECT_STREQ(encoding, "H264");
    EXPECT_EQ(rate, 90000);
    const char *fmtp = sdp_media_attribute_find(sdp.get(), 0, "fmtp");
    ASSERT_NE(fmtp, nullptr);
    sdp_a_fmtp_h264_t h;
    int fmtp_payload = -1;
    ASSERT_EQ(sdp_a_fmtp_h264(fmtp, &fmtp_payload, &h), 0);
    EXPECT_EQ(fmtp_payload, payload);
    // payload is overwritten when the audio rtpmap is read, and the video's number is needed once
    // more for the media records at the end.
    const int video_payload = payload;
    // The record was not cleared before the call, so the flags are asserted before the fields
    // behind them are read.
    ASSERT_TRUE(h.flags & SDP_A_FMTP_H264_SPROP_PARAMETER_SETS);
    ASSERT_TRUE(h.flags & SDP_A_FMTP_H264_PACKETIZATION_MODE);
    EXPECT_EQ(h.packetization_mode, 1);

    std::string es_text = qorv::test::read_file(h264);
    std::vector<uint8_t> es(es_text.begin(), es_text.end());
    // NAL type 7 is the SPS and 8 the PPS. One distinct unit of each is required, or it would be
    // unclear which one the SDP should carry.
    auto sps = nal_units_of_type(es, false, 7);
    auto pps = nal_units_of_type(es, false, 8);
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 1u);
    uint8_t annexb[512];
    int n = sdp_sprop_decode(h.sprop_parameter_sets, annexb, sizeof(annexb));
    ASSERT_GT(n, 0);
    auto units = split_annexb(annexb, n);
    // The SPS must come first, since a PPS refers to it.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], sps[0]);
    EXPECT_EQ(units[1], pps[0]);
    ASSERT_TRUE(h.flags & SDP_A_FMTP_H264_PROFILE_LEVEL_ID);
    // The three bytes after the NAL header are the profile, the constraint flags and the level. An
    // SPS that starts 67 42 00 0A would give 42000A.
    EXPECT_EQ(strcasecmp(h.profile_level_id, hex_upper(sps[0].data() + 1, 3).c_str()), 0);

    // Audio: the AudioSpecificConfig matches the ADTS headers.
    rtpmap = sdp_media_attribute_find(sdp.get(), 1, "rtpmap");
    ASSERT_NE(rtpmap, nullptr);
    char params[8];
    ASSERT_EQ(sdp_a_rtpmap(rtpmap, &payload, encoding, &rate, params, sizeof(params)), 0);
    EXPECT_EQ(strcasecmp(encoding, "MPEG4-GENERIC"), 0);
    // A default AacParams supplies the sample rate and channel count that the generated audio file
    // is expected to have.
    qorv::test::AacParams ap;
    EXPECT_EQ(rate, ap.sample_rate);
    EXPECT_STREQ(params, std::to_string(ap.channels).c_str());
    fmtp = sdp_media_attribute_find(sdp.get(), 1, "fmtp");
    ASSERT_NE(fmtp, nullptr);
    sdp_a_fmtp_mpeg4_t m;
    memset(&m, 0, sizeof(m));
    ASSERT_EQ(sdp_a_fmtp_mpeg4(fmtp, &fmtp_payload, &m), 0);
    EXPECT_EQ(fmtp_payload, payload);
    EXPECT_EQ(m.mode, SDP_A_FMTP_MPEG4_MODE_AAC_HBR);
    EXPECT_EQ(m.size_length, 13);
    EXPECT_EQ(m.index_length, 3);
    EXPECT_EQ(m.index_delta_length, 3);
    std::string adts_text = qorv::test::read_file(adts);
    qorv::test::AdtsHeader ah;
    ASSERT_TRUE(qorv::test::parse_adts_header(reinterpret_cast<const uint8_t *>(adts_text.data()), adts_text.size(), &ah));
    // Rebuilds the two bytes of the AudioSpecificConfig: five bits of object type, which is the
    // ADTS profile plus one, four of rate index, four of channels and three zeros. AAC-LC at 44100
    // Hz in stereo has profile 1, index 4 and 2 channels: 0x1000 + 0x200 + 0x10 = 0x1210.
    unsigned asc = ((unsigned)(ah.profile + 1) << 11) | ((unsigned)ah.sample_rate_index << 7) | ((unsigned)ah.channels << 3);
    char asc_hex[5];
    snprintf(asc_hex, sizeof(asc_hex), "%04X", asc);
    // Only the first four digits are compared, as a config may carry extensions behind them.
    EXPECT_EQ(strncasecmp(m.config, asc_hex, 4), 0) << m.config << " vs " << asc_hex;

    // The same SDP as media records.
    rtsp_media_t media[4];
    ASSERT_EQ(rtsp_media_sdp(text.c_str(), media, 4), 2);
    EXPECT_STREQ(media[0].formats[0].encoding, "H264");
    EXPECT_EQ(media[0].formats[0].payload, video_payload);
    EXPECT_EQ(media[1].formats[0].payload, payload);
    EXPECT_EQ(media[1].formats[0].rate, ap.sample_rate);
    // The record must hold the same text the SDP accessor returned, payload number included and
    // nothing cut.
    EXPECT_EQ(std::string(media[1].formats[0].fmtp), std::string(fmtp));
    EXPECT_EQ(media[1].port, aport);
}

TEST(SdpFromFfmpeg, H265)
{
    qorv::test::TempDir dir("sdp-h265");
    std::string h265 = dir.file("v.h265");
    // Makes one second of test picture with libx265, so the ffmpeg in use must have that encoder.
    // Logging is turned down in x265 separately, because it does not follow ffmpeg's own level.
    ASSERT_EQ(qorv::test::run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                      "testsrc=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -c:v libx265 "
                                      "-x265-params log-level=error '" +
                                      h265 + "' > /dev/null 2>&1 </dev/null"),
              0);
    int vport = qorv::test::free_tcp_port() & ~1;
    std::string text = ffmpeg_sdp(dir, "-re -i '" + h265 + "' -t 0.3 -c copy -f rtp " + rtp_out(vport));
    ASSERT_FALSE(text.empty());
    SCOPED_TRACE(text);
    SdpPtr sdp(sdp_parse(text.c_str()));
    ASSERT_TRUE(sdp);
    ASSERT_EQ(sdp_media_count(sdp.get()), 1);
    const char *rtpmap = sdp_media_attribute_find(sdp.get(), 0, "rtpmap");
    ASSERT_NE(rtpmap, nullptr);
    char encoding[SDP_A_RTPMAP_ENCODING_SIZE];
    int payload = -1, rate = 0;
    ASSERT_EQ(sdp_a_rtpmap(rtpmap, &payload, encoding, &rate, nullptr, 0), 0);
    EXPECT_STREQ(encoding, "H265");
    const char *fmtp = sdp_media_attribute_find(sdp.get(), 0, "fmtp");
    ASSERT_NE(fmtp, nullptr);
    sdp_a_fmtp_h265_t h;
    ASSERT_EQ(sdp_a_fmtp_h265(fmtp, nullptr, &h), 0);
    // h was not cleared before the call, so the flags are asserted before the three sprop texts
    // are read in the loop.
    ASSERT_EQ(h.flags & 7u, 7u);

    std::string es_text = qorv::test::read_file(h265);
    std::vector<uint8_t> es(es_text.begin(), es_text.end());
    const struct {
        const char *text;
        int type;
    } sets[] = {{h.sprop_vps, 32}, {h.sprop_sps, 33}, {h.sprop_pps, 34}};
    for (const auto &s : sets) {
        SCOPED_TRACE(s.type);
        auto in_stream = nal_units_of_type(es, true, s.type);
        ASSERT_EQ(in_stream.size(), 1u);
        uint8_t annexb[512];
        int n = sdp_sprop_decode(s.text, annexb, sizeof(annexb));
        ASSERT_GT(n, 0);
        auto units = split_annexb(annexb, n);
        // Each text must decode to exactly one unit, equal byte for byte to the one in the stream.
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0], in_stream[0]);
    }
}

TEST(SdpFromFfmpeg, G711ALaw)
{
    qorv::test::TempDir dir("sdp-pcma");
    std::string adts = qorv::test::make_aac_file();
    ASSERT_FALSE(adts.empty());
    int aport = qorv::test::free_tcp_port() & ~1;
    // The rate and channel options matter: payload type 8 stands for A-law at 8000 Hz with one
    // channel. The source file is AAC, so the audio is encoded anew here instead of being copied.
    std::string text =
        ffmpeg_sdp(dir, "-re -i '" + adts + "' -t 0.3 -c:a pcm_alaw -ar 8000 -ac 1 -f rtp " + rtp_out(aport));
    ASSERT_FALSE(text.empty());
    SCOPED_TRACE(text);
    rtsp_media_t media[1];
    ASSERT_EQ(rtsp_media_sdp(text.c_str(), media, 1), 1);
    EXPECT_STREQ(media[0].media, "audio");
    ASSERT_EQ(media[0].format_count, 1);
    EXPECT_EQ(media[0].formats[0].payload, 8);  // the static PCMA type
    EXPECT_EQ(media[0].port, aport);
    SdpPtr sdp(sdp_parse(text.c_str()));
    ASSERT_TRUE(sdp);
    // b=AS is in kilobits a second: 8000 times 8 is 64000 bits, so 64.
    EXPECT_EQ(sdp_media_bandwidth_get_value(sdp.get(), 0, 0), 64);  // 8000 samples of 8 bits
}

}  // namespace

// ---- What the RTSP client reads of the media: codec, channels, direction ----

// A camera that numbers its formats its own way: H.265 on 99 and H.264 on
// 108 (the opposite of a common habit), stereo AAC, an ONVIF back channel.
const char kClientSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.0.2.10\r\n"
    "s=cam\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 99\r\n"
    "a=rtpmap:99 H265/90000\r\n"
    "a=recvonly\r\n"
    "m=video 0 RTP/AVP 108\r\n"
    "a=rtpmap:108 h264/90000\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "m=audio 0 RTP/AVP 8 0 18\r\n"
    "a=sendonly\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 opus/48000/2\r\n"
    "a=inactive\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";

TEST(RtspMedia, CodecChannelsAndDirectionForTheClient)
{
    rtsp_media_t media[6];
    ASSERT_EQ(rtsp_media_sdp(kClientSdp, media, 6), 6);
    // One row names a media and one of its formats, then the codec and channels expected for that
    // format and the direction expected for the whole media. The three rows for media 3 therefore
    // repeat the same direction.
    struct Case {
        int media;
        int format;
        int codec;
        int channels;
        int received;
        int back_channel;
    } cases[] = {
        {0, 0, RTSP_VIDEO_H265, 0, 1, 0},        // the codec is the rtpmap's, not the payload type's
        {1, 0, RTSP_VIDEO_H264, 0, 1, 0},        // encoding names without case
        {2, 0, RTSP_AUDIO_AAC, 2, 1, 0},         // stereo stays stereo
        {3, 0, RTSP_AUDIO_PCMA, 1, 0, 1},        // static types without rtpmap; the back channel
        {3, 1, RTSP_AUDIO_PCMU, 1, 0, 1},
        {3, 2, RTSP_AUDIO_G729, 1, 0, 1},
        {4, 0, RTSP_CODEC_UNKNOWN, 2, 0, 0},     // a codec the client does not take; inactive
        {5, 0, RTSP_CODEC_UNKNOWN, 0, 1, 0},     // metadata is no audio or video codec
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("media " + std::to_string(c.media) + " format " + std::to_string(c.format));
        const rtsp_media_t &m = media[c.media];
        // Guards the index, since the entries behind format_count are not part of the record's
        // list.
        ASSERT_LT(c.format, m.format_count);
        EXPECT_EQ(rtsp_media_codec(&m, &m.formats[c.format]), c.codec);
        EXPECT_EQ(m.formats[c.format].channels, c.channels);
        EXPECT_EQ(rtsp_media_is_received(&m), c.received);
        EXPECT_EQ(rtsp_media_is_back_channel(&m), c.back_channel);
    }
    EXPECT_EQ(media[0].direction, SDP_A_RECVONLY);
    // Neither this media nor the session gives a direction, and the record says so with -1 instead
    // of filling in a default. rtsp_media_is_received still answers 1 for it.
    EXPECT_EQ(media[1].direction, -1);
    EXPECT_EQ(media[3].direction, SDP_A_SENDONLY);

    // A session-level direction applies to a media without its own.
    const char session_level[] = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\na=sendonly\r\nm=audio 0 RTP/AVP 0\r\n";
    ASSERT_EQ(rtsp_media_sdp(session_level, media, 1), 1);
    EXPECT_EQ(rtsp_media_is_back_channel(&media[0]), 1);
    EXPECT_EQ(rtsp_media_codec(nullptr, nullptr), RTSP_CODEC_UNKNOWN);
}

TEST(RtspMedia, AddressesToReceiveFrom)
{
    struct Case {
        const char *name;
        const char *sdp;
        const char *media_address;
        const char *session_address;
        int multicast;
    } cases[] = {
        {"unspecified media address takes the session's",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
         "c=IN IP4 0.0.0.0\r\n",
         "10.0.0.5", "10.0.0.5", 0},
        {"no connection lines: the origin's address",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n", "192.0.2.1", "192.0.2.1", 0},
        {"the media's own multicast address without its ttl",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n"
         "c=IN IP4 239.1.1.1/127\r\n",
         "239.1.1.1", "10.0.0.5", 1},
        {"IPv6 multicast", "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=s\r\nc=IN IP6 ff15::101\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n",
         "ff15::101", "ff15::101", 1},
        {"a host name is no multicast address",
         "v=0\r\no=- 1 1 IN IP4 cam.example\r\ns=s\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n", "cam.example", "cam.example",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rtsp_media_t m;
        ASSERT_EQ(rtsp_media_sdp(c.sdp, &m, 1), 1);
        EXPECT_STREQ(m.media_address, c.media_address);
        EXPECT_STREQ(m.session_address, c.session_address);
        EXPECT_EQ(rtsp_addr_is_multicast(m.media_address), c.multicast);
    }
    for (const char *unicast : {"223.255.255.255", "240.0.0.1", "fe80::1", "", "1.2.3"}) {
        EXPECT_EQ(rtsp_addr_is_multicast(unicast), 0) << unicast;
    }
    EXPECT_EQ(rtsp_addr_is_multicast("224.0.0.1"), 1);
    EXPECT_EQ(rtsp_addr_is_multicast(nullptr), 0);
}

TEST(RtspMedia, PortsAndTimeRange)
{
    // Each row gives the media lines, the expected port list and the multiplexing flag. The list
    // holds the RTP port and then the RTCP port, or all the ports of a port/count form.
    struct Case {
        const char *name;
        const char *media_lines;
        std::vector<int> ports;
        int rtcp_mux;
    } cases[] = {
        {"one RTP port gets its RTCP port next to it", "m=video 0 RTP/AVP 96\r\n", {0, 1}, 0},
        {"a=rtcp names the second port", "m=video 5000 RTP/AVP 96\r\na=rtcp:5003\r\n", {5000, 5003}, 0},
        {"a=rtcp with an address", "m=video 5000 RTP/AVP 96\r\na=rtcp:6001 IN IP4 10.0.0.1\r\n", {5000, 6001}, 0},
        {"a=rtcp-mux: both the same", "m=audio 5002 RTP/AVP 0\r\na=rtcp-mux\r\n", {5002, 5002}, 1},
        {"port/count", "m=video 6000/3 RTP/AVP 96\r\n", {6000, 6001, 6002}, 0},
        {"port/count capped at eight", "m=video 7000/20 RTP/AVP 96\r\n",
         {7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007}, 0},
        {"no RTCP port for a media that is not RTP", "m=application 9 TCP/WSP 0\r\n", {9}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two times do not fit a signed 32-bit integer, whose limit is 2147483647, so a reader
        // that goes through int would fail here.
        std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nt=3900000000 3900000060\r\n") +
                          c.media_lines;
        rtsp_media_t m;
        ASSERT_EQ(rtsp_media_sdp(sdp.c_str(), &m, 1), 1);
        // The vector is built from ports_count, so a wrong count fails the comparison just as a
        // wrong port does.
        EXPECT_EQ(std::vector<int>(m.ports, m.ports + m.ports_count), c.ports);
        EXPECT_EQ(m.rtcp_mux, c.rtcp_mux);
        EXPECT_EQ(m.start_time, 3900000000ULL);
        EXPECT_EQ(m.stop_time, 3900000060ULL);
    }
    // The last t= line counts; none gives zeros.
    rtsp_media_t m;
    ASSERT_EQ(rtsp_media_sdp("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nt=1 2\r\nt=10 70\r\nm=video 0 RTP/AVP 96\r\n", &m,
                             1),
              1);
    EXPECT_EQ(m.start_time, 10u);
    EXPECT_EQ(m.stop_time, 70u);
    // m still holds 10 and 70 from the call above, so the zeros show that the record is written
    // afresh even when the description has no t= line.
    ASSERT_EQ(rtsp_media_sdp("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=s\r\nm=video 0 RTP/AVP 96\r\n", &m, 1), 1);
    EXPECT_EQ(m.start_time, 0u);
    EXPECT_EQ(m.stop_time, 0u);
}
