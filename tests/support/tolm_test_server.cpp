/*
 * Plays a scripted stream to one client at a time and keeps a record of what that client sends.
 * The thread begun by start() loops in run(), which hands an accepted socket to serve() and takes
 * no other until serve() returns. A pass of serve() writes queued bytes, settles a waiting seek,
 * sends a due frame, then reads and gives whole messages to handle_message(), whose replies gather
 * in a byte vector for a joint write. Tests look in from their own threads through atomics and
 * through the record and outbox under m_mutex.
 */
#include "tests/support/tolm_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"

namespace qorv::test {

std::string TolmTestMessage::payload() const
{
    // Guards the iterator arithmetic below: begin() + 6 would pass the end of a shorter message.
    // Ten bytes give a payload of four.
    if (bytes.size() <= 6) return std::string();
    return std::string(bytes.begin() + 6, bytes.end());
}

std::string media_password_record(const CipherInfo_t &c)
{
    static const char hex[] = "0123456789abcdef";
    std::string key;
    std::string iv;
    for (unsigned char b : c.key) {
        // High nibble first, so 0xa5 becomes "a5" and a byte below 16 keeps its leading zero.
        key.push_back(hex[b >> 4]);
        key.push_back(hex[b & 0x0f]);
    }
    for (unsigned char b : c.iv) {
        iv.push_back(hex[b >> 4]);
        iv.push_back(hex[b & 0x0f]);
    }
    char buf[512];
    snprintf(buf, sizeof(buf),
             "{\"encrypt_enable\":%u,\"encrypted_key\":\"%s\",\"iv\":\"%s\",\"iframe_len\":%d,\"pframe_len\":%d,"
             "\"aframe_len\":%d}",
             c.enable, key.c_str(), iv.c_str(), c.iframe_len, c.pframe_len, c.aframe_len);
    return buf;
}

CipherInfo_t test_cipher(int iframe_len, int pframe_len, int aframe_len)
{
    CipherInfo_t c{};
    c.enable = 1;
    // Key bytes run 3, 10, 17 up to 220 and IV bytes 160, 165 up to 235. Nothing wraps and no
    // value repeats within an array, so a shifted or swapped byte shows up in a comparison.
    for (int i = 0; i < 32; ++i) c.key[i] = static_cast<unsigned char>(i * 7 + 3);
    for (int i = 0; i < 16; ++i) c.iv[i] = static_cast<unsigned char>(0xa0 + i * 5);
    c.iframe_len = iframe_len;
    c.pframe_len = pframe_len;
    c.aframe_len = aframe_len;
    return c;
}

TolmTestServer::TolmTestServer(TolmTestServerOptions options) : m_opt(std::move(options))
{
    // Made here rather than in start(), so rsa() has its key pair before the thread runs, and
    // reconnecting clients meet the same one.
    m_rsa.generate_rsa_key();
}

// The thread uses the members, so it has to be joined before they are destroyed; destroying a
// joinable std::thread would also end the process.
TolmTestServer::~TolmTestServer() { stop(); }

// Call stop() before starting again: assigning to a std::thread that is still joinable terminates
// the program. Counters and recorded messages carry over a restart.
int TolmTestServer::start()
{
    m_listen_fd = tolm_test_listen(&m_port);
    if (m_listen_fd < 0) return -1;
    // Cleared before the thread exists, or run() could see the flag of an earlier stop() and leave
    // at once.
    m_stop.store(false);
    m_thread = std::thread([this]() { run(); });
    return 0;
}

// Can be called repeatedly, but not from check_token, which runs on the server thread and would
// make that thread join itself.
void TolmTestServer::stop()
{
    m_stop.store(true);
    // Joined before the close below, since run() still polls the descriptor until it ends.
    if (m_thread.joinable()) m_thread.join();
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
    }
}

// Call with m_mutex free; it is not recursive.
void TolmTestServer::notify()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_cond.notify_all();
}

std::vector<TolmTestHandshake> TolmTestServer::handshakes() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_handshakes;
}

std::vector<TolmTestMessage> TolmTestServer::received() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_received;
}

size_t TolmTestServer::received_count(uint16_t type) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    size_t n = 0;
    for (const TolmTestMessage &m : m_received) n += m.type == type ? 1 : 0;
    return n;
}

