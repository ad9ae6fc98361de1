// A stand-in for the host's key agent, for tests.
//
// It listens on a unix stream socket in a private temporary folder and speaks
// the agent's configuration-field RPC: one JSON request line ended by "\n"
// per connection, one JSON reply without a line end, then it closes.  Fields
// are really opened: each is the IV, the AES-256-CBC cipher text and an
// optional check (base64url SHA-256 of the clear text), base64url-encoded
// and joined by ".", under the agent's root key.  encrypt_field makes such
// fields for the tests.
//
// Failures answer as the agent does: an empty or missing field list, a field
// that does not open, or an unknown "config" namespace get the error reply
// code 1001 "request failed"; a line that is not JSON or names an unknown
// method closes the connection without a reply.  Behaviours for the client's
// failure paths (hang, close without reply, a fixed raw reply) can be set.
//
// Threads: the agent serves connections one after another on its own thread;
// every public method may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "tests/support/test_env.h"

namespace qorv::test {

class FakeKeyAgent {
public:
    enum class Behaviour {
        Normal,             // open the fields as the agent does
        Hang,               // read the request and never answer (until stopped)
        CloseWithoutReply,  // read the request and close
        RawReply,           // answer every request with raw_reply()
    };

    // A random root key unless one is given (32 bytes).
    FakeKeyAgent();
    explicit FakeKeyAgent(const std::string &root_key);
    ~FakeKeyAgent();
    FakeKeyAgent(const FakeKeyAgent &) = delete;
    FakeKeyAgent &operator=(const FakeKeyAgent &) = delete;

    // Binds the socket and starts the thread: 0, or -1.
    int start();
    void stop();
    const std::string &socket_path() const { return m_socket_path; }

    // The field form the agent opens: base64url(IV) "." base64url(cipher)
    // and, with_check, "." base64url(SHA-256 of the clear text).
    std::string encrypt_field(const std::string &clear, bool with_check = true) const;
    // The same under any key (for fields the agent must fail to open).
    static std::string encrypt_field_with_key(const std::string &key, const std::string &clear, bool with_check);

    void set_behaviour(Behaviour b);
    // The exact bytes sent back in RawReply mode; split_reply sends them in
    // two writes with a short pause between.
    void set_raw_reply(const std::string &reply, bool split_reply = false);
    // false: the agent answers every request as if its "config" namespace
    // were not known.
    void set_config_namespace_known(bool known);

    // The master keys the agent hands out for "/v1/keld_agent/get_master_key_list"
    // (a namespace never set answers the error reply 1001 "request failed").
    struct MasterKeyEntry {
        std::string id;
        std::string data;
        bool latest = false;
        long long effective_time = 0;
    };
    void set_master_keys(const std::string &ns, const std::vector<MasterKeyEntry> &keys);
    void remove_master_keys(const std::string &ns);

    // Requests read (complete lines), whatever the answer.
    int request_count() const { return m_requests.load(); }
    // The last request line, without its "\n".
    std::string last_request() const;

private:
    static void *thread_main(void *arg);
    void run();
    void serve(int fd);
    std::string answer(const std::string &line, bool &reply);
    int open_field(const std::string &field, std::string &clear) const;

    std::string m_root_key;
    std::unique_ptr<TempDir> m_dir;
    std::string m_socket_path;
    int m_listen_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    TolmThread m_thread;
    bool m_running = false;

    mutable TolmMutex m_lock;
    Behaviour m_behaviour = Behaviour::Normal;
    std::string m_raw_reply;
    bool m_split_reply = false;
    bool m_namespace_known = true;
    std::string m_last_request;
    std::vector<std::pair<std::string, std::vector<MasterKeyEntry>>> m_master_keys;
    std::string answer_master_keys(const std::string &method, const void *request);
    std::atomic<int> m_requests{0};
};

}  // namespace qorv::test
