// Hostile bytes into psgate's decoders of client messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ps_messages.h"

// Feeds the same bytes to four independent decoders. Results are ignored, since only a crash or
// sanitizer report counts; the input has no terminating zero, so decoders must respect size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *p = reinterpret_cast<const char *>(data);
    psgate::HandshakeRequest req;
    psgate::decode_handshake_request(p, (int)size, req);
    std::string speed;
    psgate::decode_playback_speed(p, (int)size, speed);
    psgate::TolmMessageTalkStartResp resp;
    resp.decoder(p, (int)size);
    psgate::TolmMessagePayloadRes res;
    res.decoder(p, (int)size);
    return 0;
}
