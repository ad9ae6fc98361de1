// Command (type 20) and data (type 18) packets: the AMF0 values each writes
// and reads, in order.
#include <initializer_list>

#include "base/tolm_log.h"
#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

namespace {

// Reads a command name into a fresh text, so that a zero-length name on the
// wire is seen as empty rather than leaving a preset name in place.
int read_name(VrxStream *stream, std::string &name)
{
    // The value is read into a local text first, so a failed read returns with the caller's name
    // unchanged.
    std::string value;
    int ret = vrx_amf0_read_string(stream, value);
    if (ret != 0) {
        return ret;
    }
    name = value;
    return 0;
}

// Reads the name and checks it against the accepted ones.
int read_expected_name(VrxStream *stream, std::string &name, std::initializer_list<const char *> accepted)
{
    // The wire name goes into a local first, so the caller's name changes only after a match. A
    // packet that expects connect keeps its preset command name when the stream holds something
    // else.
    std::string value;
    int ret = read_name(stream, value);
    if (ret != 0) {
        return ret;
    }
    for (const char *a : accepted) {
        // The comparison is exact and case-sensitive. With three accepted names, the caller can
        // later tell which one arrived by looking at name, because the wire text is stored there.
        if (value == a) {
            name = value;
            return 0;
        }
    }
    // A wrong name is a decode failure like any other, but the stream has already moved past the
    // name. A caller that wants to try another packet type must put the stream back itself.
    return -1;
}

// Replaces *slot by a value read from the stream.
int read_any_into(VrxStream *stream, VrxAmf0Any *&slot)
{
    // The new value is read completely before the old one is touched, so on failure the slot still
    // holds its previous valid pointer.
    VrxAmf0Any *value = nullptr;
    int ret = vrx_amf0_read_any(stream, &value);
    if (ret != 0) {
        return ret;
    }
    // The slot owns its value, so the old one is freed here before the pointer is overwritten. A
    // slot that starts as null works too, since deleting null does nothing.
    delete slot;
    slot = value;
    return 0;
}

// Writes a value when present.
int write_optional(VrxStream *stream, VrxAmf0Any *value)
{
    // A missing value counts as success and puts no bytes on the wire, not even an AMF0 null. Any
    // value written after it therefore moves one place forward in the message.
    if (value == nullptr) {
        return 0;
    }
    return value->write(stream);
}

// Copies the properties of an ECMA array into an object, in order.
void copy_ecma_into(VrxAmf0EcmaArray *arr, VrxAmf0Object *obj)
{
    for (int i = 0; i < arr->count(); ++i) {
        // Entries without a value are skipped, so the object can end up with fewer properties than
        // the array's count.
        VrxAmf0Any *value = arr->value_at(i);
        if (value != nullptr) {
            // The object gets its own copy of each value, because the array keeps ownership of the
            // originals and decode_data_packet deletes the array right after this call.
            obj->set(arr->key_at(i), value->copy());
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// connect

VrxConnectAppPacket::VrxConnectAppPacket()
    : command_name(RTMP_AMF0_COMMAND_CONNECT),
      transaction_id(1.0),
      command_object(VrxAmf0Any::object()),
      args(VrxAmf0Any::object())
{
}

// The packet owns both objects. Code that puts another object into either field has to free the
// old one first and hand over one created with new, because it is deleted here.
VrxConnectAppPacket::~VrxConnectAppPacket()
{
    delete command_object;
    delete args;
}

// Reads the name, the transaction id, the command object and, if bytes remain, the optional
// arguments, in that wire order. The first failure ends the decode, and fields read before it keep
// their new values.
int VrxConnectAppPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_CONNECT});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    // The constructor creates this object, but a caller may have cleared the field, so it is made
    // again before the read dereferences it.
    if (command_object == nullptr) {
        command_object = VrxAmf0Any::object();
    }
    if ((ret = command_object->read(stream)) != 0) {
        return ret;
    }
    // Many messages end after the command object. That is a complete connect, and args then stays
    // as it was, which is the empty object from the constructor in a fresh packet.
    if (stream->empty()) {
        return 0;
    }
    // The arguments are read into a new object rather than on top of the old one, so nothing from
    // before mixes with what the peer sent. If the read fails, the packet still owns this new
    // object and frees it in the destructor.
    delete args;
    args = VrxAmf0Any::object();
    return args->read(stream);
}

int VrxConnectAppPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxConnectAppPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// Counts the same four values that encode_packet writes. A value added to or removed from one of
// the two methods has to be changed in the other as well.
int VrxConnectAppPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::object(command_object) +
           VrxAmf0Size::object(args);
}

