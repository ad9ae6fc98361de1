// Client of the host's key agent.
//
// No secret of a media server is kept in clear in its configuration: the file
// and the configuration centre hold encrypted fields (IV, cipher text and an
// optional check, each base64url, joined by ".") that only the key agent can
// open.  KeyManagerment sends a list of key and value pairs to the agent over
// its unix stream socket and gets the same keys back with the clear values.
//
// The exchange is one JSON request line ended by "\n" per connection and one
// JSON reply, after which the agent closes the connection.  Every wait on the
// agent is bounded (KEY_AGENT_TIMEOUT_MS by default) so that an agent that
// accepts and never answers cannot hang the caller.
//
// Clear values are never logged; only the keys that were opened are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_center.h"
#include "config/config_sections.h"
#include "tolmwire/forms.h"

// The RPC method that opens configuration fields.
constexpr const char *KEY_AGENT_DECRYPT_METHOD = tolmwire::kKeyAgentDecryptMethod.data();
// Whole exchange (connect, send, receive) of one call.
constexpr int KEY_AGENT_TIMEOUT_MS = 3000;
// Largest request and reply accepted; a list that needs more is refused
// before anything is sent, a longer reply is treated as malformed.
constexpr size_t KEY_AGENT_MAX_REQUEST = 65536;
constexpr size_t KEY_AGENT_MAX_REPLY = 65536;
// Size of the address field of a unix socket (the path and its zero).
constexpr size_t KEY_AGENT_UNIX_PATH_MAX = 108;

// The small blocking unix-socket client under KeyManagerment.  Owned by the
// KeyManagerment that made it, used on that object's thread only.
class UnixSocket {
public:
    explicit UnixSocket(int log_tag);
    ~UnixSocket();
    UnixSocket(const UnixSocket &) = delete;
    UnixSocket &operator=(const UnixSocket &) = delete;

    // Time limit of the whole exchange that starts with unix_socket_init.
    void set_timeout_ms(int ms) { m_timeout_ms = ms; }

    // Connects to the agent at `path`: 0 connected, -1 failed.
    int unix_socket_init(const std::string &path);
    // Sends the whole request, then reads the reply until the agent closes
    // the connection or the bytes read form one complete JSON value.
    // Returns the number of bytes received (above 0) or a negative value.
    int unix_socket_send_and_recv(const std::string &request, std::string &reply);
    void unix_socket_close();

private:
    int remaining_ms() const;

    int m_log_tag;
    int m_fd = -1;
    int m_timeout_ms = KEY_AGENT_TIMEOUT_MS;
    int64_t m_deadline_ms = 0;
};

// One short-lived key-agent client: construct, get_decrypt, destroy.  Each
// call uses its own connection, so objects are never shared between threads;
// the object belongs to the thread that made it.
class KeyManagerment {
public:
    // The agent's socket is the `unix` section's path (empty: no agent, every
    // call fails without a connection).
    KeyManagerment(int log_tag, const sections::KeyAgentSection &key_agent);
    KeyManagerment(int log_tag, const std::string &socket_path);
    ~KeyManagerment();
    KeyManagerment(const KeyManagerment &) = delete;
    KeyManagerment &operator=(const KeyManagerment &) = delete;

    void set_timeout_ms(int ms) { m_socket.set_timeout_ms(ms); }

    // Opens every property of `fields` through the agent.  0 when the agent
    // answered with the clear value of every key sent, each property then
    // holding its clear value; -1 on any failure, the list then unchanged.
    int get_decrypt(std::vector<ApolloProperty> &fields);

    // The request line for `fields` with `id` (Unix seconds) as its id, ended
    // by "\n".  0, or -1 when it would exceed KEY_AGENT_MAX_REQUEST.
    static int build_request(const std::vector<ApolloProperty> &fields, int64_t id,
                             std::string &request);
    // Applies an agent reply to `fields`: 0 when the reply is a success that
    // covers every key of `fields` (values replaced, in reply order, on the
    // first property of each key); -1 for an error reply or a malformed or
    // incomplete one, `fields` then unchanged.
    static int apply_reply(int log_tag, const std::string &reply, std::vector<ApolloProperty> &fields);

private:
    int m_log_tag;
    std::string m_socket_path;
    UnixSocket m_socket;
};
