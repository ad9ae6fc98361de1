/*
 * Implements a recording test client and the socket helpers beneath it. Connecting starts a reader
 * thread that cuts the received bytes into messages and passes them to handle(), which records
 * them, picks up the media password and decrypts frames. The test's thread sends messages and
 * polls the records through wait_until. One mutex guards the records and the cipher, while atomic
 * flags carry stop, reading and closed states between the threads. close() must join the reader
 * before the socket is released.
 */
#include "tests/support/tolm_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"

namespace qorv::test {

int tolm_test_listen(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port != nullptr) *port = ntohs(a.sin_port);
    return fd;
}

int tolm_test_connect(const std::string &host, uint16_t port, int timeout_ms)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The socket is non-blocking only while connecting, so that poll can enforce the time-out.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    if (r != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    if (r != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t elen = sizeof(err);
        // A refused connection also makes the socket writable, so SO_ERROR has to tell success
        // from failure.
        if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    // Blocking mode comes back because later sends rely on SO_SNDTIMEO, which has no effect on a
    // non-blocking socket.
    fcntl(fd, F_SETFL, flags);
    return fd;
}

int tolm_test_encode(TolmMessage &msg, std::vector<uint8_t> *out)
{
    char *buf = nullptr;
    int len = 0;
    // The first try passes no buffer and leaves the allocation to the encoder; whatever it
    // allocates is deleted here on each path. Results shorter than 6 bytes, the size used for a
    // bare header, are refused.
    if (!msg.encoder(buf, len)) {
        // Header-only messages are written into a buffer of their size.
        delete[] buf;
        buf = new char[6];
        len = 6;
        if (!msg.encoder(buf, len)) {
            delete[] buf;
            return -1;
        }
    }
    if (buf == nullptr || len < 6) {
        delete[] buf;
        return -1;
    }
    out->assign(buf, buf + len);
    delete[] buf;
    return 0;
}

// `stop` is looked at only when a send is interrupted or times out, so the socket's send time-out
// sets how quickly a blocked write gives up. After -1 a part of the data may already have been
// sent.
int tolm_test_write_all(int fd, const uint8_t *data, size_t len, const std::atomic<bool> &stop)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stop.load()) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

void tolm_test_set_send_timeout(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000 us; 0 ms means no time-out at all.
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

uint64_t tolm_test_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TolmTestClient::TolmTestClient() { m_rsa.generate_rsa_key(); }

TolmTestClient::~TolmTestClient() { close(); }

// An earlier connection is closed first, which joins its reader before m_fd and m_stop are set
// again. Messages, frames, counts and cipher from earlier connections are kept.
int TolmTestClient::connect(const std::string &host, uint16_t port, int timeout_ms)
{
    close();
    m_fd = tolm_test_connect(host, port, timeout_ms);
    if (m_fd < 0) return -1;
    tolm_test_set_send_timeout(m_fd, 100);
    m_stop.store(false);
    m_peer_closed.store(false);
    m_thread = std::thread([this]() { reader(); });
    return 0;
}

void TolmTestClient::close()
{
    // The order matters: the flag ends the reader's loop, shutdown wakes a blocked socket call,
    // and only after the join is the descriptor closed, so the reader can't touch a number the
    // system has given out again. Calling this twice does nothing more.
    m_stop.store(true);
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int TolmTestClient::send_bytes(const std::vector<uint8_t> &bytes)
{
    if (m_fd < 0) return -1;
    return tolm_test_write_all(m_fd, bytes.data(), bytes.size(), m_stop);
}

int TolmTestClient::send_message(TolmMessage &msg)
{
    std::vector<uint8_t> bytes;
    if (tolm_test_encode(msg, &bytes) != 0) return -1;
    return send_bytes(bytes);
}

int TolmTestClient::handshake(const std::string &mode, const std::string &stream_name, const std::string &token,
                              int role, int timeout_ms, const std::string *public_key)
{
    // Answers are counted before sending, so a quick reply isn't missed and one from an earlier
    // handshake isn't taken for the new one. With one answer on record, the wait is for a second.
    size_t answers = count(TOLM_MESSAGE_TYPE_HANDSHAKE_RES);
    // A key passed by the caller only replaces what is sent; the media password is still decrypted
    // with m_rsa.
    std::string key = public_key != nullptr ? *public_key : m_rsa.get_public_key();
    TolmMessagePayloadHandshakeReq req;
    req.set_paly_mode(mode.c_str(), static_cast<int>(mode.size()));
    req.set_stream_name(stream_name.c_str(), static_cast<int>(stream_name.size()));
    req.set_jwt_token(token.c_str(), static_cast<int>(token.size()));
    req.set_role(static_cast<uint8_t>(role));
    req.set_public_key(key.c_str(), static_cast<int>(key.size()));
    if (send_message(req) != 0) return -2;
    if (!wait_for(TOLM_MESSAGE_TYPE_HANDSHAKE_RES, answers + 1, timeout_ms)) return -2;
    std::vector<TolmTestMessage> all = messages();
    // Searched from the newest message back, since older answers may still be on record. A failed
    // send or an answer that can't be decoded gives -2, like a missing one.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->type != TOLM_MESSAGE_TYPE_HANDSHAKE_RES) continue;
        TolmMessagePayloadRes res;
        if (!res.decoder(reinterpret_cast<const char *>(it->bytes.data()), static_cast<int>(it->bytes.size()))) {
            return -2;
        }
        return res.get_response_result();
    }
    return -2;
}

std::vector<TolmTestMessage> TolmTestClient::messages() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_messages;
}