// Each step runs only while ret is still 0, so the first failing write decides the result and
// nothing is written after it. Bytes written before the failure stay in the stream.
int VrxConnectAppPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = write_optional(stream, command_object);
    }
    if (ret == 0) {
        ret = write_optional(stream, args);
    }
    return ret;
}

// Both objects start empty rather than null, so a sender can set properties on them directly and
// encode_packet always has two objects to write unless a caller clears one.
VrxConnectAppResPacket::VrxConnectAppResPacket()
    : command_name(RTMP_AMF0_COMMAND_RESULT),
      transaction_id(1.0),
      props(VrxAmf0Any::object()),
      info(VrxAmf0Any::object())
{
}

VrxConnectAppResPacket::~VrxConnectAppResPacket()
{
    delete props;
    delete info;
}

// Unlike the connect request, both objects are required here: there is no check for an empty
// stream between them, so a response that stops after props goes on to the info read and returns
// that read's result.
int VrxConnectAppResPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_RESULT});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    // Either object may have been cleared by a caller, so each is created again if needed just
    // before it is read into.
    if (props == nullptr) {
        props = VrxAmf0Any::object();
    }
    if ((ret = props->read(stream)) != 0) {
        return ret;
    }
    if (info == nullptr) {
        info = VrxAmf0Any::object();
    }
    return info->read(stream);
}

int VrxConnectAppResPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxConnectAppResPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxConnectAppResPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::object(props) +
           VrxAmf0Size::object(info);
}

int VrxConnectAppResPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = write_optional(stream, props);
    }
    if (ret == 0) {
        ret = write_optional(stream, info);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// call

VrxCallPacket::VrxCallPacket() : transaction_id(0), command_object(nullptr), arguments(nullptr) {}

// Both values start as null and may never be set. Deleting null does nothing, so no check is
// needed.
VrxCallPacket::~VrxCallPacket()
{
    delete command_object;
    delete arguments;
}

// Accepts any command name, which lets this packet carry calls that have no packet type of their
// own. The command object may be any AMF0 value, not just an object or null.
int VrxCallPacket::decode(VrxStream *stream)
{
    int ret = read_name(stream, command_name);
    if (ret != 0) {
        return ret;
    }
    // The name is the only thing that identifies the call, so an empty one is refused before
    // anything else is read. This check works because read_name reports a zero-length name as
    // empty.
    if (command_name.empty()) {
        return -1;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = read_any_into(stream, command_object)) != 0) {
        return ret;
    }
    // The arguments are optional and at most one value is read. With nothing left, ret is still 0
    // from the read above and arguments keeps its earlier value; bytes after the first argument
    // stay unread.
    if (!stream->empty()) {
        ret = read_any_into(stream, arguments);
    }
    return ret;
}

int VrxCallPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxCallPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxCallPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::any(command_object) +
           VrxAmf0Size::any(arguments);
}

// If command_object is null but arguments is set, the arguments directly follow the transaction
// id, and decode would read them back as the command object. To send arguments without a command
// object, store an explicit AMF0 null in command_object.
int VrxCallPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = write_optional(stream, command_object);
    }
    if (ret == 0) {
        ret = write_optional(stream, arguments);
    }
    return ret;
}

// The caller passes the transaction id of the call being answered, which is how the peer matches
// the result to its request. Both values start as null, so an untouched packet encodes to just the
// name and the number.
VrxCallResPacket::VrxCallResPacket(double _transaction_id)
    : command_name(RTMP_AMF0_COMMAND_RESULT), transaction_id(_transaction_id), command_object(nullptr), response(nullptr)
{
}

VrxCallResPacket::~VrxCallResPacket()
{
    delete command_object;
    delete response;
}

int VrxCallResPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxCallResPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxCallResPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::any(command_object) +
           VrxAmf0Size::any(response);
}

