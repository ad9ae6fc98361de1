#include "tests/support/rtsp_play_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/tolm_test_client.h"

namespace qorv::test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string lower(std::string s)
{
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The lines of a text, without their CR LF or LF.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

bool all_digits(const std::string &s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Sends all of `text`; false with errno set when the socket refused.
bool send_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

enum class ReadResult { Data, Nothing, Closed, Failed };

// Waits up to `wait_ms` for bytes and hands what one recv gives to `reader`.
ReadResult read_into(int fd, int wait_ms, RtspStreamReader *reader)
{
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0) return errno == EINTR ? ReadResult::Nothing : ReadResult::Failed;
    if (r == 0) return ReadResult::Nothing;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return ReadResult::Nothing;
    if (n == 0) return ReadResult::Closed;
    if (n < 0) return ReadResult::Failed;
    reader->feed(buf, static_cast<size_t>(n));
    return ReadResult::Data;
}

std::string request_text(const std::string &method, const std::string &uri, int cseq, const std::string &session,
                         const std::string &headers)
{
    std::string req = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!session.empty()) req += "Session: " + session + "\r\n";
    return req + headers + "\r\n";
}

}  // namespace

// ---- the byte stream ------------------------------------------------------

RtspStreamReader::Item RtspStreamReader::next(RtspReply *reply, RtspInterleavedPacket *packet)
{
    if (!m_error.empty()) return Item::Error;
    if (m_buf.empty()) return Item::None;
    if (m_buf[0] == '$') {
        if (m_buf.size() < 4) return Item::None;
        size_t len = (static_cast<size_t>(static_cast<uint8_t>(m_buf[2])) << 8) | static_cast<uint8_t>(m_buf[3]);
        if (m_buf.size() < 4 + len) return Item::None;
        packet->channel = static_cast<uint8_t>(m_buf[1]);
        packet->data.assign(m_buf.begin() + 4, m_buf.begin() + 4 + static_cast<long>(len));
        m_buf.erase(0, 4 + len);
        return Item::Packet;
    }
    // Before the head is whole, the bytes must at least be on their way to
    // a status line.
    const std::string kProto = "RTSP/1.0 ";
    size_t cmp = m_buf.size() < kProto.size() ? m_buf.size() : kProto.size();
    if (m_buf.compare(0, cmp, kProto, 0, cmp) != 0) {
        m_error = "not an answer nor an interleaved packet";
        return Item::Error;
    }
    size_t end = m_buf.find("\r\n\r\n");
    if (end == std::string::npos) {
        // No answer of a server needs this much head.
        if (m_buf.size() > 65536) {
            m_error = "answer head too long";
            return Item::Error;
        }
        return Item::None;
    }
    std::vector<std::string> lines = lines_of(m_buf.substr(0, end));
    RtspReply r;
    std::string code = lines[0].substr(kProto.size(), 3);
    if (!all_digits(code) || code.size() != 3 || (lines[0].size() > kProto.size() + 3 && lines[0][kProto.size() + 3] != ' ')) {
        m_error = "bad status line: " + lines[0];
        return Item::Error;
    }
    r.code = atoi(code.c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t c = lines[i].find(':');
        if (c == std::string::npos || c == 0) {
            m_error = "bad header line: " + lines[i];
            return Item::Error;
        }
        r.headers[lower(trim(lines[i].substr(0, c)))] = trim(lines[i].substr(c + 1));
    }
    size_t body = 0;
    auto it = r.headers.find("content-length");
    if (it != r.headers.end()) {
        if (!all_digits(it->second) || it->second.size() > 7) {
            m_error = "bad Content-Length: " + it->second;
            return Item::Error;
        }
        body = static_cast<size_t>(atol(it->second.c_str()));
    }
    if (m_buf.size() < end + 4 + body) return Item::None;
    r.body = m_buf.substr(end + 4, body);
    r.raw = m_buf.substr(0, end + 4 + body);
    m_buf.erase(0, end + 4 + body);
    *reply = std::move(r);
    return Item::Reply;
}

