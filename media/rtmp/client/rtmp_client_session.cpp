/*
 * Runs the client side of an RTMP connection as a state machine over byte buffers, without
 * touching a socket. start() queues the opening handshake bytes, receive() takes what the server
 * sent, and take_output() hands over what must go out. The phase climbs from Idle through the
 * handshake, the connect answer and the createStream answer to Started, and a failure ends it in
 * Closed. receive() cuts its input into messages, on_message() routes them by type, and results
 * reach the sink from inside that call. Requests and replies are appended to m_out as they are
 * made, so call order is wire order.
 */
#include "rtmp/client/rtmp_client_session.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/tolm_log.h"
#include "flv/flv_amf.h"
#include "flv/flv_metadata.h"
#include "flv/flv_publish_demuxer.h"
#include "flv/flv_tags.h"
#include "rtmp/rtmp_metadata.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_handshake.h"

namespace vrx {

namespace {

// One version byte plus one 1536-byte block gives 1537 for C0 and C1; one version byte plus two
// such blocks gives 3073 for S0, S1 and S2.
constexpr int kC0C1Size = 1537;
constexpr int kS0S1S2Size = 3073;
constexpr int kC2Size = 1536;

// The commands a player and a publisher send, in the order they go out.
const RtmpCommandRow kConnect{"connect", 1, {RtmpArg::ConnectObject}, false};
// The second column is the transaction number. A positive one is remembered by send_row() so the
// answer can be matched, 0 marks play and publish, whose outcome arrives as onStatus, and -1 means
// the number comes from the values passed with the row. The last column chooses between the
// created stream and stream 0.
const RtmpCommandRow kCreateStream{"createStream", 2, {RtmpArg::Null}, false};
const RtmpCommandRow kPlay{"play",
                           0,
                           {RtmpArg::Null, RtmpArg::StreamName, RtmpArg::StartAny, RtmpArg::DurationAll, RtmpArg::True},
                           true};
// A publisher sends these three rows together without waiting, so each needs its own number: 2, 3
// and 4. The createStream of number 4 keeps the same name as the player's number 2, which lets one
// branch of on_command() handle both answers.
const RtmpCommandRow kReleaseStream{"releaseStream", 2, {RtmpArg::Null, RtmpArg::StreamName}, false};
const RtmpCommandRow kFCPublish{"FCPublish", 3, {RtmpArg::Null, RtmpArg::StreamName}, false};
const RtmpCommandRow kPublishCreateStream{"createStream", 4, {RtmpArg::Null}, false};
const RtmpCommandRow kPublish{"publish", 0, {RtmpArg::Null, RtmpArg::StreamName, RtmpArg::Live}, true};
// The maker's extension: requests numbered by the session, answers with
// the request's number.
const char *const kKeepAliveName = "ZMV.KeepAlive";
const char *const kEnableVideoName = "ZMV.EnableVideo";
const char *const kInsertKeyframeName = "ZMV.InsertKeyframe";
const RtmpCommandRow kKeepAlive{kKeepAliveName, -1, {RtmpArg::Null, RtmpArg::TimestampObject}, false};
const RtmpCommandRow kKeepAliveAnswer{"_result", -1, {RtmpArg::Null, RtmpArg::TimestampObject}, false};
const RtmpCommandRow kEnableVideo{kEnableVideoName, -1, {RtmpArg::Null, RtmpArg::EnableObject}, false};
const RtmpCommandRow kEnableVideoAnswer{"_result", -1, {RtmpArg::Null, RtmpArg::EnableObject}, false};
const RtmpCommandRow kInsertKeyframe{kInsertKeyframeName, -1, {RtmpArg::Null, RtmpArg::Null}, false};
const RtmpCommandRow kInsertKeyframeAnswer{"_result", -1, {RtmpArg::Null, RtmpArg::Null}, false};

uint8_t *write_named(uint8_t *p, const uint8_t *end, const char *name, const std::string &value)
{
    return flv::AMFWriteNamedString(p, end, name, strlen(name), value.data(), value.size());
}

uint8_t *write_named(uint8_t *p, const uint8_t *end, const char *name, double value)
{
    return flv::AMFWriteNamedDouble(p, end, name, strlen(name), value);
}

uint8_t *write_connect_object(uint8_t *p, const uint8_t *end, const RtmpClientTarget &t)
{
    p = flv::AMFWriteObject(p, end);
    p = write_named(p, end, "app", t.app);
    p = write_named(p, end, "flashVer", std::string("WIN 12,0,0,41"));
    p = write_named(p, end, "swfUrl", std::string());
    p = write_named(p, end, "tcUrl", t.tc_url);
    p = flv::AMFWriteNamedBoolean(p, end, "fpad", 4, 0);
    p = write_named(p, end, "capabilities", 239.0);
    p = write_named(p, end, "audioCodecs", 3575.0);
    p = write_named(p, end, "videoCodecs", 252.0);
    p = write_named(p, end, "videoFunction", 1.0);
    p = write_named(p, end, "pageUrl", std::string());
    // objectEncoding 0 asks the server for AMF0, the encoding that on_command() and on_data()
    // decode.
    p = write_named(p, end, "objectEncoding", 0.0);
    p = flv::AMFWriteObjectEnd(p, end);
    // The extension protocol travels in a second object after the connect object, and a target
    // without one sends no second object at all.
    if (!t.ext_protocol.empty()) {
        p = flv::AMFWriteObject(p, end);
        p = write_named(p, end, "extprotocol", t.ext_protocol);
        p = flv::AMFWriteObjectEnd(p, end);
    }
    return p;
}

// Gives an empty text for a null value, a value that is not an object, a missing property or a
// property that is not a short string. Callers can therefore pass optional parts of a message
// without testing them first, but can't tell a missing text from an empty one.
std::string text_of(VrxAmf0Any *obj, const char *name)
{
    if (obj == nullptr || !obj->is_object()) return {};
    VrxAmf0Any *v = obj->to_object()->get_property(name);
    return v != nullptr && v->is_string() ? v->to_str() : std::string();
}

}  // namespace

// Writes name, transaction number and then the row's arguments in order, and returns the bytes
// actually used. For createStream with number 2 that is 15 bytes of name, 9 of number and 1 of
// null, 25 in all.
std::string rtmp_encode_command(const RtmpCommandRow &row, const RtmpClientTarget &target, int stream_id,
                                const RtmpCommandValues &values)
{
    // The names and texts a target carries are at most a few kilobytes; the
    // room grows with them so that no text is cut.
    std::string out(256 + target.app.size() + target.tc_url.size() + 2 * target.stream.size() +
                        target.ext_protocol.size(),
                    '\0');
    uint8_t *begin = (uint8_t *)out.data();
    const uint8_t *end = begin + out.size();
    uint8_t *p = flv::AMFWriteString(begin, end, row.name, strlen(row.name));
    p = flv::AMFWriteDouble(p, end, row.transaction_id < 0 ? values.transaction_id : row.transaction_id);
    for (RtmpArg a : row.args) {
        switch (a) {
        case RtmpArg::Null: p = flv::AMFWriteNull(p, end); break;
        case RtmpArg::ConnectObject: p = write_connect_object(p, end, target); break;
        case RtmpArg::StreamName: p = flv::AMFWriteString(p, end, target.stream.data(), target.stream.size()); break;
        case RtmpArg::StreamId: p = flv::AMFWriteDouble(p, end, stream_id); break;
        case RtmpArg::StartAny: p = flv::AMFWriteDouble(p, end, -2); break;
        case RtmpArg::DurationAll: p = flv::AMFWriteDouble(p, end, -1); break;
        case RtmpArg::True: p = flv::AMFWriteBoolean(p, end, 1); break;
        case RtmpArg::Live: p = flv::AMFWriteString(p, end, "live", 4); break;
        case RtmpArg::TimestampObject:
            p = flv::AMFWriteObject(p, end);
            p = write_named(p, end, "timestamp", values.timestamp);
            p = flv::AMFWriteObjectEnd(p, end);
            break;
        case RtmpArg::EnableObject:
            p = flv::AMFWriteObject(p, end);
            p = flv::AMFWriteNamedBoolean(p, end, "enable", 6, values.enable ? 1 : 0);
            p = flv::AMFWriteObjectEnd(p, end);
            break;
        }
    }
    // The writers are chained without a test between them, so this one check stands for the whole
    // command. An empty result means that it did not encode, which is how send_row() reads it.
    if (p == nullptr) return {};
    out.resize((size_t)(p - begin));
    return out;
}

// Builds the custom data message: its name, then an object whose single field "data" holds the
// bytes. Null data is accepted with size 0 and gives an empty text; an empty return means that the
// arguments were refused or the message did not encode.
std::string rtmp_encode_custom_data(const uint8_t *data, int size)
{
    if (size < 0 || (data == nullptr && size > 0)) return {};
    // The 64 spare bytes hold everything but the data: 3 bytes before the name, the name itself, 1
    // for the object marker, 6 for the key, 5 for the long string's marker and length, and 3 for
    // the object's end. That is 18 plus the name.
    std::string out((size_t)size + 64, '\0');
    uint8_t *begin = (uint8_t *)out.data();
    const uint8_t *end = begin + out.size();
    uint8_t *p = flv::AMFWriteString(begin, end, RTMP_AMF0_DATA_ON_CUSTOMDATA, strlen(RTMP_AMF0_DATA_ON_CUSTOMDATA));
    p = flv::AMFWriteObject(p, end);
    if (p != nullptr && end - p >= 2) {
        *p++ = 0;
        *p++ = 4;
        memcpy(p, "data", 4);
        p += 4;
    } else {
        p = nullptr;
    }
    // Always a long string, whatever the length: what the extension's
    // readers take.
    if (p != nullptr && end - p >= 5 + size) {
        *p++ = 0x0C;
        *p++ = (uint8_t)((uint32_t)size >> 24);
        *p++ = (uint8_t)((uint32_t)size >> 16);
        *p++ = (uint8_t)((uint32_t)size >> 8);
        *p++ = (uint8_t)size;
        if (size > 0) memcpy(p, data, (size_t)size);
        p += size;
    } else {
        p = nullptr;
    }
    p = flv::AMFWriteObjectEnd(p, end);
    if (p == nullptr) return {};
    out.resize((size_t)(p - begin));
    return out;
}

// Video messages into whole Annex-B frames, by the demuxer every RTMP
// server uses for its publishers.
class RtmpClientSession::VideoFrames : public flv::PublishDemuxer {
public:
    VideoFrames(RtmpClientSink *sink, int log_handle) : flv::PublishDemuxer(flv::PublishDemuxPolicy{}, log_handle),
                                                        m_sink(sink)
    {
    }

protected:
    // Called by the demuxer while demux_avc() runs, so the sink gets the frame before on_video()
    // returns. The pointer is passed on without a copy.
    int on_video_frame(uint32_t frame_type, const uint8_t *data, int len, int64_t timestamp) override
    {
        RtmpClientFrame f{RtmpFrameKind::Video, flv::kVideoCodecAvc};
        f.key = frame_type == FRAME_TYPE_I;
        f.timestamp = timestamp;
        f.data = data;
        f.size = len;
        m_sink->on_frame(f);
        return 0;
    }

private:
    RtmpClientSink *m_sink;
};

RtmpClientSession::RtmpClientSession(const RtmpClientTarget &target, const RtmpClientLimits &limits,
                                     RtmpClientSink *sink, int log_handle)
    : m_target(target), m_sink(sink), m_log_handle(log_handle), m_reader(log_handle),
      m_video(new VideoFrames(sink, log_handle))
{
    // The limits go to the reader before the first byte arrives, because the server decides how
    // many chunk streams it opens and how long its messages claim to be. Exceeding one surfaces in
    // receive() as a read error that closes the session.
    m_reader.set_limits(limits.max_chunk_streams, limits.max_message_size, limits.max_pending_bytes);
}

// Defaulted at a point where VideoFrames is a complete type, which destroying an owning smart
// pointer to it requires.
RtmpClientSession::~RtmpClientSession() = default;

void RtmpClientSession::emit(RtmpClientEventKind kind, const std::string &code, const std::string &description,
                             int detail)
{
    m_sink->on_event(RtmpClientEvent{kind, code, description, detail});
}

// Ends the session with one event and returns -1, so handlers can return its result directly and
// stop the loop in receive(). m_out is left alone, so bytes queued earlier can still be taken.
int RtmpClientSession::fail(RtmpClientEventKind kind, const std::string &code, const std::string &description)
{
    TOLM_LOG_ERROR(m_log_handle, "rtmp client closes: %s %s", code.c_str(), description.c_str());
    // Closed is set before the event goes out, so a sink that calls a send method from inside the
    // event is already refused.
    m_phase = Phase::Closed;
    emit(kind, code, description);
    return -1;
}

void RtmpClientSession::start()
{
    // A second call changes nothing; otherwise another C0 and C1 would land in the middle of the
    // stream.
    if (m_phase != Phase::Idle) return;
    // C0 (version 3), C1: time, four zero bytes and 1528 bytes of filler
    // from a cryptographic source (safe on every thread at once).
    std::string c0c1(kC0C1Size, '\0');
    c0c1[0] = 3;
    if (RAND_bytes((unsigned char *)&c0c1[9], kC0C1Size - 9) != 1) {
        for (int i = 9; i < kC0C1Size; ++i) c0c1[i] = (char)(i * 131);
    }
    m_c1 = c0c1.substr(1);
    m_out += c0c1;
    m_phase = Phase::WaitS0S1S2;
}

// Hands over the queued bytes and leaves the queue empty, so each byte is given out once. The
// caller has to write them in the order taken, and should ask again after start(), receive() and
// any send method, since each of these may add output.
std::string RtmpClientSession::take_output()
{
    std::string out;
    out.swap(m_out);
    return out;
}

// Takes any slice of the server's byte stream; slices need not match chunk or message borders.
// Returns 0 to go on and -1 once the session is closed, or when it has not been started.
int RtmpClientSession::receive(const char *bytes, int len)
{
    if (m_phase == Phase::Closed || m_phase == Phase::Idle) return -1;
    if (len <= 0) return 0;
    m_received += (uint64_t)len;
    bool direct = true;
    if (m_phase == Phase::WaitS0S1S2) {
        m_in.append(bytes, (size_t)len);
        // len is above 0 here, so m_in holds at least the version byte and a wrong server is
        // refused without waiting for all 3073 bytes.
        if (m_in.size() < (size_t)kS0S1S2Size) {
            // S0 alone tells whether the server speaks our version.
            if (m_in[0] != 3) return fail(RtmpClientEventKind::Failed, "handshake", "server version is not 3");
            return 0;
        }
        if (handshake() != 0) return -1;
        direct = false;  // what followed S2 is in m_in
    } else if (!m_in.empty()) {
        m_in.append(bytes, (size_t)len);
        direct = false;
    }
    // With nothing held back, the chunks are read from the caller's bytes
    // and only an incomplete tail is kept: most receives copy nothing.
    const char *data = direct ? bytes : m_in.data();
    const size_t size = direct ? (size_t)len : m_in.size();
    size_t pos = 0;
    int ret = 0;
    while (ret == 0 && pos < size && m_phase != Phase::Closed) {
        int used = 0;
        VrxCommonMessage *msg = nullptr;
        int r = m_reader.read_chunk(data + pos, (int)(size - pos), &used, &msg);
        // The position is not advanced for an incomplete chunk, so it is offered again from its
        // first byte. With 100 bytes received and a first chunk of 60, pos stops at 60 and 40
        // bytes are kept; the next 30 bytes are appended and reading restarts on those 70.
        if (r == VRX_CHUNK_NEED_MORE_DATA) break;
        if (r != 0) {
            ret = fail(RtmpClientEventKind::Failed, "chunk", "the chunk stream breaks the protocol or a limit");
            break;
        }
        pos += (size_t)used;
        // A null message with a good result means that the chunk was consumed but its message
        // still lacks further chunks.
        if (msg == nullptr) continue;
        std::unique_ptr<VrxCommonMessage> owner(msg);
        // Empty messages stop here. on_video() and on_audio() rely on that when they read the
        // first payload byte without checking the size. The message is freed at the end of this
        // pass, so a sink must copy whatever payload it wants to keep.
        if (msg->size > 0) ret = on_message(msg);
    }
    if (m_phase == Phase::Closed) {
        m_in.clear();
        return -1;
    }
    if (direct) {
        m_in.assign(bytes + pos, (size_t)len - pos);
    } else {
        m_in.erase(0, pos);
    }
    // This runs after the loop so that a window size received in this same call already counts.
    // m_received includes the handshake bytes.
    if (vrx_acknowledgement_due(m_received, m_acked, (int)m_in_ack_window)) {
        VrxAcknowledgementPacket ack;
        // The protocol's field has 32 bits, so the sent number wraps while both counters stay 64
        // bits wide: after 4294967306 bytes the acknowledgement says 10.
        ack.sequence_number = (uint32_t)m_received;
        send_control(&ack);
        m_acked = m_received;
    }
    return ret;
}

int RtmpClientSession::handshake()
{
    // receive() makes this test only while the answer is incomplete, so a server whose 3073 bytes
    // arrive in one piece is checked here.
    if (m_in[0] != 3) return fail(RtmpClientEventKind::Failed, "handshake", "server version is not 3");
    // C2 echoes S1, which is what servers that check C2 compare.
    m_out.append(m_in, 1, kC2Size);
    // S1 must be copied into C2 before this erase. What stays in m_in is whatever followed S2, and
    // receive() goes on to read it as chunks.
    m_in.erase(0, kS0S1S2Size);
    // The phase changes only after this event returns. A stepwise caller that calls connect_app()
    // from inside the event still meets WaitS0S1S2 and gets -1, so it has to call afterwards.
    emit(RtmpClientEventKind::HandshakeDone);
    m_phase = Phase::WaitConnect;
    if (!m_target.stepwise) send_connect();
    return 0;
}

void RtmpClientSession::send_connect()
{
    m_connect_sent = true;
    send_row(kConnect);
    VrxSetWindowAckSizePacket window;
    window.ackowledgement_window_size = m_target.window_ack_size;
    send_control(&window);
}

// Asks for the stream in the form that m_target.publish selects, and notes that it did, so a later
// play_or_publish() is refused. The phase stays WaitCreateStream until the answer arrives.
void RtmpClientSession::create_stream()
{
    m_stream_asked = true;
    if (m_target.publish) {
        send_row(kReleaseStream);
        send_row(kFCPublish);
        send_row(kPublishCreateStream);
    } else {
        send_row(kCreateStream);
    }
}

// The stepwise counterpart of the automatic connect in handshake(). It works once, after the
// handshake; a second connect would reuse transaction number 1.
int RtmpClientSession::connect_app()
{
    if (m_phase != Phase::WaitConnect || m_connect_sent) return -1;
    send_connect();
    return 0;
}

// Valid once, between the connect answer and the stream request. The role is stored before
// create_stream() because it picks the requests there, and on_command() reads it again to choose
// between publish and play when the stream exists.
int RtmpClientSession::play_or_publish(bool publish)
{
    if (m_phase != Phase::WaitCreateStream || m_stream_asked) return -1;
    m_target.publish = publish;
    create_stream();
    return 0;
}

// Queues one message whose body is already encoded, cut to the current output chunk size. With a
// chunk size of 128, a body of 300 bytes goes out in pieces of 128, 128 and 44.
void RtmpClientSession::send_body(uint8_t type, int cid, int stream_id, uint32_t timestamp, const char *body,
                                  int size)
{
    VrxMessageHeader h;
    h.message_type = type;
    h.payload_length = size;
    h.stream_id = stream_id;
    h.timestamp = timestamp;
    h.timestamp_delta = (int32_t)timestamp;
    h.perfer_cid = cid;
    vrx_chunk_message(&h, body, size, m_out_chunk_size, m_out);
}

void RtmpClientSession::send_row(const RtmpCommandRow &row, const RtmpCommandValues &values)
{
    const int sid = row.on_stream ? m_stream_id : 0;
    std::string body = rtmp_encode_command(row, m_target, m_stream_id, values);
    if (body.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "rtmp client: %s does not encode", row.name);
        return;
    }
    // Remembered under its number so that on_command() can tell which request a _result or _error
    // belongs to. A row that did not encode has returned above and leaves no entry waiting for an
    // answer.
    if (row.transaction_id > 0) m_pending[row.transaction_id] = row.name;
    send_body(RTMP_MSG_AMF0CommandMessage, row.on_stream ? RTMP_CID_OverStream : RTMP_CID_OverConnection, sid, 0,
              body.data(), (int)body.size());
}

