/*
 * Queues messages in memory and publishes them from one task, keeping each until the broker
 * confirms it. Publish only adds to the queues under m_mu; the task moves messages into a window
 * of unconfirmed sends, opens a channel per exchange when it is first needed and matches the
 * broker's answers by channel and tag. Refused messages, and those whose fate a lost connection
 * leaves unknown, go to m_retry, which is served before the queues, so a message may be sent
 * twice. Start must connect before the task exists, and Stop joins the task before it drops the
 * connection. The envelope encoding and URI helpers stand on their own.
 */
#include "mq/mq_sender.h"

#include <amqp.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>

#include "log/log.h"
#include "amqp/publisher.h"
#include "utils/encoding.h"

namespace svc::mq {

namespace {

// Source of the process-wide message ids that the log lines show; the first one given out is 1. It
// is atomic because createMsg takes no lock.
std::atomic<int64_t> g_message_seq{0};

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
// Bounds for the broker's handshake and method replies, so a broker that
// accepts a connection and then stalls cannot hold the task for ever.
constexpr int kSocketOpenSeconds = 30;
constexpr int kRpcSeconds = 30;

// Go's %q form of a text: double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    // Bytes are read as unsigned so that a UTF-8 byte such as 0xc3 counts as 195 and is copied as
    // it is; as a negative char it would pass the test for control characters.
    for (unsigned char ch : s) {
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || ch == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\x%02x", ch);
                out += buf;
            } else {
                out.push_back((char)ch);
            }
        }
    }
    out += "\"";
    return out;
}

using qorv::amqp::BytesOf;
using qorv::amqp::ReplyText;

// Returns 0 to 15, or -1 for a character that is no hex digit; both letter cases are accepted.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each "%XX" into one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. On false, `out` holds
// only what was decoded up to the bad escape, so callers must not use it.
bool percent_decode(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // Both digits must lie inside the text: in "a%2" the escape starts at 1, and 1 + 2
            // reaches the size 3, so it is refused.
            if (i + 2 >= in.size())
                return false;
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back((char)(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

// A port is 1 to 65535 in plain decimal digits: no sign, blank or NUL
// (strtol alone would take " +5" and stop at an embedded NUL).
bool parse_port(const std::string &text, int &out)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // At most five digits get this far, so the value is 99999 at the highest and cannot overflow;
    // the range test below refuses 0 and everything above 65535.
    const long p = strtol(text.c_str(), nullptr, 10);
    if (p <= 0 || p > 65535)
        return false;
    out = (int)p;
    return true;
}

}  // namespace

// ---- envelope ----

Error EncodeEnvelope(const mqMessage &envelope, std::string &out) { return EncodeEnvelope(envelope, envelope.data, out); }

namespace {
// The envelope's text up to the data's: `{"message_id":..,"push_time":..,"data":`.
// The compact text of an object is its members' texts in order, so the
// data's own text then closes it in place of a tree's copy.  Strict UTF-8;
// "<", ">" and "&" are never escaped by this writer.  Throws as dump() does.
std::string envelope_head(const mqMessage &head)
{
    // Written straight (every notice has one); a text that is not UTF-8
    // goes to the tree, which refuses it with its own words.
    std::string text = "{\"message_id\":" + std::to_string(head.message_id);
    // The order must match the tree built further down, so that both ways of writing the head give
    // the same member order.
    const std::pair<const char *, const std::string *> fields[] = {{",\"message_type\":", &head.message_type},
                                                                   {",\"message_source\":", &head.message_source},
                                                                   {",\"push_time\":", &head.push_time}};
    bool utf8 = true;
    for (const auto &[key, value] : fields) {
        text += key;
        if (!(utf8 = utils::AppendJSONString(text, *value))) break;
    }
    if (utf8) return text + ",\"data\":";
    // Reached only when a field was refused above. The strict dump throws on invalid UTF-8, and
    // the callers turn that exception into their error.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["message_id"] = head.message_id;
    j["message_type"] = head.message_type;
    j["message_source"] = head.message_source;
    j["push_time"] = head.push_time;
    text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    // Drops the object's closing brace so that the data member can follow; the callers add the
    // brace back after the data.
    text.pop_back();
    text += ",\"data\":";
    return text;
}
}  // namespace

// Uses `data` and ignores head.data, so a caller can encode a separate tree without copying it
// into the envelope. A null tree is written as "data":null. Invalid UTF-8 in the head or the data
// comes back as an error.
Error EncodeEnvelope(const mqMessage &head, const nlohmann::ordered_json &data, std::string &out)
{
    try {
        std::string text = envelope_head(head);
        text += data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        text += '}';
        // Assigned only after everything is encoded, so a failure leaves the caller's text as it
        // was.
        out = std::move(text);
        return Error();
    } catch (const std::exception &e) {
        return Errorf("json: %s", e.what());
    }
}

// Takes data that is already JSON text and splices it in unparsed. The caller must pass exactly
// one complete JSON value: an empty text would leave "data": with nothing behind it.
Error EncodeEnvelopeText(const mqMessage &head, std::string_view dataText, std::string &out)
{
    try {
        std::string text = envelope_head(head);
        text += dataText;
        text += '}';
        out = std::move(text);
        return Error();
    } catch (const std::exception &e) {
        return Errorf("json: %s", e.what());
    }
}

// Encodes the envelope first and fills `out` only if that worked. Class and Key are not touched
// here, so they keep whatever the caller's Message holds.
Error createMsg(const std::string &exchangeName, const std::string &exchangeType, const std::string &routingKey,
                const mqMessage &envelope, Message &out)
{
    std::string body;
    Error err = EncodeEnvelope(envelope, body);
    if (err.failed())
        return err;
    out.ExchangeName = exchangeName;
    out.ExchangeType = exchangeType;
    out.RoutingKey = routingKey;
    out.Body = std::move(body);
    out.id = ++g_message_seq;
    return Error();
}

// Gives the local time in whole seconds with its UTC offset, for example
// "2024-05-01T08:30:00+02:00", and "Z" in place of a zero offset.
std::string createPushTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0)
            off = -off;
        // The sign is taken off first so that the division and remainder work on a positive
        // number: 19800 s gives 5 hours and 1800 / 60 = 30 minutes, written "+05:30".
        snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

