#include "utils/encoding.h"

#include <cstdint>

namespace svc::utils {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::string &bytes, const char *alpha, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        out += alpha[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = p[i] << 16;
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        if (pad) out += "=";
    }
    return out;
}

// The 6-bit value of each byte in an alphabet, -1 for bytes outside it
// (a table: decoding runs for every token and sealed secret).
struct DecodeTable {
    signed char v[256];
    explicit DecodeTable(const char *alpha)
    {
        for (auto &x : v) x = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
    }
};

bool decode(const std::string &text, const char *alpha, bool pad, std::string &out)
{
    static const DecodeTable stdTable(kStd), urlTable(kURL);
    const DecodeTable &table = alpha == kStd ? stdTable : urlTable;
    out.clear();
    size_t n = text.size();
    if (pad) {
        if (n % 4 != 0) return false;
        size_t eq = 0;
        while (n > 0 && text[n - 1] == '=' && eq < 2) {
            --n;
            ++eq;
        }
    }
    if (n % 4 == 1) return false;
    out.reserve(n * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        int v = table.v[static_cast<unsigned char>(text[i])];
        if (v < 0) return false;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
    return true;
}

}  // namespace

std::string Base64StdEncode(const std::string &bytes) { return encode(bytes, kStd, true); }
bool Base64StdDecode(const std::string &text, std::string &out) { return decode(text, kStd, true, out); }
std::string Base64URLEncode(const std::string &bytes) { return encode(bytes, kURL, false); }
bool Base64URLDecode(const std::string &text, std::string &out) { return decode(text, kURL, false, out); }

std::string HexEncode(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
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
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += d[c >> 4];
            out += d[c & 15];
        }
    }
    return out;
}

bool ValidUTF8(const std::string &s)
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = (unsigned char)s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

bool IsGB28181Id(const std::string &id)
{
    if (id.size() != 20) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace svc::utils
