// Readers of the RTSP Transport, Range, Session and RTP-Info header values.
#include "rtsp/rtsp_header.h"

#include <string.h>
#include <strings.h>

#include "net/http_parser.h"
#include "securec.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// NUL counts as an end, which is what stops the scan in param_end on a value without separators.
bool is_param_end(char c) { return c == '\0' || c == ',' || c == ';' || c == '\r' || c == '\n'; }

// A plain range test, so it ignores the locale and a negative char simply fails.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_blanks(const char *p)
{
    while (is_blank(*p)) ++p;
    return p;
}

const char *param_end(const char *p)
{
    while (!is_param_end(*p)) ++p;
    return p;
}

// [s, e) equals `word` without regard to case.
bool equals_nocase(const char *s, const char *e, const char *word)
{
    // Comparing lengths first keeps "RTP/AVP" from matching the start of "RTP/AVP/TCP".
    size_t n = strlen(word);
    return (size_t)(e - s) == n && strncasecmp(s, word, n) == 0;
}

bool starts_nocase(const char *s, const char *e, const char *prefix)
{
    // The length check keeps a match inside [s, e), so callers may step over the prefix, as in s +
    // 12 for "destination=", and land at most on e.
    size_t n = strlen(prefix);
    return (size_t)(e - s) >= n && strncasecmp(s, prefix, n) == 0;
}

// Like starts_nocase, but case counts: "Client_port=" does not match "client_port=".
bool starts_with(const char *s, const char *e, const char *prefix)
{
    size_t n = strlen(prefix);
    return (size_t)(e - s) >= n && strncmp(s, prefix, n) == 0;
}

// Decimal digits in [s, e) up to `max`; the position behind them, or null
// when there are none or the value is above `max`.
const char *read_number(const char *s, const char *e, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    const char *p = s;
    while (p < e && is_digit(*p)) {
        // Cannot wrap as long as max is at most UINT64_MAX / 10 - 1: v is at most max before the
        // step, so v * 10 + 9 still fits. Callers must keep to that limit.
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > max) return nullptr;
        ++p;
    }
    // No digit was consumed. *out is left alone on both failure paths, so callers can keep a
    // default in it.
    if (p == s) return nullptr;
    *out = v;
    return p;
}

// "N-M", or "N" meaning the even number at or below N and the one behind it.
bool read_pair(const char *s, const char *e, uint64_t max, uint64_t pair[2], bool even_single)
{
    uint64_t a = 0, b = 0;
    const char *p = read_number(s, e, max, &a);
    if (p == nullptr) return false;
    if (p < e && *p == '-') {
        // A dash with no number behind it, as in "5000-", is an error rather than a single value.
        if (read_number(p + 1, e, max, &b) == nullptr) return false;
        pair[0] = a;
        pair[1] = b;
        return true;
    }
    if (even_single) a &= ~(uint64_t)1;
    // The implied second number must respect max too: a lone interleaved channel 255 is refused
    // because 256 would be out of range.
    if (a + 1 > max) return false;
    pair[0] = a;
    pair[1] = a + 1;
    return true;
}

bool read_ports(const char *s, const char *e, unsigned short out[2])
{
    uint64_t pair[2];
    // The limit of 65535 makes the narrowing casts below lossless. On failure out keeps its old
    // content, which for a transport entry is the zeros set by transport_one.
    if (!read_pair(s, e, 65535, pair, true)) return false;
    out[0] = (unsigned short)pair[0];
    out[1] = (unsigned short)pair[1];
    return true;
}

// Copies [s, e) into a field of `size` bytes; false when it does not fit.
bool copy_field(char *dst, size_t size, const char *s, const char *e)
{
    size_t n = (size_t)(e - s);
    // The extra byte is for the terminator: a 4-byte field takes "abc" but not "abcd". A value
    // that does not fit is refused whole and dst is not touched, so a truncated address or session
    // id is never stored.
    if (n + 1 > size) return false;
    if (n > 0) memcpy_s(dst, size, s, n);
    dst[n] = '\0';
    return true;
}

