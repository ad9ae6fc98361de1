// Recording packager load (run by hand, see README.md): N channels of
// 4 Mbit/s Zuq frames (25 fps H.264-shaped video with a key frame every
// second, G.711 audio every 40 ms) packaged at once by one thread to local
// disk in --dir, with rows in a private MariaDB, in real time for --seconds.
// Afterwards every index is checked against its frame file; dd writes the
// same amount to the same folder right before and right after for the
// disk's limit.
//
//   archivist_package --dir /mnt/disk/bench --channels 500 --seconds 50 --core 14 --flat-out
//
// With --s3 the recordings go to an s3rver started here (Vosq's layer,
// path-style, multipart uploads) instead of local disk, and the index check
// reads the objects from s3rver's folder; dd then writes to --dir.
//
// With --core C the packaging thread (and the row updater) run on CPU C,
// the servers started here (MariaDB, s3rver) stay on the mask the program
// was started with: pin the whole program with taskset instead and they
// share the one core.
//
// The private MariaDB keeps its files in --db-dir (default /dev/shm, a
// memory file system, when it exists; else $TMPDIR): a recorder's database
// lives on another server, not on the recording disk, and on the measured
// disk every row commit would wait for a log flush behind the recordings'
// write-back, which measures the database's flushes rather than the
// packager.
//
// With --flat-out the same frames (as many bytes as --seconds of real time)
// are fed as fast as the packagers take them: the disk, not the clock, is
// then the limit.  To local disk, the first second of frames, in which
// every channel opens its first recording (directories, two files, a hold
// buffer and a row insert each), is fed and synced before the measured
// part: the disk gets nothing while 500 recordings open, and a recording
// opens once in 30 minutes.  The line gives that opening's time (open_s)
// and the bytes it stored.  Flat out, the line also gives what limited the
// run (limit, from bench/verdicts.h's disk_limit_verdict): the measured
// part's length, the disk's busy share and what others wrote on it, the
// packaging thread's time on, waiting for, and away from its core (waiting
// for the disk); target_80 judges pct_of_dd only when the disk was the
// limit.  Before each measured span (dd's runs, the measured part) the
// file system's dirty data is written out, so that no span flushes other
// programs' data.
//
// With --disk-limit-MBps M the run writes to a disk of its own instead
// (bench/own_disk.h, root only): a loop device over a file in --dir,
// mounted at --dir/own-disk, its writes held to M MB/s and its dirty pages
// capped to --dirty-MB (32), made for the run and undone by a watchdog
// however the run ends.  Where the machine's disk takes more than one core
// can write, that is the way to measure the packager against dd where the
// disk is the limit; nothing else on the machine is slowed.
//
// Every frame, video and audio, carries a tag of its channel and number
// (bench/verdicts.h); after the run every recording is read back through the
// storage client and its frames are counted and checked against the frames
// fed (bench/recording_readback.h; audio decrypted first with the
// recording's media password, which covers a G.711 block whole).
//
// Prints one line: channels, frames offered and refused, lag (how far the
// feeding fell behind real time after the first two seconds, in which every
// channel opens its first recording), MB/s fed (bytes over the feeding
// time), MB/s on disk (bytes over the feeding time plus finishing the
// recordings and syncing their files, as dd's conv=fdatasync counts; flat
// out to local disk, from the end of the opening second),
// dd's MB/s (the mean of its runs before and after, both given) and the
// on-disk rate in % of it, CPU % of one core, RSS in KiB
// per channel, whether every index was consistent, the frames read back
// from the files and the video frames among them whose contents were not
// the ones fed, and the verdict: ok yes only when nothing was refused, the
// paced feeding stayed within --max-lag-ms (500) of its clock and the
// recordings were finished within --max-done-ms (2000) of the last frame,
// the files hold every frame fed with its contents, and every index is
// consistent; flat out to local disk also only when the disk was the limit
// (the final sync at most 20 % of the measured part among its bounds) and
// the on-disk rate was at least 80 % of dd's.  The exit status follows ok,
// and a last line says PASS or FAIL with the reason.  The recordings are
// synced before dd's second run starts, so dd never shares the disk with
// their write-back; it writes beside them (they are read back after it), so
// the run needs twice their bytes free.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/packager/index_file.h"
#include "storage/packager/recording_packager.h"
#include "storage/s3/object_store.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/s3rver_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "own_disk.h"
#include "proc_stats.h"
#include "recording_readback.h"
#include "verdicts.h"

