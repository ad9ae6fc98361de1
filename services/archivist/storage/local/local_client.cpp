/*
 * Opens, appends to, reads and deletes recording files on local disks. A client hands each
 * frame-file writer shared pointers to one buffer pool and one write-back starter, so both outlive
 * the client while a writer still uses them. Bytes go from Write into the hold buffer, from there
 * through writeAll to the file, and startWriteback then queues the new range for the background
 * thread. A writer ends through WriteDone, Abort, FinishSaved or its destructor, which give the
 * descriptor and the buffer back. Readers share nothing with writers and open their file at the
 * first read.
 */
#include "storage/local/local_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "log/log.h"

namespace fs = std::filesystem;

namespace archivist::storage::local {

namespace {

// Keeps empty components, so that callers can refuse them: "a//b" gives "a", "", "b", and an empty
// string gives one empty component.
std::vector<std::string> splitPath(const std::string &p)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // With "a/" the last round starts at pos 2, equal to the size, and adds the empty component
    // after the slash; "<" would lose it.
    while (pos <= p.size()) {
        size_t next = p.find('/', pos);
        if (next == std::string::npos) next = p.size();
        out.push_back(p.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

bool endsWith(const std::string &s, const std::string &suffix)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `path` lies below `root` and has no "." or ".." component.
bool underRoot(const std::string &root, const std::string &path)
{
    // The length test refuses the root itself and keeps path[root.size()] in range. The slash test
    // refuses a sibling with the same prefix: for root "/record", "/record2/x" has '2' at index 7.
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    // Empty components are refused as well, so a doubled or trailing slash makes the path invalid.
    for (const auto &c : splitPath(path.substr(root.size() + 1)))
        if (c.empty() || c == "." || c == "..") return false;
    return true;
}

bool isEightDigits(const std::string &s)
{
    if (s.size() != 8) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

WritebackStarter::WritebackStarter(Start start) : m_start(std::move(start))
{
    // An empty function selects the kernel call. Its result is dropped because this is only a
    // hint: it starts the write-out and promises nothing about durability.
    if (!m_start)
        m_start = [](int fd, int64_t offset, int64_t len) {
            (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
        };
}

WritebackStarter::~WritebackStarter()
{
    {
        // The flag is set under the lock, so the thread cannot miss it between testing its wait
        // condition and going to sleep.
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    // run returns only once the queue is empty, so the join also waits until the remaining ranges
    // have been started.
    if (m_thread.joinable()) m_thread.join();
    for (const auto &r : m_queue) ::close(r.fd);
}

bool WritebackStarter::Queue(int fd, int64_t offset, int64_t len, bool last)
{
    // Enough to keep the disk's queue busy; a writer whose hint is dropped
    // sends the larger range next time.
    constexpr size_t kMaxQueued = 64;
    std::unique_lock<std::mutex> g(m_mu);
    // The range the thread is working on has already left the queue and does not count towards the
    // limit.
    if (m_stop || (!last && m_queue.size() >= kMaxQueued)) return false;
    // The duplicate keeps the open file alive until run closes it, even when the writer closes its
    // own descriptor right after this call.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    m_queue.push_back(Range{dup, offset, len});
    // The thread is created with the first range, under the lock, so two callers cannot both
    // create it.
    if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    g.unlock();
    m_cv.notify_one();
    return true;
}

void WritebackStarter::Drain()
{
    std::unique_lock<std::mutex> g(m_mu);
    m_idle.wait(g, [this] { return m_queue.empty() && !m_busy; });
}

void WritebackStarter::run()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stopped, every queued range started
        Range r = m_queue.front();
        m_queue.pop_front();
        // The range has left the queue but is not started yet; without this flag Drain would see
        // an empty queue and return too early.
        m_busy = true;
        // The lock is released for the call, which may wait for the disk, so that Queue does not
        // make a recording thread wait with it.
        g.unlock();
        m_start(r.fd, r.offset, r.len);
        ::close(r.fd);
        g.lock();
        m_busy = false;
        if (m_queue.empty()) m_idle.notify_all();
    }
}

std::unique_ptr<uint8_t[]> HoldBufferPool::Take()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (!m_kept.empty()) {
            std::unique_ptr<uint8_t[]> b = std::move(m_kept.back());
            m_kept.pop_back();
            return b;
        }
        ++m_made;
    }
    // Allocated after the lock is released, so other writers can take or give buffers meanwhile.
    return std::make_unique_for_overwrite<uint8_t[]>(kLocalHoldBufferSize);
}

void HoldBufferPool::Give(std::unique_ptr<uint8_t[]> buffer)
{
    if (!buffer) return;
    std::lock_guard<std::mutex> g(m_mu);
    // A buffer over the limit stays in the parameter and is freed when the function returns.
    if (m_kept.size() < m_keep) m_kept.push_back(std::move(buffer));
}

size_t HoldBufferPool::Made() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_made;
}

LocalClient::LocalClient(diskmanager::LocalDiskManager *disks, Clock clock, std::string storageRoot,
                         WritebackStarter::Start writeback)
    : m_disks(disks),
      m_clock(clock ? std::move(clock) : Clock(SystemNow)),
      m_root(std::move(storageRoot)),
      m_writeback(std::make_shared<WritebackStarter>(std::move(writeback))),
      m_holdBuffers(std::make_shared<HoldBufferPool>())
{
    // With a disk manager its root replaces the storageRoot argument. Trailing slashes are then
    // cut because underRoot expects the slash right after the root: with "/record/" it would
    // refuse "/record/S1".
    if (m_disks) m_root = m_disks->StorageRoot();
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

// Checks the names before it asks for a disk, so a bad name neither allocates nor creates
// anything. `out` stays empty on every failure.
Error LocalClient::CalcRecordingDir(const std::string &device, const std::string &channel,
                                    const std::string &recordType, std::string &out)
{
    const char *tag = "[LocalClient]CalcRecordingDir";
    out.clear();
    // A device may span several directory levels, so its parts are checked one by one, while
    // channel and record type must each be a single part.
    for (const auto &part : splitPath(device)) {
        if (!IsSafePathPart(part)) {
            Error err = Error::New("invalid device part");
            svc::log::Warnf("%s failed, %s-%s, %s", tag, device.c_str(), channel.c_str(), err.c_str());
            return err;
        }
    }
    if (!IsSafePathPart(channel) || !IsSafePathPart(recordType)) {
        Error err = Error::New("invalid channel or record type");
        svc::log::Warnf("%s failed, %s-%s, %s", tag, device.c_str(), channel.c_str(), err.c_str());
        return err;
    }
    if (!m_disks) return ErrNotSupport();
    std::string link;
    Error err = m_disks->AllocateHdisk(link);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s-%s, %s", tag, device.c_str(), channel.c_str(), err.c_str());
        return err;
    }
    // For device "a/b", channel "1" and type "t" this gives <link>/t/<today>/a/b/1.
    std::string dir = link + "/" + recordType + "/" + m_disks->Today() + "/" + device + "/" + channel;
    err = diskmanager::MakeDirs(dir);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s-%s, %s", tag, device.c_str(), channel.c_str(), err.c_str());
        return err;
    }
    out = dir;
    return Error();
}

std::optional<bool> LocalClient::HasRoomFor(int64_t bytes) const
{
    // Without a disk manager the answer is unknown, which differs from "no room".
    if (!m_disks) return std::nullopt;
    // A frame file's bytes reach the disk a hold buffer at a time.
    return m_disks->HasRoomFor(bytes + (int64_t)kLocalHoldBufferSize);
}

// `out` is set only on success. A writer without the frame-file ending gets neither pool nor
// starter, so its writes go straight to the file and no write-back is queued.
Error LocalClient::NewFileWriter(const std::string &name, const std::string &fullPath, const Options &options,
                                 std::unique_ptr<FileWriter> &out)
{
    out.reset();
    auto w = std::unique_ptr<localFileWriter>(new localFileWriter());
    w->m_startTime = std::chrono::duration_cast<std::chrono::seconds>(m_clock().time_since_epoch()).count();
    w->m_fileName = name;
    w->m_fileFullPath = fullPath;
    if (fullPath.size() >= 3 && endsWith(fullPath, "zuq")) {
        w->m_holdBuffers = m_holdBuffers;
        w->m_writeback = m_writeback;
    }
    // O_APPEND puts each write at the current end of the file, whatever the descriptor's position.
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    auto it = options.find(kOptCreateNew);
    // Together with O_CREAT this makes open fail with EEXIST for an existing file, which is
    // returned as ErrFileExists without a log line, so callers can tell it from a real failure.
    if (it != options.end() && it->second == "1") flags |= O_EXCL;
    int fd = ::open(fullPath.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return ErrFileExists();
        Error err = Error::New(strerror(errno));
        svc::log::Errorf("%s failed, %s, %s", "[localFileWriter]open", fullPath.c_str(), err.c_str());
        return err;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0) w->m_baseSize = st.st_size;
    w->m_writebackFrom = w->m_baseSize;
    w->m_fd = fd;
    // Taken only after the open succeeded, so a failed open does not use up a buffer.
    if (w->m_holdBuffers) w->m_dataCached = w->m_holdBuffers->Take();
    out = std::move(w);
    return Error();
}

localFileWriter::~localFileWriter() { closeFile(); }

// May be called repeatedly: the descriptor is set to -1 even when close fails, since closing it
// again could hit a descriptor opened elsewhere in the meantime.
void localFileWriter::closeFile()
{
    if (m_fd >= 0) {
        if (::close(m_fd) != 0)
            svc::log::Errorf("%s %s failed, %s", "[localFileWriter]close", m_fileFullPath.c_str(), strerror(errno));
        m_fd = -1;
    }
    releaseHoldBuffer();
}

void localFileWriter::releaseHoldBuffer()
{
    if (!m_holdBuffers || !m_dataCached) return;
    // Bytes still held are dropped here, so a caller that wants them in the file must flush first.
    // The move below leaves the pointer null, which makes a second call do nothing.
    m_dataCachedSize = 0;
    m_holdBuffers->Give(std::move(m_dataCached));
}

void localFileWriter::startWriteback(bool finished)
{
    if (!m_writeback || m_failed || m_fd < 0) return;
    constexpr int64_t kPage = 4096;
    // The total includes held bytes, which the kernel has not seen yet, so they are subtracted.
    const int64_t inFile = m_baseSize + m_frameTotalSize - (int64_t)m_dataCachedSize;
    const int64_t end = finished ? inFile : inFile / kPage * kPage;
    // Rounds down to include the page shared with earlier bytes. With a base of 10000, from is
    // 8192; at 540000 bytes in the file, end is 536576, and the 528384 bytes between them exceed
    // the step and are queued.
    const int64_t from = m_writebackFrom / kPage * kPage;
    if (end <= from || (!finished && end - from < kLocalWritebackStep)) return;
    // The mark moves only when the range was accepted, so a dropped range is part of the next
    // attempt.
    if (m_writeback->Queue(m_fd, from, end - from, finished)) m_writebackFrom = end;
}

Error localFileWriter::writeAll(const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(m_fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::New(strerror(errno));
        }
        data += n;
        len -= (size_t)n;
        // Counted after each partial write, so GetStoredSize is right even when a later piece
        // fails.
        m_inFile += n;
    }
    return Error();
}

