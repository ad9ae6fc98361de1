#include "platform/ops_reporter.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "platform/http_cluster_manager.h"
#include "httpc/https_client.h"
#include "securec.h"

OpsPlatformReporter::OpsPlatformReporter() = default;

OpsPlatformReporter::~OpsPlatformReporter() { stop(); }

OpsPlatformReporter *OpsPlatformReporter::get_inst()
{
    static OpsPlatformReporter inst;
    return &inst;
}

int OpsPlatformReporter::start(TolmConfig &config)
{
    if (m_running) return 0;
    m_config = &config;
    TolmConfig *cfg = m_config;
    m_ops_enabled = cfg->enable_ops_report();
    m_flow_enabled = cfg->enable_flow_stat();
    m_queue_limit = cfg->get_bandwidth_report_queue_maxsize() > 0 ? (size_t)cfg->get_bandwidth_report_queue_maxsize()
                                                                   : 1000;
    m_retry_max = cfg->get_bandwidth_report_retry_maxcount() > 0 ? cfg->get_bandwidth_report_retry_maxcount() : 0;
    m_backup_max = cfg->get_bandwidth_report_stat_file_maxsize();
    std::string log_path;
    int level = 0, mode = 0, size = 0;
    cfg->get_log_param(log_path, level, mode, size);
    m_backup_path = (log_path.empty() ? std::string(".") : log_path) + "/" + cfg->get_service_name() +
                    "_ops_report.data";
    m_flow_url.clear();
    m_monitor_url.clear();
    char url[640];
    if (m_flow_enabled) {
        std::string addr = cfg->get_agent_api_service_addr();
        uint16_t port = cfg->get_agent_api_service_port();
        if (addr.empty() || port == 0) {
            TOLM_LOG_ERROR(m_log_tag, "[ops][flow] init flow report module config error! addr:%s, port:%d",
                           addr.c_str(), (int)port);
            return -1;
        }
        // The record travels with a bearer JWT: to an agent on another host
        // it goes over TLS when this server has its TLS settings.
        snprintf_s(url, sizeof(url), sizeof(url) - 1, "%s://%s:%u/v1/media/data_usage/report",
                   tolm_agent_scheme(*cfg).c_str(), addr.c_str(), (unsigned)port);
        m_flow_url = url;
    }
    if (m_ops_enabled) {
        std::string addr = cfg->get_ops_platform_addr();
        uint16_t port = cfg->get_ops_platform_port();
        if (addr.empty() || port == 0) {
            TOLM_LOG_ERROR(m_log_tag, "[ops][monitor] init flow report module config error! addr:%s, port:%d",
                           addr.c_str(), (int)port);
            return -1;
        }
        snprintf_s(url, sizeof(url), sizeof(url) - 1, "http://%s:%u/api/collector/push", addr.c_str(),
                   (unsigned)port);
        m_monitor_url = url;
    }
    if (!m_ops_enabled && !m_flow_enabled) {
        TOLM_LOG_INFO(m_log_tag, "[ops] disable all upload modules");
        return 0;
    }
    {
        TolmAutoLock l(m_file_lock);
        struct stat st;
        m_backup_pending = stat(m_backup_path.c_str(), &st) == 0 && st.st_size > 0;
    }
    // Records saved by an earlier run go out first.
    reload_backup();
    m_running = true;
    if (!m_thread.create(&OpsPlatformReporter::thread_entry, this)) {
        m_running = false;
        TOLM_LOG_ERROR(m_log_tag, "[ops] create report thread error");
        return -1;
    }
    m_thread_started = true;
    return 0;
}

void OpsPlatformReporter::stop()
{
    m_running = false;
    m_wake.notify();
    if (m_thread_started) {
        m_thread.release();
        m_thread_started = false;
    }
    std::deque<ReportTask> rest;
    {
        TolmAutoLock l(m_lock);
        rest.swap(m_queue);
    }
    if (!rest.empty()) {
        size_t n = append_backup(rest);
        TOLM_LOG_INFO(m_log_tag, "[ops] stopped with %zu records queued, %zu saved to %s", rest.size(), n,
                      m_backup_path.c_str());
    }
}

