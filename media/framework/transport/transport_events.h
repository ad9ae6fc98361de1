// The event notices a first-level transport's sessions exchange with their
// peers (Tolm message types 0x03xx whose JSON "event" is, unless said
// otherwise, the same number).  One list, so that the transports, their
// device sides and the players that read the notices agree on what each
// number means.
//
// Thread: constants only.
#pragma once

#include <cstdint>

enum : uint16_t {
    // To a device: a client of a stream other than live left.
    TRANSPORT_EVENT_CLIENT_LEFT = 0x0303,           // 771
    // The device side stopped answering its keep-alive (ends the stream).
    TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST = 0x0305,  // 773
    // To a client: the stream had no device side for the device time-out.
    TRANSPORT_EVENT_NO_DEVICE = 0x030A,              // 778
    // To a device: the stream had no client for the client time-out.
    TRANSPORT_EVENT_NO_CLIENT = 0x030B,              // 779
    // No data for the data time-out (either side).
    TRANSPORT_EVENT_NO_DATA = 0x030E,                // 782
    // To a client: the device went offline, a device request was refused
    // (the event then carries the refusal's error code) or the device side
    // failed (the event says how).
    TRANSPORT_EVENT_DEVICE_ABORT = 0x030F,           // 783
    // To a client: the device reached its connection limit.
    TRANSPORT_EVENT_DEVICE_OVER_LIMIT = 0x0311,      // 785
};

// The event values of a TRANSPORT_EVENT_DEVICE_ABORT notice that are not an
// error code of the device-management service.
enum : int32_t {
    // A TCP camera ended its connection.
    TRANSPORT_ABORT_TCP_PEER_CLOSED = 6,
    // The device-management service reports the device offline (its error
    // code -32005), as the clients know it.
    TRANSPORT_ABORT_DEVICE_OFFLINE = 5,
    // An RTSP camera refused the credentials it was given.
    TRANSPORT_ABORT_WRONG_CREDENTIALS = 11,
    // An RTSP camera does not know the stream asked for (404).
    TRANSPORT_ABORT_NOT_FOUND = 12,
    // An RTSP camera refused a request of the stream's set-up otherwise.
    TRANSPORT_ABORT_REFUSED = 13,
};

// The device-management service's error code for an offline device.
constexpr int TRANSPORT_UNITDESK_ERROR_OFFLINE = -32005;

// The notices that end a client's stream: a session delivers at most one of
// them.
constexpr bool transport_is_abort_event(uint16_t type)
{
    return type == TRANSPORT_EVENT_NO_DATA || type == TRANSPORT_EVENT_DEVICE_ABORT ||
           type == TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST;
}