// Applies one trimmed, non-empty parameter to *t, picking candidates by first letter. Unknown
// names and malformed numbers return 0 and leave the field at its earlier value; the one error,
// -1, is a destination or source too long for its field. A repeated parameter overwrites the
// earlier one.
int transport_param(const char *s, const char *e, rtsp_header_transport_t *t)
{
    uint64_t pair[2];
    uint64_t v = 0;
    switch (*s) {
    case 'R':
    case 'r':
        if (equals_nocase(s, e, "RTP/AVP/UDP") || equals_nocase(s, e, "RTP/AVP")) {
            t->transport = RTSP_TRANSPORT_RTP_UDP;
        } else if (equals_nocase(s, e, "RTP/AVP/TCP")) {
            t->transport = RTSP_TRANSPORT_RTP_TCP;
        } else if (equals_nocase(s, e, "RAW/RAW/UDP")) {
            t->transport = RTSP_TRANSPORT_RAW;
        }
        return 0;
    case 'U':
    case 'u':
        if (equals_nocase(s, e, "unicast")) t->multicast = RTSP_TRANSPORT_UNICAST;
        return 0;
    case 'M':
    case 'm':
        if (equals_nocase(s, e, "multicast")) {
            t->multicast = RTSP_TRANSPORT_MULTICAST;
        } else if (starts_nocase(s, e, "mode=")) {
            const char *vs = s + 5;
            const char *ve = e;
            // Quotes are stripped only as a pair. The length test stops a lone quote character
            // from counting as both the opening and the closing one.
            if (ve - vs >= 2 && *vs == '"' && ve[-1] == '"') {
                ++vs;
                --ve;
            }
            if (equals_nocase(vs, ve, "PLAY")) {
                t->mode = RTSP_TRANSPORT_PLAY;
            } else if (equals_nocase(vs, ve, "RECORD")) {
                t->mode = RTSP_TRANSPORT_RECORD;
            }
        }
        return 0;
    case 'D':
    case 'd':
        if (starts_nocase(s, e, "destination=")) {
            if (!copy_field(t->destination, sizeof(t->destination), s + 12, e)) return -1;
        }
        return 0;
    case 'S':
    case 's':
        if (starts_nocase(s, e, "source=")) {
            if (!copy_field(t->source, sizeof(t->source), s + 7, e)) return -1;
        } else if (starts_nocase(s, e, "ssrc=")) {
            // Eight hexadecimal digits as a rule; shorter values are taken too.
            const char *p = s + 5;
            uint32_t ssrc = 0;
            int digits = 0;
            for (; p < e; ++p, ++digits) {
                char c = *p;
                int d;
                if (is_digit(c)) {
                    d = c - '0';
                } else if (c >= 'a' && c <= 'f') {
                    d = c - 'a' + 10;
                } else if (c >= 'A' && c <= 'F') {
                    d = c - 'A' + 10;
                } else {
                    break;
                }
                // Each digit shifts in four bits, so "1A2b" gives 0x1A2B, or 6699. From the ninth
                // digit on the top bits would fall out, hence the digit limit below.
                ssrc = (ssrc << 4) | (uint32_t)d;
            }
            // p == e means that no foreign character ended the loop, so "12xy" is dropped whole
            // instead of being stored as 0x12.
            if (p == e && digits >= 1 && digits <= 8) t->ssrc = ssrc;
        } else if (starts_nocase(s, e, "server_port=")) {
            read_ports(s + 12, e, t->server_port);
        }
        return 0;
    case 'a':
        if (equals_nocase(s, e, "append") && strncmp(s, "append", 6) == 0) t->append = 1;
        return 0;
    case 'c':
        if (starts_with(s, e, "client_port=")) read_ports(s + 12, e, t->client_port);
        return 0;
    case 'p':
        if (starts_with(s, e, "port=")) read_ports(s + 5, e, t->server_port);
        return 0;
    case 'i':
        // Interleaved channels are single bytes on the wire.
        if (starts_with(s, e, "interleaved=") && read_pair(s + 12, e, 255, pair, false)) {
            t->interleaved[0] = (int)pair[0];
            t->interleaved[1] = (int)pair[1];
        }
        return 0;
    case 't':
        if (starts_with(s, e, "ttl=") && read_number(s + 4, e, 255, &v)) t->ttl = (int)v;
        return 0;
    case 'l':
        // The limit is the largest 32-bit signed value, so the cast to int keeps the number.
        if (starts_with(s, e, "layers=") && read_number(s + 7, e, 0x7fffffff, &v)) t->layers = (int)v;
        return 0;
    default:
        return 0;
    }
}