void RtmpClientSession::send_control(VrxPacket *packet)
{
    VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    if (vrx_encode_packet_message(m_log_handle, packet, 0, header, body, size) != 0 || size == 0) return;
    vrx_chunk_message(&header, body.get(), size, m_out_chunk_size, m_out);
    // The new size takes effect only after the message announcing it has been queued with the old
    // one, since the server switches on reading it. Setting it earlier would put the two sides out
    // of step.
    if (auto *cs = dynamic_cast<VrxSetChunkSizePacket *>(packet)) m_out_chunk_size = cs->chunk_size;
}

int RtmpClientSession::on_message(VrxCommonMessage *msg)
{
    VrxMessageHeader &h = msg->header;
    // The sink sees the raw message before the session acts on it, so it also gets messages that
    // are ignored or that close the session further down. Protocol control messages are not
    // offered to it. AMF3 data goes no further than this.
    if (h.is_audio() || h.is_video() || h.is_amf0_data() || h.is_amf3_data() || h.is_amf0_command())
        m_sink->on_message((uint8_t)h.message_type, (uint32_t)h.timestamp, msg->payload, msg->size);
    if (h.is_set_chunk_size() || h.is_window_ackledgement_size() || h.is_user_control_message() ||
        h.is_set_peer_bandwidth() || h.is_ackledgement())
        return on_control(msg);
    if (h.is_amf0_command()) return on_command(msg);
    if (h.is_amf0_data()) return on_data(msg);
    // Media is decoded only for a player whose stream exists. Data messages were handled above, so
    // metadata is taken in earlier phases and by publishers too.
    if (m_phase != Phase::Started || m_target.publish) return 0;
    if (h.is_video()) return on_video(msg);
    if (h.is_audio()) return on_audio(msg);
    return 0;
}

