// The camera simulator's replay seek: after seek(N) the frames go on from
// the key frame at or before N in its (looping) frame list, stamped from N,
// at the pace of their timestamps from then on; a replay that does not loop
// ends when sought past its end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

using namespace qorv::test;

namespace {

using Clock = std::chrono::steady_clock;

struct UdpSink {
    int fd = -1;
    int port = 0;
    UdpSink()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof(a));
        socklen_t l = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        int sz = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    }
    ~UdpSink() { close(fd); }

    struct Packet {
        uint32_t ts = 0;
        bool pack_start = false;  // the packet starts a PS pack (a frame)
        bool system_header = false;  // ... with the system header of a key frame
        Clock::time_point at;
    };
    // The next packet within `ms`; false when none came.
    bool next(Packet *p, int ms)
    {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) != 1) return false;
        uint8_t b[2048];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n < 12) return false;
        p->ts = (uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7];
        // The camera's pack header is 16 bytes (2 of stuffing).
        p->pack_start = n >= 16 && b[12] == 0 && b[13] == 0 && b[14] == 1 && b[15] == 0xBA;
        p->system_header = p->pack_start && n >= 32 && b[28] == 0 && b[29] == 0 && b[30] == 1 && b[31] == 0xBB;
        p->at = Clock::now();
        return true;
    }
    // Reads until a frame stamped `ts_ms` starts; that packet.
    bool until_frame_at(uint64_t ts_ms, Packet *out, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            Packet p;
            if (!next(&p, 100)) continue;
            if (p.pack_start && p.ts == (uint32_t)(ts_ms * 90)) {
                *out = p;
                return true;
            }
        }
        return false;
    }
};

std::vector<MediaFrame> replay()
{
    H264Params vp;  // 4 s at 25 frames a second, a key frame every second
    return interleave(h264_frames(vp), g711a_frames());
}

TEST(PsCameraSeek, GoesOnFromTheSoughtPlaceStampedFromIt)
{
    UdpSink sink;
    PsSenderOptions so;
    so.port = sink.port;
    so.loop = true;
    std::vector<MediaFrame> frames = replay();
    ASSERT_FALSE(frames.empty());
    const uint64_t span = frames.back().timestamp_ms + 40;
    PsCameraSender cam(PsCameraOptions(), so, frames);
    ASSERT_EQ(cam.start(), 0);
    UdpSink::Packet p;
    ASSERT_TRUE(sink.until_frame_at(0, &p, 10000));

    struct Case {
        uint64_t seek_ms;
        uint64_t first_ms;  // the stamp of the first frame after it
    } cases[] = {
        {60000, 60000},                       // a second's start: its key frame
        {2 * span + 2500, 2 * span + 2500},   // mid-second of a later loop: stamped from the place sought
        {1000, 1000},                         // backwards
    };
    for (const Case &k : cases) {
        cam.seek(k.seek_ms);
        UdpSink::Packet first;
        ASSERT_TRUE(sink.until_frame_at(k.first_ms, &first, 10000)) << k.seek_ms;
        EXPECT_TRUE(first.system_header) << "not a key frame after seeking to " << k.seek_ms;
        // Then on at the pace of the stamps: the frame one second later
        // comes no sooner than (most of) a second later.
        UdpSink::Packet later;
        ASSERT_TRUE(sink.until_frame_at(k.first_ms + 1000, &later, 10000)) << k.seek_ms;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(later.at - first.at).count(), 800)
            << k.seek_ms;
    }
    cam.stop();
    EXPECT_FALSE(cam.failed());
}

TEST(PsCameraSeek, AReplayThatDoesNotLoopEndsWhenSoughtPastItsEnd)
{
    UdpSink sink;
    PsSenderOptions so;
    so.port = sink.port;
    PsCameraSender cam(PsCameraOptions(), so, replay());
    ASSERT_EQ(cam.start(), 0);
    UdpSink::Packet p;
    ASSERT_TRUE(sink.until_frame_at(0, &p, 10000));
    cam.seek(3600 * 1000);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!cam.done() && Clock::now() < end) sink.next(&p, 50);
    EXPECT_TRUE(cam.done());
    // Far fewer frames than the whole replay went out.
    EXPECT_LT(cam.frames_sent(), replay().size() / 2);
    cam.stop();
}

}  // namespace
