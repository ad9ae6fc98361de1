// Hostile answers of unitdesk: the reader must neither crash nor read past
// the bytes it was given, whatever the body holds.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/unitdesk_client.h"

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        ("{\"method\":\"set_realtime_addr\",\"error\":{\"errorcode\":0},"
         "\"result\":{\"ssrc\":\"1\",\"trans_proto\":\"udp\"}}"),
        "{\"error\":{\"errorcode\":-1,\"message\":\"request timeout\"}}",
        "{\"result\":[1,2,{\"a\":null}]}",
        "{\"method\":\"play_record\",\"result\":{\"start_time\":\"20240101000000\"}}",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::string(s).size());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An unterminated copy: a read past `size` is caught by the sanitizer.
    std::vector<char> body(data, data + size);
    UnitdeskAnswer a(200, body.data(), body.size());
    (void)a.result_string("ssrc");
    (void)a.result_string("trans_proto");
    const cJSON *r = a.result();
    if (r) (void)cJSON_GetArraySize(r);
    (void)a.accepted();
    return 0;
}
