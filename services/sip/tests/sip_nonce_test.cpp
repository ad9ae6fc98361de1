// Digest nonces: issued from the CSPRNG to one device id, accepted once
// within their lifetime and only for that id.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "digest/nonce_store.h"

using sip::digest::NonceStore;
using sip::stack::ManualClock;

namespace {

const std::string kCam = "34020000001320000001";
const std::string kOther = "34020000001320000002";

bool challenge_form(const std::string &n)
{
    if (n.size() != 16) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9'))) return false;
    return true;
}

}  // namespace

TEST(SipNonceStore, AcceptedOnceWithinItsLifetime)
{
    ManualClock clock;
    NonceStore store(60000, 100, clock);
    std::string n = store.Issue(kCam);
    EXPECT_TRUE(challenge_form(n)) << n;
    EXPECT_TRUE(store.Consume(n, kCam));
    EXPECT_FALSE(store.Consume(n, kCam));  // a replayed REGISTER
    EXPECT_FALSE(store.Consume("AAAAAAAAAAAAAAAA", kCam));  // never issued

    std::string late = store.Issue(kCam);
    clock.Advance(60001);
    EXPECT_FALSE(store.Consume(late, kCam));
    std::string edge = store.Issue(kCam);
    clock.Advance(60000);
    EXPECT_TRUE(store.Consume(edge, kCam));
}

TEST(SipNonceStore, BoundToTheDeviceIdItWasIssuedFor)
{
    ManualClock clock;
    NonceStore store(60000, 100, clock);
    struct Case {
        const char *name;
        std::string issued_to, answered_as;
        bool accepted;
    } cases[] = {
        {"same id", kCam, kCam, true},
        {"another device's id", kCam, kOther, false},
        {"empty id for a device's nonce", kCam, "", false},
        {"a device's id for a nonce issued to none", "", kCam, false},
        {"a longer id that begins with the device's", kCam, kCam + "?x=1", false},
    };
    for (const Case &c : cases) {
        std::string n = store.Issue(c.issued_to);
        EXPECT_EQ(c.accepted, store.Consume(n, c.answered_as)) << c.name;
        // Refused under another id, the nonce stays usable by its own device.
        if (!c.accepted) {
            EXPECT_TRUE(store.Consume(n, c.issued_to)) << c.name;
        }
    }
}

TEST(SipNonceStore, BoundedOldestForgottenFirst)
{
    ManualClock clock;
    NonceStore store(60000, 3, clock);
    std::vector<std::string> n;
    for (int i = 0; i < 5; ++i) n.push_back(store.Issue(kCam));
    EXPECT_EQ(3u, store.Size());
    EXPECT_FALSE(store.Consume(n[0], kCam));
    EXPECT_FALSE(store.Consume(n[1], kCam));
    EXPECT_TRUE(store.Consume(n[4], kCam));
    // Lapsed entries are dropped when new ones are issued.
    clock.Advance(70000);
    store.Issue(kCam);
    EXPECT_EQ(1u, store.Size());
}

TEST(SipNonceStore, NoncesDoNotRepeatAndUseTheWholeAlphabet)
{
    NonceStore store;
    std::set<std::string> seen;
    std::map<char, int> chars;
    for (int i = 0; i < 4000; ++i) {
        std::string n = store.Issue(kCam);
        ASSERT_TRUE(challenge_form(n)) << n;
        EXPECT_TRUE(seen.insert(n).second);
        for (char c : n) ++chars[c];
    }
    // 64,000 characters over 61 symbols: about 1,049 each; a symbol drawn
    // twice as often (a biased reduction) or never stands out.
    EXPECT_EQ(61u, chars.size());
    for (auto &[c, k] : chars) {
        EXPECT_GT(k, 850) << c;
        EXPECT_LT(k, 1250) << c;
    }
}

// With qop an answer carries a nonce count: the nonce answers several
// requests within its lifetime, each with a higher count; a captured answer
// (its count already taken) or a count that is no count is refused.
TEST(SipNonceStore, CountedAnswersTakeEachHigherCountOnce)
{
    ManualClock clock;
    NonceStore store(60000, 100, clock);
    std::string n = store.Issue(kCam);
    struct Step {
        const char *nc;
        std::string id;
        bool accepted;
    } steps[] = {
        {"00000001", kCam, true},
        {"00000001", kCam, false},  // the same answer again
        {"00000002", kOther, false},  // another device's id
        {"00000003", kCam, true},
        {"00000002", kCam, false},  // lower than one taken
        {"0000000A", kCam, true},  // hexadecimal, either case
        {"0000000a", kCam, false},
        {"0000000b", kCam, true},
        {"1", kCam, false},          // not 8 digits
        {"0000000x", kCam, false},
        {"00000000", kCam, false},   // never a count
        {"-0000010", kCam, false},
    };
    for (const Step &s : steps) EXPECT_EQ(s.accepted, store.Consume(n, s.id, s.nc)) << s.nc;
    // Past its lifetime no count is taken, and the nonce is gone.
    clock.Advance(60001);
    EXPECT_FALSE(store.Consume(n, kCam, "000000ff"));
    EXPECT_EQ(0u, store.Size());
    // Taken once without a count, the nonce is gone for counted answers.
    std::string once = store.Issue(kCam);
    EXPECT_TRUE(store.Consume(once, kCam));
    EXPECT_FALSE(store.Consume(once, kCam, "00000001"));
    // Never issued, empty: refused with a count as without.
    EXPECT_FALSE(store.Consume("AAAAAAAAAAAAAAAA", kCam, "00000001"));
    EXPECT_FALSE(store.Consume("", kCam, "00000001"));
    EXPECT_FALSE(store.Consume("", kCam));
}

// Challenges at a sustained rate: every nonce waits its lifetime (counted
// answers keep theirs, unanswered ones wait anyway) or is answered at once.
// Under the bound no nonce goes before its time, whatever the rate; over
// it the oldest go first and are counted; answered nonces give their room
// back at once, so they never fill the store.
TEST(SipNonceStore, SustainedChallengesKeepTheirLifetimeUnderTheBound)
{
    struct Case {
        const char *name;
        size_t bound;
        int per_second;
        bool answered;  // answered at once without a count
        size_t waiting;  // nonces waiting at the end (at most the bound)
        bool early;      // some went before their time
    };
    const Case cases[] = {
        {"counted answers at 10,000/s within the bound", 600000, 10000, false, 600000, false},
        {"counted answers at 10,000/s over the bound", 200000, 10000, false, 200000, true},
        {"answered at once at 10,000/s", 1000, 10000, true, 0, false},
    };
    for (const Case &c : cases) {
        ManualClock clock;
        NonceStore store(60000, c.bound, clock);
        std::vector<std::string> recent;  // issued in the last 100 ms
        for (int ms = 0; ms < 60000; ++ms) {
            for (int k = 0; k < c.per_second / 1000; ++k) {
                std::string n = store.Issue(kCam);
                if (c.answered) {
                    ASSERT_TRUE(store.Consume(n, kCam)) << c.name;
                } else if (ms == 100 && k == 0) {
                    ASSERT_TRUE(store.Consume(n, kCam, "00000001")) << c.name;
                    recent.push_back(n);
                }
            }
            clock.Advance(1);
        }
        EXPECT_EQ(c.waiting, store.Size()) << c.name;
        EXPECT_EQ(c.early, store.Evicted() > 0) << c.name;
        // A counted nonce issued 59.9 s ago answers its next count while it
        // is kept.
        for (const std::string &n : recent) EXPECT_EQ(!c.early, store.Consume(n, kCam, "00000002")) << c.name;
    }
}
