#include "tests/support/rtmp_play_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "rtmp/rtmp_protocol_stack.h"

namespace qorv::test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

uint32_t be32(const char *p)
{
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// The onStatus "code" of a decoded command, or "".
std::string status_code(vrx::VrxPacket *packet)
{
    auto *call = dynamic_cast<vrx::VrxCallPacket *>(packet);
    if (call == nullptr || call->command_name != "onStatus" || call->arguments == nullptr ||
        !call->arguments->is_object())
        return "";
    vrx::VrxAmf0Any *code = call->arguments->to_object()->ensure_property_string("code");
    return code ? code->to_str() : "";
}

}  // namespace

RtmpPlayClient::RtmpPlayClient() : m_reader(std::make_unique<vrx::VrxChunkReader>()) {}

RtmpPlayClient::~RtmpPlayClient()
{
    if (m_fd >= 0) close(m_fd);
}

void RtmpPlayClient::fail(const std::string &why)
{
    if (m_error.empty()) m_error = why;
    m_closed = true;
}

bool RtmpPlayClient::write_all(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(std::string("send: ") + strerror(errno));
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RtmpPlayClient::read_exact(char *out, size_t n, int timeout_ms)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, ms_left(end));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fail("timed out reading the handshake");
            return false;
        }
        ssize_t k = recv(m_fd, out + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            fail("closed during the handshake");
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
}

bool RtmpPlayClient::send_packet(vrx::VrxPacket *packet, int stream_id)
{
    vrx::VrxMessageHeader header;
    std::unique_ptr<char[]> payload;
    int size = 0;
    if (vrx::vrx_encode_packet_message(0, packet, stream_id, header, payload, size) != 0 || size <= 0) {
        fail("encode failed");
        return false;
    }
    std::string out;
    if (vrx::vrx_chunk_message(&header, payload.get(), size, m_out_chunk_size, out) != 0) {
        fail("chunking failed");
        return false;
    }
    vrx::vrx_record_sent_request(&header, packet, m_requests);
    return write_all(out);
}

bool RtmpPlayClient::open(const std::string &url, int timeout_ms)
{
    // rtmp://HOST[:PORT]/APP/STREAM[?QUERY]: the tcUrl ends before the
    // stream, which players send with its query.
    size_t host_end = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    size_t app_end = host_end == std::string::npos ? host_end : url.find('/', host_end + 1);
    if (url.rfind("rtmp://", 0) != 0 || app_end == std::string::npos || app_end + 1 >= url.size()) {
        fail("bad url");
        return false;
    }
    m_tc_url = url.substr(0, app_end);
    m_play_name = url.substr(app_end + 1);
    std::string schema, host, vhost, port, param;
    vrx::vrx_discovery_tc_url(m_tc_url, schema, host, vhost, m_app, port, param);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || m_app.empty()) {
        fail("bad url");
        return false;
    }
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fail(std::string("connect: ") + strerror(errno));
        return false;
    }
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Simple handshake: C0 C1, then S0 S1 S2 in, then C2 (S1 echoed).
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    vrx::vrx_random_generate(&c0c1[9], 1528);
    if (!write_all(c0c1)) return false;
    std::string s0s1s2(3073, '\0');
    if (!read_exact(&s0s1s2[0], s0s1s2.size(), timeout_ms)) return false;
    if (s0s1s2[0] != 3) {
        fail("bad S0");
        return false;
    }
    if (!write_all(s0s1s2.substr(1, 1536))) return false;

    vrx::VrxConnectAppPacket connect;
    connect.transaction_id = m_next_transaction++;
    connect.command_object->set("app", vrx::VrxAmf0Any::str(m_app.c_str()));
    connect.command_object->set("flashVer", vrx::VrxAmf0Any::str("LNX 9,0,124,2"));
    connect.command_object->set("tcUrl", vrx::VrxAmf0Any::str(m_tc_url.c_str()));
    connect.command_object->set("fpad", vrx::VrxAmf0Any::boolean(false));
    connect.command_object->set("capabilities", vrx::VrxAmf0Any::number(15));
    connect.command_object->set("audioCodecs", vrx::VrxAmf0Any::number(4071));
    connect.command_object->set("videoCodecs", vrx::VrxAmf0Any::number(252));
    connect.command_object->set("videoFunction", vrx::VrxAmf0Any::number(1));
    if (!send_packet(&connect, 0)) return false;
    // createStream and play follow the answers (handle()).
    return pump([this] { return m_stream_id > 0; }, timeout_ms);
}

bool RtmpPlayClient::pause(bool on)
{
    if (m_stream_id <= 0 || m_closed) return false;
    vrx::VrxPausePacket p;
    p.is_pause = on;
    p.time_ms = static_cast<double>(m_last_timestamp);
    return send_packet(&p, m_stream_id);
}

