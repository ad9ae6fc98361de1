// The RTCP session fed hostile compound RTCP packets and RTP packets: the
// input is split at a 16-bit offset into RTCP bytes and a series of RTP
// packets; afterwards reports are built and must stay within their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/rtp.h"

namespace {

void on_rtcp(void *param, const rtcp_msg_t *msg)
{
    volatile uint8_t x = 0;
    if (msg->type == RTCP_MSG_BYE && msg->u.bye.reason) {
        const uint8_t *p = (const uint8_t *)msg->u.bye.reason;
        for (int i = 0; i < msg->u.bye.bytes; i++) x = x ^ p[i];
    }
    if (msg->type == RTCP_MSG_APP) {
        const uint8_t *p = (const uint8_t *)msg->u.app.data;
        if (msg->u.app.bytes < 0) abort();
        for (int i = 0; i < msg->u.app.bytes; i++) x = x ^ p[i];
    }
    ++*(int *)param;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 70000) return 0;
    size_t split = ((size_t)data[0] << 8) | data[1];
    if (split > size - 2) split = size - 2;
    int events = 0;
    rtp_event_t handler{on_rtcp};
    rtp_context *ctx = rtp_create(&handler, &events, 0x01020304, 90000, 1 << 20);
    if (ctx == nullptr) abort();
    rtp_set_info(ctx, "fuzz@localhost", "fuzz");

    std::vector<uint8_t> rtcp(data + 2, data + 2 + split);
    rtp_onreceived_rtcp(ctx, rtcp.empty() ? nullptr : rtcp.data(), (int)rtcp.size());

    size_t pos = 2 + split;
    while (pos + 2 <= size) {
        size_t len = data[pos];
        pos += 1;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> pkt(data + pos, data + pos + len);
        int r = rtp_onreceived(ctx, pkt.empty() ? nullptr : pkt.data(), (int)pkt.size());
        if (r < -1 || r > 1) abort();
        pos += len;
    }
    // And the RTCP bytes once more, now that senders may exist.
    rtp_onreceived_rtcp(ctx, rtcp.empty() ? nullptr : rtcp.data(), (int)rtcp.size());

    int need = rtp_rtcp_report(ctx, nullptr, 0);
    if (need < 8 || need > 8 + 31 * 24) abort();
    std::vector<uint8_t> buf((size_t)need + 300, 0xEE);
    int n = rtp_rtcp_report(ctx, buf.data(), (int)buf.size() - 300);
    if (n != need) abort();
    for (size_t i = (size_t)need; i < buf.size(); i++)
        if (buf[i] != 0xEE) abort();
    n = rtp_rtcp_report(ctx, buf.data(), (int)buf.size());
    if (n < need || n > (int)buf.size() || (n % 4) != 0) abort();
    rtp_rtcp_interval(ctx);
    rtp_destroy(ctx);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // SR with one block about us, SDES, BYE with reason, APP; then RTP packets.
    std::vector<uint8_t> rtcp = {
        0x81, 200, 0x00, 0x0C, 0, 0, 0, 9, 0x83, 0xAA, 0x7E, 0x80, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 5,
        0, 0, 1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x81, 202, 0x00, 0x03, 0, 0, 0, 9, 1, 2, 'a', 'b', 0, 0, 0, 0,
        0x81, 203, 0x00, 0x03, 0, 0, 0, 7, 4, 'g', 'o', 'n', 'e', 0, 0, 0,
        0x80, 204, 0x00, 0x03, 0, 0, 0, 9, 'T', 'E', 'S', 'T', 1, 2, 3, 4,
    };
    std::vector<uint8_t> in = {(uint8_t)(rtcp.size() >> 8), (uint8_t)rtcp.size()};
    in.insert(in.end(), rtcp.begin(), rtcp.end());
    for (int seq = 0; seq < 5; seq++) {
        std::vector<uint8_t> p = {0x80, 0x60, 0, (uint8_t)seq, 0, 0, 0x0E, 0x10, 0, 0, 0, 9, 1, 2, 3};
        in.push_back((uint8_t)p.size());
        in.insert(in.end(), p.begin(), p.end());
    }
    out->push_back(in);
    return out->size();
}
