// UDP receive threads: the UDP media sockets of GB28181 device connections
// are polled by a few threads per worker instead of the worker's epoll loop,
// and their datagrams handed over in batches.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/tolm_thread.h"

// Delivery of a block of datagrams, each behind its length as a 4-byte
// integer in host byte order; a negative length -k is padding, k bytes
// counted from its own start (at least its 4; the datagrams stay where a
// batched read put them).  The
// block is valid during the call only.  Read it with ForEachUdpDatagram.
typedef void (*UdpRecvCallback)(const char *data, int len, void *arg);

// Calls fn(datagram, length) for each datagram of a delivered block, in
// order; false when the block is damaged (an entry runs past its end).
template <class Fn> bool ForEachUdpDatagram(const char *data, int len, Fn &&fn)
{
    int off = 0;
    while (off + 4 <= len) {
        int32_t n;
        memcpy(&n, data + off, 4);
        if (n < 0) {
            if (n > -4 || n < -(len - off)) return false;
            off -= n;
            continue;
        }
        if (n > len - off - 4) return false;
        fn(data + off + 4, n);
        off += 4 + n;
    }
    return off == len;
}
// The receive buffer a socket's datagrams are read into: UDP_RECV_BUF_SIZE
// bytes.
using UdpRecvBuffer = std::unique_ptr<char[]>;
// Delivery of a block (laid out as above) in the receive buffer itself, which
// the callee may keep: it moves it out of buf and puts another receive
// buffer in its place; a buffer left in place is read into again.  buf may
// come back empty: the callee has no buffer free (its reader is behind), and
// the socket is not read until a later call (len 0, buf empty: only asking
// for a buffer) gives one.
typedef void (*UdpRecvTake)(UdpRecvBuffer &buf, int len, void *arg);
// The end of a receive pass in which blocks were delivered.
typedef void (*UdpRecvPassEnd)(void *arg);

constexpr int UDP_RECV_BUF_SIZE = 1048576;
// Longest sleep of a receive thread that has no socket to poll.
constexpr int UDP_RECV_IDLE_WAIT_MS = 1000;

// The link between one connection and the receive thread that reads its
// socket.  Both hold a reference, so neither outlives the words the other
// reads.  The connection stops the reading by SetClose() (or by setting a
// negative descriptor) and calls Detach() before it goes away: once Detach()
// returns no delivery is running and none will start.
//
// Threads: shared by the connection's worker thread and one receive thread;
// the descriptor and close flag are atomic, the callback is guarded by
// m_mutex.
class UdpRecvChannel {
public:
    UdpRecvChannel(int fd, UdpRecvCallback callback, void *arg, UdpRecvPassEnd pass_end = nullptr)
        : m_fd(fd), m_callback(callback), m_pass_end(pass_end), m_arg(arg)
    {
    }
    // A channel whose blocks are handed over in their receive buffers.
    UdpRecvChannel(int fd, UdpRecvTake take, void *arg, UdpRecvPassEnd pass_end = nullptr)
        : m_fd(fd), m_take(take), m_pass_end(pass_end), m_arg(arg)
    {
    }
    UdpRecvChannel(const UdpRecvChannel &) = delete;
    UdpRecvChannel &operator=(const UdpRecvChannel &) = delete;

    int GetFd() const { return m_fd.load(); }
    void SetFd(int fd) { m_fd.store(fd); }
    bool IsClosed() const { return m_close.load(); }
    void SetClose() { m_close.store(true); }
    // Sets the close flag and drops the callback.
    void Detach();
    // Hands the block of len bytes in buf to the callback unless detached;
    // false when detached.  buf may come back empty or holding another
    // buffer (a taking channel).
    bool Deliver(UdpRecvBuffer &buf, int len);
    // Asks a taking channel for a buffer to read into when buf is empty.
    void Refill(UdpRecvBuffer &buf);
    // Runs the pass-end callback (when there is one) unless detached.
    void PassEnd();

private:
    std::atomic<int> m_fd;
    std::atomic<bool> m_close{false};
    TolmMutex m_mutex;
    UdpRecvCallback m_callback = nullptr;
    UdpRecvTake m_take = nullptr;
    UdpRecvPassEnd m_pass_end;
    void *m_arg;
};

// The datagram area of one registered socket.
// Threads: used by its manager's thread only.
struct RecvBuf {
    RecvBuf() : m_data(new char[UDP_RECV_BUF_SIZE]) {}
    UdpRecvBuffer m_data;
    int m_dataOffset = 0;
    int m_capacity = UDP_RECV_BUF_SIZE;
};

