#include "service/recording_queryer/recording_queryer.h"

#include <cerrno>
#include <cstdlib>

#include "api/json_body.h"
#include "config/config.h"
#include "http_client/http_client.h"
#include "log/log.h"

namespace vodserve::recording_queryer {

using svc::Error;

Error DecodeRecording(const nlohmann::json &j, Recording &r)
{
    if (!j.is_object()) return Error::New("json: a recording is not an object");
    svc::api::JsonFields f{j};
    f.Str("record_type", r.RecordType);
    f.Int("stream_type", r.StreamType);
    f.Str("vosq_provider", r.VosqProvider);
    f.Str("bucket_name", r.BucketName);
    f.Str("file_path", r.FilePath);
    f.Str("zuq_file_name", r.ZuqFileName);
    f.Str("qdf_file_name", r.QdfFileName);
    f.Str("start_time", r.StartTime);
    f.Str("end_time", r.EndTime);
    f.Int("file_size", r.FileSize);
    f.Str("media_password_cipher", r.MediaPasswordCipher);
    f.Int("qdf_offset", r.QdfOffset);
    f.Int("qdf_size", r.QdfSize);
    f.Int("encrypt_enable", r.EncryptEnable);
    f.Int("iframe_len", r.IframeLen);
    f.Int("aframe_len", r.AframeLen);
    f.Int("pframe_len", r.PframeLen);
    f.Str("archivist_ip", r.ArchivistIP);
    f.Int("start_time_ms", r.StartTimeMs);
    return f.err;
}

namespace {

Error parseChannel(const char *tag, const std::string &device, const std::string &channel, int64_t &out)
{
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(channel.c_str(), &end, 10);
    if (channel.empty() || end != channel.c_str() + channel.size() || errno == ERANGE) {
        Error err = svc::Errorf("strconv.Atoi: parsing \"%s\": invalid syntax", channel.c_str());
        svc::log::Warnf("%s failed, %s-%s, invalid channelID %s", tag, device.c_str(), channel.c_str(), channel.c_str());
        return err;
    }
    out = v;
    return Error();
}

// One call; `reply` holds the decoded envelope.
Error call(const char *tag, const std::string &who, const std::string &route, const nlohmann::ordered_json &body,
           nlohmann::json &reply)
{
    svc::http_client::HTTPClient client;
    client.keys = &config::GetConfig().JWTKeyInterface;
    svc::http_client::RequestResult r = client.DoRequest("POST", RecordingQueryer::RouteURL(route), nullptr, body, &reply);
    if (r.err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), r.err.c_str());
        return r.err;
    }
    if (!reply.is_object()) {
        Error err = Error::New("json: the reply is not an object");
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    return Error();
}

Error codeOf(const char *tag, const std::string &who, const nlohmann::json &reply, const nlohmann::json *&data)
{
    int64_t code = 0;
    std::string msg;
    svc::api::JsonFields f{reply};
    f.Int("code", code);
    f.Str("msg", msg);
    if (f.err.failed()) return f.err;
    if (code != 1000) {
        Error err = svc::Errorf("archivist return %lld-%s", static_cast<long long>(code), msg.c_str());
        svc::log::Warnf("%s failed, %s, %s", tag, who.c_str(), err.c_str());
        return err;
    }
    auto it = reply.find("data");
    data = it == reply.end() ? nullptr : &*it;
    return Error();
}

Error recordings(const nlohmann::json *data, std::vector<Recording> &out)
{
    out.clear();
    if (!data || data->is_null()) return Error();
    if (!data->is_object()) return Error::New("json: data is not an object");
    auto it = data->find("record_files");
    if (it == data->end() || it->is_null()) return Error();
    if (!it->is_array()) return Error::New("json: record_files is not a list");
    for (const auto &e : *it) {
        Recording r;
        Error err = DecodeRecording(e, r);
        if (err.failed()) return err;
        out.push_back(std::move(r));
    }
    return Error();
}

nlohmann::ordered_json periodBody(const std::string &device, int64_t channel, const std::string &type,
                                  const std::string &start, const std::string &end, bool withUpdate)
{
    nlohmann::ordered_json b;
    b["device_id"] = device;
    b["channel_id"] = channel;
    b["record_type"] = type;
    b["start_time"] = start;
    b["end_time"] = end;
    b["enable_update_unfinished_recording"] = withUpdate ? nlohmann::ordered_json(true) : nlohmann::ordered_json(nullptr);
    return b;
}

const char *kAll = "/v1/paas/archivist/recordings/query_record_files_all";

}  // namespace