// Reads the wall clock, which can be set back, so later values are not certain to be larger. The
// cast comes before the multiplication to keep it in 64 bits.
int64_t NowUnixNano()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Splits the text into scheme, credentials, host, port and virtual host. Parts missing from the
// text keep the defaults of AmqpURI, apart from the port of amqps, which is set here. The result
// is built in a local, so `out` changes only on success.
Error ParseAmqpURI(const std::string &uri, AmqpURI &out)
{
    AmqpURI u;
    std::string rest;
    if (uri.rfind("amqp://", 0) == 0) {
        rest = uri.substr(7);
    } else if (uri.rfind("amqps://", 0) == 0) {
        u.tls = true;
        u.port = 5671;
        rest = uri.substr(8);
    } else {
        return Error::New("AMQP scheme must be either 'amqp://' or 'amqps://'");
    }
    std::string authority = rest, path;
    // The first slash ends the authority, so a slash inside a user name or password must be
    // written as %2F.
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    // The credentials end at the last "@" of the authority.
    size_t at = authority.rfind('@');
    std::string hostport = authority;
    if (at != std::string::npos) {
        std::string cred = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        // The first colon ends the user name: "a:b:c" gives user "a" and password "b:c". Escapes
        // are decoded after the split, so an encoded colon or "@" does not act as a separator.
        size_t colon = cred.find(':');
        std::string user = cred.substr(0, colon);
        std::string pass = colon == std::string::npos ? "" : cred.substr(colon + 1);
        if (!percent_decode(user, u.user) || !percent_decode(pass, u.password))
            return Error::New("invalid escape in the AMQP URI credentials");
    }
    if (!hostport.empty() && hostport[0] == '[') {
        // An IPv6 address stands in brackets because it contains colons itself: "[::1]:5673" gives
        // host "::1", and ":5673" is left for the port.
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return Error::New("invalid host in the AMQP URI");
        u.host = hostport.substr(1, close - 1);
        hostport = hostport.substr(close + 1);
        if (!hostport.empty() && hostport[0] != ':')
            return Error::New("invalid host in the AMQP URI");
        if (!hostport.empty())
            hostport = hostport.substr(1);
        else
            hostport.clear();
        if (!hostport.empty() && !parse_port(hostport, u.port))
            return Error::New("invalid port in the AMQP URI");
    } else {
        // Without a colon the position is npos, the whole text becomes the host and the port keeps
        // its default.
        size_t colon = hostport.rfind(':');
        u.host = hostport.substr(0, colon);
        if (colon != std::string::npos && !parse_port(hostport.substr(colon + 1), u.port))
            return Error::New("invalid port in the AMQP URI");
    }
    // A NUL, a blank or a control byte is in no host name: refused, so that
    // what is connected to is what the text says.
    for (unsigned char ch : u.host)
        if (ch <= ' ' || ch == 0x7f)
            return Error::New("invalid host in the AMQP URI");
    if (u.host.empty())
        u.host = "localhost";
    // No path, or a bare "/", keeps the default virtual host; "/%2F" names the virtual host "/"
    // and "/test" names "test".
    if (path.size() > 1) {
        if (!percent_decode(path.substr(1), u.vhost))
            return Error::New("invalid escape in the AMQP URI virtual host");
    }
    out = u;
    return Error();
}

