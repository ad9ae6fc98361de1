/*
 * Reads an SDP text line by line into a Session and answers small questions about the result.
 * ParseString runs a Decoder, whose Decode loop sends each "x=value" line to the session rules
 * until the first m= line, and from then on to the rules of the latest media entry. The rules
 * report trouble only by putting text into a shared error string; an empty string means the line
 * was taken, so a failing path must fill it. The first error ends the parse, and the caller then
 * gets an empty Session and the line at fault.
 */
#include "sdp/sdp.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace sip::sdp {

namespace {

struct Fail {
    std::string cause;
};

// Decimal conversions with the error texts of the line reader's callers.
bool parse_int(std::string_view s, int64_t *out, std::string *err)
{
    // strtoll needs a terminated string, which a view into the text does not give.
    std::string t(s);
    if (t.empty()) {
        *err = "strconv.ParseInt: parsing \"" + t + "\": invalid syntax";
        return false;
    }
    size_t i = 0;
    // One sign is allowed: "-3" and "+5" pass, a sign alone is refused.
    if (t[0] == '+' || t[0] == '-') i = 1;
    if (i >= t.size()) {
        *err = "strconv.ParseInt: parsing \"" + t + "\": invalid syntax";
        return false;
    }
    // Checked by hand because strtoll skips leading blanks and stops quietly at the first other
    // character, so "12x" would pass as 12.
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') {
            *err = "strconv.ParseInt: parsing \"" + t + "\": invalid syntax";
            return false;
        }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    long long v = strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        *err = "strconv.ParseInt: parsing \"" + t + "\": value out of range";
        return false;
    }
    *out = v;
    return true;
}

class Decoder {
public:
    // Only a view is kept, so the text has to outlive the decoder.
    explicit Decoder(const std::string &text) : m_rest(text) {}

    // Works on a local Session and moves it to `out` only on success, so a half-read one never
    // reaches the caller.
    svc::Error Decode(Session *out, ParseFailure *failure)
    {
        Session s;
        Media *current = nullptr;
        for (;;) {
            std::string_view line;
            if (!read_line(&line)) {
                // An o= line is the one thing a text must have to be accepted; a text that ends
                // without one fails as "EOF" with line number 0.
                if (s.Origin) {
                    *out = std::move(s);
                    return {};
                }
                if (failure) *failure = ParseFailure{"EOF", 0, ""};
                return svc::Error::New("EOF");
            }
            // After the o= line a blank line ends the description and what follows is not read.
            // Before it a blank line falls through to the format check and is refused.
            if (line.empty() && s.Origin) {
                *out = std::move(s);
                return {};
            }
            ++m_lineNo;
            std::string err;
            // Two characters are enough: "s=" is a valid line with an empty value.
            if (line.size() < 2 || line[1] != '=') {
                err = "format error";
            } else {
                char letter = line[0];
                std::string_view value = line.substr(2);
                if (letter == 'm') {
                    Media m;
                    if (media_line(value, m, &err)) {
                        s.Media.push_back(std::move(m));
                        // Taken anew after every push_back, since the vector may have moved its
                        // entries. While it is null, lines belong to the session.
                        current = &s.Media.back();
                    }
                } else if (current) {
                    media_rule(letter, value, *current, &err);
                } else {
                    session_rule(letter, value, s, &err);
                }
            }
            if (!err.empty()) {
                // Copied because the %s below needs a terminated string.
                std::string text(line);
                if (failure) *failure = ParseFailure{err, m_lineNo, text};
                return svc::Errorf("sdp: %s on line %d '%s'", err.c_str(), m_lineNo, text.c_str());
            }
        }
    }

private:
    bool read_line(std::string_view *line)
    {
        // A newline at the very end leaves nothing behind it, so it does not produce a further
        // empty line.
        if (m_rest.empty()) return false;
        size_t lf = m_rest.find('\n');
        std::string_view l;
        if (lf == std::string_view::npos) {
            l = m_rest;
            m_rest = {};
        } else {
            l = m_rest.substr(0, lf);
            m_rest.remove_prefix(lf + 1);
            while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        }
        *line = l;
        return true;
    }

