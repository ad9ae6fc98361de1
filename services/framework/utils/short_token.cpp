#include "utils/short_token.h"

#include <cstdlib>

#include "playtoken/hmac.h"
#include "random/random_bytes.h"
#include "utils/encoding.h"

namespace svc::utils {

bool RandomBytes(unsigned char *out, size_t n)
{
    return qorv::random_bytes(out, n);
}

std::string GenUUID()
{
    unsigned char b[16];
    // A token whose UUID part could repeat would be no token at all.
    if (!RandomBytes(b, sizeof b)) abort();
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return HexEncode(std::string(reinterpret_cast<char *>(b), sizeof b));
}

std::string GenSignatureStr(const std::string &data, const std::string &key)
{
    return playtoken::hmac_sha256_hex(key, data);
}

}  // namespace svc::utils
