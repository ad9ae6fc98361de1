// Incremental HTTP/1.x (and RTSP) message parser; see http_parser.h.
//
// Layout of the buffer while one message is parsed (it always starts at
// offset 0; http_parser_clear_parsed_data moves the next message there):
//
//   [first line + header fields][body ...][bytes not yet parsed]
//
// The first line and the header block are parsed line by line; the scan for
// the end of a line resumes where the previous call stopped, so a message
// fed one byte at a time costs no more than one fed whole.  A chunked body is
// decoded in place: chunk data is moved down to follow the data decoded
// before it, and at the end of every call the unparsed rest is moved behind
// the decoded data, so the buffer never holds much more than the decoded
// body.  When a message is complete and more bytes follow it, those bytes are
// moved one byte further so that the body can be followed by a zero byte.
#include "net/http_parser.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "base/tolm_log.h"
#include "securec.h"

namespace {

// States run downwards through one message and are entered by the parse functions in that order.
// ST_DONE and ST_ERROR hold until one of the clear functions resets the message.
enum ParserState {
    ST_FIRST_LINE = 0,
    ST_HEADERS = 100,
    ST_BODY_LENGTH = 200,     // Content-Length body
    ST_BODY_UNTIL_EOF = 201,  // response body without length: until the input ends
    // A chunked body cycles through size, data and data end for each chunk; a chunk of size zero
    // leads to the trailer and from there to ST_DONE.
    ST_CHUNK_SIZE = 202,
    ST_CHUNK_DATA = 203,
    ST_CHUNK_DATA_END = 204,  // the CRLF behind a chunk's data
    ST_CHUNK_TRAILER = 205,
    ST_DONE = 300,
    ST_ERROR = -1,
};

// Offsets into the parser's buffer, not pointers, because the buffer may move when it grows. Name
// and value are both ended by a zero byte written into the buffer, so they can be handed out as C
// strings.
struct HeaderEntry {
    size_t name;
    size_t name_len;
    size_t value;
    size_t value_len;
};

// 0 selects HTTP_PARSER_DEFAULT_MAX_CONTENT. The value stands alone and orders no other memory, so
// relaxed access is enough. It is read at each check, so a change also reaches messages already
// being parsed.
std::atomic<size_t> g_max_content{0};

const size_t kInitialHeaders = 16;

}  // namespace

// One connection's parser: a growing buffer plus offsets into it. `size` stays below `capacity`,
// and buf[size] is a zero byte after each input or clear. The struct has no lock, so callers must
// not use one parser from two threads at once.
struct http_parser_t {
    char *buf;
    size_t size;
    size_t capacity;

    int mode;
    int message_mode;  // the mode of the message being parsed (decided by its first line in HTTP_PARSER_ANY)
    int state;
    int error;
    uint32_t param;
    int log_id;
    size_t max_content;  // 0: the process-wide cap

    // Line scanning (first line, header fields, chunk-size lines, trailer).
    size_t line_start;  // first byte of the line being read
    // Bytes before this offset are known to hold no LF for the current line, which spares
    // searching them again.
    size_t scan;        // where the search for its LF resumes

    // First line: offsets and lengths of the three tokens.
    size_t tok[3];
    // For a request the tokens are method, URI and version; for a reply they are version, status
    // code and reason.
    size_t tok_len[3];
    // Up to 16 letters and the zero byte; parse_version enforces the limit.
    char protocol[17];
    int version_major;
    int version_minor;
    int status_code;

    HeaderEntry *headers;
    int header_count;
    int header_capacity;

    size_t body;             // offset of the body (end of the header block)
    // With a chunked body this grows together with `decoded`. It must be known, 0 or more, before
    // finish_message runs.
    int64_t content_length;  // -1 while unknown
    int connection_close;
    // 0 can stand for "absent" because offset 0 belongs to the first line and a header value lies
    // further on.
    size_t content_encoding;  // value offsets, 0 when absent
    size_t transfer_encoding;
    size_t cookie;
    size_t location;
    int chunked;

    // Chunked body.
    size_t raw;              // position in the raw chunked data
    size_t chunk_remaining;  // data bytes of the current chunk still to come
    size_t decoded;          // decoded bytes behind `body`
    // Sums the finished trailer lines, so the size limit holds for the trailer as a whole and not
    // per line.
    size_t trailer_bytes;

