// The HTTP-FLV load client of the fan-out benchmark: N players of one
// HTTP-FLV URL (GET, then the chunked FLV body), `-r` of them a second,
// each reading the FLV tags and identifying every video frame by the number
// bench/tag_frames.py put into it.  What is measured and the RESULT line are
// rtmp_load's (bench/fanout_measure.h), so the figures of flowcast's
// HTTP-FLV and playhub's RTMP fan-out of the same stream compare directly.
//
//   flowcast_load {-u http://HOST:PORT/PATH[?QUERY] | -U URL_FILE} -n N [-d SECONDS] [-t THREADS]
//                 [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]
//                 [-l MAX_LAG_GROWTH_MS] [-g MAX_GAP_P99_MS] [-G MAX_GAP_MS] [-P SERVER_PID]
//
// The connections, their threads and the main program are the shared ones
// of bench/fanout_measure.h; this file is the HTTP-FLV part.
//
// Threads: each of THREADS threads owns its own epoll set and the
// connections given to it; the main thread only starts, joins and sums.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fanout_measure.h"

namespace {

using namespace fanout;

struct Target {
    sockaddr_in addr{};
    std::string host;  // Host header
    std::string path;  // path with its query
};

struct Options : FanoutOptions {
    std::vector<Target> targets;  // a stream each
};

bool parse_url(const std::string &url, Options &o)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    size_t host_end = url.find('/', scheme.size());
    if (host_end == std::string::npos) return false;
    Target &t = o.targets.emplace_back();
    t.host = url.substr(scheme.size(), host_end - scheme.size());
    t.path = url.substr(host_end);
    return parse_host_port(t.host, 80, &t.addr);
}

struct Player : FanoutConn {
    bool body = false;       // the response head was taken
    std::string flv;         // FLV bytes not yet parsed
    bool chunked = false;
    size_t chunk_left = 0;   // body bytes left of the current chunk
    bool chunk_crlf = false; // the CRLF after a chunk is due
    bool flv_header = false; // the 13-byte FLV header was taken
};

// FLV tags out of p.flv.
void parse_flv(const Options &o, const Schedule &sch, Player &p)
{
    size_t off = 0;
    if (!p.flv_header) {
        if (p.flv.size() < 13) return;
        if (p.flv.compare(0, 3, "FLV") != 0) {
            fail(p, "not FLV");
            return;
        }
        p.flv_header = true;
        off = 13;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p.flv.data());
    while (p.flv.size() - off >= 11) {
        const uint8_t *h = b + off;
        size_t len = (size_t)h[1] << 16 | (size_t)h[2] << 8 | h[3];
        if (len > (64u << 20)) {
            fail(p, "oversized FLV tag");
            return;
        }
        if (p.flv.size() - off < 11 + len + 4) break;
        const uint8_t *body = h + 11;
        // AVC sequence headers (packet type 0) are not frames.
        if ((h[0] & 0x1F) == 9 && len >= 2 && !((body[0] & 0x0F) == 7 && body[1] == 0))
            on_video(o, sch, p, body, (int)len);
        off += 11 + len + 4;
    }
    p.flv.erase(0, off);
}

// Unframes the chunked body (or takes the plain one) into p.flv.
void take_body(Player &p)
{
    if (!p.chunked) {
        p.flv += p.in;
        p.in.clear();
        return;
    }
    size_t off = 0;
    for (;;) {
        if (p.chunk_left > 0) {
            size_t n = std::min(p.chunk_left, p.in.size() - off);
            if (n == 0) break;
            p.flv.append(p.in, off, n);
            off += n;
            p.chunk_left -= n;
            if (p.chunk_left == 0) p.chunk_crlf = true;
            continue;
        }
        if (p.chunk_crlf) {
            if (p.in.size() - off < 2) break;
            off += 2;
            p.chunk_crlf = false;
        }
        size_t eol = p.in.find("\r\n", off);
        if (eol == std::string::npos) {
            if (p.in.size() - off > 32) fail(p, "bad chunk size line");
            break;
        }
        size_t size = strtoul(p.in.c_str() + off, nullptr, 16);
        off = eol + 2;
        if (size == 0) {
            fail(p, "stream ended");
            break;
        }
        p.chunk_left = size;
    }
    p.in.erase(0, off);
}

// What arrived: the response head once, then the body.
void on_data(const Options &o, const Schedule &sch, Player &p)
{
    if (!p.body) {
        size_t end = p.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (p.in.size() > 16384) fail(p, "oversized response head");
            return;
        }
        std::string head = p.in.substr(0, end);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
            fail(p, "not 200");
            return;
        }
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)tolower(c); });
        p.chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
        p.in.erase(0, end + 4);
        p.body = true;
    }
    take_body(p);
    if (!p.failed) parse_flv(o, sch, p);
}

const char kUsage[] = "usage: flowcast_load {-u http://HOST:PORT/PATH[?QUERY] | -U URL_FILE} -n N [-d SECONDS] [-t THREADS]\n"
                      "                     [-r JOINS_PER_SECOND] [-w WARMUP_SECONDS] [-i FRAME_MS] [-L LOOP_FRAMES]\n"
                      "                     [-l MAX_LAG_GROWTH_MS] [-g MAX_GAP_P99_MS] [-G MAX_GAP_MS] [-P SERVER_PID]\n";

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    return fanout_main<Player, Options>(
        argc, argv, o, kUsage, parse_url,
        [](const Options &opt, size_t k) -> const sockaddr_in & { return opt.targets[k].addr; },
        [](const Options &opt, const Schedule &sch) {
            std::vector<std::string> requests;
            for (const Target &t : opt.targets)
                requests.push_back("GET " + t.path + " HTTP/1.1\r\nHost: " + t.host +
                                   "\r\nUser-Agent: flowcast_load\r\nAccept: */*\r\n\r\n");
            FanoutProtocol<Player> proto;
            proto.on_connected = [requests](Player &p) { p.out = requests[p.stream]; };
            proto.on_data = [&opt, &sch](Player &p, size_t) { on_data(opt, sch, p); };
            return proto;
        });
}
