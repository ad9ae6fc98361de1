/*
 * Turns the byte stream of an RTMP connection into messages and packets, and messages back into
 * chunks. On the way in, read_message feeds read_chunk one chunk at a time, and each chunk stream
 * id keeps its last header and half-built message in a map, because chunks of several messages may
 * be interleaved. A finished message leaves the reader, and vrx_decode_message then picks a packet
 * class for it and lets that packet parse the payload. Parsing depends on the current incoming
 * chunk size, so a change to it must be applied before the bytes after it are read. The writing
 * half keeps no state between calls.
 */
#include "rtmp/rtmp_protocol_chunk.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "securec.h"

namespace vrx {

namespace {

// Messages up to this size get their whole buffer at the first chunk; longer
// ones grow with the bytes that arrive.
constexpr int kWholeAllocationLimit = 64 * 1024;

uint32_t be24(const uint8_t *p)
{
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

// The casts come before the shifts: a byte promoted to int and shifted by 24 could reach the sign
// bit.
uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Used for the message stream id, the one little-endian field of the chunk header: bytes 01 00 00
// 00 give 1.
uint32_t le32(const uint8_t *p)
{
    return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}

}  // namespace

VrxChunkReader::VrxChunkReader(int log_handle) : m_log_handle(log_handle) {}

VrxChunkReader::~VrxChunkReader()
{
    for (auto &it : m_chunk_streams) {
        delete it.second;
    }
}

// Out-of-range limits are clamped, not refused. A message size limit of 0 lets just empty messages
// through, and so does a pending limit of 0. Lowering the stream limit drops nothing: ids already
// in the map keep working and new ones are refused.
void VrxChunkReader::set_limits(int max_chunk_streams, int max_message_size, int64_t max_pending_bytes)
{
    m_max_chunk_streams = max_chunk_streams > 0 ? max_chunk_streams : 1;
    m_max_message_size = max_message_size >= 0 ? max_message_size : 0;
    m_max_pending_bytes = max_pending_bytes >= 0 ? max_pending_bytes : 0;
}

// The size applies from the next chunk on, even in the middle of a message, since read_chunk works
// out each part afresh. Below 1 a chunk would carry no payload and a message could not advance, so
// the old size is kept.
int VrxChunkReader::set_in_chunk_size(int size)
{
    if (size < 1) {
        TOLM_LOG_ERROR(m_log_handle, "refuse chunk size %d, keep %d", size, m_in_chunk_size);
        return -1;
    }
    m_in_chunk_size = size;
    return 0;
}

VrxChunkStream *VrxChunkReader::find_chunk_stream(int cid)
{
    auto it = m_chunk_streams.find(cid);
    return it != m_chunk_streams.end() ? it->second : nullptr;
}

// Sums the announced lengths of messages under way, not the bytes received: one with 128 of 100000
// bytes in hand counts as 100000. Starting a message thus reserves room for all of it.
int64_t VrxChunkReader::pending_bytes() const
{
    int64_t sum = 0;
    for (const auto &it : m_chunk_streams) {
        const VrxChunkStream *cs = it.second;
        if (cs->msg != nullptr && cs->msg->size > 0) {
            sum += cs->msg->header.payload_length;
        }
    }
    return sum;
}

// Makes room for `need` bytes in the message under assembly, keeping those already received.
// cs->msg must exist with its header set, and need must not exceed the payload length. For 1000000
// bytes in chunks of 128 the capacity goes 65536, 131072, 262144, 524288, 1000000.
int VrxChunkReader::grow_payload(VrxChunkStream *cs, int need)
{
    VrxCommonMessage *msg = cs->msg;
    if (need <= cs->msg_capacity && msg->payload != nullptr) {
        return 0;
    }
    int64_t length = msg->header.payload_length;
    int64_t target = need;
    if (length <= kWholeAllocationLimit) {
        target = length;
    } else {
        // Doubling keeps the total copying linear in the message length, and memory follows what
        // was really received, so a header announcing a huge length costs little by itself.
        int64_t doubled = (int64_t)cs->msg_capacity * 2;
        if (doubled > target) {
            target = std::min(doubled, length);
        }
        target = std::max(target, (int64_t)std::min<int64_t>(kWholeAllocationLimit, length));
    }
    // The old buffer is still untouched here, so a failed allocation loses no received bytes.
    char *buf = new (std::nothrow) char[(size_t)target];
    if (buf == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "no memory for a message of %d bytes", (int)length);
        return -1;
    }
    if (msg->payload != nullptr && msg->size > 0) {
        (void)memcpy_s(buf, (size_t)target, msg->payload, (size_t)msg->size);
    }
    // Freed after the copy above, which reads from it.
    delete[] msg->payload;
    msg->payload = buf;
    cs->msg_capacity = (int)target;
    return 0;
}

// Parses one chunk at the start of bytes. It returns VRX_CHUNK_NEED_MORE_DATA with nothing
// consumed or changed when the chunk is not all in hand, so the caller retries with the same bytes
// plus more; -1 on failure; 0 when the chunk was taken. *pmsg is set just when the chunk completes
// a message, which then belongs to the caller.
int VrxChunkReader::read_chunk(const char *bytes, int len, int *consumed, VrxCommonMessage **pmsg)
{
    *consumed = 0;
    *pmsg = nullptr;
    const uint8_t *p = (const uint8_t *)bytes;
    if (bytes == nullptr || len < 1) {
        return VRX_CHUNK_NEED_MORE_DATA;
    }

    // Basic header.
    int fmt = (p[0] >> 6) & 0x03;
    // The low six bits hold ids 2 to 63 directly; 0 and 1 are escapes for one or two more id
    // bytes.
    int cid = p[0] & 0x3F;
    int bh_size = 1;
    if (cid == 0) {
        if (len < 2) {
            return VRX_CHUNK_NEED_MORE_DATA;
        }
        cid = 64 + p[1];
        bh_size = 2;
    } else if (cid == 1) {
        if (len < 3) {
            return VRX_CHUNK_NEED_MORE_DATA;
        }
        // The low byte comes first: 0x24 0x01 gives 64 + 36 + 256 = 356. The highest id is 64 +
        // 255 + 256 * 255 = 65599.
        cid = 64 + p[1] + 256 * p[2];
        bh_size = 3;
    }

    VrxChunkStream *cs = find_chunk_stream(cid);
    // Checked for unknown ids alone, so streams already open go on working at the limit.
    if (cs == nullptr && chunk_stream_count() >= m_max_chunk_streams) {
        TOLM_LOG_ERROR(m_log_handle, "too many chunk streams, refuse cid=%d beyond %d", cid, m_max_chunk_streams);
        return -1;
    }
    // A fresh stream has no earlier header to inherit from, while first_chunk means that no
    // message is partly received. A stream that has completed a message is no longer fresh, yet
    // its next chunk is again a first chunk.
    bool fresh = cs == nullptr || cs->msg_count == 0;
    bool first_chunk = cs == nullptr || cs->msg == nullptr || cs->msg->size == 0;
    bool librtmp_fmt1 = false;
    if (fresh && fmt != 0) {
        // A fmt 1 header lacks just the stream id, so the one a new VrxMessageHeader starts with
        // is kept.
        if (cid == RTMP_CID_ProtocolControl && fmt == 1) {
            librtmp_fmt1 = true;
        } else {
            TOLM_LOG_ERROR(m_log_handle, "chunk stream is fresh, fmt must be %d, actual is %d. cid=%d, ret=%d", 0,
                           fmt, cid, -1);
            return -1;
        }
    }
    if (fmt == 0 && !first_chunk) {
        TOLM_LOG_ERROR(m_log_handle, "chunk stream exists, fmt must not be %d, actual is %d. ret=%d", fmt, fmt, -1);
        return -1;
    }

    // Message header, worked out on copies so that a chunk whose bytes are
    // not all in hand changes nothing.
    static const int kMessageHeaderSizes[] = {11, 7, 3, 0};
    int mh_size = kMessageHeaderSizes[fmt];
    // Covers every fixed field read below; the extended timestamp has its own check.
    if (len < bh_size + mh_size) {
        return VRX_CHUNK_NEED_MORE_DATA;
    }
    VrxMessageHeader h;
    bool extended = false;
    if (cs != nullptr) {
        h = cs->header;
        extended = cs->extended_timestamp;
    } else {
        h.perfer_cid = cid;
    }
    const uint8_t *q = p + bh_size;
    if (fmt <= 2) {
        uint32_t ts = be24(q);
        q += 3;
        // Kept even for fmt 0, because a later fmt 3 that starts a message adds it again. After
        // fmt 0 with 1000 and fmt 2 with 40 the time is 1040, and a new message under fmt 3 gets
        // 1080.
        h.timestamp_delta = (int32_t)ts;
        // 0xFFFFFF says that the real value follows in four bytes, so the timestamp is left alone
        // until they are read.
        extended = ts >= 0xFFFFFF;
        if (!extended) {
            if (fmt == 0) {
                h.timestamp = ts;
            } else {
                h.timestamp += ts;
            }
        }
        if (fmt <= 1) {
            int32_t length = (int32_t)be24(q);
            uint8_t type = q[3];
            q += 4;
            // The buffer size and the test for completion rest on this length, so it must hold for
            // the whole message.
            if (!first_chunk && length != h.payload_length) {
                TOLM_LOG_ERROR(m_log_handle, "msg exists in chunk cache, size=%d cannot change to %d, ret=%d",
                               h.payload_length, length, -1);
                return -1;
            }
            h.payload_length = length;
            h.message_type = type;
            if (fmt == 0) {
                h.stream_id = (int32_t)le32(q);
                q += 4;
            }
        }
    } else if (first_chunk && !extended) {
        // A new message without a message header repeats the last delta; a continuation chunk
        // skips this and keeps its message's time.
        h.timestamp += h.timestamp_delta;
    }
    int header_size = bh_size + mh_size;
    if (extended) {
        if (len < header_size + 4) {
            return VRX_CHUNK_NEED_MORE_DATA;
        }
        int64_t ts = (int64_t)(be32(q) & 0x7FFFFFFF);
        // Some senders do not repeat the extended timestamp in continuation chunks, so the four
        // bytes are compared with the message's time. At 20000000 (0x01312D00), bytes 01 31 2D 00
        // count as header; others stay unconsumed and are read as payload.
        if (!first_chunk && h.timestamp != 0 && h.timestamp != ts) {
            // These four bytes are payload, not a repeated timestamp.
            TOLM_LOG_INFO(m_log_handle, "no 4bytes extended timestamp in the continued chunk");
        } else {
            h.timestamp = ts;
            header_size += 4;
        }
    }
    // Keeps times within 31 bits, so a sum wraps: 0x7FFFFFF0 plus 0x20 becomes 0x10.
    h.timestamp &= 0x7FFFFFFF;

    if (h.payload_length < 0 || h.payload_length > m_max_message_size) {
        // Any peer can send such a header, on as many connections as it
        // likes.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "message of %d bytes exceeds the limit of %d, cid=%d", h.payload_length, m_max_message_size,
                         cid);
        return -1;
    }

