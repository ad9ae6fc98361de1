// Drives a libFuzzer entry point without libFuzzer: a bounded run of random
// and mutated inputs, so that every fuzz target also runs as a plain test
// under the sanitizers.  FUZZ_ITERATIONS and FUZZ_SEED tune the run; files
// given on the command line are used as seeds and run first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
// A target may offer valid inputs to mutate; without them the run starts from
// random bytes only.
extern "C" __attribute__((weak)) size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out);

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    long iterations = 20000;
    if (const char *e = getenv("FUZZ_ITERATIONS")) iterations = atol(e);
    unsigned seed = 12345;
    if (const char *e = getenv("FUZZ_SEED")) seed = (unsigned)strtoul(e, nullptr, 10);
    std::mt19937 rng(seed);

    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (QorvFuzzSeeds) QorvFuzzSeeds(&seeds);
    for (auto &s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::vector<uint8_t> buf;
    for (long it = 0; it < iterations; ++it) {
        if (!seeds.empty() && (rng() % 4) != 0) {
            buf = seeds[rng() % seeds.size()];
            int edits = 1 + (int)(rng() % 8);
            for (int e = 0; e < edits; ++e) {
                switch (rng() % 5) {
                case 0:  // flip a byte
                    if (!buf.empty()) buf[rng() % buf.size()] ^= (uint8_t)(1u << (rng() % 8));
                    break;
                case 1:  // truncate
                    if (!buf.empty()) buf.resize(rng() % buf.size());
                    break;
                case 2:  // random byte
                    if (!buf.empty()) buf[rng() % buf.size()] = (uint8_t)rng();
                    break;
                case 3:  // extreme value
                    if (!buf.empty()) buf[rng() % buf.size()] = (rng() & 1) ? 0xff : 0x00;
                    break;
                default:  // insert random bytes
                    {
                        size_t pos = buf.empty() ? 0 : rng() % buf.size();
                        size_t n = 1 + rng() % 16;
                        for (size_t k = 0; k < n; ++k) buf.insert(buf.begin() + (long)pos, (uint8_t)rng());
                    }
                }
            }
        } else {
            buf.resize(rng() % 512);
            for (auto &b : buf) b = (uint8_t)rng();
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    printf("fuzz driver: %ld iterations, %zu seeds, no crash\n", iterations, seeds.size());
    return 0;
}
