// The MySQL handle and its start-up helpers against a real MariaDB server.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "database/mysql.h"
#include "tests/support/mariadb_server.h"

using namespace svc;
using namespace svc::database;
using namespace std::chrono_literals;
using qorv::test::MariaDbServer;

namespace {

// The suite shares one MariaDB server through static members, while a new fixture object is made
// per test. The phases are ordinary member functions that the TEST_F bodies at the end run through
// member pointers. A phase starts with reset_table and opens its own handle, so it relies on no
// rows or connections left by an earlier one.
class MysqlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new MariaDbServer();
        started = server->start() == 0;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    // A server that did not start fails every test (a failure in the suite
    // set-up alone would only show as skipped tests).
    void SetUp() override { ASSERT_TRUE(started) << "mariadbd did not start"; }

public:
    // Dropping the table, rather than emptying it, also restarts AUTO_INCREMENT at 1. The
    // LastInsertId checks for 1 and 2 and the update of ids 1 and 2 depend on that.
    void reset_table()
    {
        ASSERT_EQ(server->sql("DROP TABLE IF EXISTS t; CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, "
                              "name VARCHAR(255) NULL, n INT NULL, f DOUBLE NULL, b VARBINARY(64) NULL, "
                              "at DATETIME NULL) CHARACTER SET utf8mb4;"),
                  0);
    }
    // Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
    // function that returns one.
    static std::shared_ptr<MysqlDB> open(int max_conns = 10)
    {
        std::shared_ptr<MysqlDB> db;
        Error err = OpenMysql(server->user(), server->password(), server->host(), server->port(), server->database(),
                              max_conns, db);
        EXPECT_TRUE(err.ok()) << err.text();
        return db;
    }
    // Counts through the server helper and not through a MysqlDB handle, so rows a transaction has
    // not committed yet are left out.
    static int count_rows()
    {
        std::string out;
        EXPECT_EQ(server->sql("SELECT COUNT(*) FROM t;", &out), 0);
        return atoi(out.c_str());
    }

    // The phases must be public: a TEST_F body belongs to a derived class, and C++ does not let it
    // form a pointer such as &MysqlTest::OpenFailures to a protected member of the base.
    void StatementsWithArgumentsRoundTrip();
    void ServerErrorsAreReturned();
    void TransactionsCommitAndRollBack();
    void OpenConnectionsStayWithinTheMaximum();
    void ConnectionKilledWhileIdleIsReplaced();
    void OpenFailures();
    void ConnectMysqlEndsTheProcessOnFailure();
    void DisconnectClosesTheHandle();

    static MariaDbServer *server;
    static bool started;
};
MariaDbServer *MysqlTest::server = nullptr;
bool MysqlTest::started = false;

TEST(MysqlInterpolate, PlaceholdersBecomeLiterals)
{
    struct Case {
        const char *query;
        std::vector<SqlArg> args;
        const char *expect;  // nullptr: an error is expected
    };
    // The string with a NUL is built with an explicit length of 5 (a, NUL, b, backslash, newline),
    // as a plain literal would end at the NUL. 18446744073709551615 is the largest unsigned 64-bit
    // value, so it must not pass through a signed type. The last three cases expect an error: too
    // few arguments, too many, and NaN, which has no SQL literal.
    std::vector<Case> cases = {
        {"SELECT ?", {SqlArg(42)}, "SELECT 42"},
        {"SELECT ?, ?", {SqlArg(-7LL), SqlArg(18446744073709551615ULL)}, "SELECT -7, 18446744073709551615"},
        {"SELECT ?", {SqlArg(nullptr)}, "SELECT NULL"},
        {"SELECT ?", {SqlArg(true)}, "SELECT 1"},
        {"SELECT ?", {SqlArg(0.5)}, "SELECT 0.5"},
        {"SELECT ?", {SqlArg("it's")}, "SELECT 'it\\'s'"},
        {"SELECT ?", {SqlArg(std::string("a\0b\\\n", 5))}, "SELECT 'a\\0b\\\\\\n'"},
        {"SELECT ?", {SqlArg::Bytes(std::string("\x01\xff", 2))}, "SELECT X'01FF'"},
        {"SELECT ?", {SqlArg::Bytes("")}, "SELECT ''"},
        // Question marks inside quotes, identifiers and comments are text.
        {"SELECT '?', \"?\", `a?`, ? -- ?\n", {SqlArg(1)}, "SELECT '?', \"?\", `a?`, 1 -- ?\n"},
        {"SELECT 'it''s ?', ? /* ? */", {SqlArg(2)}, "SELECT 'it''s ?', 2 /* ? */"},
        {"SELECT 'a\\'?', ?", {SqlArg(3)}, "SELECT 'a\\'?', 3"},
        {"SELECT ?, ?", {SqlArg(1)}, nullptr},
        {"SELECT 1", {SqlArg(1)}, nullptr},
        {"SELECT ?", {SqlArg(std::nan(""))}, nullptr},
    };
    for (const auto &c : cases) {
        std::string out;
        // The first argument is null, so these cases run without a server and the test needs no
        // fixture.
        Error err = MysqlDB::Interpolate(nullptr, c.query, c.args, out);
        if (c.expect == nullptr) {
            EXPECT_TRUE(err.failed()) << c.query;
        } else {
            ASSERT_TRUE(err.ok()) << c.query << ": " << err.text();
            EXPECT_EQ(out, c.expect) << c.query;
        }
    }
}

