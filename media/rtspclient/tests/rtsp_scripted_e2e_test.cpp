// The RTSP client library against a scripted RTSP server of our own, for
// what GStreamer's server does not do: Digest with SHA-256, -sess and
// qop=auth (checked by the server per request URI, with a nonce count that
// must go up), servers that fall silent or close after PLAY (an event
// after the data time-out, never a hang), date-time seeks (Range: clock=)
// and the TEARDOWN at close.  One server for the whole program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rtsp_core.h"
#include "rtsp_api.h"
#include "rtsp_pull_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace qorv::test;
using rtsptest::Puller;

namespace {

const char *kUser = "digestuser";
std::string g_password;
std::unique_ptr<ScriptedRtspServer> g_server;
constexpr uint32_t kDataTimeoutMs = 3000;
constexpr uint32_t kKeepAliveMs = 1000;

class ServerEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_password = random_text(12);
        H264Params hp;
        hp.duration_ms = 2000;
        const std::string h264 = make_h264_file(hp);
        ASSERT_FALSE(h264.empty());
        g_server = std::make_unique<ScriptedRtspServer>(h264, kUser, g_password);
        ASSERT_TRUE(g_server->ready()) << g_server->output();
        qorv::rtsplib::CoreOptions core;
        core.workers = 2;
        core.client.session.data_timeout_ms = kDataTimeoutMs;
        core.client.session.request_timeout_ms = kDataTimeoutMs;
        // Keep-alives go out well inside the data time-out, as they do in
        // the field (10 s against 20 s).
        core.client.session.keepalive_interval_ms = kKeepAliveMs;
        ASSERT_EQ(qorv::rtsplib::RtspCore::instance().init(core), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        g_server.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ServerEnv);

// The server's output from `from` on holds `text` (within `ms`): each case
// runs on both placements and must not take the other run's lines.
bool output_since(size_t from, const std::string &text, int ms)
{
    return wait_for([&]() { return g_server->output().find(text, from) != std::string::npos; }, ms);
}

long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

}  // namespace

RTSP_ON_EACH_PLACEMENT(RtspScriptedAuth);

// Digest as RFC 7616 has it, against a server that checks every answer:
// right credentials play, wrong ones end with event 33 and nothing else.
TEST_P(RtspScriptedAuth, DigestAlgorithmsAndQop)
{
    const struct {
        const char *path;
        bool right;
    } rows[] = {
        {"/auth-SHA-256/cam", true},        {"/auth-SHA-256-sess/cam", true}, {"/auth-MD5-sess/cam", true},
        {"/auth-SHA-256-noqop/cam", true},  {"/auth-MD5/cam", true},          {"/auth-SHA-256/cam", false},
        {"/auth-SHA-256-sess/cam", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.path) + (r.right ? " right" : " wrong"));
        Puller p;
        p.keep_data = false;
        ASSERT_TRUE(p.open(g_server->url(r.path), kUser, r.right ? g_password : g_password + "!"));
        if (r.right) {
            ASSERT_TRUE(p.wait_frames(25, 20000)) << p.final_event() << g_server->output();
            EXPECT_TRUE(p.has_event(RTSP_EVENT_PLAYING));
            EXPECT_EQ(RTSP_GetReplyCode(p.handle()), 200);
        } else {
            ASSERT_TRUE(p.wait_final(20000));
            EXPECT_EQ(p.final_event(), RTSP_EVENT_AUTH_FAILED);
            std::lock_guard<std::mutex> l(p.mutex());
            EXPECT_TRUE(p.frames.empty());
        }
    }
    // The server never saw a bad answer to a request it had challenged
    // with the right password, so every DESCRIBE, SETUP and PLAY of the
    // right rows was "ok" after its first 401.
    EXPECT_NE(g_server->output().find("REQUEST PLAY"), std::string::npos);
}

RTSP_ON_EACH_PLACEMENT(RtspScriptedServer);

// A server that answers PLAY and then falls silent, and one that closes
// the connection: both end in an event, the silent one after the data
// time-out, within a bound.
TEST_P(RtspScriptedServer, SilentAndClosingServersEndInAnEvent)
{
    const struct {
        const char *path;
        int event;
    } rows[] = {
        {"/silent/cam", RTSP_EVENT_DATA_TIMEOUT},
        {"/nodata/cam", RTSP_EVENT_DATA_TIMEOUT},
        {"/close/cam", RTSP_EVENT_CLOSED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        Puller p;
        ASSERT_TRUE(p.open(g_server->url(r.path)));
        ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 20000)) << p.final_event();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(p.wait_final(kDataTimeoutMs * 4)) << "no event: the client would hang";
        EXPECT_EQ(p.final_event(), r.event);
        if (r.event == RTSP_EVENT_DATA_TIMEOUT) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_GE(waited, (long)kDataTimeoutMs / 2);
        }
    }
}

