// Test helpers for the RTMP player connection: a small blocking RTMP client
// written from the protocol (its own AMF0 writer, the stack's chunk reader
// only to reassemble what the server sends), a playhub server whose RTMP
// connections report their destruction and let tests look at their send
// queue, the configuration with stream secrets opened by a fake key agent,
// and media JWTs minted with the system's own helpers.
//
// Threads: the client is used by the test thread; the server runs its loop
// on a thread of the fixture; code that must touch a connection runs on the
// stream's worker through a TaskConn.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/jwt_helper.h"
#include "playhub_server.h"
#include "playhub_server_loop.h"
#include "playhub_test_config.h"
#include "rtmp/rtmp_player_connection.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "tests/stream_test_player.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/ostnet_message.h"

namespace rtmptest {

// Three separate secrets, so a token minted with one of them can be told apart from a token minted
// with another. load_test_config puts them into the configuration in encrypted form, and
// mint_token signs with the plain text.
constexpr const char *kStreamSecret = "rtmp-test-stream-secret";
constexpr const char *kOldStreamSecret = "rtmp-test-stream-secret-old";
constexpr const char *kInterfaceSecret = "rtmp-test-interface-secret";

// ---------------------------------------------------------------------------
// AMF0 writer (independent of the stack's codec)

class Amf0 {
public:
    Amf0 &str(const std::string &s)
    {
        // Marker 0x02 is the short AMF0 string, whose length field has 16 bits, so s may hold at
        // most 65535 bytes.
        m_out.push_back(0x02);
        u16(s.size());
        m_out += s;
        return *this;
    }
    Amf0 &num(double v)
    {
        m_out.push_back(0x00);
        // AMF0 numbers are big-endian IEEE doubles. The bits are copied to an integer and shifted
        // out from the top byte, which works on a host of either byte order: 1.0 becomes 00 3F F0
        // and six zero bytes.
        uint64_t bits;
        memcpy(&bits, &v, 8);
        for (int i = 7; i >= 0; --i) m_out.push_back((char)(bits >> (i * 8)));
        return *this;
    }
    Amf0 &boolean(bool b)
    {
        m_out.push_back(0x01);
        m_out.push_back(b ? 1 : 0);
        return *this;
    }
    Amf0 &null()
    {
        m_out.push_back(0x05);
        return *this;
    }
    // An object of text and number properties: values are given already
    // encoded (an Amf0 of one value).
    Amf0 &object(const std::vector<std::pair<std::string, Amf0>> &props)
    {
        m_out.push_back(0x03);
        for (const auto &p : props) {
            // Property names carry a length but no type marker, unlike string values, so str()
            // can't be used for them.
            u16(p.first.size());
            m_out += p.first;
            m_out += p.second.bytes();
        }
        // An empty name followed by 0x09 ends an object. The explicit length is needed because the
        // literal starts with a zero byte and would otherwise be appended as an empty string.
        m_out.append("\x00\x00\x09", 3);
        return *this;
    }
    const std::string &bytes() const { return m_out; }

private:
    void u16(size_t n)
    {
        m_out.push_back((char)((n >> 8) & 0xFF));
        m_out.push_back((char)(n & 0xFF));
    }
    std::string m_out;
};

// Short forms for one encoded value, meant for the property lists given to object().
inline Amf0 S(const std::string &s) { return Amf0().str(s); }
inline Amf0 N(double v) { return Amf0().num(v); }

// ---------------------------------------------------------------------------
// Chunk writer (independent of the stack's writer)

inline void put_be(std::string &out, uint64_t v, int n)
{
    // Writes the low n bytes of v, highest first: put_be(out, 300, 3) appends 00 01 2C. Higher
    // bytes of v are dropped, so v must fit in n bytes.
    for (int i = n - 1; i >= 0; --i) out.push_back((char)((v >> (i * 8)) & 0xFF));
}

// One message as chunks: format 0 first, format 3 after, chunk stream `cid`
// (2..63).
inline std::string chunk_message(int cid, uint8_t type, uint32_t stream_id, uint32_t timestamp,
                                 const std::string &payload, int chunk_size)
{
    std::string out;
    // The timestamp field of the header has 24 bits. From 0xFFFFFF on, the field holds 0xFFFFFF as
    // a mark and the real value follows in four extra bytes.
    bool ext = timestamp >= 0xFFFFFF;
    size_t sent = 0;
    bool first = true;
    // A do-while, so that an empty payload still produces its header. With 300 payload bytes and a
    // chunk size of 128 the parts are 128, 128 and 44 bytes, behind one 12-byte header and two
    // 1-byte headers: 314 bytes in all. chunk_size must be above zero or the loop makes no
    // progress.
    do {
        if (first) {
            out.push_back((char)(cid & 0x3F));
            put_be(out, ext ? 0xFFFFFF : timestamp, 3);
            put_be(out, payload.size(), 3);
            out.push_back((char)type);
            // The message stream id is the one little-endian field of the RTMP chunk header, so
            // put_be doesn't fit here.
            for (int i = 0; i < 4; ++i) out.push_back((char)((stream_id >> (i * 8)) & 0xFF));
        } else {
            out.push_back((char)(0xC0 | (cid & 0x3F)));
        }
        // The extended timestamp is repeated after the format 3 headers too, not just after the
        // first one.
        if (ext) put_be(out, timestamp, 4);
        size_t part = std::min(payload.size() - sent, (size_t)chunk_size);
        out.append(payload, sent, part);
        sent += part;
        first = false;
    } while (sent < payload.size());
    return out;
}

// ---------------------------------------------------------------------------
// Messages the client receives

struct RtmpMsg {
    uint8_t type = 0;
    int32_t stream_id = 0;
    int64_t timestamp = 0;
    int cid = 0;
    std::string payload;
};

// A decoded AMF0 command or data message: its name and the values behind it.
struct Amf0Message {
    std::string name;
    // Shared pointers own the decoded values. The pointers that get_property returns are only
    // borrowed, so an Amf0Message must stay alive while they are in use.
    std::vector<std::shared_ptr<vrx::VrxAmf0Any>> values;  // transaction id first for commands

