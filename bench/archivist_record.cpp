// Live recording load (run by hand, see README.md): N live channels of about
// 4 Mbit/s pulled over Tolm and recorded at once by archivist's recording
// core in this process, pinned to one core, to local disk.
//
//   archivist_record --dir DIR --channels N [--seconds 30] [--warmup 5]
//                    [--core 1] [--feed-cores 2-5] [--feeders 4]
//
// The feeder is a Tolm server of our own on --feed-cores: one listening
// port, --feeders threads each serving their share of the connections
// without blocking, every channel paced by its frames' timestamps (25 fps
// H.264-shaped video with a key frame every second, 60000 and 18333 bytes,
// and 320-byte G.711 blocks every 40 ms).  A stand-in unitdesk answers the
// recorder's live-URL requests with the feeder's URL for each channel; a
// real MariaDB (rows) and Redis (load record) run beside it.  The recording
// core and every thread it starts run on --core: the main thread moves
// there before the core is made, so its threads inherit the mask.
//
// After every channel streams and --warmup seconds have passed, a window of
// --seconds is measured: the core's CPU (the process less the threads that
// existed before the core was made: feeder, stand-in, launchers), its
// resident memory against the memory before the first task, and the bytes
// that reached the frame files.  Then the feeder stops, the frames it wrote
// are compared with the frames each puller handed to its packager and with
// the frames the recordings hold (read back through the storage client;
// every video frame carries its channel and number, bench/verdicts.h, and
// is checked by its contents), and dd writes the same amount to the same
// folder (after a sync, with the recordings removed; at most 4 GiB) for the
// disk's limit.
// One line:
//
//   RESULT channels N seconds S frames_sent A frames_received B
//          frames_in_files C video_checked V content_bad X lost D disconnects E feeder_lag_ms_max F
//          cpu_pct G cpu_pct_per_channel H rss_kib_per_channel I threads J
//          write_MBps K dd_MBps L pct_of_dd M ok yes|no
//
// `feeder_lag_ms_max` is how late any frame entered its socket against its
// due time (from the window on, until the feeder stops): a core that cannot keep up pushes back through TCP and shows
// here before anything is lost.  `ok` is yes when no frame was lost on
// either side, every video frame in the files has the contents sent, no
// connection ended and the lag stayed under a second.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "config/service_config.h"
#include "log/log.h"
#include "service/recorder/recorder.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "tests/archivist_recorder_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"
#include "recording_readback.h"
#include "verdicts.h"

namespace fs = std::filesystem;
using archivist::recorder::Recorder;
using archivist::recorder::RecorderContext;

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool parseCpus(const std::string &text, cpu_set_t &set)
{
    CPU_ZERO(&set);
    size_t pos = 0;
    int n = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = part.find('-');
        int a = atoi(part.c_str()), b = dash == std::string::npos ? a : atoi(part.c_str() + dash + 1);
        if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
        for (int c = a; c <= b; ++c) CPU_SET(c, &set), ++n;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return n > 0;
}

long rssKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::set<int> threadIds()
{
    std::set<int> out;
    for (const auto &e : fs::directory_iterator("/proc/self/task")) out.insert(atoi(e.path().filename().c_str()));
    return out;
}

// User + system time of one thread of this process.
double threadCpuSeconds(int tid)
{
    std::string s = qorv::test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command: state is field 3, utime 14, stime 15.
    const char *p = s.c_str() + close + 2;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field < 14 && *p; ++field) {
        p = strchr(p, ' ');
        if (!p) return 0;
        ++p;
    }
    if (sscanf(p, "%llu %llu", &utime, &stime) != 2) return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// ---- the feeder ----

struct ChannelStats {
    std::atomic<uint64_t> written{0};  // frames whose last byte is in the socket
    std::atomic<int64_t> maxLagMs{0};
    std::atomic<int> connections{0};
    std::atomic<int> ended{0};
};

struct FeedConn {
    int fd = -1;
    std::unique_ptr<TolmMessageReader> reader = std::make_unique<TolmMessageReader>();
    int channel = -1;
    int64_t startMs = 0;
    uint64_t tick = 0;  // next 40 ms step to queue
    std::vector<uint8_t> out;
    size_t outPos = 0;
    uint64_t outBase = 0;  // bytes of the stream before out[0]
    std::deque<std::pair<uint64_t, int64_t>> pending;  // (stream end offset, due ms) of queued frames
};

