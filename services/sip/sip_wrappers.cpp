/*
 * Starts and stops one SIP stack on its sockets and sends requests and answers through it. A
 * request is built by the stack, given its body, shown to the caller's hook and then sent, all
 * under one hold of the stack's lock, so nothing that takes the lock can come between build and
 * send. Answers made only of a status and a few headers go out as text without that lock. Results
 * are 0 or a positive number on success and an error code otherwise. Incoming messages pass a hook
 * that writes their real source into the Contact before the stack's user sees them.
 */
#include "sip_wrappers.h"

#include <osipparser2/osip_port.h>

#include <cstring>
#include <mutex>

namespace sip {

namespace {

// Holds the stack's lock for a scope. The functions below declare it before their MessagePtr
// locals, so on every return those messages are freed first and the lock released last.
struct Locked {
    explicit Locked(SipContext *c) : ctx(c) { ctx->stack->Lock(); }
    ~Locked() { ctx->stack->Unlock(); }
    SipContext *ctx;
};

// An empty body adds neither body nor Content-Type, which is why BYE may pass a null type. The
// length is taken from the string, so zero bytes inside the body survive.
void set_body(osip_message_t *m, const std::string &body, const char *type)
{
    if (body.empty()) return;
    osip_message_set_body(m, body.data(), body.size());
    osip_message_set_content_type(m, type);
}

// An empty hook counts as success. Any non-zero result from the hook stops the send and becomes
// the caller's return value.
int run_before(const BeforeSend &before, const stack::MessagePtr &m)
{
    return before ? before(m.get()) : 0;
}

}  // namespace

// Writes *out only when everything succeeded; if Bind fails, the half-built context is freed on
// return and its error code handed back.
int SipStartService(const std::string &ip, int port, const std::string &user_agent, stack::Transport transport,
                    std::shared_ptr<SipContext> *out, const SipStartOptions &options)
{
    if (!out) return OSIP_BADPARAMETER;
    auto ctx = std::make_shared<SipContext>();
    stack::SocketTransport::Options topt = options.transport;
    // The stack's message limit replaces whatever the transport options carried, so both work to
    // the same size.
    topt.max_message_bytes = options.limits.max_message_bytes;
    if (!topt.clock) topt.clock = options.clock;  // one time for the stack and its sockets
    // A handler the caller supplied is kept; the warning line is only the default.
    if (!topt.on_shedding) {
        topt.on_shedding = [ip, port](uint64_t n) {
            Log()->Warnf("%s %s:%d reading behind, dropping requests other than registrations and keepalives "
                         "(dropped so far:%llu)",
                         "[sip]receive", ip.c_str(), port, (unsigned long long)n);
        };
    }
    ctx->transport = std::make_unique<stack::SocketTransport>(transport, topt);
    int rc = ctx->transport->Bind(ip, port);
    if (rc != 0) return rc;
    stack::Clock &clock = options.clock ? *options.clock : stack::SteadyClock::Instance();
    // Built after Bind because it needs the port the transport really bound, and handed references
    // to the transport and clock, which it must not outlive.
    ctx->stack = std::make_unique<stack::Stack>(transport, ip, ctx->transport->bound_port(), clock, *ctx->transport,
                                                options.limits, options.timers);
    ctx->stack->SetUserAgent(user_agent);
    ctx->stack->SetDeferredSends(true);
    // Runs on received messages with the address they came from, so Contacts are already rewritten
    // when events are made from them.
    ctx->stack->SetReceiveHook([](osip_message_t *m, const std::string &host, int p) {
        SipStampSourceAddress(m, "", host.c_str(), p);
    });
    // Once after each flood whose kept answers have lapsed (not per request).
    ctx->stack->SetReleaseHook([ip, port](size_t released, size_t kept) {
        // The shift turns bytes into KB: 2097152 released is logged as 2048 KB.
        Log()->Infof("%s %s:%d kept answers fell by %zu KB, memory handed back (answers kept:%zu)", "[sip]memory",
                     ip.c_str(), port, released >> 10, kept);
    });
    // Comes last: the user agent and both hooks are in place before the transport gets the stack
    // to deliver to.
    ctx->transport->Start(ctx->stack.get());
    *out = std::move(ctx);
    return 0;
}

// Accepts null. It stops the transport but frees nothing; the stack and sockets live until the
// last shared_ptr to the context goes.
void SipStopService(SipContext *ctx)
{
    if (ctx && ctx->transport) ctx->transport->Stop();
}

const char *SipStackVersion() { return "qorv-sip 1.0 (libosip2 5)"; }

void SipSetOption(SipContext *ctx, int option, const void *value)
{
    Locked l(ctx);
    ctx->stack->SetOption(option, value);
}

// The stack writes its counters through the value pointer of SetOption. Clearing them first means
// a counter it does not fill reads 0.
void SipGetStatistics(SipContext *ctx, stack::StackStatistics *stats)
{
    *stats = stack::StackStatistics{};
    Locked l(ctx);
    ctx->stack->SetOption(2000, stats);
}

// Reads the first Via only, whose branch is the key of the pending-request table. On false, *out
// keeps its old value.
bool SipGetBranch(const osip_message_t *msg, std::string *out)
{
    if (!msg || !out) return false;
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&msg->vias, 0));
    if (!via) return false;
    osip_generic_param_t *br = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("branch"), &br);
    // A branch parameter written without a value counts as missing.
    if (!br || !br->gvalue) return false;
    *out = br->gvalue;
    return true;
}

