// A Tolm session fed hostile bytes after a valid handshake, in pieces of the
// sizes the input chooses: the framer, the message cutting and every message
// decoder must neither read out of bounds nor grow without bound.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bl_test_util.h"
#include "bridge_session.h"
#include "bridge_source.h"
#include "bridge_worker.h"
#include "infra/Logging/Logger.h"
#include "platform/media_url_token.h"

using namespace Brakmont;

namespace {

struct World {
    std::shared_ptr<bltest::SourceLog> log = std::make_shared<bltest::SourceLog>();
    BridgeWorker worker{7, BridgeSource::create, bltest::fake_sources(log), nullptr};
    World() { Infra::setLogLevel(Infra::LOG_FATAL); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World *w = new World;
    // No socket: what the session answers is dropped.
    auto s = std::make_unique<BridgeTolmSession>(-1, 10000, nullptr);
    TokenParam p;
    p.device_id = "fz";
    p.play_mode = "talk";
    p.access_mode = "QuanLoNvxPro";
    p.link_key = "fz-talk";
    s->set_asked_mode("talk");
    if (!s->accept_token(p)) abort();
    if (s->start(&w->worker) != 0) abort();
    size_t off = 0;
    while (off < size) {
        size_t piece = 1 + data[off] % 64;
        if (piece > size - off) piece = size - off;
        std::vector<char> chunk(data + off, data + off + piece);
        off += piece;
        if (s->parse_message(chunk.data(), (int)chunk.size()) < 0) break;
    }
    s->conn_close();
    // What the source noted of this input goes with it.
    std::lock_guard<std::mutex> g(w->log->mutex);
    w->log->talk.clear();
    w->log->talk_ts.clear();
    w->log->speeds.clear();
    w->log->seeks.clear();
    return 0;
}