// Writes a URI that ParseAmqpURI splits back into the same user and password. The closing "/"
// names no virtual host, so the parser's default applies.
std::string BuildAmqpURI(const std::string &user, const std::string &password, const std::string &host,
                         int64_t port)
{
    auto escape = [](const std::string &in) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char ch : in) {
            // Every other byte becomes an escape of its high and low four bits: "@" is 0x40 and
            // gives "%40". This keeps separators inside a password from being read as part of the
            // URI.
            if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
                out.push_back((char)ch);
            } else {
                out.push_back('%');
                out.push_back(hex[ch >> 4]);
                out.push_back(hex[ch & 15]);
            }
        }
        return out;
    };
    // A host containing a colon is taken as an IPv6 address and gets brackets unless it has them.
    // An empty host contains no colon, so front() is not reached for it.
    std::string h = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    return "amqp://" + escape(user) + ":" + escape(password) + "@" + h + ":" + std::to_string(port) + "/";
}

// ---- publisher ----

qorv::amqp::Endpoint EndpointOf(const AmqpURI &uri)
{
    qorv::amqp::Endpoint e;
    e.tls = uri.tls;
    e.host = uri.host;
    e.port = uri.port;
    e.user = uri.user;
    e.password = uri.password;
    e.vhost = uri.vhost;
    return e;
}

// Used by Start before the task runs, by the task while it runs and by Stop after the join, so it
// needs no lock of its own.
struct MqSender::mqConnection {
    qorv::amqp::Publisher link;
};

// What is known of one open channel; there is one for each pair of exchange name and type, and
// channelId joins the two as the key in `channels`. It is valid only on the connection that opened
// it.
struct MqSender::mqChannel {
    std::string channelId;
    std::string exchangeName;
    std::string exchangeType;
    bool durable = true;
    bool autoDelete = false;
    bool internal = false;
    bool noWait = false;
    amqp_channel_t amqpChannel = 0;
};

namespace {
// Lets the two-argument constructor delegate with a complete options object, whose remaining
// fields keep their defaults.
SenderOptions sized(size_t queueCapacity, std::chrono::milliseconds reconnectInterval)
{
    SenderOptions o;
    o.queueCapacity = queueCapacity;
    o.reconnectInterval = reconnectInterval;
    return o;
}
}  // namespace

MqSender::MqSender() : MqSender(SenderOptions()) {}

MqSender::MqSender(size_t queueCapacity, std::chrono::milliseconds reconnectInterval)
    : MqSender(sized(queueCapacity, reconnectInterval))
{
}

// The window is at least 1, since a window of 0 would never let a message out. Without a
// churnPerKey setting, one key may hold a quarter of the queue: a capacity of 1000 gives 250, and
// a capacity of 3 gives 1 rather than 0.
MqSender::MqSender(const SenderOptions &options)
    : m_window(std::max<size_t>(1, options.unconfirmedMax)), m_capacity(options.queueCapacity),
      m_churnPerKey(options.churnPerKey > 0 ? options.churnPerKey : std::max<size_t>(1, options.queueCapacity / 4)),
      m_reconnect_retry(options.reconnectInterval),
      m_fullLog(options.dropLogIntervalMs), m_shareLog(options.dropLogIntervalMs),
      m_evictLog(options.dropLogIntervalMs)
{
}

MqSender::~MqSender()
{
    Stop();
}

void MqSender::SetRetryIntervalsForTest(std::chrono::milliseconds message_retry,
                                        std::chrono::milliseconds reconnect_retry)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_message_retry = message_retry;
    m_reconnect_retry = reconnect_retry;
}

// Counts only what waits in the two queues; messages in flight or taken back for another try are
// not included.
size_t MqSender::Queued() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return messages[0].size() + messages[1].size();
}

// Returns true when the full time passed and false when Stop was called, the reverse of the
// consumer's method of that name.
bool MqSender::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> g(m_mu);
    m_cv.wait_for(g, d, [this] { return m_stopping; });
    return !m_stopping;
}

