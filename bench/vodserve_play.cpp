// Playback load (run by hand, see README.md): N players each playing back a
// 4 Mbit/s recording at 1x from local disk through one playback server core.
//
//   vodserve_play --dir /mnt/disk/bench [--steps "250 500 1000"] [--repeats 3] [--seconds 30]
//                 [--warmup 5] [--join-rate 200] [--recordings 8] [--minutes 4]
//                 [--server-cpu 1] [--load-cpus 4-7] [--threads 4] [--max-lag-growth-ms 500] [--nice N]
//                 [--compare OTHER_BUILD_OF_THIS_PROGRAM] [--send-ahead-ms MS]
//
// First the recordings are written with archivist's packager (rows in a
// private MariaDB, frames in --dir): --recordings channels of --minutes of
// 25 fps H.264-shaped video (a key frame every second) and G.711 every 40 ms,
// 4 Mbit/s in all, encrypted as the packager does.  Then, for every repeat
// and every N in turn (so the repeats of one N are spread over the run), a
// fresh server process (this program with --serve: the playback service's
// Tolm server over those recordings, every thread of it pinned to
// --server-cpu with taskset) takes N players joining at --join-rate a second,
// player i playing recording i mod --recordings from its start.  The players
// run in this process on --load-cpus, --threads epoll threads holding many
// connections each.  After --warmup seconds past the last join a window of
// --seconds is measured.  A player keeps real time when in the window it got
// at least 99 % of the recording's frames (50 a second) and its lag grew by
// at most --max-lag-growth-ms between the window's first and last 5 s.  A
// video frame's lag is its arrival less its due time, the moment the player
// connected plus the frame's number (from its tag) x 40 ms: counted from
// the session's start, not from the player's own first frame.  The
// frame-time error of a video frame is how far its lag lies from its
// player's mean lag over the window (p50, p99 and the largest over all
// frames of all players).
//
// The verdict of a run (bench/verdicts.h, playback_verdict; PASS or FAIL
// with the first bound broken): every player in real time, every player's
// first video and audio frame the recording's first (a player that skips
// its opening fails), the longest-gap p99 under 200 ms and every player's
// longest gap under --max-gap-ms, the largest frame-time error within
// --max-frame-err-ms, the largest lag from the session's start within
// --max-lag-ms, and in a cold-cache run at least 90 % of the server's reads
// from the disk.  The exit status is 0 only when the largest step passed
// every repeat.
//
// Every frame carries its recording, its number and a checksum
// (bench/verdicts.h): the players take the media password (0x0103) with
// their RSA key, decrypt every frame and check each one's contents, video
// and audio apart; a player with one frame missing, doubled, out of turn or
// with other bytes is not in real time.
//
// With --cold-cache 1 the recordings are dropped from the page cache
// (posix_fadvise POSIX_FADV_DONTNEED on every file, after an fdatasync)
// before each run, so that the server reads them from the disk; the line
// gives how much of them was cached before and after the drop.  Players of
// one recording share what the first of them read, and the verdict then
// fails the run (its reads came from the page cache): --recordings 0 gives
// each player of the largest step a recording of its own.
//
// With --compare, every run is made twice in a row, first with the other
// build's server ("server=before"), then with this one's ("server=after"),
// so that both meet the same machine load.  --send-ahead-ms sets this
// build's server's send-ahead window (how far ahead of its time a frame may
// go with the frame before it; 0: every frame at its time).
//
// One RESULT line per run (the server's CPU over the window, its memory per
// session beyond its idle size, what it read a second: all reads, and those
// that reached the disk), then dd's direct-I/O read and write rate of the same
// folder, measured before the first and after the last run.
#include <fcntl.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "database/mysql.h"
#include "log/log.h"
#include "service/common/play_token_check.h"
#include "service/media_password_packager/media_password_packager.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/recording_source.h"
#include "service/tolm_server/tolm_server.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/packager/recording_packager.h"
#include "tests/support/child_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"
#include "verdicts.h"
#include "utils/crypto.h"

namespace fs = std::filesystem;
namespace st = archivist::storage;
using vodserve::recording_reader::Recording;

namespace {

// 2024-03-05 00:00:00 UTC: every recording starts here (one device each).
constexpr int64_t kBaseMs = 1709596800000LL;
constexpr int kFramesPerSecond = 50;  // 25 video + 25 audio
// The audio frames' tags name recording k as this + k.
constexpr uint32_t kAudioStream = 1u << 16;

const st::MasterKeys &masterKeys()
{
    static st::MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                                   std::map<std::string, std::string>{{"bk", std::string(32, 'b')}}),
                               "bk"};
    return keys;
}

std::string device(int k) { return "bench" + std::to_string(k); }