void MysqlTest::StatementsWithArgumentsRoundTrip()
{
    reset_table();
    auto db = open();
    ASSERT_TRUE(db);
    // Unescaped, the leading quote and parenthesis would close the VALUES list and let the DROP
    // follow. The two Chinese characters check that text outside ASCII survives the trip.
    const std::string tricky = "x'); DROP TABLE t; -- \\ \" 设备";
    // Six bytes: NUL, 0x01, 0xFF, both quotes and a backslash. The length is given because the
    // first byte would otherwise end the string at once.
    const std::string binary("\0\x01\xff'\"\\", 6);
    SqlResult res;
    ASSERT_TRUE(db->Exec("INSERT INTO t (name, n, f, b, at) VALUES (?, ?, ?, ?, ?)",
                         {SqlArg(tricky), SqlArg(12), SqlArg(2.25), SqlArg::Bytes(binary), SqlArg("2024-05-31 10:00:00")},
                         &res)
                    .ok());
    EXPECT_EQ(res.RowsAffected, 1u);
    EXPECT_EQ(res.LastInsertId, 1u);
    ASSERT_TRUE(db->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {SqlArg(nullptr), SqlArg(nullptr)}, &res).ok());
    EXPECT_EQ(res.LastInsertId, 2u);

    SqlRows rows;
    ASSERT_TRUE(db->Query("SELECT id, name, n, f, b, at FROM t ORDER BY id", {}, rows).ok());
    ASSERT_EQ(rows.Rows.size(), 2u);
    EXPECT_EQ(rows.Columns, (std::vector<std::string>{"id", "name", "n", "f", "b", "at"}));
    EXPECT_EQ(rows.Get(0, "name"), tricky);  // stored as text, not run
    EXPECT_EQ(rows.Get(0, "n"), "12");
    EXPECT_EQ(rows.Get(0, "f"), "2.25");
    EXPECT_EQ(rows.Get(0, "b"), binary);
    EXPECT_EQ(rows.Get(0, "at"), "2024-05-31 10:00:00");
    EXPECT_FALSE(rows.Get(1, "name").has_value());  // NULL
    EXPECT_FALSE(rows.Get(1, "n").has_value());
    // An unknown column gives the same empty result as a NULL, so a caller cannot tell a misspelt
    // name from a NULL by Get alone.
    EXPECT_FALSE(rows.Get(0, "missing").has_value());

    ASSERT_TRUE(db->Query("SELECT id FROM t WHERE name = ?", {SqlArg(tricky)}, rows).ok());
    ASSERT_EQ(rows.Rows.size(), 1u);
    // Row 1 goes from 12 to 5 and row 2 from NULL to 5. Both values change, so the count is 2
    // whether the server reports matched or changed rows.
    ASSERT_TRUE(db->Exec("UPDATE t SET n = ? WHERE id IN (?, ?)", {SqlArg(5), SqlArg(1), SqlArg(2)}, &res).ok());
    EXPECT_EQ(res.RowsAffected, 2u);
    EXPECT_EQ(count_rows(), 2);
}

