// The storage client for recordings on the node's own disks (provider
// "local"): directories root/S/<type>/<YYYYMMDD>/<device part>/<channel> on
// the disk the disk manager picks, files opened for appending, readers that
// open lazily and read at offsets.
//
// A writer opened on an existing file counts its offsets from the file's
// end, so index lines stay right when a second writer appends.  Frame files
// ("...zuq") collect writes in a 512 KiB hold buffer that Flush hands to the
// file; after a failed write the writer refuses every later write, so no
// offset ever names bytes that did not reach the file.  A full disk may take
// part of a piece: GetStoredSize counts what reached the file, and Truncate
// cuts it back to the last whole frame.
//
// A frame file's bytes are sent on to the disk while it is written: every
// kLocalWritebackStep bytes (whole pages only, so no page still being
// appended to is under write-back) and the rest at WriteDone, the kernel's
// write-back is started by the client's write-back thread.  Without it the
// page cache holds a recording's bytes until its dirty limit or a sync, and
// then the disk gets them all at once while the recording threads wait;
// the recording thread never waits for the disk's queue itself.  A hint
// that finds the thread's queue full is dropped and taken up by the next
// one; a finished file has no next one, so its last range is always
// queued (recordings that split together finish together, and their tails
// would otherwise wait in the page cache for the kernel's expiry).
//
// A finished frame file's hold buffer goes back to its client, which hands
// it to the next frame file opened (a few are kept): a fresh buffer costs
// its 128 pages' first touch on the recording thread, and recordings that
// split together open their next files together.  A buffer carries nothing
// over: only the bytes a writer put into it are ever read.
//
// DeleteFiles removes only paths below the storage root, and the folder of
// a splice task only as root/S/splice/<day>/<task id>, computed from the
// task id, on every disk.
//
// Threads: LocalClient's only state is its write-back thread (started at
// the first hint, stopped when the client and its last writer are gone) and
// its kept hold buffers (under their own lock); it is called from any task.  A writer belongs to one task; a reader serialises its reads under
// its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/local/diskmanager/disk_manager.h"
#include "storage/storage.h"

namespace archivist::storage::local {

inline constexpr size_t kLocalHoldBufferSize = 524288;
inline constexpr int64_t kLocalWritebackStep = (int64_t)kLocalHoldBufferSize;
inline constexpr size_t kLocalHoldBuffersKept = 64;

// The hold buffers of finished frame-file writers, kept for the next ones.
class HoldBufferPool {
public:
    explicit HoldBufferPool(size_t keep = kLocalHoldBuffersKept) : m_keep(keep) {}
    // A kept buffer, else a new one (its bytes not cleared).
    std::unique_ptr<uint8_t[]> Take();
    // Keeps `buffer` while fewer than `keep` are kept; frees it otherwise.
    void Give(std::unique_ptr<uint8_t[]> buffer);
    // Buffers made so far.
    size_t Made() const;

private:
    mutable std::mutex m_mu;
    std::vector<std::unique_ptr<uint8_t[]>> m_kept;
    size_t m_keep;
    size_t m_made = 0;
};

// Starts the kernel's write-back of byte ranges of open files from a thread
// of its own.  `start` does the work (sync_file_range's asynchronous write
// by default; tests pass a recorder) and is called on that thread only.
class WritebackStarter {
public:
    using Start = std::function<void(int fd, int64_t offset, int64_t len)>;
    explicit WritebackStarter(Start start = {});
    // Starts what is still queued, then stops the thread.
    ~WritebackStarter();
    WritebackStarter(const WritebackStarter &) = delete;
    WritebackStarter &operator=(const WritebackStarter &) = delete;
    // Queues a range of `fd`'s file (on a duplicate of the descriptor, so
    // the caller may close its own at once); false when the queue is full
    // or no descriptor is left, and the hint is dropped.  A file's `last`
    // range is queued whatever the queue holds (one per writer at most).
    bool Queue(int fd, int64_t offset, int64_t len, bool last = false);
    // Waits until every queued range has been started.
    void Drain();

private:
    struct Range {
        int fd;
        int64_t offset, len;
    };
    void run();

