// What every server-side RTMP connection does alike with its peer, whatever
// it serves (players, publishing devices): turning a packet into the header
// and body of one message, remembering the commands it sent (their answers
// are decoded by name), and taking the peer's user-control and
// window-acknowledgement messages.  The connections keep their own sending
// (queue tags, chunking target) and their own chunk-size rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

// Encodes a packet into the message it travels in on the given message
// stream (timestamp 0, the packet's preferred chunk stream).  0 with
// size > 0 and the body in `payload`; 0 with size 0 for an empty packet
// (logged, nothing to send); otherwise the encoder's failure.
int vrx_encode_packet_message(int log_handle, VrxPacket *packet, int stream_id, VrxMessageHeader &header,
                              std::unique_ptr<char[]> &payload, int &size);

// After a command went out: remembers its transaction id and name, so the
// peer's "_result" can be decoded as the answer to it.
void vrx_record_sent_request(VrxMessageHeader *header, VrxPacket *packet, std::map<double, std::string> &requests);

// The peer's user-control or window-acknowledgement packet: a positive
// window replaces `in_ack_window` (anything else is logged and ignored), a
// set-buffer-length is ignored.  True when the packet is a ping request,
// which wants a ping response with `*ping_timestamp`.
bool vrx_take_peer_control(int log_handle, VrxPacket *packet, int &in_ack_window, int32_t *ping_timestamp);

// How a server names itself in its answer to "connect".
struct VrxServerSignature {
    const char *sig;
    const char *server;
    const char *license;
    const char *copyright;
    const char *primary;
    const char *authors;
};

// Fills the answer to "connect": the FMS-style properties, the
// "NetConnection.Connect.Success" status with the client's object encoding
// and the server's signature and address.  The transaction id stays the
// caller's.
void vrx_fill_connect_app_answer(VrxConnectAppResPacket &pkt, double object_encoding,
                                 const VrxServerSignature &signature, const std::string &server_ip);

// Whether more than a window of bytes came in since the last acknowledgement.
inline bool vrx_acknowledgement_due(uint64_t received, uint64_t acked, int in_ack_window)
{
    return in_ack_window > 0 && received - acked > (uint64_t)in_ack_window;
}

}  // namespace vrx
