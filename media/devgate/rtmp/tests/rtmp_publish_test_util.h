// Test helpers of the RTMP publish side: whole messages and commands made
// with the shared AMF0 and chunk byte builders, a host that records what the
// publish engine sends and decides, a client-side reader of what was sent,
// and a decoder of the Zuq frames the codec emits.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Relative, as the fuzz targets have no include path into the source root.
#include "../../../../tests/support/rtmp_test_bytes.h"
#include "rtmp/rtmp_protocol_chunk.h"
#include "rtmp/rtmp_protocol_handshake.h"
#include "rtmp_publish_session.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

namespace rtmp_pub_test {

using namespace rtmp_test;

// One whole message as chunks of chunk_size (format 0, then format 3).
inline std::string message(int cid, uint8_t type, uint32_t sid, uint32_t ts, const std::string &payload,
                           int chunk_size = 128)
{
    std::string out = fmt0(cid, ts, (uint32_t)payload.size(), type, sid);
    size_t pos = 0;
    bool first = true;
    do {
        if (!first) out += fmt3(cid);
        size_t n = std::min(payload.size() - pos, (size_t)chunk_size);
        out.append(payload, pos, n);
        pos += n;
        first = false;
    } while (pos < payload.size());
    return out;
}

inline std::string command(const std::string &name, double tid, const std::string &rest)
{
    return str(name) + num(tid) + rest;
}
inline std::string cmd_msg(const std::string &payload, uint32_t sid = 0, int chunk_size = 128)
{
    return message(3, 20, sid, 0, payload, chunk_size);
}
inline std::string connect_cmd(const std::string &tc_url = "rtmp://127.0.0.1:1935/live",
                               const std::string &extra_args = std::string())
{
    std::string obj = object(prop("app", str("live")) + prop("tcUrl", str(tc_url)) + prop("objectEncoding", num(0)));
    return command("connect", 1, obj + extra_args);
}

// C0C1 of a simple-handshake client (a C1 whose digests do not validate).
inline std::string simple_c0c1()
{
    std::string c(1537, '\0');
    c[0] = 3;
    for (int i = 5; i < 1537; ++i) c[i] = (char)(i * 7 + 3);
    return c;
}

// What the engine did, recorded.
class FakeHost : public devgate::RtmpPublishHost {
public:
    int send_to_client(char *buf, int len, bool key_frame, int type) override
    {
        sent.push_back({std::string(buf, (size_t)len), key_frame, type});
        delete[] buf;
        return 0;
    }
    int send_to_device(const char *data, int len) override
    {
        out.append(data, (size_t)len);
        return 0;
    }
    uint64_t received_bytes() override { return received; }
    int push_record_exists(const std::string &stream_name) override
    {
        record_queries.push_back(stream_name);
        if (redis_down) return -1;
        return records.count(stream_name) ? 1 : 0;
    }
    int consume_device_token(const std::string &token, const std::string &device_id) override
    {
        consumed.push_back(token);
        auto it = tokens.find(token);
        if (it == tokens.end()) return 0;
        bool ok = it->second == device_id;
        tokens.erase(it);
        return ok ? 1 : -1;
    }
    // The push-token keys as Redis would hold them: each is removed once.
    int consume_push_token(const std::string &stream_name, const std::string &token) override
    {
        push_token_queries.push_back(stream_name + ":" + token);
        if (redis_down || push_token_redis_down) return -1;
        return push_tokens.erase(stream_name + ":" + token) == 1 ? 1 : 0;
    }
    int on_identified(const devgate::RtmpPublishIdentity &id) override
    {
        identified.push_back(id);
        return identify_result;
    }
    void on_publishing_message() override { ++publishing_messages; }
    int on_custom_data(const std::string &text) override
    {
        custom.push_back(text);
        return 0;
    }

