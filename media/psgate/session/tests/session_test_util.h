// What the session tests share: a server on the shared TolmServer
// that makes psgate's sessions and token store, a stand-in device side that
// the media-port helpers create (it joins the stream like a GB28181
// connection and hands the test's frames to the clients), and helpers for
// tokens and frames.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/tolm_config.h"
#include "connection_helper.h"
#include "tests/support/test_env.h"
#include "psgate_url_token.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/jwt_helper.h"
#include "ps_connection.h"
#include "ps_messages.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "tolm/tolm_message.h"
#include "tolm_conn_tolm.h"

namespace pstest {

constexpr const char *STREAM_SECRET = "stream-secret-current-0123456789";
constexpr const char *OLD_STREAM_SECRET = "stream-secret-previous-987654321";
constexpr const char *INTERFACE_SECRET = "interface-secret-abcdefghijklmn";

inline bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A media JWT with the given grants (JSON members without braces), signed.
inline std::string make_jwt(const std::string &secret, const std::string &members)
{
    std::string grants = "{" + members + "}";
    char *t = generate_jwt_token(0, grants.c_str(), secret.data(), (int)secret.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

inline std::string live_jwt(const std::string &device, const std::string &mode = "live", int channel = 1,
                            int stream_type = 0, const std::string &secret = STREAM_SECRET,
                            const std::string &link = "link-1")
{
    long long exp = (long long)jwt_unix_now() + 600;
    return make_jwt(secret, "\"device_id\":\"" + device + "\",\"channel_id\":" + std::to_string(channel) +
                                ",\"stream_type\":" + std::to_string(stream_type) + ",\"play_mode\":\"" + mode +
                                "\",\"link_key\":\"" + link + "\",\"start_time\":\"20240101000000\"" +
                                ",\"end_time\":\"20240101010000\",\"expire_time\":" + std::to_string(exp));
}

// A packed frame message (0x0102) of the given type, length and timestamp.
inline OstnetSharedPtrMessage *make_frame(uint32_t type, size_t len, uint64_t ts, unsigned char fill = 0x11,
                                          const unsigned char *bytes = nullptr)
{
    std::vector<unsigned char> data(len, fill);
    if (bytes) memcpy(data.data(), bytes, len);
    if (type == FRAME_TYPE_I && len >= 5) {
        // H.264 SPS first so that it counts as a key frame.
        data[0] = 0; data[1] = 0; data[2] = 0; data[3] = 1; data[4] = 0x67;
    }
    TolmFrameData fd;
    ZuqEncodeInfo info{};
    info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 640;
    info.VideoInfo.height = 480;
    info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711A;
    info.AudioInfo.channelNum = 1;
    info.AudioInfo.sampleRate = 8000;
    info.AudioInfo.bitWidth = 16;
    fd.set_encoder_info(info);
    fd.set_frame_info(type, data.data(), (uint32_t)len, 0, ts);
    return tolm_make_shared_message(fd);
}

// The device side the helpers make in these tests: joins the Source like a
// GB28181 media connection, closes when the last client leaves, records
// what the hub hands it, and sends the frames a test queues (on its
// worker's send pass).
class FakeDeviceConn : public psgate::TolmConnection {
public:
    FakeDeviceConn(const psgate::DeviceConnParams &p, ::TolmServer *server)
        : psgate::TolmConnection(p.fd, p.log_handle, CONN_TOLM, server, false), params(p)
    {
        m_identity.set_play_mode(p.play_mode);
        m_identity.stream_name = p.stream_name;
        m_role = 0;
        set_session_facts(p.device_id, p.channel_index, p.stream_id, p.session_id);
        if (p.cache && p.cache_len > 0) cache.assign(p.cache, (size_t)p.cache_len);
        if (p.fd2 >= 0) ::close(p.fd2);
        m_recv_timeout = 3600000;
        m_send_timeout = 3600000;
    }
    ~FakeDeviceConn() override
    {
        unregister();
        delete params.owner;
    }
    int start(::TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        delete params.owner;
        params.owner = nullptr;
        started_fd.store(m_fd);
        // A test that sees the start counted finds the instance registered.
        src = dynamic_cast<psgate::PsgateSource *>(worker->find(m_identity.play_mode, m_identity.stream_name));
        if (!src) {
            starts().fetch_add(1);
            return -1;
        }
        if (m_fd < 0) {
            src->notify_client_device_event(psgate::PS_NOTICE_DEVICE_ABORT, psgate::PS_EVENT_DEVICE_OFFLINE);
            src = nullptr;
            starts().fetch_add(1);
            return 0;
        }
        {
            std::lock_guard<std::mutex> l(registry_lock());
            instances().push_back(this);
        }
        starts().fetch_add(1);
        if (src->add_device_conn(this) != 0) return 0;
        src->notify_client_device_online();
        return 0;
    }
    void unregister()
    {
        std::lock_guard<std::mutex> l(registry_lock());
        auto &v = instances();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == this) {
                v.erase(it);
                break;
            }
    }
    void conn_close() override
    {
        unregister();
        if (src) src->del_device_conn(this, 0);
        src = nullptr;
        closes().fetch_add(1);
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    bool is_gb28181_media_conn() const override { return true; }
    int notify_device_client_offline() override
    {
        offline_notices.fetch_add(1);
        send_stream_stop();
        conn_close();
        return 0;
    }
    int notify_device_client_online() override
    {
        online_notices.fetch_add(1);
        return 0;
    }
    int notify_device_vod_play_or_pause(const std::string &speed) override
    {
        std::lock_guard<std::mutex> l(lock);
        speeds.push_back(speed);
        return 0;
    }
    int on_message(OstnetSharedPtrMessage *msg, bool) override
    {
        std::lock_guard<std::mutex> l(lock);
        to_device_types.push_back(msg->get_data_type());
        return 0;
    }
    bool check_timeout() override
    {
        std::deque<std::pair<OstnetSharedPtrMessage *, bool>> q;
        {
            std::lock_guard<std::mutex> l(lock);
            q.swap(outgoing);
        }
        for (auto &e : q) {
            if (src) src->send_to_all_client(e.first, e.second);
            delete e.first;
        }
        return false;
    }
    void push(OstnetSharedPtrMessage *m, bool key)
    {
        std::lock_guard<std::mutex> l(lock);
        outgoing.emplace_back(m, key);
    }

    static std::atomic<int> &starts() { static std::atomic<int> v{0}; return v; }
    static std::atomic<int> &closes() { static std::atomic<int> v{0}; return v; }
    static std::mutex &registry_lock() { static std::mutex m; return m; }
    static std::vector<FakeDeviceConn *> &instances() { static std::vector<FakeDeviceConn *> v; return v; }
    // The first started device side, or null.
    static FakeDeviceConn *first()
    {
        std::lock_guard<std::mutex> l(registry_lock());
        return instances().empty() ? nullptr : instances().front();
    }
    static ::TolmConnection *maker(const psgate::DeviceConnParams &p, ::TolmServer *server)
    {
        return new FakeDeviceConn(p, server);
    }

    psgate::DeviceConnParams params;
    std::string cache;
    psgate::PsgateSource *src = nullptr;
    std::atomic<int> started_fd{-2};
    std::atomic<int> offline_notices{0};
    std::atomic<int> online_notices{0};
    std::mutex lock;
    std::vector<std::string> speeds;
    std::vector<int> to_device_types;
    std::deque<std::pair<OstnetSharedPtrMessage *, bool>> outgoing;
};

// The session host a test hands its server: the settings, the maker of
// device connections and the connector hooks the test gives.
class TestHost : public psgate::SessionHost {
public:
    using Maker = ::TolmConnection *(*)(const psgate::DeviceConnParams &params, ::TolmServer *server);
    using Hook = void (*)(::TolmWorker *worker, ConnConnectorBase *connector);

    psgate::SessionSettings session_settings() const override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_settings;
    }
    void set_settings(const psgate::SessionSettings &st)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_settings = st;
    }
    void add_connector_event(::TolmWorker *w, ConnConnectorBase *c) override
    {
        if (add) add(w, c);
    }
    void del_connector_event(::TolmWorker *w, ConnConnectorBase *c) override
    {
        if (del) del(w, c);
    }
    ::TolmConnection *make_device_conn(const psgate::DeviceConnParams &p, ::TolmServer *server) override
    {
        return maker ? maker(p, server) : nullptr;
    }

    Maker maker = nullptr;
    Hook add = nullptr;
    Hook del = nullptr;

private:
    mutable std::mutex m_lock;
    psgate::SessionSettings m_settings;
};

// The shared server with psgate's sessions and token store, its loop on a
// thread of its own.
// The server's own configuration (every default), made before the server
// it is handed to.
struct OwnServerConfig {
    TolmConfig own_config;
};

class TestPsServer : private OwnServerConfig, public ::TolmServer {
public:
    TestPsServer() : ::TolmServer(own_config) {}
    ::TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        if (type == TOLM_LISTENER_TOLM) return psgate::new_tolm_session(fd, log_handle, this);
        return nullptr;
    }
    MediaUrlTokenManager *center() const { return m_token_manager; }
    // Initialises, listens on a free port and runs the loop; the port or 0.
    uint16_t start_all()
    {
        if (initialize() != 0) return 0;
        if (listen_tolm_stream("127.0.0.1", 0) != 0) return 0;
        m_thread = std::thread([this] { run(); });
        return get_listener_port(TOLM_LISTENER_TOLM);
    }
    void stop_all()
    {
        if (!m_workers.empty()) settle();
        set_stop();
        if (m_thread.joinable()) m_thread.join();
        stop_workers();
    }
    ~TestPsServer() override { stop_all(); }

