/*
 * Turns a stream of frame blocks into recordings: a frame file, an index of its key frames and a
 * database row describing both. PackageFrame drives the work: a key frame passes checkEncryption,
 * may open new files through startNewRecording, is stored by doSaveFrame, and only then gets its
 * row from startRecordingRow. Done and the timed split both close a recording through
 * saveCurrentRecording, after which forgetRecording clears the per-recording state. A store
 * failure sets m_writeFailed or a back-off, and frames are dropped until a later key frame can
 * start afresh. RowUpdater runs queued row updates on a thread of its own.
 */
#include "storage/packager/recording_packager.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "log/log.h"

namespace archivist::storage {

namespace {

const char *kTag = "[RecordingPackager]";

// The device id is one path component; the splice prefix is
// "<task id>/<index>/", each part one component.
bool validDevicePart(const std::string &prefix, const std::string &device)
{
    if (!IsSafePathPart(device)) return false;
    if (prefix.empty()) return true;
    if (prefix.back() != '/') return false;
    size_t pos = 0;
    // The closing '/' checked above means find always hits, so next is never npos. "t7/0/" yields
    // "t7", then "0", and pos ends at 5, the size of the prefix.
    while (pos < prefix.size()) {
        size_t next = prefix.find('/', pos);
        if (!IsSafePathPart(prefix.substr(pos, next - pos))) return false;
        pos = next + 1;
    }
    return true;
}

}  // namespace

// A limit of 0 is raised to 1, as Post would otherwise drop every job. The thread is started in
// the body, when the members that run() uses are already built.
RowUpdater::RowUpdater(size_t maxQueued) : m_max(maxQueued ? maxQueued : 1)
{
    m_thread = std::thread([this] { run(); });
}

// Jobs still queued are run before the join returns, because run() leaves only when the queue is
// empty. Destruction therefore lasts as long as the remaining jobs do.
RowUpdater::~RowUpdater()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void RowUpdater::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        // A full queue drops the new job instead of waiting, so slow jobs do not hold up the
        // caller. The job being run has already left the queue and does not count towards the
        // limit.
        if (m_jobs.size() >= m_max) {
            svc::log::Warnf("[recordingProcessUpdater]Post failed, queue full, update dropped");
            return;
        }
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_one();
}

void RowUpdater::Drain()
{
    std::unique_lock<std::mutex> lk(m_mu);
    // An empty queue alone is not enough: the last job is popped before it runs, and m_busy covers
    // that gap.
    m_idle.wait(lk, [this] { return m_jobs.empty() && !m_busy; });
}

void RowUpdater::run()
{
    std::unique_lock<std::mutex> lk(m_mu);
    for (;;) {
        m_cv.wait(lk, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            if (m_stop) return;
            continue;
        }
        // The job is taken out and m_busy set under the lock, then run without it. Holding the
        // lock during the job would block Post for the length of a database call.
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lk.unlock();
        job();
        lk.lock();
        m_busy = false;
        if (m_jobs.empty()) m_idle.notify_all();
    }
}

RecordingPackager::RecordingPackager(PackagerConfig config) : m_cfg(std::move(config)), m_encryptBuf(kEncryptBufSize)
{
    // Empty hooks get defaults here, so the other methods call both without testing them.
    if (!m_cfg.clock) m_cfg.clock = SystemNow;
    if (!m_cfg.masterKeys) m_cfg.masterKeys = [] { return svc::config::GetMasterKeyList(); };
}

RecordingPackager::~RecordingPackager()
{
    // Done also calls onRecordingPackageDone, so whatever that callback uses must outlive the
    // packager.
    if (m_zuqFile || m_qdf) (void)Done();
}

void RecordingPackager::SetStorageDays(int64_t days)
{
    // The days may be changed while another thread starts a recording. A running recording keeps
    // its expiry, as the value is read once per start into m_rowStorageDays.
    std::unique_lock<std::shared_mutex> g(m_storageDaysLock);
    m_cfg.storageDays = days;
}

int64_t RecordingPackager::StorageDays() const
{
    std::shared_lock<std::shared_mutex> g(m_storageDaysLock);
    return m_cfg.storageDays;
}

bool RecordingPackager::isLocal() const { return m_cfg.storageClient->GetProvider() == kProviderLocal; }

int64_t RecordingPackager::nowSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_cfg.clock().time_since_epoch()).count();
}

int64_t RecordingPackager::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_cfg.clock().time_since_epoch()).count();
}

std::string RecordingPackager::localDateTime(std::chrono::system_clock::time_point tp) const
{
    time_t t = std::chrono::system_clock::to_time_t(tp);
    struct tm v {};
    localtime_r(&t, &v);
    return svc::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", v.tm_year + 1900, v.tm_mon + 1, v.tm_mday, v.tm_hour,
                        v.tm_min, v.tm_sec);
}

std::string RecordingPackager::fourteenDigits(std::chrono::system_clock::time_point tp) const
{
    time_t t = std::chrono::system_clock::to_time_t(tp);
    struct tm v {};
    localtime_r(&t, &v);
    return svc::Sprintf("%04d%02d%02d%02d%02d%02d", v.tm_year + 1900, v.tm_mon + 1, v.tm_mday, v.tm_hour, v.tm_min,
                        v.tm_sec);
}

