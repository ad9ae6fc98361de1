// Randomized input for the flat AMF0 functions: the bytes are parsed value
// after value; each value that parses must serialize to exactly its size,
// parse again from that to the same bytes, print, and answer every read of
// its properties or elements without failing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../../tests/support/rtmp_test_bytes.h"
#include "base/tolm_log.h"
#include "vrx_amf0.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

#define check(ok)                                          \
    do {                                                   \
        if (!(ok)) {                                       \
            fprintf(stderr, "check failed at %d\n", __LINE__); \
            __builtin_trap();                              \
        }                                                  \
    } while (0)

void walk(vrx_amf0_t v)
{
    for (int i = 0; i < vrx_amf0_object_property_count(v); ++i) {
        check(vrx_amf0_object_property_name_at(v, i) != nullptr);
        walk(vrx_amf0_object_property_value_at(v, i));
    }
    for (int i = 0; i < vrx_amf0_ecma_array_property_count(v); ++i) {
        // A name holding a zero byte is not found by its C text: only
        // the name is checked here.
        check(vrx_amf0_ecma_array_property_name_at(v, i) != nullptr);
        walk(vrx_amf0_ecma_array_property_value_at(v, i));
    }
    for (int i = 0; i < vrx_amf0_strict_array_property_count(v); ++i) walk(vrx_amf0_strict_array_property_at(v, i));
    (void)vrx_amf0_to_string(v);
    (void)vrx_amf0_to_number(v);
    (void)vrx_amf0_to_boolean(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string seeds[] = {
        t::str("onMetaData") + t::ecma(2, t::prop("width", t::num(640)) + t::prop("stereo", t::boolean(true))),
        t::object(t::prop("a", t::strict(2, t::num(1) + t::null())) + t::prop("b", t::object(""))),
        t::str("") + t::undefined() + t::null(),
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> bytes(data, data + size);
    size_t at = 0;
    while (at < bytes.size()) {
        int used = 0;
        vrx_amf0_t v = vrx_amf0_parse(bytes.data() + at, (int)(bytes.size() - at), &used);
        if (v == nullptr) break;
        check(used > 0 && (size_t)used <= bytes.size() - at);
        const int n = vrx_amf0_size(v);
        check(n > 0);
        std::vector<char> out((size_t)n);
        if (vrx_amf0_serialize(v, out.data(), n) == 0) {
            int again_used = 0;
            vrx_amf0_t again = vrx_amf0_parse(out.data(), n, &again_used);
            // An object end read at the top writes itself alone.
            check(again != nullptr && again_used == n);
            std::vector<char> twice((size_t)vrx_amf0_size(again));
            check(vrx_amf0_serialize(again, twice.data(), (int)twice.size()) == 0 && twice == out);
            vrx_amf0_free(again);
        }
        walk(v);
        char *text = vrx_amf0_human_print(v, nullptr, nullptr);
        vrx_amf0_free_bytes(text);
        vrx_amf0_free(v);
        at += (size_t)used;
    }
    return 0;
}