    // A text property of the first object value with that property.
    std::string prop(const std::string &key) const
    {
        // Looks in plain objects and ECMA arrays alike. A property of another type doesn't end the
        // search, and the result is an empty string both when nothing matches and when the
        // matching text is empty.
        for (const auto &v : values) {
            vrx::VrxAmf0Any *p = nullptr;
            if (v->is_object()) p = v->to_object()->get_property(key);
            else if (v->is_ecma_array()) p = v->to_ecma_array()->get_property(key);
            if (p != nullptr && p->is_string()) return p->to_str();
        }
        return "";
    }
    bool has_number_prop(const std::string &key, double *out) const
    {
        // Same search as prop() but for numbers. out may be null when only the presence matters,
        // and it is left untouched when the result is false.
        for (const auto &v : values) {
            vrx::VrxAmf0Any *p = nullptr;
            if (v->is_object()) p = v->to_object()->get_property(key);
            else if (v->is_ecma_array()) p = v->to_ecma_array()->get_property(key);
            if (p != nullptr && p->is_number()) {
                if (out) *out = p->to_number();
                return true;
            }
        }
        return false;
    }
    bool has_prop(const std::string &key) const
    {
        // Accepts a property of any type, so it can tell a missing property from one that prop()
        // skips because it isn't text.
        for (const auto &v : values) {
            if (v->is_object() && v->to_object()->get_property(key) != nullptr) return true;
            if (v->is_ecma_array() && v->to_ecma_array()->get_property(key) != nullptr) return true;
        }
        return false;
    }
    // Property names of the first object value, in order.
    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (const auto &v : values) {
            // ECMA arrays are passed over here, unlike in prop(), and the loop stops after the
            // first plain object even if that object is empty.
            if (!v->is_object()) continue;
            vrx::VrxAmf0Object *o = v->to_object();
            for (int i = 0; i < o->count(); ++i) out.push_back(o->key_at(i));
            break;
        }
        return out;
    }
    double number(size_t i) const
    {
        // Index 0 is the transaction id of a command. The fallback -12345 stands for a missing
        // value or one that isn't a number, so a comparison with an expected number fails instead
        // of reading out of range.
        return i < values.size() && values[i]->is_number() ? values[i]->to_number() : -12345;
    }
};

