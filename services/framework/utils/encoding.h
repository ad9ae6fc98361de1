// Base64 (standard and URL-safe alphabets), hexadecimal texts, the
// percent-encoding of one URL path segment, and the GB28181 id check.
//
// Decoding is strict: characters outside the alphabet, or a dangling group,
// fail.  The padded forms require correct "=" padding; the raw forms accept
// none.
//
// Threads: plain functions.
#pragma once

#include <string>

namespace svc::utils {

std::string Base64StdEncode(const std::string &bytes);  // with "=" padding
bool Base64StdDecode(const std::string &text, std::string &out);
std::string Base64URLEncode(const std::string &bytes);  // no padding (JWT form)
bool Base64URLDecode(const std::string &text, std::string &out);  // no padding
std::string Base64URLPaddedEncode(const std::string &bytes);  // URL-safe with "=" padding
bool Base64URLPaddedDecode(const std::string &text, std::string &out);
std::string HexEncode(const std::string &bytes);  // lower case
bool HexDecode(const std::string &text, std::string &out);

// One path segment of a URL with every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") as %XX: "/", "?", "#", "%", blanks
// and control bytes cannot end the segment, start a query or split a line.
// A segment that is "." or ".." stays a dot segment: callers refuse those.
std::string PathEscape(const std::string &segment);

// Whole, well-formed UTF-8: no stray continuation byte, no sequence cut
// short (at the end or elsewhere), no overlong form, no surrogate, nothing
// above U+10FFFF.
bool ValidUTF8(const std::string &text);

// `text` as a JSON string (quotes included) appended to `out`, byte for byte
// as nlohmann's dump() writes it: '"', '\\' and control bytes escaped (the
// short forms where JSON has them, else \u00xx), everything else as is.
// False, with `out` unchanged, when `text` is not ValidUTF8 (which dump()
// refuses too).
bool AppendJSONString(std::string &out, const std::string &text);

// A GB28181 id: exactly 20 decimal digits.
bool IsGB28181Id(const std::string &id);

}  // namespace svc::utils