// Makes one attempt and sets `out` only on success; repeating it is left to failOnPublishError. It
// holds no lock, so Publish stays usable while the broker is slow to answer.
Error MqSender::connect(std::unique_ptr<mqConnection> &out)
{
    auto conn = std::make_unique<mqConnection>();
    qorv::amqp::Limits limits;
    limits.openTimeoutMs = kSocketOpenSeconds * 1000;
    limits.rpcTimeoutMs = kRpcSeconds * 1000;
    limits.heartbeatSeconds = kHeartbeatSeconds;
    limits.frameMax = kFrameMax;
    if (conn->link.Open(EndpointOf(m_uri), limits) != qorv::amqp::Connection::Stage::kConnected) {
        Error err = Error::New(conn->link.Why());
        log::Errorf("[mq] %s: %s", "failed to connect to MQ", err.c_str());
        return err;
    }
    log::Infof("[mq] successfully connecting to MQ");
    m_connects++;
    out = std::move(conn);
    return Error();
}

void MqSender::destoryConnection()
{
    // Channel records and numbers belong to the connection: they go with it, and the next
    // connection starts again at channel 1.
    channels.clear();
    m_next_channel = 1;
    if (!connection)
        return;
    // The closing handshake is tried only on a link still in order; a broken one is dropped
    // without waiting for an answer.
    if (connection->link.Usable()) {
        amqp_rpc_reply_t r = connection->link.CloseHandshake(2000);
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
            log::Errorf("[mq] %s: %s", "failed to destroy connection", ReplyText(r).c_str());
    }
    connection.reset();
}

// The first connection is made on the caller's thread, so a bad URI or an unreachable broker is
// reported here and Start may be tried again. Later losses are repaired by the task. Messages
// published before Start wait in the queue.
Error MqSender::Start(const std::string &uri)
{
    if (m_started.load())
        return Error::New("mq: publisher already started");
    Error err = ParseAmqpURI(uri, m_uri);
    if (err.failed()) {
        log::Errorf("[mq] %s: %s", "failed to connect to MQ", err.c_str());
        return err;
    }
    std::unique_ptr<mqConnection> conn;
    err = connect(conn);
    if (err.failed())
        return err;
    connection = std::move(conn);
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Must be cleared before the task starts, or a publisher started again after Stop would
        // end at once.
        m_stopping = false;
    }
    m_started = true;
    m_task = std::thread([this] { startPublishingMsgToMq(); });
    pthread_setname_np(m_task.native_handle(), "mq-sender");
    return Error();
}

// Returns once the task has left whatever call it is in, such as a connection attempt. Messages
// not yet confirmed are put back in the queues by the task, so a later Start sends them.
void MqSender::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_task.joinable())
        m_task.join();
    destoryConnection();
    m_started = false;
}

// Counts a drop and logs it through its limit.  `evicted`: queued churn put
// out for `m`; otherwise `m` itself was refused (`shareFull`: its key held
// its share).
void MqSender::dropped(MessageClass c, const Message *evicted, const Message &m, bool shareFull)
{
    // The count goes to the class of the message that was lost, so evicted churn counts as churn
    // even when a notice took its place. Publish calls this with m_mu held, which also covers the
    // log limiters.
    m_dropped[static_cast<size_t>(c)]++;
    if (evicted != nullptr)
        log::Limitedf(log::kWarn, m_evictLog,
                      "[mq] message buffer queue is full, already %zu: queued churn of %s dropped for %s", m_capacity,
                      log::LogField(evicted->Key).c_str(), log::LogField(m.RoutingKey).c_str());
    else if (shareFull)
        log::Limitedf(log::kError, m_shareLog, "[mq] message buffer share of %s is full, already %zu",
                      log::LogField(m.Key).c_str(), m_churnPerKey);
    else
        log::Limitedf(log::kError, m_fullLog, "[mq] message buffer queue is full, already %zu", m_capacity);
}

