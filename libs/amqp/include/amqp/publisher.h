// A publishing AMQP connection: confirm-mode channels, persistent messages
// with their delivery tags, the wait for a message's confirm (bounded in
// time, or ended by the owner's stop) and the servicing of an idle
// connection (its heartbeats, a close from the broker).  The control
// services' publisher and the gateway's blocking client are faces over it:
// each keeps its channel policy, retry rules and log lines; nothing here
// logs.
//
//     qorv::amqp::Publisher p;
//     p.Open(endpoint, limits);
//     p.OpenConfirmChannel(1, &reply);
//     uint64_t tag; p.Publish(1, exchange, key, body, nullptr, false, &tag);
//     p.AwaitConfirm(1, tag, wait, &why, &status);
//
// Threads: one owner at a time, as Connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "amqp/connection.h"

namespace qorv::amqp {

class Publisher : public Connection {
public:
    enum class ChannelStep { kOpen, kOpenFailed, kConfirmFailed };

    struct ConfirmWait {
        // No confirm within this time is kTimedOut; zero waits without a
        // limit (until the confirm, a failure or `stopped`).
        std::chrono::milliseconds limit{0};
        // Asked before each slice of the wait; true ends it with kStopped.
        std::function<bool()> stopped;
        std::chrono::milliseconds slice{1000};
    };

    // Opens `channel` and puts it into confirm mode; its delivery tags start
    // again at 1.  On a failure `*reply` is the failed step's reply.
    ChannelStep OpenConfirmChannel(amqp_channel_t channel, amqp_rpc_reply_t *reply);

    // Publishes `body` as a persistent message (delivery mode 2 is set in
    // the properties, which may be null: then there are no others) and
    // gives its delivery tag on the confirm-mode channel.  The library's
    // status (AMQP_STATUS_OK).
    int Publish(amqp_channel_t channel, const std::string &exchange, const std::string &routingKey,
                const std::string &body, const amqp_basic_properties_t *properties, bool mandatory, uint64_t *tag);

    // Waits for the confirm of delivery `tag`: never kPending; kTimedOut
    // past the limit, kStopped when the owner stopped; the rest as
    // Connection::WaitConfirm (and what each leaves to answer).  `why` gets the broker's
    // reason for a close, `status` the library's failure.
    Confirm AwaitConfirm(amqp_channel_t channel, uint64_t tag, const ConfirmWait &wait, CloseReason *why,
                         int *status);

    // Services an idle connection: reads what came within `wait`, then
    // without waiting until nothing is left, so that due heartbeats go out
    // and the broker's are taken.  kQuiet when nothing is left; else as
    // Connection::Pump (kChannelClosed unanswered, in `*channel`).
    Idle KeepAlive(struct timeval wait, amqp_channel_t *channel, int *status);

private:
    std::map<amqp_channel_t, uint64_t> m_nextTag;
};

}  // namespace qorv::amqp
