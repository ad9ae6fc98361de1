#include "infra/Base64.h"

#include <string.h>

namespace Brakmont {
namespace Infra {

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static unsigned value(char c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // outside the alphabet: counts as 0
}

int CBase64::encode(char *text, int textSize, const unsigned char *data, int len)
{
    if (!text || len < 0 || (len > 0 && !data)) return -1;
    long long need = (static_cast<long long>(len) + 2) / 3 * 4;
    if (textSize < need + 1) return -1;
    char *out = text;
    int i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (len - i == 1) {
        unsigned v = data[i] << 16;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (len - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

int CBase64::decode(unsigned char *data, int dataSize, const char *text, int len)
{
    if (!text) return -1;
    if (len < 0) len = static_cast<int>(strlen(text));
    if (len % 4 != 0) return -1;
    int pad = 0;
    if (len >= 1 && text[len - 1] == '=') pad = (len >= 2 && text[len - 2] == '=') ? 2 : 1;
    // "=" anywhere but in the last two places of the text is not Base64.
    for (int i = 0; i < len - pad; ++i)
        if (text[i] == '=') return -1;
    int outLen = len / 4 * 3 - pad;
    if (dataSize < outLen || (outLen > 0 && !data)) return -1;
    int o = 0;
    for (int i = 0; i < len; i += 4) {
        unsigned v = (value(text[i]) << 18) | (value(text[i + 1]) << 12) | (value(text[i + 2]) << 6) |
                     value(text[i + 3]);
        data[o++] = static_cast<unsigned char>(v >> 16);
        if (text[i + 2] == '=') break;
        data[o++] = static_cast<unsigned char>(v >> 8);
        if (text[i + 3] == '=') break;
        data[o++] = static_cast<unsigned char>(v);
    }
    return o;
}

}  // namespace Infra
}  // namespace Brakmont
