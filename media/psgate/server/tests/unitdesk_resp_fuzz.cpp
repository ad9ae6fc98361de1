// Hostile answers of unitdesk: the reader must neither crash nor read past
// the bytes it was given, whatever the body holds.
#include <cstdint>
#include <string>
#include <vector>

#include "unitdesk_cmd.h"

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "{\"method\":\"set_realtime_addr\",\"error\":{\"errorcode\":0},\"result\":{\"ssrc\":\"1\",\"trans_proto\":\"udp\"}}",
        "{\"error\":{\"errorcode\":-1,\"message\":\"request timeout\"}}",
        "{\"result\":[1,2,{\"a\":null}]}",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::string(s).size());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UnitdeskResp r = parse_unitdesk_resp(200, reinterpret_cast<const char *>(data), size);
    (void)unitdesk_result_string(r, "ssrc");
    (void)unitdesk_result_string(r, "trans_proto");
    return 0;
}