// ---- RTP and SDP ----------------------------------------------------------

bool parse_rtp_header(const uint8_t *d, size_t len, RtpHeaderView *out)
{
    if (len < 12 || (d[0] >> 6) != 2) return false;
    size_t off = 12 + 4u * (d[0] & 0x0F);
    if (off > len) return false;
    if (d[0] & 0x10) {
        if (off + 4 > len) return false;
        size_t words = (static_cast<size_t>(d[off + 2]) << 8) | d[off + 3];
        off += 4 + 4 * words;
        if (off > len) return false;
    }
    size_t end = len;
    if (d[0] & 0x20) {
        size_t pad = d[len - 1];
        if (pad == 0 || pad > end - off) return false;
        end -= pad;
    }
    out->marker = (d[1] & 0x80) != 0;
    out->payload_type = d[1] & 0x7F;
    out->sequence = static_cast<uint16_t>((d[2] << 8) | d[3]);
    out->timestamp = (uint32_t)d[4] << 24 | (uint32_t)d[5] << 16 | (uint32_t)d[6] << 8 | d[7];
    out->ssrc = (uint32_t)d[8] << 24 | (uint32_t)d[9] << 16 | (uint32_t)d[10] << 8 | d[11];
    out->payload_offset = off;
    out->payload_size = end - off;
    return true;
}

bool rtp_payload_starts_key_frame(const uint8_t *p, size_t len, bool h265)
{
    if (len < 1) return false;
    if (!h265) {
        auto key = [](int t) { return t == 5 || t == 7 || t == 8; };
        int type = p[0] & 0x1F;
        if (type == 28 || type == 29) return len >= 2 && (p[1] & 0x80) && key(p[1] & 0x1F);  // FU-A/B start
        if (type == 24) {  // STAP-A: 16-bit sizes, then each unit
            for (size_t off = 1; off + 2 < len;) {
                size_t n = (static_cast<size_t>(p[off]) << 8) | p[off + 1];
                if (n == 0 || off + 2 + n > len) return false;
                if (key(p[off + 2] & 0x1F)) return true;
                off += 2 + n;
            }
            return false;
        }
        return key(type);
    }
    if (len < 2) return false;
    auto key = [](int t) { return (t >= 16 && t <= 21) || (t >= 32 && t <= 34); };
    int type = (p[0] >> 1) & 0x3F;
    if (type == 49) return len >= 3 && (p[2] & 0x80) && key(p[2] & 0x3F);  // FU start
    if (type == 48) {  // aggregation packet
        for (size_t off = 2; off + 2 < len;) {
            size_t n = (static_cast<size_t>(p[off]) << 8) | p[off + 1];
            if (n == 0 || off + 2 + n > len) return false;
            if (key((p[off + 2] >> 1) & 0x3F)) return true;
            off += 2 + n;
        }
        return false;
    }
    return key(type);
}