// A response needs a command_object in front of it, if only an AMF0 null, because write_optional
// skips a null pointer without leaving a placeholder on the wire.
int VrxCallResPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = write_optional(stream, command_object);
    }
    if (ret == 0) {
        ret = write_optional(stream, response);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// createStream / closeStream

VrxCreateStreamPacket::VrxCreateStreamPacket()
    : command_name(RTMP_AMF0_COMMAND_CREATE_STREAM), transaction_id(2.0), command_object(VrxAmf0Any::null())
{
}

// The packet owns the AMF0 null made by its constructor, although encoding and decoding handle the
// null on the wire without it.
VrxCreateStreamPacket::~VrxCreateStreamPacket()
{
    delete command_object;
}

int VrxCreateStreamPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_CREATE_STREAM});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    // The null is consumed from the stream and not stored, so command_object keeps the value the
    // constructor gave it. The result of this last read is the result of the whole decode.
    return vrx_amf0_read_null(stream);
}

int VrxCreateStreamPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxCreateStreamPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// In AMF0 a number takes 9 bytes (a marker and a double) and a null takes 1, so 10 bytes follow
// the command name here.
int VrxCreateStreamPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null();
}

// Writes a literal AMF0 null in third place and does not look at command_object. Setting that
// field changes neither the bytes nor the size.
int VrxCreateStreamPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    return ret;
}

// The first argument is the id of the request being answered, the second the stream id handed to
// the peer. Both are doubles, so swapping them compiles without complaint.
VrxCreateStreamResPacket::VrxCreateStreamResPacket(double _transaction_id, double _stream_id)
    : command_name(RTMP_AMF0_COMMAND_RESULT),
      transaction_id(_transaction_id),
      command_object(VrxAmf0Any::null()),
      stream_id(_stream_id)
{
}

VrxCreateStreamResPacket::~VrxCreateStreamResPacket()
{
    delete command_object;
}

// The stream id sits behind the null, so the null has to be consumed first, or the number read
// would start on the wrong marker byte.
int VrxCreateStreamResPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_RESULT});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    return vrx_amf0_read_number(stream, stream_id);
}

int VrxCreateStreamResPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxCreateStreamResPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// After the name come 9 bytes for the transaction id, 1 for the null and 9 for the stream id, 19
// in all.
int VrxCreateStreamResPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::number();
}

// Works like the other encoders but logs which of the four values could not be written, and
// returns at once with that write's error.
int VrxCreateStreamResPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret != 0) {
        TOLM_LOG_ERROR(0, "encode command_name failed. ret=%d", ret);
        return ret;
    }
    if ((ret = vrx_amf0_write_number(stream, transaction_id)) != 0) {
        TOLM_LOG_ERROR(0, "encode transaction_id failed. ret=%d", ret);
        return ret;
    }
    if ((ret = vrx_amf0_write_null(stream)) != 0) {
        TOLM_LOG_ERROR(0, "encode command_object failed. ret=%d", ret);
        return ret;
    }
    if ((ret = vrx_amf0_write_number(stream, stream_id)) != 0) {
        TOLM_LOG_ERROR(0, "encode stream_id failed. ret=%d", ret);
        return ret;
    }
    return 0;
}

VrxCloseStreamPacket::VrxCloseStreamPacket()
    : command_name(RTMP_AMF0_COMMAND_CLOSE_STREAM), transaction_id(0), command_object(VrxAmf0Any::null())
{
}

VrxCloseStreamPacket::~VrxCloseStreamPacket()
{
    delete command_object;
}

// Takes whatever command name is on the wire without comparing it to a list, unlike the
// createStream decoder. The number and the null are still read after it, in that order.
int VrxCloseStreamPacket::decode(VrxStream *stream)
{
    int ret = vrx_amf0_read_string(stream, command_name);
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    return vrx_amf0_read_null(stream);
}

// ---------------------------------------------------------------------------
// releaseStream / FCPublish / FCUnpublish

VrxFMLEStartPacket::VrxFMLEStartPacket()
    : command_name(RTMP_AMF0_COMMAND_RELEASE_STREAM), transaction_id(0), command_object(VrxAmf0Any::null())
{
}

VrxFMLEStartPacket::~VrxFMLEStartPacket()
{
    delete command_object;
}

int VrxFMLEStartPacket::decode(VrxStream *stream)
{
    // One packet type serves three commands with the same layout. The accepted name is stored in
    // command_name, so the caller looks there to see which of the three arrived.
    int ret = read_expected_name(stream, command_name,
                                 {RTMP_AMF0_COMMAND_RELEASE_STREAM, RTMP_AMF0_COMMAND_FC_PUBLISH,
                                  RTMP_AMF0_COMMAND_UNPUBLISH});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    // The stream name comes last and is required, so the result of this read is the result of the
    // decode.
    return vrx_amf0_read_string(stream, stream_name);
}

int VrxFMLEStartPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxFMLEStartPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxFMLEStartPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() +
           VrxAmf0Size::str(stream_name);
}

// command_name is written as it stands, so it has to name the wanted command before encoding. The
// two create methods set it, while a plainly constructed packet encodes as releaseStream.
int VrxFMLEStartPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_string(stream, stream_name);
    }
    return ret;
}

// The returned packet is allocated with new and belongs to the caller. Its transaction id is 2,
// while create_FC_publish uses 3, so the answers to the two requests can be told apart when both
// are sent in a row.
VrxFMLEStartPacket *VrxFMLEStartPacket::create_release_stream(const std::string &stream)
{
    VrxFMLEStartPacket *pkt = new VrxFMLEStartPacket();
    pkt->command_name = RTMP_AMF0_COMMAND_RELEASE_STREAM;
    pkt->transaction_id = 2.0;
    pkt->stream_name = stream;
    return pkt;
}

// Same layout as create_release_stream, with its own command name and transaction id 3. The caller
// owns the packet.
VrxFMLEStartPacket *VrxFMLEStartPacket::create_FC_publish(const std::string &stream)
{
    VrxFMLEStartPacket *pkt = new VrxFMLEStartPacket();
    pkt->command_name = RTMP_AMF0_COMMAND_FC_PUBLISH;
    pkt->transaction_id = 3.0;
    pkt->stream_name = stream;
    return pkt;
}

// The caller passes the transaction id of the request, and the same answer type serves each of the
// three commands, because the result does not repeat the command name.
VrxFMLEStartResPacket::VrxFMLEStartResPacket(double _transaction_id)
    : command_name(RTMP_AMF0_COMMAND_RESULT),
      transaction_id(_transaction_id),
      command_object(VrxAmf0Any::null()),
      args(VrxAmf0Any::undefined())
{
}

VrxFMLEStartResPacket::~VrxFMLEStartResPacket()
{
    delete command_object;
    delete args;
}

int VrxFMLEStartResPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_RESULT});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    // The last value is an AMF0 undefined, which is consumed and not stored, so args keeps the
    // value from the constructor.
    return vrx_amf0_read_undefined(stream);
}

int VrxFMLEStartResPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxFMLEStartResPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// Null and undefined are a single marker byte each in AMF0, so 11 bytes follow the name: 9 + 1 +
// 1.
int VrxFMLEStartResPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::undefined();
}

// The null and the undefined are written as literals, so what command_object and args hold has no
// effect on the output.
int VrxFMLEStartResPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_undefined(stream);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// publish / pause / play / seek

VrxPublishPacket::VrxPublishPacket()
    : command_name(RTMP_AMF0_COMMAND_PUBLISH), transaction_id(0), command_object(VrxAmf0Any::null()), type("live")
{
}

VrxPublishPacket::~VrxPublishPacket()
{
    delete command_object;
}

// Reads the name, transaction id, null, stream name and, when bytes remain, the publish type.
int VrxPublishPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_PUBLISH});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_string(stream, stream_name)) != 0) {
        return ret;
    }
    // Some publishers leave the type out. The field then keeps its earlier value, which is "live"
    // in a fresh packet, and ret is still 0 from the stream name.
    if (!stream->empty()) {
        ret = vrx_amf0_read_string(stream, type);
    }
    return ret;
}

// Publish concerns one stream, so it prefers the stream's chunk id, where createStream and
// releaseStream use the connection's.
int VrxPublishPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxPublishPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxPublishPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() +
           VrxAmf0Size::str(stream_name) + VrxAmf0Size::str(type);
}

// The type is always written, even when decode found none, so a publish that came without one is
// sent on with "live".
int VrxPublishPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_string(stream, stream_name);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_string(stream, type);
    }
    return ret;
}

VrxPausePacket::VrxPausePacket()
    : command_name(RTMP_AMF0_COMMAND_PAUSE),
      transaction_id(0),
      command_object(VrxAmf0Any::null()),
      is_pause(true),
      time_ms(0)
{
}

VrxPausePacket::~VrxPausePacket()
{
    delete command_object;
}

// All five values are required. The flag comes before the time, and a failed read leaves the
// fields behind it at their earlier values.
int VrxPausePacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_PAUSE});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_boolean(stream, is_pause)) != 0) {
        return ret;
    }
    return vrx_amf0_read_number(stream, time_ms);
}

int VrxPausePacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxPausePacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// After the name come 9 + 1 + 2 + 9 = 21 bytes, since an AMF0 boolean is a marker and one value
// byte.
int VrxPausePacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::boolean() +
           VrxAmf0Size::number();
}

int VrxPausePacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) ret = vrx_amf0_write_number(stream, transaction_id);
    if (ret == 0) ret = vrx_amf0_write_null(stream);
    if (ret == 0) ret = vrx_amf0_write_boolean(stream, is_pause);
    if (ret == 0) ret = vrx_amf0_write_number(stream, time_ms);
    return ret;
}

// The values for start, duration and reset matter because decode leaves them alone when the
// message ends early. A play that carries just a stream name therefore ends up with -2, -1 and
// true.
VrxPlayPacket::VrxPlayPacket()
    : command_name(RTMP_AMF0_COMMAND_PLAY),
      transaction_id(0),
      command_object(VrxAmf0Any::null()),
      start(-2.0),
      duration(-1.0),
      reset(true)
{
}

VrxPlayPacket::~VrxPlayPacket()
{
    delete command_object;
}

// The stream name is required; start, duration and reset may be left off, but only from the end,
// because they are told apart by position alone.
int VrxPlayPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_PLAY});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_string(stream, stream_name)) != 0) {
        return ret;
    }
    // When the stream is empty the read is skipped and ret stays 0, so start keeps its default.
    // The same pattern follows for duration.
    if (!stream->empty() && (ret = vrx_amf0_read_number(stream, start)) != 0) {
        return ret;
    }
    if (!stream->empty() && (ret = vrx_amf0_read_number(stream, duration)) != 0) {
        return ret;
    }
    // Reset is absent. Returning here also avoids asking the AMF0 reader for a value in an empty
    // stream, which would turn a valid short play into an error.
    if (stream->empty()) {
        return 0;
    }
    // Reset is read as a value of any type, because clients send it either as a boolean or as a
    // number. The value is owned here and has to be deleted on each way out below.
    VrxAmf0Any *value = nullptr;
    if (vrx_amf0_read_any(stream, &value) != 0) {
        return -1;
    }
    if (value->is_boolean()) {
        reset = value->to_boolean();
    } else if (value->is_number()) {
        // Any number other than zero means reset: 0 gives false, 1 and -2 give true.
        reset = value->to_number() != 0;
    } else {
        // Any other type is refused. The value is freed first, because nothing else holds it;
        // reset stays unchanged, but the stream name, start and duration have already been stored.
        delete value;
        return -1;
    }
    delete value;
    return 0;
}

int VrxPlayPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxPlayPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxPlayPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() +
           VrxAmf0Size::str(stream_name) + VrxAmf0Size::number() + VrxAmf0Size::number() + VrxAmf0Size::boolean();
}

// Always writes all seven values, so a short play that was decoded goes out again with its
// defaults spelled out. Reset is always written as a boolean, even if it arrived as a number.
int VrxPlayPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_string(stream, stream_name);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, start);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, duration);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_boolean(stream, reset);
    }
    return ret;
}

// The transaction id starts at 0 and is no constructor argument, so a caller that answers a
// particular request sets the field itself.
VrxPlayResPacket::VrxPlayResPacket()
    : command_name(RTMP_AMF0_COMMAND_RESULT),
      transaction_id(0),
      command_object(VrxAmf0Any::null()),
      desc(VrxAmf0Any::object())
{
}

VrxPlayResPacket::~VrxPlayResPacket()
{
    delete command_object;
    delete desc;
}

int VrxPlayResPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxPlayResPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxPlayResPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::object(desc);
}

// The null is a literal, while desc is written only when set. Clearing desc gives a message that
// ends after the null.
int VrxPlayResPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = write_optional(stream, desc);
    }
    return ret;
}

VrxSeekPacket::VrxSeekPacket()
    : command_name(RTMP_AMF0_COMMAND_SEEK), transaction_id(0), command_object(VrxAmf0Any::null()), offset(0)
{
}

VrxSeekPacket::~VrxSeekPacket()
{
    delete command_object;
}

// The offset is required and comes last, behind the null, so its read gives the result of the
// decode.
int VrxSeekPacket::decode(VrxStream *stream)
{
    int ret = read_expected_name(stream, command_name, {RTMP_AMF0_COMMAND_SEEK});
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    return vrx_amf0_read_number(stream, offset);
}

int VrxSeekPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxSeekPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

// Name, then 9 + 1 + 9 = 19 bytes, the same tail length as a createStream response.
int VrxSeekPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::number();
}

int VrxSeekPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) ret = vrx_amf0_write_number(stream, transaction_id);
    if (ret == 0) ret = vrx_amf0_write_null(stream);
    if (ret == 0) ret = vrx_amf0_write_number(stream, offset);
    return ret;
}

// ---------------------------------------------------------------------------
// onBWDone / onStatus

VrxOnBWDonePacket::VrxOnBWDonePacket()
    : command_name(RTMP_AMF0_COMMAND_ON_BW_DONE), transaction_id(0), args(VrxAmf0Any::null())
{
}

VrxOnBWDonePacket::~VrxOnBWDonePacket()
{
    delete args;
}

int VrxOnBWDonePacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection;
}

int VrxOnBWDonePacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxOnBWDonePacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null();
}

// Writes three values, the last a literal null; args is not consulted.
int VrxOnBWDonePacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    return ret;
}

// The data object starts empty. The caller fills it with the status properties before encoding,
// since the encoder adds none of its own.
VrxOnStatusCallPacket::VrxOnStatusCallPacket()
    : command_name(RTMP_AMF0_COMMAND_ON_STATUS),
      transaction_id(0),
      args(VrxAmf0Any::null()),
      data(VrxAmf0Any::object())
{
}

VrxOnStatusCallPacket::~VrxOnStatusCallPacket()
{
    delete args;
    delete data;
}

int VrxOnStatusCallPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxOnStatusCallPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxOnStatusCallPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::object(data);
}

// args is not consulted, as the null is written literally, but data is sent with whatever
// properties it holds at the time of the call.
int VrxOnStatusCallPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = write_optional(stream, data);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Bandwidth check

VrxBandwidthPacket::VrxBandwidthPacket()
    : command_name(RTMP_AMF0_COMMAND_ON_STATUS),
      transaction_id(0),
      args(VrxAmf0Any::null()),
      data(VrxAmf0Any::object())
{
}

VrxBandwidthPacket::~VrxBandwidthPacket()
{
    delete args;
    delete data;
}

// Any command name is accepted; the caller then asks the is_ methods which step of the check
// arrived. The name has to be stored before the test below, because those methods compare
// command_name.
int VrxBandwidthPacket::decode(VrxStream *stream)
{
    int ret = read_name(stream, command_name);
    if (ret != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_number(stream, transaction_id)) != 0) {
        return ret;
    }
    if ((ret = vrx_amf0_read_null(stream)) != 0) {
        return ret;
    }
    // Data is read for these three commands alone. For the others, data keeps its earlier content
    // and any bytes behind the null stay unread, so a sender's extra properties are not seen
    // there.
    if (is_stop_play() || is_start_publish() || is_finish()) {
        // A caller may have cleared data, so an object is created before the read fills it.
        if (data == nullptr) {
            data = VrxAmf0Any::object();
        }
        ret = data->read(stream);
    }
    return ret;
}

int VrxBandwidthPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxBandwidthPacket::get_message_type()
{
    return RTMP_MSG_AMF0CommandMessage;
}

int VrxBandwidthPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::number() + VrxAmf0Size::null() + VrxAmf0Size::object(data);
}

// Writes data for whichever command is set, not only for the three whose data decode reads. An
// untouched packet therefore ends with an empty object.
int VrxBandwidthPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_number(stream, transaction_id);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_null(stream);
    }
    if (ret == 0) {
        ret = write_optional(stream, data);
    }
    return ret;
}

// This and the following tests are exact comparisons with the current command_name, so their
// answers change as soon as decode or set_command replaces it.
bool VrxBandwidthPacket::is_start_play()
{
    return command_name == VRX_BW_CHECK_START_PLAY;
}

bool VrxBandwidthPacket::is_starting_play()
{
    return command_name == VRX_BW_CHECK_STARTING_PLAY;
}

bool VrxBandwidthPacket::is_stop_play()
{
    return command_name == VRX_BW_CHECK_STOP_PLAY;
}

bool VrxBandwidthPacket::is_stopped_play()
{
    return command_name == VRX_BW_CHECK_STOPPED_PLAY;
}

