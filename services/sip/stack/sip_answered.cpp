#include "stack/sip_answered.h"

#include <algorithm>
#include <cstring>

#include "utils/staggered_shards.h"

namespace sip::stack {

namespace {
// Records are appended to blocks of this size (a larger record gets a
// block of its own): few allocations, and a block is freed as a whole once
// its records are gone.
constexpr size_t kBlockBytes = 1 << 20;
// What a record's two index entries cost besides (hash nodes with their
// allocations, and buckets), on a 64-bit build.
constexpr size_t kIndexBytes = 96;
}  // namespace

struct AnsweredRequests::Head {
    int64_t until;
    int32_t tid;
    int32_t port;
    uint32_t key_len, host_len, answer_len, unused;
    // key, host and answer follow
    const char *text() const { return reinterpret_cast<const char *>(this + 1); }
};

AnsweredRequests::AnsweredRequests(size_t max_bytes) : m_max(max_bytes)
{
    // Both indexes hold one entry per record: their 64 tables start at 64
    // different sizes, so no two grow together.
    for (size_t i = 0; i < kIndexShards; ++i) {
        m_firstSizes[i] = svc::utils::StaggeredFirstSize(2 * i, 2 * kIndexShards, 512);
        m_firstSizes[kIndexShards + i] = svc::utils::StaggeredFirstSize(2 * i + 1, 2 * kIndexShards, 512);
        m_byKey[i].reserve(m_firstSizes[i]);
        m_byTid[i].reserve(m_firstSizes[kIndexShards + i]);
    }
}

// A record's length in its block.
static size_t block_length(size_t key, size_t host, size_t answer)
{
    return (sizeof(AnsweredRequests::Head) + key + host + answer + 7) & ~size_t(7);
}

size_t AnsweredRequests::RecordBytes(size_t key, size_t host, size_t answer)
{
    return block_length(key, host, answer) + kIndexBytes;
}

namespace {
std::string_view key_view(const AnsweredRequests::Head *h) { return std::string_view(h->text(), h->key_len); }
}  // namespace

bool AnsweredRequests::Keep(std::string_view key, int tid, std::string_view host, int port, std::string_view answer,
                            int64_t until_ms)
{
    std::lock_guard<std::mutex> g(m_mtx);
    if (key.size() > UINT32_MAX || host.size() > UINT32_MAX || answer.size() > UINT32_MAX) return false;
    const size_t need = block_length(key.size(), host.size(), answer.size());
    const size_t counted = need + kIndexBytes;
    if (counted > m_max) return false;
    while (m_bytes + counted > m_max && m_records > 0) {
        drop_oldest();
        ++m_evicted;
    }
    if (m_blocks.empty() || m_blocks.back().size - m_blocks.back().used < need) {
        Block b;
        b.size = need > kBlockBytes ? need : kBlockBytes;
        b.mem.reset(new char[b.size]);
        m_blockBytes += b.size;
        m_peakBlockBytes = std::max(m_peakBlockBytes, m_blockBytes);
        m_blocks.push_back(std::move(b));
    }
    Block &b = m_blocks.back();
    char *at = b.mem.get() + b.used;
    Head *h = reinterpret_cast<Head *>(at);
    h->until = until_ms;
    h->tid = tid;
    h->port = port;
    h->key_len = (uint32_t)key.size();
    h->host_len = (uint32_t)host.size();
    h->answer_len = (uint32_t)answer.size();
    h->unused = 0;
    char *p = at + sizeof(Head);
    if (!key.empty()) std::memcpy(p, key.data(), key.size());
    if (!host.empty()) std::memcpy(p + key.size(), host.data(), host.size());
    if (!answer.empty()) std::memcpy(p + key.size() + host.size(), answer.data(), answer.size());
    b.used += need;
    m_bytes += counted;
    ++m_records;
    // The index's key views the record's own bytes: a key kept again is
    // keyed anew, or its entry would go on viewing the older record's bytes
    // after their block is freed.
    const std::string_view own(p, key.size());
    KeyIndex &index = key_index(own);
    auto [at_key, fresh] = index.try_emplace(own, h);
    if (!fresh) {
        index.erase(at_key);
        index.emplace(own, h);
    }
    tid_index(tid)[tid] = h;
    ++m_keeps[key_shard(own)];
    return true;
}

void AnsweredRequests::drop_oldest()
{
    if (m_records == 0) return;
    while (!m_blocks.empty() && m_headOffset >= m_blocks.front().used) {
        if (m_blocks.size() == 1) {
            m_blocks.front().used = 0;  // all gone: the block is written from its start again
            m_headOffset = 0;
            return;
        }
        m_blockBytes -= m_blocks.front().size;
        m_blocks.pop_front();
        m_headOffset = 0;
    }
    if (m_blocks.empty()) return;
    const Head *h = reinterpret_cast<const Head *>(m_blocks.front().mem.get() + m_headOffset);
    const std::string_view key = key_view(h);
    KeyIndex &keys = key_index(key);
    auto byKey = keys.find(key);
    if (byKey != keys.end() && byKey->second == h) keys.erase(byKey);
    TidIndex &tids = tid_index(h->tid);
    auto byTid = tids.find(h->tid);
    if (byTid != tids.end() && byTid->second == h) tids.erase(byTid);
    const size_t len = block_length(h->key_len, h->host_len, h->answer_len);
    m_headOffset += len;
    m_bytes -= len + kIndexBytes;
    --m_records;
    if (m_records == 0 && m_blocks.size() == 1 && m_headOffset >= m_blocks.front().used) {
        m_blocks.front().used = 0;
        m_headOffset = 0;
    }
}

void AnsweredRequests::Expire(int64_t now_ms)
{
    std::lock_guard<std::mutex> g(m_mtx);
    expire(now_ms);
}

void AnsweredRequests::expire(int64_t now_ms)
{
    while (m_records > 0) {
        while (m_headOffset >= m_blocks.front().used && m_blocks.size() > 1) {
            m_blockBytes -= m_blocks.front().size;
            m_blocks.pop_front();
            m_headOffset = 0;
        }
        const Head *h = reinterpret_cast<const Head *>(m_blocks.front().mem.get() + m_headOffset);
        if (h->until > now_ms) return;
        drop_oldest();
    }
    // Nothing kept: only one block stays, for the next records.
    while (m_blocks.size() > 1) {
        m_blockBytes -= m_blocks.front().size;
        m_blocks.pop_front();
    }
    if (!m_blocks.empty() && m_blocks.front().size > kBlockBytes) {
        m_blockBytes -= m_blocks.front().size;  // a large record's own block
        m_blocks.clear();
    }
    if (!m_blocks.empty()) m_blocks.front().used = 0;
    m_headOffset = 0;
    // The index tables that a flood grew go back to their first sizes
    // (they hold nothing now, so nothing moves).
    for (size_t i = 0; i < kIndexShards; ++i) {
        if (m_byKey[i].bucket_count() > 4 * m_firstSizes[i]) {
            KeyIndex().swap(m_byKey[i]);
            m_byKey[i].reserve(m_firstSizes[i]);
        }
        if (m_byTid[i].bucket_count() > 4 * m_firstSizes[kIndexShards + i]) {
            TidIndex().swap(m_byTid[i]);
            m_byTid[i].reserve(m_firstSizes[kIndexShards + i]);
        }
    }
}

size_t AnsweredRequests::TakeReleased(size_t at_least)
{
    std::lock_guard<std::mutex> g(m_mtx);
    const size_t fall = m_peakBlockBytes > m_blockBytes ? m_peakBlockBytes - m_blockBytes : 0;
    const bool far = fall >= at_least && m_blockBytes <= m_peakBlockBytes / 4;
    const bool emptied = m_records == 0 && fall >= at_least / 8;  // the rest of a flood gone as well
    if (!far && !emptied) return 0;
    m_peakBlockBytes = m_blockBytes;
    return fall;
}

bool AnsweredRequests::Find(std::string_view key, int64_t now_ms, Kept *out, uint64_t *keeps)
{
    std::lock_guard<std::mutex> g(m_mtx);
    expire(now_ms);
    const size_t shard = key_shard(key);
    if (keeps) *keeps = m_keeps[shard];
    const KeyIndex &index = m_byKey[shard];
    auto it = index.find(key);
    if (it == index.end()) return false;
    if (out) {
        // Copied while the lock is held: the record's block may go as soon
        // as it is released.
        const Head *h = it->second;
        const char *p = h->text();
        out->key.assign(p, h->key_len);
        out->host.assign(p + h->key_len, h->host_len);
        out->answer.assign(p + h->key_len + h->host_len, h->answer_len);
        out->port = h->port;
        out->tid = h->tid;
        out->until_ms = h->until;
    }
    return true;
}

uint64_t AnsweredRequests::KeepsLike(std::string_view key) const
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_keeps[key_shard(key)];
}

bool AnsweredRequests::HasTid(int tid) const
{
    std::lock_guard<std::mutex> g(m_mtx);
    return tid_index(tid).count(tid) != 0;
}

size_t AnsweredRequests::bytes() const
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_bytes;
}

size_t AnsweredRequests::block_bytes() const
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_blockBytes;
}

uint64_t AnsweredRequests::evicted() const
{
    std::lock_guard<std::mutex> g(m_mtx);
    return m_evicted;
}

size_t AnsweredRequests::size() const
{
    std::lock_guard<std::mutex> g(m_mtx);
    size_t n = 0;
    for (const KeyIndex &index : m_byKey) n += index.size();
    return n;
}

size_t AnsweredRequests::largest_index_table() const
{
    std::lock_guard<std::mutex> g(m_mtx);
    size_t most = 0;
    for (const KeyIndex &index : m_byKey) most = std::max(most, index.size());
    for (const TidIndex &index : m_byTid) most = std::max(most, index.size());
    return most;
}

}  // namespace sip::stack