// Accepts or refuses a message without waiting for the broker. Churn is refused when its key has
// used up its share or the queue is full; a notice is refused only when the queue is full and
// holds no churn to evict. An error means that this message was not queued.
Error MqSender::Publish(Message message)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        const size_t queued = messages[0].size() + messages[1].size();
        auto full = [] { return Error::New("mq: message buffer queue is full"); };
        if (message.Class == MessageClass::kChurn) {
            auto it = m_churnOf.find(message.Key);
            // The share is tested before the capacity: with a share of 2, a third queued churn
            // message of one key is refused even if the rest of the queue is empty, which leaves
            // room for other keys.
            if (it != m_churnOf.end() && it->second >= m_churnPerKey) {
                dropped(MessageClass::kChurn, nullptr, message, true);
                return full();
            }
            if (queued >= m_capacity) {
                dropped(MessageClass::kChurn, nullptr, message, false);
                return full();
            }
            // Counted under the same lock as the push below, so the count matches the queued churn
            // of that key.
            ++m_churnOf[message.Key];
        } else if (queued >= m_capacity) {
            if (messages[1].empty()) {
                dropped(MessageClass::kNotice, nullptr, message, false);
                return full();
            }
            // The oldest churn makes the room: what it told is told again
            // by later churn of its key, a lost notice by nothing.
            Slot old = std::move(messages[1].front());
            messages[1].pop_front();
            auto it = m_churnOf.find(old.message.Key);
            // Entries are erased at zero, so the map does not grow with every key ever seen.
            if (it != m_churnOf.end() && --it->second == 0) m_churnOf.erase(it);
            dropped(MessageClass::kChurn, &old.message, message, false);
        }
        // Index 0 holds notices and index 1 churn; the mask keeps the index within the two queues.
        const size_t c = static_cast<size_t>(message.Class) & 1;
        // One sequence runs through both queues, which lets takeFirst restore the order of arrival
        // across them.
        messages[c].push_back(Slot{m_nextSeq++, std::move(message)});
    }
    m_cv.notify_all();
    return Error();
}

// The caller must hold m_mu and have checked that at least one queue is not empty, as nextToSend
// does.
Message MqSender::takeFirst()
{
    // The lower sequence number wins: with churn 3 and notice 5 at the fronts, the churn goes
    // first. Class decides who is dropped, not who is sent first.
    const bool churn = messages[0].empty() || (!messages[1].empty() && messages[1].front().seq < messages[0].front().seq);
    std::deque<Slot> &q = messages[churn ? 1 : 0];
    Message m = std::move(q.front().message);
    q.pop_front();
    // The share covers queued messages only, so a key may queue another as soon as one is taken
    // out for sending.
    if (churn) {
        auto it = m_churnOf.find(m.Key);
        if (it != m_churnOf.end() && --it->second == 0) m_churnOf.erase(it);
    }
    return m;
}

// Opens a channel in confirm mode and declares its exchange. The pointer handed out is owned by
// `channels` and dies with the connection; on failure it is left unchanged.
Error MqSender::createChannel(const std::string &exchangeName, const std::string &exchangeType, mqChannel *&out)
{
    if (!connection || !connection->link.Usable()) {
        log::Errorf("[mq] %s: %s", "failed to open a channel", "mq: invalid connection");
        return Error::New("mq: invalid connection");
    }
    amqp_connection_state_t c = connection->link.State();
    auto ch = std::make_unique<mqChannel>();
    ch->exchangeName = exchangeName;
    ch->exchangeType = exchangeType;
    ch->channelId = exchangeName + ":" + exchangeType;
    int max = amqp_get_channel_max(c);
    // Numbers run from 1 up to and including the maximum: with 2047, the 2048th channel is
    // refused. A maximum of 0 skips the test.
    if (max > 0 && m_next_channel > max) {
        log::Errorf("[mq] %s: %s", "failed to open a channel", "channel id space exhausted");
        return Error::New("channel id space exhausted");
    }
    ch->amqpChannel = (amqp_channel_t)m_next_channel++;
    amqp_rpc_reply_t r{};
    using Step = qorv::amqp::Publisher::ChannelStep;
    Step step = connection->link.OpenConfirmChannel(ch->amqpChannel, &r);
    if (step != Step::kOpen) {
        Error err = Error::New(ReplyText(r));
        // A library exception means that the connection itself failed, so it is marked and not
        // used again; a refusal by the broker does not mark it.
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
            connection->link.MarkBroken();
        log::Errorf("[mq] %s: %s",
                    step == Step::kOpenFailed ? "failed to open a channel" : "failed to put channel into confirm mode ",
                    err.c_str());
        return err;
    }
    // The broker accepts a repeated declaration with the same settings and refuses one that
    // differs from the existing exchange, for example in its type.
    amqp_exchange_declare(c, ch->amqpChannel, BytesOf(exchangeName), BytesOf(exchangeType), 0 /*passive*/,
                          ch->durable ? 1 : 0, ch->autoDelete ? 1 : 0, ch->internal ? 1 : 0, amqp_empty_table);
    r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        Error err = Error::New(ReplyText(r));
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION)
            connection->link.MarkBroken();
        log::Errorf("[mq] %s: %s", "failed to declare an exchange", err.c_str());
        return err;
    }
    log::Infof("[mq] create channel %s successfully", ch->channelId.c_str());
    out = ch.get();
    channels[ch->channelId] = std::move(ch);
    return Error();
}

