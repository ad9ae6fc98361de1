// The wait for a starting server: a server that ends is told apart from one
// that is still starting (only the first is worth starting again), and one
// that answers is ready however many polls it took.  A command run while
// the test's programs are read: its status comes back, and a program
// writing more than a pipe holds goes on meanwhile.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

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

TEST(RunCommandWhile, ReadsThePipesUntilTheCommandEndsAndGivesItsStatus)
{
    qorv::test::TempDir dir("run-while");
    const std::string mark = dir.file("written");
    // The program writes 2 MB (a pipe holds 64 KiB) and only then leaves
    // its mark; the command waits for the mark (or gives up after 20 s).
    ChildProcess program({"/bin/sh", "-c", "head -c 2000000 /dev/zero; touch " + mark + "; exec sleep 60"});
    ASSERT_TRUE(program.started());
    struct Case {
        const char *name;
        std::string cmd;
        int status;
    };
    const Case cases[] = {
        {"a failing command", "exit 3", 3},
        {"the program's output read meanwhile",
         "i=0; while [ ! -e " + mark + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; [ -e " + mark +
             " ] && exit 7; exit 1",
         7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qorv::test::run_command_while(c.cmd, [&] { program.pump(0); }), c.status);
    }
    EXPECT_EQ(program.out().size(), 2000000u);
}

}  // namespace
