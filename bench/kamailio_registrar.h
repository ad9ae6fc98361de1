// kamailio as the registrars' peer in the registration benchmarks
// (gb_load, federator_gb_load): started on bench/kamailio_registrar.cfg with
// the benchmark's password, on the cores the registrar under test gets, and
// the CPU time of its process tree.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/test_env.h"

namespace bench {

// CPU seconds of a process and its children by their parent (a forking
// server of single-threaded processes such as kamailio), from /proc.
inline double process_tree_cpu(pid_t root)
{
    static const double tick = (double)sysconf(_SC_CLK_TCK);
    double sum = 0;
    DIR *d = opendir("/proc");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        size_t p = s.rfind(')');
        if (p == std::string::npos) continue;
        std::istringstream is(s.substr(p + 2));
        std::string tok;
        long ppid = -1;
        double ut = 0, st = 0;
        for (int field = 3; is >> tok; ++field) {
            if (field == 4) ppid = atol(tok.c_str());
            if (field == 14) ut = atof(tok.c_str());
            if (field == 15) {
                st = atof(tok.c_str());
                break;
            }
        }
        if (pid != root && ppid != root) continue;
        double run = (ut + st) / tick;
        std::ifstream sf(std::string("/proc/") + e->d_name + "/schedstat");  // exact (ns)
        unsigned long long ns = 0;
        if (sf >> ns) run = (double)ns / 1e9;
        sum += run;
    }
    closedir(d);
    return sum;
}

// The peer registrar: kamailio on bench/kamailio_registrar.cfg (port,
// password and children filled in, in a private folder), every process of
// it on the server cores.  Ready when it answers an OPTIONS.
class Kamailio {
public:
    bool start(const std::string &binary, const std::string &cfg_template, int children, const cpu_set_t &cpus,
               const std::string &password)
    {
        std::ifstream in(cfg_template);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", cfg_template.c_str());
            return false;
        }
        std::string cfg((std::istreambuf_iterator<char>(in)), {});
        m_port = qorv::test::free_tcp_port();
        auto fill = [&cfg](const std::string &key, const std::string &value) {
            for (size_t p; (p = cfg.find(key)) != std::string::npos;) cfg.replace(p, key.size(), value);
        };
        fill("@PORT@", std::to_string(m_port));
        fill("@PASSWORD@", password);
        fill("@CHILDREN@", std::to_string(children));
        fill("@SECRET@", qorv::test::random_text(16));
        const std::string path = m_dir.path() + "/kamailio.cfg";
        {
            std::ofstream out(path);
            out << cfg;
        }
        chmod(path.c_str(), 0600);
        const std::string log = m_dir.path() + "/kamailio.log";
        m_pid = fork();
        if (m_pid == 0) {
            sched_setaffinity(0, sizeof cpus, &cpus);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(binary.c_str(), binary.c_str(), "-DD", "-E", "-f", path.c_str(), "-m", "1024", "-M", "32", "-Y",
                  m_dir.path().c_str(), "-w", m_dir.path().c_str(), (char *)nullptr);
            _exit(127);
        }
        if (m_pid < 0) return false;
        // Ready: an answer to OPTIONS (the configuration answers 200).
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string opt = "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bKping\r\n"
                          "From: <sip:ping@127.0.0.1>;tag=1\r\nTo: <sip:ping@127.0.0.1>\r\nCall-ID: ping@127.0.0.1\r\n"
                          "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            sendto(fd, opt.data(), opt.size(), 0, (sockaddr *)&a, sizeof a);
            char b[2048];
            up = recv(fd, b, sizeof b, 0) > 0;
        }
        close(fd);
        if (!up) {
            std::ifstream l(log);
            fprintf(stderr, "kamailio did not start:\n%s\n", std::string((std::istreambuf_iterator<char>(l)), {}).c_str());
            stop();
        }
        return up;
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    ~Kamailio() { stop(); }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

private:
    qorv::test::TempDir m_dir{"bench-kamailio"};
    pid_t m_pid = -1;
    int m_port = -1;
};

}  // namespace bench
