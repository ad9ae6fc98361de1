// The GB28181 road with every program of ours real, shared by the road
// tests: the key agent, Redis, MariaDB and RabbitMQ under the registry
// (fleetreg), the gateway (gbsignal), the stand-in unitdesk forwarding every
// media method psgate sends to the gateway, psgate and playhub, each on free
// ports in one temporary folder, with their logs read as they grow.  The
// camera (sipp) and the viewers are the tests' own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/jwt_key_config.h"
#include "http_client/http_client.h"
#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace gbroad {

using nlohmann::json;
using namespace qorv::test;

inline const char *kGateway = "34020000002000000001";
inline const std::string kInterfaceKey = "road-interface-key-" + random_text(12);
inline const std::string kStreamKey = "road-stream-key-" + random_text(12);

// True once `pred` holds; looked at every 20 ms up to `ms`.
inline bool until(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline bool can_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// An even range of media ports, free for UDP and TCP and claimed for this
// test program (psgate binds its ports only when it borrows one).
inline int media_port_base(int count) { return free_port_range(count, 2); }

// A program's log file (a file, or the link the services' logger keeps),
// read as it grows.
class LogFile {
public:
    explicit LogFile(std::string path) : m_path(std::move(path)) {}
    const std::string &text()
    {
        std::ifstream in(m_path, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(m_text.size()));
            m_text.append(std::istreambuf_iterator<char>(in), {});
        }
        return m_text;
    }
    size_t mark() { return text().size(); }
    bool wait(const std::string &what, int ms = 60000, size_t from = 0)
    {
        return until([&] { return text().find(what, from) != std::string::npos; }, ms);
    }

private:
    std::string m_path;
    std::string m_text;
};

inline ChildOptions to_file(const std::string &path, const std::string &cwd)
{
    ChildOptions o;
    o.output = ChildOptions::Output::File;
    o.output_file = path;
    o.cwd = cwd;
    return o;
}

struct Stack {
    TempDir dir{"gb-road"};
    KeldAgentProcess agent;
    std::unique_ptr<RedisServer> redis;
    std::unique_ptr<MariaDbServer> db;
    std::unique_ptr<RabbitMqServer> mq;
    std::unique_ptr<ChildProcess> fleetreg, gbsignal, desk, psgate, playhub;
    std::unique_ptr<LogFile> fleetLog, gbLog, deskLog, psLog, hubLog;
    int fleetPort = 0, gbApiPort = 0, sipPort = 0, deskPort = 0, psHttp = 0, psTolm = 0, rtmpPort = 0, rtspPort = 0;
    svc::config::JWTKeyConfig keys;
    std::string failure;  // the first step that failed
    // What a road may set before the programs start: the interface and
    // stream keys (one key for both, as urlsmith's local mode has it), and
    // the key agent's API where psgate registers itself for urlsmith (0:
    // psgate registers nowhere) with the IDC it names.
    std::string interfaceKey = kInterfaceKey, streamKey = kStreamKey;
    int agentApiPort = 0;
    std::string psgateIdc = "idc-1";
    // The device the stand-in unitdesk names in the gateway's path, with
    // "{device_id}" for the request's (a lower platform's camera is
    // "<platform>_{device_id}" at federator); empty: the request's.
    std::string deskGatewayDevice;

    bool fail(const std::string &why)
    {
        failure = why;
        return false;
    }

    bool start()
    {
        keys.SetAll(interfaceKey, interfaceKey, interfaceKey);
        keys.Expire.store(60);
        if (agent.set_master_key("mk-road", "00112233445566778899aabbccddeeff") != 0 || agent.start() != 0)
            return fail("key agent: " + agent.output());
        redis = std::make_unique<RedisServer>("redis-pw-" + random_text(10));
        if (redis->start() != 0) return fail("redis");
        db = std::make_unique<MariaDbServer>("gb_road", "fleetreg");
        if (db->start() != 0) return fail("mariadb");
        mq = std::make_unique<RabbitMqServer>();
        if (mq->start() != 0) return fail("rabbitmq");
        return startFleetreg() && startGbsignal() && startDesk() && startPsgate() && startPlayhub();
    }

