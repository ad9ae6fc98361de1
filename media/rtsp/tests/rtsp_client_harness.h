// A scripted RTSP server for the client session's tests and fuzz target:
// a sink that records what the session sends and raises, the requests
// read back out of the bytes sent (with the interleaved frames beside
// them), and helpers that answer them.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rtsp/rtsp_client_session.h"
#include "rtsp/rtsp_interleaved.h"

namespace rtsptest {

struct SentRequest {
    std::string method;
    std::string uri;
    uint32_t cseq = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string text;
    bool has(const std::string &name) const { return headers.count(name) > 0; }
    std::string get(const std::string &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct SentFrame {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
};

struct ReceivedFrame {
    int media = 0;
    int type = 0;
    int codec = 0;
    std::vector<uint8_t> data;
    uint64_t pts_ms = 0;
    bool lost = false;
    bool with_metadata = false;
    rtsp::MediaMetaData metadata;
};

// Reads the client's byte stream: requests (no bodies) and "$" frames.
class ClientStream : public rtsp::InterleavedReader {
public:
    std::vector<SentRequest> requests;
    std::vector<SentFrame> frames;
    std::string pending;

    void feed(const uint8_t *data, size_t size) { m_framer.feed(data, size, *this); }

    rtsp::TextState on_text(const uint8_t *data, size_t size) override
    {
        pending.append((const char *)data, size);
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            requests.push_back(parse(pending.substr(0, end + 4)));
            pending.erase(0, end + 4);
        }
        return pending.empty() ? rtsp::TextState::Between : rtsp::TextState::InMessage;
    }
    void on_frame(uint8_t channel, const uint8_t *data, size_t size) override
    {
        frames.push_back(SentFrame{channel, std::vector<uint8_t>(data, data + size)});
    }

    static SentRequest parse(const std::string &text)
    {
        SentRequest r;
        r.text = text;
        size_t line_end = text.find("\r\n");
        std::string first = text.substr(0, line_end);
        size_t sp1 = first.find(' ');
        size_t sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        if (sp1 != std::string::npos && sp2 > sp1) r.uri = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        while (pos < text.size()) {
            size_t e = text.find("\r\n", pos);
            if (e == std::string::npos || e == pos) break;
            std::string line = text.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char &c : name) c = (char)tolower((unsigned char)c);
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                r.headers[name] = line.substr(v);
            }
            pos = e + 2;
        }
        r.cseq = (uint32_t)strtoul(r.get("cseq").c_str(), nullptr, 10);
        return r;
    }

private:
    rtsp::RtspInterleavedFramer m_framer;
};

class RecordingSink : public rtsp::RtspClientSession::Sink {
public:
    ClientStream out;
    std::vector<int> events;
    std::vector<rtsp::CommandResult> results;
    std::vector<ReceivedFrame> frames;
    std::vector<std::vector<uint8_t>> rtp;
    std::map<int, rtsp::UdpPorts> udp_local;
    std::map<int, rtsp::UdpPorts> udp_server;
    std::vector<std::pair<int, std::vector<uint8_t>>> udp_sent;  // media*2+rtcp
    int closes = 0;
    bool refuse_tcp = false;
    bool keep_frames = true;
    size_t frame_count = 0;
    size_t sent_bytes = 0;

