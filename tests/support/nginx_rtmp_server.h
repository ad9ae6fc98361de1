// nginx with its RTMP module, for tests of RTMP clients and relays.
//
// The constructor writes a configuration with one RTMP server on a free
// port of 127.0.0.1 and the applications the test names, starts nginx in
// the foreground in a private folder (its log, pid and any recordings) and
// waits until the port takes connections; ready() says whether it did.
// In an application's directives "{dir}" stands for that folder, for
// `record_path`.  The destructor stops nginx (through ChildProcess).
//
//     NginxRtmpServer nginx({{"copy", "live on; meta copy;"},
//                            {"rec", "live on; record all; record_path {dir};"}});
//     ASSERT_TRUE(nginx.ready());
//     push(nginx.url("copy", "s1"));
//
// Threads: built and destroyed on one thread; the accessors are constant.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

class NginxRtmpServer {
public:
    // (application name, its directives) in configuration order.
    using Applications = std::vector<std::pair<std::string, std::string>>;

    explicit NginxRtmpServer(const Applications &apps, const std::string &folder_prefix = "nginx_rtmp");
    NginxRtmpServer(const NginxRtmpServer &) = delete;
    NginxRtmpServer &operator=(const NginxRtmpServer &) = delete;

    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    // rtmp://127.0.0.1:<port>/<app>/<stream>
    std::string url(const std::string &app, const std::string &stream) const;
    // Ends nginx now (a server that goes away under its clients); SIGTERM,
    // then SIGKILL after wait_ms.
    void stop(int wait_ms);
    // The private folder: error.log, and what a recording application writes.
    const TempDir &dir() const { return m_dir; }

private:
    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_child;
    bool m_ready = false;
};

}  // namespace qorv::test
