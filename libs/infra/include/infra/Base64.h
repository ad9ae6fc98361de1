// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) into
// caller-given buffers.
#pragma once

namespace Brakmont {
namespace Infra {

class CBase64 {
public:
    // Writes the text and a NUL; the text length, or -1 when the buffer
    // cannot hold (len + 2) / 3 * 4 + 1 bytes (nothing written then).
    static int encode(char *text, int textSize, const unsigned char *data, int len);
    // A negative length measures the NUL-terminated text.  The byte count,
    // or -1 for a length that is no multiple of 4, a text with padding
    // before its end, or a buffer too small (nothing written then).
    static int decode(unsigned char *data, int dataSize, const char *text, int len);
};

}  // namespace Infra
}  // namespace Brakmont
