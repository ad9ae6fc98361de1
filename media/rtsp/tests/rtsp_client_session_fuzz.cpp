// Hostile server bytes for the RTSP client session: replies, the server's
// requests and interleaved RTP/RTCP frames, cut into pieces at places the
// input chooses, with the clock moving in between.
//
// Input: byte 0 chooses the start (bit 0: the bytes answer the exchange
// from OPTIONS on, or the session is played first by the script and the
// bytes come while it plays; bit 1: RTP over UDP; bits 2-3: the talk mode;
// bit 4: the ONVIF metadata media are set up too),
// byte 1 the piece sizes; the rest is what the server sends.  A piece that
// begins with 0xfe makes the clock jump by the next byte's value times
// 100 ms and goes on with the other bytes.
//
// Checked: no crash, the bytes the session holds stay within its limits,
// at most max_pending_requests requests wait, no event, command result or
// frame after a final event, frames within the picture cap.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "net/http_parser.h"
#include "rtsp/rtsp_client_session.h"
#include "rtsp/rtsp_interleaved.h"
#include "rtsp/tests/rtsp_client_harness.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

class FuzzSink : public rtsptest::RecordingSink {
public:
    bool final_seen = false;
    void on_event(int code) override
    {
        check(!final_seen);
        final_seen = rtsp::client_event_is_final(code);
        if (events.size() < 64) events.push_back(code);
    }
    void on_command_result(const rtsp::CommandResult &r) override
    {
        check(!final_seen);
        check(r.code >= rtsp::kCmdScale && r.code <= rtsp::kCmdPlay);
    }
    void on_frame(const rtsp::ClientFrame &f) override
    {
        check(!final_seen);
        check(f.size > 0 && f.size <= 128 * 1024 + 8192);
        check(f.type == rtsp::kFrameAudio || f.type == rtsp::kFrameVideoKey || f.type == rtsp::kFrameVideo ||
              f.type == rtsp::kFrameMetadata);
    }
    bool send_tcp(const uint8_t *data, size_t size) override
    {
        sent_bytes += size;
        // Keep reading the requests only while there are few, so that the
        // script can answer them; the rest is counted.
        if (out.requests.size() < 64) out.feed(data, size);
        return true;
    }
};

