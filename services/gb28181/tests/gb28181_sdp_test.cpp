/*
 * Drives the SDP reader and writer, the SSRC generator and the MANSRTSP status parser through
 * fixed texts, with no socket or device. Encoding is compared as whole text, so line order and
 * CRLFs count as much as values. Decoding writes into the same SDPContent that held the offer, so
 * the decode tests start from a filled offer and check both what the answer replaced and what
 * stayed. Failures are told apart by error text or negative code where the wording is fixed, and
 * by mere failure elsewhere. The log test changes the log level and the SSRC test draws from a
 * running serial, so both depend on state outside their own objects.
 */
#include <gtest/gtest.h>

#include <strings.h>

#include <set>

#include "log/log.h"
#include "sdp/gb_sdp.h"
#include "tests/support/log_watch.h"

using gb28181::sdp::SDPContent;

namespace {
SDPContent live(const std::string &proto)
{
    SDPContent s;
    s.Ouserame = "34020000002000000001";
    s.Oaddr = "10.0.0.1";
    s.SsessName = "Play";
    s.Uuri = "34020000001310000001:0";
    s.Caddr = "10.0.0.2";
    s.Mport = 30000;
    s.MtransProto = proto;
    s.SetupType = "passive";
    s.Yssrc = "0200000001";
    return s;
}
}  // namespace

TEST(GbSdp, EncodeLiveOffers)
{
    EXPECT_EQ(live("udp").Encode(1),
              "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.1\r\ns=Play\r\nu=34020000001310000001:0\r\n"
              "c=IN IP4 10.0.0.2\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
              "y=0200000001\r\n");
    // The TCP form differs in the m= line's transport and in the setup and connection attributes,
    // which come after the rtpmap and before y=.
    EXPECT_EQ(live("tcp").Encode(1),
              "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.1\r\ns=Play\r\nu=34020000001310000001:0\r\n"
              "c=IN IP4 10.0.0.2\r\nt=0 0\r\nm=video 30000 TCP/RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
              "a=setup:passive\r\na=connection:new\r\ny=0200000001\r\n");
    // Anything but "udp" exactly takes the TCP form.
    EXPECT_NE(live("UDP").Encode(1).find("TCP/RTP/AVP"), std::string::npos);
    SDPContent f = live("udp");
    f.FmediaDesc = "v/2/4///a///";
    std::string text = f.Encode(1);
    // The last 30 characters are 14 for the y= line and 16 for the f= line, CRLFs included, so
    // this also proves that f= follows y= directly and ends the text.
    EXPECT_EQ(text.substr(text.size() - 30), "y=0200000001\r\nf=v/2/4///a///\r\n");
    // The copy still holds the media description, so a missing f= below is due to the session name
    // alone.
    SDPContent d = f;
    d.SsessName = "Download";
    text = d.Encode(1);
    EXPECT_EQ(text.find("f="), std::string::npos);
    EXPECT_NE(text.find("a=recvonly\r\na=downloadspeed:8\r\n"), std::string::npos);
    // The speed attribute changes sides with the transport: after recvonly for UDP, before it for
    // TCP.
    d.MtransProto = "tcp";
    EXPECT_NE(d.Encode(1).find("a=downloadspeed:8\r\na=recvonly\r\n"), std::string::npos);
}