std::vector<RtspSdpTrack> rtsp_sdp_tracks(const std::string &sdp)
{
    std::vector<RtspSdpTrack> out;
    for (const std::string &line : lines_of(sdp)) {
        if (line.rfind("m=", 0) == 0) {
            RtspSdpTrack t;
            std::vector<std::string> words;
            size_t pos = 2;
            while (pos < line.size()) {
                size_t sp = line.find(' ', pos);
                words.push_back(line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
                if (sp == std::string::npos) break;
                pos = sp + 1;
            }
            if (!words.empty()) t.media = words[0];
            if (words.size() > 3 && all_digits(words[3]) && words[3].size() <= 3) t.payload_type = atoi(words[3].c_str());
            out.push_back(t);
            continue;
        }
        if (out.empty()) continue;
        RtspSdpTrack &t = out.back();
        if (line.rfind("a=control:", 0) == 0) {
            t.control = trim(line.substr(10));
        } else if (line.rfind("a=rtpmap:", 0) == 0) {
            std::string v = line.substr(9);
            size_t sp = v.find(' ');
            if (sp == std::string::npos || !all_digits(v.substr(0, sp)) || sp > 3) continue;
            if (atoi(v.substr(0, sp).c_str()) != t.payload_type) continue;
            std::string enc = v.substr(sp + 1);
            t.encoding = enc.substr(0, enc.find('/'));
            if (enc.find('/') != std::string::npos) t.clock_rate = atoi(enc.c_str() + enc.find('/') + 1);
        }
    }
    return out;
}

// ---- the player -----------------------------------------------------------

RtspPlayClient::~RtspPlayClient()
{
    if (m_fd >= 0) close(m_fd);
}

void RtspPlayClient::fail(const std::string &why)
{
    if (m_error.empty()) m_error = why;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_closed = true;
}

bool RtspPlayClient::send_request(const std::string &method, const std::string &uri, const std::string &headers,
                                  int cseq)
{
    if (m_fd < 0) return false;
    if (!send_all(m_fd, request_text(method, uri, cseq, m_session, headers))) {
        fail(std::string("send: ") + strerror(errno));
        return false;
    }
    return true;
}

bool RtspPlayClient::read_some(int wait_ms)
{
    if (m_fd < 0) return false;
    switch (read_into(m_fd, wait_ms, &m_reader)) {
    case ReadResult::Nothing: return true;
    case ReadResult::Closed: fail("closed by the server"); return false;
    case ReadResult::Failed: fail(std::string("read: ") + strerror(errno)); return false;
    case ReadResult::Data: break;
    }
    take_items();
    return m_fd >= 0;
}

void RtspPlayClient::take_items()
{
    for (;;) {
        RtspReply reply;
        RtspInterleavedPacket packet;
        RtspStreamReader::Item it = m_reader.next(&reply, &packet);
        if (it == RtspStreamReader::Item::None) return;
        if (it == RtspStreamReader::Item::Error) {
            fail("stream: " + m_reader.error());
            return;
        }
        if (it == RtspStreamReader::Item::Reply) m_replies.push_back(std::move(reply));
        else on_packet(packet);
    }
}

void RtspPlayClient::on_packet(const RtspInterleavedPacket &p)
{
    if (p.channel == m_video_channel + 1) {
        // The video track's RTCP: a compound packet, a BYE (203) in it
        // ends the stream.
        for (size_t at = 0; at + 4 <= p.data.size();) {
            if (p.data[at + 1] == 203) m_bye = true;
            at += 4 * (1 + (((size_t)p.data[at + 2] << 8) | p.data[at + 3]));
        }
        return;
    }
    if (p.channel != m_video_channel) return;  // audio
    RtpHeaderView h;
    if (!parse_rtp_header(p.data.data(), p.data.size(), &h)) return;
    // A frame ends with its marker, or when the next one's timestamp comes.
    if (m_in_frame && h.timestamp != m_current.rtp_timestamp) {
        m_frames.push_back(m_current);
        m_in_frame = false;
    }
    if (!m_in_frame) {
        m_current = RtspVideoFrame();
        m_current.rtp_timestamp = h.timestamp;
        m_current.first_seq = h.sequence;
        m_current.arrived = Clock::now();
        m_in_frame = true;
    }
    m_current.bytes += h.payload_size;
    if (rtp_payload_starts_key_frame(p.data.data() + h.payload_offset, h.payload_size, m_h265)) m_current.key = true;
    if (h.marker) {
        m_frames.push_back(m_current);
        m_in_frame = false;
    }
    while (m_unwrapped.size() < m_frames.size()) {
        uint32_t ts = m_frames[m_unwrapped.size()].rtp_timestamp;
        if (m_unwrapped.empty()) {
            m_unwrapped.push_back(ts);
        } else {
            int64_t prev = m_unwrapped.back();
            m_unwrapped.push_back(prev + static_cast<int32_t>(ts - static_cast<uint32_t>(prev)));
        }
    }
}

int64_t RtspPlayClient::video_ms(size_t i) const
{
    if (i >= m_unwrapped.size() || m_video_clock <= 0) return 0;
    return (m_unwrapped[i] - m_unwrapped[0]) * 1000 / m_video_clock;
}

bool RtspPlayClient::wait_reply(int cseq, int timeout_ms, RtspReply *out)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = 0; i < m_replies.size(); ++i) {
            auto it = m_replies[i].headers.find("cseq");
            if (it != m_replies[i].headers.end() && atoi(it->second.c_str()) == cseq) {
                *out = m_replies[i];
                m_replies.erase(m_replies.begin() + static_cast<long>(i));
                m_last = *out;
                return true;
            }
        }
        if (m_fd < 0 || Clock::now() >= end) return false;
        if (!read_some(ms_left(end) < 50 ? ms_left(end) : 50)) return false;
    }
}

