#include "udp_recv_manager.h"

#include <errno.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "base/tolm_log.h"
#include "psgate_rtp_datagram.h"
#include "tolm_connector.h"
#include "net/socket_utils.h"
#include "securec.h"

namespace {
constexpr int kRoundsPerPass = 200;
// Below this much free space a datagram might not fit: leave it queued.
constexpr int kMinFreeSpace = 1600;
// Deliver once the free space falls to a fifth of the area or the block
// holds 64 KiB (a connection that takes the buffers keeps a few: a block
// that grows while the thread is behind would make each of them that big
// for good) ...
constexpr int kDeliverFreeSpace = UDP_RECV_BUF_SIZE / 5;
constexpr int kDeliverBytes = 64 * 1024;
// ... or this long after the last delivery.
constexpr int64_t kDeliverIntervalMs = 60;
constexpr int64_t kSizeLogIntervalMs = 5000;
}  // namespace

void UdpRecvChannel::Detach()
{
    SetClose();
    TolmAutoLock lock(m_mutex);
    m_callback = nullptr;
    m_take = nullptr;
    m_pass_end = nullptr;
    m_arg = nullptr;
}

void UdpRecvChannel::PassEnd()
{
    TolmAutoLock lock(m_mutex);
    if ((m_callback != nullptr || m_take != nullptr) && m_pass_end != nullptr) m_pass_end(m_arg);
}

void UdpRecvChannel::Refill(UdpRecvBuffer &buf)
{
    if (buf != nullptr) return;
    TolmAutoLock lock(m_mutex);
    if (m_take != nullptr) m_take(buf, 0, m_arg);
}

bool UdpRecvChannel::Deliver(UdpRecvBuffer &buf, int len)
{
    TolmAutoLock lock(m_mutex);
    if (m_take != nullptr) {
        m_take(buf, len, m_arg);
        return true;
    }
    if (m_callback == nullptr)
        return false;
    m_callback(buf.get(), len, m_arg);
    return true;
}

UdpRecvManager::UdpRecvManager(int worker_id, bool check_ssrc)
    : m_id(worker_id), m_check_ssrc(check_ssrc), m_clock(get_system_ms())
{
}

UdpRecvManager::~UdpRecvManager()
{
    SetStop();
    if (m_thread_started)
        m_thread.release();
}

void UdpRecvManager::SetStop()
{
    m_stop.store(true);
    std::lock_guard<std::mutex> g(m_idle_mutex);
    m_wake = true;
    m_idle_cond.notify_all();
}

int UdpRecvManager::PassSleepMs(int n)
{
    int ms = 15 - n;
    return ms < 5 ? 5 : ms;
}

int UdpRecvManager::Init()
{
    m_thread_started = m_thread.create(&UdpRecvManager::UdpRecvWorkThread, this);
    if (!m_thread_started) {
        TOLM_LOG_ERROR(m_id, "UdpRecvManager thread create error");
        m_thread_finished.store(true);
        return -1;
    }
    return 0;
}

int UdpRecvManager::RegisterRecvInfo(int id, const std::shared_ptr<UdpRecvChannel> &channel,
                                     const std::string &device_id, const std::string &stream_name, uint32_t ssrc)
{
    if (m_stop.load() || m_thread_finished.load() || !channel) {
        TOLM_LOG_ERROR(id, "RegisterRecvInfo is not usable, ptr:%p, deviceid:%s, linkid:%s", (void *)this,
                       device_id.c_str(), stream_name.c_str());
        return -1;
    }
    std::string key = device_id + "_" + stream_name;
    auto info = std::make_unique<UdpRecvInfo>();
    info->id = id;
    info->channel = channel;
    info->ssrc = ssrc;
    info->deviceId = device_id;
    info->streamName = stream_name;
    info->lastDeliverMs = m_clock.load();
    size_t size = 0;
    {
        TolmAutoLock lock(m_register_mutex);
        auto it = m_registerUdpList.find(key);
        if (it != m_registerUdpList.end()) {
            it->second->channel->SetClose();
            m_registerUdpList.erase(it);
        } else {
            m_recvInfoNum.fetch_add(1);
        }
        m_registerUdpList[key] = std::move(info);
        size = m_registerUdpList.size();
    }
    {
        std::lock_guard<std::mutex> g(m_idle_mutex);
        m_wake = true;
        m_idle_cond.notify_all();
    }
    TOLM_LOG_INFO(id, "RegisterRecvInfo success, id:%d, stream_name:%s, fd:%d:%d:%d , size:%d, stream name:%s", id,
                  key.c_str(), channel->GetFd(), (int)channel->IsClosed(), (int)ssrc, (int)size,
                  stream_name.c_str());
    return 0;
}

