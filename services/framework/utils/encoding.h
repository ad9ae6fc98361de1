// Base64 (standard and URL-safe alphabets) and hexadecimal texts.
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
std::string HexEncode(const std::string &bytes);  // lower case
bool HexDecode(const std::string &text, std::string &out);

}  // namespace svc::utils
