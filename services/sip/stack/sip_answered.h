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
// Threads: none of its own; the stack's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace sip::stack {

class AnsweredRequests {
public:
    // What a copy of a kept request needs.  The views point into the
    // store and stay valid until the next Keep or Expire.
    struct Kept {
        std::string_view key, host, answer;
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
    // first.
    bool Find(std::string_view key, int64_t now_ms, Kept *out);
    // Whether transaction `tid`'s answer is kept.
    bool HasTid(int tid) const { return m_byTid.count(tid) != 0; }
    // Forgets the records whose time is up.
    void Expire(int64_t now_ms);

    size_t size() const { return m_byKey.size(); }
    // Bytes of the records kept and of their index entries (what the
    // bound counts).
    size_t bytes() const { return m_bytes; }
    // Bytes of the blocks held (the records and the room left in them).
    size_t block_bytes() const { return m_blockBytes; }
    // Records that went before their time because of the bound.
    uint64_t evicted() const { return m_evicted; }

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
    void drop_oldest();
    Kept view(const Head *h) const;

    size_t m_max;
    size_t m_bytes = 0, m_blockBytes = 0, m_records = 0;
    uint64_t m_evicted = 0;
    std::deque<Block> m_blocks;  // oldest first; records appended to the last
    size_t m_headOffset = 0;     // the oldest record in m_blocks.front()
    std::unordered_map<std::string_view, const Head *> m_byKey;
    std::unordered_map<int, const Head *> m_byTid;
};

}  // namespace sip::stack
