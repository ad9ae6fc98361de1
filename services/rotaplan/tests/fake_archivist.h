// A stand-in recording node for tests: the node's HTTP routes that the
// record-plan service calls, answering as a node does, remembering every
// call with its bearer header, and knowing which channels it records.
//
// Threads: the server runs on a thread of its own; state behind one mutex.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rotaplan_test {

// One request as received, kept whatever the reply was, so a test can also examine refused calls.
struct Call {
    std::string path;
    nlohmann::json body;
    std::string authorization;
};

class FakeArchivist {
public:
    FakeArchivist()
    {
        using nlohmann::json;
        // Registers a POST route whose handler logs the call and builds the reply under m_mu. The
        // route functions may therefore use the state directly, but must not call the public
        // methods that lock m_mu again.
        auto on = [this](const char *path, auto fn) {
            m_server.Post(path, [this, path, fn](const httplib::Request &r, httplib::Response &w) {
                // With exceptions turned off, a malformed body gives a discarded value instead of
                // throwing inside the server thread.
                json body = json::parse(r.body, nullptr, false);
                json reply;
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_calls.push_back({path, body, r.get_header_value("Authorization")});
                    reply = fn(body);
                }
                // Sent after every call, whichever route it hit; waitRecording tests its own
                // condition again.
                m_cv.notify_all();
                w.set_content(reply.dump(), "application/json");
            });
        };
        on("/v1/paas/archivist/recordings/start", [this](const json &b) {
            // A refused start leaves the recording set as it was.
            if (startCode != 1000) return json{{"code", startCode}, {"msg", "illegal parameters"}};
            for (auto &c : b["channels"]) recording.insert(key(c));
            return json{{"code", 1000}, {"msg", "success"}};
        });
        on("/v1/paas/archivist/recordings/stop", [this](const json &b) {
            for (auto &c : b["channels"]) recording.erase(key(c));
            return json{{"code", 1000}, {"msg", "success"}};
        });
        on("/v1/paas/archivist/recordings/check_tasks_exists", [this](const json &b) {
            json list = json::array();
            // Answers for each channel in the order asked, including those not recorded.
            for (auto &c : b["channels"])
                list.push_back({{"device_id", c["device_id"]}, {"channel_id", c["channel_id"]}, {"exists", recording.count(key(c)) > 0}});
            return json{{"code", 1000}, {"msg", "success"}, {"data", {{"channels", list}}}};
        });
        on("/v1/paas/archivist/splice/device_record/start", [this](const json &) {
            // The counter moves only on success, so the accepted tasks are task-1, task-2 and so
            // on without gaps.
            return json{{"code", spliceCode}, {"msg", spliceCode == 1000 ? "success" : "exceed max duration"},
                        {"data", {{"task_id", spliceCode == 1000 ? "task-" + std::to_string(++m_tasks) : ""}, {"task_status", 1}}}};
        });
        on("/v1/paas/archivist/splice/delete", [](const json &) { return json{{"code", 1000}, {"msg", "success"}}; });
        // The port is bound before the thread starts, so port() is valid as soon as the
        // constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeArchivist()
    {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    bool records(const std::string &dev, int ch)
    {
        std::lock_guard<std::mutex> g(m_mu);
        return recording.count(dev + "-" + std::to_string(ch)) > 0;
    }
    // Waits until the node records (or no longer records) the channel.
    bool waitRecording(const std::string &dev, int ch, bool want, int ms)
    {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms),
                             [&] { return (recording.count(dev + "-" + std::to_string(ch)) > 0) == want; });
    }
    // Hands out copies in order of arrival, so the caller can read them while the server goes on
    // logging.
    std::vector<Call> calls(const std::string &path)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Call> out;
        for (auto &c : m_calls)
            if (c.path == path) out.push_back(c);
        return out;
    }
    // Takes effect from the next start request; any code but 1000 makes the node refuse.
    void setStartCode(int c)
    {
        std::lock_guard<std::mutex> g(m_mu);
        startCode = c;
    }
    void setSpliceCode(int c)
    {
        std::lock_guard<std::mutex> g(m_mu);
        spliceCode = c;
    }

private:
    // Must build the same text as records() and waitRecording(), such as "cam-1", or their lookups
    // would miss. A missing channel_id counts as 0.
    static std::string key(const nlohmann::json &c)
    {
        return c.value("device_id", std::string()) + "-" + std::to_string(c.value("channel_id", 0));
    }
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Call> m_calls;
    // Being a set, it holds a channel started twice only once, and stopping an unknown channel
    // changes nothing.
    std::set<std::string> recording;
    int startCode = 1000;
    int spliceCode = 1000;
    int m_tasks = 0;
};

}  // namespace rotaplan_test
