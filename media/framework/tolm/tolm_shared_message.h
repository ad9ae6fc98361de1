// Turning a Tolm message object into the shared, reference-counted form a
// send queue holds, as every Tolm session does for its answers and notices.
//
// Thread: plain functions; the result belongs to the caller.
#pragma once

#include <cstdint>

class TolmMessage;
class OstnetSharedPtrMessage;

// Encodes `msg` into a new shared message tagged with the message's type;
// null when it does not encode or memory runs out.  Header-only messages
// (whose encoder needs a caller buffer) are encoded into one of 6 bytes.
OstnetSharedPtrMessage *tolm_make_shared_message(TolmMessage &msg);

// A copy of `len` raw bytes (a whole received message, relayed as it came)
// as a new shared message tagged `type`; null for a negative length, missing
// data or when memory runs out.
OstnetSharedPtrMessage *tolm_make_bytes_message(const char *data, int len, uint16_t type);

// An event notice of `type` carrying `event`, as a new shared message; null
// on failure.
OstnetSharedPtrMessage *tolm_make_event_message(uint16_t type, int32_t event);
