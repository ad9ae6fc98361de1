// The answer a publishing device sends to a call this server made (today only
// "ZMV.InsertKeyframe"), and the message decoder of the publish side, which
// knows that answer besides everything the RTMP stack decodes.
//
// Thread: the thread of the connection that decodes (no shared state).
#pragma once

#include <map>
#include <string>

#include "rtmp/rtmp_protocol_stack.h"

namespace devgate {

// A call result ("_result"/"_error", transaction id, command object,
// optional response) read from the device.  request_name is the name of the
// call it answers, set by the decoder from the connection's request table.
class RtmpCallResultPacket : public vrx::VrxCallResPacket {
public:
    explicit RtmpCallResultPacket(double transaction_id = 0);
    ~RtmpCallResultPacket() override;

    // 0, or the first failure (logged).  An empty command name fails with
    // -1; a stream that ends after the command object gives no response.
    int decode(vrx::VrxStream *stream) override;

    std::string request_name;
    int log_handle = 0;
};

// Decodes a complete message the device sent.  Answers to calls named in
// requests as "ZMV.InsertKeyframe" become an RtmpCallResultPacket; every
// other message is decoded by the RTMP stack (vrx_decode_message).
// 0 with *ppacket set (owned by the caller) or null; negative on failure.
int decode_publish_message(int log_handle, vrx::VrxMessage *msg, const std::map<double, std::string> &requests,
                           vrx::VrxPacket **ppacket);

}  // namespace devgate
