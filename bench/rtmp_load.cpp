// A light RTMP load client for the fan-out benchmark: it opens N player
// connections to one RTMP URL (simple handshake, connect, createStream,
// play), `-r` of them a second, reads what the server sends with the stack's
// chunk reader and identifies every video frame by the number tag_frames.py
// put into it (an SEI message), so that real time is judged by the source's
// frames themselves, not by the timestamps the server wrote.  With `-U` the
// players are spread over the streams of a file of URLs (one a line).
//
//   rtmp_load {-u rtmp://HOST:PORT/APP/STREAM[?QUERY] | -U URL_FILE} -n N [-d SECONDS] [-t THREADS]
//             [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]
//             [-l MAX_LAG_GROWTH_MS] [-g MAX_GAP_P99_MS] [-G MAX_GAP_MS] [-P SERVER_PID]
//
// What is measured over the window of `-d` seconds after `-w` seconds of
// warm-up, and the RESULT line, are shared with flowcast_load
// (bench/fanout_measure.h), as are the connections, their threads and the
// main program; this file is the RTMP part.
//
// Threads: each of THREADS threads owns its own epoll set and the
// connections given to it; the main thread only starts, joins and sums.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fanout_measure.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_stack.h"

namespace {

using namespace fanout;

// ---- what a player sends ----

void put_be(std::string &out, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) out.push_back((char)((v >> (i * 8)) & 0xFF));
}

void amf_str(std::string &out, const std::string &s)
{
    out.push_back(0x02);
    put_be(out, s.size(), 2);
    out += s;
}
void amf_num(std::string &out, double v)
{
    out.push_back(0x00);
    uint64_t bits;
    memcpy(&bits, &v, 8);
    put_be(out, bits, 8);
}
void amf_key(std::string &out, const std::string &k)
{
    put_be(out, k.size(), 2);
    out += k;
}

// One message as chunks of 128 bytes (format 0, then format 3).
std::string chunk_message(int cid, uint8_t type, uint32_t stream_id, const std::string &payload)
{
    std::string out;
    size_t sent = 0;
    bool first = true;
    do {
        if (first) {
            out.push_back((char)(cid & 0x3F));
            put_be(out, 0, 3);
            put_be(out, payload.size(), 3);
            out.push_back((char)type);
            for (int i = 0; i < 4; ++i) out.push_back((char)((stream_id >> (i * 8)) & 0xFF));
        } else {
            out.push_back((char)(0xC0 | (cid & 0x3F)));
        }
        size_t part = std::min(payload.size() - sent, (size_t)128);
        out.append(payload, sent, part);
        sent += part;
        first = false;
    } while (sent < payload.size());
    return out;
}

struct Target {
    sockaddr_in addr{};
    std::string app;
    std::string tc_url;
    std::string play_name;  // stream name with its query, as players send it
};

struct Options : FanoutOptions {
    std::vector<Target> targets;  // a stream each
};

bool parse_url(const std::string &url, Options &o)
{
    Target *t = &o.targets.emplace_back();
    const std::string scheme = "rtmp://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    size_t host_end = url.find('/', scheme.size());
    if (host_end == std::string::npos) return false;
    if (!parse_host_port(url.substr(scheme.size(), host_end - scheme.size()), 1935, &t->addr)) return false;
    size_t app_end = url.find('/', host_end + 1);
    if (app_end == std::string::npos) return false;
    t->app = url.substr(host_end + 1, app_end - host_end - 1);
    t->play_name = url.substr(app_end + 1);
    t->tc_url = url.substr(0, app_end);
    return !t->app.empty() && !t->play_name.empty();
}

// ---- one player ----

struct Player : FanoutConn {
    bool session = false;  // the handshake is over
    std::unique_ptr<vrx::VrxChunkReader> reader;
    uint64_t bytes = 0;
    uint64_t acked_bytes = 0;
    uint32_t window = 0;
};

void send_command(Player &p, const std::string &body, uint32_t stream_id = 0, int cid = 3)
{
    p.out += chunk_message(cid, 20, stream_id, body);
}

