// A real redis-server for tests.
//
// start() runs `redis-server` on a free port of 127.0.0.1 in a fresh private
// folder (its configuration, log and nothing else: persistence is off), and
// returns once the server answers PING (AUTH first when a password is set).
// The destructor stops it (SIGTERM, then SIGKILL) and removes the folder.
// The child dies with the test process if that one dies first (it is tied
// to the thread that called start(), so call it from the test's own thread,
// not from a helper thread that ends earlier).
//
//     qorv::test::RedisServer redis;
//     ASSERT_EQ(redis.start(), 0);
//     pool.init(0, redis.host(), redis.port(), redis.password(), 0, 2, 4);
//
// suspend()/resume() stop and continue the server process, for tests of
// time-outs against a Redis that accepts connections but never answers;
// restart() brings a new, empty server up on the same port.
//
// Threads: owned by the test thread that made it; command() may be called
// from any thread (each call opens its own connection).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

// One reply of RedisServer::command, flattened.
struct RedisTestReply {
    bool ok = false;       // a reply came (of any type)
    int type = 0;          // hiredis REDIS_REPLY_* type
    std::string str;       // string, status or error text
    long long integer = 0;
    std::vector<std::string> elements;  // string elements of an array reply
};

class RedisServer {
public:
    explicit RedisServer(const std::string &password = "");
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    // 0 once the server answers, -1 when it could not be started (the
    // reason is printed to stderr with the server's log).
    int start();
    // Stops the server (idempotent); the folder stays until destruction.
    void stop();
    // Stops the server and starts a new one on the same port and folder, as
    // a Redis restarted without persistence comes back: empty, every
    // client's connection gone.  The caller may act while it is down
    // (`while_down`, after the old server ended).  0 once the new one
    // answers, -1 when it could not be started (the port was taken meanwhile,
    // say).
    int restart(const std::function<void()> &while_down = nullptr);
    // SIGSTOP / SIGCONT of the server process.
    void suspend();
    void resume();
    bool running() const { return m_proc != nullptr; }

    const std::string &host() const { return m_host; }
    int port() const { return m_port; }
    const std::string &password() const { return m_password; }
    const std::string &dir() const;

    // Runs one command on a new connection (AUTH first when a password is
    // set), each element one argument.
    RedisTestReply command(const std::vector<std::string> &argv) const;
    // Conveniences over command(): the string value (found = false for a
    // missing key), the remaining life in seconds (TTL), SET, the count of
    // a command's calls.
    std::string get(const std::string &key, bool *found = nullptr) const;
    long long ttl(const std::string &key) const;
    bool set(const std::string &key, const std::string &value) const;
    // How often the server ran `command` (lower case, "get") since it
    // started or since the last CONFIG RESETSTAT (INFO commandstats).
    long long calls(const std::string &command) const;

private:
    bool ping() const;
    // 0: up; 1: the server ended while starting (try again on another
    // port); -1: it could not be started or never answered.  On m_port
    // when `same_port`, else on a new free port.
    int start_once(bool same_port = false);

    std::string m_password;
    std::string m_host = "127.0.0.1";
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_proc;
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace qorv::test
