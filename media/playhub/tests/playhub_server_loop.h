// The in-process playhub tests' server running on its own thread, and
// code run on the worker that owns a stream.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "tests/stream_test_player.h"

namespace playhub_test {

// The server loop on its own thread, stopped and joined on destruction.
class ServerLoop {
public:
    explicit ServerLoop(TolmServer &s) : m_server(s), m_thread([this]() { m_server.run(); }) {}
    ~ServerLoop()
    {
        m_server.set_stop();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    TolmServer &m_server;
    std::thread m_thread;
};

// Runs code on the worker that owns a stream.
class WorkerTasks {
public:
    WorkerTasks(TolmServer &server, const std::string &stream_name)
    {
        m_tasks = new streamtest::TaskConn(&server, 9100, &m_peer);
        server.get_worker(stream_name)->add_new_conn(m_tasks);
    }
    ~WorkerTasks()
    {
        if (m_peer >= 0) ::close(m_peer);
    }
    bool run(const std::function<void(TolmWorker *)> &fn) { return m_tasks->run(fn); }

private:
    int m_peer = -1;
    streamtest::TaskConn *m_tasks;
};

}  // namespace playhub_test
