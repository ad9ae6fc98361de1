#include "urlsmith/mq/mq_handler.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "mq/mq_consumer.h"
#include "mq/mq_sender.h"
#include "urlsmith/api/api.h"
#include "urlsmith/config/config.h"
#include "urlsmith/disconnector/disconnector.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "utils/json_fields.h"

namespace urlsmith::mq {

using svc::Error;

namespace {

UsageHook g_usage;
UnbindHook g_unbind;
std::mutex g_mu;
std::unique_ptr<svc::mq::MqConsumer> g_usageReceiver, g_unbindReceiver;

Error decodeObject(const std::string &body, nlohmann::json &out)
{
    out = nlohmann::json::parse(body, nullptr, false);
    if (out.is_discarded()) return Error::New("invalid character in message");
    if (!out.is_object()) return svc::Errorf("json: cannot unmarshal %s into the message", out.type_name());
    return Error();
}

}  // namespace

void SetHooks(UsageHook usage, UnbindHook unbind)
{
    g_usage = std::move(usage);
    g_unbind = std::move(unbind);
}

Error HandleEventUploadMsg(const std::string &body, bool *retry)
{
    if (retry) *retry = false;
    const char *tag = "[mq_handler]HandleEventUploadMsg";
    auto fail = [&](Error e) {
        svc::log::Warnf("%s failed, %s", tag, e.c_str());
        return e;
    };
    nlohmann::json msg;
    if (Error e = decodeObject(body, msg); e.failed()) return fail(e);
    const nlohmann::json *data = svc::utils::FindMember(msg, "eventData");
    if (!data || data->is_null()) return fail(Error::New("invaild req params, eventData is empty"));
    if (!data->is_object()) return fail(svc::Errorf("json: cannot unmarshal %s into eventData", data->type_name()));
    std::string device, uuid;
    int64_t channel = 0;
    api::BodyFields f(*data);
    f.Text("deviceSn", device).Int("channelId", channel).Text("streamUuid", uuid);
    if (f.Err().failed()) return fail(f.Err());
    if (device.empty()) return fail(Error::New("invaild req params, device_id is empty"));
    if (uuid.empty()) return fail(Error::New("invaild req params, stream_uuid is empty"));
    if (channel < 0) return fail(Error::New("invaild req params, channel_id < 0"));
    svc::log::Infof("%s, key %s-%lld-%s", tag, device.c_str(), static_cast<long long>(channel), uuid.c_str());
    if (!g_usage) return Error();
    Error err = g_usage(stream_cache::StreamKey(device, channel, uuid, false));
    if (err.failed() && retry) *retry = true;
    return err;
}

Error HandleDeviceUnbindMsg(const std::string &body, bool *retry)
{
    if (retry) *retry = false;
    const char *tag = "[mq_handler]HandleDeviceUnbindMsg";
    auto fail = [&](Error e) {
        svc::log::Warnf("%s failed, %s", tag, e.c_str());
        return e;
    };
    nlohmann::json msg;
    if (Error e = decodeObject(body, msg); e.failed()) return fail(e);
    std::string device;
    int64_t count = 0;
    api::BodyFields f(msg);
    f.Text("deviceSn", device).Int("channelCount", count);
    if (f.Err().failed()) return fail(f.Err());
    if (device.empty()) return fail(Error::New("invaild req params, device_id is empty"));
    svc::log::Infof("%s, deviceID %s, channelCnt %lld", tag, device.c_str(), static_cast<long long>(count));
    if (count > kMaxUnbindChannels) {
        svc::log::Warnf("%s, deviceID %s, channelCnt %lld above %lld, only the first %lld cut", tag, device.c_str(),
                        static_cast<long long>(count), static_cast<long long>(kMaxUnbindChannels),
                        static_cast<long long>(kMaxUnbindChannels));
        count = kMaxUnbindChannels;
    }
    for (int64_t c = 0; c < count; ++c)
        if (g_unbind) g_unbind("", device, c);
    return Error();
}

namespace {

// The receivers' callback: only a failure that a redelivery may cure goes
// back to the queue.
svc::mq::ConsumerCallback dropping(Error (*handler)(const std::string &, bool *), const char *tag)
{
    return [handler, tag](const std::string &body) {
        bool retry = false;
        Error err = handler(body, &retry);
        if (err.failed() && !retry) {
            svc::log::Warnf("%s, message dropped, %s", tag, err.c_str());
            return Error();
        }
        return err;
    };
}

}  // namespace

ReceiverStats Stats()
{
    std::lock_guard<std::mutex> g(g_mu);
    ReceiverStats s;
    if (g_usageReceiver) s.usageAcked = g_usageReceiver->Acked(), s.usageRequeued = g_usageReceiver->Requeued();
    if (g_unbindReceiver) s.unbindAcked = g_unbindReceiver->Acked(), s.unbindRequeued = g_unbindReceiver->Requeued();
    return s;
}

Error StartReceivers(const std::string &uri)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto usage = std::make_unique<svc::mq::MqConsumer>();
    auto unbind = std::make_unique<svc::mq::MqConsumer>();
    svc::mq::ConsumerOptions uo;
    uo.exchange = kUsageExchange;
    uo.exchangeType = "fanout";
    uo.routingKeys = {""};
    uo.queue = kUsageQueue;
    uo.handlers = 1;
    Error err = usage->Start(uri, uo, dropping(HandleEventUploadMsg, "[mq] handleMessage"));
    if (err.failed()) return err;
    svc::mq::ConsumerOptions bo;
    bo.exchange = kBindExchange;
    bo.exchangeType = "topic";
    bo.routingKeys = {kUnbindKey};
    bo.queue = kUnbindQueue;
    bo.handlers = 1;
    err = unbind->Start(uri, bo, dropping(HandleDeviceUnbindMsg, "[mq] handleMessage"));
    if (err.failed()) {
        usage->Stop();
        return err;
    }
    g_usageReceiver = std::move(usage);
    g_unbindReceiver = std::move(unbind);
    return Error();
}

void StopReceivers()
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_usageReceiver) g_usageReceiver->Stop();
    if (g_unbindReceiver) g_unbindReceiver->Stop();
    g_usageReceiver.reset();
    g_unbindReceiver.reset();
}

void startMq()
{
    const config::Settings s = config::Snapshot();
    SetHooks(
        [](const std::string &key) {
            auto cache = stream_cache::GetStreamCache();
            return cache ? cache->Update(key) : Error::New("no stream cache");
        },
        disconnector::Disconnect);
    // User and password are escaped: their characters keep no URI meaning.
    const std::string uri = svc::mq::BuildAmqpURI(s.Rabbitmq.UserName, s.Rabbitmq.Password, s.Rabbitmq.Host,
                                                  s.Rabbitmq.Port);
    Error err = StartReceivers(uri);
    if (err.failed())
        svc::log::PlainFatalf("connect to saas mq failed, %s%lld %s", s.Rabbitmq.Host.c_str(),
                              static_cast<long long>(s.Rabbitmq.Port), err.c_str());
}

}  // namespace urlsmith::mq