// Reuses the open channel for this exchange while the link is usable. On a broken link it falls
// through to createChannel, whose error makes sendOne replace the connection.
Error MqSender::getChannel(const std::string &exchangeName, const std::string &exchangeType, mqChannel *&out)
{
    auto it = channels.find(exchangeName + ":" + exchangeType);
    if (it != channels.end() && connection && connection->link.Usable()) {
        out = it->second.get();
        return Error();
    }
    return createChannel(exchangeName, exchangeType, out);
}

Error MqSender::failOnPublishError(const std::string &exchangeName, const std::string &exchangeType)
{
    // Channels of the closed connection are useless on the new one: all go.
    destoryConnection();
    // Tries until a connection stands or Stop is called; there is no limit on the attempts.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_stopping)
                return Error::New("mq: publisher stopped");
        }
        log::Infof("[mq] try to connect to MQ");
        std::unique_ptr<mqConnection> conn;
        Error err = connect(conn);
        if (err.ok()) {
            connection = std::move(conn);
            break;
        }
        std::chrono::milliseconds wait;
        {
            std::lock_guard<std::mutex> g(m_mu);
            // Read anew in each round, because the interval can be changed under the lock while
            // the task is running.
            wait = m_reconnect_retry;
        }
        if (!pause(wait))
            return Error::New("mq: publisher stopped");
        log::Infof("[mq] failed to connect to MQ, retry...");
    }
    // Only the channel that just failed is opened at once; those of other exchanges follow when
    // getChannel is next asked for them.
    mqChannel *ch = nullptr;
    return createChannel(exchangeName, exchangeType, ch);
}

// Hands one message to the connection and returns the delivery tag by which its confirm will be
// recognised. Success does not yet mean that the broker took it.
Error MqSender::publishOnce(mqChannel &channel, const Message &message, uint64_t &tag)
{
    amqp_basic_properties_t props;
    memset(&props, 0, sizeof(props));
    // The flags tell the library which properties to send; without its flag a field set below
    // would be left out.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_PRIORITY_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    props.headers.num_entries = 0;
    props.headers.entries = nullptr;
    props.priority = 0;
    int rc = connection->link.Publish(channel.amqpChannel, channel.exchangeName, message.RoutingKey, message.Body,
                                      &props, true /*mandatory*/, &tag);
    if (rc != AMQP_STATUS_OK) {
        // After a failed write the state of the stream is unknown, so the whole link is given up.
        connection->link.MarkBroken();
        return Error::New(amqp_error_string2(rc));
    }
    return Error();
}

// Runs only when nothing is queued or in flight. A connection found dead is just marked here; the
// reconnect happens with the next message to send.
void MqSender::pumpIdle()
{
    if (!connection || !connection->link.Usable())
        return;
    // Lets the library send heartbeats that are due and notices a broker
    // that closed the connection meanwhile.
    using Idle = qorv::amqp::Connection::Idle;
    qorv::amqp::Publisher &link = connection->link;
    amqp_channel_t closed = 0;
    switch (link.KeepAlive(timeval{0, 0}, &closed, nullptr)) {
    case Idle::kQuiet:
    case Idle::kFrame:
        return;
    case Idle::kChannelClosed:
        // The protocol expects an answer to a channel close. The link is then marked broken all
        // the same, because channels are only ever rebuilt together with their connection.
        link.AnswerChannelClose(closed);
        link.MarkBroken();
        return;
    case Idle::kConnectionClosed:
    case Idle::kFailed:
        link.MarkBroken();
        return;
    }
}

// The next message to send: one taken back first, else the first queued.
std::optional<Message> MqSender::nextToSend()
{
    // m_retry is used by the sending task alone and needs no lock, unlike the two queues below.
    if (!m_retry.empty()) {
        Message m = std::move(m_retry.front());
        m_retry.pop_front();
        return m;
    }
    std::lock_guard<std::mutex> g(m_mu);
    if (messages[0].empty() && messages[1].empty())
        return std::nullopt;
    return takeFirst();
}

bool MqSender::moreToSend() const
{
    if (!m_retry.empty())
        return true;
    std::lock_guard<std::mutex> g(m_mu);
    return !messages[0].empty() || !messages[1].empty();
}