Error localFileWriter::Write(const uint8_t *data, size_t len)
{
    const char *tag = "[localFileWriter]Write";
    if (m_failed || m_fd < 0) return Error::New("file writer closed after a failed write");
    Error err;
    if (!m_dataCached) {
        err = writeAll(data, len);
    } else {
        // Held bytes must go out before newer ones to keep the file in order. With 500000 bytes
        // held, 24288 are free, so a frame of 30000 first empties the buffer and is then copied
        // into it.
        if (len > kLocalHoldBufferSize - m_dataCachedSize) {
            err = writeAll(m_dataCached.get(), m_dataCachedSize);
            if (err.ok()) m_dataCachedSize = 0;
        }
        if (err.ok()) {
            // Still too large for an empty buffer, so the data bypasses it; a frame of 600000
            // bytes takes this way.
            if (len > kLocalHoldBufferSize - m_dataCachedSize) {
                err = writeAll(data, len);
            } else {
                memcpy(m_dataCached.get() + m_dataCachedSize, data, len);
                m_dataCachedSize += len;
            }
        }
    }
    if (err.failed()) {
        svc::log::Errorf("%s failed, %s, %s", tag, m_fileFullPath.c_str(), err.c_str());
        m_failed = true;
        // Held bytes were counted but never reached the file: the offsets
        // from here on would lie, so the file takes no more bytes.
        m_frameTotalSize -= (int64_t)m_dataCachedSize;
        m_dataCachedSize = 0;
        closeFile();
        return err;
    }
    // Held bytes count at once, so GetOffset already names the place where the next frame will
    // land. startWriteback relies on this sum and must come after it.
    m_frameTotalSize += (int64_t)len;
    startWriteback(false);
    return Error();
}

