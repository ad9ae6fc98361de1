// The rig of the playback end-to-end tests: the camera simulator feeding
// psgate over GB28181 PS/RTP, the real archivist recording it (rows in
// MariaDB, the media password under the key agent's master key), the real
// vodserve (secrets opened by the real key agent, Redis for its
// registration) finding recordings through archivist's query route, and the
// real playhub, which an RTMP player asks for a period and which pulls the
// tolm:// URL that vodserve's "get_url_by_time" hands it.  Where the
// recordings are kept (a local disk, an object store) is the test's choice:
// `archivistStorage` changes archivist's configuration, `vodserveStorage`
// is vodserve's `vosq` section.  `checkPlayback` compares what ffprobe saw
// with what was recorded.
//
// Threads: everything belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "media/psgate/tests/psgate_e2e_util.h"
#include "services/archivist/tests/archivist_recorder_test_util.h"
#include "storage/packager/index_file.h"
#include "tests/support/archivist_node.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#ifdef PLAYHUB_BINARY
#include "tests/support/local_playhub.h"
#endif
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

// playhub is started when the test names it (PLAYHUB_BINARY); other
// player-facing servers' tests bring their own.
#if !defined(VODSERVE_BINARY) || !defined(ARCHIVIST_BINARY)
#error "the programs vodserve and archivist must be named"
#endif

namespace vod_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using svc::database::SqlArg;

// The interface key archivist, vodserve and playhub share (vodserve signs
// its queries to archivist with it, playhub its URL requests to vodserve).
inline const std::string kInterfaceSecret = "vod-e2e-interface-" + qorv::test::random_text(12);
// playhub's own stream key: the players' play tokens.
inline const std::string kPlayerSecret = "vod-e2e-player-" + qorv::test::random_text(12);

inline std::string bearer()
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    std::string token;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kInterfaceSecret, c, token).ok());
    return "Bearer " + token;
}

inline json post(int port, const std::string &path, const json &body)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto r = cli.Post(path.c_str(), {{"Authorization", bearer()}}, body.dump(), "application/json");
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// Everything below a folder, the program's console file included.
inline std::string logsOf(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".log") all += qorv::test::read_file(it->path());
    return all;
}

// Starts a server with its output in `console`; with `ready`, the server is
// told where to signal that it serves.
inline std::unique_ptr<ChildProcess> launch(const std::vector<std::string> &args, const std::string &console,
                                            qorv::test::ReadySignal *ready = nullptr)
{
    ChildOptions o;
    o.output = ChildOptions::Output::File;
    o.output_file = console;
    if (ready) o.env.push_back(ready->env());
    return std::make_unique<ChildProcess>(args, o);
}

// Starts a server and waits until it signals that it serves.
inline bool launchReady(std::unique_ptr<ChildProcess> &proc, const std::vector<std::string> &args,
                        const std::string &console, int ms)
{
    qorv::test::ReadySignal ready;
    proc = launch(args, console, &ready);
    return ready.wait(*proc, ms) == qorv::test::StartWait::Ready;
}

