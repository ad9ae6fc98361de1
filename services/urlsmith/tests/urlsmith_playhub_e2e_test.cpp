// Live URLs end to end in local mode: the real playhub registers through the
// real KeldAgent into a real Redis, a first-level transport (a Tolm test
// source standing in for psgate, registered through the agent as psgate
// does) serves the stream, urlsmith reads both registrations and hands out
// RTMP and RTSP URLs whose short tokens playhub already holds, and Debian's
// ffprobe plays them.  An unbind notice handled by the disconnector then
// cuts every recorded viewer of the device at the real playhub.  Centre
// mode end to end: a second urlsmith takes its settings from the
// configuration-centre stand-in, its media servers (the same playhub and
// first level) from the Nacos stand-in and tenants from a small extunitdesk
// fake; it remembers the handed-out stream in Redis, a usage event on a
// real RabbitMQ keeps the record alive and an unbind notice on it cuts the
// player at playhub.  RTMP push: the real devgate, registered through the
// agent, is chosen for a device's pushes; ffmpeg publishing to the push URL
// is admitted once with the URL's one-time token, a replay of the URL is
// refused, and after the push was stopped nothing is admitted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mq/mq_sender.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_nacos.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "services/urlsmith/tests/urlsmith_e2e_rig.h"
#include "urlsmith/config/config.h"
#include "urlsmith/disconnector/disconnector.h"
#include "urlsmith/mq/mq_handler.h"
#include "urlsmith/service/background.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "database/redis_pool.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(URLSMITH_BINARY) || !defined(PLAYHUB_BINARY) || !defined(DEVGATE_BINARY)
#error "the programs urlsmith, playhub and devgate must be named"
#endif

namespace {

using nlohmann::json;
using namespace qorv::test;

using urlsmith_e2e::bearer;
using urlsmith_e2e::kSecret;
// Shared by the tests that play a stream; the push test uses its own device, pushcam, so their
// Redis keys do not meet.
const std::string kDevice = "34020000001320000001";

// One set of processes serves every test of the suite, so all state is static and outlives a
// single test. The first-level source takes one puller at a time, which is why a test that plays
// must first see the previous client gone.
class PlayhubE2E : public ::testing::Test {
protected:
    // The order of the steps matters: Redis and the agent come first because the registrations go
    // through them, the source must listen before its port can be registered, and urlsmith starts
    // last so that both registrations are there when it first reads them.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null"), 0) << "ffprobe is needed";
        rig = new urlsmith_e2e::Rig();
        rig->start_redis_and_agent("[playhub, psgate, devgate]");
        // A fatal assertion inside a helper returns from that helper only, so the setup has to ask
        // here and stop by itself.
        if (HasFatalFailure()) return;
        // These pointers are borrowed from the rig and go away with it; the teardown deletes the
        // rig and the source, and must not delete these as well.
        redis = rig->redis;
        agent = rig->agent;
        dir = rig->dir;
        agentPort = rig->agentPort;

        // The first level: a Tolm source that wants a pull token signed
        // under the stream secret.
        H264Params vp;
        // Both tracks get the same 60 s, so neither runs out before the other when they are
        // interleaved into one list of frames.
        vp.duration_ms = 60000;
        AacParams ap;
        ap.duration_ms = 60000;
        TolmTestServerOptions opt;
        opt.frames = interleave(h264_frames(vp), aac_frames(ap));
        opt.frame_interval_ms = 10;
        upstream = new TolmTestServer(opt);
        ASSERT_EQ(upstream->start(), 0);

        rig->start_playhub();
        if (HasFatalFailure()) return;
        playhub = rig->playhub;
        httpPort = rig->httpPort;
        rtmpPort = rig->rtmpPort;
        rtspPort = rig->rtspPort;
        // The body sent takes its tcp_port from the running source, hence after upstream->start();
        // the call returns once the first registration was answered, hence before urlsmith starts.
        registerFirstLevel();
        rig->start_urlsmith("[{protocol: RTMP_PUSH, duv: DEVGATE}]");
        if (HasFatalFailure()) return;
        urlsmith = rig->urlsmith;
        apiPort = rig->apiPort;
    }
    // The heartbeat thread reads upstream->port(), so it is stopped and joined before the source
    // is deleted. After a setup that broke off early, heartbeat is still null and is skipped, and
    // deleting the other null pointers does nothing.
    static void TearDownTestSuite()
    {
        if (heartbeat) {
            {
                // Setting the flag under the mutex closes the gap between the thread's check of
                // stopBeat and its going to sleep; otherwise the notice could fall into that gap
                // and the join would wait for the next beat.
                std::lock_guard<std::mutex> g(beatMu);
                stopBeat = true;
            }
            beatCv.notify_all();
            heartbeat->join();
            delete heartbeat;
        }
        delete upstream;
        delete rig;
    }

