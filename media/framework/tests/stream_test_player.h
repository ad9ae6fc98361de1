// A player connection for stream tests: it joins its stream's Source on the
// worker like an RTSP (or RTMP) player does, makes the stream's outgoing
// connect when the stream has no device side yet, records everything the
// Source gives it, ends itself when the device side goes away, and runs
// tasks that the test posts on the worker thread.
//
// Threads: the connection lives on its worker; the test reads what happened
// through the PlayerProbe, which outlives the connection (the worker deletes
// the connection after it closed).
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ostnet_connector.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tests/stream_test_kinds.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace streamtest {

struct ReceivedFrame {
    int type = 0;
    std::vector<uint8_t> bytes;  // the whole Tolm message
    bool key = false;
    pthread_t thread{};
};

struct PlayerProbe {
    std::mutex mu;
    std::vector<ReceivedFrame> frames;
    std::vector<std::vector<int>> talk_infos;
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> online{0};
    std::atomic<int> offline{0};
    std::atomic<int> connects{0};
    std::atomic<int> vod_over{0};
    std::atomic<int> connect_failures{0};
    pthread_t start_thread{};
    Source *source = nullptr;

    size_t frame_count()
    {
        std::lock_guard<std::mutex> l(mu);
        return frames.size();
    }
    std::vector<ReceivedFrame> snapshot()
    {
        std::lock_guard<std::mutex> l(mu);
        return frames;
    }
};

enum class PlayerKind { Rtsp, Rtmp };

class TestPlayer : public TolmPlayerConnection {
public:
    struct Setup {
        std::string play_mode = "live";
        std::string stream_name;
        std::string pull_url;          // connect here when the stream has no device side
        std::string device_id;
        std::string channel_id = "0";
        int stream_type = 1;
        PlayerKind kind = PlayerKind::Rtsp;
        bool generate_pull_url = false;  // build the pull URL from the token (TokenParamSync)
    };

    // `peer_fd` receives the other end of the player's socket pair.
    TestPlayer(TolmServer *server, int log_handle, const Setup &setup, std::shared_ptr<PlayerProbe> probe,
               int *peer_fd)
        : TolmPlayerConnection(make_pair(peer_fd), log_handle, setup.kind == PlayerKind::Rtmp ? CONN_RTMP : CONN_RTSP,
                               server, true),
          m_setup(setup),
          m_probe(std::move(probe))
    {
        m_role = TOLM_ROLE_CLIENT;
        m_identity.set_play_mode(setup.play_mode);
        m_identity.stream_name = setup.stream_name;
        m_identity.device_id = setup.device_id;
        m_identity.channel_id = setup.channel_id;
        m_identity.stream_type = setup.stream_type;
        // The test's end of the socket never writes; do not let the idle
        // rule end the player during a long test.
        m_recv_timeout = 600000;
        m_send_timeout = 600000;
    }

    // A player on a socket that a listener accepted (it starts on the
    // server thread and is handed to its worker once it knows its stream).
    TestPlayer(TolmServer *server, int fd, int log_handle, const Setup &setup, std::shared_ptr<PlayerProbe> probe)
        : TolmPlayerConnection(fd, log_handle, setup.kind == PlayerKind::Rtmp ? CONN_RTMP : CONN_RTSP, server, true),
          m_setup(setup),
          m_probe(std::move(probe))
    {
        m_role = TOLM_ROLE_CLIENT;
        m_identity.set_play_mode(setup.play_mode);
        m_recv_timeout = 600000;
        m_send_timeout = 600000;
    }

    ~TestPlayer() override
    {
        leave();
        m_probe->destroyed.store(true);
    }

    // Runs `task` on the worker thread at the player's next send pass.
    void post(std::function<void(TestPlayer *)> task)
    {
        std::lock_guard<std::mutex> l(m_tasks_mu);
        m_tasks.push_back(std::move(task));
    }

    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        m_probe->start_thread = pthread_self();
        worker->add_conn(this);
        m_source = worker->find(m_identity.play_mode, m_identity.stream_name);
        m_probe->source = m_source;
        m_source->add_player(this);
        m_joined = true;
        m_probe->started.store(true);
        if (m_source->is_device_has_stream()) {
            m_source->notify_device_client_online();
        } else if (m_source->get_connecting() == 0) {
            // Without a given URL the player builds the stream's pull URL
            // from its token, as players do.
            if (m_setup.pull_url.empty() && m_setup.generate_pull_url && generate_pull_url() == 0) {
                m_setup.pull_url = m_identity.pull_url;
            }
            if (!m_setup.pull_url.empty()) connect_device();
        }
        return 0;
    }

    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }

    // The test kinds' rules; a server's tests give their players the rules
    // of the server's own kinds.
    const PlayerRules &player_rules() const override
    {
        return m_setup.kind == PlayerKind::Rtmp ? PACKAGED_PLAYER : DIRECT_PLAYER;
    }

    void conn_close() override
    {
        leave();
        clear_fd();
        m_probe->closed.store(true);
    }

    int parse_message(char *, int) override { return 0; }

    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msg, bool key) override
    {
        ReceivedFrame f;
        f.type = msg->get_data_type();
        f.bytes.assign(msg->data(), msg->data() + msg->data_len());
        f.key = key;
        f.thread = pthread_self();
        std::lock_guard<std::mutex> l(m_probe->mu);
        m_probe->frames.push_back(std::move(f));
        return 0;
    }

    int notify_client_device_online() override
    {
        m_probe->online.fetch_add(1);
        return 0;
    }

    int notify_client_device_offline() override
    {
        m_probe->offline.fetch_add(1);
        conn_close();
        return 0;
    }

    int sent_vod_over() override
    {
        m_probe->vod_over.fetch_add(1);
        return 0;
    }

    int notify_client_talk_format(const DeviceTalkFormat &f) override
    {
        std::lock_guard<std::mutex> l(m_probe->mu);
        m_probe->talk_infos.push_back({f.codec, f.sample_rate, f.channels, f.bit_width});
        return 0;
    }

    bool check_timeout() override
    {
        std::vector<std::function<void(TestPlayer *)>> tasks;
        {
            std::lock_guard<std::mutex> l(m_tasks_mu);
            tasks.swap(m_tasks);
        }
        for (auto &t : tasks) t(this);
        return false;
    }

    // The connect a player makes for a stream without a device side.
    void connect_device()
    {
        auto *help = new CTolmConnectionHelp(CONN_TOLM, m_setup.pull_url, m_log_handle + 1, m_identity.stream_name,
                                             m_identity.device_id, m_identity.channel_id, m_identity.stream_type,
                                             m_server->get_rsa_public_key(), m_server);
        if (help->start(m_worker) == 0) {
            m_source->inc_connecting();
            m_probe->connects.fetch_add(1);
        } else {
            delete help;
            m_probe->connect_failures.fetch_add(1);
        }
    }