void OpsPlatformReporter::set_report_callback(int platform, Callback cb)
{
    if (platform != OPS_PLATFORM_MONITOR && platform != OPS_PLATFORM_FLOW) return;
    TolmAutoLock l(m_callback_lock);
    m_callbacks[platform] = std::move(cb);
    m_callback_ids[platform] = 0;
}

uint64_t OpsPlatformReporter::install_report_callback(int platform, Callback cb)
{
    if (platform != OPS_PLATFORM_MONITOR && platform != OPS_PLATFORM_FLOW) return 0;
    TolmAutoLock l(m_callback_lock);
    m_callbacks[platform] = std::move(cb);
    m_callback_ids[platform] = m_next_callback_id++;
    return m_callback_ids[platform];
}

void OpsPlatformReporter::remove_report_callback(int platform, uint64_t id)
{
    if (platform != OPS_PLATFORM_MONITOR && platform != OPS_PLATFORM_FLOW) return;
    TolmAutoLock l(m_callback_lock);
    if (id == 0 || m_callback_ids[platform] != id) return;
    m_callbacks[platform] = nullptr;
    m_callback_ids[platform] = 0;
}

void OpsPlatformReporter::call_back(int platform, const CallbackData &d)
{
    TolmAutoLock l(m_callback_lock);
    if (m_callbacks[platform]) m_callbacks[platform](d);
}

void OpsPlatformReporter::report(int platform, const char *bytes, int len)
{
    if (!m_running || !bytes || len <= 0 || (size_t)len > OPS_REPORT_MAX_RECORD) return;
    TolmAutoLock l(m_lock);
    if (m_queue.size() >= m_queue_limit) {
        TOLM_LOG_WARN(m_log_tag, "[ops] report max queue!");
        return;
    }
    ReportTask t;
    t.platform = platform;
    t.bytes.assign(bytes, (size_t)len);
    m_queue.push_back(std::move(t));
    m_wake.notify();
}

void OpsPlatformReporter::report(int platform, const std::string &text)
{
    report(platform, text.data(), (int)text.size());
}

size_t OpsPlatformReporter::queued() const
{
    TolmAutoLock l(m_lock);
    return m_queue.size();
}

void *OpsPlatformReporter::thread_entry(void *arg)
{
    static_cast<OpsPlatformReporter *>(arg)->run();
    return nullptr;
}

void OpsPlatformReporter::run()
{
    bool failed = false;
    while (m_running) {
        // Asleep while nothing is queued; a failed send waits a little
        // before the next try.
        if (failed || queued() == 0) m_wake.wait_ms(failed ? 10 : 1000);
        failed = false;
        if (!m_running) break;
        ReportTask task;
        bool have = false;
        {
            TolmAutoLock l(m_lock);
            if (!m_queue.empty()) {
                task = std::move(m_queue.front());
                m_queue.pop_front();
                have = true;
            }
        }
        if (have) {
            if (task.platform == OPS_PLATFORM_MONITOR) {
                send_monitor(task);
            } else if (task.platform == OPS_PLATFORM_FLOW) {
                if (send_flow(task) == 0) {
                    m_sent_ok++;
                    bool pending;
                    {
                        TolmAutoLock l(m_file_lock);
                        pending = m_backup_pending;
                    }
                    // The agent is back: what was kept goes out now.
                    if (pending) reload_backup();
                } else {
                    failed = true;
                    m_send_failures++;
                    task.retries++;
                    if (task.retries <= m_retry_max) {
                        TolmAutoLock l(m_lock);
                        m_queue.push_back(std::move(task));
                    } else {
                        std::deque<ReportTask> one;
                        one.push_back(std::move(task));
                        if (append_backup(one) == 0)
                            TOLM_LOG_ERROR(m_log_tag, "[ops][flow] record dropped, backup file full: %s",
                                           m_backup_path.c_str());
                    }
                }
            }
        }
    }
}

