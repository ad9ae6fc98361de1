// gb_load's cameras find the camera an answer is for from the number in its
// Call-ID: every camera of a long run (up to the 10,000,000 its device ids
// have room for) must get its own answers back, and a number no camera
// made must name none.
#include <gtest/gtest.h>

#include <string>

#include "bench/gb_load_calls.h"

namespace {

TEST(GbLoadCalls, EveryCameraGetsItsOwnAnswers)
{
    // Around the largest index whose spread number fits 32 bits (542,362),
    // past it, and the last camera the device ids can name.
    const size_t cameras[] = {0, 1, 2, 542361, 542362, 542363, 542364, 600000, 960000, 4294967, 9999999};
    for (size_t i : cameras) {
        const std::string callid = "reg" + std::to_string(gbload::call_number(i)) + "@127.0.0.3";
        EXPECT_EQ(gbload::camera_of_call(callid.c_str() + 3), (long)i) << "camera " << i << ", Call-ID " << callid;
    }
}

TEST(GbLoadCalls, NumbersNoCameraMadeNameNone)
{
    const char *numbers[] = {"0", "", "x", "2", "7919", "7921"};
    for (const char *n : numbers) EXPECT_EQ(gbload::camera_of_call(n), -1) << '"' << n << '"';
}

}  // namespace