std::string timeText(int64_t ms)
{
    time_t t = (time_t)(ms / 1000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> f;
    size_t a = 0;
    while (true) {
        size_t t = s.find(sep, a);
        f.push_back(s.substr(a, t == std::string::npos ? std::string::npos : t - a));
        if (t == std::string::npos) break;
        a = t + 1;
    }
    return f;
}

void raiseFileLimit()
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------- server --

// The recordings written beforehand, as archivist's query route would list
// them: every row of the device, oldest first.
class FixedSource : public vodserve::recording_reader::RecordingSource {
public:
    explicit FixedSource(std::map<std::string, std::vector<Recording>> rows) : m_rows(std::move(rows)) {}
    svc::Error ByTime(const std::string &d, const std::string &, const std::string &, const std::string &,
                      const std::string &, std::vector<Recording> &out) override
    {
        auto it = m_rows.find(d);
        out = it == m_rows.end() ? std::vector<Recording>{} : it->second;
        return svc::Error();
    }
    svc::Error ByFile(const std::string &, const std::string &, const std::string &, std::vector<Recording> &out) override
    {
        out.clear();
        return svc::Error();
    }
    svc::Error BySpliceTask(const std::string &, std::vector<Recording> &out) override
    {
        out.clear();
        return svc::Error();
    }

private:
    std::map<std::string, std::vector<Recording>> m_rows;
};

// The token is the device's name; it grants the whole recording.
class BenchTokens : public vodserve::common::PlayTokenCheck {
public:
    BenchTokens(std::map<std::string, std::pair<std::string, std::string>> periods) : m_periods(std::move(periods)) {}
    svc::Error Check(const std::string &, const std::string &token, vodserve::common::PlayClaims &out) override
    {
        auto it = m_periods.find(token);
        if (it == m_periods.end()) return svc::Error::New("invalid token");
        out = vodserve::common::PlayClaims{};
        out.info.DeviceID = token;
        out.info.ChannelID = "1";
        out.info.StartTime = it->second.first;
        out.info.EndTime = it->second.second;
        return svc::Error();
    }

private:
    std::map<std::string, std::pair<std::string, std::string>> m_periods;
};

// The server's send-ahead window (--send-ahead-ms; negative: its default).
int64_t g_sendAheadMs = -1;

int serve(const std::string &dir)
{
    // Every thread the server makes inherits this mask: the signals are
    // taken here only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    svc::log::SetLevel(svc::log::kWarn);
    std::map<std::string, std::vector<Recording>> rows;
    std::map<std::string, std::pair<std::string, std::string>> periods;
    std::ifstream in(dir + "/rows.tsv");
    std::string line;
    while (std::getline(in, line)) {
        auto f = split(line, '\t');
        if (f.size() < 16) continue;
        Recording r;
        r.RecordType = f[1];
        r.VosqProvider = f[2];
        r.BucketName = f[3] == "NULL" ? "" : f[3];
        r.FilePath = f[4];
        r.ZuqFileName = f[5];
        r.QdfFileName = f[6];
        r.StartTime = f[7];
        r.EndTime = f[8];
        r.FileSize = std::stoll(f[9]);
        r.MediaPasswordCipher = f[10] == "NULL" ? "" : f[10];
        r.EncryptEnable = f[11] == "1";
        r.IframeLen = std::stoll(f[12]);
        r.AframeLen = std::stoll(f[13]);
        r.PframeLen = std::stoll(f[14]);
        r.ArchivistIP = f[15];
        rows[f[0]].push_back(r);
    }
    for (auto &[d, list] : rows) {
        std::sort(list.begin(), list.end(), [](const Recording &a, const Recording &b) { return a.StartTime < b.StartTime; });
        periods[d] = {timeText(kBaseMs - 60000), timeText(kBaseMs + 24LL * 3600 * 1000)};
    }
    if (rows.empty()) {
        fprintf(stderr, "no recordings in %s/rows.tsv\n", dir.c_str());
        return 1;
    }
    vodserve::media_password_packager::SetDefaultKeySource([] { return masterKeys(); });
    auto storage = std::make_shared<vodserve::recording_reader::StorageSet>();
    storage->provider = "local";
    storage->lanAddr = "10.0.0.5";
    storage->local = std::make_shared<st::local::LocalClient>(nullptr);
    svc::utils::RSAHelper keyPair;
    if (keyPair.GenRSAKey().failed()) return 1;
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.port = 0;
    so.maxConnections = 1000000;
    so.closeDelay = std::chrono::milliseconds(100);
    if (g_sendAheadMs >= 0) so.sendAheadMs = g_sendAheadMs;
    so.reportPayload = false;
    so.storage = storage;
    auto server = std::make_unique<vodserve::tolm_server::TolmServer>(
        so, std::make_shared<BenchTokens>(periods), std::make_shared<FixedSource>(rows), keyPair);
    svc::Error err = server->Start();
    if (err.failed()) {
        fprintf(stderr, "start: %s\n", err.c_str());
        return 1;
    }
    qorv::test::write_file(dir + "/port.tmp", std::to_string(server->Ports().at(0)));
    fs::rename(dir + "/port.tmp", dir + "/port");
    int sig = 0;
    sigwait(&set, &sig);
    // Tearing thousands of sessions down is not what is measured.
    _exit(0);
}

// ------------------------------------------------------------ recordings --

bool writeRecordings(const std::string &dir, int count, int minutes)
{
    // A run's recordings only: an earlier run's in the same folder would
    // share their names (and be listed by no row).
    fs::remove_all(dir + "/disk");
    fs::remove_all(dir + "/record");
    fs::create_directories(dir + "/disk");
    qorv::test::write_file(dir + "/hdisk.yaml",
                           "hdisk_min_free: 0\nhdisks:\n  - mount: " + dir + "/disk\n    node: bench\n    serial_num: B1\n");
    qorv::test::MariaDbServer db;
    if (db.start() != 0) return false;
    if (db.sql(qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql")) != 0)
        return false;
    std::shared_ptr<svc::database::MysqlDB> mysql;
    if (svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 4, mysql).failed())
        return false;
    std::atomic<int64_t> clockMs{kBaseMs};
    auto clock = [&clockMs] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.load())); };
    st::diskmanager::DiskManagerOptions o;
    o.storageRootDir = dir + "/record";
    o.clock = clock;
    st::diskmanager::LocalDiskManager disks(o);
    if (disks.DoDiskCheck(dir).failed()) return false;
    auto client = std::make_shared<st::local::LocalClient>(&disks, clock);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    info.width = 1280;
    info.height = 720;
    // 4 Mbit/s: a 60000-byte key frame (behind its sequence parameter set)
    // and 24 frames of 18333 bytes a second, 25 G.711 blocks of 320 bytes.
    // Every frame tagged with its recording (video k, audio k + kAudioStream)
    // and its number; the fillers are made once.
    auto body = [](size_t len, uint8_t head) {
        std::vector<uint8_t> d(len, head);
        bench::fill_frame_body(d.data(), d.size());
        return d;
    };
    const std::vector<uint8_t> keyBody = body(60000, 0), pBody = body(18333, 0), audioBody = body(320, 0xd5);
    const uint64_t keyHash = bench::frame_body_hash(keyBody.data(), keyBody.size()),
                   pHash = bench::frame_body_hash(pBody.data(), pBody.size()),
                   audioHash = bench::frame_body_hash(audioBody.data(), audioBody.size());
    auto frame = [&info](qorv::test::MediaKind kind, bool key, const std::vector<uint8_t> &data, uint64_t hash,
                         uint64_t ts, uint32_t stream, uint64_t number) {
        qorv::test::MediaFrame f;
        f.kind = kind;
        f.key = key;
        f.data = data;
        if (kind == qorv::test::MediaKind::H264) {
            f.data[0] = 0, f.data[1] = 0, f.data[2] = 0, f.data[3] = 1, f.data[4] = key ? 0x67 : 0x41;
        }
        bench::stamp_frame(f.data.data(), f.data.size(), hash, stream, number);
        f.timestamp_ms = ts;
        return qorv::test::make_zuq_frame(f, info);
    };
    for (int k = 0; k < count; ++k) {
        st::PackagerConfig c;
        c.name = device(k) + "-1";
        c.deviceID = device(k);
        c.channelID = "1";
        c.streamType = "0";
        c.storageDays = 30;
        c.storageClient = client;
        c.db = mysql;
        c.archivistIP = "10.0.0.5";
        c.progressUpdates = false;
        c.clock = clock;
        c.masterKeys = [] { return masterKeys(); };
        st::RecordingPackager p(c);
        for (int t = 0; t < minutes * 60 * 25; ++t) {
            uint64_t ts = 40ull * t;
            clockMs = kBaseMs + (int64_t)ts;
            bool key = t % 25 == 0;
            auto v = frame(qorv::test::MediaKind::H264, key, key ? keyBody : pBody, key ? keyHash : pHash, ts,
                           (uint32_t)k, (uint64_t)t);
            auto a = frame(qorv::test::MediaKind::G711A, false, audioBody, audioHash, ts, (uint32_t)k + kAudioStream,
                           (uint64_t)t);
            if (v.empty() || a.empty() || p.PackageFrame(st::kFlagFirstBlock | 0x0102, v.data(), v.size()).failed() ||
                p.PackageFrame(st::kFlagFirstBlock | 0x0102, a.data(), a.size()).failed()) {
                fprintf(stderr, "packaging %s failed at frame %d\n", device(k).c_str(), t);
                return false;
            }
        }
        if (p.Done().failed()) return false;
    }
    std::string text;
    if (db.sql("select device_id,record_type,vosq_provider,bucket_name,file_path,zuq_file_name,qdf_file_name,"
               "start_time,end_time,file_size,media_password_cipher,encrypt_enable,128,-1,0,archivist_ip "
               "from archivist_recording where file_size > 0 order by device_id,start_time",
               &text) != 0)
        return false;
    return qorv::test::write_file(dir + "/rows.tsv", text) && !text.empty();
}

