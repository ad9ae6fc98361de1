// A Tolm session fed hostile bytes after a valid handshake, in pieces of the
// sizes the input chooses: the receive buffer, the message cutting and every
// message decoder must neither read out of bounds nor grow without bound.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bl_test_util.h"
#include "infra/Logging/Logger.h"
#include "media_session/session_manager.h"
#include "media_session/tolm_session.h"

using namespace Brakmont;

namespace {

const std::string kSecret = "fuzz-stream-secret";

struct World {
    MediaSessionManager manager{101};
    TolmSessionContext ctx;
    std::vector<uint8_t> handshake;
    World()
    {
        Infra::setLogLevel(Infra::LOG_FATAL);
        auto store = std::make_unique<MediaUrlTokenManager>(103, &manager);
        store->set_short_token_mode(0);
        manager.Init(0, std::move(store));
        ctx.manager = &manager;
        ctx.stream_secrets = [] { return std::make_pair(kSecret, std::string()); };
        TolmMessagePayloadHandshakeReq req;
        std::string token = bltest::play_token(kSecret, "fz", "live", "VIDEO_SOURCE:RTSP", 3600);
        req.set_paly_mode("live", 4);
        req.set_stream_name("fz", 2);
        req.set_jwt_token(token.c_str(), (int)token.size());
        char *buf = nullptr;
        int len = 0;
        if (!req.encoder(buf, len)) abort();
        handshake.assign(buf, buf + len);
        delete[] buf;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *w = new World;
    auto s = std::make_shared<TolmSession>(10000, nullptr, &w->ctx);
    std::vector<uint8_t> hs = w->handshake;
    if (s->processData(hs.data(), (int)hs.size()) != 0 || s->Status() != SESSION_ANSWERED) abort();
    size_t off = 0;
    while (off < size) {
        size_t piece = 1 + data[off] % 64;
        if (piece > size - off) piece = size - off;
        std::vector<uint8_t> chunk(data + off, data + off + piece);
        off += piece;
        if (s->processData(chunk.data(), (int)chunk.size()) < 0) break;
    }
    s->Close();
    return 0;
}
