/*
 * Drives one RTMP client connection in blocking steps over a non-blocking socket. The handle is a
 * Context, which owns the socket, the wake eventfd and the session and is also the session's sink.
 * Received bytes go into the session, whose callbacks set flags and failure codes and queue
 * messages; what the session wants to send is taken out by flush. Handshake, connect and play or
 * publish each start a request and then receive until their flag is set, so they have to be called
 * in that order. Reading packets and the bandwidth check both take from the same message queue.
 */
#include "vrx_simple.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "rtmp/client/rtmp_client_session.h"
#include "rtmp/rtmp_protocol_connection.h"
#include "vrx_logger.h"
#include "vrx_socket.h"
#include "vrx_stream.h"

namespace vrx {

namespace {

constexpr int kPeerClosed = 1007;
constexpr int kWriteFailed = 1009;
constexpr int kTimeout = 1011;
constexpr int kConnectFailed = 1012;
constexpr int kProtocol = 2001;
constexpr int kRefused = 2003;
constexpr int kNoComplexHandshake = 2011;
constexpr int kBadS0 = 2016;

struct Message {
    int type;
    uint32_t timestamp;
    std::string payload;
};

// What a server's connect answer tells of the server: the "data" array of
// its information object.
struct ServerIdentity {
    std::string ip, name, authors, version;
    int32_t id = 0, pid = 0;
};

// A number of the answer as a 32-bit integer, truncated toward zero; false
// for another type or a value that has no such integer.
bool int32_of(VrxAmf0Any *v, int32_t *out)
{
    if (v == nullptr || !v->is_number()) return false;
    const double d = v->to_number();
    // Written as a negated range test so that NaN is refused too. The bounds are exclusive and one
    // beyond the type's range because the cast truncates: 2147483647.9 gives 2147483647, while
    // 2147483648.0 is refused before the cast would be undefined.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
    *out = (int32_t)d;
    return true;
}

void string_of(VrxAmf0Any *v, std::string *out)
{
    if (v != nullptr && v->is_string()) *out = v->to_str();
}

// The identity in a connect _result command (message body); an answer of
// another form, or one whose "data" is not an ECMA array, leaves `out` as it
// was, and so does each value that is missing or of another type.
void read_server_identity(const char *payload, int size, ServerIdentity *out)
{
    if (size <= 0) return;
    // A copy, since the stream is initialized with a pointer to non-const bytes and the payload is
    // const.
    std::string body(payload, (size_t)size);
    VrxStream s;
    if (s.initialize(&body[0], size) != 0) return;
    VrxConnectAppResPacket res;
    if (res.decode(&s) != 0 || res.info == nullptr) return;
    VrxAmf0Any *data = res.info->get_property("data");
    if (data == nullptr || !data->is_ecma_array()) return;
    VrxAmf0EcmaArray *a = data->to_ecma_array();
    string_of(a->get_property("vrx_server_ip"), &out->ip);
    string_of(a->get_property("vrx_server"), &out->name);
    string_of(a->get_property("vrx_primary_authors"), &out->authors);
    string_of(a->get_property("vrx_version"), &out->version);
    int32_of(a->get_property("vrx_id"), &out->id);
    int32_of(a->get_property("vrx_pid"), &out->pid);
}

// `text` into a caller's buffer of `size` bytes, cut to fit with its zero.
void copy_out(char *dst, size_t size, const std::string &text)
{
    if (dst == nullptr || size == 0) return;
    // One byte is kept for the zero: a text of 200 bytes into a buffer of 128 copies 127 and ends
    // at dst[127]. The cut counts bytes, so it may fall inside a multi-byte character.
    const size_t n = std::min(text.size(), size - 1);
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The state behind a handle. It is used by one thread at a time, except for `aborted` and `wake`,
// through which vrx_rtmp_abort reaches a thread that is blocked in a wait.
struct Context : RtmpClientSink {
    std::string url, tc_url, host, app, stream, ext_protocol;
    int port = 1935;
    int fd = -1;
    int wake = -1;
    // Set once and not cleared again: after an abort, later waits on this handle end with kTimeout
    // as well.
    std::atomic<bool> aborted{false};
    std::unique_ptr<RtmpClientSession> session;
    std::deque<Message> messages;
    int64_t recv_timeout_us = -1, send_timeout_us = -1;
    // Raw bytes on the socket, handshake and chunk headers included. publish_checking measures its
    // rate with `sent`.
    int64_t sent = 0, received = 0;
    bool handshaken = false, connected = false, started = false;
    // The code of the last failing event. receive_once returns it when the session rejects its
    // input, in place of the general kProtocol.
    int failure = 0;
    // While the connect answer is awaited, the server's identity is read
    // from it as it arrives.
    bool awaiting_connect = false;
    ServerIdentity server;

    ~Context() override
    {
        // The session holds a pointer to this object as its sink. Members are destroyed in reverse
        // order, so without the reset `messages` and `server` would be gone before the session is.
        session.reset();
        if (fd >= 0) close(fd);
        if (wake >= 0) close(wake);
    }
    void on_event(const RtmpClientEvent &e) override
    {
        switch (e.kind) {
        case RtmpClientEventKind::HandshakeDone: handshaken = true; break;
        case RtmpClientEventKind::Connected: connected = true; break;
        // Both outcomes set the same flag, which vrx_play_stream and vrx_publish_stream wait for;
        // a handle is meant for one of the two.
        case RtmpClientEventKind::Playing:
        case RtmpClientEventKind::Publishing: started = true; break;
        case RtmpClientEventKind::Refused: failure = kRefused; break;
        case RtmpClientEventKind::Failed: failure = e.code == "handshake" ? kBadS0 : kProtocol; break;
        case RtmpClientEventKind::Unsupported: failure = kProtocol; break;
        default: break;
        }
    }
    void on_metadata(const RtmpClientMetadata &) override {}
    void on_frame(const RtmpClientFrame &) override {}
    void on_message(uint8_t type, uint32_t timestamp, const char *payload, int size) override
    {
        // Whatever is not audio, video or an AMF0 command is queued as data (18). Only audio and
        // video keep their timestamp.
        const int t = type == 8 || type == 9 ? type : type == 20 ? 20 : 18;
        // The identity is taken only while `connected` is still false, so this depends on the
        // session passing the answer here before it raises Connected. Commands that arrive earlier
        // and do not decode as a connect answer leave `server` alone.
        if (t == 20 && awaiting_connect && !connected) read_server_identity(payload, size, &server);
        messages.push_back({t, t == 8 || t == 9 ? timestamp : 0, std::string(payload, (size_t)size)});
    }

    // Sends what the session has for the server, within the send time-out.
    int flush()
    {
        // The output leaves the session before the first send. After a non-zero return the unsent
        // rest is gone, so the byte stream to the server cannot be resumed on this handle.
        std::string out = session->take_output();
        size_t pos = 0;
        while (pos < out.size()) {
            if (aborted.load()) return kTimeout;
            // Without MSG_NOSIGNAL, a send to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process.
            ssize_t n = ::send(fd, out.data() + pos, out.size() - pos, MSG_NOSIGNAL);
            if (n > 0) {
                pos += (size_t)n;
                sent += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return kWriteFailed;
            // The socket buffer is full. The time-out covers this one wait and starts anew after
            // progress, so a slow but steady server does not run into it.
            const int r = wait_fd(POLLOUT, send_timeout_us);
            if (r != 0) return r == kTimeout ? kTimeout : kWriteFailed;
        }
        return 0;
    }
    // 0 when the socket is ready, kTimeout, or kPeerClosed on a poll error.
    int wait_fd(short events, int64_t timeout_us)
    {
        // Whole milliseconds: 2500 us waits 2 ms, and anything from 0 to 999 us is over before the
        // first poll. A negative time-out has no end.
        const int64_t until = timeout_us < 0 ? -1 : vrx_now_ms() + timeout_us / 1000;
        for (;;) {
            if (aborted.load()) return kTimeout;
            // Computed anew in each round, so that a signal interrupting poll does not lengthen
            // the wait.
            const int64_t left = until < 0 ? -1 : until - vrx_now_ms();
            if (until >= 0 && left <= 0) return kTimeout;
            // poll ignores a negative descriptor, so a handle whose eventfd could not be created
            // still waits on its socket.
            pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            int n = poll(p, 2, (int)left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kPeerClosed;
            // Looked at before the socket, so an abort wins over data that is ready. The counter
            // is not drained, which makes later waits return at once too.
            if (p[1].revents & POLLIN) return kTimeout;  // aborted
            // Errors and hang-ups count as ready as well: the send or recv that follows then
            // reports them.
            if (p[0].revents) return 0;
        }
    }
    // One receive into the session; 0 or a code.
    int receive_once()
    {
        char buf[65536];
        int r = wait_fd(POLLIN, recv_timeout_us);
        if (r != 0) return r;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return kPeerClosed;
        // Nothing to read after all is no failure: the caller sees 0 and waits again.
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : kPeerClosed;
        received += n;
        if (session->receive(buf, (int)n) != 0) return failure != 0 ? failure : kProtocol;
        // Parsing may have produced answers for the server; they go out before the next wait, as
        // the server may be waiting for them.
        return flush();
    }
    int until(const std::function<bool()> &done)
    {
        // The caller has just put a request into the session; it must be sent before waiting for
        // the answer. `done` is tested before the first receive, so a flag that is already set
        // costs no wait.
        int r = flush();
        while (r == 0 && !done()) r = receive_once();
        return r;
    }
};

// The handle must be the very pointer vrx_rtmp_create returned, since a void pointer can only be
// cast back to the type it came from.
Context *ctx(vrx_rtmp_t h)
{
    return static_cast<Context *>(h);
}

constexpr int kBandwidthData = 2025;
// The publishing packets carry 1, 3, 5 ... values, at most this many.
constexpr int kBandwidthMaxValues = 999;

// Waits for the server's bandwidth packet of that name; other messages and
// packets (the server's play data) are dropped.
int expect_bandwidth(Context *c, const char *name, std::unique_ptr<VrxBandwidthPacket> *out = nullptr)
{
    for (;;) {
        // Messages that arrived during earlier calls are looked at first; the socket is read only
        // when the queue is empty.
        while (c->messages.empty()) {
            const int r = c->receive_once();
            if (r != 0) {
                if (r != kTimeout && r != kPeerClosed) VRX_LOG_ERROR("recv message failed. ret=%d", r);
                return r;
            }
        }
        Message m = std::move(c->messages.front());
        c->messages.pop_front();
        if (m.type != 20) continue;
        VrxStream s;
        if (s.initialize(&m.payload[0], (int)m.payload.size()) != 0) continue;
        auto p = std::make_unique<VrxBandwidthPacket>();
        // A command that does not decode or has another name is skipped, not an error. A packet
        // the server does not send therefore shows up as a time-out, or as an endless wait when no
        // receive time-out is set.
        if (p->decode(&s) != 0 || p->command_name != name) continue;
        if (out != nullptr) *out = std::move(p);
        return 0;
    }
}

// Takes ownership of `packet` and frees it on success and failure alike, which lets callers pass
// the result of a create function directly.
int send_bandwidth(Context *c, VrxBandwidthPacket *packet)
{
    std::unique_ptr<VrxBandwidthPacket> owner(packet);
    VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    if (vrx_encode_packet_message(0, packet, 0, header, body, size) != 0 || size <= 0) return 2009;
    if (c->session->send_message(RTMP_MSG_AMF0CommandMessage, (const uint8_t *)body.get(), size, 0) != 0) return -1;
    return c->flush();
}

// 0 stands for a missing packet, a missing property or one that is not a number; publish_checking
// relies on this to refuse a start packet without a duration or rate.
int number_of(VrxBandwidthPacket *p, const char *name)
{
    VrxAmf0Any *v = p != nullptr && p->data != nullptr ? p->data->get_property(name) : nullptr;
    return v != nullptr && v->is_number() ? (int)v->to_number() : 0;
}

int publish_checking(Context *c, int duration_ms, int limit_kbps)
{
    if (duration_ms <= 0) {
        VRX_LOG_ERROR("server must specifies the duration, ret=%d", kBandwidthData);
        return kBandwidthData;
    }
    if (limit_kbps <= 0) {
        VRX_LOG_ERROR("server must specifies the play kbp, ret=%d", kBandwidthData);
        return kBandwidthData;
    }
    const int64_t start = vrx_now_ms();
    int count = 1;
    while (vrx_now_ms() - start < duration_ms) {
        VrxBandwidthPacket *p = VrxBandwidthPacket::create_publishing();
        for (int i = 0; i < count; ++i)
            p->data->set(std::to_string(i), VrxAmf0Any::str("VRX band check data from server's publishing......"));
        // Packets grow 1, 3, 5 and so on: 997 still steps to 999, and from there the count stays,
        // as 1001 would pass the bound.
        if (count + 2 <= kBandwidthMaxValues) count += 2;
        const int r = send_bandwidth(c, p);
        if (r != 0) {
            VRX_LOG_ERROR("send bandwidth check publish messages failed. ret=%d", r);
            return r;
        }
        // Held below the rate asked for, counting every byte sent so far.
        for (;;) {
            // Bytes times 8 over milliseconds is kbit/s. With 500000 bytes sent and 2000 ms gone
            // the rate is 2000; under a limit of 1000 the loop sleeps until about 4000 ms have
            // passed. The test for elapsed <= 0 also prevents a division by zero, and the end of
            // the duration stops the wait whatever the rate.
            const int64_t elapsed = vrx_now_ms() - start;
            if (elapsed <= 0 || c->sent * 8 / elapsed <= limit_kbps || elapsed >= duration_ms) break;
            usleep(100 * 1000);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// Only stores the texts; the URL is not checked and nothing is opened on the network until the
// handshake.
vrx_rtmp_t vrx_rtmp_create(const char *url, const char *ext_protocol)
{
    if (url == nullptr || ext_protocol == nullptr) return nullptr;
    Context *c = new (std::nothrow) Context();
    if (c == nullptr) return nullptr;
    c->url = url;
    c->ext_protocol = ext_protocol;
    c->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return c;
}

vrx_rtmp_t vrx_rtmp_create2(const char *url, const char *ext_protocol)
{
    // Tested here because building a std::string from a null pointer is undefined; a null
    // `ext_protocol` is caught by vrx_rtmp_create.
    if (url == nullptr) return nullptr;
    return vrx_rtmp_create((std::string(url) + "/livestream").c_str(), ext_protocol);
}

// Accepts null, as delete does. An abort from another thread must have returned before this is
// called, since it uses the object that is freed here.
void vrx_rtmp_destroy(vrx_rtmp_t rtmp)
{
    delete ctx(rtmp);
}

void vrx_rtmp_abort(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    if (c == nullptr) return;
    // The flag goes before the wake-up. A connect that wakes and finds the flag unset takes the
    // wake for something else, drains the counter and goes on waiting.
    c->aborted.store(true);
    const uint64_t one = 1;
    ssize_t n = write(c->wake, &one, sizeof(one));
    (void)n;
}

int vrx_simple_handshake(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    // One session per handle. A failed TCP connect leaves no session, so the call may be repeated;
    // once the session exists it returns -1.
    if (c == nullptr || c->session) return -1;
    RtmpUrl u;
    // The stream is what follows the last "/"; the tcUrl what precedes it.
    const size_t last = c->url.rfind('/');
    if (last == std::string::npos || !parse_rtmp_url(c->url, &u)) return -1;
    u.stream = c->url.substr(last + 1);
    const size_t app_start = c->url.find('/', 7);
    u.app = c->url.substr(app_start + 1, last - app_start - 1);
    u.tc_url = c->url.substr(0, last);
    c->host = u.host;
    c->port = u.port;
    c->app = u.app;
    c->stream = u.stream;
    c->tc_url = u.tc_url;
    // The text is compared below to tell an unresolved host (-1) from a failed connect, so it must
    // match the one vrx_tcp_connect sets.
    std::string why;
    if (vrx_tcp_connect(c->host, c->port, 5000, c->wake, &c->aborted, &c->fd, &why) != 0)
        return why == "host not resolved" ? -1 : kConnectFailed;
    RtmpClientTarget t;
    t.app = c->app;
    t.tc_url = c->tc_url;
    t.stream = c->stream;
    t.ext_protocol = c->ext_protocol;
    t.stepwise = true;
    // The Context is passed as the sink, so events and messages arrive in its callbacks during
    // `receive`.
    c->session = std::make_unique<RtmpClientSession>(t, RtmpClientLimits{}, c);
    c->session->start();
    return c->until([c] { return c->handshaken; });
}

// Leaves the handle untouched, so the simple handshake can still follow.
int vrx_complex_handshake(vrx_rtmp_t)
{
    return kNoComplexHandshake;
}

int vrx_connect_app(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session || c->session->connect_app() != 0) return -1;
    // Forgets the identity of an earlier answer. Messages that arrive while this waits stay queued
    // and come out of vrx_read_packet later.
    c->server = ServerIdentity();
    c->awaiting_connect = true;
    const int r = c->until([c] { return c->connected; });
    c->awaiting_connect = false;
    return r;
}

int vrx_connect_app2(vrx_rtmp_t rtmp, char server_ip[128], char server_name[128], char server_authors[128],
                     char server_version[32], int *server_id, int *server_pid)
{
    copy_out(server_ip, 128, "");
    copy_out(server_name, 128, "");
    copy_out(server_authors, 128, "");
    copy_out(server_version, 32, "");
    if (server_id != nullptr) *server_id = 0;
    if (server_pid != nullptr) *server_pid = 0;
    const int r = vrx_connect_app(rtmp);
    if (r != 0) return r;
    // A null handle has already made vrx_connect_app return -1, so the pointer is valid here.
    const ServerIdentity &s = ctx(rtmp)->server;
    copy_out(server_ip, 128, s.ip);
    copy_out(server_name, 128, s.name);
    copy_out(server_authors, 128, s.authors);
    copy_out(server_version, 32, s.version);
    if (server_id != nullptr) *server_id = s.id;
    if (server_pid != nullptr) *server_pid = s.pid;
    VRX_LOG_DEBUG("connected, version=%s, ip=%s, pid=%d, id=%d", s.version.c_str(), s.ip.c_str(), s.pid, s.id);
    return 0;
}

const char *vrx_get_peer_extprotocol(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    return c != nullptr && c->session ? c->session->peer_ext_protocol().c_str() : "";
}

int vrx_play_stream(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session || c->session->play() != 0) return -1;
    return c->until([c] { return c->started; });
}

int vrx_publish_stream(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session || c->session->publish() != 0) return -1;
    return c->until([c] { return c->started; });
}

const char *vrx_type2string(int type)
{
    switch (type) {
    case 8: return "Audio";
    case 9: return "Video";
    case 18: return "Data";
    default: return "Unknown";
    }
}

int vrx_read_packet(vrx_rtmp_t rtmp, int *type, uint32_t *timestamp, char **data, int *size, int return_on_other)
{
    *type = 0;
    *timestamp = 0;
    *data = nullptr;
    *size = 0;
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session) return -1;
    // Messages in hand are returned before the socket is read, in the order they arrived. One
    // receive may have brought several, and the calls that waited for an answer may have left some
    // too.
    while (c->messages.empty()) {
        const int r = c->receive_once();
        if (r != 0) return r;
        if (c->messages.empty() && return_on_other) return 0;
    }
    Message m = std::move(c->messages.front());
    c->messages.pop_front();
    // At least one byte, as malloc(0) may return null, which would look like a failure. An empty
    // message thus gives a non-null buffer with size 0 that the caller frees like the others.
    char *p = (char *)malloc(m.payload.empty() ? 1 : m.payload.size());
    if (p == nullptr) return -1;
    memcpy(p, m.payload.data(), m.payload.size());
    *type = m.type;
    *timestamp = m.timestamp;
    *data = p;
    *size = (int)m.payload.size();
    return 0;
}

// The buffer is freed on each path, errors and refused types included, so the caller must not
// touch it after the call.
int vrx_write_packet(vrx_rtmp_t rtmp, int type, uint32_t timestamp, char *data, int size)
{
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session) {
        free(data);
        return -1;
    }
    if (type != 8 && type != 9 && type != 18 && type != 20) {
        free(data);
        return 0;
    }
    const int r = c->session->send_message((uint8_t)type, (const uint8_t *)data,
                                           size, type == 8 || type == 9 ? timestamp : 0);
    // Freed before the flush: send_message has to be finished with the bytes when it returns.
    free(data);
    if (r != 0) return -1;
    return c->flush();
}

int vrx_wait_can_read(vrx_rtmp_t rtmp, int timeout_ms)
{
    Context *c = ctx(rtmp);
    if (c == nullptr || c->fd < 0) return -1;
    // A queued message counts as readable, because the socket may stay silent after the receive
    // that brought it.
    if (!c->messages.empty()) return 1;
    pollfd p{c->fd, POLLIN, 0};
    int n;
    do {
        // Readable means bytes, not a whole message: a vrx_read_packet that follows may still
        // block for the rest. After a signal the full time-out starts again.
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n;
}

int vrx_version_major(void)
{
    return 0;
}
int vrx_version_minor(void)
{
    return 9;
}
int vrx_version_revision(void)
{
    return 189;
}

// Wall-clock time, which can jump when the system clock is set; the waits and the rate control
// measure with vrx_now_ms instead.
int64_t vrx_get_time_ms(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t vrx_get_nsend_bytes(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    return c ? c->sent : 0;
}

int64_t vrx_get_nrecv_bytes(vrx_rtmp_t rtmp)
{
    Context *c = ctx(rtmp);
    return c ? c->received : 0;
}

// Applies to each wait for data, not to a whole call: a step that needs several receives may take
// longer in total.
void vrx_set_recv_timeout(vrx_rtmp_t rtmp, int64_t timeout_us)
{
    if (Context *c = ctx(rtmp)) c->recv_timeout_us = timeout_us;
}

void vrx_set_send_timeout(vrx_rtmp_t rtmp, int64_t timeout_us)
{
    if (Context *c = ctx(rtmp)) c->send_timeout_us = timeout_us;
}

// Works on the open socket only: before the handshake has connected there is none, and the size is
// not remembered for later.
void vrx_set_recv_cache_size(vrx_rtmp_t rtmp, int size)
{
    Context *c = ctx(rtmp);
    if (c != nullptr && c->fd >= 0) setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

void vrx_set_send_cache_size(vrx_rtmp_t rtmp, int size)
{
    Context *c = ctx(rtmp);
    if (c != nullptr && c->fd >= 0) setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Answers the server's packets in a fixed order: play start and stop, publish start, the client's
// own sending, publish stop, then the results. The first failing step ends the test with its code,
// leaving the figures and the end time at 0.
int vrx_bandwidth_check(vrx_rtmp_t rtmp, int64_t *start_ms, int64_t *end_ms, int *play_kbps, int *publish_kbps,
                        int *play_bytes, int *publish_bytes, int *play_duration, int *publish_duration)
{
    *start_ms = *end_ms = 0;
    *play_kbps = *publish_kbps = *play_bytes = *publish_bytes = *play_duration = *publish_duration = 0;
    Context *c = ctx(rtmp);
    if (c == nullptr || !c->session || !c->connected) return -1;
    *start_ms = vrx_get_time_ms();
    int r = 0;
    std::unique_ptr<VrxBandwidthPacket> start_publish, finish;
    if ((r = expect_bandwidth(c, VRX_BW_CHECK_START_PLAY)) != 0) return r;
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_starting_play())) != 0) return r;
    // The server's play data arrives during this wait and is dropped there; receiving it is the
    // play test.
    if ((r = expect_bandwidth(c, VRX_BW_CHECK_STOP_PLAY)) != 0) return r;
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_stopped_play())) != 0) return r;
    if ((r = expect_bandwidth(c, VRX_BW_CHECK_START_PUBLISH, &start_publish)) != 0) return r;
    const int duration = number_of(start_publish.get(), "duration_ms");
    const int limit = number_of(start_publish.get(), "limit_kbps");
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_starting_publish())) != 0) return r;
    if ((r = publish_checking(c, duration, limit)) != 0) return r;
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_stop_publish())) != 0) return r;
    if ((r = expect_bandwidth(c, VRX_BW_CHECK_STOP_PUBLISH)) != 0) return r;
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_stopped_publish())) != 0) return r;
    // This packet is kept because it carries the server's figures, which are read after the final
    // answer has been sent.
    if ((r = expect_bandwidth(c, VRX_BW_CHECK_FINISHED, &finish)) != 0) return r;
    if ((r = send_bandwidth(c, VrxBandwidthPacket::create_final())) != 0) return r;
    *play_kbps = number_of(finish.get(), "play_kbps");
    *publish_kbps = number_of(finish.get(), "publish_kbps");
    *play_bytes = number_of(finish.get(), "play_bytes");
    *publish_bytes = number_of(finish.get(), "publish_bytes");
    *play_duration = number_of(finish.get(), "play_time");
    *publish_duration = number_of(finish.get(), "publish_time");
    *end_ms = vrx_get_time_ms();
    return 0;
}

}  // extern "C"

}  // namespace vrx