int RtmpClientSession::on_control(VrxCommonMessage *msg)
{
    if (msg->header.is_set_peer_bandwidth() || msg->header.is_ackledgement()) return 0;
    static const std::map<double, std::string> kNoRequests;
    VrxPacket *packet = nullptr;
    if (vrx_decode_message(m_log_handle, msg, kNoRequests, &packet) != 0 || packet == nullptr)
        return fail(RtmpClientEventKind::Failed, "control", "a protocol control message does not decode");
    std::unique_ptr<VrxPacket> owner(packet);
    if (auto *cs = dynamic_cast<VrxSetChunkSizePacket *>(packet)) {
        // Applied at once, because the very next chunk read by the loop in receive() may already
        // use the new size.
        if (m_reader.set_in_chunk_size(cs->chunk_size) != 0)
            return fail(RtmpClientEventKind::Failed, "control", "chunk size below 1");
        return 0;
    }
    // The helper works on a local copy of the window, which is stored back below for the
    // acknowledgement check in receive(). When it reports a ping, the server's number is returned
    // unchanged in the pong.
    int window = (int)m_in_ack_window;
    int32_t ping = 0;
    if (vrx_take_peer_control(m_log_handle, packet, window, &ping)) {
        VrxUserControlPacket pong;
        pong.event_type = SrcPCUCPingResponse;
        pong.event_data = ping;
        send_control(&pong);
    }
    m_in_ack_window = window;
    return 0;
}

