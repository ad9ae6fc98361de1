#include "service/recorder/unfinished_recording.h"

#include <nlohmann/json.hpp>

#include <functional>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "service/recorder/recording_query.h"
#include "storage/s3/object_store.h"

namespace archivist::recorder {

using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

const char *kTag = "[UnfinishedRecordingCheckerWrapper]";
const char *kSelectList = "id,vosq_provider,vosq_endpoint,bucket_name,file_path,qdf_file_name,start_time,update_time";

Error parseLine(const std::string &line, storage::IFrameRecord &r)
{
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return Error::New("invalid qdf line");
    // Integers inside their field's range only: the library would cast a
    // fraction or an exponent such as 8e95 into the integer, which is
    // undefined past its range, and wrap a negative frame time.
    storage::IFrameRecord got;
    const auto whole = [&](const char *k, auto &field) { return !j.contains(k) || qorv::JsonToInt(j[k], field); };
    if (!whole("size", got.Size)) return svc::Errorf("invalid qdf line, %s is not an integer", "size");
    if (!whole("offset", got.Offset)) return svc::Errorf("invalid qdf line, %s is not an integer", "offset");
    if (!whole("frame_timestamp", got.FrameTimestamp))
        return svc::Errorf("invalid qdf line, %s is not an integer", "frame_timestamp");
    if (!whole("system_framestamp", got.SystemTimestamp))
        return svc::Errorf("invalid qdf line, %s is not an integer", "system_framestamp");
    for (const char *k : {"size", "offset", "frame_timestamp"})
        if (!j.contains(k)) return svc::Errorf("invalid qdf line, %s is missing", k);
    r.Size = got.Size;
    r.Offset = got.Offset;
    r.FrameTimestamp = got.FrameTimestamp;
    if (j.contains("system_framestamp")) r.SystemTimestamp = got.SystemTimestamp;
    if (r.Size < 0 || r.Offset < 0) return Error::New("invalid qdf line");
    return Error();
}

}  // namespace

Error getRecordingLatestInfoFromQDFfile(const std::string &qdf, const std::string &startTime, QdfLatestInfo &out)
{
    size_t firstEnd = qdf.find('}');
    if (firstEnd == std::string::npos) return Error::New("no first line in qdf file");
    storage::IFrameRecord first, second;
    Error err = parseLine(qdf.substr(0, firstEnd + 1), first);
    if (err.failed()) return err;
    size_t last = qdf.rfind('}');
    if (last == std::string::npos) return Error::New("no last line in qdf file");
    if (last == 0) return Error::New("no second last line in qdf file");
    size_t s = qdf.rfind('}', last - 1);
    if (s == std::string::npos || s == 0) return Error::New("no second last line in qdf file");
    size_t o = qdf.rfind('{', s - 1);
    if (o == std::string::npos) return Error::New("no second last line in qdf file");
    err = parseLine(qdf.substr(o, s - o + 1), second);
    if (err.failed()) return err;
    if (second.FrameTimestamp < first.FrameTimestamp) return Error::New("frame timestamps run backwards");
    uint64_t diff = second.FrameTimestamp - first.FrameTimestamp;
    if (diff > (uint64_t)INT64_MAX / 1000000) return Error::New("frame timestamp difference too large");
    int64_t start = 0;
    if (!ParseLocalDateTime(startTime, start)) return Error::New("invalid start_time " + startTime);
    if (second.Offset > INT64_MAX - second.Size) return Error::New("invalid qdf line");
    out.firstIFrameSize = first.Size;
    out.frameFileSize = second.Offset + second.Size;
    // The index as far as that line: through its line feed.
    out.indexFileSize = (int64_t)s + 1 + ((s + 1 < qdf.size() && qdf[s + 1] == '\n') ? 1 : 0);
    out.endTime = LocalDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(start)) +
                                std::chrono::milliseconds((int64_t)diff));
    return Error();
}

