// The control services' MySQL handle: a pool of libmariadb connections
// behind a small SQL interface (statements with "?" placeholders, row
// queries, transactions).
//
// Connections are made over TCP with a connect time-out of 5 s and the
// character set utf8, the settings of the data source
// "user:password@tcp(host:port)/dbname?timeout=5s&charset=utf8".  Opening a
// handle connects nothing; Ping (or the first statement) does.  The pool
// opens connections as callers need them, up to SetMaxOpenConns (0: no
// limit; callers wait for a free connection once the limit is reached),
// and keeps up to SetMaxIdleConns (2 by default) idle ones for reuse.
//
// Arguments are never pasted into the SQL text as they are: each "?"
// outside quotes becomes the argument as an SQL literal (numbers written
// out, texts quoted and escaped by the client library for the connection's
// character set, byte strings as hexadecimal literals, NULL), so a value
// cannot change the statement.  Multiple statements per call are refused by
// the server (the client does not enable them).
//
//     std::shared_ptr<MysqlDB> db = ConnectMysql(user, password, host, port, name, 100);
//     SqlRows rows;
//     Error err = db->Query("SELECT id, name FROM t WHERE id = ?", {SqlArg(7)}, rows);
//
// Threads: a MysqlDB may be used from any thread at once; each call borrows
// one connection for its duration.  A MysqlTx holds its connection until
// Commit or Rollback and belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.h"

typedef struct st_mysql MYSQL;

namespace svc::database {

// One placeholder argument.
class SqlArg {
public:
    SqlArg() : m_v(std::monostate{}) {}  // NULL
    SqlArg(std::nullptr_t) : m_v(std::monostate{}) {}
    SqlArg(int v) : m_v((int64_t)v) {}
    SqlArg(long v) : m_v((int64_t)v) {}
    SqlArg(long long v) : m_v((int64_t)v) {}
    SqlArg(unsigned v) : m_v((uint64_t)v) {}
    SqlArg(unsigned long v) : m_v((uint64_t)v) {}
    SqlArg(unsigned long long v) : m_v((uint64_t)v) {}
    SqlArg(bool v) : m_v((int64_t)(v ? 1 : 0)) {}
    SqlArg(double v) : m_v(v) {}
    SqlArg(const char *v) : m_v(std::string(v ? v : "")) {}
    SqlArg(std::string v) : m_v(std::move(v)) {}
    // Binary data, written as a hexadecimal literal.
    static SqlArg Bytes(std::string data);

    using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;
    const Value &value() const { return m_v; }
    bool is_bytes() const { return m_bytes; }

private:
    Value m_v;
    bool m_bytes = false;
};

// The result of a statement that returns no rows.
struct SqlResult {
    uint64_t RowsAffected = 0;
    uint64_t LastInsertId = 0;
};

// The rows of a query: column names and, per row, one value per column
// (nullopt for NULL).  Values are the server's text forms ("2024-05-31
// 10:00:00" for a DATETIME, "12" for an INT).
struct SqlRows {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::optional<std::string>>> Rows;

    // The position of a column, or -1.
    int ColumnIndex(const std::string &name) const;
    // The value of a column of a row: nullopt for NULL or an unknown column.
    std::optional<std::string> Get(size_t row, const std::string &column) const;
};

struct MysqlOptions {
    std::string User;
    std::string Password;
    std::string Host;  // empty: 127.0.0.1
    int64_t Port = 0;  // 0: 3306
    std::string DBName;
    int ConnectTimeoutSeconds = 5;
    std::string Charset = "utf8";
};

class MysqlDB;

// A transaction on one connection; rolled back when destroyed unfinished.
class MysqlTx {
public:
    ~MysqlTx();
    MysqlTx(const MysqlTx &) = delete;
    MysqlTx &operator=(const MysqlTx &) = delete;

    Error Exec(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result = nullptr);
    Error Query(const std::string &query, const std::vector<SqlArg> &args, SqlRows &rows);
    Error Commit();
    Error Rollback();

private:
    friend class MysqlDB;
    struct Conn;
    MysqlTx(std::shared_ptr<MysqlDB> db, std::unique_ptr<Conn> conn);
    Error finish(const char *statement);

    std::shared_ptr<MysqlDB> m_db;
    std::unique_ptr<Conn> m_conn;
    bool m_done = false;
};

class MysqlDB : public std::enable_shared_from_this<MysqlDB> {
public:
    // Checks the settings and makes the handle; connects nothing.
    static Error Open(const MysqlOptions &options, std::shared_ptr<MysqlDB> &out);
    ~MysqlDB();
    MysqlDB(const MysqlDB &) = delete;
    MysqlDB &operator=(const MysqlDB &) = delete;

    // Connects (or takes an idle connection) and pings the server.
    Error Ping();
    void SetMaxOpenConns(int n);
    void SetMaxIdleConns(int n);

    Error Exec(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result = nullptr);
    Error Query(const std::string &query, const std::vector<SqlArg> &args, SqlRows &rows);
    Error Begin(std::unique_ptr<MysqlTx> &tx);

    // Closes the idle connections and refuses further use; connections in
    // use are closed when they come back.
    Error Close();

    int OpenConnections() const;
    int IdleConnections() const;
    // "host:port/dbname" (no credentials), for log lines.
    std::string Describe() const;

    // The statement with every "?" replaced by its argument as a literal,
    // escaped for `conn`'s character set.  Exposed for tests.
    static Error Interpolate(MYSQL *conn, const std::string &query, const std::vector<SqlArg> &args,
                             std::string &out);

private:
    friend class MysqlTx;
    explicit MysqlDB(const MysqlOptions &options);
    Error acquire(std::unique_ptr<MysqlTx::Conn> &out, bool &reused);
    void release(std::unique_ptr<MysqlTx::Conn> conn);
    Error connect(std::unique_ptr<MysqlTx::Conn> &out);
    // Runs one statement on a borrowed connection; a reused idle connection
    // that turns out to be gone is replaced once.
    Error run(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result, SqlRows *rows);

    MysqlOptions m_options;
    mutable std::mutex m_mu;
    std::condition_variable m_freed;
    std::deque<std::unique_ptr<MysqlTx::Conn>> m_idle;
    int m_open = 0;
    int m_max_open = 0;
    int m_max_idle = 2;
    bool m_closed = false;
};

// Runs one statement on a connection.  Shared by the handle and transactions.
Error MysqlRunOn(MYSQL *conn, const std::string &query, const std::vector<SqlArg> &args, SqlResult *result,
                 SqlRows *rows, unsigned *errno_out);

// Opens the pool with the settings above and pings the database; on
// success sets the maximum of open connections.  The error, or none.
Error OpenMysql(const std::string &user, const std::string &password, const std::string &host, int64_t port,
                const std::string &dbname, int maxConnections, std::shared_ptr<MysqlDB> &out);

// The start-up form: a handle that cannot be opened ends the process with the
// fatal line "connect to database failed, error: " and the error, a failed
// ping with "ping database failed, error: " and the error; on success logs
// "ConnectMysql successfully" at debug level.  Returns only on success.
std::shared_ptr<MysqlDB> ConnectMysql(const std::string &user, const std::string &password, const std::string &host,
                                      int64_t port, const std::string &dbname, int maxConnections);

// Closes the handle; a failure is logged as a warning with "DisconnectMysql".
void DisconnectMysql(const std::shared_ptr<MysqlDB> &db);

}  // namespace svc::database