int RtmpClientSession::on_command(VrxCommonMessage *msg)
{
    VrxStream stream;
    // A command that can't be read is dropped and the session goes on, unlike a broken control
    // message, which closes it.
    if (stream.initialize(msg->payload, msg->size) != 0) return 0;
    VrxCallPacket call;
    if (call.decode(&stream) != 0) {
        TOLM_LOG_WARN(m_log_handle, "rtmp client: a command of %d bytes does not decode, ignored", msg->size);
        return 0;
    }
    const std::string &name = call.command_name;
    // The information object follows a null command object; a server that
    // leaves the null out puts it first.
    VrxAmf0Any *info = call.arguments != nullptr ? call.arguments : call.command_object;
    if (name == kKeepAliveName || name == kEnableVideoName || name == kInsertKeyframeName) return on_extension(call);
    if (name == RTMP_AMF0_COMMAND_RESULT || name == RTMP_AMF0_COMMAND_ERROR) {
        auto it = m_pending.find(call.transaction_id);
        if (it == m_pending.end()) return 0;  // the answer to nothing we wait for
        // The name is copied before the erase invalidates the iterator. Since the entry goes with
        // the first answer, a repeated answer to the same number finds nothing and is ignored.
        std::string request = it->second;
        m_pending.erase(it);
        if (name == RTMP_AMF0_COMMAND_ERROR) {
            // releaseStream and FCPublish may be refused by servers that
            // do not know them; the publish itself still decides.
            if (request == "releaseStream" || request == "FCPublish") return 0;
            return fail(RtmpClientEventKind::Refused, text_of(info, "code"),
                        request + " refused: " + text_of(info, "description"));
        }
        if (request == "connect") {
            // The extension protocol stands among the server's properties
            // (the command object) or in its information object.
            m_peer_ext_protocol = text_of(call.command_object, "extprotocol");
            if (m_peer_ext_protocol.empty()) m_peer_ext_protocol = text_of(call.arguments, "extprotocol");
            // Set before the event, so a stepwise caller may call play_or_publish() from inside
            // Connected.
            m_phase = Phase::WaitCreateStream;
            emit(RtmpClientEventKind::Connected, text_of(info, "code"), m_peer_ext_protocol);
            if (!m_target.stepwise) create_stream();
        } else if (request == "createStream" && m_phase == Phase::WaitCreateStream) {
            if (call.arguments == nullptr || !call.arguments->is_number())
                return fail(RtmpClientEventKind::Failed, "createStream", "the answer carries no stream id");
            const double id = call.arguments->to_number();
            // An id from 1 up to 16777215 is kept without its fraction, and anything else becomes
            // 1. So 5 stays 5, while 0, -3 and 16777216 all give 1. Testing the double first also
            // keeps a value that no int can hold away from the cast.
            m_stream_id = id >= 1 && id < 16777216 ? (int)id : 1;
            emit(RtmpClientEventKind::StreamCreated, {}, {}, m_stream_id);
            // Set after the StreamCreated event, so media that a sink tries to send from inside it
            // is refused and can't go out ahead of the publish command.
            m_phase = Phase::Started;
            if (m_target.publish) {
                // A publisher announces its chunk size before publish, so publish and the media
                // after it are cut to the new size. A player sends play and the buffer length
                // first, still cut to the old size.
                VrxSetChunkSizePacket cs;
                cs.chunk_size = m_target.chunk_size;
                send_control(&cs);
                send_row(kPublish);
            } else {
                send_row(kPlay);
                VrxUserControlPacket buffer;
                buffer.event_type = SrcPCUCSetBufferLength;
                buffer.event_data = m_stream_id;
                buffer.extra_data = m_target.buffer_length_ms;
                send_control(&buffer);
                VrxSetChunkSizePacket cs;
                cs.chunk_size = m_target.chunk_size;
                send_control(&cs);
            }
        }
        return 0;
    }
    if (name == RTMP_AMF0_COMMAND_ON_STATUS) {
        const std::string level = text_of(info, "level");
        const std::string code = text_of(info, "code");
        const std::string description = text_of(info, "description");
        // An error level closes the session whatever the code says, so the codes below are
        // compared only for statuses of other levels.
        if (level == "error") return fail(RtmpClientEventKind::Refused, code, description);
        if (code == "NetStream.Play.Start") {
            emit(RtmpClientEventKind::Playing, code, description);
        } else if (code == "NetStream.Publish.Start") {
            emit(RtmpClientEventKind::Publishing, code, description);
        } else {
            emit(RtmpClientEventKind::Status, code, description);
        }
    }
    // onBWDone, onFCPublish and the other calls want no answer.
    return 0;
}

