// A small Tolm server for tests, playing the first-level media transport:
// it accepts one connection at a time, reads the 0x0001 handshake, lets the
// test decide on the token, answers 0x0002, optionally sends the media
// password (0x0103, RSA-wrapped under the client's public key), streams Zuq
// frames (0x0102, optionally AES-encrypted the way a device encrypts them),
// answers heartbeats (0x0401 with 0x0402), records every message it
// receives (0x0209 key-frame requests among them) and closes on demand.
//
// It is built on the system's own message classes.  Thread: it runs its own
// thread with blocking sockets (poll with short time-outs); every public
// method may be called from the test's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"
#include "tolm/media_cipher.h"

class TolmMessage;

namespace qorv::test {

// One whole Tolm message as it went over the wire.
struct TolmTestMessage {
    uint16_t type = 0;
    std::vector<uint8_t> bytes;  // header included
    // The payload (bytes behind the 6-byte header).
    std::string payload() const;
};

// What a client asked for in its handshake.
struct TolmTestHandshake {
    std::string mode;
    std::string stream_name;
    std::string token;
    int role = -1;
    std::string public_key;
};

// The media password record text for a cipher (hex key and IV).
std::string media_password_record(const CipherInfo_t &cipher);
// A cipher with a fixed test key and IV and the given lengths.
CipherInfo_t test_cipher(int iframe_len = 128, int pframe_len = 64, int aframe_len = -1);

struct TolmTestServerOptions {
    // Decides the handshake; null accepts every request.
    std::function<bool(const TolmTestHandshake &)> check_token;
    // Answer 0x0001 by itself.  Off: the test answers with send_raw.
    bool auto_answer_handshake = true;
    // After an accepted handshake send the media password and encrypt the
    // frames under `cipher` (when its enable flag is set).
    bool send_media_password = false;
    CipherInfo_t cipher = CipherInfo_t{};
    // Above 0: the password goes only after this many frames, which are
    // already encrypted (a device whose password follows its first frames).
    int password_after_frames = 0;
    // Frames streamed after an accepted handshake (and the password).
    std::vector<MediaFrame> frames;
    ZuqStreamInfo stream_info;
    // Video frames name no audio codec until the first audio frame of
    // `frames` (a gateway that learns the codec from that frame).
    bool audio_named_from_first_audio = false;
    // Pause between two frames (0: as fast as the socket takes them).
    int frame_interval_ms = 0;
    // Put the password (and the first frames) into the same write as the
    // handshake answer, so the client finds them behind it in one read.
    bool coalesce_after_answer = true;
    // Frames of the first write with the answer when coalescing.
    int coalesced_frames = 2;
    // Play the playback service's part in seeks: a skip by position (0x0203,
    // milliseconds from the first frame) or by time (0x0205, milliseconds
    // since the epoch, `seek_origin_ms` being the first frame's) goes on
    // from the last key frame at or before the position; the speed "0"
    // (0x0201) holds the frames, any other speed lets them go again.  The
    // frames then carry their times from `seek_origin_ms` on.
    // Each seek is answered (0x0204 for one by position, 0x0206 for one by
    // time) just ahead of the first frame of the new position, as the
    // playback service answers: what came before the answer is of the old
    // position.
    bool seekable = false;
    uint64_t seek_origin_ms = 0;
    // The period asked for starts this far into the recording (a "last
    // minute" URL): streaming starts at the last key frame at or before it,
    // while a skip by position still counts from the recording's first
    // frame, as the playback service's does.
    uint64_t start_at_ms = 0;
    // Frames of the old position that still go out after a seek arrived,
    // before it is carried out (those the playback service already had on
    // their way).
    int seek_lag_frames = 0;
};

class TolmTestServer {
public:
    explicit TolmTestServer(TolmTestServerOptions options = TolmTestServerOptions());
    ~TolmTestServer();
    TolmTestServer(const TolmTestServer &) = delete;
    TolmTestServer &operator=(const TolmTestServer &) = delete;

    // Listens on 127.0.0.1 (a free port) and starts the thread; 0 or -1.
    int start();
    void stop();
    uint16_t port() const { return m_port; }

