// What flowcast's end-to-end tests do with a play URL besides playing it
// with ffmpeg: the players' test certificate for HTTPS-FLV (and wss),
// GStreamer's souphttpsrc ! flvdemux decoding video and audio, our own
// HTTP-FLV client that takes the chunked answer apart into FLV tags, and
// flvmeta checking a capture of what flowcast sent.
//
// Threads: nothing here is shared; a reader belongs to the thread using it,
// and the command helpers may run on several threads at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "media/playhub/tests/muxer_test_util.h"
#include "tests/support/test_env.h"

namespace flowcast_e2e {

inline bool tool_exists(const std::string &name)
{
    return qorv::test::run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

// ---- the players' certificate ----

// The pass phrase of the test key (the configuration holds it encrypted by
// the key agent, as a deployment does).
inline constexpr char kPlayerKeyPass[] = "player-pass";

// A self-signed certificate for 127.0.0.1 and its key under kPlayerKeyPass.
inline bool make_test_certificate(const std::string &key_path, const std::string &cert_path)
{
    return qorv::test::run_command("openssl req -x509 -newkey rsa:2048 -passout pass:" + std::string(kPlayerKeyPass) +
                                   " -keyout " + qorv::test::shell_quote(key_path) + " -out " +
                                   qorv::test::shell_quote(cert_path) +
                                   " -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1") == 0;
}

// The HTTPS-FLV module ("fcasts") of the configuration, listening on `port`
// with that certificate; `encrypted_pass` is the key agent's form of the
// pass phrase.
inline std::string fcasts_module_yaml(const std::string &cert_path, const std::string &key_path,
                                      const std::string &encrypted_pass, int port)
{
    return "  fcasts:\n    cert_path: " + cert_path + "\n    key_path: " + key_path + "\n    key_passwd: \"" +
           encrypted_pass + "\"\n    listen: " + std::to_string(port) +
           "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
}

// ---- FLV tags (read by playhub's test reader) ----

using muxtest::FlvTag;
using muxtest::read_flv;

// Where the last whole tag of an FLV byte stream ends (with its trailing
// size), given the tags read from it: the stream is cut there.
inline size_t flv_whole_end(const std::string &flv, const std::vector<FlvTag> &tags)
{
    if (flv.size() < 13) return 0;
    size_t end = 13;
    for (const FlvTag &t : tags) end += 11 + t.body.size() + 4;
    return end;
}

// The span of media time the video tags cover (0 with fewer than two).
inline uint32_t video_span_ms(const std::vector<FlvTag> &tags)
{
    bool any = false;
    uint32_t first = 0, last = 0;
    for (const FlvTag &t : tags) {
        if (t.type != 9) continue;
        if (!any) first = t.timestamp;
        any = true;
        last = t.timestamp;
    }
    return last > first ? last - first : 0;
}

// ---- our own HTTP-FLV client ----

// Plays an HTTP-FLV path on 127.0.0.1:`port` on a socket of its own and
// takes the chunked answer apart: the answer's head and the FLV bytes the
// chunks carry, in order.
class HttpFlvReader {
public:
    HttpFlvReader(int port, const std::string &path)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
            m_error = "no connection";
            return;
        }
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) m_error = "request not sent";
    }
    ~HttpFlvReader()
    {
        if (m_fd >= 0) close(m_fd);
    }
    HttpFlvReader(const HttpFlvReader &) = delete;
    HttpFlvReader &operator=(const HttpFlvReader &) = delete;

    // Reads until `enough` holds for the FLV bytes so far; false when the
    // server closed, the answer was no chunked 200 or broke the chunked
    // framing, or `limit_ms` passed (a bound for failures only: the reader
    // stops as soon as the data is there).
    bool read_until(const std::function<bool(const std::string &flv)> &enough, int limit_ms)
    {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (!m_error.empty()) return false;
            if (m_head_done && enough(m_flv)) return true;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= limit_ms) {
                m_error = "no such data within the limit";
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(limit_ms - spent)) <= 0) continue;
            char buf[65536];
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_error = "closed by the server";
                return false;
            }
            m_raw.append(buf, static_cast<size_t>(n));
            take_apart();
        }
    }

    const std::string &head() const { return m_head; }
    const std::string &flv() const { return m_flv; }
    const std::string &error() const { return m_error; }

