/*
 * Turns the raw bytes of a request into its parts and decides where its body ends. FindHeadEnd
 * gives the extent of the head, ParseRequestHead cuts that into lines and pairs, BodyFraming reads
 * the length or chunking from the parsed headers, and ChunkedDecoder then consumes a chunked body.
 * A refusal comes back as a result value or a status. The functions share no state; only the
 * decoder carries some from one Feed to the next.
 */
#include "httpwire/http1.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace httpwire {

namespace {

// The value of one hex digit, or -1, which callers must test before doing arithmetic with it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips blanks and tabs only, so a stray CR stays in the text for the caller to refuse. The
// result is a view into the caller's bytes.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A token character of a method or header name (RFC 9110 tchar).
bool isToken(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.': case '^':
    case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool allToken(std::string_view s)
{
    // An empty name is no token; this refuses a header line such as ":x" and a request line that
    // starts with a blank.
    if (s.empty()) return false;
    for (char c : s)
        if (!isToken(c)) return false;
    return true;
}

// The next line of `s` from `pos` without its CRLF or LF; false when no
// line end follows.
bool nextLine(std::string_view s, size_t &pos, std::string_view &line)
{
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    // The nl > pos test keeps an empty line from looking at the byte before it, which at position
    // 0 would lie outside the view. Just one CR is dropped: "a\r\r\n" yields "a\r".
    size_t end = nl > pos && s[nl - 1] == '\r' ? nl - 1 : nl;
    line = s.substr(pos, end - pos);
    pos = nl + 1;
    return true;
}

}  // namespace

size_t FindHeadEnd(std::string_view buf, size_t from)
{
    // A line end seen by the previous call may be the first half of the
    // ending; look again from just before where it stopped.
    size_t pos = from >= 2 ? from - 2 : 0;
    for (;;) {
        // For "A\r\n\r\n" the first LF is at 2, the CR at 3 is skipped, and the LF at 4 gives a
        // length of 5.
        size_t nl = buf.find('\n', pos);
        if (nl == std::string_view::npos) return std::string_view::npos;
        size_t k = nl + 1;
        if (k < buf.size() && buf[k] == '\r') ++k;
        // The bytes stop right after a line end or its following CR, so the empty line may still
        // be on its way.
        if (k >= buf.size()) return std::string_view::npos;
        if (buf[k] == '\n') return k + 1;
        pos = nl + 1;
    }
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. The result may hold
// any byte, NUL included, so its length counts and not a terminator.
std::string DecodePercent(std::string_view s, bool plusAsSpace)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
            if (h >= 0 && l >= 0) {
                // For "%41" this is 4 * 16 + 1 = 65, the letter A.
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

// Appends to `out` without clearing it. Splitting comes before decoding, so an encoded "%26" or
// "%3D" stays part of its key or value. "a=1&&b" gives ("a", "1") and ("b", ""), and "a=b=c" gives
// ("a", "b=c"), since only the first '=' divides.
void ParseQuery(std::string_view query, Pairs &out)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = DecodePercent(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : DecodePercent(pair.substr(eq + 1), true);
        out.emplace_back(std::move(key), std::move(value));
    }
}

// Expects a fresh `req`: the strings are overwritten, but query and header pairs are appended to
// what is there. After a refusal `req` may be partly filled and should not be used.
HeadResult ParseRequestHead(std::string_view head, RequestHead &req)
{
    size_t pos = 0;
    std::string_view line;
    // Empty lines before a request line are tolerated (RFC 9112 2.2).
    do {
        if (!nextLine(head, pos, line)) return HeadResult::kBad;
    } while (line.empty());
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two blanks are accepted, so a doubled blank or one inside the target is refused
    // instead of being guessed at.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return HeadResult::kBad;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!allToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return HeadResult::kBad;
    // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
    // refused as control bytes.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return HeadResult::kBad;
    req.method.assign(method);
    req.target.assign(target);
    req.version.assign(version);
    size_t q = target.find('?');
    // The '?' is looked for in the raw target, so an encoded "%3F" stays in the path. A '+' in the
    // path is left as it is.
    req.path = DecodePercent(target.substr(0, q), false);
    if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), req.query);