void *UdpRecvManager::UdpRecvWorkThread(void *arg)
{
    static_cast<UdpRecvManager *>(arg)->Run();
    return nullptr;
}

void UdpRecvManager::UdpInfoSync()
{
    std::map<std::string, std::unique_ptr<UdpRecvInfo>> taken;
    {
        TolmAutoLock lock(m_register_mutex);
        if (m_registerUdpList.empty())
            return;
        taken.swap(m_registerUdpList);
    }
    for (auto &kv : taken) {
        auto old = m_udpList.find(kv.first);
        if (old != m_udpList.end() && old->second) {
            // The same stream registered again: the newer socket belongs to
            // the live connection and takes the key; the older one is closed
            // so that its connection learns of it.
            old->second->channel->SetClose();
            TOLM_LOG_INFO(m_id, "UdpRecvInfo destruction, m_fd:%d", old->second->channel->GetFd());
        }
        TOLM_LOG_INFO(m_id, "UdpInfoSync success, key:%s, fd:%d, stream name:%s", kv.first.c_str(),
                      kv.second->channel->GetFd(), kv.second->streamName.c_str());
        m_udpList[kv.first] = std::move(kv.second);
    }
    m_recvInfoNum.store(static_cast<int>(m_udpList.size()));
}

void UdpRecvManager::Run()
{
    int64_t last_size_log = m_clock.load();
    while (!m_stop.load()) {
        UdpInfoSync();
        for (auto it = m_udpList.begin(); it != m_udpList.end();) {
            UdpRecvInfo *info = it->second.get();
            if (info != nullptr && !info->channel->IsClosed()) {
                DoRtpRead(info);
                ++it;
                continue;
            }
            if (info != nullptr)
                TOLM_LOG_INFO(m_id, "UdpRecvInfo destruction, m_fd:%d", info->channel->GetFd());
            it = m_udpList.erase(it);
            m_recvInfoNum.fetch_sub(1);
        }
        // The owners of what this pass delivered are told once, together.
        for (auto &e : m_udpList) {
            UdpRecvInfo *info = e.second.get();
            if (info == nullptr || !info->deliveredInPass) continue;
            info->deliveredInPass = false;
            info->channel->PassEnd();
        }
        int64_t now = m_clock.load();
        if (now - last_size_log >= kSizeLogIntervalMs) {
            last_size_log = now;
            TOLM_LOG_DEBUG(m_id, "m_udpList size:%d", (int)m_udpList.size());
        }
        m_passes.fetch_add(1, std::memory_order_relaxed);
        if (m_udpList.empty()) {
            // Nothing to poll: sleep until a socket is registered.
            std::unique_lock<std::mutex> g(m_idle_mutex);
            m_idle_cond.wait_for(g, std::chrono::milliseconds(UDP_RECV_IDLE_WAIT_MS),
                                 [this] { return m_wake || m_stop.load(); });
            m_wake = false;
        } else {
            TolmThread::thread_sleep(static_cast<unsigned>(PassSleepMs(static_cast<int>(m_udpList.size()))));
        }
        m_clock.store(get_system_ms());
    }
    m_thread_finished.store(true);
    TOLM_LOG_INFO(m_id, "UdpRecvWorkThread func quit, m_stop:%d, m_thread_finished:%d, m_recvInfoNum:%d",
                  (int)m_stop.load(), (int)m_thread_finished.load(), m_recvInfoNum.load());
    m_stop.store(true);
}

void UdpRecvManager::Deliver(UdpRecvInfo *info)
{
    if (info->buf.m_dataOffset > 0) {
        // A taking connection keeps the buffer and gives another, or none
        // while all of its buffers wait for its worker.
        info->channel->Deliver(info->buf.m_data, info->buf.m_dataOffset);
        info->deliveredInPass = true;
    }
    info->buf.m_dataOffset = 0;
    info->lastDeliverMs = m_clock.load();
}

