// The Redis pool against a real redis-server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "redis_servers_fixture.h"
#include "redispool/redis_pool.h"

using namespace qorv;
using namespace qorv::redis;
using qorv::test::RedisServer;

namespace {

// Borrows connections from a RedisPool, runs commands on them and judges the pool by its dial,
// borrow-test, idle, active and closed counts. Get() lends a handle whose Err() tells whether a
// connection was obtained; Close() or the end of the handle's scope gives it back. Many tests
// therefore use the first handle in an inner block, so that it is back before counts are read or
// the next Get() runs. Connections are told apart by the id the server gives them, and the tests
// about resting time move a ManualClock instead of sleeping.
class RedisPoolTest : public qorv::redis::test_support::RedisServersTest {
protected:
    static RedisPoolOptions options(const RedisServer &s)
    {
        RedisPoolOptions o;
        o.host = s.host();
        o.port = s.port();
        o.password = s.password();
        return o;
    }
    // The server-side id of the connection behind a handle.
    static long long client_id(RedisConn &c)
    {
        // This sends a real command, so the handle must still work.
        RedisReply r;
        EXPECT_TRUE(c.Do({"CLIENT", "ID"}, r).ok());
        return r.integer;
    }
    static bool server_has_client(long long id)
    {
        auto r = server->command({"CLIENT", "LIST"});
        // The blank after the number ends the match; without it, id 7 would also be found in
        // "id=71".
        return r.str.find("id=" + std::to_string(id) + " ") != std::string::npos;
    }
};

// A clock the test moves by hand.
struct ManualClock {
    std::atomic<int64_t> offset_s{0};
    // Taken once, so the clock stands still until a test changes the offset; real time spent in a
    // test doesn't age a connection.
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    RedisPool::Clock fn()
    {
        // The function keeps a pointer to this object, so the clock must outlive the pool that
        // uses it. The tests declare it before the pool, which is then destroyed first.
        return [this] { return base + std::chrono::seconds(offset_s.load()); };
    }
};

TEST_F(RedisPoolTest, CommandsRepliesAndNil)
{
    auto pool = RedisPool::New(options(*server));
    RedisConn c = pool->Get();
    ASSERT_TRUE(c.Err().ok()) << c.Err().text();
    RedisReply r;
    ASSERT_TRUE(c.Do({"SET", "k", std::string("a\0b", 3)}, r).ok());
    EXPECT_EQ(r.type, RedisReply::kStatus);
    EXPECT_EQ(r.str, "OK");
    ASSERT_TRUE(c.Do({"GET", "k"}, r).ok());
    std::string s;
    ASSERT_TRUE(r.String(s).ok());
    EXPECT_EQ(s, std::string("a\0b", 3));  // binary safe both ways

    // A missing key is a nil reply, distinct from an empty string.
    ASSERT_TRUE(c.Do({"GET", "missing"}, r).ok());
    EXPECT_TRUE(r.IsNil());
    // The nil shows up as an error of the conversion; Do() itself succeeded, since the server did
    // answer.
    Error nil = r.String(s);
    EXPECT_TRUE(IsErrNil(nil));
    ASSERT_TRUE(c.Do({"SET", "empty", ""}).ok());
    ASSERT_TRUE(c.Do({"GET", "empty"}, r).ok());
    EXPECT_FALSE(r.IsNil());
    EXPECT_TRUE(r.String(s).ok());
    EXPECT_EQ(s, "");

    // Int() is tried on both forms a number arrives in: INCRBY answers with an integer reply, GET
    // with the string "41".
    ASSERT_TRUE(c.Do({"INCRBY", "n", "41"}, r).ok());
    long long n = 0;
    ASSERT_TRUE(r.Int(n).ok());
    EXPECT_EQ(n, 41);
    ASSERT_TRUE(c.Do({"GET", "n"}, r).ok());
    ASSERT_TRUE(r.Int(n).ok());
    EXPECT_EQ(n, 41);

    ASSERT_TRUE(c.Do({"RPUSH", "l", "x", "y"}).ok());
    ASSERT_TRUE(c.Do({"LRANGE", "l", "0", "-1"}, r).ok());
    ASSERT_EQ(r.type, RedisReply::kArray);
    ASSERT_EQ(r.elements.size(), 2u);
    EXPECT_EQ(r.elements[1].str, "y");
}

TEST_F(RedisPoolTest, ErrorReplyKeepsTheConnectionUsable)
{
    auto pool = RedisPool::New(options(*server));
    {
        RedisConn c = pool->Get();
        RedisReply r;
        // An error reply is reported twice: as the returned error and as a reply of type kError.
        Error err = c.Do({"NOSUCHCOMMAND", "x"}, r);
        ASSERT_TRUE(err.failed());
        EXPECT_NE(err.text().find("unknown command"), std::string::npos) << err.text();
        EXPECT_EQ(r.type, RedisReply::kError);
        EXPECT_TRUE(c.Do({"PING"}).ok());
    }
    // Counted after the handle's scope has ended: one idle connection means the error reply did
    // not get it closed.
    EXPECT_EQ(pool->IdleCount(), 1u);
    EXPECT_EQ(pool->ActiveCount(), 0u);
}

TEST_F(RedisPoolTest, PipelineRepliesInOrderAndItsFirstErrorReply)
{
    auto pool = RedisPool::New(options(*server));
    RedisConn c = pool->Get();
    ASSERT_TRUE(c.Err().ok()) << c.Err().text();
    std::vector<RedisReply> replies;
    ASSERT_TRUE(c.DoPipeline({{"SELECT", "0"}, {"SET", "pk", "v1", "EX", "60"}, {"GET", "pk"}, {"GET", "pk-none"}},
                             replies)
                    .ok());
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].str, "OK");
    EXPECT_EQ(replies[1].str, "OK");
    EXPECT_EQ(replies[2].str, "v1");
    EXPECT_TRUE(replies[3].IsNil());

    // An error reply in the middle: every reply is still read (the
    // connection stays in step), the first error is returned.
    Error err = c.DoPipeline({{"SET", "pk", "v2"}, {"NOSUCHCOMMAND"}, {"INCR", "pk"}, {"GET", "pk"}}, replies);
    // Two commands fail here, as INCR can't work on "v2" either. The returned error is that of the
    // earlier one, the second is found in its own place at replies[2], and the GET after both
    // still reads "v2".
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("unknown command"), std::string::npos) << err.text();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[2].type, RedisReply::kError);
    EXPECT_EQ(replies[3].str, "v2");
    RedisReply r;
    ASSERT_TRUE(c.Do({"PING"}, r).ok());
    EXPECT_EQ(r.str, "PONG") << "the next command gets its own reply";
    EXPECT_TRUE(c.DoPipeline({{"PING"}, {}}, replies).failed()) << "an empty command is refused";
}

