// What a test or benchmark of the whole extgate program needs, in one
// place: its peers (the key agent, Redis, RabbitMQ), its local-mode
// configuration file for them (secrets opened by the key agent), the
// interface bearer its HTTP API checks, the media JWT its media server
// admits, the polls of the device hash it writes, and a benchmark's fleet of
// Tolm players.  A test program makes one Peers for all its cases.
//
// Threads: everything here is used by the caller's own thread (the player
// fleet keeps a heartbeat thread of its own).
#pragma once

#include <httplib.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/jwt_helper.h"
#include "playtoken/jwt.h"
#include "service/gateway_utils.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

namespace extgate_test {

inline const char kInterfaceSecret[] = "extgate-interface-secret";
inline const char kStreamSecret[] = "extgate-stream-secret";

struct Peers {
    qorv::test::KeldAgentProcess agent;
    qorv::test::RedisServer redis{"redis-pw"};
    qorv::test::RabbitMqServer mq;

    // 0, or which peer did not start: -1 the key agent, -2 Redis, -3 RabbitMQ.
    int start()
    {
        if (agent.start() != 0) return -1;
        if (redis.start() != 0) return -2;
        if (mq.start() != 0) return -3;
        return 0;
    }
};

// A local-mode configuration of the program on free ports.  Redis is the
// peers' unless `redis_port` names another (with `redis_password_field`,
// the field as the file holds it); the registry and the alarm service
// default to an address where nothing answers.
struct ProgramConfig {
    int api_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    bool onvif = true;
    bool xdq = false;
    int log_level = 2;
    std::string interface_secret = kInterfaceSecret;
    std::string stream_secret = kStreamSecret;
    std::string alertdesk_addr = "127.0.0.1:1";
    std::string fleetreg_addr = "127.0.0.1:1";
    int redis_port = 0;
    std::string redis_password_field;

    std::string text(Peers &p) const
    {
        const int rport = redis_port > 0 ? redis_port : p.redis.port();
        const std::string rfield =
            redis_port > 0 ? redis_password_field : p.agent.encrypt_field(p.redis.password());
        return "configuration_center: local\n"
               "log:\n  level: " + std::to_string(log_level) +
               "\napi_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(api_port) +
               "\nunix:\n  addr: " + p.agent.socket_path() + "\nrabbitmq:\n  ip: " + p.mq.host() +
               "\n  port: " + std::to_string(p.mq.port()) + "\n  username: " + p.mq.user() + "\n  password: \"" +
               p.agent.encrypt_field(p.mq.password()) + "\"\nredis:\n  ip: 127.0.0.1\n  port: " +
               std::to_string(rport) + "\n  password: \"" + rfield + "\"\njwt_interface:\n  cur_passwd: \"" +
               p.agent.encrypt_field(interface_secret) + "\"\njwt_stream:\n  cur_passwd: \"" +
               p.agent.encrypt_field(stream_secret) + "\"\nalertdesk:\n  addr: " + alertdesk_addr +
               "\nfleetreg:\n  addr: " + fleetreg_addr +
               "\nhost:\n  net_card: lo\n  service_name: extgate\n"
               "tolm:\n  wan_addr: 127.0.0.1\n  listening_ip: 127.0.0.1\n  tolm_port: " +
               std::to_string(tolm_port) + "\naccess_protocol:\n  enable_quanlo_xdq: " + (xdq ? "true" : "false") +
               "\n  enable_onvif: " + (onvif ? "true" : "false") + "\n";
    }

