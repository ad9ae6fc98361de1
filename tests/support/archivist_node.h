// A real archivist node for tests of its peers: the archivist program started
// from its sample configuration with the test's MariaDB, Redis, RabbitMQ and
// key agent (every secret a field the real KeldTools made), recording to a
// disk folder of its own under a temporary folder, on a free port.  start()
// returns once the API answers and the node's load record is in Redis.
//
// Threads: an ArchivistNode belongs to the test thread that made it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"

namespace qorv::test {

struct ArchivistNodeOptions {
    std::string binary;  // ARCHIVIST_BINARY of the test
    KeldAgentProcess *agent = nullptr;
    MariaDbServer *db = nullptr;
    RedisServer *redis = nullptr;
    RabbitMqServer *mq = nullptr;
    std::string unitdeskAddr = "127.0.0.1:1";  // unitdesk and the other services
    std::string interfaceKey;                  // the jwt secret
    std::string idc = "CENTER";
    int recordMax = 300;
    // Last changes to the configuration (a vosq section, for one), made
    // with the agent that opens its fields.
    std::function<void(YAML::Node &, KeldAgentProcess &)> configure;
    std::vector<std::pair<std::string, std::string>> env;  // set in the process
    // The command line around the program's own (on_small_disk for one);
    // none: the program alone.
    std::function<std::vector<std::string>(const std::vector<std::string> &)> launch;
};

// The tables archivist reads and writes, made once per database.
inline int create_archivist_tables(MariaDbServer &db)
{
    const std::string dir = source_dir() + "/services/archivist/storage/sql";
    return db.sql(read_file(dir + "/archivist_recording.sql") + read_file(dir + "/archivist_api.sql"));
}

class ArchivistNode {
public:
    ArchivistNode(ArchivistNodeOptions o, const std::string &name) : m_o(std::move(o)), m_dir("archivist-" + name) {}
    ~ArchivistNode() { kill(); }

    int start()
    {
        namespace fs = std::filesystem;
        if (!m_port) m_port = free_tcp_port();
        fs::create_directories(m_dir.file("disk1"));
        if (!write_file(m_dir.file("hdisk.yaml"), "hdisk_min_free: 0\nstorage_root: " + recordRoot() +
                                                      "\nhdisks:\n  - mount: " + m_dir.file("disk1") +
                                                      "\n    node: /dev/sdx\n    serial_num: SN1\n"))
            return -1;
        YAML::Node y = YAML::LoadFile(source_dir() + "/services/archivist/conf/archivist.yaml");
        y["log"]["path"] = m_dir.file("logs");
        y["keld_agent"]["sock"] = m_o.agent->socket_path();
        y["api_service"]["listening_port"] = m_port;
        y["api_service"]["lan_addr"] = "127.0.0.1";
        y["api_service"]["wan_addr"] = wanAddr();
        y["record"]["max"] = m_o.recordMax;
        y["idc_id"] = m_o.idc;
        y["paas_elb_addr"] = m_o.unitdeskAddr;
        y["jwt"]["secret"] = m_o.agent->encrypt_field(m_o.interfaceKey);
        y["mysql"]["username"] = m_o.db->user();
        y["mysql"]["password"] = m_o.agent->encrypt_field(m_o.db->password());
        y["mysql"]["port"] = m_o.db->port();
        y["mysql"]["dbname"] = m_o.db->database();
        y["rabbitmq"]["username"] = m_o.mq->user();
        y["rabbitmq"]["password"] = m_o.agent->encrypt_field(m_o.mq->password());
        y["rabbitmq"]["port"] = m_o.mq->port();
        y["redis"]["password"] = m_o.agent->encrypt_field(m_o.redis->password());
        y["redis"]["port"] = m_o.redis->port();
        if (m_o.configure) m_o.configure(y, *m_o.agent);
        YAML::Emitter out;
        out << y;
        if (!write_file(m_dir.file("archivist.yaml"), std::string(out.c_str()) + "\n")) return -1;
        // Its output goes to a file: a pipe nobody reads during a long test
        // would fill up and stop the node.
        ChildOptions co;
        co.env = m_o.env;
        co.output = ChildOptions::Output::File;
        co.output_file = m_dir.file("archivist.out");
        // The service's readiness signal comes once its start-up (the API
        // last) is over.
        ReadySignal ready;
        co.env.push_back(ready.env());
        std::vector<std::string> argv{m_o.binary, "-c", m_dir.file("archivist.yaml")};
        if (m_o.launch) {
            argv = m_o.launch(argv);
            co.search_path = true;
        }
        m_proc = std::make_unique<ChildProcess>(argv, co);
        if (ready.wait(*m_proc, 60000) != StartWait::Ready) return -1;
        // Written right after the start; found by this node's own prefix.
        return wait_for([this] { return !recordKey().empty(); }, 20000) ? 0 : -1;
    }
    // Ends the process at once, as a crash would; its load record stays
    // until it expires.  The exit status (128 + SIGKILL; 0 with no process).
    int kill()
    {
        if (!m_proc) return 0;
        m_proc->signal(SIGKILL);
        const int status = m_proc->wait_exit(10000);
        m_proc.reset();
        return status;
    }
    // SIGTERM, then SIGKILL after `grace_ms`; the exit status.
    int stop(int grace_ms = 30000)
    {
        if (!m_proc) return 0;
        int rc = m_proc->stop(grace_ms);
        m_proc.reset();
        return rc;
    }

    int port() const { return m_port; }
    pid_t pid() const { return m_proc ? m_proc->pid() : -1; }
    std::string wanAddr() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The newest load record of this node ("" while none).
    std::string recordKey() const
    {
        auto keys = m_o.redis->command({"KEYS", "PAAS:ARCHIVIST:RECORDER:" + wanAddr() + "-*"}).elements;
        std::string best;
        for (const auto &k : keys)
            if (k > best) best = k;
        return best;
    }
    std::string recordRoot() const { return m_dir.file("record"); }
    std::string diskDir() const { return m_dir.file("disk1"); }
    std::string logDir() const { return m_dir.file("logs"); }
    std::string configFile() const { return m_dir.file("archivist.yaml"); }
    std::string output() const { return read_file(m_dir.file("archivist.out")); }

private:
    ArchivistNodeOptions m_o;
    TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<ChildProcess> m_proc;
};

}  // namespace qorv::test
