// A small RTMP server of the tests' own on the stack's server session: it
// listens on a free loopback port, takes one connection at a time on a
// thread of its own, answers connect, createStream, play and publish as the
// session's standard answers go, and records what the client sent (command
// names, the raw command bodies, media and data messages).  A test can
// hand it command or data messages to send to the client.  Driven by our
// own streams and by ffmpeg as an RTMP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_server_session.h"

namespace vrx_test {

struct Received {
    uint8_t type;
    uint32_t timestamp;
    std::string body;
};

class TestRtmpServer {
public:
    TestRtmpServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_listen, (sockaddr *)&a, sizeof(a)) != 0 || listen(m_listen, 8) != 0) return;
        socklen_t len = sizeof(a);
        getsockname(m_listen, (sockaddr *)&a, &len);
        m_port = ntohs(a.sin_port);
        if (pipe(m_wake) != 0) return;
        m_thread = std::thread([this] { run(); });
    }
    ~TestRtmpServer()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        poke();
        if (m_thread.joinable()) m_thread.join();
        close(m_listen);
        if (m_wake[0] >= 0) close(m_wake[0]);
        if (m_wake[1] >= 0) close(m_wake[1]);
    }
    int port() const { return m_port; }
    std::string url(const std::string &path) const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + path; }

    // Sent to the client of the current connection: a command (type 20)
    // on message stream 0, or a data message (type 18) on stream 1.
    void send_command(const std::string &body) { queue(20, body); }
    void send_data(const std::string &body) { queue(18, body); }
    // Closes the current connection from the server's side.
    void drop()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_drop = true;
        }
        poke();
    }

    // Waits until `pred` (called under the server's lock) holds.
    bool wait(const std::function<bool()> &pred, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    // Read under the lock (inside wait's predicate, or with lock()).
    std::vector<std::string> commands;      // names, in order
    std::vector<std::string> raw_commands;  // whole bodies, in order
    std::vector<Received> media;            // audio, video and data messages
    std::string published, played;
    // When set (under the server's lock, before the client connects): the
    // command body sent as the answer to connect instead of the standard one.
    std::string connect_answer;
    int connections = 0;
    int closed_connections = 0;
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_lock); }