bool RtmpPlayClient::seek(double position_ms)
{
    if (m_stream_id <= 0 || m_closed) return false;
    vrx::VrxSeekPacket p;
    p.offset = position_ms;
    return send_packet(&p, m_stream_id);
}

bool RtmpPlayClient::read_some(int wait_ms)
{
    pollfd p{m_fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) {
        fail(std::string("poll: ") + strerror(errno));
        return false;
    }
    if (r <= 0) return true;
    char buf[65536];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        fail("closed by the server");
        return false;
    }
    m_in.append(buf, static_cast<size_t>(n));
    m_bytes_in += static_cast<uint64_t>(n);
    size_t used = 0;
    while (used < m_in.size() && !m_closed) {
        int consumed = 0;
        vrx::VrxCommonMessage *msg = nullptr;
        if (m_reader->read_message(m_in.data() + used, static_cast<int>(m_in.size() - used), &consumed, &msg) != 0) {
            fail("bad chunk");
            return false;
        }
        used += static_cast<size_t>(consumed);
        if (msg == nullptr) break;
        std::unique_ptr<vrx::VrxCommonMessage> owner(msg);
        handle(msg);
        if (consumed == 0) break;
    }
    m_in.erase(0, used);
    // Acknowledge as the server's window asks, or it stops sending.
    if (m_ack_window > 0 && m_bytes_in - m_bytes_acked >= m_ack_window / 2) {
        vrx::VrxAcknowledgementPacket ack;
        ack.sequence_number = static_cast<uint32_t>(m_bytes_in);
        m_bytes_acked = m_bytes_in;
        if (!send_packet(&ack, 0)) return false;
    }
    return !m_closed;
}

void RtmpPlayClient::handle(vrx::VrxCommonMessage *msg)
{
    vrx::VrxMessageHeader &h = msg->header;
    const char *b = msg->payload;
    const int n = b ? msg->size : 0;
    if (h.is_set_chunk_size() && n >= 4) {
        if (m_reader->set_in_chunk_size(static_cast<int>(be32(b) & 0x7FFFFFFF)) != 0) fail("bad chunk size");
        return;
    }
    if (h.is_window_ackledgement_size() && n >= 4) {
        m_ack_window = be32(b);
        return;
    }
    if (h.is_user_control_message() && n >= 6 && b[0] == 0 && b[1] == 6) {
        vrx::VrxUserControlPacket pong;
        pong.event_type = 7;
        pong.event_data = static_cast<int32_t>(be32(b + 2));
        send_packet(&pong, 0);
        return;
    }
    if ((h.is_audio() || h.is_video()) && n >= 2) {
        RtmpMediaMessage m;
        m.video = h.is_video();
        m.timestamp = h.timestamp;
        m.arrived = Clock::now();
        const auto first = static_cast<uint8_t>(b[0]);
        if (m.video) {
            m.key_frame = (first >> 4) == 1;
            m.sequence_header = b[1] == 0;
        } else {
            m.sequence_header = (first >> 4) == 10 && b[1] == 0;
        }
        if (!m.sequence_header) m_last_timestamp = h.timestamp;
        m_media.push_back(m);
        return;
    }
    if (!h.is_amf0_command() && !h.is_amf3_command()) return;
    vrx::VrxPacket *packet = nullptr;
    if (vrx::vrx_decode_message(0, msg, m_requests, &packet) != 0 || packet == nullptr) return;
    std::unique_ptr<vrx::VrxPacket> owner(packet);
    if (dynamic_cast<vrx::VrxConnectAppResPacket *>(packet) != nullptr) {
        vrx::VrxCreateStreamPacket create;
        create.transaction_id = m_next_transaction++;
        send_packet(&create, 0);
    } else if (auto *created = dynamic_cast<vrx::VrxCreateStreamResPacket *>(packet)) {
        m_stream_id = created->stream_id > 0 ? static_cast<int>(created->stream_id) : 1;
        vrx::VrxPlayPacket play;
        play.stream_name = m_play_name;
        send_packet(&play, m_stream_id);
    } else {
        std::string code = status_code(packet);
        if (code.empty()) return;
        m_statuses.push_back(code);
        if (code == "NetStream.Play.Start") m_playing = true;
    }
}

bool RtmpPlayClient::pump(const std::function<bool()> &done, int timeout_ms)
{
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        int left = ms_left(end);
        if (left <= 0 || m_closed) break;
        if (!read_some(left < 50 ? left : 50)) break;
    }
    return done();
}

void RtmpPlayClient::drain(int ms)
{
    pump([] { return false; }, ms);
}

size_t RtmpPlayClient::video_frames() const
{
    size_t n = 0;
    for (const auto &m : m_media)
        if (m.video && !m.sequence_header) ++n;
    return n;
}

bool RtmpPlayClient::has_status(const std::string &code) const
{
    for (const auto &s : m_statuses)
        if (s == code) return true;
    return false;
}

}  // namespace qorv::test
