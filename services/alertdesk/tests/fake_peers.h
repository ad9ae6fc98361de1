// Small stand-ins for the peers of the alarm service in tests: one HTTP
// server answering the recording service's credential route, the picture
// service's upload-URL route and the metrics collector's push route with
// canned replies, remembering what it was sent.
//
// Threads: the server runs on a thread of its own; the recorded requests
// and the canned replies are guarded by one mutex.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alertdesk_test {

struct Seen {
    std::string path, body, authorization;
};

class FakePeers {
public:
    FakePeers()
    {
        for (const char *p : {"/v1/paas/archivist/recordings/get_temporary_aksk", "/v1/paas/orvane/get_pic_upload_url",
                              "/api/collector/push"}) {
            m_server.Post(p, [this](const httplib::Request &r, httplib::Response &w) {
                std::unique_lock<std::mutex> g(m_mu);
                m_seen.push_back({r.path, r.body, r.get_header_value("Authorization")});
                auto it = m_replies.find(r.path);
                if (it != m_replies.end()) {
                    w.status = it->second.first;
                    w.set_content(it->second.second, "application/json");
                }
                m_cv.notify_all();
            });
        }
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakePeers()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(m_port); }
    void reply(const std::string &path, int status, const std::string &body)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_replies[path] = {status, body};
    }
    std::vector<Seen> seen(const std::string &path)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Seen> out;
        for (auto &s : m_seen)
            if (s.path == path) out.push_back(s);
        return out;
    }
    // Waits until `path` has been called `n` times.
    bool wait(const std::string &path, size_t n, int ms)
    {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t c = 0;
            for (auto &s : m_seen) c += s.path == path;
            return c >= n;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_seen.clear();
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
    std::map<std::string, std::pair<int, std::string>> m_replies;
};

}  // namespace alertdesk_test
