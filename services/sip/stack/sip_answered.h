// Finally answered incoming non-INVITE requests, kept while they absorb
// copies of their request (timer J over UDP): the transaction's key, where
// its answer went, and the answer's bytes, nothing else.  A registration
// makes two of these every time; holding each as a live transaction (its
// parsed messages, tags, timers and the table's own bound) capped the
// sustained rate of any number of cores, so they live here instead, in
// one compact store with its own bound in bytes.
//
// Each kept answer is one record in large blocks of memory, appended in
// the order the answers left; every record lives the same time, so the
// oldest go first, block by block.  When the bound is reached the oldest
// records go before their time (a copy of such a request is then taken as
// a new request, as after timer J).
//
// The two indexes are split into shards by key and by id: a hash table
// grows by moving every entry it holds at once, which for a table of
// 700,000 kept answers took a quarter of a second under the stack's lock
// (every reader of the socket waited, and the socket overflowed); a shard
// moves only its own share, and the shards' tables start at staggered
// sizes so that their growths do not all fall at one moment.
//
// Threads: none of its own; a lock of its own guards it, so that a reader
// of the socket can find out that a request is no copy before it queues
// for the stack's lock (every request asks, and a million records make the
// lookup and the lapse of old ones a large share of the stack's serial
// work).  The stack keeps answers while holding its own lock, which is
// taken first when both are held.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sip::stack {

class AnsweredRequests {
public:
    // What a copy of a kept request needs, copied out of the store.
    struct Kept {
        std::string key, host, answer;
        int port = 0;
        int tid = 0;
        int64_t until_ms = 0;
    };

    explicit AnsweredRequests(size_t max_bytes);
    AnsweredRequests(const AnsweredRequests &) = delete;
    AnsweredRequests &operator=(const AnsweredRequests &) = delete;

    // Keeps `answer` (may be empty: the copy is then dropped) for copies of
    // the request `key` until `until_ms`.  Records must come with
    // non-decreasing `until_ms`.  False when the record alone exceeds the
    // bound (nothing kept).
    bool Keep(std::string_view key, int tid, std::string_view host, int port, std::string_view answer,
              int64_t until_ms);
    // The kept answer for the request `key`, or false; lapsed records go
    // first.  `keeps`, when given, is set to KeepsLike(key) as it stood at
    // the lookup.
    bool Find(std::string_view key, int64_t now_ms, Kept *out, uint64_t *keeps = nullptr);
    // How many records have been kept so far under keys that share `key`'s
    // index shard: a miss of Find stays a miss for as long as this count
    // has not moved (what lets a lookup made before the stack's lock be
    // trusted under it).
    uint64_t KeepsLike(std::string_view key) const;
    // Whether transaction `tid`'s answer is kept.
    bool HasTid(int tid) const;
    // Forgets the records whose time is up.
    void Expire(int64_t now_ms);
    // When the blocks held have fallen to a quarter of their peak or less,
    // and by at least `at_least` bytes, or nothing is kept any more and
    // they fell by an eighth of that: the bytes of that fall (the peak then
    // counts from here).  0 otherwise.  For the caller that hands freed
    // memory back to the system after a flood.
    size_t TakeReleased(size_t at_least);

    size_t size() const;
    // Bytes of the records kept and of their index entries (what the
    // bound counts).
    size_t bytes() const;
    // Bytes of the blocks held (the records and the room left in them).
    size_t block_bytes() const;
    // Records that went before their time because of the bound.
    uint64_t evicted() const;
    // The most entries one index table holds: what its next growth moves
    // at once.
    size_t largest_index_table() const;

    // What one record counts against the bound for these lengths: its
    // header and texts in a block (rounded up to 8) and its index entries.
    // A registration's answers over UDP come to about 580 bytes each.
    static size_t RecordBytes(size_t key, size_t host, size_t answer);

    struct Head;

private:
    struct Block {
        std::unique_ptr<char[]> mem;
        size_t size = 0, used = 0;
    };
    static constexpr size_t kIndexShards = 32;
    using KeyIndex = std::unordered_map<std::string_view, const Head *>;
    using TidIndex = std::unordered_map<int, const Head *>;

    void drop_oldest();
    void expire(int64_t now_ms);
    static size_t key_shard(std::string_view key) { return std::hash<std::string_view>()(key) % kIndexShards; }
    KeyIndex &key_index(std::string_view key) { return m_byKey[key_shard(key)]; }
    TidIndex &tid_index(int tid) { return m_byTid[(uint32_t)tid % kIndexShards]; }
    const TidIndex &tid_index(int tid) const { return m_byTid[(uint32_t)tid % kIndexShards]; }

    mutable std::mutex m_mtx;
    size_t m_max;
    size_t m_bytes = 0, m_blockBytes = 0, m_records = 0;
    size_t m_peakBlockBytes = 0;  // since TakeReleased last gave a fall
    uint64_t m_evicted = 0;
    std::deque<Block> m_blocks;  // oldest first; records appended to the last
    size_t m_headOffset = 0;     // the oldest record in m_blocks.front()
    std::array<KeyIndex, kIndexShards> m_byKey;
    std::array<TidIndex, kIndexShards> m_byTid;
    std::array<uint64_t, kIndexShards> m_keeps{};  // records kept per key shard
    std::array<size_t, 2 * kIndexShards> m_firstSizes{};  // the tables' first sizes (keys, then ids)
};

}  // namespace sip::stack