// Reads one transport entry; *end is set to its terminating character.
int transport_one(const char *text, rtsp_header_transport_t *t, const char **end)
{
    // Clears what an earlier use of the struct left behind, so absent parameters read as zero. The
    // two defaults must come after it.
    memset_s(t, sizeof(*t), 0, sizeof(*t));
    t->transport = RTSP_TRANSPORT_RTP_UDP;
    t->multicast = RTSP_TRANSPORT_UNICAST;
    const char *p = text;
    for (;;) {
        const char *s = skip_blanks(p);
        const char *e = param_end(s);
        const char *te = e;
        while (te > s && is_blank(te[-1])) --te;
        // The test skips empty parameters such as the gap in ";;" and guarantees transport_param a
        // real first character to switch on.
        if (te > s && transport_param(s, te, t) != 0) return -1;
        // Anything but ";" closes the entry. The caller looks at *end to tell a "," with another
        // entry behind it from the end of the value. After a failure *end is not set.
        if (*e != ';') {
            *end = e;
            return 0;
        }
        p = e + 1;
    }
}

// ---- Range ----

const uint64_t kMaxSeconds = 100000000000ULL;  // far beyond any real range

// A decimal fraction of a second in whole milliseconds (".5" 500, ".25" 250).
const char *read_fraction(const char *p, uint64_t *ms)
{
    if (*p != '.') return p;
    ++p;
    uint64_t scale = 100;
    while (is_digit(*p)) {
        *ms += (uint64_t)(*p - '0') * scale;
        // The scale runs 100, 10, 1, 0, so digits after the third are consumed but add nothing:
        // ".1239" gives 123.
        scale /= 10;
        ++p;
    }
    return p;
}

bool is_range_end(char c) { return c == '\0' || c == ',' || c == ';' || c == '\r' || c == '\n'; }

// NPT time: "now", seconds, or hours:minutes:seconds, with a fraction.
const char *read_npt(const char *p, uint64_t *ms, int *kind)
{
    p = skip_blanks(p);
    if (strncasecmp(p, "now", 3) == 0) {
        const char *q = skip_blanks(p + 3);
        // "now" must stand alone before a dash or the end of the range, so a word like "nowhere"
        // is refused.
        if (*q == '-' || is_range_end(*q)) {
            *kind = RTSP_RANGE_TIME_NOW;
            *ms = 0;
            return q;
        }
        return nullptr;
    }
    const char *end = p + strlen(p);
    uint64_t a = 0;
    const char *q = read_number(p, end, kMaxSeconds, &a);
    if (q == nullptr) return nullptr;
    uint64_t seconds = a;
    // Without a colon the first number is plain seconds and may exceed 59. With one it is the
    // hours, and both minutes and seconds must follow.
    if (*q == ':') {
        uint64_t m = 0, s = 0;
        q = read_number(q + 1, end, 59, &m);
        if (q == nullptr || *q != ':') return nullptr;
        q = read_number(q + 1, end, 59, &s);
        if (q == nullptr) return nullptr;
        // Hours can reach kMaxSeconds, which gives about 3.6e17 ms after the scaling below, still
        // well inside 64 bits.
        seconds = a * 3600 + m * 60 + s;
    }
    uint64_t value = seconds * 1000;
    q = read_fraction(q, &value);
    *ms = value;
    *kind = RTSP_RANGE_TIME_NORMAL;
    return q;
}

