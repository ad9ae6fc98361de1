/*
 * Shared steps of a server-side RTMP connection, kept as free functions that hold no state:
 * whatever outlives a call, such as the map of sent requests or the acknowledgement window,
 * belongs to the caller and comes in by reference. For sending, a packet is first encoded into a
 * header and body, and once it has gone out the same header and packet are given to the recorder.
 * For receiving, a decoded packet is offered to the control handler, whose result tells the caller
 * whether to answer a ping.
 */
#include "rtmp/rtmp_protocol_connection.h"

#include "base/tolm_log.h"

namespace vrx {

// Outputs are cleared before anything can fail, so a caller that reuses them never sends the body
// of an earlier packet. The header is written only when there is a body, so after a return of 0
// the caller has to look at size before using it.
int vrx_encode_packet_message(int log_handle, VrxPacket *packet, int stream_id, VrxMessageHeader &header,
                              std::unique_ptr<char[]> &payload, int &size)
{
    size = 0;
    payload.reset();
    if (packet == nullptr) return -1;
    char *bytes = nullptr;
    int n = 0;
    int ret = packet->encode(n, bytes);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_handle, "encode RTMP packet to bytes oriented RTMP message failed. ret=%d", ret);
        return ret;
    }
    // From here the unique_ptr owns the encoder's buffer, so the empty-packet return below frees
    // it too.
    payload.reset(bytes);
    if (n <= 0 || bytes == nullptr) {
        TOLM_LOG_WARN(log_handle, "packet is empty, ignore empty message.");
        payload.reset();
        return 0;
    }
    size = n;
    header.payload_length = n;
    header.message_type = (uint8_t)packet->get_message_type();
    header.stream_id = stream_id;
    header.timestamp = 0;
    header.perfer_cid = packet->get_perfer_cid();
    return 0;
}

// Keyed by transaction id, so an id used again replaces the older name. Packets other than these
// four types leave the map as it was, even under a command header.
void vrx_record_sent_request(VrxMessageHeader *header, VrxPacket *packet, std::map<double, std::string> &requests)
{
    if (!header->is_amf0_command() && !header->is_amf3_command()) return;
    if (auto *p = dynamic_cast<VrxConnectAppPacket *>(packet)) {
        requests[p->transaction_id] = p->command_name;
    } else if (auto *p = dynamic_cast<VrxCreateStreamPacket *>(packet)) {
        requests[p->transaction_id] = p->command_name;
    } else if (auto *p = dynamic_cast<VrxFMLEStartPacket *>(packet)) {
        requests[p->transaction_id] = p->command_name;
    } else if (auto *p = dynamic_cast<VrxCallPacket *>(packet)) {
        requests[p->transaction_id] = p->command_name;
    }
}

// A null packet fails both casts and gives false.
bool vrx_take_peer_control(int log_handle, VrxPacket *packet, int &in_ack_window, int32_t *ping_timestamp)
{
    if (auto *uc = dynamic_cast<VrxUserControlPacket *>(packet)) {
        if (uc->event_type == SrcPCUCSetBufferLength) {
            TOLM_LOG_DEBUG(log_handle, "ignored. set buffer length to %d", uc->extra_data);
        } else if (uc->event_type == SrcPCUCPingRequest) {
            // The result is true even when the caller passes no place for the timestamp.
            if (ping_timestamp != nullptr) *ping_timestamp = uc->event_data;
            return true;
        }
        return false;
    }
    if (auto *ws = dynamic_cast<VrxSetWindowAckSizePacket *>(packet)) {
        if (ws->ackowledgement_window_size > 0) {
            in_ack_window = ws->ackowledgement_window_size;
            TOLM_LOG_DEBUG(log_handle, "set ack window size to %d", in_ack_window);
        } else {
            TOLM_LOG_WARN(log_handle, "ignored. set ack window size is %d", ws->ackowledgement_window_size);
        }
    }
    return false;
}

void vrx_fill_connect_app_answer(VrxConnectAppResPacket &pkt, double object_encoding,
                                 const VrxServerSignature &signature, const std::string &server_ip)
{
    pkt.props->set("fmsVer", VrxAmf0Any::str("FMS/3,5,3,888"));
    pkt.props->set("capabilities", VrxAmf0Any::number(127));
    pkt.props->set("mode", VrxAmf0Any::number(1));
    pkt.props->set("extprotocol", VrxAmf0Any::str("zmv1.0"));

    pkt.info->set("level", VrxAmf0Any::str("status"));
    pkt.info->set("code", VrxAmf0Any::str("NetConnection.Connect.Success"));
    pkt.info->set("description", VrxAmf0Any::str("Connection succeeded"));
    pkt.info->set("objectEncoding", VrxAmf0Any::number(object_encoding));
    // The server's own fields form a nested array that is hung under "data" in the info object,
    // beside the status code that clients read.
    VrxAmf0EcmaArray *data = VrxAmf0Any::ecma_array();
    data->set("version", VrxAmf0Any::str("3,5,3,888"));
    data->set("vrx_sig", VrxAmf0Any::str(signature.sig));
    data->set("vrx_server", VrxAmf0Any::str(signature.server));
    data->set("vrx_license", VrxAmf0Any::str(signature.license));
    data->set("vrx_role", VrxAmf0Any::str("origin/edge server"));
    data->set("vrx_version", VrxAmf0Any::str("1.0.32"));
    data->set("vrx_copyright", VrxAmf0Any::str(signature.copyright));
    data->set("vrx_primary", VrxAmf0Any::str(signature.primary));
    data->set("vrx_authors", VrxAmf0Any::str(signature.authors));
    data->set("vrx_server_ip", VrxAmf0Any::str(server_ip.c_str()));
    pkt.info->set("data", data);
}

}  // namespace vrx
