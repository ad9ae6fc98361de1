// Reporting of data-usage (flow) records of the play sessions to the local
// key agent, which forwards them to the usage-collection service, and of
// monitor metrics to the operations metrics collector.
//
// Records are produced on busy threads (workers, the server loop) and must
// not wait for the network: report() copies them into a bounded queue that
// the reporter's own thread empties with blocking HTTP posts.  Usage records
// are billing data, so a flow record whose post fails is tried again (up to
// `bandwidth.retry_maxcount` times) and then kept in the backup file, which
// is bounded by `bandwidth.stat_file_maxsize`; whatever is still queued when
// the reporter stops is written there too.  The backup file is read back and
// sent again at the next start and as soon as the agent answers again.
// Monitor metrics are sent once and handed to the monitor callback.
//
// Backup file: log.path + "/" + service name + "_ops_report.data"; per
// record the platform (4 bytes), the length (8 bytes), both in host byte
// order, then the bytes.
//
// Thread ownership: report() and set_report_callback() may be called from
// any thread (the queue and the callbacks are guarded by mutexes); start()
// and stop() by the owner (main); the callbacks run on the reporter thread,
// under the callback lock, so that a callback removed is never running
// after set_report_callback returns.  The thread sleeps until a record is
// queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "base/tolm_thread.h"

class TolmConfig;

enum OpsPlatform {
    OPS_PLATFORM_MONITOR = 0,
    OPS_PLATFORM_FLOW = 1,
};

// Longest record accepted (and read back from the backup file).
constexpr size_t OPS_REPORT_MAX_RECORD = 1024 * 1024;

class OpsPlatformReporter {
public:
    struct ReportTask {
        int platform = 0;
        std::string bytes;
        int retries = 0;  // failed sends so far
    };

    // What a callback receives after each send attempt.
    struct CallbackData {
        int platform = 0;
        int result = 0;  // 0 an answer arrived, negative otherwise
        int reserved = 0;
        const char *data = nullptr;
        int data_len = 0;
        const char *resp = nullptr;
        int resp_len = 0;
    };
    using Callback = std::function<void(const CallbackData &)>;

    OpsPlatformReporter();
    virtual ~OpsPlatformReporter();
    OpsPlatformReporter(const OpsPlatformReporter &) = delete;
    OpsPlatformReporter &operator=(const OpsPlatformReporter &) = delete;

    // The process-wide reporter, created on first use.
    static OpsPlatformReporter *get_inst();

    // Reads `cfg` (the server's configuration object, which must outlive
    // the reporter's run: its settings at start, the bearer's secret and
    // life time at each flow record), loads the backup file and starts the
    // thread when a kind is enabled: 0, or -1 (an enabled kind lacks its
    // address, or the thread cannot start).
    int start(TolmConfig &cfg);
    // Stops the thread and saves what is still queued to the backup file.
    void stop();

    void set_report_callback(int platform, Callback cb);
    // The same, for an owner that goes away before the reporter: the id
    // given back removes that callback only (not one installed after it).
    uint64_t install_report_callback(int platform, Callback cb);
    void remove_report_callback(int platform, uint64_t id);
    // Queues a copy; nothing while not running or when the queue is full.
    void report(int platform, const char *bytes, int len);
    void report(int platform, const std::string &text);

    bool is_running() const { return m_running.load(); }
    size_t queued() const;
    const std::string &backup_path() const { return m_backup_path; }
    const std::string &flow_url() const { return m_flow_url; }
    const std::string &monitor_url() const { return m_monitor_url; }
    // Records in a backup file (platform and bytes), or -1 when it is
    // malformed; a missing file is 0 records.
    static int read_backup_file(const std::string &path, std::deque<ReportTask> &out);