    // Splits at single `sep` into at most n parts; the scratch list is reused.
    const std::vector<std::string_view> &split(std::string_view v, char sep, size_t n)
    {
        // The returned list is overwritten by the next call, so a caller that splits again must
        // first copy the parts it still needs.
        m_parts.clear();
        // The last part takes the rest unsplit: "a b c" with n = 2 gives "a" and "b c". Two
        // separators in a row give an empty part, and an empty input gives one empty part, so the
        // first part can always be read.
        while (m_parts.size() + 1 < n) {
            size_t p = v.find(sep);
            if (p == std::string_view::npos) break;
            m_parts.push_back(v.substr(0, p));
            v.remove_prefix(p + 1);
        }
        m_parts.push_back(v);
        return m_parts;
    }

    // Turns a time with an optional unit letter into seconds: "7d" is 7 * 86400 = 604800, and "90"
    // stays 90. A unit without a number is refused by parse_int.
    bool span(std::string_view v, Span *out, std::string *err)
    {
        int64_t unit = 1;
        if (!v.empty()) {
            switch (v.back()) {
            case 'd': unit = 86400; v.remove_suffix(1); break;
            case 'h': unit = 3600; v.remove_suffix(1); break;
            case 'm': unit = 60; v.remove_suffix(1); break;
            case 's': unit = 1; v.remove_suffix(1); break;
            default: break;
            }
        }
        int64_t n;
        if (!parse_int(v, &n, err)) return false;
        int64_t r;
        // The number may fit in 64 bits while its product with the unit does not.
        if (__builtin_mul_overflow(n, unit, &r)) {
            *err = "strconv.ParseInt: parsing \"" + std::string(v) + "\": value out of range";
            return false;
        }
        *out = Span(r);
        return true;
    }

    // Expects exactly six parts: user name, session id, version, network, address type and
    // address. The sixth takes whatever is left of the line.
    bool origin(std::string_view v, Origin &o, std::string *err)
    {
        auto &p = split(v, ' ', 6);
        // The assignment binds tighter than the comma, so this sets the error and then returns
        // false.
        if (p.size() != 6) return *err = "format error", false;
        o.Username = std::string(p[0]);
        std::string a(p[1]), b(p[2]);
        o.Network = std::string(p[3]);
        o.Type = std::string(p[4]);
        o.Address = std::string(p[5]);
        return parse_int(a, &o.SessionID, err) && parse_int(b, &o.SessionVersion, err);
    }

    // A suffix on the address is taken off and read by address type: for IP4 "host/127/3" gives
    // TTL 127 and AddressNum 3, while for IP6 "host/3" gives AddressNum 3. With other types the
    // address stays as written.
    bool connection(std::string_view v, Connection &c, std::string *err)
    {
        auto &p = split(v, ' ', 3);
        if (p.size() != 3) return *err = "format error", false;
        c.Network = std::string(p[0]);
        c.Type = std::string(p[1]);
        c.Address = std::string(p[2]);
        std::string addr = c.Address;
        auto &a = split(addr, '/', 3);
        // `p` and `a` name the same scratch list, so the parts of the value were stored above
        // before this second split.
        std::vector<std::string> parts(a.begin(), a.end());
        if (c.Type == "IP4") {
            if (parts.size() == 3 && !parse_int(parts[2], &c.AddressNum, err)) return false;
            if (parts.size() >= 2) {
                if (!parse_int(parts[1], &c.TTL, err)) return false;
                c.Address = parts[0];
            }
        } else if (c.Type == "IP6" && parts.size() >= 2) {
            if (!parse_int(parts[1], &c.AddressNum, err)) return false;
            c.Address = parts[0];
        }
        return true;
    }

    // "AS:128" gives type "AS" and value 128; without a colon the line is refused.
    bool bandwidth(std::string_view v, Bandwidth &b, std::string *err)
    {
        auto &p = split(v, ':', 2);
        if (p.size() != 2) return *err = "format error", false;
        b.Type = std::string(p[0]);
        std::string val(p[1]);
        return parse_int(val, &b.Value, err);
    }