int OpsPlatformReporter::send_monitor(const ReportTask &task)
{
    if (m_monitor_url.empty()) return -1;
    HttpRequest req(m_log_tag, "POST", m_monitor_url.c_str());
    req.set_headers("Content-Type", "application/json");
    HttpsClient client(m_log_tag);
    int ret = client.http_do_request(&req, task.bytes.data(), (int)task.bytes.size());
    std::string resp;
    if (ret == 0) {
        int blen = 0;
        const char *b = req.get_resp_body(&blen);
        if (b && blen > 0) {
            resp.assign(b, (size_t)blen);
            TOLM_LOG_INFO(m_log_tag, "[ops][monitor] ret: %d, response: %s\n", ret, resp.c_str());
        } else {
            TOLM_LOG_WARN(m_log_tag, "[ops][monitor] ret: %d, response error !!!\n", ret);
        }
    }
    {
        CallbackData d;
        d.platform = OPS_PLATFORM_MONITOR;
        d.result = ret == 0 ? 0 : (ret < 0 ? ret : -1);
        d.data = task.bytes.data();
        d.data_len = (int)task.bytes.size();
        d.resp = resp.data();
        d.resp_len = (int)resp.size();
        call_back(OPS_PLATFORM_MONITOR, d);
    }
    return ret == 0 ? 0 : -1;
}

int OpsPlatformReporter::send_flow(const ReportTask &task)
{
    if (m_flow_url.empty()) return -1;
    std::string token = tolm_make_interface_token(*m_config, m_log_tag, m_config->get_jwt_timeout(), "playhub");
    if (token.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "[ops][flow] generate_jwt_token error");
        return -1;
    }
    HttpRequest req(m_log_tag, "POST", m_flow_url.c_str());
    std::string auth = "Bearer " + token;
    req.set_headers("Authorization", auth.c_str());
    req.set_headers("Content-Type", "application/json");
    HttpsClient client(m_log_tag);
    int ret = client.http_do_request(&req, task.bytes.data(), (int)task.bytes.size());
    std::string resp;
    int status = -1;
    if (ret == 0) {
        status = req.get_resp_status();
        int blen = 0;
        const char *b = req.get_resp_body(&blen);
        if (b && blen > 0) {
            resp.assign(b, (size_t)blen);
            TOLM_LOG_INFO(m_log_tag, "[ops][flow] ret: %d, report response: %s\n", ret, resp.c_str());
        } else {
            TOLM_LOG_WARN(m_log_tag, "[ops][flow] ret: %d, report response error !!!\n", ret);
        }
    }
    {
        CallbackData d;
        d.platform = OPS_PLATFORM_FLOW;
        d.result = ret == 0 ? 0 : (ret < 0 ? ret : -1);
        d.data = task.bytes.data();
        d.data_len = (int)task.bytes.size();
        d.resp = resp.data();
        d.resp_len = (int)resp.size();
        call_back(OPS_PLATFORM_FLOW, d);
    }
    if (ret != 0) return -1;
    if (status != 200) {
        TOLM_LOG_WARN(m_log_tag, "[ops][flow] report answered status:%d", status);
        return -1;
    }
    return 0;
}

