// Randomized request bodies through every route handler of the recording
// API (with a valid bearer JWT, a database that refuses connections and a
// recording core stand-in), and randomized index files and time texts
// through their parsers.  The first byte picks the target.  Every reply
// must be a JSON envelope with a code, a bare 422, or, on the download
// route, a bare status; nothing may crash.
#include <cstdint>
#include <string>

#include "log/log.h"
#include "service/alarm_recording/unfinished_checker.h"
#include "service/api/api_internal.h"
#include "service/recorder/recording_times.h"
#include "service/recorder/uploaded_recording.h"
#include "archivist_api_fake_control.h"
#include "http_client/http_client.h"

namespace {

using namespace archivist;

// Ends the process on a broken rule, which is how the fuzzer notices a failing input and keeps it.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The API refers to control, which holds a mutex and cannot be copied. Being declared before api,
// cfg and control also outlive it.
struct Fixture {
    svc::config::ServiceConfig cfg;
    apitest::FakeControl control;
    std::unique_ptr<api::RecordingApiImpl> api;
    std::string auth;

    Fixture()
    {
        svc::log::SetLevel(4);
        cfg.APIService.ListeningIP = "127.0.0.1";
        cfg.APIService.ListeningPort = 0;
        cfg.JWTKeyInterface.SetAll("k", "k", "");
        // One token is made below and reused for all inputs of the run, so it has to last far
        // longer than a single request would need.
        cfg.JWTKeyInterface.Expire = 36000;
        cfg.JWTKeyPaasCloudstorage.SetAll("c", "c", "");
        cfg.Vosq.Buckets = {{"7days", "b"}};
        svc::database::MysqlOptions o;
        o.Host = "127.0.0.1";
        o.Port = 1;
        o.DBName = "none";
        std::shared_ptr<svc::database::MysqlDB> db;
        svc::database::MysqlDB::Open(o, db);
        api = std::make_unique<api::RecordingApiImpl>(cfg, db, nullptr, nullptr, control);
        check(api->start().ok());
        // Borrowed just to sign a token: the finished header text is kept in auth and put into
        // requests that go to the handlers without a network.
        svc::http_client::HTTPClient c;
        c.keys = &cfg.JWTKeyInterface;
        svc::utils::HeaderMap h;
        c.addAuthrization(h);
        auth = h["Authorization"];
    }
};

using Handler = void (api::RecordingApiImpl::*)(const httplib::Request &, httplib::Response &);
// The position in this table is what an input's first byte selects. Reordering it, or inserting in
// the middle, gives stored inputs another target.
const Handler kHandlers[] = {
    &api::RecordingApiImpl::handleGetRegisterStatus,      &api::RecordingApiImpl::handleStartRecording,
    &api::RecordingApiImpl::handleStopRecording,          &api::RecordingApiImpl::handleCheckTasksExists,
    &api::RecordingApiImpl::handleGetTemporaryAKAndSK,    &api::RecordingApiImpl::handleReportStart,
    &api::RecordingApiImpl::handleReportEnd,              &api::RecordingApiImpl::handleGetUploadURL,
    &api::RecordingApiImpl::handleQueryRecordFiles,       &api::RecordingApiImpl::handleQueryCalendarMask,
    &api::RecordingApiImpl::handleQueryAllRecordingsV2,   &api::RecordingApiImpl::handleQueryAllRecordingsByFile,
    &api::RecordingApiImpl::handleDeleteRecordFiles,      &api::RecordingApiImpl::handleDownloadRecordFile,
    &api::RecordingApiImpl::handleStartAlarm,             &api::RecordingApiImpl::handleSpliceDeviceRecordStart,
    &api::RecordingApiImpl::handleSpliceQuery,            &api::RecordingApiImpl::handleSpliceDelete,
    &api::RecordingApiImpl::handleSpliceQueryRecordFilesAllByTask, &api::RecordingApiImpl::handleSpliceQueryOneTaskStatus,
};
// Also the number of the first parser target: with 20 handlers, 0 to 19 are routes, 20 is the
// index file and 21 the time texts and token claims.
constexpr size_t kHandlerCount = sizeof(kHandlers) / sizeof(kHandlers[0]);

}  // namespace

