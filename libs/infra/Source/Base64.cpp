/*
 * Converts between raw bytes and Base64 text in buffers the caller owns, with the base64 library
 * doing the coding. Both directions check the arguments and the room first, and return the count
 * written or -1.
 */
#include "infra/Base64.h"

#include <string.h>

#include <string>

#include "base64/base64.h"

namespace Brakmont {
namespace Infra {

int CBase64::encode(char *text, int textSize, const unsigned char *data, int len)
{
    if (!text || len < 0 || (len > 0 && !data)) return -1;
    const size_t need = qorv::base64::encoded_length(static_cast<size_t>(len));
    // The extra place is for the terminating zero, which the returned length does not count.
    if (textSize < 0 || static_cast<size_t>(textSize) < need + 1) return -1;
    const std::string out = qorv::base64::encode(data, static_cast<size_t>(len));
    memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    return static_cast<int>(out.size());
}

int CBase64::decode(unsigned char *data, int dataSize, const char *text, int len)
{
    if (!text) return -1;
    // A negative length means the text is zero-terminated and gets measured here.
    if (len < 0) len = static_cast<int>(strlen(text));
    if (len % 4 != 0) return -1;
    int pad = 0;
    if (len >= 1 && text[len - 1] == '=') pad = (len >= 2 && text[len - 2] == '=') ? 2 : 1;
    // "=" anywhere but in the last two places of the text is not Base64.
    for (int i = 0; i < len - pad; ++i)
        if (text[i] == '=') return -1;
    // Four characters carry three bytes, less one for each pad: "TWE=" has len 4 and pad 1, so 2
    // bytes.
    int outLen = len / 4 * 3 - pad;
    if (dataSize < outLen || (outLen > 0 && !data)) return -1;
    // A character outside the alphabet counts as 0 and is not reported.
    qorv::base64::DecodeRules rules;
    rules.invalid = qorv::base64::OnInvalid::CountAsZero;
    std::string out;
    qorv::base64::decode(text, static_cast<size_t>(len), out, rules);
    // Only outLen was checked against dataSize, so a longer result must not reach the copy.
    if (out.size() > static_cast<size_t>(outLen)) return -1;
    if (!out.empty()) memcpy(data, out.data(), out.size());
    return static_cast<int>(out.size());
}

}  // namespace Infra
}  // namespace Brakmont