// Every message whose fate the connection can no longer tell (sent and
// not confirmed) goes back first in line, in its order, to be sent again:
// whether the broker took it is unknown.  Those it refused come first,
// being the oldest.
void MqSender::takeBackUnconfirmed()
{
    // Walking backwards while pushing to the front keeps the order: A, B, C are pushed as C, B, A.
    // Messages acknowledged behind an undecided one are skipped, so they are not sent again.
    for (auto it = m_flight.rbegin(); it != m_flight.rend(); ++it)
        if (it->state != Flight::kAcked)
            m_retry.push_front(std::move(it->message));
    m_flight.clear();
    // Pushed last and therefore first in line: refused R1, R2 and unconfirmed A, B end up as R1,
    // R2, A, B.
    for (auto it = m_refusedBack.rbegin(); it != m_refusedBack.rend(); ++it)
        m_retry.push_front(std::move(*it));
    m_refusedBack.clear();
    // With nothing refused outstanding, the sending loop may fill the window again.
    m_refused = 0;
}

// Sends one message on its channel; false when the channel could not be had
// or the publish failed (the message is first in line again, after those in
// flight, and the connection is replaced).
bool MqSender::sendOne(Message message)
{
    std::chrono::milliseconds retry;
    {
        std::lock_guard<std::mutex> g(m_mu);
        retry = m_message_retry;
    }
    mqChannel *channel = nullptr;
    Error err = getChannel(message.ExchangeName, message.ExchangeType, channel);
    if (err.ok()) {
        uint64_t tag = 0;
        err = publishOnce(*channel, message, tag);
        if (err.ok()) {
            log::Debugf("[mq] Publish message %s to MQ (%s %s) successfully", message.Body.c_str(),
                        message.ExchangeName.c_str(), message.RoutingKey.c_str());
            // The message is kept with its channel and tag until the broker decides, since it may
            // have to be sent again.
            m_flight.push_back(Flight{std::move(message), channel->amqpChannel, tag, Flight::kOut});
            return true;
        }
        std::string what = Sprintf("failed to publish message %lld to MQ", (long long)message.id);
        log::Errorf("[mq] %s: %s", what.c_str(), err.c_str());
    }
    // The channel pointer is set only when getChannel succeeded, so this tells a failed publish
    // from a missing channel when the log wording is chosen.
    const bool published = channel != nullptr;
    // Copied because the message is moved away before the reconnect needs the names.
    const std::string exchangeName = message.ExchangeName, exchangeType = message.ExchangeType;
    // This must come before takeBackUnconfirmed, which then puts the older messages in flight
    // ahead of it.
    m_retry.push_front(std::move(message));
    takeBackUnconfirmed();
    Error rerr = failOnPublishError(exchangeName, exchangeType);
    if (rerr.failed())
        log::Warnf(published ? "publishMessage To MQ failed, %s" : "publishMessageToMQ failed, %s", rerr.c_str());
    // Waits even after a successful reconnect, so a message that fails each time does not cause a
    // tight loop; Stop ends the wait.
    pause(retry);
    return false;
}

// Marks the deliveries the broker decided; then the decided ones at the
// head of the window leave it in order.
void MqSender::settled(uint16_t channel, uint64_t tag, bool ack)
{
    for (Flight &f : m_flight) {
        // Tags are counted per channel, so both must match. The state test makes a second answer
        // for the same delivery harmless to the counters.
        if (f.channel != channel || f.tag != tag || f.state != Flight::kOut)
            continue;
        f.state = ack ? Flight::kAcked : Flight::kNacked;
        if (ack) {
            m_confirmed++;
            // A message the broker took after a refusal: the window opens
            // again.
            m_oneAtATime = false;
        } else {
            m_nacked++;
            // Stops new sends until everything still in flight is decided and the refused messages
            // have gone back in line.
            ++m_refused;
            log::Debugf("[mq] received Nack from MQ, id: %lld, tag %llu, body: %s", (long long)f.message.id,
                        (unsigned long long)f.tag, svc::mq::quoted(f.message.Body).c_str());
        }
        return;
    }
}