size_t TolmTestClient::count(uint16_t type) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const TolmTestMessage &m : m_messages) n += m.type == type ? 1 : 0;
    return n;
}

std::vector<TolmTestFrame> TolmTestClient::frames() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_frames;
}

CipherInfo_t TolmTestClient::cipher() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_cipher;
}

bool TolmTestClient::wait_until(const std::function<bool()> &pred, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        // The predicate runs unlocked because count() and the other readers take the same
        // non-recursive mutex. It is tested at least once, even with a time-out of 0.
        lk.unlock();
        bool ok = pred();
        lk.lock();
        if (ok) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The 5 ms limit covers a notification that falls between the test and this wait, and
        // conditions that change without one.
        m_cond.wait_for(lk, std::chrono::milliseconds(5));
    }
}

bool TolmTestClient::wait_for(uint16_t type, size_t n, int timeout_ms) const
{
    return wait_until([&]() { return count(type) >= n; }, timeout_ms);
}

uint64_t TolmTestClient::frame_count(uint32_t frame_type) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return frame_type < m_frame_counts.size() ? m_frame_counts[frame_type] : 0;
}

uint64_t TolmTestClient::frame_bytes() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_frame_bytes;
}

void TolmTestClient::handle(uint16_t type, const char *msg, int len)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // With keeping off, a frame is neither decrypted nor put into m_messages, so count() doesn't
    // see it; only the per-type and byte totals grow.
    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME && !m_keep_frames.load()) {
        TolmFrameData fd;
        if (!fd.decoder(msg, len)) return;
        const ZuqFrameInfo &fi = fd.get_frame_info();
        if (fi.frameType < m_frame_counts.size()) ++m_frame_counts[fi.frameType];
        m_frame_bytes += fi.frameLen;
        return;
    }
    TolmTestMessage m;
    m.type = type;
    m.bytes.assign(msg, msg + len);
    // Recorded before any decoding, so a message whose content turns out unreadable still shows up
    // in messages().
    m_messages.push_back(std::move(m));
    if (type == TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD) {
        TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        if (!pw.decoder(msg, len)) return;
        int wrapped_len = 0;
        const char *wrapped = pw.get_user_data(wrapped_len);
        unsigned char plain[513];
        int plain_len = 512;
        if (m_rsa.decrypt_by_rsa_private_key(reinterpret_cast<const unsigned char *>(wrapped), wrapped_len, plain,
                                             plain_len) != 0) {
            return;
        }
        CipherInfo_t c{};
        // The cipher is replaced only by a password that decrypts and parses; otherwise the
        // previous one stays in use.
        if (qlmedia_parse_cipher(reinterpret_cast<const char *>(plain), plain_len, &c) == 0) {
            m_cipher = c;
            m_has_cipher.store(true);
        }
    } else if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        TolmFrameData fd;
        if (!fd.decoder(msg, len)) return;
        const ZuqFrameInfo &fi = fd.get_frame_info();
        TolmTestFrame f;
        f.frame_type = fi.frameType;
        f.timestamp = fi.timestamp;
        f.data.assign(fi.pData, fi.pData + fi.frameLen);
        // Decryption works on the frame's own copy, so the recorded message keeps the bytes as
        // received. Frames that come before the password are stored undecrypted.
        if (m_has_cipher.load() && !f.data.empty()) {
            qlmedia_decrypt_frame(&m_cipher, f.frame_type, f.data.data(), static_cast<int>(f.data.size()));
        }
        if (f.frame_type < m_frame_counts.size()) ++m_frame_counts[f.frame_type];
        m_frame_bytes += f.data.size();
        m_frames.push_back(std::move(f));
    }
}

void TolmTestClient::reader()
{
    TolmMessageReader reader;
    char buf[65536];
    while (!m_stop.load()) {
        // While reading is off the socket isn't looked at, so a close by the peer goes unnoticed
        // until it is on again.
        if (!m_reading.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, 10);
        if (r <= 0) continue;
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (reader.feed(buf, static_cast<int>(n)) != 0) break;
        // One recv may bring several messages or only part of one, so complete ones are drained
        // until next() has no more; a rest waits for the next feed.
        for (;;) {
            TolmMessageHeader h;
            const char *msg = nullptr;
            int msg_len = 0;
            int got = reader.next(&h, &msg, &msg_len);
            if (got <= 0) break;
            handle(h.nMsgType, msg, msg_len);
        }
        std::lock_guard<std::mutex> g(m_mutex);
        m_cond.notify_all();
    }
    // Reaching this point without m_stop means end of stream, a receive error or bytes the message
    // reader refused; all three count as closed by the peer. The flag is set before waiters are
    // woken so that they see it.
    m_peer_closed.store(!m_stop.load());
    std::lock_guard<std::mutex> g(m_mutex);
    m_cond.notify_all();
}

}  // namespace qorv::test
