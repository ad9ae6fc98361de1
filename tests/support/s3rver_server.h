// npm's s3rver (an S3-protocol server) for tests.
//
// start() runs s3rver on a free port of 127.0.0.1 with its data in a private
// temporary folder, the given buckets made at start-up, virtual-host
// addressing under "s3.localhost" (bucket.s3.localhost:port, which resolves
// to loopback) besides path style,
// and waits until it says it listens.  The program is found through
// $QORV_S3RVER, else in /opt/qorv/node (where scripts/install-deps.sh puts
// it).  The destructor stops it.  Its credentials are s3rver's fixed pair,
// access key "S3RVER" and secret key "S3RVER"; it does not check request
// signatures (tests check those against known answers).
//
// Threads: owned by the thread that made it (start it from the test's own
// thread or SetUpTestSuite).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

class S3rverServer {
public:
    explicit S3rverServer(std::vector<std::string> buckets);
    ~S3rverServer();
    S3rverServer(const S3rverServer &) = delete;
    S3rverServer &operator=(const S3rverServer &) = delete;

    // 0 when it listens, -1 otherwise (the reason goes to stderr).  After a
    // stop() it starts again on the same port with the same data, as a
    // store that was away and came back.
    int start();
    // Ends the server (its data stays for the next start).
    void stop();
    int port() const { return m_port; }
    // "127.0.0.1:port" (path style) and "s3.localhost:port" (virtual hosts).
    std::string endpoint() const;
    std::string vhost_endpoint() const;
    const std::string &dir() const { return m_dir.path(); }
    static std::string program();

private:
    std::vector<std::string> m_buckets;
    TempDir m_dir{"s3rver"};
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_proc;
};

}  // namespace qorv::test