// SMPTE time: hours:minutes:seconds[:frames][.subframes]; hours count modulo
// 24 and minutes modulo 60.  Frames count at 29.97 (or 25) a second.
const char *read_smpte(const char *p, int type, uint64_t *ms, int *kind)
{
    p = skip_blanks(p);
    const char *end = p + strlen(p);
    uint64_t h = 0, m = 0, s = 0, frames = 0, sub = 0;
    const char *q = read_number(p, end, kMaxSeconds, &h);
    if (q == nullptr || *q != ':') return nullptr;
    q = read_number(q + 1, end, kMaxSeconds, &m);
    if (q == nullptr || *q != ':') return nullptr;
    q = read_number(q + 1, end, kMaxSeconds, &s);
    if (q == nullptr) return nullptr;
    if (*q == ':') {
        q = read_number(q + 1, end, 1000, &frames);
        if (q == nullptr) return nullptr;
        if (*q == '.') {
            q = read_number(q + 1, end, 1000, &sub);
            if (q == nullptr) return nullptr;
        }
    }
    // The hour wraps at a day: "25:00:10" gives 1 hour and 10 seconds, or 3610000 ms.
    uint64_t value = ((h % 24) * 3600 + (m % 60) * 60 + s) * 1000;
    if (type == RTSP_RANGE_SMPTE_25) {
        value += frames * 40;
    } else {
        // Multiplying before dividing keeps the precision: 10 frames give 10010 / 30 = 333 ms,
        // while 1001 / 30 taken first would give 330.
        value += frames * 1001 / 30;  // 1000 / 29.97 ms a frame
    }
    *ms = value;
    *kind = RTSP_RANGE_TIME_NORMAL;
    return q;
}

// Clock time "YYYYMMDDThhmmss[.fraction][Z]" in milliseconds since 1970 UTC.
const char *read_clock(const char *p, uint64_t *ms)
{
    p = skip_blanks(p);
    int f[5];
    static const int widths[5] = {4, 2, 2, 2, 2};
    const char *q = p;
    for (int i = 0; i < 5; ++i) {
        if (i == 3) {
            if (*q != 'T' && *q != 't') return nullptr;
            ++q;
        }
        int v = 0;
        for (int k = 0; k < widths[i]; ++k, ++q) {
            // Also catches the terminating NUL, so a short string fails here before q can run past
            // it.
            if (!is_digit(*q)) return nullptr;
            v = v * 10 + (*q - '0');
        }
        f[i] = v;
    }
    uint64_t sec = 0;
    const char *end = q + strlen(q);
    // 60 is allowed so that a leap second is accepted.
    q = read_number(q, end, 60, &sec);
    if (q == nullptr) return nullptr;
    int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4];
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return nullptr;
    // Days from the civil date (March-based year), then seconds since 1970.
    int64_t y = year, m = month;
    // January and February become months 11 and 12 of the previous year, which puts the leap day
    // at the end of the counted year. March becomes month 1.
    if (m - 2 <= 0) {
        m += 10;
        y -= 1;
    } else {
        m -= 2;
    }
    // 367 * m / 12 yields the running month lengths by integer division. For 1 January 1970, y is
    // 1969 and m is 11: 492 - 19 + 4 + 336 + 1 + 718685 = 719499 days, and times 86400 that is
    // exactly the 62164713600 subtracted below.
    int64_t days = y / 4 - y / 100 + y / 400 + 367 * m / 12 + day + 365 * y;
    int64_t seconds = days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + (int64_t)sec - 62164713600LL;
    // Times before 1970 are refused, since the result is unsigned.
    if (seconds < 0) return nullptr;
    uint64_t value = (uint64_t)seconds * 1000;
    q = read_fraction(q, &value);
    if (*q == 'Z' || *q == 'z') ++q;
    *ms = value;
    return q;
}

// Selects the parser. It is separate from the stored range type because both SMPTE types share one
// parser and differ only in the length of a frame.
enum RangeTimeKind { TIME_NPT, TIME_SMPTE, TIME_CLOCK };

const char *read_time(int which, int type, const char *p, uint64_t *ms, int *kind)
{
    switch (which) {
    case TIME_NPT: return read_npt(p, ms, kind);
    case TIME_SMPTE: return read_smpte(p, type, ms, kind);
    default:
        *kind = RTSP_RANGE_TIME_NORMAL;
        return read_clock(p, ms);
    }
}