// The extension's commands name their transaction and carry their value in
// the fourth place; one without it breaks the extension and ends the
// session.
int RtmpClientSession::on_extension(VrxCallPacket &call)
{
    const std::string &name = call.command_name;
    RtmpCommandValues v;
    // The answer must carry the request's number; the cast drops a fraction, so 7.9 is answered as
    // 7.
    v.transaction_id = (double)(int64_t)call.transaction_id;
    if (m_phase == Phase::Idle || m_phase == Phase::WaitS0S1S2 || m_phase == Phase::WaitConnect)
        return fail(RtmpClientEventKind::Failed, name, "an extension command before the connection");
    if (call.arguments == nullptr)
        return fail(RtmpClientEventKind::Failed, name, "an extension command without its value");
    VrxAmf0Any *arg = call.arguments;
    // Only the presence of a value matters here, so an AMF null will do, which is also what this
    // client's own request sends.
    if (name == kInsertKeyframeName) {
        emit(RtmpClientEventKind::InsertKeyframe);
        send_row(kInsertKeyframeAnswer, v);
        return 0;
    }
    VrxAmf0Any *field = arg->is_object() ? arg->to_object()->get_property(name == kKeepAliveName ? "timestamp" : "enable")
                                         : nullptr;
    if (name == kKeepAliveName) {
        if (field == nullptr || !field->is_number())
            return fail(RtmpClientEventKind::Failed, name, "a keep-alive without its timestamp");
        v.timestamp = (double)(int64_t)field->to_number();
        // The event detail is an int while the answer keeps the whole number. A timestamp of
        // 4294967301 reaches the sink as 5 but is sent back as 4294967301.
        emit(RtmpClientEventKind::KeepAlive, {}, {}, (int)(int64_t)field->to_number());
        send_row(kKeepAliveAnswer, v);
        return 0;
    }
    if (field == nullptr || !field->is_boolean())
        return fail(RtmpClientEventKind::Failed, name, "an enable-video without its flag");
    v.enable = field->to_boolean();
    emit(RtmpClientEventKind::EnableVideo, {}, {}, v.enable ? 1 : 0);
    send_row(kEnableVideoAnswer, v);
    return 0;
}