    // What psgate sends the agent on start, then as its heartbeat every few
    // seconds (the agent keeps a record 15 s).
    static void registerFirstLevel()
    {
        postFirstLevel("register");
        // The wait gives false after 3 s without a stop, which sends a beat, and true once
        // stopBeat is set, which ends the thread. With records kept for 15 s, a few lost beats in
        // a row do no harm.
        heartbeat = new std::thread([] {
            std::unique_lock<std::mutex> g(beatMu);
            while (!beatCv.wait_for(g, std::chrono::seconds(3), [] { return stopBeat; })) {
                // The lock is let go during the HTTP call so that the teardown can set stopBeat
                // meanwhile. It must be held again before the next wait_for, which requires an
                // owned lock.
                g.unlock();
                postFirstLevel("heartbeat");
                g.lock();
            }
        });
    }
    // The argument is the last part of the path, and both requests carry the same full body. A
    // failure is only recorded, not fatal, so the heartbeat thread keeps beating after a refused
    // request.
    static void postFirstLevel(const std::string &what)
    {
        json body = {{"service_name", "psgate"}, {"service_ip", "127.0.0.1"}, {"addr", "127.0.0.1"},
                     {"lan_addr", "127.0.0.1"}, {"tcp_port", std::to_string(upstream->port())}, {"idc_id", "idc-e2e"},
                     {"local_http_ip", "127.0.0.1"}, {"local_http_port", "1"}, {"payload", "0"}};
        httplib::Client c("127.0.0.1", agentPort);
        auto res = c.Post(("/v1/service/psgate/" + what).c_str(), {{"Authorization", bearer()}}, body.dump(),
                          "application/json");
        EXPECT_TRUE(res && res->status == 200) << what;
    }

    // Asks the shared urlsmith for a URL of kDevice. The answer is the parsed reply: callers check
    // that code is 1000 before they read data.url.
    static json live(const std::string &protocol, const std::string &viewer = "viewer-1")
    {
        return rig->live(kDevice, protocol, viewer, "T28181");
    }

    static urlsmith_e2e::Rig *rig;
    static RedisServer *redis;
    static KeldAgentProcess *agent;
    static TempDir *dir;
    static TolmTestServer *upstream;
    static ChildProcess *playhub, *urlsmith;
    static int agentPort, httpPort, rtmpPort, rtspPort, apiPort;
    // Null as long as registerFirstLevel has not run; the teardown relies on that.
    static std::thread *heartbeat;
    static std::mutex beatMu;
    static std::condition_variable beatCv;
    // Guarded by beatMu; read by the heartbeat thread and set once, by the teardown.
    static bool stopBeat;
};
urlsmith_e2e::Rig *PlayhubE2E::rig = nullptr;
std::thread *PlayhubE2E::heartbeat = nullptr;
std::mutex PlayhubE2E::beatMu;
std::condition_variable PlayhubE2E::beatCv;
bool PlayhubE2E::stopBeat = false;
RedisServer *PlayhubE2E::redis = nullptr;
KeldAgentProcess *PlayhubE2E::agent = nullptr;
TempDir *PlayhubE2E::dir = nullptr;
TolmTestServer *PlayhubE2E::upstream = nullptr;
ChildProcess *PlayhubE2E::playhub = nullptr;
ChildProcess *PlayhubE2E::urlsmith = nullptr;
int PlayhubE2E::agentPort = 0, PlayhubE2E::httpPort = 0, PlayhubE2E::rtmpPort = 0, PlayhubE2E::rtspPort = 0,
    PlayhubE2E::apiPort = 0;