// Reads the name and then values until the payload is used up. Values are appended to out, so pass
// a fresh Amf0Message; after a false result it may hold the name and the values read before the
// error.
inline bool decode_amf0(const std::string &payload, Amf0Message *out)
{
    if (payload.empty()) return false;
    // The stream takes a pointer to writable bytes and payload is const, so it works on a local
    // copy that lives until decoding ends.
    std::string copy = payload;
    vrx::VrxStream s;
    if (s.initialize(&copy[0], (int)copy.size()) != 0) return false;
    if (vrx::vrx_amf0_read_string(&s, out->name) != 0) return false;
    while (!s.empty()) {
        vrx::VrxAmf0Any *v = nullptr;
        if (vrx::vrx_amf0_read_any(&s, &v) != 0) return false;
        // Ownership passes to the shared pointer at once, so values already read are released even
        // if a later one fails to decode.
        out->values.emplace_back(v);
    }
    return true;
}

// Type 20 is an AMF0 command and type 18 an AMF0 data message.
inline bool is_amf0(const RtmpMsg &m) { return m.type == 20 || m.type == 18; }

// Gives a short text for comparing message sequences in tests. An onStatus command whose code is
// NetStream.Play.Start becomes "onStatus(NetStream.Play.Start)". An AMF0 message that can't be
// decoded falls through to the switch and shows as "type20" or "type18".
inline std::string describe(const RtmpMsg &m)
{
    Amf0Message a;
    if (is_amf0(m) && decode_amf0(m.payload, &a)) {
        std::string code = a.prop("code");
        return a.name + (code.empty() ? "" : "(" + code + ")");
    }
    switch (m.type) {
    case 1: return "SetChunkSize";
    case 3: return "Ack";
    case 4: {
        // The event type is the first two payload bytes, big-endian: 00 06 gives "UserControl6". A
        // payload too short to hold it gives "UserControl-1".
        int ev = m.payload.size() >= 2 ? ((uint8_t)m.payload[0] << 8 | (uint8_t)m.payload[1]) : -1;
        return "UserControl" + std::to_string(ev);
    }
    case 5: return "WindowAck";
    case 6: return "PeerBandwidth";
    case 8: return "audio";
    case 9: return "video";
    default: return "type" + std::to_string(m.type);
    }
}

inline uint32_t be32_at(const std::string &s, size_t off)
{
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the higher bits.
    // The caller must make sure that off + 3 is inside the string.
    return ((uint32_t)(uint8_t)s[off] << 24) | ((uint32_t)(uint8_t)s[off + 1] << 16) |
           ((uint32_t)(uint8_t)s[off + 2] << 8) | (uint8_t)s[off + 3];
}

// ---------------------------------------------------------------------------
// The client

class RtmpTestClient {
public:
    RtmpTestClient() : m_reader(0) { m_reader.set_limits(64, 16 * 1024 * 1024, 64 * 1024 * 1024); }
    ~RtmpTestClient() { close(); }
    RtmpTestClient(const RtmpTestClient &) = delete;
    RtmpTestClient &operator=(const RtmpTestClient &) = delete;