class Feeder {
public:
    Feeder(int channels, int threads) : m_stats(channels), m_threads(threads)
    {
        qorv::test::ZuqStreamInfo info;
        info.width = 1280, info.height = 720, info.audio_codec = 1, info.sample_rate = 8000;
        m_info = info;
        auto video = [](bool key, size_t len) {
            qorv::test::MediaFrame f;
            f.kind = qorv::test::MediaKind::H264;
            f.key = key;
            f.data.assign(len, 0x5a);
            f.data[0] = 0, f.data[1] = 0, f.data[2] = 0, f.data[3] = 1, f.data[4] = key ? 0x65 : 0x41;
            return f;
        };
        m_key = video(true, 60000);
        m_p = video(false, 18333);
        m_keyBody = bench::fill_frame_body(m_key.data.data(), m_key.data.size());
        m_pBody = bench::fill_frame_body(m_p.data.data(), m_p.data.size());
        m_audio.kind = qorv::test::MediaKind::G711A;
        m_audio.data.assign(320, 0xd5);
    }

    int start()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof(a);
        if (m_listen < 0 || bind(m_listen, (sockaddr *)&a, sizeof(a)) != 0 || listen(m_listen, 4096) != 0 ||
            getsockname(m_listen, (sockaddr *)&a, &al) != 0)
            return -1;
        m_port = ntohs(a.sin_port);
        m_incoming.resize(m_threads);
        m_workers.emplace_back([this] { acceptLoop(); });
        for (int i = 0; i < m_threads; ++i) m_workers.emplace_back([this, i] { serveLoop(i); });
        return 0;
    }
    void stop()
    {
        m_stop = true;
        for (auto &t : m_workers) t.join();
        m_workers.clear();
        if (m_listen >= 0) ::close(m_listen);
    }
    ~Feeder()
    {
        if (!m_workers.empty()) stop();
    }
    int port() const { return m_port; }
    // Frames due from now on are not sent any more.
    void endFeeding() { m_endMs = nowMs(); }
    int streaming() const { return m_streaming.load(); }
    ChannelStats &stats(int c) { return m_stats[(size_t)c]; }
    int channels() const { return (int)m_stats.size(); }