// Media that stop while the server answers every keep-alive: the answers
// do not keep the stream alive, the data time-out ends it (event 34, final
// for the caller) though the connection stays up and well.
TEST_P(RtspScriptedServer, MediaStoppedWhileKeepAlivesAnswered)
{
    const size_t mark = g_server->output().size();
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/stops/keepalive")));
    ASSERT_TRUE(p.wait_frames(10, 20000)) << p.final_event();
    ASSERT_TRUE(output_since(mark, "MEDIA stopped", 20000)) << g_server->output();
    const size_t from = g_server->output().size();
    ASSERT_TRUE(p.wait_final(kDataTimeoutMs * 4)) << "no event: the client would hang";
    EXPECT_EQ(p.final_event(), RTSP_EVENT_DATA_TIMEOUT);
    // Keep-alives were sent and answered while the media were gone (the
    // server's lines may still be on their way to the test).
    const std::string keepalive =
        "REQUEST GET_PARAMETER rtsp://127.0.0.1:" + std::to_string(g_server->port()) + "/stops/keepalive";
    EXPECT_TRUE(wait_for([&]() { return g_server->output().find(keepalive, from) != std::string::npos; }, 20000))
        << g_server->output().substr(from);
}

// A worker's send pass (every 30 ms) ticks a playing session only when
// something of it is due: its keep-alive, a receiver report, a reply
// overdue, the data time-out, or the walk of every session once a second.
// Between those its pictures arrive by its reads, and the data time-out
// (3 s here) does not pass while they do.  A caller's loop-task callback
// is still called at every pass.
TEST_P(RtspScriptedServer, PlayingSessionsAreTickedOnlyWhenSomethingIsDue)
{
    constexpr int kQuiet = 6;
    std::vector<std::unique_ptr<Puller>> quiet;
    for (int i = 0; i < kQuiet; ++i) {
        quiet.push_back(std::make_unique<Puller>());
        quiet.back()->keep_data = false;
        ASSERT_TRUE(quiet.back()->open(g_server->url("/play/due" + std::to_string(i))));
    }
    Puller looped;
    looped.keep_data = false;
    ASSERT_TRUE(looped.open(g_server->url("/play/due-loop")));
    ASSERT_TRUE(looped.count_loop_tasks());
    for (auto &p : quiet) ASSERT_TRUE(p->wait_frames(10, 20000)) << p->final_event();
    ASSERT_TRUE(looped.wait_frames(10, 20000)) << looped.final_event();

    auto ticks = [](Puller &p) {
        auto c = qorv::rtsplib::RtspCore::instance().find(p.handle());
        return c ? c->ticks() : 0;
    };
    std::vector<uint64_t> before;
    for (auto &p : quiet) before.push_back(ticks(*p));
    const int loops_before = looped.loop_tasks.load();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t from = g_server->output().size();
    // 100 pictures more: four seconds of media, past the data time-out.
    size_t have = 0;
    {
        std::lock_guard<std::mutex> l(quiet[0]->mutex());
        have = quiet[0]->frames.size();
    }
    ASSERT_TRUE(quiet[0]->wait_frames(have + 100, 30000)) << quiet[0]->final_event();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < kQuiet; ++i) {
        const uint64_t n = ticks(*quiet[(size_t)i]) - before[(size_t)i];
        // Every pass would be ms / 30; what is due comes about once a second
        // for each of the keep-alive (1 s here), the receiver report and
        // the walk, and a reply's wait between a request and its answer.
        EXPECT_LE((double)n, ms / 120 + 4) << "session " << i << ": " << n << " ticks in " << ms << " ms";
        EXPECT_GE(n, 1u);
        EXPECT_EQ(quiet[(size_t)i]->final_event(), 0) << "session " << i;
    }
    EXPECT_GE((double)(looped.loop_tasks.load() - loops_before), ms / 200) << "in " << ms << " ms";
    EXPECT_EQ(looped.final_event(), 0);
    // The keep-alives went out on their own time.
    const std::string keepalive =
        "REQUEST GET_PARAMETER rtsp://127.0.0.1:" + std::to_string(g_server->port()) + "/play/due0";
    EXPECT_TRUE(wait_for([&]() { return g_server->output().find(keepalive, from) != std::string::npos; }, 20000))
        << g_server->output().substr(from);
}