protected:
    static int make_pair(int *peer_fd)
    {
        int sv[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        *peer_fd = sv[1];
        return sv[0];
    }

    void leave()
    {
        if (!m_joined || m_source == nullptr) return;
        m_joined = false;
        m_source->del_player(this);
    }

    Setup m_setup;
    std::shared_ptr<PlayerProbe> m_probe;
    bool m_joined = false;
    std::mutex m_tasks_mu;
    std::vector<std::function<void(TestPlayer *)>> m_tasks;
};

// A connection that only runs what the test posts, on its worker's thread
// (at every send pass).  It never closes by itself.
class TaskConn : public TolmConnection {
public:
    TaskConn(TolmServer *server, int log_handle, int *peer_fd)
        : TolmConnection(make_pair(peer_fd), log_handle, CONN_TOLM, server, false)
    {
        m_recv_timeout = 3600000;
        m_send_timeout = 3600000;
    }
    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        return 0;
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
    bool check_timeout() override
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> l(m_mu);
            tasks.swap(m_tasks);
        }
        for (auto &t : tasks) t();
        return false;
    }
    // Runs `fn` on the worker and waits for it (false after 5 s).
    bool run(const std::function<void(TolmWorker *)> &fn)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> l(m_mu);
            m_tasks.push_back([this, fn, done]() {
                fn(m_worker);
                done->store(true);
            });
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done->load()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static int make_pair(int *peer_fd)
    {
        int sv[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        *peer_fd = sv[1];
        return sv[0];
    }
    std::mutex m_mu;
    std::vector<std::function<void()>> m_tasks;
};

// Waits until `pred` holds; false after `timeout_ms`.
inline bool wait_for(const std::function<bool()> &pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace streamtest
