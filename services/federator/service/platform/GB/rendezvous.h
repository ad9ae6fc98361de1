// Where a query waits for its answer.  A lower platform answers a MANSCDP
// query twice: a SIP 200 at once, then the data in a MESSAGE of its own
// with the query's SN.  The query enters its slot before sending, so an
// answer that overtakes the 200 still finds it; answers are paired by
// platform and SN (two platforms may use the same SN), the table holds at
// most `capacity` waiters and every wait ends by its time-out.
//
// Thread: any; the lock guards only the map and is never held while
// waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/error.h"

namespace federator::gb {

class Rendezvous {
public:
    explicit Rendezvous(size_t capacity = 4096) : m_capacity(capacity) {}

    struct Slot;
    using Ticket = std::shared_ptr<Slot>;

    // Enters (platform, sn): "id already exist" when someone waits there,
    // "too many waiters" when the table is full.
    svc::Error Expect(const std::string &platform, uint64_t sn, Ticket &out);
    // The answer, or "wait timeout"; the slot is gone afterwards either way.
    svc::Error Wait(const Ticket &t, std::chrono::milliseconds limit, std::string &answer);
    // Drops a slot whose query was never answered with a 200.
    void Cancel(const Ticket &t);
    // Hands an answer to its waiter: "id not exist" when nobody waits (a
    // late answer is dropped); a second answer to the same slot is dropped.
    svc::Error Push(const std::string &platform, uint64_t sn, std::string answer);
    size_t Size() const;

    struct Slot {
        std::pair<std::string, uint64_t> key;
        bool ready = false;
        std::string value;
        std::condition_variable cv;
    };

private:
    size_t m_capacity;
    mutable std::mutex m_mu;
    std::map<std::pair<std::string, uint64_t>, Ticket> m_slots;
};

// The process's table.
Rendezvous &Queries();

}  // namespace federator::gb
