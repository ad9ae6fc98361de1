/*
 * Publishes persistent messages on confirm-mode channels and pairs the broker's confirms with them
 * by delivery tag. OpenConfirmChannel starts a channel's count, Publish records the tag of a
 * message sent, and Settle reads frames and reports outcomes through a callback. AwaitConfirm runs
 * Settle in slices until one given tag is decided. m_nextTag and m_unconfirmed must stay in step
 * with the broker's own count per channel, so a channel is opened here before it is published on.
 */
#include "amqp/publisher.h"

namespace qorv::amqp {

namespace {

// Splits the count so that tv_usec stays below one million: 1500000 becomes 1 s and 500000 us.
timeval timeval_of(std::chrono::microseconds us)
{
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
    return tv;
}

// The text is counted, not NUL-terminated, and lies in the connection's buffers; the copy outlives
// their release.
CloseReason reason_of(uint16_t code, const amqp_bytes_t &text)
{
    return CloseReason{code, std::string(static_cast<const char *>(text.bytes), text.len)};
}

}  // namespace

// Each request's reply is checked before the next step. On failure *reply holds the answer of the
// failed step and the tag bookkeeping is left as it was; on success *reply is not written.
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
    // The broker numbers publishes from 1 once confirms are selected. Tags kept from an earlier
    // channel of the same number would be mistaken for new ones.
    m_nextTag[channel] = 1;
    m_unconfirmed[channel].clear();
    return ChannelStep::kOpen;
}

int Publisher::Publish(amqp_channel_t channel, const std::string &exchange, const std::string &routingKey,
                       const std::string &body, const amqp_basic_properties_t *properties, bool mandatory,
                       uint64_t *tag)
{
    // Works on a copy, so the caller's struct is unchanged while its delivery mode is overridden.
    amqp_basic_properties_t props{};
    if (properties) props = *properties;
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    int rc = amqp_basic_publish(State(), channel, BytesOf(exchange), BytesOf(routingKey), mandatory ? 1 : 0,
                                0 /*immediate*/, &props, BytesOf(body));
    // A failed send takes no tag: neither the counter nor the outstanding set has moved yet.
    if (rc != AMQP_STATUS_OK) return rc;
    uint64_t &next = m_nextTag[channel];
    // operator[] yields 0 for a channel without a counter, and 0 is no message's tag: in a confirm
    // it means all outstanding.
    if (next == 0) next = 1;
    if (tag) *tag = next;
    m_unconfirmed[channel].insert(next);
    ++next;
    return rc;
}

size_t Publisher::Unconfirmed(amqp_channel_t channel) const
{
    auto it = m_unconfirmed.find(channel);
    return it == m_unconfirmed.end() ? 0 : it->second.size();
}

size_t Publisher::Unconfirmed() const
{
    size_t n = 0;
    for (const auto &[channel, tags] : m_unconfirmed) n += tags.size();
    return n;
}

// Drops the tags without calling a settle function, so their outcome stays unknown to the owner.
// The counters in m_nextTag remain.
void Publisher::forgetAll()
{
    for (auto &[channel, tags] : m_unconfirmed) tags.clear();
}

void Publisher::settleFrame(amqp_channel_t channel, uint64_t tag, bool multiple, bool ack, const SettleFn &settle)
{
    auto it = m_unconfirmed.find(channel);
    if (it == m_unconfirmed.end()) return;
    std::set<uint64_t> &tags = it->second;
    if (!multiple) {
        // A tag settled already (or never published) is not settled twice.
        if (tags.erase(tag) != 0 && settle) settle(Settled{channel, tag, ack});
        return;
    }
    // "multiple" with tag 0 covers every delivery outstanding.
    auto end = tag == 0 ? tags.end() : tags.upper_bound(tag);
    // With 1, 2, 3 and 5 outstanding, a multiple confirm of 3 settles 1, 2 and 3 in that order and
    // leaves 5. The iterator moves on before the callback runs, as erasing invalidates the old
    // position.
    for (auto t = tags.begin(); t != end;) {
        const uint64_t settled = *t;
        t = tags.erase(t);
        if (settle) settle(Settled{channel, settled, ack});
    }
}

