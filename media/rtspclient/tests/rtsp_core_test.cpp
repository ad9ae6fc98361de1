// The RTSP client library's core without an RTSP server: handles, the
// speed texts, worker counts and dispatch, events that come before the
// caller registers, callbacks after close, and the bounded UDP port search.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <atomic>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/rtsp_client.h"
#include "core/rtsp_core.h"
#include "core/rtsp_worker.h"
#include "rtsp_api.h"
#include "rtsp_pull_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

// The suite's fixture is called RtspCore: the core goes by Core here.
using Core = qorv::rtsplib::RtspCore;
using qorv::rtsplib::ClientLimits;
using qorv::rtsplib::ClientStart;
using qorv::rtsplib::convert_speed;
using qorv::rtsplib::core_worker_count;
using qorv::rtsplib::CoreOptions;
using qorv::rtsplib::RtspClient;
using qorv::rtsplib::RtspWorker;
using qorv::rtsplib::usable_processors;

namespace {

class LibraryEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(RTSP_Init(2, "", ""), 0); }
    void TearDown() override { RTSP_UnInit(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnv);

struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    void add(int c)
    {
        std::lock_guard<std::mutex> l(m);
        codes.push_back(c);
        cv.notify_all();
    }
    bool wait_count(size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&]() { return codes.size() >= n; });
    }
};

void record_event(void *, int code, void *user) { static_cast<Events *>(user)->add(code); }

// A TCP port on 127.0.0.1 where nothing listens: a connect is refused.
int refused_port() { return qorv::test::free_tcp_port(); }

}  // namespace

RTSP_ON_EACH_PLACEMENT(RtspCore);

// A case about the library's own workers (their count, names, dispatch) or
// about no client at all: once, on that placement.
#define RTSP_LIBRARY_WORKERS_CASE()                                                                      \
    do {                                                                                                 \
        if (on_callers_worker()) GTEST_SKIP() << "about the library's own workers";                     \
    } while (0)

TEST_P(RtspCore, WorkerCountFromProcessors)
{
    RTSP_LIBRARY_WORKERS_CASE();
    const struct {
        long processors;
        int expect;
    } rows[] = {{24, 40}, {8, 16}, {1, 2}, {0, 4}, {-1, 4}, {20, 40}, {19, 38}};
    for (const auto &r : rows) EXPECT_EQ(core_worker_count(r.processors, 40), r.expect) << r.processors;
}

// The workers follow the processors the process may use: under taskset
// to one core the library makes two, not two per configured processor.
TEST_P(RtspCore, UsableProcessorsFollowTheAffinity)
{
    RTSP_LIBRARY_WORKERS_CASE();
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usable_processors(), CPU_COUNT(&all));
    int first = 0;
    while (!CPU_ISSET(first, &all)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const long pinned = usable_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(core_worker_count(pinned, 40), 2);
}

// A caller may set the worker count; none, or a count below 1, leaves the
// library's own, and a count past the bound is held to it.
TEST_P(RtspCore, InitWithWorkersMakesThatMany)
{
    RTSP_LIBRARY_WORKERS_CASE();
    const int own = core_worker_count(usable_processors(), CoreOptions().max_workers);
    const struct {
        int asked;
        int expect;
    } rows[] = {{3, 3}, {1, 1}, {0, own}, {-2, own}, {1000, CoreOptions().max_workers}};
    ASSERT_EQ(RTSP_UnInit(), 0);
    for (const auto &r : rows) {
        ASSERT_EQ(RTSP_InitWithWorkers(2, "", "", r.asked), 0) << r.asked;
        EXPECT_EQ((int)Core::instance().worker_count(), r.expect) << r.asked;
        // Once initialised, a second start changes nothing.
        EXPECT_EQ(RTSP_InitWithWorkers(2, "", "", r.asked + 1), 0);
        EXPECT_EQ((int)Core::instance().worker_count(), r.expect) << r.asked;
        ASSERT_EQ(RTSP_UnInit(), 0);
    }
    // The other tests run on the library as the environment started it.
    ASSERT_EQ(RTSP_Init(2, "", ""), 0);
}

