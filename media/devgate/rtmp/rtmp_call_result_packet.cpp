#include "rtmp_call_result_packet.h"

#include <memory>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_chunk.h"

namespace devgate {

using namespace vrx;

namespace {

constexpr const char *kInsertKeyframe = "ZMV.InsertKeyframe";

// Reads one AMF0 value of any type into *slot (a previous value is freed).
int read_value(VrxStream *stream, VrxAmf0Any *&slot, int log_handle, const char *what)
{
    delete slot;
    slot = nullptr;
    VrxAmf0Any *value = nullptr;
    int ret = VrxAmf0Any::discovery(stream, &value);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "VrxCallResPacket: amf0 discovery call %s failed. ret=%d", what, ret);
        return ret;
    }
    std::unique_ptr<VrxAmf0Any> owner(value);
    if ((ret = value->read(stream)) != 0) {
        TOLM_LOG_ERROR(log_handle, "VrxCallResPacket: amf0 decode call %s failed. ret=%d", what, ret);
        return ret;
    }
    slot = owner.release();
    return 0;
}

}  // namespace

RtmpCallResultPacket::RtmpCallResultPacket(double transaction_id) : VrxCallResPacket(transaction_id) {}

RtmpCallResultPacket::~RtmpCallResultPacket() = default;

int RtmpCallResultPacket::decode(VrxStream *stream)
{
    if (stream == nullptr) return -1;
    std::string name;
    int ret = vrx_amf0_read_string(stream, name);
    command_name = name;
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "VrxCallResPacket: amf0 decode call command_name failed. ret=%d", ret);
        return ret;
    }
    if (command_name.empty()) {
        TOLM_LOG_ERROR(log_handle, "VrxCallResPacket: amf0 decode call command_name failed. command_name=%s, ret=%d",
                       command_name.c_str(), -1);
        return -1;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        TOLM_LOG_ERROR(log_handle, "VrxCallResPacket: amf0 decode call transaction_id failed. ret=%d", ret);
        return ret;
    }
    if ((ret = read_value(stream, command_object, log_handle, "command_object")) != 0) return ret;
    if (stream->empty()) return 0;
    return read_value(stream, response, log_handle, "arguments");
}

int decode_publish_message(int log_handle, VrxMessage *msg, const std::map<double, std::string> &requests,
                           VrxPacket **ppacket)
{
    if (ppacket == nullptr) return -1;
    *ppacket = nullptr;
    if (msg == nullptr || msg->payload == nullptr || msg->size <= 0) return -1;
    VrxMessageHeader &h = msg->header;
    bool command = h.is_amf0_command() || h.is_amf3_command() || h.is_amf0_data() || h.is_amf3_data();
    if (command) {
        // Only the answers to our own calls need a look before the stack's
        // decoder, which knows nothing of them.
        VrxStream stream;
        if (stream.initialize(msg->payload, msg->size) != 0) {
            TOLM_LOG_ERROR(log_handle, "initialize stream failed. ret=%d", -1);
            return -1;
        }
        bool amf3 = h.is_amf3_command();
        if (amf3) {
            if (!stream.require(1)) return -1;
            stream.skip(1);
        }
        std::string name;
        if (vrx_amf0_read_string(&stream, name) == 0 &&
            (name == RTMP_AMF0_COMMAND_RESULT || name == RTMP_AMF0_COMMAND_ERROR)) {
            double tid = 0;
            if (vrx_amf0_read_number(&stream, tid) == 0) {
                auto it = requests.find(tid);
                if (it != requests.end() && it->second == kInsertKeyframe) {
                    stream.skip(-stream.pos());
                    if (amf3) stream.skip(1);
                    auto packet = std::make_unique<RtmpCallResultPacket>(tid);
                    packet->log_handle = log_handle;
                    packet->request_name = it->second;
                    int ret = packet->decode(&stream);
                    if (ret != 0) return ret;
                    *ppacket = packet.release();
                    return 0;
                }
            }
        }
    }
    return vrx_decode_message(log_handle, msg, requests, ppacket);
}

}  // namespace devgate
