/*
 * Runs a private mariadbd for a test and talks to it through the command-line clients. start()
 * makes the folder and data directory, calls start_once() with a new port per attempt, then
 * creates the database and accounts through sql(). m_installed and m_prepared record what the data
 * directory already holds, so a start() after stop() just launches the server again. m_proc is set
 * exactly while a server is held: start(), stop() and sql() all decide by it.
 */
#include "tests/support/mariadb_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace qorv::test {

namespace {

// The effective user's name, passed as --user to both the installer and the server; a uid without
// a passwd entry gives "root".
std::string current_user()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

}  // namespace

// The password is drawn once per object, so it still matches the accounts in the data directory
// after stop() and another start().
MariaDbServer::MariaDbServer(const std::string &database, const std::string &user)
    : m_database(database), m_user(user), m_password(random_text(20))
{
}

MariaDbServer::~MariaDbServer()
{
    // m_dir is declared after m_proc and is therefore destroyed before it; without this call the
    // folder would go while the server still runs in it.
    stop();
}

const std::string &MariaDbServer::dir() const
{
    static const std::string none;
    return m_dir ? m_dir->path() : none;
}

int MariaDbServer::install()
{
    if (m_installed)
        return 0;
    // The "normal" method creates a root account with no password, which lets sql() and answers()
    // log in with a bare -uroot.
    std::string cmd = "mariadb-install-db --no-defaults --auth-root-authentication-method=normal --skip-test-db"
                      " --datadir=" + shell_quote(m_dir->file("data")) + " --user=" + shell_quote(current_user()) +
                      // Its own temporary folder: parallel installs clash in /tmp.
                      " --tmpdir=" + shell_quote(m_dir->path()) + " > " +
                      shell_quote(m_dir->file("install.log")) + " 2>&1";
    if (run_command(cmd) != 0) {
        fprintf(stderr, "MariaDbServer: mariadb-install-db failed:\n%s\n",
                read_file(m_dir->file("install.log")).c_str());
        return -1;
    }
    // Set on success only, so a failed install is tried again by the next start().
    m_installed = true;
    return 0;
}

int MariaDbServer::start()
{
    if (m_proc)
        return 0;
    if (!m_dir) {
        m_dir = std::make_unique<TempDir>("qorv-mariadb", m_folderBase);
        if (m_dir->path().empty()) {
            fprintf(stderr, "MariaDbServer: no temporary folder\n");
            return -1;
        }
        m_socket = m_dir->file("mysqld.sock");
    }
    if (install() != 0)
        return -1;
    // The port was free a moment ago; another test may take it first, so
    // try a few.
    int rc = 1;
    // Only a positive result is retried: 1, 1, 0 ends after the third attempt with the server up,
    // while -1 ends the loop at once.
    for (int attempt = 0; attempt < 5 && rc > 0; ++attempt)
        rc = start_once();
    if (rc != 0) {
        fprintf(stderr, "MariaDbServer: mariadbd did not start; its log:\n%s\n",
                read_file(m_dir->file("error.log")).c_str());
        return -1;
    }
    // The statements can be repeated, so a start() after a failure here runs the whole batch
    // again. The names go into the SQL as they are, hence the constructor's limit on their
    // characters.
    if (!m_prepared) {
        // The test user may connect over TCP (any host, as the services do)
        // and over the socket.
        std::string q = "CREATE DATABASE IF NOT EXISTS `" + m_database + "` CHARACTER SET utf8mb4;\n";
        for (const char *host : {"%", "localhost"}) {
            q += "CREATE USER IF NOT EXISTS '" + m_user + "'@'" + host + "' IDENTIFIED BY '" + m_password + "';\n";
            q += "GRANT ALL PRIVILEGES ON `" + m_database + "`.* TO '" + m_user + "'@'" + host + "';\n";
        }
        q += "FLUSH PRIVILEGES;\n";
        if (sql(q) != 0) {
            fprintf(stderr, "MariaDbServer: could not create the test database and user\n");
            stop();
            return -1;
        }
        // From here on sql() names the database on the client's command line, which would fail
        // before the database exists.
        m_prepared = true;
    }
    return 0;
}

int MariaDbServer::start_once()
{
    // The port changes with each attempt, so callers must read port() again after a restart.
    m_port = free_tcp_port();
    if (m_port <= 0)
        return 1;
    const std::string user = current_user();
    const std::string datadir = "--datadir=" + m_dir->file("data");
    const std::string socket = "--socket=" + m_socket;
    const std::string port = "--port=" + std::to_string(m_port);
    const std::string user_opt = "--user=" + user;
    const std::string pid_file = "--pid-file=" + m_dir->file("mysqld.pid");
    const std::string log_error = "--log-error=" + m_dir->file("error.log");
    const std::string tmpdir = "--tmpdir=" + m_dir->path();
    // answers() takes the socket file as the first sign of life, so one left by an earlier run has
    // to go.
    unlink(m_socket.c_str());

    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    m_proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mariadbd", "--no-defaults", datadir, socket, port, "--bind-address=127.0.0.1",
                                 user_opt, pid_file, log_error, tmpdir, "--skip-name-resolve",
                                 "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=8M",
                                 "--performance-schema=OFF", "--max-connections=200",
                                 "--character-set-server=utf8mb4"},
        o);
    if (!m_proc->started()) {
        m_proc.reset();
        return -1;
    }
    const int rc = start_attempt(*m_proc, [this] { return answers(); }, 50, "MariaDbServer: mariadbd");
    // Clears m_proc as well; otherwise the next start() would take the failed server for a running
    // one and return 0.
    if (rc != 0)
        stop();
    return rc;
}

bool MariaDbServer::answers() const
{
    // Spares a client process per poll until the server has made its socket.
    if (access(m_socket.c_str(), F_OK) != 0)
        return false;
    std::string cmd = "mariadb-admin --no-defaults --connect-timeout=1 -S " + shell_quote(m_socket) +
                      " -uroot ping > /dev/null 2>&1";
    return run_command(cmd) == 0;
}

void MariaDbServer::stop()
{
    if (!m_proc)
        return;
    m_proc->stop(30000);
    m_proc.reset();
}

int MariaDbServer::sql(const std::string &statements, std::string *output) const
{
    if (!m_proc || !m_dir)
        return -1;
    // Shared by all objects and atomic, so concurrent calls get different file names.
    static std::atomic<int> counter{0};
    const std::string base = m_dir->file("sql-" + std::to_string(counter.fetch_add(1)));
    // The statements reach the client through a file, so they need no shell quoting.
    if (!write_file(base + ".in", statements))
        return -1;
    std::string cmd = "mariadb --no-defaults -S " + shell_quote(m_socket) + " -uroot -N -B " + shell_quote(m_database) + " < " +
                      shell_quote(base + ".in") + " > " + shell_quote(base + ".out") + " 2> " + shell_quote(base + ".err");
    // The test database may not exist yet (the first call creates it).
    if (!m_prepared)
        cmd = "mariadb --no-defaults -S " + shell_quote(m_socket) + " -uroot -N -B < " + shell_quote(base + ".in") + " > " +
              shell_quote(base + ".out") + " 2> " + shell_quote(base + ".err");
    int rc = run_command(cmd);
    // Filled on failure too, with whatever the client printed before it stopped.
    if (output)
        *output = read_file(base + ".out");
    if (rc != 0)
        fprintf(stderr, "MariaDbServer: sql failed (%d): %s\n", rc, read_file(base + ".err").c_str());
    unlink((base + ".in").c_str());
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return rc;
}

}  // namespace qorv::test