private:
    class Session : public vrx::RtmpServerSession {
    public:
        Session(TestRtmpServer *s, int fd) : RtmpServerSession(0, vrx::RtmpServerSessionLimits{}), m_s(s), m_fd(fd) {}
        void send_raw(uint8_t type, int cid, int sid, const std::string &body)
        {
            vrx::VrxMessageHeader h;
            h.message_type = type;
            h.payload_length = (int)body.size();
            h.stream_id = sid;
            h.perfer_cid = cid;
            send_message_chunks(h, body.data(), (int)body.size(), out_chunk_size());
        }
        uint64_t received = 0;
        bool failed = false;

    protected:
        int send_to_peer(const char *data, int len, vrx::RtmpSendKind) override
        {
            for (int done = 0; done < len;) {
                ssize_t n = ::send(m_fd, data + done, (size_t)(len - done), MSG_NOSIGNAL);
                if (n <= 0) {
                    failed = true;
                    return -1;
                }
                done += (int)n;
            }
            return 0;
        }
        uint64_t peer_received_bytes() override { return received; }
        int on_message(vrx::VrxCommonMessage *msg) override
        {
            if (msg->header.is_video() || msg->header.is_audio() || msg->header.is_amf0_data()) {
                std::lock_guard<std::mutex> l(m_s->m_lock);
                m_s->media.push_back({(uint8_t)msg->header.message_type, (uint32_t)msg->header.timestamp,
                                      std::string(msg->payload, (size_t)msg->size)});
                m_s->m_changed.notify_all();
                return 0;
            }
            if (msg->header.is_amf0_command()) {
                std::lock_guard<std::mutex> l(m_s->m_lock);
                m_s->raw_commands.emplace_back(msg->payload, (size_t)msg->size);
                m_s->m_changed.notify_all();
            }
            vrx::VrxPacket *p = nullptr;
            if (decode_message(msg, &p) != 0 || p == nullptr) return 0;
            std::unique_ptr<vrx::VrxPacket> owner(p);
            // The command is on record before it is answered: a client that
            // has its answer may look at once.
            std::string name;
            if (dynamic_cast<vrx::VrxConnectAppPacket *>(p)) name = "connect";
            else if (dynamic_cast<vrx::VrxCreateStreamPacket *>(p)) name = "createStream";
            else if (dynamic_cast<vrx::VrxPlayPacket *>(p)) name = "play";
            else if (dynamic_cast<vrx::VrxPublishPacket *>(p)) name = "publish";
            else if (auto *f = dynamic_cast<vrx::VrxFMLEStartPacket *>(p)) name = f->command_name;
            else if (auto *call = dynamic_cast<vrx::VrxCallPacket *>(p)) name = call->command_name;
            if (!name.empty()) {
                std::lock_guard<std::mutex> l(m_s->m_lock);
                if (auto *pl = dynamic_cast<vrx::VrxPlayPacket *>(p)) m_s->played = pl->stream_name;
                if (auto *pub = dynamic_cast<vrx::VrxPublishPacket *>(p)) m_s->published = pub->stream_name;
                m_s->commands.push_back(name);
                m_s->m_changed.notify_all();
            }
            if (auto *c = dynamic_cast<vrx::VrxConnectAppPacket *>(p)) {
                std::string own;
                {
                    std::lock_guard<std::mutex> l(m_s->m_lock);
                    own = m_s->connect_answer;
                }
                if (!own.empty()) {
                    send_raw(20, 3, 0, own);
                    return 0;
                }
                vrx::VrxServerSignature sig{"s", "test", "l", "c", "p", "a"};
                answer_connect(c->transaction_id, 0, sig, "127.0.0.1", 2500000, 4096);
            } else if (auto *cs = dynamic_cast<vrx::VrxCreateStreamPacket *>(p)) {
                answer_create_stream(cs->transaction_id, 1);
            } else if (dynamic_cast<vrx::VrxPlayPacket *>(p)) {
                vrx::VrxOnStatusCallPacket st;
                st.data->set("level", vrx::VrxAmf0Any::str("status"));
                st.data->set("code", vrx::VrxAmf0Any::str("NetStream.Play.Start"));
                st.data->set("description", vrx::VrxAmf0Any::str("playing"));
                send_packet(&st, 1);
            } else if (dynamic_cast<vrx::VrxPublishPacket *>(p)) {
                send_publish_start(1);
            } else if (auto *f = dynamic_cast<vrx::VrxFMLEStartPacket *>(p)) {
                answer_call(f->transaction_id);
            }
            return 0;
        }

    private:
        TestRtmpServer *m_s;
        int m_fd;
    };

    void poke()
    {
        char c = 1;
        ssize_t n = write(m_wake[1], &c, 1);
        (void)n;
    }
    void queue(uint8_t type, const std::string &body)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_outbox.push_back({type, 0, body});
        }
        poke();
    }
    void run()
    {
        for (;;) {
            {
                // A stop may have come while a connection was served (its
                // wake-up already read there).
                std::lock_guard<std::mutex> l(m_lock);
                if (m_stop) return;
            }
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                char c[64];
                ssize_t n = read(m_wake[0], c, sizeof(c));
                (void)n;
            }
            {
                std::lock_guard<std::mutex> l(m_lock);
                if (m_stop) return;
                m_outbox.clear();
                m_drop = false;
            }
            if (!(p[0].revents & POLLIN)) continue;
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
            std::lock_guard<std::mutex> l(m_lock);
            ++closed_connections;
            m_changed.notify_all();
        }
    }
    void serve(int fd)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++connections;
            m_changed.notify_all();
        }
        Session s(this, fd);
        std::string pending;
        char buf[65536];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                char c[64];
                ssize_t n = read(m_wake[0], c, sizeof(c));
                (void)n;
            }
            std::vector<Received> out;
            {
                std::lock_guard<std::mutex> l(m_lock);
                if (m_stop || m_drop) {
                    m_drop = false;
                    return;
                }
                out.swap(m_outbox);
            }
            for (const Received &r : out) s.send_raw(r.type, r.type == 20 ? 3 : 5, r.type == 20 ? 0 : 1, r.body);
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            s.received += (uint64_t)n;
            pending.append(buf, (size_t)n);
            int used = 0;
            if (s.parse(pending.data(), (int)pending.size(), &used) < 0 || s.failed) return;
            pending.erase(0, (size_t)used);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_drop = false;
    std::vector<Received> m_outbox;
};

}  // namespace vrx_test
