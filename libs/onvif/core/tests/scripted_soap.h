// A device that answers each SOAP request with a reply of the test's
// choosing: listens on a free loopback port, reads every request whole
// (head and Content-Length body), keeps its text, and answers with the
// envelope that `reply` makes of it (HTTP 200; a reply starting with
// "FAULT " is sent as a sender fault with HTTP 400, its rest the
// subcode).  For replies no real-camera fake would give: 450 presets,
// odd tokens, unusual encoder options.
//
// Threads: one accept thread; requests() and the reply function are
// guarded by one lock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Serves from construction to destruction. Connections are handled one after another on the accept
// thread, one request each, so a client that stalls holds up those behind it. The thread works on
// this object, which is why it can't be copied.
class ScriptedSoap {
public:
    using Reply = std::function<std::string(const std::string &request)>;

    explicit ScriptedSoap(Reply reply) : m_reply(std::move(reply))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        // The port was left at 0, so the system picks a free one. If bind or listen fails, no
        // thread is started and port() stays 0, which a test can check.
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(m_fd, 16) != 0) return;
        socklen_t len = sizeof sa;
        // Reads back the port the system chose; url() needs it.
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        // Started last, because the thread uses the listening descriptor at once.
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedSoap()
    {
        m_stop = true;
        // Join before close: the thread may still be polling the descriptor, and a closed number
        // could be given to another socket. An idle thread sees the flag within about 50 ms. After
        // a failed bind there is nothing to join.
        if (m_thread.joinable()) m_thread.join();
        close(m_fd);
    }
    ScriptedSoap(const ScriptedSoap &) = delete;
    ScriptedSoap &operator=(const ScriptedSoap &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/onvif/ptz_service") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Waits while a reply is being made and takes effect from the next request on.
    void set_reply(Reply r)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_reply = std::move(r);
    }
    // Hands out a copy, so the caller can walk it while further requests come in.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_requests;
    }
    // The last request whose text holds `op` ("" when none).
    std::string last(const std::string &op)
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it)
            if (it->find(op) != std::string::npos) return *it;
        return "";
    }
    size_t count(const std::string &op)
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        // Counts requests and not occurrences, by plain substring: "GetOSD" also counts a request
        // for "GetOSDs".
        for (const std::string &r : m_requests) n += r.find(op) != std::string::npos;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_requests.clear();
    }

    static std::string envelope(const std::string &body)
    {
        // A reply body may use the prefixes declared here; any other it has to declare itself.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
               "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
               "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
               "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
               "xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>" +
               body + "</env:Body></env:Envelope>";
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short timeout lets the loop look at m_stop again when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            close(c);
        }
    }
    void serve(int c)
    {
        std::string in;
        char buf[8192];
        // npos stands for a head that has not fully arrived, so the total length is not known yet.
        size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            pollfd p{c, POLLIN, 0};
            // After three seconds of silence the request is dropped: it is neither recorded nor
            // answered.
            if (poll(&p, 1, 3000) <= 0) return;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                size_t cl = in.find("Content-Length:");
                // The header counts only in this exact spelling and before the end of the head;
                // without it the body is taken as empty. The 15 skips the header's name and colon.
                // With the head ending at 200 and a length of 50, need becomes 200 + 4 + 50 = 254.
                size_t len = cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 15)) : 0;
                need = head + 4 + len;
            }
        }
        std::string body;
        int status = 200;
        {
            std::lock_guard<std::mutex> g(m_mu);
            // Recorded before the answer goes out, so a test that has its reply also finds the
            // request.
            m_requests.push_back(in);
            // Runs under the lock, so a reply function must not call requests(), last(), count(),
            // clear() or set_reply() on this object; it would wait for itself.
            body = m_reply ? m_reply(in) : "";
        }
        if (body.rfind("FAULT ", 0) == 0) {
            status = 400;
            // The six characters of "FAULT " are cut off and the rest becomes the subcode.
            body = envelope("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" +
                            body.substr(6) + "</env:Value></env:Subcode></env:Code><env:Reason><env:Text>refused"
                                             "</env:Text></env:Reason></env:Fault>");
        } else {
            body = envelope(body);
        }
        std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                          "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        size_t off = 0;
        while (off < out.size()) {
            // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error here, where a signal would end the test program.
            ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    Reply m_reply;
    std::mutex m_mu;
    std::vector<std::string> m_requests;
    // Atomic because the destructor sets it while the accept thread reads it without the lock.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    int m_fd = -1;
    int m_port = 0;
};
