// The camera simulator's sender: what leaves the socket is what the camera
// packed, with exactly the loss, reordering and TCP splits asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "tests/support/socket_wait.h"
#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

using namespace qorv::test;

namespace {

struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool tcp)
    {
        fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        int sz = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        if (tcp)
            listen(fd, 4);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

std::vector<MediaFrame> some_frames(int n)
{
    auto all = interleave(h264_frames(), g711a_frames());
    if ((int)all.size() > n)
        all.resize((size_t)n);
    return all;
}

std::vector<std::vector<uint8_t>> expected_packets(const std::vector<MediaFrame> &frames, const PsCameraOptions &o)
{
    PsCamera cam(o);
    std::vector<std::vector<uint8_t>> out;
    for (const auto &f : frames)
        for (auto &p : cam.rtp_packets(f))
            out.push_back(std::move(p));
    return out;
}

uint16_t seq_of(const std::vector<uint8_t> &p) { return (uint16_t)((p[2] << 8) | p[3]); }

}  // namespace

TEST(PsgatePsCamera, UdpLossAndReorderAsAsked)
{
    auto frames = some_frames(80);
    ASSERT_FALSE(frames.empty());
    PsCameraOptions co;
    auto want = expected_packets(frames, co);
    struct Case {
        double loss, reorder;
    } cases[] = {{0, 0}, {0.05, 0}, {0, 0.1}, {0.03, 0.05}};
    for (const Case &c : cases) {
        Listener l(false);
        PsSenderOptions so;
        so.port = l.port;
        so.loss = c.loss;
        so.reorder = c.reorder;
        so.speed = 0;
        PsCameraSender s(co, so, frames);
        ASSERT_EQ(s.start(), 0);
        std::vector<std::vector<uint8_t>> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() + s.packets_dropped() < want.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{l.fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[65536];
            ssize_t r = recv(l.fd, buf, sizeof(buf), 0);
            if (r > 0)
                got.emplace_back(buf, buf + r);
        }
        EXPECT_TRUE(s.done() || got.size() + s.packets_dropped() == want.size());
        EXPECT_EQ(got.size() + s.packets_dropped(), want.size()) << c.loss << " " << c.reorder;
        if (c.loss == 0)
            EXPECT_EQ(s.packets_dropped(), 0u);
        else
            EXPECT_GT(s.packets_dropped(), 0u);
        // Every packet that arrived is one the camera made, byte for byte.
        std::set<uint16_t> seen;
        int out_of_order = 0;
        for (size_t i = 0; i < got.size(); i++) {
            uint16_t q = seq_of(got[i]);
            size_t k = (uint16_t)(q - co.first_seq);
            ASSERT_LT(k, want.size());
            EXPECT_EQ(got[i], want[k]);
            EXPECT_TRUE(seen.insert(q).second);
            if (i > 0 && (int16_t)(q - seq_of(got[i - 1])) < 0)
                out_of_order++;
        }
        if (c.reorder > 0)
            EXPECT_GT(out_of_order, 0);
        else
            EXPECT_EQ(out_of_order, 0);
    }
}

TEST(PsgatePsCamera, TcpFramingSurvivesRandomSplits)
{
    auto frames = some_frames(60);
    ASSERT_FALSE(frames.empty());
    PsCameraOptions co;
    co.ssrc = 4242;
    auto want = expected_packets(frames, co);
    Listener l(true);
    PsSenderOptions so;
    so.port = l.port;
    so.tcp = true;
    so.tcp_random_split = true;
    so.speed = 0;
    PsCameraSender s(co, so, frames);
    ASSERT_EQ(s.start(), 0);
    int c = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    // However the camera cut its writes, the byte stream is exactly the
    // framed packets.  (How many reads the stream takes here says nothing
    // about the camera's writes: a late reader gets it all at once.)
    const std::vector<uint8_t> want_stream = rfc4571_stream(want);
    std::vector<uint8_t> stream;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stream.size() < want_stream.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t buf[65536];
        ssize_t r = recv(c, buf, sizeof(buf), 0);
        if (r <= 0)
            break;
        stream.insert(stream.end(), buf, buf + r);
    }
    EXPECT_EQ(stream, want_stream);
    ASSERT_TRUE(wait_for([&] { return s.done(); }, 60000));

    // Whatever the peer writes back (talk) is unframed into packets, also
    // when a read ends inside a length field or inside a packet.  Each
    // write below ends with the start of the next packet; the camera has
    // read a write whole once the packet before the cut is out, so the next
    // write is a read of its own.
    std::vector<std::vector<uint8_t>> back = {{0x80, 0x08, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xD5},
                                              {0x80, 0x08, 0, 2, 0, 0, 0, 160, 0, 0, 0, 1, 0xD5, 0xD5},
                                              {0x80, 0x08, 0, 3, 0, 0, 1, 64, 0, 0, 0, 1, 0xD5, 0xD5, 0xD5}};
    const std::vector<uint8_t> framed = rfc4571_stream(back);
    const size_t p2 = back[0].size() + 2, p3 = p2 + back[1].size() + 2;
    const size_t cuts[] = {p2 + 1, p3 + 2 + 5, framed.size()};  // in p2's length, in p3's header, the end
    size_t sent = 0;
    for (size_t i = 0; i < 3; ++i) {
        const size_t n = cuts[i] - sent;
        ASSERT_EQ(send(c, framed.data() + sent, n, MSG_NOSIGNAL), (ssize_t)n);
        sent = cuts[i];
        ASSERT_TRUE(wait_for([&] { return s.received_count() >= i + 1; }, 30000)) << "packet " << i + 1;
    }
    EXPECT_EQ(s.received(), back);
    close(c);
}

TEST(PsgatePsCamera, RefusesBadTarget)
{
    PsSenderOptions so;
    so.host = "not-a-host.invalid";
    so.port = 1;
    PsCameraSender s(PsCameraOptions(), so, some_frames(2));
    EXPECT_EQ(s.start(), -1);
}
