/*
 * Builds the gateways' status messages and queues them through a sender. Both builders run
 * statusMessage, which takes an id and the push time, has a callback write the envelope and fills
 * the message; ClassifyStatusNotice sets its class and key, and MqWorker::Publish copies it into
 * the sender's own type. The id counter is one atomic shared by all threads, while the push time
 * text is kept per thread.
 */
#include "gateway/middleware.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "utils/encoding.h"

namespace gb28181::gateway {

namespace {
std::atomic<uint64_t> g_counter{0};
}  // namespace


namespace {
svc::mq::SenderOptions gatewaySizing()
{
    svc::mq::SenderOptions o;
    o.queueCapacity = kMqQueueSize;
    o.reconnectInterval = kMqReconnectInterval;
    return o;
}
}  // namespace

MqWorker::MqWorker() : MqWorker(gatewaySizing()) {}

MqWorker::MqWorker(const svc::mq::SenderOptions &options)
    : m_sender(std::make_unique<svc::mq::MqSender>(options)), m_failLog(options.dropLogIntervalMs)
{
}

MqWorker::~MqWorker() { Stop(); }

svc::Error MqWorker::Start(const std::string &uri) { return m_sender->Start(uri); }

svc::Error MqWorker::Publish(const Message &m)
{
    svc::mq::Message msg;
    msg.ExchangeName = m.ExchangeName;
    msg.ExchangeType = m.ExchangeType;
    msg.RoutingKey = m.RoutingKey;
    msg.Body = m.Body;
    msg.Class = m.Class;
    msg.Key = m.Key;
    // The copy is moved from here, so the failure line below takes its names from m.
    svc::Error err = m_sender->Publish(std::move(msg));
    // A full queue refuses every message of a flood: one line, counted.
    if (err.failed())
        svc::log::Limitedf(svc::log::kWarn, m_failLog, "tag:%llu, publish to %s failed, %s",
                           (unsigned long long)m.TagID, ChannelID(m.ExchangeName, m.ExchangeType).c_str(),
                           err.c_str());
    return err;
}

void MqWorker::Stop()
{
    if (m_sender) m_sender->Stop();
}

svc::Error CreateMqWorker(const std::string &uri, std::unique_ptr<MqWorker> &out)
{
    auto w = std::make_unique<MqWorker>();
    svc::Error err = w->Start(uri);
    // Returning drops w, whose destructor stops the sender; out is left as it was.
    if (err.failed()) return err;
    out = std::move(w);
    return svc::Error();
}

// An MD5 of name and type as 32 hex digits, so equal pairs have equal ids; Publish uses it as a
// label in its log line, not as protection.
std::string ChannelID(const std::string &exchangeName, const std::string &exchangeType)
{
    std::string in = exchangeName + ":" + exchangeType;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(md), n));
}

// The 64-bit counter keeps rising and only the id wraps, so one atomic add is enough: ids start at
// 1, and after 1999999999 come 0 and 1. The modulus keeps them inside int32_t, whose maximum is
// 2147483647.
int32_t NextMessageID()
{
    uint64_t cur = g_counter.fetch_add(1) + 1;
    return static_cast<int32_t>(cur % 2000000000ull);
}

void SetMessageCounterForTest(uint64_t value) { g_counter.store(value); }

svc::Error ShanghaiPushTime(std::string &out)
{
    // Asia/Shanghai has kept +08:00 without daylight saving since 1991; the
    // zone must still be installed, as consumers expect the platform's zone.
    // Made once a second (each thread keeps its last text): a login storm
    // sends thousands of notices a second.
    time_t sec = time(nullptr);
    thread_local time_t kept_sec = -1;
    thread_local std::string kept;
    if (sec != kept_sec) {
        const char *dir = getenv("TZDIR");
        std::string file = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/Asia/Shanghai";
        struct stat st;
        // kept_sec is not yet updated, so the next call looks for the zone file again.
        if (stat(file.c_str(), &st) != 0) return svc::Error::New("unknown time zone Asia/Shanghai");
        // Adding 28800 s and splitting as UTC gives Shanghai wall time without touching the
        // process's zone: 02:00:00 UTC becomes 10:00:00+08:00.
        time_t now = sec + 8 * 3600;
        struct tm tm;
        gmtime_r(&now, &tm);
        char buf[40];
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+08:00", &tm);
        kept = buf;
        kept_sec = sec;
    }
    out = kept;
    return svc::Error();
}