    // Writes the configuration to dir/extgate.yaml; its path.
    std::string write(const qorv::test::TempDir &dir, Peers &p) const;
};

// Writes a configuration text to dir/extgate.yaml (again, for a program
// that re-reads it); its path.
inline std::string write_config(const qorv::test::TempDir &dir, const std::string &text)
{
    std::string path = dir.file("extgate.yaml");
    std::ofstream(path) << text;
    return path;
}

inline std::string ProgramConfig::write(const qorv::test::TempDir &dir, Peers &p) const
{
    return write_config(dir, text(p));
}

// "Bearer " + an interface token signed with `secret`, valid `life_s`.
inline std::string bearer(const std::string &secret = kInterfaceSecret, int life_s = 60)
{
    std::string claims = "{\"expire_time\":" + std::to_string((long long)time(nullptr) + life_s) + "}";
    char *t = ::generate_jwt_token(0, claims.c_str(), secret.c_str(), (int)secret.size());
    std::string s = t ? t : "";
    ::jwt_token_free(t);
    return "Bearer " + s;
}

// A live-view media JWT of channel 0, main stream, as the platform signs it.
inline std::string media_jwt(const std::string &device, const std::string &link_key,
                             const std::string &secret = kStreamSecret, int life_s = 600)
{
    nlohmann::json claims = {{"device_id", device},         {"channel_id", 0},
                             {"stream_type", 0},            {"play_mode", "live"},
                             {"link_key", link_key},        {"expire_time", (long long)time(nullptr) + life_s}};
    std::string out;
    playtoken::jwt_sign_hs256(secret, claims, out);
    return out;
}

// POSTs `body` with a bearer of `secret`; a null value when nothing answered.
inline Json::Value post_json(httplib::Client &http, const std::string &path, const std::string &body,
                             const std::string &secret = kInterfaceSecret)
{
    httplib::Headers h = {{"Authorization", bearer(secret)}};
    auto r = http.Post(path, h, body, "application/json");
    if (!r) return Json::Value();
    return extgate::reader_string_to_json(r->body);
}

// The body of add_device on the inner route for a camera at 127.0.0.1.
inline std::string add_device_body(const std::string &access_protocol, int port, const std::string &password,
                                   const std::string &ip = "127.0.0.1")
{
    return "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"" + access_protocol +
           "\",\"device_ip\":\"" + ip + "\",\"device_port\":" + std::to_string(port) +
           ",\"username\":\"admin\",\"password\":\"" + password + "\"}}";
}

// Waits until the gateway's device hash says `status` (the gateway writes
// it from its device events; no event of the caller announces it).
inline bool wait_status(const qorv::test::RedisServer &redis, const std::string &device_id,
                        const std::string &status, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        qorv::test::RedisTestReply r = redis.command({"HGET", "QORV:" + device_id, "device_status"});
        if (r.ok && r.str == status) return true;
        usleep(50 * 1000);
    }
    return false;
}

