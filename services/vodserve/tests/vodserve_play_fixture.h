// Shared fixture of the playback tests: a real MariaDB, recordings written
// by archivist's packager (H.264 + G.711 made by ffmpeg, media encryption
// on) on a local test disk, an in-process list of the recordings read back
// from the recording table (standing in for archivist's query route), a
// token check that knows a few tokens, and a Tolm server on a free port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "service/common/play_token_check.h"
#include "service/media_password_packager/media_password_packager.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/recording_source.h"
#include "service/tolm_server/tolm_server.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/packager/recording_packager.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "utils/crypto.h"

namespace vodplay {

namespace st = archivist::storage;
using qorv::test::MediaFrame;
using vodserve::recording_reader::Recording;

// 2024-03-05 08:15:00 in the tests' zone (Asia/Shanghai).
constexpr int64_t kStartMs = 1709597700000LL;

// One key set serves both sides: record() gives it to the packager and setUpWorld() makes it the
// default key source for playback, so a media password stored under "mk7" can be opened again.
// Callers that copy the struct still share the one map through its shared_ptr.
inline const st::MasterKeys &testMasterKeys()
{
    static st::MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                                   std::map<std::string, std::string>{{"mk7", std::string(32, 'k')}}),
                               "mk7"};
    return keys;
}

// Keeps empty fields, so column positions stay fixed: "a\t\tb" gives "a", "" and "b", and an empty
// line gives one empty field.
inline std::vector<std::string> splitTab(const std::string &line)
{
    std::vector<std::string> f;
    size_t a = 0;
    while (true) {
        size_t t = line.find('\t', a);
        f.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
        if (t == std::string::npos) break;
        a = t + 1;
    }
    return f;
}

// The recordings of the table, as archivist's query route answers them;
// `override` replaces rows for tests that damage files.
class DbSource : public vodserve::recording_reader::RecordingSource {
public:
    // The database is borrowed, not owned, so it must outlive this object; WorldTeardown drops the
    // source before the database for that reason.
    explicit DbSource(qorv::test::MariaDbServer *db) : m_db(db) {}
    svc::Error ByTime(const std::string &d, const std::string &c, const std::string &s, const std::string &e,
                      const std::string &, std::vector<Recording> &out) override
    {
        // Counts the calls of the three query methods, answers from an override included. Direct
        // calls of select(), as rowsOf() makes, are not counted.
        ++queries;
        {
            // The lock covers only the override lookup; the SQL query below runs without it.
            std::lock_guard<std::mutex> l(m_mu);
            auto it = m_override.find(d);
            if (it != m_override.end()) {
                // An override answers for the whole device: channel and period are not looked at,
                // and an empty list means no recordings even when the table has some.
                out = it->second;
                return svc::Error();
            }
        }
        // Picks recordings that overlap the period: one that ends exactly at `s` is still in, one
        // that starts exactly at `e` is out. Rows without a positive file_size are left out, and
        // the order by start_time gives the parts in playing order.
        return select("device_id='" + d + "' and channel_id='" + c + "' and start_time < '" + e +
                          "' and end_time >= '" + s + "' and file_size > 0 order by start_time",
                      out);
    }
    svc::Error ByFile(const std::string &d, const std::string &c, const std::string &f,
                      std::vector<Recording> &out) override
    {
        ++queries;
        // Unlike ByTime, this looks at neither the overrides nor file_size, so it shows the
        // table's row as it stands.
        return select("device_id='" + d + "' and channel_id='" + c + "' and zuq_file_name='" + f + "'", out);
    }
    svc::Error BySpliceTask(const std::string &task, std::vector<Recording> &out) override
    {
        ++queries;
        std::lock_guard<std::mutex> l(m_mu);
        auto it = m_splices.find(task);
        // An unknown task is not an error: it gives success with an empty list.
        out = it == m_splices.end() ? std::vector<Recording>{} : it->second;
        return svc::Error();
    }
    // The parts of a splice task, as the splice query route lists them.
    void SetSplice(const std::string &task, std::vector<Recording> rows)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_splices[task] = std::move(rows);
    }
    void Override(const std::string &device, std::vector<Recording> rows)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_override[device] = std::move(rows);
    }
    // Runs the query for any where clause and turns the client's text output, one line per row
    // with tabs between columns, into recordings. The select list and the indexes f[0] to f[14]
    // below must change together. The constants 128, -1 and 0 fill IframeLen, AframeLen and
    // PframeLen alike for every row.
    svc::Error select(const std::string &where, std::vector<Recording> &out)
    {
        std::string text;
        if (m_db->sql("select record_type,vosq_provider,bucket_name,file_path,zuq_file_name,qdf_file_name,"
                      "start_time,end_time,file_size,media_password_cipher,encrypt_enable,128,"
                      "-1,0,archivist_ip from archivist_recording where " +
                          where,
                      &text) != 0)
            return svc::Error::New("query failed");
        // Cleared only after the query succeeded; on failure the caller's list stays as it was.
        out.clear();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // A last line without a newline is still read: `pos` then moves to the end of the
            // text, which ends the loop.
            pos = nl == std::string::npos ? text.size() : nl + 1;
            auto f = splitTab(line);
            // Skips lines too short to hold every column, which also keeps f[14] below within
            // bounds.
            if (f.size() < 15) continue;
            Recording r;
            r.RecordType = f[0];
            r.VosqProvider = f[1];
            // SQL NULL arrives as the text "NULL"; it becomes an empty string here, and likewise
            // for the password cipher below.
            r.BucketName = f[2] == "NULL" ? "" : f[2];
            r.FilePath = f[3];
            r.ZuqFileName = f[4];
            r.QdfFileName = f[5];
            r.StartTime = f[6];
            r.EndTime = f[7];
            r.FileSize = std::stoll(f[8]);
            r.MediaPasswordCipher = f[9] == "NULL" ? "" : f[9];
            r.EncryptEnable = f[10] == "1" ? 1 : 0;
            r.IframeLen = std::stoll(f[11]);
            r.AframeLen = std::stoll(f[12]);
            r.PframeLen = std::stoll(f[13]);
            r.ArchivistIP = f[14];
            out.push_back(r);
        }
        return svc::Error();
    }
    std::atomic<int> queries{0};

