// Recording task routes (start, stop, check) and splice task routes.
#include "log/log.h"
#include "service/api/api_internal.h"
#include "service/recorder/recording_calendar.h"
#include "service/recorder/recording_times.h"
#include "service/recorder/splice_query.h"
#include "storage/storage.h"

namespace archivist::api {

using svc::api::JsonFields;
using svc::api::writeResponse;
using svc::api::ErrSuccess;
using svc::api::ErrIllegalParameters;
using svc::api::ErrDatabase;
using svc::api::ErrServerInternal;

namespace {

struct deviceChannel {
    std::string device_id;
    int64_t channel_id = 0;
    int64_t stream_type = 0;
    int64_t storage_days = 0;
    bool all_day = false;
    std::vector<TimeSection> time_sections;
};

// The channels of a start, stop or check body.  False with `err` set for a
// field of the wrong type (422); `nullEntry` set for a null channel.
bool readChannels(const nlohmann::json &body, std::vector<deviceChannel> &out, bool &nullEntry, Error &err)
{
    JsonFields f{body};
    const nlohmann::json *list = f.List("channels", kMaxListEntries);
    if (f.err.failed()) {
        err = f.err;
        return false;
    }
    if (!list) return true;
    for (const auto &e : *list) {
        if (e.is_null()) {
            nullEntry = true;
            continue;
        }
        if (!e.is_object()) {
            err = svc::Error::New("json: channel is not an object");
            return false;
        }
        JsonFields c{e};
        deviceChannel d;
        c.Str("device_id", d.device_id);
        c.Int("channel_id", d.channel_id);
        c.Int("stream_type", d.stream_type);
        c.Int("storage_days", d.storage_days);
        c.Bool("all_day", d.all_day);
        if (const nlohmann::json *ts = c.List("time_sections", kMaxListEntries)) {
            for (const auto &t : *ts) {
                if (t.is_null()) continue;  // matches no time
                if (!t.is_object()) {
                    c.err = svc::Error::New("json: time section is not an object");
                    break;
                }
                JsonFields tf{t};
                TimeSection s;
                tf.Int("day_of_week", s.Weekday);
                tf.Int("start_seconds", s.Start);
                tf.Int("end_seconds", s.End);
                if (tf.err.failed()) {
                    c.err = tf.err;
                    break;
                }
                d.time_sections.push_back(s);
            }
        }
        if (c.err.failed()) {
            err = c.err;
            return false;
        }
        out.push_back(std::move(d));
    }
    return true;
}

// The prologue of the start, stop and check routes: the body's channels,
// or false after the answer was written (the body's own refusals, 422 for
// a field of the wrong type, 1004 for no channel or a null one).
bool channelsOfRequest(RecordingApiImpl &api, const httplib::Request &r, httplib::Response &w, const char *tag,
                       std::vector<deviceChannel> &channels)
{
    nlohmann::json body;
    if (!api.populateModelFromRequest(w, r, true, body, tag)) return false;
    bool nullEntry = false;
    Error err;
    if (!readChannels(body, channels, nullEntry, err)) {
        RecordingApiImpl::refuseBody(w, tag, err);
        return false;
    }
    if (channels.empty() || nullEntry) {
        writeResponse(w, ErrIllegalParameters);
        return false;
    }
    return true;
}

// The prologue of the routes about one splice task: its "task_id", or
// false after the answer was written (the body's own refusals, 422 for a
// field of the wrong type).
bool taskIDOfRequest(RecordingApiImpl &api, const httplib::Request &r, httplib::Response &w, const char *tag,
                     std::string &taskID)
{
    nlohmann::json body;
    if (!api.populateModelFromRequest(w, r, true, body, tag)) return false;
    JsonFields f{body};
    f.Str("task_id", taskID);
    if (f.err.failed()) {
        RecordingApiImpl::refuseBody(w, tag, f.err);
        return false;
    }
    return true;
}

}  // namespace

void RecordingApiImpl::handleStartRecording(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleStartRecording";
    std::vector<deviceChannel> channels;
    if (!channelsOfRequest(*this, r, w, tag, channels)) return;
    for (const auto &c : channels) {
        // Device ids name recording folders and object keys; a negative
        // storage time would expire the recording while it is written.
        if (!storage::IsSafePathPart(c.device_id) || c.channel_id < 0 || c.storage_days < 0) {
            svc::log::Warnf("%s failed, %s, %s", "[api] handleStartRecording", ChannelLabel(c.device_id, c.channel_id).c_str(),
                            ErrIllegalParameters.Error().c_str());
            return writeResponse(w, ErrIllegalParameters);
        }
        if (!m_s.buckets.empty() && !m_s.buckets.count(svc::Sprintf("%lddays", (long)c.storage_days))) {
            svc::log::Warnf("%s failed, %s-%lld, invalid storage_days %lld, no bucket", "[api] handleStartRecording",
                            c.device_id.c_str(), (long long)c.channel_id, (long long)c.storage_days);
            return writeResponse(w, ErrIllegalParameters);
        }
    }
    for (const auto &c : channels) {
        svc::log::Infof("%s %s %lld %lld %d %lld", "[api] handleStartRecording", c.device_id.c_str(), (long long)c.channel_id,
                        (long long)c.stream_type, c.all_day ? 1 : 0, (long long)c.storage_days);
        spawn([this, c] {
            m_control.StartRecording(c.device_id, std::to_string(c.channel_id), c.stream_type, c.all_day, c.time_sections,
                                     c.storage_days);
        });
    }
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

void RecordingApiImpl::handleStopRecording(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleStopRecording";
    std::vector<deviceChannel> channels;
    if (!channelsOfRequest(*this, r, w, tag, channels)) return;
    spawn([this, channels] {
        for (const auto &c : channels) {
            svc::log::Infof("%s %s %lld", "[api] handleStopRecording", c.device_id.c_str(), (long long)c.channel_id);
            m_control.StopRecording(c.device_id, std::to_string(c.channel_id));
        }
    });
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

void RecordingApiImpl::handleCheckTasksExists(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleCheckTasksExists";
    std::vector<deviceChannel> channels;
    if (!channelsOfRequest(*this, r, w, tag, channels)) return;
    std::vector<CheckRecordingTasksExitsReqChannel> entries;
    for (const auto &c : channels) entries.push_back({c.device_id, std::to_string(c.channel_id), false});
    m_control.CheckRecordingTasksExits(entries);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < entries.size(); ++i)
        list.push_back({{"device_id", entries[i].DeviceID}, {"channel_id", channels[i].channel_id}, {"exists", entries[i].Exists}});
    writeResponse(w, ErrSuccess, {{"channels", list}});
}

void RecordingApiImpl::handleSpliceDeviceRecordStart(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleSpliceDeviceRecordStart";
    const std::string logTag = std::string("[api] ") + tag;
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    SpliceTaskParams p;
    JsonFields f{body};
    f.Str("task_name", p.TaskName);
    f.Int("storage_days", p.StorageDays);
    f.Int("storage_threshold", p.StorageThreshold);
    const nlohmann::json *list = f.List("record_list", kMaxListEntries);
    if (list && f.err.ok()) {
        for (const auto &e : *list) {
            if (!e.is_object()) {
                f.err = svc::Error::New("json: record is not an object");
                break;
            }
            JsonFields rf{e};
            SpliceTaskRecordParams s;
            rf.Str("device_id", s.DeviceID);
            rf.Int("channel_id", s.ChannelID);
            rf.Str("start_time", s.StartTime);
            rf.Str("end_time", s.EndTime);
            if (rf.err.failed()) {
                f.err = rf.err;
                break;
            }
            p.RecordList.push_back(std::move(s));
        }
    }
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    for (const auto &s : p.RecordList) {
        if (!storage::IsSafePathPart(s.DeviceID) || s.ChannelID < 0) {
            svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), p.TaskName.c_str(), ErrIllegalParameters.Error().c_str());
            return writeResponse(w, ErrIllegalParameters);
        }
        recorder::CivilTime st, et;
        time_t su = 0, eu = 0;
        if (!recorder::ParseCompactTime(s.StartTime, st) || !recorder::ParseCompactTime(s.EndTime, et) ||
            !recorder::LocalToUnix(st, su) || !recorder::LocalToUnix(et, eu) || eu < su) {
            svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), p.TaskName.c_str(), ErrInvalidTime.Error().c_str());
            return writeResponse(w, ErrInvalidTime);
        }
        if (eu - su > 900) {
            svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), p.TaskName.c_str(), ErrExceedMaxDuration.Error().c_str());
            return writeResponse(w, ErrExceedMaxDuration);
        }
    }
    if (p.StorageThreshold > 0) {
        bool enough = false;
        Error err = recorder::CheckHdiskHasSufficientDiskSpace(m_s.vosqProvider, m_control.DiskManager(),
                                                               p.StorageThreshold, enough);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), p.TaskName.c_str(), err.c_str());
            return writeResponse(w, ErrHardDisk);
        }
        if (!enough) {
            svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), p.TaskName.c_str(), ErrInsufficientDiskSpace.Error().c_str());
            return writeResponse(w, ErrInsufficientDiskSpace);
        }
    }
    std::string taskID;
    int64_t status = 0;
    Error err = m_control.SpliceDeviceRecordStart(p, taskID, status);
    if (err.failed()) return writeResponse(w, ErrServerInternal);
    writeResponse(w, ErrSuccess, {{"task_id", taskID}, {"task_status", status}});
}

