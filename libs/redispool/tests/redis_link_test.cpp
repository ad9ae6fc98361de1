// The hiredis connection layer against a real redis-server.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "redis_servers_fixture.h"
#include "redispool/redis_link.h"

using namespace qorv::redis;
using qorv::test::RedisServer;

namespace {

// Takes a RedisLink through dialling, AUTH, SELECT, single and queued commands, a read timeout, a
// close by the server and a failed dial, all against live servers. Each test dials its own links
// from options(), which turns a server's address into dial options with five-second limits; a test
// that studies one setting changes it before Dial(). A reply tests false when none was obtained,
// so tests assert the reply before reading its fields, while string_of() makes that check itself.
class RedisLinkTest : public qorv::redis::test_support::RedisServersTest {
protected:
    static RedisLinkOptions options(const RedisServer &s)
    {
        return {.host = s.host(),
                .port = s.port(),
                .connect_timeout_ms = 5000,
                .read_timeout_ms = 5000,
                .write_timeout_ms = 5000};
    }
    static std::string string_of(const RedisLink::Reply &r)
    {
        return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string("<not a string>");
    }
};

TEST_F(RedisLinkTest, AuthGoodAndBad)
{
    RedisLink link;
    ASSERT_TRUE(link.Dial(options(*secured))) << link.Error();

    // Before AUTH the server refuses commands with an error reply.
    RedisLink::Reply before = link.Command({"GET", "k"});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->type, REDIS_REPLY_ERROR);

    RedisLinkResult bad = link.Auth("not-the-password");
    EXPECT_EQ(bad.kind, RedisLinkResult::kRefused);
    EXPECT_EQ(bad.reply_type, REDIS_REPLY_ERROR);
    EXPECT_FALSE(bad.text.empty());
    EXPECT_FALSE(link.Failed()) << "a refused AUTH leaves the connection usable";

    RedisLinkResult good = link.Auth(secured->password());
    EXPECT_TRUE(good.ok()) << good.text;
    EXPECT_EQ(good.reply_type, REDIS_REPLY_STATUS);
    RedisLink::Reply after = link.Command({"PING"});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->type, REDIS_REPLY_STATUS);
}

TEST_F(RedisLinkTest, SelectChoosesTheDatabaseAndReportsARefusal)
{
    // Two links are needed because the selected database belongs to a connection: the key written
    // through one link in database 3 must be nil for the other in database 0 and appear once that
    // one selects 3 too.
    RedisLink a, b;
    ASSERT_TRUE(a.Dial(options(*server))) << a.Error();
    ASSERT_TRUE(b.Dial(options(*server))) << b.Error();
    ASSERT_TRUE(a.Select(3).ok());
    ASSERT_TRUE(a.Command({"SET", "k", "in-three"}));

    ASSERT_TRUE(b.Select(0).ok());
    RedisLink::Reply zero = b.Command({"GET", "k"});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->type, REDIS_REPLY_NIL);
    ASSERT_TRUE(b.Select(3).ok());
    EXPECT_EQ(string_of(b.Command({"GET", "k"})), "in-three");

    // 1 << 20 is 1048576, far above the 0 to 15 of a server with the default 16 databases, so the
    // server itself answers with an error.
    RedisLinkResult out_of_range = b.Select(1 << 20);
    EXPECT_EQ(out_of_range.kind, RedisLinkResult::kRefused);
    EXPECT_EQ(out_of_range.reply_type, REDIS_REPLY_ERROR);
    EXPECT_FALSE(out_of_range.text.empty());

    // Without a connection no server can answer, so the result is kLost and not kRefused, which
    // goes with an error reply.
    RedisLink unconnected;
    EXPECT_EQ(unconnected.Select(0).kind, RedisLinkResult::kLost);
}

