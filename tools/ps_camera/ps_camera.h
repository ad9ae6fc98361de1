// A GB28181 camera as the tests and the ps_camera program see it: real frames packed as MPEG-PS (pack
// header, system header and PSM with stream types, one PES per frame, cut at
// 65 000 bytes) and carried in RTP (payload cut at a fixed size, the marker
// on the last packet of a frame, 90 kHz timestamps).  Written apart from the
// system's own PS code so that each checks the other.
//
// Thread: a camera object belongs to the test thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"

namespace qorv::test {

struct PsCameraOptions {
    uint32_t ssrc = 0x11223344;
    int payload_type = 96;
    uint16_t first_seq = 65500;      // wraps early on purpose
    int max_payload = 1400;          // RTP payload bytes per packet
    int video_stream_type = 0x1B;    // 0x1B H.264, 0x24 H.265
    int audio_stream_type = 0x90;    // 0x90 G.711 A-law, 0x0F AAC
    bool headers_on_every_pack = false;  // else system header and PSM only on key frames
    // Each NAL unit of a video frame in a PES packet of its own (all with the
    // frame's PTS), as many cameras pack them; else one PES a frame.
    bool pes_per_nal_unit = false;
};

class PsCamera {
public:
    explicit PsCamera(const PsCameraOptions &opt = PsCameraOptions()) : m_opt(opt), m_seq(opt.first_seq) {}

    // The PS bytes of one frame (its timestamp moved by ts_offset_ms).
    std::vector<uint8_t> ps_pack(const MediaFrame &f, uint64_t ts_offset_ms = 0);
    // The RTP packets of one frame (each a whole datagram).
    std::vector<std::vector<uint8_t>> rtp_packets(const MediaFrame &f, uint64_t ts_offset_ms = 0);

private:
    PsCameraOptions m_opt;
    uint16_t m_seq;
    bool m_first = true;
};

// How a simulated camera delivers its packets.
struct PsSenderOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    bool tcp = false;             // RFC 4571 framing on a TCP connection the camera opens
    int local_port = 0;           // bind the sending socket here (0: any)
    double loss = 0.0;            // share of RTP packets dropped (0..1)
    double reorder = 0.0;         // share of packets swapped with the next one (0..1)
    bool tcp_random_split = false;  // TCP: write at arbitrary byte positions
    bool loop = false;            // start over at the end of the frame list
    double speed = 1.0;           // 1: real time by the frame timestamps; 0: as fast as possible
    uint32_t seed = 1;            // loss, reorder and split decisions
    int max_frames = -1;          // stop after that many frames (-1: all)
    // A replay held by the camera: after a stall of the sender (its process
    // stopped while the replay is paused) it goes on from the frame it had
    // reached at the pace of the timestamps, instead of sending the frames
    // it is behind on at once.
    bool hold_on_stall = false;
};

// Sends a frame list as PS over RTP to host:port from its own thread, paced
// by the frame timestamps, with the chosen loss, reordering and TCP splits.
// Whatever the peer sends back on the same socket (talk audio) is kept.
//
// Threads: start/stop and the accessors on the owning thread; the sending
// thread owns the socket; counters are atomic, received packets are
// guarded by a lock.
class PsCameraSender {
public:
    PsCameraSender(const PsCameraOptions &cam, const PsSenderOptions &opt, std::vector<MediaFrame> frames);
    ~PsCameraSender();
    PsCameraSender(const PsCameraSender &) = delete;
    PsCameraSender &operator=(const PsCameraSender &) = delete;

    // Opens the socket (connects for TCP) and starts sending: 0, or -1.
    int start();
    void stop();
    // A replay's seek: the camera goes on from `position_ms` into its frame
    // list (wrapped when it loops), at the last key frame at or before that
    // place, stamped from `position_ms` on and paced from now.  Any thread.
    void seek(uint64_t position_ms) { m_seek_ms.store((int64_t)position_ms); }
    // True once every frame was sent (never with loop).
    bool done() const { return m_done.load(); }
    bool failed() const { return m_failed.load(); }

    uint64_t frames_sent() const { return m_frames.load(); }
    uint64_t packets_sent() const { return m_packets.load(); }
    uint64_t packets_dropped() const { return m_dropped.load(); }
    uint64_t bytes_sent() const { return m_bytes.load(); }
    int local_port() const { return m_local_port; }
    // RTP packets received back (UDP datagrams, or unframed TCP packets).
    std::vector<std::vector<uint8_t>> received() const;
    size_t received_count() const;

private:
    void run();
    bool send_packet(const std::vector<uint8_t> &pkt);
    bool send_tcp(const uint8_t *data, size_t len);
    void poll_receive();
    uint32_t rand_next();

    PsCamera m_cam;
    PsSenderOptions m_opt;
    std::vector<MediaFrame> m_list;
    int m_fd = -1;
    int m_local_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int64_t> m_seek_ms{-1};
    std::atomic<uint64_t> m_frames{0}, m_packets{0}, m_dropped{0}, m_bytes{0};
    uint32_t m_rand;
    std::vector<uint8_t> m_tcp_in;
    mutable std::mutex m_rx_lock;
    std::vector<std::vector<uint8_t>> m_rx;
};

// CRC-32/MPEG-2 in its plain big-endian form (bit by bit).
uint32_t crc32_mpeg2(const uint8_t *data, size_t len);

// The RFC 4571 form of a packet list: each packet behind its 2-byte length.
std::vector<uint8_t> rfc4571_stream(const std::vector<std::vector<uint8_t>> &packets);

}  // namespace qorv::test
