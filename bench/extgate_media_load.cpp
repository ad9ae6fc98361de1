// extgate's media server under load (run by hand, see README.md): N live
// streams, each fed by a device of its own at K kbit/s (25 frames a second,
// a key frame every second) through the drivers' entry (each stream's feed,
// opened once from the MediaSessionSink as a driver's channel opens it),
// each pulled by one Tolm reader.  The media server (its loop and workers)
// runs on the server CPU; the feeding devices and the readers on the other
// CPUs.  A stream keeps real time when its reader got at least 97 % of the
// bytes fed for it in the measured window; the step passes when every stream
// did.  The server CPU's busy share comes from /proc/stat.
//
//   extgate_media_load -n 200 -seconds 20 -kbps 4000 -server-cpu 2 -other-cpus 4-7 -workers 2
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "bench_options.h"
#include "media_session_manager.h"
#include "playtoken/jwt.h"
#include "tolm/tolm_message.h"

namespace {

// Used on both sides: media_jwt signs the readers' tokens with it, and main gives it to the media
// server as both of its stream secrets.
const std::string kSecret = "extgate-bench-stream-secret-0123456789";

// The defaults of a run. seconds counts the two seconds of warm-up as well, so 20 gives a measured
// window of 18.
struct Options {
    int n = 100;
    int seconds = 20;
    int kbps = 4000;
    int server_cpu = 2;
    std::string other_cpus = "4-7";
    int workers = 2;
    int readers = 4;
};

void usage()
{
    fprintf(stderr,
            "usage: extgate_media_load [-n N] [-seconds S] [-kbps K] [-server-cpu C] [-other-cpus A-B]"
            " [-workers W] [-readers R]\n");
}

// Reads a comma-separated list of CPU numbers and ranges. In "4-7" atoi stops at the dash, giving
// a = 4, and b = 7 comes from the text after it; in "2,5" neither part has a dash, so b equals a
// and one CPU is set for each. An empty spec gives an empty set.
cpu_set_t cpus_of(const std::string &spec)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream ss(spec);
    std::string part;
    while (std::getline(ss, part, ',')) {
        size_t dash = part.find('-');
        int a = atoi(part.c_str());
        int b = dash == std::string::npos ? a : atoi(part.c_str() + dash + 1);
        for (int c = a; c <= b; c++) CPU_SET(c, &set);
    }
    return set;
}

// Pid 0 means the calling thread alone. Threads made afterwards inherit its mask while those
// already running keep theirs, which is how main places the server and the load on different CPUs.
void pin(const cpu_set_t &set) { sched_setaffinity(0, sizeof(set), &set); }

// The threads of this process (their ids).
std::vector<std::string> thread_ids()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    return out;
}

