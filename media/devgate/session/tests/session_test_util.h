// Helpers of the devgate session tests: a log capture, sessions without a
// socket (for the hub and queue rules), an RTMP-like device that records
// what the hub asks of it, and a small in-process server that is the
// sessions' host (one-time token store, secrets, settings) over the
// framework's server and workers.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
// Relative, as the fuzz targets have no include path into the source root.
#include "../../../../tests/support/log_capture.h"
#include "devgate_connection.h"
#include "playtoken/jwt.h"
#include "devgate_source.h"
#include "net/tolm_server.h"
#include "platform/media_url_token.h"
#include "session_host.h"
#include "tolm/ostnet_message.h"
#include "tolm_conn_tolm.h"

namespace sesstest {

using qorv::test::LogCapture;
using qorv::test::use_shanghai_time;

// A session without a socket, put straight into a play mode, role and hub.
class BareSession : public devgate::TolmConnTolm {
public:
    BareSession(int fake_fd, const std::string &mode, int role, const std::string &public_key = std::string(),
                ::TolmServer *server = nullptr)
        : devgate::TolmConnTolm(-1, 3000 + fake_fd, server), m_fake_fd(100000 + fake_fd)
    {
        m_identity.set_play_mode(mode);
        m_role = role;
        m_identity.public_key = public_key;
        m_status = devgate::TOLM_SESSION_ADMITTED;
        admit_for_test();
    }
    // The hub keys clients by socket: give each bare session its own number.
    void join(devgate::DevgateSource *s)
    {
        m_fd = m_fake_fd;
        m_dsource = s;
        m_source = s;
        if (m_role == TOLM_ROLE_CLIENT) s->add_tolm_client_conn(this);
        else s->add_device_conn(this);
    }
    void leave()
    {
        leave_source();
        m_fd = -1;
    }
    ~BareSession() override { m_fd = -1; }
    void set_status(int s) { m_status = s; }
    void set_timeouts(int device_ms, int client_ms, int data_ms)
    {
        m_device_timeout = device_ms;
        m_client_timeout = client_ms;
        m_data_timeout = data_ms;
    }
    void set_rtmp_push(bool v) { m_rtmp_push = v; }
    std::vector<int> queued_types() const
    {
        std::vector<int> t;
        for (auto *m : m_send_queue) t.push_back(m->get_data_type());
        return t;
    }
    int count_queued(int type) const
    {
        int n = 0;
        for (auto *m : m_send_queue) n += m->get_data_type() == type;
        return n;
    }
    std::vector<OstnetSharedPtrMessage *> queued() const
    {
        return std::vector<OstnetSharedPtrMessage *>(m_send_queue.begin(), m_send_queue.end());
    }
    void clear_queue() { free_send_queue(); }
    // The send queue drained down to `n` entries (a peer that read some).
    void drain_to(size_t n)
    {
        while (m_send_queue.size() > n) {
            delete m_send_queue.front();
            m_send_queue.pop_front();
        }
    }

private:
    int m_fake_fd;
};

// A device of the RTMP kind: records the hub's calls.
class RecordingRtmpDevice : public devgate::DevgateConnection {
public:
    RecordingRtmpDevice() : devgate::DevgateConnection(-1, 4000, CONN_RTMP, nullptr) {}
    int start(::TolmWorker *) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
    int on_message(OstnetSharedPtrMessage *msg, bool) override
    {
        messages.push_back(msg->get_data_type());
        return 0;
    }
    int send_vod_cmd_msg(OstnetSharedPtrMessage *, int type, devgate::DevgateConnection *) override
    {
        vod_cmds.push_back(type);
        return 0;
    }
    int send_insert_key_frame_req() override
    {
        ++key_frame_reqs;
        return 0;
    }
    int notify_device_client_offline() override
    {
        ++client_offline;
        return 0;
    }
    std::vector<int> messages;
    std::vector<int> vod_cmds;
    int key_frame_reqs = 0;
    int client_offline = 0;
};

// A shared message of a type holding the given bytes.
inline OstnetSharedPtrMessage *bytes_message(int type, const std::string &bytes = std::string("x"))
{
    char *b = new char[bytes.size() > 0 ? bytes.size() : 1];
    memcpy(b, bytes.data(), bytes.size());
    auto *m = new OstnetSharedPtrMessage();
    m->create(b, (int)bytes.size());
    m->set_data_type(type);
    return m;
}

// A media JWT as the play-URL scheduler issues them.
inline std::string media_jwt(const std::string &secret, const std::string &device_id, int channel, int stream_type,
                             const std::string &play_mode, const std::string &link_key = "lk1",
                             const std::string &access_mode = std::string(), long long ttl_s = 600)
{
    nlohmann::json jwt = nlohmann::json::object();
    jwt["device_id"] = device_id;
    jwt["channel_id"] = channel;
    jwt["stream_type"] = stream_type;
    jwt["play_mode"] = play_mode;
    jwt["link_key"] = link_key;
    jwt["user_id"] = "u1";
    if (!access_mode.empty()) jwt["access_mode"] = access_mode;
    jwt["expire_time"] = (long long)(time(nullptr) + ttl_s);
    std::string out;
    playtoken::jwt_sign_hs256(secret, jwt, out);
    return out;
}

// The sessions' host over the framework's server: both Tolm listeners make
// devgate sessions.
// The server's own configuration (every default), made before the server
// it is handed to.
struct OwnServerConfig {
    TolmConfig own_config;
};

class SessServer : private OwnServerConfig, public ::TolmServer, public devgate::SessionHost {
public:
    SessServer() : ::TolmServer(own_config, &devgate::new_devgate_source)
    {
        set_transport_host(this);
        settings.jwt_timeout_s = 60;
        settings.configuration_center = "local";
        settings.tolm_wan_ip = "203.0.113.7";
        settings.tolm_lan_ip = "10.0.0.7";
        settings.rtmp_wan_ip = "203.0.113.8";
        settings.rtmp_lan_ip = "10.0.0.8";
        settings.tolm_port = 9100;
        settings.rtmp_port = 1935;
    }
    ::TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        if (type != TOLM_LISTENER_TOLM) return nullptr;
        return devgate_new_tolm_session(fd, log_handle, this, type);
    }
    devgate::SessionSettings session_settings() const override
    {
        std::lock_guard<std::mutex> l(mu);
        return settings;
    }
    std::string stream_secret(bool current) override { return current ? cur_secret : old_secret; }
    std::string interface_secret() override { return iface_secret; }
    int verify_media_token(const std::string &device_id, const std::string &token, const std::string &secret,
                           TokenParam &out) override
    {
        return get_token_manager()->VerifyToken(device_id, token, secret, out);
    }
    std::string GenerateGuid() override
    {
        static std::atomic<int> n{0};
        char buf[40];
        snprintf(buf, sizeof(buf), "A1B2C3D4E5F60718293A4B5C6D%06X", n.fetch_add(1) & 0xFFFFFF);
        return buf;
    }
    int AddUuid(const std::string &token, const devgate::StreamInfo &info) override
    {
        std::lock_guard<std::mutex> l(mu);
        tokens.emplace(token, info);
        return 0;
    }
    bool FindUuidAndDelete(const std::string &token, devgate::StreamInfo &info) override
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = tokens.find(token);
        if (it == tokens.end()) return false;
        info = it->second;
        tokens.erase(it);
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t now = (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
        return now < info.expire_ms;
    }
    void count_device_recv_bytes(::TolmWorker *worker, uint64_t bytes) override
    {
        if (worker) device_bytes.fetch_add(bytes);
    }
    // Runs a task on the server thread at its next loop pass.
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> l(mu);
        m_tasks.push_back(std::move(task));
    }
    size_t token_count()
    {
        std::lock_guard<std::mutex> l(mu);
        return tokens.size();
    }
    void set_mode_timeouts(const std::string &mode, const devgate::ModeTimeouts &t)
    {
        std::lock_guard<std::mutex> l(mu);
        settings.modes[mode] = t;
    }
    void set_unitdesk(const std::string &ip, uint16_t port)
    {
        std::lock_guard<std::mutex> l(mu);
        settings.unitdesk_ip = ip;
        settings.unitdesk_port = port;
    }

    // Starts the loop on its own thread; stop() ends it.
    int start_loop()
    {
        if (initialize() != 0) return -1;
        if (listen_tolm_stream("127.0.0.1", 0) != 0) return -1;
        m_loop = std::thread([this] { run(); });
        return 0;
    }
    uint16_t tolm_port() const { return get_listener_port(TOLM_LISTENER_TOLM); }
    void stop()
    {
        set_stop();
        if (m_loop.joinable()) m_loop.join();
        stop_workers();
    }
    ~SessServer() override { stop(); }

    std::string cur_secret = "stream-secret-current-0123456789";
    std::string old_secret = "stream-secret-old-0123456789abcd";
    std::string iface_secret = "interface-secret-0123456789abcdef";
    devgate::SessionSettings settings;
    mutable std::mutex mu;
    std::map<std::string, devgate::StreamInfo> tokens;
    std::atomic<uint64_t> device_bytes{0};  // what device sessions read on workers

protected:
    void on_loop_pass(uint64_t) override
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> l(mu);
            tasks.swap(m_tasks);
        }
        for (auto &t : tasks) t();
    }

private:
    std::thread m_loop;
    std::vector<std::function<void()>> m_tasks;
};

}  // namespace sesstest
