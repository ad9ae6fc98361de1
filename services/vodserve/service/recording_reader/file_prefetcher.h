// Serves a frame file in blocks of up to kPrefetchBlockSize bytes and reads
// the following block in the background, so that the next call usually
// finds it ready.  The caller's buffer and the prefetcher's buffer are
// swapped on a hit, never copied.  A block read in the background is used
// only by the very next call, and only when that call asks for exactly its
// file and offset.  Get never waits for a background read: a block still
// being read is read again (a caller that can wait for it asks Peek).
//
// A block is about a second of a 4 Mbit/s recording: the session being
// paced needs the block it reads from and the one read ahead, so a
// session holds two blocks and never more.  Frames larger than a block are
// the reader's to complete.
//
// The background reads of every prefetcher run on the shared read pool
// (common/work_pool.h), not on a thread per read.
//
// A caller that must not wait for a read (a pacing thread) asks Peek first:
// the block is there, it is being read in the background (and the owner's
// idle callback runs when that read ends), or only a direct read brings it.
//
// Threads: Get and Peek run on the owner's task under the owner's lock; at
// most one background read runs per prefetcher and touches only the cached
// block, which Get reads only while no background read runs.  The idle
// callback runs on the pool's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

inline constexpr int64_t kPrefetchBlockSize = 524288;

enum class BlockState {
    Ready,    // Get answers it at once
    Reading,  // a background read runs; the idle callback follows its end
    Missing,  // Get would read it directly
};

class filePrefetcherWrapper {
public:
    filePrefetcherWrapper() = default;
    ~filePrefetcherWrapper();
    filePrefetcherWrapper(const filePrefetcherWrapper &) = delete;
    filePrefetcherWrapper &operator=(const filePrefetcherWrapper &) = delete;

    // The block of `path` at `offset` of `size` bytes: in `buf` (made when
    // empty) with its byte count in `count`.
    svc::Error Get(const std::shared_ptr<archivist::storage::FileReader> &reader, const std::string &path,
                   int64_t fileSize, int64_t offset, int64_t size, std::vector<uint8_t> &buf, int64_t &count);

    // Whether Get of that block would answer at once, without reading; with
    // Ready, `data` and `count` show the block (valid until the next Get).
    // With Reading, the idle callback runs when the background read ends.
    BlockState Peek(const std::string &path, int64_t offset, int64_t size, const uint8_t *&data, int64_t &count);
    // Runs (on the pool's thread) after a background read that a Peek found
    // running has ended.  Set before the first Get.
    void SetOnIdle(std::function<void()> f) { m_onIdle = std::move(f); }

    // For tests: hits and misses so far, and waiting for the background read.
    uint64_t Hits() const { return m_hits; }
    uint64_t Misses() const { return m_misses; }
    void WaitIdle();

private:
    struct Block {
        std::string filePath;
        int64_t offset = 0;
        std::vector<uint8_t> buf;
        int64_t realSize = 0;
        uint64_t prefetchTaskNumber = 0;
    };
    void startPrefetch(std::shared_ptr<archivist::storage::FileReader> reader, const std::string &path,
                       int64_t offset, int64_t size, uint64_t number);

    Block m_cache;
    uint64_t m_prefetchTaskNumber = 0;
    std::atomic<uint32_t> m_prefetchTaskStarted{0};
    std::atomic<bool> m_wantIdle{false};
    std::function<void()> m_onIdle;
    std::future<void> m_task;
    uint64_t m_hits = 0, m_misses = 0;
};

}  // namespace vodserve::recording_reader