void UdpRecvManager::Drop(UdpRecvInfo *info, const char *why, int err)
{
    ++info->dropped;
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    // One line a second for the whole process, however many sockets are
    // sprayed: a peer cannot drive the log.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, info->id, 1000,
                     "[%d]udp datagram dropped (%s, errno:%d), fd:%d, %llu on this socket",
                     info->id, why, err, info->channel->GetFd(), (unsigned long long)info->dropped);
}

bool UdpRecvManager::Keep(UdpRecvInfo *info, const char *data, size_t n)
{
    const auto *d = reinterpret_cast<const uint8_t *>(data);
    psgate::RtpDatagramKind kind = psgate::rtp_datagram_kind(d, n);
    if (kind == psgate::RTP_DATAGRAM_OTHER) {
        Drop(info, "not rtp", 0);
        return false;
    }
    if (info->ssrc != 0 && m_check_ssrc) {
        uint32_t ssrc = psgate::rtp_datagram_ssrc(d, n);
        if (ssrc != info->ssrc) {
            ++info->ssrcDropped;
            int64_t now = m_clock.load();
            if (now - info->lastSsrcLogMs >= 1000) {
                info->lastSsrcLogMs = now;
                TOLM_LOG_ERROR(info->id, "ssrc check failed, [%d]m_ssrc:%u ssrc:%u", info->id, info->ssrc, ssrc);
                if (info->ssrcDropped > 1)
                    TOLM_LOG_ERROR(info->id, "ssrc check failed %u times since the last line", info->ssrcDropped);
                info->ssrcDropped = 0;
            }
            return false;
        }
    }
    return true;
}

// A read error: false when the socket is done (closed or broken), true when
// reading may go on (a signal, or ICMP news about a datagram or a path -- the
// peer went away, garbage provoked it -- which the read took off the socket).
bool UdpRecvManager::ReadError(UdpRecvInfo *info, int fd, int err, bool *drained)
{
    *drained = false;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        *drained = true;
        return true;
    }
    if (err == EINTR) return true;
    if (is_soft_udp_error(err)) {
        Drop(info, "socket error", err);
        return true;
    }
    info->channel->SetClose();
    TOLM_LOG_ERROR(info->id, "GB28181UdpConn connection on read error, [%d]fd:%d, errno:%d, ret:%d, ", info->id, fd,
                   err, -1);
    return false;
}

