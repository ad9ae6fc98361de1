// The playback server's message path on arbitrary bytes: the reader with its
// 2048-byte bound and the decoding of every control body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tolm/tolm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vodserve::tolm;
    TolmHandlers h;
    size_t n = 0;
    h.handshake = [&](const TolmMessageHandshakeReq &r) {
        n += r.Token.size();
        return svc::Error();
    };
    h.heartbeat = [&](const TolmMessageHeartbeatPing &) { return svc::Error(); };
    h.speed = [&](const TolmMessageChangePlaySpeedReq &r) {
        n += r.Speed.size();
        return svc::Error();
    };
    h.skipPos = [&](const TolmMessageSkipPosReq &) { return svc::Error(); };
    h.skipTime = [&](const TolmMessageSkipTimeReq &r) {
        n += r.StartDate.size();
        return svc::Error();
    };
    TolmServerMessageReader r(h);
    // Split the input in two reads so that messages cross read boundaries.
    size_t half = size / 2;
    if (r.Read(std::span<const uint8_t>(data, half)).ok()) (void)r.Read(std::span<const uint8_t>(data + half, size - half));
    // Bodies given straight to the decoder, one per type.
    for (uint16_t type : {kHandshakeReq, kChangeSpeed, kSkipPos, kSkipTime, kHeartbeatPing})
        (void)ParseMessageBody(type, std::span<const uint8_t>(data, size), h);
    return 0;
}