private:
    void acceptLoop()
    {
        size_t next = 0;
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> g(m_mu);
            m_incoming[next++ % m_incoming.size()].push_back(fd);
        }
    }

    void queueFrame(FeedConn &c, const qorv::test::MediaFrame &f, int64_t due)
    {
        std::vector<uint8_t> m = qorv::test::make_tolm_frame_message(f, m_info);
        c.out.insert(c.out.end(), m.begin(), m.end());
        c.pending.emplace_back(c.outBase + c.out.size(), due);
    }

    // Handshake and heartbeats; false when the connection is to close.
    bool readFrom(FeedConn &c)
    {
        char buf[16384];
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            if (c.reader->feed(buf, (int)n) != 0) return false;
            for (;;) {
                TolmMessageHeader h;
                const char *msg = nullptr;
                int len = 0;
                int got = c.reader->next(&h, &msg, &len);
                if (got < 0) return false;
                if (got == 0) break;
                std::vector<uint8_t> bytes;
                if (h.nMsgType == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ && c.channel < 0) {
                    TolmMessagePayloadHandshakeReq req;
                    if (!req.decoder(msg, len)) return false;
                    std::string name = req.get_stream_name();
                    int ch = name.rfind("ch", 0) == 0 ? atoi(name.c_str() + 2) : -1;
                    if (ch < 0 || ch >= channels()) return false;
                    TolmMessagePayloadRes res;
                    res.set_response_result(0);
                    if (qorv::test::tolm_test_encode(res, &bytes) != 0) return false;
                    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
                    c.channel = ch;
                    c.startMs = nowMs();
                    m_stats[(size_t)ch].connections++;
                    m_streaming++;
                } else if (h.nMsgType == TOLM_MESSAGE_TYPE_HEARTBEAT_PING) {
                    TolmMessageHeartBeatPing ping;
                    TolmMessageHeartBeatPong pong;
                    pong.set_heart_beat(ping.decoder(msg, len) ? ping.get_heart_beat() : TOLM_HEARTBEAT_TIMEOUT_S);
                    if (qorv::test::tolm_test_encode(pong, &bytes) == 0) c.out.insert(c.out.end(), bytes.begin(), bytes.end());
                }
            }
        }
    }

    // Writes what the socket takes; false when the connection broke.
    bool writeTo(FeedConn &c, int64_t now)
    {
        while (c.outPos < c.out.size()) {
            ssize_t n = send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) return false;
            c.outPos += (size_t)n;
        }
        uint64_t done = c.outBase + c.outPos;
        while (!c.pending.empty() && c.pending.front().first <= done) {
            ChannelStats &s = m_stats[(size_t)c.channel];
            s.written++;
            int64_t lag = now - c.pending.front().second;
            if (lag > s.maxLagMs.load()) s.maxLagMs = lag;
            c.pending.pop_front();
        }
        if (c.outPos == c.out.size()) {
            c.outBase += c.out.size();
            c.out.clear();
            c.outPos = 0;
        } else if (c.outPos > (1u << 20)) {
            c.out.erase(c.out.begin(), c.out.begin() + (ptrdiff_t)c.outPos);
            c.outBase += c.outPos;
            c.outPos = 0;
        }
        return true;
    }

    void serveLoop(int index)
    {
        std::vector<FeedConn> conns;
        std::vector<pollfd> pfds;
        // This thread's own frames: each is stamped with its channel and
        // number before it is queued.
        qorv::test::MediaFrame keyFrame = m_key, pFrame = m_p, audio = m_audio;
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> g(m_mu);
                for (int fd : m_incoming[(size_t)index]) {
                    FeedConn c;
                    c.fd = fd;
                    conns.push_back(std::move(c));
                }
                m_incoming[(size_t)index].clear();
            }
            int64_t now = nowMs(), end = m_endMs.load();
            // Queue what is due; a connection whose peer does not read
            // keeps at most 4 MiB here, the rest of its frames wait (late).
            for (auto &c : conns) {
                if (c.channel < 0) continue;
                for (;;) {
                    int64_t due = c.startMs + (int64_t)c.tick * 40;
                    if (due > now || due >= end || c.out.size() - c.outPos > (4u << 20)) break;
                    const bool key = c.tick % 25 == 0;
                    qorv::test::MediaFrame &v = key ? keyFrame : pFrame;
                    v.timestamp_ms = c.tick * 40;
                    bench::stamp_frame(v.data.data(), v.data.size(), key ? m_keyBody : m_pBody, (uint32_t)c.channel,
                                       c.tick);
                    audio.timestamp_ms = c.tick * 40;
                    queueFrame(c, v, due);
                    queueFrame(c, audio, due);
                    ++c.tick;
                }
            }
            pfds.resize(conns.size());
            for (size_t i = 0; i < conns.size(); ++i)
                pfds[i] = pollfd{conns[i].fd, (short)(POLLIN | (conns[i].outPos < conns[i].out.size() ? POLLOUT : 0)), 0};
            // Each write pass below also takes what the socket will take
            // without waiting; the poll only paces the 40 ms steps.
            for (size_t i = 0; i < conns.size(); ++i)
                if (conns[i].outPos < conns[i].out.size()) (void)writeTo(conns[i], now);
            (void)poll(pfds.data(), pfds.size(), 4);
            now = nowMs();
            for (size_t i = 0; i < conns.size();) {
                FeedConn &c = conns[i];
                bool open = true;
                if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) open = readFrom(c);
                if (open) open = writeTo(c, now);
                if (!open) {
                    if (c.channel >= 0) m_stats[(size_t)c.channel].ended++;
                    ::close(c.fd);
                    conns[i] = std::move(conns.back());
                    pfds[i] = pfds.back();
                    conns.pop_back();
                    pfds.pop_back();
                    continue;
                }
                ++i;
            }
        }
        for (auto &c : conns) ::close(c.fd);
    }

    std::vector<ChannelStats> m_stats;
    int m_threads;
    qorv::test::ZuqStreamInfo m_info;
    qorv::test::MediaFrame m_key, m_p, m_audio;
    uint64_t m_keyBody = 0, m_pBody = 0;  // the video frames' filler hashes
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_endMs{INT64_MAX};
    std::atomic<int> m_streaming{0};
    std::mutex m_mu;
    std::vector<std::vector<int>> m_incoming;
    std::vector<std::thread> m_workers;
};