// The count covers the server's whole life: neither a new connection nor a seek resets it. With an
// empty frame list this holds from the start.
bool TolmTestServer::all_frames_sent() const { return m_frames_sent.load() >= m_opt.frames.size(); }

bool TolmTestServer::wait_until(const std::function<bool()> &pred, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        // The predicate runs unlocked because received_count() and its like take m_mutex
        // themselves. A notify that falls between the check and the wait is missed, which the 5 ms
        // limit on the wait makes up for.
        lk.unlock();
        bool ok = pred();
        lk.lock();
        // Tested ahead of the deadline, so a zero timeout still gets one check and a condition met
        // during the last wait counts.
        if (ok) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m_cond.wait_for(lk, std::chrono::milliseconds(5));
    }
}

bool TolmTestServer::wait_received(uint16_t type, size_t count, int timeout_ms) const
{
    // The count is a total since construction, not since this call: after two pings, wait for the
    // next one with 3.
    return wait_until([&]() { return received_count(type) >= count; }, timeout_ms);
}

bool TolmTestServer::wait_connected(int timeout_ms) const
{
    return wait_until([&]() { return client_connected(); }, timeout_ms);
}

bool TolmTestServer::wait_all_frames_sent(int timeout_ms) const
{
    return wait_until([&]() { return all_frames_sent(); }, timeout_ms);
}

bool TolmTestServer::wait_client_gone(int timeout_ms) const
{
    return wait_until([&]() { return client_gone(); }, timeout_ms);
}

void TolmTestServer::send_raw(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The outbox is not emptied between connections, so bytes queued while nobody is connected go
    // to the next client.
    m_outbox.push_back(bytes);
}

int TolmTestServer::send_message(TolmMessage &msg)
{
    std::vector<uint8_t> bytes;
    if (tolm_test_encode(msg, &bytes) != 0) return -1;
    send_raw(bytes);
    return 0;
}

// serve() reads the flag at the top of its loop and clears it on accept, so a request made with no
// client connected has no effect.
void TolmTestServer::close_client() { m_close_requested.store(true); }

void TolmTestServer::run()
{
    while (!m_stop.load()) {
        pollfd p{m_listen_fd, POLLIN, 0};
        // The short time-out lets the loop look at m_stop while no client comes.
        int r = poll(&p, 1, 10);
        if (r <= 0) continue;
        int fd = accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
    }
}

// Callers mark the password as sent even when this returns nothing, so it is not tried again on
// that connection.
std::vector<uint8_t> TolmTestServer::password_message(const std::string &client_key)
{
    std::vector<uint8_t> bytes;
    std::string record = media_password_record(m_opt.cipher);
    unsigned char wrapped[1024];
    int wrapped_len = sizeof(wrapped);
    if (m_rsa.crypt_by_3rd_public_key(client_key.c_str(), reinterpret_cast<const unsigned char *>(record.data()),
                                      static_cast<int>(record.size()), wrapped, wrapped_len) != 0) {
        fprintf(stderr, "tolm test server: the client's public key does not take the password\n");
        return bytes;
    }
    TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    pw.set_user_data(reinterpret_cast<const char *>(wrapped), wrapped_len);
    if (tolm_test_encode(pw, &bytes) != 0) bytes.clear();
    return bytes;
}