// One "from-to" range of the given time form, starting after the "=".
int read_range(const char *p, int which, int type, rtsp_header_range_t *r)
{
    r->type = type;
    p = skip_blanks(p);
    // A missing start, as in "npt=-20", is accepted for NPT alone. p stays on the dash, so both
    // branches meet there.
    if (*p == '-' && which == TIME_NPT) {
        r->from_value = RTSP_RANGE_TIME_NOVALUE;
        r->from = 0;
    } else {
        int kind = 0;
        uint64_t ms = 0;
        p = read_time(which, type, p, &ms, &kind);
        if (p == nullptr) return -1;
        r->from_value = kind;
        r->from = ms;
        p = skip_blanks(p);
        if (*p != '-') return -1;
    }
    ++p;  // the "-"
    p = skip_blanks(p);
    // An open end: "npt=10-" gives from 10000 and a to_value of RTSP_RANGE_TIME_NOVALUE. That
    // marker, not the 0 in to, tells it from a real end at zero.
    if (is_range_end(*p)) {
        r->to_value = RTSP_RANGE_TIME_NOVALUE;
        r->to = 0;
        return 0;
    }
    int kind = 0;
    uint64_t ms = 0;
    p = read_time(which, type, p, &ms, &kind);
    if (p == nullptr) return -1;
    r->to_value = kind;
    r->to = ms;
    if (which == TIME_CLOCK) return 0;
    p = skip_blanks(p);
    return is_range_end(*p) ? 0 : -1;
}

}  // namespace

