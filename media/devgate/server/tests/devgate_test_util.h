// Helpers of devgate's server tests: a minimal connection with the facts
// the disconnect orders look at, socket pairs and polling waits.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devgate_connection.h"
#include "net/tolm_connection.h"
#include "platform/media_url_token.h"
#include "net/tolm_worker.h"
#include "tests/support/socket_wait.h"

namespace dgtest {

struct Probe {
    std::atomic<int> closes{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> started{false};
};

class FakeConn : public TolmConnection {
public:
    FakeConn(int fd, TolmServer *server, std::shared_ptr<Probe> probe)
        : TolmConnection(fd, 3000, CONN_TOLM, server, false), m_probe(std::move(probe))
    {
    }
    ~FakeConn() override { m_probe->destroyed = true; }
    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        if (on_start) on_start(this);
        // Set last, so a test that has seen it can rely on the registration and on whatever
        // on_start did.
        m_probe->started = true;
        return 0;
    }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return 0;
    }
    void conn_close() override
    {
        // A counter, not a flag, lets a test tell one close from a repeated one. Closing does not
        // delete the object; the destructor reports that separately.
        m_probe->closes++;
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    // Call it before the connection is handed to a worker, whose thread reads these fields
    // afterwards. The channel is kept as text, so 1 becomes "1".
    void set_facts(const std::string &device, int channel, const std::string &user, const std::string &mode, int role)
    {
        m_identity.device_id = device;
        m_identity.channel_id = std::to_string(channel);
        m_identity.user_id = user;
        m_identity.set_play_mode(mode);
        m_role = role;
    }
    // Optional hook that runs inside start(), on the thread that called it; it has to be set
    // before the hand-over.
    std::function<void(FakeConn *)> on_start;

private:
    std::shared_ptr<Probe> m_probe;
};

using Pair = qorv::test::LocalSocketPair;

// A devgate session as the server sees it: its token, device id and device
// stream key.
class FakeSession : public devgate::DevgateConnection {
public:
    FakeSession(int fd, ::TolmServer *server, std::shared_ptr<Probe> probe)
        : devgate::DevgateConnection(fd, 3100, CONN_TOLM, server), m_probe(std::move(probe))
    {
    }
    ~FakeSession() override { m_probe->destroyed = true; }
    int start(::TolmWorker *worker) override
    {
        m_worker = worker;
        worker->add_conn(this);
        // Stored before the started flag, so a test that waited for the flag finds the worker
        // here.
        started_on = worker;
        m_probe->started = true;
        return 0;
    }
    void conn_close() override
    {
        m_probe->closes++;
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    void wait_with(const std::string &token, const std::string &device, const std::string &key)
    {
        m_identity.token = token;
        m_identity.device_id = device;
        m_device_stream_key = key;
        // The stream name is derived from the key: "K" gives "K_01".
        m_identity.stream_name = key + "_01";
    }
    void TokenParamSync(const TokenParam &param) override { synced_user = param.user_id; }

    std::atomic<::TolmWorker *> started_on{nullptr};
    std::string synced_user;

private:
    std::shared_ptr<Probe> m_probe;
};

using qorv::test::wait_for;

}  // namespace dgtest
