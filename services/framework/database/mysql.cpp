/*
 * Runs SQL over a pool of MySQL connections, writing the arguments into the statement text as
 * literals and reading results fully into memory. A plain statement borrows a connection, runs and
 * gives it back; a transaction keeps one connection from Begin until Commit or Rollback. The
 * pool's mutex guards the idle queue and m_open, which counts connections that are idle, lent or
 * being dialled, so a path that drops one must also lower the count. Dialling, pinging, closing
 * and running statements happen outside that mutex, so a slow server does not hold up callers that
 * only need the pool's state.
 */
#include "database/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "log/log.h"

namespace svc::database {

namespace {

// An idle connection that rested this long is pinged before it is lent, so
// that one the server closed meanwhile is replaced instead of failing the
// caller's statement.
constexpr std::chrono::seconds kTestIdleAfter{5};

// The client library's initialisation is not thread-safe, so it runs once, from Open, before the
// pool can dial its first connection.
void library_init()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// False when the server has closed the connection (end of stream or an
// error waiting on the socket); costs one non-blocking peek, no round trip.
bool socket_alive(MYSQL *m)
{
    my_socket fd = mysql_get_socket(m);
    if (fd < 0)
        return false;
    char byte;
    // MSG_PEEK leaves the byte in the buffer, so the protocol stream is not disturbed. A healthy
    // idle connection has nothing to read and fails with EAGAIN, which counts as alive; a return
    // of 0 is the peer's orderly close.
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    return true;  // unexpected data, but the peer is there
}

// Errors after which the connection cannot be used again. Others, such as a duplicate key or a
// syntax error, leave it fit for the next statement, so the callers do not mark it broken for
// them.
bool connection_lost(unsigned code)
{
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

Error mysql_failure(MYSQL *m)
{
    return Errorf("Error %u: %s", mysql_errno(m), mysql_error(m));
}

// Escaping without a connection (tests): the characters the server's
// escape function handles, with backslashes.
std::string escape_plain(const std::string &s)
{
    std::string out;
    out.reserve(s.size() + 8);
    for (char ch : s) {
        switch (ch) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\x1a': out += "\\Z"; break;
        default: out.push_back(ch);
        }
    }
    return out;
}

// Appends one argument to `out` as an SQL literal. Text is escaped for the connection's character
// set, which is why the connection the statement will run on is passed in.
Error literal(MYSQL *conn, const SqlArg &arg, std::string &out)
{
    const auto &v = arg.value();
    if (std::holds_alternative<std::monostate>(v)) {
        out += "NULL";
    } else if (auto i = std::get_if<int64_t>(&v)) {
        out += std::to_string(*i);
    } else if (auto u = std::get_if<uint64_t>(&v)) {
        out += std::to_string(*u);
    } else if (auto d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d))
            return Error::New("sql: a NaN or infinite number cannot be stored");
        char buf[64];
        // Seventeen significant digits are enough to read back the same double: 0.1 is written as
        // 0.10000000000000001.
        snprintf(buf, sizeof(buf), "%.17g", *d);
        out += buf;
    } else {
        const std::string &s = std::get<std::string>(v);
        if (arg.is_bytes()) {
            static const char hex[] = "0123456789ABCDEF";
            if (s.empty()) {
                out += "''";
                return Error();
            }
            // Hexadecimal keeps raw bytes clear of escaping and of the connection's character set;
            // the bytes 0x1F 0xA0 become X'1FA0'.
            out += "X'";
            for (unsigned char ch : s) {
                out.push_back(hex[ch >> 4]);
                out.push_back(hex[ch & 15]);
            }
            out += "'";
        } else if (conn) {
            // In the worst case each byte becomes two, and the function adds a terminating NUL: 5
            // bytes need room for 11.
            std::string buf(s.size() * 2 + 1, '\0');
            unsigned long n = mysql_real_escape_string(conn, buf.data(), s.data(), (unsigned long)s.size());
            // The escape function reports failure as the largest unsigned long; without this test,
            // the resize below would ask for that length.
            if (n == (unsigned long)-1)
                return Error::New("sql: text cannot be escaped for the connection's character set");
            buf.resize(n);
            out += "'" + buf + "'";
        } else {
            out += "'" + escape_plain(s) + "'";
        }
    }
    return Error();
}

}  // namespace

