#include "utils/short_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "random/random_bytes.h"
#include "utils/encoding.h"
#include "utils/jwt.h"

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
    std::string mac;
    if (!HmacSHA256(key, data.data(), data.size(), mac)) {
        // The one-shot form, should the kept context fail.
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char *>(data.data()), data.size(), buf, &len);
        mac.assign(reinterpret_cast<char *>(buf), len);
    }
    return HexEncode(mac);
}

}  // namespace svc::utils
