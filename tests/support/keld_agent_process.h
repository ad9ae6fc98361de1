// The real key agent for tests: KeldAgent as a child process with a root key
// of its own, and the helpers that go with it (root-key material, raw
// unix-socket exchanges, fields made by the real KeldTools).
//
// KeldAgentProcess makes the root-key material in a private temporary
// folder, writes the agent's configuration (offline start, the socket in the
// same folder), starts the KeldAgent program and waits until its socket
// answers.  encrypt_field runs the KeldTools program for role "config" under
// the same root key, so the fields are exactly those an operator would write.
//
// Threads: a KeldAgentProcess, a ChildProcess and the helpers belong to the
// test thread that made them; nothing here starts a thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

// The program files as the build made them ("" when the build has none).
std::string keldagent_binary();
std::string keldtools_binary();

// `n` random letters and digits (a root-key component or salt).
std::string random_component(size_t n = 128);

// The root-key material of one test deployment: components 2 and 3 in a
// private file, component 1 and the salt of the namespace "config".
struct RootKeyMaterial {
    std::string component1 = random_component();
    std::string salt = random_component();
    std::string component2 = random_component();
    std::string component3 = random_component();
    std::string componentsFile;

    // Writes components 2 and 3 to "root_key_components" in `dir` (mode 0600).
    void write(const TempDir &dir);
};

// A role "config" field made by the real KeldTools under `k` ("" on failure).
std::string keldtools_encrypt(const RootKeyMaterial &k, const std::string &plain);

// Waits until something accepts connections on the unix socket.
bool wait_for_unix_socket(const std::string &path, int ms);
// A connected unix stream socket, or -1.
int connect_unix(const std::string &path);
// Everything the peer writes until it closes, or until `ms` pass (`closed`
// tells which).
std::string read_to_close(int fd, int ms, bool *closed = nullptr);
// One exchange written by hand: the bytes sent as they are.
std::string raw_unix_exchange(const std::string &path, const std::string &bytes, int ms = 5000,
                              bool *closed = nullptr);

class KeldAgentProcess {
public:
    KeldAgentProcess();
    ~KeldAgentProcess();
    KeldAgentProcess(const KeldAgentProcess &) = delete;
    KeldAgentProcess &operator=(const KeldAgentProcess &) = delete;

    // The master key the agent hands out for the namespace "config" (its
    // "master_key" section, the value a field under the root key); set
    // before start: 0, or -1 when KeldTools made no field.
    int set_master_key(const std::string &id, const std::string &clear);
    // Before start: the agent's `configuration_center` (default "remote";
    // "local" also starts its HTTP API) and further YAML sections appended
    // to its configuration (for example api_service, redis, jwt).
    void set_configuration_center(const std::string &value) { m_config_center = value; }
    void set_extra_config(const std::string &yaml) { m_extra_yaml = yaml; }
    // Before start: the local configuration centre with the agent's own HTTP
    // API on 127.0.0.1:`api_port`, its Redis and its interface JWT secret
    // (the password and secret written as fields under its root key).
    void serve_api(int api_port, int redis_port, const std::string &redis_password, const std::string &jwt_secret);

    // Starts the agent and waits (up to 20 s) for its socket: 0, or -1 (the
    // reason and the agent's output go to standard error).
    int start();
    // SIGTERM, then SIGKILL when it does not end within 10 s; the exit
    // status (or -1 when it was not running).
    int stop();
    bool running();

    const std::string &socket_path() const { return m_socket_path; }
    // A role "config" field the agent opens, made by KeldTools ("" on failure).
    std::string encrypt_field(const std::string &clear) const;
    // A field in the same form under another site's component 1: the agent
    // refuses it.
    std::string encrypt_foreign_field(const std::string &clear) const;
    const RootKeyMaterial &keys() const { return m_keys; }
    // What the agent wrote on its standard output and error so far.
    std::string output() const;

private:
    std::unique_ptr<TempDir> m_dir;
    RootKeyMaterial m_keys;
    std::string m_socket_path;
    std::string m_output_path;
    std::string m_master_key_id;
    std::string m_master_key_field;
    std::string m_config_center = "remote";
    std::string m_extra_yaml;
    std::unique_ptr<ChildProcess> m_proc;
};

}  // namespace qorv::test