TEST_P(RtspCore, SpeedTexts)
{
    RTSP_LIBRARY_WORKERS_CASE();
    const struct {
        const char *text;
        double speed;
    } rows[] = {{"100", 16},      {"3", 1},     {"-1/16", -0.0625}, {"1/2", 0.5}, {"16", 16},
                {"-16", -16},     {"0", 1},     {"", 1},            {nullptr, 1}, {"2 ", 1},
                {"1/8", 0.125}};
    for (const auto &r : rows) EXPECT_DOUBLE_EQ(convert_speed(r.text), r.speed) << (r.text ? r.text : "null");
}

TEST_P(RtspCore, UnknownHandlesAreRefused)
{
    RTSP_LIBRARY_WORKERS_CASE();
    void *never = reinterpret_cast<void *>((uintptr_t)0x7fff0001);
    int a = 0, b = 0, c = 0;
    RtspMediaMetaData meta{};
    EXPECT_EQ(RTSP_RegisteCallback(never, record_event, nullptr, nullptr), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_RegisteCallback_V2(never, record_event, nullptr, nullptr, nullptr, nullptr), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_RegisteCallback_V3(never, record_event, nullptr, nullptr, nullptr, nullptr), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_GetReplyCode(never), 0);
    EXPECT_EQ(RTSP_GetTalkAudioMeta(never, &a, &b, &c), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_GetMediaMetaData(never, &meta), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_EnableRtspHeartBeat(never, 1), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_PushAudioFrame(never, (const unsigned char *)"x", 1, 0), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Skip(never, 10), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_SkipByDateTime(never, "20240101T000000Z-"), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Speed(never, "2"), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Pause(never), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Resume(never), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Close(never), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Close(nullptr), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Connect("", "", "", "tcp", 0, nullptr), nullptr);
    EXPECT_EQ(RTSP_Connect(nullptr, nullptr, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(RTSP_Connect("http://127.0.0.1/x", "", "", "tcp", 0, nullptr), nullptr);
    EXPECT_STREQ(RTSP_GetVersion(), "Orimedia-rtsp v1.0.5.20240328");
    EXPECT_EQ(RTSP_Init(2, "", ""), 0);  // a second init changes nothing
}

// A refused connect raises "closed" before the caller had any chance to
// register: the event is kept and delivered at registration.
TEST_P(RtspCore, EventBeforeRegistrationIsDelivered)
{
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(refused_port()) + "/x";
    void *h = RTSP_ConnectOn(rtsptest::connect_host(), url.c_str(), "", "", "tcp", 0, nullptr);
    ASSERT_NE(h, nullptr);
    std::shared_ptr<RtspClient> c = Core::instance().find(h);
    ASSERT_TRUE(c);
    ASSERT_TRUE(qorv::test::wait_for([&]() { return c->early_events() == 1; }, 20000));
    Events ev;
    ASSERT_EQ(RTSP_RegisteCallback(h, record_event, nullptr, &ev), 0);
    ASSERT_TRUE(ev.wait_count(1, 20000));
    EXPECT_EQ(ev.codes[0], RTSP_EVENT_CLOSED);
    EXPECT_EQ(RTSP_Close(h), 0);
}

namespace {

// Which frame callback a frame reached: 1 the one-time-stamp one, 2 the
// two-time-stamps one.
std::vector<int> g_frames_seen;
void frame_one(void *, int, const unsigned char *, int, unsigned long, RtspMediaMetaData *, void *)
{
    g_frames_seen.push_back(1);
}
void frame_two(void *, int, const unsigned char *, int, unsigned long, unsigned long, RtspMediaMetaData *, void *)
{
    g_frames_seen.push_back(2);
}

}  // namespace

// Each registration writes its own frame slot and keeps the other: a
// caller that registers with both forms gets its frames through the
// one-time-stamp callback; a registration with a null frame callback clears
// only its own slot.
TEST_P(RtspCore, RegistrationsKeepTheOtherFrameSlot)
{
    struct Reg {
        int version;  // 1, 2 or 3
        bool with_frame;
    };
    struct Case {
        const char *name;
        std::vector<Reg> regs;
        int expected;  // 0: no frame callback
    } cases[] = {
        {"one-time-stamp alone", {{1, true}}, 1},
        {"two-time-stamps alone", {{3, true}}, 2},
        {"first one, then two", {{1, true}, {3, true}}, 1},
        {"first two, then one", {{3, true}, {1, true}}, 1},
        {"two, then V2 without a frame callback", {{3, true}, {2, false}}, 2},
        {"one, then V3 without a frame callback", {{1, true}, {3, false}}, 1},
        {"V2, then V3 without a frame callback", {{2, true}, {3, false}}, 1},
        {"one, then V1 without a frame callback", {{1, true}, {1, false}}, 0},
    };
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(refused_port()) + "/x";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        void *h = RTSP_ConnectOn(rtsptest::connect_host(), url.c_str(), "", "", "tcp", 0, nullptr);
        ASSERT_NE(h, nullptr);
        std::shared_ptr<RtspClient> c = Core::instance().find(h);
        ASSERT_TRUE(c);
        Events ev;
        for (const Reg &r : k.regs) {
            int got = -1;
            if (r.version == 1) {
                got = RTSP_RegisteCallback(h, record_event, r.with_frame ? frame_one : nullptr, &ev);
            } else if (r.version == 2) {
                got = RTSP_RegisteCallback_V2(h, record_event, nullptr, r.with_frame ? frame_one : nullptr, nullptr,
                                              &ev);
            } else {
                got = RTSP_RegisteCallback_V3(h, record_event, nullptr, r.with_frame ? frame_two : nullptr, nullptr,
                                              &ev);
            }
            ASSERT_EQ(got, 0) << r.version;
        }
        g_frames_seen.clear();
        const uint8_t bytes[4] = {0, 0, 0, 1};
        rtsp::ClientFrame f;
        f.type = RTSP_FRAME_AUDIO;
        f.data = bytes;
        f.size = sizeof(bytes);
        c->on_frame(f);
        if (k.expected == 0) {
            EXPECT_TRUE(g_frames_seen.empty());
        } else {
            ASSERT_EQ(g_frames_seen.size(), 1u);
            EXPECT_EQ(g_frames_seen[0], k.expected);
        }
        EXPECT_EQ(RTSP_Close(h), 0);
    }
}

// Host names are resolved; one that does not resolve ends like a refused
// connect, with an event, not silence.
TEST_P(RtspCore, UnresolvableHostEndsWithAnEvent)
{
    Events ev;
    void *h =
        RTSP_ConnectOn(rtsptest::connect_host(), "rtsp://no-such-host.invalid:554/x", "", "", "tcp", 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(RTSP_RegisteCallback(h, record_event, nullptr, &ev), 0);
    ASSERT_TRUE(ev.wait_count(1, 30000));
    EXPECT_EQ(ev.codes[0], RTSP_EVENT_CLOSED);
    RTSP_Close(h);
}

// After RTSP_Close no event reaches the caller, not even the closing one,
// and the client leaves the table once its worker let go of it; its handle
// is refused from then on.
TEST_P(RtspCore, NothingAfterCloseAndTheHandleGoes)
{
    const int port = qorv::test::free_tcp_port();
    // A listener that accepts and never answers: the client connects and
    // waits for its OPTIONS reply.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    Events ev;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
    void *h = RTSP_ConnectOn(rtsptest::connect_host(), url.c_str(), "", "", "tcp", 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(RTSP_RegisteCallback(h, record_event, nullptr, &ev), 0);
    ASSERT_TRUE(ev.wait_count(1, 20000));
    EXPECT_EQ(ev.codes[0], RTSP_EVENT_CONNECTED);
    EXPECT_EQ(RTSP_Pause(h), RTSP_ERR_NOT_PLAYING);
    EXPECT_EQ(RTSP_Close(h), 0);
    EXPECT_EQ(RTSP_Close(h), 0);  // still in the table, or gone: never a crash
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_TRUE(qorv::test::wait_for([&]() { return Core::instance().find(h) == nullptr; }, 20000));
    EXPECT_EQ(RTSP_Pause(h), RTSP_ERR_HANDLE);
    EXPECT_EQ(RTSP_Close(h), RTSP_ERR_HANDLE);
    {
        std::lock_guard<std::mutex> l(ev.m);
        EXPECT_EQ(ev.codes.size(), 1u);
    }
    if (peer >= 0) close(peer);
    close(lfd);
}

// Threads named as the options say: every worker "rtsp worker", the
// manager "rtsp client man" (the kernel keeps 15 characters).
TEST_P(RtspCore, ThreadsAreNamed)
{
    RTSP_LIBRARY_WORKERS_CASE();
    auto count = [](const std::string &name) { return qorv::test::threads_named(getpid(), name); };
    const int workers = (int)Core::instance().worker_count();
    EXPECT_TRUE(qorv::test::wait_for([&]() { return count("rtsp worker") == workers; }, 20000))
        << count("rtsp worker") << " of " << workers;
    EXPECT_EQ(count("rtsp client man"), 1);
}

TEST_P(RtspCore, DispatchPicksTheLeastLoadedWorker)
{
    RTSP_LIBRARY_WORKERS_CASE();
    // Every worker is idle between the cases: the first one is picked.
    ASSERT_GT(Core::instance().worker_count(), 1u);
    std::vector<int> loads = Core::instance().worker_loads();
    RtspWorker *w = Core::instance().dispatch_worker();
    ASSERT_NE(w, nullptr);
    int min = loads[0];
    for (int l : loads) min = l < min ? l : min;
    EXPECT_EQ(w->load(), min);
}

// The UDP port pairs: an even RTP port and the next for RTCP, found within
// a bounded number of tries or not at all.
TEST(RtspUdpPorts, PairSearchIsBounded)
{
    const int base = qorv::test::free_port_range(4, 2);
    ASSERT_GT(base, 0);
    auto bind_at = [](int port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    const struct {
        std::vector<int> taken;  // offsets from base held by someone else
        bool found;
        int rtp_offset;          // of the pair found
    } rows[] = {
        {{0, 1, 2, 3}, false, 0},
        {{0, 3}, false, 0},   // each pair has one half taken
        {{1}, true, 2},       // only the second pair is whole
        {{2}, true, 0},       // only the first
    };
    for (const auto &r : rows) {
        std::vector<int> held;
        for (int off : r.taken) {
            int fd = bind_at(base + off);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
        ClientLimits limits;
        limits.udp_port_min = base;
        limits.udp_port_max = base + 4;
        limits.udp_port_tries = 2;
        ClientStart start;
        start.url = "rtsp://127.0.0.1:1/x";
        auto client = std::make_shared<RtspClient>(1, nullptr, start, limits, 0);
        rtsp::UdpPorts ports;
        const bool ok = client->open_udp(0, &ports);
        EXPECT_EQ(ok, r.found);
        if (ok) {
            EXPECT_EQ(ports.rtp, base + r.rtp_offset);
            EXPECT_EQ(ports.rtcp, base + r.rtp_offset + 1);
        }
        // A medium already holding a pair does not get a second one.
        if (ok) {
            EXPECT_FALSE(client->open_udp(0, &ports));
        }
        client.reset();
        for (int fd : held) close(fd);
    }
}
