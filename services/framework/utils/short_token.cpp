#include "utils/short_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "utils/encoding.h"

namespace svc::utils {

std::string GenUUID()
{
    unsigned char b[16];
    // A token whose UUID part could repeat would be no token at all.
    if (RAND_bytes(b, sizeof b) != 1) abort();
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return HexEncode(std::string(reinterpret_cast<char *>(b), sizeof b));
}

std::string GenSignatureStr(const std::string &data, const std::string &key)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), mac, &len);
    return HexEncode(std::string(reinterpret_cast<char *>(mac), len));
}

}  // namespace svc::utils