    // Cuts at the first colon only, so "rtpmap:96 PS/90000" gives "rtpmap" and "96 PS/90000", and
    // later colons stay in the value. Without a colon the whole text is the name and the value is
    // empty.
    static void key_or_attr(std::string_view v, std::string &name, std::string &value)
    {
        size_t c = v.find(':');
        if (c == std::string_view::npos) {
            name = std::string(v);
            value.clear();
        } else {
            name = std::string(v.substr(0, c));
            value = std::string(v.substr(c + 1));
        }
    }

    // The comparison is exact, so a name in capitals is kept as an ordinary attribute.
    static bool is_direction(const std::string &n)
    {
        return n == "sendrecv" || n == "sendonly" || n == "recvonly" || n == "inactive";
    }

    bool timing(std::string_view v, Timing &t, std::string *err)
    {
        auto &p = split(v, ' ', 2);
        if (p.size() != 2) return *err = "format error", false;
        std::string a(p[0]), b(p[1]);
        return parse_int(a, &t.Start, err) && parse_int(b, &t.Stop, err);
    }

    // Interval and duration are required, offsets may follow: "7d 1h 0 25h" gives 604800, 3600 and
    // the offsets 0 and 90000.
    bool repeat(std::string_view v, Repeat &r, std::string *err)
    {
        auto &p = split(v, ' ', 1024);
        if (p.size() < 2) return *err = "format error", false;
        std::vector<std::string> parts(p.begin(), p.end());
        if (!span(parts[0], &r.Interval, err) || !span(parts[1], &r.Duration, err)) return false;
        for (size_t i = 2; i < parts.size(); ++i) {
            Span s;
            if (!span(parts[i], &s, err)) return false;
            r.Offsets.push_back(s);
        }
        return true;
    }