// CPU seconds (user + system) and resident kB of a process.
inline bool probe_process(pid_t pid, double &cpu_s, long &rss_kb)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; rest >> f; ++field) {
        if (field == 14) utime = std::stoull(f);
        if (field == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    rss_kb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
    return true;
}

// A process's CPU (percent of one core) and resident memory across a
// measured window of `seconds`, slept through by the caller's thread.
struct ProcessWindow {
    double seconds = 0;
    double cpu_pct = 0;
    long rss_start_kib = 0;
    long rss_end_kib = 0;
};
inline ProcessWindow measure_window(pid_t pid, int seconds)
{
    ProcessWindow w;
    double cpu0 = 0, cpu1 = 0;
    probe_process(pid, cpu0, w.rss_start_kib);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured window
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    probe_process(pid, cpu1, w.rss_end_kib);
    w.cpu_pct = (cpu1 - cpu0) / w.seconds * 100.0;
    return w;
}

// The program as a benchmark runs it: pinned to one core with taskset, its
// output in dir/extgate.log.
struct PinnedProgram {
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions options;
    std::unique_ptr<qorv::test::ChildProcess> process;

    // Starts `binary` with the configuration file `cfg` and `env` added;
    // false (with a line on stderr) unless it says it is ready.
    bool start(const std::string &binary, const qorv::test::TempDir &dir, const std::string &cfg, int core,
               const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        options.env.push_back(ready.env());
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.output = qorv::test::ChildOptions::Output::File;
        options.output_file = dir.file("extgate.log");
        options.search_path = true;
        process = std::make_unique<qorv::test::ChildProcess>(
            std::vector<std::string>{"taskset", "-c", std::to_string(core), binary, "-c", cfg}, options);
        if (ready.wait(*process) == qorv::test::StartWait::Ready) return true;
        std::fprintf(stderr, "extgate did not start (log %s)\n", options.output_file.c_str());
        return false;
    }
    pid_t pid() const { return process->pid(); }
    // Ends it with SIGTERM and keeps its log (warnings and up) at `keep`,
    // which outlives the run's folder.
    void stop(const std::string &keep)
    {
        process->signal(SIGTERM);
        process->wait_exit(30000);
        std::ifstream log(options.output_file, std::ios::binary);
        std::ofstream(keep, std::ios::binary | std::ios::trunc) << log.rdbuf();
    }
};

// Adds `count` cameras on the inner route (camera i as device `device(i)`
// with the add_device body `body(i)`), then waits until each is online in
// Redis (the device manager paces its logins); -1, or the first camera not
// online within 120 s.
inline int add_cameras_online(httplib::Client &http, const std::string &secret, const qorv::test::RedisServer &redis,
                              int count, const std::function<std::string(int)> &device,
                              const std::function<std::string(int)> &body)
{
    httplib::Headers h = {{"Authorization", bearer(secret, 600)}};
    for (int i = 0; i < count; ++i)
        http.Post("/v1/paas/inner/access_service/send_cmd/" + device(i), h, body(i), "application/json");
    for (int i = 0; i < count; ++i)
        if (!wait_status(redis, device(i), "1", 120000)) return i;
    return -1;
}

// What a talk player says once its talk has started: `blocks` blocks of
// 20 ms of G.711 A-law (8 kHz, mono), each of its own byte, as Tolm frames.
// The bytes sent, in order; "" when a send failed.
inline std::string send_talk_audio(qorv::test::TolmTestClient &talk, int blocks = 50)
{
    std::string sent;
    for (int i = 0; i < blocks; i++) {
        qorv::test::MediaFrame f;
        f.kind = qorv::test::MediaKind::G711A;
        f.data = std::vector<uint8_t>(160, (uint8_t)(0x55 + (i % 7)));
        f.timestamp_ms = (uint64_t)i * 20;
        sent.append(f.data.begin(), f.data.end());
        qorv::test::ZuqStreamInfo info;
        info.audio_codec = 1;
        info.sample_rate = 8000;
        if (talk.send_bytes(qorv::test::make_tolm_frame_message(f, info)) != 0) return "";
    }
    return sent;
}

// Video frames (key and others) a player has received.
inline uint64_t video_frames(const qorv::test::TolmTestClient &c)
{
    return c.frame_count(FRAME_TYPE_I) + c.frame_count(FRAME_TYPE_P);
}

// A benchmark's players of live streams: one Tolm connection a stream,
// frames counted, not kept.  Players send heartbeats, and a connection
// silent for the server's receive time-out is closed, so a thread of the
// fleet's own pings every joined player every five seconds until stop().
class PlayerFleet {
public:
    explicit PlayerFleet(int count) : m_players(count), m_joined(count)
    {
        m_heartbeat = std::thread([this] {
            while (m_beating.load()) {
                for (size_t i = 0; i < m_players.size() && m_beating.load(); ++i) {
                    if (!m_joined[i].load()) continue;
                    TolmMessageHeartBeatPing ping;
                    ping.set_heart_beat(30);
                    m_players[i]->send_message(ping);
                }
                for (int k = 0; k < 50 && m_beating.load(); ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~PlayerFleet() { stop(); }
    PlayerFleet(const PlayerFleet &) = delete;
    PlayerFleet &operator=(const PlayerFleet &) = delete;

    // Player i connects to the media server and asks for `device`'s live
    // stream with `token`; true when the handshake was answered.  The
    // player stays in the fleet (and is pinged) either way.
    bool join(int i, int tolm_port, const std::string &device, const std::string &token)
    {
        auto c = std::make_unique<qorv::test::TolmTestClient>();
        c->set_keep_frames(false);
        const bool ok = c->connect("127.0.0.1", tolm_port) == 0 && c->handshake("live", device, token) == 0;
        m_players[i] = std::move(c);
        m_joined[i] = true;
        return ok;
    }
    const qorv::test::TolmTestClient &operator[](int i) const { return *m_players[i]; }
    int size() const { return (int)m_players.size(); }

    // Every player's counts now, the start of a measured window.
    struct Counts {
        std::vector<uint64_t> video, bytes;
    };
    Counts counts() const
    {
        Counts c;
        for (const auto &p : m_players) {
            c.video.push_back(p ? video_frames(*p) : 0);
            c.bytes.push_back(p ? p->frame_bytes() : 0);
        }
        return c;
    }
    // What the players received since `from`, over `window_s` seconds:
    // each one's video frame rate (sorted), the bytes of all, and how many
    // kept real time (at least 97 % of `fps` frames a second).
    struct Rates {
        std::vector<double> fps;
        uint64_t bytes = 0;
        int realtime = 0;
        double min_fps() const { return fps.empty() ? 0 : fps.front(); }
        double median_fps() const { return fps.empty() ? 0 : fps[fps.size() / 2]; }
    };
    Rates rates_since(const Counts &from, double window_s, double fps = 25) const
    {
        Rates r;
        const Counts now = counts();
        for (size_t i = 0; i < m_players.size(); ++i) {
            const double f = double(now.video[i] - from.video[i]) / window_s;
            r.fps.push_back(f);
            r.bytes += now.bytes[i] - from.bytes[i];
            if (f >= fps * 0.97) ++r.realtime;
        }
        std::sort(r.fps.begin(), r.fps.end());
        return r;
    }

    // Ends the heartbeats and closes every player.
    void stop()
    {
        m_beating = false;
        if (m_heartbeat.joinable()) m_heartbeat.join();
        for (auto &p : m_players)
            if (p) p->close();
    }

private:
    std::vector<std::unique_ptr<qorv::test::TolmTestClient>> m_players;
    std::vector<std::atomic<bool>> m_joined;
    std::atomic<bool> m_beating{true};
    std::thread m_heartbeat;
};

}  // namespace extgate_test