// Bytes of the files under `dir` (sizes only: this runs on the recording
// core in the window).
int64_t storedBytes(const fs::path &dir)
{
    int64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) n += (int64_t)it->file_size(ec);
    return n;
}

// Whole frames of every frame file under `dir`, and their bytes.
void countStored(const fs::path &dir, uint64_t &frames, int64_t &bytes)
{
    frames = 0, bytes = 0;
    if (!fs::exists(dir)) return;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        bytes += (int64_t)e.file_size();
        if (e.path().extension() != ".zuq") continue;
        std::string z = qorv::test::read_file(e.path().string());
        size_t pos = 0;
        while (pos + 17 <= z.size() && memcmp(z.data() + pos, "zuq", 3) == 0) {
            const uint8_t *h = reinterpret_cast<const uint8_t *>(z.data()) + pos;
            size_t total = 17 + h[16] + ((size_t)h[4] << 24 | (size_t)h[5] << 16 | (size_t)h[6] << 8 | h[7]);
            if (pos + total > z.size()) break;
            ++frames;
            pos += total;
        }
    }
}

double ddMBps(const std::string &dir, int64_t bytes)
{
    std::string out = qorv::test::run_capture({"dd", "if=/dev/zero", "of=" + dir + "/dd.bin", "bs=512k",
                                               "count=" + std::to_string(std::max<int64_t>(1, bytes / 524288)),
                                               "conv=fdatasync"},
                                              nullptr, "", true);
    fs::remove(dir + "/dd.bin");
    // "N bytes (...) copied, T s, ...": the rate from N and T.
    size_t copied = out.rfind(" copied, ");
    if (copied == std::string::npos) return 0;
    size_t line = out.rfind('\n', copied);
    double n = atof(out.c_str() + (line == std::string::npos ? 0 : line + 1));
    double t = atof(out.c_str() + copied + 9);
    return t > 0 ? n / t / 1e6 : 0;
}

void syncDir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)syncfs(fd);
    ::close(fd);
}

