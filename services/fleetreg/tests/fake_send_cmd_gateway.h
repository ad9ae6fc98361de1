// A stand-in for a gateway instance's inner send_cmd route (gbsignal,
// extgate, federator) until those services exist: it records every request
// and answers the errorcode a test sets.
//
// Threads: the server answers on its own threads; every public method may
// be called from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fleetreg::test {

using nlohmann::json;

class FakeGateway {
public:
    FakeGateway()
    {
        m_server.Post(R"(/v1/paas/inner/access_service/send_cmd/(.*))",
                      [this](const httplib::Request &r, httplib::Response &w) {
                          json j = json::parse(r.body, nullptr, false);
                          {
                              std::lock_guard<std::mutex> g(m_mu);
                              m_got.push_back({r.matches[1], j, r.get_header_value("Authorization")});
                          }
                          m_cv.notify_all();
                          if (garbled) return w.set_content("not a reply", "text/plain");
                          w.set_content(json{{"method", "x"},
                                             {"error", {{"errorcode", answer.load()}, {"message", "m"}}}}
                                            .dump(),
                                        "application/json");
                      });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeGateway()
    {
        m_server.stop();
        m_thread.join();
    }
    struct Got {
        std::string id;
        json body;
        std::string authorization;
    };
    // Waits for the n-th request (1-based) to arrive.
    bool WaitFor(size_t n, Got &out)
    {
        std::unique_lock<std::mutex> g(m_mu);
        if (!m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_got.size() >= n; })) return false;
        out = m_got[n - 1];
        return true;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_got.size();
    }
    int port() const { return m_port; }
    std::atomic<int> answer{0};  // the errorcode every reply carries
    std::atomic<bool> garbled{false};  // answer a body that is not JSON

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Got> m_got;
};

}  // namespace fleetreg::test
