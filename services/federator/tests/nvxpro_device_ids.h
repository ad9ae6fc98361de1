// The gateway names a vendor platform's camera "<platform id>_<MD5 of the
// camera's code, in lower-case hex>"; the tests work the names out
// themselves with this.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace federator::test {

inline std::string md5Hex(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace federator::test