// Hands the bytes to the kernel but does not sync them to disk. A writer without a hold buffer has
// nothing held and returns at once.
Error localFileWriter::Flush()
{
    if (m_failed || m_fd < 0) return Error::New("file writer closed after a failed write");
    if (m_dataCachedSize == 0) return Error();
    Error err = writeAll(m_dataCached.get(), m_dataCachedSize);
    if (err.failed()) {
        svc::log::Errorf("%s failed, %s, %s", "[localFileWriter]Flush", m_fileFullPath.c_str(), err.c_str());
        m_failed = true;
        m_frameTotalSize -= (int64_t)m_dataCachedSize;
        m_dataCachedSize = 0;
        closeFile();
        return err;
    }
    m_dataCachedSize = 0;
    startWriteback(false);
    return Error();
}

Error localFileWriter::WriteDone()
{
    if (m_failed || m_fd < 0) return Error::New("file writer closed after a failed write");
    Error err = Flush();
    if (err.failed()) return err;
    // Must come before the close because Queue duplicates the open descriptor, and after Flush so
    // that the range covers the held bytes.
    startWriteback(true);
    releaseHoldBuffer();
    int fd = m_fd;
    // Cleared before the close, so that the destructor does not close the descriptor again if this
    // one reports an error.
    m_fd = -1;
    if (::close(fd) != 0) {
        err = Error::New(strerror(errno));
        svc::log::Errorf("%s %s failed, %s", "[localFileWriter]WriteDone", m_fileFullPath.c_str(), err.c_str());
        return err;
    }
    return Error();
}