// dd's rate in MB/s from its last line ("..., 1.2 GB/s").
double ddRate(const std::vector<std::string> &args)
{
    std::string out = qorv::test::run_capture(args, nullptr, "", true);
    size_t comma = out.rfind(", ");
    if (comma == std::string::npos) return 0;
    double v = atof(out.c_str() + comma + 2);
    if (out.find("GB/s", comma) != std::string::npos) v *= 1000;
    if (out.find("kB/s", comma) != std::string::npos) v /= 1000;
    return v;
}

void measureDisk(const std::string &dir, double &writeMBs, double &readMBs)
{
    std::string f = dir + "/dd.bin";
    writeMBs = ddRate({"dd", "if=/dev/zero", "of=" + f, "bs=1M", "count=1024", "oflag=direct", "conv=fdatasync"});
    readMBs = ddRate({"dd", "if=" + f, "of=/dev/null", "bs=1M", "iflag=direct"});
    fs::remove(f);
}

// ----------------------------------------------------------------- players --

struct ProcSample {
    double cpuS = 0;
    long rssKiB = 0;
    long threads = 0;
    uint64_t rchar = 0, readBytes = 0;
};

ProcSample sample(pid_t pid)
{
    ProcSample s;
    std::string stat = qorv::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream is(stat.substr(close + 2));
        std::vector<std::string> f;
        std::string x;
        while (is >> x) f.push_back(x);
        // Fields 14 and 15 of the line; the list starts at field 3.
        if (f.size() > 13) s.cpuS = (std::stod(f[11]) + std::stod(f[12])) / (double)sysconf(_SC_CLK_TCK);
    }
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    }
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    while (std::getline(io, line)) {
        if (line.rfind("rchar:", 0) == 0) s.rchar = std::stoull(line.substr(6));
        if (line.rfind("read_bytes:", 0) == 0) s.readBytes = std::stoull(line.substr(11));
    }
    return s;
}