TEST_F(RedisPoolTest, PipelineOnAStalledServerBreaksTheConnection)
{
    RedisServer stalled;
    ASSERT_EQ(stalled.start(), 0);
    RedisPoolOptions o = options(stalled);
    o.read_timeout_ms = 300;
    auto pool = RedisPool::New(o);
    {
        RedisConn c = pool->Get();
        ASSERT_TRUE(c.Err().ok());
        stalled.suspend();
        std::vector<RedisReply> replies;
        Error err = c.DoPipeline({{"PING"}, {"PING"}}, replies);
        stalled.resume();
        ASSERT_TRUE(err.failed());
        EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
        // A timeout gives no partial result, unlike an error reply, which leaves the list
        // complete.
        EXPECT_TRUE(replies.empty());
        EXPECT_TRUE(c.Do({"PING"}).failed()) << "late replies must not be taken for later commands";
    }
    // The handle has been given back by now, but its connection was not kept for lending.
    EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST_F(RedisPoolTest, PasswordIsSentOnEveryNewConnection)
{
    std::shared_ptr<RedisPool> pool;
    ASSERT_TRUE(OpenRedisPool(secured->host(), secured->port(), secured->password(), pool).ok());
    // Holding the handles forces new connections. If each went back before the next Get(), a
    // single connection could serve all four rounds.
    std::vector<RedisConn> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(pool->Get());
        ASSERT_TRUE(held.back().Err().ok());
        EXPECT_TRUE(held.back().Do({"SET", "a" + std::to_string(i), "1"}).ok());
    }
    EXPECT_EQ(pool->DialCount(), 4u);  // the probe (lent again first) and three more
}