bool SipGetTag(const osip_from_t *header, std::string *out)
{
    if (!header || !out) return false;
    osip_generic_param_t *tag = nullptr;
    // osip_from_get_tag, without its string literal as char *.
    osip_generic_param_get_byname(&const_cast<osip_from_t *>(header)->gen_params, const_cast<char *>("tag"), &tag);
    if (!tag || !tag->gvalue) return false;
    *out = tag->gvalue;
    return true;
}

int SipRespondUnauthorizedMessage(SipContext *ctx, int tid, int peer_port, const std::string &www_authenticate)
{
    const stack::AnswerHeader h[] = {{"WWW-Authenticate", www_authenticate}};
    return ctx->stack->SendAnswerTextUnlocked(tid, 401, peer_port, h, 1);
}

int SipRespondRetryAfter(SipContext *ctx, int tid, int peer_port, int status, int64_t seconds)
{
    const std::string value = std::to_string(seconds);  // the header only views it
    const stack::AnswerHeader h[] = {{"Retry-After", value}};
    return ctx->stack->SendAnswerTextUnlocked(tid, status, peer_port, h, 1);
}

// Empty texts are left out and the rest packed to the front: with no contact but a date, Date
// lands in h[0] and n is 1.
int SipSendRegisterResp(SipContext *ctx, int peer_port, int tid, int status, const std::string &contact,
                        const std::string &date)
{
    stack::AnswerHeader h[2];
    size_t n = 0;
    if (!contact.empty()) h[n++] = {"Contact", contact};
    if (!date.empty()) h[n++] = {"Date", date};
    return ctx->stack->SendAnswerTextUnlocked(tid, status, peer_port, h, n);
}

// Tries the cheap text answer first when there is no body, then a built answer, and last the
// refusal of an INVITE.
int SipSendSimplyResp(SipContext *ctx, const std::string &body, int tid, int status, int peer_port)
{
    if (body.empty()) {
        int rc = ctx->stack->SendAnswerTextUnlocked(tid, status, peer_port);
        // Only "not found" with a status of 300 or more goes on, since the id may belong to an
        // INVITE. A 486 without body falls through to the lookups below, while a 200 returns
        // OSIP_NOTFOUND here.
        if (rc != OSIP_NOTFOUND || status < 300) return rc;
    }
    Locked l(ctx);
    stack::MessagePtr ans;
    int rc = ctx->stack->MessageBuildAnswer(tid, status, &ans);
    if (rc == OSIP_NOTFOUND && status >= 300) {
        // An INVITE's transaction: refused without keeping state (no body).
        rc = ctx->stack->CallBuildAnswer(tid, status, &ans);
        if (rc != 0) return rc;
        stack::SetTopViaPort(ans.get(), peer_port);
        return ctx->stack->CallRefuse(tid, status, std::move(ans));
    }
    if (rc != 0) return rc;
    set_body(ans.get(), body, "Application/MANSCDP+xml");
    stack::SetTopViaPort(ans.get(), peer_port);
    return ctx->stack->MessageSendAnswer(tid, status, std::move(ans));
}

int SipSendAck(SipContext *ctx, int did)
{
    Locked l(ctx);
    stack::MessagePtr ack;
    int rc = ctx->stack->CallBuildAck(did, &ack);
    if (rc != 0) return rc;
    return ctx->stack->CallSendAck(did, std::move(ack));
}