Error RecordingPackager::PackageFrame(uint32_t flags, const uint8_t *data, size_t len,
                                      std::optional<int64_t> timestampMs)
{
    // This one time names the files, starts the row and is compared with the back-off. The split
    // interval and the progress interval go by m_cfg.clock instead, even when the caller gives
    // timestamps.
    m_frameReceiveTime = timestampMs ? std::chrono::system_clock::time_point(std::chrono::milliseconds(*timestampMs))
                                     : m_cfg.clock();
    // A block without the first-block flag continues the previous frame. It has no header to parse
    // and is appended as it comes.
    if (!(flags & kFlagFirstBlock)) {
        if (!m_iFrameReceived) {
            svc::log::LimitedAtf(svc::log::kWarn, m_blockBeforeKeyLog, nowMs(),
                                 "%sPackageFrame %s first frame block is not i frame", kTag, m_cfg.name.c_str());
            return Error();
        }
        // The rest of a frame whose beginning was not written is dropped
        // too: alone it would only corrupt the file.
        if (!m_frameOpen || !m_zuqFile || m_writeFailed) return Error();
        // A store failure ends the recording, not the pull.
        if (writeFrame(data, len).failed()) {
            if (m_recordID.empty()) {
                dropUnstartedRecording();
                noteStoreFailure(Error::New("frame block not stored"));
            }
            return Error();
        }
        noteUploadState();
        return Error();
    }
    // Cleared before anything can fail and set again by doSaveFrame, so the later blocks of a
    // refused, skipped or failed frame are dropped along with its beginning.
    m_frameOpen = false;
    svc::tolm::ZuqFrameInfo f;
    svc::tolm::ZuqEncodeInfo enc;
    if (m_zuqCodec.UnpackFrame(std::span<const uint8_t>(data, len), &f, &enc) < 0) {
        svc::log::LimitedAtf(svc::log::kWarn, m_unpackLog, nowMs(), "%sparseFrame %s failed, unpack frame error", kTag,
                             m_cfg.name.c_str());
        return Error::New("unpack frame error");
    }
    bool key = f.FrameType == 250;
    if (key) {
        Error err = checkEncryption(f);
        if (err.failed()) return err;
        // Set after checkEncryption, not before: that call may go through Done, which clears this
        // flag.
        m_iFrameReceived = true;
        // The size passed is that of the whole frame, header, extension and payload, not just of
        // this block. It is what the store is asked to have room for.
        err = startNewRecording((int64_t)svc::tolm::kZuqHeaderSize + data[16] + (int64_t)f.FrameLen);
        if (err.failed()) return err;
    }
    if (!m_iFrameReceived) {
        svc::log::LimitedAtf(svc::log::kWarn, m_frameBeforeKeyLog, nowMs(), "%sPackageFrame %s first frame is not i frame",
                             kTag, m_cfg.name.c_str());
        return Error();
    }
    // After a failed start or a failed write, frames wait for the next key
    // frame and its new recording.
    if (!m_zuqFile || m_writeFailed) return Error();
    Error err = doSaveFrame(f, data, len);
    if (err.failed()) {
        // A frame refused before anything was written is the caller's; a
        // store failure ends the recording, not the pull.
        if (!m_writeFailed) return err;
        // Without a row there is nothing to close later, so the files are dropped at once. With a
        // row, m_writeFailed stays set and the next key frame closes the recording in
        // startNewRecording.
        if (m_recordID.empty()) {
            dropUnstartedRecording();
            noteStoreFailure(err);
        }
        return Error();
    }
    // An empty id after a successful save means that this key frame opened the files. Inserting
    // the row only now keeps recordings without a single stored frame out of the table.
    if (m_recordID.empty()) {
        // The first key frame is stored: the recording has begun.
        err = startRecordingRow();
        if (err.failed()) return err;
    }
    updateRecordingProcess(f);
    return Error();
}

Error RecordingPackager::startRecordingRow()
{
    // A failed insert counts as a store failure: the files go, the back-off applies, and the
    // caller sees success so that the pull continues. An error from the callback below is passed
    // on.
    Error err = createNewRecordingInDatabase(m_zuqFile->GetFileName());
    if (err.failed()) {
        dropUnstartedRecording();
        noteStoreFailure(err);
        return Error();
    }
    // The failure count is cleared here and not when the files open. A store that opens files but
    // fails on the first write thus keeps lengthening its back-off.
    m_storeFailures = 0;
    m_nextStart = {};
    m_outOfRoom = false;
    // Earlier calls for this key frame did nothing, as there was no row to write to; this one
    // catches up.
    noteUploadState();
    if (m_cfg.onDatabaseRecordCreated) return m_cfg.onDatabaseRecordCreated(m_recordID);
    return Error();
}

void RecordingPackager::dropUnstartedRecording()
{
    // The writer is aborted before its file is deleted, and forgetRecording comes last because the
    // paths are built from m_zuqFile and m_qdf.
    if (m_zuqFile) m_zuqFile->Abort();
    if (isLocal() && m_qdf) {
        // Nothing of it is kept: no row, no empty files.
        std::string zuq = m_recordingDir + "/" + m_zuqFile->GetFileName();
        (void)m_cfg.storageClient->DeleteFiles({zuq, m_qdf->fileFullPath}, {});
    }
    forgetRecording();
}

