// Linked into every libFuzzer binary (as an object, so that it is kept):
// hands a target's own seeds, the valid inputs its QorvFuzzSeeds offers the
// bounded driver, to libFuzzer as a corpus folder.  The binaries are linked
// with --wrap=LLVMFuzzerInitialize, so libFuzzer's call of the initializer
// comes here: the target's own one runs first (some seeds need what it sets
// up, as with the bounded driver), then, when QORV_FUZZ_SEED_DIR names a
// folder, each seed is written there as one file ("seed-<n>"), before
// libFuzzer reads that folder like any other corpus on its command line.  A
// target without seeds writes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" __attribute__((weak)) size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out);
// The target's own initializer, when it has one (the linker's name for it
// under --wrap).
extern "C" __attribute__((weak)) int __real_LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

void writeSeeds()
{
    const char *dir = getenv("QORV_FUZZ_SEED_DIR");
    if (dir == nullptr || *dir == '\0' || !QorvFuzzSeeds) return;
    std::vector<std::vector<uint8_t>> seeds;
    QorvFuzzSeeds(&seeds);
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            fprintf(stderr, "libfuzzer seeds: cannot write %s\n", path.c_str());
            return;
        }
        if (!seeds[i].empty()) fwrite(seeds[i].data(), 1, seeds[i].size(), f);
        fclose(f);
    }
}

}  // namespace

extern "C" int __wrap_LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const int r = __real_LLVMFuzzerInitialize ? __real_LLVMFuzzerInitialize(argc, argv) : 0;
    writeSeeds();
    return r;
}
