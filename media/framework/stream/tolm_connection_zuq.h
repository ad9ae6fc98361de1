// The device side of a stream: the Tolm client connection to a first-level
// media transport (or to the recording playback service) that feeds one
// Source.
//
// It performs the client side of the Tolm handshake, takes the media
// password (RSA-wrapped, 0x0103), decrypts the frames, hands them to the
// Source for all players, relays playback and talk commands from the players
// to the transport, tells the players the device's talk format (from the
// device's user message 0x0104 or the transport's talk-start answer 0x020D), pings every 10 s, and closes itself when no player has
// been attached for the client time-out ("live") or as soon as the last
// player leaves (other modes).
//
// Thread: created by the outgoing connector's callback (CTolmConnectionHelp,
// below) on the worker that owns the stream and used by that worker's thread only.  The shared frame
// messages it hands out are reference counted and stay on that worker.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_sections.h"
#include "net/ostnet_connector.h"
#include "net/tolm_connection.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

class CTolmConnectionHelp;
class TolmServer;
class TolmWorker;

// Codes of the read path's steps.
constexpr int TOLM_PARSE_NEED_MORE_DATA = 0x70000001;
constexpr int TOLM_PARSE_HANDSHAKE_DONE = 0x70000002;

constexpr int TOLM_KEEP_ALIVE_INTERVAL_MS = 10000;

class TolmConnectionZuq : public TolmConnection {
public:
    // `helper` (may be null) is the connector record that made this
    // connection; it is owned from now on and deleted with the connection.
    // `live` is the live play mode's time-outs of the server's
    // configuration: its client time-out applies to every mode (a device
    // side with no player closes after it).
    TolmConnectionZuq(int log_handle, int fd, int conn_type, const std::string &url, TolmServer *server,
                      CTolmConnectionHelp *helper, const sections::PlayModeTimeouts &live);
    ~TolmConnectionZuq() override;

    int start(TolmWorker *worker) override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                     const std::string &token, const std::string &device_id, const std::string &channel_id,
                     int stream_type, const std::string &public_key) override;
    void conn_close() override;
    void check_keep_alive() override;
    // Talk audio from a player (mode "talk", frames only) goes out as is.
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    // A player's talk audio goes out as is (on_message).
    int take_talk_audio(OstnetSharedPtrMessage *msg) override
    {
        on_message(msg, false);
        return 0;
    }
    int notify_device_client_offline() override;
    int notify_device_client_online() override;
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    int set_vod_start() override;
    int set_vod_speed(const std::string &speed) override;
    int set_vod_file_seek(int pos) override;
    int set_vod_time_seek(uint64_t time_ms) override;
    // 0 to go on, -1 to close.
    int parse_message(char *data, int len) override;

    int get_state() const { return m_state; }
    const std::string &get_cur_speed() const { return m_cur_speed; }
    int get_client_timeout_ms() const { return m_client_timeout_ms; }
    // The time-out is read from the configuration at construction; tests and
    // servers with their own rule may change it.
    void set_client_timeout_ms(int ms) { m_client_timeout_ms = ms; }
    const CipherInfo_t &get_cipher() const { return m_cipher; }
    const std::string &get_url() const { return m_url; }

    // Whether a type-250 frame starts a decodable picture (H.264: an SPS
    // first, H.265: a VPS first).  Never reads past `len` bytes.
    static bool is_key_frame(uint32_t frame_type, uint32_t video_codec, const unsigned char *data, uint32_t len);

private:
    int handle_handshake();
    int recv_interlaced_message();
    int handle_frame(const TolmMessageHeader &hdr);
    int handle_media_password();
    int handle_user_msg();
    int forward_notice(uint16_t type);
    void process_talk_info(const char *data, int len);
    // The talk-start answer (0x020D) of `msg_len` bytes at the parse point.
    void handle_talk_start_answer(int msg_len);
    // Encodes and queues a message; 0 or -1.
    int queue_message(TolmMessage &msg);
    int keep_leftover();

    CTolmConnectionHelp *m_helper;
    int m_state = -1;
    int m_keep_alive_interval_ms = TOLM_KEEP_ALIVE_INTERVAL_MS;
    uint64_t m_last_keep_alive_ms;
    int m_client_timeout_ms;
    uint64_t m_last_player_ms;
    std::string m_cur_speed = "1";
    std::string m_url;
    std::string m_dev_id;
    std::string m_channel_num;
    int m_dev_stream_type = -1;
    std::string m_handshake_public_key;
    CipherInfo_t m_cipher;
    char *m_read_buf = nullptr;
    int m_read_buf_pos = 0;
    int m_cur_parsed_pos = 0;
};

// Makes the device-side connection of a stream from its pull URL.  Thread:
// the requesting player's worker (start, the connector's events and the
// callback all run there).  Owned by its creator until start succeeds,
// then by the device-side connection that the callback creates (which
// deletes it with itself).
class CTolmConnectionHelp : public COstnetConnectHandler {
public:
    CTolmConnectionHelp(int type, const std::string &url, int log_handle, const std::string &stream_name,
                        const std::string &device_id, const std::string &channel_id, int stream_type,
                        const std::string &public_key, TolmServer *server);
    ~CTolmConnectionHelp() override;

    CTolmConnectionHelp(const CTolmConnectionHelp &) = delete;
    CTolmConnectionHelp &operator=(const CTolmConnectionHelp &) = delete;

    // 0 (connect started or done) or -1.
    int start(TolmWorker *worker);
    void connect_cb(int result, int fd) override;

    const std::string &get_url() const { return m_url; }
    const std::string &get_token() const { return m_token; }
    const std::string &get_play_mode() const { return m_play_mode; }
    const std::string &get_host_ip() const { return m_host_ip; }
    uint16_t get_port() const { return m_port; }

private:
    std::string m_stream_name;
    std::string m_token;
    std::string m_play_mode;
    int m_connection_type;
    int m_log_handle;
    std::string m_url;
    COstnetConnector *m_connector = nullptr;
    TolmWorker *m_worker = nullptr;
    TolmServer *m_server;
    std::string m_device_id;
    std::string m_channel_id;
    int m_stream_type;
    std::string m_public_key;
    std::string m_host_ip;
    uint16_t m_port = 0;
};

