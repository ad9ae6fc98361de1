// A small RTSP client for the playout tests: requests with CSeq, answers
// with their headers and body, and interleaved RTP/RTCP packets read from the
// same TCP connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"

namespace rtsp_test {

using namespace qorv::test;

// The code stays 0 when sending failed, no complete answer came in time, or the message did not
// start with "RTSP/1.0 ", so 0 never stands for a parsed status.
struct RtspAnswer {
    int code = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;
};

// The data holds the payload alone; the four framing bytes are already stripped.
struct Interleaved {
    int channel = 0;
    std::vector<uint8_t> data;
};

// A hand-written RTSP client on a blocking socket; interleaved packets that
// arrive between answers are collected.
class RtspClient {
public:
    explicit RtspClient(uint16_t port) { m_fd = tolm_test_connect("127.0.0.1", port, 2000); }
    ~RtspClient()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool send_text(const std::string &text)
    {
        // A partial send counts as failure. MSG_NOSIGNAL makes a connection closed by the peer
        // show up as a false result instead of a SIGPIPE that would end the test process.
        return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // Returns the first complete answer without comparing its CSeq, so keep one request
    // outstanding at a time. Each header in extra must bring its own CRLF, because the one
    // appended here closes the header block.
    RtspAnswer request(const std::string &method, const std::string &uri, const std::string &extra = "",
                       int timeout_ms = 8000)
    {
        std::string req = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n";
        if (!m_session.empty()) req += "Session: " + m_session + "\r\n";
        req += extra + "\r\n";
        RtspAnswer a;
        if (!send_text(req)) return a;
        a = read_answer(timeout_ms);
        auto it = a.headers.find("session");
        // Drops parameters: "S;timeout=60" is kept as "S". Without a semicolon find gives npos and
        // substr keeps the whole value.
        if (it != a.headers.end()) m_session = it->second.substr(0, it->second.find(';'));
        return a;
    }

    // Reads until one RTSP answer is complete (interleaved data is kept).
    RtspAnswer read_answer(int timeout_ms)
    {
        RtspAnswer a;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The buffer is tried before the socket, since one earlier read may have brought
            // several messages.
            if (take_answer(&a)) return a;
            if (!fill(deadline)) return a;
        }
    }

    // Reads interleaved packets for a while (or until `count` are there).
    void collect(int ms, size_t count = SIZE_MAX)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The count is compared with everything in packets, including those from earlier calls,
        // and one read can overshoot it.
        while (packets.size() < count) {
            RtspAnswer ignored;
            while (take_answer(&ignored)) answers_between.push_back(ignored);
            if (!fill(deadline)) break;
        }
    }

    // True once the server closed the connection.
    bool wait_closed(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_eof) {
            RtspAnswer ignored;
            while (take_answer(&ignored)) answers_between.push_back(ignored);
            if (!fill(deadline)) break;
        }
        return m_eof;
    }

    std::vector<Interleaved> packets;
    std::vector<RtspAnswer> answers_between;
    // Learned from the latest answer that carried a Session header; while empty, requests go out
    // without one.
    std::string m_session;

private:
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (m_eof) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than one whole millisecond left truncates to 0 and counts as expired.
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char b[65536];
        ssize_t n = recv(m_fd, b, sizeof(b), 0);
        if (n <= 0) {
            // Both an orderly close and a receive error land here. The flag is never reset, but
            // bytes already buffered can still be parsed.
            m_eof = true;
            return false;
        }
        m_buf.append(b, static_cast<size_t>(n));
        return true;
    }

    // Takes interleaved packets off the front; then one answer if complete.
    bool take_answer(RtspAnswer *a)
    {
        for (;;) {
            if (m_buf.empty()) return false;
            if (m_buf[0] == '$') {
                if (m_buf.size() < 4) return false;
                // The length is big-endian and excludes the four-byte header: bytes 0x01 0x2C give
                // 300, so 304 bytes leave the buffer.
                size_t len = (static_cast<uint8_t>(m_buf[2]) << 8) | static_cast<uint8_t>(m_buf[3]);
                if (m_buf.size() < 4 + len) return false;
                Interleaved p;
                p.channel = static_cast<uint8_t>(m_buf[1]);
                p.data.assign(m_buf.begin() + 4, m_buf.begin() + 4 + static_cast<long>(len));
                packets.push_back(std::move(p));
                m_buf.erase(0, 4 + len);
                continue;
            }
            size_t end = m_buf.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            std::string head = m_buf.substr(0, end);
            RtspAnswer r;
            // Offset 9 skips "RTSP/1.0 ", so "RTSP/1.0 200 OK" yields 200.
            if (head.rfind("RTSP/1.0 ", 0) == 0) r.code = atoi(head.c_str() + 9);
            size_t pos = head.find("\r\n");
            // pos sits on the CRLF before each header line. The last line has none after it,
            // because head stops before the blank line, so next becomes npos and ends the loop.
            while (pos != std::string::npos) {
                size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                size_t c = line.find(':');
                if (c != std::string::npos) {
                    std::string name = line.substr(0, c);
                    for (auto &ch : name) ch = static_cast<char>(tolower(ch));
                    std::string v = line.substr(c + 1);
                    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
                    // A repeated header keeps only its last value.
                    r.headers[name] = v;
                }
                pos = next;
            }
            size_t clen = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            // Nothing has been removed yet, so an incomplete body leaves the headers in place to
            // be parsed again after the next read.
            if (m_buf.size() < end + 4 + clen) return false;
            r.body = m_buf.substr(end + 4, clen);
            r.raw = m_buf.substr(0, end + 4 + clen);
            m_buf.erase(0, end + 4 + clen);
            *a = r;
            return true;
        }
    }

    int m_fd = -1;
    int m_cseq = 0;
    bool m_eof = false;
    std::string m_buf;
};

}  // namespace rtsp_test
