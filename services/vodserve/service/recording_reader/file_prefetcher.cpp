#include "service/recording_reader/file_prefetcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/log.h"

namespace vodserve::recording_reader {

namespace {

// Threads are added while jobs wait and none is idle, up to the bound;
// they live as long as the process.
class ReadAheadPool {
public:
    void Post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_jobs.push_back(std::move(job));
        if (m_idle == 0 && m_threads < kReadAheadThreads) {
            ++m_threads;
            std::thread([this] { run(); }).detach();
        } else {
            m_cv.notify_one();
        }
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> l(m_mu);
        while (true) {
            ++m_idle;
            m_cv.wait(l, [this] { return !m_jobs.empty(); });
            --m_idle;
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            l.unlock();
            job();
            job = nullptr;
            l.lock();
        }
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    int m_threads = 0, m_idle = 0;
};

ReadAheadPool &pool()
{
    static ReadAheadPool *p = new ReadAheadPool;
    return *p;
}

}  // namespace

void RunReadAhead(std::function<void()> job) { pool().Post(std::move(job)); }

filePrefetcherWrapper::~filePrefetcherWrapper() { WaitIdle(); }

void filePrefetcherWrapper::WaitIdle()
{
    if (m_task.valid()) m_task.wait();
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
    RunReadAhead([this, done, reader = std::move(reader), path, offset, size, number] {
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
        m_prefetchTaskStarted.store(0, std::memory_order_release);
        done->set_value();
    });
}

}  // namespace vodserve::recording_reader
