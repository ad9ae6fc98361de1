// The servers' readiness signal and its test-side wait: the datagram's
// form, the ports read back from it, a child that ends instead of
// signalling, and no signal without the variable.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "ready/ready_signal.h"
#include "tests/support/child_process.h"
#include "tests/support/ready_wait.h"

using namespace qorv::test;

TEST(ReadySignalTest, SignalIsWaitedForAndNamesThePorts)
{
    ReadySignal ready;
    ASSERT_TRUE(ready.ok());
    ChildOptions quiet;
    quiet.output = ChildOptions::Output::Null;
    quiet.search_path = true;
    ChildProcess running({"sleep", "60"}, quiet);
    ASSERT_TRUE(running.started());
    // The signal as a server gives it (here from this process).
    ASSERT_EQ(setenv(qorv::ready::kSocketVariable, ready.path().c_str(), 1), 0);
    ASSERT_TRUE(qorv::ready::signal_ready("demo-server", {{"rtmp", 1935}, {"http", 8080}}));
    // Given once: the variable is gone, a second call sends nothing.
    EXPECT_EQ(getenv(qorv::ready::kSocketVariable), nullptr);
    EXPECT_FALSE(qorv::ready::signal_ready("demo-server"));
    EXPECT_EQ(ready.wait(running, 10000), StartWait::Ready);
    EXPECT_EQ(ready.message(), "READY=1\nNAME=demo-server\nPID=" + std::to_string(getpid()) +
                                   "\nPORTS=rtmp=1935,http=8080\n");
    EXPECT_EQ(ready.port("rtmp"), 1935);
    EXPECT_EQ(ready.port("http"), 8080);
    EXPECT_EQ(ready.port("rtsp"), -1);
}

TEST(ReadySignalTest, ChildThatEndsFirstIsToldApart)
{
    ReadySignal ready;
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    o.env.push_back(ready.env());
    ChildProcess ends({"true"}, o);
    ASSERT_TRUE(ends.started());
    EXPECT_EQ(ready.wait(ends, 60000), StartWait::Ended);
    EXPECT_TRUE(ready.message().empty());
}