private:
    qorv::test::MariaDbServer *m_db;
    std::mutex m_mu;
    std::map<std::string, std::vector<Recording>> m_override;
    std::map<std::string, std::vector<Recording>> m_splices;
};

// Tokens the tests hand out: the token text names the claims.
class FakeTokenCheck : public vodserve::common::PlayTokenCheck {
public:
    svc::Error Check(const std::string &, const std::string &token, vodserve::common::PlayClaims &out) override
    {
        std::lock_guard<std::mutex> l(m_mu);
        auto it = m_tokens.find(token);
        // Only tokens given to Add() are known. On an unknown one `out` is left untouched.
        if (it == m_tokens.end()) return svc::Error::New("invalid token");
        out = it->second;
        return svc::Error();
    }
    // Every token is for channel "1", the channel record() writes. Adding the same token text
    // again replaces its claims.
    void Add(const std::string &token, const std::string &device, const std::string &start, const std::string &end,
             const std::string &file = "")
    {
        vodserve::common::PlayClaims c;
        c.info.DeviceID = device;
        c.info.ChannelID = "1";
        c.info.StartTime = start;
        c.info.EndTime = end;
        c.info.FileName = file;
        std::lock_guard<std::mutex> l(m_mu);
        m_tokens[token] = c;
    }

private:
    std::mutex m_mu;
    std::map<std::string, vodserve::common::PlayClaims> m_tokens;
};

// Time stands still until someone sets `ms`. The disk manager, the local client and the packager
// all read this clock, so what they take as the present follows the frames being recorded and not
// the wall clock.
struct Clock {
    std::atomic<int64_t> ms{kStartMs};
    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    }
};

// Everything made once per test program.
struct World {
    std::unique_ptr<qorv::test::MariaDbServer> db;
    std::unique_ptr<qorv::test::TempDir> tmp;
    Clock clock;
    std::unique_ptr<st::diskmanager::LocalDiskManager> disks;
    std::shared_ptr<st::local::LocalClient> local;
    std::shared_ptr<svc::database::MysqlDB> mysql;
    std::shared_ptr<DbSource> source;
    std::shared_ptr<FakeTokenCheck> tokens;
    std::shared_ptr<vodserve::recording_reader::StorageSet> storage;
    svc::utils::RSAHelper keyPair;
    std::unique_ptr<vodserve::tolm_server::TolmServer> server;
    // Frames of each recording of device "devA", in file order.
    std::vector<std::vector<MediaFrame>> recorded;
    int port = 0;
};

// Not inline, so a test program needs exactly one definition of it; all code that includes this
// header then works on the same World.
World &world();

inline std::vector<MediaFrame> h264g711(int ms)
{
    qorv::test::H264Params hp;
    hp.duration_ms = ms;
    qorv::test::G711Params gp;
    gp.duration_ms = ms;
    return qorv::test::interleave(qorv::test::h264_frames(hp), qorv::test::g711a_frames(gp));
}

// Writes one recording of `device` from `frames` starting at `baseMs`.
inline void record(World &w, const std::string &device, const std::vector<MediaFrame> &frames, int64_t baseMs)
{
    st::PackagerConfig c;
    c.name = device + "-1";
    c.deviceID = device;
    c.channelID = "1";
    c.streamType = "0";
    c.storageDays = 30;
    c.storageClient = w.local;
    c.db = w.mysql;
    c.archivistIP = "10.0.0.5";
    c.progressUpdates = false;
    c.clock = [&w] { return w.clock.now(); };
    c.masterKeys = [] { return testMasterKeys(); };
    st::RecordingPackager p(c);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    for (const auto &f : frames) {
        // The clock moves before the frame is packaged, so the packager sees the frame's own time
        // as now. A frame at 40 ms of the second recording is packaged at kStartMs + 5040.
        w.clock.ms = baseMs + (int64_t)f.timestamp_ms;
        auto z = qorv::test::make_zuq_frame(f, info);
        ASSERT_FALSE(z.empty());
        ASSERT_TRUE(p.PackageFrame(st::kFlagFirstBlock | 0x0102, z.data(), z.size()).ok());
    }
    ASSERT_TRUE(p.Done().ok());
}

