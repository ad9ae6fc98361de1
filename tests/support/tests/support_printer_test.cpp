// How a test program reports a suite whose set-up failed: CTest counts a
// test whose output holds GoogleTest's skip text as skipped, so such tests
// must come out as failed (and the program must fail), while a test that
// skips itself on purpose still reads as skipped and passes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"

namespace {

struct ProbeRun {
    int status = -1;
    std::string out;
};

ProbeRun probe(const std::string &filter)
{
    qorv::test::ChildProcess p({SUITE_FAILURE_PROBE_BINARY, "--gtest_filter=" + filter});
    ProbeRun r;
    r.status = p.wait_exit(60000);
    r.out = p.out();
    return r;
}

TEST(SuiteFailurePrinter, AFailedSuiteSetUpIsReportedAsFailedNotSkipped)
{
    ProbeRun r = probe("BrokenFixture.*");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  FAILED  ] BrokenFixture.NeverRuns"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the fixture's server did not start"), std::string::npos) << r.out;
}

TEST(SuiteFailurePrinter, ATestThatSkipsItselfStillReadsAsSkipped)
{
    ProbeRun r = probe("SelfSkipping.*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  SKIPPED ] SelfSkipping.SkipsOnPurpose"), std::string::npos) << r.out;
}

}  // namespace
