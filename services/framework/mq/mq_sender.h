// The control services' AMQP publisher and the MQ envelope.
//
// A caller hands a finished Message to Publish, which queues it (room for
// 1000) and returns at once.  One publishing task per MqSender owns the AMQP
// connection: it opens one confirm-mode channel per exchange name and type
// (declaring the exchange durable, not auto-deleted, not internal) and
// publishes the queued messages in queue order as persistent messages
// (delivery mode 2) with the mandatory flag.  It does not wait for each
// confirm before the next: up to a window of messages (512 unless given)
// are unconfirmed at once, and each leaves the window when the broker has
// confirmed it and every one before it, so the rate is the broker's, not one
// round trip per message.  Any failure (no connection, a channel or
// declaration refused, a failed publish, a lost connection or channel while
// waiting) puts every message not yet confirmed back first in line, in its
// order, to be sent again: reconnecting every 2 s while the broker is
// unreachable and retrying every 1 s.  A negative acknowledgement sends the
// refused message again too: nothing new goes out until the window's
// confirms are in, then the refused ones go again, one at a time until the
// broker takes one, so that a queue refusing publishes while full gets them
// in their order.  (Messages of the window published after a refused one
// that the broker took stay taken: one refused by a queue that then made
// room may arrive after them.)  No message counts as sent that the broker
// did not confirm.  A message is dropped only as the queue's room says
// (below).  A message the broker cannot route is returned and then
// confirmed: it counts as done.  While idle the task keeps the
// connection's heartbeats going.
//
// Room in the queue goes by what a message is worth.  A notice (the
// default: a login or logout, an alarm, a task's status) is dropped only
// when the whole queue holds notices; catalogue churn (a platform's or a
// device's changes, which a later notice or a fresh catalogue repeats) is
// the first to go: a notice that finds the queue full takes the room of the
// oldest churn queued, churn that finds it full is refused, and the churn
// of one key (the platform or device it is about) holds at most its share
// of the queue, so that one platform's flood of changes cannot take the
// others' room.  Messages leave in the order they were queued, whatever
// their class.  Every drop is counted per class (Dropped) and logged
// through a count-and-summarise limit, never once per message.
//
// The envelope every control service puts on the wire (mqMessage) is JSON
// with the keys message_id, message_type, message_source, push_time, data in
// this order, without HTML escaping ("&", "<", ">" stand as themselves).
//
//     MqSender sender;
//     if (sender.Start("amqp://user:pass@host:5672/").failed()) ...fatal...
//     Message m;
//     createMsg("paas.archivist.exchange", "topic", "splice.recording", envelope, m);
//     sender.Publish(std::move(m));
//
// Threads: Publish may be called from any thread at once; Start and Stop
// from the owner's thread.  After Start only the publishing task touches the
// connection and the channels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "loglimit/log_limiter.h"
#include "utils/error.h"

namespace qorv::amqp {
struct Endpoint;
}


namespace svc::mq {

// What a message is worth when the queue is full (see above).
enum class MessageClass : uint8_t { kNotice = 0, kChurn = 1 };

// One message queued for publishing.  `id` is a process-wide sequence number
// (the first message of a process has 1), used in log lines only.  `Class`
// and `Key` (what churn is about) decide its room in the queue only; neither
// goes on the wire.
struct Message {
    std::string ExchangeName;
    std::string ExchangeType;
    std::string RoutingKey;
    std::string Body;
    int64_t id = 0;
    MessageClass Class = MessageClass::kNotice;
    std::string Key;
};

// The envelope consumers receive.
struct mqMessage {
    int64_t message_id = 0;
    std::string message_type;
    std::string message_source;
    std::string push_time;
    nlohmann::ordered_json data;  // the caller's record, as its own JSON
};

// The envelope as JSON text (keys in order, no HTML escaping, no line end).
// A text that is not valid UTF-8 fails.
Error EncodeEnvelope(const mqMessage &envelope, std::string &out);
// The same text for the envelope `head` with `data` as its data (head.data
// is not read): a caller that holds its record need not copy it in.
Error EncodeEnvelope(const mqMessage &head, const nlohmann::ordered_json &data, std::string &out);
// The same text with the data already written: `dataText` is a JSON value's
// compact text in strict UTF-8 (as dump() writes it), put in as it stands.
Error EncodeEnvelopeText(const mqMessage &head, std::string_view dataText, std::string &out);

// Encodes the envelope, takes the next id and fills the message.
Error createMsg(const std::string &exchangeName, const std::string &exchangeType, const std::string &routingKey,
                const mqMessage &envelope, Message &out);

// The current local time as RFC 3339 with seconds and the zone offset
// ("Z" when the offset is 0), e.g. "2024-05-31T10:00:00+08:00".
std::string createPushTime();
// The current Unix time in nanoseconds (the message id the services use).
int64_t NowUnixNano();

// The parts of an "amqp://user:password@host:port/vhost" or "amqps://..."
// URI.  User and password may be percent-encoded; a path of "" or "/" is the
// virtual host "/".
struct AmqpURI {
    bool tls = false;
    std::string host;
    int port = 5672;
    std::string user = "guest";
    std::string password = "guest";
    std::string vhost = "/";
};
Error ParseAmqpURI(const std::string &uri, AmqpURI &out);
// The broker to dial for the URI.
qorv::amqp::Endpoint EndpointOf(const AmqpURI &uri);
// "amqp://user:password@host:port/" with user and password percent-encoded,
// so that characters such as "@", ":", "/" or "%" in a password keep their
// meaning; ParseAmqpURI gives them back unchanged.
std::string BuildAmqpURI(const std::string &user, const std::string &password, const std::string &host,
                         int64_t port);

// A publisher's sizing.
struct SenderOptions {
    size_t queueCapacity = 1000;
    std::chrono::milliseconds reconnectInterval{2000};
    // The most churn of one key the queue holds (0: a quarter of the
    // capacity, at least 1).
    size_t churnPerKey = 0;
    // The quiet time after a written line about dropped messages (the
    // lines left out meanwhile are counted in the next one).
    int64_t dropLogIntervalMs = 10000;
    // The most messages published and not yet confirmed (at least 1).
    size_t unconfirmedMax = 512;
};

class MqSender {
public:
    static constexpr size_t kQueueSize = 1000;