void on_message(const Options &o, const Schedule &sch, Player &p, vrx::VrxCommonMessage *m)
{
    const uint8_t type = m->header.message_type;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(m->payload);
    const int n = m->payload ? m->size : 0;
    if (type == 1 && n >= 4) {
        int size = (int)(((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]) & 0x7FFFFFFF);
        if (p.reader->set_in_chunk_size(size) != 0) fail(p, "bad chunk size");
    } else if (type == 5 && n >= 4) {
        p.window = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    } else if (type == 4 && n >= 6 && b[0] == 0 && b[1] == 6) {
        // Ping request: answer with the same time.
        std::string pong;
        put_be(pong, 7, 2);
        pong.append(reinterpret_cast<const char *>(b + 2), 4);
        p.out += chunk_message(2, 4, 0, pong);
    } else if (type == 9 && n >= 2) {
        // AVC sequence headers (packet type 0) are not frames.
        if ((b[0] & 0x0F) == 7 && b[1] == 0) return;
        on_video(o, sch, p, b, n);
    } else if (type == 20 && n > 0) {
        std::string copy(m->payload, (size_t)n);
        vrx::VrxStream s;
        if (s.initialize(&copy[0], (int)copy.size()) != 0) return;
        std::string name;
        if (vrx::vrx_amf0_read_string(&s, name) != 0) return;
        std::vector<double> numbers;
        while (!s.empty()) {
            vrx::VrxAmf0Any *v = nullptr;
            if (vrx::vrx_amf0_read_any(&s, &v) != 0) break;
            std::unique_ptr<vrx::VrxAmf0Any> owner(v);
            numbers.push_back(v->is_number() ? v->to_number() : -1);
        }
        if (name == "_error") {
            fail(p, "_error");
        } else if (name == "_result" && !numbers.empty() && numbers[0] == 1) {
            std::string body;
            amf_str(body, "createStream");
            amf_num(body, 2);
            body.push_back(0x05);
            send_command(p, body);
        } else if (name == "_result" && !numbers.empty() && numbers[0] == 2) {
            double sid = numbers.size() >= 3 && numbers[2] > 0 ? numbers[2] : 1;
            std::string body;
            amf_str(body, "play");
            amf_num(body, 4);
            body.push_back(0x05);
            amf_str(body, o.targets[p.stream].play_name);
            amf_num(body, -2000);
            send_command(p, body, (uint32_t)sid, 8);
        }
    }
}

void start_session(const Options &o, Player &p)
{
    const Target &t = o.targets[p.stream];
    std::string body;
    amf_str(body, "connect");
    amf_num(body, 1);
    body.push_back(0x03);
    amf_key(body, "app");
    amf_str(body, t.app);
    amf_key(body, "flashVer");
    amf_str(body, "LNX 9,0,124,2");
    amf_key(body, "tcUrl");
    amf_str(body, t.tc_url);
    amf_key(body, "fpad");
    body += std::string("\x01\x00", 2);
    amf_key(body, "capabilities");
    amf_num(body, 15);
    amf_key(body, "audioCodecs");
    amf_num(body, 4071);
    amf_key(body, "videoCodecs");
    amf_num(body, 252);
    amf_key(body, "videoFunction");
    amf_num(body, 1);
    body += std::string("\x00\x00\x09", 3);
    send_command(p, body);
}

// What arrived: the handshake's answer once, then the chunk stream.
void on_data(const Options &o, const Schedule &sch, Player &p, size_t n)
{
    p.bytes += (uint64_t)n;
    if (!p.session) {
        if (p.in.size() < 3073) return;
        // C2 echoes S1.
        p.out += p.in.substr(1, 1536);
        p.in.erase(0, 3073);
        p.session = true;
        start_session(o, p);
    }
    size_t off = 0;
    while (!p.failed && off < p.in.size()) {
        int consumed = 0;
        vrx::VrxCommonMessage *msg = nullptr;
        int ret = p.reader->read_chunk(p.in.data() + off, (int)std::min(p.in.size() - off, (size_t)1 << 30),
                                       &consumed, &msg);
        if (ret == vrx::VRX_CHUNK_NEED_MORE_DATA) break;
        if (ret != 0) {
            fail(p, "bad chunk stream");
            break;
        }
        off += (size_t)consumed;
        if (msg != nullptr) {
            std::unique_ptr<vrx::VrxCommonMessage> owner(msg);
            on_message(o, sch, p, msg);
        }
    }
    p.in.erase(0, off);
    if (p.window > 0 && p.bytes - p.acked_bytes >= p.window / 2) {
        std::string ack;
        put_be(ack, (uint32_t)p.bytes, 4);
        p.out += chunk_message(2, 3, 0, ack);
        p.acked_bytes = p.bytes;
    }
}

const char kUsage[] = "usage: rtmp_load {-u rtmp://HOST:PORT/APP/STREAM[?QUERY] | -U URL_FILE} -n N [-d SECONDS] [-t THREADS]\n"
                      "                 [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]\n"
                      "                 [-l MAX_LAG_GROWTH_MS] [-g MAX_GAP_P99_MS] [-G MAX_GAP_MS] [-P SERVER_PID]\n";

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    return fanout_main<Player, Options>(
        argc, argv, o, kUsage, parse_url, 
        [](const Options &opt, size_t k) -> const sockaddr_in & { return opt.targets[k].addr; },
        [](const Options &opt, const Schedule &sch) {
            FanoutProtocol<Player> proto;
            proto.on_connected = [](Player &p) {
                p.reader = std::make_unique<vrx::VrxChunkReader>(0);
                p.reader->set_limits(64, 16 * 1024 * 1024, 64 * 1024 * 1024);
                std::string c0c1(1537, '\0');
                c0c1[0] = 3;
                for (size_t j = 9; j < c0c1.size(); ++j) c0c1[j] = (char)(j * 7 + 3);
                p.out = c0c1;
            };
            proto.on_data = [&opt, &sch](Player &p, size_t n) { on_data(opt, sch, p, n); };
            return proto;
        });
}