rtsp::ClientOptions fuzz_options(uint8_t mode)
{
    rtsp::ClientOptions o;
    o.url = "rtsp://user:pass@192.0.2.10/live/cam?token=t";
    o.transport = (mode & 2) ? rtsp::Transport::Udp : rtsp::Transport::Tcp;
    o.talk_mode = (mode >> 2) & 3;
    o.metadata = (mode & 16) != 0;
    o.max_reply_body = 16 * 1024;
    o.max_pending_requests = 8;
    o.max_frame_bytes = 128 * 1024;
    o.max_queued_rtp_bytes = 128 * 1024;
    o.request_timeout_ms = 3000;
    o.data_timeout_ms = 6000;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    uint8_t mode = data[0];
    uint8_t pieces = data[1];
    data += 2;
    size -= 2;
    rtsp::ClientOptions o = fuzz_options(mode);
    FuzzSink sink;
    sink.keep_frames = false;
    rtsp::RtspClientSession s(o, sink, 1);
    uint64_t now = 1000;
    s.start(now);
    if (mode & 1) rtsptest::play_to(s, sink);

    const size_t bound = (size_t)HTTP_PARSER_MAX_HEADER_SIZE + o.max_reply_body + HTTP_PARSER_MAX_PIPELINED +
                         rtsp::RtspInterleavedFramer::kMaxFrame +
                         (size_t)o.max_media * (o.max_queued_rtp_bytes + o.max_frame_bytes + 8192 + 65536);
    size_t pos = 0;
    unsigned k = pieces;
    while (pos < size) {
        k = k * 1103515245u + 12345u;
        size_t piece = 1 + (k >> 16) % (pieces < 16 ? 4096u : (unsigned)pieces * 8u);
        if (piece > size - pos) piece = size - pos;
        // An exactly sized copy, so that a read past the piece is caught.
        std::vector<uint8_t> copy(data + pos, data + pos + piece);
        const uint8_t *p = copy.data();
        size_t n = copy.size();
        if (n >= 2 && p[0] == 0xfe) {
            now += (uint64_t)p[1] * 100;
            s.on_tick(now);
            p += 2;
            n -= 2;
        }
        if (n > 0) {
            if (o.transport == rtsp::Transport::Udp && (k & 0x300) == 0x300) {
                s.on_udp_datagram((int)((k >> 12) % 3), (k >> 14) & 1, p, n);
            } else {
                s.on_tcp_bytes(p, n);
            }
        }
        pos += piece;
        check(s.held_bytes() <= bound);
        check(s.pending_requests() <= o.max_pending_requests);
        if ((k & 7) == 0) {
            switch ((k >> 3) % 6) {
            case 0: s.pause(); break;
            case 1: s.seek_npt((int64_t)(k % 100000)); break;
            case 2: s.scale(2); break;
            case 3: s.play(); break;
            case 4: s.seek_clock("20240101T000000Z-"); break;
            default: {
                uint8_t talk[12] = {0x80, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
                s.send_media_packet((int)(k % 3), false, talk, sizeof(talk));
            }
            }
        }
    }
    now += 60000;
    s.on_tick(now);
    check(s.held_bytes() <= bound);
    s.teardown();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    using rtsptest::interleaved;
    using rtsptest::reply_text;
    auto add = [out](uint8_t mode, uint8_t pieces, const std::string &bytes) {
        std::vector<uint8_t> v{mode, pieces};
        v.insert(v.end(), bytes.begin(), bytes.end());
        out->push_back(std::move(v));
    };
    std::string sdp = rtsptest::camera_sdp();
    std::string exchange =
        reply_text(1, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n") +
        reply_text(2, 200, "Public: DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n") +
        reply_text(3, 200, "Content-Type: application/sdp\r\nContent-Base: rtsp://192.0.2.10/live/cam/\r\n", sdp) +
        reply_text(4, 200, "Session: 77;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=01020304\r\n") +
        reply_text(5, 200, "Session: 77\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n") +
        reply_text(6, 200, "Session: 77\r\nRTP-Info: url=trackID=0;seq=1;rtptime=0,url=trackID=1;seq=1\r\n");
    // RTP of a picture in FU-A fragments, G.711, RTCP and a server request.
    std::string media;
    for (uint8_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> fu{0x80, (uint8_t)(96 | (i == 5 ? 0x80 : 0)), 0, i, 0, 0, 0x0e, 0x10, 1, 2, 3, 4,
                                0x7c, (uint8_t)(i == 0 ? 0x85 : (i == 5 ? 0x45 : 0x05)), 0x88, 0x84, 0x21};
        media += interleaved(0, fu);
        std::vector<uint8_t> pcma{0x80, 8, 0, i, 0, 0, 0, (uint8_t)(i * 160), 5, 6, 7, 8, 0xd5, 0xd5, 0xd5};
        media += interleaved(2, pcma);
    }
    media += interleaved(1, std::vector<uint8_t>{0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0});
    media += "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    media += "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 10\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    media += interleaved(3, std::vector<uint8_t>{0x81, 203, 0, 1, 5, 6, 7, 8});
    add(0, 7, exchange + media);
    add(0, 200, exchange + media);
    add(1, 3, media);
    add(1, 250, media + reply_text(6, 200));
    add(3, 9, media);  // UDP
    add(4, 11, exchange);
    // A program stream over RTP and ONVIF metadata (bit 4 sets the metadata
    // media up), then a server that announces another video format.
    const std::string sdp2 = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=cam\r\nt=0 0\r\na=control:*\r\n"
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP2P/90000\r\na=control:trackID=0\r\n"
                             "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                             "a=control:trackID=1\r\n";
    std::string exchange2 =
        reply_text(1, 200, "Public: DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n") +
        reply_text(2, 200, "Content-Type: application/sdp\r\nContent-Base: rtsp://192.0.2.10/live/cam/\r\n", sdp2) +
        reply_text(3, 200, "Session: 78\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
        reply_text(4, 200, "Session: 78\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n") +
        reply_text(5, 200, "Session: 78\r\n");
    std::string media2;
    for (uint8_t i = 0; i < 8; ++i) {
        std::vector<uint8_t> ps{0x80, (uint8_t)(96 | (i % 2 ? 0x80 : 0)), 0, i, 0, 0, 0x0e, (uint8_t)(i * 16), 1, 2, 3, 4,
                                0, 0, 1, 0xba, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xf8, 0, 0, 1, 0xe0, 0, 8, 0x80, 0x80,
                                5, 0x21, 0, 1, 0, 1, 0, 0, 0, 1, 0x65, 0x88};
        media2 += interleaved(0, ps);
        std::vector<uint8_t> xml{0x80, (uint8_t)(107 | (i % 3 == 2 ? 0x80 : 0)), 0, i, 0, 0, 0, (uint8_t)(i / 3), 9, 9,
                                 9, 9, '<', 't', 't', ':', 'M', '/', '>'};
        media2 += interleaved(2, xml);
    }
    const std::string sdp3 = "v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=cam\r\nt=0 0\r\n"
                             "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=control:trackID=0\r\n";
    media2 += "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 11\r\nContent-Type: application/sdp\r\nContent-Length: " +
              std::to_string(sdp3.size()) + "\r\n\r\n" + sdp3;
    media2 += interleaved(0, std::vector<uint8_t>{0x80, 0xe2, 0, 9, 0, 0, 0x1c, 0x20, 1, 2, 3, 4, 0x26, 0x01, 0xaf});
    add(16, 9, exchange2 + media2);
    add(0, 23, exchange2 + media2);
    add(16, 250, exchange2 + media2 + media2);
    // A frame of the largest size, truncated replies, endless headers.
    std::string big = interleaved(0, std::vector<uint8_t>(65535, 0x41));
    add(1, 255, big + media);
    add(0, 17, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 40\r\n\r\nshort");
    add(0, 255, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + std::string(66000, 'x'));
    add(1, 255, "\xfe\x50" + std::string("RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n"));
    return out->size();
}
