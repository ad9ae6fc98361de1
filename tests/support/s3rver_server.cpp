/*
 * Runs s3rver as a child process that can be stopped and started again. start() picks a port and
 * waits for the child to say it listens; stop() drops only the process, so the folder and the port
 * carry over to the next start().
 */
#include "tests/support/s3rver_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qorv::test {

S3rverServer::S3rverServer(std::vector<std::string> buckets) : m_buckets(std::move(buckets)) {}

S3rverServer::~S3rverServer()
{
    if (m_proc) m_proc->stop(2000);
}

std::string S3rverServer::program()
{
    if (const char *e = getenv("QORV_S3RVER")) return e;
    return "/opt/qorv/node/node_modules/.bin/s3rver";
}

std::string S3rverServer::endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
std::string S3rverServer::vhost_endpoint() const { return "s3.localhost:" + std::to_string(m_port); }

int S3rverServer::start()
{
    std::string prog = program();
    if (access(prog.c_str(), X_OK) != 0) {
        fprintf(stderr, "s3rver not found at %s (run scripts/install-deps.sh)\n", prog.c_str());
        return -1;
    }
    const bool again = m_port > 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A first start takes a new port for each attempt, as another process may grab one before
        // s3rver binds it. Once an earlier start() has set m_port it is kept, so endpoints already
        // handed out stay valid.
        if (!again) m_port = free_tcp_port();
        std::vector<std::string> args{prog, "-d", m_dir.file("data"), "-a", "127.0.0.1", "-p", std::to_string(m_port),
                                      "--service-endpoint", "localhost"};
        for (const auto &b : m_buckets) {
            args.push_back("--configure-bucket");
            args.push_back(b);
        }
        m_proc = std::make_unique<ChildProcess>(args);
        if (m_proc->wait_output("listening", 30000)) return 0;
        fprintf(stderr, "s3rver did not start: %s\n", m_proc->out().c_str());
        m_proc->stop(1000);
        m_proc.reset();
    }
    return -1;
}

void S3rverServer::stop()
{
    if (m_proc) m_proc->stop(2000);
    m_proc.reset();
}

}  // namespace qorv::test
