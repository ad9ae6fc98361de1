// The registry's check of a REGISTER's digest answer, as both GB28181
// gateways make it (gbsignal for cameras, federator for lower platforms):
// the registry (fleetreg) holds the passwords, the gateway only forwards a
// complete answer to a challenge it sent.
//
// A REGISTER with credentials is first judged here at once, on the SIP
// worker that holds it, without asking the registry:
//   1. after failed digests of its id or from its address it waits
//      (GuessGuard): 503 with the wait as Retry-After;
//   2. only so many checks wait on the registry at once, in all and from
//      one source address (the datagram's real source): beyond that, 503
//      with Retry-After;
//   3. its nonce must be one we sent to this id, fresh and unused (with
//      qop: a higher nonce count), else it is challenged afresh.
// What passes is asked of the registry without holding any thread while it
// answers: `ask` sends the question (on the SIP worker, returning at once)
// and hands the verdict over later from wherever the answer arrives (the
// registry client's loop).  The workers answer keepalives and every request
// of the registered devices, and a stalled registry with REGISTERs waiting
// on it (each up to the client's 30 s) must not hold them.  The verdict
// enters the guard (a refusal counts as the id's and address's failure, a
// success makes the address the id's home; no verdict counts as nothing),
// then the caller's continuation runs with it on a thread of this pool
// (it may block: a registration writes records and asks more of the
// registry).
//
// A REGISTER without credentials never comes here: it is challenged by
// the caller with a nonce of the store, whoever it names, so the answer
// tells nothing of whether the id exists.
//
// Threads: any.  The pool is small (`threads`): it runs continuations only,
// never a wait on the registry; its queue holds at most the checks in
// flight.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "digest/guess_guard.h"
#include "digest/nonce_store.h"
#include "gateway/tasks.h"
#include "sip_types.h"

namespace gb28181::gateway {

// What the registry made of a digest: accepted, refused, or not judged at
// all (unreachable, failing itself).
enum class RegistryVerdict { Accepted, Refused, Unavailable };

// A check in flight holds no thread, only its request (a kilobyte or two):
// the bounds are for what a stalled registry can make wait and for
// fairness between sources.  A storm of registrations from one address (a
// site behind one NAT, a load test on one loopback address: thousands a
// second) keeps rate x check time in flight, and the check time grows on
// a busy core (tens of milliseconds at 3,000 a second); a stalled registry
// holds each check up to the client's 30 s, and then these bound what waits
// and what one address can make wait.
struct RegistryCheckBounds {
    size_t in_flight = 1024;  // checks waiting on the registry at once, in all
    size_t per_source = 256;  // of them from one source address
    size_t threads = 8;      // the continuations' pool
};

class RegistryChecks {
public:
    enum class Step {
        Checking,  // asked of the registry: the continuation will answer
        Wait,      // failed digests before: answer 503, Retry-After retry_after_s
        Busy,      // the bounds reached (or stopping): answer 503, Retry-After retry_after_s
        Stale,     // not a live nonce of ours for this id: challenge afresh
    };
    struct Admission {
        Step step = Step::Stale;
        int64_t wait_ms = 0;        // Wait: the guard's wait
        int64_t retry_after_s = 0;  // Wait, Busy
    };
    // Takes the registry's verdict, once, on any thread.
    using Verdict = std::function<void(RegistryVerdict)>;
    // Asks the registry for its verdict on the answer and returns at once
    // (it runs on the submitting thread); the verdict is handed over later,
    // once, from any thread (or at once when the question cannot be sent).
    using Ask = std::function<void(Verdict)>;
    // What follows the verdict, on a pool thread; `failures` is the
    // guard's count after a refusal (for the log line), else 0.
    using Then = std::function<void(RegistryVerdict verdict, uint32_t failures)>;

    // A REGISTER refused for the bounds comes back after this many seconds:
    // the checks in flight are those of a registry that answers slowly.
    static constexpr int64_t kBusyRetryAfter = sip::digest::kRegistryUnavailableRetryAfter;

    // `name`: the pool threads' name (at most 15 bytes kept).
    RegistryChecks(sip::digest::NonceStore &nonces, sip::digest::GuessGuard &guard, RegistryCheckBounds bounds,
                   const char *name);
    ~RegistryChecks() { Stop(); }
    RegistryChecks(const RegistryChecks &) = delete;
    RegistryChecks &operator=(const RegistryChecks &) = delete;

    // The steps above for a REGISTER of `id` from `source` carrying `auth`.
    // Only with Checking are `ask` and then `then` run (`ask` before Submit
    // returns, `then` on a pool thread); for every other step the caller
    // answers at once.
    Admission Submit(const std::string &id, const std::string &source, const sip::AuthParam &auth, Ask ask,
                     Then then);
    // New REGISTERs are Busy from now on; waits for the checks in flight
    // (their verdicts, which the registry client owes within its time-out)
    // and their continuations.  Once only (later calls return at once).
    void Stop();
    // Checks admitted and not yet finished (continuation included).
    size_t InFlight();
    RegistryCheckBounds Bounds() const { return m_bounds; }

private:
    bool take(const std::string &source);
    void release(const std::string &source);
    void judged(const std::string &id, const std::string &source, RegistryVerdict v, Then &then);

    sip::digest::NonceStore &m_nonces;
    sip::digest::GuessGuard &m_guard;
    const RegistryCheckBounds m_bounds;
    std::mutex m_mtx;  // the counts below
    std::condition_variable m_idle;  // m_inFlight fell to 0
    size_t m_inFlight = 0;
    // Sources with checks in flight only (at most in_flight entries).
    std::unordered_map<std::string, size_t> m_perSource;
    bool m_stopped = false;
    TaskGroup m_pool;
};

}  // namespace gb28181::gateway
