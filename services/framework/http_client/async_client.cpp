/*
 * Sends HTTP requests without blocking the caller, all plain http on one epoll thread. Send builds
 * the request's bytes and puts them in an inbox; the loop sorts them into one queue per server,
 * hands them to that server's connections, several in flight on each, and matches answers to
 * requests by order. A completion runs on the loop's thread, on a helper's for https, or on the
 * caller's for a request refused at once. Servers, connections and queues belong to the loop alone
 * and need no lock; the inbox and the helpers' queue each have their own.
 */
#include "http_client/async_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "httpwire/http1.h"
#include "utils/http_request.h"

namespace svc::http_client {

namespace {

using Clock = std::chrono::steady_clock;

// The port starts as 80, and the scheme or an explicit port replaces it. Two spellings of one
// server, with and without :80, are two authorities and so get separate queues and connections.
struct Url {
    bool tls = false;
    std::string host;  // without brackets
    uint16_t port = 80;
    std::string authority;  // as written: the Host header and the pool's key
    std::string target;     // path and query, at least "/"
};

// Splits an absolute URL; false with why when it is refused. An authority of h:8080 followed
// directly by ?x=1 gives the host h, the port 8080 and the target /?x=1, the slash being added
// because a request line needs a path. The scheme is matched in lower case only, and user names in
// the authority are refused.
bool parseUrl(const std::string &url, Url &out, std::string &why)
{
    std::string_view s(url);
    if (s.substr(0, 7) == "http://") {
        s.remove_prefix(7);
    } else if (s.substr(0, 8) == "https://") {
        out.tls = true;
        out.port = 443;
        s.remove_prefix(8);
    } else {
        why = "not an http or https URL";
        return false;
    }
    const size_t slash = s.find_first_of("/?");
    std::string_view auth = s.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
    if (out.target[0] == '?') out.target.insert(0, "/");
    if (auth.empty() || auth.find('@') != std::string_view::npos) {
        why = "bad host in URL";
        return false;
    }
    out.authority = std::string(auth);
    std::string_view host = auth, port;
    // Brackets enclose an IPv6 address, whose own colons must not be read as the start of a port,
    // so the port is looked for only after the closing bracket.
    if (auth[0] == '[') {
        const size_t close = auth.find(']');
        if (close == std::string_view::npos) {
            why = "bad host in URL";
            return false;
        }
        host = auth.substr(1, close - 1);
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                why = "bad host in URL";
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
        host = auth.substr(0, colon);
        port = auth.substr(colon + 1);
    }
    if (host.empty()) {
        why = "bad host in URL";
        return false;
    }
    if (!port.empty()) {
        unsigned v = 0;
        // At most five digits keep v below 100000, so the sum cannot overflow before the range is
        // tested.
        if (port.size() > 5) {
            why = "bad port in URL";
            return false;
        }
        for (char c : port) {
            if (c < '0' || c > '9') {
                why = "bad port in URL";
                return false;
            }
            v = v * 10 + unsigned(c - '0');
        }
        if (v == 0 || v > 65535) {
            why = "bad port in URL";
            return false;
        }
        out.port = uint16_t(v);
    }
    out.host = std::string(host);
    return true;
}

bool sameNameCI(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A carriage return is dropped at the end only, which lets parseHead split lines at the line feed
// alone.
std::string_view trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

// Whether a comma-separated header value holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (sameNameCI(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// A plain http request from Send to its completion, owned by one place at a time: the inbox, a
// server's queue or a connection's inflight. wire is kept after it is written so that it can be
// sent a second time, and tries counts how often it was handed to a connection.
struct Req {
    std::string wire;
    AsyncClient::Done done;
    Clock::time_point deadline;
    int tries = 0;
};
using ReqPtr = std::unique_ptr<Req>;

struct Server;

// One answer as it is read off a connection.
struct Answer {
    bool haveHead = false;
    int status = 0;
    bool chunked = false;
    bool untilClose = false;
    bool closeAfter = false;
    size_t length = 0;
    std::optional<httpwire::ChunkedDecoder> chunks;
    std::string body;
    size_t scanFrom = 0;
};

// Lives in its Server's conns and is destroyed by end, so a reference to it must not be used after
// a call that ended it. Its address is what epoll hands back with an event. Answers carry no mark
// of their request: the front of inflight is the one being answered.
struct Conn {
    Server *server = nullptr;
    int fd = -1;
    bool connecting = true;
    bool closing = false;  // takes no more requests
    uint32_t watching = 0;
    Clock::time_point connectDeadline;
    Clock::time_point lastUse;
    std::string out;
    size_t outOff = 0;
    std::deque<ReqPtr> inflight;  // written or being written, in order
    bool frontGotBytes = false;   // bytes of the front request's answer came
    std::string in;
    Answer answer;
};

// Conn keeps a raw pointer to its Server; entries are held by unique_ptr and are not removed while
// the loop runs, so the pointer stays good when the map grows.
struct Server {
    Url url;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    Clock::time_point resolvedAt;
    std::deque<ReqPtr> queue;
    std::vector<std::unique_ptr<Conn>> conns;
};

}  // namespace

struct AsyncClient::Impl {
    AsyncOptions opt;
    std::atomic<size_t> pending{0};
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> resent{0};

