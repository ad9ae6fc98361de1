// The event base every Kirnet loop runs on: a time-out event fires on the
// loop, which then ends by loopExit; an empty base ends at once.
#include <gtest/gtest.h>

#include "kirnet/EventBase.h"

using namespace Brakmont::Kirnet;

namespace {

TEST(KirnetEventBase, EventsAndLoop)
{
    CNetEventBase base;
    ASSERT_EQ(base.init(), 0);
    EXPECT_EQ(base.deleteEvent(nullptr), -2);
    EXPECT_EQ(base.dispatch(), -1);  // nothing registered: ends at once
    static int fired;
    fired = 0;
    struct event *e = base.addEvent(NET_EVENT_TIMEOUT, -1,
                                    [](int, short, void *arg) {
                                        ++fired;
                                        static_cast<CNetEventBase *>(arg)->loopExit();
                                    },
                                    &base, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(base.dispatch(), 0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(base.deleteEvent(e), 0);
}

}  // namespace