    // Payload part.
    int received = first_chunk ? 0 : cs->msg->size;
    // A payload of 300 with a chunk size of 128 arrives as 128, 128 and 44.
    int part = std::min(h.payload_length - received, m_in_chunk_size);
    if (len - header_size < part) {
        return VRX_CHUNK_NEED_MORE_DATA;
    }
    // Tested once per message, as it starts; later chunks are already covered by the length
    // reserved here.
    if (first_chunk && part > 0 && pending_bytes() + h.payload_length > m_max_pending_bytes) {
        TOLM_LOG_ERROR(m_log_handle, "messages being reassembled would exceed %lld bytes, cid=%d",
                       (long long)m_max_pending_bytes, cid);
        return -1;
    }

    // The chunk is complete: apply it.
    if (cs == nullptr) {
        // The map entry is made this late so that refused or incomplete chunks leave no stream
        // behind.
        cs = new VrxChunkStream(cid);
        m_chunk_streams[cid] = cs;
    }
    if (librtmp_fmt1) {
        TOLM_LOG_WARN(m_log_handle, "accept cid=2, fmt=1 to make librtmp happy.");
    }
    cs->fmt = (char)fmt;
    cs->header = h;
    cs->extended_timestamp = extended;
    cs->msg_count++;
    if (cs->msg == nullptr) {
        cs->msg = new VrxCommonMessage();
        cs->msg_capacity = 0;
    }
    VrxCommonMessage *msg = cs->msg;
    msg->header = h;
    *consumed = header_size;

