#include "udp_handoff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

UdpHandoff::UdpHandoff(UdpWakeGroup *group, ReadyFn ready, void *arg)
    : m_group(group), m_ready(ready), m_arg(arg), m_ring(new std::vector<char>[kMaxBlocks])
{
}

bool UdpHandoff::Push(const char *data, int len, bool wake)
{
    if (data == nullptr || len <= 0) return true;
    const size_t tail = m_tail.load(std::memory_order_relaxed);
    const size_t head = m_head.load(std::memory_order_acquire);
    if (tail - head >= kMaxBlocks || m_bytes.load(std::memory_order_relaxed) + (size_t)len > kMaxBytes) {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::vector<char> &slot = m_ring[tail % kMaxBlocks];
    slot.assign(data, data + len);
    m_bytes.fetch_add((size_t)len, std::memory_order_relaxed);
    m_tail.store(tail + 1, std::memory_order_release);
    if (wake) Wake();
    return true;
}

void UdpHandoff::Wake()
{
    // Once on the ready list per drain: the worker clears the flag when it
    // drains.
    if (!m_woken.exchange(true, std::memory_order_acq_rel) && m_group != nullptr) m_group->Post(this);
}

size_t UdpHandoff::Drain(const std::function<void(const char *data, int len)> &fn)
{
    // Clearing the flag before the tail is read lets a push that this drain
    // misses put the handoff on the ready list again.
    m_woken.exchange(false, std::memory_order_acq_rel);
    size_t n = 0;
    size_t head = m_head.load(std::memory_order_relaxed);
    const size_t tail = m_tail.load(std::memory_order_acquire);
    for (; head != tail; head++, n++) {
        std::vector<char> &slot = m_ring[head % kMaxBlocks];
        fn(slot.data(), (int)slot.size());
        m_bytes.fetch_sub(slot.size(), std::memory_order_relaxed);
        // The room goes back at once: a queue of idle slots holds nothing.
        std::vector<char>().swap(slot);
        m_head.store(head + 1, std::memory_order_release);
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
