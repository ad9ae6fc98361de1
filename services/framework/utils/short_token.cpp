#include "utils/short_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utils/encoding.h"
#include "utils/jwt.h"

namespace svc::utils {

namespace {

// Bumped in a forked child: blocks drawn before the fork must not be
// handed out twice, once on each side.
std::atomic<unsigned> g_forks{0};

struct RandomBlock {
    static constexpr size_t kSize = 512;
    unsigned char bytes[kSize];
    size_t used = kSize;
    unsigned forks = 0;
    ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

bool RandomBytes(unsigned char *out, size_t n)
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    // One call into the generator per block instead of one per token: the
    // library's per-call work (its thread-local look-up, locking and
    // reseed checks) outweighs the bytes themselves for tokens this small.
    thread_local RandomBlock block;
    if (n > RandomBlock::kSize / 4) return RAND_bytes(out, static_cast<int>(n)) == 1;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (block.forks != forks) {
        block.used = RandomBlock::kSize;
        block.forks = forks;
    }
    while (n > 0) {
        if (block.used == RandomBlock::kSize) {
            if (RAND_bytes(block.bytes, sizeof block.bytes) != 1) return false;
            block.used = 0;
        }
        const size_t take = std::min(n, RandomBlock::kSize - block.used);
        memcpy(out, block.bytes + block.used, take);
        // A byte handed out is not kept.
        OPENSSL_cleanse(block.bytes + block.used, take);
        block.used += take;
        out += take;
        n -= take;
    }
    return true;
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
