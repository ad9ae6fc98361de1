#include "mq/vod_disconnect.h"

#include <memory>
#include <mutex>

#include "log/log.h"
#include "mq/mq_sender.h"

namespace vodserve::mq {

namespace {

std::mutex g_mu;
std::shared_ptr<svc::mq::MqSender> g_sender;

}  // namespace

svc::Error StartVodDisconnectSender(const std::string &uri)
{
    auto sender = std::make_shared<svc::mq::MqSender>();
    svc::Error err = sender->Start(uri);
    if (err.failed()) return err;
    std::lock_guard<std::mutex> g(g_mu);
    g_sender = std::move(sender);
    return svc::Error();
}

svc::Error SendVodDiscnnect(const nlohmann::ordered_json &data)
{
    std::shared_ptr<svc::mq::MqSender> sender;
    {
        std::lock_guard<std::mutex> g(g_mu);
        sender = g_sender;
    }
    if (!sender) return svc::Error::New("mq: no broker connected");
    svc::mq::mqMessage env;
    env.message_id = svc::mq::NowUnixNano();
    env.message_type = "vod_disconnect";
    env.message_source = "vodserve";
    env.push_time = svc::mq::createPushTime();
    env.data = data;
    svc::mq::Message m;
    svc::Error err = svc::mq::createMsg(kExchange, "topic", kRoutingKey, env, m);
    if (err.ok()) err = sender->Publish(std::move(m));
    if (err.failed()) svc::log::Warn("[mq] SendVodDiscnnect", err);
    return err;
}

void StopVodDisconnectSender()
{
    std::shared_ptr<svc::mq::MqSender> sender;
    {
        std::lock_guard<std::mutex> g(g_mu);
        sender.swap(g_sender);
    }
    if (sender) sender->Stop();
}

}  // namespace vodserve::mq