void localFileWriter::Abort()
{
    if (!m_failed && m_fd >= 0) (void)Flush();
    closeFile();
}

Error localFileWriter::FinishSaved()
{
    // What it still holds goes to the file too, when the file takes it.
    Abort();
    // Counts only this writer's bytes: appending nothing to a file that already had content is a
    // failure too.
    if (m_inFile <= 0) return Error::New("nothing of the file was written");
    return Error();
}

Error localFileWriter::Truncate(int64_t size)
{
    // The lower bound protects what the file held before this writer opened it; the upper one
    // keeps truncate from growing the file with zeros.
    if (size < m_baseSize || size > GetStoredSize()) return Error::New("invalid size");
    if (::truncate(m_fileFullPath.c_str(), (off_t)size) != 0) {
        Error err = Error::New(strerror(errno));
        svc::log::Errorf("%s failed, %s, %s", "[localFileWriter]Truncate", m_fileFullPath.c_str(), err.c_str());
        return err;
    }
    // With a base of 1000, cutting to 4000 leaves 3000 here, so GetStoredSize returns 4000.
    m_inFile = size - m_baseSize;
    return Error();
}

// Succeeds even for a missing file; the error comes with the first read.
Error LocalClient::NewFileReader(const std::string &path, const Options &, std::unique_ptr<FileReader> &out)
{
    out = std::make_unique<localFileReader>(path);
    return Error();
}

localFileReader::~localFileReader() { Close(); }

void localFileReader::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Read and ReadRange call this with m_lock held. A failed open leaves m_fd at -1, so the next read
// tries again.
Error localFileReader::open()
{
    if (m_fd >= 0) return Error();
    int fd = ::open(m_filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error err = Error::New(strerror(errno));
        svc::log::Warnf("%s failed, %s, %s", "[localFileReader]open", m_filePath.c_str(), err.c_str());
        return err;
    }
    m_fd = fd;
    return Error();
}

ReadResult localFileReader::Read(uint8_t *buf, int64_t limit)
{
    std::lock_guard<std::mutex> g(m_lock);
    ReadResult r;
    struct stat st {};
    if (stat(m_filePath.c_str(), &st) != 0) {
        r.err = Error::New(strerror(errno));
        svc::log::Warnf("%s Stat failed, %s, %s", "[localFileReader]Read", m_filePath.c_str(), r.err.c_str());
        return r;
    }
    if ((int64_t)st.st_size > limit) {
        // Reports the size needed, so that the caller can come back with a larger buffer; nothing
        // is read.
        r.count = st.st_size;
        r.err = ErrDestBufferTooSmall();
        return r;
    }
    r.err = open();
    if (r.err.failed()) return r;
    int64_t total = 0;
    while (total < limit) {
        ssize_t n = pread(m_fd, buf + total, (size_t)(limit - total), total);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.err = Error::New(strerror(errno));
            svc::log::Warnf("%s readBlock failed, %s, %s", "[localFileReader]Read", m_filePath.c_str(),
                            r.err.c_str());
            return r;
        }
        if (n == 0) break;
        total += n;
    }
    r.count = total;
    return r;
}

