// The SIP service's stack side: small functions that each build and send
// one message through our stack (stack/sip_stack.h) under the stack's lock
// and return its code (0 success, negative stack codes; some return a
// positive id), plus SipStampSourceAddress, which runs in the stack's
// receive path and writes the real source address into the Contacts.
//
// Senders that the caller waits on take a BeforeSend step: it runs after
// the message is built and before it is sent, with the lock held, so that
// the caller can enter the request's id into its pending table first (a
// fast answer then always finds it).  A non-zero result of the step stops
// the send and is returned.  Messages handed back are copies owned by the
// caller.
//
// Threads: every function that takes a context may be called from any
// thread; each holds the stack's lock for its whole build-and-send, and the
// bytes are written to the socket as it releases the lock (the stack's
// deferred sends).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stack/sip_stack.h"
#include "stack/sip_transport.h"
#include "sip_types.h"

namespace sip {

// One stack with its sockets.  Created by SipStartService; lives until
// SipStopService (or as long as its owner holds it).
struct SipContext {
    std::unique_ptr<stack::SocketTransport> transport;
    std::unique_ptr<stack::Stack> stack;
};

struct SipStartOptions {
    stack::Limits limits;
    stack::Timers timers;
    stack::SocketTransport::Options transport;
    stack::Clock *clock = nullptr;  // null: the steady clock
};

using BeforeSend = std::function<int(const osip_message_t *)>;

// IPv4, no TLS; the transport thread starts listening.  0 or the failing
// code (the context is released then).
int SipStartService(const std::string &ip, int port, const std::string &user_agent, stack::Transport transport,
                    std::shared_ptr<SipContext> *out, const SipStartOptions &options = {});
void SipStopService(SipContext *ctx);
const char *SipStackVersion();

void SipSetOption(SipContext *ctx, int option, const void *value);
void SipGetStatistics(SipContext *ctx, stack::StackStatistics *stats);
// The "branch" parameter of the message's first Via; false when missing.
bool SipGetBranch(const osip_message_t *msg, std::string *out);
bool SipGetTag(const osip_from_t *header, std::string *out);

int SipRespondUnauthorizedMessage(SipContext *ctx, int tid, int peer_port, const std::string &www_authenticate);
// A REGISTER answered with `status` and "Retry-After: <seconds>".
int SipRespondRetryAfter(SipContext *ctx, int tid, int peer_port, int status, int64_t seconds);
int SipSendRegisterResp(SipContext *ctx, int peer_port, int tid, int status, const std::string &contact,
                        const std::string &date);
// Also refuses an incoming INVITE (status 300 or more, the body unused),
// without keeping its transaction (Stack::CallRefuse).
int SipSendSimplyResp(SipContext *ctx, const std::string &body, int tid, int status, int peer_port);
int SipSendAck(SipContext *ctx, int did);
int SipSendBye(SipContext *ctx, int did, const BeforeSend &before, stack::MessagePtr *out);
int SipSendCallTerminate(SipContext *ctx, int did, int cid);
int SipSendInfoReq(SipContext *ctx, int did, const std::string &body, const BeforeSend &before,
                   stack::MessagePtr *out);
// Returns the new call id (positive) or a negative code.
int SipSendInviteReq(SipContext *ctx, const std::string &from, const std::string &to, const char *route,
                     const char *subject, const std::string &body, const std::string &date,
                     const BeforeSend &before, stack::MessagePtr *out);
int SipSendInviteResp(SipContext *ctx, int tid, const std::string &body, stack::MessagePtr *out);
int SipSendMessageReq(SipContext *ctx, const std::string &body, const std::string &from, const std::string &to,
                      const BeforeSend &before, stack::MessagePtr *out);
int SipSendNotifyReq(SipContext *ctx, const std::string &body, const std::string &from, const std::string &to,
                     const BeforeSend &before, stack::MessagePtr *out);
// Returns the subscription id (positive) or a negative code.
int SipSendSubscribeReq(SipContext *ctx, const std::string &body, const std::string &to, const std::string &from,
                        int expires, const BeforeSend &before, stack::MessagePtr *out);
int SipSubscriptionRemove(SipContext *ctx, int sid);
int SipRespondSubscribeReq(SipContext *ctx, int tid, int status, const std::string &body);

// Writes the source address into the Contacts of a received message:
// REGISTER with a Contact gains "<sip:placeholder@host:port>" after its
// own; other requests (and 200 answers to INVITE) get their first
// Contact's host and port replaced when it has both, or a Contact
// "<sip:host:port>" when they have none.  -1 when an argument is missing.
int SipStampSourceAddress(osip_message_t *msg, const char *raw, const char *host, int port);

}  // namespace sip
