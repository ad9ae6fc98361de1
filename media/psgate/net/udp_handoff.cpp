#include "udp_handoff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

UdpHandoff::UdpHandoff(UdpWakeGroup *group, ReadyFn ready, void *arg, size_t buffer_size)
    : m_group(group), m_ready(ready), m_arg(arg), m_buffer_size(buffer_size), m_ring(new Block[kMaxBlocks])
{
}

UdpHandoff::~UdpHandoff() = default;

std::unique_ptr<char[]> UdpHandoff::TakeSpare()
{
    const size_t head = m_spare_head.load(std::memory_order_relaxed);
    if (head == m_spare_tail.load(std::memory_order_acquire)) return nullptr;
    std::unique_ptr<char[]> b = std::move(m_spares[head % (kPoolBuffers + 1)]);
    m_spare_head.store(head + 1, std::memory_order_release);
    return b;
}

void UdpHandoff::GiveBack(std::unique_ptr<char[]> buf)
{
    const size_t tail = m_spare_tail.load(std::memory_order_relaxed);
    // Room for every buffer of the pool and the caller's first one: none is
    // freed while the connection lives.
    if (tail - m_spare_head.load(std::memory_order_acquire) >= kPoolBuffers + 1) return;  // freed here
    m_spares[tail % (kPoolBuffers + 1)] = std::move(buf);
    m_spare_tail.store(tail + 1, std::memory_order_release);
}

size_t UdpHandoff::Spares() const
{
    return m_spare_tail.load(std::memory_order_acquire) - m_spare_head.load(std::memory_order_acquire);
}

bool UdpHandoff::Enqueue(std::unique_ptr<char[]> &buf, int len, bool spare, bool wake)
{
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (tail - head >= kMaxBlocks || m_bytes.load(std::memory_order_relaxed) + (size_t)len > kMaxBytes) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    Block &slot = m_ring[tail % kMaxBlocks];
    slot.data = std::move(buf);
    slot.len = len;
    slot.spare = spare;
    m_bytes.fetch_add((size_t)len, std::memory_order_relaxed);
    m_tail.store(tail + 1, std::memory_order_release);
    if (wake) Wake();
    return true;
}

bool UdpHandoff::PushBuffer(std::unique_ptr<char[]> &buf, int len, bool wake)
{
    if (buf != nullptr && len > 0 && (size_t)len <= m_buffer_size) {
        if (!Enqueue(buf, len, true, wake)) return false;
    } else if (buf != nullptr) {
        return true;  // nothing to queue: read into it again
    }
    buf = TakeSpare();
    if (buf == nullptr && m_buffers < kPoolBuffers) {
        buf.reset(new (std::nothrow) char[m_buffer_size]);
        if (buf != nullptr) m_buffers++;
    }
    return true;
}

bool UdpHandoff::Push(const char *data, int len, bool wake)
{
    if (data == nullptr || len <= 0) return true;
    const bool fits = (size_t)len <= m_buffer_size;
    std::unique_ptr<char[]> b = fits ? TakeSpare() : nullptr;
    const bool spare = b != nullptr;
    if (b == nullptr) b.reset(new char[(size_t)len]);
    memcpy(b.get(), data, (size_t)len);
    if (Enqueue(b, len, spare, wake)) return true;
    if (spare) GiveBack(std::move(b));
    return false;
}

void UdpHandoff::Wake()
{
    // Once on the ready list per drain: the worker clears the flag when it
    // drains.
    if (!m_woken.exchange(true, std::memory_order_acq_rel) && m_group != nullptr) m_group->Post(this);
}

size_t UdpHandoff::Drain(const std::function<void(char *data, int len)> &fn)
{
    // Clearing the flag before the tail is read lets a push that this drain
    // misses put the handoff on the ready list again.
    m_woken.exchange(false, std::memory_order_acq_rel);
    size_t n = 0;
    size_t head = m_head.load(std::memory_order_relaxed);
    const size_t tail = m_tail.load(std::memory_order_acquire);
    for (; head != tail; head++, n++) {
        Block &slot = m_ring[head % kMaxBlocks];
        fn(slot.data.get(), slot.len);
        m_bytes.fetch_sub((size_t)slot.len, std::memory_order_relaxed);
        std::unique_ptr<char[]> b = std::move(slot.data);
        const bool spare = slot.spare;
        slot.len = 0;
        m_head.store(head + 1, std::memory_order_release);
        // The buffer goes back for the next read; one that does not fit the
        // receive thread's reads (or is one too many) is freed.
        if (spare) GiveBack(std::move(b));
    }
    return n;
}

size_t UdpHandoff::Queued() const
{
    return m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_acquire);
}

UdpWakeGroup::UdpWakeGroup() { m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

UdpWakeGroup::~UdpWakeGroup()
{
    if (m_fd >= 0) ::close(m_fd);
}

void UdpWakeGroup::Post(UdpHandoff *h)
{
    bool signal;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_ready.push_back(h);
        signal = !m_signalled;
        m_signalled = true;
    }
    if (signal && m_fd >= 0) {
        m_wakes.fetch_add(1, std::memory_order_relaxed);
        uint64_t one = 1;
        ssize_t w;
        do {
            w = ::write(m_fd, &one, sizeof(one));
        } while (w < 0 && errno == EINTR);
    }
}

size_t UdpWakeGroup::RunReady()
{
    // The count is read so that the descriptor is quiet until the next
    // post, whether the worker's epoll watches it edge- or level-triggered;
    // a post after the list was taken writes it again.
    uint64_t count;
    while (m_fd >= 0 && ::read(m_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    m_taking.clear();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_taking.swap(m_ready);
        m_signalled = false;
    }
    // A ready function may close its connection, which forgets its handoff:
    // an entry forgotten meanwhile is cleared in m_taking too.
    for (size_t i = 0; i < m_taking.size(); i++) {
        UdpHandoff *h = m_taking[i];
        if (h != nullptr && h->m_ready != nullptr) h->m_ready(h->m_arg);
    }
    size_t n = m_taking.size();
    m_taking.clear();
    return n;
}

void UdpWakeGroup::Forget(UdpHandoff *h)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_ready.erase(std::remove(m_ready.begin(), m_ready.end(), h), m_ready.end());
    }
    std::replace(m_taking.begin(), m_taking.end(), h, static_cast<UdpHandoff *>(nullptr));
}