    Start m_start;
    std::mutex m_mu;
    std::condition_variable m_cv, m_idle;
    std::deque<Range> m_queue;
    bool m_busy = false, m_stop = false;
    std::thread m_thread;
};

class LocalClient : public Client {
public:
    // `disks` may be null for a client that only reads and deletes (then
    // `storageRoot` bounds DeleteFiles).
    explicit LocalClient(diskmanager::LocalDiskManager *disks, Clock clock = SystemNow,
                         std::string storageRoot = "/record", WritebackStarter::Start writeback = {});

    Error DeleteFiles(const std::vector<std::string> &paths, const Options &options) override;
    std::string GetEndpoint() const override { return ""; }
    std::string GetProvider() const override { return kProviderLocal; }
    Error NewFileReader(const std::string &path, const Options &options, std::unique_ptr<FileReader> &out) override;
    Error NewFileWriter(const std::string &name, const std::string &fullPath, const Options &options,
                        std::unique_ptr<FileWriter> &out) override;
    Error CalcRecordingDir(const std::string &device, const std::string &channel, const std::string &recordType,
                           std::string &out) override;
    // Room for `bytes` and a hold buffer's worth on some disk.
    std::optional<bool> HasRoomFor(int64_t bytes) const override;
    // Hold buffers made so far (the rest were handed on).
    size_t HoldBuffersMade() const { return m_holdBuffers->Made(); }

private:
    diskmanager::LocalDiskManager *m_disks;
    Clock m_clock;
    std::string m_root;
    std::shared_ptr<WritebackStarter> m_writeback;
    std::shared_ptr<HoldBufferPool> m_holdBuffers;
};

class localFileWriter : public FileWriter {
public:
    ~localFileWriter() override;
    int64_t GetCreateTimestamp() const override { return m_startTime; }
    std::string GetFileName() const override { return m_fileName; }
    int64_t GetOffset() const override { return m_baseSize + m_frameTotalSize; }
    int64_t GetSavedSize() const override { return m_baseSize + m_frameTotalSize; }
    Error Write(const uint8_t *data, size_t len) override;
    Error Flush() override;
    Error WriteDone() override;
    void Abort() override;
    int64_t GetStoredSize() const override { return m_baseSize + m_inFile; }
    // Closes the file with what reaches it (as Abort); fails when nothing did.
    Error FinishSaved() override;
    Error Truncate(int64_t size) override;

private:
    friend class LocalClient;
    Error writeAll(const uint8_t *data, size_t len);
    void closeFile();
    // Gives the hold buffer back to the client's pool (the writer takes no
    // more bytes).
    void releaseHoldBuffer();
    // Hands the file's bytes since the last hint to the write-back thread:
    // whole pages once a step has gathered, everything when `finished`.
    void startWriteback(bool finished);

    int64_t m_startTime = 0;
    std::string m_fileName;
    std::string m_fileFullPath;
    int m_fd = -1;
    int64_t m_baseSize = 0;
    int64_t m_frameTotalSize = 0;
    int64_t m_inFile = 0;  // bytes this writer handed to the file, a piece written in part included
    std::unique_ptr<uint8_t[]> m_dataCached;
    std::shared_ptr<HoldBufferPool> m_holdBuffers;
    size_t m_dataCachedSize = 0;
    bool m_failed = false;
    std::shared_ptr<WritebackStarter> m_writeback;
    int64_t m_writebackFrom = 0;
};

class localFileReader : public FileReader {
public:
    explicit localFileReader(std::string path) : m_filePath(std::move(path)) {}
    ~localFileReader() override;
    void Close() override;
    std::string GetFilePath() const override { return m_filePath; }
    Error GetObjectMetadata(std::map<std::string, std::string> &) override { return ErrNotSupport(); }
    ReadResult Read(uint8_t *buf, int64_t limit) override;
    ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) override;

private:
    Error open();

    std::string m_filePath;
    std::mutex m_lock;
    int m_fd = -1;
};

}  // namespace archivist::storage::local
