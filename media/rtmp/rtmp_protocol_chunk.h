// The RTMP chunk layer: reading chunks (basic header, message header formats
// 0 to 3, extended timestamp) and reassembling them into messages, writing
// chunk headers and cutting messages into chunks, and decoding a complete
// message into the packet its type and command name call for.
//
// The reader is bounded so that one peer cannot reserve unbounded memory:
// at most max_chunk_streams distinct chunk stream ids, no message longer than
// max_message_size, and at most max_pending_bytes announced by the messages
// being reassembled at one time; a message's buffer grows with the bytes that
// actually arrive instead of being reserved whole from its header.  Input
// that breaks the protocol or a limit is logged and reported as -1: the
// connection closes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rtmp/rtmp_protocol_stack.h"

namespace vrx {

// The bytes in hand end inside a chunk: nothing was taken.
constexpr int VRX_CHUNK_NEED_MORE_DATA = 1;

constexpr int VRX_DEFAULT_MAX_CHUNK_STREAMS = 64;
constexpr int VRX_DEFAULT_MAX_MESSAGE_SIZE = 8 * 1024 * 1024;
constexpr int64_t VRX_DEFAULT_MAX_PENDING_BYTES = 16 * 1024 * 1024;
// Largest chunk header: 3-byte basic header, 11-byte message header and the
// 4-byte extended timestamp.
constexpr int VRX_MAX_CHUNK_HEADER_SIZE = 18;

// Reads the chunks one peer sends and hands on complete messages.
// Thread ownership: the thread of the connection that owns it.
class VrxChunkReader {
public:
    explicit VrxChunkReader(int log_handle = 0);
    virtual ~VrxChunkReader();
    VrxChunkReader(const VrxChunkReader &) = delete;
    VrxChunkReader &operator=(const VrxChunkReader &) = delete;

    void set_limits(int max_chunk_streams, int max_message_size, int64_t max_pending_bytes);
    // The longest message from now on (a message whose first chunk was read
    // under another limit is held to this one from its next chunk).
    void set_max_message_size(int max_message_size) { m_max_message_size = max_message_size >= 0 ? max_message_size : 0; }
    int max_message_size() const { return m_max_message_size; }
    // The peer's chunk size (from its Set Chunk Size); -1 and unchanged for a
    // value below 1, which cannot serve for reading.
    int set_in_chunk_size(int size);
    int in_chunk_size() const { return m_in_chunk_size; }

    // Reads one chunk at bytes[0, len).
    // 0: the chunk was taken (*consumed bytes); *pmsg is the message it
    //    completed (the caller owns it) or null.
    // VRX_CHUNK_NEED_MORE_DATA: the bytes end inside the chunk; nothing was
    //    taken and nothing changed, so the same bytes plus more may be given
    //    again.
    // -1: the chunk breaks the protocol or a limit (logged).
    int read_chunk(const char *bytes, int len, int *consumed, VrxCommonMessage **pmsg);
    // Reads chunks until one completes a message or the bytes end: 0 with
    // *consumed (possibly 0) and *pmsg (possibly null), or -1.
    int read_message(const char *bytes, int len, int *consumed, VrxCommonMessage **pmsg);

    VrxChunkStream *find_chunk_stream(int cid);
    int chunk_stream_count() const { return (int)m_chunk_streams.size(); }
    // Sum of the lengths announced by the messages being reassembled.
    int64_t pending_bytes() const;

private:
    int grow_payload(VrxChunkStream *cs, int need);

    int m_log_handle;
    int m_in_chunk_size = 128;
    int m_max_chunk_streams = VRX_DEFAULT_MAX_CHUNK_STREAMS;
    int m_max_message_size = VRX_DEFAULT_MAX_MESSAGE_SIZE;
    int64_t m_max_pending_bytes = VRX_DEFAULT_MAX_PENDING_BYTES;
    std::map<int, VrxChunkStream *> m_chunk_streams;
};

// Writes the header of one chunk of a message into out: format 0 for the
// first chunk (timestamp, length and type big-endian, stream id
// little-endian), format 3 for the others; the 4-byte extended timestamp
// follows when the timestamp is 0xFFFFFF or more.  The chunk stream id is
// header->perfer_cid (2 to 65599).  Returns the header size, or -1 when out
// is too small or the id out of range.
int vrx_generate_chunk_header(char *out, int out_size, const VrxMessageHeader *header, bool first_chunk);

// Cuts a message into chunks of at most chunk_size payload bytes and appends
// them to out; -1 for a chunk size below 1 or a bad header.
int vrx_chunk_message(const VrxMessageHeader *header, const char *payload, int size, int chunk_size,
                      std::string &out);

// Decodes a complete message into the packet its type and command name call
// for.  requests maps the transaction ids of the commands this side sent to
// their names, so that "_result" and "_error" answers decode as the answer
// packet of that command.  0 with *ppacket set (the caller owns it) or null
// for a message that gives no packet; a negative failure otherwise (the
// packet made so far is freed).
int vrx_decode_message(int log_handle, VrxMessage *msg, const std::map<double, std::string> &requests,
                       VrxPacket **ppacket);

}  // namespace vrx