namespace {
// Sends a request inside an existing call. Returns 0 for any non-negative result of the stack, so
// the caller does not learn that number.
int send_in_call(SipContext *ctx, int did, const char *method, const std::string &body, const char *type,
                 const BeforeSend &before, stack::MessagePtr *out)
{
    Locked l(ctx);
    stack::MessagePtr req;
    int rc = ctx->stack->CallBuildRequest(did, method, &req);
    if (rc != 0) return rc;
    set_body(req.get(), body, type);
    // The hook runs after the body is set and before anything leaves, which lets a sender enter
    // its pending request in time for the fastest answer. If the send then fails, what the hook
    // did stays done and the caller must undo it.
    if ((rc = run_before(before, req)) != 0) return rc;
    // Cloned after the hook, so the copy shows its changes, and before the send, which takes the
    // message away. *out is set only if the send succeeds.
    stack::MessagePtr copy = out ? stack::Clone(req.get()) : nullptr;
    rc = ctx->stack->CallSendRequest(did, std::move(req));
    if (rc < 0) return rc;
    if (out) *out = std::move(copy);
    return 0;
}
}  // namespace

int SipSendBye(SipContext *ctx, int did, const BeforeSend &before, stack::MessagePtr *out)
{
    return send_in_call(ctx, did, "BYE", "", nullptr, before, out);
}

int SipSendCallTerminate(SipContext *ctx, int did, int cid)
{
    Locked l(ctx);
    // The stack takes the call id first and the dialog id second, the reverse of this function's
    // own order; both are ints, so a swap would compile.
    return ctx->stack->CallTerminate(cid, did);
}

int SipSendInfoReq(SipContext *ctx, int did, const std::string &body, const BeforeSend &before,
                   stack::MessagePtr *out)
{
    return send_in_call(ctx, did, "INFO", body, "Application/MANSRTSP", before, out);
}

// Unlike the in-call requests, this passes the stack's positive result on, so callers must test
// for above 0 and not for 0.
int SipSendInviteReq(SipContext *ctx, const std::string &from, const std::string &to, const char *route,
                     const char *subject, const std::string &body, const std::string &date,
                     const BeforeSend &before, stack::MessagePtr *out)
{
    Locked l(ctx);
    stack::MessagePtr inv;
    int rc = ctx->stack->CallBuildInitialInvite(&inv, to.c_str(), from.c_str(), route, subject);
    if (rc != 0) return rc;
    if (!date.empty()) osip_message_set_header(inv.get(), "Date", date.c_str());
    set_body(inv.get(), body, "application/sdp");
    if ((rc = run_before(before, inv)) != 0) return rc;
    stack::MessagePtr copy = out ? stack::Clone(inv.get()) : nullptr;
    rc = ctx->stack->CallSendInitialInvite(std::move(inv));
    if (rc > 0 && out) *out = std::move(copy);
    return rc;
}

int SipSendInviteResp(SipContext *ctx, int tid, const std::string &body, stack::MessagePtr *out)
{
    Locked l(ctx);
    stack::MessagePtr ans;
    int rc = ctx->stack->CallBuildAnswer(tid, 200, &ans);
    if (rc != 0) return rc;
    set_body(ans.get(), body, "application/sdp");
    stack::MessagePtr copy = out ? stack::Clone(ans.get()) : nullptr;
    // Success is exactly 0 here, whereas the INVITE request above succeeds with a positive number.
    rc = ctx->stack->CallSendAnswer(tid, 200, std::move(ans));
    if (rc == 0 && out) *out = std::move(copy);
    return rc;
}

namespace {
// Sends a request that belongs to no call. Neither MESSAGE nor NOTIFY callers get the stack's
// positive result.
int send_outside(SipContext *ctx, const char *method, const std::string &body, const std::string &from,
                 const std::string &to, const BeforeSend &before, stack::MessagePtr *out)
{
    Locked l(ctx);
    stack::MessagePtr req;
    int rc = ctx->stack->MessageBuildRequest(&req, method, to.c_str(), from.c_str(), nullptr);
    if (rc != 0) return rc;
    set_body(req.get(), body, "Application/MANSCDP+xml");
    if ((rc = run_before(before, req)) != 0) return rc;
    stack::MessagePtr copy = out ? stack::Clone(req.get()) : nullptr;
    rc = ctx->stack->MessageSendRequest(std::move(req));
    // Since 0 means success to the callers, a 0 from the stack must become an error: 17 is
    // returned as 0, 0 as OSIP_UNDEFINED_ERROR, and a negative code as it is.
    if (rc <= 0) return rc == 0 ? OSIP_UNDEFINED_ERROR : rc;
    if (out) *out = std::move(copy);
    return 0;
}
}  // namespace