bool TolmTestServer::make_frame_message(size_t index, std::vector<uint8_t> *out)
{
    // A copy, because the time shift and the in-place encryption below change it; the scripted
    // frame must stay as it was for a seek back or another client.
    MediaFrame f = m_opt.frames[index];
    // A recording's frames carry the times they were taken at.
    if (m_opt.seekable) f.timestamp_ms += m_opt.seek_origin_ms;
    int enc_len = -1;
    if (m_opt.send_media_password && m_opt.cipher.enable != 0) {
        const uint32_t type = static_cast<uint32_t>(zuq_frame_type(f));
        int configured = qlmedia_cipher_length(&m_opt.cipher, type);
        if (configured != 0 && !f.data.empty()) {
            int len = static_cast<int>(f.data.size());
            // Rounds down to whole 16-byte blocks; a negative setting, or one beyond the frame,
            // means the whole frame. With 128 configured, a 1000-byte frame gives 128 and a
            // 100-byte frame 96; with -1, 1000 bytes give 992. Below 16 bytes the result is 0,
            // while -1 is left for frames that are not encrypted.
            int eff = (configured < 0 || configured > len) ? (len / 16) * 16 : (configured / 16) * 16;
            enc_len = eff;
            qlmedia_encrypt_frame(&m_opt.cipher, type, f.data.data(), len);
        }
    }
    ZuqStreamInfo info = m_opt.stream_info;
    if (m_opt.audio_named_from_first_audio && zuq_frame_type(f) != FRAME_TYPE_A) {
        // Goes by position in the list, not by what was sent, so a seek does not change the
        // outcome. For video, video, audio, video the first two name no codec and the last does;
        // without audio in the list no frame names one.
        size_t first_audio = 0;
        while (first_audio < m_opt.frames.size() && zuq_frame_type(m_opt.frames[first_audio]) != FRAME_TYPE_A)
            ++first_audio;
        if (index < first_audio) info.audio_codec = 0;
    }
    *out = make_tolm_frame_message(f, info, enc_len);
    if (out->empty()) return false;
    // With 2, frames 0 and 1 go first and the password travels in the same write, just ahead of
    // frame 2. m_password_sent stops a repeat when a seek brings that index round again.
    if (m_opt.send_media_password && m_opt.password_after_frames > 0 && !m_password_sent &&
        index == static_cast<size_t>(m_opt.password_after_frames)) {
        std::vector<uint8_t> pw = password_message(m_client_key);
        out->insert(out->begin(), pw.begin(), pw.end());
        m_password_sent = true;
    }
    return true;
}

// Works on the frames' own times, before seek_origin_ms is added, and needs them in ascending
// order as it stops at the first later one. With key frames at 0, 1000 and 2000, position 1500
// picks the one at 1000. Without a match it is frame 0.
size_t TolmTestServer::key_frame_at(uint64_t pos_ms) const
{
    size_t at = 0;
    for (size_t i = 0; i < m_opt.frames.size(); ++i) {
        const MediaFrame &f = m_opt.frames[i];
        if (f.timestamp_ms > pos_ms) break;
        if (f.key) at = i;
    }
    return at;
}

void TolmTestServer::take_seek(uint64_t pos_ms, uint16_t answer_type, std::vector<uint8_t> *out)
{
    // One seek waits at a time: an earlier one is carried out first.
    carry_out_seek(out);
    m_seek_waiting = true;
    m_seek_waiting_pos = pos_ms;
    m_seek_waiting_answer = answer_type;
    // With a lag of 2, two more old frames go out, then the answer, then the key frame.
    m_seek_lag_left = m_opt.seek_lag_frames;
    if (m_seek_lag_left <= 0) carry_out_seek(out);
}

void TolmTestServer::carry_out_seek(std::vector<uint8_t> *out)
{
    if (!m_seek_waiting) return;
    m_seek_waiting = false;
    seek_to(m_seek_waiting_pos);
    // No payload: the header alone (type, then a zero length).
    const uint8_t answer[6] = {static_cast<uint8_t>(m_seek_waiting_answer >> 8),
                               static_cast<uint8_t>(m_seek_waiting_answer), 0, 0, 0, 0};
    // The type goes high byte first: 0x0204 is sent as 02 04 00 00 00 00.
    out->insert(out->end(), answer, answer + sizeof(answer));
}

void TolmTestServer::seek_to(uint64_t pos_ms)
{
    const size_t at = key_frame_at(pos_ms);
    m_next_frame = at;
    // Zero makes the new frame due at once instead of after the rest of the old interval.
    m_next_frame_ms = 0;
    // Stored before the count goes up, so a test that sees seeks() rise reads the matching index.
    m_last_seek_frame.store(at);
    m_seeks.fetch_add(1);
}