void RecordingPackager::noteStoreFailure(const Error &err)
{
    ++m_storeFailures;
    std::chrono::milliseconds wait{0};
    if (m_storeFailures > 1) {
        // The first failure waits 0, the second startRetryMin, and each further one doubles that
        // up to startRetryMax. With 1 s and 10 s the waits are 0, 1, 2, 4, 8, 10, 10 s.
        wait = m_cfg.startRetryMin;
        for (int i = 2; i < m_storeFailures && wait < m_cfg.startRetryMax; ++i) wait *= 2;
        wait = std::min(wait, m_cfg.startRetryMax);
    }
    // On the time of the frame that met the failure, the one the next
    // frames are compared with.
    m_nextStart = m_frameReceiveTime + wait;
    // An empty answer means the store cannot tell, and leaves m_outOfRoom as it was. The flag lets
    // roomCameBack cut this wait short.
    auto room = m_cfg.storageClient->HasRoomFor(m_keyFrameBytes);
    if (room && !*room) m_outOfRoom = true;
    svc::log::Warnf("%sPackageFrame %s store failure %d in a row, %s; next recording in %lld ms", kTag,
                    m_cfg.name.c_str(), m_storeFailures, err.c_str(), (long long)wait.count());
}

Error RecordingPackager::checkEncryption(const svc::tolm::ZuqFrameInfo &f)
{
    const auto &d = f.FrameData;
    if (d.size() < 4) {
        svc::log::LimitedAtf(svc::log::kWarn, m_shortKeyLog, nowMs(), "%scheckEncryption %s failed, key frame too short",
                             kTag, m_cfg.name.c_str());
        return Error::New("key frame too short");
    }
    // Annex B start codes come with four or three bytes.
    bool plain = (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 1);
    // The two flags have opposite senses, so plain differing from m_lastIFrameEncrypted means
    // nothing has changed. Plain now (true) and encrypted before (true) are equal, and that is the
    // change handled below.
    if (m_lastIFrameEncrypted.has_value()) {
        if (plain != *m_lastIFrameEncrypted) return Error();
        // The stream changed its encryption without a new password: the
        // recording so far ends here, and this key frame is judged as the
        // first of a stream (a plain one gets a password of the packager's
        // own, an encrypted one waits for the stream's password).  The pull
        // goes on meanwhile.
        svc::log::Warnf("%scheckEncryption %s %s, %02x%02x%02x%02x, the recording ends here", kTag,
                        m_cfg.name.c_str(), plain ? "encrypted changed to nonencrypted" : "nonencrypted changed to encrypted",
                        d[0], d[1], d[2], d[3]);
        // Done also clears the password, its cipher text and m_lastIFrameEncrypted, so the checks
        // below see the state of a new stream.
        Error err = Done();
        if (err.failed()) return err;
    }
    // A plain stream needs both the raw password and its cipher text. If only a cipher text was
    // supplied from outside, the packager cannot encrypt with it and makes a password of its own,
    // replacing that text.
    if (plain && (!m_mediaPassword || m_currentMediaPasswordCipher.empty())) {
        Error err = genMediaPassordAndEnableEncrypt();
        if (err.failed()) return err;
    } else if (!plain && m_currentMediaPasswordCipher.empty()) {
        svc::log::LimitedAtf(svc::log::kWarn, m_noPasswordLog, nowMs(),
                             "%scheckEncryption %s failed, encrypted frame, but no pwd", kTag, m_cfg.name.c_str());
        return Error::New("encrypted frame, but no pwd");
    }
    m_lastIFrameEncrypted = !plain;
    svc::log::Infof("%scheckEncryption %s is frame encrypted ? %s, %02x%02x%02x%02x", kTag, m_cfg.name.c_str(),
                    plain ? "false" : "true", d[0], d[1], d[2], d[3]);
    return Error();
}