int usage(const char *argv0)
{
    fprintf(stderr,
            "usage: %s --dir DIR --channels N [--seconds 30] [--warmup 5] [--core 1] [--feed-cores 2-5] "
            "[--feeders 4]\n",
            argv0);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir, core = "1", feedCores = "2-5";
    int channels = 0, seconds = 30, warmup = 5, feeders = 4;
    const bool parsed = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "--dir") dir = v;
        else if (k == "--channels") channels = atoi(v);
        else if (k == "--seconds") seconds = atoi(v);
        else if (k == "--warmup") warmup = atoi(v);
        else if (k == "--core") core = v;
        else if (k == "--feed-cores") feedCores = v;
        else if (k == "--feeders") feeders = atoi(v);
        else return false;
        return true;
    });
    if (!parsed) return usage(argv[0]);
    // As deployed: info lines, on standard error here.
    svc::log::SetLevel(svc::log::kInfo);
    cpu_set_t coreSet, feedSet;
    if (dir.empty() || channels <= 0 || seconds <= 0 || warmup < 0 || feeders <= 0 || !parseCpus(core, coreSet) ||
        !parseCpus(feedCores, feedSet))
        return usage(argv[0]);

    // Everything but the recording core runs on the feeder's cores,
    // the servers started below too (they inherit the mask).
    if (sched_setaffinity(0, sizeof(feedSet), &feedSet) != 0) {
        perror("sched_setaffinity");
        return 1;
    }
    fs::create_directories(dir + "/disk");
    qorv::test::write_file(dir + "/hdisk.yaml",
                           "hdisk_min_free: 0\nhdisks:\n  - mount: " + dir + "/disk\n    node: bench\n    serial_num: B1\n");
    qorv::test::MariaDbServer db;
    if (db.start() != 0) return 1;
    std::string schema = qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql");
    schema += qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_api.sql");
    if (db.sql(schema) != 0) return 1;
    qorv::test::RedisServer redis;
    if (redis.start() != 0) return 1;
    svc::config::GetConfig().JWTKeyInterface.SetAll("bench-interface-key", "bench-interface-key", "bench-interface-key");
    svc::config::GetConfig().JWTKeyInterface.Expire.store(3600);

    Feeder feeder(channels, feeders);
    if (feeder.start() != 0) return 1;
    archivist_test::UnitdeskURLs unitdesk;
    if (unitdesk.start() != 0) return 1;
    std::string base = "tolm://127.0.0.1:" + std::to_string(feeder.port()) + "/live/ch";
    unitdesk.liveURL = [base](const nlohmann::json &req) {
        std::string dev = req.value("device_id", std::string());
        return base + (dev.rfind("benchdev", 0) == 0 ? dev.substr(8) : std::string("x")) + "?token=bench";
    };
    std::set<int> helpers = threadIds();

    // From here the main thread, and every thread the core starts, runs on
    // the recording core.
    if (sched_setaffinity(0, sizeof(coreSet), &coreSet) != 0) {
        perror("sched_setaffinity");
        return 1;
    }
    archivist::storage::diskmanager::DiskManagerOptions o;
    o.storageRootDir = dir + "/record";
    o.startCheckTask = false;
    auto disks = std::make_unique<archivist::storage::diskmanager::LocalDiskManager>(o);
    if (disks->DoDiskCheck(dir).failed()) return 1;
    auto ctx = std::make_shared<RecorderContext>();
    ctx->settings.lanAddr = "127.0.0.1";
    ctx->settings.wanAddr = "127.0.0.1";
    ctx->settings.listeningPort = 8090;
    ctx->settings.idcID = "bench";
    ctx->settings.unitdeskAddr = unitdesk.addr();
    ctx->settings.recordMax = channels + 100;
    ctx->settings.vosqProvider = "local";
    ctx->settings.bucket = "bench";
    ctx->timing.timeSectionCheck = std::chrono::milliseconds(1000);
    if (svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 32, ctx->db).failed())
        return 1;
    ctx->serviceRedis = svc::database::ConnectRedis(redis.host(), redis.port(), redis.password());
    ctx->payloadRedis = svc::database::ConnectRedis(redis.host(), redis.port(), redis.password());
    ctx->storageClient = std::make_shared<archivist::storage::local::LocalClient>(
        disks.get(), archivist::storage::Clock(archivist::storage::SystemNow), dir + "/record");
    ctx->updater = std::make_shared<archivist::storage::RowUpdater>();
    ctx->masterKeys = [] { return archivist_test::testMasterKeys(); };
    auto recorder = std::make_unique<Recorder>();
    if (recorder->StartWith(ctx).failed()) return 1;

    long rss0 = rssKiB();
    for (int c = 0; c < channels; ++c) {
        auto err = recorder->Tasks().StartRecording("benchdev" + std::to_string(c), "1", 0, true, {}, 7);
        if (err.failed()) {
            fprintf(stderr, "StartRecording %d: %s\n", c, err.c_str());
            return 1;
        }
    }
    int64_t waitEnd = nowMs() + 120000;
    while (feeder.streaming() < channels && nowMs() < waitEnd) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (feeder.streaming() < channels) {
        fprintf(stderr, "only %d of %d channels streaming\n", feeder.streaming(), channels);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(warmup));

    auto helperCpu = [&helpers] {
        double s = 0;
        for (int tid : helpers) s += threadCpuSeconds(tid);
        return s;
    };
    // Lateness counts from the window on: the start, when every channel
    // opens its first recording at once, is reported by the log.
    for (int c = 0; c < channels; ++c) feeder.stats(c).maxLagMs = 0;
    int64_t stored0 = storedBytes(dir + "/disk");
    double cpu0 = processCpuSeconds() - helperCpu();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu1 = processCpuSeconds() - helperCpu();
    double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss1 = rssKiB();
    int64_t stored1 = storedBytes(dir + "/disk");
    size_t threads = threadIds().size() - helpers.size();

    // Every frame written must reach a packager and a file.
    feeder.endFeeding();
    auto received = [&] {
        uint64_t n = 0;
        for (int c = 0; c < channels; ++c) {
            auto t = recorder->Tasks().Find("benchdev" + std::to_string(c) + "-1");
            if (t && t->Puller()) n += t->Puller()->FramesReceived();
        }
        return n;
    };
    auto sent = [&] {
        uint64_t n = 0;
        for (int c = 0; c < channels; ++c) n += feeder.stats(c).written.load();
        return n;
    };
    uint64_t lastSent = 0;
    int64_t settle = nowMs() + 60000;
    while (nowMs() < settle) {
        uint64_t s = sent();
        if (s == lastSent && received() >= s) break;
        lastSent = s;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    uint64_t framesSent = sent(), framesReceived = received();
    int disconnects = 0;
    int64_t lagMax = 0;
    for (int c = 0; c < channels; ++c) {
        disconnects += feeder.stats(c).ended.load() + feeder.stats(c).connections.load() - 1;
        lagMax = std::max(lagMax, feeder.stats(c).maxLagMs.load());
    }
    for (int c = 0; c < channels; ++c) recorder->StopRecording("benchdev" + std::to_string(c), "1");
    recorder->Stop();
    recorder.reset();
    feeder.stop();
    ctx->updater->Drain();
    syncDir(dir + "/disk");
    uint64_t framesInFilesScanned = 0;
    int64_t storedAll = 0;
    countStored(dir + "/disk", framesInFilesScanned, storedAll);
    // The far end: the recordings as the storage client reads them.
    std::string rowsText;
    db.sql(bench::recording_rows_sql(), &rowsText);
    const bench::ReadBack back =
        bench::read_back(*ctx->storageClient, bench::parse_recording_rows(rowsText), [](const std::string &d) {
            return d.rfind("benchdev", 0) == 0 ? (int64_t)atoll(d.c_str() + 8) : (int64_t)-1;
        });
    if (!back.first_error.empty()) fprintf(stderr, "read back: %s\n", back.first_error.c_str());
    const uint64_t framesInFiles = (uint64_t)back.frames;
    fs::remove_all(dir + "/disk");
    fs::remove_all(dir + "/record");
    double writeMBps = (double)(stored1 - stored0) / window / 1e6;
    // The same amount, up to 4 GiB: a long or slow run must not fill a
    // shared disk twice over.
    double dd = ddMBps(dir, std::min<int64_t>(storedAll, 4LL << 30));
    int64_t lost = (int64_t)framesSent - (int64_t)std::min(framesReceived, framesInFiles);
    double cpuPct = 100 * (cpu1 - cpu0) / window;
    bench::RecordFigures rf;
    rf.sent = framesSent;
    rf.received = framesReceived;
    rf.in_files = framesInFiles;
    rf.content_bad = back.content_bad + back.unreadable;
    rf.disconnects = disconnects;
    rf.feeder_lag_ms_max = (double)lagMax;
    const bench::Verdict verdict = bench::record_verdict(rf);
    const bool ok = verdict.ok;
    printf("RESULT channels %d seconds %d frames_sent %llu frames_received %llu frames_in_files %llu "
           "frames_in_files_scanned %llu video_checked %lld content_bad %lld unreadable %lld lost %lld "
           "disconnects %d feeder_lag_ms_max %lld cpu_pct %.1f cpu_pct_per_channel %.3f rss_kib_per_channel %.1f "
           "threads %zu write_MBps %.1f dd_MBps %.1f pct_of_dd %.1f ok %s%s%s\n",
           channels, seconds, (unsigned long long)framesSent, (unsigned long long)framesReceived,
           (unsigned long long)framesInFiles, (unsigned long long)framesInFilesScanned, (long long)back.video_checked,
           (long long)back.content_bad, (long long)back.unreadable, (long long)lost, disconnects, (long long)lagMax,
           cpuPct, cpuPct / channels, (double)(rss1 - rss0) / channels, threads, writeMBps, dd,
           dd > 0 ? 100 * writeMBps / dd : 0.0, ok ? "yes" : "no", ok ? "" : " why: ", verdict.why.c_str());
    fflush(stdout);
    return ok ? 0 : 1;
}