    size_t lines = 0;
    for (;;) {
        // Running out of lines before the empty one means the head is incomplete, which is refused
        // too.
        if (!nextLine(head, pos, line)) return HeadResult::kBad;
        if (line.empty()) break;
        if (++lines > kMaxHeaderLines) return HeadResult::kTooLarge;
        // A folded line (obsolete) or a name with blanks is refused.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !allToken(line.substr(0, colon))) return HeadResult::kBad;
        std::string_view value = trim(line.substr(colon + 1));
        // A CR can still be here because nextLine removes just the one before the LF.
        for (char c : value)
            if (c == '\0' || c == '\r' || c == '\n') return HeadResult::kBad;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return HeadResult::kOk;
}

// Returns string literals, so the pointer is never null and needs no freeing.
const char *StatusText(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// The views point into `headers`; they hold only while this RequestHead lives and its headers are
// unchanged. Lengths are compared first, so a mere prefix does not match.
std::vector<std::string_view> RequestHead::values(std::string_view name) const
{
    std::vector<std::string_view> out;
    for (const auto &h : headers)
        if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0)
            out.emplace_back(h.second);
    return out;
}

// Each value yields at least one element, and empty elements are kept: "5," gives "5" and "".
// BodyFraming relies on both.
std::vector<std::string> ElementList(std::span<const std::string_view> values)
{
    std::vector<std::string> out;
    for (std::string_view v : values) {
        for (;;) {
            size_t comma = v.find(',');
            out.emplace_back(trim(v.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return out;
}

Framing BodyFraming(std::span<const std::string_view> transferEncoding, std::span<const std::string_view> contentLength,
                    std::string_view version, size_t maxBody)
{
    Framing f;
    // Runs before `chunked` or `length` is set, so a refused Framing keeps false and 0 there.
    auto refused = [&f](int status, const char *why) {
        f.status = status;
        f.why = why;
        return f;
    };
    if (!transferEncoding.empty()) {
        if (!contentLength.empty()) return refused(400, "both Transfer-Encoding and Content-Length");
        if (version == "HTTP/1.0") return refused(400, "Transfer-Encoding in an HTTP/1.0 request");
        const std::vector<std::string> codings = ElementList(transferEncoding);
        // Codings from several header lines form one list in order. It cannot be empty here, so
        // back() is valid; "chunked," ends in an empty element and is refused.
        if (strcasecmp(codings.back().c_str(), "chunked") != 0) return refused(400, "chunked is not the last transfer coding");
        for (size_t i = 0; i + 1 < codings.size(); ++i)
            if (strcasecmp(codings[i].c_str(), "chunked") == 0) return refused(400, "chunked more than once");
        // The order of checks picks the status: "gzip, chunked" gets 501, while "chunked, gzip,
        // chunked" has already got 400.
        if (codings.size() > 1) return refused(501, "a transfer coding the server does not decode");
        f.chunked = true;
        return f;
    }
    // With neither header the defaults stand: readable, not chunked, length 0.
    if (contentLength.empty()) return f;
    // One length, however often it is repeated ("42, 42" or two headers of
    // 42); lengths that differ are refused.
    std::string value;
    for (const std::string &v : ElementList(contentLength)) {
        // Nineteen digits are at most 9999999999999999999, which fits 64 bits, so strtoull below
        // cannot overflow. Leading zeros count towards the limit.
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
            return refused(400, "an invalid Content-Length");
        std::string_view digits = v;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // An empty `value` means no length seen yet; the zero stripping leaves at least one digit,
        // so "000" becomes "0" and not "".
        if (value.empty()) value = digits;
        else if (value != digits) return refused(400, "Content-Length values that differ");
    }
    unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
    if (n > maxBody) return refused(413, "the body is too large");
    f.length = static_cast<size_t>(n);
    return f;
}

Framing BodyFraming(const RequestHead &head, size_t maxBody)
{
    const std::vector<std::string_view> te = head.values("Transfer-Encoding");
    const std::vector<std::string_view> cl = head.values("Content-Length");
    return BodyFraming(te, cl, head.version, maxBody);
}

// `used` restarts at 0 on each call, and the caller must drop that many bytes before feeding more.
// A refusal is not recorded in the state, so feeding has to stop after one.
ChunkedDecoder::Result ChunkedDecoder::Feed(std::string_view in, size_t &used, std::string &body)
{
    used = 0;
    // The kDone test lets the loop run once more when the last trailer line used up the input;
    // otherwise the answer would be kMore.
    while (used < in.size() || m_state == State::kDone) {
        switch (m_state) {
        case State::kSize:
        case State::kDataEnd:
        case State::kTrailer: {
            size_t nl = in.find('\n', used);
            if (nl == std::string_view::npos) {
                // A size or trailer line has no business being long.
                if (m_line.size() + (in.size() - used) > 4096) return Result::kBad;
                // The partial line is kept for the next call, a trailing CR included, so a CRLF
                // split between two calls is still recognised.
                m_line.append(in.substr(used));
                used = in.size();
                return Result::kMore;
            }
            m_line.append(in.substr(used, nl - used));
            used = nl + 1;
            if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
            std::string line;
            line.swap(m_line);
            if (m_state == State::kDataEnd) {
                // The line after a chunk's data must be empty, or the data ran past its declared
                // size.
                if (!line.empty()) return Result::kBad;
                m_state = State::kSize;
                break;
            }
            if (m_state == State::kTrailer) {
                if (line.empty()) m_state = State::kDone;
                break;
            }
            // The size in hex; extensions after ';' are ignored.
            std::string_view sz = trim(std::string_view(line).substr(0, line.find(';')));
            // Fifteen hex digits are 60 bits, so the sum below cannot overflow a 64-bit size_t.
            if (sz.empty() || sz.size() > 15) return Result::kBad;
            size_t v = 0;
            for (char c : sz) {
                int h = hexValue(c);
                if (h < 0) return Result::kBad;
                v = v * 16 + static_cast<size_t>(h);
            }
            if (v == 0) {
                m_state = State::kTrailer;
                break;
            }
            // Written as a subtraction because m_total + v could wrap. With a bound of 100 and 90
            // bytes counted, a chunk of 11 is refused before any of its data is taken.
            if (v > m_max || m_total > m_max - v) return Result::kTooLarge;
            m_total += v;
            m_left = v;
            m_state = State::kData;
            break;
        }
        case State::kData: {
            // Takes what the chunk still needs or what has arrived, whichever is less; the rest of
            // the chunk waits in m_left.
            size_t take = std::min(m_left, in.size() - used);
            body.append(in.substr(used, take));
            used += take;
            m_left -= take;
            if (m_left == 0) m_state = State::kDataEnd;
            break;
        }
        case State::kDone:
            return Result::kDone;
        }
    }
    return Result::kMore;
}

}  // namespace httpwire
