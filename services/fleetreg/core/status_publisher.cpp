#include "fleetreg/core/status_publisher.h"

#include "log/log.h"

namespace fleetreg::mq {

namespace log = svc::log;
using svc::Error;

std::string BrokerURI(const std::string &user, const std::string &password, const std::string &host, int64_t port)
{
    std::string uri = svc::mq::BuildAmqpURI(user, password, host, port);
    if (port == 5671 && uri.rfind("amqp://", 0) == 0) uri = "amqps://" + uri.substr(7);
    return uri;
}

DeviceStatusPublisher::DeviceStatusPublisher()
    : m_sender(std::make_unique<svc::mq::MqSender>(5000, std::chrono::seconds(10)))
{
}

Error DeviceStatusPublisher::Start(const std::string &uri)
{
    Error err = m_sender->Start(uri);
    if (err.failed()) return svc::Errorf("createMqWorker failed:%s", err.c_str());
    log::Info("mq start success");
    return Error();
}

void DeviceStatusPublisher::Stop() { m_sender->Stop(); }

Error DeviceStatusPublisher::SendMessageSpecifyExchange(uint64_t tag, const std::string &exchange,
                                                        const std::string &type, const std::string &routingKey,
                                                        const nlohmann::ordered_json &payload)
{
    svc::mq::mqMessage env;
    env.message_id = (int64_t)((m_counter.fetch_add(1) + 1) % 2000000000ull);
    env.message_type = routingKey;
    env.message_source = "gbsignal";
    env.push_time = svc::mq::createPushTime();
    env.data = payload;
    svc::mq::Message m;
    Error err = svc::mq::createMsg(exchange, type, routingKey, env, m);
    if (err.failed()) return err;
    err = m_sender->Publish(std::move(m));
    if (err.failed()) log::Errorf("tag:%llu, publish failed, %s", (unsigned long long)tag, err.c_str());
    return err;
}

Error DeviceStatusPublisher::SendLogout(const std::string &deviceId, const std::string &deviceName,
                                        const std::string &time)
{
    nlohmann::ordered_json payload{
        {"method", "logout"},
        {"param", {{"device_id", deviceId}, {"device_name", deviceName}, {"time", time}}}};
    return SendMessageSpecifyExchange(0, kDeviceStatusExchange, "topic", kLogoutRoutingKey, payload);
}

}  // namespace fleetreg::mq