    MqSender();
    // A publisher with its own queue room and pause between connect
    // attempts (a service whose bursts need more room than the default).
    MqSender(size_t queueCapacity, std::chrono::milliseconds reconnectInterval);
    explicit MqSender(const SenderOptions &options);
    ~MqSender();
    MqSender(const MqSender &) = delete;
    MqSender &operator=(const MqSender &) = delete;

    // Connects with the URI (heartbeat 10 s, locale "en_US", channel and
    // frame limits as the broker proposes; "amqps" over TLS with the broker's
    // certificate and host name verified) and starts the publishing task.
    // A failed connect is returned and no task is started.  Messages queued
    // before Start are published once the task runs.
    Error Start(const std::string &uri);

    // Queues the message without waiting; "mq: message buffer queue is
    // full" (the message is dropped) when the queue's room (1000 unless
    // given) is taken by messages worth as much, or when it is churn and
    // its key holds its share already.  A notice queued in the room of
    // churn returns no error (the churn is dropped and counted).
    Error Publish(Message message);

    // Ends the publishing task and closes the connection (messages still
    // queued stay queued).  For an orderly stop and for tests.
    void Stop();

    bool Started() const { return m_started.load(); }
    size_t Queued() const;
    // Messages the broker confirmed (returned ones included).
    uint64_t Confirmed() const { return m_confirmed.load(); }
    // Negative acknowledgements received.
    uint64_t Nacked() const { return m_nacked.load(); }
    // Connections made (the first one included).
    uint64_t Connects() const { return m_connects.load(); }
    // Messages of a class dropped since the start: refused at Publish or
    // put out of the queue for a notice.
    uint64_t Dropped(MessageClass c) const { return m_dropped[static_cast<size_t>(c)].load(); }

    // Tests only: the pause before retrying a message and between connect
    // attempts (1 s and 2 s by default).
    void SetRetryIntervalsForTest(std::chrono::milliseconds message_retry, std::chrono::milliseconds reconnect_retry);

private:
    struct mqConnection;
    struct mqChannel;

    Error connect(std::unique_ptr<mqConnection> &out);
    void destoryConnection();
    Error getChannel(const std::string &exchangeName, const std::string &exchangeType, mqChannel *&out);
    Error createChannel(const std::string &exchangeName, const std::string &exchangeType, mqChannel *&out);
    Error failOnPublishError(const std::string &exchangeName, const std::string &exchangeType);
    void startPublishingMsgToMq();
    Error publishOnce(mqChannel &channel, const Message &message, uint64_t &tag);
    void pumpIdle();
    bool pause(std::chrono::milliseconds d);

    // The publishing task's window (its own; no lock).
    struct Flight {
        enum State { kOut, kAcked, kNacked };
        Message message;
        uint16_t channel;
        uint64_t tag;
        State state;
    };
    std::optional<Message> nextToSend();
    bool moreToSend() const;
    bool sendOne(Message message);
    void settled(uint16_t channel, uint64_t tag, bool ack);
    void takeBackUnconfirmed();
    // Published, in order, until confirmed with all before them.
    std::deque<Flight> m_flight;
    // Refused ones that left the window, waiting for the rest of it.
    std::deque<Message> m_refusedBack;
    // Refusals in the window not yet sent again.
    size_t m_refused = 0;
    // Taken back, to be sent before anything queued.
    std::deque<Message> m_retry;
    size_t m_window = 512;
    bool m_oneAtATime = false;

    AmqpURI m_uri;
    std::unique_ptr<mqConnection> connection;
    std::map<std::string, std::unique_ptr<mqChannel>> channels;
    int m_next_channel = 1;

    // A message and its place in the order of Publish.
    struct Slot {
        uint64_t seq;
        Message message;
    };
    // The first queued message of either class (the queue is not empty).
    Message takeFirst();
    void dropped(MessageClass c, const Message *evicted, const Message &m, bool shareFull);

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    // Queued messages by class, each in Publish order.
    std::deque<Slot> messages[2];
    // The churn queued per key.
    std::map<std::string, size_t> m_churnOf;
    // Starts high: a message put back first in line takes one below the
    // first queued.
    uint64_t m_nextSeq = uint64_t{1} << 32;
    size_t m_capacity = kQueueSize;
    size_t m_churnPerKey = kQueueSize / 4;
    bool m_stopping = false;
    std::chrono::milliseconds m_message_retry{1000};
    std::chrono::milliseconds m_reconnect_retry{2000};

    std::atomic<bool> m_started{false};
    std::atomic<uint64_t> m_confirmed{0};
    std::atomic<uint64_t> m_nacked{0};
    std::atomic<uint64_t> m_connects{0};
    std::atomic<uint64_t> m_dropped[2] = {0, 0};
    qorv::LogLimiter m_fullLog, m_shareLog, m_evictLog;
    std::thread m_task;
};

}  // namespace svc::mq
