#include <climits>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "service/api/api_internal.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "utils/tls_loader.h"

namespace archivist::api {

const errorCode ErrInvalidTime{200, 1007, "invalid time"};
const errorCode ErrExceedMaxDuration{200, 1008, "exceed max duration"};
const errorCode ErrTaskNotExists{200, 1009, "task not exists"};
const errorCode ErrHardDisk{200, 1010, "hard disk error!"};
const errorCode ErrInsufficientDiskSpace{200, 1011, "insufficient disk space"};

namespace {

constexpr const char *kPrefix = "/v1/paas/archivist/";
constexpr const char *kReportStartPath = "/v1/paas/archivist/recordings/report_start";
constexpr const char *kReportEndPath = "/v1/paas/archivist/recordings/report_end";

struct routeEntry {
    const char *path;
    void (RecordingApiImpl::*handler)(const httplib::Request &, httplib::Response &);
};

const routeEntry kRoutes[] = {
    {"health/get_register_status", &RecordingApiImpl::handleGetRegisterStatus},
    {"recordings/start", &RecordingApiImpl::handleStartRecording},
    {"recordings/stop", &RecordingApiImpl::handleStopRecording},
    {"recordings/check_tasks_exists", &RecordingApiImpl::handleCheckTasksExists},
    {"recordings/get_temporary_aksk", &RecordingApiImpl::handleGetTemporaryAKAndSK},
    {"recordings/report_start", &RecordingApiImpl::handleReportStart},
    {"recordings/report_end", &RecordingApiImpl::handleReportEnd},
    {"recordings/get_upload_url", &RecordingApiImpl::handleGetUploadURL},
    {"recordings/query_record_files", &RecordingApiImpl::handleQueryRecordFiles},
    {"recordings/query_calendar_mask", &RecordingApiImpl::handleQueryCalendarMask},
    {"recordings/query_record_files_all", &RecordingApiImpl::handleQueryAllRecordingsV2},
    {"recordings/query_record_files_by_file", &RecordingApiImpl::handleQueryAllRecordingsByFile},
    {"recordings/delete_record_files", &RecordingApiImpl::handleDeleteRecordFiles},
    {"recordings/download_record_file", &RecordingApiImpl::handleDownloadRecordFile},
    {"recordings/alarm/start", &RecordingApiImpl::handleStartAlarm},
    {"splice/device_record/start", &RecordingApiImpl::handleSpliceDeviceRecordStart},
    {"splice/query", &RecordingApiImpl::handleSpliceQuery},
    {"splice/delete", &RecordingApiImpl::handleSpliceDelete},
    {"splice/query_record_files_all_by_task", &RecordingApiImpl::handleSpliceQueryRecordFilesAllByTask},
    {"splice/query_one_task_status", &RecordingApiImpl::handleSpliceQueryOneTaskStatus},
};

// TLS 1.2 suites, in order of preference.
constexpr const char *kCiphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384";

std::string canonical(const std::string &p)
{
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf)) return "";
    return buf;
}

bool under(const std::string &path, const std::string &dir)
{
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (dir.back() == '/' || path[dir.size()] == '/');
}

}  // namespace

std::string ChannelLabel(const std::string &deviceID, int64_t channelID)
{
    return deviceID + "-" + std::to_string(channelID);
}

downloadCacheWrapper::downloadCacheWrapper() : m_nodes(kDownloadBufCount)
{
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        m_nodes[i].buf.assign(kDownloadBufSize, 0);
        m_nodes[i].index = (int)i;
    }
}

downloadBufNode *downloadCacheWrapper::malloc(size_t size)
{
    if (size > kDownloadBufSize) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    for (auto &n : m_nodes)
        if (n.free) {
            n.free = false;
            return &n;
        }
    return nullptr;
}

void downloadCacheWrapper::free(downloadBufNode *node)
{
    if (!node) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (node->index >= 0 && (size_t)node->index < m_nodes.size()) m_nodes[(size_t)node->index].free = true;
}