Error RecordingPackager::genMediaPassordAndEnableEncrypt()
{
    MediaEncryptPassword p;
    Error err = GenNewMediaPassword(p);
    if (err.failed()) {
        svc::log::Errorf("%s %s mediaEncrypter.GenNewMediaPassword failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        return err;
    }
    std::string text;
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SystemNow().time_since_epoch()).count();
    err = EncryptMediaPasswordText(MediaPasswordJSON(p), m_cfg.masterKeys(), ns, text);
    if (err.failed()) {
        svc::log::Errorf("%s %s mediaPasswordPackager.aesEncrypt failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        return err;
    }
    // UpdateMediapassword comes before m_mediaPassword is set, because it runs Done, which resets
    // that member. In the other order the frames would be stored plain under a row that carries a
    // password.
    err = UpdateMediapassword(text);
    if (err.failed()) return err;
    m_mediaPassword = std::move(p);
    svc::log::Infof("%s %s find unencrypted media data, enable encrypt", kTag, m_cfg.name.c_str());
    return Error();
}

Error RecordingPackager::UpdateMediapassword(const std::string &cipherText)
{
    // A row holds one cipher text, so the running recording is closed under the old one first. The
    // new text is stored after Done, which clears the member.
    Error err = Done();
    if (err.failed()) return err;
    m_currentMediaPasswordCipher = cipherText;
    return Error();
}

bool RecordingPackager::roomCameBack(int64_t bytes)
{
    // Only a store that was out of room: one failing for another reason
    // keeps its back-off.
    auto room = m_cfg.storageClient->HasRoomFor(bytes);
    if (!room) return false;
    if (!*room) {
        m_outOfRoom = true;
        return false;
    }
    // True is returned only on the change from full to having room, and clearing the flag makes it
    // a single early attempt. If that fails for some other reason, the back-off runs its course.
    if (!m_outOfRoom) return false;
    m_outOfRoom = false;
    svc::log::Infof("%sstartNewRecording %s room in the store again, trying before the back-off ends", kTag,
                    m_cfg.name.c_str());
    return true;
}

Error RecordingPackager::startNewRecording(int64_t keyFrameBytes)
{
    // Kept for noteStoreFailure, which may run further down or on a later block and asks the store
    // about room for this size.
    m_keyFrameBytes = keyFrameBytes;
    int64_t now = nowSeconds();
    if (m_zuqFile && !m_writeFailed) {
        int64_t created = m_zuqFile->GetCreateTimestamp();
        // A recording goes on while its age is between 0 and the split interval, both included. A
        // creation time ahead of the clock, as after the clock was set back, starts a new file
        // instead of leaving the old one open until the clock catches up.
        if (created <= now && now - created <= kZuqFileSplitTimeInterval) return Error();
    }
    if (m_zuqFile || m_qdf) {
        // Read before forgetRecording resets it. Only a recording ended by a failed write counts
        // towards the back-off; a failure while closing for the split is just logged.
        bool failed = m_writeFailed;
        Error err = saveCurrentRecording();
        if (err.failed())
            svc::log::Errorf("%ssaveCurrentRecording %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        forgetRecording();
        // For a first failure the wait is 0, so the check below lets this same key frame open the
        // next recording.
        if (failed) noteStoreFailure(err.failed() ? err : Error::New("recording ended by a failed write"));
    }
    // A store that keeps failing is tried again no sooner than the back-off
    // allows, or than room for a write is back; frames wait (and are
    // dropped) till then.
    if (m_storeFailures > 0 && m_frameReceiveTime < m_nextStart && !roomCameBack(keyFrameBytes)) return Error();
    svc::log::Infof("%sstartNewRecording %s start to create new recording file", kTag, m_cfg.name.c_str());
    Error err;
    // These values become parts of the storage path, so each must be a single safe component.
    // Unlike a store failure, a bad one is returned to the caller.
    if (!validDevicePart(m_cfg.recordingDirPrefix, m_cfg.deviceID) || !IsSafePathPart(m_cfg.channelID) ||
        !IsSafePathPart(m_cfg.recordType)) {
        svc::log::Errorf("%sstartNewRecording %s failed, invalid device or channel id", kTag, m_cfg.name.c_str());
        return Error::New("invalid device or channel id");
    }
    // Storage days that cannot be right refuse the recording before any
    // file is made.
    err = recordingStorageDays(m_rowStorageDays);
    if (err.failed()) return err;
    std::string dir;
    err = m_cfg.storageClient->CalcRecordingDir(m_cfg.recordingDirPrefix + m_cfg.deviceID, m_cfg.channelID,
                                                m_cfg.recordType, dir);
    if (err.failed()) {
        svc::log::Errorf("%sCalcRecordingDir %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        noteStoreFailure(err);
        return Error();
    }
    m_recordingDir = dir;
    err = openFiles(fourteenDigits(m_frameReceiveTime));
    if (err.failed()) {
        forgetRecording();
        noteStoreFailure(err);
    }
    // The row follows once the key frame is stored (PackageFrame).
    return Error();
}

Error RecordingPackager::openFiles(const std::string &base)
{
    // With create-new a name already taken is reported instead of being reused. A base of
    // 20240101120000 is tried as such, then with _1 up to _99.
    Options opts{{kOptBucketName, m_cfg.bucketName}, {kOptCreateNew, "1"}};
    for (int i = 0; i < 100; ++i) {
        std::string name = i == 0 ? base : base + "_" + std::to_string(i);
        std::string zuqName = name + ".zuq", qdfName = name + ".qdf";
        std::unique_ptr<FileWriter> zuq;
        Error err = m_cfg.storageClient->NewFileWriter(zuqName, m_recordingDir + "/" + zuqName, opts, zuq);
        if (IsFileExists(err)) continue;
        if (err.failed()) {
            svc::log::Errorf("%sstartNewRecording %s failed, storageClient.NewFileWriter return %s", kTag,
                             m_cfg.name.c_str(), err.c_str());
            return err;
        }
        if (isLocal()) {
            // The index file is made now, empty, so that its name is taken
            // too; lines are appended to it one by one.
            std::unique_ptr<FileWriter> qdf;
            err = m_cfg.storageClient->NewFileWriter(qdfName, m_recordingDir + "/" + qdfName, opts, qdf);
            if (IsFileExists(err)) {
                // Both files must share one name. If only the index name is taken, the new frame
                // file is given up and the next suffix tried for the pair.
                zuq->Abort();
                continue;
            }
            if (err.ok()) err = qdf->WriteDone();
            if (err.failed()) {
                zuq->Abort();
                svc::log::Errorf("%sstartNewRecording %s failed, storageClient.NewFileWriter return %s", kTag,
                                 m_cfg.name.c_str(), err.c_str());
                return err;
            }
        }
        m_qdf = qdfFilePackager{};
        m_qdf->updateTime = nowSeconds();
        m_qdf->fileName = qdfName;
        m_qdf->fileFullPath = m_recordingDir + "/" + qdfName;
        m_zuqFile = std::move(zuq);
        // A fresh state for each recording: updates still queued for the previous one hold their
        // own pointer and are not affected by this one.
        m_rowState = std::make_shared<RecordingRowState>();
        return Error();
    }
    return Error::New("no free recording file name");
}

Error RecordingPackager::recordingStorageDays(int64_t &days)
{
    days = 0;
    // Alarm recordings read their days from the table at each start, and a missing row or a NULL
    // refuses the recording. The other types use the value from SetStorageDays.
    if (m_cfg.recordType == "alarm") {
        svc::database::SqlRows rows;
        Error err = m_cfg.db->Query(
            "select storage_days from archivist_recording_cfg where device_id = ? and channel_id = ? and "
            "record_type = ? limit 1",
            {m_cfg.deviceID, m_cfg.channelID, m_cfg.recordType}, rows);
        if (err.failed()) return err;
        if (rows.Rows.empty() || !rows.Rows[0][0]) return Error::New("not found storage days");
        days = std::stoll(*rows.Rows[0][0]);
    } else {
        days = StorageDays();
    }
    if (days < 0) {
        svc::log::Errorf("%screateNewRecordingInDatabase %s failed, invalid storage days %" PRId64, kTag,
                         m_cfg.name.c_str(), days);
        return Error::New("invalid storage days");
    }
    return Error();
}

Error RecordingPackager::createNewRecordingInDatabase(const std::string &zuqName)
{
    const int64_t days = m_rowStorageDays;
    std::string start = localDateTime(m_frameReceiveTime);
    // 0 days means keeping the recording, written as a far date; 7 days add 168 hours to the
    // receive time of the first key frame.
    std::string expire =
        days == 0 ? "2099-12-31 23:59:59" : localDateTime(m_frameReceiveTime + std::chrono::hours(24 * days));
    std::string sql = "insert into " + m_cfg.recordTableName +
                      " (device_id,channel_id,stream_type,record_type,vosq_provider,vosq_endpoint,bucket_name,"
                      "file_path,zuq_file_name,qdf_file_name,start_time,end_time,file_size,expire_time,"
                      "media_password_cipher,archivist_ip,encrypt_enable) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    svc::database::SqlResult res;
    // The end time of 1900 and the size 0 are placeholders until updateRow writes real ones.
    Error err = m_cfg.db->Exec(sql,
                               {m_cfg.deviceID, m_cfg.channelID, m_cfg.streamType, m_cfg.recordType,
                                m_cfg.storageClient->GetProvider(), m_cfg.storageClient->GetEndpoint(),
                                m_cfg.bucketName, m_recordingDir, zuqName, m_qdf->fileName, start,
                                "1900-01-01 00:00:00", 0, expire, m_currentMediaPasswordCipher, m_cfg.archivistIP, 1},
                               &res);
    if (err.failed()) {
        svc::log::Errorf("%screateNewRecordingInDatabase %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        return err;
    }
    // From here on a non-empty m_recordID tells the other methods that the row exists.
    m_recordID = std::to_string(res.LastInsertId);
    return Error();
}

Error RecordingPackager::writeFrame(const uint8_t *data, size_t len)
{
    Error err = m_zuqFile->Write(data, len);
    if (err.failed()) {
        svc::log::Errorf("%swriteFrame %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        // The flag stays set until forgetRecording, so no later frame is appended behind a torn
        // one. Clearing m_frameOpen also stops the remaining blocks of this frame.
        m_writeFailed = true;
        m_frameOpen = false;
    }
    return err;
}

Error RecordingPackager::doSaveFrame(const svc::tolm::ZuqFrameInfo &f, const uint8_t *data, size_t len)
{
    int64_t offset = m_zuqFile->GetOffset();
    // FrameData is taken to be the tail of the block, so what comes before it is the header, which
    // is written unencrypted.
    size_t headerLen = len - f.FrameData.size();
    // The size of the whole frame as its header states it, which may exceed len when more blocks
    // follow. Frame ends and index lines are reckoned from it.
    int64_t stored = (int64_t)svc::tolm::kZuqHeaderSize + data[16] + (int64_t)f.FrameLen;
    bool key = f.FrameType == 250, audio = f.FrameType == 249;
    Error err;
    // Without a password of the packager's own the stream is already encrypted and is stored as it
    // comes. Frames other than key and audio frames are stored plain in either case.
    if (m_mediaPassword && (key || audio)) {
        size_t dataLen = f.FrameData.size();
        // A key frame of 300 bytes has 128 encrypted and 172 left plain; audio is encrypted in all
        // its whole blocks. The password's JSON states the same rule as 128, -1 and 0, so the two
        // must change together.
        size_t m = key ? std::min<size_t>(dataLen, 128) : dataLen;
        err = MediaAESEncrypt(*m_mediaPassword, f.FrameData.data(), m, m_encryptBuf.data(), m_encryptBuf.size());
        // Audio data longer than m_encryptBuf fails here. Nothing has been written yet and
        // m_writeFailed is unset, so PackageFrame returns this error and the recording stays
        // usable.
        if (err.failed()) {
            svc::log::LimitedAtf(svc::log::kWarn, m_encryptLog, nowMs(),
                                 "%sdoEncryptAndSaveFrame %s mediaEncrypter.AESEncrypt failed, %s", kTag,
                                 m_cfg.name.c_str(), err.c_str());
            return err;
        }
        err = writeFrame(data, headerLen);
        if (err.ok()) err = writeFrame(m_encryptBuf.data(), m);
        if (err.ok() && dataLen > m) err = writeFrame(f.FrameData.data() + m, dataLen - m);
    } else {
        err = writeFrame(data, len);
    }
    if (err.failed()) return err;
    // Set only when the whole first block is written, which lets continuation blocks be appended.
    m_frameOpen = true;
    // Where each frame ends and when it came, until it is known stored: a
    // failed write leaves the recording at its last whole frame.
    m_frameEnds.emplace_back(offset + stored, m_frameReceiveTime);
    if (isLocal())
        (void)wholeUpTo(m_zuqFile->GetStoredSize());
    else
        noteUploadState();
    if (key) return writeIFrameInfo(f, offset, stored);
    return Error();
}

int64_t RecordingPackager::wholeUpTo(int64_t saved)
{
    // With frames ending at 1000, 2500 and 4000 and saved at 3000, the first two are removed and
    // 2500 is returned. Ends are queued in file order, so checking the front is enough, and a
    // smaller saved later does not lower the result.
    while (!m_frameEnds.empty() && m_frameEnds.front().first <= saved) {
        m_wholeSaved = m_frameEnds.front().first;
        m_wholeSavedTime = m_frameEnds.front().second;
        m_frameEnds.pop_front();
    }
    return m_wholeSaved;
}

void RecordingPackager::noteUploadState()
{
    if (isLocal() || !m_zuqFile || m_recordID.empty() || !m_qdf) return;
    int64_t saved = m_zuqFile->GetSavedSize();
    const int64_t whole = wholeUpTo(saved);
    // Nothing new has been saved since the last note, so the database is spared a write for every
    // frame. The frame ends were still brought up to date just above.
    if (saved == m_notedSaved) return;
    m_notedSaved = saved;
    nlohmann::json state = nlohmann::json::parse(m_zuqFile->ResumeState(), nullptr, false);
    // The non-throwing parse yields a discarded value for bad text, which is no object, so a
    // writer without a resume state is simply skipped.
    if (!state.is_object()) return;
    // With the parts goes what the repair needs to close the recording
    // without reading it back: its last whole frame (end and receive time)
    // and the index lines of the key frames stored, appended as they come.
    state["whole"] = whole;
    state["whole_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_wholeSavedTime.time_since_epoch()).count();
    std::string lines;
    const std::string &buf = m_qdf->buf;
    while (m_notedIndexBytes < buf.size()) {
        size_t nl = buf.find('\n', m_notedIndexBytes);
        if (nl == std::string::npos) break;
        auto l = ParseIndexFile(buf.substr(m_notedIndexBytes, nl + 1 - m_notedIndexBytes));
        // Lines stop at the first key frame that is not wholly stored. With whole at 2500, a line
        // for offset 2000 and size 800 waits, and m_notedIndexBytes stays in front of it for the
        // next call.
        if (!l.empty() && l[0].Offset + l[0].Size > whole) break;
        lines.append(buf, m_notedIndexBytes, nl + 1 - m_notedIndexBytes);
        m_notedIndexBytes = nl + 1;
    }
    (void)runRowUpdate("update " + m_cfg.recordTableName +
                           " set upload_state = ?,upload_index = concat(coalesce(upload_index, ''), ?) where id = ?",
                       {state.dump(), lines, m_recordID}, false);
}

Error RecordingPackager::writeIFrameInfo(const svc::tolm::ZuqFrameInfo &f, int64_t offset, int64_t size)
{
    // The key frame's bytes go to the store before the line that points at
    // them.
    Error err = m_zuqFile->Flush();
    if (err.failed()) {
        svc::log::Errorf("%swriteIFrameInfo %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        // Marked like a failed write, so PackageFrame ends the recording rather than treating the
        // error as a refused frame.
        m_writeFailed = true;
        m_frameOpen = false;
        return err;
    }
    IFrameRecord r;
    r.Size = size;
    r.Offset = offset;
    r.FrameTimestamp = f.Timestamp;
    r.SystemTimestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_frameReceiveTime.time_since_epoch()).count();
    err = writeLine(FormatIndexLine(r));
    if (err.failed()) {
        svc::log::Errorf("%swriteIFrameInfo %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
        // An index that misses a key frame is still right; the frames go on.
    }
    return Error();
}

Error RecordingPackager::writeLine(const std::string &line)
{
    if (line.empty()) return Error::New("writeLineLocal invalid data");
    if (!isLocal()) {
        // Object stores gather the lines in memory; qdfWriteDone sends them as one object when the
        // recording closes.
        m_qdf->buf += line;
        m_qdf->buf += '\n';
        return Error();
    }
    std::unique_ptr<FileWriter> w;
    // The writer is opened without create-new, since openFiles has already made the file. It is
    // opened and closed for every line, so each line is finished before the next frame is handled.
    Error err = m_cfg.storageClient->NewFileWriter(m_qdf->fileName, m_qdf->fileFullPath, {}, w);
    if (err.failed()) return svc::Errorf("storageClient.NewFileWriter return %s", err.c_str());
    err = w->Write(line + "\n");
    if (err.failed()) return svc::Errorf("storageClient.Write return %s", err.c_str());
    err = w->WriteDone();
    if (err.failed()) return svc::Errorf("storageClient.WriteDone return %s", err.c_str());
    m_qdf->localFileNextWritePos += (int64_t)line.size() + 1;
    return Error();
}

Error RecordingPackager::qdfWriteDone()
{
    std::string provider = m_cfg.storageClient->GetProvider();
    if (provider == kProviderQuanlo || provider == kProviderKS3) {
        // For these two providers the index is uploaded even when empty. Further down an empty
        // buffer means nothing to do, which is also the local case, where writeLine has already
        // put the lines in the file.
        Error err = m_cfg.storageClient->Upload(m_cfg.bucketName, m_qdf->fileName, m_qdf->fileFullPath, m_qdf->buf);
        if (err.failed())
            return svc::Errorf("%s return %s", provider == kProviderQuanlo ? "qlVOSQClient.Upload" : "ks3VOSQClient.Upload",
                               err.c_str());
        return Error();
    }
    if (m_qdf->buf.empty()) return Error();
    std::unique_ptr<FileWriter> w;
    Error err = m_cfg.storageClient->NewFileWriter(m_qdf->fileName, m_qdf->fileFullPath, {}, w);
    if (err.failed()) return svc::Errorf("storageClient.NewFileWriter return %s", err.c_str());
    err = w->Write(m_qdf->buf);
    if (err.failed()) return svc::Errorf("storageClient.Write return %s", err.c_str());
    err = w->WriteDone();
    if (err.failed()) return svc::Errorf("storageClient.WriteDone return %s", err.c_str());
    return Error();
}

Error RecordingPackager::saveFramesAfterFailure(int64_t &saved)
{
    // What reached the store stays a recording, cut back to its last whole
    // frame: an object store's parts become the frame object; a local file
    // keeps what reached the disk, a frame it took in part cut off.
    saved = 0;
    Error err = m_zuqFile->FinishSaved();
    if (err.failed()) {
        svc::log::Errorf("%ssaveCurrentRecording %s nothing of the frame file saved, %s", kTag, m_cfg.name.c_str(),
                         err.c_str());
        return err;
    }
    const int64_t stored = m_zuqFile->GetStoredSize();
    // If 5000 bytes were stored and the last whole frame ends at 4200, saved becomes 4200 and,
    // locally, the file is cut there. This call also sets m_wholeSavedTime, which the row takes as
    // its end.
    saved = wholeUpTo(stored);
    if (isLocal()) {
        // Its index lines went to the disk after their key frames, whole.
        if (saved < stored) {
            Error cut = m_zuqFile->Truncate(saved);
            if (cut.failed())
                svc::log::Errorf("%ssaveCurrentRecording %s cutting the last frame off failed, %s", kTag,
                                 m_cfg.name.c_str(), cut.c_str());
        }
    } else {
        std::string kept;
        // Lines for frames beyond the cut are removed, so the index names no bytes that are
        // missing. If none is left there is nothing to play from, and saved 0 makes the caller
        // treat the recording as lost.
        for (const auto &l : ParseIndexFile(m_qdf ? m_qdf->buf : std::string()))
            if (l.Offset + l.Size <= saved) kept += FormatIndexLine(l) + "\n";
        if (m_qdf) m_qdf->buf = kept;
        if (kept.empty()) saved = 0;
    }
    svc::log::Warnf("%ssaveCurrentRecording %s kept %lld bytes of frames stored before the failure", kTag,
                    m_cfg.name.c_str(), (long long)saved);
    return Error();
}

Error RecordingPackager::saveCurrentRecording()
{
    if (!m_zuqFile && !m_qdf) return Error();
    Error first;
    // The frame file is finished before its index is stored: in an object
    // store the index object becomes visible at once, and must never name
    // frame bytes that a crash or a failed upload left unsaved.
    bool framesSaved = true;
    int64_t savedAfterFailure = 0;
    if (m_zuqFile) {
        Error err;
        if (m_writeFailed) {
            // WriteDone is not tried after a failed write; saveFramesAfterFailure finishes what
            // had been stored. The error is still returned, even when part of the recording could
            // be kept.
            err = Error::New("recording ended by a failed write");
        } else {
            err = m_zuqFile->WriteDone();
            if (err.failed())
                svc::log::Errorf("%ssaveCurrentRecording %s WriteDone failed, %s", kTag, m_cfg.name.c_str(),
                                 err.c_str());
        }
        if (err.failed()) {
            framesSaved = false;
            first = err;
            (void)saveFramesAfterFailure(savedAfterFailure);
        }
    }
    bool indexSaved = true;
    if (m_qdf) {
        if (!framesSaved && !isLocal() && savedAfterFailure == 0) {
            // A local index was written line by line behind its frames; an
            // object store's is one object for a frame object that is gone.
            svc::log::Errorf("%ssaveCurrentRecording %s index not stored, its frame file was not saved", kTag,
                             m_cfg.name.c_str());
            indexSaved = false;
        } else {
            Error err = qdfWriteDone();
            if (err.failed()) err = qdfWriteDone();  // one retry for a passing failure
            if (err.failed()) {
                svc::log::Errorf("%ssaveCurrentRecording %s index failed, %s", kTag, m_cfg.name.c_str(),
                                 err.c_str());
                // The first error is the one returned; later ones are logged, so a frame failure
                // is not hidden by an index failure that followed from it.
                if (first.ok()) first = err;
                indexSaved = false;
            }
        }
    }
    if (m_zuqFile && !m_recordID.empty()) {
        int64_t zuqSize = m_zuqFile->GetSavedSize(), qdfSize = m_qdf ? m_qdf->size() : 0;
        if (!framesSaved || !indexSaved) {
            // Sizes 0 keep a recording that cannot play out of every query.
            zuqSize = indexSaved ? savedAfterFailure : 0;
            if (zuqSize == 0) qdfSize = 0;
        }
        // A recording cut back ends with its last whole frame.
        auto end = savedAfterFailure > 0 ? m_wholeSavedTime : m_frameReceiveTime;
        // The final update runs before the members are reset and on the calling thread, so its
        // error can be returned. m_recordID is kept, as Done still needs it for the callback.
        Error e = updateRow(m_recordID, localDateTime(end), zuqSize, qdfSize, true);
        if (e.failed() && first.ok()) first = e;
    }
    m_zuqFile.reset();
    m_qdf.reset();
    return first;
}

Error RecordingPackager::updateRow(const std::string &recordID, const std::string &endTime, int64_t zuqSize,
                                   int64_t qdfSize, bool final)
{
    // The final update of an object store's recording also drops its
    // upload state: the upload is finished.
    std::string sql = "update " + m_cfg.recordTableName + " set end_time = ?,file_size = ?,qdf_file_size = ?" +
                      (final ? ",device_report_end = 1" : "") +
                      (final && !isLocal() ? ",upload_state = NULL,upload_index = NULL" : "") +
                      " where id = ?";
    return runRowUpdate(sql, {endTime, zuqSize, qdfSize, recordID}, final);
}

Error RecordingPackager::runRowUpdate(const std::string &sql, std::vector<svc::database::SqlArg> args, bool final)
{
    // The closure holds copies and a shared pointer to the row state, never the packager itself,
    // so a queued update may run after forgetRecording or after the packager is gone.
    std::shared_ptr<RecordingRowState> state = m_rowState;
    auto db = m_cfg.db;
    auto run = [db, sql, args, state, final]() -> Error {
        std::unique_lock<std::mutex> g;
        if (state) {
            g = std::unique_lock<std::mutex>(state->mu);
            // A queued progress update may come after the final one and would overwrite the end
            // time and sizes; finalDone makes it do nothing. The mutex is held through Exec, so an
            // update already running finishes before the final one starts.
            if (state->finalDone) return Error();
            if (final) state->finalDone = true;
        }
        Error err = db->Exec(sql, args);
        if (err.failed())
            svc::log::Errorf("[recordingProcessUpdater]updateRecordingProcessInDatabase failed, %s", err.c_str());
        return err;
    };
    // Final updates skip the queue, where a full one could drop them. Without an updater all
    // updates run on the calling thread.
    if (final || !m_cfg.updater) return run();
    m_cfg.updater->Post([run] { (void)run(); });
    return Error();
}

void RecordingPackager::updateRecordingProcess(const svc::tolm::ZuqFrameInfo &f)
{
    if (!m_cfg.progressUpdates || !m_zuqFile || !m_qdf || f.FrameType != 250 || m_recordID.empty()) return;
    int64_t now = nowSeconds();
    // Checked at key frames only, and written when more than 30 seconds have passed since the last
    // update or since the files were opened. Exactly 30 does not count.
    if (now - m_qdf->updateTime <= 30) return;
    m_qdf->updateTime = now;
    (void)updateRow(m_recordID, localDateTime(m_frameReceiveTime), m_zuqFile->GetSavedSize(), m_qdf->size(), false);
}

void RecordingPackager::forgetRecording()
{
    // The password, the encryption state and the failure count are left alone on purpose of the
    // callers: a split or a retry goes on with them, while Done clears the first two itself.
    m_zuqFile.reset();
    m_qdf.reset();
    m_recordID.clear();
    m_rowState.reset();
    m_writeFailed = false;
    m_frameOpen = false;
    m_frameEnds.clear();
    m_wholeSaved = 0;
    m_wholeSavedTime = {};
    m_notedSaved = 0;
    m_notedIndexBytes = 0;
}

Error RecordingPackager::Done()
{
    Error err = saveCurrentRecording();
    if (err.failed()) svc::log::Errorf("%sDone %s failed, %s", kTag, m_cfg.name.c_str(), err.c_str());
    // Copied before forgetRecording clears it. The callback runs last, with all state reset, and
    // gets an empty id when no row was made; its error becomes the result, whereas an error from
    // saving is only logged.
    std::string id = m_recordID;
    forgetRecording();
    m_iFrameReceived = false;
    m_mediaPassword.reset();
    m_currentMediaPasswordCipher.clear();
    m_lastIFrameEncrypted.reset();
    if (m_cfg.onRecordingPackageDone) return m_cfg.onRecordingPackageDone(id);
    return Error();
}

}  // namespace archivist::storage