TEST_F(RedisLinkTest, ArgumentListsCarryAnyBytes)
{
    RedisLink link;
    ASSERT_TRUE(link.Dial(options(*server))) << link.Error();
    // The lengths are passed because a plain literal would stop at its first zero byte. The
    // value's ten bytes are the nine written out plus the literal's closing zero, and they include
    // line ends and protocol markers that would upset anything parsing by delimiter.
    const std::string key("k\0\r\n ey", 7);
    const std::string value("\0\xff\r\n$3\r\n*", 10);
    RedisLink::Reply set = link.Command({"SET", key, value});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->type, REDIS_REPLY_STATUS);
    EXPECT_EQ(string_of(link.Command({"GET", key})), value);

    // Written ahead and read back in order.
    ASSERT_TRUE(link.Append({"SET", key, value + value}));
    ASSERT_TRUE(link.Append({"GET", key}));
    ASSERT_TRUE(link.Append({"STRLEN", key}));
    // Three appends are matched by three GetReply() calls. One too few would leave a reply for the
    // next command to pick up.
    RedisLink::Reply r1 = link.GetReply();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->type, REDIS_REPLY_STATUS);
    EXPECT_EQ(string_of(link.GetReply()), value + value);
    RedisLink::Reply r3 = link.GetReply();
    ASSERT_TRUE(r3);
    // STRLEN counts the doubled value: 2 x 10 bytes.
    EXPECT_EQ(r3->integer, 20);

    EXPECT_FALSE(link.Command({})) << "an empty list is no command";
    EXPECT_FALSE(link.Append({}));
    EXPECT_FALSE(link.Failed());
}

TEST_F(RedisLinkTest, ACommandTimesOutOnAStalledServer)
{
    // The test suspends a server of its own, so the shared ones keep answering.
    RedisServer stalled;
    ASSERT_EQ(stalled.start(), 0);
    RedisLinkOptions o = options(stalled);
    o.read_timeout_ms = 300;
    RedisLink link;
    ASSERT_TRUE(link.Dial(o)) << link.Error();
    // Suspended only after the dial, so the 300 ms limit is met by the PING and not by connecting.
    stalled.suspend();
    RedisLink::Reply r = link.Command({"PING"});
    stalled.resume();
    EXPECT_FALSE(r);
    EXPECT_TRUE(link.TimedOut());
    EXPECT_TRUE(link.Failed());
}

TEST_F(RedisLinkTest, LivenessCheckSeesTheServerCloseTheConnection)
{
    RedisLink link;
    ASSERT_TRUE(link.Dial(options(*server))) << link.Error();
    RedisLink::Reply id = link.Command({"CLIENT", "ID"});
    ASSERT_TRUE(id);
    EXPECT_FALSE(link.ClosedByServer()) << "an idle, healthy connection";

    // The kill goes over the fixture's own command path, so the link has had no failed call that
    // could tell it.
    ASSERT_TRUE(server->command({"CLIENT", "KILL", "ID", std::to_string(id->integer)}).ok);
    // Wait for the close to reach this end of the socket.
    pollfd p{};
    p.fd = link.context()->fd;
    p.events = POLLIN;
    // A closed peer makes the socket readable, so poll() returns 1; 0 would mean ten seconds
    // passed without the close arriving.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_TRUE(link.ClosedByServer());

    link.Free();
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.ClosedByServer()) << "nothing to look at without a connection";
    // Freed links dial again.
    ASSERT_TRUE(link.Dial(options(*server))) << link.Error();
    EXPECT_TRUE(link.Command({"PING"}));
}

TEST_F(RedisLinkTest, TimeoutsAndKeepAliveAreSetOnTheSocket)
{
    for (bool keep_alive : {false, true}) {
        RedisLinkOptions o = options(*server);
        o.read_timeout_ms = 1500;
        o.write_timeout_ms = 2000;  // whole jiffies: the kernel rounds up
        o.keep_alive = keep_alive;
        RedisLink link;
        ASSERT_TRUE(link.Dial(o)) << link.Error();
        int fd = link.context()->fd;
        int on = -1;
        socklen_t len = sizeof(on);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        EXPECT_EQ(on != 0, keep_alive);
        timeval tv{};
        // getsockopt() reads the length as the buffer size, and it still holds that of an int
        // here.
        len = sizeof(tv);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        // 1500 ms comes back as 1 s and 500000 us, which is 1000 + 500.
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 2000);
    }
}

TEST_F(RedisLinkTest, DialFailureGivesTheReason)
{
    // Kept outside the block so that the number outlives the server that was listening on it.
    int port;
    {
        RedisServer gone;
        ASSERT_EQ(gone.start(), 0);
        port = gone.port();
    }
    RedisLinkOptions o = options(*server);
    o.port = port;
    o.keep_alive = true;
    RedisLink link;
    EXPECT_FALSE(link.Dial(o));
    EXPECT_FALSE(link.Error().empty());
    EXPECT_FALSE(link.Connected());
    EXPECT_FALSE(link.Command({"PING"}));
}

}  // namespace
