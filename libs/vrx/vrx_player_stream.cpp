#include "vrx_player_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/tolm_log.h"
#include "rtmp/client/rtmp_client_session.h"

namespace vrx {

namespace {

void null_event(void *, void *, int, const char *) {}
void null_data(void *, void *, int, void *, int, int, int) {}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::atomic<VRX_EventCallback> g_event_callback{&null_event};
std::atomic<VRX_DataCallback> g_data_callback{&null_data};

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

// The session's output, turned into the C callbacks' types.
class PlayerStream::Sink : public RtmpClientSink {
public:
    explicit Sink(PlayerStream *s) : m_s(s) {}
    void on_event(const RtmpClientEvent &e) override
    {
        if (e.kind == RtmpClientEventKind::Playing && m_s->m_state.exchange(1) == 0) {
            m_s->event(VRX_EVENTTYPE_CONNECTED, "");
        } else if (e.kind == RtmpClientEventKind::Unsupported) {
            m_s->event(VRX_EVENTTYPE_UNSUPPORTED, e.description.c_str());
        }
        if (e.kind == RtmpClientEventKind::Refused || e.kind == RtmpClientEventKind::Failed ||
            e.kind == RtmpClientEventKind::Unsupported)
            reason = e.code.empty() ? e.description : e.code;
    }
    void on_metadata(const RtmpClientMetadata &m) override
    {
        VRX_METADATA md{};
        md.width = m.width;
        md.height = m.height;
        md.frameRateNum = m.frame_rate > 0 && m.frame_rate < 1000 ? (int)(m.frame_rate * 1000) : 0;
        md.frameRateDen = md.frameRateNum ? 1000 : 0;
        md.audioType = m.audio_codec_id == 7 ? VRX_DATATYPE_G711A
                       : m.audio_codec_id == 8 ? VRX_DATATYPE_G711U
                       : m.audio_codec_id == 10 ? VRX_DATATYPE_AAC
                                                : 0;
        md.sampleRate = m.audio_sample_rate;
        md.bitsPerSample = m.audio_sample_size;
        md.channels = m.audio_channels;
        md.publisherInfo = "";
        md.publisherVersion = "";
        data(VRX_DATATYPE_METADATA, &md, (int)sizeof(md), 0);
        if (!m.aac_config.empty() && m.aac_config != m_sent_config) {
            m_sent_config = m.aac_config;
            data(VRX_DATATYPE_AAC_CONFIG, (void *)m_sent_config.data(), (int)m_sent_config.size(), 0);
        }
    }
    void on_frame(const RtmpClientFrame &f) override
    {
        int type = 0;
        if (f.kind == RtmpFrameKind::Video) {
            type = f.key ? VRX_DATATYPE_H264_I : VRX_DATATYPE_H264_P;
        } else if (f.codec == 7) {
            type = VRX_DATATYPE_G711A;
        } else if (f.codec == 8) {
            type = VRX_DATATYPE_G711U;
        } else if (f.codec == 10) {
            type = VRX_DATATYPE_AAC;
        } else {
            return;
        }
        data(type, (void *)f.data, f.size, (int)f.timestamp);
    }
    std::string reason;

private:
    void data(int type, void *p, int len, int ts)
    {
        // Nothing reaches the program after it closed the stream, also not
        // the rest of the bytes in hand when it closed from a callback.
        if (m_s->m_stop.load()) return;
        g_data_callback.load()(m_s->handle(), m_s->m_user, type, p, len, ts, ts);
    }
    PlayerStream *m_s;
    std::string m_sent_config;
};

PlayerStream::PlayerStream(const RtmpUrl &url, void *user, const PlayerTimeouts &timeouts)
    : m_url(url), m_user(user), m_timeouts(timeouts)
{
}

PlayerStream::~PlayerStream()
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

bool PlayerStream::start()
{
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return false;
    // The worker holds the stream until it ends, so that a close from a
    // callback cannot free what the worker still uses.
    std::shared_ptr<PlayerStream> self = shared_from_this();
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

void PlayerStream::stop()
{
    m_stop.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(m_wake, &one, sizeof(one));
        (void)n;
    }
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id()) m_thread.join();
}

int PlayerStream::write_frame(int, const void *, int length)
{
    const int state = m_state.load();
    if (state == 2 || m_stop.load()) return -1;
    return state == 0 ? 0 : length;
}

void PlayerStream::event(int type, const char *text)
{
    if (m_stop.load()) return;
    g_event_callback.load()(handle(), m_user, type, text);
}

int PlayerStream::connect_socket(std::string *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(m_url.port);
    if (getaddrinfo(m_url.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        *why = "host not resolved";
        return -1;
    }
    const int64_t deadline = now_ms() + m_timeouts.connect_ms;
    int ret = -1;
    for (addrinfo *ai = res; ai != nullptr && ret != 0 && !m_stop.load(); ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            *why = strerror(errno);
            close(fd);
            continue;
        }
        for (;;) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
            const int64_t left = deadline - now_ms();
            if (left <= 0) {
                *why = "connect timed out";
                break;
            }
            int n = poll(p, 2, (int)left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || m_stop.load()) {
                *why = "connect aborted";
                break;
            }
            if (n == 0) continue;
            // Writable (or an error): established only when the pending
            // error is 0.
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) {
                ret = 0;
            } else {
                *why = strerror(err);
            }
            break;
        }
        if (ret == 0) {
            m_fd = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(res);
    if (ret == 0) {
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return ret;
}

void PlayerStream::run()
{
    std::string why;
    if (connect_socket(&why) != 0) {
        TOLM_LOG_WARN(0, "vrx player %s:%d/%s: connect failed: %s", m_url.host.c_str(), m_url.port, m_url.app.c_str(),
                      why.c_str());
        m_state.store(2);
        event(m_stop.load() ? VRX_EVENTTYPE_DISCONNECTED : VRX_EVENTTYPE_CONNECTFAILED, "");
        return;
    }
    Sink sink(this);
    RtmpClientTarget target;
    target.app = m_url.app;
    target.tc_url = m_url.tc_url;
    target.stream = m_url.stream;
    RtmpClientSession session(target, RtmpClientLimits{}, &sink);
    session.start();
    std::string out = session.take_output();
    size_t out_pos = 0;
    std::vector<char> buf(64 * 1024);
    int64_t data_deadline = now_ms() + m_timeouts.data_ms;
    std::string reason;
    while (!m_stop.load()) {
        pollfd p[2] = {{m_fd, (short)(POLLIN | (out_pos < out.size() ? POLLOUT : 0)), 0}, {m_wake, POLLIN, 0}};
        const int64_t left = data_deadline - now_ms();
        if (left <= 0) {
            reason = "data timeout";
            break;
        }
        int n = poll(p, 2, (int)left);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = strerror(errno);
            break;
        }
        if (m_stop.load()) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(m_fd, buf.data(), buf.size(), 0);
            if (r == 0) {
                reason = "closed by the server";
                break;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                reason = strerror(errno);
                break;
            }
            if (r > 0) {
                data_deadline = now_ms() + m_timeouts.data_ms;
                if (session.receive(buf.data(), (int)r) != 0) {
                    reason = sink.reason;
                    break;
                }
                if (m_stop.load()) break;  // closed from a callback
                if (out_pos == out.size()) {
                    out = session.take_output();
                    out_pos = 0;
                } else {
                    out += session.take_output();
                }
            }
        }
        if (out_pos < out.size()) {
            ssize_t w = send(m_fd, out.data() + out_pos, out.size() - out_pos, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                reason = strerror(errno);
                break;
            }
            if (w > 0) out_pos += (size_t)w;
        }
    }
    close(m_fd);
    m_fd = -1;
    const bool was_connected = m_state.exchange(2) == 1;
    if (m_stop.load()) return;  // closed by the program: no event after its close
    if (was_connected) {
        event(VRX_EVENTTYPE_DISCONNECTED, reason.c_str());
    } else {
        TOLM_LOG_WARN(0, "vrx player %s:%d/%s: session ended before playing: %s", m_url.host.c_str(), m_url.port,
                      m_url.app.c_str(), reason.c_str());
        event(VRX_EVENTTYPE_CONNECTFAILED, reason.c_str());
    }
}

}  // namespace vrx