// A range past the end of the file is no error, only a smaller count: offset 500 and size 1000 in
// a file of 1200 bytes give 700.
ReadResult localFileReader::ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit)
{
    std::lock_guard<std::mutex> g(m_lock);
    ReadResult r;
    if (offset < 0 || size < 0) {
        r.err = Error::New("invalid range");
        return r;
    }
    r.err = open();
    if (r.err.failed()) return r;
    int64_t want = std::min(size, limit);
    int64_t total = 0;
    while (total < want) {
        ssize_t n = pread(m_fd, buf + total, (size_t)(want - total), offset + total);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.err = Error::New(strerror(errno));
            svc::log::Warnf("%s readBlock failed, %s, %s", "[localFileReader]ReadRange", m_filePath.c_str(),
                            r.err.c_str());
            return r;
        }
        if (n == 0) break;
        total += n;
    }
    r.count = total;
    return r;
}

Error LocalClient::DeleteFiles(const std::vector<std::string> &paths, const Options &options)
{
    const char *tag = "[LocalClient]DeleteFiles";
    // What stays on disk is reported, so that the caller keeps the rows
    // that point at it.  A path that does not exist counts as deleted.
    std::vector<std::string> kept;
    for (const auto &p : paths) {
        if (!underRoot(m_root, p)) {
            svc::log::Warnf("%s failed, path %s %s", tag, p.c_str(), "outside the recording tree");
            kept.push_back(p);
            continue;
        }
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) {
            svc::log::Warnf("%s failed, path %s %s", tag, p.c_str(), ec.message().c_str());
            kept.push_back(p);
        } else {
            svc::log::Infof("%s %s success", tag, p.c_str());
        }
    }
    // Captures `kept` by reference, so each return below reports the failures gathered up to that
    // point.
    auto report = [&]() {
        if (kept.empty()) return Error();
        return svc::Errorf("%zu of %zu paths not deleted, first %s", kept.size(), paths.size(), kept[0].c_str());
    };
    auto it = options.find(kOptSpliceTaskID);
    if (it == options.end() || paths.empty()) return report();
    const std::string &task = it->second;
    // The id becomes a directory name in a recursive delete, so it must be a single safe
    // component.
    if (!IsSafePathPart(task)) {
        svc::log::Warnf("%s failed, invalid splice task id", tag);
        kept.push_back("splice task folder");
        return report();
    }
    // The first path gives the day: root/S/splice/<day>/<task id>/...
    auto parts = underRoot(m_root, paths[0]) ? splitPath(paths[0].substr(m_root.size() + 1))
                                             : std::vector<std::string>();
    // root/S/splice/<day>/<task>/file splits into S, splice, day, task and file. A first path
    // outside the root gives no parts and fails the size test, before any part is read.
    if (parts.size() < 4 || parts[1] != "splice" || !isEightDigits(parts[2]) || parts[3] != task) {
        svc::log::Warnf("%s failed, path %s is not in the folder of task %s", tag, paths[0].c_str(), task.c_str());
        kept.push_back("folder of splice task " + task);
        return report();
    }
    // A task's files may lie on several disks, so the folder is looked for on all the manager
    // lists; without a manager only the first path's disk is known.
    std::vector<std::string> links;
    if (m_disks) {
        for (const auto &h : m_disks->Hdisks()) links.push_back(h.SymlinkPath);
    } else {
        links.push_back(m_root + "/" + parts[0]);
    }
    for (const auto &link : links) {
        std::string dir = link + "/splice/" + parts[2] + "/" + task;
        std::error_code ec;
        if (!fs::exists(dir, ec)) continue;
        fs::remove_all(dir, ec);
        if (ec) {
            svc::log::Warnf("%s failed, path %s %s", tag, dir.c_str(), ec.message().c_str());
            kept.push_back(dir);
        } else {
            svc::log::Infof("%s %s success", tag, dir.c_str());
        }
    }
    return report();
}

}  // namespace archivist::storage::local