namespace {
// The envelope's head (the next id, `source`, the push time) around the body
// `encode` writes, as the message to queue.
template <class Encode>
svc::Error statusMessage(uint64_t tag, const std::string &source, const std::string &exchangeName,
                         const std::string &exchangeType, const std::string &routingKey, Encode encode, Message &out)
{
    // Taken before the steps that can fail, so a failed build leaves a gap in the ids.
    int32_t id = NextMessageID();
    std::string push;
    svc::Error err = ShanghaiPushTime(push);
    if (err.failed()) return err;
    svc::mq::mqMessage env;
    env.message_id = id;
    env.message_type = routingKey;
    env.message_source = source;
    env.push_time = push;
    std::string text;
    err = encode(env, text);
    if (err.failed()) return err;
    out.ExchangeName = exchangeName;
    out.ExchangeType = exchangeType;
    out.RoutingKey = routingKey;
    out.Body = std::move(text);
    out.TagID = tag;
    // Without the body only the class can be set; BuildStatusMessage classifies again with the
    // body to find the key.
    ClassifyStatusNotice(routingKey, nullptr, out);
    return svc::Error();
}
}  // namespace

void ClassifyStatusNotice(const std::string &routingKey, const nlohmann::ordered_json *body, Message &m)
{
    auto endsWith = [&routingKey](std::string_view tail) {
        return routingKey.size() >= tail.size() &&
               routingKey.compare(routingKey.size() - tail.size(), tail.size(), tail) == 0;
    };
    // A reused Message must not carry its former key; logins and logouts go out with none.
    m.Key.clear();
    if (endsWith(".login") || endsWith(".logout")) {
        m.Class = svc::mq::MessageClass::kNotice;
        return;
    }
    m.Class = svc::mq::MessageClass::kChurn;
    if (body == nullptr || !body->is_object()) return;
    auto param = body->find("param");
    if (param == body->end() || !param->is_object()) return;
    // The platform id comes before the device id; one that is missing or not a string passes the
    // turn to the next.
    for (const char *name : {"platform_id", "device_id"}) {
        auto id = param->find(name);
        if (id != param->end() && id->is_string()) {
            m.Key = id->get<std::string>();
            return;
        }
    }
}

svc::Error BuildStatusMessage(uint64_t tag, const std::string &source, const std::string &exchangeName,
                              const std::string &exchangeType, const std::string &routingKey,
                              const nlohmann::ordered_json &body, Message &out)
{
    svc::Error err = statusMessage(
        tag, source, exchangeName, exchangeType, routingKey,
        [&body](const svc::mq::mqMessage &env, std::string &text) { return svc::mq::EncodeEnvelope(env, body, text); },
        out);
    if (err.ok()) ClassifyStatusNotice(routingKey, &body, out);
    return err;
}

svc::Error BuildStatusMessageText(uint64_t tag, const std::string &source, const std::string &exchangeName,
                                  const std::string &exchangeType, const std::string &routingKey,
                                  std::string_view bodyText, Message &out)
{
    // The text is not parsed, so such a message never has a key. The view is read only during this
    // call, and out.Body is a string of its own.
    return statusMessage(tag, source, exchangeName, exchangeType, routingKey,
                         [bodyText](const svc::mq::mqMessage &env, std::string &text) {
                             return svc::mq::EncodeEnvelopeText(env, bodyText, text);
                         },
                         out);
}

}  // namespace gb28181::gateway