// Marks the string as binary, which makes literal() write it in hexadecimal instead of as quoted
// text.
SqlArg SqlArg::Bytes(std::string data)
{
    SqlArg a(std::move(data));
    a.m_bytes = true;
    return a;
}

// The comparison is exact, including case, and the first match wins when a join returns two
// columns of the same name.
int SqlRows::ColumnIndex(const std::string &name) const
{
    for (size_t i = 0; i < Columns.size(); ++i) {
        if (Columns[i] == name)
            return (int)i;
    }
    return -1;
}

// SQL NULL, an unknown column and a row out of range all give nullopt; ColumnIndex tells the
// missing column apart.
std::optional<std::string> SqlRows::Get(size_t row, const std::string &column) const
{
    int c = ColumnIndex(column);
    if (c < 0 || row >= Rows.size() || (size_t)c >= Rows[row].size())
        return std::nullopt;
    return Rows[row][(size_t)c];
}

// ---- statements ----

Error MysqlDB::Interpolate(MYSQL *conn, const std::string &query, const std::vector<SqlArg> &args, std::string &out)
{
    // One pass copies the query and puts a literal in place of each ? outside quotes and comments:
    // "SELECT '?', ?" with 7 becomes "SELECT '?', 7". Inserted literals are not scanned again, so
    // a ? inside an argument stays as it is.
    out.clear();
    out.reserve(query.size() + 16 * args.size());
    size_t next = 0;
    size_t placeholders = 0;
    char quote = 0;  // inside '...', "..." or `...`
    for (size_t i = 0; i < query.size(); ++i) {
        char ch = query[i];
        if (quote) {
            out.push_back(ch);
            // The character after a backslash is copied with it, so \' does not end the string.
            // Backslash has no such meaning inside backticks.
            if (ch == '\\' && quote != '`' && i + 1 < query.size()) {
                out.push_back(query[++i]);
            } else if (ch == quote) {
                // In 'it''s' the doubled quote is part of the text; taking it for the end would
                // misjudge where later placeholders stand.
                if (i + 1 < query.size() && query[i + 1] == quote)
                    out.push_back(query[++i]);  // doubled quote
                else
                    quote = 0;
            }
            continue;
        }
        if (ch == '\'' || ch == '"' || ch == '`') {
            quote = ch;
            out.push_back(ch);
        } else if (ch == '?') {
            placeholders++;
            // Placeholders beyond the arguments are only counted, so the error at the end can give
            // the full number.
            if (next < args.size()) {
                Error err = literal(conn, args[next++], out);
                if (err.failed())
                    return err;
            }
        } else if (ch == '-' && query.compare(i, 3, "-- ") == 0) {
            // The test above asks for a space after the dashes, so 5--2 is copied as arithmetic
            // and a ? after it still counts.
            size_t end = query.find('\n', i);
            end = end == std::string::npos ? query.size() : end;
            out.append(query, i, end - i);
            // The loop's ++i then lands on the newline, which is copied as an ordinary character.
            i = end - 1;
        } else if (ch == '#') {
            size_t end = query.find('\n', i);
            end = end == std::string::npos ? query.size() : end;
            out.append(query, i, end - i);
            i = end - 1;
        } else if (ch == '/' && i + 1 < query.size() && query[i + 1] == '*') {
            size_t end = query.find("*/", i + 2);
            end = end == std::string::npos ? query.size() : end + 2;
            out.append(query, i, end - i);
            i = end - 1;
        } else {
            out.push_back(ch);
        }
    }
    // Too few and too many arguments both fail. `out` then holds incomplete text and must not be
    // sent.
    if (placeholders != args.size())
        return Errorf("sql: expected %zu arguments, got %zu", placeholders, args.size());
    return Error();
}