Connection::Confirm Publisher::Settle(struct timeval wait, const SettleFn &settle, amqp_channel_t *closed,
                                      CloseReason *why, int *status)
{
    amqp_connection_state_t state = State();
    // The first read waits; later ones take only what is buffered already,
    // so that a steady stream of confirms hands the owner back its turn.
    for (bool first = true;; first = false) {
        if (!first && !amqp_frames_enqueued(state) && !amqp_data_in_buffer(state)) break;
        timeval tv = first ? wait : timeval{0, 0};
        amqp_frame_t frame;
        int rc = amqp_simple_wait_frame_noblock(state, &frame, &tv);
        // A timeout is no error: what was settled so far stands and the result is kPending.
        if (rc == AMQP_STATUS_TIMEOUT) break;
        if (rc != AMQP_STATUS_OK) {
            if (status) *status = rc;
            forgetAll();
            return Confirm::kLost;
        }
        // Other frame types, such as heartbeats, carry no confirm.
        if (frame.frame_type != AMQP_FRAME_METHOD) continue;
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            auto *ack = static_cast<amqp_basic_ack_t *>(frame.payload.method.decoded);
            settleFrame(frame.channel, ack->delivery_tag, ack->multiple != 0, true, settle);
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            auto *nack = static_cast<amqp_basic_nack_t *>(frame.payload.method.decoded);
            settleFrame(frame.channel, nack->delivery_tag, nack->multiple != 0, false, settle);
            break;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            // Unroutable under the mandatory flag: the broker still confirms
            // it; its content is read off the wire.
            amqp_message_t returned;
            // The returned message's header and body frames follow on the same channel and are
            // consumed here as one message, then discarded.
            amqp_rpc_reply_t r = amqp_read_message(state, frame.channel, &returned, 0);
            if (r.reply_type != AMQP_RESPONSE_NORMAL) {
                if (status) *status = r.library_error;
                forgetAll();
                return Confirm::kReturnLost;
            }
            amqp_destroy_message(&returned);
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto *m = static_cast<amqp_channel_close_t *>(frame.payload.method.decoded);
            if (why) *why = reason_of(m->reply_code, m->reply_text);
            if (closed) *closed = frame.channel;
            // Only this channel's tags are dropped; other channels go on. The close is not
            // answered here, unlike a connection's close below.
            m_unconfirmed[frame.channel].clear();
            return Confirm::kChannelClosed;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto *m = static_cast<amqp_connection_close_t *>(frame.payload.method.decoded);
            if (why) *why = reason_of(m->reply_code, m->reply_text);
            AnswerConnectionClose();
            forgetAll();
            return Confirm::kConnectionClosed;
        }
        default:
            break;
        }
    }
    // The frames read were decoded into the connection's pools; with none
    // left queued they can be given back, so a long flood keeps no memory.
    amqp_maybe_release_buffers(state);
    return Confirm::kPending;
}

// Confirms for other tags read during this wait also leave m_unconfirmed, but their outcome is not
// passed to the caller.
Connection::Confirm Publisher::AwaitConfirm(amqp_channel_t channel, uint64_t tag, const ConfirmWait &wait,
                                           CloseReason *why, int *status)
{
    using clock = std::chrono::steady_clock;
    // A limit of zero or less means no deadline; the wait then ends by a decision, a stop or a
    // failure.
    const bool bounded = wait.limit.count() > 0;
    const clock::time_point deadline = clock::now() + wait.limit;
    bool decided = false, ack = false;
    const SettleFn mine = [&](const Settled &s) {
        if (s.channel == channel && s.tag == tag) {
            decided = true;
            ack = s.ack;
        }
    };
    for (;;) {
        if (wait.stopped && wait.stopped()) return Confirm::kStopped;
        auto slice = std::chrono::duration_cast<std::chrono::microseconds>(wait.slice);
        if (bounded) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
            if (left.count() <= 0) return Confirm::kTimedOut;
            // With a 50 ms slice and 30 ms left, the last read waits 30 ms, so the slice does not
            // overrun the deadline.
            if (left < slice) slice = left;
        }
        Confirm r = Settle(timeval_of(slice), mine, nullptr, why, status);
        // Tested before r, because one Settle call can read the wanted confirm and then a close;
        // the confirm still counts.
        if (decided) return ack ? Confirm::kAck : Confirm::kNack;
        if (r != Confirm::kPending) return r;
    }
}

Connection::Idle Publisher::KeepAlive(struct timeval wait, amqp_channel_t *channel, int *status)
{
    // Only the first Pump waits. After a frame the wait drops to zero, so the rest is drained
    // until Pump reports something other than kFrame.
    for (;;) {
        Idle r = Pump(wait, channel, status);
        if (r != Idle::kFrame) return r;
        wait = timeval{0, 0};
    }
}

}  // namespace qorv::amqp
