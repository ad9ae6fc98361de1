#include "tests/support/rabbitmq_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qorv::test {

namespace {

const char *kServerScript = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char *kCtlScript = "/usr/lib/rabbitmq/bin/rabbitmqctl";
// Erlang node names are lower case.
const char *kNodeAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

RabbitMqServer::RabbitMqServer()
    : m_node("test-" + random_text(10, kNodeAlphabet) + "@localhost"), m_password(random_text(20, kNodeAlphabet))
{
}

RabbitMqServer::~RabbitMqServer()
{
    stop();
}

const std::string &RabbitMqServer::dir() const
{
    static const std::string none;
    return m_dir ? m_dir->path() : none;
}

std::string RabbitMqServer::amqp_uri() const
{
    return "amqp://" + m_user + ":" + m_password + "@" + m_host + ":" + std::to_string(m_port) + "/";
}

void RabbitMqServer::use_tls(const std::string &cert_file, const std::string &key_file,
                             const std::vector<std::string> &addresses)
{
    m_tls_cert = cert_file;
    m_tls_key = key_file;
    m_tls_addresses = addresses;
}

std::string RabbitMqServer::amqps_uri(const std::string &host) const
{
    return "amqps://" + m_user + ":" + m_password + "@" + host + ":" + std::to_string(m_tls_port) + "/";
}

std::string RabbitMqServer::env_prefix() const
{
    const std::string &d = m_dir->path();
    std::string e;
    e += "HOME=" + shell_quote(d) + " ";
    e += "RABBITMQ_NODENAME=" + shell_quote(m_node) + " ";
    e += "RABBITMQ_CONF_ENV_FILE=" + shell_quote(d + "/rabbitmq-env.conf") + " ";
    e += "RABBITMQ_CONFIG_FILE=" + shell_quote(d + "/rabbitmq.conf") + " ";
    e += "RABBITMQ_ADVANCED_CONFIG_FILE=" + shell_quote(d + "/advanced.config") + " ";
    e += "RABBITMQ_ENABLED_PLUGINS_FILE=" + shell_quote(d + "/enabled_plugins") + " ";
    e += "RABBITMQ_MNESIA_BASE=" + shell_quote(d + "/mnesia") + " ";
    e += "RABBITMQ_LOG_BASE=" + shell_quote(d + "/log") + " ";
    e += "RABBITMQ_CTL_DIST_PORT_MIN=" + std::to_string(m_dist_port + 10000) + " ";
    e += "RABBITMQ_CTL_DIST_PORT_MAX=" + std::to_string(m_dist_port + 10010) + " ";
    return e;
}

int RabbitMqServer::start()
{
    if (m_proc)
        return 0;
    if (!m_dir) {
        m_dir = std::make_unique<TempDir>("qorv-rabbitmq");
        if (m_dir->path().empty()) {
            fprintf(stderr, "RabbitMqServer: no temporary folder\n");
            return -1;
        }
        // The command-line tool and the node authenticate with the cookie
        // in $HOME; make it ours before either starts.
        const std::string cookie = m_dir->file(".erlang.cookie");
        if (!write_file(cookie, random_text(32)) || chmod(cookie.c_str(), 0400) != 0)
            return -1;
        std::string conf;
        conf += "default_vhost = /\n";
        conf += "default_user = " + m_user + "\n";
        conf += "default_pass = " + m_password + "\n";
        conf += "default_permissions.configure = .*\n";
        conf += "default_permissions.read = .*\n";
        conf += "default_permissions.write = .*\n";
        conf += "loopback_users = none\n";
        conf += "log.console = false\n";
        conf += "log.file.level = info\n";
        conf += "disk_free_limit.absolute = 10MB\n";
        if (!write_file(m_dir->file("rabbitmq.conf"), conf) || !write_file(m_dir->file("enabled_plugins"), "[].\n"))
            return -1;
        chmod(m_dir->file("rabbitmq.conf").c_str(), 0600);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A node that ended may leave its name registered with epmd for a
        // while: the next one takes a name of its own.
        if (attempt > 0)
            m_node = "test-" + random_text(10, kNodeAlphabet) + "@localhost";
        const int rc = start_once();
        if (rc == 0)
            return 0;
        if (rc < 0)
            break;
    }
    // The start script's output ends where the boot stalled; the node's own
    // log says what it was doing.
    const std::string log = read_file(m_dir->file("log/" + m_node + ".log"));
    fprintf(stderr, "RabbitMqServer: rabbitmq-server did not start; its output:\n%s\nthe end of its log:\n%s\n",
            read_file(m_dir->file("server.out")).c_str(),
            log.substr(log.size() > 8000 ? log.size() - 8000 : 0).c_str());
    return -1;
}

int RabbitMqServer::start_once()
{
    m_port = free_tcp_port();
    // The command-line tools listen on the node's distribution port +
    // 10000 to + 10010: those are claimed with it (and named to the tools),
    // and kept below the ephemeral range.
    m_dist_port = -1;
    for (int attempt = 0; attempt < 200 && m_dist_port < 0; ++attempt) {
        const int p = 12000 + (int)(std::hash<std::string>()(random_text(8)) % 9980);
        if (claim_port_range_at(p, 1) && claim_port_range_at(p + 10000, 11))
            m_dist_port = p;
    }
    if (m_port <= 0 || m_dist_port <= 0 || m_port == m_dist_port)
        return 1;
    const std::string d = m_dir->path();
    if (!m_tls_cert.empty()) {
        // The TLS listeners, on a port of their own each attempt.
        m_tls_port = free_tcp_port();
        if (m_tls_port <= 0)
            return 1;
        std::string conf = read_file(m_dir->file("rabbitmq.conf"));
        conf = conf.substr(0, conf.find("listeners.ssl."));
        for (size_t i = 0; i < m_tls_addresses.size(); ++i)
            conf += "listeners.ssl." + std::to_string(i + 1) + " = " + m_tls_addresses[i] + ":" + std::to_string(m_tls_port) + "\n";
        if (conf.find("ssl_options.certfile") == std::string::npos) {
            // Kept before the listeners, which are cut off and written anew.
            const std::string options = "ssl_options.certfile = " + m_tls_cert + "\nssl_options.keyfile = " + m_tls_key +
                                        "\nssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
            conf = options + conf;
        }
        if (!write_file(m_dir->file("rabbitmq.conf"), conf))
            return -1;
    }
    const std::string out = m_dir->file("server.out");

    // The start script stops the node on SIGTERM: a test that dies takes
    // its broker along.
    ChildOptions o;
    o.output = ChildOptions::Output::File;
    o.output_file = out;
    o.cwd = d;
    o.death_signal = SIGTERM;
    o.env = {{"HOME", d},
             {"RABBITMQ_NODENAME", m_node},
             {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
             {"RABBITMQ_NODE_PORT", std::to_string(m_port)},
             {"RABBITMQ_DIST_PORT", std::to_string(m_dist_port)},
             {"RABBITMQ_CTL_DIST_PORT_MIN", std::to_string(m_dist_port + 10000)},
             {"RABBITMQ_CTL_DIST_PORT_MAX", std::to_string(m_dist_port + 10010)},
             {"RABBITMQ_CONF_ENV_FILE", d + "/rabbitmq-env.conf"},
             {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq.conf"},
             {"RABBITMQ_ADVANCED_CONFIG_FILE", d + "/advanced.config"},
             {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
             {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
             {"RABBITMQ_LOG_BASE", d + "/log"},
             {"RABBITMQ_PID_FILE", d + "/rabbitmq.pid"}};
    o.unset_env = {"RABBITMQ_ALLOW_INPUT"};
    m_proc = std::make_unique<ChildProcess>(std::vector<std::string>{kServerScript}, o);
    if (!m_proc->started()) {
        m_proc.reset();
        return -1;
    }
    const int rc = start_attempt(*m_proc, [this] { return amqp_answers(); }, 100, "RabbitMqServer: the node");
    if (rc != 0) {
        stop();
        return rc;
    }
    // The listener opens before every boot step has run (users, virtual
    // hosts): a login right away can still be refused.  await_startup
    // returns once the node is wholly up.
    if (ctl_retried("--timeout 120 await_startup") == 0)
        return 0;
    stop();
    return -1;
}

bool RabbitMqServer::amqp_answers() const
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)m_port);
    inet_pton(AF_INET, m_host.c_str(), &a.sin_addr);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        // A broker that is up answers the protocol header with the
        // Connection.Start method frame (frame type 1).
        static const char header[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
        if (write(fd, header, sizeof(header)) == (ssize_t)sizeof(header)) {
            pollfd p{fd, POLLIN, 0};
            unsigned char first = 0;
            if (poll(&p, 1, 2000) == 1 && read(fd, &first, 1) == 1)
                ok = first == 1;
        }
    }
    close(fd);
    return ok;
}

bool RabbitMqServer::wait_amqp(int seconds) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (amqp_answers())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int RabbitMqServer::ctl(const std::string &args, std::string *output) const
{
    if (!m_dir)
        return -1;
    static std::atomic<int> counter{0};
    const std::string base = m_dir->file("ctl-" + std::to_string(counter.fetch_add(1)));
    std::string cmd = env_prefix() + kCtlScript + std::string(" -n ") + shell_quote(m_node) + " " + args + " > " +
                      shell_quote(base + ".out") + " 2>&1";
    int rc = run_command(cmd);
    if (output)
        *output = read_file(base + ".out");
    if (rc != 0)
        fprintf(stderr, "RabbitMqServer: rabbitmqctl %s failed (%d): %s\n", args.c_str(), rc,
                read_file(base + ".out").c_str());
    unlink((base + ".out").c_str());
    return rc;
}

int RabbitMqServer::ctl_retried(const std::string &args) const
{
    // On a loaded machine the tool's own short-lived node sometimes fails to
    // come up (a name still held by the previous call, a slow start): the
    // command is idempotent, so it is tried again.
    int rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = ctl(args);
        if (rc == 0)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500 * (attempt + 1)));
    }
    return rc;
}

int RabbitMqServer::stop_app()
{
    if (!m_proc)
        return -1;
    return ctl_retried("stop_app");
}

int RabbitMqServer::start_app()
{
    if (!m_proc)
        return -1;
    if (ctl_retried("start_app") != 0)
        return -1;
    return wait_amqp(30) ? 0 : -1;
}

void RabbitMqServer::stop()
{
    if (!m_proc)
        return;
    // The start script stops the node properly on SIGTERM.
    m_proc->signal(SIGTERM);
    if (m_proc->wait_exit(30000) == -1000) {
        // The node runs on beside the script: end both.
        std::string pid_text = read_file(m_dir->file("rabbitmq.pid"));
        long node_pid = strtol(pid_text.c_str(), nullptr, 10);
        if (node_pid > 0)
            kill((pid_t)node_pid, SIGKILL);
        m_proc->stop(0);
    }
    m_proc.reset();
}

}  // namespace qorv::test