// Runs one statement on a connection that the caller holds alone; both the pool and the
// transactions go through it. `result`, `rows` and `errno_out` may be null when not wanted.
Error MysqlRunOn(MYSQL *m, const std::string &query, const std::vector<SqlArg> &args, SqlResult *result,
                 SqlRows *rows, unsigned *errno_out)
{
    // Stays 0 when building the text fails, since nothing was sent; callers then do not take the
    // connection for lost.
    if (errno_out)
        *errno_out = 0;
    std::string sql;
    Error err = MysqlDB::Interpolate(m, query, args, sql);
    if (err.failed())
        return err;
    if (mysql_real_query(m, sql.data(), (unsigned long)sql.size()) != 0) {
        if (errno_out)
            *errno_out = mysql_errno(m);
        return mysql_failure(m);
    }
    // Every result set is read to the end, so the connection stays usable.
    MYSQL_RES *res = mysql_store_result(m);
    if (res == nullptr) {
        // A null result is normal for statements such as INSERT. If the statement should have
        // produced columns, it means that reading the rows failed.
        if (mysql_field_count(m) != 0) {
            if (errno_out)
                *errno_out = mysql_errno(m);
            return mysql_failure(m);
        }
        if (result) {
            result->RowsAffected = mysql_affected_rows(m);
            result->LastInsertId = mysql_insert_id(m);
        }
        if (rows)
            *rows = SqlRows{};
        return Error();
    }
    if (rows) {
        *rows = SqlRows{};
        unsigned n = mysql_num_fields(res);
        MYSQL_FIELD *fields = mysql_fetch_fields(res);
        for (unsigned i = 0; i < n; ++i)
            rows->Columns.emplace_back(fields[i].name, fields[i].name_length);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            // The lengths belong to the row just fetched and must be asked for again after each
            // fetch. They are needed because a value may contain NUL bytes.
            unsigned long *lengths = mysql_fetch_lengths(res);
            std::vector<std::optional<std::string>> values;
            values.reserve(n);
            for (unsigned i = 0; i < n; ++i) {
                // A null pointer is SQL NULL and is kept apart from an empty string.
                if (row[i] == nullptr)
                    values.emplace_back(std::nullopt);
                else
                    values.emplace_back(std::string(row[i], lengths[i]));
            }
            rows->Rows.push_back(std::move(values));
        }
    }
    if (result) {
        result->RowsAffected = mysql_affected_rows(m);
        result->LastInsertId = mysql_insert_id(m);
    }
    mysql_free_result(res);
    return Error();
}

// ---- connections ----

struct MysqlTx::Conn {
    MYSQL *m = nullptr;
    // Set after an error that makes the connection unusable; release() then closes it instead of
    // queueing it.
    bool broken = false;
    // Stamped by release() and compared with kTestIdleAfter when the connection is lent again.
    std::chrono::steady_clock::time_point returned{};
    // Owns the handle, so dropping the unique_ptr is what closes a connection.
    ~Conn()
    {
        if (m)
            mysql_close(m);
    }
};

MysqlDB::MysqlDB(const MysqlOptions &options) : m_options(options) {}

MysqlDB::~MysqlDB()
{
    Close();
}

// Checks the options and fills in defaults without touching the network; a wrong host or password
// shows only when a connection is first needed.
Error MysqlDB::Open(const MysqlOptions &options, std::shared_ptr<MysqlDB> &out)
{
    if (options.Port < 0 || options.Port > 65535)
        return Errorf("invalid port %lld", (long long)options.Port);
    if (options.Charset.empty())
        return Error::New("invalid charset");
    MysqlOptions o = options;
    if (o.Host.empty())
        o.Host = "127.0.0.1";
    if (o.Port == 0)
        o.Port = 3306;
    library_init();
    // The pool must be owned by a shared_ptr, because Begin calls shared_from_this().
    out = std::shared_ptr<MysqlDB>(new MysqlDB(o));
    return Error();
}

std::string MysqlDB::Describe() const
{
    return m_options.Host + ":" + std::to_string(m_options.Port) + "/" + m_options.DBName;
}

