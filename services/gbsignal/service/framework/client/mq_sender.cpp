/*
 * Builds the device-status notices and hands them to the MQ worker, and holds the process-wide
 * sender. A notice's data becomes an ordered JSON body, the gateway layer wraps that into a
 * message, and the worker publishes it; a failure while building ends the send before the worker
 * sees anything. At start-up NewMqSender makes a sender from the configured URI and SetMqSender
 * installs it, after which GetMqSender returns it to callers, who must be ready for null until
 * then.
 */
#include "gbsignal/service/framework/client/mq_sender.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "gbsignal/config/config.h"
#include "log/log.h"
#include "mq/mq_sender.h"
#include "utils/json_fields.h"

namespace gbsignal::client {

namespace {
// g_sender owns the sender, while g_sender_ptr is the copy that other threads read without a lock.
// Both change only in SetMqSender.
std::unique_ptr<mqSender> g_sender;
std::atomic<mqSender *> g_sender_ptr{nullptr};
}  // namespace

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the text.
nlohmann::ordered_json ToJSON(const LoginChannel &c)
{
    nlohmann::ordered_json j;
    j["channel_id"] = c.channel_id;
    j["channel_name"] = c.channel_name;
    j["channel_state"] = c.channel_state;
    // An empty ability list goes out as null, not as [].
    j["channel_ability"] = c.channel_ability.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(c.channel_ability);
    return j;
}

nlohmann::ordered_json ToJSON(const ChannelNameNoticeItem &c)
{
    nlohmann::ordered_json j;
    j["channel_id"] = c.channel_id;
    j["channel_name"] = c.channel_name;
    return j;
}

// Here the state comes before the name, unlike the login channel, so the two cannot share one
// writer without changing the text sent.
nlohmann::ordered_json ToJSON(const ChannelStatelItem &c)
{
    nlohmann::ordered_json j;
    j["channel_id"] = c.channel_id;
    j["channel_state"] = c.channel_state;
    j["channel_name"] = c.channel_name;
    j["channel_ability"] = c.channel_ability.empty() ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(c.channel_ability);
    return j;
}

int32_t NextMessageID() { return gb28181::gateway::NextMessageID(); }

void SetMessageCounterForTest(uint64_t value) { gb28181::gateway::SetMessageCounterForTest(value); }

svc::Error ShanghaiPushTime(std::string &out) { return gb28181::gateway::ShanghaiPushTime(out); }

// The worker must not be null: the send methods dereference it without a test.
mqSender::mqSender(std::unique_ptr<gb28181::gateway::MqWorker> worker) : m_worker(std::move(worker)) {}

svc::Error mqSender::SendMessageSpecifyExchange(uint64_t tag, const std::string &exchangeName,
                                                const std::string &exchangeType, const std::string &routingKey,
                                                const nlohmann::ordered_json &body)
{
    gb28181::gateway::Message m;
    svc::Error err = gb28181::gateway::BuildStatusMessage(tag, "gbsignal", exchangeName, exchangeType, routingKey,
                                                          body, m);
    // m is published only once it has been built completely; the caller gets the build error
    // unchanged.
    if (err.failed()) return err;
    return m_worker->Publish(m);
}

// Takes the same path as SendMessageSpecifyExchange but spares the JSON tree. The text is not
// checked here, so the caller answers for its form.
svc::Error mqSender::SendMessageTextSpecifyExchange(uint64_t tag, const std::string &exchangeName,
                                                    const std::string &exchangeType, const std::string &routingKey,
                                                    std::string_view bodyText)
{
    gb28181::gateway::Message m;
    svc::Error err = gb28181::gateway::BuildStatusMessageText(tag, "gbsignal", exchangeName, exchangeType, routingKey,
                                                              bodyText, m);
    if (err.failed()) return err;
    return m_worker->Publish(m);
}

svc::Error mqSender::SendConfiguredStateNotice(uint64_t tag, const std::string &deviceId,
                                               const std::vector<global::ChannelIDStatusPair> &channels)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &c : channels) list.push_back(global::ToJSON(c));
    nlohmann::ordered_json body;
    body["method"] = "channel_configured_state_notice";
    body["param"]["device_id"] = deviceId;
    // With no channels the key stays present and holds null.
    body["param"]["video_channel"] = channels.empty() ? nlohmann::ordered_json(nullptr) : list;
    return SendMessageSpecifyExchange(tag, kConfiguredStateExchange, "topic", kKeyConfiguredState, body);
}

std::string MqURIFromConfig()
{
    const config::ServiceConfig &c = config::GetConfig();
    // Held until the URI is built, because the builder reads the strings straight from the shared
    // configuration. It is released on return, so connecting does not block configuration writers.
    std::shared_lock<std::shared_mutex> g(c.lock);
    std::string uri = svc::mq::BuildAmqpURI(c.Mq.UserName, c.Mq.Password, c.Mq.Host, c.Mq.Port);
    if (c.Mq.Port == 5671 && uri.rfind("amqp://", 0) == 0) uri = "amqps://" + uri.substr(7);
    return uri;
}

svc::Error NewMqSender(std::unique_ptr<mqSender> &out)
{
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    svc::Error err = gb28181::gateway::CreateMqWorker(MqURIFromConfig(), worker);
    if (err.failed()) return svc::Errorf("createMqWorker failed:%s", err.c_str());
    // out is assigned only on success, so a failed call leaves the caller's pointer as it was.
    out = std::make_unique<mqSender>(std::move(worker));
    svc::log::Info("mq start success");
    return svc::Error();
}

// The acquire load pairs with the release store in SetMqSender, so a thread that sees the pointer
// also sees the finished object. The caller does not own it.
mqSender *GetMqSender() { return g_sender_ptr.load(std::memory_order_acquire); }

void SetMqSender(std::unique_ptr<mqSender> sender)
{
    // The previous sender stays alive until the next replacement: a notice
    // in flight may still use it.  Only start-up and tests replace it.
    static std::unique_ptr<mqSender> retired;
    // The order matters: the old sender moves to retired before g_sender is overwritten, so the
    // pointer readers can still load stays valid until the store below.
    retired = std::move(g_sender);
    g_sender = std::move(sender);
    g_sender_ptr.store(g_sender.get(), std::memory_order_release);
}

}  // namespace gbsignal::client
