// A process that makes the timer thread before anything has used OpenSSL,
// first uses OpenSSL on that thread (as a periodic HTTPS registration or a
// JWT signature does), and then ends by returning from main.  It writes one
// line when the timer thread ends and one when OpenSSL's exit clean-up
// runs, so the test sees in which order the two happened.
//
// It links Kirnet alone: nothing else in the process may set OpenSSL up
// before main (some shared libraries do it from their constructors, which
// would hide the order this probe is about).
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kirnet/timer/Timer.h"

namespace {

void say(const char *line)
{
    ssize_t n = write(STDOUT_FILENO, line, strlen(line));
    (void)n;
}

// Lives in the timer thread's storage: destroyed when that thread ends.
struct ThreadEndMark {
    ~ThreadEndMark() { say("timer thread ended\n"); }
};

void openssl_cleaned_up() { say("openssl cleaned up\n"); }

}  // namespace

int main()
{
    std::mutex lock;
    std::condition_variable ran;
    bool done = false;
    int failed = 0;
    {
        Brakmont::Kirnet::CTimer timer;
        timer.start([&] {
            static thread_local ThreadEndMark mark;
            unsigned char bytes[16];
            std::lock_guard<std::mutex> g(lock);
            if (!done && RAND_bytes(bytes, sizeof bytes) != 1) failed = 1;
            done = true;
            ran.notify_all();
        }, 1);
        std::unique_lock<std::mutex> g(lock);
        ran.wait(g, [&] { return done; });
    }
    if (OPENSSL_atexit(openssl_cleaned_up) != 1) return 3;
    say("main returns\n");
    return failed;
}