// Zero or less means no limit. Lowering it closes nothing by itself: with 10 open and a new limit
// of 4, new connections are dialled only once the count is below 4.
void MysqlDB::SetMaxOpenConns(int n)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_max_open = n < 0 ? 0 : n;
    if (m_max_open > 0 && m_max_idle > m_max_open)
        m_max_idle = m_max_open;
    // A higher limit may let several waiters go on at once, so all of them are woken.
    m_freed.notify_all();
}

void MysqlDB::SetMaxIdleConns(int n)
{
    // Declared before the guard, hence destroyed after it: the connections are closed once the
    // mutex is free.
    std::vector<std::unique_ptr<MysqlTx::Conn>> drop;
    std::lock_guard<std::mutex> g(m_mu);
    m_max_idle = n < 0 ? 0 : n;
    if (m_max_open > 0 && m_max_idle > m_max_open)
        m_max_idle = m_max_open;
    while ((int)m_idle.size() > m_max_idle) {
        // release() puts connections at the front, so the back holds the one that has rested
        // longest.
        drop.push_back(std::move(m_idle.back()));
        m_idle.pop_back();
        m_open--;
    }
}

int MysqlDB::OpenConnections() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_open;
}

int MysqlDB::IdleConnections() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return (int)m_idle.size();
}

Error MysqlDB::connect(std::unique_ptr<MysqlTx::Conn> &out)
{
    MYSQL *m = mysql_init(nullptr);
    if (m == nullptr)
        return Error::New("sql: out of memory");
    auto conn = std::make_unique<MysqlTx::Conn>();
    // Owned from here on, so the failure return below also frees the handle.
    conn->m = m;
    unsigned int timeout = (unsigned)m_options.ConnectTimeoutSeconds;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, m_options.Charset.c_str());
    // Without this, the client library would use the unix socket for the host "localhost" and
    // ignore the port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    // A silent reconnect would lose the session's state, including an open transaction, without
    // the caller noticing.
    my_bool reconnect = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
    if (mysql_real_connect(m, m_options.Host.c_str(), m_options.User.c_str(), m_options.Password.c_str(),
                           m_options.DBName.empty() ? nullptr : m_options.DBName.c_str(), (unsigned)m_options.Port,
                           nullptr, 0) == nullptr)
        return mysql_failure(m);
    out = std::move(conn);
    return Error();
}

// Lends an idle connection or dials a new one, waiting without a time limit while the pool is at
// its maximum. `reused` tells run() whether the connection had been idle, which decides if a retry
// is allowed.
Error MysqlDB::acquire(std::unique_ptr<MysqlTx::Conn> &out, bool &reused)
{
    reused = false;
    for (;;) {
        std::unique_ptr<MysqlTx::Conn> idle;
        {
            std::unique_lock<std::mutex> g(m_mu);
            m_freed.wait(g, [this] { return m_closed || !m_idle.empty() || m_max_open == 0 || m_open < m_max_open; });
            if (m_closed)
                return Error::New("sql: database is closed");
            if (!m_idle.empty()) {
                // The most recently returned connection goes first, which lets surplus ones rest
                // at the back.
                idle = std::move(m_idle.front());
                m_idle.pop_front();
            } else {
                // The slot is taken before dialling, which happens outside the mutex. With a limit
                // of 4 and 3 open, two callers arriving together cannot both dial: the second one
                // waits.
                m_open++;
            }
        }
        if (idle) {
            bool rested = std::chrono::steady_clock::now() - idle->returned >= kTestIdleAfter;
            // The peek is done for each idle connection; the ping costs a round trip and is kept
            // for those that rested 5 seconds or more.
            if (socket_alive(idle->m) && (!rested || mysql_ping(idle->m) == 0)) {
                out = std::move(idle);
                reused = true;
                return Error();
            }
            // Gone while idle: drop it and look again.
            idle.reset();
            std::lock_guard<std::mutex> g(m_mu);
            // The slot is given back before looking again, since the next turn either takes
            // another idle connection or counts a new one.
            m_open--;
            m_freed.notify_one();
            continue;
        }
        Error err = connect(out);
        if (err.failed()) {
            std::lock_guard<std::mutex> g(m_mu);
            // A failed dial must return its slot; otherwise repeated failures would use up the
            // limit and leave callers waiting with nothing open.
            m_open--;
            m_freed.notify_one();
        }
        return err;
    }
}

