// A real MariaDB server for tests.
//
// start() makes a fresh data directory with `mariadb-install-db` in a private
// temporary folder, runs `mariadbd` on a free port of 127.0.0.1 with its
// socket in that folder, waits until it answers, and creates one database
// and one user with a random password that may use it (over TCP from any
// host, and over the socket).  The destructor stops the server (SIGTERM,
// then SIGKILL) and removes the folder.  The server dies with the test
// process if that one dies first (it is tied to the thread that called
// start(), so call it from the test's own thread or from SetUpTestSuite).
//
// A start takes a few seconds; share one server per test program, and name
// the program in the WHOLE list of its qorv_add_tests (else CTest runs
// every test case in a process of its own, each starting a server):
//
//     static qorv::test::MariaDbServer *db;   // SetUpTestSuite: new + start()
//     ConnectMysql(db->user(), db->password(), db->host(), db->port(), db->database(), 10);
//
// Threads: owned by the thread that made it; sql() may be called from any
// thread (every call runs its own client process).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

class MariaDbServer {
public:
    // database and user: the names start() creates (letters, digits and "_").
    explicit MariaDbServer(const std::string &database = "qorv_test", const std::string &user = "qorv");
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer &) = delete;
    MariaDbServer &operator=(const MariaDbServer &) = delete;

    // 0 once the server answers and the database and user exist; -1 when it
    // could not be started (the reason and the server's log go to stderr).
    int start();
    // Makes the private folder (data, logs, socket) under `dir` instead of
    // $TMPDIR; takes effect at the first start().
    void set_folder_base(const std::string &dir) { m_folderBase = dir; }
    // Stops the server (idempotent); the folder stays until destruction, so
    // a later start() serves the same data again.
    void stop();
    bool running() const { return m_proc != nullptr; }

    const std::string &host() const { return m_host; }
    int port() const { return m_port; }
    const std::string &socket_path() const { return m_socket; }
    const std::string &database() const { return m_database; }
    const std::string &user() const { return m_user; }
    const std::string &password() const { return m_password; }
    const std::string &dir() const;

    // Runs SQL statements as the server's root user (through the socket,
    // in the test database) with the `mariadb` client in batch mode; the
    // client's exit status (0 on success).  output, when given, receives
    // the client's standard output: one line per row, tab-separated, no
    // column names.
    int sql(const std::string &statements, std::string *output = nullptr) const;

private:
    int install();
    // 0: up; 1: the server ended while starting (try again on another
    // port); -1: it could not be started or never answered.
    int start_once();
    bool answers() const;

    std::string m_database;
    std::string m_user;
    std::string m_password;
    std::string m_host = "127.0.0.1";
    std::string m_socket;
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_proc;
    bool m_installed = false;
    bool m_prepared = false;
    std::string m_folderBase;
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace qorv::test
