/*
 * Receives messages from one queue on a dedicated task and runs the callback for each non-empty
 * body on a thread of its own. Start makes the first connection on the caller's thread, then the
 * receiving task takes it over and rebuilds it after a failure. Worker threads never touch the
 * connection: they put the delivery tag and outcome in m_done under m_mu, and the receiving task
 * turns these into acks and nacks. Stop raises the flag, wakes the waiters and joins before it
 * closes the connection.
 */
#include "mq/mq_consumer.h"

#include <amqp.h>

#include "amqp/connection.h"
#include "log/log.h"

namespace svc::mq {

struct MqConsumer::Conn {
    qorv::amqp::Connection link;
    amqp_connection_state_t c = nullptr;  // the link's state once open
};

using qorv::amqp::ReplyText;

MqConsumer::~MqConsumer() { Stop(); }

// Returns true when Stop cut the wait short, false when the full time passed; callers leave their
// loop on true.
bool MqConsumer::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_mu);
    return m_cv.wait_for(g, d, [this] { return m_stop.load(); });
}

void MqConsumer::closeConn()
{
    // Does nothing without a connection, so it may be called after a partly built attempt and
    // again from Stop.
    if (!m_conn) return;
    if (m_conn->c) {
        amqp_channel_close(m_conn->c, 1, AMQP_REPLY_SUCCESS);
        m_conn->link.CloseHandshake();
    }
    delete m_conn;
    m_conn = nullptr;
}