// Each round fills the window, then either idles or collects confirms. Example with a window of 3:
// A is acknowledged, B refused, C undecided. A leaves, B is set aside and nothing new goes out;
// once C is acknowledged, B returns to the front of the line and is sent alone after a pause.
void MqSender::startPublishingMsgToMq()
{
    using Confirm = qorv::amqp::Connection::Confirm;
    const qorv::amqp::Publisher::SettleFn onSettled = [this](const qorv::amqp::Publisher::Settled &s) {
        settled(s.channel, s.tag, s.ack);
    };
    for (;;) {
        std::chrono::milliseconds retry;
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_stopping)
                break;
            retry = m_message_retry;
        }
        // Fill the window: while a refusal is being settled nothing new
        // goes out, and after one the messages go one at a time until the
        // broker takes one, so that a queue refusing publishes keeps their
        // order.
        const size_t window = m_oneAtATime ? 1 : m_window;
        bool failed = false;
        while (m_refused == 0 && m_flight.size() < window) {
            std::optional<Message> next = nextToSend();
            if (!next)
                break;
            if (!sendOne(std::move(*next))) {
                failed = true;
                break;
            }
        }
        // sendOne has already put the message back, replaced the connection and paused, so the
        // round simply starts again.
        if (failed)
            continue;
        if (m_flight.empty()) {
            std::unique_lock<std::mutex> g(m_mu);
            auto empty = [this] { return messages[0].empty() && messages[1].empty() && m_retry.empty(); };
            // The wait lasts at most one second, so that an idle connection is looked at well
            // within the 10 s heartbeat.
            m_cv.wait_for(g, std::chrono::seconds(1), [&] { return m_stopping || !empty(); });
            if (m_stopping)
                break;
            if (empty()) {
                // The lock is released first so that publishers are not held up by work on the
                // socket.
                g.unlock();
                pumpIdle();
            }
            continue;
        }
        // The confirms: only a look while more could go out at once, else a
        // wait short enough for Stop to be seen.
        const bool canSend = m_refused == 0 && m_flight.size() < window && moreToSend();
        // Messages in flight imply a connection object: only a successful publish adds to the
        // window, and it is emptied before a connection is replaced.
        qorv::amqp::Publisher &link = connection->link;
        amqp_channel_t closed = 0;
        Confirm r = link.Settle(canSend ? timeval{0, 0} : timeval{0, 100000}, onSettled, &closed, nullptr, nullptr);
        // Only decided messages at the head leave; one acknowledged behind an undecided one waits
        // its turn, which keeps the refused ones in sending order.
        while (!m_flight.empty() && m_flight.front().state != Flight::kOut) {
            Flight &f = m_flight.front();
            if (f.state == Flight::kNacked) {
                // Refused by the broker (for example a full queue that
                // rejects publishes): sent again, not dropped, in its order
                // among the others refused.
                m_refusedBack.push_back(std::move(f.message));
            }
            m_flight.pop_front();
        }
        // Waiting for an empty window brings all refusals of one batch back together and in order.
        if (m_flight.empty() && m_refused > 0) {
            takeBackUnconfirmed();
            m_oneAtATime = true;
            pause(retry);
            continue;
        }
        if (r == Confirm::kPending)
            continue;
        // Only the log line and the answer to a channel close differ between the cases; all of
        // them end in giving up the link below.
        switch (r) {
        case Confirm::kReturnLost:
            log::Debugf("[mq] chan Return is closed");
            break;
        case Confirm::kChannelClosed:
            link.AnswerChannelClose(closed);
            log::Debugf("[mq] chan Confirmation is closed");
            break;
        default:
            log::Debugf("[mq] chan Confirmation is closed");
            break;
        }
        // No answer will come on this connection (rebuilt at the next
        // send); whether the broker took what is unconfirmed is unknown, so
        // it is sent again.
        link.MarkBroken();
        takeBackUnconfirmed();
        pause(retry);
    }
    // Stopped: what the broker did not confirm stays first in line.
    takeBackUnconfirmed();
    // Held to the end, so that no publisher can slip a message in between those being put back.
    std::lock_guard<std::mutex> g(m_mu);
    for (auto it = m_retry.rbegin(); it != m_retry.rend(); ++it) {
        Message &message = *it;
        // Churn is counted again because takeFirst took it off the count when it left the queue.
        // Share and capacity are not tested here, since these messages were accepted before.
        const size_t c = static_cast<size_t>(message.Class) & 1;
        if (message.Class == MessageClass::kChurn)
            ++m_churnOf[message.Key];
        // Each message gets a number just below the lowest still queued: with 10 at the front and
        // A, B to put back, B gets 9 and A gets 8, so A goes out first. With both queues empty,
        // the count starts below m_nextSeq.
        uint64_t first = messages[c].empty() ? m_nextSeq : messages[c].front().seq;
        if (!messages[1 - c].empty())
            first = std::min(first, messages[1 - c].front().seq);
        messages[c].push_front(Slot{first - 1, std::move(message)});
    }
    m_retry.clear();
}

}  // namespace svc::mq