// One registered socket.  Threads: owned by its manager; touched by the
// manager's thread once it left the registration list.
struct UdpRecvInfo {
    int id = 0;
    std::shared_ptr<UdpRecvChannel> channel;
    uint32_t ssrc = 0;
    std::string deviceId;
    std::string streamName;
    RecvBuf buf;
    int64_t lastDeliverMs = 0;
    bool deliveredInPass = false;
    // Mismatched SSRCs are logged at most once a second per socket, so
    // that a flood of foreign datagrams does not flood the log.
    int64_t lastSsrcLogMs = -1000000;
    uint32_t ssrcDropped = 0;
    // Datagrams that are not RTP or RTCP and soft socket errors (ICMP news
    // after a peer went away): dropped, never the end of the stream;
    // counted (the log line is limited process-wide).
    uint64_t dropped = 0;
};

// One receive thread and the sockets it polls.
//
// Threads: owned by a worker, which registers sockets (RegisterRecvInfo,
// under the registration lock) and reads the weight, the flags and the clock
// (atomic); everything else belongs to the manager's own thread.  The worker
// deletes a manager only after its thread has finished; the destructor also
// stops and joins the thread itself.
class UdpRecvManager {
public:
    UdpRecvManager(int worker_id, bool check_ssrc = true);
    ~UdpRecvManager();
    UdpRecvManager(const UdpRecvManager &) = delete;
    UdpRecvManager &operator=(const UdpRecvManager &) = delete;

    // Starts the thread; 0, or -1 (the manager then counts as finished).
    int Init();
    // 0, or -1 when the manager is stopped or its thread has finished.  A
    // registration under the same device id and stream name replaces (and
    // closes) the older one.
    int RegisterRecvInfo(int id, const std::shared_ptr<UdpRecvChannel> &channel, const std::string &device_id,
                         const std::string &stream_name, uint32_t ssrc);

    int GetWeight() const { return m_recvInfoNum.load(); }
    bool GetStop() const { return m_stop.load(); }
    void SetStop();
    bool IsThreadFinished() const { return m_thread_finished.load(); }
    int64_t GetClock() const { return m_clock.load(); }
    // Passes of the thread so far (tests check that an idle one sleeps).
    uint64_t GetPasses() const { return m_passes.load(); }
    // Datagrams and socket errors dropped on all sockets so far.
    uint64_t GetDropped() const { return m_dropped.load(); }
    // Read calls made so far (a batched read takes many datagrams).
    uint64_t GetReadCalls() const { return m_read_calls.load(); }

    // Pause of the thread between passes over n sockets, in ms.
    static int PassSleepMs(int n);

private:
    static void *UdpRecvWorkThread(void *arg);
    void Run();
    void UdpInfoSync();
    void DoRtpRead(UdpRecvInfo *info);
    // Reads up to batch datagrams with one call; the number read, -1 when
    // the socket is done.  drained: the socket had no more.
    int ReadBatch(UdpRecvInfo *info, int fd, int batch, bool *drained);
    bool ReadError(UdpRecvInfo *info, int fd, int err, bool *drained);
    // The checks of one datagram (RTP or RTCP, the expected SSRC).
    bool Keep(UdpRecvInfo *info, const char *data, size_t n);
    void Deliver(UdpRecvInfo *info);
    void Drop(UdpRecvInfo *info, const char *why, int err);

    // Batched reads: each datagram lands in a slot of the receive buffer,
    // a longer one's tail in the overflow area.  A slot takes the largest
    // datagram of a 1500-byte path (1472 bytes), so that cameras' packets are
    // not moved and the slots waste little of the buffer.
    static constexpr int kBatch = 16;
    static constexpr size_t kSlotBytes = 1488;
    static constexpr size_t kSlotData = kSlotBytes - 8;  // room for the padding entry after
    static constexpr size_t kOverflowBytes = 65536;
    mmsghdr m_msgs[kBatch];
    iovec m_iov[kBatch][2];
    std::unique_ptr<char[]> m_overflow;
    std::unique_ptr<char[]> m_compact;

    int m_id;
    bool m_check_ssrc;
    TolmThread m_thread;
    bool m_thread_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_thread_finished{false};
    std::atomic<int> m_recvInfoNum{0};
    std::atomic<int64_t> m_clock{0};
    TolmMutex m_register_mutex;
    std::map<std::string, std::unique_ptr<UdpRecvInfo>> m_registerUdpList;
    std::map<std::string, std::unique_ptr<UdpRecvInfo>> m_udpList;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_read_calls{0};
    // A thread without sockets waits here (up to UDP_RECV_IDLE_WAIT_MS)
    // until a registration or the stop wakes it, instead of polling.
    std::mutex m_idle_mutex;
    std::condition_variable m_idle_cond;
    bool m_wake = false;  // under m_idle_mutex
};