// Busy and total jiffies of one CPU (/proc/stat), to see what else ran on
// the server's core.
std::pair<double, double> cpuJiffies(int cpu)
{
    std::ifstream f("/proc/stat");
    std::string line, want = "cpu" + std::to_string(cpu) + " ";
    while (std::getline(f, line)) {
        if (line.rfind(want, 0) != 0) continue;
        std::istringstream is(line.substr(want.size()));
        std::vector<double> v;
        double x;
        while (is >> x) v.push_back(x);
        double total = 0;
        for (double y : v) total += y;
        double idle = v.size() > 4 ? v[3] + v[4] : 0;
        return {total - idle, total};
    }
    return {0, 0};
}

double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Player {
    int fd = -1;
    int rec = 0;
    bool answered = false, refused = false, closed = false;
    // The whole stream is read: every message, every frame's bytes.
    std::unique_ptr<TolmMessageReader> reader = std::make_unique<TolmMessageReader>();
    CipherInfo_t cipher{};
    bool hasCipher = false;
    // Every frame's contents, video and audio apart.
    bench::FrameSequence video, audio;
    // Pacing: a frame is due at its number x 40 ms after the player connected.
    int64_t connectedAt = 0;
    bool seenVideo = false, seenAudio = false;
    bool skippedOpening = false;  // its first video or audio frame was not the recording's first
    double lagMax = -1e9;         // the latest video frame in the window, after its due time
    int64_t lastVideo = -1;
    int64_t maxGap = 0;
    int64_t windowFrames = 0;
    double lagA = 0, lagB = 0;
    int64_t nA = 0, nB = 0;
    // Every video frame's lag in the window, for the frame-time error.
    std::vector<float> lags;
    int64_t contentBad() const { return video.bad + audio.bad; }
};

struct Window {
    int64_t start = 0, end = 0;
};

// One frame (type 249 audio, 250/251 video) and its number in the
// recording (from its tag; -1 when the tag was not readable).
void onFrame(Player &p, uint32_t ft, int64_t number, int64_t now, const Window &w)
{
    bool inWindow = now >= w.start && now < w.end;
    if (inWindow) ++p.windowFrames;
    if (ft == 249) return;
    if (inWindow && number >= 0) {
        if (p.lastVideo >= 0) p.maxGap = std::max(p.maxGap, now - p.lastVideo);
        // From the session's start: a player that skipped its opening, or
        // whose first frame came late, shows it here, not just its pace.
        double lag = (double)(now - p.connectedAt) - 40.0 * (double)number;
        p.lagMax = std::max(p.lagMax, lag);
        p.lags.push_back((float)lag);
        if (now < w.start + 5000) p.lagA += lag, ++p.nA;
        if (now >= w.end - 5000) p.lagB += lag, ++p.nB;
    }
    p.lastVideo = now;
}

// One whole message: the handshake answer, the media password (opened
// with the players' RSA key) and the frames, decrypted and checked.
// `scratch` is the thread's buffer for a frame's bytes.
void onMessage(Player &p, uint16_t type, const char *msg, int len, const RsaVerify &rsa, std::vector<uint8_t> &scratch,
               int64_t now, const Window &w)
{
    if (type == TOLM_MESSAGE_TYPE_HANDSHAKE_RES) {
        p.answered = true;
        return;
    }
    if (type == TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD) {
        TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        if (!pw.decoder(msg, len)) return;
        int wrappedLen = 0;
        const char *wrapped = pw.get_user_data(wrappedLen);
        unsigned char plain[513];
        int plainLen = 512;
        if (rsa.decrypt_by_rsa_private_key(reinterpret_cast<const unsigned char *>(wrapped), wrappedLen, plain,
                                           plainLen) != 0)
            return;
        CipherInfo_t c{};
        if (qlmedia_parse_cipher(reinterpret_cast<const char *>(plain), plainLen, &c) == 0) {
            p.cipher = c;
            p.hasCipher = true;
        }
        return;
    }
    if (type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) return;
    TolmFrameData fd;
    if (!fd.decoder(msg, len)) {
        ++p.video.bad;
        return;
    }
    const ZuqFrameInfo &fi = fd.get_frame_info();
    scratch.assign(fi.pData, fi.pData + fi.frameLen);
    if (p.hasCipher && !scratch.empty())
        qlmedia_decrypt_frame(&p.cipher, fi.frameType, scratch.data(), (int)scratch.size());
    bench::FrameSequence &seq = fi.frameType == 249 ? p.audio : p.video;
    seq.take(scratch.data(), scratch.size());
    // The session plays the recording from its start: its first frames must
    // be the recording's first (number 0).
    bool &seen = fi.frameType == 249 ? p.seenAudio : p.seenVideo;
    if (!seen) {
        seen = true;
        if (!seq.started || seq.next != 1) p.skippedOpening = true;
    }
    onFrame(p, fi.frameType, seq.started ? (int64_t)seq.next - 1 : -1, now, w);
}