void runRepairPool(size_t count, const std::function<void(size_t)> &repair)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < std::min(kRepairWorkers, count); ++i)
        ts.emplace_back([&] {
            for (size_t k; (k = next.fetch_add(1)) < count;) repair(k);
        });
    for (auto &t : ts) t.join();
}

UnfinishedRecordingCheckerWrapper::~UnfinishedRecordingCheckerWrapper() { Stop(); }

void UnfinishedRecordingCheckerWrapper::start()
{
    m_thread = std::thread([this] { run(); });
}

void UnfinishedRecordingCheckerWrapper::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

void UnfinishedRecordingCheckerWrapper::StartChecking(const std::string &deviceID, const std::string &channelID,
                                                      const std::string &id)
{
    unfinishedRecordingInfo r;
    r.deviceID = deviceID;
    r.channelID = channelID;
    r.checkTimestamp = m_ctx->NowUnix() + 2400;
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_table[id] = r;
}

void UnfinishedRecordingCheckerWrapper::StopChecking(const std::string &, const std::string &, const std::string &id)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_table.erase(id);
}

size_t UnfinishedRecordingCheckerWrapper::Watched() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_table.size();
}

void UnfinishedRecordingCheckerWrapper::run()
{
    svc::log::Info("[UnfinishedRecordingCheckerWrapper]start");
    // The watch table every interval; the cut-off rows as their back-off
    // passes (on the context's clock) in between.
    auto nextCheck = std::chrono::steady_clock::now() + m_ctx->timing.unfinishedCheckInterval;
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - std::chrono::steady_clock::now());
        if (auto retry = untilNextRetry()) wait = std::min(wait, *retry);
        wait = std::max(wait, std::chrono::milliseconds(0));
        {
            std::unique_lock<std::mutex> g(m_mu);
            if (m_cv.wait_for(g, wait, [this] { return m_stop; })) return;
        }
        if (untilNextRetry()) (void)retryCutOffRepairs();
        if (std::chrono::steady_clock::now() < nextCheck) continue;
        size_t n = checkDue();
        svc::log::Info("[UnfinishedRecordingCheckerWrapper]start", "check or update", n, "unfinished recordings");
        nextCheck = std::chrono::steady_clock::now() + m_ctx->timing.unfinishedCheckInterval;
    }
}

size_t UnfinishedRecordingCheckerWrapper::checkDue()
{
    int64_t now = m_ctx->NowUnix();
    std::map<std::string, unfinishedRecordingInfo> copy;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        copy = m_table;
    }
    std::vector<std::string> done;
    for (auto &kv : copy) {
        if (kv.second.checkTimestamp > now) continue;
        checkAndUpdateUnfinishedRecoringEndTimeByID(kv.second.deviceID, kv.second.channelID, kv.first);
        done.push_back(kv.first);
    }
    std::unique_lock<std::shared_mutex> g(m_lock);
    for (auto &id : done) m_table.erase(id);
    return done.size();
}

