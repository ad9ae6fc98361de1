// The thread that carries the ONVIF cameras' event pulls ("OnvifPull").
//
// A pull answer arrives on the asynchronous HTTP client's loop thread,
// which every device of the process shares; reading it and sending the
// next pull use the device's ONVIF handle, which a command or the liveness
// probe may be holding for seconds.  So the answer is only queued there and
// handled here, and a device whose handle is busy is asked again a moment
// later instead of holding up the others.  The pump also paces the chain: a
// camera that answers a pull at once (instead of holding it until an event
// or the pull's time-out) is asked again only after minPullIntervalMs()
// (kMinPullIntervalMs unless the driver's options set another).
//
// Clients are addressed by the ticket attach() gave them, so an answer for
// a device that has gone (or a new device at the old one's address) is
// dropped; detach() returns only when no call into that client runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace extgate::onvif {

class PullPumpClient {
public:
    virtual ~PullPumpClient() = default;
    // False when the device's handle is busy: the pump asks again later.
    // `tag` is the client's own, handed back as it was given.
    virtual bool pumpHandleAnswer(uint64_t tag, const std::string &reply) = 0;
    virtual bool pumpSendPull(uint64_t tag) = 0;
};

class OnvifPullPump {
public:
    static constexpr uint64_t kMinPullIntervalMs = 1000;
    static constexpr uint64_t kBusyRetryMs = 100;

    static OnvifPullPump &instance();

    uint64_t minPullIntervalMs() const { return m_minInterval.load(); }
    void setMinPullIntervalMs(uint64_t ms) { m_minInterval = ms ? ms : kMinPullIntervalMs; }

    uint64_t attach(PullPumpClient *client);
    void detach(uint64_t ticket);
    // From any thread: the text of a pull answer (empty after a failure).
    void answer(uint64_t ticket, uint64_t tag, std::string reply);
    // A pull to be sent at `due_ms` (steady clock, milliseconds).
    void pullAt(uint64_t ticket, uint64_t tag, uint64_t due_ms);

    static uint64_t nowMs();

private:
    OnvifPullPump();
    ~OnvifPullPump();
    void run();

    struct Work {
        uint64_t ticket;
        uint64_t tag;
        bool is_answer;
        std::string reply;
    };

    std::atomic<uint64_t> m_minInterval{kMinPullIntervalMs};
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::condition_variable m_idle;
    std::map<uint64_t, PullPumpClient *> m_clients;
    std::deque<Work> m_ready;
    std::multimap<uint64_t, Work> m_later;
    uint64_t m_nextTicket = 1;
    uint64_t m_running = 0;  // ticket whose call is under way, 0 for none
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace extgate::onvif
