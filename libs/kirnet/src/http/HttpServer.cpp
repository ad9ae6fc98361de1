/*
 * Serves HTTP/1.x, over TLS if a certificate was set, on one loop thread. onRead collects bytes,
 * process has readHead and readBody take requests from them, answer runs the route through
 * dispatch, and respond writes the result and returns the connection to reading. A route may
 * instead answer later, from another thread, through a Reply that queues the response and wakes
 * the loop. Bounds on connections, sizes and time limit what peers can hold. init, limits and
 * routes come before start; stop joins the loop thread before closing what is left.
 */
#include "kirnet/http/HttpServer.h"

#include "infra/Utils/LogField.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "httpwire/http1.h"

#include "infra/Logging/Logger.h"
#include "infra/Mutex.h"
#include "infra/Thread.h"
#include "kirnet/EventBase.h"

namespace Brakmont {
namespace Kirnet {

using Infra::CGuard;
using Infra::CMutex;

namespace {

struct Segment {
    bool variable;
    std::string text;  // the literal, or the variable's name
};

// A route as addRoute cuts it up. "/v1/{id}/x" becomes the base path "/v1/" and the segments id
// (variable) and x (literal); a path without "{" is all base path and has no segments.
struct RouteT {
    std::string method;
    std::string basePath;
    std::vector<Segment> segments;  // after the base path, split at "/"
    CHttpServer::Handler handler;
    CHttpServer::AsyncHandler asyncHandler;  // set instead of handler
};

// The methods the server knows; a request of another is answered 501.
bool knownMethod(const std::string &m)
{
    static const char *const names[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"};
    for (const char *n : names)
        if (m == n) return true;
    return false;
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and "a/" gives "a", "". matchPath compares the
// number of pieces, so a trailing slash makes a path a different one.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = s.find('/', start);
        out.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// Percent-decoding with "+" left as it is. The length comes from the decoder, so a decoded zero
// byte does not cut the string. Text that can't be decoded comes back unchanged.
std::string decode(const std::string &s)
{
    size_t len = 0;
    char *d = evhttp_uridecode(s.c_str(), 0, &len);
    if (!d) return s;
    std::string r(d, len);
    free(d);
    return r;
}

// The route's path variables when the path is exactly its pattern.
bool matchPath(const RouteT &route, const std::string &path, std::map<std::string, std::string> &vars)
{
    if (path.compare(0, route.basePath.size(), route.basePath) != 0) return false;
    std::string rest = path.substr(route.basePath.size());
    if (route.segments.empty()) return rest.empty();
    std::vector<std::string> parts = split(rest);
    if (parts.size() != route.segments.size()) return false;
    std::map<std::string, std::string> found;
    // Splitting comes before decoding, so an encoded slash stays inside its variable: with the
    // base "/v1/" and one segment {id}, "/v1/a%2Fb" gives id "a/b". Literal pieces are compared
    // undecoded.
    for (size_t i = 0; i < parts.size(); ++i) {
        const Segment &seg = route.segments[i];
        if (seg.variable) {
            if (parts[i].empty()) return false;
            found.emplace(seg.text, decode(parts[i]));
        } else if (parts[i] != seg.text) {
            return false;
        }
    }
    // The caller's map changes only on a full match; a path that fails at a later segment leaves
    // nothing behind.
    vars.swap(found);
    return true;
}


// Lines about peers that misbehave in bulk: at most one per 10 s, with the
// count since the last and the last case.
class BulkNote {
public:
    explicit BulkNote(const char *what) : m_what(what) {}
    void add(const std::string &last)
    {
        ++m_count;
        time_t now = time(nullptr);
        // The first case is logged at once, those within the next 10 s are only counted, and the
        // next one after that reports them all. Cases at 100, 103, 105 and 111 s give a line with
        // 1 at 100 and a line with 3 at 111.
        if (m_last != 0 && now - m_last < 10) return;
        INFRA_LOG_WARN << "[HttpServer] " << static_cast<unsigned long>(m_count) << " connections " << m_what
                       << ", the last: " << last;
        m_last = now;
        m_count = 0;
    }

private:
    const char *m_what;
    size_t m_count = 0;
    time_t m_last = 0;
};

// "Tue, 29 Dec 2026 06:02:42 GMT".
std::string httpDate()
{
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// Whether a list header such as Connection contains the word, over all lines of that name and
// without regard to case.
bool hasElement(const httpwire::RequestHead &head, const char *name, const char *word)
{
    const std::vector<std::string_view> values = head.values(name);
    for (const std::string &e : httpwire::ElementList(values))
        if (strcasecmp(e.c_str(), word) == 0) return true;
    return false;
}

struct Conn;

// What the reply functions of asynchronous routes reach, from any thread:
// the replies for the loop to send and the event that wakes it, while the
// server runs.  A reply names its connection by id, so that one whose
// connection is gone finds nothing.
struct LateReplies {
    struct Item {
        uint64_t conn;
        HttpResponsePtr resp;
    };
    // Guards open and items. It is also held while ready is activated, so once stop has cleared
    // open under it, no reply touches the event any more.
    CMutex lock;
    bool open = false;
    struct event *ready = nullptr;
    std::vector<Item> items;
};

}  // namespace

// The settings are written by the owner's thread before start; from start
// on the connections and their books belong to the loop thread, until stop
// has joined it and closes what is left.
struct CHttpServerImpl {
    SSL_CTX *sslCtx = nullptr;
    std::string keyPassword;
    struct event_base *base = nullptr;
    struct evconnlistener *listener = nullptr;
    struct event *resume = nullptr;  // lets the listener accept again after running out of descriptors
    Infra::CThread thread{"HttpSvrMainLoop"};
    bool running = false;
    struct event *wake = nullptr;  // activated by stop: breaks the loop even before it runs
    CMutex routeLock;
    std::map<std::string, std::shared_ptr<RouteT>> routes;
    size_t maxBody = 1 << 20;
    size_t maxHeaders = 64 << 10;
    int timeoutSec = 30;
    size_t maxConnections = 10000;
    size_t maxPerAddress = 1024;
    int headDeadlineSec = 10;
    // What accept compares with. It is computed in start, so a later change of maxConnections has
    // no effect.
    size_t cap = 0;  // maxConnections within the descriptor limit, from start

    // The loop thread's alone from start on.
    struct Peer {
        // Connections open from this address. close removes the Peer when it reaches 0, so the map
        // holds only addresses that are connected.
        size_t open = 0;
        std::set<std::pair<uint64_t, Conn *>> waiting;  // (since, connection) of those waiting for a head
    };
    // Owns the connections. Callbacks and the waiting sets hold plain pointers to them, which stay
    // valid because the map stores pointers and the Conn itself never moves.
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::map<std::string, Peer> peers;
    std::set<std::pair<uint64_t, Conn *>> waiting;  // every connection waiting for a head, oldest first
    // Ids are not reused, so a late reply for a closed connection can't reach a newer one.
    uint64_t nextId = 1;
    // Starts at 1 because a waitSince of 0 means not waiting. A counter, unlike a clock, never
    // gives two connections the same place.
    uint64_t nextSeq = 1;
    BulkNote refused{"refused at the connection bounds"};
    BulkNote evicted{"let go for newer ones at the connection bounds"};
    BulkNote noDescriptor{"left waiting for want of descriptors"};
    BulkNote malformed{"refused for their requests"};
    BulkNote late{"closed as a deadline passed"};
    // Shared because Reply functions may outlive the server; they hold weak references and find
    // nothing once it is gone.
    std::shared_ptr<LateReplies> replies = std::make_shared<LateReplies>();

    void accept(evutil_socket_t fd, const struct sockaddr *sa, int len);
    bool evictOldest(const std::string *peer);
    void process(Conn &c);
    bool readHead(Conn &c);
    bool readBody(Conn &c);
    void answer(Conn &c);
    void respond(Conn &c, HttpResponsePtr resp);
    void sendLateReplies();
    void setTimeouts(Conn &c, bool reading);
    void refuse(Conn &c, int status, const char *why);
    void finish(Conn &c);
    void close(Conn &c);
    void startWaiting(Conn &c);
    void stopWaiting(Conn &c);
    void armDeadline(Conn &c, int seconds);
    HttpResponsePtr dispatch(Conn &c);
    CHttpServer::Reply replyTo(const Conn &c);
};

namespace {

// One accepted connection; the loop thread's.  Reads one request at a time
// (head, then body), answers it, and reads the next one from the bytes left.
// kPending: an asynchronous route has the request and its answer is to come.
struct Conn {
    // A request goes from kHead, through kBody if it has a body, to its answer, with kPending in
    // between on an asynchronous route, and back to kHead. kClosing is final: input is dropped and
    // only output still goes.
    enum class State { kHead, kBody, kPending, kClosing };
    CHttpServerImpl *srv = nullptr;
    uint64_t id = 0;
    struct bufferevent *bev = nullptr;
    std::string peer;
    State state = State::kHead;
    std::string in;      // read, not yet used
    // Lets a head that comes in small pieces be searched on from where the last search stopped,
    // not from its start each time.
    size_t scanned = 0;  // of `in`, searched for the head's end
    httpwire::RequestHead head;
    bool chunked = false;
    size_t want = 0;  // body bytes still to come (not chunked)
    std::optional<httpwire::ChunkedDecoder> dec;
    std::string body;
    bool keepAlive = true;
    struct event *deadline = nullptr;
    bool deadlineArmed = false;
    const char *deadlineOf = "head";
    uint64_t waitSince = 0;  // its key in the waiting sets, 0 when not waiting
};

// Moves everything received into the connection's own buffer and lets process take requests from
// it. process may close the connection, so nothing may use c after that call.
void onRead(struct bufferevent *bev, void *arg)
{
    Conn &c = *static_cast<Conn *>(arg);
    struct evbuffer *input = bufferevent_get_input(bev);
    char buf[16384];
    for (;;) {
        int n = evbuffer_remove(input, buf, sizeof buf);
        if (n <= 0) break;
        if (c.state != Conn::State::kClosing) c.in.append(buf, static_cast<size_t>(n));
    }
    // Requests sent ahead of a late answer wait in `in`; a peer that sends
    // more than a head's worth is not read until the answer has gone.
    if (c.state == Conn::State::kPending && c.in.size() > c.srv->maxHeaders) bufferevent_disable(bev, EV_READ);
    c.srv->process(c);
}

void onWrite(struct bufferevent *, void *arg)
{
    Conn &c = *static_cast<Conn *>(arg);
    // Called when the output has drained. It matters only in kClosing, where the last answer is
    // now written; in the other states, as after a "100 Continue", the connection goes on.
    if (c.state == Conn::State::kClosing) c.srv->close(c);
}

void onEvent(struct bufferevent *, short what, void *arg)
{
    Conn &c = *static_cast<Conn *>(arg);
    if (what & BEV_EVENT_CONNECTED) return;  // the TLS handshake is done
    if (what & BEV_EVENT_TIMEOUT)
        INFRA_LOG_DEBUG << "[HttpServer] connection of " << c.peer << " silent for the request time-out, closed";
    // A peer that half-closed after its request still gets the answer.
    if ((what & BEV_EVENT_EOF) && !(what & BEV_EVENT_ERROR) &&
        evbuffer_get_length(bufferevent_get_output(c.bev)) > 0) {
        c.srv->finish(c);
        return;
    }
    // Errors, time-outs and an end of input with nothing left to send all end here. If an
    // asynchronous answer was still due, its reply finds no connection with this id and is
    // dropped.
    c.srv->close(c);
}

void onDeadline(evutil_socket_t, short, void *arg)
{
    Conn &c = *static_cast<Conn *>(arg);
    // Logged before the close, which destroys c.
    c.srv->late.add(std::string(c.deadlineOf) + " deadline passed for " + c.peer);
    c.srv->close(c);
}

void onAccept(struct evconnlistener *, evutil_socket_t fd, struct sockaddr *sa, int len, void *arg)
{
    static_cast<CHttpServerImpl *>(arg)->accept(fd, sa, len);
}

void onAcceptError(struct evconnlistener *listener, void *arg)
{
    CHttpServerImpl *impl = static_cast<CHttpServerImpl *>(arg);
    int e = EVUTIL_SOCKET_ERROR();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The waiting connection stays in the backlog; accepting again at
        // once would only spin.
        impl->noDescriptor.add(evutil_socket_error_to_string(e));
        evconnlistener_disable(listener);
        // 100 * 1000 microseconds is a tenth of a second; resume then enables the listener again.
        struct timeval tv = {0, 100 * 1000};
        evtimer_add(impl->resume, &tv);
        return;
    }
    INFRA_LOG_WARN << "[HttpServer] accept failed: " << evutil_socket_error_to_string(e);
}

// The numeric address without the port, used as the key for the per-address bound. Addresses that
// can't be turned into text all become "?" and so share one bound.
std::string addressText(const struct sockaddr *sa)
{
    char host[NI_MAXHOST] = "";
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return host;
}

}  // namespace

void CHttpServerImpl::startWaiting(Conn &c)
{
    // A connection already waiting keeps its place in the queue. The two sets must hold the same
    // key, which stopWaiting uses to remove it from both.
    if (c.waitSince != 0) return;
    c.waitSince = nextSeq++;
    waiting.emplace(c.waitSince, &c);
    peers[c.peer].waiting.emplace(c.waitSince, &c);
}

void CHttpServerImpl::stopWaiting(Conn &c)
{
    if (c.waitSince == 0) return;
    waiting.erase({c.waitSince, &c});
    auto p = peers.find(c.peer);
    if (p != peers.end()) p->second.waiting.erase({c.waitSince, &c});
    c.waitSince = 0;
}

void CHttpServerImpl::armDeadline(Conn &c, int seconds)
{
    // Zero or less means no deadline and also takes back one that is running. Otherwise
    // evtimer_add moves a pending timer to the new time, so a connection has one deadline at a
    // time.
    if (seconds <= 0) {
        evtimer_del(c.deadline);
        c.deadlineArmed = false;
        return;
    }
    struct timeval tv = {seconds, 0};
    evtimer_add(c.deadline, &tv);
    c.deadlineArmed = true;
}

// The connection that has waited longest for a request head (of `peer`
// when given) makes room; false when there is none.
bool CHttpServerImpl::evictOldest(const std::string *peer)
{
    std::set<std::pair<uint64_t, Conn *>> *from = &waiting;
    if (peer) {
        auto p = peers.find(*peer);
        if (p == peers.end()) return false;
        from = &p->second.waiting;
    }
    if (from->empty()) return false;
    // The sets are ordered by waitSince, so the first entry has waited longest. Connections with a
    // request in hand are in neither set and are never chosen.
    Conn *victim = from->begin()->second;
    // Noted before the close, as victim is destroyed by it.
    evicted.add(victim->peer + (peer ? " past its own bound of " + std::to_string(maxPerAddress)
                                     : " past the bound of " + std::to_string(cap)));
    close(*victim);
    return true;
}

void CHttpServerImpl::accept(evutil_socket_t fd, const struct sockaddr *sa, int)
{
    std::string peer = addressText(sa);
    auto p = peers.find(peer);
    // The address's own bound comes first: letting go one of its connections also frees a place
    // under the overall bound, so the next test need not cost another address one. At the bound
    // with none of them waiting for a head, the new connection is refused.
    if (p != peers.end() && p->second.open >= maxPerAddress && !evictOldest(&peer)) {
        refused.add(peer + " past its own bound of " + std::to_string(maxPerAddress));
        evutil_closesocket(fd);
        return;
    }
    // conns.size() does not include the new connection yet, so at most cap are open after it is
    // added.
    if (conns.size() >= cap && !evictOldest(nullptr)) {
        refused.add(peer + " past the bound of " + std::to_string(cap));
        evutil_closesocket(fd);
        return;
    }
    struct bufferevent *bev = nullptr;
    if (sslCtx) {
        SSL *ssl = SSL_new(sslCtx);
        if (ssl) bev = bufferevent_openssl_socket_new(base, fd, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
        if (ssl && !bev) SSL_free(ssl);
    } else {
        // From here the buffer event owns the descriptor: bufferevent_free closes it, and
        // evutil_closesocket is called only where no buffer event was made.
        bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    }
    if (!bev) {
        INFRA_LOG_ERROR << "[HttpServer] no buffer event for a connection of " << peer;
        evutil_closesocket(fd);
        return;
    }
    auto conn = std::make_unique<Conn>();
    Conn &c = *conn;
    c.srv = this;
    c.id = nextId++;
    c.bev = bev;
    c.peer = peer;
    // The timer keeps the address of c. That holds when conn is moved into the map, since only the
    // pointer moves.
    c.deadline = evtimer_new(base, onDeadline, &c);
    if (!c.deadline) {
        INFRA_LOG_ERROR << "[HttpServer] no timer for a connection of " << peer;
        bufferevent_free(bev);
        return;
    }
    // Registered only after all that can fail, so the early returns have no count or map entry to
    // undo.
    conns.emplace(c.id, std::move(conn));
    ++peers[peer].open;
    bufferevent_setcb(bev, onRead, onWrite, onEvent, &c);
    setTimeouts(c, true);
    bufferevent_enable(bev, EV_READ);
    startWaiting(c);
    // A new connection's head (TLS handshake included) runs from here.
    c.deadlineOf = "head";
    armDeadline(c, headDeadlineSec);
}

// While a late answer is pending the peer's silence is the server's doing.
void CHttpServerImpl::setTimeouts(Conn &c, bool reading)
{
    // With no request time-out, the buffer event never gives up on a silent peer.
    if (timeoutSec <= 0) return;
    struct timeval tv = {timeoutSec, 0};
    bufferevent_set_timeouts(c.bev, reading ? &tv : nullptr, &tv);
}

// Ends a registered connection and destroys c. Callers must not touch c afterwards; those that go
// on look its id up in conns first.
void CHttpServerImpl::close(Conn &c)
{
    // Needs the Peer entry, so it comes before the count that may remove that entry.
    stopWaiting(c);
    auto p = peers.find(c.peer);
    if (p != peers.end() && --p->second.open == 0) peers.erase(p);
    // The timer and the buffer event go before the Conn, as both carry its address as their
    // callback argument.
    if (c.deadline) event_free(c.deadline);
    if (c.bev) bufferevent_free(c.bev);
    conns.erase(c.id);  // c is gone
}

void CHttpServerImpl::process(Conn &c)
{
    // Copied because readHead and readBody may destroy c; the loop then asks conns for the id
    // before it reads c.state.
    uint64_t id = c.id;
    for (;;) {
        if (!conns.count(id) || c.state == Conn::State::kClosing || c.state == Conn::State::kPending) return;
        // Goes on while requests are complete in the buffer, so a peer that sent three at once
        // gets three answers in order from one read. An asynchronous route stops this until its
        // answer has gone.
        bool more = c.state == Conn::State::kHead ? readHead(c) : readBody(c);
        if (!more) return;
    }
}

// False when more bytes are needed, or the connection ends.
bool CHttpServerImpl::readHead(Conn &c)
{
    if (c.in.empty()) return false;
    if (!c.deadlineArmed) {
        // The first byte of a further request on the connection.
        c.deadlineOf = "head";
        armDeadline(c, headDeadlineSec);
    }
    // end is the length of the head, which is what the erase below takes; anything after it is the
    // body or a further request.
    size_t end = httpwire::FindHeadEnd(c.in, c.scanned);
    if (end == std::string::npos) {
        // Checked without waiting for the end, so a head that never ends can't grow the buffer.
        // With the default of 64 << 10, 65536 bytes without an end still wait and the next byte is
        // refused.
        if (c.in.size() > maxHeaders) {
            refuse(c, 400, "a head above the limit");
            return false;
        }
        c.scanned = c.in.size();
        return false;
    }
    // The whole head may have arrived in one read, so one that did end is measured as well.
    if (end > maxHeaders) {
        refuse(c, 400, "a head above the limit");
        return false;
    }
    c.head = httpwire::RequestHead();
    httpwire::HeadResult parsed = httpwire::ParseRequestHead(std::string_view(c.in).substr(0, end), c.head);
    c.in.erase(0, end);
    c.scanned = 0;
    if (parsed != httpwire::HeadResult::kOk) {
        refuse(c, 400, "a head that does not parse");
        return false;
    }
    if (!knownMethod(c.head.method)) {
        refuse(c, 501, "an unknown method");
        return false;
    }
    // Settles how the body is delimited, or gives the status to refuse with, before any of the
    // body is taken.
    httpwire::Framing f = httpwire::BodyFraming(c.head, maxBody);
    if (f.status != 0) {
        refuse(c, f.status, f.why);
        return false;
    }
    // HTTP/1.1 keeps the connection unless told "close"; any other version closes it unless asked
    // for "keep-alive".
    c.keepAlive = c.head.version == "HTTP/1.1" ? !hasElement(c.head, "Connection", "close")
                                               : hasElement(c.head, "Connection", "keep-alive");
    // The request is accepted, so from here until its answer evictOldest can't pick this
    // connection.
    stopWaiting(c);
    c.chunked = f.chunked;
    c.want = f.length;
    c.body.clear();
    c.dec.reset();
    // A new decoder for each request, as it carries state from one read to the next and is given
    // the body limit.
    if (c.chunked) c.dec.emplace(maxBody);
    // No body to wait for. True makes process look at the buffer again, after checking that the
    // answer did not close the connection.
    if (!c.chunked && c.want == 0) {
        answer(c);
        return true;
    }
    // A peer that waits to be asked for its body; one that sent it anyway
    // is not asked.
    if (c.in.empty() && c.head.version == "HTTP/1.1" && hasElement(c.head, "Expect", "100-continue"))
        bufferevent_write(c.bev, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    // The body is bounded as a whole, not by each byte's arrival.
    c.deadlineOf = "body";
    armDeadline(c, timeoutSec);
    c.state = Conn::State::kBody;
    return true;
}

bool CHttpServerImpl::readBody(Conn &c)
{
    if (c.chunked) {
        if (c.in.empty()) return false;
        size_t used = 0;
        // Appends the decoded data to c.body and reports in used how much input it took. Only that
        // is erased, so the start of a further request stays in c.in.
        httpwire::ChunkedDecoder::Result r = c.dec->Feed(c.in, used, c.body);
        c.in.erase(0, used);
        switch (r) {
        case httpwire::ChunkedDecoder::Result::kMore: return false;
        case httpwire::ChunkedDecoder::Result::kBad: refuse(c, 400, "a chunked body that does not parse"); return false;
        case httpwire::ChunkedDecoder::Result::kTooLarge: refuse(c, 413, "the body is too large"); return false;
        case httpwire::ChunkedDecoder::Result::kDone: break;
        }
    } else {
        // Takes no more than this body's share. With 10 bytes wanted and 14 in the buffer, 10 go
        // to the body and 4 stay as the start of the next head; with 6 in the buffer, want drops
        // to 4 and the rest is waited for.
        size_t take = c.want < c.in.size() ? c.want : c.in.size();
        c.body.append(c.in, 0, take);
        c.in.erase(0, take);
        c.want -= take;
        if (c.want > 0) return false;
    }
    answer(c);
    return true;
}

void CHttpServerImpl::answer(Conn &c)
{
    // The request is complete, so the peer's deadline ends; time spent in the handler does not
    // count against it.
    armDeadline(c, 0);
    // Handlers run here on the loop thread, and a slow one holds up every connection. Long work
    // belongs on an asynchronous route.
    HttpResponsePtr resp = dispatch(c);
    c.body.clear();
    if (!resp) {
        // A reply given before this line, even from inside the handler, is not lost: it is only
        // queued, and the loop sends it after this callback has returned, when the state is
        // kPending.
        c.state = Conn::State::kPending;
        setTimeouts(c, false);
        return;
    }
    respond(c, resp);
}

// Writes the answer of the connection's request and makes it ready for the
// next one.
void CHttpServerImpl::respond(Conn &c, HttpResponsePtr resp)
{
    const bool http11 = c.head.version == "HTTP/1.1";
    int code = resp->statusCode;
    // Anything but three digits, such as 0, goes out as 500, which keeps the status line valid.
    if (code < 100 || code > 999) code = 500;
    // HTTP allows no body for HEAD, 1xx, 204 and 304. One that a handler set is left out, or the
    // peer would take it for the start of the next answer.
    const bool needsBody = c.head.method != "HEAD" && code >= 200 && code != 204 && code != 304;
    CHeader::HeaderMap headers;
    if (resp->header) resp->header->getHeaders(headers);
    std::string out;
    out.reserve(256 + resp->body.size());
    char line[64];
    snprintf(line, sizeof line, "%s %d ", http11 ? "HTTP/1.1" : "HTTP/1.0", code);
    out += line;
    out += resp->reason;
    out += "\r\n";
    auto given = [&headers](const char *name) {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return true;
        return false;
    };
    for (const auto &h : headers) {
        // The framing is the server's: it writes the true length.
        if (strcasecmp(h.first.c_str(), "Content-Length") == 0 || strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0)
            continue;
        // When the server is going to close, a Connection header from the handler could say
        // otherwise; the server's own is used.
        if (!c.keepAlive && strcasecmp(h.first.c_str(), "Connection") == 0) continue;
        for (const auto &v : h.second) out += h.first + ": " + v + "\r\n";
    }
    if (http11 && !given("Date")) out += "Date: " + httpDate() + "\r\n";
    if (!http11 && c.keepAlive) out += "Connection: keep-alive\r\n";
    // Left out only for HTTP/1.0 without keep-alive, where the end of the connection marks the end
    // of the body. The length counts the bytes of resp->body, whatever the handler's header said.
    if ((http11 || c.keepAlive) && needsBody) out += "Content-Length: " + std::to_string(resp->body.size()) + "\r\n";
    if (needsBody && !given("Content-Type")) out += "Content-Type: text/html; charset=ISO-8859-1\r\n";
    if (!c.keepAlive && http11) out += "Connection: close\r\n";
    out += "\r\n";
    if (needsBody) out += resp->body;
    bufferevent_write(c.bev, out.data(), out.size());
    if (!c.keepAlive) {
        // c may be gone after this, so it must be the last use.
        finish(c);
        return;
    }
    c.state = Conn::State::kHead;
    c.head = httpwire::RequestHead();
    // Joins the back of the queue under a new number. No head deadline runs yet: between requests
    // only the silence time-out applies, and readHead arms the deadline at the next first byte.
    startWaiting(c);
}

// On the loop thread: the late answers that came since the last time, each
// to its connection if that still waits for it.
void CHttpServerImpl::sendLateReplies()
{
    std::vector<LateReplies::Item> items;
    {
        CGuard g(replies->lock);
        // Taken out in one swap, so the lock is not held while sending and other threads can go on
        // queueing.
        items.swap(replies->items);
    }
    for (LateReplies::Item &item : items) {
        auto it = conns.find(item.conn);
        // The connection may have closed since the reply was queued.
        if (it == conns.end() || it->second->state != Conn::State::kPending) continue;
        Conn &c = *it->second;
        setTimeouts(c, true);
        respond(c, item.resp);
        // respond may have destroyed c, so conns is asked before c.state is read.
        if (!conns.count(item.conn) || c.state == Conn::State::kClosing) continue;
        // The requests sent meanwhile are read now.
        bufferevent_enable(c.bev, EV_READ);
        // Needed because bytes already moved to c.in cause no further read event; without it a
        // request sent ahead would wait until the peer sent more.
        process(c);
    }
}

// The function handed to an asynchronous handler. It may be copied, called from any thread and
// kept beyond the server's life, so it holds a weak reference and the connection's id, never the
// Conn.
CHttpServer::Reply CHttpServerImpl::replyTo(const Conn &c)
{
    std::weak_ptr<LateReplies> weak = replies;
    auto once = std::make_shared<std::atomic<bool>>(false);
    uint64_t id = c.id;
    return [weak, once, id](const HttpResponsePtr &r) {
        // The flag is shared by all copies: the first call counts and later ones do nothing, also
        // when two threads call together.
        if (once->exchange(true)) return;
        std::shared_ptr<LateReplies> l = weak.lock();
        if (!l) return;
        HttpResponsePtr resp = r;
        // A null response still answers, with 500, as the connection would otherwise stay pending.
        if (!resp) {
            resp = std::make_shared<httpResponseT>();
            resp->statusCode = 500;
            resp->reason = "Internal Server Error";
        }
        CGuard g(l->lock);
        if (!l->open) return;
        l->items.push_back({id, resp});
        // Wakes the loop, which runs sendLateReplies. Replies that come before it runs are all
        // taken in that one pass.
        event_active(l->ready, EV_READ, 0);
    };
}

// The answer of a request the server itself refuses, and the end of the
// connection once it is written.
void CHttpServerImpl::refuse(Conn &c, int status, const char *why)
{
    malformed.add(std::to_string(status) + " to " + c.peer + " for " + why);
    const char *reason = status == 413 ? "Request Entity Too Large" : httpwire::StatusText(status);
    char page[256];
    // n serves both as the Content-Length and as the number of bytes taken from page, so the text
    // must fit. For 413, the longest wording set here, it is 120 characters.
    int n = snprintf(page, sizeof page, "<HTML><HEAD>\n<TITLE>%d %s</TITLE>\n</HEAD><BODY>\n<H1>%s</H1>\n</BODY></HTML>\n",
                     status, reason, reason);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: text/html\r\nConnection: close\r\nDate: " + httpDate() +
                      "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(page, static_cast<size_t>(n));
    // Always as HTTP/1.1 and with close: the head may not have parsed, and the place where a next
    // request would start is unknown.
    bufferevent_write(c.bev, out.data(), out.size());
    finish(c);
}

// Nothing more is read; the connection closes when its output is written.
void CHttpServerImpl::finish(Conn &c)
{
    stopWaiting(c);
    // Set before the check of the output below; onWrite closes the connection only in this state.
    c.state = Conn::State::kClosing;
    c.in.clear();
    bufferevent_disable(c.bev, EV_READ);
    // What is left must go within the request time-out.
    c.deadlineOf = "answer";
    armDeadline(c, timeoutSec);
    // With nothing left to write, onWrite would not come, so the connection is closed here.
    // Callers must treat c as gone.
    if (evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) close(c);
}

// The answer of the connection's request; none when an asynchronous route
// took it and answers later.
HttpResponsePtr CHttpServerImpl::dispatch(Conn &c)
{
    const httpwire::RequestHead &head = c.head;
    auto resp = std::make_shared<httpResponseT>();
    const std::string &method = head.method;
    struct evhttp_uri *uri = evhttp_uri_parse(head.target.c_str());
    if (!uri) {
        // Any caller can send these, before any check: limited.
        INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << "It's not good URI, send Bad Request";
        // Answered like a handler's response, so unlike refuse this leaves the connection open:
        // the head did parse and the next request can be found.
        resp->statusCode = 400;
        resp->reason = "Bad Request";
        return resp;
    }
    const char *p = evhttp_uri_get_path(uri);
    // Path and query are copied because evhttp_uri_free releases what the getters point to. The
    // path stays encoded; matchPath decodes the variables.
    std::string path = (p && *p) ? p : "/";
    std::string query = evhttp_uri_get_query(uri) ? evhttp_uri_get_query(uri) : "";
    evhttp_uri_free(uri);
    INFRA_LOG_DEBUG << "request path:" << path;

    std::shared_ptr<RouteT> route;
    std::map<std::string, std::string> vars;
    bool pathKnown = false;
    // The first match in key order wins. "GET/a/b" sorts before "GET/a/{id}", since "{" comes
    // after the letters and digits, so such a literal route is tried before the variable one.
    for (const auto &r : routes) {
        std::map<std::string, std::string> v;
        if (!matchPath(*r.second, path, v)) continue;
        if (r.second->method != method) {
            // The path exists under another method. The search goes on, and only if no route fits
            // both does this turn the 404 into 405.
            pathKnown = true;
            continue;
        }
        route = r.second;
        vars.swap(v);
        break;
    }
    if (!route) {
        // The path only: the query may hold tokens.
        INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << "Unknown request uri:" << method << " " << Brakmont::Infra::logField(path);
        resp->statusCode = pathKnown ? 405 : 404;
        resp->reason = pathKnown ? "Method Not Allowed" : "Not Found";
        return resp;
    }

    auto request = std::make_shared<httpRequestT>();
    // The handler gets the route's base path here and the requested path in path: for "/v1/{id}"
    // and a request of "/v1/7", uri is "/v1/" and path is "/v1/7".
    request->uri = route->basePath;
    request->path = path;
    request->method = method;
    request->pathParams.swap(vars);
    if (!query.empty()) {
        struct evkeyvalq params;
        // Set up by hand as an empty list, so that evhttp_clear_headers below has a valid one even
        // if the query does not parse; the request then carries no query parameters.
        params.tqh_first = nullptr;
        params.tqh_last = &params.tqh_first;
        if (evhttp_parse_query_str(query.c_str(), &params) == 0) {
            for (struct evkeyval *kv = params.tqh_first; kv; kv = kv->next.tqe_next)
                request->queryParams.emplace(kv->key, kv->value);
        }
        evhttp_clear_headers(&params);
    }
    for (const auto &h : head.headers) request->header->add(h.first, h.second);
    // Moves the body into the request without a copy.
    request->body.swap(c.body);
    if (route->asyncHandler) {
        CHttpServer::Reply reply = replyTo(c);
        try {
            route->asyncHandler(request, reply);
        } catch (...) {
            INFRA_LOG_ERROR << "handler of " << path << " failed";
            auto failed = std::make_shared<httpResponseT>();
            failed->statusCode = 500;
            failed->reason = "Internal Server Error";
            // Goes through the same one-time reply: if the handler answered before it threw, that
            // answer stands and this one is dropped.
            reply(failed);
        }
        // Null tells answer to leave the connection pending.
        return nullptr;
    }
    try {
        route->handler(request, resp);
    } catch (...) {
        INFRA_LOG_ERROR << "handler of " << path << " failed";
        // A fresh response, so nothing the handler set before it threw goes out.
        resp = std::make_shared<httpResponseT>();
        resp->statusCode = 500;
        resp->reason = "Internal Server Error";
    }
    // The handler can reset resp. A null passed on would mean an asynchronous route, and the
    // connection would wait for a reply nobody owes.
    if (!resp) {
        resp = std::make_shared<httpResponseT>();
        resp->statusCode = 500;
        resp->reason = "Internal Server Error";
    }
    return resp;
}

CHttpServer::CHttpServer() : m_impl(new CHttpServerImpl) {}

CHttpServer::~CHttpServer()
{
    // First, as it joins the loop thread and closes the connections. Then the listener and events
    // go before the base they were made on.
    stop();
    if (m_impl->listener) evconnlistener_free(m_impl->listener);
    if (m_impl->resume) event_free(m_impl->resume);
    if (m_impl->replies->ready) event_free(m_impl->replies->ready);
    if (m_impl->wake) event_free(m_impl->wake);
    if (m_impl->base) event_base_free(m_impl->base);
    if (m_impl->sslCtx) SSL_CTX_free(m_impl->sslCtx);
    delete m_impl;
}

int CHttpServer::init(int, int timeoutSec)
{
    // For the whole process: writing to a socket the peer has closed then returns an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (m_impl->base) return -1;
    struct event_config *cfg = event_config_new();
    if (!cfg) {
        INFRA_LOG_ERROR << "event_config_new failed.";
        return -1;
    }
    m_impl->base = newEventBase(cfg);
    event_config_free(cfg);
    if (!m_impl->base) {
        INFRA_LOG_ERROR << "event_base_new_with_config failed";
        return -1;
    }
    m_impl->timeoutSec = timeoutSec;
    return 0;
}

void CHttpServer::setLimits(size_t maxBodyBytes, size_t maxHeaderBytes)
{
    m_impl->maxBody = maxBodyBytes;
    m_impl->maxHeaders = maxHeaderBytes;
}

void CHttpServer::setConnectionLimits(size_t maxConnections, size_t maxPerAddress, int headDeadlineSec)
{
    // Zero becomes 1, so the server can always take a connection. A head deadline of zero or less
    // turns that deadline off.
    m_impl->maxConnections = maxConnections > 0 ? maxConnections : 1;
    m_impl->maxPerAddress = maxPerAddress > 0 ? maxPerAddress : 1;
    m_impl->headDeadlineSec = headDeadlineSec;
}

int CHttpServer::addRoute(const std::string &method, const std::string &path, const Handler &handler)
{
    auto route = std::make_shared<RouteT>();
    route->method = method;
    // The base path ends at the first brace: "/v1/{id}/x" has it at index 4, so basePath is "/v1/"
    // and "{id}/x" is split into segments.
    size_t brace = path.find('{');
    route->basePath = brace == std::string::npos ? path : path.substr(0, brace);
    if (brace != std::string::npos) {
        for (const std::string &seg : split(path.substr(brace))) {
            Segment s;
            // The braces must enclose the whole segment: "{id}" is a variable named id, while
            // "{id}.json" is taken as literal text.
            s.variable = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
            s.text = s.variable ? seg.substr(1, seg.size() - 2) : seg;
            route->segments.push_back(s);
        }
    }
    route->handler = handler;
    INFRA_LOG_INFO << "add route uri:" << route->basePath;
    CGuard g(m_impl->routeLock);
    // A second route with the same method and path is ignored: emplace keeps the first, and the
    // call still returns 0.
    m_impl->routes.emplace(method + path, route);
    return 0;
}

int CHttpServer::addAsyncRoute(const std::string &method, const std::string &path, const AsyncHandler &handler)
{
    // Adds the route with an empty handler and then fills in the asynchronous one. The test below
    // leaves a route alone that already has a handler of either kind, so here too the first
    // registration stands.
    int r = addRoute(method, path, Handler());
    CGuard g(m_impl->routeLock);
    auto it = m_impl->routes.find(method + path);
    if (it != m_impl->routes.end() && !it->second->handler && !it->second->asyncHandler)
        it->second->asyncHandler = handler;
    return r;
}

// Gives OpenSSL the key file's password. The return value is the number of bytes copied, with no
// terminating zero, and never above size.
static int passwordCallback(char *buf, int size, int, void *userdata)
{
    const std::string *pw = static_cast<const std::string *>(userdata);
    if (!pw || size <= 0) return 0;
    int n = static_cast<int>(pw->size()) < size ? static_cast<int>(pw->size()) : size;
    memcpy(buf, pw->data(), static_cast<size_t>(n));
    return n;
}

int CHttpServer::initSslAndSetCerts(const std::string &, const std::string &certFile, const std::string &keyFile,
                                    const std::string &keyPassword)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Worked on as a local until every step has succeeded, so a bad certificate or key leaves the
    // context set earlier in use.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        INFRA_LOG_ERROR << "[initSslAndSetCerts] SSL_CTX_new failed.";
        return -1;
    }
    // Peers that offer nothing newer than TLS 1.1 fail the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_set_tmp_ecdh failed.";
        SSL_CTX_free(ctx);
        return -1;
    }
    m_impl->keyPassword = keyPassword;
    if (!keyPassword.empty()) {
        SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
        // Points at the member and not at the parameter, because OpenSSL keeps the pointer beyond
        // this call.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, &m_impl->keyPassword);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
    // Loads the server's certificate and the intermediates that follow it in the file, which
    // clients need to build the chain.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_use_certificate_file failed!";
        SSL_CTX_free(ctx);
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        INFRA_LOG_ERROR << "SSL_CTX_use_PrivateKey_file failed!";
        SSL_CTX_free(ctx);
        return -1;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        INFRA_LOG_ERROR << "Private key does not match the public certificate";
        SSL_CTX_free(ctx);
        return -1;
    }
    // Empties this thread's OpenSSL error queue, so that a leftover entry isn't taken for the
    // failure of a later TLS operation.
    ERR_clear_error();
    if (m_impl->sslCtx) SSL_CTX_free(m_impl->sslCtx);
    m_impl->sslCtx = ctx;
    INFRA_LOG_INFO << "initSslAndSetCerts success.";
    return 0;
}

static void httpServerProc(void *arg)
{
    CHttpServerImpl *impl = static_cast<CHttpServerImpl *>(arg);
    INFRA_LOG_INFO << "[httpServerProc] event_base_dispatch start.";
    // Returns when the wake event breaks the loop, which lets stop join the thread.
    event_base_dispatch(impl->base);
    INFRA_LOG_INFO << "[httpServerProc] event_base_dispatch end.";
}

int CHttpServer::start(const std::string &ip, int port)
{
    CHttpServerImpl *impl = m_impl;
    // stop leaves the listener in place, so a server that has run can't be started again. After a
    // bad address or a failed bind there is no listener, and start may be tried again.
    if (!impl->base || impl->running || impl->listener) return -1;
    struct evutil_addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With an empty ip the lookup gets no host, and this flag makes it give the address that
    // listens on all interfaces.
    hints.ai_flags = EVUTIL_AI_PASSIVE;
    struct evutil_addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (port < 0 || port > 65535 ||
        evutil_getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        INFRA_LOG_ERROR << "evhttp_bind_socket_with_handle failed";
        return -1;
    }
    // Takes the first address found. Closing on exec keeps child processes from holding the port
    // open.
    impl->listener = evconnlistener_new_bind(impl->base, onAccept, impl,
                                             LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                             found->ai_addr, static_cast<int>(found->ai_addrlen));
    evutil_freeaddrinfo(found);
    if (!impl->listener) {
        INFRA_LOG_ERROR << "evhttp_bind_socket_with_handle failed";
        return -1;
    }
    evconnlistener_set_error_cb(impl->listener, onAcceptError);
    // Connections never take the last quarter of the descriptors: outgoing
    // requests (and the loop itself) need some however many peers call.
    impl->cap = impl->maxConnections;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        // Divides first, so the result can't overflow. A limit of 1024 gives 1024 / 4 * 3 = 768,
        // and with the default of 10000 connections cap becomes 768.
        size_t room = static_cast<size_t>(rl.rlim_cur) / 4 * 3;
        if (room < 1) room = 1;
        if (room < impl->cap) impl->cap = room;
    }
    if (!impl->resume)
        impl->resume = evtimer_new(impl->base, [](evutil_socket_t, short, void *l) {
            evconnlistener_enable(static_cast<struct evconnlistener *>(l));
        }, impl->listener);
    // Has neither a descriptor nor a time-out and fires only through event_active. An activated
    // event waits for the loop, whereas a loopbreak called before dispatch has begun would be
    // forgotten.
    if (!impl->wake)
        impl->wake = event_new(impl->base, -1, 0, [](evutil_socket_t, short, void *b) {
            event_base_loopbreak(static_cast<struct event_base *>(b));
        }, impl->base);
    LateReplies &late = *impl->replies;
    if (!late.ready)
        late.ready = event_new(impl->base, -1, 0, [](evutil_socket_t, short, void *i) {
            static_cast<CHttpServerImpl *>(i)->sendLateReplies();
        }, impl);
    {
        CGuard g(late.lock);
        // Opened before the thread starts, so the first request's reply is already accepted.
        late.open = late.ready != nullptr;
    }
    if (!impl->resume || !impl->wake || !late.ready || !impl->thread.start(httpServerProc, impl)) {
        INFRA_LOG_ERROR << "thread start failed";
        CGuard g(late.lock);
        // No loop runs to send anything, so replies are turned away again.
        late.open = false;
        return -1;
    }
    impl->running = true;
    return 0;
}

// Ends the loop and then closes its connections, without waiting for answers not yet written. It
// must not be called from a handler, which would have the loop thread wait for itself. A call when
// nothing runs returns 0.
int CHttpServer::stop()
{
    CHttpServerImpl *impl = m_impl;
    if (!impl->running) return 0;
    {
        // Later replies are dropped: their requests end with the server.
        CGuard g(impl->replies->lock);
        impl->replies->open = false;
        impl->replies->items.clear();
    }
    event_active(impl->wake, EV_READ, 0);
    // Has to come before the connections are closed: until the thread has ended they are the
    // loop's, and no lock guards them.
    impl->thread.stop();
    impl->running = false;
    // The loop has ended: its connections are this thread's to close.
    while (!impl->conns.empty()) impl->close(*impl->conns.begin()->second);
    INFRA_LOG_INFO << "[CHttpServer::stop] success.";
    return 0;
}

}  // namespace Kirnet
}  // namespace Brakmont
