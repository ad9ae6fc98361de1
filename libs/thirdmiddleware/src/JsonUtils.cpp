#include "thirdmiddleware/JsonUtils.h"

#include <cctype>
#include <exception>
#include <memory>
#include <sstream>

namespace Brakmont {
namespace ThirdMiddleware {

Json::Value readerStringToJson(const std::string &text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // Text nested deeper than the reader's stack limit makes it throw: that
    // is bad text like any other.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    } catch (const std::exception &) {
        return Json::Value();
    }
    return value;
}

std::string writerJsonToString(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string toHex(unsigned char n)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string(1, digits[n & 0x0F]);
}

unsigned char fromHex(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    return 0;
}

void urlEncode(const std::string &in, std::string &out)
{
    out.clear();
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += toHex(static_cast<unsigned char>(c >> 4));
            out += toHex(static_cast<unsigned char>(c & 0x0F));
        }
    }
}

void urlDecode(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            unsigned char hi = i + 1 < in.size() ? fromHex(static_cast<unsigned char>(in[i + 1])) : 0;
            unsigned char lo = i + 2 < in.size() ? fromHex(static_cast<unsigned char>(in[i + 2])) : 0;
            out += static_cast<char>(static_cast<unsigned char>(hi * 16 + lo));
            i += 2;
        } else {
            out += c;
        }
    }
}

}  // namespace ThirdMiddleware
}  // namespace Brakmont