    bool startFleetreg()
    {
        fleetPort = free_tcp_port();
        qorv::test::FleetregFile f(agent, *db, *redis, *mq, interfaceKey, fleetPort, dir.file("fleetreg-logs"));
        const std::string y = qorv::test::fleetreg_yaml(f);
        if (!write_file(dir.file("fleetreg.yaml"), y)) return fail("fleetreg.yaml");
        qorv::test::ReadySignal fleetReady;
        ChildOptions fo = to_file(dir.file("fleetreg.out"), dir.path());
        fo.env.push_back(fleetReady.env());
        fleetreg = std::make_unique<ChildProcess>(std::vector<std::string>{FLEETREG_BINARY, "-c", dir.file("fleetreg.yaml")}, fo);
        fleetLog = std::make_unique<LogFile>(dir.file("fleetreg-logs/fleetreg.log"));
        if (fleetReady.wait(*fleetreg, 60000) != qorv::test::StartWait::Ready)
            return fail("fleetreg: " + read_file(dir.file("fleetreg.out")));
        return true;
    }

    bool startGbsignal()
    {
        gbApiPort = free_tcp_port();
        sipPort = free_udp_tcp_port();
        std::string y = "configuration_center: local\n"
                        "log:\n  level: 1\n  path: " + dir.file("gbsignal-logs") + "\n"
                        "keld_agent:\n  sock: " + agent.socket_path() + "\n"
                        "api_service:\n  listening_port: " + std::to_string(gbApiPort) + "\n"
                        "network:\n  idc_id: idc-1\n  lan_addr: 127.0.0.1\n  wan_addr: 127.0.0.1\n"
                        "  listening_ip: 127.0.0.1\n"
                        "gb_sip:\n  sip_listen_port: [" + std::to_string(sipPort) + "]\n  sip_id: \"" + kGateway +
                        "\"\n  sip_domain: \"3402000000\"\n"
                        "gb_option_param:\n  timeout_request_device: 5\n"
                        "access_ability:\n  support_gb28181: true\n"
                        "paas_elb_addr: 127.0.0.1:" + std::to_string(fleetPort) + "\n"
                        "rabbitmq:\n  username: " + mq->user() + "\n  password: " + agent.encrypt_field(mq->password()) +
                        "\n  ip: 127.0.0.1\n  port: " + std::to_string(mq->port()) + "\n"
                        "redis:\n  password: " + agent.encrypt_field(redis->password()) + "\n  ip: 127.0.0.1\n  port: " +
                        std::to_string(redis->port()) + "\n"
                        "jwt:\n  secret: " + agent.encrypt_field(interfaceKey) + "\n";
        if (!write_file(dir.file("gbsignal.yaml"), y)) return fail("gbsignal.yaml");
        qorv::test::ReadySignal gbReady;
        ChildOptions go = to_file(dir.file("gbsignal.out"), dir.path());
        go.env.push_back(gbReady.env());
        gbsignal = std::make_unique<ChildProcess>(std::vector<std::string>{GBSIGNAL_BINARY, "-c", dir.file("gbsignal.yaml")}, go);
        gbLog = std::make_unique<LogFile>(dir.file("gbsignal-logs/gbsignal.log"));
        if (gbReady.wait(*gbsignal, 60000) != qorv::test::StartWait::Ready)
            return fail("gbsignal: " + read_file(dir.file("gbsignal.out")));
        return true;
    }

    bool startDesk()
    {
        std::ofstream(dir.file("interface.key")) << interfaceKey << "\n";
        json rules = json::array();
        for (const char *m : {"set_realtime_addr", "set_playback_addr", "set_download_addr", "play_start", "keep_alive",
                              "realtime_stop", "playback_stop", "download_stop", "playback_pause", "playback_speed",
                              "playback_skip", "playback_cache_pause", "playback_cache_speed", "req_i_frame",
                              "set_talk_addr", "talk_start", "talk_stop", "get_record_list"}) {
            json rule = {{"method", m},
                         {"forward", "http://127.0.0.1:" + std::to_string(gbApiPort)},
                         {"protocol", "gb28181"},
                         {"key_file", dir.file("interface.key")}};
            if (!deskGatewayDevice.empty()) rule["gateway_device"] = deskGatewayDevice;
            rules.push_back(rule);
        }
        std::ofstream(dir.file("rules.json")) << rules.dump(2);
        deskPort = free_tcp_port();
        desk = std::make_unique<ChildProcess>(
            std::vector<std::string>{UNITDESK_STANDIN_BINARY, "-port", std::to_string(deskPort), "-rules",
                                     dir.file("rules.json")},
            to_file(dir.file("unitdesk.out"), dir.path()));
        deskLog = std::make_unique<LogFile>(dir.file("unitdesk.out"));
        if (!deskLog->wait("unitdesk_standin: listening", 20000)) return fail("unitdesk: " + deskLog->text());
        return true;
    }

