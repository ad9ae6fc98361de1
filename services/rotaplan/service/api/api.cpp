#include "rotaplan/service/api/api.h"

#include "api/json_body.h"
#include "api/response.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "rotaplan/config/config.h"

namespace rotaplan::api {

using nlohmann::json;
using nlohmann::ordered_json;
using svc::Error;
using svc::api::JsonFields;
namespace fw = svc::api;
using namespace rotaplan::recorder;

namespace {

// A decode failure: the caller answers 422.
struct Bad {
    Error err;
};

void must(const Error &e)
{
    if (e.failed()) throw Bad{e};
}

json object(const std::string &body)
{
    json j;
    must(fw::ParseBodyObject(body, j));
    return j;
}

std::vector<DeviceChannel> channels(const json &j)
{
    JsonFields f{j};
    const json *l = f.List("channels", kMaxListEntries);
    must(f.err);
    std::vector<DeviceChannel> out;
    if (!l) return out;
    for (const json &e : *l) {
        if (!e.is_object()) must(Error::New("json: a channel is not an object"));
        DeviceChannel c;
        JsonFields g{e};
        g.Str("device_id", c.device_id);
        g.Int("channel_id", c.channel_id);
        must(g.err);
        out.push_back(c);
    }
    return out;
}

bool fourteenDigits(const std::string &s, std::string &sql)
{
    if (s.size() != 14) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    struct tm tm = {};
    if (!strptime(s.c_str(), "%Y%m%d%H%M%S", &tm)) return false;
    // strptime takes any day up to 31 and a leap second; the database would
    // refuse what the calendar has not.
    const int year = tm.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int mdays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm.tm_mday > mdays[tm.tm_mon] || tm.tm_sec > 59) return false;
    sql = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" + s.substr(10, 2) +
          ":" + s.substr(12, 2);
    return true;
}

ordered_json emptySpliceReply()
{
    return {{"code", 0}, {"msg", ""}, {"data", {{"task_id", ""}, {"task_status", 0}}}};
}

}  // namespace

Api::Api(PlanStore *store, RecordPlanScheduler *scheduler)
    : m_store(store), m_scheduler(scheduler), m_server([] {
          fw::ServerOptions o;
          o.maxBodyBytes = 4u << 20;
          return o;
      }())
{
}

Api::~Api() { Stop(); }

void Api::Stop() { m_server.Stop(); }

void Api::route(const char *path, const char *name, Handler h)
{
    m_server.Handle("POST", path, [this, h, name](const httplib::Request &r, httplib::Response &w, const fw::PathVars &) {
        std::string body;
        Error err = fw::getBodyFromRequest(w, r, true, body, &config::GetConfig().JWTKeyInterface);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", name, err.c_str());
            return;
        }
        svc::log::Debug(name, r.method, r.path);
        try {
            (this->*h)(body, w);
        } catch (const Bad &b) {
            svc::log::Warnf("%s failed, %s", name, b.err.c_str());
            w.status = 422;
            w.body.clear();
            w.headers.clear();
        }
    });
}

Error Api::Start(const std::string &ip, int port)
{
    route("/v1/paas/rotaplan/record_plan/start", "[api] handleStartRecordPlan", &Api::start);
    route("/v1/paas/rotaplan/record_plan/stop", "[api] handleStopRecordPlan", &Api::stop);
    route("/v1/paas/rotaplan/record_plan/query_by_channel", "[api] handleQueryRecordPlanByChannel", &Api::queryByChannel);
    route("/v1/paas/rotaplan/record_plan/query_by_archivist", "[api] handleQueryRecordPlanByArchivist",
          &Api::queryByArchivist);
    route("/v1/paas/rotaplan/record_plan/move", "[api] handleMoveRecordPlan", &Api::move);
    route("/v1/paas/rotaplan/device_record/start_splice", "[api] handleDeviceRecordStartSplice", &Api::spliceStart);
    route("/v1/paas/rotaplan/splice/query", "[api] handleSpliceQuery", &Api::spliceQuery);
    route("/v1/paas/rotaplan/splice/delete", "[api] handleSpliceDelete", &Api::spliceDelete);
    route("/v1/paas/rotaplan/storage_cfg/set_threshold", "[api] handleSetStorageThreashold", &Api::setThreshold);
    Error err = m_server.Start(ip, port);
    if (err.ok()) svc::log::Infof("http server %s:%d started", ip.c_str(), m_server.Port());
    return err;
}