using namespace archivist::storage;
namespace fs = std::filesystem;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The audio frames' tags name channel c as this + c.
constexpr uint32_t kAudioStream = 1u << 16;

std::vector<uint8_t> frame(int type, size_t len, uint64_t ts)
{
    qorv::test::MediaFrame f;
    f.kind = type == 249 ? qorv::test::MediaKind::G711A : qorv::test::MediaKind::H264;
    f.key = type == 250;
    f.data.assign(len, 0x5a);
    if (type != 249) f.data[0] = 0, f.data[1] = 0, f.data[2] = 0, f.data[3] = 1, f.data[4] = type == 250 ? 0x65 : 0x41;
    bench::fill_frame_body(f.data.data(), f.data.size());
    f.timestamp_ms = ts;
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    return qorv::test::make_zuq_frame(f, info);
}

// s3rver keeps each object in a file of the key's name with this suffix.
const std::string kS3rverObject = "._S3rver_object";

bool indexConsistent(const fs::path &dir, const std::string &suffix = "")
{
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string name = e.path().string();
        if (name.size() < suffix.size() + 4 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            name.compare(name.size() - suffix.size() - 4, 4, ".qdf") != 0)
            continue;
        std::string qdf = qorv::test::read_file(name);
        fs::path zuqPath = name.substr(0, name.size() - suffix.size() - 4) + ".zuq" + suffix;
        std::ifstream z(zuqPath, std::ios::binary);
        size_t consumed = 0;
        auto lines = ParseIndexFile(qdf, &consumed);
        if (consumed != qdf.size() || lines.empty()) return false;
        for (const auto &l : lines) {
            std::vector<char> h(17);
            z.seekg(l.Offset);
            if (!z.read(h.data(), 17) || memcmp(h.data(), "zuq\xfa", 4) != 0) return false;
            uint32_t flen = (uint8_t)h[4] << 24 | (uint8_t)h[5] << 16 | (uint8_t)h[6] << 8 | (uint8_t)h[7];
            if ((int64_t)(17 + (uint8_t)h[16] + flen) != l.Size) return false;
        }
    }
    return true;
}

// Every regular file below `dir` on the disk: the write-back of all of
// them started, each waited for, then a marker file written and synced
// after them: its commit of the file system's journal commits every
// earlier change (the files' blocks), and its cache flush covers every
// write done before.
void syncFiles(const std::string &dir)
{
    std::vector<int> fds;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : fds)
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    for (int fd : fds) ::close(fd);
    const std::string marker = dir + "/.synced";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, "s", 1) == 1) (void)::fdatasync(fd);
        ::close(fd);
        fs::remove(marker, ec);
    }
}

// The bytes of the recordings below `stores` (s3rver: its objects only).
int64_t storedBytes(const std::string &stores, bool s3)
{
    int64_t stored = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(stores, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && (!s3 || it->path().string().find(kS3rverObject) != std::string::npos))
            stored += (int64_t)it->file_size(ec);
    return stored;
}