RecordingApiImpl::RecordingApiImpl(svc::config::ServiceConfig &config, std::shared_ptr<svc::database::MysqlDB> db,
                                   std::shared_ptr<svc::database::RedisPool> redis, svc::mq::MqSender *mq,
                                   TaskControl &control)
    : m_config(config), m_db(std::move(db)), m_redis(std::move(redis)), m_mq(mq), m_control(control)
{
    config.ReadLocked([this](const svc::config::ServiceConfig &c) {
        m_s.configurationCenter = c.ConfigurationCenter;
        m_s.listeningIP = c.APIService.ListeningIP;
        m_s.listeningPort = c.APIService.ListeningPort;
        m_s.lanAddr = c.APIService.LanAddr;
        m_s.certPath = c.APIService.CertPath;
        m_s.keyPath = c.APIService.KeyPath;
        m_s.keyPassword = c.APIService.KeyPassword;
        m_s.vosqProvider = c.Vosq.VosqProvider;
        m_s.vosqEndpoint = c.Vosq.Endpoint;
        m_s.vosqBucket = c.Vosq.BucketName;
        m_s.buckets = c.Vosq.Buckets;
        return 0;
    });
    m_cache = std::make_unique<downloadCacheWrapper>();
    alarm_recording::alarmRecordingWriterWrapper::Options wo;
    wo.recordingTaskExists = [this](const std::string &d, const std::string &c) {
        return m_control.CheckOneRecordingTaskExists(d, c);
    };
    wo.publish = [this](const svc::mq::MQAlarmRecordingMessageData &d) -> Error {
        svc::mq::MqSender *s = m_mq ? m_mq : m_control.MQ();
        if (!s) return svc::Error::New("mq: no publisher");
        return alarm_recording::PublishAlarmRecording(*s, d);
    };
    m_writer = std::make_unique<alarm_recording::alarmRecordingWriterWrapper>(std::move(wo));
}

RecordingApiImpl::~RecordingApiImpl() { stop(); }

Error RecordingApiImpl::start()
{
    if (!m_db) {
        const svc::config::databaseConfig d = m_config.Database;
        Error err = svc::database::OpenMysql(d.UserName, d.Password, d.Host, d.Port, d.Name,
                                             (int)(d.MaxConnections > 0 ? d.MaxConnections : 100), m_db);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "connectDatabase", err.c_str());
            return err;
        }
        m_ownDB = true;
    }
    m_queryer = std::make_unique<recording_queryer::RecordingQueryer>(m_db, m_s.Local());
    alarm_recording::alarmUnfinishedRecordingCheckerWrapper::Options co;
    co.db = m_db;
    co.storage = m_control.StorageClient();
    co.remote = m_control.RemoteClient();
    co.lanAddr = m_s.lanAddr;
    co.writer = m_writer.get();
    m_checker = std::make_unique<alarm_recording::alarmUnfinishedRecordingCheckerWrapper>(std::move(co));
    m_writer->start();

    std::vector<std::string> addrs{m_s.listeningIP};
    if (m_s.Local() && !m_s.lanAddr.empty() && m_s.lanAddr != m_s.listeningIP) addrs.push_back(m_s.lanAddr);
    for (const std::string &ip : addrs) {
        const std::string address = svc::Sprintf("%s:%lld", ip.c_str(), (long long)m_s.listeningPort);
        svc::api::ServerOptions so;
        so.maxBodyBytes = kMaxBodyBytes;
        const bool tls = ip.compare(0, 4, "127.") != 0 && !m_s.certPath.empty();
        so.readTimeoutSeconds = tls ? 30 : 60;
        auto server = std::make_unique<svc::api::HTTPServer>(so);
        for (const routeEntry &e : kRoutes) {
            auto h = e.handler;
            server->Handle("POST", std::string(kPrefix) + e.path,
                           [this, h](const httplib::Request &rq, httplib::Response &rs, const svc::api::PathVars &) {
                               (this->*h)(rq, rs);
                           });
        }
        if (tls) {
            svc::log::Infof("starHttpsServer CertPath %s KeyPath %s", m_s.certPath.c_str(), m_s.keyPath.c_str());
            svc::utils::TLSCertificate cert;
            Error err = svc::utils::TLSCertificateLoader().LoadFromPemFile(m_s.certPath, m_s.keyPath, m_s.keyPassword, cert);
            if (err.ok()) err = server->UseTLS(cert, kCiphers);
            if (err.failed()) {
                svc::log::Errorf("starHttpsServer certloader.LoadFromPemFile %s", err.c_str());
                return err;
            }
        }
        Error err = server->Start(ip, (int)m_s.listeningPort);
        if (err.failed()) {
            svc::log::Errorf("%s %s", tls ? "starHttpsServer tls.Listen failed" : "http server listen failed", err.c_str());
            return err;
        }
        svc::log::Infof(tls ? "starHttpsServer server %s started" : "http server %s started", address.c_str());
        std::lock_guard<std::mutex> g(m_serversMu);
        m_servers.push_back(std::move(server));
    }
    svc::log::Plainf("API service started successfully\n");
    return Error();
}

