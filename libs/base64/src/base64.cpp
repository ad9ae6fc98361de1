/*
 * Converts bytes to Base64 text and back by shifting them through an integer, three bytes against
 * four characters. Encoding picks characters from an alphabet string; decoding uses a reverse
 * table built from the same string, so the two directions agree. Under Refuse, decode checks
 * length and padding before the characters, and leftover bits last.
 */
#include "base64/base64.h"

#include <cstdint>

namespace qorv::base64 {

namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each byte in an alphabet, -1 for bytes outside it.
struct DecodeTable {
    signed char v[256];
    explicit DecodeTable(const char *alpha)
    {
        for (auto &x : v) x = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
    }
};

const char *alphabet_of(Alphabet a) { return a == Alphabet::Url ? kUrl : kStandard; }

const DecodeTable &table_of(Alphabet a)
{
    // Built once on first use; the language makes this initialisation safe between threads, and
    // the tables are only read afterwards.
    static const DecodeTable standard(kStandard), url(kUrl);
    return a == Alphabet::Url ? url : standard;
}

}  // namespace

size_t encoded_length(size_t count, bool pad)
{
    // Rounds up to whole groups: 4 bytes give 8 characters padded, and 6 unpadded by the line
    // below.
    if (pad) return (count + 2) / 3 * 4;
    return count / 3 * 4 + (count % 3 == 0 ? 0 : count % 3 + 1);
}

std::string encode(const void *data, size_t count, Alphabet alphabet, bool pad)
{
    std::string out;
    if (data == nullptr || count == 0) return out;
    const char *alpha = alphabet_of(alphabet);
    const auto *p = static_cast<const unsigned char *>(data);
    out.reserve(encoded_length(count, pad));
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = ((uint32_t)p[i] << 16) | ((uint32_t)p[i + 1] << 8) | p[i + 2];
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        out += alpha[v & 63];
    }
    const size_t rest = count - i;
    if (rest == 1) {
        uint32_t v = (uint32_t)p[i] << 16;
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = ((uint32_t)p[i] << 16) | ((uint32_t)p[i + 1] << 8);
        out += alpha[(v >> 18) & 63];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

bool decode(const char *text, size_t size, std::string &out, const DecodeRules &rules)
{
    out.clear();
    if (text == nullptr) return size == 0;
    const DecodeTable &table = table_of(rules.alphabet);
    size_t n = size;
    const bool strict = rules.invalid == OnInvalid::Refuse;
    if (strict) {
        if (rules.padded) {
            if (n % 4 != 0) return false;
            size_t eq = 0;
            // At most two are stripped; a third stays in the text and is refused as a character
            // outside the alphabet.
            while (n > 0 && text[n - 1] == '=' && eq < 2) {
                --n;
                ++eq;
            }
        }
        // A single leftover character holds six bits, too few for a byte.
        if (n % 4 == 1) return false;
    }
    out.reserve(n / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int v = table.v[c];
        if (v < 0) {
            if (strict) {
                out.clear();
                return false;
            }
            if (rules.invalid == OnInvalid::StopThere || c == '=') break;
            v = 0;
        }
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xff));
        }
        // Keeps only the bits not yet output, six at most, so the accumulator cannot overflow on
        // long input.
        acc &= (1u << bits) - 1;
    }
    // "Zm8" leaves two zero bits and passes; "Zm9" leaves 01 and is refused, though both would
    // give "fo".
    if (strict && rules.canonical && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace qorv::base64