    struct Sent {
        std::string bytes;
        bool key;
        int type;
    };
    std::vector<Sent> sent;
    std::string out;
    uint64_t received = 0;
    bool redis_down = false;
    bool push_token_redis_down = false;  // Redis lost between record and token check
    std::set<std::string> records;
    std::map<std::string, std::string> tokens;  // token -> device id
    std::set<std::string> push_tokens;          // "stream name:token" of the scheduler's keys
    std::vector<std::string> push_token_queries;
    std::vector<std::string> record_queries;
    std::vector<std::string> consumed;
    std::vector<devgate::RtmpPublishIdentity> identified;
    int identify_result = 0;
    int publishing_messages = 0;
    std::vector<std::string> custom;
};

// Feeds bytes like the connection does: the unconsumed tail goes in front of
// the next bytes.
class Feeder {
public:
    explicit Feeder(FakeHost &host) : session(&host, 1), m_host(host) {}
    int feed(const std::string &bytes)
    {
        m_pending += bytes;
        m_host.received += bytes.size();
        std::vector<char> buf(m_pending.begin(), m_pending.end());
        int consumed = 0;
        int ret = session.parse(buf.data(), (int)buf.size(), &consumed);
        if (ret < 0) return ret;
        m_pending.erase(0, (size_t)consumed);
        return ret;
    }
    size_t pending() const { return m_pending.size(); }

    devgate::RtmpPublishSession session;

private:
    FakeHost &m_host;
    std::string m_pending;
};

// A message the server sent, as the device sees it.
struct OutMessage {
    uint8_t type = 0;
    int cid = 0;
    int32_t stream_id = 0;
    std::string payload;
    std::string name;  // command name for AMF0 commands
    double tid = 0;
};

// Reads what the server sent after the handshake block (skip bytes).
inline std::vector<OutMessage> read_out(const std::string &out, size_t skip)
{
    std::vector<OutMessage> msgs;
    vrx::VrxChunkReader reader;
    std::string rest = out.substr(std::min(skip, out.size()));
    size_t pos = 0;
    while (pos < rest.size()) {
        int used = 0;
        vrx::VrxCommonMessage *m = nullptr;
        int ret = reader.read_chunk(rest.data() + pos, (int)(rest.size() - pos), &used, &m);
        if (ret != 0) break;
        pos += (size_t)used;
        if (m == nullptr) continue;
        std::unique_ptr<vrx::VrxCommonMessage> owner(m);
        OutMessage o;
        o.type = m->header.message_type;
        o.cid = m->header.perfer_cid;
        o.stream_id = m->header.stream_id;
        o.payload.assign(m->payload ? m->payload : "", (size_t)m->size);
        if (o.type == 1 && o.payload.size() == 4) {
            reader.set_in_chunk_size((int)(((uint8_t)o.payload[0] << 24) | ((uint8_t)o.payload[1] << 16) |
                                           ((uint8_t)o.payload[2] << 8) | (uint8_t)o.payload[3]));
        }
        if (o.type == 20) {
            vrx::VrxStream s;
            s.initialize(m->payload, m->size);
            vrx::vrx_amf0_read_string(&s, o.name);
            vrx::vrx_amf0_read_number(&s, o.tid);
        }
        msgs.push_back(o);
    }
    return msgs;
}

inline int count_named(const std::vector<OutMessage> &msgs, const std::string &name)
{
    int n = 0;
    for (const auto &m : msgs) n += m.name == name;
    return n;
}

// One Zuq frame the codec sent.
struct Frame {
    uint32_t type = 0;
    std::string data;
    uint64_t ts = 0;
    ZuqEncodeInfo info{};
    bool key = false;
};

inline bool decode_frame(const FakeHost::Sent &s, Frame &f)
{
    TolmFrameData d;
    if (!d.decoder(s.bytes.data(), (int)s.bytes.size())) return false;
    const ZuqFrameInfo &fi = d.get_frame_info();
    f.type = fi.frameType;
    f.data.assign((const char *)fi.pData, fi.frameLen);
    f.ts = fi.timestamp;
    f.info = d.get_encoder_info();
    f.key = s.key;
    return true;
}

inline std::vector<Frame> frames(const FakeHost &h)
{
    std::vector<Frame> out;
    for (const auto &s : h.sent) {
        if (s.type != 0x0102) continue;
        Frame f;
        if (decode_frame(s, f)) out.push_back(f);
    }
    return out;
}

}  // namespace rtmp_pub_test