    bool connect(uint16_t port, int timeout_ms = 3000)
    {
        m_fd = qorv::test::tolm_test_connect("127.0.0.1", port, timeout_ms);
        return m_fd >= 0;
    }
    void close()
    {
        // Only the descriptor is reset. Pending bytes, the EOF flag and the chunk reader's state
        // remain, so use a new client for a new connection. Calling it twice is harmless, which
        // lets the destructor call it after a test has.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    // Needs an open socket, so call it after connect. With a small buffer, a test that stops
    // reading makes the server's output back up sooner.
    void set_rcvbuf(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

    bool send_raw(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // The kernel may take only part of the bytes, hence the loop with an offset.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the test process.
            ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }

    // Reads exactly n bytes (into m_pending first); false on time-out or EOF.
    bool read_exact(size_t n, std::string *out, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // On a time-out the bytes that did arrive stay in m_pending. Bytes beyond n stay there as
        // well, so chunks that the server sends right behind its handshake are not lost to
        // read_message.
        while (m_pending.size() < n) {
            if (!fill(deadline)) return false;
        }
        out->assign(m_pending, 0, n);
        m_pending.erase(0, n);
        return true;
    }

    // C0 C1 of the simple kind (no digest); returns S0S1S2.  Sends C2 = S1
    // unless told not to.
    bool handshake_simple(std::string *s0s1s2 = nullptr, uint32_t c1_time = 0x01020304, bool send_c2 = true)
    {
        // C0 is one byte, the version 3, and C1 is 1536 bytes. C1 holds the time in its first four
        // bytes, four zero bytes, which mark the simple kind, and then a fixed pattern that is the
        // same on each run.
        std::string c0c1(1537, '\0');
        c0c1[0] = 3;
        for (int i = 0; i < 4; ++i) c0c1[1 + i] = (char)(c1_time >> (24 - 8 * i));
        for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = (char)(i * 7 + 3);
        m_c1 = c0c1.substr(1);
        if (!send_raw(c0c1)) return false;
        std::string s;
        // 3073 is S0 with 1 byte plus S1 and S2 with 1536 bytes each.
        if (!read_exact(3073, &s, 5000)) return false;
        if (s0s1s2) *s0s1s2 = s;
        // S1 starts behind the version byte at offset 1. With send_c2 false the handshake stays
        // unfinished on the server's side, and the test can send what it likes next.
        if (send_c2 && !send_raw(s.substr(1, 1536))) return false;
        return true;
    }

    // C1 with a digest in the given schema (0 or 1), as Flash players and
    // ffmpeg send it; returns S0S1S2 and sends C2.
    bool handshake_complex(int schema, std::string *s0s1s2 = nullptr)
    {
        using namespace vrx::_vrx_internal;
        // Kept as a member because complex_c1() hands it out after the handshake; that pointer is
        // null before this call and is replaced by another one.
        m_complex_c1 = std::make_unique<c1s1>();
        // Any schema value other than 0 selects schema 1.
        if (m_complex_c1->c1_create(schema == 0 ? vrx_schema0 : vrx_schema1) != 0) return false;
        std::string c0c1(1537, '\0');
        c0c1[0] = 3;
        if (m_complex_c1->dump(&c0c1[1]) != 0) return false;
        m_c1 = c0c1.substr(1);
        if (!send_raw(c0c1)) return false;
        std::string s;
        if (!read_exact(3073, &s, 5000)) return false;
        if (s0s1s2) *s0s1s2 = s;
        return send_raw(s.substr(1, 1536));
    }
    vrx::_vrx_internal::c1s1 *complex_c1() { return m_complex_c1.get(); }
    const std::string &c1() const { return m_c1; }

    // ---- commands ----
    bool send_message(int cid, uint8_t type, uint32_t stream_id, const std::string &payload, uint32_t ts = 0)
    {
        // Splits by the client's current outgoing chunk size, which must match what the server was
        // last told through set_chunk_size.
        return send_raw(chunk_message(cid, type, stream_id, ts, payload, m_out_chunk_size));
    }
    bool send_command(const Amf0 &body, uint32_t stream_id = 0, int cid = 3)
    {
        return send_message(cid, 20, stream_id, body.bytes());
    }
    bool set_chunk_size(int size)
    {
        std::string p;
        put_be(p, (uint32_t)size, 4);
        // The announcement itself still goes out under the old size. m_out_chunk_size changes only
        // once it has been sent, so the next message is the first one cut to the new size.
        if (!send_message(2, 1, 0, p)) return false;
        m_out_chunk_size = size;
        return true;
    }
    bool connect_app(const std::string &app, const std::string &tc_url_text, double txid = 1)
    {
        Amf0 body;
        body.str("connect").num(txid).object({{"app", S(app)},
                                              {"flashVer", S("LNX 9,0,124,2")},
                                              {"tcUrl", S(tc_url_text)},
                                              {"fpad", Amf0().boolean(false)},
                                              {"capabilities", N(15)},
                                              {"audioCodecs", N(4071)},
                                              {"videoCodecs", N(252)},
                                              {"videoFunction", N(1)},
                                              {"objectEncoding", N(0)}});
        return send_command(body);
    }
    bool create_stream(double txid = 2) { return send_command(Amf0().str("createStream").num(txid).null()); }
    bool play(const std::string &name, double txid = 4)
    {
        // play, publish, pause and seek use message stream 1 and chunk stream 8 as fixed values;
        // they don't look at the id in the server's createStream reply. connect, createStream,
        // fmle and call go out on stream 0.
        return send_command(Amf0().str("play").num(txid).null().str(name).num(-2000), 1, 8);
    }
    bool publish(const std::string &name, double txid = 5)
    {
        return send_command(Amf0().str("publish").num(txid).null().str(name).str("live"), 1, 8);
    }
    bool fmle(const std::string &command, const std::string &name, double txid)
    {
        return send_command(Amf0().str(command).num(txid).null().str(name));
    }
    bool pause(bool on, double ms, double txid = 0)
    {
        return send_command(Amf0().str("pause").num(txid).null().boolean(on).num(ms), 1, 8);
    }
    bool seek(double ms, double txid = 0) { return send_command(Amf0().str("seek").num(txid).null().num(ms), 1, 8); }
    // Sends a command of any name with one text argument, for instance one that the server doesn't
    // know.
    bool call(const std::string &name, double txid)
    {
        return send_command(Amf0().str(name).num(txid).null().str("x"));
    }

    // Reads one complete message; false on time-out or EOF (eof() tells).
    bool read_message(RtmpMsg *out, int timeout_ms)
    {
        // One deadline covers the whole message, however many reads it takes. Chunks already in
        // m_pending are parsed before the socket is touched.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (!m_pending.empty()) {
                int consumed = 0;
                vrx::VrxCommonMessage *msg = nullptr;
                int ret = m_reader.read_chunk(m_pending.data(), (int)m_pending.size(), &consumed, &msg);
                // The bytes of the incomplete chunk stay in m_pending and are offered again after
                // fill() has added more.
                if (ret == vrx::VRX_CHUNK_NEED_MORE_DATA) break;
                if (ret != 0) {
                    // A parse error leaves the position in the byte stream unknown. The flag lets
                    // wait_closed tell this case from a time-out.
                    m_broken = true;
                    return false;
                }
                m_pending.erase(0, (size_t)consumed);
                // A whole chunk was used up but its message has more chunks to come.
                if (msg == nullptr) continue;
                std::unique_ptr<vrx::VrxCommonMessage> owner(msg);
                out->type = msg->header.message_type;
                out->stream_id = msg->header.stream_id;
                out->timestamp = msg->header.timestamp;
                out->cid = msg->header.perfer_cid;
                out->payload.assign(msg->payload ? msg->payload : "", msg->payload ? (size_t)msg->size : 0);
                // Must happen before the next chunk is parsed, since the server cuts its following
                // messages to the new size. Payload 00 00 10 00 sets 4096.
                if (out->type == 1 && out->payload.size() >= 4) m_reader.set_in_chunk_size((int)be32_at(out->payload, 0));
                // Messages that read_until passes over are recorded here too, so a test can check
                // the complete order afterwards.
                received.push_back(*out);
                return true;
            }
            if (!fill(deadline)) return false;
        }
    }
    // Reads messages until one satisfies pred (true) or time runs out.
    bool read_until(const std::function<bool(const RtmpMsg &)> &pred, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Passes on only the time that is left, so a steady flow of messages that don't match
            // can't stretch the wait beyond timeout_ms.
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) return false;
            RtmpMsg m;
            if (!read_message(&m, left)) return false;
            if (pred(m)) return true;
        }
    }
    bool read_until_amf(const std::string &name_or_code, int timeout_ms)
    {
        // Matches either the message name, such as "_result", or the code property, such as
        // "NetStream.Play.Start".
        return read_until(
            [&](const RtmpMsg &m) {
                Amf0Message a;
                return is_amf0(m) && decode_amf0(m.payload, &a) &&
                       (a.name == name_or_code || a.prop("code") == name_or_code);
            },
            timeout_ms);
    }
    // Reads (and keeps) everything until the server closes; false when it
    // stays open for timeout_ms.
    bool wait_closed(int timeout_ms)
    {
        RtmpMsg m;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Reads in slices of 50 ms. A false result alone may just be a quiet slice, so the
            // flags decide whether the server closed, the stream became unreadable, or the wait
            // goes on.
            if (read_message(&m, 50)) continue;
            if (m_eof) return true;
            if (m_broken) return false;
        }
        return false;
    }
    // Discards whatever the server sends for the given time; false at EOF.
    bool drain(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Dropped bytes never reach m_reader and may end in the middle of a chunk, so don't go
            // back to read_message after draining. They don't show up in received either.
            m_pending.clear();
            if (!fill(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)) && m_eof) return false;
            m_pending.clear();
        }
        return true;
    }
    bool eof() const { return m_eof; }

    // Descriptions of every message received so far, in order.
    std::vector<std::string> descriptions() const
    {
        std::vector<std::string> out;
        for (const auto &m : received) out.push_back(describe(m));
        return out;
    }

    std::vector<RtmpMsg> received;