TEST_F(PlayhubE2E, FfprobePlaysTheURLs)
{
    struct Case {
        const char *protocol;
        // Everything up to the token is known in advance, and the port is that of playhub, so a
        // matching prefix also shows that playhub was the server chosen.
        std::string prefix;
    } cases[] = {
        {"rtmp", "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/" + kDevice + "?token="},
        {"rtsp", "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/live/" + kDevice + "?token="},
    };
    bool first = true;
    for (const auto &c : cases) {
        // The source serves one puller at a time: playhub lets go of it once
        // the previous player left.
        if (!first) {
            EXPECT_TRUE(upstream->wait_client_gone(90000));
        }
        first = false;
        json r = live(c.protocol);
        ASSERT_EQ(r["code"], 1000) << r << urlsmith->out() << read_file(dir->file("urlsmith-logs/urlsmith.log"));
        const std::string url = r["data"]["url"];
        // Searching backwards from position 0 can match at the very start only, so this is a test
        // for "begins with".
        EXPECT_EQ(url.rfind(c.prefix, 0), 0u) << url;
        // The probe's error output goes into the same file as its JSON. A message among the JSON
        // makes the parse below yield a discarded value instead of an object, and the assertion
        // then prints the file.
        const std::string out = dir->file(std::string("probe-") + c.protocol + ".json");
        std::string cmd = "timeout 60 ffprobe -v error -show_streams -of json " + shell_quote(url) + " > " +
                          shell_quote(out) + " 2>&1";
        // RTSP is asked for over TCP, so that the media travels inside the one connection to the
        // RTSP port instead of over separate UDP ports.
        if (std::string(c.protocol) == "rtsp") cmd = "timeout 60 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                                                     shell_quote(url) + " > " + shell_quote(out) + " 2>&1";
        EXPECT_EQ(run_command(cmd), 0) << read_file(out) << playhub->out();
        json probe = json::parse(read_file(out), nullptr, false);
        ASSERT_TRUE(probe.is_object()) << read_file(out);
        bool video = false;
        // One H.264 stream is enough; the audio track is not demanded. A stream entry without
        // codec_name counts as an empty name and does not match.
        for (const auto &s : probe["streams"]) video = video || s.value("codec_name", "") == "h264";
        EXPECT_TRUE(video) << read_file(out);
    }
    // A token playhub never heard of is refused: the player gets nothing.
    const std::string forged = cases[0].prefix + "00000000000000000000000000000000_4102444800_0123456789abcdef0123";
    // The prefix is that of the working RTMP URL, so the token is the only difference. Any nonzero
    // status will do, including the one timeout gives when the player is left waiting for 30 s.
    EXPECT_NE(run_command("timeout 30 ffprobe -v error " + shell_quote(forged) + " >/dev/null 2>&1"), 0);
}

// The disconnector runs inside the test process here, not in the urlsmith child, which only
// supplies the URL. That is why the test fills in the configuration, the stream cache and the
// message hooks itself.
TEST_F(PlayhubE2E, AnUnbindCutsEveryViewerOfTheDevice)
{
    // A player of the device's channel 1 under its own viewer id, and a
    // second viewer whose player has already gone (its record is still
    // there; the order for it finds nobody).
    if (upstream->client_connected()) {
        ASSERT_TRUE(upstream->wait_client_gone(90000));
    }
    std::vector<std::unique_ptr<ChildProcess>> players;
    // Only viewer-a gets a real player; viewer-b appears further down as a cache record and
    // nothing else.
    for (auto [viewer, protocol] : {std::pair{"viewer-a", "rtmp"}}) {
        json r = live(protocol, viewer);
        ASSERT_EQ(r["code"], 1000) << r;
        ChildOptions o;
        o.search_path = true;
        // With -progress on pipe:1 ffmpeg keeps writing progress blocks to its output, and
        // progress=continue in them shows that it is at work on the stream. The null output at the
        // end of the arguments throws the decoded media away.
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-nostats"};
        if (std::string(protocol) == "rtsp") args.insert(args.end(), {"-rtsp_transport", "tcp"});
        args.insert(args.end(), {"-i", r["data"]["url"].get<std::string>(), "-f", "null", "-"});
        players.push_back(std::make_unique<ChildProcess>(args, o));
        ASSERT_TRUE(players.back()->wait_output("progress=continue", 60000)) << players.back()->out() << playhub->out();
    }

    // What centre mode remembered when it handed the URLs out: the server
    // that carries each viewer, as its registration names it.
    bool found = false;
    const json reg = json::parse(redis->get("PAAS:PLAYHUB:127.0.0.1", &found), nullptr, false);
    ASSERT_TRUE(found && reg.is_object());
    // GetConfig gives a reference to the configuration of this process, so the values set here
    // stay in force after the test.
    auto &cfg = urlsmith::config::GetConfig();
    cfg.JWTKeyInterface.SetAll(kSecret, kSecret, kSecret);
    cfg.JWTKeyInterface.Expire = 60;
    // Both addresses lead to a port that was just found free, so orders to these two services
    // should find nobody. The player must be cut at playhub all the same.
    cfg.UNITDESK.FullAddr = cfg.VODSERVE.FullAddr = "127.0.0.1:" + std::to_string(free_tcp_port());
    auto cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
        svc::database::ConnectRedis("127.0.0.1", redis->port(), "e2e-redis-pw"));
    urlsmith::stream_cache::SetStreamCache(cache);
    // The two records differ in the viewer id alone and both name playhub's HTTP port, where the
    // disconnect orders have to go.
    for (const char *viewer : {"viewer-a", "viewer-b"}) {
        urlsmith::stream_cache::StreamMetadata m;
        m.ServiceName = reg.value("service_name", "");
        m.IDCID = "CENTER";
        m.HTTPIP = "127.0.0.1";
        m.HTTPPort = httpPort;
        m.Device.DeviceID = kDevice;
        m.Device.ChannelID = 1;
        ASSERT_TRUE(cache->Write(urlsmith::stream_cache::StreamKey(kDevice, 1, viewer, false), m).ok());
    }

    // Without this check a player that had already ended by itself would satisfy the wait for its
    // exit below.
    for (auto &p : players) ASSERT_TRUE(p->running()) << "playing until the unbind";
    // The length of the output before the notice; the search starts there, so lines logged earlier
    // cannot pass for the answer to this unbind.
    const size_t logFrom = playhub->out().size();
    // The hook has to be in place before the message is handled, since the handler reaches the
    // disconnector through it. No other kind of message is sent here, so the other hook stays
    // null.
    urlsmith::mq::SetHooks(nullptr, urlsmith::disconnector::Disconnect);
    // The notice names a device and its number of channels but no viewers; which viewers to cut
    // has to come from the records written above.
    ASSERT_TRUE(urlsmith::mq::HandleDeviceUnbindMsg(json({{"msgId", "m"}, {"deviceSn", kDevice}, {"channelCount", 2}}).dump())
                    .ok());
    EXPECT_TRUE(playhub->wait_output("process_disconnect_event conn " + kDevice + ":1 viewer-a", 30000, logFrom))
        << playhub->out().substr(logFrom);
    // Any exit status is accepted, because ffmpeg may well report a stream cut by the server as an
    // error; what counts is that it ended in time.
    for (auto &p : players) EXPECT_GE(p->wait_exit(60000), 0) << "playhub closed the player" << playhub->out();
    // Work started by the disconnect may still be running, so it has to end before the next line
    // takes the stream cache away.
    EXPECT_TRUE(urlsmith::service::WaitBackgroundIdle());
    urlsmith::stream_cache::SetStreamCache(nullptr);
}

