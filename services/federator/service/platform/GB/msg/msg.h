// The cascade driver's side of the MANSCDP bodies.  The records are the
// shared ones (gb28181::manscdp); this adds what only the upper platform
// needs: the process-wide serial, the header reader the SIP dispatch
// routes by, the check of the ids a lower platform sends before they
// become Redis keys, URLs or SIP users, and the reading of a catalogue
// item's status.
//
// Threads: every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "manscdp/manscdp.h"
#include "utils/error.h"

namespace federator::gb::msg {

namespace manscdp = gb28181::manscdp;

// Kind ("Response", "Notify", "Control", "Query") and common head of any
// body.  No body at all fails with "param[body] is nil".
svc::Error DecodeManscdpHeader(const std::string *body, manscdp::MsgBodyHeader *out);

// The next serial: 1 first, a distinct value per call.
uint64_t GenManscdpSN();

// An id a lower platform sends (device, channel, organisation, civil
// code): 1 to 64 of [A-Za-z0-9], which keeps it safe in a Redis key, a
// URL path and a SIP user part.  GB28181 ids are 20 digits; civil codes
// are shorter and some platforms use letters.
bool ValidDeviceID(const std::string &id);

// A catalogue item's own status: online for "ON", "ONLINE" and "OK" in any
// letter case (blanks around ignored), offline for anything else.
bool ItemOnline(const manscdp::CatalogDeviceListItem &item);

// Bounds of one catalogue task, whatever the platform sends: the
// fragments (answers) and the items over all of them.
inline constexpr size_t kMaxCatalogFragments = 20000;
inline constexpr size_t kMaxCatalogItems = 200000;

// The count of one catalogue task over its fragments: the sum of the
// fragments' Num attributes (the platform's SumNum is reached when the
// task is whole) and the bounds above.  Add refuses a fragment past
// either bound and counts nothing of it.  One task at a time; the caller
// locks.
class CatalogTally {
public:
    svc::Error Add(const manscdp::CatalogResp &fragment);
    int64_t Received() const { return m_received; }
    size_t Fragments() const { return m_fragments; }
    size_t Items() const { return m_items; }
    bool Complete(int64_t sumNum) const { return sumNum > 0 && m_received == sumNum; }

private:
    int64_t m_received = 0;
    size_t m_fragments = 0, m_items = 0;
};

}  // namespace federator::gb::msg
