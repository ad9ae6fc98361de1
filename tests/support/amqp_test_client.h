// A plain rabbitmq-c client for tests that read back what a service
// published: one connection and channel 1, durable queues bound to an
// exchange, and basic.get with a deadline.  Header-only: its users link
// librabbitmq (the control-service framework brings it).
//
// Threads: owned by the test thread that made it.
#pragma once

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/rabbitmq_server.h"

namespace qorv::test {

// One message copied out of the library's buffers, so it stays valid after the next call on the
// connection.
struct AmqpGot {
    std::string body;
    std::string content_type;
    // Stays 0 when the publisher set no delivery mode; in AMQP 1 is transient and 2 persistent.
    int delivery_mode = 0;
    std::string routing_key;
    std::string exchange;
};

// open() must succeed before any other call, and an exchange must exist before a queue is bound to
// it. The broker answers a failed channel operation by closing the channel, so after a false the
// later calls on this client cannot be expected to work.
class AmqpTestClient {
public:
    AmqpTestClient() = default;
    // Not copyable, since the destructor frees the connection and two owners would free it twice.
    AmqpTestClient(const AmqpTestClient &) = delete;
    AmqpTestClient &operator=(const AmqpTestClient &) = delete;
    ~AmqpTestClient()
    {
        // Null when open() was never called, and then there is nothing to close.
        if (m_conn) {
            amqp_channel_close(m_conn, 1, AMQP_REPLY_SUCCESS);
            amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
            amqp_destroy_connection(m_conn);
        }
    }
    bool open(const RabbitMqServer &mq) { return open(mq.host(), mq.port(), mq.user(), mq.password()); }
    bool open(const std::string &host, int port, const std::string &user, const std::string &password)
    {
        m_conn = amqp_new_connection();
        // The socket belongs to the connection and is freed with it, so it needs no release of its
        // own.
        amqp_socket_t *s = amqp_tcp_socket_new(m_conn);
        // A failed open keeps m_conn set; the destructor releases it.
        if (amqp_socket_open(s, host.c_str(), port) != AMQP_STATUS_OK) return false;
        // Virtual host "/", no limit of our own on channels, frames of up to 131072 bytes, and
        // heartbeat 0, which turns heartbeats off so that a test may sit idle between calls
        // without being disconnected.
        amqp_rpc_reply_t r = amqp_login(m_conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                                        password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) return false;
        amqp_channel_open(m_conn, 1);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    // Declares the exchange (durable, as the services declare theirs).
    bool exchange(const std::string &name, const std::string &type)
    {
        // The flags are passive 0, durable 1, auto-delete 0, internal 0. The broker refuses to
        // redeclare an existing exchange with another type or durability, so these must match what
        // the service declares.
        amqp_exchange_declare(m_conn, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()), 0, 1, 0,
                              0, amqp_empty_table);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    // A durable queue, emptied, bound to the exchange with `key`.
    bool queue(const std::string &name, const std::string &exchange_name, const std::string &key)
    {
        amqp_queue_declare(m_conn, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, amqp_empty_table);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL) return false;
        // A durable queue outlives the client, so messages of an earlier run may still be in it;
        // without the purge get() would return those first.
        amqp_queue_purge(m_conn, 1, amqp_cstring_bytes(name.c_str()));
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL) return false;
        amqp_queue_bind(m_conn, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(exchange_name.c_str()),
                        amqp_cstring_bytes(key.c_str()), amqp_empty_table);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    // The next message of the queue, waiting up to `limit` for one.
    std::optional<AmqpGot> get(const std::string &queue_name, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Asks at least once, even with a limit of zero. With 50 ms and quick replies it asks at
        // about 0, 20 and 40 ms and gives up near 60.
        do {
            // The last argument is no-ack: the broker forgets the message as it hands it over, so
            // each one can be read only once.
            amqp_rpc_reply_t r = amqp_basic_get(m_conn, 1, amqp_cstring_bytes(queue_name.c_str()), 1);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
            // Any other normal reply means the queue is empty, and the loop waits and asks again.
            if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
                auto *ok = static_cast<amqp_basic_get_ok_t *>(r.reply.decoded);
                AmqpGot g;
                // AMQP byte strings carry a length and no terminating zero, so they are copied by
                // length.
                g.routing_key.assign((const char *)ok->routing_key.bytes, ok->routing_key.len);
                g.exchange.assign((const char *)ok->exchange.bytes, ok->exchange.len);
                amqp_message_t m;
                // The get reply brings only the routing data; properties and body follow in frames
                // of their own and have to be read before the channel is used again.
                if (amqp_read_message(m_conn, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
                g.body.assign((const char *)m.body.bytes, m.body.len);
                // A property field has meaning only when its flag is set, so the defaults stand
                // for those the publisher left out.
                if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                    g.content_type.assign((const char *)m.properties.content_type.bytes, m.properties.content_type.len);
                if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) g.delivery_mode = m.properties.delivery_mode;
                amqp_destroy_message(&m);
                return g;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

private:
    amqp_connection_state_t m_conn = nullptr;
};

}  // namespace qorv::test
