// Replies of the key agent come from another process: whatever bytes arrive,
// applying them must not crash, and a refused reply must leave the fields as
// they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "config/key_agent_client.h"

namespace {

// Key "a" appears twice with different values, so a refused reply that swapped or overwrote one of
// the duplicates shows up in the comparison.
std::vector<ApolloProperty> sample_fields() { return {{"a", "enc-a"}, {"b", "enc-b"}, {"a", "enc-a2"}}; }

void add(std::vector<std::vector<uint8_t>> *out, const std::string &s) { out->emplace_back(s.begin(), s.end()); }

}  // namespace

// The seeds cover a reply matching the sample fields in order, an error, a result with fewer
// fields in another order, and an error code of 0 beside an empty result. The return value is the
// size of `out`, including entries it held before the call.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    add(out, "{\"method\":\"/v1/keld_agent/decpryt_configuration_fields\",\"id\":\"1\",\"result\":{\"fields\":["
             "{\"key\":\"a\",\"value\":\"A\"},{\"key\":\"b\",\"value\":\"B\"},{\"key\":\"a\",\"value\":\"A2\"}]}}");
    add(out, "{\"method\":\"m\",\"id\":\"1\",\"error\":{\"code\":1001,\"message\":\"request failed\"}}");
    add(out, "{\"result\":{\"fields\":[{\"key\":\"b\",\"value\":\"B\"},{\"key\":\"a\",\"value\":\"A\"}]}}");
    add(out, "{\"error\":{\"code\":0},\"result\":{\"fields\":[]}}");
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    // Built with an explicit length, so NUL bytes inside the input stay part of the reply.
    std::string reply(reinterpret_cast<const char *>(data), size);
    std::vector<ApolloProperty> fields = sample_fields();
    int ret = KeyManagerment::apply_reply(55, reply, fields);
    if (ret != 0) {
        // Refused: untouched.
        std::vector<ApolloProperty> original = sample_fields();
        // The sizes are compared first, which keeps the indexing of `original` below in range.
        if (fields.size() != original.size()) abort();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != original[i].key || fields[i].value != original[i].value) abort();
        }
    } else if (fields.size() != 3 || fields[0].key != "a" || fields[1].key != "b" || fields[2].key != "a") {
        // An accepted reply may change the values, but the number of fields, their keys and their
        // order must stay a, b, a.
        abort();
    }
    return 0;
}