TEST(GbSdp, DecodeAnswers)
{
    // Expected values the answer doesn't state come from the offer or a default: "udp no y" keeps
    // the offer's "passive" but gets SSRC "0", not the offered 0200000001. A PS-only answer still
    // reports PCMA. In "talk" the m= line lists 8 and 96 and the first is taken. The "pcmu" text
    // ends in a bare LF, which must not spoil its y= value.
    struct Case {
        const char *name;
        std::string text;
        std::string proto, setup, dir, ssrc;
        int payload;
        std::string codec;
    } cases[] = {
        {"tcp active", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                       "m=video 15060 TCP/RTP/AVP 96\r\na=setup:active\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n"
                       "y=0100000001\r\n",
         "tcp", "active", "sendonly", "0100000001", 96, "PCMA"},
        {"udp no y", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                     "m=video 15060 RTP/AVP 96\r\na=sendonly\r\n",
         "udp", "passive", "sendonly", "0", 96, "PCMA"},
        // Whole tokens: "inactive" is neither a set-up role nor one we take.
        {"inactive", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                     "m=video 15060 RTP/AVP 96\r\na=inactive\r\na=x-key=y=1\r\ny=0100000002\r\n",
         "udp", "passive", "recvonly", "0100000002", 96, "PCMA"},
        {"talk", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                 "m=audio 15062 RTP/AVP 8 96\r\na=sendrecv\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:96 PS/90000\r\n"
                 "y=0100000003\r\n",
         "udp", "passive", "sendrecv", "0100000003", 8, "PCMA"},
        {"pcmu", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
                 "m=audio 15062 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\ny=1\n",
         "udp", "passive", "recvonly", "1", 0, "PCMU"},
    };
    for (auto &c : cases) {
        SDPContent s = live("udp");
        // The "inactive" and "pcmu" cases expect this value back, as neither text has a direction
        // that is taken.
        s.FlowDirection = "recvonly";
        ASSERT_TRUE(s.Decode(1, &c.text).ok()) << c.name;
        EXPECT_EQ(s.MtransProto, c.proto) << c.name;
        EXPECT_EQ(s.SetupType, c.setup) << c.name;
        EXPECT_EQ(s.FlowDirection, c.dir) << c.name;
        EXPECT_EQ(s.Yssrc, c.ssrc) << c.name;
        EXPECT_EQ(s.AudioRtpPayload, c.payload) << c.name;
        EXPECT_EQ(s.AudioCodec, c.codec) << c.name;
        EXPECT_EQ(s.Caddr, "10.0.0.9") << c.name;
    }
}

TEST(GbSdp, DecodeKeepsOfferValuesAndFailsOrderly)
{
    // One object serves all the decodes here, so the later ones start from what the earlier ones
    // left in it.
    SDPContent s = live("udp");
    s.TstartTime = 100;
    s.TendTime = 200;
    std::string no_t = "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nm=video 1 RTP/AVP 96\r\n";
    ASSERT_TRUE(s.Decode(1, &no_t).ok());
    EXPECT_EQ(s.TstartTime, 100);
    EXPECT_EQ(s.TendTime, 200);
    EXPECT_EQ(s.Decode(1, nullptr).text(), "sdp:param[str] is nil");
    std::string no_media = "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";
    EXPECT_TRUE(s.Decode(1, &no_media).failed());
    // The object already has an address from before, yet an answer without a c= line must fail
    // rather than fall back on it.
    std::string no_c = "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Play\r\nt=0 0\r\nm=video 1 RTP/AVP 96\r\n";
    EXPECT_TRUE(s.Decode(1, &no_c).failed());
    std::string garbage = "hello";
    EXPECT_TRUE(s.Decode(1, &garbage).failed());
}