    // ---- what happened (thread-safe) ----
    int connection_count() const { return m_connections.load(); }
    bool client_connected() const { return m_client_fd.load() >= 0; }
    std::vector<TolmTestHandshake> handshakes() const;
    std::vector<TolmTestMessage> received() const;
    size_t received_count(uint16_t type) const;
    size_t frames_sent() const { return m_frames_sent.load(); }
    bool all_frames_sent() const;
    // Seeks carried out (see `seekable`) and the frame index the last one
    // went on from.
    size_t seeks() const { return m_seeks.load(); }
    size_t last_seek_frame() const { return m_last_seek_frame.load(); }
    // The peer closed (or the server closed on demand) since the last accept.
    bool client_gone() const { return m_client_gone.load(); }

    // Waits until `pred` holds (checked whenever something happens and every
    // few milliseconds); false after `timeout_ms`.
    bool wait_until(const std::function<bool()> &pred, int timeout_ms) const;
    bool wait_received(uint16_t type, size_t count, int timeout_ms) const;
    bool wait_connected(int timeout_ms) const;
    bool wait_all_frames_sent(int timeout_ms) const;
    bool wait_client_gone(int timeout_ms) const;

    // ---- actions (carried out by the server thread) ----
    // Bytes to write to the current client as they are.
    void send_raw(const std::vector<uint8_t> &bytes);
    // A message of the system's classes, encoded now.
    int send_message(::TolmMessage &msg);
    // Closes the current client connection.
    void close_client();
    // While paused, frames that are still to be streamed wait.
    void pause_frames(bool paused) { m_frames_paused.store(paused); }
    // Frames are streamed only while frames_sent() is below this count
    // (default: no limit).  Raising it releases exactly that many more
    // frames, which a pacer can do without racing the server thread.
    void set_frame_budget(size_t total) { m_frame_budget.store(total); }

    // The server's own key pair (its public key goes to role-0 peers).
    const RsaVerify &rsa() const { return m_rsa; }

private:
    void run();
    void serve(int fd);
    void handle_message(int fd, uint16_t type, const char *msg, int len, std::vector<uint8_t> *out);
    bool make_frame_message(size_t index, std::vector<uint8_t> *out);
    // Moves the stream to the last key frame at or before `pos_ms`.
    void seek_to(uint64_t pos_ms);
    // The index of the last key frame at or before `pos_ms`.
    size_t key_frame_at(uint64_t pos_ms) const;
    // A seek that arrived: carried out at once, or after `seek_lag_frames`
    // more frames; its answer goes into `out` when carried out.
    void take_seek(uint64_t pos_ms, uint16_t answer_type, std::vector<uint8_t> *out);
    // Carries out the waiting seek (if any), its answer appended to `out`.
    void carry_out_seek(std::vector<uint8_t> *out);
    // The media password message for the client's key (empty on failure).
    std::vector<uint8_t> password_message(const std::string &client_key);
    void notify();

    TolmTestServerOptions m_opt;
    RsaVerify m_rsa;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_client_fd{-1};
    std::atomic<int> m_connections{0};
    std::atomic<size_t> m_frames_sent{0};
    std::atomic<bool> m_client_gone{false};
    std::atomic<bool> m_close_requested{false};
    std::atomic<bool> m_frames_paused{false};
    std::atomic<size_t> m_frame_budget{SIZE_MAX};
    std::atomic<size_t> m_seeks{0};
    std::atomic<size_t> m_last_seek_frame{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<TolmTestHandshake> m_handshakes;
    std::vector<TolmTestMessage> m_received;
    std::deque<std::vector<uint8_t>> m_outbox;

    // Per connection (server thread only).
    bool m_streaming = false;
    size_t m_next_frame = 0;
    uint64_t m_next_frame_ms = 0;
    std::string m_client_key;
    bool m_password_sent = false;
    // A seek waiting for its lag of old frames to go out.
    bool m_seek_waiting = false;
    uint64_t m_seek_waiting_pos = 0;
    uint16_t m_seek_waiting_answer = 0;
    int m_seek_lag_left = 0;
};

}  // namespace qorv::test
