/*
 * Converts byte strings to and from text forms, handing Base64, UTF-8 checking and JSON quoting to
 * other libraries and doing hex, path escaping and the id check by hand. Each Base64 pair has to
 * agree on alphabet and padding, so a change to an encoder needs the same change in its decoder.
 */
#include "utils/encoding.h"

#include <cstdint>

#include "base64/base64.h"
#include "tolmwire/forms.h"

namespace svc::utils {

namespace {

qorv::base64::DecodeRules strict(qorv::base64::Alphabet a, bool padded)
{
    qorv::base64::DecodeRules r;
    r.alphabet = a;
    r.padded = padded;
    return r;
}

}  // namespace

std::string Base64StdEncode(const std::string &bytes) { return qorv::base64::encode(bytes); }
bool Base64StdDecode(const std::string &text, std::string &out)
{
    return qorv::base64::decode(text, out, strict(qorv::base64::Alphabet::Standard, true));
}
std::string Base64URLEncode(const std::string &bytes)
{
    return qorv::base64::encode(bytes, qorv::base64::Alphabet::Url, false);
}
bool Base64URLDecode(const std::string &text, std::string &out)
{
    return qorv::base64::decode(text, out, strict(qorv::base64::Alphabet::Url, false));
}
std::string Base64URLPaddedEncode(const std::string &bytes)
{
    return qorv::base64::encode(bytes, qorv::base64::Alphabet::Url, true);
}
bool Base64URLPaddedDecode(const std::string &text, std::string &out)
{
    return qorv::base64::decode(text, out, strict(qorv::base64::Alphabet::Url, true));
}

std::string HexEncode(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: where char is signed, a byte from 0x80 up would give a negative
    // index into d. Byte 0x2F becomes "2f".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

bool HexDecode(const std::string &text, std::string &out)
{
    out.clear();
    if (text.size() % 2 != 0) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int a = nib(text[i]), b = nib(text[i + 1]);
        // Bytes decoded before the bad pair stay in out: "41zz" returns false with "A" in it, so
        // only a true result makes out usable.
        if (a < 0 || b < 0) return false;
        out.push_back((char)(a * 16 + b));
    }
    return true;
}

std::string PathEscape(const std::string &segment)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        // Plain ASCII ranges keep the result independent of the locale, which isalnum would not.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char)c;
        } else {
            // "a/b" becomes "a%2Fb", and a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
            out += '%';
            out += d[c >> 4];
            out += d[c & 15];
        }
    }
    return out;
}

bool ValidUTF8(const std::string &s) { return tolmwire::valid_utf8(s); }

bool AppendJSONString(std::string &out, const std::string &text) { return tolmwire::append_json_string(out, text); }

bool IsGB28181Id(const std::string &id)
{
    if (id.size() != 20) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace svc::utils