void MysqlDB::release(std::unique_ptr<MysqlTx::Conn> conn)
{
    // Declared before the guard so that a dropped connection is closed after the mutex is
    // released.
    std::unique_ptr<MysqlTx::Conn> drop;
    std::lock_guard<std::mutex> g(m_mu);
    if (m_closed || conn->broken || (int)m_idle.size() >= m_max_idle) {
        drop = std::move(conn);
        m_open--;
    } else {
        conn->returned = std::chrono::steady_clock::now();
        m_idle.push_front(std::move(conn));
    }
    // Either branch helps one waiter: it finds an idle connection or a free slot.
    m_freed.notify_one();
}

Error MysqlDB::run(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result, SqlRows *rows)
{
    // Runs at most three times, and again only when a reused connection reports
    // CR_SERVER_GONE_ERROR. CR_SERVER_LOST is not repeated, because the server may already have
    // carried out the statement and a second INSERT would store the row twice.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<MysqlTx::Conn> conn;
        bool reused = false;
        Error err = acquire(conn, reused);
        if (err.failed())
            return err;
        unsigned code = 0;
        err = MysqlRunOn(conn->m, query, args, result, rows, &code);
        if (err.failed() && connection_lost(code))
            conn->broken = true;
        // Given back before a retry: with a limit of 1, holding it while acquiring another would
        // wait forever.
        release(std::move(conn));
        // The statement never reached a server that had dropped the idle
        // connection: safe to try once more on another.
        if (err.failed() && reused && code == CR_SERVER_GONE_ERROR && attempt < 2)
            continue;
        return err;
    }
}

Error MysqlDB::Ping()
{
    std::unique_ptr<MysqlTx::Conn> conn;
    bool reused = false;
    Error err = acquire(conn, reused);
    if (err.failed())
        return err;
    if (mysql_ping(conn->m) != 0) {
        err = mysql_failure(conn->m);
        // A failure of the ping itself always discards the connection, whatever the error code.
        conn->broken = true;
    }
    release(std::move(conn));
    return err;
}

Error MysqlDB::Exec(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result)
{
    return run(query, args, result, nullptr);
}

Error MysqlDB::Query(const std::string &query, const std::vector<SqlArg> &args, SqlRows &rows)
{
    return run(query, args, nullptr, &rows);
}

Error MysqlDB::Begin(std::unique_ptr<MysqlTx> &tx)
{
    std::unique_ptr<MysqlTx::Conn> conn;
    bool reused = false;
    Error err = acquire(conn, reused);
    if (err.failed())
        return err;
    unsigned code = 0;
    err = MysqlRunOn(conn->m, "START TRANSACTION", {}, nullptr, nullptr, &code);
    if (err.failed()) {
        if (connection_lost(code))
            conn->broken = true;
        release(std::move(conn));
        return err;
    }
    // The transaction takes over the connection and shares ownership of the pool, so the pool
    // outlives it. The connection counts against the limit until the transaction finishes.
    tx.reset(new MysqlTx(shared_from_this(), std::move(conn)));
    return Error();
}

Error MysqlDB::Close()
{
    std::deque<std::unique_ptr<MysqlTx::Conn>> idle;
    std::lock_guard<std::mutex> g(m_mu);
    m_closed = true;
    // Only idle connections leave the count here. Lent ones stay usable, and release() closes them
    // when they come back because m_closed is set.
    m_open -= (int)m_idle.size();
    idle.swap(m_idle);
    // Waiters in acquire() wake and return "sql: database is closed".
    m_freed.notify_all();
    return Error();
}

// ---- transactions ----

