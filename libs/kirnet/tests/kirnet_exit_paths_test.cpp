// The process stays alive when it runs out of descriptors during an
// outgoing request, and ends cleanly when a timer's function ends it.
// Each case runs in a child forked before this program made any thread or
// timer, so the child has the library's process-wide objects to itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kirnet/http/HttpClient.h"
#include "kirnet/http/HttpServer.h"
#include "kirnet/timer/Timer.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Kirnet;

namespace {

// Runs `body` in a child; its exit status as waitpid gives it.  The child
// ends by SIGALRM if it hangs.
int inChild(const std::function<int()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A GET of /v1/ok on 127.0.0.1:port with the thread's client.
int get(int port, int &status)
{
    auto req = std::make_shared<httpRequestT>();
    req->host = "127.0.0.1";
    req->port = port;
    req->method = "GET";
    req->uri = "/v1/ok";
    req->timeout = 10;
    auto resp = std::make_shared<httpResponseT>();
    resp->statusCode = -1;
    CHttpClient client;
    int r = client.doRequest(req, resp);
    status = resp->statusCode;
    return r;
}

// Takes every free descriptor; gives them back when destroyed.
struct Exhaust {
    std::vector<int> fds;
    Exhaust()
    {
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
        }
    }
    ~Exhaust()
    {
        for (int fd : fds) close(fd);
    }
};

// Outgoing requests on the timer thread (as the gateway's probes run)
// while every descriptor is taken: the requests fail, the process lives
// on, and requests succeed again once descriptors are free.
TEST(KirnetExitPaths, RunningOutOfDescriptorsDuringARequestLeavesTheProcessAlive)
{
    int port = qorv::test::free_tcp_port();
    int status = inChild([port]() {
        struct rlimit rl = {256, 256};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
        CHttpServer server;
        if (server.init(0, 10) != 0) return 11;
        server.addRoute("GET", "/v1/ok", [](const HttpRequestPtr &, HttpResponsePtr &resp) { resp->body = "ok"; });
        if (server.start("127.0.0.1", port) != 0) return 12;
        std::mutex lock;
        std::condition_variable cv;
        int step = 0, failures = 0;
        CTimer timer;
        timer.start([&]() {
            std::lock_guard<std::mutex> g(lock);
            int code = 0;
            if (step == 0) {
                // The thread's first request makes its loop.
                if (get(port, code) != 0 || code != 200) ++failures;
            } else if (step == 1) {
                Exhaust all;
                int r = get(port, code);
                if (r == 0 && code == 200) ++failures;  // it cannot have been answered
            } else if (step == 2) {
                if (get(port, code) != 0 || code != 200) ++failures;
            }
            if (step < 3) ++step;
            cv.notify_all();
        }, 10);
        // A new thread, whose first request finds no descriptors for its loop.
        std::thread fresh([&]() {
            std::unique_lock<std::mutex> g(lock);
            cv.wait(g, [&] { return step == 3; });
            int code = 0, r;
            {
                Exhaust all;
                r = get(port, code);
            }
            if (r != -1) ++failures;
            if (get(port, code) != 0 || code != 200) ++failures;
        });
        fresh.join();
        timer.stop();
        server.stop();
        return failures == 0 ? 0 : 20 + failures;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A timer's function that ends the process (as a fatal path does) ends it
// with its own status: the timer thread does not wait for itself.
TEST(KirnetExitPaths, ExitFromATimersFunctionEndsTheProcessCleanly)
{
    int status = inChild([]() {
        CTimer timer;
        timer.start([]() { exit(7); }, 10);
        for (;;) pause();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A process whose timer thread came before any use of OpenSSL and then used
// it ends with the timer thread gone before OpenSSL cleans up: OpenSSL frees
// a thread's own state (its error queue, its random generators) only while
// it is still set up, so a thread outliving its clean-up leaks that state.
TEST(KirnetExitPaths, TheTimerThreadEndsBeforeOpenSslCleansUpAtExit)
{
    qorv::test::ChildProcess probe({KIRNET_TIMER_EXIT_PROBE_BINARY});
    ASSERT_TRUE(probe.started());
    int status = probe.wait_exit(120000);
    const std::string &out = probe.out();
    EXPECT_EQ(status, 0) << out;
    size_t returned = out.find("main returns\n");
    size_t thread_end = out.find("timer thread ended\n");
    size_t cleanup = out.find("openssl cleaned up\n");
    ASSERT_NE(returned, std::string::npos) << out;
    ASSERT_NE(thread_end, std::string::npos) << out;
    ASSERT_NE(cleanup, std::string::npos) << out;
    EXPECT_LT(returned, thread_end) << out;
    EXPECT_LT(thread_end, cleanup) << out;
}

}  // namespace