    // Counters, for the owner and the tests.
    uint64_t sent_ok() const { return m_sent_ok.load(); }
    uint64_t send_failures() const { return m_send_failures.load(); }

private:
    static void *thread_entry(void *arg);
    void run();
    // 0 sent (an answer with status 200 for flow records), negative failed.
    int send_monitor(const ReportTask &task);
    int send_flow(const ReportTask &task);
    // Appends records to the backup file within its size limit; the count
    // written.
    size_t append_backup(const std::deque<ReportTask> &tasks);
    // Moves the backup file's records into the queue (as far as it has
    // room) and rewrites the file with the rest.
    void reload_backup();
    void call_back(int platform, const CallbackData &d);

    int m_log_tag = -1;
    TolmConfig *m_config = nullptr;  // set by start, before the thread runs
    bool m_ops_enabled = false;
    bool m_flow_enabled = false;
    std::atomic<bool> m_running{false};
    bool m_thread_started = false;
    Callback m_callbacks[2];
    uint64_t m_callback_ids[2] = {0, 0};
    uint64_t m_next_callback_id = 1;
    TolmMutex m_callback_lock;  // guards m_callbacks, their ids and calls
    TolmWakeup m_wake;          // a record was queued, or stop
    std::string m_backup_path;
    std::string m_flow_url;
    std::string m_monitor_url;
    TolmThread m_thread;
    mutable TolmMutex m_lock;  // guards m_queue
    std::deque<ReportTask> m_queue;
    size_t m_queue_limit = 1000;
    int m_retry_max = 3;
    uint64_t m_backup_max = 4ull << 20;
    TolmMutex m_file_lock;  // guards the backup file and m_backup_pending
    bool m_backup_pending = false;
    std::atomic<uint64_t> m_sent_ok{0};
    std::atomic<uint64_t> m_send_failures{0};
};

// The framework's older reporter of flow records alone, used by the servers
// that do not carry OpsPlatformReporter (the HLS and HTTP-FLV servers).  The
// same rules for failed records: retried, then kept in the backup file
// ("%s/flow_stat_backup.data" with log.path; per record the length, 8 bytes
// in host byte order, then the bytes), which is read back at start and when
// the agent answers again.
//
// Thread ownership: push_flow_stat from any thread (mutex-guarded queue);
// start and stop by the owner; sending on the reporter's own thread.
class FlowStatReport {
public:
    // Takes the agent, queue and backup settings of `cfg` and reads its
    // bearer secret and life time at each send; `cfg` outlives the report.
    explicit FlowStatReport(TolmConfig &cfg);
    virtual ~FlowStatReport();
    FlowStatReport(const FlowStatReport &) = delete;
    FlowStatReport &operator=(const FlowStatReport &) = delete;

    // The process-wide report, built with the configuration of the first
    // call.
    static FlowStatReport *get_inst(TolmConfig &cfg);
    static void release_inst();

    // 0 (also when already started), -1 when the thread cannot be created.
    int start();
    void stop();
    // 0 queued, -1 dropped (queue full or record too long).
    int push_flow_stat(const std::string &text);

    size_t queued() const;
    const std::string &backup_path() const { return m_backup_path; }
    uint64_t sent_ok() const { return m_sent_ok.load(); }
    uint64_t send_failures() const { return m_send_failures.load(); }
    // Records of a backup file, or -1 when it is malformed.
    static int read_backup_file(const std::string &path, std::deque<std::string> &out);

private:
    struct Item {
        std::string bytes;
        int retries = 0;
    };
    static void *thread_entry(void *arg);
    void run();
    int send(const std::string &bytes);
    size_t append_backup(const std::deque<Item> &items);
    void reload_backup();

    int m_log_tag = -1;
    TolmConfig &m_config;
    TolmWakeup m_wake;  // a record was queued, or stop
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::string m_agent_addr;
    uint16_t m_agent_port = 0;
    std::string m_backup_path;
    TolmThread m_thread;
    mutable TolmMutex m_lock;
    std::deque<Item> m_queue;
    size_t m_queue_limit = 1000;
    int m_retry_max = 3;
    uint64_t m_backup_max = 4ull << 20;
    TolmMutex m_file_lock;
    bool m_backup_pending = false;
    std::atomic<uint64_t> m_sent_ok{0};
    std::atomic<uint64_t> m_send_failures{0};
};