MysqlTx::MysqlTx(std::shared_ptr<MysqlDB> db, std::unique_ptr<Conn> conn) : m_db(std::move(db)), m_conn(std::move(conn)) {}

// Leaving scope without Commit undoes the work, and an error of that rollback is dropped.
MysqlTx::~MysqlTx()
{
    if (!m_done)
        Rollback();
}

Error MysqlTx::Exec(const std::string &query, const std::vector<SqlArg> &args, SqlResult *result)
{
    // After finish() the connection belongs to the pool again and m_conn is empty, so this test
    // must come before its use.
    if (m_done)
        return Error::New("sql: transaction has already been committed or rolled back");
    unsigned code = 0;
    Error err = MysqlRunOn(m_conn->m, query, args, result, nullptr, &code);
    if (err.failed() && connection_lost(code))
        m_conn->broken = true;
    // A failed statement does not end the transaction; the caller still decides between Commit and
    // Rollback.
    return err;
}

Error MysqlTx::Query(const std::string &query, const std::vector<SqlArg> &args, SqlRows &rows)
{
    if (m_done)
        return Error::New("sql: transaction has already been committed or rolled back");
    unsigned code = 0;
    Error err = MysqlRunOn(m_conn->m, query, args, nullptr, &rows, &code);
    if (err.failed() && connection_lost(code))
        m_conn->broken = true;
    return err;
}

Error MysqlTx::finish(const char *statement)
{
    if (m_done)
        return Error::New("sql: transaction has already been committed or rolled back");
    // Set before the statement runs, so a failed COMMIT also ends the transaction and the
    // destructor does not send a ROLLBACK on a connection already given back.
    m_done = true;
    unsigned code = 0;
    Error err = MysqlRunOn(m_conn->m, statement, {}, nullptr, nullptr, &code);
    if (err.failed())
        m_conn->broken = true;  // state unknown: never hand it out again
    m_db->release(std::move(m_conn));
    return err;
}

Error MysqlTx::Commit()
{
    return finish("COMMIT");
}

Error MysqlTx::Rollback()
{
    return finish("ROLLBACK");
}

// ---- start-up helpers ----

Error OpenMysql(const std::string &user, const std::string &password, const std::string &host, int64_t port,
                const std::string &dbname, int maxConnections, std::shared_ptr<MysqlDB> &out)
{
    MysqlOptions o;
    o.User = user;
    o.Password = password;
    o.Host = host;
    o.Port = port;
    o.DBName = dbname;
    std::shared_ptr<MysqlDB> db;
    Error err = MysqlDB::Open(o, db);
    if (err.failed())
        return err;
    // Open dials nothing, so this ping is the first check of address and login. If it fails, `out`
    // stays as it was and the local pool closes itself.
    err = db->Ping();
    if (err.failed())
        return err;
    db->SetMaxOpenConns(maxConnections);
    out = db;
    return Error();
}

// Takes the same steps as OpenMysql but has no error to return: failures go to log::Fatalf.
std::shared_ptr<MysqlDB> ConnectMysql(const std::string &user, const std::string &password, const std::string &host,
                                      int64_t port, const std::string &dbname, int maxConnections)
{
    MysqlOptions o;
    o.User = user;
    o.Password = password;
    o.Host = host;
    o.Port = port;
    o.DBName = dbname;
    std::shared_ptr<MysqlDB> db;
    Error err = MysqlDB::Open(o, db);
    if (err.failed())
        log::Fatalf("connect to database failed, error: %s", err.c_str());
    err = db->Ping();
    if (err.failed())
        log::Fatalf("ping database failed, error: %s", err.c_str());
    db->SetMaxOpenConns(maxConnections);
    log::Debugf("%s successfully", "ConnectMysql");
    return db;
}

void DisconnectMysql(const std::shared_ptr<MysqlDB> &db)
{
    if (!db)
        return;
    // A transaction still running keeps its connection and the pool object until it finishes.
    Error err = db->Close();
    if (err.failed())
        log::Warn("DisconnectMysql", err);
}

}  // namespace svc::database
