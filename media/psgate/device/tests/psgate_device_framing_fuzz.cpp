// Hostile bytes into the device side's two input parsers: the TCP framing
// (2-byte lengths, tails kept across reads, chunks cut anywhere) and the
// packed datagram batches of the UDP receive threads (4-byte host-order
// lengths, cached first datagrams), both in front of the RTP-PS demuxer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/tolm_log.h"
#include "gb28181_conn.h"

namespace {

psgate::DeviceConnParams params(const char *transport)
{
    psgate::DeviceConnParams p;
    p.transport = transport;
    p.fd = -1;
    p.play_mode = "live";
    p.stream_name = "fuzz";
    p.check_info = std::make_shared<GbCkeckInfo>();
    return p;
}

// The demuxer is made by start(); here one is attached by hand.
class TcpUnderTest : public psgate::GB28181TcpConn {
public:
    TcpUnderTest() : psgate::GB28181TcpConn(params("tcp"), nullptr)
    {
        m_rtp_ps_demuxer = new RtpPsDemuxer(1, this);
        m_rtp_ps_demuxer->rtp_ps_demuxer_init(99, "MP2P");
        m_gb_check_info->startCheck = true;
        m_gb_check_info->ssrc = 0x11223344;
    }
};

class UdpUnderTest : public psgate::GB28181UdpConn {
public:
    UdpUnderTest(const char *cache, int len, int type) : psgate::GB28181UdpConn(params("udp"), nullptr)
    {
        m_rtp_ps_demuxer = new RtpPsDemuxer(1, this);
        m_rtp_ps_demuxer->rtp_ps_demuxer_init(99, "MP2P");
        set_recvd_cache_data(cache, len, type);
    }
};

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::vector<uint8_t> rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44,
                                0x00, 0x00, 0x01, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x86, 0xA3, 0xF8};
    // Selector 0: TCP framing, cut into chunks by the next byte.
    std::vector<uint8_t> tcp = {0, 7};
    for (int i = 0; i < 3; i++) {
        tcp.push_back((uint8_t)(rtp.size() >> 8));
        tcp.push_back((uint8_t)rtp.size());
        tcp.insert(tcp.end(), rtp.begin(), rtp.end());
    }
    out->push_back(tcp);
    // Selector 1: a packed batch (host-order lengths), the first entry cached.
    std::vector<uint8_t> udp = {1, 1};
    for (int i = 0; i < 3; i++) {
        int32_t n = (int32_t)rtp.size();
        uint8_t b[4];
        memcpy(b, &n, 4);
        udp.insert(udp.end(), b, b + 4);
        udp.insert(udp.end(), rtp.begin(), rtp.end());
    }
    out->push_back(udp);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    if (g_tolm_log) g_tolm_log->set_log_level(0);
    const uint8_t sel = data[0], knob = data[1];
    data += 2;
    size -= 2;
    if ((sel & 1) == 0) {
        TcpUnderTest c;
        // Chunks of 1 + (knob % 97) bytes, copied so that the parser may not
        // read past what it was given.
        size_t step = 1 + (size_t)(knob % 97);
        for (size_t off = 0; off < size; off += step) {
            size_t n = size - off < step ? size - off : step;
            std::vector<char> chunk(data + off, data + off + n);
            if (c.parse_message(chunk.data(), (int)chunk.size()) < 0) break;
        }
    } else {
        size_t cut = size ? (size_t)knob % (size + 1) : 0;
        std::vector<char> cache(data, data + cut);
        UdpUnderTest c(cache.data(), (int)cache.size(), knob & 1);
        std::vector<char> batch(data + cut, data + size);
        c.parse_message(batch.data(), (int)batch.size());
    }
    return 0;
}
