#include "service/recording_reader/file_prefetcher.h"

#include "log/log.h"
#include "service/common/work_pool.h"

namespace vodserve::recording_reader {

filePrefetcherWrapper::~filePrefetcherWrapper() { WaitIdle(); }

void filePrefetcherWrapper::WaitIdle()
{
    if (m_task.valid()) m_task.wait();
}

BlockState filePrefetcherWrapper::Peek(const std::string &path, int64_t offset, int64_t size, const uint8_t *&data,
                                       int64_t &count)
{
    data = nullptr;
    count = 0;
    if (m_prefetchTaskStarted.load() != 0) {
        // Asked before looking again, so that a read ending in between
        // still calls back (at worst once too often).
        m_wantIdle.store(true);
        if (m_prefetchTaskStarted.load() != 0) return BlockState::Reading;
    }
    if (m_cache.prefetchTaskNumber == m_prefetchTaskNumber && m_cache.filePath == path && m_cache.offset == offset &&
        m_cache.realSize > 0 && m_cache.realSize <= size) {
        data = m_cache.buf.data();
        count = m_cache.realSize;
        return BlockState::Ready;
    }
    return BlockState::Missing;
}

svc::Error filePrefetcherWrapper::Get(const std::shared_ptr<archivist::storage::FileReader> &reader,
                                      const std::string &path, int64_t fileSize, int64_t offset, int64_t size,
                                      std::vector<uint8_t> &buf, int64_t &count)
{
    count = 0;
    bool hit = m_prefetchTaskStarted.load(std::memory_order_acquire) == 0 &&
               m_cache.prefetchTaskNumber == m_prefetchTaskNumber && m_cache.filePath == path &&
               m_cache.offset == offset && m_cache.realSize > 0 && m_cache.realSize <= size;
    ++m_prefetchTaskNumber;
    if (!hit) {
        ++m_misses;
        svc::log::Debug(path, "fileSize", fileSize, "offset", offset, "want size", size, "cache miss");
        if (buf.empty()) buf.resize(kPrefetchBlockSize);
        archivist::storage::ReadResult r = reader->ReadRange(offset, size, buf.data(), (int64_t)buf.size());
        if (r.err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", "[filePrefetcherWrapper]Get", path.c_str(), r.err.c_str());
            count = r.count;
            return r.err;
        }
        count = r.count;
    } else {
        ++m_hits;
        svc::log::Debug(path, "fileSize", fileSize, "offset", offset, "want size", size, "cache hit");
        count = m_cache.realSize;
        buf.swap(m_cache.buf);
        m_cache.realSize = 0;
    }
    int64_t remaining = fileSize - offset - count;
    if (remaining > 0 && count > 0) {
        svc::log::Debug(path, "to prefetch", offset + count);
        startPrefetch(reader, path, offset + count, std::min(remaining, kPrefetchBlockSize), m_prefetchTaskNumber);
    }
    return svc::Error();
}

void filePrefetcherWrapper::startPrefetch(std::shared_ptr<archivist::storage::FileReader> reader,
                                          const std::string &path, int64_t offset, int64_t size, uint64_t number)
{
    if (m_prefetchTaskStarted.load(std::memory_order_acquire) != 0) return;
    if (m_task.valid()) m_task.wait();
    m_prefetchTaskStarted.store(1, std::memory_order_release);
    auto done = std::make_shared<std::promise<void>>();
    m_task = done->get_future();
    common::ReadPool().Post([this, done, reader = std::move(reader), path, offset, size, number] {
        if (m_cache.buf.empty()) m_cache.buf.resize(kPrefetchBlockSize);
        archivist::storage::ReadResult r =
            reader->ReadRange(offset, size, m_cache.buf.data(), (int64_t)m_cache.buf.size());
        if (r.err.ok()) {
            m_cache.filePath = path;
            m_cache.offset = offset;
            m_cache.realSize = r.count;
            m_cache.prefetchTaskNumber = number;
        } else {
            svc::log::Warnf("%s failed, %s, %s", "[filePrefetcherWrapper]doPrefetch", path.c_str(), r.err.c_str());
        }
        m_prefetchTaskStarted.store(0);
        // Before the promise: the owner is not let go until this has run.
        if (m_wantIdle.exchange(false) && m_onIdle) m_onIdle();
        done->set_value();
    });
}

}  // namespace vodserve::recording_reader