// extunitdesk (tenants), unitdesk and the playback service's disconnect
// route, recorded.
struct CentrePeers {
    httplib::Server svr;
    std::thread t;
    int port = 0;
    // Guards got, which the server's handler threads fill while the test thread counts.
    std::mutex mu;
    std::condition_variable cv;
    // Path and parsed body in order of arrival; a body that is not JSON is kept as a discarded
    // value and raises nothing.
    std::vector<std::pair<std::string, json>> got;
    CentrePeers()
    {
        // One pattern takes the POSTs for all three services, which are told apart by path. A
        // request is recorded before its answer goes out, so whoever has seen the answer can count
        // on finding the request in got.
        svr.Post(R"(/.*)", [this](const httplib::Request &r, httplib::Response &w) {
            std::lock_guard<std::mutex> g(mu);
            got.emplace_back(r.path, json::parse(r.body, nullptr, false));
            if (r.path == "/v1/inner/extunitdesk/device/get_device_details")
                w.set_content(R"({"tenantId":"tenant-9"})", "application/json");
            else
                w.set_content("{}", "application/json");
            cv.notify_all();
        });
        // Binding happens here and not in the thread, so the port is known as soon as the
        // constructor returns.
        port = svr.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr.listen_after_bind(); });
    }
    // stop() makes the listening call return; without it the join would block, and a thread
    // destroyed without a join would end the test program.
    ~CentrePeers()
    {
        svr.stop();
        t.join();
    }
    size_t count(const std::string &path)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (const auto &x : got) n += x.first == path;
        return n;
    }
    // True as soon as at least n requests for the path have arrived, false when 60 s pass first.
    // Requests that came before the call count too.
    bool waitCount(const std::string &path, size_t n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(60), [&] {
            // Counted in place because mu is already held inside the predicate; calling count()
            // would lock the same mutex again and hang.
            size_t k = 0;
            for (const auto &x : got) k += x.first == path;
            return k >= n;
        });
    }
};