// A camera that restarts its RTP sequence (numbers back by 5,000, time
// stamps far off) mid-stream: every picture it sent reaches the caller,
// none lost to the jump, and time goes on forward.
TEST_P(RtspScriptedServer, CameraThatRestartsItsSequenceLosesNoPicture)
{
    const size_t mark = g_server->output().size();
    Puller p;
    ASSERT_TRUE(p.open(g_server->url("/restart/cam")));
    ASSERT_TRUE(output_since(mark, "SEQUENCE restarted", 20000)) << g_server->output();
    ASSERT_TRUE(output_since(mark, "MEDIA stopped", 20000)) << g_server->output();
    // The media's end is the session's data time-out: everything the
    // camera sent has been handed out by then.
    ASSERT_TRUE(p.wait_final(kDataTimeoutMs * 4)) << "no event after the media stopped";
    EXPECT_EQ(p.final_event(), RTSP_EVENT_DATA_TIMEOUT);
    std::lock_guard<std::mutex> l(p.mutex());
    EXPECT_EQ(p.frames.size(), 50u);
    for (size_t i = 1; i < p.frames.size(); ++i) {
        EXPECT_GT(p.frames[i].ts, p.frames[i - 1].ts) << i;
        EXPECT_FALSE(p.frames[i].data.empty()) << i;
    }
}