int UdpRecvManager::ReadBatch(UdpRecvInfo *info, int fd, int batch, bool *drained)
{
    RecvBuf &buf = info->buf;
    if (m_overflow == nullptr) {
        m_overflow.reset(new char[(size_t)kBatch * kOverflowBytes]);
        m_compact.reset(new char[(size_t)kBatch * (kOverflowBytes + kSlotBytes)]);
    }
    char *base = buf.m_data.get() + buf.m_dataOffset;
    for (int i = 0; i < batch; i++) {
        m_iov[i][0].iov_base = base + (size_t)i * kSlotBytes + 4;
        m_iov[i][0].iov_len = kSlotData;
        m_iov[i][1].iov_base = m_overflow.get() + (size_t)i * kOverflowBytes;
        m_iov[i][1].iov_len = kOverflowBytes;
        m_msgs[i] = mmsghdr{};
        m_msgs[i].msg_hdr.msg_iov = m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 2;
    }
    m_read_calls.fetch_add(1, std::memory_order_relaxed);
    int r = recvmmsg(fd, m_msgs, (unsigned)batch, MSG_DONTWAIT, nullptr);
    *drained = false;
    if (r < 0) {
        if (!ReadError(info, fd, errno, drained)) return -1;
        return 0;
    }
    if (r == 0) {
        *drained = true;
        return 0;
    }
    if (r < batch) *drained = true;
    if (info->channel->GetFd() < 0 || info->channel->IsClosed()) {
        info->channel->SetClose();
        return -1;
    }
    // The datagrams stay where the kernel wrote them, one per slot; what a
    // slot does not use is a padding entry (a negative length).  A datagram
    // longer than a slot has its tail in the overflow area: from it on, the
    // batch is written anew after the kept ones (the rare copy).
    char *end = base;  // end of the last entry written
    int i = 0;
    for (; i < r; i++) {
        const size_t n = m_msgs[i].msg_len;
        if (n > kSlotData || (m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) break;
        char *slot = base + (size_t)i * kSlotBytes;
        if (n == 0 || !Keep(info, slot + 4, n)) continue;
        if (end < slot) {
            int32_t pad = -static_cast<int32_t>(slot - end);  // at least 4: a slot keeps them
            memcpy(end, &pad, 4);
        }
        int32_t len = static_cast<int32_t>(n);
        memcpy(slot, &len, 4);
        end = slot + 4 + n;
    }
    if (i < r) {
        char *out = m_compact.get();
        for (; i < r; i++) {
            const size_t n = m_msgs[i].msg_len;
            if ((m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || n > kSlotData + kOverflowBytes) {
                Drop(info, "too long", 0);
                continue;
            }
            if (n == 0) continue;
            const char *head = base + (size_t)i * kSlotBytes + 4;
            const size_t first = n < kSlotData ? n : kSlotData;
            memcpy(out + 4, head, first);
            if (n > first) memcpy(out + 4 + first, m_overflow.get() + (size_t)i * kOverflowBytes, n - first);
            // Checked whole (the padding count is the datagram's last byte).
            if (!Keep(info, out + 4, n)) continue;
            int32_t len = static_cast<int32_t>(n);
            memcpy(out, &len, 4);
            out += 4 + n;
        }
        const size_t bytes = (size_t)(out - m_compact.get());
        memcpy(end, m_compact.get(), bytes);
        end += bytes;
    }
    buf.m_dataOffset += static_cast<int>(end - base);
    return r;
}

void UdpRecvManager::DoRtpRead(UdpRecvInfo *info)
{
    RecvBuf &buf = info->buf;
    // Datagrams kept at the end of a burst go out by the clock even when no
    // further datagram arrives.
    if (buf.m_dataOffset > 0 && m_clock.load() - info->lastDeliverMs > kDeliverIntervalMs)
        Deliver(info);
    // No buffer free: the datagrams wait in the socket until the connection's
    // worker gives one back.
    info->channel->Refill(buf.m_data);
    if (buf.m_data == nullptr) return;
    for (int round = 0; round < kRoundsPerPass;) {
        int fd = info->channel->GetFd();
        if (fd < 0 || info->channel->IsClosed()) {
            info->channel->SetClose();
            return;
        }
        int left = buf.m_capacity - buf.m_dataOffset;
        if (left <= kMinFreeSpace) {
            TOLM_LOG_LIMITED(
                TOLM_LOG_LEVEL_WARN, info->id, TOLM_FRAME_LOG_MS,
                "[%d]recv udp data over flow, drop it directly, m_dataOffset:%d, pbuf_size:%d, left size:%d.", info->id,
                buf.m_dataOffset, buf.m_capacity, left);
            return;
        }
        bool drained = false;
        // Many datagrams a call while the area has room for the worst case
        // (every one of them as long as UDP allows), else one.
        int batch = left / (kSlotBytes + kOverflowBytes);
        if (batch > kBatch) batch = kBatch;
        if (batch > kRoundsPerPass - round) batch = kRoundsPerPass - round;
        if (batch >= 2) {
            int r = ReadBatch(info, fd, batch, &drained);
            if (r < 0) return;
            round += r > 0 ? r : 1;
        } else {
            ++round;
            char *slot = buf.m_data.get() + buf.m_dataOffset;
            m_read_calls.fetch_add(1, std::memory_order_relaxed);
            ssize_t ret = recv(fd, slot + 4, static_cast<size_t>(left - 4), MSG_DONTWAIT);
            if (ret < 0) {
                if (!ReadError(info, fd, errno, &drained) || drained) return;
                continue;
            }
            if (ret == 0)
                return;
            if (info->channel->GetFd() < 0 || info->channel->IsClosed()) {
                info->channel->SetClose();
                return;
            }
            if (!Keep(info, slot + 4, static_cast<size_t>(ret)))
                continue;
            int32_t len = static_cast<int32_t>(ret);
            memcpy_s(slot, 4, &len, sizeof(len));
            buf.m_dataOffset += len + 4;
        }
        if (buf.m_capacity - buf.m_dataOffset <= kDeliverFreeSpace || buf.m_dataOffset >= kDeliverBytes ||
            m_clock.load() - info->lastDeliverMs > kDeliverIntervalMs)
            Deliver(info);
        if (info->channel->IsClosed() || buf.m_data == nullptr || drained)
            return;
    }
}
