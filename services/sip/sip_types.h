// The records that travel between the SIP service and its transaction user
// (the GB28181 layer): our identity and the peer of a request, one incoming
// request, the digest answer of a REGISTER, the stack's statistics, and the
// module-wide logger.
//
// Threads: plain values, owned by whoever holds them; the logger is one
// module-wide object that may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/log.h"

namespace sip {

struct SipContext;  // one stack and its sockets (sip_wrappers.h)

// Our own SIP identity in a request or answer.
struct LocalSip {
    std::string Username;  // our SIP id
    std::string IP;
    int64_t Port = 0;
};

// The peer; a Port below 1 means that the peer has no port.
struct EndpointSip {
    int64_t Port = 0;
    std::string IP;
    std::string Username;  // the peer's SIP id or channel id
};

// The parameters of a Digest Authorization header, quotes removed.
struct AuthParam {
    // "algorithm": always one of "MD5", "SHA-256", "MD5-sess" and
    // "SHA-256-sess" ("MD5" when the header names none); a REGISTER that
    // names any other is answered 400 and never handed on.
    std::string Algorithm;
    std::string Username;   // "user_name"
    std::string Realm;      // "realm"
    std::string Uri;        // "uri"
    std::string Nonce;      // "nonce"
    std::string Response;   // "response"
    std::string Qop, Nc, Cnonce, Opaque;  // carried for the digest check when present
};

// The SIP methods of an incoming request.
namespace methods {
inline constexpr const char *REGISTER = "REGISTER";
inline constexpr const char *MESSAGE = "MESSAGE";
inline constexpr const char *NOTIFY = "NOTIFY";
inline constexpr const char *SUBSCRIBE = "SUBSCRIBE";
inline constexpr const char *INVITE = "INVITE";
inline constexpr const char *INFO = "INFO";
inline constexpr const char *BYE = "BYE";
inline constexpr const char *ACK = "ACK";
}  // namespace methods

// One incoming request as the transaction user sees it.
struct IncomingRequestMsg {
    int64_t Tid = 0, Did = 0, Cid = 0, Rid = 0;
    std::string Username;      // user part of the From URI
    std::string ToUsername;    // user part of the To URI (the id the request is for)
    std::string EndpointIp;    // where the request really came from
    int64_t EndpointPort = 0;
    std::string ContactFieldIP;  // REGISTER: the device's own first Contact
    int64_t ContactFieldPort = 0;
    std::shared_ptr<AuthParam> Auth;  // REGISTER with Authorization only
    int64_t Expire = 0;
    std::string Method;
    std::string Body;
    SipContext *SipCtx = nullptr;
    // Handed over on the transport thread (ServiceOptions::
    // messages_on_transport): the handler must not wait for anything.
    bool OnTransport = false;
};

// A snapshot of the stack's counters.
struct Statistics {
    uint64_t AllocatedTransactions = 0;
    double AverageTransactions = 0;
    uint64_t AllocatedRegistrations = 0;
    double AverageReigstrations = 0;
    uint64_t AllocatedCalls = 0;
    double AverageCalls = 0;
    uint64_t AllocatedPublications = 0;
    double AveragePublications = 0;
    uint64_t AllocatedSubscriptions = 0;
    double AverageSubscriptions = 0;
    uint64_t AllocatedInsubscriptions = 0;
    double AverageInsubscriptions = 0;
};

// What the module logs through.  One virtual sink; the f and ln forms are
// built on it.  The default writes through the service framework's logger.
class LoggerInterface {
public:
    virtual ~LoggerInterface() = default;
    // level: svc::log levels (0 debug .. 4 fatal); a fatal line does not end
    // the process here.
    virtual void Write(int level, const std::string &line) = 0;
    // False when a line of this level would not be written: it is then not
    // even formatted (the busy paths have debug lines).
    virtual bool Enabled(int /*level*/) const { return true; }

    void Debugf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Infof(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Warnf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Errorf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    template <class... A> void Debugln(const A &...a) { writeln(svc::log::kDebug, a...); }
    template <class... A> void Infoln(const A &...a) { writeln(svc::log::kInfo, a...); }
    template <class... A> void Warnln(const A &...a) { writeln(svc::log::kWarn, a...); }
    template <class... A> void Errorln(const A &...a) { writeln(svc::log::kError, a...); }

private:
    template <class... A> void writeln(int level, const A &...a)
    {
        if (Enabled(level)) Write(level, svc::log::Join(a...));
    }
};

// Replaces the module's logger for every service of the process (null: back
// to the default).
void SetModuleLogger(std::shared_ptr<LoggerInterface> logger);
std::shared_ptr<LoggerInterface> Log();

}  // namespace sip