TEST_F(RedisPoolTest, ProbeFailures)
{
    struct Case {
        const char *name;
        std::string host;
        int port;
        std::string password;
        std::string expect;  // part of the error
    };
    const int dead_port = qorv::test::free_tcp_port();
    // Each expected text is only a fragment, since the server words part of these errors. The
    // trial passwords must not occur in that wording, or the check below would take it for a leak.
    // 70000 lies above 65535, the highest TCP port.
    std::vector<Case> cases = {
        {"refused", "127.0.0.1", dead_port, "", "dial tcp 127.0.0.1:" + std::to_string(dead_port)},
        {"wrong password", secured->host(), secured->port(), "not-it", "WRONGPASS"},
        {"password on a server without one", server->host(), server->port(), "extra", "AUTH"},
        {"port out of range", "127.0.0.1", 70000, "", "invalid port"},
    };
    for (const auto &c : cases) {
        std::shared_ptr<RedisPool> pool;
        Error err = OpenRedisPool(c.host, c.port, c.password, pool);
        ASSERT_TRUE(err.failed()) << c.name;
        EXPECT_NE(err.text().find(c.expect), std::string::npos) << c.name << ": " << err.text();
        // A password never appears in an error text.
        if (!c.password.empty()) {
            EXPECT_EQ(err.text().find(c.password), std::string::npos) << c.name;
        }
    }
}

TEST_F(RedisPoolTest, ServerWantingAPasswordPassesTheProbeWithoutOne)
{
    // The probe sends no command, so the refusal shows at the first real one.
    std::shared_ptr<RedisPool> pool;
    ASSERT_TRUE(OpenRedisPool(secured->host(), secured->port(), "", pool).ok());
    RedisConn c = pool->Get();
    Error err = c.Do({"GET", "x"});
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("NOAUTH"), std::string::npos) << err.text();
}

TEST_F(RedisPoolTest, IdleConnectionIsPingedOnlyAfterSixtySeconds)
{
    ManualClock clock;
    auto pool = RedisPool::New(options(*server));
    pool->SetClockForTest(clock.fn());
    long long first_id;
    {
        RedisConn c = pool->Get();
        first_id = client_id(c);
    }
    struct Step {
        int64_t rest_s;
        uint64_t tests_after;
    };
    // Rested 59 s: lent without a test.  61 s: PINGed first.
    for (Step s : {Step{59, 0}, Step{61, 1}}) {
        // The steps add up, so the clock reads 59 s and then 120 s. The rest is still 61 s in the
        // second round, because the connection was given back at 59 s.
        clock.offset_s += s.rest_s;
        RedisConn c = pool->Get();
        ASSERT_TRUE(c.Err().ok());
        EXPECT_EQ(pool->BorrowTestCount(), s.tests_after) << "after resting " << s.rest_s << " s";
        EXPECT_EQ(client_id(c), first_id);  // the same connection each time
    }
    // One dial for three loans: passing the PING keeps the connection.
    EXPECT_EQ(pool->DialCount(), 1u);
}

TEST_F(RedisPoolTest, DeadIdleConnectionIsDroppedWhenItsPingFails)
{
    ManualClock clock;
    auto pool = RedisPool::New(options(*server));
    pool->SetClockForTest(clock.fn());
    long long id;
    {
        RedisConn c = pool->Get();
        id = client_id(c);
    }
    // The server closes the connection while it lies idle in the pool, which is not told. Only the
    // PING before lending can find out, hence the 61 s rest that follows.
    ASSERT_TRUE(server->command({"CLIENT", "KILL", "ID", std::to_string(id)}).ok);
    clock.offset_s += 61;
    RedisConn c = pool->Get();
    ASSERT_TRUE(c.Err().ok());
    EXPECT_EQ(pool->BorrowTestCount(), 1u);
    EXPECT_EQ(pool->DialCount(), 2u);  // replaced by a fresh one
    // The server doesn't give an id out twice, so a different id proves a different connection.
    EXPECT_NE(client_id(c), id);
    EXPECT_TRUE(c.Do({"PING"}).ok());
}