    // Reads pairs of a time and an offset: "2882844526 -1h" gives NtpSeconds 2882844526 and an
    // offset of -3600.
    bool timezones(std::string_view v, std::vector<TimeZone> &out, std::string *err)
    {
        auto &p = split(v, ' ', 40);
        std::vector<std::string> parts(p.begin(), p.end());
        out.clear();
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            TimeZone z;
            int64_t t;
            if (!parse_int(parts[i], &t, err)) return false;
            // A time of 0 is marked by its own flag, and the number is kept beside it.
            z.ZeroTime = t == 0;
            z.NtpSeconds = t;
            if (!span(parts[i + 1], &z.Offset, err)) return false;
            out.push_back(z);
        }
        return true;
    }

    // For "video 6000/2 RTP/AVP 96 98" the port is 6000, PortNum is 2 and the formats are 96 and
    // 98. Splitting into four leaves the whole format list in the last part.
    bool media_line(std::string_view v, Media &m, std::string *err)
    {
        auto &p = split(v, ' ', 4);
        if (p.size() != 4) return *err = "format error", false;
        // Copied because the port and the format list are split with the same scratch list below.
        std::vector<std::string> parts(p.begin(), p.end());
        m.Type = parts[0];
        m.Proto = parts[2];
        auto &pp = split(parts[1], '/', 2);
        std::vector<std::string> port(pp.begin(), pp.end());
        if (port.size() == 2 && !parse_int(port[1], &m.PortNum, err)) return false;
        if (!parse_int(port[0], &m.Port, err)) return false;
        // Only RTP media have numeric payload types; for the others the list is kept as text and
        // need not be numbers.
        if (isRTP(m.Type, m.Proto)) {
            auto &f = split(parts[3], ' ', 1024);
            std::vector<std::string> fmts(f.begin(), f.end());
            for (auto &x : fmts) {
                int64_t n;
                if (!parse_int(x, &n, err)) return false;
                Format fm;
                fm.Payload = (uint8_t)(n & 0xff);
                m.Format.push_back(std::move(fm));
            }
        } else {
            m.FormatDescr = parts[3];
        }
        return true;
    }

    // "H264/90000" gives a name and a clock rate; a third part, as in "L16/44100/2", is the
    // channel count.
    bool rtpmap(const std::string &text, Format &f, std::string *err)
    {
        auto &p = split(text, '/', 3);
        if (p.size() < 2) return *err = "format error", false;
        std::vector<std::string> parts(p.begin(), p.end());
        f.Name = parts[0];
        if (parts.size() == 3 && !parse_int(parts[2], &f.Channels, err)) return false;
        return parse_int(parts[1], &f.ClockRate, err);
    }

    // Applies "<payload> <text>" to the format with that payload, or to all formats listed so far
    // when the payload is "*".
    bool format_attr(const std::string &name, const std::string &value, Media &m, std::string *err)
    {
        auto &p = split(value, ' ', 2);
        if (p.size() != 2) return *err = "format error", false;
        std::string sel(p[0]), text(p[1]);
        std::vector<Format *> chosen;
        if (sel == "*") {
            for (auto &f : m.Format) chosen.push_back(&f);
        } else {
            int64_t n;
            if (!parse_int(sel, &n, err)) return false;
            // Narrowed in the same way as in media_line, so that the two values can be compared.
            uint8_t pt = (uint8_t)(n & 0xff);
            Format *found = nullptr;
            for (auto &f : m.Format)
                if (f.Payload == pt) {
                    found = &f;
                    break;
                }
            // A payload that the m= line did not list gets a format of its own, so its attribute
            // is not lost.
            if (!found) {
                Format f;
                f.Payload = pt;
                m.Format.push_back(std::move(f));
                // The pointer is taken after the push_back, which may move the formats; none is
                // added after this point, so the chosen pointers hold through the loop below.
                found = &m.Format.back();
            }
            chosen.push_back(found);
        }
        for (Format *f : chosen) {
            if (name == "rtpmap") {
                if (!rtpmap(text, *f, err)) return false;
            } else if (name == "rtcp-fb") {
                f->Feedback.push_back(text);
            } else {
                f->Params.push_back(text);
            }
        }
        return true;
    }

    // Letters that belong to the session alone, such as t= or o=, are refused here, so they cannot
    // follow an m= line.
    void media_rule(char letter, std::string_view v, Media &m, std::string *err)
    {
        switch (letter) {
        case 'i': m.Information = std::string(v); break;
        case 'c': {
            Connection c;
            if (connection(v, c, err)) m.Connection.push_back(std::move(c));
            break;
        }
        case 'b': {
            Bandwidth b;
            if (bandwidth(v, b, err)) m.Bandwidth.push_back(std::move(b));
            break;
        }
        case 'k': {
            Key k;
            key_or_attr(v, k.Method, k.Value);
            m.Key.push_back(std::move(k));
            break;
        }
        case 'a': {
            Attr a;
            // Three kinds end elsewhere than in Attributes: format attributes go to their format
            // and directions to Mode, where the last one wins.
            key_or_attr(v, a.Name, a.Value);
            if (a.Name == "rtpmap" || a.Name == "fmtp" || a.Name == "rtcp-fb")
                format_attr(a.Name, a.Value, m, err);
            else if (is_direction(a.Name))
                m.Mode = a.Name;
            else
                m.Attributes.push_back(std::move(a));
            break;
        }
        case 'y': m.Ssrc = std::string(v); break;
        case 'f': m.FFeild = std::string(v); break;
        default: *err = "unexpected field"; break;
        }
    }

    // The boolean results decide whether a value is stored; the error itself reaches Decode
    // through `err`.
    void session_rule(char letter, std::string_view v, Session &s, std::string *err)
    {
        switch (letter) {
        case 'v': {
            std::string t(v);
            parse_int(t, &s.Version, err);
            break;
        }
        case 'o': {
            // A second o= line is refused rather than replacing the first, and so is a second c=
            // line below.
            if (s.Origin) {
                *err = "unexpected field";
                break;
            }
            auto o = std::make_shared<Origin>();
            // Stored only when fully read, because a set Origin is what lets Decode accept the end
            // of the text.
            if (origin(v, *o, err)) s.Origin = std::move(o);
            break;
        }
        case 's': s.Name = std::string(v); break;
        case 'i': s.Information = std::string(v); break;
        case 'u': s.URI = std::string(v); break;
        case 'e': s.Email.emplace_back(v); break;
        case 'p': s.Phone.emplace_back(v); break;
        case 'c': {
            if (s.Connection) {
                *err = "unexpected field";
                break;
            }
            auto c = std::make_shared<Connection>();
            if (connection(v, *c, err)) s.Connection = std::move(c);
            break;
        }
        case 'b': {
            Bandwidth b;
            if (bandwidth(v, b, err)) s.Bandwidth.push_back(std::move(b));
            break;
        }
        case 'z': {
            std::vector<TimeZone> z;
            // A later z= line replaces the whole list, whereas r= and b= lines add to theirs.
            if (timezones(v, z, err)) s.TimeZone = std::move(z);
            break;
        }
        case 'k': {
            Key k;
            key_or_attr(v, k.Method, k.Value);
            s.Key.push_back(std::move(k));
            break;
        }
        case 'a': {
            Attr a;
            key_or_attr(v, a.Name, a.Value);
            if (is_direction(a.Name))
                s.Mode = a.Name;
            else
                s.Attributes.push_back(std::move(a));
            break;
        }
        case 't': {
            auto t = std::make_shared<Timing>();
            // Unlike o= and c=, a repeated t= line is accepted and the last one stands.
            if (timing(v, *t, err)) s.Timing = std::move(t);
            break;
        }
        case 'r': {
            Repeat r;
            if (repeat(v, r, err)) s.Repeat.push_back(std::move(r));
            break;
        }
        case 'y':
        case 'f':
            // GB28181 devices put these before any media line: they belong
            // to the first media entry, made empty when there is none yet.
            if (s.Media.empty()) s.Media.emplace_back();
            media_rule(letter, v, s.Media.front(), err);
            break;
        default: *err = "unexpected field"; break;
        }
    }

    // The text not yet read; read_line shortens it from the front.
    std::string_view m_rest;
    int m_lineNo = 0;
    std::vector<std::string_view> m_parts;
};

}  // namespace

