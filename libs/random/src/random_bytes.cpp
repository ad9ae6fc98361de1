#include "random/random_bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qorv {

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

bool random_bytes(unsigned char *out, size_t n)
{
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    // One call into the generator per block instead of one per draw: the
    // library's per-call work (its thread-local look-up, locking, reseed
    // and fork checks) outweighs the bytes themselves for draws this small.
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

}  // namespace qorv