Error MqConsumer::connectAndBuild()
{
    // The object is stored in m_conn before anything can fail, so on an error the caller must call
    // closeConn, as Start and the receiving loop both do.
    auto *conn = new Conn;
    m_conn = conn;
    qorv::amqp::Limits limits;
    limits.openTimeoutMs = 10000;
    limits.rpcTimeoutMs = 10000;
    limits.heartbeatSeconds = 10;
    qorv::amqp::Connection::Stage stage = conn->link.Open(EndpointOf(m_uri), limits);
    conn->c = conn->link.State();
    if (stage != qorv::amqp::Connection::Stage::kConnected) return Error::New(conn->link.Why());
    const char *q = m_opt.queue.c_str();
    auto step = [&](const char *what) -> Error {
        amqp_rpc_reply_t x = amqp_get_rpc_reply(conn->c);
        // The declare, bind and consume calls leave their outcome in the connection's state, so
        // this must run directly after each one, before the next call replaces it.
        if (x.reply_type == AMQP_RESPONSE_NORMAL) return Error();
        Error e = Error::New(ReplyText(x));
        log::Errorf("%s %s failed, %s", what, q, e.c_str());
        return e;
    };
    amqp_channel_open(conn->c, 1);
    if (Error e = step("[mq] open channel"); e.failed()) return e;
    amqp_exchange_declare(conn->c, 1, amqp_cstring_bytes(m_opt.exchange.c_str()),
                          amqp_cstring_bytes(m_opt.exchangeType.c_str()), 0, 1, 0, 0, amqp_empty_table);
    if (Error e = step("[mq] declare exchange"); e.failed()) return e;
    amqp_queue_declare(conn->c, 1, amqp_cstring_bytes(q), 0, 1, 0, 0, amqp_empty_table);
    if (Error e = step("[mq] declare queue"); e.failed()) return e;
    for (const auto &k : m_opt.routingKeys) {
        amqp_queue_bind(conn->c, 1, amqp_cstring_bytes(q), amqp_cstring_bytes(m_opt.exchange.c_str()),
                        amqp_cstring_bytes(k.c_str()), amqp_empty_table);
        if (Error e = step("[mq] bind queue"); e.failed()) return e;
    }
    // The broker holds back further deliveries while this many are unacknowledged; with 2 handlers
    // a third message waits until one of the two is settled.
    amqp_basic_qos(conn->c, 1, 0, (uint16_t)m_opt.handlers, 0);
    if (Error e = step("[mq] qos"); e.failed()) return e;
    // The second 0 is no_ack: the broker keeps each delivery until it is acknowledged explicitly,
    // which the requeue after a failed callback relies on.
    amqp_basic_consume(conn->c, 1, amqp_cstring_bytes(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (Error e = step("[mq] consume"); e.failed()) return e;
    m_connects++;
    log::Infof("[mq] consuming %s", q);
    return Error();
}

Error MqConsumer::Start(const std::string &uri, const ConsumerOptions &options, ConsumerCallback callback)
{
    Error err = ParseAmqpURI(uri, m_uri);
    if (err.failed()) return err;
    m_opt = options;
    if (m_opt.handlers < 1) m_opt.handlers = 1;
    m_cb = std::move(callback);
    m_stop = false;
    err = connectAndBuild();
    if (err.failed()) {
        log::Errorf("%s failed, %s", "[service]start", err.c_str());
        closeConn();
        return err;
    }
    // The task starts only after the connection is complete, so two threads never use it at once.
    m_task = std::thread([this] { receive(); });
    return Error();
}

void MqConsumer::Stop()
{
    {
        // The flag changes under the mutex so that a thread which has just tested it in a wait
        // cannot miss the notification that follows.
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_task.joinable()) m_task.join();
    for (auto &t : m_workers)
        if (t.joinable()) t.join();
    m_workers.clear();
    closeConn();
}

void MqConsumer::receive()
{
    while (!m_stop) {
        if (!m_conn) {
            log::Infof("[mq]doReconnectRabbitMQ %s", m_opt.queue.c_str());
            Error err = connectAndBuild();
            if (err.failed()) {
                log::Warnf("%s failed, %s", "[mq]doReconnectRabbitMQ", err.c_str());
                closeConn();
                if (pause(m_opt.reconnectPause)) break;
                continue;
            }
        }
        // Acknowledge what the handlers finished.
        bool broken = false;
        {
            std::unique_lock<std::mutex> g(m_mu);
            while (!m_done.empty()) {
                auto [tag, ok] = m_done.front();
                m_done.pop_front();
                // Each tag is settled singly (multiple is 0), because workers finish in any order;
                // the nack's final 1 asks the broker to requeue.
                int rc = ok ? amqp_basic_ack(m_conn->c, 1, tag, 0) : amqp_basic_nack(m_conn->c, 1, tag, 0, 1);
                if (rc != AMQP_STATUS_OK) broken = true;
                (ok ? m_acked : m_requeued)++;
            }
            // Keep to the handler limit (the broker's prefetch does too).
            m_cv.wait_for(g, std::chrono::milliseconds(200), [this] { return m_busy < m_opt.handlers || m_stop; });
        }
        if (broken) {
            log::Warnf("%s %s failed, channel is closed", "[mq]startReceiving", m_opt.queue.c_str());
            closeConn();
            continue;
        }
        amqp_maybe_release_buffers(m_conn->c);
        amqp_envelope_t env;
        struct timeval tv = {0, 200000};
        amqp_rpc_reply_t r = amqp_consume_message(m_conn->c, &env, &tv, 0);
        // Nothing arrived within 200 ms: going round again lets the loop see a stop request and
        // send the acknowledgements that have gathered.
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            // This status means that a frame other than a delivery is waiting. It is read here; an
            // ack or a returned message is ignored, anything else leads to a new connection.
            if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
                amqp_frame_t frame;
                if (amqp_simple_wait_frame_noblock(m_conn->c, &frame, &tv) == AMQP_STATUS_OK &&
                    frame.frame_type == AMQP_FRAME_METHOD &&
                    (frame.payload.method.id == AMQP_BASIC_ACK_METHOD || frame.payload.method.id == AMQP_BASIC_RETURN_METHOD))
                    continue;
            }
            log::Warnf("%s %s failed, channel is closed, %s", "[mq]startReceiving", m_opt.queue.c_str(),
                       ReplyText(r).c_str());
            closeConn();
            if (pause(m_opt.reconnectPause)) break;
            continue;
        }
        // The tag and body are copied out because the envelope's memory is released before the
        // worker runs.
        const uint64_t tag = env.delivery_tag;
        std::string body((const char *)env.message.body.bytes, env.message.body.len);
        amqp_destroy_envelope(&env);
        {
            std::lock_guard<std::mutex> g(m_mu);
            ++m_busy;
        }
        // Finished workers are joined as new ones start.
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            // With 2 handlers the list is cut back to 4 threads before the new one is added, so it
            // holds at most 5.
            if (it->joinable() && m_workers.size() > (size_t)m_opt.handlers * 2) {
                it->join();
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
        m_workers.emplace_back([this, tag, body = std::move(body)] {
            bool ok = true;
            if (!body.empty()) {
                Error err = m_cb(body);
                if (err.failed()) {
                    log::Warnf("%s failed, %s", "[mq]handleMessage", err.c_str());
                    ok = false;
                }
            }
            std::chrono::milliseconds wait{0};
            {
                std::lock_guard<std::mutex> g(m_mu);
                if (ok) {
                    m_failures = 0;
                } else {
                    // With the default pauses, consecutive failures wait 1, 2, 4, 8 and 16 s, then
                    // 30 s instead of 32. The exponent stops at 20 to keep the shift in range; one
                    // success resets the count.
                    wait = std::min<std::chrono::milliseconds>(m_opt.maxRetryPause, m_opt.firstRetryPause * (1L << std::min(m_failures, 20)));
                    ++m_failures;
                }
            }
            // The wait comes before the outcome is queued, so the delivery stays unacknowledged
            // and its handler slot stays taken meanwhile. Stop ends the wait early.
            if (!ok) pause(wait);
            std::lock_guard<std::mutex> g(m_mu);
            m_done.emplace_back(tag, ok);
            --m_busy;
            m_cv.notify_all();
        });
    }
    // The workers use this object's members, so they are joined before the task ends.
    for (auto &t : m_workers)
        if (t.joinable()) t.join();
    m_workers.clear();
}

}  // namespace svc::mq
