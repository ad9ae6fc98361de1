// RecordingPackager turns the Zuq frames one puller receives into
// recordings: a frame file (".zuq", the frames back to back as received, key
// and audio frames with their leading data encrypted when the stream came
// plain), an index file (".qdf", one line per key frame, see index_file.h)
// and one row in MySQL.  A recording starts at the first key frame and again
// at the first key frame more than 1800 s after its frame file was made;
// both files are named by the first key frame's local receive time as
// fourteen digits, with "_1", "_2" ... when that name is taken.
//
// What a crash or an error may not do: frame bytes reach the store before
// the index line that points at them; one failed write ends the recording
// (its files and row are closed as far as they go: on an object store the
// parts already stored become the frame object and its index names only
// the key frames they hold; nothing stored leaves sizes 0, which no query
// lists) and the next key frame starts a new one.  A recording's row is
// written once its first key frame is stored, so a recording that cannot
// start leaves no row and no empty files.  Failures of the store never end
// the pull: after repeated failures new recordings are tried no sooner
// than a back-off (startRetryMin, doubling up to startRetryMax) allows, and
// the first that stores its frames resets it.  A store that failed for want
// of room (its free space says so) is tried again at the first key frame
// that finds room for a write, before the back-off ends.  On an object store each
// part stored is noted in the row (`upload_state`: the writer's
// ResumeState with the end and receive time of the last whole frame
// stored; `upload_index`: the index lines of the key frames stored), so
// that the repair after a process end can finish the upload and close the
// recording without reading it back.
//
// A source can have every frame refused (no key frame yet, frames that do
// not unpack or cannot be encrypted): those warnings are written once per
// ten seconds of the packager's clock each, with the count left out.
//
// Threads: PackageFrame, UpdateMediapassword and Done come from the owner's
// receive task only.  Progress updates of the row run on the RowUpdater's
// thread; a progress update never overwrites the final one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql.h"
#include "loglimit/log_limiter.h"
#include "storage/packager/index_file.h"
#include "storage/packager/media_encryption.h"
#include "storage/storage.h"
#include "tolm/zuq_codec.h"

namespace archivist::storage {

inline constexpr uint32_t kFlagFirstBlock = 0x10000;
inline constexpr int64_t kZuqFileSplitTimeInterval = 1800;

// The state of one recording row shared with its progress updates.
struct RecordingRowState {
    std::mutex mu;
    bool finalDone = false;
};

// One background thread running progress updates of recording rows, in
// order, from a bounded queue (a full queue drops the update with a
// warning: the next one carries newer values).  Threads: Post from any
// task; the worker is owned by the updater.
class RowUpdater {
public:
    explicit RowUpdater(size_t maxQueued = 4096);
    ~RowUpdater();
    void Post(std::function<void()> job);
    // Waits until every job posted so far has run (tests, shutdown).
    void Drain();

private:
    void run();
    size_t m_max;
    std::mutex m_mu;
    std::condition_variable m_cv, m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

struct PackagerConfig {
    std::string name;        // for log lines: device "-" channel
    std::string deviceID;
    std::string channelID;
    std::string recordType = "normal";
    std::string streamType = "0";
    int64_t storageDays = 0;
    std::string bucketName;
    std::string recordTableName = "archivist_recording";
    std::string recordingDirPrefix;  // splice: task id "/" index "/"
    std::shared_ptr<Client> storageClient;
    std::shared_ptr<svc::database::MysqlDB> db;
    std::string archivistIP;           // api_service.lan_addr
    bool progressUpdates = false;      // vosq.provider is "local"
    std::shared_ptr<RowUpdater> updater;  // null: progress updates run inline
    Clock clock = SystemNow;
    std::function<MasterKeys()> masterKeys;  // default: the configuration's table
    std::function<Error(const std::string &recordID)> onDatabaseRecordCreated;
    std::function<Error(const std::string &recordID)> onRecordingPackageDone;
    std::chrono::milliseconds startRetryMin{1000};
    std::chrono::milliseconds startRetryMax{60000};
};

class RecordingPackager {
public:
    explicit RecordingPackager(PackagerConfig config);
    ~RecordingPackager();
    RecordingPackager(const RecordingPackager &) = delete;
    RecordingPackager &operator=(const RecordingPackager &) = delete;

    // One block of a Tolm frame message (message header removed); `flags`
    // carries 0x10000 on the block that begins the message.  `timestampMs`:
    // the frame time the splice puller computes, else the clock's now.
    Error PackageFrame(uint32_t flags, const uint8_t *data, size_t len, std::optional<int64_t> timestampMs = {});
    Error UpdateMediapassword(const std::string &cipherText);
    Error Done();

