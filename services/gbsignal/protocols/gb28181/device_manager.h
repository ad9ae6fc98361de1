// The GB28181 driver of the gateway, registered under "T28181".
//
// NewDeviceManager() gives the driver with the production timings; tests
// build one with DriverOptions (short periods, an injected clock) through
// NewDeviceManagerForTest.
//
// Threads: Init once at start-up; the driver's operations may then be
// called from any thread (see gb_device.h for who runs what).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "gbsignal/service/framework/device.h"
#include "digest/guess_guard.h"
#include "gateway/registry_checks.h"
#include "sip_service.h"
#include "stack/sip_clock.h"
#include "stack/sip_transport.h"

namespace gb28181 {

// A device's answer to our DeviceInfo or Catalog query (a MANSCDP Response
// of that CmdType): its handler records it, answers 200 and hands the rest
// on (a catalogue no query waits for goes to the task pool), so it can run
// on the SIP transport thread.
bool AnswerToOurQuery(std::string_view body);

// Registrations come in from thousands of devices at once: the UDP socket
// is read and parsed on as many threads as the process has cores (up to 8;
// the stack's own work stays under its one lock).
inline sip::ServiceOptions GatewaySipOptions()
{
    sip::ServiceOptions o;
    o.challenges_on_transport = true;
    o.messages_on_transport = AnswerToOurQuery;
    o.stack.transport.udp_readers = std::min(sip::stack::UsableCores(), 8);
    return o;
}

struct DriverOptions {
    std::chrono::milliseconds status_period{10000};    // online check and gateway record
    std::chrono::milliseconds catalog_period{240000};  // catalogue refresh
    std::chrono::milliseconds stats_period{30000};     // SIP statistics line
    std::chrono::milliseconds media_period{10000};     // media session time-outs
    std::chrono::milliseconds optimizer_period{60000}; // SIP read batch from the keepalive rate
    std::chrono::milliseconds catalog_idle{3000};      // a split catalogue answer ends this long after its last part
    int64_t subscribe_expires = 3600;                  // seconds; refreshed at two thirds
    bool device_checker = true;                        // the Redis device checker
    // The pool that ends devices' calls and handles their notifications and
    // subscription refreshes: this many threads, this many tasks waiting.
    size_t task_workers = 256;
    size_t task_queue = 20000;
    // The pool that sets up registered devices (registry settings,
    // DeviceInfo, subscriptions, catalogue, login notice): this many threads
    // and at most this many set-ups under way at once (a set-up's requests
    // go out from the device's answers; the workers take the registry call
    // and the login), and a new registration is answered 503 while
    // `setup_queue` set-ups wait (the device registers again later).  In the background (the lowest priority),
    // set-ups take what registrations, keepalives and calls leave of the
    // core: a storm of registrations is answered first, the set-ups follow.
    size_t setup_workers = 64;
    size_t setup_queue = 100000;
    bool setup_background = true;
    // false: a registered device is answered and kept but never set up (no
    // queries, subscriptions or login notice).  Only for measuring what a
    // registration costs by itself (bench/gb_load -register-only); the
    // gateway always sets its devices up.
    bool set_up_devices = true;
    // The gateway answers a REGISTER without credentials at once (a
    // challenge, see handleRegister), on the SIP transport thread.
    sip::ServiceOptions sip = GatewaySipOptions();
    // Unix seconds; the wall clock when empty.
    std::function<int64_t()> now;
    // The clock of the digest nonces' lifetime and of the back-off after
    // failed digests (null: the steady clock), and that back-off's bounds.
    sip::stack::Clock *digest_clock = nullptr;
    sip::digest::GuessGuardOptions guessing;
    // Registry checks of digest answers waiting at once, in all and from
    // one source address; beyond them a REGISTER is answered 503.
    gb28181::gateway::RegistryCheckBounds registry_checks;
};

std::shared_ptr<gbsignal::framework::DeviceDriver> NewDeviceManager();

class DeviceManagerForTest {
public:
    virtual ~DeviceManagerForTest() = default;
    virtual std::shared_ptr<gbsignal::framework::DeviceDriver> Driver() = 0;
    // Stops timers, tasks and SIP services (the process does this at exit).
    virtual void Stop() = 0;
    virtual size_t DeviceCount() = 0;
    // Puts a task of the test's on the driver's set-up pool as a peer's work
    // is put (false when the queue is full), to fill it.
    virtual bool TryRunTaskForTest(std::function<void()> fn) = 0;
    // Device set-ups waiting or running.
    virtual size_t SetUpsPending() = 0;
    // Puts a task of the test's on the task pool as work a peer's message
    // causes is put (false when its bound is reached), to fill it.
    virtual bool RunPeerTaskForTest(std::function<void()> fn) = 0;
    // Registry checks admitted and not yet finished (what follows their
    // verdict included).
    virtual size_t RegistryChecksInFlight() = 0;
};
std::unique_ptr<DeviceManagerForTest> NewDeviceManagerForTest(DriverOptions options);

}  // namespace gb28181