private:
    // Waits for data and appends the result of one recv, up to 64 KiB. The deadline is a fixed
    // point in time, so retries after a signal don't extend it. False means a time-out, a poll
    // error or a closed connection; only the last sets m_eof.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            int r = ::poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[65536];
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR) continue;
            // A receive error such as a connection reset counts as closed, the same as an orderly
            // end.
            if (n <= 0) {
                m_eof = true;
                return false;
            }
            m_pending.append(buf, (size_t)n);
            return true;
        }
    }

    int m_fd = -1;
    std::string m_pending;
    vrx::VrxChunkReader m_reader;
    // 128 is the protocol's default chunk size until a SetChunkSize message changes it.
    int m_out_chunk_size = 128;
    bool m_eof = false;
    bool m_broken = false;
    std::string m_c1;
    std::unique_ptr<vrx::_vrx_internal::c1s1> m_complex_c1;
};

// ---------------------------------------------------------------------------
// Server side

// What a test learns about one RTMP connection after the worker deleted it.
struct ConnProbe {
    std::atomic<bool> destroyed{false};
};

// A connection that says when it is deleted and shows its send queue.
class ProbedRtmpConnection : public RtmpPlayerConnection {
public:
    ProbedRtmpConnection(int fd, int log_handle, TolmServer *server, std::shared_ptr<ConnProbe> probe)
        : RtmpPlayerConnection(fd, log_handle, server), m_probe(std::move(probe))
    {
    }
    // Runs before the base class destructor. Once the flag is true the pointer must not be used,
    // but the base's own cleanup may still be in progress.
    ~ProbedRtmpConnection() override { m_probe->destroyed.store(true); }