    bool startPsgate()
    {
        psHttp = free_tcp_port();
        psTolm = free_tcp_port();
        int base = media_port_base(40);
        if (base < 0) return fail("no media ports");
        std::string y =
            "configuration_center: local\n"
            "unix:\n  addr: " + agent.socket_path() + "\n"
            "log:\n  level: info\n  mode: console\n"
            "elb:\n  addr: http://127.0.0.1:" + std::to_string(deskPort) + "\n"
            "idc_agent:\n  idc_agent_ip: 127.0.0.1\n  idc_agent_port: \"" + std::to_string(deskPort) + "\"\n"
            "jwt:\n  secret: " + agent.encrypt_field(streamKey) + "\n  interface_secret: " +
            agent.encrypt_field(interfaceKey) + "\n"
            "psgate:\n  check_ssrc: \"on\"\n  jwt_timeout: 120\n"
            "http:\n  addr: 127.0.0.1\n  port: " + std::to_string(psHttp) + "\n"
            "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
            std::to_string(agentApiPort > 0 ? agentApiPort : free_tcp_port()) + "\n  service_name: psgate\n  idc_id: " +
            psgateIdc + "\n"
            "modules:\n  tolm:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_ip: \"127.0.0.1\"\n"
            "    listen: " + std::to_string(psTolm) + "\n"
            "  sip:\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listen_start: " + std::to_string(base) +
            "\n    listen_end: " + std::to_string(base + 40) + "\n";
        if (!write_file(dir.file("psgate.yaml"), y)) return fail("psgate.yaml");
        qorv::test::ReadySignal psReady;
        ChildOptions po = to_file(dir.file("psgate.out"), dir.path());
        po.env.push_back(psReady.env());
        psgate = std::make_unique<ChildProcess>(std::vector<std::string>{PSGATE_BINARY, "-c", dir.file("psgate.yaml")}, po);
        psLog = std::make_unique<LogFile>(dir.file("psgate.out"));
        if (psReady.wait(*psgate, 30000) != qorv::test::StartWait::Ready)
            return fail("psgate: " + psLog->text());
        return true;
    }

    bool startPlayhub()
    {
        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(streamKey);
        o.console = dir.file("playhub.out");
        const std::string error = qorv::test::start_local_playhub_error(playhub, dir, o);
        hubLog = std::make_unique<LogFile>(dir.file("playhub.out"));
        if (!error.empty()) return fail("playhub: " + error);
        rtmpPort = o.rtmp_port;
        rtspPort = o.rtsp_port;
        return true;
    }

    // A call to the registry's API with a bearer under the interface key.
    json registry(const std::string &route, const json &body)
    {
        svc::http_client::HTTPClient c;
        c.keys = &keys;
        json reply;
        svc::http_client::RequestResult r =
            c.DoRequest("POST", "http://127.0.0.1:" + std::to_string(fleetPort) + route, nullptr,
                        nlohmann::ordered_json::parse(body.dump()), &reply);
        if (r.err.failed()) return json{{"error", r.err.text()}};
        return reply;
    }

    // A GB28181 camera with two channels added through the registry's API;
    // the registry's answer.
    json add_camera(const std::string &id, const std::string &password, const std::string &chan1,
                    const std::string &chan2)
    {
        return registry("/v1/paas/fleetreg/device/add/" + id,
                        {{"sip_auth_password", password},
                         {"stream_transport_mode", "UDP"},
                         {"channels", {{{"channel_index", 1}, {"channel_id", chan1}},
                                       {{"channel_index", 2}, {"channel_id", chan2}}}}});
    }

