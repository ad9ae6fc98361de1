// Randomized replies for the outgoing HTTP client: a loopback server answers
// each request with the input's bytes and closes, and the client must come
// back with a result (never crash, hang or read out of bounds).  What it
// returns must hang together: a reply it took as whole has a status of
// three digits and a body no longer than the bytes sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "utils/http_request.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// One connection at a time: reads the request's head, writes the reply
// bytes set for it, closes.
class ReplyServer {
public:
    ReplyServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        check(listen(m_fd, 16) == 0);
        socklen_t len = sizeof a;
        check(getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
        m_port = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    int port() const { return m_port; }
    void set_reply(std::string reply)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_reply = std::move(reply);
    }

private:
    void serve()
    {
        for (;;) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> l(m_mu);
                reply = m_reply;
            }
            for (size_t off = 0; off < reply.size();) {
                ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            close(c);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::mutex m_mu;
    std::string m_reply;
};

ReplyServer &server()
{
    static ReplyServer *s = new ReplyServer();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every input is one loopback connection: fewer rounds than the
    // in-memory targets keep the run short and the port range untouched.
    setenv("FUZZ_ITERATIONS", "3000", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the request; the rest is the reply.
    const bool head = (data[0] & 1) != 0;
    const bool v2 = (data[0] & 2) != 0;
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    // Most inputs get a real status line in front, so the header and body
    // readers are reached and not only the status line's check.
    if ((data[0] & 4) != 0)
        reply = "HTTP/1.1 200 OK\r\n" + reply;
    server().set_reply(reply);
    svc::utils::HTTPClient client;
    client.SetConnectTimeout(2);
    client.SetResponseTimeout(2);
    const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/fuzz";
    if (v2) {
        svc::utils::HTTPHeadResult r = client.DoV2(head ? "HEAD" : "GET", url, nullptr, nullptr);
        if (r.err.ok())
            check(r.status >= 100 && r.status <= 999);
    } else {
        svc::utils::HTTPResult r = client.Do(head ? "HEAD" : "GET", url, nullptr, nullptr);
        if (r.err.ok()) {
            check(r.status >= 100 && r.status <= 999);
            check(r.body.size() <= reply.size());
        }
    }
    return 0;
}