// Feeds what arrived and handles every whole message in it.
void feed(Player &p, const uint8_t *d, size_t n, const RsaVerify &rsa, std::vector<uint8_t> &scratch, int64_t now,
          const Window &w)
{
    if (p.reader->feed(reinterpret_cast<const char *>(d), (int)n) != 0) {
        p.closed = true;
        return;
    }
    for (;;) {
        TolmMessageHeader h;
        const char *msg = nullptr;
        int len = 0;
        int got = p.reader->next(&h, &msg, &len);
        if (got < 0) p.closed = true;
        if (got <= 0) return;
        onMessage(p, h.nMsgType, msg, len, rsa, scratch, now, w);
    }
}

struct RunResult {
    int n = 0, rep = 0, realtime = 0, answered = 0, closedEarly = 0;
    double shareMin = 0, growthMax = 0, gapP50 = 0, gapP99 = 0, gapMax = 0, lagMax = 0;
    int skippedOpening = 0;
    double errP50 = 0, errP99 = 0, errMax = 0;
    double cpuPct = 0, kibPerSession = 0, readMBs = 0, diskReadMBs = 0, clientCpuPct = 0, recvMbpsPerPlayer = 0;
    int64_t framesChecked = 0, contentBad = 0;  // frames checked by content at the players, and those wrong
    int playersContentBad = 0;
    double cachedBeforePct = -1, cachedAfterPct = -1;  // the recordings' share in the page cache (cold-cache runs)
    long threads = 0;
    double coreBusyPct = 0;
    std::string load;
};

struct Settings {
    std::string dir;
    std::vector<int> steps{250, 500, 1000};
    int repeats = 3, seconds = 30, warmup = 5, joinRate = 200, recordings = 8, minutes = 4, threads = 4;
    double maxLagGrowth = 500;
    bench::PlaybackBounds bounds;
    std::string serverCpu = "1", loadCpus = "4-7";
    int nice = 0;
    std::string compare;  // another build of this program, whose server runs first
    int64_t sendAheadMs = -1;  // this build's server only; negative: its default
    bool coldCache = false;    // drop the recordings from the page cache before each run
};

// The recordings' files (frame files and indexes).
std::vector<std::string> recordingFiles(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir + "/disk", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path().string());
    return out;
}

// The share (%) of the files' pages in the page cache (mincore).
double cachedPct(const std::vector<std::string> &files)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint64_t pages = 0, resident = 0;
    std::vector<unsigned char> vec;
    for (const std::string &f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        off_t size = lseek(fd, 0, SEEK_END);
        if (size > 0) {
            void *m = mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                size_t n = ((size_t)size + (size_t)page - 1) / (size_t)page;
                vec.resize(n);
                if (mincore(m, (size_t)size, vec.data()) == 0) {
                    pages += n;
                    for (unsigned char v : vec) resident += v & 1;
                }
                munmap(m, (size_t)size);
            }
        }
        ::close(fd);
    }
    return pages ? 100.0 * (double)resident / (double)pages : 0;
}