    // Everything the programs said, for a failure's message.
    std::string said()
    {
        std::string out = "\n== fleetreg\n" + fleetLog->text() + read_file(dir.file("fleetreg.out")) +
                          "\n== gbsignal\n" + gbLog->text() + read_file(dir.file("gbsignal.out")) +
                          "\n== unitdesk\n" + deskLog->text() + "\n== psgate\n" + psLog->text().substr(0, 20000) +
                          "\n== playhub\n" + hubLog->text().substr(0, 20000);
        return out;
    }

    ~Stack()
    {
        for (auto *p : {&playhub, &psgate, &desk, &gbsignal, &fleetreg})
            if (*p) (*p)->stop(5000);
    }
};

// A play token for playhub's pull from psgate (a JWT under the stream key)
// of `device`'s channel 1 in `mode` ("live", "talk", "vod"), with `extra`
// claims (such as a replay's times) added as they stand.
inline std::string road_token(const Stack &s, const std::string &device, const std::string &mode,
                              const json &extra = json::object())
{
    long long exp = static_cast<long long>(time(nullptr)) + 600;
    json grants = {{"device_id", device},
                   {"channel_id", 1},
                   {"stream_type", 0},
                   {"play_mode", mode},
                   {"access_mode", "T28181"},
                   {"inner_addr", "127.0.0.1:" + std::to_string(s.psTolm)},
                   {"user_id", "user-1"},
                   {"tenant_id", "tenant-1"},
                   {"link_key", "lk-road"},
                   {"expire_time", exp}};
    for (auto &[k, v] : extra.items()) grants[k] = v;
    std::string text = grants.dump();
    char *t = generate_jwt_token(0, text.c_str(), s.streamKey.c_str(), static_cast<int>(s.streamKey.size()));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

// The road's sipp camera: `cam` of two channels registers with `password`
// at the gateway (camera_register.xml under `scenarios`) and answers the
// gateway's requests with `out_of_call` (which may start the camera
// simulator, its pid file in the stack's folder), traced there.
inline SippOptions road_camera(const Stack &s, const std::string &scenarios, const std::string &out_of_call,
                               const std::string &cam, const std::string &password, const std::string &chan1,
                               const std::string &chan2)
{
    SippOptions o;
    o.remote = "127.0.0.1:" + std::to_string(s.sipPort);
    o.scenario = scenarios + "/camera_register.xml";
    o.out_of_call = scenarios + "/" + out_of_call;
    o.service = kGateway;
    o.keys = {{"dev", cam},
              {"service", kGateway},
              {"chan1", chan1},
              {"chan2", chan2},
              {"ps_camera", PS_CAMERA_TOOL_BINARY},
              {"pidfile", s.dir.file("camera.pid")}};
    o.auth_user = cam;
    o.auth_password = password;
    o.timeout = "600s";
    o.trace = true;
    o.dir = s.dir.path();
    return o;
}

// What ffprobe made of a play URL's video: its exit status, its output and
// the first video stream of its JSON (null when there is none).
struct VideoProbe {
    int rc = -1;
    std::string out;
    json stream;
};

// ffprobe decodes the first `seconds` of `url`'s video and counts its
// frames (its output in the stack's probe.out), within `limit_s` seconds.
inline VideoProbe probe_video(const Stack &s, const std::string &url, int seconds, int limit_s)
{
    ChildOptions po;
    po.search_path = true;
    po.output = ChildOptions::Output::File;
    po.output_file = s.dir.file("probe.out");
    ChildProcess probe({"timeout", std::to_string(limit_s), "ffprobe", "-v", "error", "-select_streams", "v:0",
                        "-count_frames", "-read_intervals", "%+" + std::to_string(seconds), "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-of", "json", url},
                       po);
    VideoProbe p;
    p.rc = probe.wait_exit((limit_s + 30) * 1000);
    p.out = read_file(s.dir.file("probe.out"));
    const size_t brace = p.out.find('{');
    if (brace == std::string::npos) return p;
    const json j = json::parse(p.out.substr(brace), nullptr, false);
    if (!j.is_object() || !j.contains("streams")) return p;
    const json &streams = j["streams"];
    if (streams.is_array() && !streams.empty() && streams[0].is_object()) p.stream = streams[0];
    return p;
}

}  // namespace gbroad