// Builds the world on the first call and returns the same one afterwards. Checks here are EXPECT,
// since ASSERT needs a function returning void, so a failed step is reported but the steps after
// it still run.
inline World &setUpWorld()
{
    World &w = world();
    // The server is created near the end of the setup, which makes it the mark that the world has
    // been built.
    if (w.server) return w;
    // Set before anything is recorded, so that local times made from kStartMs read 08:15:00
    // whatever the host's own zone is.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    w.db = std::make_unique<qorv::test::MariaDbServer>();
    EXPECT_EQ(w.db->start(), 0);
    std::string schema = qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql");
    EXPECT_EQ(w.db->sql(schema), 0);
    w.tmp = std::make_unique<qorv::test::TempDir>("vodplay");
    std::filesystem::create_directories(w.tmp->file("disk1"));
    qorv::test::write_file(w.tmp->file("hdisk.yaml"), "hdisk_min_free: 1\nhdisks:\n  - mount: " +
                                                          w.tmp->file("disk1") +
                                                          "\n    node: /dev/sdx\n    serial_num: SN1\n");
    st::diskmanager::DiskManagerOptions o;
    o.storageRootDir = w.tmp->file("record");
    o.clock = [&w] { return w.clock.now(); };
    // Reports a fixed 512000 MB free, so the disk choice does not depend on the space left on the
    // test host.
    o.freeSpace = [](const std::string &, int64_t &mb) {
        mb = 500 * 1024;
        return svc::Error();
    };
    w.disks = std::make_unique<st::diskmanager::LocalDiskManager>(o);
    EXPECT_TRUE(w.disks->DoDiskCheck(w.tmp->path()).ok());
    w.local = std::make_shared<st::local::LocalClient>(w.disks.get(), [&w] { return w.clock.now(); });
    EXPECT_TRUE(svc::database::OpenMysql(w.db->user(), w.db->password(), w.db->host(), w.db->port(),
                                         w.db->database(), 10, w.mysql)
                    .ok());
    // Two recordings with a gap of two seconds between them.
    auto a = h264g711(3000);
    auto b = h264g711(2000);
    record(w, "devA", a, kStartMs);
    // The first recording covers about 08:15:00 to 08:15:03 and this one 08:15:05 to 08:15:07. The
    // clock stays at its last frame afterwards.
    record(w, "devA", b, kStartMs + 5000);
    w.recorded = {a, b};

    vodserve::media_password_packager::SetDefaultKeySource([] { return testMasterKeys(); });
    w.source = std::make_shared<DbSource>(w.db.get());
    w.tokens = std::make_shared<FakeTokenCheck>();
    w.storage = std::make_shared<vodserve::recording_reader::StorageSet>();
    w.storage->provider = "local";
    // The same address record() stores as archivistIP; change the two together.
    w.storage->lanAddr = "10.0.0.5";
    // Playback gets a client of its own, without a disk manager, apart from the one the packager
    // writes through.
    w.storage->local = std::make_shared<st::local::LocalClient>(nullptr);
    EXPECT_TRUE(w.keyPair.GenRSAKey().ok());
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.port = 0;
    so.maxConnections = 64;
    so.closeDelay = std::chrono::milliseconds(300);
    so.reportPayload = false;
    so.storage = w.storage;
    w.server = std::make_unique<vodserve::tolm_server::TolmServer>(so, w.tokens, w.source, w.keyPair);
    EXPECT_TRUE(w.server->Start().ok());
    // Port 0 above lets the system pick a free port, so the real number is known only after
    // Start().
    w.port = w.server->Ports().at(0);
    return w;
}

// The world goes when the test program ends: its database folder alone is
// tens of megabytes.  The server stops first, while what it reads from still
// exists.
class WorldTeardown : public ::testing::Environment {
public:
    void TearDown() override
    {
        World &w = world();
        // Null when no test asked for the world; the resets below then do nothing.
        if (w.server)
            w.server->Stop();
        w.server.reset();
        w.storage.reset();
        // Users go before what they point to: the source holds a plain pointer to the database and
        // the local client one to the disk manager. The folder with the recorded files goes last.
        w.source.reset();
        w.mysql.reset();
        w.local.reset();
        w.disks.reset();
        w.db.reset();
        w.tmp.reset();
    }
};

// Initialised before main(), so the environment is registered before the tests run. Being inline,
// it registers once even if several source files include this header; googletest owns and deletes
// the object.
inline ::testing::Environment *const kWorldTeardown = ::testing::AddGlobalTestEnvironment(new WorldTeardown);

// Reads the table directly, past overrides and the query counter, and includes rows of size 0. The
// query's error is dropped, so a failed query looks like a device without rows.
inline std::vector<Recording> rowsOf(World &w, const std::string &device)
{
    std::vector<Recording> out;
    w.source->select("device_id='" + device + "' order by start_time", out);
    return out;
}

}  // namespace vodplay