int SipSendMessageReq(SipContext *ctx, const std::string &body, const std::string &from, const std::string &to,
                      const BeforeSend &before, stack::MessagePtr *out)
{
    return send_outside(ctx, "MESSAGE", body, from, to, before, out);
}

int SipSendNotifyReq(SipContext *ctx, const std::string &body, const std::string &from, const std::string &to,
                     const BeforeSend &before, stack::MessagePtr *out)
{
    return send_outside(ctx, "NOTIFY", body, from, to, before, out);
}

// Takes `to` before `from`, the other way round from MESSAGE and NOTIFY; both are strings, so the
// compiler will not catch a mix-up. Returns the stack's positive result on success.
int SipSendSubscribeReq(SipContext *ctx, const std::string &body, const std::string &to, const std::string &from,
                        int expires, const BeforeSend &before, stack::MessagePtr *out)
{
    Locked l(ctx);
    stack::MessagePtr req;
    int rc = ctx->stack->SubscriptionBuildInitialSubscribe(&req, to.c_str(), from.c_str(), nullptr, "presence",
                                                           expires);
    if (rc != 0) return rc;
    set_body(req.get(), body, "Application/MANSCDP+XML");
    if ((rc = run_before(before, req)) != 0) return rc;
    stack::MessagePtr copy = out ? stack::Clone(req.get()) : nullptr;
    rc = ctx->stack->SubscriptionSendInitialRequest(std::move(req));
    if (rc > 0 && out) *out = std::move(copy);
    return rc;
}

// Reports 0 whether or not the stack knew the subscription.
int SipSubscriptionRemove(SipContext *ctx, int sid)
{
    Locked l(ctx);
    ctx->stack->SubscriptionRemove(sid);
    return 0;
}

int SipRespondSubscribeReq(SipContext *ctx, int tid, int status, const std::string &body)
{
    Locked l(ctx);
    stack::MessagePtr ans;
    int rc = ctx->stack->InSubscriptionBuildAnswer(tid, status, &ans);
    if (rc != 0) return rc;
    set_body(ans.get(), body, "Application/MANSCDP+XML");
    return ctx->stack->InSubscriptionSendAnswer(tid, status, std::move(ans));
}

namespace {
// Points the first Contact at host and port, keeping its user part, or adds one without a user
// when there is none. `host` must not point into that same Contact, whose host is freed before the
// new one is copied.
void stamp_first_contact(osip_message_t *msg, const char *host, int port)
{
    osip_contact_t *ct = nullptr;
    osip_message_get_contact(msg, 0, &ct);
    char buf[128];
    if (!ct) {
        snprintf(buf, sizeof buf, "<sip:%s:%d>", host, port);
        osip_message_set_contact(msg, buf);
        return;
    }
    // A Contact without a port would send what follows in the call (ACK,
    // BYE, the next request) to port 5060 of whatever host the sender
    // named: it gets the source too, as one with both does.
    if (!ct->url) return;
    if (ct->url->host) osip_free(ct->url->host);
    // The message frees these strings itself with osip_free, so they must come from osip's own
    // allocator.
    ct->url->host = osip_strdup(host);
    if (ct->url->port) osip_free(ct->url->port);
    snprintf(buf, sizeof buf, "%d", port);
    ct->url->port = osip_strdup(buf);
}
}  // namespace

// Changes requests and the 200 answer to an INVITE; other answers keep their Contact. Returns -1
// on a null argument, otherwise 0.
int SipStampSourceAddress(osip_message_t *msg, const char *raw, const char *host, int port)
{
    if (!msg || !raw || !host) return -1;
    if (MSG_IS_REQUEST(msg)) {
        if (msg->sip_method && strcmp(msg->sip_method, "REGISTER") == 0) {
            // The source is appended as a further Contact, so the device's own stays first and can
            // still be read. A REGISTER without any Contact gets none, as one would turn a mere
            // query into a binding.
            if (osip_list_size(&msg->contacts) > 0) {
                char buf[128];
                snprintf(buf, sizeof buf, "<sip:placeholder@%s:%d>", host, port);
                osip_message_set_contact(msg, buf);
            }
        } else {
            stamp_first_contact(msg, host, port);
        }
    } else if (msg->status_code == 200 && msg->cseq && msg->cseq->method && strcmp(msg->cseq->method, "INVITE") == 0) {
        stamp_first_contact(msg, host, port);
    }
    // The URL fields were edited directly, which osip does not notice; without this, turning the
    // message into text could return the cached old form.
    osip_message_force_update(msg);
    return 0;
}

}  // namespace sip