// CPU seconds (user and system) the given threads have used.
double cpu_seconds(const std::vector<std::string> &tids)
{
    double ticks = 0;
    for (const auto &t : tids) {
        // A thread that has ended has no stat file any more: the text stays empty, no parenthesis
        // is found, and the thread adds nothing to the sum.
        std::ifstream f("/proc/self/task/" + t + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself hold spaces or parentheses, so
        // the last ')' is the one that ends it. Two characters further on, past the space, the
        // state field begins.
        size_t close_paren = all.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::stringstream ss(all.substr(close_paren + 2));
        std::string field;
        // Fields after the name: state is 3rd overall; utime is 14th, stime 15th.
        for (int i = 3; i <= 15 && ss >> field; i++) {
            if (i == 14 || i == 15) ticks += atof(field.c_str());
        }
    }
    return ticks / (double)sysconf(_SC_CLK_TCK);
}

// Busy and total jiffies of one CPU.
void cpu_ticks(int cpu, uint64_t *busy, uint64_t *total)
{
    std::ifstream f("/proc/stat");
    // The space at the end keeps "cpu2 " from matching the line of cpu20. If no line matches, both
    // results stay 0.
    std::string line, want = "cpu" + std::to_string(cpu) + " ";
    *busy = *total = 0;
    while (std::getline(f, line)) {
        if (line.compare(0, want.size(), want) != 0) continue;
        std::stringstream ss(line.substr(want.size()));
        // Columns that the kernel does not print stay 0. Indexes 3 and 4 are idle and iowait.
        uint64_t v[10] = {0};
        for (auto &x : v) ss >> x;
        for (auto x : v) *total += x;
        *busy = *total - v[3] - v[4];  // less idle and iowait
    }
}

// A token for live play of channel 1 of the device, good for one hour from now. The link_key holds
// the device's name, so it differs from reader to reader.
std::string media_jwt(const std::string &device)
{
    nlohmann::json jwt = nlohmann::json::object();
    jwt["device_id"] = device;
    jwt["channel_id"] = 1;
    jwt["stream_type"] = 0;
    jwt["play_mode"] = "live";
    jwt["link_key"] = "bench-" + device;
    jwt["expire_time"] = (long long)(time(nullptr) + 3600);
    std::string out;
    playtoken::jwt_sign_hs256(kSecret, jwt, out);
    return out;
}

// The devices: a session asked to play gets fed by the feeder thread.
class BenchDevices : public extgate::DeviceCommandPort {
public:
    // Notes the session id of each play_start request and answers 0 to everything. This is how
    // main learns which sessions to open feeds for. A request without a session_id is not noted,
    // so main's count of streams stays short by one.
    int sendCmd(const std::string &, const std::string &method, const std::string &request,
                std::string &) override
    {
        if (method != "play_start") return 0;
        size_t p = request.find("\"session_id\":\"");
        if (p == std::string::npos) return 0;
        // 14 is the length of the searched text, its quotes and colon included, so p now stands on
        // the first character of the id; the id runs up to the next quote.
        p += 14;
        std::string sid = request.substr(p, request.find('"', p) - p);
        std::lock_guard<std::mutex> l(m_mutex);
        m_sessions.push_back(sid);
        return 0;
    }
    int sendTalkAudioFrame(const std::string &, const std::string &, const uint8_t *, uint32_t, uint64_t) override
    {
        return 0;
    }
    // Hands out a copy made under the lock, so the caller can walk through it while sendCmd adds
    // to the original. The ids stand in order of arrival, which need not be the order of the
    // readers.
    std::vector<std::string> sessions()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sessions;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_sessions;
};

// One reader thread adds to bytes while main samples it, hence the atomic. Readers are held by
// unique_ptr because an atomic cannot be moved and epoll keeps the address of each one.
struct Reader {
    int fd = -1;
    std::atomic<uint64_t> bytes{0};
};

// Returns a connected socket, already admitted by the server and set non-blocking, or -1 with the
// socket closed. Until the answer is in, the socket blocks.
int connect_and_handshake(uint16_t port, const std::string &device)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    TolmMessagePayloadHandshakeReq req;
    req.set_paly_mode("live", 4);
    req.set_stream_name(device.c_str(), (int)device.size());
    std::string tok = media_jwt(device);
    req.set_jwt_token(tok.c_str(), (int)tok.size());
    req.set_role(1);
    char *buf = nullptr;
    int len = 0;
    if (!req.encoder(buf, len) || send(fd, buf, (size_t)len, 0) != len) {
        delete[] buf;
        close(fd);
        return -1;
    }
    delete[] buf;
    // The answer (0x0002) before the next reader connects: the server admits
    // a bounded number of unidentified connections per address.
    timeval tv{5, 0};
    // Bounds both reads of the answer below: a server that stays silent makes this reader fail
    // after about 5 s instead of hanging the run.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char head[6];
    if (recv(fd, head, sizeof(head), MSG_WAITALL) != (ssize_t)sizeof(head) || head[0] != 0 || head[1] != 2) {
        close(fd);
        return -1;
    }
    // The payload length, high byte first: 00 00 01 2C is 300. Each byte goes through uint8_t
    // because a plain char of 0x80 or more may be negative and would spoil the upper bits.
    uint32_t plen = (uint32_t)(uint8_t)head[2] << 24 | (uint32_t)(uint8_t)head[3] << 16 |
                    (uint32_t)(uint8_t)head[4] << 8 | (uint8_t)head[5];
    std::vector<char> answer(plen);
    // Takes exactly the announced length, so that media bytes following the answer stay in the
    // socket for the reader thread.
    if (plen > 0 && recv(fd, answer.data(), plen, MSG_WAITALL) != (ssize_t)plen) {
        close(fd);
        return -1;
    }
    if (std::string(answer.begin(), answer.end()).find("\"result\":0") == std::string::npos) {
        close(fd);
        return -1;
    }
    // The reader threads call recv until it has nothing more to give; on a blocking socket that
    // last call would hold up all the other streams of the thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    bool ok = bench::parse_option_pairs(argc, argv, [&](const std::string &k, const char *v) {
        if (k == "-n") o.n = atoi(v);
        else if (k == "-seconds") o.seconds = atoi(v);
        else if (k == "-kbps") o.kbps = atoi(v);
        else if (k == "-server-cpu") o.server_cpu = atoi(v);
        else if (k == "-other-cpus") o.other_cpus = v;
        else if (k == "-workers") o.workers = atoi(v);
        else if (k == "-readers") o.readers = atoi(v);
        else return false;
        return true;
    });
    // seconds must be above 2 because the warm-up takes the first two: 3 leaves a window of one
    // second.
    if (!ok || o.n <= 0 || o.seconds <= 2 || o.kbps <= 0 || o.readers <= 0) {
        usage();
        return 2;
    }
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_ERROR);
    cpu_set_t server_set;
    CPU_ZERO(&server_set);
    CPU_SET(o.server_cpu, &server_set);
    cpu_set_t other_set = cpus_of(o.other_cpus);

    BenchDevices devices;
    // The manager is given a pointer to devices, which is declared first and so is destroyed after
    // it.
    extmedia::MediaSessionManager media(&devices);
    media.set_stream_secrets(kSecret, kSecret);
    extmedia::ExtMediaSettings s;
    s.listen_addr = "127.0.0.1";
    s.workers = o.workers;
    s.configuration_center = "apollo";  // JWTs only: no Redis needed
    pin(server_set);                   // the server's threads are made here
    // Threads present now are not the server's. Whatever start() adds to this list is taken as the
    // server's and has its CPU time measured; a thread made later would not be counted.
    std::vector<std::string> before = thread_ids();
    if (media.start(s) != 0) {
        fprintf(stderr, "media server did not start\n");
        return 1;
    }
    std::vector<std::string> server_tids;
    for (const auto &t : thread_ids())
        if (std::find(before.begin(), before.end(), t) == before.end()) server_tids.push_back(t);
    // Must come after start(): from here on main, and the reader and feeder threads it creates,
    // run on the other CPUs.
    pin(other_set);
    const uint16_t port = media.tolm_port();

    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < o.n; i++) {
        auto r = std::make_unique<Reader>();
        r->fd = connect_and_handshake(port, "BENCHCAM" + std::to_string(i));
        if (r->fd < 0) {
            fprintf(stderr, "reader %d could not connect\n", i);
            return 1;
        }
        readers.push_back(std::move(r));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> reader_threads;
    for (int t = 0; t < o.readers; t++) {
        // Thread t serves readers t, t + R, t + 2R and so on; with 4 threads and 10 streams,
        // thread 1 has 1, 5 and 9. The vector is complete before the first thread starts and does
        // not change while they run.
        reader_threads.emplace_back([&, t] {
            int ep = epoll_create1(0);
            for (size_t i = (size_t)t; i < readers.size(); i += (size_t)o.readers) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = readers[i].get();
                epoll_ctl(ep, EPOLL_CTL_ADD, readers[i]->fd, &ev);
            }
            std::vector<char> buf(1 << 20);
            epoll_event evs[256];
            while (!stop) {
                // The 100 ms timeout lets the thread see stop even when no stream sends anything.
                int k = epoll_wait(ep, evs, 256, 100);
                for (int j = 0; j < k; j++) {
                    auto *r = (Reader *)evs[j].data.ptr;
                    for (;;) {
                        ssize_t n = recv(r->fd, buf.data(), buf.size(), 0);
                        // Ends on an empty socket as well as on a closed or failed one. A lost
                        // connection is not reported here; its byte count stands still and its
                        // ratio falls.
                        if (n <= 0) break;
                        r->bytes += (uint64_t)n;
                    }
                }
            }
            close(ep);
        });
    }
    // Wait until every stream was asked for.
    for (int w = 0; w < 200 && (int)devices.sessions().size() < o.n; w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> sids = devices.sessions();
    // The wait above lasts at most 200 times 50 ms, about 10 s.
    if ((int)sids.size() < o.n) {
        fprintf(stderr, "only %zu of %d streams were asked for\n", sids.size(), o.n);
        stop = true;
        for (auto &t : reader_threads) t.join();
        return 1;
    }
    extgate::TOLMMediaMetaData md;
    md.video_codec = 1;
    md.audio_codec = 0;
    md.width = 1280;
    md.height = 720;
    // Each device's feed, opened once as a driver's channel opens it.
    std::vector<std::shared_ptr<extgate::MediaStreamFeed>> feeds;
    for (const auto &sid : sids) {
        feeds.push_back(media.OpenFeed("live", sid));
        if (!feeds.back()) {
            fprintf(stderr, "no feed for %s\n", sid.c_str());
            return 1;
        }
        // The stream's description goes in ahead of its first frame, as the feeder starts only
        // after this loop.
        feeds.back()->Metadata(md, 0);
    }

    // The feeder: one frame per stream every 40 ms.
    const size_t frame_bytes = (size_t)o.kbps * 1000 / 8 / 25;
    // Key frames and others have the same size, so the load is even: 4000 kbit/s makes 20000 bytes
    // a frame. The smallest rate accepted, 1 kbit/s, makes 5 bytes, just enough for the heads
    // copied in below.
    std::vector<uint8_t> key(frame_bytes, 0x5a), other(frame_bytes, 0x3c);
    // An H.264 start code and one NAL header byte, whose low five bits give the type: 0x65 is 5,
    // an IDR slice, and 0x41 is 1, a slice of another picture. The rest of the frame is filler.
    const uint8_t key_head[] = {0, 0, 0, 1, 0x65}, other_head[] = {0, 0, 0, 1, 0x41};
    memcpy(key.data(), key_head, sizeof(key_head));
    memcpy(other.data(), other_head, sizeof(other_head));
    std::atomic<uint64_t> fed_frames{0};
    std::atomic<uint64_t> refused{0};
    // The feeder's thread is a driver's callback thread: what the drivers'
    // entry costs it counts towards the path's CPU per frame.
    std::atomic<long> feeder_tid{0};
    std::thread feeder([&] {
        feeder_tid = (long)gettid();
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t f = 0; !stop; f++) {
            // Due times are reckoned from t0, not from the frame before, so a late round does not
            // shift the later ones: frame 50 is due 2000 ms after t0, and a feeder that fell
            // behind sends without sleeping until it has caught up.
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * f));
            const bool k = f % 25 == 0;
            for (const auto &feed : feeds) {
                const auto &d = k ? key : other;
                // A refused frame is counted and not sent again. It still counts as fed, so it
                // lowers the ratio of its reader.
                if (feed->Frame(extgate::MEDIA_DATA_ES_FRAME, k ? 1 : 2, d.data(), (int32_t)d.size(), f * 40,
                                nullptr) != 0)
                    refused++;
            }
            // Set after the whole round, so the count covers only frames already offered to every
            // stream.
            fed_frames = f + 1;
        }
    });

    // Warm-up, then the window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<uint64_t> start_bytes;
    for (auto &r : readers) start_bytes.push_back(r->bytes.load());
    uint64_t f0 = fed_frames.load(), busy0, total0;
    cpu_ticks(o.server_cpu, &busy0, &total0);
    const double server_cpu0 = cpu_seconds(server_tids);
    // The feeder stores its id as its first act, and the two seconds of warm-up lie between its
    // start and this read.
    const std::vector<std::string> feeder_tids{std::to_string(feeder_tid.load())};
    const double feeder_cpu0 = cpu_seconds(feeder_tids);
    const uint64_t sent0 = media.GetAllSendBytes();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds - 2));
    // The real length of the window, which may exceed the sleep asked for; the rates below are
    // divided by this.
    double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    uint64_t f1 = fed_frames.load(), busy1, total1;
    cpu_ticks(o.server_cpu, &busy1, &total1);
    const double server_cpu1 = cpu_seconds(server_tids);
    const double feeder_cpu1 = cpu_seconds(feeder_tids);
    const uint64_t sent1 = media.GetAllSendBytes();
    std::vector<uint64_t> got;
    // Taken before stop is set, so what arrives while the threads wind down does not count.
    for (size_t i = 0; i < readers.size(); i++) got.push_back(readers[i]->bytes.load() - start_bytes[i]);
    stop = true;
    feeder.join();
    for (auto &t : reader_threads) t.join();
    // Only after the reader threads are joined, since they use these descriptors up to their end.
    for (auto &r : readers) close(r->fd);

    // Bytes fed to one stream in the window, frame data only. The readers count all they receive,
    // protocol bytes included, so a ratio may pass 1. At 4000 kbit/s, 450 rounds make 9,000,000
    // bytes, and a reader needs 8,730,000 of them to be kept.
    const double expected = (double)(f1 - f0) * (double)frame_bytes;
    double worst = 1e9, sum = 0;
    int kept = 0;
    for (uint64_t g : got) {
        // If nothing was fed, each ratio is 0 and no stream counts as kept.
        double ratio = expected > 0 ? (double)g / expected : 0;
        worst = ratio < worst ? ratio : worst;
        sum += (double)g;
        kept += ratio >= 0.97;
    }
    const double frames_in_window = (double)(f1 - f0) * o.n;
    // CPU time of the server's threads and the feeder together, in microseconds for each frame of
    // each stream: 200 streams over 450 rounds are 90000 frames, so 9 CPU seconds come to 100.
    const double path_us = frames_in_window > 0
                               ? 1e6 * (server_cpu1 - server_cpu0 + feeder_cpu1 - feeder_cpu0) / frames_in_window
                               : 0;
    // Covers everything that ran on the server CPU, the kernel and other programs included,
    // whereas server_threads_cpu in the line below covers the server's own threads wherever they
    // ran.
    const double busy = total1 > total0 ? 100.0 * (double)(busy1 - busy0) / (double)(total1 - total0) : 0;
    printf("streams=%d kbps=%d workers=%d window_s=%.1f fed_mbps=%.1f read_mbps=%.1f server_sent_mbps=%.1f "
           "worst_ratio=%.3f kept=%d/%d refused_frames=%llu server_threads_cpu=%.0f%% feeder_cpu=%.0f%% "
           "path_us_per_frame=%.2f cpu%d_busy=%.0f%% verdict=%s\n",
           o.n, o.kbps, o.workers, window_s, expected * o.n * 8 / window_s / 1e6, sum * 8 / window_s / 1e6,
           (double)(sent1 - sent0) * 8 / window_s / 1e6, worst, kept, o.n, (unsigned long long)refused.load(),
           100.0 * (server_cpu1 - server_cpu0) / window_s, 100.0 * (feeder_cpu1 - feeder_cpu0) / window_s, path_us,
           o.server_cpu, busy, kept == o.n ? "ok" : "behind");
    media.stop();
    // The exit status tells a script the outcome: 0 when every stream kept up, 3 when one or more
    // fell behind, 2 for bad options and 1 for a failed set-up.
    return kept == o.n ? 0 : 3;
}
