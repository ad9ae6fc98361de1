// archivist as a process: started from a "local" configuration whose
// secrets are fields opened by the real key agent, against real MariaDB,
// Redis and RabbitMQ, recording to local disks in a test folder.  A
// recording started over the API with a bearer token runs until the
// process is killed; the next start repairs the cut recording from its
// index, and what the row then names plays up to the last whole key frame.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <regex>

#include "archivist_recorder_test_util.h"
#include "service/recorder/recorder_context.h"
#include "storage/packager/index_file.h"
#include "tests/support/archivist_node.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace fs = std::filesystem;
using namespace archivist_test;
using nlohmann::json;
using qorv::test::ChildProcess;
using svc::database::SqlArg;

namespace {

const std::string kSecret = "archivist-interface-secret-" + qorv::test::random_text(12);

std::string bearer()
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "rotaplan";
    std::string token;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kSecret, c, token).ok());
    return "Bearer " + token;
}

json post(int port, const std::string &route, const json &body)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto r = cli.Post(("/v1/paas/archivist/" + route).c_str(), {{"Authorization", bearer()}}, body.dump(),
                      "application/json");
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// The files below a folder whose names end in `suffix`.
std::vector<std::string> filesEnding(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string p = it->path().string();
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    return out;
}

// A node's peers: the real key agent (master key mk1), MariaDB with the
// node's tables, Redis, RabbitMQ, a transport sending a long stream of
// `device` channel 1 at about its own pace, and unitdesk naming it.
struct Peers {
    qorv::test::KeldAgentProcess agent;
    qorv::test::MariaDbServer db{"archivist", "archivist"};
    qorv::test::RedisServer redis{"redis-" + qorv::test::random_text(10)};
    qorv::test::RabbitMqServer mq;
    std::unique_ptr<qorv::test::TolmTestServer> src;
    UnitdeskURLs unitdesk;
    std::shared_ptr<svc::database::MysqlDB> mysql;

    void start(const std::string &device, int streamMs)
    {
        ASSERT_EQ(agent.set_master_key("mk1", std::string(32, 'm')), 0);
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(db.start(), 0);
        ASSERT_EQ(qorv::test::create_archivist_tables(db), 0);
        ASSERT_EQ(redis.start(), 0);
        ASSERT_EQ(mq.start(), 0);
        qorv::test::H264Params vp;
        vp.duration_ms = streamMs;
        qorv::test::G711Params ap;
        ap.duration_ms = streamMs;
        qorv::test::TolmTestServerOptions so;
        so.frames = qorv::test::interleave(qorv::test::h264_frames(vp), qorv::test::g711a_frames(ap));
        so.frame_interval_ms = 10;
        so.stream_info.audio_codec = 1;
        so.stream_info.sample_rate = 8000;
        src = std::make_unique<qorv::test::TolmTestServer>(so);
        ASSERT_EQ(src->start(), 0);
        const std::string liveURL = "tolm://127.0.0.1:" + std::to_string(src->port()) + "/live/" + device + "_1?token=t";
        unitdesk.liveURL = [liveURL](const json &) { return liveURL; };
        ASSERT_EQ(unitdesk.start(), 0);
        ASSERT_TRUE(
            svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 4, mysql).ok());
    }
    qorv::test::ArchivistNodeOptions nodeOptions()
    {
        qorv::test::ArchivistNodeOptions o;
        o.binary = ARCHIVIST_BINARY;
        o.agent = &agent;
        o.db = &db;
        o.redis = &redis;
        o.mq = &mq;
        o.unitdeskAddr = unitdesk.addr();
        o.interfaceKey = kSecret;
        return o;
    }
};

}  // namespace

TEST(ArchivistProcess, ArgumentChecks)
{
    {
        ChildProcess p({ARCHIVIST_BINARY});
        EXPECT_NE(p.wait_exit(20000), 0);
    }
    {
        ChildProcess p({ARCHIVIST_BINARY, "-v"});
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("version: "), std::string::npos) << p.out();
    }
}

