/*
 * Builds the key agent's JSON request lines and the text of short tokens. JSON text goes through
 * one escaping routine with two modes: the strict one refuses bytes that are not UTF-8, the lossy
 * one replaces them. The request builders use the strict mode and hand back either a complete line
 * or an empty string. Nothing here keeps state between calls.
 */
#include "tolmwire/forms.h"

namespace tolmwire {

namespace {

// Length of the UTF-8 sequence starting at s[i] (well formed: no overlong
// forms, no surrogates, at most U+10FFFF), 0 when it is not one.
size_t utf8_len(std::string_view s, size_t i)
{
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x80) return 1;
    size_t n;
    // Bounds for the second byte, narrowed below for four lead bytes: 0xe0 and 0xf0 to exclude
    // overlong forms, 0xed surrogates, 0xf4 values above U+10FFFF. For ed a0 80, a0 is above 0x9f,
    // so the result is 0.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c == 0xed) n = 3, hi = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else if (c == 0xf4) n = 4, hi = 0x8f;
    else return 0;
    // Must come before the reads below, which would otherwise pass the end of a cut sequence.
    if (i + n > s.size()) return 0;
    const unsigned char c1 = (unsigned char)s[i + 1];
    if (c1 < lo || c1 > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        const unsigned char ck = (unsigned char)s[i + k];
        if (ck < 0x80 || ck > 0xbf) return 0;
    }
    return n;
}

// Appends the escaped characters of `text`; a byte that is no part of
// well-formed UTF-8 is refused (false) or, with `lossy`, becomes U+FFFD.
bool append_json_chars(std::string &out, std::string_view text, bool lossy)
{
    static const char hex[] = "0123456789abcdef";
    size_t run = 0;  // start of the bytes that need no escape
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        if (c >= 0x80) {
            const size_t n = utf8_len(text, i);
            if (n != 0) {
                i += n;
                continue;
            }
            if (!lossy) return false;
            // Writes out the pending plain bytes first, to keep the order. Skipping just one byte
            // means the next is judged by itself, so c0 af becomes two U+FFFD.
            out.append(text, run, i - run);
            out += "\xef\xbf\xbd";
            run = ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    // The bytes after the last escape are still pending here.
    out.append(text, run, text.size() - run);
    return true;
}

}  // namespace

bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool append_json_string(std::string &out, std::string_view text)
{
    // Built aside, so `out` is unchanged when the text is refused halfway.
    std::string s;
    s.reserve(text.size() + 2);
    s.push_back('"');
    if (!append_json_chars(s, text, false)) return false;
    s.push_back('"');
    out += s;
    return true;
}

// The result can be ignored: with `lossy` set there is no failing path.
void append_json_chars_lossy(std::string &out, std::string_view text) { append_json_chars(out, text, true); }

bool key_agent_decrypt_request(std::string_view id, std::span<const KeyAgentField> fields, std::string &out)
{
    std::string r = "{\"method\":";
    bool ok = append_json_string(r, kKeyAgentDecryptMethod);
    r += ",\"id\":";
    // Once `ok` is false no later text is escaped, and the half-built request is dropped at the
    // end. An empty `fields` gives an empty array.
    ok = ok && append_json_string(r, id);
    r += ",\"params\":{\"fields\":[";
    for (size_t i = 0; ok && i < fields.size(); ++i) {
        if (i > 0) r += ',';
        r += "{\"key\":";
        ok = append_json_string(r, fields[i].key);
        r += ",\"value\":";
        ok = ok && append_json_string(r, fields[i].value);
        r += '}';
    }
    r += "]}}\n";
    out = ok ? std::move(r) : std::string();
    return ok;
}

bool key_agent_master_key_request(std::string_view id, std::string_view ns, std::string &out)
{
    std::string r = "{\"method\":";
    bool ok = append_json_string(r, kKeyAgentMasterKeyListMethod);
    r += ",\"id\":";
    ok = ok && append_json_string(r, id);
    r += ",\"params\":{\"namespace\":";
    ok = ok && append_json_string(r, ns);
    r += "}}\n";
    out = ok ? std::move(r) : std::string();
    return ok;
}

// For "u" and "5" the result is "u_5_"; the signature follows the last underscore directly.
std::string short_token_signed_part(std::string_view uuid, std::string_view expire_text)
{
    std::string s(uuid);
    s += '_';
    s += expire_text;
    s += '_';
    return s;
}

std::string short_token_signed_part(std::string_view uuid, int64_t expire_unix_s)
{
    // The temporary string lives until the call returns, so the view into it stays valid.
    return short_token_signed_part(uuid, std::string_view(std::to_string(expire_unix_s)));
}

std::string short_token_compose(std::string_view signed_part, std::string_view hex_mac)
{
    // Callers recognise a MAC that is too short by the empty result.
    if (hex_mac.size() < kShortTokenSignLen) return std::string();
    std::string s(signed_part);
    s.append(hex_mac.substr(0, kShortTokenSignLen));
    return s;
}

}  // namespace tolmwire