    // An empty message is complete with its header, so it goes out without a payload buffer being
    // grown.
    if (h.payload_length == 0) {
        TOLM_LOG_INFO(m_log_handle, "get an empty RTMP message(type=%d, size=%d, time=%lld, sid=%d)",
                      h.message_type, h.payload_length, (long long)h.timestamp, h.stream_id);
        cs->msg = nullptr;
        cs->msg_capacity = 0;
        *pmsg = msg;
        return 0;
    }
    if (grow_payload(cs, received + part) != 0) {
        return -1;
    }
    if (part > 0) {
        (void)memcpy_s(msg->payload + received, (size_t)(cs->msg_capacity - received), bytes + header_size,
                       (size_t)part);
    }
    msg->size = received + part;
    *consumed = header_size + part;
    if (msg->size == h.payload_length) {
        // Detaching the message hands it to the caller and makes the next chunk on this id a first
        // chunk. The capacity described the buffer that leaves with it.
        cs->msg = nullptr;
        cs->msg_capacity = 0;
        *pmsg = msg;
    }
    return 0;
}

// Takes chunks until one completes a message, on whichever chunk stream, or the bytes run out. A
// result of 0 with a null *pmsg means that more bytes are needed. The caller must drop *consumed
// bytes and present the rest again, with new data behind it.
int VrxChunkReader::read_message(const char *bytes, int len, int *consumed, VrxCommonMessage **pmsg)
{
    *consumed = 0;
    *pmsg = nullptr;
    while (*consumed < len) {
        int used = 0;
        VrxCommonMessage *msg = nullptr;
        int ret = read_chunk(bytes + *consumed, len - *consumed, &used, &msg);
        if (ret == VRX_CHUNK_NEED_MORE_DATA) {
            // Chunks taken before the incomplete one stay counted in *consumed; their payload is
            // already in the reader.
            return 0;
        }
        if (ret != 0) {
            return ret;
        }
        *consumed += used;
        // Stops at the first message even if bytes remain, so that the caller can act on it, for
        // instance on a new chunk size, before the next chunk is parsed.
        if (msg != nullptr) {
            *pmsg = msg;
            return 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Writing chunks

int vrx_generate_chunk_header(char *out, int out_size, const VrxMessageHeader *header, bool first_chunk)
{
    if (out == nullptr || header == nullptr) {
        return -1;
    }
    int cid = header->perfer_cid;
    // Ids 0 and 1 are the escapes of the basic header, and 65599 is the most that three bytes can
    // express.
    if (cid < 2 || cid > 65599) {
        return -1;
    }
    // Just two formats are written: a full header for the first chunk and none for the rest, so no
    // deltas have to be tracked.
    int fmt = first_chunk ? 0 : 3;
    uint8_t basic[3];
    int bh_size = 0;
    if (cid < 64) {
        basic[0] = (uint8_t)((fmt << 6) | cid);
        bh_size = 1;
    } else if (cid < 64 + 256) {
        basic[0] = (uint8_t)(fmt << 6);
        basic[1] = (uint8_t)(cid - 64);
        bh_size = 2;
    } else {
        // Mirrors read_chunk: id 356 less 64 is 292, or 0x124, written as 0x24 then 0x01.
        basic[0] = (uint8_t)((fmt << 6) | 1);
        basic[1] = (uint8_t)((cid - 64) & 0xFF);
        basic[2] = (uint8_t)((cid - 64) >> 8);
        bh_size = 3;
    }
    int64_t timestamp = header->timestamp;
    bool extended = timestamp >= 0xFFFFFF;
    // Worked out before any write, so a buffer that is too small is left untouched. The largest
    // header takes 3 + 11 + 4 = 18 bytes.
    int size = bh_size + (first_chunk ? 11 : 0) + (extended ? 4 : 0);
    if (out_size < size) {
        return -1;
    }
    uint8_t *p = (uint8_t *)out;
    memcpy(p, basic, (size_t)bh_size);
    p += bh_size;
    if (first_chunk) {
        uint32_t ts = extended ? 0xFFFFFF : (uint32_t)timestamp;
        uint32_t length = (uint32_t)header->payload_length;
        uint32_t sid = (uint32_t)header->stream_id;
        *p++ = (uint8_t)(ts >> 16);
        *p++ = (uint8_t)(ts >> 8);
        *p++ = (uint8_t)ts;
        *p++ = (uint8_t)(length >> 16);
        *p++ = (uint8_t)(length >> 8);
        *p++ = (uint8_t)length;
        *p++ = header->message_type;
        *p++ = (uint8_t)sid;
        *p++ = (uint8_t)(sid >> 8);
        *p++ = (uint8_t)(sid >> 16);
        *p++ = (uint8_t)(sid >> 24);
    }
    // Written in continuation chunks too, where read_chunk compares it with the time of the
    // message.
    if (extended) {
        uint32_t ts = (uint32_t)timestamp;
        *p++ = (uint8_t)(ts >> 24);
        *p++ = (uint8_t)(ts >> 16);
        *p++ = (uint8_t)(ts >> 8);
        *p++ = (uint8_t)ts;
    }
    return size;
}

// Appends the whole message to out, keeping what out already holds. With 300 bytes, a chunk size
// of 128, id 3 and time 1000 it adds 12 + 128, 1 + 128 and 1 + 44 bytes, 314 in all.
int vrx_chunk_message(const VrxMessageHeader *header, const char *payload, int size, int chunk_size,
                      std::string &out)
{
    if (header == nullptr || chunk_size < 1 || size < 0 || (size > 0 && payload == nullptr)) {
        return -1;
    }
    VrxMessageHeader h = *header;
    // The size argument overrides the length in the caller's header, which is left as it was.
    h.payload_length = size;
    char head[VRX_MAX_CHUNK_HEADER_SIZE];
    int sent = 0;
    bool first = true;
    // The body runs at least once, so an empty payload still produces its header.
    do {
        int n = vrx_generate_chunk_header(head, (int)sizeof(head), &h, first);
        if (n < 0) {
            return -1;
        }
        out.append(head, (size_t)n);
        int part = std::min(size - sent, chunk_size);
        if (part > 0) {
            out.append(payload + sent, (size_t)part);
        }
        sent += part;
        first = false;
    } while (sent < size);
    return 0;
}

// ---------------------------------------------------------------------------
// Decoding messages into packets

namespace {

bool is_bandwidth_command(const std::string &name)
{
    static const char *const kNames[] = {
        VRX_BW_CHECK_START_PLAY,      VRX_BW_CHECK_STARTING_PLAY,      VRX_BW_CHECK_STOP_PLAY,
        VRX_BW_CHECK_STOPPED_PLAY,    VRX_BW_CHECK_START_PUBLISH,      VRX_BW_CHECK_STARTING_PUBLISH,
        VRX_BW_CHECK_STOP_PUBLISH,    VRX_BW_CHECK_STOPPED_PUBLISH,    VRX_BW_CHECK_FINISHED,
        VRX_BW_CHECK_PLAYING,         VRX_BW_CHECK_PUBLISHING,         VRX_BW_CHECK_FINAL,
    };
    for (const char *n : kNames) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// These three commands share one request class and one response class in vrx_decode_message.
bool is_fmle_start(const std::string &name)
{
    return name == RTMP_AMF0_COMMAND_RELEASE_STREAM || name == RTMP_AMF0_COMMAND_FC_PUBLISH ||
           name == RTMP_AMF0_COMMAND_UNPUBLISH;
}

// Returns to the start of the payload, past the single byte that precedes the AMF0 values in an
// AMF3 command.
void rewind(VrxStream &stream, bool amf3)
{
    stream.skip(-stream.pos());
    if (amf3) {
        stream.skip(1);
    }
}

}  // namespace

// Reads the command name to choose a packet class, then rewinds so that the packet decodes from
// the start. The caller owns *ppacket and must check it even after 0: message types not handled
// here return 0 with a null packet.
int vrx_decode_message(int log_handle, VrxMessage *msg, const std::map<double, std::string> &requests,
                       VrxPacket **ppacket)
{
    if (ppacket == nullptr) {
        return -1;
    }
    *ppacket = nullptr;
    if (msg == nullptr || msg->payload == nullptr || msg->size <= 0) {
        return -1;
    }
    VrxStream stream;
    if (stream.initialize(msg->payload, msg->size) != 0) {
        return -1;
    }
    VrxMessageHeader &h = msg->header;
    VrxPacket *packet = nullptr;

    if (h.is_amf0_command() || h.is_amf3_command() || h.is_amf0_data() || h.is_amf3_data()) {
        bool amf3 = h.is_amf3_command();
        rewind(stream, amf3);
        std::string command;
        int ret = vrx_amf0_read_string(&stream, command);
        if (ret != 0) {
            TOLM_LOG_ERROR(log_handle, "decode AMF0/AMF3 command name failed. ret=%d", ret);
            return ret;
        }
        // A reply does not say what it answers, so its transaction id is looked up in requests,
        // which maps ids to the names of the commands sent. An id not found there is an error, as
        // the payload's layout would be unknown.
        if (command == RTMP_AMF0_COMMAND_RESULT || command == RTMP_AMF0_COMMAND_ERROR) {
            double transaction_id = 0;
            if ((ret = vrx_amf0_read_number(&stream, transaction_id)) != 0) {
                TOLM_LOG_ERROR(log_handle, "decode AMF0/AMF3 transcationId failed. ret=%d", ret);
                return ret;
            }
            rewind(stream, amf3);
            auto it = requests.find(transaction_id);
            if (it == requests.end()) {
                TOLM_LOG_ERROR(log_handle, "decode AMF0/AMF3 request failed. ret=%d", -1);
                return -1;
            }
            const std::string &request_name = it->second;
            if (request_name == RTMP_AMF0_COMMAND_CONNECT) {
                packet = new VrxConnectAppResPacket();
            } else if (request_name == RTMP_AMF0_COMMAND_CREATE_STREAM) {
                packet = new VrxCreateStreamResPacket(0, 0);
            } else if (is_fmle_start(request_name)) {
                packet = new VrxFMLEStartResPacket(0);
            } else {
                TOLM_LOG_ERROR(log_handle,
                               "decode AMF0/AMF3 request failed. request_name=%s, transactionId=%.2f, ret=%d",
                               request_name.c_str(), transaction_id, -1);
                return -1;
            }
        } else {
            rewind(stream, amf3);
            bool is_command = h.is_amf0_command() || h.is_amf3_command();
            if (command == RTMP_AMF0_COMMAND_CONNECT) {
                packet = new VrxConnectAppPacket();
            } else if (command == RTMP_AMF0_COMMAND_CREATE_STREAM) {
                packet = new VrxCreateStreamPacket();
            } else if (command == RTMP_AMF0_COMMAND_PLAY) {
                packet = new VrxPlayPacket();
            } else if (command == RTMP_AMF0_COMMAND_PAUSE) {
                packet = new VrxPausePacket();
            } else if (command == RTMP_AMF0_COMMAND_SEEK) {
                packet = new VrxSeekPacket();
            } else if (is_fmle_start(command)) {
                packet = new VrxFMLEStartPacket();
            } else if (command == RTMP_AMF0_COMMAND_PUBLISH) {
                packet = new VrxPublishPacket();
            } else if (command == RTMP_AMF0_DATA_SET_DATAFRAME || command == RTMP_AMF0_DATA_ON_METADATA) {
                packet = new VrxOnMetaDataPacket();
            } else if (command == RTMP_AMF0_DATA_ON_CUSTOMDATA) {
                packet = new VrxOnCustomDataPacket();
            } else if (is_bandwidth_command(command)) {
                packet = new VrxBandwidthPacket();
            } else if (command == RTMP_AMF0_COMMAND_CLOSE_STREAM) {
                packet = new VrxCloseStreamPacket();
            } else if (is_command) {
                // Comes after all the known names, so that other commands become generic calls.
                packet = new VrxCallPacket();
            } else {
                // An unknown data name is no error: the caller gets a bare VrxPacket, not null.
                TOLM_LOG_DEBUG(log_handle, "drop the AMF0/AMF3 command message, command_name=%s", command.c_str());
                *ppacket = new VrxPacket();
                return 0;
            }
        }
    } else if (h.is_user_control_message()) {
        packet = new VrxUserControlPacket();
    } else if (h.is_window_ackledgement_size()) {
        packet = new VrxSetWindowAckSizePacket();
    } else if (h.is_set_chunk_size()) {
        packet = new VrxSetChunkSizePacket();
    } else {
        if (!h.is_set_peer_bandwidth() && !h.is_ackledgement()) {
            TOLM_LOG_DEBUG(log_handle, "drop unknown message, type=%d", h.message_type);
        }
        return 0;
    }

    // The packet is published after a successful decode; on failure it is deleted and *ppacket
    // stays null.
    int ret = packet->decode(&stream);
    if (ret != 0) {
        delete packet;
        return ret;
    }
    *ppacket = packet;
    return 0;
}

}  // namespace vrx
