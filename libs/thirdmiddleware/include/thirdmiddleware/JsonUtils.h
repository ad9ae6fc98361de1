// JSON and URL-encoding helpers of the gateway's middleware clients.
#pragma once

#include <json/json.h>

#include <string>

namespace Brakmont {
namespace ThirdMiddleware {

// A null value when the text does not parse (also when it nests deeper than
// the reader allows: never an exception).
Json::Value readerStringToJson(const std::string &text);
// One compact line.
std::string writerJsonToString(const Json::Value &value);

// 0..15 as "0".."9", "A".."F".
std::string toHex(unsigned char n);
// "A".."Z" 10..35, "a".."z" 10..35, "0".."9" 0..9, anything else 0.
unsigned char fromHex(unsigned char c);
// Letters, digits and "-_.~" copied, a blank as "+", every other byte as
// "%XX" (upper case).
void urlEncode(const std::string &in, std::string &out);
// "+" as a blank, "%XY" as the byte; a "%" near the end uses what exists.
void urlDecode(const std::string &in, std::string &out);

}  // namespace ThirdMiddleware
}  // namespace Brakmont