bool VrxBandwidthPacket::is_start_publish()
{
    return command_name == VRX_BW_CHECK_START_PUBLISH;
}

bool VrxBandwidthPacket::is_starting_publish()
{
    return command_name == VRX_BW_CHECK_STARTING_PUBLISH;
}

bool VrxBandwidthPacket::is_stop_publish()
{
    return command_name == VRX_BW_CHECK_STOP_PUBLISH;
}

bool VrxBandwidthPacket::is_stopped_publish()
{
    return command_name == VRX_BW_CHECK_STOPPED_PUBLISH;
}

bool VrxBandwidthPacket::is_finish()
{
    return command_name == VRX_BW_CHECK_FINISHED;
}

bool VrxBandwidthPacket::is_final()
{
    return command_name == VRX_BW_CHECK_FINAL;
}

// Returns the packet itself so that the create methods can allocate, name and return it in one
// expression. It changes the command and leaves the transaction id and data alone.
VrxBandwidthPacket *VrxBandwidthPacket::set_command(const std::string &command)
{
    command_name = command;
    return this;
}

// Each create method returns a packet allocated with new that belongs to the caller, with
// transaction id 0 and an empty data object to fill before encoding.
VrxBandwidthPacket *VrxBandwidthPacket::create_start_play()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_START_PLAY);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_starting_play()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STARTING_PLAY);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_playing()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_PLAYING);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_stop_play()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STOP_PLAY);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_stopped_play()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STOPPED_PLAY);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_start_publish()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_START_PUBLISH);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_starting_publish()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STARTING_PUBLISH);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_publishing()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_PUBLISHING);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_stop_publish()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STOP_PUBLISH);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_stopped_publish()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_STOPPED_PUBLISH);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_finish()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_FINISHED);
}

VrxBandwidthPacket *VrxBandwidthPacket::create_final()
{
    return (new VrxBandwidthPacket())->set_command(VRX_BW_CHECK_FINAL);
}

// ---------------------------------------------------------------------------
// Data messages

VrxOnStatusDataPacket::VrxOnStatusDataPacket() : command_name(RTMP_AMF0_COMMAND_ON_STATUS), data(VrxAmf0Any::object())
{
}

VrxOnStatusDataPacket::~VrxOnStatusDataPacket()
{
    delete data;
}

int VrxOnStatusDataPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxOnStatusDataPacket::get_message_type()
{
    return RTMP_MSG_AMF0DataMessage;
}

int VrxOnStatusDataPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::object(data);
}

// A data message has no transaction id and no null: the object directly follows the name.
int VrxOnStatusDataPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = write_optional(stream, data);
    }
    return ret;
}

VrxSampleAccessPacket::VrxSampleAccessPacket()
    : command_name(RTMP_AMF0_DATA_SAMPLE_ACCESS), video_sample_access(false), audio_sample_access(false)
{
}

VrxSampleAccessPacket::~VrxSampleAccessPacket() = default;

int VrxSampleAccessPacket::get_perfer_cid()
{
    return RTMP_CID_OverStream;
}

int VrxSampleAccessPacket::get_message_type()
{
    return RTMP_MSG_AMF0DataMessage;
}

// Two booleans of 2 bytes each, so 4 bytes follow the name.
int VrxSampleAccessPacket::get_size()
{
    return VrxAmf0Size::str(command_name) + VrxAmf0Size::boolean() + VrxAmf0Size::boolean();
}

// As in the other data messages, there is no transaction id. Both flags are always written, false
// unless the caller has set them.
int VrxSampleAccessPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, command_name);
    if (ret == 0) {
        ret = vrx_amf0_write_boolean(stream, video_sample_access);
    }
    if (ret == 0) {
        ret = vrx_amf0_write_boolean(stream, audio_sample_access);
    }
    return ret;
}

