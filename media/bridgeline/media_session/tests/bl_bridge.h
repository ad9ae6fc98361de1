// bridgeline's media side as the whole-stream tests run it: the stream
// manager's task threads asking the test support's unitdesk, the media
// server on a free port of 127.0.0.1 with plain (not short) play tokens
// signed by kStreamSecret, its loop on a thread of the fixture.  Options:
// no unitdesk (sources that ask no one), a previous stream secret, short
// tokens kept in Redis.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bl_test_util.h"
#include "bridge_server.h"
#include "config/tolm_config.h"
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
    bool unitdesk = true;             // false: none is started and the task threads have no address of one
    std::string old_stream_secret;    // the previous stream secret, also admitted; "" none
    RedisConnectPool *short_tokens = nullptr;  // short play tokens kept here; null: plain tokens only
    int workers = 2;
};

struct Bridge {
    qorv::test::FakeUnitdesk unitdesk;
    TolmConfig config;
    std::unique_ptr<Brakmont::MediaStreamManger> streams;
    std::unique_ptr<Brakmont::BridgeMediaServer> server;
    std::thread loop;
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
        streams = std::make_unique<MediaStreamManger>(1000, ss);
        EXPECT_EQ(streams->MediaStreamMangerInit(), 0);
        BridgeServerSettings s;
        port = free_port();
        s.addrs = {"127.0.0.1"};
        s.ports = {port};
        s.workers = o.workers;
        s.stream_secrets = [old = o.old_stream_secret] { return std::make_pair(kStreamSecret, old); };
        s.short_tokens = o.short_tokens != nullptr;
        s.token_pool = o.short_tokens;
        s.sources = std::move(o.sources);
        s.tasks = streams.get();
        server = std::make_unique<BridgeMediaServer>(config, std::move(s));
        EXPECT_EQ(server->start(), 0);
        loop = std::thread([srv = server.get()] { srv->run(); });
    }
    ~Bridge()
    {
        server->set_stop();
        server->cancel_server_calls();
        if (loop.joinable()) loop.join();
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
