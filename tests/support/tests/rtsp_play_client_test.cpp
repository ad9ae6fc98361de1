// The RTSP play client's readers against byte fixtures (answers between
// interleaved packets, RTP headers, key-frame payloads, SDP media), and the
// whole client against a scripted server on a local socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/rtsp_play_client.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"

namespace {

using qorv::test::RtspInterleavedPacket;
using qorv::test::RtspPlayClient;
using qorv::test::RtspReply;
using qorv::test::RtspStreamReader;
using qorv::test::RtspTestConnection;

// One interleaved packet as RTSP carries it over TCP: '$', the channel, the payload length as two
// bytes, high byte first, then the payload. A payload of 300 bytes gets the length bytes 0x01
// 0x2C. It must stay within 65535 bytes, since higher bits of the length are cut off.
std::string packet_bytes(uint8_t channel, const std::string &payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
    return out + payload;
}

// An RTP packet with the bare 12-byte header: version 2, no padding, extension or CSRCs, payload
// type 97. The payload type is fixed, so the scripted server's audio carries 97 as well and
// differs from the video by its channel. The sequence number is 1 unless given.
std::string rtp(uint32_t ts, bool marker, const std::string &payload, uint16_t seq = 1)
{
    std::string h(12, '\0');
    h[0] = static_cast<char>(0x80);
    // The marker is the top bit above the 7-bit payload type: 0xE1 with the marker, 0x61 without.
    h[1] = static_cast<char>((marker ? 0x80 : 0) | 97);
    h[2] = static_cast<char>(seq >> 8);
    h[3] = static_cast<char>(seq & 0xFF);
    // Big-endian, as RTP wants it: i = 0 takes the top 8 bits, i = 3 the lowest.
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
    h[8] = 0x0A;
    return h + payload;
}

TEST(RtspStreamReader, SplitsAnswersAndPacketsFedInAnyChunks)
{
    const std::string sdp = "v=0\nm=video 0 RTP/AVP 97\n";
    // Four items back to back, with nothing between them. The SDP body ends where Content-Length
    // says, and a '$' follows at once, so a wrong body length would spoil the next packet. The
    // 300-byte payload needs both length bytes. The last answer has no space after "CSeq:" and two
    // after "Session:", and both values must come out trimmed.
    const std::string stream = packet_bytes(0, "abc") +
                               "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp + packet_bytes(1, std::string(300, 'x')) +
                               "RTSP/1.0 454 Session Not Found\r\nCSeq:4\r\nSession:  77;timeout=60\r\n\r\n";
    // Whole, byte by byte and in odd chunks: the same items in the same order.
    for (size_t chunk : {stream.size(), size_t(1), size_t(7), size_t(300)}) {
        // A fresh reader per chunk size. The stream is 482 bytes long, so chunks of 300 cut it
        // inside the second packet's payload, and chunks of 1 cut every head, length field and
        // body.
        RtspStreamReader r;
        std::vector<std::string> items;
        for (size_t off = 0; off < stream.size(); off += chunk) {
            r.feed(stream.data() + off, std::min(chunk, stream.size() - off));
            // One feed can complete several items, four when the stream comes whole, so the reader
            // is drained until it reports None before more is fed.
            for (;;) {
                RtspReply a;
                RtspInterleavedPacket p;
                RtspStreamReader::Item it = r.next(&a, &p);
                ASSERT_NE(it, RtspStreamReader::Item::Error) << r.error();
                if (it == RtspStreamReader::Item::None) break;
                if (it == RtspStreamReader::Item::Packet)
                    items.push_back("packet " + std::to_string(p.channel) + " " + std::to_string(p.data.size()));
                else
                    items.push_back("reply " + std::to_string(a.code) + " cseq=" + a.headers["cseq"] +
                                    " session=" + a.headers["session"] + " body=" + a.body);
            }
        }
        std::vector<std::string> want = {"packet 0 3", "reply 200 cseq=3 session= body=" + sdp, "packet 1 300",
                                         "reply 454 cseq=4 session=77;timeout=60 body="};
        EXPECT_EQ(items, want) << "chunks of " << chunk;
        // Had the reader left bytes behind, the items could still match; this shows the stream was
        // used up exactly.
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(RtspStreamReader, RefusesWhatIsNeitherAnswerNorPacket)
{
    // Each text breaks one rule. "RTSQ" is refused after four bytes, without waiting for a line
    // end. A status code has exactly three digits, so both "2x0" and "2000" fail. The last head
    // has no blank line within 70000 bytes, and the limit keeps such a head from being buffered
    // forever.
    struct Case {
        std::string bytes;
        std::string error;  // start of the error
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", "not an answer"},
        {"RTSQ", "not an answer"},
        {"RTSP/1.0 2x0 OK\r\n\r\n", "bad status line"},
        {"RTSP/1.0 2000 OK\r\n\r\n", "bad status line"},
        {"RTSP/1.0 200 OK\r\nno colon here\r\n\r\n", "bad header line"},
        {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
        {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "bad Content-Length"},
        {"RTSP/1.0 200 OK\r\n" + std::string(70000, 'a'), "answer head too long"},
    };
    for (const Case &c : cases) {
        RtspStreamReader r;
        r.feed(c.bytes.data(), c.bytes.size());
        RtspReply a;
        RtspInterleavedPacket p;
        EXPECT_EQ(r.next(&a, &p), RtspStreamReader::Item::Error) << c.bytes.substr(0, 40);
        // rfind with position 0 matches at the start or not at all, so this compares a prefix.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        // It stays failed.
        EXPECT_EQ(r.next(&a, &p), RtspStreamReader::Item::Error);
    }
    // A head still on its way is not an error.
    RtspStreamReader r;
    // 11 is the text's length without its terminating zero; the head stops in the middle of the
    // status code.
    r.feed("RTSP/1.0 20", 11);
    RtspReply a;
    RtspInterleavedPacket p;
    EXPECT_EQ(r.next(&a, &p), RtspStreamReader::Item::None);
}

// The payload starts after 12 bytes, plus 4 per CSRC, plus 4 and the extension's words when there
// is one. Two CSRCs give 12 + 8 = 20, and an extension of one word 12 + 4 + 4 = 20. With padding,
// the last byte tells how many bytes to take off the end, itself included: 15 - 12 - 2 leaves 1.
TEST(RtpHeaderView, ReadsCsrcExtensionAndPaddingAndRefusesShortOnes)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        size_t offset, size;
    } cases[] = {
        // Plain: marker, PT 97, seq 0x0102, ts 0x0A0B0C0D.
        {{0x80, 0xE1, 1, 2, 10, 11, 12, 13, 0, 0, 0, 1, 'p', 'q'}, true, 12, 2},
        // Two CSRCs.
        {{0x82, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 'p'}, true, 20, 1},
        // Extension of one word.
        {{0x90, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 'p', 'q'}, true, 20, 2},
        // Padding of 2 bytes.
        {{0xA0, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'p', 0, 2}, true, 12, 1},
        {{0x80, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},                  // short
        {{0x40, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0, 0},               // version 1
        {{0x83, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, false, 0, 0},   // CSRCs missing
        {{0x90, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}, false, 0, 0},   // extension beyond
        {{0xA0, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'p', 9}, false, 0, 0},       // padding beyond
        {{0xA0, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'p', 0}, false, 0, 0},       // padding 0
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        qorv::test::RtpHeaderView h;
        EXPECT_EQ(qorv::test::parse_rtp_header(cases[i].bytes.data(), cases[i].bytes.size(), &h), cases[i].ok) << i;
        // For a refused packet the header view is not looked at, just the result.
        if (!cases[i].ok) continue;
        EXPECT_EQ(h.payload_offset, cases[i].offset) << i;
        EXPECT_EQ(h.payload_size, cases[i].size) << i;
    }
    qorv::test::RtpHeaderView h;
    // The first case is read again for the fields the table has no columns for. Its second byte
    // 0xE1 is the marker 0x80 plus 0x61, which is 97.
    ASSERT_TRUE(qorv::test::parse_rtp_header(cases[0].bytes.data(), cases[0].bytes.size(), &h));
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payload_type, 97);
    EXPECT_EQ(h.sequence, 0x0102);
    EXPECT_EQ(h.timestamp, 0x0A0B0C0Du);
    EXPECT_EQ(h.ssrc, 1u);
}

// H.264 keeps the NAL type in the low 5 bits of the first byte: 0x65 gives 5 and 0x7C gives 28, a
// fragment. H.265 keeps it in the 6 bits above the lowest: 0x26 gives 19 and 0x62 gives 49, a
// fragment. A fragment's real type is in the byte after the NAL header, whose top bit marks the
// start: 0x85 is the start of type 5, 0x05 a later part.
TEST(RtpKeyFramePayload, TellsKeyFramesOfH264AndH265)
{
    // In the STAP-A cases the first unit is a delimiter (0x09), so the reader has to step over it
    // by its two-byte length to find the SPS. The one cut short announces 9 bytes but holds 1, and
    // does not count although that byte is 0x67. The last case has no bytes at all.
    struct Case {
        std::vector<uint8_t> payload;
        bool h265, key;
    } cases[] = {
        {{0x65, 0x88}, false, true},                                  // IDR slice
        {{0x67, 0x42}, false, true},                                  // SPS
        {{0x41, 0x9A}, false, false},                                 // other slice
        {{0x7C, 0x85, 0x88}, false, true},                            // FU-A start of an IDR
        {{0x7C, 0x05, 0x88}, false, false},                           // FU-A middle of an IDR
        {{0x7C, 0x81, 0x88}, false, false},                           // FU-A start of a P slice
        {{0x78, 0, 2, 0x09, 0x10, 0, 2, 0x67, 0x42}, false, true},    // STAP-A with an SPS
        {{0x78, 0, 2, 0x09, 0x10, 0, 9, 0x67}, false, false},         // STAP-A cut short
        {{0x7C}, false, false},                                       // FU-A without its header
        {{0x26, 0x01, 0xAF}, true, true},                             // IDR_W_RADL
        {{0x40, 0x01, 0x0C}, true, true},                             // VPS
        {{0x02, 0x01, 0xD0}, true, false},                            // TRAIL_R
        {{0x62, 0x01, 0x93, 0xAF}, true, true},                       // FU start of IDR_W_RADL
        {{0x62, 0x01, 0x13, 0xAF}, true, false},                      // FU middle
        {{0x60, 0x01, 0, 2, 0x42, 0x01}, true, true},                 // aggregation with an SPS
        {{}, false, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(qorv::test::rtp_payload_starts_key_frame(cases[i].payload.data(), cases[i].payload.size(),
                                                           cases[i].h265),
                  cases[i].key)
            << i;
}

TEST(RtspSdpTracks, TakesMediaControlsAndEncodings)
{
    // The "a=control:*" line stands before the first "m=" line, so it belongs to the session and
    // must not end up in a track. Lines end in CRLF or a bare LF, and both are accepted.
    const std::string sdp =
        "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=x\nc=IN IP4 0.0.0.0\nt=0 0\na=control:*\n"
        "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 sprop-vps=QAE=\r\na=control:track0\r\n"
        "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:rtsp://h/x/track1\n"
        "m=application 0 RTP/AVP x\na=rtpmap:x junk\n";
    auto t = qorv::test::rtsp_sdp_tracks(sdp);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].media, "video");
    EXPECT_EQ(t[0].payload_type, 98);
    EXPECT_EQ(t[0].encoding, "H265");
    EXPECT_EQ(t[0].clock_rate, 90000);
    EXPECT_EQ(t[0].control, "track0");
    EXPECT_EQ(t[1].media, "audio");
    EXPECT_EQ(t[1].encoding, "PCMA");
    EXPECT_EQ(t[1].clock_rate, 8000);
    // A control is handed out as written, whether relative like "track0" or a full URL; joining it
    // with the stream's URL is left to the caller.
    EXPECT_EQ(t[1].control, "rtsp://h/x/track1");
    // A payload type that is no number gives -1, and its rtpmap line is not taken, but the track
    // still counts.
    EXPECT_EQ(t[2].payload_type, -1);
    EXPECT_EQ(t[2].encoding, "");
    EXPECT_TRUE(qorv::test::rtsp_sdp_tracks("v=0\ns=none\n").empty());
}

TEST(RtspPlayClient, RefusesBadUrlsAndUnreachableServers)
{
    // In turn: another scheme, no path, an empty path, a host name instead of a numeric address,
    // and a port above 65535.
    for (const std::string &url : {std::string("http://127.0.0.1/x"), std::string("rtsp://127.0.0.1"),
                                   std::string("rtsp://127.0.0.1/"), std::string("rtsp://camera.example/x"),
                                   std::string("rtsp://127.0.0.1:99999/x")}) {
        RtspPlayClient c;
        EXPECT_FALSE(c.open(url, 2000)) << url;
        EXPECT_EQ(c.error(), "bad url") << url;
        EXPECT_TRUE(c.closed());
    }
    RtspPlayClient c;
    // This URL is well formed, so the failure comes from connecting, and the error starts
    // differently from "bad url".
    EXPECT_FALSE(c.open("rtsp://127.0.0.1:" + std::to_string(qorv::test::free_tcp_port()) + "/vod/s", 2000));
    EXPECT_EQ(c.error().rfind("connect:", 0), 0u) << c.error();
    // Without a connection a request gives 0, which no RTSP answer has as its code.
    EXPECT_EQ(c.pause(100), 0);
}

// A server that answers each request from a script and, after PLAY, sends
// three video frames (two packets, one, one; the middle one without a
// marker), RTCP and audio between them; CLOSE makes it hang up.
class ScriptedServer {
public:
    // The socket listens before the constructor returns, so the port is known and a client may
    // connect before the thread reaches accept. The thread starts in the body because m_seen is
    // declared after m_thread and would not exist yet in the initializer list.
    ScriptedServer()
    {
        m_listen = qorv::test::tolm_test_listen(&m_port);
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the thread's waits, the join makes sure it has finished,
    // and then the listening socket it polls can be closed.
    ~ScriptedServer()
    {
        m_stop = true;
        join();
        if (m_listen >= 0) close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // The list has no lock; the join is what makes the server thread's writes visible here.
    std::vector<std::string> requests() const { return m_seen; }  // after join only
    // Does not set m_stop, so it waits until the connection has ended. The tests therefore let
    // their client go out of scope before they call it. The destructor may call it again, as a
    // joined thread is no longer joinable.
    void join()
    {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // Waits in slices of 50 ms so that a set m_stop is noticed soon. A peer that hung up also
    // counts as readable; the recv that follows then returns 0.
    bool wait_in(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // MSG_NOSIGNAL keeps a client that is already gone from ending the whole test process with
    // SIGPIPE.
    void put(int fd, const std::string &s) { (void)send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Serves a single connection and then ends, so each test needs a server of its own.
    void run()
    {
        if (!wait_in(m_listen)) return;
        int fd = accept(m_listen, nullptr, nullptr);
        std::string in;
        const std::string sdp = "v=0\ns=t\nm=video 0 RTP/AVP 97\na=rtpmap:97 H264/90000\na=control:track0\n"
                                "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track1\n";
        int setups = 0;
        while (fd >= 0 && wait_in(fd)) {
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            // TCP keeps no request boundaries: a read may bring part of a request or several, so
            // bytes gather here until a blank line ends a head.
            in.append(b, static_cast<size_t>(n));
            size_t end;
            while ((end = in.find("\r\n\r\n")) != std::string::npos) {
                // Keeps the line end of the last header, so the tests can search for a whole line
                // such as "CSeq: 1" with its CRLF; the erase below drops the blank line too.
                std::string req = in.substr(0, end + 2);
                in.erase(0, end + 4);
                m_seen.push_back(req);
                // Relies on the request having a "CSeq: " line in this spelling; its number is
                // sent back in the answer.
                std::string cseq = req.substr(req.find("CSeq: ") + 6);
                cseq = cseq.substr(0, cseq.find("\r\n"));
                std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
                if (req.rfind("CLOSE", 0) == 0) {
                    // Hangs up without an answer. Setting fd to -1 ends the outer loop and keeps
                    // the close at the end from closing the descriptor a second time.
                    close(fd);
                    fd = -1;
                    break;
                }
                if (req.rfind("DESCRIBE", 0) == 0) {
                    put(fd, head + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
                } else if (req.rfind("SETUP", 0) == 0) {
                    // The server picks channels of its own for the video.
                    int ch = setups++ == 0 ? 4 : 6;
                    // The first SETUP gets channels 4-5, later ones 6-7, whatever the client asked
                    // for, so it has to go by this answer. The session id is just the part before
                    // ";timeout=60".
                    put(fd, head + "Session: 0xabc;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=" +
                                std::to_string(ch) + "-" + std::to_string(ch + 1) + "\r\n\r\n");
                } else if (req.rfind("PLAY", 0) == 0 && req.find("Scale") == std::string::npos) {
                    // A PLAY with a Scale header takes the last branch instead and gets a bare
                    // 200, so changing the speed does not send the frames again.
                    put(fd, head + "Range: npt=0.000-\r\n\r\n");
                    // 1800 ticks below the top of the range: the second frame, 3600 ticks on, has
                    // the timestamp 1799, and the third 5399.
                    const uint32_t t0 = 0xFFFFFFFFu - 1800;  // wraps between the frames
                    // The first frame is an IDR in two fragments with one timestamp, 0x85 starting
                    // it and 0x45 ending it. The second has no marker, so only the third's new
                    // timestamp shows that it is over. Literals such as "\x7C\x85" "aaaa" are
                    // split because a hex escape would otherwise swallow the letters after it. The
                    // RTCP header needs its explicit length of 4 because it holds a zero byte.
                    std::string s = packet_bytes(4, rtp(t0, false, "\x7C\x85" "aaaa")) +
                                    packet_bytes(6, rtp(7, true, "audio")) +
                                    packet_bytes(4, rtp(t0, true, "\x7C\x45" "bb")) +
                                    packet_bytes(5, std::string("\x80\xC8\x00\x06", 4) + std::string(24, 0)) +
                                    packet_bytes(4, rtp(t0 + 3600, false, "\x41" "ccc")) +
                                    packet_bytes(4, rtp(t0 + 7200, true, "\x41" "d"));
                    put(fd, s);
                } else {
                    put(fd, head + "\r\n");
                }
            }
        }
        if (fd >= 0) close(fd);
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    // Atomic because the test's thread sets it while the server's thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::string> m_seen;
};

TEST(RtspPlayClient, PlaysAScriptedServerAndReportsFramesWithTheirTimes)
{
    ScriptedServer server;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/vod/cam?token=t";
    {
        // The inner block destroys the client before server.join(), which waits for the connection
        // to end.
        RtspPlayClient c;
        ASSERT_TRUE(c.open(url, 10000)) << c.error();
        ASSERT_TRUE(c.pump([&] { return c.video_frames() >= 3; }, 10000)) << c.error();
        ASSERT_EQ(c.video_frames(), 3u);
        EXPECT_TRUE(c.video()[0].key);
        EXPECT_FALSE(c.video()[1].key);
        // The payload bytes of both fragments as sent, with their fragment headers: 6 + 4 = 10.
        // The next frame is one packet of 1 + 3 = 4.
        EXPECT_EQ(c.video()[0].bytes, 10u);
        EXPECT_EQ(c.video()[1].bytes, 4u);
        // 40 ms apart at 90 kHz, across the 32-bit wrap.
        EXPECT_EQ(c.video_ms(0), 0);
        // Time runs from the first frame: 3600 ticks / 90 per millisecond = 40. Without handling
        // of the wrap, the step from 4294965495 to 1799 would look like a jump back.
        EXPECT_EQ(c.video_ms(1), 40);
        EXPECT_EQ(c.video_ms(2), 80);
        EXPECT_EQ(c.play("Scale: 2\r\n"), 200);
        EXPECT_EQ(c.pause(), 200);
        EXPECT_EQ(c.teardown(), 200);
    }
    server.join();
    std::vector<std::string> r = server.requests();
    // open() accounts for the first five requests, up to the first PLAY; the play, pause and
    // teardown calls above add three.
    ASSERT_EQ(r.size(), 8u);
    const char *methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "PLAY", "PAUSE", "TEARDOWN"};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].rfind(std::string(methods[i]) + " ", 0), 0u) << r[i];
        EXPECT_NE(r[i].find("CSeq: " + std::to_string(i + 1) + "\r\n"), std::string::npos) << r[i];
        // Every request after the first SETUP is on the session.
        EXPECT_EQ(r[i].find("Session: 0xabc\r\n") != std::string::npos, i >= 3) << r[i];
    }
    // The track's control goes after the whole URL, so it follows the query:
    // ".../vod/cam?token=t/track0".
    EXPECT_EQ(r[2].rfind("SETUP " + url + "/track0 RTSP/1.0", 0), 0u) << r[2];
    // The client asks for 0-1 and 2-3, yet the frames above arrived on the channels the server
    // chose.
    EXPECT_NE(r[2].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos) << r[2];
    EXPECT_NE(r[3].find("interleaved=2-3"), std::string::npos) << r[3];
    EXPECT_NE(r[5].find("Scale: 2\r\n"), std::string::npos) << r[5];
}

TEST(RtspTestConnection, SpeaksRequestByRequestAndKeepsThePackets)
{
    ScriptedServer server;
    const std::string u = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live/cam";
    {
        RtspTestConnection c(server.port());
        ASSERT_TRUE(c.ok());
        RtspReply d = c.request("DESCRIBE", u, "Accept: application/sdp\r\n", 10000);
        ASSERT_EQ(d.code, 200) << d.raw;
        EXPECT_EQ(d.body.rfind("v=0\n", 0), 0u) << d.body;
        // The raw text is the whole answer: head, blank line, body.
        EXPECT_EQ(d.raw.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << d.raw;
        EXPECT_EQ(d.raw.substr(d.raw.size() - d.body.size()), d.body);
        // No session exists until a SETUP has been answered.
        EXPECT_TRUE(c.session().empty());
        RtspReply s = c.request("SETUP", u + "/track0", "Transport: RTP/AVP/TCP;unicast\r\n", 10000);
        EXPECT_EQ(s.code, 200) << s.raw;
        EXPECT_EQ(c.session(), "0xabc");
        EXPECT_EQ(c.request("PLAY", u, "", 10000).code, 200);
        c.collect(10000, 6);
        ASSERT_EQ(c.packets.size(), 6u);
        // Packets are kept in the order sent, with audio (6) and RTCP (5) among the video (4), and
        // are not put together into frames.
        const uint8_t channels[] = {4, 6, 4, 5, 4, 4};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.packets[i].channel, channels[i]) << i;
        // The RTCP packet: 4 header bytes and 24 zero bytes.
        EXPECT_EQ(c.packets[3].data.size(), 28u);
        // Raw text goes out as it is; its answer is read like any other.
        ASSERT_TRUE(c.send_text("GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 9\r\n\r\n"));
        RtspReply g = c.read_answer(10000);
        EXPECT_EQ(g.code, 200) << g.raw;
        EXPECT_EQ(g.headers["cseq"], "9");
        // CLOSE is no RTSP method but the scripted server's cue to hang up without answering.
        ASSERT_TRUE(c.send_text("CLOSE * RTSP/1.0\r\nCSeq: 10\r\n\r\n"));
        EXPECT_TRUE(c.wait_closed(10000));
        // Nothing answers on a closed connection.
        EXPECT_EQ(c.request("OPTIONS", u, "", 1000).code, 0);
    }
    server.join();
    std::vector<std::string> r = server.requests();
    // DESCRIBE, SETUP, PLAY, GET_PARAMETER and CLOSE; the OPTIONS tried after the hang-up did not
    // reach the server.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].rfind("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n", 0), 0u) << r[0];
    EXPECT_EQ(r[1].find("Session:"), std::string::npos) << r[1];
    // The connection numbers requests itself, and adds the session line once the SETUP answer has
    // named one.
    EXPECT_EQ(r[2].rfind("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\nSession: 0xabc\r\n", 0), 0u) << r[2];
}

}  // namespace