namespace {

// The shared decode of onMetaData and onCustomData: the name (behind an
// optional "@setDataFrame") and one value; an object replaces the packet's,
// an ECMA array is copied into it, anything else is ignored.
// *name_failed tells whether the failure was in a name.
int decode_data_packet(VrxStream *stream, std::string &name, VrxAmf0Object *&obj, bool *copied_array,
                       bool *name_failed)
{
    *name_failed = true;
    int ret = vrx_amf0_read_string(stream, name);
    if (ret != 0) {
        return ret;
    }
    // Publishers may wrap the message, as in "@setDataFrame", "onMetaData", value. The second read
    // overwrites the wrapper, so name ends as "onMetaData", and encoding the packet again writes
    // it without the wrapper.
    if (name == RTMP_AMF0_DATA_SET_DATAFRAME) {
        if ((ret = vrx_amf0_read_string(stream, name)) != 0) {
            return ret;
        }
    }
    *name_failed = false;
    // From here on a failure concerns the value, and the packet's object is still the one it had
    // before the decode.
    VrxAmf0Any *any = nullptr;
    if ((ret = vrx_amf0_read_any(stream, &any)) != 0) {
        return ret;
    }
    if (any->is_object()) {
        // The value just read becomes the packet's object, so it must not be deleted here. Only
        // the object it replaces is freed, and the early return keeps the new one away from the
        // delete at the end.
        delete obj;
        obj = any->to_object();
        return 0;
    }
    if (any->is_ecma_array()) {
        if (obj == nullptr) {
            obj = VrxAmf0Any::object();
        }
        // The copies are set on the existing object, which is not emptied first, so properties
        // from an earlier decode that the array lacks remain. In a fresh packet the object starts
        // empty.
        copy_ecma_into(any->to_ecma_array(), obj);
        *copied_array = true;
    }
    // Reached by arrays, whose values have been copied, and by values of any other type, which are
    // dropped. In the second case the decode still succeeds and the packet's object is unchanged.
    delete any;
    return 0;
}

}  // namespace

VrxOnMetaDataPacket::VrxOnMetaDataPacket() : name(RTMP_AMF0_DATA_ON_METADATA), metadata(VrxAmf0Any::object()) {}

VrxOnMetaDataPacket::~VrxOnMetaDataPacket()
{
    delete metadata;
}

// The two flags are needed only to satisfy the shared decoder; they serve the log messages of the
// custom data packet and are ignored here.
int VrxOnMetaDataPacket::decode(VrxStream *stream)
{
    bool copied = false;
    bool name_failed = false;
    return decode_data_packet(stream, name, metadata, &copied, &name_failed);
}

// Metadata prefers the second connection chunk id, unlike the onStatus data message, which uses
// the stream's.
int VrxOnMetaDataPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection2;
}

int VrxOnMetaDataPacket::get_message_type()
{
    return RTMP_MSG_AMF0DataMessage;
}

int VrxOnMetaDataPacket::get_size()
{
    return VrxAmf0Size::str(name) + VrxAmf0Size::object(metadata);
}

// Metadata that arrived as an ECMA array leaves as a plain AMF0 object, because decode copied its
// entries into one.
int VrxOnMetaDataPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, name);
    if (ret == 0) {
        ret = write_optional(stream, metadata);
    }
    return ret;
}

VrxOnCustomDataPacket::VrxOnCustomDataPacket() : name(RTMP_AMF0_DATA_ON_CUSTOMDATA), data(VrxAmf0Any::object()) {}

VrxOnCustomDataPacket::~VrxOnCustomDataPacket()
{
    delete data;
}

int VrxOnCustomDataPacket::decode(VrxStream *stream)
{
    bool copied = false;
    bool name_failed = false;
    int ret = decode_data_packet(stream, name, data, &copied, &name_failed);
    if (ret != 0) {
        // The flag only picks the text of the log line. The error code returned is the same one
        // the shared decoder gave.
        if (name_failed) {
            TOLM_LOG_ERROR(0, "decode custom data name failed. ret=%d", ret);
        } else {
            TOLM_LOG_ERROR(0, "decode custom data failed. ret=%d", ret);
        }
        return ret;
    }
    if (copied) {
        TOLM_LOG_ERROR(0, "decode custom data array success");
    }
    return 0;
}

int VrxOnCustomDataPacket::get_perfer_cid()
{
    return RTMP_CID_OverConnection2;
}

int VrxOnCustomDataPacket::get_message_type()
{
    return RTMP_MSG_AMF0DataMessage;
}

int VrxOnCustomDataPacket::get_size()
{
    return VrxAmf0Size::str(name) + VrxAmf0Size::object(data);
}

// Writes the name as it stands, followed by the object. If data has been cleared, the message
// consists of the name alone.
int VrxOnCustomDataPacket::encode_packet(VrxStream *stream)
{
    int ret = vrx_amf0_write_string(stream, name);
    if (ret == 0) {
        ret = write_optional(stream, data);
    }
    return ret;
}

}  // namespace vrx