// Like the two requests after it, this needs an answered connect but not a stream, and takes the
// next number from the shared counter m_own_transactions. The row's own number is -1, so nothing
// is entered in m_pending.
int RtmpClientSession::send_keep_alive()
{
    if (m_phase != Phase::WaitCreateStream && m_phase != Phase::Started) return -1;
    RtmpCommandValues v;
    v.transaction_id = ++m_own_transactions;
    send_row(kKeepAlive, v);
    return 0;
}

int RtmpClientSession::send_enable_video(bool enable)
{
    if (m_phase != Phase::WaitCreateStream && m_phase != Phase::Started) return -1;
    RtmpCommandValues v;
    v.transaction_id = ++m_own_transactions;
    v.enable = enable;
    send_row(kEnableVideo, v);
    return 0;
}

int RtmpClientSession::send_insert_keyframe()
{
    if (m_phase != Phase::WaitCreateStream && m_phase != Phase::Started) return -1;
    RtmpCommandValues v;
    v.transaction_id = ++m_own_transactions;
    send_row(kInsertKeyframe, v);
    return 0;
}

// Returns 0 when the message is queued, 1 when the server named no extension protocol in its
// connect answer, and -1 without a stream or when the data does not encode. The 1 leaves the
// session usable and queues nothing.
int RtmpClientSession::send_custom_data(const uint8_t *data, int size)
{
    if (m_phase != Phase::Started) return -1;
    if (m_peer_ext_protocol.empty()) return 1;
    const std::string body = rtmp_encode_custom_data(data, size);
    if (body.empty()) return -1;
    send_body(RTMP_MSG_AMF0DataMessage, RTMP_CID_OverStream, m_stream_id, 0, body.data(), (int)body.size());
    return 0;
}

int RtmpClientSession::send_message(uint8_t type, const uint8_t *body, int size, uint32_t timestamp)
{
    // Commands may also go out between connect and the stream (the
    // bandwidth test's exchange runs there, on stream 0).
    const bool command_before_stream = m_phase == Phase::WaitCreateStream && type == RTMP_MSG_AMF0CommandMessage;
    // Unlike send_media(), this does not ask for the publisher role, so a player can send messages
    // as well. The body must already be encoded for its type.
    if ((m_phase != Phase::Started && !command_before_stream) || body == nullptr || size <= 0) return -1;
    const int cid = type == RTMP_MSG_VideoMessage   ? RTMP_CID_Video
                    : type == RTMP_MSG_AudioMessage ? RTMP_CID_Audio
                                                    : RTMP_CID_OverStream;
    send_body(type, cid, m_stream_id, timestamp, (const char *)body, size);
    return 0;
}