// This urlsmith is a second process beside the fixture's and shares its Redis, agent, playhub and
// source. The fakes are filled before it starts and are declared before it, so they are also
// destroyed after it.
TEST_F(PlayhubE2E, CentreModeEndToEnd)
{
    if (upstream->client_connected()) {
        ASSERT_TRUE(upstream->wait_client_gone(90000));
    }
    RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    CentrePeers peers;
    const std::string peerAddr = "127.0.0.1:" + std::to_string(peers.port);

    // The media servers as the key agent registers them in Nacos (the
    // registrations playhub and the first level made, in the central IDC).
    FakeNacos nacos("nacos-user", "nacos-pw");
    ASSERT_EQ(nacos.start(), 0);
    bool found = false;
    json reg = json::parse(redis->get("PAAS:PLAYHUB:127.0.0.1", &found), nullptr, false);
    ASSERT_TRUE(found && reg.is_object());
    // Only the region is replaced; ports and addresses stay as playhub registered them, and the
    // first level below is put into the same region.
    reg["idc_id"] = "CENTER";
    nacos.add("ns-e2e", "G", "PLAYHUB", {"127.0.0.1", httpPort, "CENTER", true, reg.dump()});
    // The tcp_port is that of the fixture's source, so the stream played here is the same one as
    // in local mode.
    const json first = {{"service_name", "psgate"}, {"addr", "127.0.0.1"}, {"lan_addr", "127.0.0.1"},
                        {"tcp_port", std::to_string(upstream->port())}, {"idc_id", "CENTER"},
                        {"local_http_ip", "127.0.0.1"}, {"local_http_port", "1"}, {"payload", "0"}};
    nacos.add("ns-e2e", "G", "PSGATE", {"127.0.0.1", 1, "CENTER", true, first.dump()});

    FakeConfigCenter centre("service.paas.urlsmith", "default");
    ASSERT_EQ(centre.start(), 0);
    const int api = free_tcp_port();
    // The YAML file below says port 1, so an answer on this port shows that the centre's value
    // takes the place of the file's.
    centre.set_namespace("api_service", {{"listening_port", std::to_string(api)}});
    centre.set_namespace("common", {{"duv_max_assigned", "3"}, {"jwt_interface_expire", "60"}});
    centre.set_namespace("protocol", {{"assign_second_level_protocols", R"([{"protocol":"RTMP","duv":"PLAYHUB"}])"}});
    centre.set_namespace("url", {{"expire_seconds", "600"}, {"enable_short_token", "true"},
                                 {"enable_local_create_url", "true"}});
    // This is the fixture's own Redis, which lets the test read back the stream record that this
    // urlsmith writes. Passwords go into the centre in the agent's encrypted form, and the YAML
    // names the agent's socket.
    centre.set_namespace("global.register.center",
                         {{"global.register.center.addr", "127.0.0.1"},
                          {"global.register.center.port", std::to_string(redis->port())},
                          {"global.register.center.auth", agent->encrypt_field("e2e-redis-pw")}});
    centre.set_namespace("global.nacos", {{"global.nacos.user", "nacos-user"},
                                          {"global.nacos.addr", "127.0.0.1"},
                                          {"global.nacos.port", std::to_string(nacos.port())},
                                          {"global.nacos.namespace_id", "ns-e2e"},
                                          {"global.nacos.group", "G"},
                                          {"global.nacos.password", agent->encrypt_field("nacos-pw")}});
    centre.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent->encrypt_field(kSecret)}});
    centre.set_namespace("global.jwt.interface",
                         {{"global.jwt.interface.secret.current", agent->encrypt_field(kSecret)}});
    // All three services share one fake server, since their paths already tell them apart.
    centre.set_namespace("global.elb.inside", {{"global.elb.inside.extunitdesk", peerAddr},
                                               {"global.elb.inside.unitdesk", peerAddr},
                                               {"global.elb.inside.vodserve", peerAddr}});
    centre.set_namespace("saas.rabbitmq", {{"saas.rabbitmq.user", mq.user()},
                                           {"saas.rabbitmq.addr", mq.host()},
                                           {"saas.rabbitmq.port", std::to_string(mq.port())},
                                           {"saas.rabbitmq.password", agent->encrypt_field(mq.password())}});
    // The namespaces entry lists the same ten names that are set above; a namespace added there
    // has to be added here too, or urlsmith is not told of it.
    const std::string y = "configuration_center: apollo\n"
                          "log: {level: 1, path: " + dir->file("centre-logs") + "}\n"
                          "keld_agent: {sock: " + agent->socket_path() + "}\n"
                          "api_service: {listening_ip: 127.0.0.1, listening_port: 1}\n"
                          "apollo: {app_id: service.paas.urlsmith, cluster: default, cache_dir: " + dir->path() +
                          ", meta_addr: '" + centre.address() + "', namespaces: [api_service, common, protocol, url, "
                          "global.register.center, global.nacos, paas.jwt.stream, global.jwt.interface, "
                          "global.elb.inside, saas.rabbitmq]}\n";
    ASSERT_TRUE(write_file(dir->file("urlsmith-centre.yaml"), y));
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions smithOptions;
    smithOptions.cwd = dir->path();
    // The signal reaches the child through its environment, so the entry has to be added before
    // the process is created.
    smithOptions.env.push_back(ready.env());
    ChildProcess centreSmith({URLSMITH_BINARY, "-c", dir->file("urlsmith-centre.yaml")}, smithOptions);
    ASSERT_EQ(ready.wait(centreSmith, 60000), qorv::test::StartWait::Ready) << centreSmith.out();

    // A live URL: chosen from Nacos' servers, the tenant asked of extunitdesk.
    json body = {{"device_id", kDevice}, {"channel_id", 1}, {"access_protocol", "T28181"},
                 {"protocol_type", "rtmp"}, {"stream_uuid", "viewer-c"}};
    httplib::Client c("127.0.0.1", api);
    c.set_read_timeout(40, 0);
    auto res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", bearer()}}, body.dump(),
                      "application/json");
    // The result is empty when the request itself failed, so this must stop the test before the
    // body is read.
    ASSERT_TRUE(res);
    json r = json::parse(res->body);
    ASSERT_EQ(r["code"], 1000) << r << read_file(dir->file("centre-logs/urlsmith.log"));
    // No wait is needed: the tenant has to be known before the URL is answered, and the fake
    // records a request before it replies.
    EXPECT_GE(peers.count("/v1/inner/extunitdesk/device/get_device_details"), 1u);
    // In this test tenant-9 comes from the fake's reply alone, so finding it in playhub's output
    // proves the whole path from extunitdesk through urlsmith to playhub.
    EXPECT_NE(playhub->out().find("user_id:viewer-c, user_type:, tenant_id:tenant-9"), std::string::npos)
        << "playhub learnt the token with the device's tenant";

    ChildOptions o;
    o.search_path = true;
    ChildProcess player({"ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-nostats", "-i",
                         r["data"]["url"].get<std::string>(), "-f", "null", "-"},
                        o);
    ASSERT_TRUE(player.wait_output("progress=continue", 60000)) << player.out() << playhub->out();

    // The stream is remembered (in the background), for 540 s.
    const std::string key = "PAAS:URLSMITH:STREAM_UUID:" + kDevice + "_1_viewer-c";
    // Redis answers -2 for a missing key, so the loop runs until the record turns up, for at most
    // 200 rounds of 50 ms, about 10 s.
    long long ttl = -2;
    for (int i = 0; i < 200 && ttl < 0; ++i) {
        ttl = redis->ttl(key);
        if (ttl < 0) player.pump(50);
    }
    ASSERT_GT(ttl, 0) << read_file(dir->file("centre-logs/urlsmith.log"));
    // This upper bound also prepares the next step: left alone a TTL only falls, so a later value
    // above 540 must come from the usage event.
    EXPECT_LE(ttl, 540);
    json rec = json::parse(redis->get(key), nullptr, false);
    // Region and HTTP port are those of the playhub entry in Nacos; they tell which server carries
    // the viewer when it has to be cut.
    EXPECT_EQ(rec["idc_id"], "CENTER");
    EXPECT_EQ(rec["http_port"], httpPort);

    svc::mq::MqSender sender;
    ASSERT_TRUE(sender.Start(mq.amqp_uri()).ok());
    // The assertion inside leaves the lambda only, so after a failed publish the test goes on and
    // fails at the waits that follow.
    auto publish = [&](const std::string &exchange, const std::string &type, const std::string &rk,
                       const json &msg) {
        svc::mq::Message m;
        m.ExchangeName = exchange;
        m.ExchangeType = type;
        m.RoutingKey = rk;
        m.Body = msg.dump();
        ASSERT_TRUE(sender.Publish(m).ok());
    };
    // A usage event keeps the record alive.
    publish("media.payload.exchange", "fanout", "",
            {{"eId", "e"}, {"eventType", "payload"}, {"ts", 1},
             {"eventData", {{"deviceSn", kDevice}, {"channelId", 1}, {"streamUuid", "viewer-c"}, {"payload", 100}}}});
    // Entered with a TTL of at most 540 and left as soon as it is higher, for example when 538
    // jumps up after the event; gives up after 400 rounds, about 20 s.
    for (int i = 0; i < 400 && ttl <= 540; ++i) {
        ttl = redis->ttl(key);
        if (ttl <= 540) player.pump(50);
    }
    EXPECT_GT(ttl, 540) << read_file(dir->file("centre-logs/urlsmith.log"));

    // The device is unbound: its player is cut at playhub, and unitdesk and
    // the playback service get an order per channel.
    const size_t logFrom = playhub->out().size();
    // On a topic exchange the routing key decides who gets the message, so it has to be
    // device.unbind; the fanout exchange above ignores the key, which is therefore empty.
    publish("device.bind.exchange", "topic", "device.unbind",
            {{"msgId", "m"}, {"tenantId", "tenant-9"}, {"deviceSn", kDevice}, {"channelCount", 2}, {"ts", 1}});
    EXPECT_TRUE(playhub->wait_output("process_disconnect_event conn " + kDevice + ":1 viewer-c", 60000, logFrom))
        << playhub->out().substr(logFrom) << read_file(dir->file("centre-logs/urlsmith.log"));
    EXPECT_GE(player.wait_exit(60000), 0) << "playhub closed the player";
    // channelCount is 2, so each service must get two orders, for channel 2 as well, although only
    // channel 1 was ever played. They arrive on their own time, hence the wait.
    EXPECT_TRUE(peers.waitCount("/v1/paas/unitdesk/device/do_disconnect_device", 2));
    EXPECT_TRUE(peers.waitCount("/v1/paas/vodserve/disconnect", 2));

    // A broker that cannot be reached ends a centre-mode start.
    const int deadPort = free_tcp_port();
    // Changed in the centre and not in the YAML, so the next process starts from the same file and
    // still meets the dead port.
    centre.set_property("saas.rabbitmq", "saas.rabbitmq.port", std::to_string(deadPort));
    // The first urlsmith is still running on the old port; a new one makes sure that a clash over
    // it cannot be what ends the start.
    centre.set_property("api_service", "listening_port", std::to_string(free_tcp_port()));
    ChildProcess noBroker({URLSMITH_BINARY, "-c", dir->file("urlsmith-centre.yaml")}, dir->path());
    EXPECT_EQ(noBroker.wait_exit(60000), 1) << noBroker.out();
    // The message puts the port right behind the address with no separator: port 40001 would read
    // 127.0.0.140001.
    EXPECT_NE(noBroker.out().find("connect to saas mq failed, 127.0.0.1" + std::to_string(deadPort)), std::string::npos)
        << noBroker.out();
    // Together with the exit status 1 this shows that the process gave up before it offered its
    // API.
    EXPECT_EQ(noBroker.out().find("API service started"), std::string::npos);
}