RtspReply RtspPlayClient::request(const std::string &method, const std::string &headers, int timeout_ms)
{
    RtspReply r;
    int cseq = ++m_cseq;
    if (!send_request(method, m_url, headers, cseq)) return r;
    if (!wait_reply(cseq, timeout_ms, &r)) {
        if (m_error.empty()) m_error = "no answer to " + method;
        return RtspReply();
    }
    return r;
}

bool RtspPlayClient::open(const std::string &url, int timeout_ms, const std::string &range,
                          const std::string &play_headers)
{
    // rtsp://A.B.C.D[:PORT]/...: the whole URL is every request's URI.
    const std::string kScheme = "rtsp://";
    size_t host_end = url.rfind(kScheme, 0) == 0 ? url.find('/', kScheme.size()) : std::string::npos;
    if (host_end == std::string::npos || host_end + 1 >= url.size()) {
        fail("bad url");
        return false;
    }
    std::string hostport = url.substr(kScheme.size(), host_end - kScheme.size());
    std::string host = hostport.substr(0, hostport.find(':'));
    int port = 554;
    if (hostport.find(':') != std::string::npos) {
        std::string p = hostport.substr(hostport.find(':') + 1);
        if (!all_digits(p) || p.size() > 5 || atoi(p.c_str()) > 65535) {
            fail("bad url");
            return false;
        }
        port = atoi(p.c_str());
    }
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_in probe{};
    if (inet_pton(AF_INET, host.c_str(), &probe.sin_addr) != 1) {
        fail("bad url");
        return false;
    }
    m_url = url;
    m_fd = tolm_test_connect(host, static_cast<uint16_t>(port), ms_left(end));
    if (m_fd < 0) {
        fail(std::string("connect: ") + strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto step = [&](const std::string &method, const std::string &uri, const std::string &headers,
                    RtspReply *out) {
        int cseq = ++m_cseq;
        if (!send_request(method, uri, headers, cseq)) return false;
        if (!wait_reply(cseq, ms_left(end), out)) {
            fail("no answer to " + method);
            return false;
        }
        if (out->code != 200) {
            fail(method + " answered " + std::to_string(out->code));
            return false;
        }
        return true;
    };
    RtspReply r;
    if (!step("OPTIONS", url, "", &r)) return false;
    if (!step("DESCRIBE", url, "Accept: application/sdp\r\n", &r)) return false;
    m_sdp = r.body;
    std::vector<RtspSdpTrack> tracks = rtsp_sdp_tracks(m_sdp);
    if (tracks.empty()) {
        fail("SDP without media: " + m_sdp);
        return false;
    }
    int channel = 0;
    for (const RtspSdpTrack &t : tracks) {
        std::string uri = t.control.empty() || t.control == "*" ? url
                          : t.control.find("://") != std::string::npos ? t.control
                                                                       : url + "/" + t.control;
        std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                                std::to_string(channel + 1) + "\r\n";
        if (!step("SETUP", uri, transport, &r)) return false;
        auto s = r.headers.find("session");
        if (s != r.headers.end()) m_session = s->second.substr(0, s->second.find(';'));
        // The channels the server took (it may choose others).
        int got = channel;
        auto tr = r.headers.find("transport");
        if (tr != r.headers.end()) {
            size_t at = tr->second.find("interleaved=");
            if (at != std::string::npos) got = atoi(tr->second.c_str() + at + 12);
        }
        if (t.media == "video" && m_video_channel < 0) {
            m_video_channel = got;
            m_video_control = t.control;
            m_h265 = lower(t.encoding) == "h265";
            if (t.clock_rate > 0) m_video_clock = t.clock_rate;
        }
        channel += 2;
    }
    if (m_video_channel < 0) {
        fail("SDP without video: " + m_sdp);
        return false;
    }
    if (m_session.empty()) {
        fail("SETUP gave no session");
        return false;
    }
    if (!step("PLAY", url, "Range: " + range + "\r\n" + play_headers, &r)) return false;
    m_play_reply = r;
    return true;
}

int RtspPlayClient::play(const std::string &headers, int timeout_ms)
{
    return request("PLAY", headers, timeout_ms).code;
}

int RtspPlayClient::pause(int timeout_ms) { return request("PAUSE", "", timeout_ms).code; }

int RtspPlayClient::teardown(int timeout_ms) { return request("TEARDOWN", "", timeout_ms).code; }

bool RtspPlayClient::pump(const std::function<bool()> &done, int timeout_ms)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (m_fd < 0 || Clock::now() >= end) break;
        if (!read_some(ms_left(end) < 50 ? ms_left(end) : 50)) break;
    }
    return done();
}