    // Fails every media connector still waiting and waits until the stream
    // starts they belong to have resolved.
    void settle();
    // Runs a task on the server thread (its next loop pass).
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> l(m_task_lock);
        m_tasks.push_back(std::move(task));
    }

protected:
    void on_loop_pass(uint64_t) override
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> l(m_task_lock);
            tasks.swap(m_tasks);
        }
        for (auto &t : tasks) t();
    }
    ::TolmWorker *create_worker(int log_handle) override;
    MediaUrlTokenManager *create_token_manager(int log_tag) override
    {
        auto *c = new MediaUrlTokenManager(log_tag, this, psgate_url_token_rules());
        if (pool) c->set_redis_pool(pool);
        return c;
    }

public:
    RedisConnectPool *pool = nullptr;

private:
    std::thread m_thread;
    std::mutex m_task_lock;
    std::vector<std::function<void()>> m_tasks;
};

// A media-port range of this test process's own: a slot of 40 ports below
// the kernel's ephemeral range, claimed with a lock file for the life of
// the process so that parallel test processes never share ports.  Returns
// the first port (0 when no slot is free).
inline uint16_t claim_port_range()
{
    static const int base = qorv::test::free_port_range(40, 2);
    return base > 0 ? (uint16_t)base : 0;
}

inline psgate::SessionSettings base_settings(uint16_t unitdesk_port)
{
    psgate::SessionSettings s;
    s.unitdesk_host = "127.0.0.1";
    s.unitdesk_port = unitdesk_port;
    s.configuration_center = "local";
    s.interface_secret = INTERFACE_SECRET;
    s.stream_secret_current = STREAM_SECRET;
    s.stream_secret_old = OLD_STREAM_SECRET;
    s.sip_wan_ip = "203.0.113.7";
    s.sip_lan_ip = "127.0.0.1";
    s.tolm_listen_ip = "127.0.0.1";
    return s;
}

}  // namespace pstest

