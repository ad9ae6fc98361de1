// A small Tolm client for tests, playing a media server or a device towards
// a Tolm server under test: it connects, sends the 0x0001 handshake, waits
// for 0x0002, takes the media password (0x0103) with its own RSA key pair,
// decrypts the frames it receives and records every message.  Also the
// socket helpers that the test server shares.
//
// Built on the system's own message classes.  Thread: a reader thread per
// connection; every public method may be called from the test's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tolm_test_server.h"
#include "tolm/media_cipher.h"

class TolmMessage;

namespace qorv::test {

// ---- socket helpers of the Tolm test peers ----
// Listening socket on 127.0.0.1, port chosen by the kernel; -1 on failure.
int tolm_test_listen(uint16_t *port);
// Blocking connect with a time-out; the socket or -1.
int tolm_test_connect(const std::string &host, uint16_t port, int timeout_ms);
// Encodes a message of the system's classes (header-only ones included).
int tolm_test_encode(::TolmMessage &msg, std::vector<uint8_t> *out);
// Writes everything (retrying on a send time-out until `stop`); 0 or -1.
int tolm_test_write_all(int fd, const uint8_t *data, size_t len, const std::atomic<bool> &stop);
void tolm_test_set_send_timeout(int fd, int ms);
uint64_t tolm_test_now_ms();

// A frame the client received, decoded and (with a password) decrypted.
struct TolmTestFrame {
    uint32_t frame_type = 0;
    uint64_t timestamp = 0;
    std::vector<uint8_t> data;
};

class TolmTestClient {
public:
    TolmTestClient();
    ~TolmTestClient();
    TolmTestClient(const TolmTestClient &) = delete;
    TolmTestClient &operator=(const TolmTestClient &) = delete;

    // Connects and starts the reader thread; 0 or -1.
    int connect(const std::string &host, uint16_t port, int timeout_ms = 2000);
    void close();

    // Sends 0x0001 (the client's own public key unless `public_key` is given)
    // and waits for 0x0002; returns its result (0 or -1), or -2 when no answer
    // came within `timeout_ms`.
    int handshake(const std::string &mode, const std::string &stream_name, const std::string &token, int role = 1,
                  int timeout_ms = 2000, const std::string *public_key = nullptr);

    int send_bytes(const std::vector<uint8_t> &bytes);
    // While off, the reader thread leaves what the server sends in the
    // socket: a peer that asks without reading its answers.
    void set_reading(bool on) { m_reading.store(on); }
    // Off: frame messages are only counted (frame_counts), not kept, so a
    // load run of many clients does not hold every frame in memory.
    void set_keep_frames(bool on) { m_keep_frames.store(on); }
    // Frames of a type and frame bytes received so far (kept or not).
    uint64_t frame_count(uint32_t frame_type) const;
    uint64_t frame_bytes() const;
    // The connected socket (-1 when none), for writing by hand.
    int fd() const { return m_fd; }
    int send_message(::TolmMessage &msg);

    // ---- what arrived (thread-safe) ----
    std::vector<TolmTestMessage> messages() const;
    size_t count(uint16_t type) const;
    std::vector<TolmTestFrame> frames() const;
    bool has_cipher() const { return m_has_cipher.load(); }
    CipherInfo_t cipher() const;
    bool peer_closed() const { return m_peer_closed.load(); }
    bool wait_until(const std::function<bool()> &pred, int timeout_ms) const;
    bool wait_for(uint16_t type, size_t count, int timeout_ms) const;

    const RsaVerify &rsa() const { return m_rsa; }

private:
    void reader();
    std::atomic<bool> m_keep_frames{true};
    std::vector<uint64_t> m_frame_counts = std::vector<uint64_t>(256, 0);
    uint64_t m_frame_bytes = 0;
    void handle(uint16_t type, const char *msg, int len);

    RsaVerify m_rsa;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_peer_closed{false};
    std::atomic<bool> m_reading{true};
    std::atomic<bool> m_has_cipher{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<TolmTestMessage> m_messages;
    std::vector<TolmTestFrame> m_frames;
    CipherInfo_t m_cipher{};
};

}  // namespace qorv::test
