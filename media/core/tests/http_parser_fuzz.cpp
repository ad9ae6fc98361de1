// Randomized input for the HTTP/RTSP message parser.
//
// The first input byte picks the mode (request, response or either) and a
// cut step; the rest is the byte stream.  It is parsed once whole and once in pieces, and both runs must see
// the same messages (pipelined ones included) with the same fields.  Every
// getter is read on every message, and every text it returns must lie inside
// the parser's bytes and be terminated.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "net/http_parser.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

size_t text_len(const char *s)
{
    // strlen under ASan: an unterminated text is caught as an over-read.
    return s ? strlen(s) : 0;
}

std::string describe(http_parser_t *p, bool complete)
{
    std::string d;
    auto add = [&d](const char *s) {
        d += s ? s : "<null>";
        d += '\n';
    };
    add(http_get_request_method(p));
    add(http_get_request_uri(p));
    add(http_get_status_reason(p));
    d += std::to_string(http_get_status_code(p)) + "\n";
    char proto[17];
    int major = 0, minor = 0;
    if (http_get_version(p, proto, &major, &minor) == 0) {
        check(text_len(proto) <= 16);
        d += std::string(proto) + std::to_string(major) + "." + std::to_string(minor) + "\n";
    }
    int count = http_get_header_count(p);
    check(count >= 0 && count <= HTTP_PARSER_MAX_HEADERS);
    for (int i = 0; i < count; ++i) {
        const char *n = nullptr, *v = nullptr;
        check(http_get_header(p, i, &n, &v) == 0);
        check(text_len(n) > 0);
        d += std::string(n) + ":" + v + "\n";
        check(http_get_header_by_name(p, n) != nullptr);
    }
    check(http_get_header(p, count, nullptr, nullptr) == 22);
    int value = 0;
    http_get_header_by_name2(p, "Content-Length", &value);
    add(http_get_content_type(p));
    add(http_get_content_encoding(p));
    add(http_get_transfer_encoding(p));
    add(http_get_cookie(p));
    add(http_get_location(p));
    d += std::to_string(http_get_connection(p)) + "\n";
    size_t n = 0;
    const char *body = static_cast<const char *>(http_get_content_partial(p, &n));
    check(n <= http_parser_buffered(p));
    if (body) {
        d.append(body, n);
        // A complete body is terminated; a chunked one in progress is not.
        if (complete) check(body[n] == '\0');
    }
    d += "|" + std::to_string(http_get_content_length(p));
    return d;
}

// Parses the stream fed in pieces of `step` bytes (0: whole); returns one
// description per message and the final result code.
std::vector<std::string> run(int mode, const uint8_t *data, size_t size, size_t step, int *final_rc)
{
    std::vector<std::string> out;
    http_parser_t *p = http_parser_create(mode, 0);
    check(p != nullptr);
    size_t pos = 0;
    int rc = HTTP_PARSER_MORE;
    bool eof_sent = false;
    while (out.size() < 64) {
        size_t n = 0;
        if (pos < size) {
            n = step == 0 ? size - pos : std::min(step, size - pos);
            rc = http_parser_input(p, data + pos, &n);
            pos += step == 0 ? size - pos : std::min(step, size - pos);
        } else {
            rc = http_parser_input(p, nullptr, &n);
            eof_sent = true;
        }
        // The buffer holds at most one capped message and what follows it in
        // the same read.
        check(http_parser_buffered(p) <= 2 * HTTP_PARSER_MAX_HEADER_SIZE + http_get_max_size() + size + 2);
        if (rc == HTTP_PARSER_DONE) {
            check(n <= http_parser_buffered(p));
            out.push_back(describe(p, true));
            http_parser_clear_parsed_data(p);
            check(http_parser_buffered(p) == n);
            eof_sent = false;
            continue;
        }
        if (rc == HTTP_PARSER_ERROR) {
            check(http_parser_get_error(p) != HTTP_PARSER_OK);
            break;
        }
        check(rc == HTTP_PARSER_MORE || rc == HTTP_PARSER_BODY);
        describe(p, false);  // partial state: getters must be safe too
        if (eof_sent) break;
    }
    http_parser_destroy(p);
    *final_rc = rc;
    return out;
}

}  // namespace

// Malformed input is the rule here: keep the parser's warnings out of the
// output.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int mode = (data[0] & 1) ? HTTP_PARSER_REQUEST : HTTP_PARSER_RESPONSE;
    if ((data[0] & 0xc0) == 0xc0) mode = HTTP_PARSER_ANY;  // a quarter of the runs take either kind
    size_t step = 1 + (data[0] >> 1) % 17;
    int rc_whole = 0, rc_pieces = 0;
    std::vector<std::string> whole = run(mode, data + 1, size - 1, 0, &rc_whole);
    std::vector<std::string> pieces = run(mode, data + 1, size - 1, step, &rc_pieces);
    check(whole == pieces);
    check((rc_whole == HTTP_PARSER_ERROR) == (rc_pieces == HTTP_PARSER_ERROR));
    for (int code = -1; code < 700; code += 37) check(http_reason_phrase(code) != nullptr);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *requests[] = {
        "\x01GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
        "\x03POST /v1/x HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "\x05POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;e=1\r\nWiki\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.0\n\n",
        "\x07GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n",
        "\x09SETUP rtsp://h/live/s/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
        "\x00HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: a=b\r\nLocation: /x\r\n\r\nokHTTP/1.1 204 No\r\n\r\n",
        "\x02HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "\x04HTTP/1.0 200 OK\r\n\r\nuntil the end",
        "\x06RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nv=0",
    };
    for (const char *r : requests) {
        size_t len = 1 + strlen(r + 1);
        out->emplace_back(reinterpret_cast<const uint8_t *>(r), reinterpret_cast<const uint8_t *>(r) + len);
    }
    return out->size();
}