namespace pstest {

// A worker with psgate's stream hub that also keeps the media connectors
// its streams wait on and fails them as psgate's worker does: after their
// time-out, or all at once when the test ends (so that every stream start
// resolves).
class TestWorker : public ::TolmWorker {
public:
    explicit TestWorker(int log_handle) : ::TolmWorker(log_handle, false, &psgate::PsgateSource::create) {}
    std::set<ConnConnectorBase *> pending;  // worker thread only
    std::atomic<bool> fail_all{false};
    std::atomic<size_t> pending_count{0};

protected:
    void on_send_pass_begin() override
    {
        int64_t now = (int64_t)get_current_ms();
        std::vector<ConnConnectorBase *> due;
        for (auto *c : pending)
            if (fail_all.load() || c->checkout_connector_timeout(now)) due.push_back(c);
        for (auto *c : due) {
            if (!pending.count(c)) continue;  // an earlier report removed it
            pending.erase(c);
            c->on_event_poll(TOLM_EPOLL_ERROR, c);
        }
        pending_count.store(pending.size());
    }
};

inline void add_connector(::TolmWorker *w, ConnConnectorBase *c)
{
    auto *t = dynamic_cast<TestWorker *>(w);
    if (t) {
        t->pending.insert(c);
        t->pending_count.store(t->pending.size());
    }
}

inline void del_connector(::TolmWorker *w, ConnConnectorBase *c)
{
    auto *t = dynamic_cast<TestWorker *>(w);
    if (t) {
        t->pending.erase(c);
        t->pending_count.store(t->pending.size());
    }
}

}  // namespace pstest

namespace pstest {

inline ::TolmWorker *TestPsServer::create_worker(int log_handle) { return new TestWorker(log_handle); }

inline void TestPsServer::settle()
{
    for (auto *w : m_workers)
        if (auto *t = dynamic_cast<TestWorker *>(w)) t->fail_all.store(true);
    wait_until(
        [&] {
            for (auto *w : m_workers)
                if (auto *t = dynamic_cast<TestWorker *>(w))
                    if (t->pending_count.load() > 0) return false;
            return true;
        },
        10000);
    // Let the connections made from the last reports start and end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace pstest
