#include "vrx_stream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "vrx_logger.h"
#include "vrx_socket.h"

namespace vrx {

namespace {

void null_event(void *, void *, int, const char *) {}
void null_data(void *, void *, int, void *, int, int, int) {}

// The session is handed queued media only while its unsent output stays
// below this, so that a slow server holds the application's queue (which
// is bounded) rather than an unbounded output buffer.
constexpr size_t kOutputHigh = 256 * 1024;
// A player whose server sends more often than this reads at most once per
// this many milliseconds: what arrived meanwhile comes in one read, so a
// stream costs one wake-up (and one acknowledgement from the kernel) per
// period instead of one per server write.  Frames are delivered at most
// this much later; a stream that goes quiet is read at once again.
constexpr int64_t kPlayerReadPeriodMs = 40;

}  // namespace

int64_t vrx_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<VRX_EventCallback> g_event_callback{&null_event};
std::atomic<VRX_DataCallback> g_data_callback{&null_data};
const char *const kVrxExtProtocol = "zmv1.0";

bool parse_rtmp_url(const std::string &url, RtmpUrl *out)
{
    static const std::string scheme = "rtmp://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    const size_t host_start = scheme.size();
    const size_t slash = url.find('/', host_start);
    if (slash == std::string::npos) return false;
    std::string hostport = url.substr(host_start, slash - host_start);
    if (hostport.empty()) return false;
    RtmpUrl u;
    // An IPv6 literal is bracketed; the port, if any, follows the bracket.
    const size_t close_bracket = hostport[0] == '[' ? hostport.find(']') : std::string::npos;
    if (hostport[0] == '[' && close_bracket == std::string::npos) return false;
    const size_t colon = hostport.rfind(':');
    if (colon != std::string::npos && (close_bracket == std::string::npos || colon > close_bracket)) {
        const std::string port = hostport.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        u.port = std::stoi(port);
        if (u.port < 1 || u.port > 65535) return false;
        hostport.resize(colon);
    }
    if (close_bracket != std::string::npos) {
        if (hostport.size() != close_bracket + 1) return false;
        hostport = hostport.substr(1, close_bracket - 1);
    }
    u.host = hostport;
    const size_t app_end = url.find('/', slash + 1);
    if (u.host.empty() || app_end == std::string::npos) return false;
    u.app = url.substr(slash + 1, app_end - slash - 1);
    u.stream = url.substr(app_end + 1);
    if (u.app.empty() || u.stream.empty()) return false;
    u.tc_url = scheme + url.substr(host_start, app_end - host_start);
    *out = u;
    return true;
}

// The session's output, handed to the stream kind's hooks.
class StreamBase::Sink : public RtmpClientSink {
public:
    explicit Sink(StreamBase *s) : m_s(s) {}
    void on_event(const RtmpClientEvent &e) override
    {
        const bool started = e.kind == (m_s->m_publish ? RtmpClientEventKind::Publishing : RtmpClientEventKind::Playing);
        if (e.kind == RtmpClientEventKind::Connected) m_s->m_peer_extension.store(!e.description.empty());
        if (started && m_s->m_state.exchange(1) == 0) {
            m_s->event(VRX_EVENTTYPE_CONNECTED, "");
        } else if (e.kind == RtmpClientEventKind::Unsupported) {
            m_s->event(VRX_EVENTTYPE_UNSUPPORTED, e.description.c_str());
        }
        if (e.kind == RtmpClientEventKind::Refused || e.kind == RtmpClientEventKind::Failed ||
            e.kind == RtmpClientEventKind::Unsupported)
            reason = e.code.empty() ? e.description : e.code;
        if (!m_s->closing()) m_s->on_session_event(e);
    }
    void on_metadata(const RtmpClientMetadata &m) override
    {
        if (!m_s->closing()) m_s->on_metadata(m);
    }
    void on_frame(const RtmpClientFrame &f) override
    {
        if (!m_s->closing()) m_s->on_frame(f);
    }
    void on_custom_data(const uint8_t *data, int size) override
    {
        m_s->data(VRX_DATATYPE_CUSTOM, (void *)data, size, 0);
    }
    std::string reason;

private:
    StreamBase *m_s;
};

StreamBase::StreamBase(const RtmpUrl &url, void *user, bool publish, const PlayerTimeouts &timeouts)
    : m_user(user), m_publish(publish), m_url(url), m_timeouts(timeouts)
{
}

StreamBase::~StreamBase()
{
    if (m_thread.joinable()) {
        if (std::this_thread::get_id() == m_thread.get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    if (m_fd >= 0) close(m_fd);
    if (m_wake >= 0) close(m_wake);
}

bool StreamBase::start()
{
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return false;
    // The worker holds the stream until it ends, so that a close from a
    // callback cannot free what the worker still uses.
    std::shared_ptr<StreamBase> self = shared_from_this();
    try {
        m_thread = std::thread([self] {
            self->m_worker_id.store(std::this_thread::get_id());
            self->run();
        });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void StreamBase::wake()
{
    if (m_wake >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(m_wake, &one, sizeof(one));
        (void)n;
    }
}

void StreamBase::stop()
{
    m_stop.store(true);
    wake();
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id()) m_thread.join();
}

int StreamBase::write_frame(int data_type, const void *data, int length, int)
{
    const int state = m_state.load();
    if (state == 2 || m_stop.load()) return -1;
    if (state == 0) return 0;
    if (data_type != VRX_DATATYPE_CUSTOM) return length;
    // A server that does not speak the extension gets no custom data.
    if (!m_peer_extension.load()) return length;
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    {
        std::lock_guard<std::mutex> lock(m_custom_lock);
        m_custom.emplace_back((const char *)data, (size_t)length);
        m_custom_count.store(m_custom.size(), std::memory_order_release);
    }
    wake();
    return length;
}

bool StreamBase::send_custom_data(RtmpClientSession &session)
{
    // Every loop pass asks; almost every pass finds nothing (no lock then).
    if (m_custom_count.load(std::memory_order_acquire) == 0) return true;
    std::deque<std::string> queued;
    {
        std::lock_guard<std::mutex> lock(m_custom_lock);
        queued.swap(m_custom);
        m_custom_count.store(0, std::memory_order_release);
    }
    bool ok = true;
    for (const std::string &d : queued)
        if (session.send_custom_data((const uint8_t *)d.data(), (int)d.size()) < 0) ok = false;
    return ok;
}

void StreamBase::event(int type, const char *text)
{
    if (m_stop.load()) return;
    g_event_callback.load()(handle(), m_user, type, text);
}

void StreamBase::data(int type, void *p, int len, int ts)
{
    // Nothing reaches the program after it closed the stream, also not the
    // rest of the bytes in hand when it closed from a callback.
    if (m_stop.load()) return;
    g_data_callback.load()(handle(), m_user, type, p, len, ts, ts);
}

int StreamBase::connect_socket(std::string *why)
{
    if (vrx_tcp_connect(m_url.host, m_url.port, m_timeouts.connect_ms, m_wake, &m_stop, &m_fd, why) != 0) return -1;
    // A player mostly receives, a publisher mostly sends.
    int big = 262144, small = 32768;
    setsockopt(m_fd, SOL_SOCKET, m_publish ? SO_SNDBUF : SO_RCVBUF, &big, sizeof(big));
    setsockopt(m_fd, SOL_SOCKET, m_publish ? SO_RCVBUF : SO_SNDBUF, &small, sizeof(small));
    return 0;
}

void StreamBase::run()
{
    const char *kind = m_publish ? "publisher" : "player";
    std::string why;
    if (connect_socket(&why) != 0) {
        VRX_LOG_WARN("vrx %s %s: connect failed: %s", kind, url_for_log(m_url.tc_url).c_str(), why.c_str());
        m_state.store(2);
        event(m_stop.load() ? VRX_EVENTTYPE_DISCONNECTED : VRX_EVENTTYPE_CONNECTFAILED, "");
        return;
    }
    Sink sink(this);
    RtmpClientTarget target;
    target.app = m_url.app;
    target.tc_url = m_url.tc_url;
    target.stream = m_url.stream;
    target.publish = m_publish;
    target.ext_protocol = kVrxExtProtocol;
    RtmpClientSession session(target, RtmpClientLimits{}, &sink);
    session.start();
    std::string out = session.take_output();
    size_t out_pos = 0;
    auto collect = [&] {
        if (!session.has_output()) return;
        if (out_pos == out.size()) {
            out = session.take_output();
            out_pos = 0;
        } else {
            if (out_pos > 0) {
                out.erase(0, out_pos);
                out_pos = 0;
            }
            out += session.take_output();
        }
    };
    std::vector<char> buf(64 * 1024);
    int64_t deadline = vrx_now_ms() + m_timeouts.data_ms;
    int64_t drain_until = -1;
    int64_t last_read = -1;
    bool batched = false;
    std::string reason;
    for (;;) {
        const int64_t now = vrx_now_ms();
        if (m_stop.load()) {
            // A closing publisher first sends what the application handed
            // it, within its bound; a player just goes.
            if (!m_publish || m_state.load() != 1) break;
            if (drain_until < 0) drain_until = now + m_timeouts.drain_ms;
            if (now >= drain_until || (!has_queued() && out_pos == out.size())) break;
        }
        if (m_state.load() == 1) {
            if (!send_custom_data(session)) {
                reason = "custom data not sent";
                break;
            }
            const size_t pending = out.size() - out_pos;
            if (!pump(session, now, pending < kOutputHigh ? kOutputHigh - pending : 0)) break;
            collect();
        }
        if (m_publish && out_pos == out.size()) deadline = now + m_timeouts.data_ms;  // nothing waits to go out
        int64_t left = deadline - now;
        if (left <= 0) {
            reason = "data timeout";
            break;
        }
        const int64_t timer = next_timer_ms(now);
        if (timer >= 0 && timer < left) left = timer;
        if (drain_until >= 0 && drain_until - now < left) left = std::max<int64_t>(0, drain_until - now);
        // A flowing player with nothing to send waits only for the wake-up
        // (close, custom data) until its read period ends, then reads.
        const bool periodic = batched && !m_publish && m_state.load() == 1 && out_pos == out.size();
        if (periodic) left = std::max<int64_t>(0, std::min(left, last_read + kPlayerReadPeriodMs - now));
        pollfd p[2] = {{m_fd, (short)(POLLIN | (out_pos < out.size() ? POLLOUT : 0)), 0}, {m_wake, POLLIN, 0}};
        int n = periodic ? (left > 0 ? poll(&p[1], 1, (int)left) : 0) : poll(p, 2, (int)left);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = strerror(errno);
            break;
        }
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(m_wake, &v, sizeof(v));
            (void)r;
        }
        if (m_stop.load() && !m_publish) break;
        if (periodic || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = recv(m_fd, buf.data(), buf.size(), 0);
            if (r == 0) {
                reason = "closed by the server";
                break;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                reason = strerror(errno);
                break;
            }
            if (r < 0) batched = false;  // quiet for a whole period: wait for the socket again
            if (r > 0) {
                const int64_t read_at = vrx_now_ms();
                if (!m_publish) deadline = read_at + m_timeouts.data_ms;
                // Reads closer together than the period: the stream flows
                // (and stays so until a period passes without a byte).
                if (!batched) batched = last_read >= 0 && read_at - last_read < kPlayerReadPeriodMs;
                // A full buffer may have more behind it: read again at once.
                last_read = (size_t)r == buf.size() ? read_at - kPlayerReadPeriodMs : read_at;
                if (session.receive(buf.data(), (int)r) != 0) {
                    reason = sink.reason;
                    break;
                }
                if (m_stop.load() && !m_publish) break;  // closed from a callback
                collect();
            }
        }
        if (out_pos < out.size() && (p[0].revents & POLLOUT)) {
            ssize_t w = send(m_fd, out.data() + out_pos, out.size() - out_pos, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                reason = strerror(errno);
                break;
            }
            if (w > 0) {
                out_pos += (size_t)w;
                if (m_publish) deadline = vrx_now_ms() + m_timeouts.data_ms;
            }
        }
    }
    close(m_fd);
    m_fd = -1;
    const bool was_connected = m_state.exchange(2) == 1;
    if (m_stop.load()) return;  // closed by the program: no event after its close
    if (was_connected) {
        event(VRX_EVENTTYPE_DISCONNECTED, reason.c_str());
    } else {
        VRX_LOG_WARN("vrx %s %s: session ended before it started: %s", kind, url_for_log(m_url.tc_url).c_str(),
                     reason.c_str());
        event(VRX_EVENTTYPE_CONNECTFAILED, reason.c_str());
    }
}

}  // namespace vrx
