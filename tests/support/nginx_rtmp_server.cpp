/*
 * Writes an nginx configuration into a private folder, runs nginx on it as a child process and
 * probes the port until it accepts. All of this happens in the constructor, and a failure shows
 * only as m_ready staying false. The folder is declared before the child and so outlives it.
 */
#include "tests/support/nginx_rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorv::test {

namespace {

bool accepts_connections(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Puts the folder in place of each "{dir}". With "/tmp/x", "record_path {dir};" matches at 12 and
// the search resumes at 18, behind the inserted text, so a folder name holding the mark cannot
// loop forever.
std::string with_folder(std::string directives, const std::string &folder)
{
    const std::string mark = "{dir}";
    for (size_t at = directives.find(mark); at != std::string::npos; at = directives.find(mark, at + folder.size()))
        directives.replace(at, mark.size(), folder);
    return directives;
}

}  // namespace

NginxRtmpServer::NginxRtmpServer(const Applications &apps, const std::string &folder_prefix) : m_dir(folder_prefix)
{
    m_port = free_tcp_port();
    // Without daemon and master process, nginx is the direct child itself, so stopping the child
    // stops the server.
    std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                       "daemon off;\nmaster_process off;\n"
                       "error_log " + m_dir.file("error.log") + " info;\n"
                       "pid " + m_dir.file("nginx.pid") + ";\n"
                       "events { worker_connections 1024; }\n"
                       "rtmp { server { listen 127.0.0.1:" + std::to_string(m_port) + ";\n";
    for (const auto &[name, directives] : apps)
        conf += "  application " + name + " { " + with_folder(directives, m_dir.path()) + " }\n";
    conf += "} }\n";
    // Leaves m_child null, which stop() allows for.
    if (!write_file(m_dir.file("nginx.conf"), conf)) return;
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = false;
    m_child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", m_dir.path(), "-c", m_dir.file("nginx.conf")}, o);
    m_ready = wait_until_ready(*m_child, [this] { return accepts_connections(m_port); }, 20) == StartWait::Ready;
}

void NginxRtmpServer::stop(int wait_ms)
{
    // m_ready keeps its value: ready() tells how the start went, not whether nginx still runs.
    if (m_child) m_child->stop(wait_ms);
}

std::string NginxRtmpServer::url(const std::string &app, const std::string &stream) const
{
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + app + "/" + stream;
}

}  // namespace qorv::test