void Api::start(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    const json *l = f.List("channels", kMaxListEntries);
    must(f.err);
    std::vector<RecordPlan> plans;
    if (l) {
        for (const json &e : *l) {
            if (!e.is_object()) must(Error::New("json: a plan is not an object"));
            RecordPlan p;
            JsonFields g{e};
            g.Str("device_id", p.device_id);
            g.Int("channel_id", p.channel_id);
            g.Str("idc_id", p.idc_id);
            g.Int("stream_type", p.stream_type);
            g.Int("storage_days", p.storage_days);
            g.Bool("all_day", p.all_day);
            const json *ts = g.List("time_sections", 7 * 24 * 4);
            must(g.err);
            if (ts) {
                p.time_sections = json::array();
                for (const json &s : *ts) {
                    if (!s.is_object()) must(Error::New("json: a time section is not an object"));
                    RecordPlanTimeSection t;
                    JsonFields h{s};
                    h.Int("day_of_week", t.day_of_week);
                    h.Int("start_seconds", t.start_seconds);
                    h.Int("end_seconds", t.end_seconds);
                    must(h.err);
                    p.time_sections.push_back(
                        {{"day_of_week", t.day_of_week}, {"start_seconds", t.start_seconds}, {"end_seconds", t.end_seconds}});
                }
            }
            plans.push_back(std::move(p));
        }
    }
    if (plans.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    Error err = m_store->StartRecordPlan(plans);
    fw::writeResponse(w, err.failed() ? fw::ErrServerInternal : fw::ErrSuccess, ordered_json::object());
}

void Api::stop(const std::string &b, httplib::Response &w)
{
    auto list = channels(object(b));
    if (list.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    Error err = m_store->StopRecordPlan(list);
    fw::writeResponse(w, err.failed() ? fw::ErrServerInternal : fw::ErrSuccess, ordered_json::object());
}

static ordered_json plansData(const std::vector<RecordPlan> &plans)
{
    ordered_json list = ordered_json::array();
    for (const auto &p : plans) list.push_back(PlanJSON(p));
    return {{"channels", list}};
}

void Api::queryByChannel(const std::string &b, httplib::Response &w)
{
    auto list = channels(object(b));
    if (list.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    std::vector<RecordPlan> plans;
    Error err = m_store->QueryRecordPlanByChannel(list, plans);
    if (err.failed()) return fw::writeResponse(w, fw::ErrServerInternal, {{"channels", nullptr}});
    fw::writeResponse(w, fw::ErrSuccess, plansData(plans));
}

void Api::queryByArchivist(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    std::string node;
    f.Str("archivist_addr", node);
    must(f.err);
    std::vector<RecordPlan> plans;
    Error err = m_store->QueryRecordPlanByArchivist(node, plans);
    if (err.failed()) return fw::writeResponse(w, fw::ErrServerInternal, {{"channels", nullptr}});
    fw::writeResponse(w, fw::ErrSuccess, plansData(plans));
}

void Api::move(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    const json *l = f.List("devices", kMaxListEntries);
    must(f.err);
    std::vector<RecordPlanMoveDevice> devices;
    if (l) {
        for (const json &e : *l) {
            if (!e.is_object()) must(Error::New("json: a device is not an object"));
            RecordPlanMoveDevice d;
            JsonFields g{e};
            g.Str("device_id", d.device_id);
            g.Str("new_idc_id", d.new_idc_id);
            must(g.err);
            devices.push_back(d);
        }
    }
    if (devices.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    Error err = m_store->MoveRecordPlan(devices);
    fw::writeResponse(w, err.failed() ? fw::ErrServerInternal : fw::ErrSuccess, ordered_json::object());
}

void Api::spliceStart(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    std::string name, idc;
    int64_t days = 0, threshold = 0;
    f.Str("task_name", name);
    f.Str("idc_id", idc);
    f.Int("storage_days", days);
    f.Int("storage_threshold", threshold);
    const json *l = f.List("record_list", kMaxListEntries);
    must(f.err);
    ordered_json records = ordered_json::array();
    if (l) {
        for (const json &e : *l) {
            if (!e.is_object()) must(Error::New("json: a record is not an object"));
            JsonFields g{e};
            std::string dev, st, et;
            int64_t ch = 0;
            g.Str("device_id", dev);
            g.Int("channel_id", ch);
            g.Str("start_time", st);
            g.Str("end_time", et);
            must(g.err);
            records.push_back({{"device_id", dev}, {"channel_id", ch}, {"start_time", st}, {"end_time", et}});
        }
    }
    if (name.empty() || records.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    if (idc.empty()) idc = "CENTER";
    int64_t stored = -1;
    if (m_store->GetStorageThreshold(stored).failed())
        return fw::writeResponse(w, fw::ErrDatabase, emptySpliceReply());
    if (stored > 0) threshold = stored;
    ordered_json params = {{"task_name", name},
                           {"idc_id", idc},
                           {"record_list", records},
                           {"storage_days", days},
                           {"storage_threshold", threshold}};
    auto node = m_scheduler ? m_scheduler->findArchivistNodeByIDC(idc) : nullptr;
    if (!node) {
        svc::log::Warnf("%s failed, %s, no archivist to start", "[recorder]SpliceStart", idc.c_str());
        return fw::writeResponse(w, fw::ErrServerInternal, emptySpliceReply());
    }
    json reply;
    Error err = ArchivistClient::SpliceDeviceRecordStart(node->addr, params, reply);
    if (err.failed()) return fw::writeResponse(w, fw::ErrServerInternal, emptySpliceReply());
    const int64_t code = reply.contains("code") ? qorv::JsonInt<int64_t>(reply["code"]).value_or(0) : 0;
    if (code == 1000) {
        const json d = reply.contains("data") && reply["data"].is_object() ? reply["data"] : json::object();
        const std::string task_id = d.contains("task_id") && d["task_id"].is_string() ? d["task_id"].get<std::string>() : "";
        const int64_t status = d.contains("task_status") ? qorv::JsonInt<int64_t>(d["task_status"]).value_or(0) : 0;
        // Without the row the task would run untracked; the client still
        // learns it was accepted, and the failure is logged for the operator.
        err = m_store->InsertSpliceTask(task_id, name, params.dump(), status, node->internalAddr, idc);
        if (err.failed()) svc::log::Errorf("%s failed, task %s accepted by %s is not stored, %s", "[recorder]SpliceStart",
                                           task_id.c_str(), node->addr.c_str(), err.c_str());
    }
    fw::writeResponseRaw(w, reply.dump() + "\n");
}

void Api::spliceQuery(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    std::string st, et, sort;
    int64_t index = 0, size = 0;
    f.Str("start_time", st);
    f.Str("end_time", et);
    f.Int("page_index", index);
    f.Int("page_size", size);
    f.Str("sort_by_time", sort);
    must(f.err);
    for (auto &c : sort) c = (char)std::tolower((unsigned char)c);
    if (sort.empty()) sort = "asc";
    std::string s1, s2;
    if (st.empty() || et.empty() || index < 1 || size < 1 || size > 10000 || (sort != "asc" && sort != "desc") ||
        !fourteenDigits(st, s1) || !fourteenDigits(et, s2))
        return fw::writeResponse(w, fw::ErrIllegalParameters);
    std::vector<SpliceTaskStatus> tasks;
    int64_t total = 0;
    if (m_store->SpliceQuery(s1, s2, sort, index, size, tasks, total).failed()) return fw::writeResponse(w, fw::ErrDatabase);
    ordered_json list = ordered_json::array();
    for (auto &t : tasks)
        list.push_back({{"task_id", t.task_id}, {"task_name", t.task_name}, {"task_status", t.task_status}, {"create_time", t.create_time}});
    fw::writeResponse(w, fw::ErrSuccess, {{"tasks", list}, {"total", total}});
}

void Api::spliceDelete(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    std::string id;
    f.Str("task_id", id);
    must(f.err);
    if (id.empty()) return fw::writeResponse(w, fw::ErrIllegalParameters);
    bool found = false;
    std::string idc;
    Error err = m_store->SpliceTaskIDC(id, found, idc);
    if (err.ok() && !found) err = svc::Errorf("task_id %s not found", id.c_str());
    auto node = err.ok() && m_scheduler ? m_scheduler->findArchivistNodeByIDC(idc) : nullptr;
    if (err.ok() && !node) err = svc::Errorf("idcid %s no archivist", idc.c_str());
    json reply;
    if (err.ok()) err = ArchivistClient::SpliceDeviceRecordDelete(node->addr, id, reply);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[api] handleSpliceDelete", err.c_str());
        return fw::writeResponse(w, fw::ErrServerInternal);
    }
    const int64_t code = reply.contains("code") ? qorv::JsonInt<int64_t>(reply["code"]).value_or(0) : 0;
    if (code == 1000 && m_store->DeleteSpliceTask(id).failed()) return fw::writeResponse(w, fw::ErrServerInternal);
    ordered_json head = {{"code", code}, {"msg", reply.contains("msg") && reply["msg"].is_string() ? reply["msg"] : json("")}};
    fw::writeResponseRaw(w, head.dump() + "\n");
}

void Api::setThreshold(const std::string &b, httplib::Response &w)
{
    json j = object(b);
    JsonFields f{j};
    int64_t v = -1;
    f.Int("storage_threshold", v);
    must(f.err);
    if (v < 0 || v > 100) return fw::writeResponse(w, fw::ErrIllegalParameters);
    if (m_store->UpdateStorageThreshold(v).failed()) return fw::writeResponse(w, fw::ErrDatabase);
    svc::log::Info("[api] handleSetStorageThreashold", v);
    fw::writeResponse(w, fw::ErrSuccess, ordered_json::object());
}

Error Api::handleSpliceRecordingMqMessage(const std::string &body)
{
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) {
        svc::log::Warnf("%s failed, undecodable message", "[recorder]handleSpliceRecordingMqMessage");
        return Error();
    }
    auto d = j.find("data");
    if (d == j.end() || !d->is_object()) return Error();
    JsonFields f{*d};
    std::string id, desc, ip;
    int64_t status = 0, last = 0;
    bool restarted = false;
    f.Str("task_id", id);
    f.Int("task_status", status);
    f.Str("task_status_desc", desc);
    f.Bool("archivist_restarted", restarted);
    f.Str("archivist_ip", ip);
    f.Int("last_task_status", last);
    if (f.err.failed()) {
        svc::log::Warnf("%s failed, %s", "[recorder]handleSpliceRecordingMqMessage", f.err.c_str());
        return Error();
    }
    if (restarted) return m_store->UpdateSpliceStatusOfRestartedNode(ip, last, status, desc);
    return m_store->UpdateSpliceStatus(id, status, desc);
}

}  // namespace rotaplan::api