    bool send_tcp(const uint8_t *data, size_t size) override
    {
        if (refuse_tcp) return false;
        sent_bytes += size;
        out.feed(data, size);
        return true;
    }
    bool open_udp(int media, rtsp::UdpPorts *local) override
    {
        local->rtp = (uint16_t)(40000 + 2 * media);
        local->rtcp = (uint16_t)(40001 + 2 * media);
        udp_local[media] = *local;
        return true;
    }
    void connect_udp(int media, const rtsp::UdpPorts &server) override { udp_server[media] = server; }
    bool send_udp(int media, bool rtcp, const uint8_t *data, size_t size) override
    {
        udp_sent.emplace_back(media * 2 + (rtcp ? 1 : 0), std::vector<uint8_t>(data, data + size));
        return true;
    }
    void on_event(int code) override { events.push_back(code); }
    void on_command_result(const rtsp::CommandResult &r) override { results.push_back(r); }
    void on_frame(const rtsp::ClientFrame &f) override
    {
        ++frame_count;
        if (!keep_frames) return;
        ReceivedFrame r;
        r.media = f.media;
        r.type = f.type;
        r.codec = f.codec;
        r.data.assign(f.data, f.data + f.size);
        r.pts_ms = f.pts_ms;
        r.lost = f.lost;
        if (f.metadata) {
            r.with_metadata = true;
            r.metadata = *f.metadata;
        }
        frames.push_back(std::move(r));
    }
    void on_rtp(int media, const uint8_t *packet, size_t size) override
    {
        (void)media;
        if (keep_frames) rtp.emplace_back(packet, packet + size);
    }
    void close_connection() override { ++closes; }

    const SentRequest &last() const { return out.requests.back(); }
};

inline const char *reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 454: return "Session Not Found";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    default: return "Status";
    }
}

inline std::string reply_text(uint32_t cseq, int status, const std::string &headers = std::string(),
                              const std::string &body = std::string())
{
    std::string t = "RTSP/1.0 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    t += "CSeq: " + std::to_string(cseq) + "\r\n";
    t += headers;
    if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    t += "\r\n";
    t += body;
    return t;
}

inline void feed(rtsp::RtspClientSession &s, const std::string &bytes)
{
    s.on_tcp_bytes((const uint8_t *)bytes.data(), bytes.size());
}

inline std::string interleaved(uint8_t channel, const std::vector<uint8_t> &data)
{
    std::string t;
    t += '$';
    t += (char)channel;
    t += (char)(data.size() >> 8);
    t += (char)(data.size() & 0xff);
    t.append((const char *)data.data(), data.size());
    return t;
}

// An SDP of an H.264 video and a G.711 A-law audio, with a session-level
// control and relative media controls.
inline std::string camera_sdp()
{
    return "v=0\r\n"
           "o=- 1 1 IN IP4 192.0.2.10\r\n"
           "s=cam\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "a=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 packetization-mode=1\r\n"
           "a=control:trackID=0\r\n"
           "m=audio 0 RTP/AVP 8\r\n"
           "a=rtpmap:8 PCMA/8000\r\n"
           "a=control:trackID=1\r\n";
}

struct PlayScript {
    std::string sdp = camera_sdp();
    std::string public_methods = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER";
    std::string content_base = "rtsp://192.0.2.10/live/cam/";
    std::string session = "4242;timeout=60";
    std::string rtp_info;  // the PLAY reply's RTP-Info, none when empty
};

// Answers every request of the exchange with 200 until the session plays;
// false when it stops elsewhere.
inline bool play_to(rtsp::RtspClientSession &s, RecordingSink &sink, const PlayScript &script = PlayScript())
{
    size_t answered = 0;
    for (int guard = 0; guard < 32 && s.state() != rtsp::SessionState::Playing && !s.finished(); ++guard) {
        if (sink.out.requests.size() <= answered) return false;
        const SentRequest &r = sink.out.requests[answered++];
        std::string h;
        std::string body;
        if (r.method == "OPTIONS") {
            h = "Public: " + script.public_methods + "\r\n";
        } else if (r.method == "DESCRIBE") {
            h = "Content-Type: application/sdp\r\nContent-Base: " + script.content_base + "\r\n";
            body = script.sdp;
        } else if (r.method == "SETUP") {
            h = "Session: " + script.session + "\r\nTransport: " + r.get("transport");
            if (r.get("transport").find("client_port") != std::string::npos) h += ";server_port=6970-6971";
            h += ";ssrc=1234ABCD\r\n";
        } else if (r.method == "PLAY") {
            h = "Session: " + script.session + "\r\nRange: npt=0.000-\r\n";
            if (!script.rtp_info.empty()) h += "RTP-Info: " + script.rtp_info + "\r\n";
        }
        feed(s, reply_text(r.cseq, 200, h, body));
    }
    return s.state() == rtsp::SessionState::Playing;
}

}  // namespace rtsptest