    // (data type, part index) of every queued message, in order.
    std::vector<std::pair<int, int>> queue() const
    {
        std::vector<std::pair<int, int>> out;
        // Walks the queue without a lock, so call it on the worker that owns the connection.
        for (OstnetSharedPtrMessage *m : m_send_queue) out.emplace_back(m->get_data_type(), m->get_part_index());
        return out;
    }
    bool writable() const { return m_writable; }
    // Takes messages off the head of the queue as a write batch does.
    void pop_front_for_test(size_t n)
    {
        // Stops early when the queue runs empty, so n may exceed its length. The queue owns its
        // messages, so each one taken off is deleted here.
        while (n-- > 0 && !m_send_queue.empty()) {
            OstnetSharedPtrMessage *m = m_send_queue.front();
            m_send_queue.pop_front();
            delete m;
        }
    }
    // What the base's read handler counts, for tests that feed bytes directly.
    void add_recv_bytes(uint64_t n) { m_recv_bytes += n; }

private:
    std::shared_ptr<ConnProbe> m_probe;
};

class TestRtmpServer : public PlayhubServer {
public:
    // Built with the configuration load_test_config loads.
    TestRtmpServer() : PlayhubServer(playhub_test::program_config()) {}
    TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        // Other listener types get the ordinary connections and don't appear in the lists.
        if (type != TOLM_LISTENER_RTMP) return PlayhubServer::create_connection(type, fd, log_handle);
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new ProbedRtmpConnection(fd, log_handle, this, probe);
        std::lock_guard<std::mutex> l(mu);
        // Both lists grow under the same lock, so index i names the same connection in each.
        conns.push_back(conn);
        probes.push_back(probe);
        return conn;
    }
    size_t conn_count()
    {
        std::lock_guard<std::mutex> l(mu);
        // Entries are never removed, so this counts connections accepted so far, including those
        // already deleted.
        return conns.size();
    }
    // The i-th accepted connection (valid only while probe(i) says it lives,
    // and only on the thread that owns it).
    ProbedRtmpConnection *conn(size_t i)
    {
        std::lock_guard<std::mutex> l(mu);
        return i < conns.size() ? conns[i] : nullptr;
    }
    std::shared_ptr<ConnProbe> probe(size_t i)
    {
        std::lock_guard<std::mutex> l(mu);
        return i < probes.size() ? probes[i] : nullptr;
    }

    // Guards both lists, which are filled while the server accepts and read by the test. It
    // protects the lists only, not the connections that the raw pointers refer to.
    std::mutex mu;
    std::vector<ProbedRtmpConnection *> conns;
    std::vector<std::shared_ptr<ConnProbe>> probes;
};

