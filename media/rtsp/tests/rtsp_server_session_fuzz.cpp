// Hostile client bytes for the RTSP server session: requests, interleaved
// frames and junk, cut into pieces at places the input chooses, with the
// server admitting, refusing, keeping or stopping as the input says.
//
// Input: byte 0 chooses the server (bits 0-1: admit every request, keep the
// first one waiting, refuse with 401, or drop without an answer; bit 2: the
// DESCRIBE waits for its SDP; bit 3: the reading stops after each SETUP;
// bit 4: answers stay unwritten; bit 5: the session starts set up), byte 1
// the piece sizes; the rest is what the client sends.
//
// Checked: no crash; `used` never passes the input; the bytes the session
// holds stay within the parser's and framer's caps; every answer is one
// status line with CSeq and an exact Content-Length; no more answers wait
// unwritten than the bound lets through; nothing is read after a failure.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/http_parser.h"
#include "rtsp/tests/rtsp_server_harness.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void check_answer(const std::string &a)
{
    check(a.rfind("RTSP/1.0 ", 0) == 0);
    check(a.find("\r\nCSeq: ") != std::string::npos);
    size_t end = a.find("\r\n\r\n");
    check(end != std::string::npos);
    size_t cl = a.find("\r\nContent-Length: ");
    check(cl != std::string::npos && cl < end);
    size_t length = strtoul(a.c_str() + cl + 18, nullptr, 10);
    check(a.size() == end + 4 + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    rtsp::RtspServerLimits limits;
    limits.max_answers_outstanding = 8;
    rtsp_test::ScriptedServerSession s(limits);
    static const int kAdmit[] = {rtsp::RTSP_ADMIT_YES, rtsp::RTSP_ADMIT_WAIT, -401, rtsp::RTSP_ADMIT_IGNORE};
    s.admit = kAdmit[mode & 3];
    s.describe_at_once = !(mode & 4);
    if (mode & 8) s.stop_after = "SETUP";
    s.hold_answers = (mode & 16) != 0;
    if (mode & 32) s.set_up("S");
    const size_t cap = HTTP_PARSER_MAX_HEADER_SIZE + limits.max_request_content + HTTP_PARSER_MAX_PIPELINED +
                       rtsp::RtspInterleavedFramer::kMaxFrame;
    size_t pos = 2;
    size_t cut = data[1] ? data[1] : 1;
    std::string pending;  // bytes a stop or a wait left unread
    bool failed = false;
    int waits = 0;
    while (pos < size || !pending.empty()) {
        size_t n = size - pos < cut ? size - pos : cut;
        std::string piece = pending + std::string(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        pending.clear();
        size_t used = 0;
        const size_t before = s.answers.size();
        int r = s.feed(reinterpret_cast<const uint8_t *>(piece.data()), piece.size(), &used);
        check(used <= piece.size());
        check(s.held_bytes() <= cap);
        if (s.hold_answers) check(s.answers.size() <= limits.max_answers_outstanding + 1);
        check(s.answers.size() - before <= piece.size() / 10 + 1);
        if (r == rtsp::RTSP_FEED_FAIL) {
            failed = true;
            break;
        }
        if (r == rtsp::RTSP_FEED_WAIT) {
            // The server learns who the client is: the request goes on.
            check(s.held_request());
            if (++waits > 1) s.admit = waits % 2 ? -403 : rtsp::RTSP_ADMIT_YES;
            else s.admit = rtsp::RTSP_ADMIT_YES;
            if (s.handle_held_request() != 0) {
                failed = true;
                break;
            }
        }
        if (r == rtsp::RTSP_FEED_STOPPED || r == rtsp::RTSP_FEED_WAIT) {
            check(used <= piece.size());
            pending = piece.substr(used);
            if (r == rtsp::RTSP_FEED_STOPPED) s.stop_after.clear();
            if (pending.empty() && pos >= size) break;
        } else {
            check(used == piece.size());
        }
        cut = 1 + (cut * 7 + n) % 251;
    }
    if (failed) {
        size_t used = 1;
        const uint8_t more[] = {'O', 'P', 'T'};
        check(s.feed(more, sizeof(more), &used) == rtsp::RTSP_FEED_FAIL || s.held_request());
    }
    for (const auto &a : s.answers) check_answer(a.text);
    return 0;
}

// Seeds: a player's whole road with its RTCP, a flood of keep-alives, a
// "$" in a parameter body, line ends between frames, a largest frame, a
// cut request and endless header lines.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string u = "rtsp://h:554/live/DEV?token=t";
    auto req = [&](const std::string &m, const std::string &uri, int cseq, const std::string &h) {
        return m + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + h + "\r\n";
    };
    const std::string rtcp = std::string("$\x01\x00\x08\x81\xC9\x00\x01\x00\x00\x00\x01", 12);
    const std::string road = req("OPTIONS", u, 1, "") + req("DESCRIBE", u, 2, "Accept: application/sdp\r\n") +
                             req("SETUP", u + "/track0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
                             req("SETUP", u + "/track1", 4, "Transport: RTP/AVP/TCP;unicast\r\n") + rtcp +
                             req("PLAY", u, 5, "Session: S\r\nRange: npt=0.000-\r\nScale: 2\r\n") + rtcp + "\r\n" +
                             req("PAUSE", u, 6, "Session: S\r\n") + req("TEARDOWN", u, 7, "Session: S\r\n");
    std::string flood;
    for (int k = 0; k < 40; ++k) flood += req("GET_PARAMETER", u, 9, "Session: S\r\n");
    const std::string dollar = req("SET_PARAMETER", u, 8, "X-A: $1\r\nContent-Length: 6\r\n") + "$$$$\r\n" + rtcp;
    std::string big = "$";
    big.push_back('\x00');
    big.push_back('\xff');
    big.push_back('\xff');
    big += std::string(65535, 'r');
    big += req("OPTIONS", u, 10, "");
    std::string endless = "OPTIONS " + u + " RTSP/1.0\r\n";
    for (int k = 0; k < 3000; ++k) endless += "X-Header-" + std::to_string(k) + ": value\r\n";
    const std::string cut = req("PLAY", u, 11, "Session: S\r\nRange: npt=").substr(0, 60);
    for (uint8_t mode : {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x10, 0x20, 0x29, 0x3d}) {
        for (const std::string *body : std::initializer_list<const std::string *>{&road, &flood, &dollar, &big, &endless, &cut}) {
            std::vector<uint8_t> in = {mode, 37};
            in.insert(in.end(), body->begin(), body->end());
            out->push_back(in);
        }
    }
    return out->size();
}