TEST(GbSdp, DecodeTalkTakesTheAudioSectionOrFails)
{
    // The pieces are joined in order, and a line belongs to the last m= before it: a c= appended
    // after the audio piece is the audio's own, while the one in this head covers the whole
    // session.
    const std::string head = "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";
    const std::string video = "m=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";
    const std::string audio = "m=audio 15062 TCP/RTP/AVP 0\r\na=recvonly\r\na=setup:active\r\na=rtpmap:0 PCMU/8000\r\n";
    struct Case {
        const char *name;
        std::string text;
        std::string error;  // empty: decodes
        std::string addr;
        int64_t port;
    } cases[] = {
        {"audio only", head + audio + "y=0100000007\r\n", "", "10.0.0.9", 15062},
        {"audio after video", head + video + audio, "", "10.0.0.9", 15062},
        {"audio's own address", head + video + audio + "c=IN IP4 10.0.0.20\r\n", "", "10.0.0.20", 15062},
        {"only the audio's address",
         "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nt=0 0\r\n" + video + "c=IN IP4 10.0.0.30\r\n" + audio +
             "c=IN IP4 10.0.0.31\r\n",
         "", "10.0.0.31", 15062},
        {"upper-case type", head + "m=AUDIO 15064 RTP/AVP 8\r\n", "", "10.0.0.9", 15064},
        {"video only", head + video, "sdp: no audio media line", "", 0},
        {"audio port 0", head + "m=audio 0 RTP/AVP 8\r\n", "peer offered audio port 0", "", 0},
        {"audio port too big", head + "m=audio 70000 RTP/AVP 8\r\n", "sdp: audio port 70000 out of range", "", 0},
        {"any-address", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + audio,
         "sdp: audio address \"0.0.0.0\" not usable", "", 0},
        {"a name", "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nc=IN IP4 cam.example\r\nt=0 0\r\n" + audio,
         "sdp: audio address \"cam.example\" not usable", "", 0},
        // Only the video section has an address.
        {"no audio address",
         "v=0\r\no=dev 1 2 IN IP4 10.0.0.9\r\ns=Talk\r\nt=0 0\r\n" + video + "c=IN IP4 10.0.0.30\r\n" + audio,
         "sdp: no connection line", "", 0},
    };
    for (auto &c : cases) {
        SDPContent s = live("udp");
        s.FlowDirection = "sendrecv";
        svc::Error err = s.DecodeTalk(1, &c.text);
        if (!c.error.empty()) {
            EXPECT_EQ(err.text(), c.error) << c.name;
            // A refused answer leaves the offer as it was.
            EXPECT_EQ(s.Mport, 30000) << c.name;
            EXPECT_EQ(s.Caddr, "10.0.0.2") << c.name;
            continue;
        }
        ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
        EXPECT_EQ(s.Caddr, c.addr) << c.name;
        EXPECT_EQ(s.Mport, c.port) << c.name;
        // Compared without case because one answer spells the type "AUDIO".
        EXPECT_EQ(strcasecmp(s.Mmedia.c_str(), "audio"), 0) << c.name;
    }
    // The audio section's own transport, direction, set-up and codec, not
    // the video section's before it.
    SDPContent s = live("udp");
    // The video section says RTP/AVP, sendonly and payload 96 and the offer says passive, so the
    // values expected below can only come from the audio section.
    std::string text = head + video + audio;
    ASSERT_TRUE(s.DecodeTalk(1, &text).ok());
    EXPECT_EQ(s.MtransProto, "tcp");
    EXPECT_EQ(s.FlowDirection, "recvonly");
    EXPECT_EQ(s.SetupType, "active");
    EXPECT_EQ(s.AudioCodec, "PCMU");
    EXPECT_EQ(s.AudioRtpPayload, 0);
    EXPECT_EQ(s.DecodeTalk(1, nullptr).text(), "sdp:param[str] is nil");
}

TEST(GbSdp, LogCopyMasksPasswords)
{
    std::string t = gb28181::sdp::SdpForLog("v=0\r\na=password:secret1\r\ny=1\r\n");
    EXPECT_EQ(t.find("secret1"), std::string::npos);
    // With no newline left, a logged SDP stays on one log line.
    EXPECT_EQ(t.find('\n'), std::string::npos);
}

// A device's answer is whatever it sends, 70 KB of attributes if it likes,
// once per call: not logged at the information level, and at debug cut (the
// password still masked).
TEST(GbSdp, DecodedAnswerIsLoggedAtDebugOnlyAndCut)
{
    // The password sits in the u= line, ahead of the padding, so it falls within the part that
    // survives the cut and its mask can be checked.
    std::string answer = "v=0\r\no=34020000001310000001 0 0 IN IP4 10.0.0.9\r\ns=Play\r\nu=x password:s3cr3t\r\n"
                         "c=IN IP4 10.0.0.9\r\nt=0 0\r\nm=video 40000 RTP/AVP 96\r\na=sendonly\r\n"
                         "a=rtpmap:96 PS/90000\r\n";
    // Each line takes 21 bytes plus the digits of its number, about 73,900 bytes in all.
    for (int i = 0; i < 3000; ++i) answer += "a=x-pad:" + std::to_string(i) + "-0123456789\r\n";
    answer += "y=0200000001\r\n";
    ASSERT_GT(answer.size(), 60000u);
    const int level = svc::log::GetLevel();
    qorv::test::LogWatch watch;
    for (int at : {svc::log::kInfo, svc::log::kDebug}) {
        SCOPED_TRACE(at);
        svc::log::SetLevel(at);
        // Taken before decoding, so that lines from the earlier pass aren't counted in this one.
        const size_t mark = watch.mark();
        SDPContent s;
        s.Decode(7, &answer);  // logged before it is read, taken or not
        svc::log::Flush();
        const std::vector<std::string> lines = watch.matching("[SDPContent]Decode", mark);
        if (at == svc::log::kInfo) {
            // The streamed part is evaluated only when the check fails, so front() isn't called on
            // an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front().size() << " bytes";
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_LT(lines[0].size(), 1200u);
        EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos);
        EXPECT_NE(lines[0].find("password:***"), std::string::npos) << lines[0];
    }
    svc::log::SetLevel(level);
}