size_t OpsPlatformReporter::append_backup(const std::deque<ReportTask> &tasks)
{
    if (m_backup_path.empty()) return 0;
    TolmAutoLock l(m_file_lock);
    struct stat st;
    uint64_t size = stat(m_backup_path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    FILE *f = fopen(m_backup_path.c_str(), "ab");
    if (!f) {
        TOLM_LOG_ERROR(m_log_tag, "[ops] cannot open backup file %s", m_backup_path.c_str());
        return 0;
    }
    size_t written = 0;
    for (const ReportTask &t : tasks) {
        uint64_t need = 4 + 8 + t.bytes.size();
        if (m_backup_max > 0 && size + need > m_backup_max) break;
        int32_t platform = t.platform;
        uint64_t len = t.bytes.size();
        if (fwrite(&platform, 4, 1, f) != 1 || fwrite(&len, 8, 1, f) != 1 ||
            (len > 0 && fwrite(t.bytes.data(), len, 1, f) != 1))
            break;
        fflush(f);
        size += need;
        written++;
    }
    fclose(f);
    if (written > 0) m_backup_pending = true;
    if (written < tasks.size())
        TOLM_LOG_ERROR(m_log_tag, "[ops] backup file limit reached, %zu records dropped", tasks.size() - written);
    return written;
}

int OpsPlatformReporter::read_backup_file(const std::string &path, std::deque<ReportTask> &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    int count = 0;
    for (;;) {
        int32_t platform = 0;
        uint64_t len = 0;
        size_t got = fread(&platform, 1, 4, f);
        if (got == 0) break;
        if (got != 4 || fread(&len, 8, 1, f) != 1 || len > OPS_REPORT_MAX_RECORD) {
            count = -1;
            break;
        }
        ReportTask t;
        t.platform = platform;
        t.bytes.resize((size_t)len);
        if (len > 0 && fread(&t.bytes[0], (size_t)len, 1, f) != 1) {
            count = -1;
            break;
        }
        out.push_back(std::move(t));
        count++;
    }
    fclose(f);
    return count;
}

void OpsPlatformReporter::reload_backup()
{
    TolmAutoLock fl(m_file_lock);
    std::deque<ReportTask> records;
    int n = read_backup_file(m_backup_path, records);
    if (n < 0) {
        // Keep what parsed; a damaged tail cannot be sent.
        TOLM_LOG_ERROR(m_log_tag, "[ops] backup file %s is damaged, %zu records read", m_backup_path.c_str(),
                       records.size());
    }
    std::deque<ReportTask> rest;
    {
        TolmAutoLock l(m_lock);
        while (!records.empty()) {
            if (m_queue.size() >= m_queue_limit) break;
            m_queue.push_back(std::move(records.front()));
            records.pop_front();
        }
        rest.swap(records);
    }
    // Rewrite the file with what is left (no new file when none existed).
    struct stat fst;
    bool exists = stat(m_backup_path.c_str(), &fst) == 0;
    FILE *f = (exists || !rest.empty()) ? fopen(m_backup_path.c_str(), "wb") : nullptr;
    if (f) {
        for (const ReportTask &t : rest) {
            int32_t platform = t.platform;
            uint64_t len = t.bytes.size();
            if (fwrite(&platform, 4, 1, f) != 1 || fwrite(&len, 8, 1, f) != 1 ||
                (len > 0 && fwrite(t.bytes.data(), len, 1, f) != 1))
                break;
        }
        fclose(f);
    }
    m_backup_pending = !rest.empty();
    if (n > 0) TOLM_LOG_INFO(m_log_tag, "[ops] %d records of the backup file queued again", n - (int)rest.size());
}

// ---- FlowStatReport ----------------------------------------------------

static FlowStatReport *g_flow_stat_report = nullptr;
static TolmMutex g_flow_stat_report_lock;

FlowStatReport::FlowStatReport(TolmConfig &config) : m_config(config)
{
    TolmConfig *cfg = &m_config;
    m_agent_addr = cfg->get_agent_api_service_addr();
    m_agent_port = cfg->get_agent_api_service_port();
    m_queue_limit = cfg->get_bandwidth_report_queue_maxsize() > 0 ? (size_t)cfg->get_bandwidth_report_queue_maxsize()
                                                                   : 1000;
    m_retry_max = cfg->get_bandwidth_report_retry_maxcount() > 0 ? cfg->get_bandwidth_report_retry_maxcount() : 0;
    m_backup_max = cfg->get_bandwidth_report_stat_file_maxsize();
    std::string log_path;
    int level = 0, mode = 0, size = 0;
    cfg->get_log_param(log_path, level, mode, size);
    m_backup_path = (log_path.empty() ? std::string(".") : log_path) + "/flow_stat_backup.data";
}

FlowStatReport::~FlowStatReport() { stop(); }

FlowStatReport *FlowStatReport::get_inst(TolmConfig &cfg)
{
    TolmAutoLock l(g_flow_stat_report_lock);
    if (!g_flow_stat_report) g_flow_stat_report = new (std::nothrow) FlowStatReport(cfg);
    return g_flow_stat_report;
}

void FlowStatReport::release_inst()
{
    TolmAutoLock l(g_flow_stat_report_lock);
    delete g_flow_stat_report;
    g_flow_stat_report = nullptr;
}

int FlowStatReport::start()
{
    if (m_started) return 0;
    {
        TolmAutoLock l(m_file_lock);
        struct stat st;
        m_backup_pending = stat(m_backup_path.c_str(), &st) == 0 && st.st_size > 0;
    }
    reload_backup();
    m_stop = false;
    if (!m_thread.create(&FlowStatReport::thread_entry, this)) {
        TOLM_LOG_ERROR(m_log_tag, "FlowStatReport create thread error");
        return -1;
    }
    m_started = true;
    return 0;
}

void FlowStatReport::stop()
{
    m_stop = true;
    m_wake.notify();
    if (m_started) {
        m_thread.release();
        m_started = false;
    }
    std::deque<Item> rest;
    {
        TolmAutoLock l(m_lock);
        rest.swap(m_queue);
    }
    if (!rest.empty()) append_backup(rest);
}

int FlowStatReport::push_flow_stat(const std::string &text)
{
    if (text.empty() || text.size() > OPS_REPORT_MAX_RECORD) return -1;
    TolmAutoLock l(m_lock);
    if (m_queue.size() >= m_queue_limit) {
        TOLM_LOG_WARN(m_log_tag, "[FlowStatReport] flow report max queue!");
        return -1;
    }
    Item it;
    it.bytes = text;
    m_queue.push_back(std::move(it));
    m_wake.notify();
    return 0;
}

size_t FlowStatReport::queued() const
{
    TolmAutoLock l(m_lock);
    return m_queue.size();
}

void *FlowStatReport::thread_entry(void *arg)
{
    static_cast<FlowStatReport *>(arg)->run();
    return nullptr;
}

void FlowStatReport::run()
{
    bool failed = false;
    while (!m_stop) {
        if (failed || queued() == 0) m_wake.wait_ms(failed ? 10 : 1000);
        failed = false;
        if (m_stop) break;
        Item item;
        bool have = false;
        {
            TolmAutoLock l(m_lock);
            if (!m_queue.empty()) {
                item = std::move(m_queue.front());
                m_queue.pop_front();
                have = true;
            }
        }
        if (have) {
            if (send(item.bytes) == 0) {
                m_sent_ok++;
                bool pending;
                {
                    TolmAutoLock l(m_file_lock);
                    pending = m_backup_pending;
                }
                if (pending) reload_backup();
            } else {
                failed = true;
                m_send_failures++;
                item.retries++;
                if (item.retries <= m_retry_max) {
                    TolmAutoLock l(m_lock);
                    m_queue.push_back(std::move(item));
                } else {
                    std::deque<Item> one;
                    one.push_back(std::move(item));
                    append_backup(one);
                }
            }
        }
    }
}

int FlowStatReport::send(const std::string &bytes)
{
    if (m_agent_addr.empty()) return -1;
    char url[640];
    if (snprintf_s(url, sizeof(url), sizeof(url) - 1, "%s://%s:%u/v1/media/data_usage/report",
                   tolm_agent_scheme(m_config).c_str(), m_agent_addr.c_str(), (unsigned)m_agent_port) < 0)
        return -1;
    std::string token = tolm_make_interface_token(m_config, m_log_tag, m_config.get_jwt_timeout(), "playhub");
    if (token.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "generate_jwt_token error");
        return -1;
    }
    HttpRequest req(m_log_tag, "POST", url);
    std::string auth = "Bearer " + token;
    req.set_headers("Authorization", auth.c_str());
    req.set_headers("Content-Type", "application/json");
    HttpsClient client(m_log_tag);
    if (client.http_do_request(&req, bytes.data(), (int)bytes.size()) != 0) return -1;
    int blen = 0;
    const char *b = req.get_resp_body(&blen);
    if (b && blen > 0)
        TOLM_LOG_INFO(m_log_tag, "FlowStatReport response: %.*s\n", blen, b);
    else
        TOLM_LOG_WARN(m_log_tag, "FlowStatReport response error !!!\n");
    return req.get_resp_status() == 200 ? 0 : -1;
}