Error UnfinishedRecordingCheckerWrapper::select(const std::string &sql, const std::vector<SqlArg> &args,
                                                std::vector<unfinishedRecordingInfo> &out, const std::string &deviceID,
                                                const std::string &channelID, bool skipRecent)
{
    out.clear();
    if (!m_ctx->db) return Error::New("no database");
    int64_t now = m_ctx->NowUnix();
    SqlRows rows;
    Error err = m_ctx->db->Query(sql, args, rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s-%s, %s", "[recorder]getUnfinishedRecording", deviceID.c_str(),
                        channelID.c_str(), err.c_str());
        return err;
    }
    for (size_t i = 0; i < rows.Rows.size(); i++) {
        unfinishedRecordingInfo r;
        r.id = rows.Get(i, "id").value_or("");
        r.deviceID = deviceID;
        r.channelID = channelID;
        r.vosqProvider = rows.Get(i, "vosq_provider").value_or("");
        r.vosqEndpoint = rows.Get(i, "vosq_endpoint").value_or("");
        r.bucketName = rows.Get(i, "bucket_name").value_or("");
        r.filePath = rows.Get(i, "file_path").value_or("");
        r.qdfFileName = rows.Get(i, "qdf_file_name").value_or("");
        r.startTime = rows.Get(i, "start_time").value_or("");
        int64_t updated = 0;
        if (!ParseLocalDateTime(rows.Get(i, "update_time").value_or(""), updated)) {
            Error e = Error::New("invalid update_time");
            svc::log::Warnf("%s failed, %s-%s, %s", "[recorder]getUnfinishedRecording", deviceID.c_str(),
                            channelID.c_str(), e.c_str());
            return e;
        }
        // Stamped by another repair within the last 2 s.
        if (skipRecent && now - updated < 2) continue;
        out.push_back(r);
    }
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::downloadQDFFile(const unfinishedRecordingInfo &r, std::string &out)
{
    const char *tag = "[UnfinishedRecordingCheckerWrapper]downloadQDFFile";
    std::string key = r.filePath + "/" + r.qdfFileName;
    svc::log::Info(tag, r.deviceID + "-" + r.channelID, key);
    bool objectStore = r.vosqProvider != storage::kProviderLocal;
    auto readWith = [&](int64_t size, storage::ReadResult &res, std::vector<uint8_t> &buf) -> Error {
        buf.assign((size_t)size, 0);
        if (objectStore) {
            if (!m_ctx->objectStore) return Error::New("no object store client");
            res = m_ctx->objectStore->Download(r.bucketName, key, buf.data(), size);
            return res.err;
        }
        if (!m_ctx->storageClient) return Error::New("no storage client");
        std::unique_ptr<storage::FileReader> reader;
        storage::Options opts{{storage::kOptBucketName, r.bucketName}};
        Error err = m_ctx->storageClient->NewFileReader(key, opts, reader);
        if (err.failed()) return err;
        res = reader->Read(buf.data(), size);
        reader->Close();
        return res.err;
    };
    std::vector<uint8_t> buf;
    storage::ReadResult res;
    Error err = readWith(204800, res, buf);
    if (err.failed() && storage::IsDestBufferTooSmall(err)) {
        svc::log::Infof("%s failed, %s %s, qdf file size is %lld", tag, r.deviceID.c_str(), key.c_str(),
                        (long long)res.count);
        if (res.count > 10485760) return err;
        err = readWith((res.count / 1024 + 1) * 1024, res, buf);
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s %s", tag, key.c_str(), err.c_str());
        return err;
    }
    out.assign(buf.begin(), buf.begin() + std::min<int64_t>(res.count, (int64_t)buf.size()));
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::repairOne(unfinishedRecordingInfo &r, const char *table)
{
    std::string who = r.deviceID + "-" + r.channelID;
    const char *tag = "[UnfinishedRecordingCheckerWrapper]doUpdateUnfinishedRecoringEndTime";
    svc::log::Info(tag, "id", r.id, "start_time", r.startTime);
    Error err = m_ctx->db->Exec(std::string("update ") + table + " set update_time = now() where id = ?", {SqlArg(r.id)});
    if (err.failed()) {
        svc::log::Warnf("%s doUpdateRecordingUpdateTimeToDatabase failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    std::string qdf;
    err = downloadQDFFile(r, qdf);
    if (err.failed()) {
        svc::log::Warnf("%s downloadQDFFile failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    QdfLatestInfo info;
    err = getRecordingLatestInfoFromQDFfile(qdf, r.startTime, info);
    if (err.failed()) {
        svc::log::Warnf("%s getRecordingLatestInfoFromQDFfile failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    r.firstIFrameSize = info.firstIFrameSize;
    err = m_ctx->db->Exec(
        std::string("update ") + table +
            " set end_time = ?,file_size = ?,qdf_file_size = ?,device_report_end = (case when "
            "date_format(date_sub(now(), interval 40 minute), '%Y-%m-%d %H:%i:%S') > add_time then 2 else "
            "device_report_end end) where id = ?",
        {SqlArg(info.endTime), SqlArg(info.frameFileSize), SqlArg(info.indexFileSize), SqlArg(r.id)});
    if (err.failed()) {
        svc::log::Warnf("%s doUpdateRecordingLatestInfoToDatabase failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    svc::log::Infof("%s success, %s, %s", tag, who.c_str(), info.endTime.c_str());
    return Error();
}

void UnfinishedRecordingCheckerWrapper::doUpdateUnfinishedRecoringEndTime(std::vector<unfinishedRecordingInfo> &list,
                                                                          const char *table)
{
    runRepairPool(list.size(), [this, &list, table](size_t k) { (void)repairOne(list[k], table); });
}

Error UnfinishedRecordingCheckerWrapper::CheckAndUpdateUnfinishedRecoringEndTime(
    const std::string &deviceID, const std::string &channelID, const std::optional<std::string> &startTime,
    const std::optional<std::string> &endTime, std::vector<unfinishedRecordingInfo> &out)
{
    Error err;
    if (startTime && endTime) {
        err = select(std::string("select ") + kSelectList +
                         " from archivist_recording where device_id = ? and channel_id = ? and start_time < ? and "
                         "device_report_end = 0 and record_type = 'alarm' order by id asc limit ?",
                     {SqlArg(deviceID), SqlArg(channelID), SqlArg(*endTime), SqlArg((int64_t)kRepairRowLimit)}, out,
                     deviceID, channelID);
        if (err.failed())
            svc::log::Warnf("%s getUnfinishedRecordingFromDatabaseByStartTimeAndEndTime failed, %s, %s", kTag,
                            deviceID.c_str(), err.c_str());
    } else {
        std::string hourAgo = LocalDateTime(m_ctx->Now() - std::chrono::hours(1));
        err = select(std::string("select ") + kSelectList +
                         " from archivist_recording where device_id = ? and channel_id = ? and add_time > ? and "
                         "device_report_end = 0 and record_type = 'alarm' order by id desc limit 1",
                     {SqlArg(deviceID), SqlArg(channelID), SqlArg(hourAgo)}, out, deviceID, channelID);
        if (err.failed())
            svc::log::Warnf("%s getLatestUnfinishedRecordingFromDatabase failed, %s, %s", kTag, deviceID.c_str(),
                            err.c_str());
    }
    if (err.failed()) {
        out.clear();
        return err;
    }
    if (!out.empty()) doUpdateUnfinishedRecoringEndTime(out, "archivist_recording");
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::checkAndUpdateUnfinishedRecoringEndTimeByID(const std::string &deviceID,
                                                                                    const std::string &channelID,
                                                                                    const std::string &id)
{
    std::vector<unfinishedRecordingInfo> list;
    Error err = select(std::string("select ") + kSelectList +
                           " from archivist_recording where id = ? and device_report_end = 0 limit 1",
                       {SqlArg(id)}, list, deviceID, channelID);
    if (err.failed()) return err;
    if (!list.empty()) doUpdateUnfinishedRecoringEndTime(list, "archivist_recording");
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::UpdateUnfinishedRecordings(const std::string &deviceID,
                                                                    const std::string &channelID,
                                                                    const std::string &startTime,
                                                                    const std::string &endTime,
                                                                    const std::string &recordType, int64_t &count)
{
    count = 0;
    std::vector<unfinishedRecordingInfo> list;
    Error err = CheckAndUpdateUnfinishedRecoringEndTime(deviceID, channelID, startTime, endTime, list);
    if (err.failed()) {
        svc::log::Warnf("%s CheckAndUpdateUnfinishedRecoringEndTime failed, %s, %s", kTag, deviceID.c_str(),
                        err.c_str());
        return err;
    }
    int64_t total = 0;
    err = doQueryRecordingsTotalFromDatabase(*m_ctx->db, deviceID, channelID, startTime, endTime, recordType, total);
    if (err.failed()) {
        svc::log::Warnf("%s doQueryRecordingsTotalFromDatabase failed, %s, %s", kTag, deviceID.c_str(), err.c_str());
        return err;
    }
    if (list.empty() || total < 1) {
        count = total;
        return Error();
    }
    std::vector<Recording> first;
    err = doQueryRecordingsFromDatabase(*m_ctx->db, deviceID, channelID, startTime, endTime, 1, "asc", 1, recordType,
                                        first);
    if (err.failed()) {
        svc::log::Warnf("%s doQueryRecordingsFromDatabase failed, %s, %s", kTag, deviceID.c_str(), err.c_str());
        return err;
    }
    count = total;
    if (first.empty()) return Error();
    const unfinishedRecordingInfo *match = nullptr;
    for (const auto &r : list)
        if (r.id == first[0].RecordID) {
            match = &r;
            break;
        }
    if (!match) return Error();
    std::map<std::string, std::string> meta;
    std::string key = match->filePath + "/" + first[0].ZUQFileName;
    if (!m_ctx->objectStore) return Error();  // a local file holds whatever reached the disk
    err = m_ctx->objectStore->GetObjectMetadata(match->bucketName, key, meta);
    if (err.failed()) {
        svc::log::Warnf("%s GetObjectMetadata failed, %s, %s, %s", kTag, deviceID.c_str(), key.c_str(), err.c_str());
        count = 0;
        return err;
    }
    int64_t stored = 0;
    if (!ParseInt64(meta["ContentLength"], stored)) {
        count = 0;
        return svc::Errorf("ParseInt failed, %s", meta["ContentLength"].c_str());
    }
    svc::log::Info(kTag, key, "expected size by qdf:", first[0].FileSize, "first I frame size:",
                   match->firstIFrameSize, "vosq file size:", stored);
    if (stored < match->firstIFrameSize) count = 0;
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::repairCutOffUpload(const cutOffUpload &r, bool &repaired)
{
    const char *tag = "[UnfinishedRecordingCheckerWrapper]repairCutOffUpload";
    repaired = false;
    auto store = m_ctx->objectStore;
    if (!store) return Error::New("no object store client");
    const std::string zuqKey = r.filePath + "/" + r.zuqFileName, qdfKey = r.filePath + "/" + r.qdfFileName;
    int64_t start = 0;
    if (!ParseLocalDateTime(r.startTime, start)) return Error::New("invalid start_time " + r.startTime);
    int64_t length = 0;
    Error err = r.uploadState.empty() ? Error::New("no part stored")
                                      : store->ResumeUpload(r.bucketName, zuqKey, r.uploadState, length);
    if (err.failed() && err.text() != "no part stored" && err.text() != "invalid upload state") {
        // The store did not answer as it should: the row is tried again later.
        svc::log::Warnf("%s failed, id %s %s, %s", tag, r.id.c_str(), zuqKey.c_str(), err.c_str());
        return err;
    }
    // What the packager noted with the parts: the last whole frame and the
    // index lines of the key frames stored.  Without it (or when it does
    // not fit the object) the frames are read back and the index rebuilt.
    int64_t whole = -1, wholeMs = 0;
    nlohmann::json state = nlohmann::json::parse(r.uploadState, nullptr, false);
    if (state.is_object() && state.contains("whole") && state.contains("whole_ms")) {
        if (!qorv::JsonToInt(state["whole"], whole) || !qorv::JsonToInt(state["whole_ms"], wholeMs)) whole = -1;
    }
    std::string qdf, end;
    int64_t frameBytes = 0;
    size_t keys = 0;
    if (err.ok() && whole > 0 && whole <= length) {
        for (const auto &l : storage::ParseIndexFile(r.uploadIndex))
            if (l.Offset + l.Size <= whole) {
                qdf += storage::FormatIndexLine(l) + "\n";
                ++keys;
            }
        frameBytes = whole;
        end = LocalDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(wholeMs)));
    }
    if (keys == 0 && err.ok()) {
        storage::FrameFileScanner scan(start * 1000);
        std::vector<uint8_t> buf(4u << 20);
        for (int64_t off = 0; off < length;) {
            int64_t n = std::min<int64_t>((int64_t)buf.size(), length - off);
            storage::ReadResult rr = store->DownloadRange(r.bucketName, zuqKey, off, n, n, buf.data());
            if (rr.err.failed() || rr.count <= 0) {
                err = rr.err.failed() ? rr.err : Error::New("short read");
                svc::log::Warnf("%s failed, id %s %s, %s", tag, r.id.c_str(), zuqKey.c_str(), err.c_str());
                return err;
            }
            if (!scan.Feed(buf.data(), (size_t)rr.count)) break;
            off += rr.count;
        }
        qdf = scan.IndexFile();
        keys = scan.Index().size();
        frameBytes = scan.WholeBytes();
        end = LocalDateTime(std::chrono::system_clock::time_point(std::chrono::seconds(start)) +
                            std::chrono::milliseconds((int64_t)(scan.LastTimestamp() - scan.FirstTimestamp())));
    }
    if (keys == 0) {
        // Nothing that plays reached the store: the row goes.
        if (err.failed()) store->AbortResumeState(r.bucketName, zuqKey, r.uploadState);
        svc::log::Warnf("%s id %s %s, no key frame stored, row deleted", tag, r.id.c_str(), zuqKey.c_str());
        return m_ctx->db->Exec("delete from archivist_recording where id = ? and device_report_end = 0",
                               {SqlArg(r.id)});
    }
    err = store->Upload(r.bucketName, r.qdfFileName, qdfKey, qdf);
    if (err.failed()) {
        svc::log::Warnf("%s failed, id %s %s, %s", tag, r.id.c_str(), qdfKey.c_str(), err.c_str());
        return err;
    }
    err = m_ctx->db->Exec("update archivist_recording set end_time = ?,file_size = ?,qdf_file_size = ?,"
                          "device_report_end = 2,upload_state = NULL,upload_index = NULL where id = ? and "
                          "device_report_end = 0",
                          {SqlArg(end), SqlArg(frameBytes), SqlArg((int64_t)qdf.size()), SqlArg(r.id)});
    if (err.failed()) return err;
    svc::log::Infof("%s success, id %s %s, %zu key frames, %lld bytes, end %s", tag, r.id.c_str(), zuqKey.c_str(),
                    keys, (long long)frameBytes, end.c_str());
    repaired = true;
    return Error();
}

Error UnfinishedRecordingCheckerWrapper::RepairOwnUnfinishedRecordings(int64_t &repaired)
{
    repaired = 0;
    if (!m_ctx->db) return Error::New("no database");
    // The packager's final update closes a row (device_report_end 1); at
    // start-up no recording runs, so every row of ours still at 0 was cut
    // off by the end of the last process.  Rows go in pages, each repaired
    // by the pool.
    const bool local = m_ctx->settings.vosqProvider == storage::kProviderLocal;
    std::string lastID = "0";
    std::atomic<int64_t> count{0};
    for (;;) {
        SqlRows rows;
        Error err = m_ctx->db->Query(
            std::string("select id,vosq_provider,vosq_endpoint,bucket_name,file_path,zuq_file_name,qdf_file_name,"
                        "start_time,update_time,upload_state,upload_index from archivist_recording where "
                        "archivist_ip = ? and "
                        "vosq_provider = ? and device_report_end = 0 and record_type <> 'alarm' and id > ? "
                        "order by id asc limit ?"),
            {SqlArg(m_ctx->settings.lanAddr), SqlArg(m_ctx->settings.vosqProvider), SqlArg(std::stoll(lastID)),
             SqlArg((int64_t)kRepairRowLimit)},
            rows);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[recorder]getOwnUnfinishedRecordings", err.c_str());
            return err;
        }
        if (rows.Rows.empty()) break;
        std::vector<cutOffUpload> page;
        for (size_t i = 0; i < rows.Rows.size(); i++) {
            cutOffUpload r;
            r.id = rows.Get(i, "id").value_or("0");
            r.bucketName = rows.Get(i, "bucket_name").value_or("");
            r.filePath = rows.Get(i, "file_path").value_or("");
            r.zuqFileName = rows.Get(i, "zuq_file_name").value_or("");
            r.qdfFileName = rows.Get(i, "qdf_file_name").value_or("");
            r.startTime = rows.Get(i, "start_time").value_or("");
            r.uploadState = rows.Get(i, "upload_state").value_or("");
            r.uploadIndex = rows.Get(i, "upload_index").value_or("");
            page.push_back(r);
        }
        lastID = page.back().id;
        runRepairPool(page.size(), [&](size_t k) {
            if (local) {
                unfinishedRecordingInfo u;
                u.id = page[k].id;
                u.vosqProvider = storage::kProviderLocal;
                u.bucketName = page[k].bucketName;
                u.filePath = page[k].filePath;
                u.qdfFileName = page[k].qdfFileName;
                u.startTime = page[k].startTime;
                if (repairOne(u, "archivist_recording").ok()) count++;
                return;
            }
            bool done = false;
            if (repairCutOffUpload(page[k], done).failed()) {
                keepForRetry(cutOffRetry{page[k], 1, {}});
                return;
            }
            if (done) count++;
        });
        if (rows.Rows.size() < kRepairRowLimit) break;
    }
    repaired = count.load();
    return Error();
}

void UnfinishedRecordingCheckerWrapper::keepForRetry(cutOffRetry r)
{
    auto wait = m_ctx->timing.cutOffRepairRetryMin;
    for (int i = 1; i < r.failures && wait < m_ctx->timing.cutOffRepairRetryMax; ++i) wait *= 2;
    wait = std::min(wait, m_ctx->timing.cutOffRepairRetryMax);
    r.next = m_ctx->Now() + wait;
    svc::log::Warnf("%srepairCutOffUpload id %s not repaired (%d attempts), tried again in %lld ms", kTag,
                    r.row.id.c_str(), r.failures, (long long)wait.count());
    std::string id = r.row.id;
    {
        std::lock_guard<std::mutex> g(m_retryMu);
        m_retry[id] = std::move(r);
    }
    // The loop may be sleeping towards a later deadline.
    std::lock_guard<std::mutex> g(m_mu);
    m_cv.notify_all();
}

std::optional<std::chrono::milliseconds> UnfinishedRecordingCheckerWrapper::untilNextRetry() const
{
    std::lock_guard<std::mutex> g(m_retryMu);
    if (m_retry.empty()) return std::nullopt;
    auto first = m_retry.begin()->second.next;
    for (const auto &kv : m_retry) first = std::min(first, kv.second.next);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(first - m_ctx->Now()));
}

size_t UnfinishedRecordingCheckerWrapper::CutOffPending() const
{
    std::lock_guard<std::mutex> g(m_retryMu);
    return m_retry.size();
}

size_t UnfinishedRecordingCheckerWrapper::retryCutOffRepairs()
{
    const auto now = m_ctx->Now();
    std::vector<cutOffRetry> due;
    {
        std::lock_guard<std::mutex> g(m_retryMu);
        for (auto it = m_retry.begin(); it != m_retry.end();) {
            if (it->second.next > now) {
                ++it;
                continue;
            }
            due.push_back(std::move(it->second));
            it = m_retry.erase(it);
        }
    }
    std::atomic<size_t> repaired{0};
    runRepairPool(due.size(), [&](size_t k) {
        bool done = false;
        if (repairCutOffUpload(due[k].row, done).failed()) {
            due[k].failures++;
            keepForRetry(std::move(due[k]));
            return;
        }
        if (done) repaired++;
    });
    m_retryPasses++;
    return repaired.load();
}

}  // namespace archivist::recorder
