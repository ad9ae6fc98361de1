// Message headers, message classes, chunk streams, the packet base and the
// protocol-control packets.
#include "rtmp/rtmp_protocol_stack.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/tolm_log.h"

namespace vrx {

// ---------------------------------------------------------------------------
// VrxMessageHeader

VrxMessageHeader::VrxMessageHeader() = default;

VrxMessageHeader::~VrxMessageHeader() = default;

// The type tests compare the one message_type byte and look at nothing else in the header, so on a
// default header, whose type is 0, they all answer false.
bool VrxMessageHeader::is_audio()
{
    return message_type == RTMP_MSG_AudioMessage;
}

bool VrxMessageHeader::is_video()
{
    return message_type == RTMP_MSG_VideoMessage;
}

bool VrxMessageHeader::is_amf0_command()
{
    return message_type == RTMP_MSG_AMF0CommandMessage;
}

bool VrxMessageHeader::is_amf0_data()
{
    return message_type == RTMP_MSG_AMF0DataMessage;
}

// AMF3 commands carry type 0x11 and AMF0 commands 0x14, so a caller that handles both encodings
// has to ask both tests.
bool VrxMessageHeader::is_amf3_command()
{
    return message_type == RTMP_MSG_AMF3CommandMessage;
}

bool VrxMessageHeader::is_amf3_data()
{
    return message_type == RTMP_MSG_AMF3DataMessage;
}

bool VrxMessageHeader::is_window_ackledgement_size()
{
    return message_type == RTMP_MSG_WindowAcknowledgementSize;
}

bool VrxMessageHeader::is_ackledgement()
{
    return message_type == RTMP_MSG_Acknowledgement;
}

bool VrxMessageHeader::is_set_chunk_size()
{
    return message_type == RTMP_MSG_SetChunkSize;
}

bool VrxMessageHeader::is_user_control_message()
{
    return message_type == RTMP_MSG_UserControlMessage;
}

bool VrxMessageHeader::is_set_peer_bandwidth()
{
    return message_type == RTMP_MSG_SetPeerBandwidth;
}

// An aggregate answers true here alone; is_audio() and is_video() stay false whatever it carries
// inside.
bool VrxMessageHeader::is_aggregate()
{
    return message_type == RTMP_MSG_AggregateMessage;
}

// Fills in the header only and allocates nothing; size must match the payload sent with it. Every
// field is overwritten, so a used header can be initialized again.
void VrxMessageHeader::initialize_amf0_command(int size, int stream)
{
    message_type = RTMP_MSG_AMF0CommandMessage;
    payload_length = size;
    timestamp_delta = 0;
    timestamp = 0;
    stream_id = stream;
    perfer_cid = RTMP_CID_OverConnection;
}

void VrxMessageHeader::initialize_amf0_script(int size, int stream)
{
    message_type = RTMP_MSG_AMF0DataMessage;
    payload_length = size;
    timestamp_delta = 0;
    timestamp = 0;
    stream_id = stream;
    perfer_cid = RTMP_CID_OverConnection2;
}

void VrxMessageHeader::initialize_audio(int size, uint32_t time, int stream)
{
    message_type = RTMP_MSG_AudioMessage;
    payload_length = size;
    // Both time fields take the same value, but the 32-bit one wraps above 2147483647: a time of
    // 3000000000 gives timestamp_delta -1294967296, with the same 32 bits, while timestamp stays
    // 3000000000.
    timestamp_delta = (int32_t)time;
    timestamp = (int64_t)time;
    stream_id = stream;
    perfer_cid = RTMP_CID_Audio;
}

void VrxMessageHeader::initialize_video(int size, uint32_t time, int stream)
{
    message_type = RTMP_MSG_VideoMessage;
    payload_length = size;
    timestamp_delta = (int32_t)time;
    timestamp = (int64_t)time;
    stream_id = stream;
    perfer_cid = RTMP_CID_Video;
}

// ---------------------------------------------------------------------------
// Messages

VrxMessage::VrxMessage() = default;

VrxMessage::~VrxMessage() = default;

VrxCommonMessage::VrxCommonMessage() = default;

VrxCommonMessage::~VrxCommonMessage()
{
    delete[] payload;
    payload = nullptr;
}

// A negative n is refused before anything is freed, so the old payload survives that failure.
// header.payload_length is not touched; the caller sets it.
int VrxCommonMessage::create_payload(int n)
{
    if (n < 0) {
        return -1;
    }
    // The old bytes go before the new block is requested, so a failed allocation leaves an empty
    // message (null payload, size 0) rather than a dangling pointer.
    delete[] payload;
    payload = nullptr;
    size = 0;
    if (n > 0) {
        payload = new (std::nothrow) char[(size_t)n]();
        if (payload == nullptr) {
            return -1;
        }
    }
    size = n;
    return 0;
}

VrxSharedPtrMessage::__VrxSharedPtr::__VrxSharedPtr() = default;

VrxSharedPtrMessage::__VrxSharedPtr::~__VrxSharedPtr()
{
    // The release has to match the allocation: free() on memory from new[], or delete[] on memory
    // from malloc, is undefined behaviour. Both accept a null payload.
    if (alloc == VRX_PAYLOAD_MALLOC) {
        free(payload);
    } else {
        delete[] payload;
    }
    payload = nullptr;
}

VrxSharedPtrMessage::VrxSharedPtrMessage() = default;

VrxSharedPtrMessage::~VrxSharedPtrMessage()
{
    if (m_ptr != nullptr) {
        // The count excludes the first holder, so zero means this message is the last one. With
        // two copies made it starts at 2; two destructions, in whatever order, bring it to 0, and
        // the third deletes the block together with the payload.
        if (m_ptr->shared_count == 0) {
            delete m_ptr;
        } else {
            m_ptr->shared_count--;
        }
    }
    // The payload belongs to the shared block, never to this message.
    payload = nullptr;
    size = 0;
}

int VrxSharedPtrMessage::create(VrxMessage *msg)
{
    if (msg == nullptr) {
        return -1;
    }
    // The payload is recorded as new[] memory, so a message whose bytes came from malloc must go
    // through the other overload with VRX_PAYLOAD_MALLOC.
    int ret = create(&msg->header, msg->payload, msg->size, VRX_PAYLOAD_NEW_ARRAY);
    if (ret != 0) {
        return ret;
    }
    // Ownership has moved to the shared block. Without this reset, a VrxCommonMessage passed in
    // would free the same bytes again in its destructor. On the failure path above, msg keeps its
    // payload.
    msg->payload = nullptr;
    msg->size = 0;
    return 0;
}

int VrxSharedPtrMessage::create(VrxMessageHeader *pheader, char *p, int n, int alloc)
{
    // One message holds one block for its whole life; replacing it here would lose track of the
    // holders. After -1 the caller still owns p.
    if (pheader == nullptr || m_ptr != nullptr || n < 0) {
        return -1;
    }
    header = *pheader;
    // The length follows the bytes really handed over: a header announcing 500 with n = 480 ends
    // up with 480.
    header.payload_length = n;
    m_ptr = new __VrxSharedPtr();
    m_ptr->payload = p;
    m_ptr->size = n;
    m_ptr->alloc = alloc;
    payload = m_ptr->payload;
    size = m_ptr->size;
    return 0;
}

// Zero means either a sole holder or no payload at all, so the count alone cannot tell the two
// apart.
int VrxSharedPtrMessage::count()
{
    return m_ptr != nullptr ? m_ptr->shared_count : 0;
}

VrxSharedPtrMessage *VrxSharedPtrMessage::copy()
{
    if (m_ptr == nullptr) {
        return nullptr;
    }
    VrxSharedPtrMessage *copy = new VrxSharedPtrMessage();
    // The header is copied by value, so each copy can change its timestamp or stream id alone. The
    // payload bytes are common, and a write through one copy shows in all of them.
    copy->header = header;
    copy->m_ptr = m_ptr;
    m_ptr->shared_count++;
    copy->payload = m_ptr->payload;
    copy->size = m_ptr->size;
    return copy;
}

VrxChunkStream::VrxChunkStream(int _cid) : cid(_cid)
{
    header.perfer_cid = _cid;
}

VrxChunkStream::~VrxChunkStream()
{
    // Frees a half-assembled message with its payload. Code that passes a finished message on must
    // set msg to null first, or it is destroyed here as well.
    delete msg;
}

// ---------------------------------------------------------------------------
// VrxPacket

VrxPacket::VrxPacket() = default;

VrxPacket::~VrxPacket() = default;

// Subclasses supply get_size() and encode_packet(), and the two must agree. The buffer is not
// zeroed and the reported size is n, so writing fewer bytes than promised would hand out
// indeterminate ones at the end.
int VrxPacket::encode(int &psize, char *&ppayload)
{
    int n = get_size();
    char *buf = nullptr;
    VrxStream stream;
    if (n > 0) {
        buf = new (std::nothrow) char[(size_t)n];
        if (buf == nullptr) {
            TOLM_LOG_ERROR(0, "encode the packet failed. ret=%d", -1);
            return -1;
        }
        int ret = stream.initialize(buf, n);
        if (ret != 0) {
            TOLM_LOG_ERROR(0, "initialize the stream failed. ret=%d", ret);
            delete[] buf;
            return ret;
        }
    }
    // For a size of zero the stream is passed on without a buffer. The base encode_packet()
    // returns -1, so a packet type that does not override it cannot be encoded.
    int ret = encode_packet(&stream);
    if (ret != 0) {
        TOLM_LOG_ERROR(0, "encode the packet failed. ret=%d", ret);
        delete[] buf;
        return ret;
    }
    psize = n > 0 ? n : 0;
    ppayload = buf;
    return 0;
}

// Packet types that are only sent, such as VrxAcknowledgementPacket, inherit this refusal.
int VrxPacket::decode(VrxStream *stream)
{
    return -1;
}

int VrxPacket::get_perfer_cid()
{
    return 0;
}

int VrxPacket::get_message_type()
{
    return 0;
}

int VrxPacket::get_size()
{
    return 0;
}

int VrxPacket::encode_packet(VrxStream *stream)
{
    return -1;
}

// ---------------------------------------------------------------------------
// Protocol control packets

VrxSetChunkSizePacket::VrxSetChunkSizePacket() = default;

VrxSetChunkSizePacket::~VrxSetChunkSizePacket() = default;

int VrxSetChunkSizePacket::decode(VrxStream *stream)
{
    if (!stream->require(4)) {
        return -1;
    }
    chunk_size = stream->read_4bytes();
    // The field is already assigned at this point, so after -1 it may hold the rejected number. A
    // value with the top bit set is negative in int32_t and fails the lower bound.
    if (chunk_size < 128 || chunk_size > 65536) {
        return -1;
    }
    return 0;
}

int VrxSetChunkSizePacket::get_perfer_cid()
{
    return RTMP_CID_ProtocolControl;
}

int VrxSetChunkSizePacket::get_message_type()
{
    return RTMP_MSG_SetChunkSize;
}

int VrxSetChunkSizePacket::get_size()
{
    return 4;
}

int VrxSetChunkSizePacket::encode_packet(VrxStream *stream)
{
    if (!stream->require(4)) {
        return -1;
    }
    stream->write_4bytes(chunk_size);
    return 0;
}

VrxAcknowledgementPacket::VrxAcknowledgementPacket() = default;

VrxAcknowledgementPacket::~VrxAcknowledgementPacket() = default;

int VrxAcknowledgementPacket::get_perfer_cid()
{
    return RTMP_CID_ProtocolControl;
}

int VrxAcknowledgementPacket::get_message_type()
{
    return RTMP_MSG_Acknowledgement;
}

int VrxAcknowledgementPacket::get_size()
{
    return 4;
}

int VrxAcknowledgementPacket::encode_packet(VrxStream *stream)
{
    if (!stream->require(4)) {
        return -1;
    }
    // The cast keeps the 32 bits: 4294967295 is passed as -1 and still goes out as four 0xFF
    // bytes.
    stream->write_4bytes((int32_t)sequence_number);
    return 0;
}

VrxSetWindowAckSizePacket::VrxSetWindowAckSizePacket() = default;

VrxSetWindowAckSizePacket::~VrxSetWindowAckSizePacket() = default;

int VrxSetWindowAckSizePacket::decode(VrxStream *stream)
{
    if (!stream->require(4)) {
        return -1;
    }
    ackowledgement_window_size = stream->read_4bytes();
    return 0;
}

int VrxSetWindowAckSizePacket::get_perfer_cid()
{
    return RTMP_CID_ProtocolControl;
}

int VrxSetWindowAckSizePacket::get_message_type()
{
    return RTMP_MSG_WindowAcknowledgementSize;
}

int VrxSetWindowAckSizePacket::get_size()
{
    return 4;
}

int VrxSetWindowAckSizePacket::encode_packet(VrxStream *stream)
{
    if (!stream->require(4)) {
        return -1;
    }
    stream->write_4bytes(ackowledgement_window_size);
    return 0;
}

VrxSetPeerBandwidthPacket::VrxSetPeerBandwidthPacket() = default;

VrxSetPeerBandwidthPacket::~VrxSetPeerBandwidthPacket() = default;

int VrxSetPeerBandwidthPacket::get_perfer_cid()
{
    return RTMP_CID_ProtocolControl;
}

int VrxSetPeerBandwidthPacket::get_message_type()
{
    return RTMP_MSG_SetPeerBandwidth;
}

int VrxSetPeerBandwidthPacket::get_size()
{
    // Four bytes of bandwidth plus one byte of limit type.
    return 5;
}

int VrxSetPeerBandwidthPacket::encode_packet(VrxStream *stream)
{
    if (!stream->require(5)) {
        return -1;
    }
    stream->write_4bytes(bandwidth);
    stream->write_1bytes(type);
    return 0;
}

VrxUserControlPacket::VrxUserControlPacket() = default;

VrxUserControlPacket::~VrxUserControlPacket() = default;

int VrxUserControlPacket::decode(VrxStream *stream)
{
    if (!stream->require(6)) {
        return -1;
    }
    event_type = stream->read_2bytes();
    event_data = stream->read_4bytes();
    // Only this event has a third field, so its four bytes are required separately; asking for 10
    // at the start would reject every 6-byte event. For other events extra_data keeps its previous
    // value.
    if (event_type == SrcPCUCSetBufferLength) {
        if (!stream->require(4)) {
            return -1;
        }
        extra_data = stream->read_4bytes();
    }
    return 0;
}

int VrxUserControlPacket::get_perfer_cid()
{
    return RTMP_CID_ProtocolControl;
}

int VrxUserControlPacket::get_message_type()
{
    return RTMP_MSG_UserControlMessage;
}

int VrxUserControlPacket::get_size()
{
    // The event type takes 2 bytes, the data 4 and the buffer length another 4. event_type must
    // therefore be set before encode() asks for the size: a ping request gives 6, set buffer
    // length 10.
    return event_type == SrcPCUCSetBufferLength ? 10 : 6;
}

int VrxUserControlPacket::encode_packet(VrxStream *stream)
{
    // Checks the whole packet at once, so a stream that is too short fails before the first field
    // is written.
    if (!stream->require(get_size())) {
        return -1;
    }
    stream->write_2bytes(event_type);
    stream->write_4bytes(event_data);
    if (event_type == SrcPCUCSetBufferLength) {
        stream->write_4bytes(extra_data);
    }
    return 0;
}

VrxResponse::VrxResponse() = default;

VrxResponse::~VrxResponse() = default;

std::string vrx_client_type_string(VrxRtmpConnType type)
{
    switch (type) {
    case VrxRtmpConnPlay:
        return "Play";
    case VrxRtmpConnFMLEPublish:
        return "publish(FMLEPublish)";
    case VrxRtmpConnFlashPublish:
        return "publish(FlashPublish)";
    // Covers VrxRtmpConnUnknown and also integers cast to the enum that match no enumerator.
    default:
        return "Unknown";
    }
}

}  // namespace vrx