void RtspPlayClient::drain(int ms)
{
    pump([] { return false; }, ms);
}

// ---- the plain connection -------------------------------------------------

RtspTestConnection::RtspTestConnection(uint16_t port, int connect_ms)
{
    m_fd = tolm_test_connect("127.0.0.1", port, connect_ms);
}

RtspTestConnection::~RtspTestConnection()
{
    if (m_fd >= 0) close(m_fd);
}

bool RtspTestConnection::send_text(const std::string &text) { return m_fd >= 0 && send_all(m_fd, text); }

RtspReply RtspTestConnection::request(const std::string &method, const std::string &uri, const std::string &headers,
                                      int timeout_ms)
{
    if (!send_text(request_text(method, uri, ++m_cseq, m_session, headers))) return RtspReply();
    RtspReply r = read_answer(timeout_ms);
    auto it = r.headers.find("session");
    if (it != r.headers.end()) m_session = it->second.substr(0, it->second.find(';'));
    return r;
}

RtspReply RtspTestConnection::read_answer(int timeout_ms)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    RtspReply r;
    for (;;) {
        if (take_answer(&r)) return r;
        if (!fill(end)) return RtspReply();
    }
}

void RtspTestConnection::collect(int ms, size_t count)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (packets.size() < count) {
        RtspReply r;
        while (take_answer(&r)) answers_between.push_back(std::move(r));
        if (packets.size() >= count || !fill(end)) break;
    }
}

bool RtspTestConnection::wait_closed(int ms)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_eof) {
        RtspReply r;
        while (take_answer(&r)) answers_between.push_back(std::move(r));
        if (!fill(end)) break;
    }
    return m_eof;
}

// One read into the stream, waiting no later than `end`; false when
// nothing more can come by then.
bool RtspTestConnection::fill(Clock::time_point end)
{
    if (m_fd < 0 || m_eof) return false;
    for (;;) {
        int left = ms_left(end);
        if (left <= 0) return false;
        switch (read_into(m_fd, left, &m_reader)) {
        case ReadResult::Data: return true;
        case ReadResult::Nothing: continue;
        case ReadResult::Closed:
        case ReadResult::Failed: m_eof = true; return false;
        }
    }
}

// Keeps the packets at the front; true with the answer behind them once it
// is whole.  After bytes that are neither, nothing more is parsed (a server
// answering garbage is then only waited on to close).
bool RtspTestConnection::take_answer(RtspReply *out)
{
    for (;;) {
        RtspInterleavedPacket p;
        switch (m_reader.next(out, &p)) {
        case RtspStreamReader::Item::Packet: packets.push_back(std::move(p)); continue;
        case RtspStreamReader::Item::Reply: return true;
        case RtspStreamReader::Item::None:
        case RtspStreamReader::Item::Error: return false;
        }
    }
}

}  // namespace qorv::test
