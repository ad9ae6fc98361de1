// The storage client interface of the recording service: one Client per
// process (the selected backend), a FileWriter per file being written and a
// FileReader per file being read.  The packager, the repair, the splice
// deletion, the download route and vodserve's readers know recordings only
// through these three types.
//
// Every operation returns an svc::Error; a backend's error is passed on
// unchanged.  Options travel as a text table with the keys below; a missing
// key is the same as an empty table.
//
// Threads: a Client is shared by every task and keeps no per-call state.  A
// writer or a reader belongs to the task that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace archivist::storage {

using svc::Error;
using Options = std::map<std::string, std::string>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The wall clock, the default of every backend and of the packager.
std::chrono::system_clock::time_point SystemNow();

inline constexpr const char *kOptBucketName = "bucket_name";
inline constexpr const char *kOptArchivistIP = "archivist_ip";
inline constexpr const char *kOptSpliceTaskID = "splice_task_id";
// "1": the new file must not exist yet; a writer on an existing path then
// fails with ErrFileExists (names of recordings never collide).
inline constexpr const char *kOptCreateNew = "create_new";

inline constexpr const char *kProviderQuanlo = "quanlo";
inline constexpr const char *kProviderKS3 = "ks3";
inline constexpr const char *kProviderLocal = "local";
inline constexpr const char *kProviderRemote = "remote";

inline constexpr const char *kErrDestBufferTooSmall = "destination buffer is too small";
inline constexpr const char *kErrNotSupport = "not support";
inline constexpr const char *kErrNoBucketName = "options no bucket_name";
inline constexpr const char *kErrNoArchivistIP = "options no archivist_ip";
inline constexpr const char *kErrFileExists = "file exists";

// The shared error values.  Readers return ErrDestBufferTooSmall with the
// size that would have been needed as their count.
Error ErrDestBufferTooSmall();
bool IsDestBufferTooSmall(const Error &e);
Error ErrNotSupport();
Error ErrFileExists();
bool IsFileExists(const Error &e);

// The outcome of a read: bytes read (or needed, with ErrDestBufferTooSmall).
struct ReadResult {
    int64_t count = 0;
    Error err;
};

class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Unix seconds at which the writer was made.
    virtual int64_t GetCreateTimestamp() const = 0;
    virtual std::string GetFileName() const = 0;
    // Offset in the finished file at which the next written byte will lie.
    virtual int64_t GetOffset() const = 0;
    // Bytes stored durably so far.
    virtual int64_t GetSavedSize() const = 0;
    virtual Error Write(const uint8_t *data, size_t len) = 0;
    Error Write(const std::string &s) { return Write(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
    // Hands what the writer holds to the store, where that is cheap (the
    // local writer's hold buffer); object stores keep their parts.  Called
    // before an index line that points into the held bytes is written.
    virtual Error Flush() { return Error(); }
    // Stores the rest and finishes the file.  The writer is not used after.
    virtual Error WriteDone() = 0;
    // Gives the file up: an object store aborts its upload.  The local
    // writer closes the file and keeps what reached it.
    virtual void Abort() {}
    // After a failed write: finishes the file with the bytes stored durably
    // (GetSavedSize), dropping what the writer still holds; fails, having
    // given the file up, when nothing was stored or the store refuses.  The
    // writer is not used after.
    virtual Error FinishSaved()
    {
        Abort();
        return ErrNotSupport();
    }
    // Bytes that have reached the store: GetSavedSize without what the
    // writer still holds; after a failed write also the part of the failed
    // piece that reached it (a local file may then end inside a frame).
    virtual int64_t GetStoredSize() const { return GetSavedSize(); }
    // After a failed write: cuts the file back to `size` bytes (no more than
    // GetStoredSize), its last whole frame.  Object stores keep what they
    // stored (ErrNotSupport); their rows name only the whole frames.
    virtual Error Truncate(int64_t size)
    {
        (void)size;
        return ErrNotSupport();
    }
    // What a later process needs to finish the file if this one ends before
    // WriteDone (an object store's upload id and stored parts, see
    // ResumeUpload); "" when there is nothing to keep (a local file holds
    // what reached it).
    virtual std::string ResumeState() const { return ""; }
};

class FileReader {
public:
    virtual ~FileReader() = default;
    virtual void Close() = 0;
    virtual std::string GetFilePath() const = 0;
    virtual Error GetObjectMetadata(std::map<std::string, std::string> &out) = 0;
    // The whole file into buf (at most limit bytes; limit <= buf size).
    virtual ReadResult Read(uint8_t *buf, int64_t limit) = 0;
    virtual ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) = 0;
};

class Client {
public:
    virtual ~Client() = default;
    virtual Error DeleteFiles(const std::vector<std::string> &paths, const Options &options) = 0;
    virtual std::string GetEndpoint() const = 0;
    virtual std::string GetProvider() const = 0;
    virtual Error NewFileReader(const std::string &path, const Options &options,
                                std::unique_ptr<FileReader> &out) = 0;
    virtual Error NewFileWriter(const std::string &name, const std::string &fullPath, const Options &options,
                                std::unique_ptr<FileWriter> &out) = 0;
    // The directory of a new recording of (device part, channel, record
    // type).  Every part has passed IsSafePathPart.
    virtual Error CalcRecordingDir(const std::string &device, const std::string &channel,
                                   const std::string &recordType, std::string &out) = 0;
    // Whether a write of `bytes` would find room in the store now: a cheap
    // look at the free space (local disks); none where the store cannot
    // tell (object stores).
    virtual std::optional<bool> HasRoomFor(int64_t bytes) const
    {
        (void)bytes;
        return std::nullopt;
    }
    // One request storing a small file whole (object stores only).
    virtual Error Upload(const std::string &bucket, const std::string &name, const std::string &fullPath,
                         const std::string &data)
    {
        (void)bucket, (void)name, (void)fullPath, (void)data;
        return ErrNotSupport();
    }
};

// True for a text that may stand as one component of a path, an object key
// or a policy resource: 1 to 128 bytes of letters, digits, "_", "-" and ".",
// and neither "." nor "..".  Device, channel and task ids pass this before
// anything is built from them.
bool IsSafePathPart(const std::string &s);

}  // namespace archivist::storage