void RecordingApiImpl::stop()
{
    std::vector<std::unique_ptr<svc::api::HTTPServer>> servers;
    {
        std::lock_guard<std::mutex> g(m_serversMu);
        servers.swap(m_servers);
    }
    for (auto &s : servers) s->Stop();
    {
        std::unique_lock<std::mutex> lk(m_bgMu);
        if (m_stopped && servers.empty() && m_bgRunning == 0) return;
        m_stopped = true;
        m_bgCv.wait(lk, [this] { return m_bgRunning == 0; });
    }
    if (m_writer) m_writer->stop();
    svc::log::Infof("%s %s", "[api]Stop", "ok");
    if (m_ownDB && m_db) {
        svc::database::DisconnectMysql(m_db);
        m_ownDB = false;
    }
}

std::vector<int> RecordingApiImpl::ports() const
{
    std::lock_guard<std::mutex> g(m_serversMu);
    std::vector<int> out;
    for (const auto &s : m_servers) out.push_back(s->Port());
    return out;
}

void RecordingApiImpl::spawn(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> g(m_bgMu);
        ++m_bgRunning;
    }
    std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> g(m_bgMu);
        --m_bgRunning;
        m_bgCv.notify_all();
    }).detach();
}

bool RecordingApiImpl::populateModelFromRequest(httplib::Response &w, const httplib::Request &r, bool verify,
                                                nlohmann::json &body, const char *tag)
{
    std::string text;
    Error err = svc::api::getBodyFromRequest(w, r, verify, text, &m_config.JWTKeyInterface);
    if (err.ok()) {
        if (r.path != kReportStartPath && r.path != kReportEndPath)
            svc::log::Infof("populateModelFromRequest %s %s %s", r.method.c_str(), r.path.c_str(), text.c_str());
        err = svc::api::ParseBodyObject(text, body);
        if (err.failed()) {
            w.status = 422;
            w.body.clear();
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", (std::string("[api] ") + tag).c_str(), err.c_str());
        return false;
    }
    return true;
}

void RecordingApiImpl::refuseBody(httplib::Response &w, const char *tag, const Error &err)
{
    svc::log::Warnf("%s failed, %s", (std::string("[api] ") + tag).c_str(), err.c_str());
    w.status = 422;
    w.body.clear();
    w.headers.erase("Content-Type");
}

bool RecordingApiImpl::insideRecordingTree(const std::string &path) const
{
    storage::diskmanager::LocalDiskManager *disks = m_control.DiskManager();
    if (!disks || path.empty() || path[0] != '/') return false;
    const std::string root = disks->StorageRoot();
    // Lexically inside the root, without "." or ".." steps ...
    if (!under(path, root)) return false;
    for (size_t start = root.size(); start < path.size();) {
        size_t p = path.find('/', start + 1);
        std::string part = path.substr(start + 1, (p == std::string::npos ? path.size() : p) - start - 1);
        if (part.empty() || part == "." || part == "..") return false;
        if (p == std::string::npos) break;
        start = p;
    }
    // ... and, once links are resolved, still inside the root or inside
    // the disk folder that the root's first-level link names.
    const std::string real = canonical(path);
    if (real.empty()) return true;  // missing: the open fails and says so
    const std::string realRoot = canonical(root);
    if (under(real, realRoot)) return true;
    size_t second = path.find('/', root.size() + 1);
    if (second == std::string::npos) return false;
    return under(real, canonical(path.substr(0, second)));
}

void RecordingApiImpl::handleGetRegisterStatus(const httplib::Request &r, httplib::Response &w)
{
    nlohmann::json body;
    if (!populateModelFromRequest(w, r, false, body, "handleGetRegisterStatus")) return;
    svc::api::writeResponse(w, svc::api::ErrSuccess, {{"service_key_name", m_control.RegisterKeyName()}});
}

RecordingApi::RecordingApi(svc::config::ServiceConfig &config, std::shared_ptr<svc::database::MysqlDB> db,
                           std::shared_ptr<svc::database::RedisPool> redis, svc::mq::MqSender *mq, TaskControl &control)
    : m_impl(std::make_unique<RecordingApiImpl>(config, std::move(db), std::move(redis), mq, control))
{
}

RecordingApi::~RecordingApi() = default;
Error RecordingApi::start() { return m_impl->start(); }
void RecordingApi::stop() { m_impl->stop(); }
std::vector<int> RecordingApi::ports() const { return m_impl->ports(); }

}  // namespace archivist::api