    void SetStorageDays(int64_t days);
    int64_t StorageDays() const;

    // For tests and the owner's status.
    const std::string &RecordID() const { return m_recordID; }
    const std::string &RecordingDir() const { return m_recordingDir; }
    const std::string &CurrentMediaPasswordCipher() const { return m_currentMediaPasswordCipher; }
    bool EncryptsItself() const { return m_mediaPassword.has_value(); }

private:
    struct qdfFilePackager {
        int64_t updateTime = 0;
        std::string fileName;
        std::string fileFullPath;
        std::string buf;  // lines held for object stores
        int64_t localFileNextWritePos = 0;
        int64_t size() const { return (int64_t)buf.size() + localFileNextWritePos; }
    };

    bool isLocal() const;
    int64_t nowSeconds() const;
    int64_t nowMs() const;
    Error checkEncryption(const svc::tolm::ZuqFrameInfo &f);
    Error genMediaPassordAndEnableEncrypt();
    Error startNewRecording(int64_t keyFrameBytes);
    bool roomCameBack(int64_t bytes);
    Error openFiles(const std::string &base);
    Error recordingStorageDays(int64_t &days);
    Error createNewRecordingInDatabase(const std::string &zuqName);
    Error doSaveFrame(const svc::tolm::ZuqFrameInfo &f, const uint8_t *data, size_t len);
    Error writeFrame(const uint8_t *data, size_t len);
    Error writeIFrameInfo(const svc::tolm::ZuqFrameInfo &f, int64_t offset, int64_t size);
    Error writeLine(const std::string &line);
    Error qdfWriteDone();
    Error saveCurrentRecording();
    void updateRecordingProcess(const svc::tolm::ZuqFrameInfo &f);
    Error updateRow(const std::string &recordID, const std::string &endTime, int64_t zuqSize, int64_t qdfSize,
                    bool final);
    Error runRowUpdate(const std::string &sql, std::vector<svc::database::SqlArg> args, bool final);
    Error startRecordingRow();
    void noteUploadState();
    int64_t wholeUpTo(int64_t saved);
    void noteStoreFailure(const Error &err);
    void dropUnstartedRecording();
    Error saveFramesAfterFailure(int64_t &saved);
    void forgetRecording();
    std::string localDateTime(std::chrono::system_clock::time_point tp) const;
    std::string fourteenDigits(std::chrono::system_clock::time_point tp) const;

    PackagerConfig m_cfg;
    svc::tolm::ZuqCodec m_zuqCodec;
    std::unique_ptr<FileWriter> m_zuqFile;
    std::optional<qdfFilePackager> m_qdf;
    std::string m_recordingDir;
    std::chrono::system_clock::time_point m_frameReceiveTime;
    bool m_iFrameReceived = false;
    bool m_frameOpen = false;      // the current message's first block was written
    bool m_writeFailed = false;    // the current recording lost bytes
    std::string m_recordID;
    std::shared_ptr<RecordingRowState> m_rowState;
    std::string m_currentMediaPasswordCipher;
    std::optional<MediaEncryptPassword> m_mediaPassword;
    std::vector<uint8_t> m_encryptBuf;
    std::optional<bool> m_lastIFrameEncrypted;
    qorv::LogLimiter m_blockBeforeKeyLog, m_frameBeforeKeyLog, m_unpackLog, m_shortKeyLog, m_noPasswordLog,
        m_encryptLog;
    int m_storeFailures = 0;  // recordings in a row that ended or failed to start by a store failure
    std::chrono::system_clock::time_point m_nextStart{};
    int64_t m_keyFrameBytes = 0;  // of the last key frame, what a new recording's first write needs
    bool m_outOfRoom = false;     // a store failure came with no room in the store
    int64_t m_notedSaved = 0;
    int64_t m_rowStorageDays = 0;
    // Object stores: ends (and receive times) of frames not yet known stored,
    // and the last whole frame known stored.
    std::deque<std::pair<int64_t, std::chrono::system_clock::time_point>> m_frameEnds;
    int64_t m_wholeSaved = 0;
    std::chrono::system_clock::time_point m_wholeSavedTime{};
    size_t m_notedIndexBytes = 0;  // of the index lines, those noted with the parts
    mutable std::shared_mutex m_storageDaysLock;
};

}  // namespace archivist::storage
