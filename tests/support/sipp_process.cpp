/*
 * Turns a set of options into a sipp command line, runs it as a child process and tells when it is
 * ready. The constructor settles the ports and launches sipp at once. wait_listening() then finds
 * out from outside, by trying to bind the same port, whether sipp holds it, and output() gathers
 * the files sipp left in the working folder.
 */
#include "tests/support/sipp_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_env.h"

namespace qorv::test {

namespace {

// Tries to bind the port itself and closes the socket again, so the probe does not keep it. Only
// EADDRINUSE counts as taken; a failed socket() or another bind error gives false.
bool port_taken(int port, bool tcp)
{
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

}  // namespace

int free_udp_tcp_port()
{
    // Claimed below the kernel's ephemeral range: a port the kernel picked
    // could be handed to another test's outgoing connection before sipp
    // binds it.
    return free_tcp_port();
}

SippProcess::SippProcess(SippOptions options) : m_opt(std::move(options))
{
    m_port = m_opt.local_port > 0 ? m_opt.local_port : free_udp_tcp_port();
    m_args = {"sipp"};
    if (!m_opt.remote.empty()) m_args.push_back(m_opt.remote);
    auto add = [this](std::initializer_list<std::string> a) { m_args.insert(m_args.end(), a); };
    add({"-sf", m_opt.scenario});
    if (!m_opt.out_of_call.empty()) add({"-oocsf", m_opt.out_of_call});
    add({"-t", m_opt.transport == "tcp" ? "t1" : "u1", "-i", "127.0.0.1", "-p", std::to_string(m_port), "-cp",
         std::to_string(free_udp_tcp_port()), "-m", std::to_string(m_opt.calls), "-nostdin"});
    if (!m_opt.service.empty()) add({"-s", m_opt.service});
    if (!m_opt.auth_user.empty()) add({"-au", m_opt.auth_user});
    if (!m_opt.auth_password.empty()) add({"-ap", m_opt.auth_password});
    for (auto &[k, v] : m_opt.keys) add({"-key", k, v});
    if (!m_opt.timeout.empty()) add({"-timeout", m_opt.timeout, "-timeout_error"});
    if (m_opt.trace) add({"-trace_err", "-trace_logs"});
    m_args.insert(m_args.end(), m_opt.extra.begin(), m_opt.extra.end());
    ChildOptions co;
    co.search_path = true;
    co.cwd = m_opt.dir;
    // Without a folder there is no file to read back, which is why output() returns an empty
    // string then.
    if (m_opt.dir.empty()) {
        co.output = ChildOptions::Output::Null;
    } else {
        co.output = ChildOptions::Output::File;
        co.output_file = m_opt.dir + "/sipp.out";
    }
    m_child = std::make_unique<ChildProcess>(m_args, co);
}

bool SippProcess::wait_listening(int ms)
{
    const bool tcp = m_opt.transport == "tcp";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A pidfd becomes readable when its process ends, so the poll below serves both as the 10 ms
    // pause between probes and as an early wake-up. Where the call fails, fd is -1 and running()
    // is asked instead.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, m_child->pid(), 0));
    bool ok = false;
    while (!(ok = port_taken(m_port, tcp))) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Wakes at once when sipp ends instead of listening.
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0 && poll(&p, 1, 10) == 1) break;
        if (fd < 0 && !m_child->running()) break;
    }
    if (fd >= 0) close(fd);
    // One last probe counts a sipp that bound its port between the loop's last check and its end.
    return ok || port_taken(m_port, tcp);
}

std::string SippProcess::output() const
{
    if (m_opt.dir.empty()) return "";
    std::string out;
    DIR *d = opendir(m_opt.dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The log names are matched by their endings' text because sipp puts the scenario name and
        // its pid in front.
        if (n == "sipp.out" || (n.find("_errors.log") != std::string::npos) ||
            (n.find("_logs.log") != std::string::npos))
            out += "== " + n + "\n" + read_file(m_opt.dir + "/" + n) + "\n";
    }
    closedir(d);
    return out;
}

}  // namespace qorv::test