// What the disk did in a span of the run: its busy share (requests in
// flight), what it wrote beyond `ownBytes`, the span's own data (other
// programs on a shared disk), and what it read (a writer appending to a
// page the kernel wrote out and dropped waits for it to be read back).
struct DiskSpan {
    bench::DiskCounters from;
    std::chrono::steady_clock::time_point since;
    double busyPct = -1, othersMB = 0, readMB = 0;
    long long reads = 0;
    void begin(const std::string &dir)
    {
        from = bench::disk_counters(dir);
        since = std::chrono::steady_clock::now();
    }
    void end(const std::string &dir, int64_t ownBytes)
    {
        const bench::DiskCounters to = bench::disk_counters(dir);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
        if (!from.ok || !to.ok || ms <= 0) return;
        busyPct = std::min(100.0, 100.0 * (double)(to.busy_ms - from.busy_ms) / ms);
        othersMB = (double)(to.written_bytes - from.written_bytes - ownBytes) / 1e6;
        reads = to.reads - from.reads;
        readMB = (double)(to.read_bytes - from.read_bytes) / 1e6;
    }
};

// Writes out what the whole file system holding `dir` has dirty, other
// programs' data too, so that a span measured next starts with nothing of
// theirs for the disk to flush in it (the kernel keeps dirty data for
// minutes, and a run that fills the page cache pushes all of it out).
void settleDisk(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

struct DdRun {
    double MBps = 0;  // 0 when dd could not run or wrote less than asked (a full disk)
    DiskSpan disk;
};

// The disk's own limit for `bytes` in dir/dd.bin: dd appending without a
// sync per write and waiting for the data at the end.
DdRun ddRun(const std::string &dir, int64_t bytes)
{
    DdRun r;
    const int64_t count = std::max<int64_t>(1, bytes / 524288);
    settleDisk(dir);
    r.disk.begin(dir);
    std::string ddOut = qorv::test::run_capture({"dd", "if=/dev/zero", "of=" + dir + "/dd.bin", "bs=512k",
                                                 "count=" + std::to_string(count), "conv=fdatasync"},
                                                nullptr, "", true);
    r.disk.end(dir, count * 524288);
    fs::remove(dir + "/dd.bin");
    // "N bytes (...) copied, T s, R unit/s": the rate from N and T, whatever
    // unit dd picked.
    size_t copied = ddOut.rfind(" copied, ");
    size_t line = ddOut.rfind('\n', copied == std::string::npos ? 0 : copied);
    if (copied == std::string::npos) return r;
    double n = atof(ddOut.c_str() + (line == std::string::npos ? 0 : line + 1));
    double t = atof(ddOut.c_str() + copied + 9);
    if (n < (double)(count * 524288)) {
        fprintf(stderr, "dd wrote %.0f of %lld bytes\n", n, (long long)(count * 524288));
        return r;
    }
    r.MBps = t > 0 ? n / t / 1e6 : 0;
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir, dbDir;
    std::error_code dbEc;
    if (fs::is_directory("/dev/shm", dbEc)) dbDir = "/dev/shm";
    int channels = 100, seconds = 20;
    bool flatOut = false, s3 = false, writebackOffCore = false;
    int core = -1;
    double maxLagBoundMs = 500, maxDoneMs = 2000, diskLimitMBps = 0, dirtyMB = 32;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--flat-out") flatOut = true;
        else if (a == "--s3") s3 = true;
        else if (a == "--writeback-off-core") writebackOffCore = true;
        else if (i + 1 < argc && a == "--dir") dir = argv[++i];
        else if (i + 1 < argc && a == "--db-dir") dbDir = argv[++i];
        else if (i + 1 < argc && a == "--channels") channels = atoi(argv[++i]);
        else if (i + 1 < argc && a == "--seconds") seconds = atoi(argv[++i]);
        else if (i + 1 < argc && a == "--core") core = atoi(argv[++i]);
        else if (i + 1 < argc && a == "--max-lag-ms") maxLagBoundMs = atof(argv[++i]);
        else if (i + 1 < argc && a == "--max-done-ms") maxDoneMs = atof(argv[++i]);
        else if (i + 1 < argc && a == "--disk-limit-MBps") diskLimitMBps = atof(argv[++i]);
        else if (i + 1 < argc && a == "--dirty-MB") dirtyMB = atof(argv[++i]);
        else dir.clear(), i = argc;
    }
    if (dir.empty() || channels <= 0 || seconds <= 0 || diskLimitMBps < 0 || dirtyMB <= 0) {
        fprintf(stderr, "usage: %s --dir DIR [--channels N] [--seconds S] [--core C] [--max-lag-ms 500] [--max-done-ms 2000] [--db-dir /dev/shm] [--flat-out] [--s3] [--writeback-off-core] [--disk-limit-MBps M [--dirty-MB 32]]\n",
                argv[0]);
        return 2;
    }
    // 4 Mbit/s: 25 video frames per second (a 60000-byte key frame and 24
    // of 18333 bytes) and 25 audio blocks of 320 bytes.
    std::vector<uint8_t> key = frame(250, 60000, 0), p = frame(251, 18333, 0), au = frame(249, 320, 0);
    const int64_t perSecond = (int64_t)channels * (int64_t)(key.size() + 24 * p.size() + 25 * au.size());
    // dd's second run writes beside the recordings: the run needs twice
    // their bytes, and room left for the machine (on a disk of its own,
    // room for the file system's own blocks).
    const int64_t spare = diskLimitMBps > 0 ? (256ll << 20) : (2ll << 30);
    const int64_t need = 2 * perSecond * seconds + spare;
    // With --disk-limit-MBps the run writes to a disk of its own, held to M
    // MB/s (dd's writes and the recordings' alike): a disk that one core
    // cannot outwrite, with nothing else on it and nothing else slowed.
    std::unique_ptr<bench::OwnDisk> ownDisk;
    if (diskLimitMBps > 0) {
        fs::create_directories(dir);
        bench::OwnDisk::Options od;
        od.backing_dir = dir;
        od.mount = dir + "/own-disk";
        od.bytes = need + need / 16 + (256ll << 20);  // and the file system's own blocks
        od.write_bytes_per_s = (long long)(diskLimitMBps * 1e6);
        od.dirty_max_bytes = (int64_t)(dirtyMB * 1e6);
        ownDisk = std::make_unique<bench::OwnDisk>(od);
        if (!ownDisk->ok()) {
            fprintf(stderr, "--disk-limit-MBps: %s\n", ownDisk->error().c_str());
            return 2;
        }
        dir = od.mount;
    }
    fs::create_directories(dir + "/disk");
    qorv::test::write_file(dir + "/hdisk.yaml",
                           "hdisk_min_free: 0\nhdisks:\n  - mount: " + dir + "/disk\n    node: bench\n    serial_num: B1\n");
    qorv::test::MariaDbServer db;
    db.set_folder_base(dbDir);
    if (db.start() != 0) return 1;
    db.sql(qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql"));
    std::shared_ptr<svc::database::MysqlDB> mysql;
    if (svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 8, mysql).failed())
        return 1;
    diskmanager::DiskManagerOptions o;
    o.storageRootDir = dir + "/record";
    diskmanager::LocalDiskManager disks(o);
    if (disks.DoDiskCheck(dir).failed()) return 1;
    cpu_set_t startMask;
    CPU_ZERO(&startMask);
    (void)sched_getaffinity(0, sizeof(startMask), &startMask);
    // The local client's write-back thread is started from the packaging
    // thread and so shares its core; with --writeback-off-core it moves, at
    // its first range, to the mask the program was started with, where the
    // kernel's own flushers do the same work for dd's file.
    local::WritebackStarter::Start writeback;
    if (writebackOffCore)
        writeback = [startMask](int fd, int64_t offset, int64_t len) {
            static thread_local bool moved = [&] {
                (void)sched_setaffinity(0, sizeof(startMask), &startMask);
                return true;
            }();
            (void)moved;
            (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
        };
    std::shared_ptr<Client> client =
        std::make_shared<local::LocalClient>(&disks, SystemNow, "/record", std::move(writeback));
    std::unique_ptr<qorv::test::S3rverServer> s3rver;
    if (s3) {
        s3rver = std::make_unique<qorv::test::S3rverServer>(std::vector<std::string>{"bench"});
        if (s3rver->start() != 0) return 1;
        client = s3::NewVosqClient("S3RVER", "S3RVER", "http://" + s3rver->endpoint(), "us-east-1");
    }
    if (core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            perror("sched_setaffinity");
            return 1;
        }
    }
    auto updater = std::make_shared<RowUpdater>();
    MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                        std::map<std::string, std::string>{{"b", std::string(32, 'b')}}),
                    "b"};
    std::vector<std::unique_ptr<RecordingPackager>> pk;
    for (int c = 0; c < channels; ++c) {
        PackagerConfig cfg;
        cfg.name = "bench" + std::to_string(c);
        cfg.deviceID = cfg.name;
        cfg.channelID = "1";
        cfg.storageClient = client;
        if (s3) cfg.bucketName = "bench";
        cfg.db = mysql;
        cfg.progressUpdates = true;
        cfg.updater = updater;
        cfg.masterKeys = [keys] { return keys; };
        pk.push_back(std::make_unique<RecordingPackager>(cfg));
    }
    // Each frame is stamped with its channel and number before it is
    // handed over (24 bytes; the filler's hash is taken once here).  The
    // data is the Zuq frame's tail.
    const uint64_t keyBody = bench::frame_body_hash(key.data() + key.size() - 60000, 60000);
    const uint64_t pBody = bench::frame_body_hash(p.data() + p.size() - 18333, 18333);
    const uint64_t auBody = bench::frame_body_hash(au.data() + au.size() - 320, 320);
    int64_t offered = 0, refused = 0, bytes = 0, beforeFirstKey = 0;
    const std::string stores = s3 ? s3rver->dir() : dir + "/disk";
    // Flat out to local disk the measured part starts after the opening
    // second (every channel's first key frame comes in it), with its bytes
    // on the disk.
    const int openingTicks = 25;
    const bool skipOpening = flatOut && !s3 && seconds > 1;
    struct statvfs vfs {};
    if (!s3 && (statvfs(dir.c_str(), &vfs) != 0 || (int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize < need)) {
        fprintf(stderr, "%s: %lld MB free, the run needs %lld MB (its recordings, as much for dd and room to spare)\n", dir.c_str(),
                (long long)((int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize / 1000000), (long long)(need / 1000000));
        return 2;
    }
    // dd runs right before and right after the recordings with the measured
    // part's bytes (the disk of a shared machine changes its pace within a
    // minute): the limit is the mean of both.
    const int64_t ddBytes = perSecond * (seconds - (skipOpening ? 1 : 0));
    const DdRun ddBefore = ddRun(dir, ddBytes);
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto start = t0;  // of the measured part
    double maxLagMs = 0, openS = 0;
    int64_t bytesAtStart = 0, storedAtStart = 0;
    // The run's own evidence of what limited it: the disk's busy share over
    // the measured part, the packaging thread's time on and waiting for its
    // core while feeding, and that core's whole busy share.
    DiskSpan measuredDisk, feedDisk;
    bench::ThreadSched sched0;
    std::pair<long long, long long> core0;
    auto beginMeasured = [&] {
        measuredDisk.begin(stores);
        feedDisk.begin(stores);
        sched0 = bench::thread_sched();
        if (core >= 0) core0 = bench::core_jiffies(core);
    };
    settleDisk(s3 ? dir : stores);
    beginMeasured();
    for (int tick = 0; tick < seconds * 25; ++tick) {
        if (skipOpening && tick == openingTicks) {
            syncFiles(stores);
            settleDisk(stores);
            storedAtStart = storedBytes(stores, s3);
            bytesAtStart = bytes;
            cpu0 = cpuSeconds();
            start = std::chrono::steady_clock::now();
            openS = std::chrono::duration<double>(start - t0).count();
            beginMeasured();
        }
        auto due = t0 + std::chrono::milliseconds(40 * tick);
        auto now = std::chrono::steady_clock::now();
        if (flatOut) {
        } else if (now < due) std::this_thread::sleep_until(due);
        else if (tick >= 50)  // after the start, when every channel opens its first recording at once
            maxLagMs = std::max(maxLagMs, std::chrono::duration<double, std::milli>(now - due).count());
        for (size_t c = 0; c < pk.size(); ++c) {
            auto &k = pk[c];
            // Channels' key frames spread over the second, as real ones are.
            const bool isKey = tick % 25 == (int)(c % 25);
            std::vector<uint8_t> &v = isKey ? key : p;
            const size_t vlen = isKey ? 60000 : 18333;
            bench::stamp_frame(v.data() + v.size() - vlen, vlen, isKey ? keyBody : pBody, (uint32_t)c, (uint64_t)tick);
            bench::stamp_frame(au.data() + au.size() - 320, 320, auBody, kAudioStream + (uint32_t)c, (uint64_t)tick);
            for (const std::vector<uint8_t> *f : std::initializer_list<const std::vector<uint8_t> *>{&v, &au}) {
                ++offered;
                if (tick < (int)(c % 25)) ++beforeFirstKey;  // a recording starts at a key frame
                if (k->PackageFrame(kFlagFirstBlock | 0x0102, f->data(), f->size()).failed()) ++refused;
                bytes += (int64_t)f->size();
            }
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpuSeconds() - cpu0;
    long rss = bench::rss_kib();
    const bench::ThreadSched sched1 = bench::thread_sched();
    double runPct = -1, queuedPct = -1, coreBusyPct = -1;
    if (sched0.ok && sched1.ok) {
        runPct = 100.0 * (double)(sched1.run_ns - sched0.run_ns) / (wall * 1e9);
        queuedPct = 100.0 * (double)(sched1.queued_ns - sched0.queued_ns) / (wall * 1e9);
    }
    if (core >= 0) {
        const auto core1 = bench::core_jiffies(core);
        if (core1.second > core0.second)
            coreBusyPct = 100.0 * (double)(core1.first - core0.first) / (double)(core1.second - core0.second);
    }
    feedDisk.end(stores, 0);  // its others_MB is not used: the recordings' bytes reach the disk later
    for (auto &k : pk) k->Done();
    updater->Drain();
    double doneS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - wall;
    // The recordings' bytes on the disk, as dd's conv=fdatasync waits for
    // its own: only their files (a sync of the whole file system would
    // wait for whatever else the machine has written), their data started
    // together, waited for, then one journal commit and cache flush.
    syncFiles(stores);
    double onDisk = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto measuredEnd = std::chrono::steady_clock::now();
    const int64_t measured = storedBytes(stores, s3) - storedAtStart;
    measuredDisk.end(stores, measured);
    const bench::ThreadSched sched2 = bench::thread_sched();
    double diskWaitPct = -1;
    if (sched0.ok && sched2.ok)
        diskWaitPct = 100.0 *
                      (onDisk * 1e9 - (double)(sched2.run_ns - sched0.run_ns) - (double)(sched2.queued_ns - sched0.queued_ns)) /
                      (onDisk * 1e9);
    // dd's second run right after the measured part, beside the recordings
    // (their reading back takes longer than the disk keeps its pace).
    const double ddAfterGap = std::chrono::duration<double>(std::chrono::steady_clock::now() - measuredEnd).count();
    const DdRun ddAfterRun = ddRun(dir, ddBytes);
    bool consistent = indexConsistent(stores, s3 ? kS3rverObject : "");
    // The far end: every recording read back through the storage client.
    std::string rowsText;
    db.sql(bench::recording_rows_sql(), &rowsText);
    // Read back on every CPU the program was started with (the measured
    // part is over).
    (void)sched_setaffinity(0, sizeof(startMask), &startMask);
    const int readers = s3 ? 1 : std::clamp(CPU_COUNT(&startMask), 1, 8);
    auto channelOf = [](const std::string &d) {
        return d.rfind("bench", 0) == 0 ? (int64_t)atoll(d.c_str() + 5) : (int64_t)-1;
    };
    bench::AudioCheck audioCheck;
    audioCheck.stream_of = [&channelOf](const std::string &d) {
        const int64_t c = channelOf(d);
        return c < 0 ? c : (int64_t)kAudioStream + c;
    };
    audioCheck.keys = keys;
    const bench::ReadBack back =
        bench::read_back(*client, bench::parse_recording_rows(rowsText), channelOf, readers, &audioCheck);
    if (!back.first_error.empty()) fprintf(stderr, "read back: %s\n", back.first_error.c_str());
    const int64_t stored = storedBytes(stores, s3);
    fs::remove_all(dir + "/disk");
    s3rver.reset();  // its folder with the objects goes too
    fs::remove_all(dir + "/record");
    const double ddBeforeMBs = ddBefore.MBps, ddAfter = ddAfterRun.MBps;
    const double ddMBs =
        ddBeforeMBs > 0 && ddAfter > 0 ? (ddBeforeMBs + ddAfter) / 2 : std::max(ddBeforeMBs, ddAfter);
    double diskMBs = measured / onDisk / 1e6;
    // Flat out, whether the disk was the limit: a share of dd's rate says
    // something of the packager only then.
    bench::DiskLimitFigures lf;
    lf.measured_s = onDisk;
    lf.disk_wait_pct = diskWaitPct;
    lf.queued_pct = queuedPct;
    lf.own_MB = measured / 1e6;
    lf.others_MB = measuredDisk.othersMB;
    lf.dd_MB = (double)(std::max<int64_t>(1, ddBytes / 524288) * 524288) / 1e6;
    lf.dd_others_MB = std::max(ddBefore.disk.othersMB, ddAfterRun.disk.othersMB);
    lf.dd_ran = ddBefore.MBps > 0 && ddAfterRun.MBps > 0;
    lf.sync_s = onDisk - wall - doneS;
    const bench::Verdict limit = bench::disk_limit_verdict(lf);
    const double pctOfDd = ddMBs > 0 ? 100 * diskMBs / ddMBs : 0.0;
    // "disk", or the first word of what limited the run instead (its whole
    // reason closes the line).
    const bool judged = flatOut && !s3;
    const std::string limitKind = !judged ? "-" : limit.ok ? "disk" : limit.why.substr(0, limit.why.find(':'));
    const char *target = !judged ? "-" : !limit.ok ? "not-judged" : pctOfDd >= 80 ? "yes" : "no";
    bench::PackageFigures pf;
    pf.paced = !flatOut;
    pf.lag_ms_max = maxLagMs;
    pf.fed = offered;
    pf.refused = refused;
    pf.before_first_key = beforeFirstKey;
    pf.in_files = back.frames;
    pf.content_bad = back.content_bad + back.audio_bad + back.unreadable;
    pf.index_consistent = consistent;
    pf.done_ms = 1000 * doneS;
    const bench::Verdict packaged = bench::package_verdict(pf, maxLagBoundMs, maxDoneMs);
    // Flat out to local disk the run claims its share of dd's rate: ok only
    // when the disk was the limit and the share reached the target.
    const bench::Verdict verdict = judged ? bench::flat_out_verdict(packaged, limit, pctOfDd) : packaged;
    // The limit as given (0.5 stays 0.5).
    char diskLimitText[32] = "-";
    if (diskLimitMBps > 0) snprintf(diskLimitText, sizeof(diskLimitText), "%g", diskLimitMBps);
    printf("RESULT channels %d store %s db_dir %s mode %s writeback_thread %s disk_limit_MBps %s offered %lld refused %lld max_lag_ms %.1f max_lag_bound_ms %.0f fed_MBps %.1f "
           "ondisk_MBps %.1f dd_MBps %.1f dd_before_MBps %.1f dd_after_MBps %.1f dd_spread_pct %.1f pct_of_dd %.1f target_80 %s "
           "limit %s "
           "measured_s %.2f measured_MB %.1f disk_wait_pct %.1f disk_busy_pct %.1f feed_disk_busy_pct %.1f others_MB %.1f "
           "feed_reads %lld feed_read_MB %.1f "
           "dd_before_busy_pct %.1f dd_before_others_MB %.1f dd_after_busy_pct %.1f dd_after_others_MB %.1f dd_after_gap_s %.2f "
           "thread_run_pct %.1f thread_queued_pct %.1f core_busy_pct %.1f "
           "done_s %.2f sync_s %.2f open_s %.2f "
           "opening_MB %.1f stored_MB %.1f cpu_pct %.1f "
           "rss_kib_per_channel %.1f index_consistent %s recordings %lld before_first_key %lld frames_in_files %lld "
           "video_checked %lld audio_checked %lld audio_bad %lld done_bound_ms %.0f "
           "content_bad %lld unreadable %lld ok %s%s%s%s%s\n",
           channels, s3 ? "s3rver" : "local", dbDir.empty() ? "TMPDIR" : dbDir.c_str(), flatOut ? "flat-out" : "paced",
           writebackOffCore ? "off-core" : "on-core",
           diskLimitText, (long long)offered, (long long)refused, maxLagMs,
           maxLagBoundMs, (bytes - bytesAtStart) / wall / 1e6, diskMBs, ddMBs, ddBeforeMBs, ddAfter,
           ddMBs > 0 ? 100 * std::abs(ddBeforeMBs - ddAfter) / ddMBs : 0.0, pctOfDd, target,
           limitKind.c_str(), onDisk,
           measured / 1e6, diskWaitPct, measuredDisk.busyPct, feedDisk.busyPct, measuredDisk.othersMB, feedDisk.reads,
           feedDisk.readMB, ddBefore.disk.busyPct,
           ddBefore.disk.othersMB, ddAfterRun.disk.busyPct, ddAfterRun.disk.othersMB, ddAfterGap, runPct, queuedPct,
           coreBusyPct, doneS, onDisk - wall - doneS, openS, storedAtStart / 1e6, stored / 1e6, 100 * cpu / wall, (double)rss / channels, consistent ? "yes" : "no",
           (long long)back.recordings, (long long)beforeFirstKey, (long long)back.frames, (long long)back.video_checked,
           (long long)back.audio_checked, (long long)back.audio_bad, maxDoneMs, (long long)back.content_bad,
           (long long)back.unreadable, verdict.ok ? "yes" : "no", verdict.ok ? "" : " why: ", verdict.why.c_str(),
           !judged || limit.ok ? "" : " limit_why: ", !judged || limit.ok ? "" : limit.why.c_str());
    printf("%s %s %s: %lld of %lld frames to keep in the files with their contents (audio %lld checked), lag %.0f ms "
           "(bound %.0f), finished %.0f ms after the last frame (%s)%s%s%s%s\n",
           verdict.ok ? "PASS" : "FAIL", flatOut ? "flat-out" : "paced", s3 ? "s3rver" : "local", (long long)back.frames,
           (long long)(offered - refused - beforeFirstKey), (long long)back.audio_checked, maxLagMs, maxLagBoundMs,
           1000 * doneS, flatOut ? "in the measured part" : ("bound " + std::to_string((int)maxDoneMs)).c_str(),
           judged ? (", on disk " + std::to_string((int)std::lround(pctOfDd)) + " % of dd's (target 80 %), limit " + limitKind).c_str() : "",
           diskLimitMBps > 0 ? (", own disk held to " + std::string(diskLimitText) + " MB/s").c_str() : "",
           verdict.ok ? "" : ": ", verdict.why.c_str());
    return verdict.ok ? 0 : 1;
}