TEST_F(RedisPoolTest, IdleConnectionsOlderThanFiveMinutesAreClosed)
{
    ManualClock clock;
    auto pool = RedisPool::New(options(*server));
    pool->SetClockForTest(clock.fn());
    long long id;
    {
        RedisConn c = pool->Get();
        id = client_id(c);
    }
    // Exactly 300 s is already too old. It is also past the sixty seconds that call for a PING,
    // yet the borrow-test count below stays 0, so age is judged first.
    clock.offset_s += 300;
    RedisConn c = pool->Get();
    ASSERT_TRUE(c.Err().ok());
    EXPECT_EQ(pool->DialCount(), 2u);
    EXPECT_EQ(pool->BorrowTestCount(), 0u);  // closed, not tested
    EXPECT_NE(client_id(c), id);
    // The server notices a closed socket in its own time, so it is asked up to 100 times, 10 ms
    // apart, about a second in all.
    for (int i = 0; i < 100 && server_has_client(id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(server_has_client(id));
}

TEST_F(RedisPoolTest, EleventhIdleConnectionClosesTheOldestIdleOne)
{
    auto pool = RedisPool::New(options(*server));
    std::vector<RedisConn> held;
    std::vector<long long> ids;
    // All eleven handles stay out together, which takes eleven separate connections; ids[i]
    // belongs to held[i].
    for (int i = 0; i < 11; ++i) {
        held.push_back(pool->Get());  // no limit on active connections
        ASSERT_TRUE(held.back().Err().ok());
        ids.push_back(client_id(held.back()));
    }
    EXPECT_EQ(pool->ActiveCount(), 11u);
    for (auto &c : held)
        c.Close();  // ids[0] goes back first, so it is the oldest idle one
    // The first ten returns fill the idle list. The eleventh goes over the limit of ten, and room
    // is made by closing ids[0], not the connection just returned.
    EXPECT_EQ(pool->IdleCount(), 10u);
    EXPECT_EQ(pool->ActiveCount(), 0u);
    EXPECT_EQ(pool->ClosedCount(), 1u);
    for (int i = 0; i < 100 && server_has_client(ids[0]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(server_has_client(ids[0]));
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_TRUE(server_has_client(ids[i])) << i;
    // The most recently returned connection is lent first.
    RedisConn c = pool->Get();
    // ids.back() was closed last in the loop above, so it is the one on top.
    EXPECT_EQ(client_id(c), ids.back());
}

TEST_F(RedisPoolTest, BrokenConnectionIsNotReused)
{
    RedisServer stalled;
    ASSERT_EQ(stalled.start(), 0);
    RedisPoolOptions o = options(stalled);
    o.read_timeout_ms = 300;
    auto pool = RedisPool::New(o);
    {
        RedisConn c = pool->Get();
        ASSERT_TRUE(c.Err().ok());
        stalled.suspend();
        auto t0 = std::chrono::steady_clock::now();
        Error err = c.Do({"PING"});
        auto took = std::chrono::steady_clock::now() - t0;
        stalled.resume();
        ASSERT_TRUE(err.failed());
        EXPECT_NE(err.text().find("i/o timeout"), std::string::npos) << err.text();
        // Ten times the 300 ms limit: loose enough for a busy machine, while still showing that
        // the wait was cut short.
        EXPECT_LT(took, std::chrono::seconds(3));
        // The handle stays failed: a late reply must not be taken for the
        // answer of the next command.
        EXPECT_TRUE(c.Do({"PING"}).failed());
    }
    EXPECT_EQ(pool->IdleCount(), 0u);
    // Closed on its return, so the Get() below has to dial, which makes two dials in all.
    EXPECT_EQ(pool->ClosedCount(), 1u);
    RedisConn c = pool->Get();
    EXPECT_TRUE(c.Do({"PING"}).ok());
    EXPECT_EQ(pool->DialCount(), 2u);
}

TEST_F(RedisPoolTest, ConcurrentUsers)
{
    auto pool = RedisPool::New(options(*server));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Borrowed and given back in every round, so the threads compete for the pool 1600
                // times and not just once each.
                RedisConn c = pool->Get();
                if (c.Do({"INCR", "counter"}).failed())
                    failures++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads x 200 rounds. INCR is atomic on the server, so a lost or repeated command would
    // show in this number.
    EXPECT_EQ(server->get("counter"), "1600");
    // The threads are joined and their handles gone, so nothing may still count as lent.
    EXPECT_EQ(pool->ActiveCount(), 0u);
    EXPECT_LE(pool->IdleCount(), 10u);
}

TEST_F(RedisPoolTest, ClosedPoolLendsNothing)
{
    auto pool = RedisPool::New(options(*server));
    // Close() must deal with two cases at once: this connection, still lent out, and the one from
    // the next line, already back and idle.
    RedisConn held = pool->Get();
    { RedisConn back = pool->Get(); }
    EXPECT_EQ(pool->IdleCount(), 1u);
    pool->Close();
    EXPECT_EQ(pool->IdleCount(), 0u);
    // A closed pool still returns a handle. The failure sits in its Err() and in what Do()
    // returns, so a caller checks those.
    RedisConn c = pool->Get();
    EXPECT_TRUE(c.Err().failed());
    EXPECT_TRUE(c.Do({"PING"}).failed());
    // A connection still out is closed when it comes back.
    EXPECT_TRUE(held.Do({"PING"}).ok());
    held.Close();
    EXPECT_EQ(pool->IdleCount(), 0u);
}

}  // namespace
