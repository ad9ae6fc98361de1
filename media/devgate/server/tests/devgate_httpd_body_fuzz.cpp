// Hostile input for devgate's control API: route matching of a URI and the
// device and channel disconnect bodies.  Nothing may crash or read out of
// bounds; a route result is always one of the table's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devgate_config.h"
#include "devgate_httpd.h"
#include "devgate_server.h"

namespace {

struct Fixture {
    DevgateConfig config;  // devgate's defaults
    DevgateServer server{config};  // not initialised: no workers receive the orders
    DevgateConnHttpd conn{-1, 9000, &server};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture *f = new Fixture();
    std::string text(reinterpret_cast<const char *>(data), size);
    int route = devgate_match_route(text);
    if (route < DEVGATE_ROUTE_NONE || route > DEVGATE_ROUTE_TALK) abort();
    int r1 = f->conn.HandleDeviceDisconnect(text);
    int r2 = f->conn.HandleChannelDisconnect(text);
    if ((r1 != 0 && r1 != -1) || (r2 != 0 && r2 != -1)) abort();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "/v1/internal/media-servers/device-disconnect",
        "/x/v1/paas/devgate/device/get_live_url/y?token=abc",
        "{\"devices\":[\"A\",\"\",\"B\"]}",
        "{\"devices\":[1,null,{}]}",
        "{\"channels\":[{\"device_id\":\"D\",\"channel_id\":1e300,\"user_id\":5,\"disconnect_live\":true}]}",
        "{\"channels\":[{\"device_id\":\"D\",\"channel_id\":-3}],\"devices\":\"A\"}",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::char_traits<char>::length(s));
    return out->size();
}