// The fixture's urlsmith was started with RTMP_PUSH mapped to DEVGATE, but no devgate was there
// yet. It is started here, so urlsmith has to notice the new registration while running.
TEST_F(PlayhubE2E, RTMPPushRecordsAtTheRealDevgate)
{
    const int dgHttp = free_tcp_port(), dgTolm = free_tcp_port(), dgRtmp = free_tcp_port();
    // The console log mode matters, because each of devgate's verdicts below is read from its
    // output. Indentation is part of the YAML, so the spaces inside these strings must be kept
    // when a key is added.
    std::string y = "configuration_center: local\nenable_url_short_token: false\n"
                    "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n  idc_id: CENTER\n"
                    "log:\n  path: " + dir->file("devgate-logs") + "/\n  level: info\n  mode: console\n"
                    "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
                    std::to_string(dgTolm) + "\n  rtmp:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.1\n    listen: " +
                    std::to_string(dgRtmp) + "\n"
                    "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " + std::to_string(dgHttp) + "\n"
                    "unix:\n  addr: " + agent->socket_path() + "\n"
                    "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
                    std::to_string(agentPort) + "\n"
                    "unitdesk:\n  ip: 127.0.0.1\n  port: 1\nmix_business:\n  http_server_ip: 127.0.0.1\n"
                    "  http_server_port: 1\n"
                    "jwt_stream:\n  cur_passwd: \"" + agent->encrypt_field(kSecret) + "\"\n"
                    "jwt_interface:\n  cur_passwd: \"" + agent->encrypt_field(kSecret) + "\"\n"
                    "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) + "\n  passwd: \"" +
                    agent->encrypt_field("e2e-redis-pw") + "\"\n";
    ASSERT_TRUE(write_file(dir->file("devgate.yaml"), y));
    qorv::test::ReadySignal dgReady;
    ChildOptions dgOptions;
    dgOptions.cwd = dir->path();
    dgOptions.env.push_back(dgReady.env());
    ChildProcess devgate({DEVGATE_BINARY, "-c", dir->file("devgate.yaml")}, dgOptions);
    ASSERT_EQ(dgReady.wait(devgate), qorv::test::StartWait::Ready) << devgate.out();

    // urlsmith follows the registration within its reload period.
    auto post = [&](const std::string &route, const json &body) {
        httplib::Client c("127.0.0.1", apiPort);
        auto res = c.Post(route.c_str(), {{"Authorization", bearer()}}, body.dump(), "application/json");
        return res ? json::parse(res->body, nullptr, false) : json();
    };
    json r;
    // Up to 300 rounds with 100 ms pauses, so at least 30 s for urlsmith to pick devgate up. The
    // loop ends with the first URL handed out, and that URL is the one used below.
    for (int i = 0; i < 300; ++i) {
        r = post("/v1/paas/urlsmith/rtmp/get_push_url", {{"device_id", "pushcam"}, {"network_type", "WAN"}});
        if (r.is_object() && r["code"] == 1000) break;
        devgate.pump(100);
    }
    ASSERT_EQ(r["code"], 1000) << r << devgate.out();
    const std::string url = r["data"]["url"];
    const std::string prefix = "rtmp://127.0.0.1:" + std::to_string(dgRtmp) + "/live/pushcam?token=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // The token is all that follows the prefix. It is needed again to build its Redis key and to
    // search devgate's log for it.
    const std::string token = url.substr(prefix.size());
    bool found = false;
    json rec = json::parse(redis->get("PAAS:RTMP_PUSH:pushcam", &found), nullptr, false);
    ASSERT_TRUE(found);
    // The record names devgate twice over: the HTTP port for orders to it and the RTMP port that
    // the device pushes to.
    EXPECT_EQ(rec["http_port"], dgHttp);
    EXPECT_EQ(rec["stream_port"], dgRtmp);
    EXPECT_GT(redis->ttl("PAAS:RTMP_PUSH:pushcam"), 0);
    // Above 0 means that the key exists and will expire: Redis answers -2 for a missing key and -1
    // for one without an expiry.
    EXPECT_GT(redis->ttl("PAAS:RTMP_PUSH_TOKEN:pushcam:" + token), 0);

    // ffmpeg as the device, publishing to a push URL.
    auto pusher = [](const std::string &to) {
        ChildOptions o;
        o.search_path = true;
        // The -re option paces the 120 s test picture in real time, so the push should outlast the
        // steps below and an early exit means that devgate closed it.
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10", "-t", "120", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-f", "flv", to},
            o);
    };
    // devgate's verdict on a publish.
    auto verdict = [&](const std::string &text, size_t from) {
        // Looks only at output from the given offset on, so lines of earlier pushes do not count.
        // It returns on the first sighting and gives up after 600 rounds, about 60 s.
        bool seen = false;
        for (int i = 0; i < 600 && !seen; ++i) {
            seen = devgate.out().find(text, from) != std::string::npos;
            if (!seen) devgate.pump(100);
        }
        return seen;
    };

    // The URL's token admits the device once: its stream is served.
    size_t from = devgate.out().size();
    auto device = pusher(url);
    ASSERT_TRUE(verdict("rtmp start, stfd_", from)) << devgate.out().substr(from) << device->out();
    // This line and the next are looked for once, without a wait, so they rely on devgate having
    // logged both by the time its start line is out.
    EXPECT_NE(devgate.out().find("rtmp push token used, stream_name_:pushcam", from), std::string::npos);
    EXPECT_NE(devgate.out().find("m_play_mode:live, m_stream_name:pushcam_000_00", from), std::string::npos);
    redis->get("PAAS:RTMP_PUSH_TOKEN:pushcam:" + token, &found);
    EXPECT_FALSE(found) << "the token is used up";

    // The same URL again (a replay while the device pushes): refused.
    from = devgate.out().size();
    // The first push used the token up, so the same URL now finds nothing to match, though the
    // device's push record still exists.
    auto replay = pusher(url);
    EXPECT_TRUE(verdict("rtmp verify token failed, no find pull uuid, stream_name_:pushcam", from))
        << devgate.out().substr(from);
    // Looked at only after the refusal was seen; before that, a missing start line would prove
    // nothing.
    EXPECT_EQ(devgate.out().find("rtmp start, stfd_", from), std::string::npos) << devgate.out().substr(from);
    replay->stop(2000);
    // Replay and device use the same stream name, so turning one away must not disturb the other.
    EXPECT_TRUE(device->running()) << "the admitted device goes on pushing";

    // A fresh URL, then the stop: the record and that URL's token are gone,
    // devgate takes the disconnect order and drops the pushing device.
    r = post("/v1/paas/urlsmith/rtmp/get_push_url", {{"device_id", "pushcam"}, {"network_type", "WAN"}});
    ASSERT_EQ(r["code"], 1000) << r;
    // Kept without pushing to it, so that its token is still unspent when the stop comes and only
    // the stop can remove it.
    const std::string unused = r["data"]["url"];
    ASSERT_EQ(unused.rfind(prefix, 0), 0u) << unused;
    EXPECT_NE(unused, url);
    // Taken before the stop request, since the disconnect order may reach devgate before urlsmith
    // has answered the test.
    from = devgate.out().size();
    r = post("/v1/paas/urlsmith/rtmp/stop_push", {{"device_id", "pushcam"}});
    EXPECT_EQ(r["code"], 1000);
    // Record and token are read straight after the reply with no wait, so stop_push has to delete
    // both before it answers.
    redis->get("PAAS:RTMP_PUSH:pushcam", &found);
    EXPECT_FALSE(found);
    redis->get("PAAS:RTMP_PUSH_TOKEN:pushcam:" + unused.substr(prefix.size()), &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(devgate.wait_output("http req uri:/v1/internal/media-servers/device-disconnect", 30000, from))
        << devgate.out().substr(from);
    EXPECT_EQ(devgate.out().find("bear token verify failed", from), std::string::npos) << "our bearer is accepted";
    EXPECT_GE(device->wait_exit(60000), 0) << "devgate closed the pushing device";

    // After the stop even the unused URL is refused.
    from = devgate.out().size();
    // The refusal differs from the replay's: there the token was missing, here the device's push
    // record is gone, so the message speaks of the device id.
    auto late = pusher(unused);
    EXPECT_TRUE(verdict("redis no exist m_device_id:pushcam", from)) << devgate.out().substr(from);
    EXPECT_EQ(devgate.out().find("rtmp start, stfd_", from), std::string::npos);
    late->stop(2000);
    // The tokens never reach devgate's log in clear.
    EXPECT_EQ(devgate.out().find(token), std::string::npos);
    // The second token was tried too, by the late push, so it had as much chance to turn up in the
    // log as the first.
    EXPECT_EQ(devgate.out().find(unused.substr(prefix.size())), std::string::npos);
}

}  // namespace
