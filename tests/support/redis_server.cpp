#include "tests/support/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qorv::test {

namespace {

redisContext *connect_to(const std::string &host, int port, const std::string &password)
{
    timeval tv{1, 0};
    redisContext *c = redisConnectWithTimeout(host.c_str(), port, tv);
    if (c == nullptr || c->err) {
        if (c)
            redisFree(c);
        return nullptr;
    }
    redisSetTimeout(c, tv);
    if (!password.empty()) {
        const char *argv[2] = {"AUTH", password.c_str()};
        size_t lens[2] = {4, password.size()};
        auto *r = static_cast<redisReply *>(redisCommandArgv(c, 2, argv, lens));
        bool ok = r && r->type == REDIS_REPLY_STATUS;
        if (r)
            freeReplyObject(r);
        if (!ok) {
            redisFree(c);
            return nullptr;
        }
    }
    return c;
}

// A redis.conf value in double quotes with the characters that need it
// escaped.
std::string conf_quote(const std::string &v)
{
    std::string out = "\"";
    for (char ch : v) {
        if (ch == '"' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

}  // namespace

RedisServer::RedisServer(const std::string &password) : m_password(password) {}

RedisServer::~RedisServer()
{
    stop();
}

const std::string &RedisServer::dir() const
{
    static const std::string none;
    return m_dir ? m_dir->path() : none;
}

int RedisServer::start()
{
    if (m_proc)
        return 0;
    m_dir = std::make_unique<TempDir>("qorv-redis");
    if (m_dir->path().empty()) {
        fprintf(stderr, "RedisServer: no temporary folder\n");
        return -1;
    }
    // The port was free a moment ago; another test may take it first, so
    // try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int rc = start_once();
        if (rc == 0)
            return 0;
        if (rc < 0)
            break;
    }
    fprintf(stderr, "RedisServer: redis-server did not start; its log:\n%s\n",
            read_file(m_dir->file("redis.log")).c_str());
    return -1;
}

int RedisServer::restart(const std::function<void()> &while_down)
{
    if (!m_proc || m_port <= 0)
        return -1;
    stop();
    if (while_down)
        while_down();
    if (start_once(true) == 0)
        return 0;
    fprintf(stderr, "RedisServer: redis-server did not start again on port %d; its log:\n%s\n", m_port,
            read_file(m_dir->file("redis.log")).c_str());
    return -1;
}

int RedisServer::start_once(bool same_port)
{
    if (!same_port)
        m_port = free_tcp_port();
    if (m_port <= 0)
        return 1;
    std::string conf;
    conf += "bind 127.0.0.1\n";
    conf += "port " + std::to_string(m_port) + "\n";
    conf += "dir " + conf_quote(m_dir->path()) + "\n";
    conf += "logfile " + conf_quote(m_dir->file("redis.log")) + "\n";
    conf += "daemonize no\n";
    conf += "save \"\"\n";
    conf += "appendonly no\n";
    conf += "protected-mode no\n";
    conf += "databases 16\n";
    if (!m_password.empty())
        conf += "requirepass " + conf_quote(m_password) + "\n";
    const std::string conf_path = m_dir->file("redis.conf");
    if (!write_file(conf_path, conf))
        return -1;
    chmod(conf_path.c_str(), 0600);

    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    m_proc = std::make_unique<ChildProcess>(std::vector<std::string>{"redis-server", conf_path}, o);
    if (!m_proc->started()) {
        m_proc.reset();
        return -1;
    }
    const int rc = start_attempt(*m_proc, [this] { return ping(); }, 20, "RedisServer: redis-server");
    if (rc != 0)
        stop();
    return rc;
}

bool RedisServer::ping() const
{
    RedisTestReply r = command({"PING"});
    return r.ok && r.type == REDIS_REPLY_STATUS && r.str == "PONG";
}

void RedisServer::stop()
{
    if (!m_proc)
        return;
    m_proc->signal(SIGCONT);  // a suspended server must see the SIGTERM
    m_proc->stop(5000);
    m_proc.reset();
}

void RedisServer::suspend()
{
    if (m_proc)
        stop_process(m_proc->pid());
}

void RedisServer::resume()
{
    if (m_proc)
        m_proc->signal(SIGCONT);
}

RedisTestReply RedisServer::command(const std::vector<std::string> &argv) const
{
    RedisTestReply out;
    if (m_port <= 0 || argv.empty())
        return out;
    redisContext *c = connect_to(m_host, m_port, m_password);
    if (c == nullptr)
        return out;
    std::vector<const char *> args;
    std::vector<size_t> lens;
    for (const auto &a : argv) {
        args.push_back(a.data());
        lens.push_back(a.size());
    }
    auto *r = static_cast<redisReply *>(redisCommandArgv(c, (int)args.size(), args.data(), lens.data()));
    if (r) {
        out.ok = true;
        out.type = r->type;
        out.integer = r->integer;
        if (r->str)
            out.str.assign(r->str, r->len);
        for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
            if (r->element[i] && r->element[i]->str)
                out.elements.emplace_back(r->element[i]->str, r->element[i]->len);
        }
        freeReplyObject(r);
    }
    redisFree(c);
    return out;
}

std::string RedisServer::get(const std::string &key, bool *found) const
{
    RedisTestReply r = command({"GET", key});
    bool is_string = r.ok && r.type == REDIS_REPLY_STRING;
    if (found)
        *found = is_string;
    return is_string ? r.str : "";
}

long long RedisServer::ttl(const std::string &key) const
{
    RedisTestReply r = command({"TTL", key});
    return r.ok && r.type == REDIS_REPLY_INTEGER ? r.integer : -3;
}

long long RedisServer::calls(const std::string &command) const
{
    const std::string info = this->command({"INFO", "commandstats"}).str;
    const std::string at = "cmdstat_" + command + ":calls=";
    const size_t p = info.find(at);
    return p == std::string::npos ? 0 : std::stoll(info.substr(p + at.size()));
}

bool RedisServer::set(const std::string &key, const std::string &value) const
{
    RedisTestReply r = command({"SET", key, value});
    return r.ok && r.type == REDIS_REPLY_STATUS;
}

}  // namespace qorv::test
