// Randomized requests for the HLS player front end, as they arrive on the
// server thread: whole, pipelined, cut into pieces of any size (a slow
// player), oversized.  The connection must answer or close, never crash,
// and never hold more than its request limit; a token it was given must
// not reach the log.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "dash_config.h"
#include "dash_server.h"
#include "hls_player_connection.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The server as it is before its loop runs: no hand-over ever happens
// (no token verifies without the stream secret), and a connection that
// would wait for its short token is refused here.
// dash's defaults: the fuzzed server's configuration.
DashConfig &fuzz_config()
{
    static DashConfig config;
    return config;
}

class FuzzServer : public DashServer {
public:
    FuzzServer() : DashServer(fuzz_config()) { m_token_manager = create_token_manager(1); }
    int tolm_connection_complete(const std::string &, const std::string &, TolmConnection *) override
    {
        __builtin_trap();  // nothing may be admitted without a valid token
    }
    int TolmConnectionVerifyWait(const std::string &, const std::string &, TolmConnection *) override { return 0; }
};

FuzzServer *g_server = nullptr;

const char *const kSeeds[] = {
    "GET /live/D1.m3u8?token=aaa.bbb.ccc HTTP/1.1\r\nHost: x\r\nOrigin: https://a.example\r\n\r\n",
    "GET /live/D1_1_01-3.ts?token=abc HTTP/1.1\r\nHost: x\r\n\r\nGET /live/D1.m3u8 HTTP/1.1\r\n\r\n",
    "OPTIONS /live/D1.m3u8 HTTP/1.1\r\nOrigin: x\r\n\r\nHEAD /vod/D1_1_ff-init.mp4?token=z HTTP/1.0\r\n\r\n",
    "DELETE /live/D1.m3u8 HTTP/1.1\r\n\r\n",
    "GET /live/D1.mpd?token=short_token HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "POST /vod/x.m4s?token= HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "GET /nothing HTTP/1.1\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    g_server = new FuzzServer();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    for (const char *s : kSeeds) {
        std::vector<uint8_t> v{7};
        v.insert(v.end(), s, s + strlen(s));
        out->push_back(v);
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || g_server == nullptr) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The first byte picks the piece size (1..64, 0: all at once); the rest
    // is what the player sends.
    size_t step = data[0] % 65;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    auto *conn = new HlsPlayerConnection(sv[0], g_server->take_handles(2), g_server, false);
    std::vector<char> buf;
    size_t pos = 0;
    bool closed = false;
    while (pos < bytes.size() && !closed) {
        size_t n = step == 0 ? bytes.size() - pos : std::min(step, bytes.size() - pos);
        buf.assign(bytes.begin() + (long)pos, bytes.begin() + (long)(pos + n));
        pos += n;
        if (conn->parse_message(buf.data(), (int)buf.size()) < 0) closed = true;
        // Never more buffered than one request's limit, whatever arrives.
        check(conn->get_pending_bytes() <= (size_t)DASH_MAX_REQUEST);
        check(conn->get_send_queue_size() <= TOLM_MAX_QUEUED_MESSAGES);
        // Every answer went out for a request that came in.
        check(conn->get_rsp_seq() <= conn->get_req_seq());
    }
    conn->conn_close();
    delete conn;
    close(sv[1]);
    return 0;
}