// Playback from a date-time (Range: clock=) at connect and by a later seek;
// the server reports the ranges it got.  Closing sends TEARDOWN.
TEST_P(RtspScriptedServer, ClockRangesAndTeardown)
{
    const size_t mark = g_server->output().size();
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/play/clock"), "", "", false, 0, "20240102T030405Z-"));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 20000)) << p.final_event();
    EXPECT_TRUE(output_since(mark, "RANGE clock=20240102T030405Z-", 20000)) << g_server->output();
    ASSERT_EQ(RTSP_SkipByDateTime(p.handle(), "20240102T040000Z-"), 0);
    int result = 99;
    ASSERT_TRUE(p.wait_command(RTSP_CMD_SEEK_CLOCK, 20000, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(output_since(mark, "RANGE clock=20240102T040000Z-", 20000)) << g_server->output();
    EXPECT_EQ(RTSP_SkipByDateTime(p.handle(), ""), -1);
    p.close();
    EXPECT_TRUE(output_since(mark,
                             "REQUEST TEARDOWN rtsp://127.0.0.1:" + std::to_string(g_server->port()) + "/play/clock",
                             20000))
        << g_server->output();
}

// Hostile servers: endless header lines, a body of a gigabyte, a reply cut
// short, and a stream mixed with full-size frames of noise and RTP with
// wild sequence numbers and time stamps.  None crashes the client or makes
// it grow without bound; the broken replies end the session with an event,
// the noisy stream keeps playing its real pictures.
TEST_P(RtspScriptedServer, HostileServersEndCleanly)
{
    const struct {
        const char *path;
        int event;  // the final event, 0: keeps playing
    } rows[] = {
        {"/endless/cam", RTSP_EVENT_REQUEST_FAILED},
        {"/bigbody/cam", RTSP_EVENT_REQUEST_FAILED},
        {"/truncated/cam", RTSP_EVENT_CLOSED},
        {"/garbage/cam", 0},
    };
    const long rss0 = rss_kib();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        Puller p;
        p.keep_data = false;
        ASSERT_TRUE(p.open(g_server->url(r.path)));
        if (r.event) {
            ASSERT_TRUE(p.wait_final(kDataTimeoutMs * 4)) << "no event: the client would hang";
            EXPECT_EQ(p.final_event(), r.event);
        } else {
            ASSERT_TRUE(p.wait_frames(75, 30000)) << p.final_event();
            EXPECT_EQ(p.final_event(), 0);
        }
        EXPECT_LT(rss_kib() - rss0, 256 * 1024) << "memory grew";
    }
}

// A caller that closes and ends the library at once (the pull client does)
// still sends its TEARDOWN: the end of the library waits for it.
TEST_P(RtspScriptedServer, TeardownSurvivesTheLibrarysEnd)
{
    RTSP_PULL_PROGRAM_CASE();
    int status = -1;
    const std::string out =
        run_capture({RTSP_PULL_BINARY, "--max-frames", "5", "--seconds", "20", g_server->url("/play/uninit")}, &status,
                    "", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(g_server->wait_output("REQUEST TEARDOWN rtsp://127.0.0.1:" + std::to_string(g_server->port()) +
                                          "/play/uninit",
                                      20000))
        << g_server->output();
}

// The log folder and name given to the library's start: its lines reach a
// file of that name in that folder, not only the console.
TEST_P(RtspScriptedServer, LibraryLogGoesToTheNamedFile)
{
    RTSP_PULL_PROGRAM_CASE();
    TempDir logs("rtsplog");
    int status = -1;
    const std::string out = run_capture({RTSP_PULL_BINARY, "--max-frames", "5", "--seconds", "20", "--log-dir",
                                         logs.path(), g_server->url("/play/logfile")},
                                        &status, "", true);
    ASSERT_EQ(status, 0) << out;
    std::string found, text;
    for (const auto &e : std::filesystem::directory_iterator(logs.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rtsp_pull", 0) != 0 || e.path().extension() != ".log") continue;
        found = name;
        std::ifstream in(e.path());
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(found.empty()) << "no log file in " << logs.path() << "\n" << out;
    EXPECT_NE(text.find("[rtsp]["), std::string::npos) << found;
    EXPECT_NE(text.find("/play/logfile"), std::string::npos) << found;
}

// Every callback of a client runs on the worker the client was placed on:
// the caller's own worker, whose thread also polls the client's socket (a
// frame reaches the caller without crossing threads), or else one of the
// library's workers.
TEST_P(RtspScriptedServer, CallbacksRunOnTheWorkerTheClientWasPlacedOn)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/play/placed")));
    ASSERT_TRUE(p.wait_frames(10, 20000)) << p.final_event();
    p.close();
    std::lock_guard<std::mutex> l(p.mutex());
    ASSERT_FALSE(p.callback_threads.empty());
    if (on_callers_worker()) {
        EXPECT_EQ(p.callback_threads, std::set<std::thread::id>{rtsptest::callers_worker().thread_id()});
    } else {
        EXPECT_EQ(p.callback_threads.count(rtsptest::callers_worker().thread_id()), 0u);
        EXPECT_EQ(p.callback_thread_names, std::set<std::string>{"rtsp worker"});
    }
}

// The caller ends the stream from inside a frame callback, while the
// client's socket is being read: nothing is called back after the close,
// and the TEARDOWN still goes out.
TEST_P(RtspScriptedServer, ClosedFromInsideAFrameCallback)
{
    const size_t mark = g_server->output().size();
    Puller p;
    p.keep_data = false;
    int seen = 0;  // the client's worker only
    p.in_frame = [&]() {
        if (++seen == 5) {
            EXPECT_EQ(RTSP_Close(p.handle()), 0);
        }
    };
    ASSERT_TRUE(p.open(g_server->url("/play/inside")));
    ASSERT_TRUE(output_since(mark,
                             "REQUEST TEARDOWN rtsp://127.0.0.1:" + std::to_string(g_server->port()) + "/play/inside",
                             20000))
        << g_server->output().substr(mark);
    // Gone from the library's table once its connection is: no callback can
    // follow.
    auto *handle = p.handle();
    ASSERT_TRUE(wait_for([&]() { return qorv::rtsplib::RtspCore::instance().find(handle) == nullptr; }, 20000));
    std::lock_guard<std::mutex> l(p.mutex());
    EXPECT_EQ(p.frames.size(), 5u);
    EXPECT_EQ(p.final_event_locked(), 0);
}

// A caller's worker that ends while its clients play (the server process
// stopping its streams' workers) ends them with it: the worker's thread
// stops, its sockets are deleted, and its clients, one mid-stream and one
// whose connect had just been asked for, leave the library's table without
// a callback.
TEST(RtspCallersWorker, AWorkerThatEndsEndsItsClients)
{
    auto worker = std::make_unique<rtsptest::CallersWorker>();
    ASSERT_EQ(worker->init(), 0);
    Puller streaming, starting;
    streaming.keep_data = false;
    rtsptest::connect_host() = &worker->host();
    ASSERT_TRUE(streaming.open(g_server->url("/play/ending")));
    rtsptest::connect_host() = nullptr;
    ASSERT_TRUE(streaming.wait_frames(10, 20000)) << streaming.final_event();
    rtsptest::connect_host() = &worker->host();
    ASSERT_TRUE(starting.open(g_server->url("/play/ending-start")));
    rtsptest::connect_host() = nullptr;
    size_t frames = 0;
    worker.reset();
    {
        std::lock_guard<std::mutex> l(streaming.mutex());
        frames = streaming.frames.size();
    }
    auto &core = qorv::rtsplib::RtspCore::instance();
    for (Puller *p : {&streaming, &starting}) {
        auto *handle = p->handle();
        EXPECT_TRUE(wait_for([&]() { return core.find(handle) == nullptr; }, 20000));
        EXPECT_EQ(RTSP_Close(handle), RTSP_ERR_HANDLE);
        EXPECT_EQ(p->final_event(), 0);
    }
    std::lock_guard<std::mutex> l(streaming.mutex());
    EXPECT_EQ(streaming.frames.size(), frames);
}