    size_t message_end;  // once done: first byte behind the message (and its zero byte)
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_tchar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The test for zero is needed because strchr also finds the terminating zero byte of its own
    // string.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Control bytes other than the tab are never part of a first line or a
// header field; a zero byte in particular would cut the texts we hand out.
bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

size_t content_cap(const http_parser_t *p)
{
    // A limit set on the parser goes before the process-wide one.
    return p->max_content ? p->max_content : http_get_max_size();
}

const char *error_text(int error)
{
    switch (error) {
    case HTTP_PARSER_E_FIRST_LINE: return "bad first line";
    case HTTP_PARSER_E_HEADER: return "bad header field";
    case HTTP_PARSER_E_CHUNK: return "bad chunked body";
    case HTTP_PARSER_E_HEADER_TOO_LARGE: return "header block too large";
    case HTTP_PARSER_E_TOO_MANY_HEADERS: return "too many header fields";
    case HTTP_PARSER_E_BODY_TOO_LARGE: return "body too large";
    case HTTP_PARSER_E_NOMEM: return "out of memory";
    default: return "ok";
    }
}

// Puts the parser into ST_ERROR and gives callers the code to return. From then on
// http_parser_input refuses data until the parser is cleared.
int fail(http_parser_t *p, int error)
{
    p->state = ST_ERROR;
    p->error = error;
    // The bytes themselves are not logged: they may carry tokens.
    TOLM_LOG_WARN(p->log_id, "http parser: %s (%zu bytes buffered)", error_text(error), p->size);
    return HTTP_PARSER_ERROR;
}

// Resets what belongs to one message. The buffer, its size, the header array and the settings
// (mode, param, log id, limit) are left alone, so callers must have put the right bytes at offset
// 0 themselves.
void reset_message(http_parser_t *p)
{
    p->state = ST_FIRST_LINE;
    p->error = HTTP_PARSER_OK;
    p->message_mode = p->mode;
    p->line_start = 0;
    p->scan = 0;
    memset_s(p->tok, sizeof(p->tok), 0, sizeof(p->tok));
    memset_s(p->tok_len, sizeof(p->tok_len), 0, sizeof(p->tok_len));
    p->protocol[0] = '\0';
    p->version_major = 0;
    p->version_minor = 0;
    p->status_code = 0;
    p->header_count = 0;
    p->body = 0;
    p->content_length = -1;
    p->connection_close = 0;
    p->content_encoding = 0;
    p->transfer_encoding = 0;
    p->cookie = 0;
    p->location = 0;
    p->chunked = 0;
    p->raw = 0;
    p->chunk_remaining = 0;
    p->decoded = 0;
    p->trailer_bytes = 0;
    p->message_end = 0;
}

// Room for `n` more bytes, the gap byte that may be inserted behind a body
// and the terminating zero.
int reserve(http_parser_t *p, size_t n)
{
    // The two extra bytes are the gap that finish_message may insert and the final zero. The
    // subtraction cannot wrap, as size stays below capacity.
    if (p->capacity - p->size >= n + 2) return 0;
    size_t step;
    // Steps are 8 KiB up to a capacity of 16 KiB, 2 MiB up to 4 MiB, and 50 MiB above. A full
    // buffer of 1024 bytes that needs 100 more grows to 1024 + 8192 = 9216.
    if (p->capacity <= 16384) {
        step = 8192;
    } else if (p->capacity <= 0x400000) {
        step = 0x200000;
    } else {
        step = 0x3200000;
    }
    size_t needed = p->size + n + 2;
    // Large steps keep reallocations rare, but never reserve far beyond
    // what one capped message can use.
    size_t limit = 2 * (size_t)HTTP_PARSER_MAX_HEADER_SIZE + content_cap(p) + 2;
    size_t grown = p->capacity + (step > n + 2 ? step : n + 2);
    // The order of the two limits matters: the ceiling is applied first and the real need second,
    // so the new bytes fit even when they go beyond the ceiling.
    if (grown > limit) grown = limit;
    if (grown < needed) grown = needed;
    // The result goes into a separate pointer, so on failure the old buffer and its data stay
    // usable.
    char *nb = static_cast<char *>(realloc(p->buf, grown));
    if (nb == nullptr) return -1;
    p->buf = nb;
    p->capacity = grown;
    return 0;
}

HeaderEntry *new_header(http_parser_t *p)
{
    // nullptr stands for two cases, too many fields and no memory; parse_header_line tells them
    // apart by header_count.
    if (p->header_count >= HTTP_PARSER_MAX_HEADERS) return nullptr;
    if (p->header_count == p->header_capacity) {
        // Grows by half, 16, 24, 36 and so on, up to HTTP_PARSER_MAX_HEADERS. The array survives
        // reset_message and is used again for the next message.
        int cap = p->header_capacity ? p->header_capacity + p->header_capacity / 2 : (int)kInitialHeaders;
        if (cap > HTTP_PARSER_MAX_HEADERS) cap = HTTP_PARSER_MAX_HEADERS;
        auto *nh = static_cast<HeaderEntry *>(realloc(p->headers, sizeof(HeaderEntry) * (size_t)cap));
        if (nh == nullptr) return nullptr;
        p->headers = nh;
        p->header_capacity = cap;
    }
    return &p->headers[p->header_count++];
}

// Finds the LF that ends the line starting at p->line_start.  Returns its
// offset, or -1 when it has not arrived yet (the scan resumes there later).
long find_line_end(http_parser_t *p)
{
    // line_start may have moved past the old search position after a line was consumed.
    if (p->scan < p->line_start) p->scan = p->line_start;
    if (p->scan >= p->size) return -1;
    const void *lf = memchr(p->buf + p->scan, '\n', p->size - p->scan);
    if (lf == nullptr) {
        // Everything received so far has been searched, so the next call begins with the new
        // bytes.
        p->scan = p->size;
        return -1;
    }
    return (long)(static_cast<const char *>(lf) - p->buf);
}

// End of a line's content: before "\r\n" or "\n".  A CR anywhere else in the
// line is malformed.
bool line_content_end(const http_parser_t *p, size_t start, size_t lf, size_t *end)
{
    size_t e = lf;
    // Just one CR directly before the LF belongs to the line end; with "a\r\r\n" the first CR
    // remains and the loop below refuses the line.
    if (e > start && p->buf[e - 1] == '\r') --e;
    for (size_t i = start; i < e; ++i) {
        if (p->buf[i] == '\r') return false;
    }
    *end = e;
    return true;
}

// "NAME/major.minor", NAME of 1-16 letters, one to three digits each.
bool parse_version(http_parser_t *p, size_t off, size_t len)
{
    const char *s = p->buf + off;
    size_t i = 0;
    while (i < len && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    // i is tested against len before s[i] is read. At most 16 letters pass, which leaves room for
    // the zero byte in `protocol`.
    if (i == 0 || i > 16 || i >= len || s[i] != '/') return false;
    memcpy_s(p->protocol, sizeof(p->protocol), s, i);
    p->protocol[i] = '\0';
    ++i;
    int numbers[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        size_t digits = 0;
        // Reads up to four digits so that a fourth one is noticed and refused below; this also
        // keeps the number far from overflow.
        while (i < len && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            numbers[k] = numbers[k] * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3) return false;
        if (k == 0) {
            if (i >= len || s[i] != '.') return false;
            ++i;
        }
    }
    // Nothing may follow the minor number: "HTTP/1.1x" is refused.
    if (i != len) return false;
    p->version_major = numbers[0];
    p->version_minor = numbers[1];
    return true;
}

// Splits the line from both ends: the method up to the first blank, the version from the last one,
// and the URI is what lies between. "GET /a b HTTP/1.1" thus gives the URI "/a b". The buffer is
// changed only after every check has passed.
bool parse_request_line(http_parser_t *p, size_t start, size_t end)
{
    char *b = p->buf;
    // Method: up to the first blank.
    size_t i = start;
    while (i < end && !is_blank(b[i])) ++i;
    size_t method_end = i;
    while (i < end && is_blank(b[i])) ++i;
    size_t uri_start = i;
    // Version: the last token of the line; blanks inside the URI stay in it.
    size_t v_end = end;
    while (v_end > uri_start && is_blank(b[v_end - 1])) --v_end;
    size_t v_start = v_end;
    while (v_start > uri_start && !is_blank(b[v_start - 1])) --v_start;
    size_t uri_end = v_start;
    while (uri_end > uri_start && is_blank(b[uri_end - 1])) --uri_end;

    // Refuses a line with a missing part. With just two words the second is taken as the version,
    // which leaves the URI empty.
    if (method_end == start || uri_end <= uri_start || v_end - v_start <= 4) return false;
    for (size_t k = start; k < method_end; ++k) {
        if (!is_tchar((unsigned char)b[k])) return false;
    }
    for (size_t k = uri_start; k < uri_end; ++k) {
        if (is_ctl((unsigned char)b[k])) return false;
    }
    if (!parse_version(p, v_start, v_end - v_start)) return false;

    p->tok[0] = start;
    p->tok_len[0] = method_end - start;
    p->tok[1] = uri_start;
    p->tok_len[1] = uri_end - uri_start;
    p->tok[2] = v_start;
    p->tok_len[2] = v_end - v_start;
    // The zero bytes fall on blanks or on the line's CR or LF, so no token loses a character.
    b[method_end] = '\0';
    b[uri_end] = '\0';
    b[v_end] = '\0';
    return true;
}

// Expects version, three-digit code and an optional reason. The reason runs to the end of the
// line, blanks included.
bool parse_status_line(http_parser_t *p, size_t start, size_t end)
{
    char *b = p->buf;
    size_t i = start;
    while (i < end && !is_blank(b[i])) ++i;
    size_t v_end = i;
    // A version token still running at its ninth byte is not a version.
    if (v_end - start > 8 || v_end - start <= 4) return false;
    if (!parse_version(p, start, v_end - start)) return false;
    while (i < end && is_blank(b[i])) ++i;
    size_t code_start = i;
    while (i < end && !is_blank(b[i])) ++i;
    size_t code_end = i;
    if (code_end - code_start != 3) return false;
    int code = 0;
    for (size_t k = code_start; k < code_end; ++k) {
        if (b[k] < '0' || b[k] > '9') return false;
        code = code * 10 + (b[k] - '0');
    }
    // Refuses codes with a leading zero, such as "099".
    if (code < 100) return false;
    while (i < end && is_blank(b[i])) ++i;
    size_t reason_start = i;
    for (size_t k = reason_start; k < end; ++k) {
        if (is_ctl((unsigned char)b[k])) return false;
    }
    p->status_code = code;
    p->tok[0] = start;
    p->tok_len[0] = v_end - start;
    p->tok[1] = code_start;
    p->tok_len[1] = 3;
    p->tok[2] = reason_start;
    // May be 0: for "HTTP/1.1 200" the reason is an empty string, not a missing one.
    p->tok_len[2] = end - reason_start;
    b[v_end] = '\0';
    b[code_end] = '\0';
    b[end] = '\0';
    return true;
}

int parse_first_line(http_parser_t *p)
{
    // Loops only to pass over blank lines; the first line with content ends it, as success or
    // failure.
    for (;;) {
        long lf = find_line_end(p);
        if (lf < 0) {
            // Without an LF the whole buffer counts as header, so an endless line is stopped here
            // instead of growing the buffer.
            if (p->size > HTTP_PARSER_MAX_HEADER_SIZE) return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
            return HTTP_PARSER_MORE;
        }
        // The message begins at offset 0, so lf + 1 is the header size so far. Skipped blank lines
        // count towards it.
        if ((size_t)lf + 1 > HTTP_PARSER_MAX_HEADER_SIZE) return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
        size_t start = p->line_start;
        size_t end = 0;
        if (!line_content_end(p, start, (size_t)lf, &end)) return fail(p, HTTP_PARSER_E_FIRST_LINE);
        while (start < end && is_blank(p->buf[start])) ++start;
        if (start == end) {
            // Blank lines before the first line are skipped.
            p->line_start = (size_t)lf + 1;
            continue;
        }
        if (p->mode == HTTP_PARSER_ANY) {
            // A status line starts with the version ("RTSP/1.0"); a method
            // cannot hold a "/", so a first word with one is a reply.
            size_t k = start;
            while (k < end && !is_blank(p->buf[k]) && p->buf[k] != '/') ++k;
            p->message_mode = k < end && p->buf[k] == '/' ? HTTP_PARSER_RESPONSE : HTTP_PARSER_REQUEST;
        }
        bool ok = p->message_mode == HTTP_PARSER_REQUEST ? parse_request_line(p, start, end)
                                                         : parse_status_line(p, start, end);
        if (!ok) return fail(p, HTTP_PARSER_E_FIRST_LINE);
        // Must move before the state changes, as parse_headers starts reading at line_start.
        p->line_start = (size_t)lf + 1;
        p->state = ST_HEADERS;
        return HTTP_PARSER_OK;
    }
}

// A header line [start, end): either a new field or the continuation of
// the previous one.
int parse_header_line(http_parser_t *p, size_t start, size_t end)
{
    // The line must not be empty, since b[start] is read below; parse_headers takes the empty line
    // as the end of the block.
    char *b = p->buf;
    for (size_t k = start; k < end; ++k) {
        if (is_ctl((unsigned char)b[k])) return fail(p, HTTP_PARSER_E_HEADER);
    }
    if (is_blank(b[start])) {
        // A folded line continues the previous field; the bytes in between
        // become spaces.
        if (p->header_count == 0) return fail(p, HTTP_PARSER_E_HEADER);
        size_t s = start;
        while (s < end && is_blank(b[s])) ++s;
        size_t e = end;
        while (e > s && is_blank(b[e - 1])) --e;
        // A continuation made of blanks alone adds nothing to the value.
        if (s == e) return HTTP_PARSER_OK;
        HeaderEntry *h = &p->headers[p->header_count - 1];
        // The field had no value yet, so it simply begins on this line.
        if (h->value_len == 0) {
            h->value = s;
        } else {
            // Overwrites the zero byte and line end left by the previous line. "X: a", CR, LF, "
            // b" becomes the value "a   b" with three spaces and length 5.
            for (size_t k = h->value + h->value_len; k < s; ++k) b[k] = ' ';
        }
        h->value_len = e - h->value;
        b[e] = '\0';
        return HTTP_PARSER_OK;
    }
    const void *colon_p = memchr(b + start, ':', end - start);
    if (colon_p == nullptr) return fail(p, HTTP_PARSER_E_HEADER);
    size_t colon = (size_t)(static_cast<const char *>(colon_p) - b);
    if (colon == start) return fail(p, HTTP_PARSER_E_HEADER);
    for (size_t k = start; k < colon; ++k) {
        // A blank before the colon is refused too, as it is not a name character.
        if (!is_tchar((unsigned char)b[k])) return fail(p, HTTP_PARSER_E_HEADER);
    }
    size_t vs = colon + 1;
    while (vs < end && is_blank(b[vs])) ++vs;
    size_t ve = end;
    while (ve > vs && is_blank(b[ve - 1])) --ve;
    HeaderEntry *h = new_header(p);
    if (h == nullptr) {
        return fail(p, p->header_count >= HTTP_PARSER_MAX_HEADERS ? HTTP_PARSER_E_TOO_MANY_HEADERS
                                                                  : HTTP_PARSER_E_NOMEM);
    }
    h->name = start;
    h->name_len = colon - start;
    h->value = vs;
    h->value_len = ve - vs;
    // Ends the name on the colon and the value on a blank, CR or LF. An empty value becomes "".
    b[colon] = '\0';
    b[ve] = '\0';
    return HTTP_PARSER_OK;
}

bool name_is(const http_parser_t *p, const HeaderEntry &h, const char *name)
{
    return strcasecmp(p->buf + h.name, name) == 0;
}

// Content-Length: an optional "-" and decimal digits.
int read_content_length(http_parser_t *p, const char *v, int64_t *out)
{
    // Returns an error code without changing the parser; end_of_headers passes it to fail().
    bool negative = false;
    const char *s = v;
    if (*s == '-') {
        negative = true;
        ++s;
    }
    if (*s == '\0') return HTTP_PARSER_E_HEADER;
    uint64_t n = 0;
    bool too_large = false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return HTTP_PARSER_E_HEADER;
        // Stops adding before the next digit could overflow 64 bits, but keeps checking that the
        // rest are digits: a malformed length is reported as a bad header, not as a large body.
        if (n > (UINT64_MAX - 9) / 10) {
            too_large = true;
        } else {
            n = n * 10 + (uint64_t)(*s - '0');
        }
    }
    if (negative) {
        // -1 leaves the length unknown; any other negative length is an
        // empty body.
        *out = n == 1 ? -1 : 0;
        return HTTP_PARSER_OK;
    }
    // Refused from the announced length, before the body is buffered.
    if (too_large || n > content_cap(p)) return HTTP_PARSER_E_BODY_TOO_LARGE;
    *out = (int64_t)n;
    return HTTP_PARSER_OK;
}

// The header block is complete: read the fields that frame the message.
int end_of_headers(http_parser_t *p, size_t body)
{
    bool have_length = false;
    int64_t length = -1;
    bool other_coding = false;
    // With repeated Set-Cookie or Location fields the last one is remembered here, while
    // http_get_header_by_name returns the first.
    for (int i = 0; i < p->header_count; ++i) {
        const HeaderEntry &h = p->headers[i];
        char *v = p->buf + h.value;
        if (name_is(p, h, "Content-Length")) {
            int64_t n = -1;
            int err = read_content_length(p, v, &n);
            if (err != HTTP_PARSER_OK) return fail(p, err);
            // Two different lengths leave the framing ambiguous.
            if (have_length && n != length) return fail(p, HTTP_PARSER_E_HEADER);
            have_length = true;
            length = n;
        } else if (name_is(p, h, "Connection")) {
            // Only the single word "close" sets the flag, in either case; a list of options clears
            // it.
            p->connection_close = strcasecmp(v, "close") == 0 ? 1 : 0;
        } else if (name_is(p, h, "Content-Encoding")) {
            p->content_encoding = h.value;
        } else if (name_is(p, h, "Set-Cookie")) {
            p->cookie = h.value;
        } else if (name_is(p, h, "Location")) {
            p->location = h.value;
        } else if (name_is(p, h, "Transfer-Encoding")) {
            p->transfer_encoding = h.value;
            if (strncasecmp(v, "chunked", 7) == 0 &&
                (v[7] == '\0' || v[7] == ',' || v[7] == ';' || is_blank(v[7]))) {
                // Cuts off whatever follows the word, so http_get_transfer_encoding returns just
                // the coding name.
                v[7] = '\0';
                p->chunked = 1;
            } else {
                // A list such as "gzip, chunked" lands here as well, because the value has to
                // start with "chunked".
                other_coding = true;
            }
        }
    }
    // The first byte behind the empty line. The line search is moved there too, for the chunk-size
    // lines.
    p->body = body;
    p->line_start = body;
    p->scan = body;
    if (p->chunked) {
        // The decoded length wins over any Content-Length.
        p->content_length = 0;
        p->raw = body;
        p->state = ST_CHUNK_SIZE;
        return HTTP_PARSER_OK;
    }
    if (other_coding && p->message_mode == HTTP_PARSER_REQUEST) {
        // A request body in a coding other than chunked has no length we
        // could find.
        return fail(p, HTTP_PARSER_E_HEADER);
    }
    // A reply in another coding does not use its Content-Length; unless its status or protocol
    // rules out a body, it is read until the input ends.
    if (length >= 0 && !other_coding) {
        p->content_length = length;
        p->state = ST_BODY_LENGTH;
        return HTTP_PARSER_OK;
    }
    if (p->message_mode == HTTP_PARSER_REQUEST) {
        // A request without Content-Length has no body.
        p->content_length = 0;
        // With length 0 the body state completes in the same parse() call, so a message without a
        // body needs no path of its own.
        p->state = ST_BODY_LENGTH;
        return HTTP_PARSER_OK;
    }
    int code = p->status_code;
    // RTSP has no body delimited by the end of the connection: a reply
    // without Content-Length has none, and the connection carries on.
    bool rtsp = strcasecmp(p->protocol, "RTSP") == 0;
    if (rtsp || (code >= 100 && code < 200) || code == 204 || code == 304) {
        p->content_length = 0;
        p->state = ST_BODY_LENGTH;
        return HTTP_PARSER_OK;
    }
    // Stays unknown until parse() sees the end of the input and fills in the number of bytes
    // received.
    p->content_length = -1;
    p->state = ST_BODY_UNTIL_EOF;
    return HTTP_PARSER_OK;
}

int parse_headers(http_parser_t *p)
{
    for (;;) {
        long lf = find_line_end(p);
        if (lf < 0) {
            if (p->size > HTTP_PARSER_MAX_HEADER_SIZE) return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
            return HTTP_PARSER_MORE;
        }
        if ((size_t)lf + 1 > HTTP_PARSER_MAX_HEADER_SIZE) return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
        size_t start = p->line_start;
        size_t end = 0;
        if (!line_content_end(p, start, (size_t)lf, &end)) return fail(p, HTTP_PARSER_E_HEADER);
        // Moved on before the line is handled, so a header block that arrives in pieces resumes
        // behind the last complete line.
        p->line_start = (size_t)lf + 1;
        if (start == end) return end_of_headers(p, (size_t)lf + 1);
        int rc = parse_header_line(p, start, end);
        if (rc != HTTP_PARSER_OK) return rc;
    }
}

// The message is complete: its body is [body, body + length) and the bytes
// behind it start at `rest`.  One zero byte is put behind the body (the
// bytes behind it move up when needed), so that the body stays terminated
// even when more bytes are appended later; it counts to the message.
void finish_message(http_parser_t *p, size_t rest)
{
    size_t content_end = p->body + (size_t)p->content_length;
    size_t leftover = p->size - rest;
    // Must run before the zero byte is written, which would otherwise destroy the first byte of
    // the next message. With a body ending at 100 and 20 more bytes, these move from 100 to 101,
    // message_end is 101 and size becomes 121. The extra byte of room comes from reserve().
    if (leftover > 0) memmove(p->buf + content_end + 1, p->buf + rest, leftover);
    p->buf[content_end] = '\0';
    p->message_end = content_end + 1;
    p->size = content_end + 1 + leftover;
    p->buf[p->size] = '\0';
    p->state = ST_DONE;
}

// Moves the unparsed chunked bytes down behind the decoded data.
void compact_chunked(http_parser_t *p)
{
    // Runs when a chunked body is still incomplete. With decoded data up to 120, raw at 150 and
    // size 170, the 20 unparsed bytes move to 120 and size becomes 140.
    size_t dst = p->body + p->decoded;
    if (p->raw == dst) return;
    size_t n = p->size - p->raw;
    size_t delta = p->raw - dst;
    if (n > 0) memmove(p->buf + dst, p->buf + p->raw, n);
    p->size = dst + n;
    p->buf[p->size] = '\0';
    p->raw = dst;
    p->line_start = dst;
    // Shifted by the same distance as the bytes, so the search for an LF resumes at the same
    // character.
    p->scan = p->scan >= delta ? p->scan - delta : 0;
}

int parse_chunked(http_parser_t *p)
{
    // Can be kept for the whole loop, as nothing in it reallocates the buffer.
    char *b = p->buf;
    for (;;) {
        switch (p->state) {
        case ST_CHUNK_SIZE: {
            p->line_start = p->raw;
            long lf = find_line_end(p);
            if (lf < 0) {
                // Limits a size line that has not ended yet; the check after the LF is found
                // covers one that arrives whole.
                if (p->size - p->raw > HTTP_PARSER_MAX_CHUNK_LINE) return fail(p, HTTP_PARSER_E_CHUNK);
                return HTTP_PARSER_MORE;
            }
            if ((size_t)lf - p->raw > HTTP_PARSER_MAX_CHUNK_LINE) return fail(p, HTTP_PARSER_E_CHUNK);
            size_t end = 0;
            if (!line_content_end(p, p->raw, (size_t)lf, &end)) return fail(p, HTTP_PARSER_E_CHUNK);
            size_t i = p->raw;
            size_t chunk = 0;
            size_t cap = content_cap(p);
            while (i < end) {
                char c = b[i];
                int d;
                if (c >= '0' && c <= '9') {
                    d = c - '0';
                } else if (c >= 'a' && c <= 'f') {
                    d = c - 'a' + 10;
                } else if (c >= 'A' && c <= 'F') {
                    d = c - 'A' + 10;
                } else {
                    break;
                }
                // Adds one hexadecimal digit: "1A" gives 1 and then 26. The limit is tested after
                // each digit, so a long run stops at the first value above it.
                chunk = chunk * 16 + (size_t)d;
                if (chunk > cap) return fail(p, HTTP_PARSER_E_BODY_TOO_LARGE);
                ++i;
            }
            // At least one digit is required; an empty line is not a size of zero.
            if (i == p->raw) return fail(p, HTTP_PARSER_E_CHUNK);
            // Chunk extensions are ignored.
            if (i < end && b[i] != ';' && !is_blank(b[i])) return fail(p, HTTP_PARSER_E_CHUNK);
            // The limit covers the sum of the chunks, and is tested before the data of this one is
            // taken.
            if (p->decoded + chunk > cap) return fail(p, HTTP_PARSER_E_BODY_TOO_LARGE);
            p->raw = (size_t)lf + 1;
            if (chunk == 0) {
                p->state = ST_CHUNK_TRAILER;
            } else {
                p->chunk_remaining = chunk;
                p->state = ST_CHUNK_DATA;
            }
            break;
        }
        case ST_CHUNK_DATA: {
            size_t avail = p->size - p->raw;
            size_t n = avail < p->chunk_remaining ? avail : p->chunk_remaining;
            size_t dst = p->body + p->decoded;
            // Closes the gap left by the size line and the previous line end. memmove is needed
            // because source and target may overlap.
            if (n > 0 && dst != p->raw) memmove(b + dst, b + p->raw, n);
            p->decoded += n;
            // Kept equal to `decoded`, since finish_message finds the end of the body from
            // content_length.
            p->content_length += (int64_t)n;
            p->raw += n;
            p->chunk_remaining -= n;
            // The rest of the chunk comes with later input; chunk_remaining carries the count
            // across calls.
            if (p->chunk_remaining > 0) return HTTP_PARSER_MORE;
            p->state = ST_CHUNK_DATA_END;
            break;
        }
        case ST_CHUNK_DATA_END: {
            size_t avail = p->size - p->raw;
            // Each byte is tested as soon as it is there, so a wrong first byte fails without
            // waiting for the second. Unlike the line ends elsewhere, a bare LF is refused here.
            if (avail >= 1 && b[p->raw] != '\r') return fail(p, HTTP_PARSER_E_CHUNK);
            if (avail >= 2 && b[p->raw + 1] != '\n') return fail(p, HTTP_PARSER_E_CHUNK);
            if (avail < 2) return HTTP_PARSER_MORE;
            p->raw += 2;
            p->state = ST_CHUNK_SIZE;
            break;
        }
        case ST_CHUNK_TRAILER: {
            p->line_start = p->raw;
            long lf = find_line_end(p);
            if (lf < 0) {
                // Counts the unfinished line as well, so it cannot grow past the limit unseen.
                if (p->trailer_bytes + (p->size - p->raw) > HTTP_PARSER_MAX_HEADER_SIZE) {
                    return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
                }
                return HTTP_PARSER_MORE;
            }
            size_t line_len = (size_t)lf + 1 - p->raw;
            p->trailer_bytes += line_len;
            if (p->trailer_bytes > HTTP_PARSER_MAX_HEADER_SIZE) return fail(p, HTTP_PARSER_E_HEADER_TOO_LARGE);
            size_t end = 0;
            if (!line_content_end(p, p->raw, (size_t)lf, &end)) return fail(p, HTTP_PARSER_E_CHUNK);
            // Trailer fields are skipped and do not appear among the header fields; the empty line
            // ends the message.
            bool empty = end == p->raw;
            p->raw = (size_t)lf + 1;
            if (empty) {
                finish_message(p, p->raw);
                return HTTP_PARSER_DONE;
            }
            break;
        }
        default:
            return fail(p, HTTP_PARSER_E_CHUNK);
        }
    }
}

// Runs as many stages as the buffered bytes allow. A stage that needs more data or fails returns
// at once, and the next call continues from `state`. `eof` matters only to a body that lasts until
// the input ends.
int parse(http_parser_t *p, bool eof)
{
    if (p->state == ST_FIRST_LINE) {
        int rc = parse_first_line(p);
        if (rc != HTTP_PARSER_OK) return rc;
    }
    if (p->state == ST_HEADERS) {
        int rc = parse_headers(p);
        if (rc != HTTP_PARSER_OK) return rc;
    }
    switch (p->state) {
    case ST_BODY_LENGTH: {
        size_t have = p->size - p->body;
        // The header is complete at this point, so callers may already read fields and the part of
        // the body that has arrived.
        if (have < (size_t)p->content_length) return HTTP_PARSER_BODY;
        finish_message(p, p->body + (size_t)p->content_length);
        return HTTP_PARSER_DONE;
    }
    case ST_BODY_UNTIL_EOF: {
        size_t have = p->size - p->body;
        if (have > content_cap(p)) return fail(p, HTTP_PARSER_E_BODY_TOO_LARGE);
        if (!eof) return HTTP_PARSER_BODY;
        // Has to be set before finish_message, which computes the end of the body from it.
        p->content_length = (int64_t)have;
        finish_message(p, p->size);
        return HTTP_PARSER_DONE;
    }
    case ST_CHUNK_SIZE:
    case ST_CHUNK_DATA:
    case ST_CHUNK_DATA_END:
    case ST_CHUNK_TRAILER: {
        int rc = parse_chunked(p);
        // Not needed once the message is done, as finish_message has already moved the rest into
        // place.
        if (rc != HTTP_PARSER_DONE && p->state != ST_ERROR) compact_chunked(p);
        return rc;
    }
    // More input does not start the next message; it is only buffered until
    // http_parser_clear_parsed_data is called.
    case ST_DONE:
        return HTTP_PARSER_DONE;
    default:
        return HTTP_PARSER_ERROR;
    }
}

bool valid(const http_parser_t *p) { return p != nullptr && p->buf != nullptr; }

// True from the first header line on, so the header getters can return fields while the block is
// still arriving. After an error they return nothing.
bool header_parsed(const http_parser_t *p)
{
    return valid(p) && p->state != ST_FIRST_LINE && p->state != ST_ERROR;
}

// Content getters and the fields remembered by end_of_headers depend on this, as their values are
// set when the header block ends.
bool body_reached(const http_parser_t *p)
{
    return header_parsed(p) && p->state != ST_HEADERS;
}

}  // namespace