int RtmpClientSession::on_data(VrxCommonMessage *msg)
{
    VrxStream stream;
    if (stream.initialize(msg->payload, msg->size) != 0) return 0;
    const std::string custom = RTMP_AMF0_DATA_ON_CUSTOMDATA;
    const uint8_t *bytes = (const uint8_t *)msg->payload;
    // The name is compared on the raw bytes: marker 0x02, a two-byte length whose high byte is 0,
    // then the text. This leaves the stream at its start, so whichever packet is decoded next
    // reads the message from the beginning.
    if (msg->size >= (int)(3 + custom.size()) && bytes[0] == 0x02 && bytes[1] == 0 && bytes[2] == custom.size() &&
        memcmp(bytes + 3, custom.data(), custom.size()) == 0) {
        // Its object's "data" text; a message without one still tells the
        // program that custom data came.
        VrxOnCustomDataPacket packet;
        std::string text;
        if (packet.decode(&stream) == 0 && packet.data != nullptr) {
            VrxAmf0Any *d = packet.data->get_property("data");
            if (d != nullptr && d->is_string()) text = d->to_str();
            if (d != nullptr && d->is_long_string()) text = d->to_long_str();
        }
        m_sink->on_custom_data((const uint8_t *)text.data(), (int)text.size());
        return 0;
    }
    VrxOnMetaDataPacket packet;
    if (packet.decode(&stream) != 0 || packet.name != RTMP_AMF0_DATA_ON_METADATA) return 0;
    // An ECMA array arrives here as an object (its element count is never
    // trusted); both forms read the same.
    const flv::FlvMetadata md = read_flv_metadata(packet.metadata).value_or(flv::FlvMetadata());
    // m_metadata is kept between messages and these fields change only when the message carries
    // them, so a partial update keeps the earlier width or codec. The two publisher texts further
    // down are replaced each time, and become empty when absent.
    if (md.width) m_metadata.width = flv::metadata_int(*md.width);
    if (md.height) m_metadata.height = flv::metadata_int(*md.height);
    if (md.framerate) m_metadata.frame_rate = *md.framerate;
    if (md.videocodecid) m_metadata.video_codec_id = flv::metadata_int(*md.videocodecid);
    if (md.audiocodecid) m_metadata.audio_codec_id = flv::metadata_int(*md.audiocodecid);
    if (md.audiosamplerate) m_metadata.audio_sample_rate = flv::metadata_int(*md.audiosamplerate);
    if (md.audiosamplesize) m_metadata.audio_sample_size = flv::metadata_int(*md.audiosamplesize);
    VrxAmf0Any *stereo = packet.metadata != nullptr ? packet.metadata->get_property("stereo") : nullptr;
    if (stereo != nullptr && stereo->is_boolean()) m_metadata.audio_channels = stereo->to_boolean() ? 2 : 1;
    VrxAmf0Any *channels = packet.metadata != nullptr ? packet.metadata->get_property("audiochannels") : nullptr;
    // Read after "stereo" so that an explicit count wins: stereo true with audiochannels 6 gives
    // 6.
    if (channels != nullptr && channels->is_number()) m_metadata.audio_channels = flv::metadata_int(channels->to_number());
    m_metadata.publisher_info = text_of(packet.metadata, "publisherinfo");
    m_metadata.publisher_version = text_of(packet.metadata, "publisherver");
    VrxAmf0Any *duration = packet.metadata != nullptr ? packet.metadata->get_property("duration") : nullptr;
    // The message gives seconds and the field holds milliseconds, so 12.5 becomes 12500.
    if (duration != nullptr && duration->is_number()) m_metadata.duration_ms = flv::metadata_int(duration->to_number() * 1000);
    m_sink->on_metadata(m_metadata);
    return 0;
}

int RtmpClientSession::on_video(VrxCommonMessage *msg)
{
    const flv::VideoTagHeader head = flv::read_video_tag_header((uint8_t)msg->payload[0]);
    // Codec 12 is the common H.265 extension, 13 the maker's own framing;
    // the extended header (bit 7) carries a FourCC, of which we take none.
    if (head.codec_id == 12 || head.codec_id == flv::kVideoCodecHevcPrivate || (msg->payload[0] & 0x80) != 0)
        return fail(RtmpClientEventKind::Unsupported, "video",
                    "H.265 (or an extended video header) is not taken by this client");
    if (head.codec_id != flv::kVideoCodecAvc) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "rtmp client: video codec %d dropped",
                         head.codec_id);
        return 0;
    }
    // Fills in the codec for a stream that sent no metadata; the sink sees it with the next
    // on_metadata() call.
    if (m_metadata.video_codec_id == 0) m_metadata.video_codec_id = flv::kVideoCodecAvc;
    flv::AvcPacket avc;
    if (!flv::read_avc_packet((const uint8_t *)msg->payload, msg->size, &avc)) return 0;
    if (avc.packet_type == flv::kAvcSequenceHeader) m_have_avc_config = true;
    // Once a sequence header has come, the flag stays set and the demuxer gets every later
    // message. Until then only NAL unit messages take the other path.
    if (!m_have_avc_config && avc.packet_type == flv::kAvcNalu) return avc_without_config(msg, head, avc);
    int r = m_video->demux_avc(msg->payload, msg->size, msg->header.timestamp);
    if (r < 0)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "rtmp client: a video message of %d bytes dropped", msg->size);
    return 0;
}

