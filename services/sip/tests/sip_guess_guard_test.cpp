// The registrar's bound on password guessing, on a hand-driven clock: a few
// free failures per id and per address, then waits doubling to a cap; the
// device's own address is never held by guesses from elsewhere.
#include <gtest/gtest.h>

#include "digest/guess_guard.h"

using sip::digest::GuessGuard;
using sip::digest::GuessGuardOptions;
using sip::stack::ManualClock;

namespace {

const std::string kCam = "34020000001320000001";
const std::string kOther = "34020000001320000002";
const std::string kHome = "10.0.0.5";
const std::string kGuesser = "10.9.9.9";

GuessGuardOptions small()
{
    GuessGuardOptions o;
    o.free_failures = 3;
    o.base_ms = 1000;
    o.cap_ms = 8000;
    o.forget_ms = 60000;
    o.max_keys = 100;
    return o;
}

}  // namespace

TEST(SipGuessGuard, WaitsDoubleAfterTheFreeFailuresUpToTheCap)
{
    ManualClock clock;
    GuessGuard g(small(), clock);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, g.Wait(kCam, kGuesser));
        g.Failed(kCam, kGuesser);
    }
    EXPECT_EQ(0, g.Wait(kCam, kGuesser));
    // Each failure once the wait is over: 1 s, 2 s, 4 s, then the cap.
    for (int64_t expected : {1000, 2000, 4000, 8000, 8000}) {
        uint32_t n = 0;
        g.Failed(kCam, kGuesser, &n);
        EXPECT_EQ(expected, g.Wait(kCam, kGuesser)) << n;
        clock.Advance(expected - 1);
        EXPECT_EQ(1, g.Wait(kCam, kGuesser));
        clock.Advance(1);
        EXPECT_EQ(0, g.Wait(kCam, kGuesser));
    }
    // The id waits from any address, and the address for any id.
    g.Failed(kCam, kGuesser);
    EXPECT_EQ(8000, g.Wait(kCam, "10.1.1.1"));
    EXPECT_EQ(8000, g.Wait(kOther, kGuesser));
    EXPECT_EQ(0, g.Wait(kOther, "10.1.1.1"));
    // Quiet for the forget time: all forgotten.
    clock.Advance(60000);
    EXPECT_EQ(0, g.Wait(kCam, kGuesser));
    g.Failed(kCam, kGuesser);
    EXPECT_EQ(0, g.Wait(kCam, kGuesser));
}

TEST(SipGuessGuard, TheHomeAddressIsHeldOnlyByItsOwnFailures)
{
    ManualClock clock;
    GuessGuard g(small(), clock);
    g.Succeeded(kCam, kHome);
    // A flood of guesses for the device's id from elsewhere.
    for (int i = 0; i < 50; ++i) g.Failed(kCam, kGuesser);
    EXPECT_GT(g.Wait(kCam, kGuesser), 0);
    EXPECT_GT(g.Wait(kCam, "10.1.1.1"), 0);
    EXPECT_EQ(0, g.Wait(kCam, kHome));
    // The device's own wrong password: only its own back-off.
    for (int i = 0; i < 3; ++i) g.Failed(kCam, kHome);
    EXPECT_EQ(1000, g.Wait(kCam, kHome));
    clock.Advance(1000);
    EXPECT_EQ(0, g.Wait(kCam, kHome));
    // The right password clears the id and its home, not the guesser's
    // address (whatever id it tries next).
    g.Succeeded(kCam, kHome);
    EXPECT_EQ(0, g.Wait(kCam, kHome));
    EXPECT_GT(g.Wait(kOther, kGuesser), 0);
    g.Succeeded(kOther, kGuesser);
    EXPECT_GT(g.Wait(kCam, kGuesser), 0);
}

TEST(SipGuessGuard, TablesStayBoundedUnderAFloodOfIdsAndAddresses)
{
    ManualClock clock;
    GuessGuard g(small(), clock);
    for (int i = 0; i < 1000; ++i) g.Failed("3402000000132" + std::to_string(1000000 + i), "10.2." + std::to_string(i));
    EXPECT_LE(g.IdsForTest(), 100u);
    EXPECT_LE(g.SourcesForTest(), 100u);
}