extern "C" {

http_parser_t *http_parser_create(int mode, uint32_t param)
{
    if (mode != HTTP_PARSER_REQUEST && mode != HTTP_PARSER_RESPONSE && mode != HTTP_PARSER_ANY) return nullptr;
    // Zeroed memory gives log id 0, no limit of its own and a null header array, which realloc in
    // new_header accepts.
    auto *p = static_cast<http_parser_t *>(calloc(1, sizeof(http_parser_t)));
    if (p == nullptr) return nullptr;
    p->mode = mode;
    p->param = param;
    p->capacity = 1024;
    p->buf = static_cast<char *>(malloc(p->capacity));
    if (p->buf == nullptr) {
        free(p);
        return nullptr;
    }
    p->buf[0] = '\0';
    reset_message(p);
    return p;
}

int http_parser_destroy(http_parser_t *parser)
{
    if (parser == nullptr) return 0;
    free(parser->buf);
    free(parser->headers);
    free(parser);
    return 0;
}

// Drops the buffered bytes and leaves the error state, but keeps the allocated memory for the next
// message.
void http_parser_clear(http_parser_t *parser)
{
    if (!valid(parser)) return;
    parser->size = 0;
    parser->buf[0] = '\0';
    reset_message(parser);
}

void http_parser_clear_parsed_data(http_parser_t *parser)
{
    if (!valid(parser)) return;
    if (parser->state != ST_DONE) {
        // Nothing complete to drop: start again from nothing.
        http_parser_clear(parser);
        return;
    }
    // Must be read before reset_message sets it back to 0.
    size_t drop = parser->message_end;
    size_t rest = parser->size - drop;
    // Brings the following bytes to offset 0, where parsing starts. They are not parsed here but
    // on the next http_parser_input call. Texts returned for the old message are overwritten.
    if (rest > 0) memmove(parser->buf, parser->buf + drop, rest);
    parser->size = rest;
    parser->buf[rest] = '\0';
    reset_message(parser);
}

int http_parser_input(http_parser_t *parser, const void *data, size_t *bytes)
{
    if (!valid(parser) || bytes == nullptr || (data == nullptr && *bytes > 0)) return HTTP_PARSER_ERROR;
    if (parser->state == ST_ERROR) return HTTP_PARSER_ERROR;
    // Copied first because *bytes is also an output: after HTTP_PARSER_DONE it holds the number of
    // bytes behind the message, otherwise it stays as it was.
    size_t n = *bytes;
    if (n > 0) {
        // Limits what a peer can pile up behind a finished message that has not been cleared yet.
        if (parser->state == ST_DONE && parser->size - parser->message_end + n > HTTP_PARSER_MAX_PIPELINED) {
            return fail(parser, HTTP_PARSER_E_HEADER_TOO_LARGE);
        }
        if (reserve(parser, n) != 0) {
            // The state is left as it was and nothing has been copied, so the same data may be
            // passed again later.
            parser->error = HTTP_PARSER_E_NOMEM;
            TOLM_LOG_ERROR(parser->log_id, "http parser: cannot grow the buffer to %zu bytes", parser->size + n);
            return HTTP_PARSER_NOMEM;
        }
        // The buffer may have moved in reserve(), so pointers from earlier getter calls end here.
        memcpy_s(parser->buf + parser->size, parser->capacity - parser->size, data, n);
        parser->size += n;
        parser->buf[parser->size] = '\0';
    }
    // A call with zero bytes means the end of the input. It completes a reply body without a
    // length; a message cut short in another state still reports that it needs more.
    int rc = parse(parser, n == 0);
    if (rc == HTTP_PARSER_DONE) *bytes = parser->size - parser->message_end;
    return rc;
}

int http_parser_get_message_mode(const http_parser_t *parser)
{
    return parser->message_mode;
}

uint32_t http_parser_get_param(const http_parser_t *parser) { return parser ? parser->param : 0; }

void http_parser_set_log_id(http_parser_t *parser, int log_id)
{
    if (parser) parser->log_id = log_id;
}

void http_parser_set_max_content(http_parser_t *parser, size_t max_content)
{
    if (parser) parser->max_content = max_content;
}

int http_parser_get_error(const http_parser_t *parser) { return parser ? parser->error : HTTP_PARSER_OK; }

size_t http_parser_buffered(const http_parser_t *parser) { return parser ? parser->size : 0; }

void http_set_max_size(size_t bytes) { g_max_content.store(bytes, std::memory_order_relaxed); }

size_t http_get_max_size(void)
{
    size_t v = g_max_content.load(std::memory_order_relaxed);
    return v ? v : (size_t)HTTP_PARSER_DEFAULT_MAX_CONTENT;
}

int http_get_version(const http_parser_t *parser, char protocol[17], int *major, int *minor)
{
    if (!header_parsed(parser)) return -1;
    // The caller's array must hold 17 bytes. Each of the three outputs may be null when it is not
    // wanted.
    if (protocol) strcpy_s(protocol, 17, parser->protocol);
    if (major) *major = parser->version_major;
    if (minor) *minor = parser->version_minor;
    return 0;
}

int http_get_status_code(const http_parser_t *parser)
{
    if (!header_parsed(parser) || parser->message_mode != HTTP_PARSER_RESPONSE) return 0;
    return parser->status_code;
}

const char *http_get_status_reason(const http_parser_t *parser)
{
    if (!header_parsed(parser) || parser->message_mode != HTTP_PARSER_RESPONSE) return nullptr;
    return parser->buf + parser->tok[2];
}

const char *http_get_request_method(const http_parser_t *parser)
{
    if (!header_parsed(parser) || parser->message_mode != HTTP_PARSER_REQUEST) return nullptr;
    return parser->buf + parser->tok[0];
}

const char *http_get_request_uri(const http_parser_t *parser)
{
    if (!header_parsed(parser) || parser->message_mode != HTTP_PARSER_REQUEST) return nullptr;
    return parser->buf + parser->tok[1];
}

const void *http_get_content(const http_parser_t *parser)
{
    if (!body_reached(parser)) return nullptr;
    // Non-null even for an empty body, and also while the body is still arriving; the count comes
    // from http_get_content_partial or http_get_content_length.
    return parser->buf + parser->body;
}

const void *http_get_content_partial(const http_parser_t *parser, size_t *count)
{
    if (!body_reached(parser)) {
        if (count) *count = 0;
        return nullptr;
    }
    if (count) {
        if (parser->chunked) {
            *count = parser->decoded;
        } else if (parser->state == ST_DONE) {
            *count = (size_t)parser->content_length;
        } else {
            // Bytes received so far, cut at the announced length when there is one.
            size_t have = parser->size - parser->body;
            if (parser->content_length >= 0 && have > (size_t)parser->content_length) {
                have = (size_t)parser->content_length;
            }
            *count = have;
        }
    }
    return parser->buf + parser->body;
}

int64_t http_get_content_length(const http_parser_t *parser)
{
    if (!body_reached(parser)) return -1;
    // For an unfinished message this is the announced length, or the decoded amount so far when
    // the body is chunked.
    if (parser->content_length >= 0) return parser->content_length;
    return (int64_t)(parser->size - parser->body);
}

int http_get_header_count(const http_parser_t *parser)
{
    if (!header_parsed(parser)) return 0;
    return parser->header_count;
}

int http_get_header(const http_parser_t *parser, int index, const char **name, const char **value)
{
    // Valid indexes follow the order of arrival; a folded field counts once.
    if (!header_parsed(parser) || index < 0 || index >= parser->header_count) return 22;
    const HeaderEntry &h = parser->headers[index];
    if (name) *name = parser->buf + h.name;
    if (value) *value = parser->buf + h.value;
    return 0;
}

const char *http_get_header_by_name(const http_parser_t *parser, const char *name)
{
    if (!header_parsed(parser) || name == nullptr) return nullptr;
    for (int i = 0; i < parser->header_count; ++i) {
        const HeaderEntry &h = parser->headers[i];
        if (strcasecmp(parser->buf + h.name, name) == 0) return parser->buf + h.value;
    }
    return nullptr;
}

int http_get_header_by_name2(const http_parser_t *parser, const char *name, int *value)
{
    const char *v = http_get_header_by_name(parser, name);
    if (v == nullptr) return -1;
    const char *s = v;
    bool negative = false;
    if (*s == '-' || *s == '+') {
        negative = *s == '-';
        ++s;
    }
    long long n = 0;
    while (*s >= '0' && *s <= '9') {
        // Digits are still consumed above the limit, but n no longer grows, so a very long number
        // cannot overflow.
        if (n < 0x80000000LL) n = n * 10 + (*s - '0');
        ++s;
    }
    // Clamps to the range of a 32-bit int: "99999999999" gives 2147483647, and with a minus sign
    // -2147483648. Text that does not start with a number gives 0 and still returns 0.
    if (n > 0x7fffffffLL) n = negative ? 0x80000000LL : 0x7fffffffLL;
    if (value) *value = (int)(negative ? -n : n);
    return 0;
}

int http_get_connection(const http_parser_t *parser)
{
    return body_reached(parser) ? parser->connection_close : 0;
}

const char *http_get_content_type(const http_parser_t *parser)
{
    return http_get_header_by_name(parser, "Content-Type");
}

const char *http_get_content_encoding(const http_parser_t *parser)
{
    return body_reached(parser) && parser->content_encoding ? parser->buf + parser->content_encoding : nullptr;
}

const char *http_get_transfer_encoding(const http_parser_t *parser)
{
    return body_reached(parser) && parser->transfer_encoding ? parser->buf + parser->transfer_encoding : nullptr;
}

const char *http_get_cookie(const http_parser_t *parser)
{
    return body_reached(parser) && parser->cookie ? parser->buf + parser->cookie : nullptr;
}

const char *http_get_location(const http_parser_t *parser)
{
    return body_reached(parser) && parser->location ? parser->buf + parser->location : nullptr;
}

const char *http_reason_phrase(int code)
{
    static const char *const s_1xx[] = {"Continue", "Switching Protocols", "Processing", "Early Hints"};
    static const char *const s_2xx[] = {"OK",           "Created",         "Accepted",
                                        "Non-Authoritative Information", "No Content", "Reset Content",
                                        "Partial Content", "Multi-Status", "Already Reported"};
    static const char *const s_3xx[] = {"Multiple Choices", "Move Permanently", "Found",
                                        "See Other",        "Not Modified",     "Use Proxy",
                                        "Unused",           "Temporary Redirect", "Permanent Redirect"};
    // The position is the code minus 400, so unassigned codes need an empty entry to keep the
    // later ones in place: 419 gives "", not "unknown".
    static const char *const s_4xx[] = {"Bad Request",
                                        "Unauthorized",
                                        "Payment Required",
                                        "Forbidden",
                                        "Not Found",
                                        "Method Not Allowed",
                                        "Not Acceptable",
                                        "Proxy Authentication Required",
                                        "Request Timeout",
                                        "Conflict",
                                        "Gone",
                                        "Length Required",
                                        "Precondition Failed",
                                        "Request Entity Too Large",
                                        "Request-URI Too Long",
                                        "Unsupported Media Type",
                                        "Request Range Not Satisfiable",
                                        "Expectation Failed",
                                        "I'm a teapot",
                                        "",
                                        "Bad Extension",
                                        "Extension Required",
                                        "Unprocessable Entity",
                                        "Interval Too Brief",
                                        "Failed Dependency",
                                        "Unordered Collection",
                                        "Upgrade Required",
                                        "",
                                        "Precondition Required",
                                        "Too Many Requests",
                                        "",
                                        "Request Header Fields Too Large"};
    static const char *const s_5xx[] = {"Internal Server Error",
                                        "Not Implemented",
                                        "Bad Gateway",
                                        "Service Unavailable",
                                        "Gateway Timeout",
                                        "HTTP Version Not Supported",
                                        "Variant Also Negotiates",
                                        "Insufficient Storage",
                                        "Loop Detected",
                                        "Bandwidth Limit Exceeded",
                                        "Not Extended",
                                        "Network Authentication Required",
                                        "",
                                        "Message Too Large"};
    struct Range {
        int first;
        const char *const *names;
        int count;
    };
    static const Range ranges[] = {
        {100, s_1xx, (int)(sizeof(s_1xx) / sizeof(s_1xx[0]))},
        {200, s_2xx, (int)(sizeof(s_2xx) / sizeof(s_2xx[0]))},
        {300, s_3xx, (int)(sizeof(s_3xx) / sizeof(s_3xx[0]))},
        {400, s_4xx, (int)(sizeof(s_4xx) / sizeof(s_4xx[0]))},
        {500, s_5xx, (int)(sizeof(s_5xx) / sizeof(s_5xx[0]))},
    };
    for (const Range &r : ranges) {
        // 404 falls into the range that starts at 400 and takes entry 4, "Not Found". 104 lies
        // behind the four entries of the first table and ends as "unknown".
        if (code >= r.first && code < r.first + r.count) return r.names[code - r.first];
    }
    return "unknown";
}

}  // extern "C"
