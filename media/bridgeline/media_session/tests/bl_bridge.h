// bridgeline's media side as the whole-stream tests run it: the stream
// manager asking the test support's unitdesk for sources, the media server
// on a free port of 127.0.0.1 with plain (not short) play tokens signed by
// kStreamSecret, and the polling workers of bl_test_util.h.  Options: no
// unitdesk (sources that ask no one), a previous stream secret, short
// tokens kept in Redis.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bl_test_util.h"
#include "media_session/media_server.h"
#include "media_session/session_manager.h"
#include "media_session/stream_manager.h"
#include "platform/redis_pool.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/tolm_test_client.h"

namespace bltest {

inline const std::string kStreamSecret = "stream-secret-current";
inline const std::string kInterfaceSecret = "interface-secret";

// A port of 127.0.0.1 free a moment ago.
inline uint16_t free_port()
{
    uint16_t port = 0;
    int fd = qorv::test::tolm_test_listen(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

struct BridgeOptions {
    Brakmont::SourceFactory sources;  // makes the streams' sources; empty: the service's own table
    bool unitdesk = true;             // false: none is started and the stream manager has no address of one
    std::string old_stream_secret;    // the previous stream secret, also admitted; "" none
    RedisConnectPool *short_tokens = nullptr;  // short play tokens kept here; null: plain tokens only
};

struct Bridge {
    qorv::test::FakeUnitdesk unitdesk;
    TestWorkers workers;
    std::unique_ptr<Brakmont::MediaStreamManger> streams;
    std::unique_ptr<Brakmont::MediaServer> server;
    uint16_t port = 0;

    explicit Bridge(Brakmont::SourceFactory sources = {}) : Bridge(BridgeOptions{std::move(sources)}) {}
    explicit Bridge(BridgeOptions o)
    {
        using namespace Brakmont;
        StreamManagerSettings ss;
        if (o.unitdesk) {
            EXPECT_EQ(unitdesk.start(), 0);
            unitdesk.set_bearer_secret(kInterfaceSecret);
            ss.paas_port = unitdesk.port();
        }
        ss.interface_secret = [] { return kInterfaceSecret; };
        ss.paas_host = "127.0.0.1";
        ss.source_factory = std::move(o.sources);
        streams = std::make_unique<MediaStreamManger>(1000, ss);
        EXPECT_EQ(streams->MediaStreamMangerInit(), 0);
        server = std::make_unique<MediaServer>(100, &workers, streams.get());
        TolmServerSettings ts;
        ts.stream_secrets = [old = o.old_stream_secret] { return std::make_pair(kStreamSecret, old); };
        ts.make_token_store = [redis = o.short_tokens](MediaSessionManager &m) {
            auto t = std::make_unique<MediaUrlTokenManager>(103, &m);
            t->set_short_token_mode(redis ? 1 : 0);
            if (redis) t->set_redis_pool(redis);
            return t;
        };
        port = free_port();
        EXPECT_EQ(server->InitSessionServer(0, {"127.0.0.1"}, {port}, ts), 0);
    }
    ~Bridge()
    {
        server.reset();
        streams.reset();
    }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // get_url answers with this source URL (and no "rtsp_transport" unless
    // given).
    void name_source(const std::string &url, const std::string &transport = "")
    {
        unitdesk.script("get_url", [url, transport](const qorv::test::UnitdeskRequest &) {
            qorv::test::UnitdeskAnswer a;
            a.top = {{"code", 1000}, {"message", "ok"}, {"data", {{"source_url", url}}}};
            if (!transport.empty()) a.top["data"]["rtsp_transport"] = transport;
            return a;
        });
    }
};

}  // namespace bltest
