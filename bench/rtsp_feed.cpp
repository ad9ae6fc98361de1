// rtsp_feed: the RTSP server side of the RTSP client benchmark (run by hand,
// see README.md).  Serves one live H.264 + AAC stream, made from two files
// (Annex-B and ADTS) and looped, to many RTSP clients over RTP interleaved on
// TCP, from one thread: every 40 ms the next picture's RTP packets (and the
// audio due by then) are framed once and written to every playing client.
// Each client gets exactly --frames pictures after its PLAY, then nothing
// more, so a client can tell a lost frame from a late one.
//
//   rtsp_feed --port P --h264 F --aac F [--frames K] [--seconds S]
//
// Prints "FEED_READY port=P", and at the end (after S seconds, or on
// SIGINT or SIGTERM) "FEED clients=N packets=X frames=Y bytes=Z
// slow=W": W clients whose socket did not take a tick's bytes (their
// stream is broken from then on: a sign that the server side is the limit).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media_files.h"

namespace {

using bench::Bytes;

// Takes three bytes at a time into 24 bits and writes them as four characters; bytes missing at
// the end count as zero and their characters become '='. One byte 0x67 gives v = 0x670000 and so
// "Zw==". Empty input gives an empty string.
std::string b64(const Bytes &in)
{
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < in.size() ? (uint32_t)in[i + 1] << 8 : 0) |
                     (i + 2 < in.size() ? in[i + 2] : 0);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

// One packet of the loop, with its place to patch per send: sequence
// number and time stamp run on across loops.
struct Packet {
    // The interleaved channel written after the '$': 0 for video, 2 for audio. The send loop also
    // tells the two streams apart by it.
    int channel;
    Bytes rtp;  // header included
    uint32_t ts_offset;  // from the loop's start, in the media's clock
};

// Appends one packet with the fixed 12-byte RTP header. resize() leaves the sequence number, time
// stamp and SSRC zero, because they differ per send and are filled in at the tick. The prefix goes
// between header and payload: the two fragment bytes for video, the four length bytes for audio.
void add_rtp(std::vector<Packet> *out, int channel, int pt, bool marker, uint32_t ts, const uint8_t *payload,
             size_t n, const uint8_t *prefix = nullptr, size_t prefix_n = 0)
{
    Packet p;
    p.channel = channel;
    p.ts_offset = ts;
    p.rtp.resize(12);
    // Version 2, with no padding, extension or CSRC list, so the payload starts at byte 12.
    p.rtp[0] = 0x80;
    // The marker shares its byte with the payload type: type 96 with the marker gives 0xe0.
    p.rtp[1] = (uint8_t)((marker ? 0x80 : 0) | pt);
    if (prefix_n) p.rtp.insert(p.rtp.end(), prefix, prefix + prefix_n);
    p.rtp.insert(p.rtp.end(), payload, payload + n);
    out->push_back(std::move(p));
}

struct Tick {
    std::vector<Packet> packets;
    // Set when the picture holds an IDR slice, the only place where a new client may begin.
    bool key = false;
};

struct Client {
    int fd;
    // Bytes received but not yet consumed. A request may arrive in pieces, so they stay here until
    // its blank line is in.
    std::string in;
    bool playing = false;
    bool started = false;  // delivery begins at a key picture
    long frames_left = 0;
    // Once set it is never cleared: the stream was cut inside a message, and whatever followed
    // would be read at the wrong offset.
    bool slow = false;
    std::string session;
};

// The handler does nothing but set this flag; the main loop reads it before each round, so the
// closing figures are still printed.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Writes in network byte order whatever the host's: 3600 becomes 00 00 0e 10.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;
    long frames_per_client = 750;
    double seconds = 1e9;
    std::string h264_path, aac_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port") port = atoi(argv[i + 1]);
        else if (a == "--h264") h264_path = argv[i + 1];
        else if (a == "--aac") aac_path = argv[i + 1];
        else if (a == "--frames") frames_per_client = atol(argv[i + 1]);
        else if (a == "--seconds") seconds = atof(argv[i + 1]);
    }
    auto aus = bench::access_units(bench::read_all(h264_path));
    int rate = 48000, channels = 2;
    Bytes config;
    auto audio = bench::adts_frames(bench::read_all(aac_path), &rate, &channels, &config);
    if (aus.empty() || audio.empty()) {
        fprintf(stderr, "rtsp_feed: no pictures or no audio frames\n");
        return 1;
    }
    Bytes sps, pps;
    for (auto &au : aus)
        for (auto &n : au) {
            // The low five bits of the first byte are the NAL type: 7 is a sequence parameter set,
            // 8 a picture parameter set. The first of each goes into the SDP.
            if ((n[0] & 0x1f) == 7 && sps.empty()) sps = n;
            if ((n[0] & 0x1f) == 8 && pps.empty()) pps = n;
        }
    // The loop as ticks of 40 ms: a picture and the audio due in it.
    std::vector<Tick> ticks(aus.size());
    size_t ai = 0;
    for (size_t k = 0; k < aus.size(); k++) {
        // 40 ms of the 90 kHz video clock is 3600, so picture 25 is at 90000, one second in. The
        // files' own timing plays no part: each picture takes one tick.
        const uint32_t vts = (uint32_t)(k * 3600);
        for (const Bytes &n : aus[k])
            if ((n[0] & 0x1f) == 5) ticks[k].key = true;
        for (size_t j = 0; j < aus[k].size(); j++) {
            const Bytes &n = aus[k][j];
            // The marker tells the receiver that the picture is complete, so it belongs on the
            // last NAL unit only and, if that one is split, on its last fragment.
            const bool last = j + 1 == aus[k].size();
            // A NAL unit that fits goes out as it is, its own header byte included.
            if (n.size() <= 1400) {
                add_rtp(&ticks[k].packets, 0, 96, last, vts, n.data(), n.size());
                continue;
            }
            // FU-A fragments start at offset 1, since the NAL header byte is not sent but rebuilt
            // from the two prefix bytes. 3000 bytes go as 1400, 1400 and 199.
            for (size_t off = 1; off < n.size(); off += 1400) {
                const size_t m = n.size() - off < 1400 ? n.size() - off : 1400;
                const bool end = off + m >= n.size();
                // The first byte keeps the top three bits of the NAL header with type 28; the
                // second has the real type with the start and end bits. For 0x65 that is 0x7c,
                // then 0x85 on the first fragment, 0x05 in the middle and 0x45 on the last.
                uint8_t fu[2] = {(uint8_t)((n[0] & 0xe0) | 28),
                                 (uint8_t)((n[0] & 0x1f) | (off == 1 ? 0x80 : 0) | (end ? 0x40 : 0))};
                add_rtp(&ticks[k].packets, 0, 96, last && end, vts, n.data() + off, m, fu, 2);
            }
        }
        // Audio frames whose time is before the end of this tick.
        while (ai < audio.size() && bench::audio_due_in_tick(ai, k, rate)) {
            const Bytes &f = audio[ai];
            // The AAC-hbr header: 16 bits of AU headers follow, made of a 13-bit size and a 3-bit
            // index of zero, as the SDP's sizelength and indexlength announce. A frame of 300
            // bytes gives 00 10 09 60.
            uint8_t hdr[4] = {0, 16, (uint8_t)(f.size() >> 5), (uint8_t)((f.size() & 0x1f) << 3)};
            // Audio time counts samples, 1024 to a frame, in a clock equal to the sample rate.
            // Each packet holds one whole frame, hence the marker on all of them.
            add_rtp(&ticks[k].packets, 2, 97, true, (uint32_t)(ai * 1024), f.data(), f.size(), hdr, 4);
            ai++;
        }
    }
    const uint32_t loop_vts = (uint32_t)(aus.size() * 3600);
    // Counts the frames packed into ticks, not those in the file: audio beyond the last picture is
    // not sent, and the next loop's time stamps follow on directly.
    const uint32_t loop_ats = (uint32_t)(ai * 1024);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 4096) != 0) {
        perror("rtsp_feed: listen");
        return 1;
    }
    socklen_t al = sizeof(a);
    // With port 0 the kernel picks a free port, so the number to print is read back from the
    // socket.
    getsockname(lfd, (struct sockaddr *)&a, &al);
    printf("FEED_READY port=%d\n", ntohs(a.sin_port));
    // Without the flush the line would stay in the buffer when stdout is a pipe, and a script
    // waiting for it would hang.
    fflush(stdout);

    char sdp[4096];
    snprintf(sdp, sizeof(sdp),
             "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=feed\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=control:*\r\n"
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
             "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=%s,%s\r\na=control:trackID=0\r\n"
             "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/%d/%d\r\n"
             "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=%02X%02X\r\na=control:trackID=1\r\n",
             b64(sps).c_str(), b64(pps).c_str(), rate, channels, config[0], config[1]);

    int ep = epoll_create1(0);
    struct epoll_event ev {};
    // Level-triggered: input beyond one read is reported again on the next wait. The same struct
    // is reused for each client with only the fd changed.
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::map<int, Client> clients;
    uint64_t packets = 0, frames = 0, bytes = 0, accepted = 0;
    // Shared by all clients, because they get the same bytes. They wrap from 65535 to 0, as RTP
    // expects.
    uint16_t vseq = 1, aseq = 1;
    uint64_t tick_no = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The first tick is due at once.
    auto next = t0;
    Bytes wire;
    int sid = 1;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // A write to a client that has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - t0).count() > seconds) break;
        // Negative when a tick is overdue; the wait is then 0, so that sockets are polled but the
        // tick is not held up.
        int wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        struct epoll_event evs[256];
        int n = epoll_wait(ep, evs, 256, wait < 0 ? 0 : wait);
        for (int i = 0; i < n; i++) {
            const int fd = evs[i].data.fd;
            if (fd == lfd) {
                // Takes every pending connection, until the non-blocking accept has no more to
                // give.
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    // Asks for room for many ticks, so that a client that pauses briefly is not
                    // counted as slow; the kernel may grant less.
                    int sz = 4 << 20;
                    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    ev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    clients[c].fd = c;
                    accepted++;
                }
                continue;
            }
            Client &cl = clients[fd];
            char b[8192];
            ssize_t r = read(fd, b, sizeof(b));
            if (r <= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                clients.erase(fd);
                continue;
            }
            cl.in.append(b, (size_t)r);
            size_t end;
            // Several requests may arrive in one read, so this goes on until no complete one is
            // left.
            while ((end = cl.in.find("\r\n\r\n")) != std::string::npos) {
                // Interleaved RTCP from the client may come first.
                while (!cl.in.empty() && cl.in[0] == '$' && cl.in.size() >= 4) {
                    // The length is two bytes, high first, and excludes the four-byte head: '$' 1
                    // 0 28 removes 32 bytes.
                    size_t len = ((uint8_t)cl.in[2] << 8) | (uint8_t)cl.in[3];
                    if (cl.in.size() < 4 + len) break;
                    cl.in.erase(0, 4 + len);
                }
                // Searched again because the removal moved the offsets, and the first match may
                // have been inside a binary packet. A '$' still in front is a packet not fully
                // received, so the rest waits for the next read.
                end = cl.in.find("\r\n\r\n");
                if (end == std::string::npos || cl.in[0] == '$') break;
                std::string req = cl.in.substr(0, end);
                cl.in.erase(0, end + 4);
                std::string method = req.substr(0, req.find(' '));
                std::string uri = req.substr(req.find(' ') + 1);
                uri = uri.substr(0, uri.find(' '));
                size_t cp = req.find("CSeq:");
                if (cp == std::string::npos) cp = req.find("Cseq:");
                // If CSeq is the last header, find() gives npos and the huge count makes substr()
                // stop at the end of the request.
                std::string cseq = cp == std::string::npos ? "0" : req.substr(cp + 5, req.find("\r\n", cp) - cp - 5);
                while (!cseq.empty() && cseq[0] == ' ') cseq.erase(0, 1);
                std::string rep = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
                if (cl.session.empty()) cl.session = std::to_string(100000 + sid++);
                if (method == "OPTIONS") {
                    rep += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n\r\n";
                } else if (method == "DESCRIBE") {
                    // The SDP's track names are relative, so the base must end in a slash for
                    // "trackID=0" to be appended rather than replace the last part of the path.
                    std::string base = uri.back() == '/' ? uri : uri + "/";
                    rep += "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                           std::to_string(strlen(sdp)) + "\r\n\r\n" + sdp;
                } else if (method == "SETUP") {
                    // The channels follow the track, not the client's wish: the packets are framed
                    // alike for everyone, on 0 and 2.
                    const bool video = uri.find("trackID=0") != std::string::npos;
                    rep += "Session: " + cl.session + ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
                           std::string(video ? "0-1" : "2-3") + "\r\n\r\n";
                } else if (method == "PLAY") {
                    char info[512];
                    std::string base = uri.back() == '/' ? uri : uri + "/";
                    // The position of the next tick to be sent. With 250 pictures, tick 260 is
                    // loop 1, picture 10: 900000 + 36000 = 936000.
                    const uint32_t loops = (uint32_t)(tick_no / ticks.size());
                    const size_t k = tick_no % ticks.size();
                    uint32_t vts = loops * loop_vts + (uint32_t)(k * 3600);
                    snprintf(info, sizeof(info),
                             "RTP-Info: url=%strackID=0;seq=%u;rtptime=%u,url=%strackID=1;seq=%u;rtptime=%u\r\n",
                             base.c_str(), vseq, vts, base.c_str(), aseq, loops * loop_ats);
                    rep += "Session: " + cl.session + "\r\nRange: npt=0.000-\r\n" + info + "\r\n";
                    cl.playing = true;
                    // Another PLAY on the same connection refills the count.
                    cl.frames_left = frames_per_client;
                } else {
                    rep += "Session: " + cl.session + "\r\n\r\n";
                }
                // Replies and ticks are written by the same thread, so a reply falls between whole
                // packets, never inside one.
                if (write(fd, rep.data(), rep.size()) != (ssize_t)rep.size()) cl.slow = true;
            }
        }
        // The wait may end early, for input or by rounding down to whole milliseconds; the tick is
        // sent only when due.
        if (std::chrono::steady_clock::now() < next) continue;
        // The tick: frame the picture once, then write it to every client.
        const size_t k = tick_no % ticks.size();
        const uint32_t loops = (uint32_t)(tick_no / ticks.size());
        wire.clear();
        uint64_t tick_packets = 0;
        for (const Packet &p : ticks[k].packets) {
            const size_t at = wire.size();
            // Four bytes of interleaved framing come before each packet.
            wire.resize(at + 4 + p.rtp.size());
            wire[at] = '$';
            wire[at + 1] = (uint8_t)p.channel;
            wire[at + 2] = (uint8_t)(p.rtp.size() >> 8);
            wire[at + 3] = (uint8_t)p.rtp.size();
            memcpy(&wire[at + 4], p.rtp.data(), p.rtp.size());
            // The copy is patched, not the stored packet, which serves again in the next loop.
            uint8_t *h = &wire[at + 4];
            const bool video = p.channel == 0;
            // Advances even when nobody is playing, so numbering depends only on the ticks sent.
            const uint16_t seq = video ? vseq++ : aseq++;
            h[2] = (uint8_t)(seq >> 8);
            h[3] = (uint8_t)seq;
            put32(h + 4, loops * (video ? loop_vts : loop_ats) + p.ts_offset);
            put32(h + 8, video ? 0x11223344u : 0x55667788u);
            tick_packets++;
        }
        for (auto &kv : clients) {
            Client &cl = kv.second;
            if (!cl.playing || cl.frames_left <= 0 || cl.slow) continue;
            // Decoding cannot begin in the middle of a group of pictures, so a new client waits,
            // with its frame count untouched, for a tick with a key picture.
            if (!cl.started && !ticks[k].key) continue;
            cl.started = true;
            ssize_t w = write(cl.fd, wire.data(), wire.size());
            // The sockets do not block, so a full one takes part of the bytes or none and does not
            // delay the other clients. The remainder is not kept.
            if (w != (ssize_t)wire.size()) {
                cl.slow = true;
                continue;
            }
            // Only ticks taken whole count, here and in the totals.
            cl.frames_left--;
            packets += tick_packets;
            frames++;
            bytes += wire.size();
        }
        tick_no++;
        // Steps from the planned time, not from now, so lateness does not add up: after a delay of
        // 100 ms the overdue ticks follow one another without waiting.
        next += std::chrono::milliseconds(40);
    }
    long slow = 0;
    for (auto &kv : clients) slow += kv.second.slow ? 1 : 0;
    printf("FEED clients=%llu packets=%llu frames=%llu bytes=%llu slow=%ld\n", (unsigned long long)accepted,
           (unsigned long long)packets, (unsigned long long)frames, (unsigned long long)bytes, slow);
    return 0;
}
