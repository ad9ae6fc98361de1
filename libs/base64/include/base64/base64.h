// Base64 of RFC 4648 with the standard ("+/") or the URL-safe ("-_")
// alphabet, with or without "=" padding, and decoders for the three ways
// their callers treat a character outside the alphabet: refuse the text
// (tokens, sealed secrets), take the data up to it (parameter sets of an
// SDP, whose text may carry a trailing separator), or count it as the
// value 0 (the infrastructure library's buffer codec).
//
// Thread: plain functions without state.
#pragma once

#include <cstddef>
#include <string>

namespace qorv::base64 {

enum class Alphabet { Standard, Url };

enum class OnInvalid {
    Refuse,       // the text does not decode
    StopThere,    // the data ends before it ("=" included)
    CountAsZero,  // it stands for six zero bits; "=" ends the data
};

struct DecodeRules {
    Alphabet alphabet = Alphabet::Standard;
    // Refuse only: the text is padded to a multiple of four with at most
    // two "=", or (false) it carries no padding at all.
    bool padded = true;
    OnInvalid invalid = OnInvalid::Refuse;
    // Refuse only: the bits left over after the last byte must be zero
    // (one text for each byte string).
    bool canonical = true;
};

// The text length of `count` bytes.
size_t encoded_length(size_t count, bool pad = true);

std::string encode(const void *data, size_t count, Alphabet alphabet = Alphabet::Standard, bool pad = true);
inline std::string encode(const std::string &bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true)
{
    return encode(bytes.data(), bytes.size(), alphabet, pad);
}

// Decodes `size` characters into `out` (cleared first); false when the
// rules refuse the text (`out` then empty).
bool decode(const char *text, size_t size, std::string &out, const DecodeRules &rules = DecodeRules());
inline bool decode(const std::string &text, std::string &out, const DecodeRules &rules = DecodeRules())
{
    return decode(text.data(), text.size(), out, rules);
}

}  // namespace qorv::base64