// Loads a configuration whose stream secrets the fake agent opens.
inline bool load_test_config(qorv::test::FakeKeyAgent &agent, qorv::test::TempDir &dir, int workers = 2,
                             const std::string &level = "info", const std::string &extra = std::string())
{
    qorv::test::LocalPlayhubOptions o;
    // The configuration holds the agent's socket path and secrets encrypted by that same agent, so
    // the agent must stay available while the secrets are being opened.
    o.agent_socket = agent.socket_path();
    o.stream_field = agent.encrypt_field(kStreamSecret);
    o.stream_old_field = agent.encrypt_field(kOldStreamSecret);
    o.iface_field = agent.encrypt_field(kInterfaceSecret);
    o.workers = workers;
    o.log_level = level;
    o.sections = extra;
    return playhub_test::load_local_config(dir, o);
}

// The defaults describe a live request. A test changes only the claims it cares about; the four
// text fields at the end are left out of the token while empty, but an empty inner_addr is still
// written.
struct TokenClaims {
    std::string device_id = "DEVRTMP";
    int channel_id = 1;
    int stream_type = 1;
    std::string play_mode = "live";
    std::string access_mode = "PublicCloud";
    std::string inner_addr;
    std::string user_id = "user-1";
    std::string tenant_id = "tenant-1";
    std::string link_key = "lk-1";
    long long expire_offset_s = 300;  // from now, Unix seconds
    std::string vod_type;
    std::string start_time;
    std::string end_time;
    std::string file;
};

// A media JWT under the given secret (the current stream secret by default).
inline std::string mint_token(const TokenClaims &c, const std::string &secret = kStreamSecret)
{
    // The JSON is joined by hand without escaping, so claim values must not contain quotes,
    // backslashes or control characters. expire_time is absolute: at 1700000000 the default offset
    // gives 1700000300, and a negative offset gives a token that has already expired.
    std::string grants = "{\"device_id\":\"" + c.device_id + "\",\"channel_id\":" + std::to_string(c.channel_id) +
                         ",\"stream_type\":" + std::to_string(c.stream_type) + ",\"play_mode\":\"" + c.play_mode +
                         "\",\"access_mode\":\"" + c.access_mode + "\",\"inner_addr\":\"" + c.inner_addr +
                         "\",\"user_id\":\"" + c.user_id + "\",\"tenant_id\":\"" + c.tenant_id +
                         "\",\"link_key\":\"" + c.link_key + "\",\"expire_time\":" +
                         std::to_string((long long)time(nullptr) + c.expire_offset_s);
    if (!c.vod_type.empty()) grants += ",\"vod_type\":\"" + c.vod_type + "\"";
    if (!c.start_time.empty()) grants += ",\"start_time\":\"" + c.start_time + "\"";
    if (!c.end_time.empty()) grants += ",\"end_time\":\"" + c.end_time + "\"";
    if (!c.file.empty()) grants += ",\"file\":\"" + c.file + "\"";
    grants += "}";
    char *t = generate_jwt_token(0, grants.c_str(), secret.data(), (int)secret.size());
    // The token is copied before its buffer is released. If no token could be made the result is
    // an empty string, which a test can check for.
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

using playhub_test::ServerLoop;
using playhub_test::WorkerTasks;
using streamtest::wait_for;

}  // namespace rtmptest