extern "C" {

// Reads the first entry only; whatever follows a "," is ignored.
int rtsp_header_transport(const char *text, rtsp_header_transport_t *t)
{
    if (text == nullptr || t == nullptr) return -1;
    const char *end = nullptr;
    return transport_one(text, t, &end);
}

// Returns the number of entries filled, at most count; further entries in the text are not read.
// One bad entry makes the whole call return -1, even if earlier elements of t were already
// written.
int rtsp_header_transport_ex(const char *text, rtsp_header_transport_t *t, int count)
{
    if (text == nullptr || t == nullptr || count <= 0) return -1;
    int n = 0;
    const char *p = text;
    while (n < count) {
        const char *end = nullptr;
        if (transport_one(p, &t[n], &end) != 0) return -1;
        ++n;
        if (*end != ',') break;
        p = end + 1;
    }
    return n;
}

// Walks the ";" separated parts. Apart from time, the fields are written only when a known unit is
// found, so a value with just unknown units returns 0 and leaves them as the caller set them. If
// several units occur, the last one stands.
int rtsp_header_range(const char *text, rtsp_header_range_t *range)
{
    if (text == nullptr || range == nullptr) return -1;
    range->time = 0;
    const char *p = text;
    for (;;) {
        const char *s = skip_blanks(p);
        const char *e = s;
        while (*e && *e != ';' && *e != '\r' && *e != '\n') ++e;
        int rc = 0;
        // Each prefix includes its "=", so "smpte=" cannot match "smpte-25=" and the order of
        // these tests does not matter.
        if (starts_nocase(s, e, "clock=")) {
            rc = read_range(s + 6, TIME_CLOCK, RTSP_RANGE_CLOCK, range);
        } else if (starts_nocase(s, e, "npt=")) {
            rc = read_range(s + 4, TIME_NPT, RTSP_RANGE_NPT, range);
        } else if (starts_nocase(s, e, "smpte=")) {
            rc = read_range(s + 6, TIME_SMPTE, RTSP_RANGE_SMPTE, range);
        } else if (starts_nocase(s, e, "smpte-30-drop=")) {
            rc = read_range(s + 14, TIME_SMPTE, RTSP_RANGE_SMPTE, range);
        } else if (starts_nocase(s, e, "smpte-25=")) {
            rc = read_range(s + 9, TIME_SMPTE, RTSP_RANGE_SMPTE_25, range);
        } else if (starts_nocase(s, e, "time=")) {
            uint64_t ms = 0;
            // An unreadable time is ignored and leaves 0, whereas an unreadable range fails the
            // call.
            if (read_clock(s + 5, &ms) != nullptr) range->time = ms;
        }
        if (rc != 0) return -1;
        if (*e != ';') return 0;
        p = e + 1;
    }
}

// Stores the id without surrounding blanks and the timeout in milliseconds. An id too long for its
// field gives -1; a missing or unreadable timeout keeps the default of 60000.
int rtsp_header_session(const char *text, rtsp_header_session_t *session)
{
    if (text == nullptr || session == nullptr) return -1;
    session->timeout = 60000;
    const char *s = skip_blanks(text);
    const char *e = s;
    while (*e && *e != ';' && *e != '\r' && *e != '\n') ++e;
    const char *te = e;
    while (te > s && is_blank(te[-1])) --te;
    if (!copy_field(session->session, sizeof(session->session), s, te)) return -1;
    if (*e == ';') {
        const char *p = skip_blanks(e + 1);
        if (strncmp(p, "timeout=", 8) == 0) {
            p += 8;
            const char *end = p + strlen(p);
            uint64_t seconds = 0;
            // The limit keeps the result within a 32-bit int: 2000000 seconds and a fraction come
            // to at most 2000000999 ms.
            const char *q = read_number(p, end, 2000000, &seconds);
            if (q != nullptr) {
                uint64_t ms = seconds * 1000;
                read_fraction(q, &ms);
                session->timeout = (int)ms;
            }
        }
    }
    return 0;
}

// Reads the first stream entry, since param_end also stops at "," and the loop goes on only after
// ";". Fields that are absent or unreadable keep the caller's values; only an oversized url fails.
int rtsp_header_rtp_info(const char *text, rtsp_header_rtp_info_t *info)
{
    if (text == nullptr || info == nullptr) return -1;
    const char *p = text;
    for (;;) {
        const char *s = skip_blanks(p);
        const char *e = param_end(s);
        if (starts_nocase(s, e, "url=")) {
            if (!copy_field(info->url, sizeof(info->url), s + 4, e)) return -1;
        } else {
            const char *names[2] = {"seq", "rtptime"};
            uint64_t *fields[2] = {&info->seq, &info->rtptime};
            for (int i = 0; i < 2; ++i) {
                size_t n = strlen(names[i]);
                // Requires at least one character behind the name, leaving room for the "=".
                if ((size_t)(e - s) <= n || strncasecmp(s, names[i], n) != 0) continue;
                const char *q = skip_blanks(s + n);
                // Rejects longer names that merely begin with "seq" or "rtptime". Blanks around
                // the "=" are allowed.
                if (*q != '=') continue;
                q = skip_blanks(q + 1);
                uint64_t v = 0;
                // This is the largest limit at which the multiplication in read_number is sure not
                // to wrap.
                if (read_number(q, e, UINT64_MAX / 10 - 1, &v) != nullptr) *fields[i] = v;
            }
        }
        if (*e != ';') return 0;
        p = e + 1;
    }
}

const char *rtsp_reason_phrase(int code)
{
    static const char *const s_45x[] = {"Parameter Not Understood",
                                        "Conference Not Found",
                                        "Not Enough Bandwidth",
                                        "Session Not Found",
                                        "Method Not Valid in This State",
                                        "Header Field Not Valid for Resource",
                                        "Invalid Range",
                                        "Parameter Is Read-Only",
                                        "Aggregate Operation Not Allowed",
                                        "Only Aggregate Operation Allowed",
                                        "Unsupported Transport",
                                        "Destination Unreachable"};
    // The table has one entry for each code from 451 to 462 in order, so 454 picks index 3,
    // "Session Not Found". A new entry must keep the table and both bounds in step.
    if (code >= 451 && code <= 462) return s_45x[code - 451];
    if (code == 505) return "RTSP Version Not Supported";
    if (code == 551) return "Option not supported";
    // Codes without an RTSP phrase here fall through to the HTTP table.
    return http_reason_phrase(code);
}

}  // extern "C"
