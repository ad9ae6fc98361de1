// The wait for a starting server: a server that ends is told apart from one
// that is still starting (only the first is worth starting again), and one
// that answers is ready however many polls it took.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace {

using qorv::test::ChildProcess;
using qorv::test::StartWait;

TEST(WaitUntilReady, TellsAReadyServerFromAnEndedAndAStalledOne)
{
    struct Case {
        const char *name;
        const char *script;  // the "server"
        int ready_on_call;   // ready() holds from this call on; 0: never
        int limit_ms;
        StartWait expected;
        bool still_running;
    };
    const Case cases[] = {
        {"answers at once", "exec sleep 60", 1, 60000, StartWait::Ready, true},
        {"answers after some polls", "exec sleep 60", 4, 60000, StartWait::Ready, true},
        {"ends before answering", "exit 3", 0, 60000, StartWait::Ended, false},
        {"ends after a while", "sleep 0.2; exit 3", 0, 60000, StartWait::Ended, false},
        {"runs but never answers", "exec sleep 60", 0, 300, StartWait::TimedOut, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(child.started());
        int calls = 0;
        const StartWait got = qorv::test::wait_until_ready(
            child, [&] { return c.ready_on_call > 0 && ++calls >= c.ready_on_call; }, 20, c.limit_ms);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(child.running(), c.still_running);
        if (c.ready_on_call > 0) {
            EXPECT_EQ(calls, c.ready_on_call);
        }
        if (!c.still_running) {
            EXPECT_EQ(child.wait_exit(0), 3);
        }
    }
}

}  // namespace