void TolmTestServer::handle_message(int fd, uint16_t type, const char *msg, int len, std::vector<uint8_t> *out)
{
    // A handshake is decoded before it is counted as received, and both are
    // recorded at once: a test that saw it arrive finds its fields.
    TolmTestHandshake h;
    bool handshake = false;
    if (type == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
        TolmMessagePayloadHandshakeReq req;
        if (req.decoder(msg, len)) {
            handshake = true;
            h.mode = req.get_play_mode();
            h.stream_name = req.get_stream_name();
            h.token = req.get_jwt_token();
            h.role = req.get_role();
            h.public_key = req.get_public_key();
        } else {
            fprintf(stderr, "tolm test server: handshake does not decode\n");
        }
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        TolmTestMessage m;
        m.type = type;
        m.bytes.assign(msg, msg + len);
        m_received.push_back(std::move(m));
        if (handshake) m_handshakes.push_back(h);
    }
    if (type == TOLM_MESSAGE_TYPE_HANDSHAKE_REQ) {
        // A handshake that does not decode stays in the record but gets no answer.
        if (!handshake) return;
        // m_streaming stays false on this path, so no scripted frames follow; the test supplies
        // the whole exchange.
        if (!m_opt.auto_answer_handshake) return;
        // Called without m_mutex held, so the callback may use received() or handshakes().
        bool ok = !m_opt.check_token || m_opt.check_token(h);
        TolmMessagePayloadRes res;
        res.set_response_result(ok ? 0 : -1);
        if (h.role == 0) {
            std::string own = m_rsa.get_public_key();
            res.set_public_key(own.c_str(), static_cast<int>(own.size()));
        }
        std::vector<uint8_t> bytes;
        if (tolm_test_encode(res, &bytes) != 0) return;
        out->insert(out->end(), bytes.begin(), bytes.end());
        // The refusal is already in `out` for serve() to write; the connection stays open but gets
        // no frames.
        if (!ok) return;
        m_client_key = h.public_key;
        if (m_opt.send_media_password && m_opt.password_after_frames <= 0) {
            bytes = password_message(h.public_key);
            out->insert(out->end(), bytes.begin(), bytes.end());
            m_password_sent = true;
        }
        m_streaming = true;
        // Written here so that frames start in a write of their own, and cleared so that serve()
        // does not send it twice.
        if (!out->empty() && !m_opt.coalesce_after_answer) {
            tolm_test_write_all(fd, out->data(), out->size(), m_stop);
            out->clear();
        }
        if (m_opt.coalesce_after_answer) {
            // Pause and budget hold here too. m_next_frame_ms is untouched, so the frame after
            // these goes out without waiting an interval.
            for (int i = 0; i < m_opt.coalesced_frames && m_next_frame < m_opt.frames.size() && !m_frames_paused.load() &&
                            m_frames_sent.load() < m_frame_budget.load();
                 ++i) {
                if (!make_frame_message(m_next_frame, &bytes)) break;
                out->insert(out->end(), bytes.begin(), bytes.end());
                ++m_next_frame;
                m_frames_sent.fetch_add(1);
            }
        }
    } else if (m_opt.seekable && type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP) {
        TolmMessagePayloadPlaybackSkipReq req;
        // A negative position is dropped without an answer; the cast below would turn it into a
        // huge one.
        if (req.decoder(msg, len) && req.get_playback_skip_start_pos() >= 0)
            take_seek(static_cast<uint64_t>(req.get_playback_skip_start_pos()), TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP_RES,
                      out);
    } else if (m_opt.seekable && type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME) {
        TolmMessagePayloadPlaybackStartTimeReq req;
        if (req.decoder(msg, len)) {
            const uint64_t t = req.get_playback_start_pos();
            // Subtracting unsigned values would wrap for a time before the origin, so that becomes
            // 0. With origin 1000000, time 1002500 gives position 2500.
            take_seek(t > m_opt.seek_origin_ms ? t - m_opt.seek_origin_ms : 0,
                      TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES, out);
        }
    } else if (m_opt.seekable && type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) {
        TolmMessagePayloadPlaybackSpeedReq req;
        // Compares text, so "0.0" does not pause. This is the same flag pause_frames() sets: the
        // last to write it wins.
        if (req.decoder(msg, len)) m_frames_paused.store(strcmp(req.get_playback_speed(), "0") == 0);
    } else if (type == TOLM_MESSAGE_TYPE_HEARTBEAT_PING) {
        TolmMessageHeartBeatPing ping;
        TolmMessageHeartBeatPong pong;
        pong.set_heart_beat(ping.decoder(msg, len) ? ping.get_heart_beat() : TOLM_HEARTBEAT_TIMEOUT_S);
        std::vector<uint8_t> bytes;
        if (tolm_test_encode(pong, &bytes) == 0) out->insert(out->end(), bytes.begin(), bytes.end());
    }
}