    int ep = -1;
    int wake = -1;
    std::thread loop;

    std::mutex inboxMu;
    std::vector<std::pair<Url, ReqPtr>> inbox;
    bool stopping = false;  // under inboxMu

    // The loop's own state.
    std::unordered_map<std::string, std::unique_ptr<Server>> servers;

    // Helpers for https.
    std::mutex helpMu;
    std::condition_variable helpCv;
    std::deque<std::function<void(bool)>> helpQueue;  // argument: stopping
    std::vector<std::thread> helpers;
    bool helpStop = false;

    // The count falls before the completion runs, so a completion that sends a new request can use
    // the place just freed. Completions may run in the middle of the loop's work; a plain http
    // Send from one only adds to the inbox and leaves the queues and connections being walked
    // untouched.
    void finish(Req &r, AsyncResult &&res)
    {
        AsyncClient::Done d = std::move(r.done);
        pending.fetch_sub(1);
        if (d) d(std::move(res));
    }
    void fail(ReqPtr r, const std::string &why)
    {
        AsyncResult res;
        res.err = Error::New(why);
        finish(*r, std::move(res));
    }

    // Sets the events wanted, with a system call only when they change. A zero in watching means
    // the descriptor is not in the epoll set yet and has to be added rather than modified.
    void watch(Conn &c, uint32_t events)
    {
        if (c.watching == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &c;
        epoll_ctl(ep, c.watching ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.watching = events;
    }

    bool resolve(Server &s, std::string &why)
    {
        const Clock::time_point now = Clock::now();
        if (s.addrLen && (now - s.resolvedAt < std::chrono::seconds(60))) return true;
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        if (inet_pton(AF_INET, s.url.host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(s.url.port);
            std::memcpy(&s.addr, &v4, sizeof v4);
            s.addrLen = sizeof v4;
        } else if (inet_pton(AF_INET6, s.url.host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(s.url.port);
            std::memcpy(&s.addr, &v6, sizeof v6);
            s.addrLen = sizeof v6;
        } else {
            // A name: looked up here, on the loop, and kept a minute (the
            // registries are named by address in practice).
            addrinfo hints{}, *res = nullptr;
            hints.ai_socktype = SOCK_STREAM;
            const int rc = getaddrinfo(s.url.host.c_str(), std::to_string(s.url.port).c_str(), &hints, &res);
            if (rc != 0 || !res) {
                why = std::string("resolve ") + s.url.host + ": " + gai_strerror(rc);
                return false;
            }
            std::memcpy(&s.addr, res->ai_addr, res->ai_addrlen);
            s.addrLen = res->ai_addrlen;
            freeaddrinfo(res);
        }
        s.resolvedAt = now;
        return true;
    }

    // A new connection to `s`, connecting; false with `why` when none can
    // be begun.
    bool open(Server &s, std::string &why)
    {
        if (!resolve(s, why)) return false;
        const int fd = socket(s.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->server = &s;
        c->fd = fd;
        c->connectDeadline = Clock::now() + std::chrono::milliseconds(opt.connectTimeoutMs);
        c->lastUse = Clock::now();
        // A non-blocking connect normally reports EINPROGRESS, and the outcome arrives later as an
        // event; an rc of zero means it was completed on the spot and the connection can take
        // requests at once.
        const int rc = connect(fd, reinterpret_cast<sockaddr *>(&s.addr), s.addrLen);
        if (rc != 0 && errno != EINPROGRESS) {
            why = "connect to " + s.url.authority + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        opened.fetch_add(1);
        Conn &ref = *c;
        s.conns.push_back(std::move(c));
        if (rc == 0) {
            ref.connecting = false;
            watch(ref, EPOLLIN);
        } else {
            watch(ref, EPOLLOUT);
        }
        return true;
    }

    // Ends a connection.  Its requests not answered go back to the front of
    // their server's queue in their order (once: a second end fails them),
    // except one whose answer had begun, which fails with `why`, and those
    // due by `due` (time-outs), which fail as timed out.
    void end(Conn &c, const std::string &why, Clock::time_point due = Clock::time_point::min())
    {
        Server &s = *c.server;
        if (c.fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
        }
        std::deque<ReqPtr> left = std::move(c.inflight);
        bool front = true;
        std::vector<ReqPtr> back;
        for (ReqPtr &r : left) {
            const bool begun = front && c.frontGotBytes;
            front = false;
            // The default due is the earliest instant there is, so this matches only when a caller
            // passes a real time. Being tested first, it makes a late request report the time-out
            // even if part of its answer had come.
            if (r->deadline <= due) {
                fail(std::move(r), "timed out waiting for the answer");
            } else if (begun) {
                fail(std::move(r), why);
            } else if (r->tries < 2) {
                // tries is 1 after the first hand-over and 2 after the second, so a request is
                // handed out at most twice.
                back.push_back(std::move(r));
            } else {
                fail(std::move(r), why);
            }
        }
        // push_front turns the order round, so the walk runs backwards: for B and C, C is pushed
        // first and B then lands ahead of it.
        for (auto it = back.rbegin(); it != back.rend(); ++it) {
            resent.fetch_add(1);
            s.queue.push_front(std::move(*it));
        }
        // The erase destroys c, so no caller may use it after end returns. The loop breaks at
        // once, the iterator being no longer good.
        for (auto it = s.conns.begin(); it != s.conns.end(); ++it) {
            if (it->get() == &c) {
                s.conns.erase(it);
                break;
            }
        }
    }

    // Writes the pending bytes until they are gone or the socket is full; then EPOLLOUT is
    // watched, outOff keeps the place and onEvents calls again. A send error ends the connection,
    // which destroys c.
    void flush(Conn &c)
    {
        while (c.outOff < c.out.size()) {
            // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error here instead of a
            // SIGPIPE, which by default ends the process.
            const ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
            if (n > 0) {
                c.outOff += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(c, EPOLLIN | EPOLLOUT);
                return;
            }
            end(c, std::string("send: ") + std::strerror(errno));
            return;
        }
        c.out.clear();
        c.outOff = 0;
        // EPOLLOUT is dropped once all is written: a socket with room stays writable, and the
        // level-triggered loop would spin.
        watch(c, EPOLLIN);
    }

    // Hands the server's queued requests to its open connections, opening
    // more while the queue needs them.
    void dispatch(Server &s)
    {
        while (!s.queue.empty()) {
            Conn *best = nullptr;
            size_t connecting = 0;
            for (auto &c : s.conns) {
                if (c->connecting) {
                    ++connecting;
                    continue;
                }
                if (c->closing || c->inflight.size() >= opt.pipeline) continue;
                if (!best || c->inflight.size() < best->inflight.size()) best = c.get();
            }
            if (!best) {
                // Stops opening at the limit, or when the connections still being made can carry
                // the whole queue. With a pipeline of 4 and 10 requests waiting, 4 and then 8
                // places are too few, so a third connection is begun, and 12 places are enough.
                if (s.conns.size() >= opt.connections || connecting * opt.pipeline >= s.queue.size()) return;
                std::string why;
                if (!open(s, why)) {
                    // No connection can be begun: what waits fails, unless a
                    // connection of this server is still there to take it.
                    if (s.conns.empty()) failQueue(s, why);
                    return;
                }
                continue;
            }
            ReqPtr r = std::move(s.queue.front());
            s.queue.pop_front();
            ++r->tries;
            if (best->inflight.empty()) best->frontGotBytes = false;
            best->out += r->wire;
            best->inflight.push_back(std::move(r));
            best->lastUse = Clock::now();
            // The next request goes to the least loaded connection: a
            // second one written now joins this one in the same write.
            if (opt.pipeline == 1 || best->inflight.size() >= opt.pipeline || s.queue.empty()) flush(*best);
        }
        for (auto &c : s.conns)
            if (!c->connecting && c->outOff < c->out.size() && c->watching == EPOLLIN) flush(*c);
    }

    void failQueue(Server &s, const std::string &why)
    {
        std::deque<ReqPtr> q = std::move(s.queue);
        for (ReqPtr &r : q) fail(std::move(r), why);
    }

    enum class Parsed { More, Done, Bad };

    // Reads one head from the front of c.in into c.answer and removes it, leaving the body's first
    // bytes in front. More means the head is not all here yet. Bad sets why, and the caller ends
    // the connection, because the start of the next answer can no longer be found.
    Parsed parseHead(Conn &c, std::string &why)
    {
        Answer &a = c.answer;
        for (;;) {
            const size_t end = httpwire::FindHeadEnd(c.in, a.scanFrom);
            if (end == std::string::npos) {
                if (c.in.size() > httpwire::kMaxHeadBytes) {
                    why = "answer head too large";
                    return Parsed::Bad;
                }
                // Steps back four bytes, so an end mark split between two reads is still found: if
                // the first read ends in CR LF CR, the next search starts early enough to see it
                // joined to the LF that follows.
                a.scanFrom = c.in.size() > 4 ? c.in.size() - 4 : 0;
                return Parsed::More;
            }
            // A view into c.in, good until the erase below; what is needed of the head has to be
            // read before that.
            std::string_view head(c.in.data(), end);
            a = Answer{};
            // "HTTP/1.x NNN ..."
            if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ' || head[9] < '1' ||
                head[9] > '5' || head[10] < '0' || head[10] > '9' || head[11] < '0' || head[11] > '9' ||
                (head.size() > 12 && head[12] != ' ' && head[12] != '\r' && head[12] != '\n')) {
                why = "malformed status line";
                return Parsed::Bad;
            }
            a.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
            bool haveLength = false;
            size_t pos = head.find('\n');
            while (pos != std::string_view::npos && pos + 1 < head.size()) {
                const size_t next = head.find('\n', pos + 1);
                std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? head.npos : next - pos - 1);
                pos = next;
                line = trim(line);
                if (line.empty()) continue;
                const size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) {
                    why = "malformed header line";
                    return Parsed::Bad;
                }
                std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
                if (sameNameCI(name, "content-length")) {
                    // Values of at most eighteen digits stay below 10 to the 18th, which a 64-bit
                    // size_t holds, so the sum below cannot wrap.
                    if (value.empty() || value.size() > 18) {
                        why = "bad Content-Length";
                        return Parsed::Bad;
                    }
                    size_t v = 0;
                    for (char ch : value) {
                        if (ch < '0' || ch > '9') {
                            why = "bad Content-Length";
                            return Parsed::Bad;
                        }
                        v = v * 10 + size_t(ch - '0');
                    }
                    if (haveLength && v != a.length) {
                        why = "Content-Length values differ";
                        return Parsed::Bad;
                    }
                    haveLength = true;
                    a.length = v;
                } else if (sameNameCI(name, "transfer-encoding")) {
                    // Only "chunked", last, is read; anything else could not
                    // be framed.
                    const size_t comma = value.rfind(',');
                    std::string_view lastCoding = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
                    if (!sameNameCI(lastCoding, "chunked")) {
                        why = "unknown transfer coding";
                        return Parsed::Bad;
                    }
                    a.chunked = true;
                } else if (sameNameCI(name, "connection")) {
                    if (hasToken(value, "close")) a.closeAfter = true;
                }
            }
            if (head.substr(0, 8) == "HTTP/1.0") a.closeAfter = true;  // 1.0 without keep-alive handling
            c.in.erase(0, end);
            if (a.status >= 100 && a.status < 200) {
                // An interim answer: the real one follows.
                a = Answer{};
                continue;
            }
            // The two would place the end of the body differently, and with answers back to back a
            // wrong end would give the next request the wrong bytes.
            if (a.chunked && haveLength) {
                why = "both Transfer-Encoding and Content-Length";
                return Parsed::Bad;
            }
            if (a.status == 204 || a.status == 304) {
                // These two statuses have no body whatever the headers say, so parse finishes them
                // with a length of zero.
                a.length = 0;
            } else if (a.chunked) {
                a.chunks.emplace(opt.maxReplyBody);
            } else if (!haveLength) {
                // Neither a length nor chunks: only the close marks the end, so the connection
                // cannot carry another answer.
                a.untilClose = true;
                a.closeAfter = true;
            } else if (a.length > opt.maxReplyBody) {
                why = "reply body over " + std::to_string(opt.maxReplyBody) + " bytes";
                return Parsed::Bad;
            }
            a.haveHead = true;
            return Parsed::Done;
        }
    }

    // One whole answer at the front of `c.in` into `c.answer`.
    Parsed parse(Conn &c, std::string &why)
    {
        Answer &a = c.answer;
        if (!a.haveHead) {
            Parsed p = parseHead(c, why);
            if (p != Parsed::Done) return p;
        }
        if (a.chunks) {
            size_t used = 0;
            const auto r = a.chunks->Feed(c.in, used, a.body);
            c.in.erase(0, used);
            if (r == httpwire::ChunkedDecoder::Result::kDone) return Parsed::Done;
            if (r == httpwire::ChunkedDecoder::Result::kMore) return Parsed::More;
            why = r == httpwire::ChunkedDecoder::Result::kTooLarge
                      ? "reply body over " + std::to_string(opt.maxReplyBody) + " bytes"
                      : "malformed chunked body";
            return Parsed::Bad;
        }
        if (a.untilClose) {
            a.body += c.in;
            c.in.clear();
            if (a.body.size() > opt.maxReplyBody) {
                why = "reply body over " + std::to_string(opt.maxReplyBody) + " bytes";
                return Parsed::Bad;
            }
            return Parsed::More;  // done at the end of the stream
        }
        // The body is copied once it is all here. With a length of 5 and 8 bytes in c.in, 5 become
        // the body and 3 stay as the start of the next answer; a length of zero is done at once.
        if (c.in.size() < a.length) return Parsed::More;
        a.body.assign(c.in, 0, a.length);
        c.in.erase(0, a.length);
        return Parsed::Done;
    }

    // Delivers the answer read to the front request.  False when the
    // connection ended with it.
    bool deliver(Conn &c)
    {
        // The request leaves inflight and the connection is reset for the next answer before the
        // completion runs; closeAfter is saved because the reset wipes it.
        ReqPtr r = std::move(c.inflight.front());
        c.inflight.pop_front();
        // Bytes left over belong to the next request, whose answer has therefore begun; end would
        // not send that one again.
        c.frontGotBytes = !c.in.empty();
        AsyncResult res;
        res.status = c.answer.status;
        res.body = std::move(c.answer.body);
        const bool closeAfter = c.answer.closeAfter;
        c.answer = Answer{};
        c.lastUse = Clock::now();
        finish(*r, std::move(res));
        if (closeAfter) {
            end(c, "connection closed by the server");
            return false;
        }
        return true;
    }

    // Gathers what the socket holds, then completes as many answers as it contains, and only then
    // acts on an end of stream or an error, so answers that came together with the close are still
    // delivered. May end the connection and so destroy c.
    void onRead(Conn &c)
    {
        char buf[65536];
        bool eof = false;
        std::string err;
        for (;;) {
            const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                // A short read most likely emptied the socket; if it did not, level-triggered
                // epoll reports it again.
                if (size_t(n) < sizeof buf) break;
                continue;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            err = std::string("recv: ") + std::strerror(errno);
            break;
        }
        while (!c.in.empty()) {
            // The server spoke without being asked, or sent more than its answer; such bytes must
            // not be taken for the answer to a later request.
            if (c.inflight.empty()) {
                end(c, "answer with no request");
                return;
            }
            c.frontGotBytes = true;
            std::string why;
            const Parsed p = parse(c, why);
            if (p == Parsed::Bad) {
                end(c, why);
                return;
            }
            if (p == Parsed::More) break;
            if (!deliver(c)) return;
        }
        if (eof || !err.empty()) {
            if (eof && c.answer.untilClose && !c.inflight.empty()) {
                c.answer.closeAfter = true;
                deliver(c);
                return;
            }
            // Also the way an idle connection closed by the server ends: a request written just
            // before that goes back to the queue for another connection.
            end(c, err.empty() ? "connection closed by the server" : err);
        }
    }

    void onEvents(Conn &c, uint32_t events)
    {
        if (c.connecting) {
            // A connect that has finished raises an event whether it worked or not; SO_ERROR holds
            // the outcome.
            int e = 0;
            socklen_t len = sizeof e;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &e, &len);
            if (e == 0 && (events & EPOLLOUT) && !(events & EPOLLERR)) {
                c.connecting = false;
                watch(c, EPOLLIN);
                return;
            }
            Server &s = *c.server;
            const std::string why =
                "connect to " + s.url.authority + ": " + std::strerror(e ? e : ECONNREFUSED);
            end(c, why);
            if (s.conns.empty()) failQueue(s, why);
            return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            Server *s = c.server;
            // onRead may destroy c, so c itself cannot be asked. It can remove a connection but
            // not add one, as completions do not reach the server's connections; a changed count
            // therefore means c is gone.
            const size_t before = s->conns.size();
            onRead(c);
            if (s->conns.size() != before) return;  // ended
        }
        if (events & EPOLLOUT) flush(c);
    }

    // Time-outs; the next instant one falls due.
    Clock::time_point expire(Clock::time_point now)
    {
        Clock::time_point next = now + std::chrono::seconds(1);
        for (auto &[key, sp] : servers) {
            Server &s = *sp;
            // Requests sent again sit at the front; the queue is in the
            // order of their deadlines otherwise.
            while (!s.queue.empty() && s.queue.front()->deadline <= now) {
                ReqPtr r = std::move(s.queue.front());
                s.queue.pop_front();
                fail(std::move(r), "timed out waiting for a connection");
            }
            if (!s.queue.empty()) next = std::min(next, s.queue.front()->deadline);
            // i moves on only when the connection stays; end erases it, and the next one slides
            // into the same index.
            for (size_t i = 0; i < s.conns.size();) {
                Conn &c = *s.conns[i];
                if (c.connecting) {
                    if (c.connectDeadline <= now) {
                        const std::string why = "connect to " + s.url.authority + " timed out";
                        end(c, why);
                        if (s.conns.empty()) failQueue(s, why);
                        continue;
                    }
                    next = std::min(next, c.connectDeadline);
                } else if (!c.inflight.empty()) {
                    Clock::time_point d = c.inflight.front()->deadline;
                    // Send can give each request its own time-out, so one further back may be due
                    // before the front.
                    for (auto &r : c.inflight) d = std::min(d, r->deadline);
                    if (d <= now) {
                        // The answers of this connection are late: the
                        // requests behind the late one go to another.
                        end(c, "timed out waiting for the answer", now);
                        continue;
                    }
                    next = std::min(next, d);
                } else {
                    const Clock::time_point idle = c.lastUse + std::chrono::milliseconds(opt.idleMs);
                    if (idle <= now) {
                        end(c, "idle");
                        continue;
                    }
                    next = std::min(next, idle);
                }
                ++i;
            }
        }
        return next;
    }

    void run()
    {
        if (!opt.name.empty()) pthread_setname_np(pthread_self(), opt.name.substr(0, 15).c_str());
        epoll_event evs[256];
        std::vector<std::pair<Url, ReqPtr>> taken;
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The cast drops fractions of a millisecond, so one is added: 4.7 ms left becomes 4
            // and waits 5. Without it the loop would wake just before the deadline and spin with
            // waits of zero until it passed. A deadline already well past gives zero.
            const int n = epoll_wait(ep, evs, 256, int(std::clamp<long long>(wait + 1, 0, 1000)));
            bool stop = false;
            {
                std::lock_guard lk(inboxMu);
                taken.swap(inbox);
                stop = stopping;
            }
            for (int i = 0; i < n; ++i) {
                if (evs[i].data.ptr == nullptr) {
                    uint64_t v;
                    (void)!read(wake, &v, sizeof v);
                    continue;
                }
            }
            if (stop) break;
            // Events first (answers free places), then the new requests.
            // A connection ended by an earlier event of this round is gone:
            // its later events in the round are skipped.
            for (int i = 0; i < n; ++i) {
                Conn *c = static_cast<Conn *>(evs[i].data.ptr);
                if (!c || !alive(c)) continue;
                onEvents(*c, evs[i].events);
            }
            for (auto &[url, r] : taken) {
                auto &sp = servers[url.authority];
                if (!sp) {
                    sp = std::make_unique<Server>();
                    sp->url = url;
                }
                sp->queue.push_back(std::move(r));
            }
            taken.clear();
            for (auto &[key, s] : servers) dispatch(*s);
            next = expire(Clock::now());
            // expire may have put requests back in a queue or removed connections, so a second
            // dispatch hands them out now rather than at the next wake-up.
            for (auto &[key, s] : servers) dispatch(*s);
        }
        // Stopping: everything pending fails.
        for (auto &[url, r] : taken) fail(std::move(r), "stopped");
        {
            std::lock_guard lk(inboxMu);
            for (auto &[url, r] : inbox) fail(std::move(r), "stopped");
            inbox.clear();
        }
        for (auto &[key, s] : servers) {
            while (!s->conns.empty()) {
                Conn &c = *s->conns.back();
                for (ReqPtr &r : c.inflight) r->tries = 2;  // not sent again
                end(c, "stopped");
            }
            failQueue(*s, "stopped");
        }
    }

    bool alive(Conn *c)
    {
        if (c->fd < 0) return false;
        for (auto &[key, s] : servers)
            for (auto &x : s->conns)
                if (x.get() == c) return true;
        return false;
    }

    void helper()
    {
        pthread_setname_np(pthread_self(), "http-async-tls");
        for (;;) {
            std::function<void(bool)> job;
            bool stop = false;
            {
                std::unique_lock lk(helpMu);
                helpCv.wait(lk, [this] { return helpStop || !helpQueue.empty(); });
                // An empty queue after the wait can only mean helpStop. Jobs still queued at the
                // stop are run first, with stop set, so each completes with an error instead of
                // being lost.
                if (helpQueue.empty()) return;
                job = std::move(helpQueue.front());
                helpQueue.pop_front();
                stop = helpStop;
            }
            job(stop);
        }
    }

    // https goes through a blocking HTTPClient on a helper thread, one request at a time per
    // helper, outside the epoll loop. The job copies method, url and headers because it can run
    // after Send has returned.
    void sendTls(const std::string &method, const std::string &url, const Headers &headers, std::string body,
                 AsyncClient::Done done)
    {
        auto job = [this, method, url, headers, body = std::move(body), done = std::move(done)](bool stop) mutable {
            AsyncResult res;
            if (stop) {
                res.err = Error::New("stopped");
            } else {
                svc::utils::HTTPClient http;
                // The times are passed in whole seconds, rounded up: 1500 ms gives (1500 + 999) /
                // 1000 = 2, and the maximum makes 0 into 1.
                http.SetConnectTimeout(std::max(1, (opt.connectTimeoutMs + 999) / 1000));
                http.SetResponseTimeout(std::max(1, (opt.responseTimeoutMs + 999) / 1000));
                http.SetReplyDeadline(std::max(1, (opt.responseTimeoutMs + 999) / 1000));
                http.SetMaxReplyBody(opt.maxReplyBody);
                svc::utils::HeaderMap h;
                for (auto &[k, v] : headers) h[k] = v;
                svc::utils::HTTPResult r = http.Do(method, url, &h, &body);
                if (r.err.failed()) {
                    res.err = r.err;
                } else {
                    res.status = r.status;
                    res.body = std::move(r.body);
                }
            }
            pending.fetch_sub(1);
            done(std::move(res));
        };
        {
            std::lock_guard lk(helpMu);
            if (!helpStop) {
                if (helpers.empty())
                    for (size_t i = 0; i < std::max<size_t>(1, opt.helperThreads); ++i)
                        helpers.emplace_back([this] { helper(); });
                helpQueue.push_back(std::move(job));
                helpCv.notify_one();
                return;
            }
        }
        // Reached only after the stop; the job was not moved away, and runs on the caller's
        // thread.
        job(true);
    }
};

AsyncClient::AsyncClient(AsyncOptions options) : m(std::make_unique<Impl>())
{
    m->opt = std::move(options);
    // Zero would stall dispatch: with no connections allowed none is opened, and with a pipeline
    // of zero every connection counts as full.
    m->opt.connections = std::max<size_t>(1, m->opt.connections);
    m->opt.pipeline = std::max<size_t>(1, m->opt.pipeline);
    m->ep = epoll_create1(EPOLL_CLOEXEC);
    m->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(m->ep, EPOLL_CTL_ADD, m->wake, &ev);
    m->loop = std::thread([this] { m->run(); });
}

AsyncClient::~AsyncClient()
{
    Stop();
    if (m->ep >= 0) close(m->ep);
    if (m->wake >= 0) close(m->wake);
}

// Ends the loop, then the helpers. It joins their threads, so it has to be called from some other
// thread, which rules out a completion running on one of them.
void AsyncClient::Stop()
{
    {
        std::lock_guard lk(m->inboxMu);
        if (m->stopping) return;
        // Set under the lock Send tests it under, so a request is either in the inbox when the
        // loop takes it for the last time or refused.
        m->stopping = true;
    }
    uint64_t one = 1;
    (void)!write(m->wake, &one, sizeof one);
    if (m->loop.joinable()) m->loop.join();
    std::vector<std::thread> helpers;
    {
        std::lock_guard lk(m->helpMu);
        m->helpStop = true;
        m->helpCv.notify_all();
        helpers.swap(m->helpers);
    }
    for (auto &t : helpers) t.join();
}

void AsyncClient::Send(const std::string &method, const std::string &url, const Headers &headers, std::string body,
                       Done done, int responseTimeoutMs)
{
    Url u;
    std::string why;
    if (!parseUrl(url, u, why)) {
        AsyncResult res;
        res.err = Error::New(why + ": " + url);
        done(std::move(res));
        return;
    }
    // The place is taken first and given back if there was none, so two callers cannot both get
    // the last one. With maxQueued 2 and two pending, fetch_add returns 2 and the request is
    // refused.
    if (m->pending.fetch_add(1) >= m->opt.maxQueued) {
        m->pending.fetch_sub(1);
        AsyncResult res;
        res.err = Error::New("too many requests queued");
        done(std::move(res));
        return;
    }
    if (u.tls) {
        m->sendTls(method, url, headers, std::move(body), std::move(done));
        return;
    }
    auto r = std::make_unique<Req>();
    // The deadline is set here and covers everything: waiting in the queue, connecting and a
    // second sending. Of 5000 ms, 2000 spent queued leave 3000.
    r->deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(responseTimeoutMs > 0 ? responseTimeoutMs : m->opt.responseTimeoutMs);
    r->done = std::move(done);
    std::string &w = r->wire;
    w.reserve(method.size() + u.target.size() + u.authority.size() + body.size() + 128 + headers.size() * 64);
    w += method;
    w += ' ';
    w += u.target;
    w += " HTTP/1.1\r\nHost: ";
    w += u.authority;
    w += "\r\n";
    bool typed = false;
    for (auto &[k, v] : headers) {
        if (sameNameCI(k, "content-type")) typed = true;
        // The host comes from the URL and the length from the body; a caller's own copy could
        // disagree with them.
        if (sameNameCI(k, "content-length") || sameNameCI(k, "host")) continue;
        w += k;
        w += ": ";
        w += v;
        w += "\r\n";
    }
    if (!body.empty() || method == "POST" || method == "PUT") {
        if (!typed) w += "Content-Type: application/json\r\n";
        w += "Content-Length: ";
        w += std::to_string(body.size());
        w += "\r\n";
    }
    w += "\r\n";
    w += body;
    bool first = false, refused = false;
    {
        std::lock_guard lk(m->inboxMu);
        if (m->stopping) {
            refused = true;
        } else {
            first = m->inbox.empty();
            m->inbox.emplace_back(std::move(u), std::move(r));
        }
    }
    if (refused) {
        // Done outside the lock, so the completion may call Send. r still holds the request, as it
        // is moved only when the inbox takes it.
        m->fail(std::move(r), "stopped");
        return;
    }
    // One wake-up for a burst: the loop takes the whole inbox at once.
    if (first) {
        uint64_t one = 1;
        (void)!write(m->wake, &one, sizeof one);
    }
}

size_t AsyncClient::Pending() const { return m->pending.load(); }
uint64_t AsyncClient::ConnectionsOpened() const { return m->opened.load(); }
uint64_t AsyncClient::Resent() const { return m->resent.load(); }

}  // namespace svc::http_client