void MysqlTest::ServerErrorsAreReturned()
{
    reset_table();
    auto db = open();
    SqlRows rows;
    Error err = db->Query("SELECT nope FROM t", {}, rows);
    ASSERT_TRUE(err.failed());
    // 1054 is the server's code for an unknown column.
    EXPECT_NE(err.text().find("1054"), std::string::npos) << err.text();
    // Two statements in one call are refused.
    err = db->Exec("INSERT INTO t (n) VALUES (1); INSERT INTO t (n) VALUES (2)", {});
    EXPECT_TRUE(err.failed());
    // Zero rows shows that the first of the two statements did not run either.
    EXPECT_EQ(count_rows(), 0);
    // The connection is still fine afterwards.
    EXPECT_TRUE(db->Query("SELECT 1", {}, rows).ok());
}

void MysqlTest::TransactionsCommitAndRollBack()
{
    reset_table();
    auto db = open();
    {
        std::unique_ptr<MysqlTx> tx;
        ASSERT_TRUE(db->Begin(tx).ok());
        ASSERT_TRUE(tx->Exec("INSERT INTO t (n) VALUES (?)", {SqlArg(1)}).ok());
        SqlRows rows;
        ASSERT_TRUE(tx->Query("SELECT COUNT(*) AS c FROM t", {}, rows).ok());
        EXPECT_EQ(rows.Get(0, "c"), "1");  // visible inside
        EXPECT_EQ(count_rows(), 0);         // not outside yet
        ASSERT_TRUE(tx->Commit().ok());
        // A finished transaction reports an error on a second Commit instead of silently
        // succeeding.
        EXPECT_TRUE(tx->Commit().failed());
    }
    EXPECT_EQ(count_rows(), 1);
    {
        std::unique_ptr<MysqlTx> tx;
        ASSERT_TRUE(db->Begin(tx).ok());
        ASSERT_TRUE(tx->Exec("DELETE FROM t", {}).ok());
        ASSERT_TRUE(tx->Rollback().ok());
    }
    // The row committed in the first block is the baseline: the count stays 1 only if the DELETE
    // was undone.
    EXPECT_EQ(count_rows(), 1);
    {
        std::unique_ptr<MysqlTx> tx;
        ASSERT_TRUE(db->Begin(tx).ok());
        ASSERT_TRUE(tx->Exec("DELETE FROM t", {}).ok());
        // Dropped unfinished: rolled back.
    }
    EXPECT_EQ(count_rows(), 1);
}

void MysqlTest::OpenConnectionsStayWithinTheMaximum()
{
    reset_table();
    auto db = open(2);
    // The threads only count failures here; the checks are made on the main thread after the
    // joins.
    std::atomic<int> failures{0};
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            SqlRows rows;
            if (db->Query("SELECT SLEEP(0.3)", {}, rows).failed())
                failures++;
            // Sampled right after this thread's own query, when other threads may still be holding
            // or waiting for connections.
            int now = db->OpenConnections();
            int p = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads p with
            // the current peak, so the loop ends if another thread has stored a higher value
            // meanwhile.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
        });
    }
    for (auto &t : threads)
        t.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(peak.load(), 2);
    // Three rounds of 0.3 s make 0.9 s, and the bound leaves 50 ms of slack. With no limit on
    // connections all six would sleep together and finish in about 0.3 s.
    EXPECT_GE(took, 850ms);  // six sleeps, two at a time
    EXPECT_LE(db->OpenConnections(), 2);
}

void MysqlTest::ConnectionKilledWhileIdleIsReplaced()
{
    reset_table();
    auto db = open();
    // Killed moments ago, and killed long enough ago to be pinged on borrow:
    // either way the statement runs on a fresh connection.
    for (auto rest : {100ms, 5200ms}) {
        SqlRows rows;
        ASSERT_TRUE(db->Query("SELECT CONNECTION_ID() AS id", {}, rows).ok());
        // Read again on each pass, because the first pass has already replaced the connection.
        std::string id = *rows.Get(0, "id");
        ASSERT_EQ(server->sql("KILL " + id + ";"), 0);
        std::this_thread::sleep_for(rest);
        Error err = db->Query("SELECT CONNECTION_ID() AS id", {}, rows);
        ASSERT_TRUE(err.ok()) << rest.count() << " ms: " << err.text();
        // A different id proves that the second query ran on another connection, not just that it
        // succeeded.
        EXPECT_NE(*rows.Get(0, "id"), id);
    }
}