void TolmTestServer::serve(int fd)
{
    tolm_test_set_send_timeout(fd, 100);
    m_streaming = false;
    m_next_frame = m_opt.start_at_ms > 0 ? key_frame_at(m_opt.start_at_ms) : 0;
    m_next_frame_ms = 0;
    m_password_sent = false;
    m_seek_waiting = false;
    m_close_requested.store(false);
    // Cleared before m_client_fd is set, so a test that sees the new client connected does not
    // read the previous one's departure.
    m_client_gone.store(false);
    m_client_fd.store(fd);
    m_connections.fetch_add(1);
    notify();

    TolmMessageReader reader;
    char buf[65536];
    bool open = true;
    while (open && !m_stop.load() && !m_close_requested.load()) {
        std::deque<std::vector<uint8_t>> outbox;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Swapped out under the lock and written after it, so a slow client does not block
            // tests that need m_mutex.
            outbox.swap(m_outbox);
        }
        for (const auto &b : outbox) {
            if (tolm_test_write_all(fd, b.data(), b.size(), m_stop) != 0) open = false;
        }
        bool frames_due = m_streaming && !m_frames_paused.load() && m_next_frame < m_opt.frames.size() &&
                          m_frames_sent.load() < m_frame_budget.load();
        // While frames are paused, used up or over budget the lag cannot run down, so the seek
        // goes through at once; otherwise its answer would be held back for as long as that lasts.
        if (m_seek_waiting && (!frames_due || m_seek_lag_left <= 0)) {
            // No old frame left to go ahead of it: the seek and its answer.
            std::vector<uint8_t> answer;
            carry_out_seek(&answer);
            if (!answer.empty() && tolm_test_write_all(fd, answer.data(), answer.size(), m_stop) != 0) open = false;
            // Worked out again because the seek moved m_next_frame: at the end of the list no
            // frame was due, and now one may be.
            frames_due = m_streaming && !m_frames_paused.load() && m_next_frame < m_opt.frames.size() &&
                         m_frames_sent.load() < m_frame_budget.load();
        }
        uint64_t now = tolm_test_now_ms();
        if (open && frames_due && now >= m_next_frame_ms) {
            std::vector<uint8_t> bytes;
            if (make_frame_message(m_next_frame, &bytes) &&
                tolm_test_write_all(fd, bytes.data(), bytes.size(), m_stop) == 0) {
                if (m_seek_waiting) --m_seek_lag_left;
                ++m_next_frame;
                m_frames_sent.fetch_add(1);
                // Counted from this frame's send time, so a late frame shifts the following ones
                // instead of causing a burst.
                m_next_frame_ms = now + static_cast<uint64_t>(m_opt.frame_interval_ms);
                notify();
            } else {
                open = false;
            }
        }
        if (!open) break;
        // No wait when streaming at full speed; otherwise 2 ms, which bounds how late queued
        // bytes, a close request or a due frame is noticed.
        int wait = (frames_due && m_opt.frame_interval_ms == 0) ? 0 : 2;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means the peer closed its side; other errors end the connection as well.
        if (n <= 0) break;
        if (reader.feed(buf, static_cast<int>(n)) != 0) break;
        std::vector<uint8_t> out;
        for (;;) {
            TolmMessageHeader h;
            const char *msg = nullptr;
            int msg_len = 0;
            int got = reader.next(&h, &msg, &msg_len);
            // Replies to the messages before the broken one are still written below.
            if (got < 0) {
                open = false;
                break;
            }
            if (got == 0) break;
            handle_message(fd, h.nMsgType, msg, msg_len, &out);
        }
        if (!out.empty() && tolm_test_write_all(fd, out.data(), out.size(), m_stop) != 0) open = false;
        notify();
    }
    close(fd);
    m_client_fd.store(-1);
    m_streaming = false;
    m_close_requested.store(false);
    // Set after m_client_fd is reset, so once client_gone() holds, client_connected() is already
    // false for this client.
    m_client_gone.store(true);
    notify();
}

}  // namespace qorv::test