// "2026-12-19 10:00:05" -> "20261219100005", moved by `delta` seconds.
inline std::string digits(const std::string &local, int delta)
{
    // The rows are local times of the zone the recorder's helpers set.
    EXPECT_TRUE(archivist_test::g_zone);
    struct tm tm {};
    if (!strptime(local.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return "";
    tm.tm_isdst = -1;
    time_t t = mktime(&tm) + delta;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// A player's play token of the kind playhub checks for a recording.
inline std::string playerToken(const std::string &start, const std::string &end)
{
    json g = {{"device_id", psgate_e2e::kDevice}, {"channel_id", 1},         {"stream_type", 0},
              {"play_mode", "vod"},               {"access_mode", "VODSERVE"}, {"record_type", "cloud"},
              {"user_id", "user-1"},              {"tenant_id", "tenant-1"},   {"link_key", "lk-1"},
              {"start_time", start},              {"end_time", end},           {"expire_time", time(nullptr) + 600}};
    std::string grants = g.dump();
    char *t = generate_jwt_token(0, grants.c_str(), kPlayerSecret.c_str(), (int)kPlayerSecret.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

struct Stack {
    psgate_e2e::PsgateRig rig;
    qorv::test::MariaDbServer db{"archivist", "archivist"};
    qorv::test::RedisServer redis{"redis-" + qorv::test::random_text(10)};
    qorv::test::RabbitMqServer mq;
    archivist_test::UnitdeskURLs unitdesk;
    qorv::test::TempDir dir{"vodserve-e2e"};
    std::unique_ptr<qorv::test::ArchivistNode> archivist;
    std::unique_ptr<ChildProcess> vodserve, playhub;
    int archivistPort = 0, vodApiPort = 0, vodTolmPort = 0, rtmpPort = 0, rtspPort = 0;
    std::shared_ptr<svc::database::MysqlDB> mysql;
    // Where recordings are kept: archivist's configuration after the rest
    // is set (none: its sample's local disk), vodserve's `vosq` section
    // ("" : none, local disks).
    std::function<void(YAML::Node &, qorv::test::KeldAgentProcess &)> archivistStorage;
    std::function<std::string(qorv::test::KeldAgentProcess &)> vodserveStorage;
    // The camera's pictures (looped).
    qorv::test::H264Params video{320, 240, 25, 25, 4000};

    // Both programs keep recordings in one S3-protocol store (npm's s3rver,
    // whose keys it does not check) under `provider`'s client.
    void useObjectStore(const std::string &provider, const std::string &endpoint, const std::string &region,
                        const std::string &bucket)
    {
        archivistStorage = [=](YAML::Node &y, qorv::test::KeldAgentProcess &agent) {
            y["vosq"]["provider"] = provider;
            y["vosq"]["ak"] = agent.encrypt_field("S3RVER");
            y["vosq"]["sk"] = agent.encrypt_field("S3RVER");
            y["vosq"]["endpoint"] = endpoint;
            y["vosq"]["region"] = region;
            y["vosq"]["bucket"] = bucket;
        };
        vodserveStorage = [=](qorv::test::KeldAgentProcess &agent) {
            return "vosq: {provider: " + provider + ", ak: '" + agent.encrypt_field("S3RVER") + "', sk: '" +
                   agent.encrypt_field("S3RVER") + "', endpoint: '" + endpoint + "', region: " + region +
                   ", bucket: " + bucket + "}\n";
        };
    }

    void setUp()
    {
        // One key agent for every program; it holds the master key the
        // recordings' media passwords are sealed under.
        rig.agent = std::make_unique<qorv::test::KeldAgentProcess>();
        ASSERT_EQ(rig.agent->set_master_key("mk1", std::string(32, 'm')), 0);
        ASSERT_EQ(rig.agent->start(), 0);
        rig.frames = qorv::test::interleave(qorv::test::h264_frames(video), qorv::test::g711a_frames());
        rig.cam_opt.ssrc = 0;
        rig.send_opt.loop = true;
        rig.unitdesk.set_media("udp", 0);
        ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");

        ASSERT_EQ(db.start(), 0);
        ASSERT_EQ(qorv::test::create_archivist_tables(db), 0);
        ASSERT_TRUE(
            svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 4, mysql).ok());
        ASSERT_EQ(redis.start(), 0);
        ASSERT_EQ(mq.start(), 0);
        // archivist asks unitdesk for the live URL: psgate's, with a
        // pull token under psgate's stream key.
        unitdesk.liveURL = [this](const json &req) {
            return "tolm://127.0.0.1:" + std::to_string(rig.tolm_port) + "/live/" + psgate_e2e::kDevice +
                   "?token=" + psgate_e2e::play_token("live", req.value("channel_id", 0), "link-e2e");
        };
        ASSERT_EQ(unitdesk.start(), 0);
        startArchivist();
        if (::testing::Test::HasFatalFailure()) return;
        startVodserve();
#ifdef PLAYHUB_BINARY
        if (::testing::Test::HasFatalFailure()) return;
        startPlayhub();
#endif
    }

    // archivist on the rig's peers; a restarted one keeps its port (vodserve
    // names it) and its disk.
    void startArchivist()
    {
        if (!archivist) {
            qorv::test::ArchivistNodeOptions o;
            o.binary = ARCHIVIST_BINARY;
            o.agent = rig.agent.get();
            o.db = &db;
            o.redis = &redis;
            o.mq = &mq;
            o.unitdeskAddr = unitdesk.addr();
            o.interfaceKey = kInterfaceSecret;
            o.configure = archivistStorage;
            archivist = std::make_unique<qorv::test::ArchivistNode>(o, "vod-e2e");
        }
        ASSERT_EQ(archivist->start(), 0) << archivist->output();
        archivistPort = archivist->port();
    }

    void startVodserve()
    {
        auto &agent = *rig.agent;
        // A port set before (a player-facing server already names it) is kept.
        if (vodApiPort == 0) vodApiPort = qorv::test::free_tcp_port();
        vodTolmPort = qorv::test::free_tcp_port();
        std::string y =
            "configuration_center: local\n"
            "log: {level: 1, path: " + dir.file("vodserve-logs") + "}\n"
            "enable_url_short_token: false\n"
            "keld_agent: {sock: " + agent.socket_path() + "}\n"
            "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(vodApiPort) +
            ", lan_addr: 127.0.0.1}\n"
            "tolm_service: {listening_ip: '127.0.0.1', listening_port: " + std::to_string(vodTolmPort) +
            ", external_ip: 127.0.0.1, lan_addr: 127.0.0.1, wan_addr: 127.0.0.1}\n"
            "websocket_service: {listening_ip: '127.0.0.1', listening_port: 9443}\n"
            "archivist: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(archivistPort) + "}\n"
            "redis: {ip: 127.0.0.1, port: " + std::to_string(redis.port()) + ", password: '" +
            agent.encrypt_field(redis.password()) + "'}\n"
            "jwt: {secret: '" + agent.encrypt_field(kInterfaceSecret) + "'}\n";
        if (vodserveStorage) y += vodserveStorage(agent);
        ASSERT_TRUE(qorv::test::write_file(dir.file("vodserve.yaml"), y));
        ASSERT_TRUE(launchReady(vodserve, {VODSERVE_BINARY, "-c", dir.file("vodserve.yaml")},
                                dir.file("vodserve.console"), 30000))
            << qorv::test::read_file(dir.file("vodserve.console"));
    }

#ifdef PLAYHUB_BINARY
    void startPlayhub()
    {
        auto &agent = *rig.agent;
        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(kPlayerSecret);
        o.iface_field = agent.encrypt_field(kInterfaceSecret);
        o.log_dir = dir.file("playhub-logs");
        o.sections = "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodApiPort) + "\n";
        o.console = dir.file("playhub.console");
        o.limit_ms = 20000;
        qorv::test::start_local_playhub(playhub, dir, o);
        rtmpPort = o.rtmp_port;
        rtspPort = o.rtsp_port;
    }
#endif

    // archivist records the camera until its index spans `ms` of frame
    // time, then stops; `row` is the finished recording's row (file_path,
    // zuq_file_name, qdf_file_name, file_size, media_password_cipher,
    // start_time, end_time, device_report_end).  The cameras stop.
    void recordCamera(int ms, std::map<std::string, std::string> &row)
    {
        json ch = {{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
                   {"all_day", true}, {"time_sections", json::array()}};
        json r = post(archivistPort, "/v1/paas/archivist/recordings/start", {{"channels", {ch}}});
        ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
        ASSERT_TRUE(psgate_e2e::poll_until(
            [&] {
                auto rows = archivist_test::rowsOf(*mysql, "select file_path,qdf_file_name from archivist_recording "
                                                           "where device_id = ?",
                                                   {SqlArg(psgate_e2e::kDevice)});
                if (rows.empty()) return false;
                auto lines = archivist::storage::ParseIndexFile(
                    qorv::test::read_file(rows[0]["file_path"] + "/" + rows[0]["qdf_file_name"]));
                return lines.size() >= 2 && lines.back().FrameTimestamp - lines.front().FrameTimestamp >= (uint64_t)ms;
            },
            60000, rig.psgate.get()))
            << diagnostics();
        r = post(archivistPort, "/v1/paas/archivist/recordings/stop",
                 {{"channels", {{{"device_id", psgate_e2e::kDevice}, {"channel_id", 1}}}}});
        ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
        std::vector<std::map<std::string, std::string>> rows;
        ASSERT_TRUE(archivist_test::waitFor(
            [&] {
                rows = archivist_test::rowsOf(*mysql,
                                              "select file_path,zuq_file_name,qdf_file_name,file_size,media_password_cipher,"
                                              "start_time,end_time,device_report_end from archivist_recording where device_id = ?",
                                              {SqlArg(psgate_e2e::kDevice)});
                return rows.size() == 1 && rows[0]["device_report_end"] == "1";
            },
            30000))
            << diagnostics();
        rig.stop_cameras();
        row = rows[0];
    }

    std::string diagnostics()
    {
        return "--- archivist\n" + (archivist ? logsOf(archivist->logDir()).substr(0, 20000) : std::string()) +
               "\n--- vodserve\n" +
               logsOf(dir.file("vodserve-logs")).substr(0, 20000) + "\n--- playhub\n" +
               qorv::test::read_file(dir.file("playhub.console")).substr(0, 20000);
    }
};

// One video packet as ffprobe saw it.
struct Packet {
    double dts = 0;
    size_t size = 0;
    bool key = false;
};

// The size of a frame's pictures as FLV carries them: each NAL unit behind
// a 4-byte length instead of its start code.
// An object as s3rver keeps it (path style, unsigned: it does not check
// signatures): its bytes, or false with the status (-1: no answer).
inline bool getStoredObject(int port, const std::string &bucket, const std::string &key, std::string &body,
                            int &status)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto r = cli.Get(("/" + bucket + "/" + key).c_str());
    status = r ? r->status : -1;
    if (!r || r->status != 200) return false;
    body = r->body;
    return true;
}

inline size_t avccSize(const std::string &annexB)
{
    size_t n = 0;
    for (const auto &u : qorv::test::h264_nal_units(reinterpret_cast<const uint8_t *>(annexB.data()), annexB.size()))
        n += 4 + u.size;
    return n;
}

// `opts`: ffprobe's options for the input (e.g. "-rtsp_transport tcp").
inline std::vector<Packet> probePackets(const std::string &url, const std::string &out, const std::string &err,
                                        const std::string &opts = "")
{
    std::string cmd =
        "timeout 120 ffprobe -v error -select_streams v:0 -show_entries packet=dts_time,size,flags -of csv=p=0 " +
        opts + " " + qorv::test::shell_quote(url) + " > " + qorv::test::shell_quote(out) + " 2> " + qorv::test::shell_quote(err);
    qorv::test::run_command(cmd);
    std::vector<Packet> packets;
    std::istringstream in(qorv::test::read_file(out));
    std::string line;
    while (std::getline(in, line)) {
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        size_t comma2 = line.find(',', comma + 1);
        if (comma2 == std::string::npos) continue;
        Packet p;
        p.dts = atof(line.substr(0, comma).c_str());
        p.size = (size_t)atol(line.substr(comma + 1, comma2 - comma - 1).c_str());
        p.key = line.find('K', comma2) != std::string::npos;
        packets.push_back(p);
    }
    return packets;
}

// What the player saw against the recording: every recorded video frame
// in the recorded order (key frames exactly where the recording has them,
// each picture of the recorded size, time never going back), each about
// where the recorder's index puts it (a key frame at the wall time the
// recorder noted for it, the frames of its group one frame interval, 25 fps,
// apart; the frames go out at their recorded times, which lie within a
// fraction of a second of that), and the recording's whole duration.
inline void checkPlayback(const std::vector<archivist_test::StoredFrame> &video,
                          const std::vector<archivist::storage::IFrameRecord> &index,
                          const std::vector<Packet> &packets, const std::string &why)
{
    ASSERT_EQ(packets.size(), video.size()) << why;
    size_t misplaced = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        bool same = packets[i].key == (video[i].type == 250u) && (i == 0 || packets[i].dts >= packets[i - 1].dts);
        if (video[i].type == 251u) same = same && packets[i].size == avccSize(video[i].data);
        if (!same && misplaced++ < 5)
            ADD_FAILURE() << "frame " << i << ": type " << video[i].type << " size " << avccSize(video[i].data)
                          << ", played key " << packets[i].key << " size " << packets[i].size;
    }
    EXPECT_EQ(misplaced, 0u);
    std::map<size_t, int64_t> keyTimes;
    for (const auto &l : index) keyTimes[(size_t)l.Offset] = l.SystemTimestamp;
    std::vector<int64_t> expected;
    int64_t base = 0, inGroup = 0;
    for (const auto &f : video) {
        if (f.type == 250u) {
            ASSERT_TRUE(keyTimes.count(f.offset)) << "key frame at " << f.offset << " not in the index";
            base = keyTimes[f.offset];
            inGroup = 0;
        }
        expected.push_back(base + inGroup++ * 40);
    }
    // Early is the pacing's own fault (frames sent ahead of their time);
    // late may also be a loaded machine holding one of the three processes
    // back for a moment, so lateness has a wider bound, still far below what
    // a slower pacing would add up to over the recording.
    const double slack = 0.3, lateSlack = 1.5;
    size_t offTime = 0, firstOff = video.size();
    for (size_t i = 0; i < video.size(); ++i) {
        double want = (double)(expected[i] - expected.front()) / 1000.0;
        double got = packets[i].dts - packets.front().dts;
        if (got < want - slack || got > want + lateSlack) {
            ++offTime;
            if (firstOff == video.size()) firstOff = i;
        }
    }
    EXPECT_EQ(offTime, 0u) << "first at frame " << firstOff << ": expected "
                           << (firstOff < video.size() ? expected[firstOff] - expected.front() : 0) << " ms, played "
                           << (firstOff < video.size() ? packets[firstOff].dts - packets.front().dts : 0) << " s\n"
                           << why;
    // The whole duration: the recording's span as playback times it, and
    // close to the camera's own.
    double played = packets.back().dts - packets.front().dts;
    const double paced = (double)(expected.back() - expected.front()) / 1000.0;
    EXPECT_GE(played, paced - slack);
    EXPECT_LE(played, paced + lateSlack);
    double recorded = (double)(video.back().timestamp - video.front().timestamp) / 1000.0;
    EXPECT_GE(played, recorded - 0.5) << "recorded " << recorded << " s, played " << played << " s";
    EXPECT_LE(played, recorded + lateSlack) << "recorded " << recorded << " s, played " << played << " s";
    EXPECT_GT(recorded, 5.0);
}

// vodserve's answer to get_url_by_time for the camera channel's cloud
// recordings between `start` and `end` (14 digits), over Tolm on the LAN.
inline json urlByTime(const Stack &s, const std::string &device, const std::string &start, const std::string &end)
{
    json byTime = {{"device_id", device},        {"channel_id", 1},  {"protocol", "tolm"}, {"network_type", "lan"},
                   {"start_time", start},        {"end_time", end},  {"record_type", "cloud"}};
    return post(s.vodApiPort, "/v1/paas/vodserve/vod/get_url_by_time", byTime);
}

// What a Tolm URL of vodserve's own Tolm server for `device` begins with.
inline std::string tolmURLPrefix(const Stack &s, const std::string &device)
{
    return "tolm://127.0.0.1:" + std::to_string(s.vodTolmPort) + "/vod/" + device + "?token=";
}

// The player asks playhub for the camera's recording between `start` and
// `end`; playhub asks vodserve and pulls it; ffprobe must see every
// recorded video frame in order.
inline void checkPlayhubPlayback(Stack &s, const std::string &start, const std::string &end,
                                 const std::vector<archivist_test::StoredFrame> &video,
                                 const std::vector<archivist::storage::IFrameRecord> &index)
{
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/vod/" + psgate_e2e::kDevice +
                             "?token=" + playerToken(start, end);
    auto packets = probePackets(rtmp, s.dir.file("packets.csv"), s.dir.file("ffprobe.err"));
    checkPlayback(video, index, packets, qorv::test::read_file(s.dir.file("ffprobe.err")) + "\n" + s.diagnostics());
}

}  // namespace vod_e2e
