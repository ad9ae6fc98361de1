// A publishing AMQP connection: confirm-mode channels, persistent messages
// with their delivery tags, the broker's confirms of many messages in flight
// at once, the wait for one message's confirm (bounded in time, or ended by
// the owner's stop) and the servicing of an idle connection (its
// heartbeats, a close from the broker).  The control services' publisher
// and the gateway's blocking client are faces over it: each keeps its
// channel policy, retry rules and log lines; nothing here logs.
//
// Every message published is unconfirmed until the broker acknowledges or
// refuses it (basic.ack / basic.nack, one tag or, with "multiple", every
// tag up to it on its channel).  A publisher that does not wait for each
// confirm before the next publishes a window of messages and settles them
// as the confirms come (Settle): its rate is the broker's, not one round
// trip per message.  Each unconfirmed delivery is settled exactly once; a
// channel or connection that ends leaves its unconfirmed deliveries
// unsettled for good (the owner sends them again or counts them lost).
//
//     qorv::amqp::Publisher p;
//     p.Open(endpoint, limits);
//     p.OpenConfirmChannel(1, &reply);
//     uint64_t tag; p.Publish(1, exchange, key, body, nullptr, false, &tag);
//     p.AwaitConfirm(1, tag, wait, &why, &status);              // one at a time, or
//     p.Settle(timeval{0, 1000}, [](const Publisher::Settled &s) {...}, ...);  // many
//
// Threads: one owner at a time, as Connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

    // One delivery the broker decided.
    struct Settled {
        amqp_channel_t channel;
        uint64_t tag;
        bool ack;  // false: refused (nack)
    };
    using SettleFn = std::function<void(const Settled &)>;

    // Opens `channel` and puts it into confirm mode; its delivery tags start
    // again at 1 and nothing of it is unconfirmed.  On a failure `*reply` is
    // the failed step's reply.
    ChannelStep OpenConfirmChannel(amqp_channel_t channel, amqp_rpc_reply_t *reply);

    // Publishes `body` as a persistent message (delivery mode 2 is set in
    // the properties, which may be null: then there are no others) and
    // gives its delivery tag on the confirm-mode channel; the delivery is
    // unconfirmed until settled.  The library's status (AMQP_STATUS_OK).
    int Publish(amqp_channel_t channel, const std::string &exchange, const std::string &routingKey,
                const std::string &body, const amqp_basic_properties_t *properties, bool mandatory, uint64_t *tag);

    // Reads what the broker sent within `wait`, then without waiting while
    // more is already buffered, and hands each unconfirmed delivery that an
    // acknowledgement or refusal covers to `settle` once, in tag order per
    // confirm.  A returned message (unroutable under the mandatory flag; it
    // is confirmed after) is read off the wire.  Heartbeats that are due go
    // out.  kPending: the connection goes on (whether or not anything was
    // settled); else what ended it, as Connection::WaitConfirm gives it
    // (kChannelClosed unanswered, its channel in `*closed`; `why` the
    // broker's reason, `status` the library's failure).  A channel or
    // connection that ended forgets its unconfirmed deliveries.
    Confirm Settle(struct timeval wait, const SettleFn &settle, amqp_channel_t *closed, CloseReason *why,
                   int *status);

    // Deliveries published and not settled: on `channel`, or on all.
    size_t Unconfirmed(amqp_channel_t channel) const;
    size_t Unconfirmed() const;

    // Waits for the confirm of delivery `tag` (published and not settled):
    // never kPending; kTimedOut past the limit, kStopped when the owner
    // stopped; the rest as Settle.  Other deliveries settled meanwhile are
    // settled silently.
    Confirm AwaitConfirm(amqp_channel_t channel, uint64_t tag, const ConfirmWait &wait, CloseReason *why,
                         int *status);

    // Services an idle connection: reads what came within `wait`, then
    // without waiting until nothing is left, so that due heartbeats go out
    // and the broker's are taken.  kQuiet when nothing is left; else as
    // Connection::Pump (kChannelClosed unanswered, in `*channel`).
    Idle KeepAlive(struct timeval wait, amqp_channel_t *channel, int *status);

private:
    // Settles what the confirm covers on its channel.
    void settleFrame(amqp_channel_t channel, uint64_t tag, bool multiple, bool ack, const SettleFn &settle);
    void forgetAll();

    std::map<amqp_channel_t, uint64_t> m_nextTag;
    std::map<amqp_channel_t, std::set<uint64_t>> m_unconfirmed;
};

}  // namespace qorv::amqp