std::string RecordingQueryer::RouteURL(const std::string &route)
{
    const config::Settings s = config::Snapshot();
    const std::string &addr = s.Archivist.FullAddr;
    const bool tls = !s.APIService.CertPath.empty() && addr.rfind("127.", 0) != 0;
    return std::string(tls ? "https://" : "http://") + addr + route;
}

Error RecordingQueryer::QueryRecordingsV2(const std::string &device, const std::string &channel,
                                          const std::string &start, const std::string &end,
                                          const std::string &type, std::vector<Recording> &out)
{
    const char *tag = "[RecordingQueryer]QueryRecordingsV2";
    int64_t ch = 0;
    Error err = parseChannel(tag, device, channel, ch);
    if (err.failed()) return err;
    const std::string who = device + "-" + channel;
    nlohmann::json reply;
    if ((err = call(tag, who, kAll, periodBody(device, ch, type, start, end, false), reply)).failed()) return err;
    const nlohmann::json *data = nullptr;
    if ((err = codeOf(tag, who, reply, data)).failed()) return err;
    return recordings(data, out);
}

Error RecordingQueryer::QueryRecordingsV2WithEnableUpdateUnfinishedRecording(const std::string &device,
                                                                             const std::string &channel,
                                                                             const std::string &start,
                                                                             const std::string &end,
                                                                             const std::string &type, int64_t &total)
{
    const char *tag = "[RecordingQueryer]QueryRecordingsV2WithEnableUpdateUnfinishedRecording";
    int64_t ch = 0;
    Error err = parseChannel(tag, device, channel, ch);
    if (err.failed()) return err;
    const std::string who = device + "-" + channel;
    nlohmann::json reply;
    if ((err = call(tag, who, kAll, periodBody(device, ch, type, start, end, true), reply)).failed()) return err;
    const nlohmann::json *data = nullptr;
    if ((err = codeOf(tag, who, reply, data)).failed()) return err;
    total = 0;
    if (data && data->is_object()) {
        svc::api::JsonFields f{*data};
        f.Int("total", total);
        return f.err;
    }
    return Error();
}

Error RecordingQueryer::QueryRecordingsV2ByFile(const std::string &device, const std::string &channel,
                                                const std::string &fileName, std::vector<Recording> &out)
{
    const char *tag = "[RecordingQueryer]QueryRecordingsV2ByFile";
    int64_t ch = 0;
    Error err = parseChannel(tag, device, channel, ch);
    if (err.failed()) return err;
    const std::string who = device + "-" + channel;
    nlohmann::ordered_json b;
    b["device_id"] = device;
    b["channel_id"] = ch;
    b["file_name"] = fileName;
    nlohmann::json reply;
    if ((err = call(tag, who, "/v1/paas/archivist/recordings/query_record_files_by_file", b, reply)).failed())
        return err;
    const nlohmann::json *data = nullptr;
    if ((err = codeOf(tag, who, reply, data)).failed()) return err;
    return recordings(data, out);
}

Error RecordingQueryer::QuerySpliceTaskStatus(const std::string &taskID, QuerySpliceTaskStatusResp &out)
{
    const char *tag = "[RecordingQueryer]QuerySpliceTaskStatus";
    nlohmann::ordered_json b;
    b["task_id"] = taskID;
    nlohmann::json reply;
    Error err = call(tag, taskID, "/v1/paas/archivist/splice/query_one_task_status", b, reply);
    if (err.failed()) return err;
    QuerySpliceTaskStatusResp r;
    svc::api::JsonFields f{reply};
    f.Int("code", r.Code);
    f.Str("msg", r.Msg);
    if (const nlohmann::json *d = f.Object("data")) {
        svc::api::JsonFields fd{*d};
        fd.Int("task_status", r.TaskStatus);
        if (fd.err.failed()) return fd.err;
    }
    if (f.err.failed()) return f.err;
    out = r;
    return Error();
}

Error RecordingQueryer::QueryRecordingsBySpliceTask(const std::string &taskID, std::vector<Recording> &out)
{
    const char *tag = "[RecordingQueryer]QueryRecordingsBySpliceTask";
    nlohmann::ordered_json b;
    b["task_id"] = taskID;
    nlohmann::json reply;
    Error err = call(tag, taskID, "/v1/paas/archivist/splice/query_record_files_all_by_task", b, reply);
    if (err.failed()) return err;
    const nlohmann::json *data = nullptr;
    if ((err = codeOf(tag, taskID, reply, data)).failed()) return err;
    return recordings(data, out);
}

RecordingQueryer &GetRecordingQueryer()
{
    static RecordingQueryer q;
    return q;
}

}  // namespace vodserve::recording_queryer