// Both pointers may be null, for a caller that only wants to know whether the text is valid.
// `failure` is written only when the parse fails.
svc::Error ParseString(const std::string &text, Session *out, ParseFailure *failure)
{
    Decoder d(text);
    Session s;
    svc::Error err = d.Decode(&s, failure);
    if (err.failed()) {
        // Clears what an earlier parse may have left in the caller's Session.
        if (out) *out = Session{};
        return err;
    }
    if (out) *out = std::move(s);
    return {};
}

// Looks for the profile anywhere in the protocol, so "TCP/RTP/AVP" and "RTP/AVPF" count as RTP
// too. Media types other than audio and video never do.
bool isRTP(const std::string &media_type, const std::string &proto)
{
    return (media_type == "audio" || media_type == "video") &&
           (proto.find("RTP/AVP") != std::string::npos || proto.find("RTP/SAVP") != std::string::npos);
}

// The first attribute of that name wins. An empty result may mean that it is absent or that it has
// no value. Format attributes and directions are not found here, since media_rule stores them
// elsewhere.
std::string AttrValue(const Media &m, const std::string &name)
{
    for (auto &a : m.Attributes)
        if (a.Name == name) return a.Value;
    return "";
}

// Blanks and tabs around the value are ignored, so " 1 " equals "1". An absent, empty or blank
// value matches only an empty token.
bool AttrIs(const Media &m, const std::string &name, const std::string &token)
{
    std::string v = AttrValue(m, name);
    size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    if (a == std::string::npos) return token.empty();
    return v.substr(a, b - a + 1) == token;
}

// The media's own direction goes before the session's, which serves as the default for media
// without one.
std::string Direction(const Session &s, const Media &m) { return m.Mode.empty() ? s.Mode : m.Mode; }

}  // namespace sip::sdp
