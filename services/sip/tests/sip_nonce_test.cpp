// Digest nonces: issued from the CSPRNG, accepted once within their lifetime.
#include <gtest/gtest.h>

#include <set>

#include "digest/nonce_store.h"

using sip::digest::NonceStore;
using sip::stack::ManualClock;

TEST(SipNonceStore, AcceptedOnceWithinItsLifetime)
{
    ManualClock clock;
    NonceStore store(60000, 100, clock);
    std::string n = store.Issue();
    EXPECT_EQ(32u, n.size());
    EXPECT_TRUE(store.Consume(n));
    EXPECT_FALSE(store.Consume(n));  // a replayed REGISTER
    EXPECT_FALSE(store.Consume("00000000000000000000000000000000"));  // never issued

    std::string late = store.Issue();
    clock.Advance(60001);
    EXPECT_FALSE(store.Consume(late));
    std::string edge = store.Issue();
    clock.Advance(60000);
    EXPECT_TRUE(store.Consume(edge));
}

TEST(SipNonceStore, BoundedOldestForgottenFirst)
{
    ManualClock clock;
    NonceStore store(60000, 3, clock);
    std::vector<std::string> n;
    for (int i = 0; i < 5; ++i) n.push_back(store.Issue());
    EXPECT_EQ(3u, store.Size());
    EXPECT_FALSE(store.Consume(n[0]));
    EXPECT_FALSE(store.Consume(n[1]));
    EXPECT_TRUE(store.Consume(n[4]));
    // Lapsed entries are dropped when new ones are issued.
    clock.Advance(70000);
    store.Issue();
    EXPECT_EQ(1u, store.Size());
}

TEST(SipNonceStore, NoncesDoNotRepeat)
{
    NonceStore store;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(store.Issue()).second);
}