void MysqlTest::OpenFailures()
{
    reset_table();
    struct Case {
        const char *name;
        std::string user, password;
        int64_t port;
        std::string expect;
    };
    const int dead_port = qorv::test::free_tcp_port();
    // 70000 lies above 65535, the highest TCP port. 2002 is the client library's code for a failed
    // connection, so that case is told apart from a refused login.
    std::vector<Case> cases = {
        {"wrong password", server->user(), "not-the-password", server->port(), "Access denied"},
        {"server down", server->user(), server->password(), dead_port, "Error 2002"},
        {"port out of range", server->user(), server->password(), 70000, "invalid port"},
    };
    for (const auto &c : cases) {
        std::shared_ptr<MysqlDB> db;
        Error err = OpenMysql(c.user, c.password, server->host(), c.port, server->database(), 5, db);
        ASSERT_TRUE(err.failed()) << c.name;
        EXPECT_NE(err.text().find(c.expect), std::string::npos) << c.name << ": " << err.text();
        // The error text must not reveal the password. This needs a non-empty password in each
        // case, since searching for an empty string gives position 0 and not npos.
        EXPECT_EQ(err.text().find(c.password), std::string::npos) << c.name;
    }
}

void MysqlTest::ConnectMysqlEndsTheProcessOnFailure()
{
    reset_table();
    // Forked without re-running the program: the servers started for this
    // test program serve the child too.
    GTEST_FLAG_SET(death_test_style, "fast");
    const int dead_port = qorv::test::free_tcp_port();
    // Opening connects nothing: a server that is down shows at the ping.
    EXPECT_EXIT(ConnectMysql(server->user(), server->password(), server->host(), dead_port, server->database(), 5),
                ::testing::ExitedWithCode(1), "ping database failed, error: ");
    // A port of -1 fails at the opening step, so the message differs from the ping failure above.
    // EXPECT_EXIT runs the call in a child process and matches the text against its stderr, so the
    // exit does not end the test program.
    EXPECT_EXIT(ConnectMysql(server->user(), server->password(), server->host(), -1, server->database(), 5),
                ::testing::ExitedWithCode(1), "connect to database failed, error: ");
    auto db = ConnectMysql(server->user(), server->password(), server->host(), server->port(), server->database(), 5);
    ASSERT_TRUE(db);
    SqlRows rows;
    EXPECT_TRUE(db->Query("SELECT 1", {}, rows).ok());
}

void MysqlTest::DisconnectClosesTheHandle()
{
    reset_table();
    auto db = open();
    SqlRows rows;
    ASSERT_TRUE(db->Query("SELECT 1", {}, rows).ok());
    // The finished query has handed its connection back, so there is an idle one for the
    // disconnect to close.
    EXPECT_GE(db->IdleConnections(), 1);
    DisconnectMysql(db);
    // The test still holds its shared pointer, so the handle can be examined after the disconnect;
    // later queries on it return an error.
    EXPECT_EQ(db->IdleConnections(), 0);
    Error err = db->Query("SELECT 1", {}, rows);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("closed"), std::string::npos);
}

// A server start takes seconds and every test below runs in a process of
// its own, so the phases share three tests.
TEST_F(MysqlTest, StatementsAndTransactions)
{
    // A failed ASSERT returns only from the phase it is in, so the loop goes on to the next one.
    // The disconnect phase closes just the handle it opened itself.
    for (auto phase : {&MysqlTest::StatementsWithArgumentsRoundTrip, &MysqlTest::ServerErrorsAreReturned,
                       &MysqlTest::TransactionsCommitAndRollBack, &MysqlTest::DisconnectClosesTheHandle}) {
        (this->*phase)();
    }
}

TEST_F(MysqlTest, ConnectionPool)
{
    for (auto phase :
         {&MysqlTest::OpenConnectionsStayWithinTheMaximum, &MysqlTest::ConnectionKilledWhileIdleIsReplaced}) {
        (this->*phase)();
    }
}

TEST_F(MysqlTest, StartUp)
{
    for (auto phase : {&MysqlTest::OpenFailures, &MysqlTest::ConnectMysqlEndsTheProcessOnFailure}) {
        (this->*phase)();
    }
}

}  // namespace