// Pairs each body with each handler, so a route also meets bodies meant for others: 17 bodies
// times 20 handlers, plus one index file, add 341 seeds.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *bodies[] = {
        "{}",
        R"({"channels":[{"device_id":"D1","channel_id":1,"stream_type":0,"storage_days":7,"all_day":false,"time_sections":[{"day_of_week":1,"start_seconds":0,"end_seconds":10}]}]})",
        R"({"channels":[{"device_id":"D1","channel_id":1}]})",
        R"({"device_id":"D1","need_aksk":false,"need_encrypt":false})",
        R"({"device_id":"D1","channel_id":1,"token":"a.b.c","zuq_file_path":"recording/D1/x.zuq","qdf_file_path":"recording/D1/x.qdf"})",
        R"({"id":"1","device_id":"D1","channel_id":1,"end_time":"2024-01-01 00:00:00","token":"x.y.z"})",
        R"({"device_id":"D1","channel_id":1,"record_type":"alarm"})",
        R"({"device_id":"D1","channel_id":1,"start_time":"20240101000000","end_time":"20240102000000","page_index":1,"page_size":10,"sort_by_time":"DESC"})",
        R"({"device_id":"D1","channel_id":1,"year":2024,"month":2})",
        R"({"device_id":"D1","start_time":"2024-01-01 00:00:00","end_time":"2024-01-02 00:00:00","enable_update_unfinished_recording":false})",
        R"({"device_id":"D1","file_name":"x.zuq"})",
        R"({"device_id_list":["D1"],"channels":[{"device_id":"D2","channel_id":1}]})",
        R"({"file_path":"/record/SN1/x","offset":0,"download_size":-1})",
        R"({"device_id":"D1","channel_id":1,"alarm_id":"a","start_time":"20240101000000","end_time":"20240101000100"})",
        R"({"task_name":"t","record_list":[{"device_id":"D1","channel_id":1,"start_time":"20240101000000","end_time":"20240101001000"}],"storage_threshold":0})",
        R"({"start_time":"20240101000000","end_time":"20240102000000","page_index":1,"page_size":10})",
        R"({"task_id":"abc"})",
    };
    for (size_t i = 0; i < sizeof(bodies) / sizeof(bodies[0]); ++i)
        for (size_t h = 0; h < kHandlerCount; ++h) {
            std::vector<uint8_t> v{(uint8_t)h};
            v.insert(v.end(), bodies[i], bodies[i] + strlen(bodies[i]));
            out->push_back(std::move(v));
        }
    // Two whole lines and a third cut off after its brace, the shape of an index that is still
    // being written.
    const char *index = "{\"size\":10,\"offset\":0,\"frame_timestamp\":5}\n{\"size\":10,\"offset\":10,\"frame_timestamp\":900}\n{";
    std::vector<uint8_t> v{(uint8_t)kHandlerCount};
    v.insert(v.end(), index, index + strlen(index));
    out->push_back(std::move(v));
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built on the first input and never deleted, so the API's start is paid for once.
    static Fixture *fx = new Fixture();
    // Without a first byte there is no target, and data[0] and size - 1 below would both go out of
    // range.
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    // The remainder keeps any byte usable: 42 becomes 42 % 22 = 20, the index parser.
    const size_t pick = data[0] % (kHandlerCount + 2);
    if (pick < kHandlerCount) {
        httplib::Request rq;
        rq.method = "POST";
        rq.path = "/v1/paas/archivist/fuzz";
        rq.body = body;
        rq.headers.emplace("Authorization", fx->auth);
        httplib::Response rs;
        rs.status = 200;
        (fx->api.get()->*kHandlers[pick])(rq, rs);
        if (rs.status == 200 && rs.get_header_value("Content-Type") != "application/octet-stream" && !rs.body.empty()) {
            // Parsing without exceptions yields a discarded value on bad JSON, which is not an
            // object and so fails the check. A missing code fails as well, because j["code"] then
            // inserts a null.
            nlohmann::json j = nlohmann::json::parse(rs.body, nullptr, false);
            check(j.is_object() && j["code"].is_number_integer() && j.contains("data"));
        } else if (rs.status == 422) {
            check(rs.body.empty());
        }
        return 0;
    }
    if (pick == kHandlerCount) {
        // An accepted index may not claim more bytes than it was given, and its end time must have
        // the 19 characters of the dashed form.
        alarm_recording::QdfLatestInfo info;
        if (alarm_recording::getRecordingLatestInfoFromQdffile("fuzz", "2024-01-01 00:00:00", body, info).ok())
            check(info.qdfFileSize >= 0 && (size_t)info.qdfFileSize <= body.size() && info.endTime.size() == 19);
        return 0;
    }
    std::string out;
    // Text accepted as a compact time must survive the way there and back unchanged, so no two
    // spellings can stand for one time.
    if (recorder::CompactToDateTime(body, out)) {
        std::string back;
        check(recorder::DateTimeToCompact(out, back) && back == body);
    }
    if (recorder::DateTimeToCompact(body, out)) check(out.size() == 14);
    recorder::StartTokenClaims claims;
    // The result is ignored on purpose: with arbitrary text as a token, what counts is that the
    // parser returns.
    recorder::ParseReportRecordingStartToken("c", body, claims);
    return 0;
}