size_t FlowStatReport::append_backup(const std::deque<Item> &items)
{
    TolmAutoLock l(m_file_lock);
    struct stat st;
    uint64_t size = stat(m_backup_path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    FILE *f = fopen(m_backup_path.c_str(), "ab");
    if (!f) return 0;
    size_t written = 0;
    for (const Item &it : items) {
        uint64_t len = it.bytes.size();
        if (m_backup_max > 0 && size + 8 + len > m_backup_max) break;
        if (fwrite(&len, 8, 1, f) != 1 || fwrite(it.bytes.data(), len, 1, f) != 1) break;
        fflush(f);
        size += 8 + len;
        written++;
    }
    fclose(f);
    if (written > 0) m_backup_pending = true;
    if (written < items.size())
        TOLM_LOG_ERROR(m_log_tag, "[FlowStatReport] backup file limit reached, %zu records dropped",
                       items.size() - written);
    return written;
}

int FlowStatReport::read_backup_file(const std::string &path, std::deque<std::string> &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    int count = 0;
    for (;;) {
        uint64_t len = 0;
        size_t got = fread(&len, 1, 8, f);
        if (got == 0) break;
        if (got != 8 || len == 0 || len > OPS_REPORT_MAX_RECORD) {
            count = -1;
            break;
        }
        std::string rec((size_t)len, '\0');
        if (fread(&rec[0], (size_t)len, 1, f) != 1) {
            count = -1;
            break;
        }
        out.push_back(std::move(rec));
        count++;
    }
    fclose(f);
    return count;
}

void FlowStatReport::reload_backup()
{
    TolmAutoLock fl(m_file_lock);
    std::deque<std::string> records;
    if (read_backup_file(m_backup_path, records) < 0)
        TOLM_LOG_ERROR(m_log_tag, "[FlowStatReport] backup file %s is damaged", m_backup_path.c_str());
    std::deque<std::string> rest;
    {
        TolmAutoLock l(m_lock);
        while (!records.empty() && m_queue.size() < m_queue_limit) {
            Item it;
            it.bytes = std::move(records.front());
            records.pop_front();
            m_queue.push_back(std::move(it));
        }
        rest.swap(records);
    }
    // Rewrite the file with what is left (no new file when none existed).
    struct stat fst;
    bool exists = stat(m_backup_path.c_str(), &fst) == 0;
    FILE *f = (exists || !rest.empty()) ? fopen(m_backup_path.c_str(), "wb") : nullptr;
    if (f) {
        for (const std::string &r : rest) {
            uint64_t len = r.size();
            if (fwrite(&len, 8, 1, f) != 1 || fwrite(r.data(), len, 1, f) != 1) break;
        }
        fclose(f);
    }
    m_backup_pending = !rest.empty();
}