TEST(ArchivistProcess, KilledMidRecordingIsRepairedAtTheNextStart)
{
    Peers peers;
    ASSERT_NO_FATAL_FAILURE(peers.start("devP01", 60000));
    auto &redis = peers.redis;
    auto &mysql = peers.mysql;
    qorv::test::TempDir dir{"archivist-process"};
    qorv::test::ArchivistNode node(peers.nodeOptions(), "process");

    ASSERT_EQ(node.start(), 0) << node.output();
    const int port = node.port();
    ASSERT_NE(node.output().find("API service started successfully"), std::string::npos) << node.output();
    // The node's load record.
    ASSERT_TRUE(waitFor([&] { return !redis.command({"KEYS", "PAAS:ARCHIVIST:RECORDER:*"}).elements.empty(); }, 10000));

    json ch = {{"device_id", "devP01"}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
               {"all_day", true}, {"time_sections", json::array()}};
    json r = post(port, "recordings/start", {{"channels", {ch}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    // Refused without a bearer token.
    {
        httplib::Client cli("127.0.0.1", port);
        auto bad = cli.Post("/v1/paas/archivist/recordings/start", json{{"channels", {ch}}}.dump(), "application/json");
        ASSERT_TRUE(bad);
        EXPECT_NE(json::parse(bad->body, nullptr, false).value("code", 0), 1000);
    }
    json check = {{"channels", {{{"device_id", "devP01"}, {"channel_id", 1}}, {{"device_id", "devP02"}, {"channel_id", 1}}}}};
    ASSERT_TRUE(waitFor([&] { return post(port, "recordings/check_tasks_exists", check).dump().find("true") != std::string::npos; },
                        10000));
    r = post(port, "recordings/check_tasks_exists", check);
    ASSERT_TRUE(r["data"]["channels"].is_array()) << r.dump();
    EXPECT_EQ(r["data"]["channels"][0]["exists"], true);
    EXPECT_EQ(r["data"]["channels"][1]["exists"], false);

    // A few key frames are on disk, then the process dies.
    std::string qdfPath;
    ASSERT_TRUE(waitFor(
        [&] {
            auto q = filesEnding(node.diskDir(), ".qdf");
            if (q.size() != 1) return false;
            qdfPath = q[0];
            return archivist::storage::ParseIndexFile(qorv::test::read_file(qdfPath)).size() >= 4;
        },
        30000))
        << node.output();
    node.kill();
    auto rows = rowsOf(*mysql, "select id,device_report_end,file_path,zuq_file_name,media_password_cipher from "
                               "archivist_recording where device_id = 'devP01'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["device_report_end"], "0");
    const std::string zuqPath = rows[0]["file_path"] + "/" + rows[0]["zuq_file_name"];
    const std::string cipher = rows[0]["media_password_cipher"];

    // What the repair must find: the second-last whole index line.
    std::string qdf = qorv::test::read_file(qdfPath);
    auto lines = archivist::storage::ParseIndexFile(qdf);
    ASSERT_GE(lines.size(), 2u);
    const auto &lastWhole = lines[lines.size() - 2];
    const int64_t expectSize = lastWhole.Offset + lastWhole.Size;

    const size_t secondFrom = node.output().size();
    ASSERT_EQ(node.start(), 0) << node.output();
    ASSERT_NE(node.output().find("API service started successfully", secondFrom), std::string::npos)
        << node.output();
    rows = rowsOf(*mysql, "select file_size,qdf_file_size,end_time,start_time from archivist_recording where device_id = 'devP01'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["file_size"], std::to_string(expectSize));
    int64_t start = 0, end = 0;
    ASSERT_TRUE(archivist::recorder::ParseLocalDateTime(rows[0]["start_time"], start));
    ASSERT_TRUE(archivist::recorder::ParseLocalDateTime(rows[0]["end_time"], end));
    EXPECT_EQ(end - start, (int64_t)((lastWhole.FrameTimestamp - lines[0].FrameTimestamp) / 1000));

    // The repaired recording plays up to that key frame.
    std::string zuq = qorv::test::read_file(zuqPath);
    ASSERT_GE((int64_t)zuq.size(), expectSize);
    auto frames = readFrames(zuq, cipher, expectSize);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, 250u);
    EXPECT_EQ((int64_t)(frames.back().offset + frames.back().total), expectSize);
    size_t video = 0;
    for (const auto &f : frames) video += f.type == 250 || f.type == 251;
    std::string h264 = dir.file("repaired.h264");
    ASSERT_TRUE(qorv::test::write_file(h264, elementaryStream(frames)));
    EXPECT_EQ(ffprobeFrames(h264), (int)video);

    // The task did not survive the process; stop answers all the same.
    r = post(port, "recordings/check_tasks_exists", check);
    EXPECT_EQ(r["data"]["channels"][0]["exists"], false) << r.dump();
    // Recording the channel again: a new recording in a later second, under
    // another name, the repaired one as it was.
    r = post(port, "recordings/start", {{"channels", {ch}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(waitFor([&] { return rowsOf(*mysql, "select id from archivist_recording where device_id = 'devP01'").size() == 2; },
                        30000))
        << node.output();
    auto both = rowsOf(*mysql, "select start_time,zuq_file_name,file_size from archivist_recording where device_id = "
                               "'devP01' order by id");
    EXPECT_GT(both[1]["start_time"], both[0]["start_time"]);
    EXPECT_NE(both[1]["zuq_file_name"], both[0]["zuq_file_name"]);
    EXPECT_EQ(both[0]["file_size"], std::to_string(expectSize));
    r = post(port, "recordings/stop", {{"channels", {{{"device_id", "devP01"}, {"channel_id", 1}}}}});
    EXPECT_EQ(r.value("code", 0), 1000) << r.dump();
    EXPECT_EQ(node.stop(60000), 0) << node.output();
    EXPECT_NE(node.output().find("Exit...", secondFrom), std::string::npos) << node.output();

    // A provider that differs only in letter case is not one: the start ends.
    YAML::Node y = YAML::LoadFile(node.configFile());
    y["vosq"]["provider"] = "Local";
    YAML::Emitter bad;
    bad << y;
    ASSERT_TRUE(qorv::test::write_file(node.configFile(), std::string(bad.c_str()) + "\n"));
    ChildProcess third({ARCHIVIST_BINARY, "-c", node.configFile()});
    EXPECT_NE(third.wait_exit(60000), 0);
    std::string logs;
    for (const auto &f : filesEnding(node.logDir(), ".log")) logs += qorv::test::read_file(f);
    EXPECT_NE((third.out() + logs).find("does not support storage"), std::string::npos) << third.out();
}

// The node records to a small disk of its own (a tmpfs of 8 MiB) that the
// test fills while a recording runs: the recording closes at the last whole
// frame the disk took, and once the test frees room again the next key
// frame starts a new recording, long before the node's back-off would end.
TEST(ArchivistProcess, AFullDiskClosesTheRecordingAtItsLastWholeFrameAndRoomBackResumesAtOnce)
{
    qorv::test::TempDir probe{"archivist-small-disk"};
    if (qorv::test::on_small_disk(probe.path(), "8m", {"true"}).empty())
        GTEST_SKIP() << "no size-limited file system can be mounted here (neither `unshare -rm` nor, as root, "
                        "`unshare -m` with `mount -t tmpfs -o size=...` works): the full-disk case is not run";
    Peers peers;
    ASSERT_NO_FATAL_FAILURE(peers.start("devF01", 300000));
    auto &mysql = peers.mysql;
    auto &src = *peers.src;
    std::string disk;  // the node's disk folder, known once the node is made
    qorv::test::ArchivistNodeOptions o = peers.nodeOptions();
    o.launch = [&disk](const std::vector<std::string> &argv) { return qorv::test::on_small_disk(disk, "8m", argv); };
    qorv::test::ArchivistNode node(o, "small-disk");
    disk = node.diskDir();
    ASSERT_EQ(node.start(), 0) << node.output();
    // The small disk as the node sees it, and a row's file there.
    const std::string seen = "/proc/" + std::to_string(node.pid()) + "/root" + disk;
    auto onDisk = [&](const std::string &path) {
        const std::string link = node.recordRoot() + "/";
        return path.compare(0, link.size(), link) == 0 ? seen + "/" + path.substr(link.size()) : path;
    };
    auto freeBytes = [&] {
        struct statvfs v {};
        return statvfs(seen.c_str(), &v) == 0 ? (int64_t)v.f_bavail * (int64_t)v.f_frsize : int64_t(-1);
    };
    ASSERT_GT(freeBytes(), 6 << 20) << "the disk is not the small one";
    ASSERT_LE(freeBytes(), 8 << 20);
    auto rows = [&] {
        return rowsOf(*mysql, "select id,file_path,zuq_file_name,qdf_file_name,start_time,end_time,file_size,"
                              "qdf_file_size,device_report_end,media_password_cipher from archivist_recording where "
                              "device_id = 'devF01' order by id");
    };

    json ch = {{"device_id", "devF01"}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
               {"all_day", true}, {"time_sections", json::array()}};
    ASSERT_EQ(post(node.port(), "recordings/start", {{"channels", {ch}}}).value("code", 0), 1000);
    // A few key frames are stored; then the disk is filled up to a little
    // room, which the recording soon uses up.
    ASSERT_TRUE(waitFor(
        [&] {
            auto r = rows();
            return r.size() == 1 &&
                   archivist::storage::ParseIndexFile(
                       qorv::test::read_file(onDisk(r[0]["file_path"] + "/" + r[0]["qdf_file_name"])))
                           .size() >= 3;
        },
        30000))
        << node.output();
    const std::string filler = seen + "/filler.bin";
    ASSERT_TRUE(qorv::test::write_file(filler, std::string((size_t)std::max<int64_t>(0, freeBytes() - (300 << 10)), 'f')));
    ASSERT_TRUE(waitFor([&] { auto r = rows(); return !r.empty() && r[0]["device_report_end"] == "1"; }, 60000))
        << node.output();

    // The closed row describes what its files hold: whole frames to its
    // last byte, the index to its last line, and its end no earlier than
    // its last key frame's arrival.
    auto first = rows()[0];
    const std::string zuq = qorv::test::read_file(onDisk(first["file_path"] + "/" + first["zuq_file_name"]));
    const std::string qdf = qorv::test::read_file(onDisk(first["file_path"] + "/" + first["qdf_file_name"]));
    EXPECT_EQ(first["file_size"], std::to_string(zuq.size()));
    EXPECT_EQ(first["qdf_file_size"], std::to_string(qdf.size()));
    auto frames = readFrames(zuq, first["media_password_cipher"]);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().offset + frames.back().total, zuq.size());
    size_t consumed = 0;
    auto lines = archivist::storage::ParseIndexFile(qdf, &consumed);
    EXPECT_EQ(consumed, qdf.size());
    ASSERT_FALSE(lines.empty());
    EXPECT_GT((int64_t)zuq.size(), lines.back().Offset + lines.back().Size) << "only up to the last key frame";
    EXPECT_GE(first["end_time"],
              archivist::recorder::LocalDateTime(std::chrono::system_clock::time_point(
                  std::chrono::milliseconds(lines.back().SystemTimestamp))));
    size_t video = 0;
    for (const auto &f : frames) video += f.type == 250 || f.type == 251;
    qorv::test::TempDir tmp{"archivist-small-disk-play"};
    ASSERT_TRUE(qorv::test::write_file(tmp.file("full.h264"), elementaryStream(frames)));
    EXPECT_EQ(ffprobeFrames(tmp.file("full.h264")), (int)video);

    // The node backs off from the full disk; once its wait has grown to
    // 16 s the test frees the room.
    std::string logs;
    auto allLogs = [&] {
        std::string out;
        for (const auto &f : filesEnding(node.logDir(), ".log")) out += qorv::test::read_file(f);
        return out;
    };
    const std::regex backoff(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d+[^\n]*store failure \d+ in a row[^\n]*next recording in (\d+) ms)");
    std::string failedAt;
    int64_t wait = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            logs = allLogs();
            for (auto it = std::sregex_iterator(logs.begin(), logs.end(), backoff); it != std::sregex_iterator(); ++it)
                if (std::stoll((*it)[2]) >= 16000) {
                    failedAt = (*it)[1];
                    wait = std::stoll((*it)[2]);
                    return true;
                }
            return false;
        },
        120000))
        << logs.substr(logs.size() > 4000 ? logs.size() - 4000 : 0);
    ASSERT_EQ(rows().size(), 1u);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { auto r = rows(); return r.size() == 2; },
                        60000))
        << node.output();
    // On the node's own clock: the new recording began before the back-off
    // that was running would have let it.
    int64_t failed = 0, started = 0;
    ASSERT_TRUE(archivist::recorder::ParseLocalDateTime(failedAt, failed));
    ASSERT_TRUE(archivist::recorder::ParseLocalDateTime(rows()[1]["start_time"], started));
    EXPECT_LT(started, failed + wait / 1000) << failedAt << " + " << wait << " ms, started " << rows()[1]["start_time"];
    EXPECT_EQ(src.connection_count(), 1);
    EXPECT_EQ(node.stop(60000), 0) << node.output();
}