// Pictures before the sequence header: the NAL units of the message in
// Annex B with four-byte lengths assumed (what every encoder sends), so that
// the output is Annex B from its first frame on.
int RtmpClientSession::avc_without_config(VrxCommonMessage *msg, const flv::VideoTagHeader &head,
                                          const flv::AvcPacket &avc)
{
    std::string frame;
    // The reader walks length-prefixed units and each length is replaced by a start code: 00 00 00
    // 05 and five bytes become 00 00 00 01 and the same five bytes. Reading stops at the first
    // result that is not a unit, and the units collected so far still form a frame.
    flv::AvcNaluReader reader(avc.body, avc.body_size, 4);
    flv::AvcNaluReader::Nalu unit;
    while (reader.next(&unit) == flv::AvcNaluReader::kUnit) {
        if (unit.size <= 0) continue;
        // The count is needed because the literal begins with a zero byte; without it, append()
        // would see an empty text.
        frame.append("\0\0\0\1", 4);
        frame.append((const char *)unit.data, (size_t)unit.size);
    }
    if (frame.empty()) return 0;
    RtmpClientFrame f{RtmpFrameKind::Video, flv::kVideoCodecAvc};
    f.key = head.frame_type == flv::kFrameTypeKey;
    f.timestamp = msg->header.timestamp;
    // The frame lives in a local string, so the sink has to copy it before on_frame() returns.
    f.data = (const uint8_t *)frame.data();
    f.size = (int)frame.size();
    m_sink->on_frame(f);
    return 0;
}

int RtmpClientSession::on_audio(VrxCommonMessage *msg)
{
    const uint8_t *tag = (const uint8_t *)msg->payload;
    const flv::AudioTagHeader head = flv::read_audio_tag_header(tag[0]);
    RtmpClientFrame f{RtmpFrameKind::Audio, head.sound_format};
    f.timestamp = msg->header.timestamp;
    f.sound_rate = head.sound_rate;
    f.sound_size = head.sample_16bit ? 1 : 0;
    f.sound_type = head.stereo ? 1 : 0;
    if (head.sound_format == flv::kSoundFormatAac) {
        flv::AacPacket aac;
        if (!flv::read_aac_packet(tag, msg->size, &aac)) return 0;
        if (aac.packet_type == flv::kAacSequenceHeader) {
            // The AAC configuration is stored and reported as metadata, not as a frame. A later
            // sequence header replaces it and is reported again.
            m_metadata.aac_config.assign((const char *)aac.body, (size_t)aac.body_size);
            if (m_metadata.audio_codec_id < 0) m_metadata.audio_codec_id = flv::kSoundFormatAac;
            m_sink->on_metadata(m_metadata);
            return 0;
        }
        if (m_metadata.aac_config.empty() || aac.body_size <= 0) return 0;  // undecodable without its config
        f.data = aac.body;
        f.size = aac.body_size;
    } else if (head.sound_format == flv::kSoundFormatG711A || head.sound_format == flv::kSoundFormatG711U) {
        if (msg->size < 2) return 0;
        // G.711 has only the one-byte tag header, so the samples start at the second byte, and a
        // message of one byte holds none.
        f.data = tag + 1;
        f.size = msg->size - 1;
    } else {
        return 0;
    }
    m_sink->on_frame(f);
    return 0;
}

// For publishers with a created stream only. The body goes out unchanged, so it has to begin with
// its FLV tag header, as received media does in on_video() and on_audio().
int RtmpClientSession::send_media(bool video, const uint8_t *body, int size, uint32_t timestamp)
{
    if (m_phase != Phase::Started || !m_target.publish || body == nullptr || size <= 0) return -1;
    send_body(video ? RTMP_MSG_VideoMessage : RTMP_MSG_AudioMessage, video ? RTMP_CID_Video : RTMP_CID_Audio,
              m_stream_id, timestamp, (const char *)body, size);
    return 0;
}

int RtmpClientSession::send_metadata(const RtmpClientMetadata &md)
{
    if (m_phase != Phase::Started || !m_target.publish) return -1;
    // A fixed size is enough because the names are constant and no free text is written: with the
    // audio fields the message takes 178 bytes, without them 93.
    std::string out(512, '\0');
    uint8_t *begin = (uint8_t *)out.data();
    const uint8_t *end = begin + out.size();
    uint8_t *p = flv::AMFWriteString(begin, end, "onMetaData", 10);
    p = flv::AMFWriteObject(p, end);
    p = write_named(p, end, "width", (double)md.width);
    p = write_named(p, end, "height", (double)md.height);
    p = write_named(p, end, "framerate", md.frame_rate);
    p = write_named(p, end, "videocodecid", (double)md.video_codec_id);
    // A negative codec id stands for no known audio, as in on_audio(), and leaves out the four
    // audio fields together. "stereo" is true for exactly two channels.
    if (md.audio_codec_id >= 0) {
        p = write_named(p, end, "audiocodecid", (double)md.audio_codec_id);
        p = write_named(p, end, "audiosamplerate", (double)md.audio_sample_rate);
        p = write_named(p, end, "audiosamplesize", (double)md.audio_sample_size);
        p = flv::AMFWriteNamedBoolean(p, end, "stereo", 6, md.audio_channels == 2);
    }
    p = flv::AMFWriteObjectEnd(p, end);
    if (p == nullptr) return -1;
    send_body(RTMP_MSG_AMF0DataMessage, RTMP_CID_OverStream, m_stream_id, 0, out.data(), (int)(p - begin));
    return 0;
}

}  // namespace vrx
