#include "amqp/publisher.h"

namespace qorv::amqp {

Publisher::ChannelStep Publisher::OpenConfirmChannel(amqp_channel_t channel, amqp_rpc_reply_t *reply)
{
    amqp_channel_open(State(), channel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(State());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (reply) *reply = r;
        return ChannelStep::kOpenFailed;
    }
    amqp_confirm_select(State(), channel);
    r = amqp_get_rpc_reply(State());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (reply) *reply = r;
        return ChannelStep::kConfirmFailed;
    }
    m_nextTag[channel] = 1;
    return ChannelStep::kOpen;
}

int Publisher::Publish(amqp_channel_t channel, const std::string &exchange, const std::string &routingKey,
                       const std::string &body, const amqp_basic_properties_t *properties, bool mandatory,
                       uint64_t *tag)
{
    amqp_basic_properties_t props{};
    if (properties) props = *properties;
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    int rc = amqp_basic_publish(State(), channel, BytesOf(exchange), BytesOf(routingKey), mandatory ? 1 : 0,
                                0 /*immediate*/, &props, BytesOf(body));
    if (rc != AMQP_STATUS_OK) return rc;
    uint64_t &next = m_nextTag[channel];
    if (next == 0) next = 1;
    if (tag) *tag = next;
    ++next;
    return rc;
}

Connection::Confirm Publisher::AwaitConfirm(amqp_channel_t channel, uint64_t tag, const ConfirmWait &wait,
                                           CloseReason *why, int *status)
{
    using clock = std::chrono::steady_clock;
    const bool bounded = wait.limit.count() > 0;
    const clock::time_point deadline = clock::now() + wait.limit;
    for (;;) {
        if (wait.stopped && wait.stopped()) return Confirm::kStopped;
        auto slice = std::chrono::duration_cast<std::chrono::microseconds>(wait.slice);
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
            if (left.count() <= 0) return Confirm::kTimedOut;
            if (left < slice) slice = left;
        }
        timeval tv;
        tv.tv_sec = static_cast<time_t>(slice.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(slice.count() % 1000000);
        Confirm r = WaitConfirm(channel, tag, tv, why, status);
        if (r != Confirm::kPending) return r;
    }
}

Connection::Idle Publisher::KeepAlive(struct timeval wait, amqp_channel_t *channel, int *status)
{
    for (;;) {
        Idle r = Pump(wait, channel, status);
        if (r != Idle::kFrame) return r;
        wait = timeval{0, 0};
    }
}

}  // namespace qorv::amqp
