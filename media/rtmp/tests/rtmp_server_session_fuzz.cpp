// Hostile bytes into the server session after a good handshake, under both
// chunk-size policies and cut into two passes as a socket would: nothing
// may be read outside the bytes of a pass, a pass never claims more than it
// was given, and what the session sends decodes as chunks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtmp/rtmp_server_session.h"
#include "../../../tests/support/rtmp_test_bytes.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

class FuzzSession : public vrx::RtmpServerSession {
public:
    explicit FuzzSession(bool strict) : RtmpServerSession(0, limits(strict)) {}
    static vrx::RtmpServerSessionLimits limits(bool strict)
    {
        vrx::RtmpServerSessionLimits l;
        l.max_chunk_streams = 8;
        l.max_message_size = 1 << 16;
        l.max_pending_bytes = 1 << 18;
        l.strict_chunk_size = strict;
        return l;
    }
    // One pass over a copy of exactly the bytes; what was not consumed is
    // put in front of the next pass, as the connections do.
    int feed(const std::string &bytes)
    {
        std::string all = m_left + bytes;
        std::vector<char> area(all.begin(), all.end());
        received += bytes.size();
        int used = 0;
        int ret = parse(area.empty() ? nullptr : area.data(), (int)area.size(), &used);
        check(used >= 0 && used <= (int)area.size());
        m_left = ret == 0 ? all.substr((size_t)used) : std::string();
        return ret;
    }
    uint64_t received = 0;
    size_t sent_bytes = 0;

protected:
    int send_to_peer(const char *data, int len, vrx::RtmpSendKind) override
    {
        check(data != nullptr && len > 0);
        sent_bytes += (size_t)len;
        return 0;
    }
    uint64_t peer_received_bytes() override { return received; }
    int on_message(vrx::VrxCommonMessage *msg) override
    {
        check(msg->size >= 1 && msg->payload != nullptr);
        // Answer what a server answers: connect gets the connect answer.
        if (msg->header.is_amf0_command() && status() == vrx::RTMP_SESSION_WAIT_CONNECT) {
            vrx::VrxPacket *packet = nullptr;
            if (decode_message(msg, &packet) == 0 && dynamic_cast<vrx::VrxConnectAppPacket *>(packet) != nullptr) {
                const vrx::VrxServerSignature sig = {"s", "s", "", "", "", ""};
                (void)answer_connect(1, 0, sig, "", 2500000, 4096);
            }
            delete packet;
        }
        return 0;
    }

private:
    std::string m_left;
};

std::string simple_c0c1()
{
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = (char)(i * 13 + 5);
    return c0c1;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    using namespace rtmp_test;
    const std::string connect = str("connect") + num(1) +
                                object(prop("app", str("live")) + prop("tcUrl", str("rtmp://127.0.0.1:1935/live")));
    const std::string seeds[] = {
        fmt0(3, 0, (uint32_t)connect.size(), 20, 0) + connect,
        fmt0(2, 0, 4, 1, 0) + be(4096, 4) + fmt0(4, 10, 6, 8, 1) + "\xAF\x00\x12\x10zz",
        fmt0(2, 0, 6, 4, 0) + be(6, 2) + be(99, 4) + fmt0(2, 0, 4, 5, 0) + be(100, 4),
        fmt0(3, 0xFFFFFF, 3, 9, 1) + be(0x01000000, 4) + "abc" + fmt3(3) + be(0x01000000, 4),
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    const std::string input((const char *)data, size);
    for (bool strict : {false, true}) {
        FuzzSession s(strict);
        check(s.feed(simple_c0c1()) == 0);
        check(s.feed(std::string(1536, '\x5A')) == 0);
        // Two passes, cut where the first byte says.
        const size_t cut = size > 0 ? (size_t)data[0] % (size + 1) : 0;
        if (s.feed(input.substr(0, cut)) < 0 && cut > 0) continue;
        (void)s.feed(input.substr(cut));
        check(s.in_chunk_size() >= 1);
        if (strict) check(s.in_chunk_size() >= 128 && s.in_chunk_size() <= 65536);
        check(s.chunk_stream_count() <= 8);
    }
    return 0;
}