// Drops the files from the page cache: written back first (dirty pages
// stay), then let go.
void dropFromCache(const std::vector<std::string> &files)
{
    for (const std::string &f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

bool pinTo(const std::string &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const auto &part : split(cpus, ',')) {
        auto ab = split(part, '-');
        int a = atoi(ab[0].c_str()), b = ab.size() > 1 ? atoi(ab[1].c_str()) : a;
        for (int c = a; c <= b; ++c) CPU_SET(c, &set);
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

RunResult runOnce(const Settings &s, int n, int rep, const RsaVerify &rsa, const std::string &serverBin)
{
    RunResult r;
    r.n = n;
    r.rep = rep;
    const std::string publicKey = rsa.get_public_key();
    if (s.coldCache) {
        const std::vector<std::string> files = recordingFiles(s.dir);
        r.cachedBeforePct = cachedPct(files);
        dropFromCache(files);
        r.cachedAfterPct = cachedPct(files);
    }
    fs::remove(s.dir + "/port");
    qorv::test::ChildOptions co;
    co.output = qorv::test::ChildOptions::Output::File;
    co.output_file = s.dir + "/server.log";
    co.search_path = true;
    co.env = {{"TZ", "UTC"}};
    qorv::test::ChildProcess server(
        serverBin == s.compare || s.sendAheadMs < 0
            ? std::vector<std::string>{"taskset", "-c", s.serverCpu, serverBin, "--serve", s.dir}
            : std::vector<std::string>{"taskset", "-c", s.serverCpu, serverBin, "--send-ahead-ms",
                                       std::to_string(s.sendAheadMs), "--serve", s.dir},
        co);
    int port = 0;
    for (int i = 0; i < 3000 && server.running(); ++i) {
        if (fs::exists(s.dir + "/port")) {
            port = atoi(qorv::test::read_file(s.dir + "/port").c_str());
            break;
        }
        usleep(10000);
    }
    if (port <= 0) {
        fprintf(stderr, "server did not start (see %s/server.log)\n", s.dir.c_str());
        return r;
    }
    ProcSample idle = sample(server.pid());

    std::vector<Player> players(n);
    for (int i = 0; i < n; ++i) {
        players[i].rec = i % s.recordings;
        players[i].video.stream = (uint32_t)players[i].rec;
        players[i].audio.stream = kAudioStream + (uint32_t)players[i].rec;
    }
    const int64_t t0 = nowMs() + 200;
    const int64_t lastJoin = t0 + (int64_t)(n - 1) * 1000 / s.joinRate;
    Window w{lastJoin + s.warmup * 1000LL, lastJoin + (s.warmup + s.seconds) * 1000LL};
    std::vector<std::vector<uint8_t>> hello(s.recordings);
    for (int k = 0; k < s.recordings; ++k) {
        TolmMessagePayloadHandshakeReq req;
        std::string mode = "vod", name = device(k), token = device(k);
        req.set_paly_mode(mode.c_str(), (int)mode.size());
        req.set_stream_name(name.c_str(), (int)name.size());
        req.set_jwt_token(token.c_str(), (int)token.size());
        req.set_role(1);
        req.set_public_key(publicKey.c_str(), (int)publicKey.size());
        qorv::test::tolm_test_encode(req, &hello[k]);
    }
    ProcSample atStart, atEnd;
    double clientCpuStart = 0, clientCpuEnd = 0;
    std::pair<double, double> coreStart, coreEnd;
    const int serverCore = atoi(s.serverCpu.c_str());
    std::atomic<uint64_t> recvBytes{0};
    std::atomic<bool> sampledStart{false}, sampledEnd{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
        threads.emplace_back([&, t] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            std::vector<uint8_t> buf(256 * 1024), scratch;
            std::vector<int> mine;
            for (int i = t; i < n; i += s.threads) mine.push_back(i);
            size_t next = 0;
            uint64_t inWindowBytes = 0;
            epoll_event evs[256];
            while (true) {
                int64_t now = nowMs();
                if (now >= w.end) break;
                // The first thread takes the server's figures at the window's edges.
                if (t == 0 && now >= w.start && !sampledStart.exchange(true)) {
                    atStart = sample(server.pid());
                    clientCpuStart = selfCpu();
                    coreStart = cpuJiffies(serverCore);
                    r.load = qorv::test::read_file("/proc/loadavg").substr(0, 14);
                }
                while (next < mine.size() && t0 + (int64_t)mine[next] * 1000 / s.joinRate <= now) {
                    Player &p = players[mine[next]];
                    p.connectedAt = now;
                    p.fd = qorv::test::tolm_test_connect("127.0.0.1", (uint16_t)port, 5000);
                    if (p.fd >= 0) {
                        std::atomic<bool> stop{false};
                        qorv::test::tolm_test_write_all(p.fd, hello[p.rec].data(), hello[p.rec].size(), stop);
                        fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.u32 = (uint32_t)mine[next];
                        epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
                    } else {
                        p.closed = true;
                    }
                    ++next;
                }
                int64_t wait = w.end - now;
                if (next < mine.size()) wait = std::min<int64_t>(wait, t0 + (int64_t)mine[next] * 1000 / s.joinRate - now);
                if (t == 0 && !sampledStart.load()) wait = std::min<int64_t>(wait, w.start - now);
                int k = epoll_wait(ep, evs, 256, (int)std::max<int64_t>(0, std::min<int64_t>(wait, 100)));
                now = nowMs();
                for (int e = 0; e < k; ++e) {
                    Player &p = players[evs[e].data.u32];
                    while (true) {
                        ssize_t got = recv(p.fd, buf.data(), buf.size(), 0);
                        if (got > 0) {
                            feed(p, buf.data(), (size_t)got, rsa, scratch, now, w);
                            if (p.closed) {
                                epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                                break;
                            }
                            if (now >= w.start && now < w.end) inWindowBytes += (uint64_t)got;
                            if ((size_t)got < buf.size()) break;
                            continue;
                        }
                        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                        p.closed = true;
                        epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
                        break;
                    }
                }
            }
            if (t == 0 && !sampledEnd.exchange(true)) {
                atEnd = sample(server.pid());
                clientCpuEnd = selfCpu();
                coreEnd = cpuJiffies(serverCore);
            }
            recvBytes += inWindowBytes;
            close(ep);
        });
    }
    for (auto &th : threads) th.join();
    server.stop(5000);

    std::vector<double> gaps;
    std::vector<float> errs;
    const double expected = (double)kFramesPerSecond * s.seconds;
    r.shareMin = 1e9;
    for (auto &p : players) {
        if (p.fd >= 0) close(p.fd);
        r.answered += p.answered;
        r.closedEarly += p.closed;
        double share = p.windowFrames / expected;
        double growth = p.nA && p.nB ? p.lagB / p.nB - p.lagA / p.nA : 1e9;
        r.shareMin = std::min(r.shareMin, share);
        r.growthMax = std::max(r.growthMax, growth);
        gaps.push_back((double)p.maxGap);
        r.skippedOpening += p.skippedOpening || !p.seenVideo || !p.seenAudio;
        r.lagMax = std::max(r.lagMax, p.lagMax);
        // Frame-time error: how far each video frame arrived from where the
        // player's mean lag in the window puts it.
        if (!p.lags.empty()) {
            double mean = 0;
            for (float l : p.lags) mean += l;
            mean /= (double)p.lags.size();
            for (float l : p.lags) errs.push_back((float)std::fabs(l - mean));
        }
        r.framesChecked += p.video.good + p.audio.good + p.contentBad();
        r.contentBad += p.contentBad();
        r.playersContentBad += p.contentBad() > 0;
        bench::PlayerFigures figures;
        figures.failed = p.closed;
        figures.share = share;
        figures.growth_ms = growth;
        figures.content_bad = p.contentBad();
        bench::PlayerBounds bounds;
        bounds.max_growth_ms = s.maxLagGrowth;
        if (bench::player_keeps_real_time(figures, bounds)) ++r.realtime;
    }
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        r.gapP50 = gaps[gaps.size() / 2];
        r.gapP99 = gaps[std::min(gaps.size() - 1, (size_t)(gaps.size() * 0.99))];
        r.gapMax = gaps.back();
    }
    if (!errs.empty()) {
        std::sort(errs.begin(), errs.end());
        r.errP50 = errs[errs.size() / 2];
        r.errP99 = errs[std::min(errs.size() - 1, (size_t)(errs.size() * 0.99))];
        r.errMax = errs.back();
    }
    double win = s.seconds;
    r.cpuPct = 100 * (atEnd.cpuS - atStart.cpuS) / win;
    // Per session the server really took (a saturated server leaves
    // handshakes unanswered).
    r.kibPerSession = (double)(atEnd.rssKiB - idle.rssKiB) / std::max(1, r.answered);
    if (coreEnd.second > coreStart.second)
        r.coreBusyPct = 100 * (coreEnd.first - coreStart.first) / (coreEnd.second - coreStart.second);
    r.readMBs = (double)(atEnd.rchar - atStart.rchar) / win / 1e6;
    r.diskReadMBs = (double)(atEnd.readBytes - atStart.readBytes) / win / 1e6;
    r.threads = atEnd.threads;
    r.clientCpuPct = 100 * (clientCpuEnd - clientCpuStart) / win;
    r.recvMbpsPerPlayer = (double)recvBytes.load() * 8 / win / 1e6 / n;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    raiseFileLimit();
    Settings s;
    std::string serveDir;  // the server process this program starts for each run
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &a, const std::string &v) {
        if (a == "--serve") serveDir = v;
        else if (a == "--dir") s.dir = v;
        else if (a == "--steps") {
            s.steps.clear();
            std::istringstream is(v);
            int x;
            while (is >> x) s.steps.push_back(x);
        } else if (a == "--repeats") s.repeats = atoi(v.c_str());
        else if (a == "--seconds") s.seconds = atoi(v.c_str());
        else if (a == "--warmup") s.warmup = atoi(v.c_str());
        else if (a == "--join-rate") s.joinRate = std::max(1, atoi(v.c_str()));
        else if (a == "--recordings") s.recordings = std::max(0, atoi(v.c_str()));
        else if (a == "--minutes") s.minutes = std::max(1, atoi(v.c_str()));
        else if (a == "--server-cpu") s.serverCpu = v;
        else if (a == "--load-cpus") s.loadCpus = v;
        else if (a == "--threads") s.threads = std::max(1, atoi(v.c_str()));
        else if (a == "--max-lag-growth-ms") s.maxLagGrowth = atof(v.c_str());
        else if (a == "--max-gap-ms") s.bounds.gap_max_ms = atof(v.c_str());
        else if (a == "--max-frame-err-ms") s.bounds.frame_err_max_ms = atof(v.c_str());
        else if (a == "--max-lag-ms") s.bounds.lag_max_ms = atof(v.c_str());
        else if (a == "--nice") s.nice = atoi(v.c_str());
        else if (a == "--compare") s.compare = fs::absolute(v).string();
        else if (a == "--send-ahead-ms") s.sendAheadMs = g_sendAheadMs = atoll(v.c_str());
        else if (a == "--cold-cache") s.coldCache = v == "1";
        else return false;
        return true;
    });
    if (parsed && !serveDir.empty()) return serve(serveDir);
    if (!parsed || s.dir.empty() || s.steps.empty() || s.seconds < 10) {
        fprintf(stderr,
                "usage: %s --dir DIR [--steps \"250 500 1000\"] [--repeats 3] [--seconds S>=10] [--warmup 5]\n"
                "          [--join-rate 200] [--recordings 8] [--minutes 4] [--server-cpu 1] [--load-cpus 4-7]\n"
                "          [--threads 4] [--max-lag-growth-ms 500] [--max-gap-ms 1000] [--max-frame-err-ms 500]\n"
                "          [--max-lag-ms 1000] [--nice N] [--compare OTHER_BUILD] [--send-ahead-ms MS] [--cold-cache 0|1]\n"
                "          (--recordings 0: one recording per player of the largest step)\n",
                argv[0]);
        return 2;
    }
    s.dir = fs::absolute(s.dir).string();
    int maxN = *std::max_element(s.steps.begin(), s.steps.end());
    if (s.recordings == 0) s.recordings = maxN;
    double needS = (double)maxN / s.joinRate + s.warmup + s.seconds + 5;
    if (needS > s.minutes * 60.0) {
        fprintf(stderr, "recordings of %d minutes end before the largest step's window (%.0f s): raise --minutes\n",
                s.minutes, needS);
        return 2;
    }
    setenv("TZ", "UTC", 1);
    tzset();
    svc::log::SetLevel(svc::log::kWarn);
    // On a shared machine a negative niceness (root only) keeps other work
    // from taking the server's core and the players' cores; the server
    // process inherits it.
    if (s.nice != 0 && setpriority(PRIO_PROCESS, 0, s.nice) != 0) {
        fprintf(stderr, "cannot set niceness %d: %s\n", s.nice, strerror(errno));
        return 2;
    }
    if (!pinTo(s.loadCpus)) {
        fprintf(stderr, "cannot pin to %s\n", s.loadCpus.c_str());
        return 2;
    }
    fs::create_directories(s.dir);
    auto t = std::chrono::steady_clock::now();
    if (!writeRecordings(s.dir, s.recordings, s.minutes)) {
        fprintf(stderr, "writing the recordings failed\n");
        return 1;
    }
    printf("recordings %d x %d min written in %.1f s\n", s.recordings, s.minutes,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    double ddW0, ddR0, ddW1, ddR1;
    measureDisk(s.dir, ddW0, ddR0);
    printf("dd before: write_MBps %.1f read_MBps %.1f (direct I/O)\n", ddW0, ddR0);
    fflush(stdout);
    RsaVerify rsa;
    rsa.generate_rsa_key();
    std::map<int, int> passes;
    std::vector<std::pair<std::string, std::string>> servers;
    if (!s.compare.empty()) servers.emplace_back("before", s.compare);
    servers.emplace_back(s.compare.empty() ? "" : "after", fs::read_symlink("/proc/self/exe").string());
    for (int rep = 1; rep <= s.repeats; ++rep) {
        for (int n : s.steps) for (const auto &[label, bin] : servers) {
            RunResult r = runOnce(s, n, rep, rsa, bin);
            bench::PlaybackFigures f;
            f.players = n;
            f.realtime = r.realtime;
            f.skipped_opening = r.skippedOpening;
            f.gap_p99_ms = r.gapP99;
            f.gap_max_ms = r.gapMax;
            f.frame_err_max_ms = r.errMax;
            f.lag_max_ms = r.lagMax;
            f.cold = s.coldCache;
            f.read_MB = r.readMBs * s.seconds;
            f.disk_read_MB = r.diskReadMBs * s.seconds;
            const bench::Verdict verdict = bench::playback_verdict(f, s.bounds);
            bool ok = verdict.ok;
            if (label != "before") passes[n] += ok;
            if (!label.empty()) printf("server=%s ", label.c_str());
            printf("RESULT n=%d rep=%d realtime=%d answered=%d closed=%d share_min=%.3f growth_max_ms=%.0f "
                   "skipped_opening=%d gap_p50_ms=%.0f gap_p99_ms=%.0f gap_max_ms=%.0f lag_max_ms=%.0f frame_err_p50_ms=%.1f frame_err_p99_ms=%.1f frame_err_max_ms=%.0f "
                   "server_cpu_pct=%.1f cpu_pct_per_session=%.4f "
                   "core_busy_pct=%.1f kib_per_session=%.1f server_threads=%ld read_MBps=%.1f disk_read_MBps=%.1f "
                   "recv_Mbps_per_player=%.2f client_cpu_pct=%.1f frames_checked=%lld content_bad=%lld "
                   "players_content_bad=%d cold_cache=%s cached_before_pct=%.1f cached_after_pct=%.1f "
                   "loadavg=\"%s\" ok=%s\n",
                   r.n, r.rep, r.realtime, r.answered, r.closedEarly, r.shareMin, r.growthMax, r.skippedOpening, r.gapP50,
                   r.gapP99, r.gapMax, r.lagMax,
                   r.errP50, r.errP99, r.errMax, r.cpuPct, r.cpuPct / std::max(1, r.answered), r.coreBusyPct, r.kibPerSession, r.threads, r.readMBs, r.diskReadMBs,
                   r.recvMbpsPerPlayer, r.clientCpuPct, (long long)r.framesChecked, (long long)r.contentBad,
                   r.playersContentBad, s.coldCache ? "yes" : "no", r.cachedBeforePct, r.cachedAfterPct, r.load.c_str(),
                   ok ? "yes" : "no");
            printf("%s n=%d rep=%d: %d of %d in real time (share >= 0.99, growth <= %.0f ms, contents checked), %d "
                   "skipping their opening, gap p99 %.0f ms (< %.0f) max %.0f ms (< %.0f), frame-time error max %.0f ms "
                   "(<= %.0f), lag from the session's start %.0f ms (<= %.0f)",
                   ok ? "PASS" : "FAIL", r.n, r.rep, r.realtime, n, s.maxLagGrowth, r.skippedOpening, r.gapP99,
                   s.bounds.gap_p99_ms, r.gapMax, s.bounds.gap_max_ms, r.errMax, s.bounds.frame_err_max_ms, r.lagMax,
                   s.bounds.lag_max_ms);
            if (s.coldCache)
                printf(", cold: %.0f of %.0f MB read from the disk (>= %.0f %%)", f.disk_read_MB, f.read_MB,
                       100 * s.bounds.min_disk_share);
            printf("%s%s\n", ok ? "" : ": ", verdict.why.c_str());
            fflush(stdout);
        }
    }
    measureDisk(s.dir, ddW1, ddR1);
    printf("dd after: write_MBps %.1f read_MBps %.1f (direct I/O)\n", ddW1, ddR1);
    int best = 0;
    for (int n : s.steps) {
        printf("n=%d passed %d of %d\n", n, passes[n], s.repeats);
        if (passes[n] == s.repeats) best = std::max(best, n);
    }
    printf("largest N passing every repeat: %d (target >= 1000 sessions per core)\n", best);
    return best == maxN ? 0 : 1;
}
