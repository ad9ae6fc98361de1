// A test program whose one suite cannot set up, beside a test that skips
// itself: run by support_printer_test to see how such a run is reported.
#include <gtest/gtest.h>

namespace {

struct BrokenFixture : ::testing::Test {
    static void SetUpTestSuite() { FAIL() << "the fixture's server did not start"; }
};

TEST_F(BrokenFixture, NeverRuns) { SUCCEED(); }

TEST(SelfSkipping, SkipsOnPurpose) { GTEST_SKIP() << "not on this machine"; }

}  // namespace