void RecordingApiImpl::handleSpliceQuery(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleSpliceQuery";
    const std::string logTag = std::string("[api] ") + tag;
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, true, body, tag)) return;
    std::string start, end, sort;
    int64_t pageIndex = 0, pageSize = 0;
    JsonFields f{body};
    f.Str("start_time", start);
    f.Str("end_time", end);
    f.Int("page_index", pageIndex);
    f.Int("page_size", pageSize);
    f.Str("sort_by_time", sort);
    if (f.err.failed()) return refuseBody(w, tag, f.err);
    const std::string key = start + "-" + end;
    if (start.empty() || end.empty() || !ValidPage(pageIndex, pageSize)) {
        svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), key.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::string order = sort;
    for (auto &ch : order) ch = (char)tolower((unsigned char)ch);
    if (order.empty()) order = "asc";
    if (order != "asc" && order != "desc") {
        svc::log::Warnf("%s failed, %s, %s, sort_by_time %s", logTag.c_str(), key.c_str(),
                        ErrIllegalParameters.Error().c_str(), sort.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::string s, e;
    if (!recorder::CompactToDateTime(start, s)) {
        svc::log::Warnf("%s failed, %s, start_time %s", logTag.c_str(), key.c_str(), start.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    if (!recorder::CompactToDateTime(end, e)) {
        svc::log::Warnf("%s failed, %s, end_time %s", logTag.c_str(), key.c_str(), end.c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    std::vector<recorder::SpliceTaskStatus> tasks;
    int64_t total = 0;
    Error err = recorder::SpliceQuery(*m_db, s, e, order, pageIndex, pageSize, tasks, total);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", logTag.c_str(), key.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &t : tasks) {
        std::string created;
        if (!recorder::DateTimeToCompact(t.CreateTime, created)) return writeResponse(w, ErrDatabase);
        list.push_back({{"task_id", t.TaskID}, {"task_name", t.TaskName}, {"task_status", t.TaskStatus}, {"create_time", created}});
    }
    writeResponse(w, ErrSuccess, {{"tasks", list}, {"total", total}});
}

void RecordingApiImpl::handleSpliceDelete(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleSpliceDelete";
    std::string taskID;
    if (!taskIDOfRequest(*this, r, w, tag, taskID)) return;
    // Task ids name the task's folder in storage.
    if (taskID.empty() || !storage::IsSafePathPart(taskID)) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleSpliceDelete", taskID.c_str(), ErrIllegalParameters.Error().c_str());
        return writeResponse(w, ErrIllegalParameters);
    }
    // A running task is stopped first, so that it writes no rows or files
    // under the deleted id.
    if (Error stop = m_control.StopSpliceTask(taskID); stop.failed()) {
        svc::log::Warnf("%s failed, %s, task_id %s", "[api] handleSpliceDelete", stop.c_str(), taskID.c_str());
        return writeResponse(w, ErrServerInternal);
    }
    recorder::SpliceDeleteContext ctx;
    ctx.db = m_db.get();
    ctx.storage = m_control.StorageClient();
    ctx.lanAddr = m_s.lanAddr;
    ctx.listeningPort = m_s.listeningPort;
    ctx.useHTTPS = !m_s.certPath.empty();
    ctx.forwarded = r.has_header(recorder::kForwardedHeader);
    ctx.keys = &m_config.JWTKeyInterface;
    std::optional<std::string> forwarded;
    Error err = recorder::SpliceDelete(ctx, taskID, forwarded);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, task_id %s", "[api] handleSpliceDelete", err.c_str(), taskID.c_str());
        return writeResponse(w, ErrServerInternal);
    }
    if (forwarded) return svc::api::writeResponseRaw(w, *forwarded);
    writeResponse(w, ErrSuccess, nlohmann::ordered_json::object());
}

void RecordingApiImpl::handleSpliceQueryRecordFilesAllByTask(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleSpliceQueryRecordFilesAllByTask";
    std::string taskID;
    if (!taskIDOfRequest(*this, r, w, tag, taskID)) return;
    std::vector<recording_queryer::Recording> list;
    Error err = m_queryer->SpliceQueryRecordFilesAllByTask(taskID, list);
    answerRecordFiles(w, "[api] handleSpliceQueryRecordFilesAllByTask", taskID, err, list);
}

void RecordingApiImpl::handleSpliceQueryOneTaskStatus(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "handleSpliceQueryOneTaskStatus";
    std::string taskID;
    if (!taskIDOfRequest(*this, r, w, tag, taskID)) return;
    std::optional<recorder::SpliceTaskStatus> st;
    Error err = recorder::SpliceQueryOneTaskStatus(*m_db, taskID, st);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[api] handleSpliceQueryOneTaskStatus", taskID.c_str(), err.c_str());
        return writeResponse(w, ErrDatabase);
    }
    if (!st) return writeResponse(w, ErrTaskNotExists, {{"task_status", 0}});
    writeResponse(w, ErrSuccess, {{"task_status", st->TaskStatus}});
}

}  // namespace archivist::api