TEST(GbSdp, GenSSRC)
{
    std::string a, b, c;
    ASSERT_TRUE(gb28181::sdp::GenSSRC(svc::PlayMode::vod, "34020000002000000001", &a).ok());
    ASSERT_TRUE(gb28181::sdp::GenSSRC(svc::PlayMode::talk, "34020000002000000001", &b).ok());
    ASSERT_TRUE(gb28181::sdp::GenSSRC(svc::PlayMode::live, "34020000002000000001", &c).ok());
    EXPECT_EQ(a.size(), 10u);
    // For this id the SSRC is a leading 1 for playback or 0 for live and talk, then 00000, then a
    // four-digit serial.
    EXPECT_EQ(a.substr(0, 6), "100000");
    EXPECT_EQ(b[0], '0');
    EXPECT_EQ(c[0], '0');
    // The serial is shared by the play modes, so the talk SSRC follows the vod one directly; the
    // modulo covers a wrap, where 9999 is followed by 0000. Another GenSSRC call between the two
    // would break this.
    EXPECT_EQ(std::stoi(b.substr(6)), (std::stoi(a.substr(6)) + 1) % 10000);
    std::set<std::string> seen;
    // Any 10000 draws in a row cover each serial once, wherever the counter stands at the start.
    for (int i = 0; i < 10000; ++i) {
        std::string s;
        ASSERT_TRUE(gb28181::sdp::GenSSRC(svc::PlayMode::live, "34020000002000000001", &s).ok());
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 10000u);  // the serial wraps after 10000
    std::string s;
    // An id of eight digits is too short to build an SSRC from and is refused.
    EXPECT_TRUE(gb28181::sdp::GenSSRC(svc::PlayMode::live, "12345678", &s).failed());
}

TEST(Mansrtsp, ParseRTSPResp)
{
    using gb28181::mansrtsp::ParseRTSPResp;
    auto r = ParseRTSPResp("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.reason, "OK");
    // Without a reason there are only two space-separated pieces, which is -2; a third piece with
    // an unreadable status is -3.
    r = ParseRTSPResp("RTSP/1.0 200\r\n");
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(r.reason, "len(rows) < 3");
    EXPECT_EQ(ParseRTSPResp("RTSP/1.0 x OK").code, -3);
    r = ParseRTSPResp("RTSP/1.0 457 Invalid Range\r\n");
    EXPECT_EQ(r.code, 457);
    // The words of the reason are joined without their spaces.
    EXPECT_EQ(r.reason, "InvalidRange");
    EXPECT_EQ(ParseRTSPResp("").code, -2);
    // A status with a sign or more than three digits is no status: a device
    // cannot answer -2 or -3 and pass for a parse failure, nor a negative
    // code with an empty reason.
    for (const char *bad : {"RTSP/1.0 -5 ", "RTSP/1.0 -2 x", "RTSP/1.0 +200 OK", "RTSP/1.0 0200 OK",
                            "RTSP/1.0 99999999999999999999 OK", "RTSP/1.0 2\t0 OK"}) {
        // The trailing space in "RTSP/1.0 -5 " makes a third, empty piece, so that line reaches
        // the status check instead of failing as too short.
        r = ParseRTSPResp(bad);
        EXPECT_EQ(r.code, -3) << bad;
        EXPECT_FALSE(r.reason.empty()) << bad;
    }
}