private:
    void take_apart()
    {
        if (!m_head_done) {
            const size_t end = m_raw.find("\r\n\r\n");
            if (end == std::string::npos) return;
            m_head = m_raw.substr(0, end + 4);
            m_raw.erase(0, end + 4);
            m_head_done = true;
            if (m_head.rfind("HTTP/1.1 200", 0) != 0 || m_head.find("Transfer-Encoding: chunked") == std::string::npos) {
                m_error = "not a chunked 200 answer: " + m_head.substr(0, 200);
                return;
            }
        }
        size_t at = 0;
        for (;;) {
            const size_t line = m_raw.find("\r\n", at);
            if (line == std::string::npos) break;
            char *stop = nullptr;
            const std::string size_text = m_raw.substr(at, line - at);
            const unsigned long size = strtoul(size_text.c_str(), &stop, 16);
            if (size_text.empty() || stop == nullptr || *stop != '\0') {
                m_error = "bad chunk size line";
                return;
            }
            if (m_raw.size() < line + 2 + size + 2) break;
            if (m_raw.compare(line + 2 + size, 2, "\r\n") != 0) {
                m_error = "chunk not followed by CRLF";
                return;
            }
            if (size == 0) {
                m_error = "last chunk";
                return;
            }
            m_flv.append(m_raw, line + 2, size);
            at = line + 2 + size + 2;
        }
        m_raw.erase(0, at);
    }

    int m_fd = -1;
    bool m_head_done = false;
    std::string m_raw, m_head, m_flv, m_error;
};

// Captures what flowcast sends a player of `path` until its video tags
// span `media_ms` of media, cut behind the last whole tag; "" with the
// reason in `why` on failure.
inline std::string capture_http_flv(int port, const std::string &path, uint32_t media_ms, int limit_ms, std::string *why)
{
    HttpFlvReader r(port, path);
    const bool ok = r.read_until([media_ms](const std::string &flv) { return video_span_ms(read_flv(flv)) >= media_ms; },
                                 limit_ms);
    if (!ok) {
        if (why) *why = r.error();
        return std::string();
    }
    return r.flv().substr(0, flv_whole_end(r.flv(), read_flv(r.flv())));
}

// ---- GStreamer and flvmeta ----

// What GStreamer made of a play URL.
struct GstDecode {
    int status = -1;
    int video_frames = 0, audio_frames = 0;    // decoded buffers at the sinks
    double video_span_s = 0, audio_span_s = 0;  // media time between their first and last
    std::string video_caps;                     // the raw video's caps
    std::string output;                         // gst-launch's whole output
};

// GStreamer reads `url` with souphttpsrc, flvdemux splits it and libav's
// H.264 and AAC decoders decode both streams into sinks that report every
// buffer, each branch ending after about `seconds` of its media (at 25
// pictures and 44,100 / 1024 AAC frames a second).  `log` keeps the output.
inline GstDecode gst_decode(const std::string &url, int seconds, const std::string &log)
{
    using qorv::test::shell_quote;
    GstDecode d;
    const std::string cmd =
        "timeout 120 gst-launch-1.0 -v souphttpsrc location=" + shell_quote(url) + " ! flvdemux name=d"
        " d.video ! queue ! h264parse ! avdec_h264 ! identity eos-after=" + std::to_string(25 * seconds + 1) +
        " ! fakesink name=vsink silent=false sync=false"
        " d.audio ! queue ! aacparse ! avdec_aac ! identity eos-after=" + std::to_string(44100 * seconds / 1024 + 1) +
        " ! fakesink name=asink silent=false sync=false > " + shell_quote(log) + " 2>&1";
    d.status = qorv::test::run_command(cmd);
    d.output = qorv::test::read_file(log);
    // "... last-message = chain ... (vsink:sink) (N bytes, dts: ..., pts: H:MM:SS.nnnnnnnnn, ..."
    double first[2] = {-1, -1}, last[2] = {0, 0};
    for (size_t p = d.output.find("last-message = chain"); p != std::string::npos;
         p = d.output.find("last-message = chain", p + 1)) {
        const size_t eol = d.output.find('\n', p);
        const std::string line = d.output.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
        const int k = line.find("(vsink:sink)") != std::string::npos ? 0 : line.find("(asink:sink)") != std::string::npos ? 1 : -1;
        const size_t at = line.find("pts: ");
        unsigned h = 0, m = 0;
        double sec = 0;
        if (k < 0 || at == std::string::npos || sscanf(line.c_str() + at + 5, "%u:%u:%lf", &h, &m, &sec) != 3) continue;
        const double t = h * 3600.0 + m * 60.0 + sec;
        ++(k == 0 ? d.video_frames : d.audio_frames);
        if (first[k] < 0) first[k] = t;
        last[k] = t;
    }
    d.video_span_s = first[0] < 0 ? 0 : last[0] - first[0];
    d.audio_span_s = first[1] < 0 ? 0 : last[1] - first[1];
    const size_t caps = d.output.find("vsink.GstPad:sink: caps = ");
    if (caps != std::string::npos) d.video_caps = d.output.substr(caps, d.output.find('\n', caps) - caps);
    return d;
}

// flvmeta's check of an FLV file at level "error": its exit status (0: no
// error found) with its report in `report`.
inline int flvmeta_check(const std::string &file, std::string *report)
{
    const std::string out = file + ".check";
    const int rc = qorv::test::run_command("flvmeta --check --level=error " + qorv::test::shell_quote(file) + " > " +
                                           qorv::test::shell_quote(out) + " 2>&1");
    if (report) *report = qorv::test::read_file(out);
    return rc;
}

}  // namespace flowcast_e2e
