// devgate's forms of three Tolm messages and the check of a message header
// read from a session.
//
// The framework's message classes serve every other message type.  devgate
// reads the handshake request with its own field widths (a role of 32 bits,
// a play mode of exactly 8 bytes so that "download" still fits), and its
// playback progress message carries the device's date text as a second field
// `cur_date_clock` next to the Unix-millisecond `cur_date_time`.
//
// Thread: values used by the thread that owns the connection.
#pragma once

#include <cstdint>
#include <string>

#include "tolm/tolm_message.h"
#include "transport/transport_events.h"

namespace devgate {

// Longest payload a devgate session accepts in one message, and the longest
// unparsed tail it keeps between reads.
constexpr uint32_t DEVGATE_MAX_PAYLOAD_LEN = 1048576;
// Event notices devgate sends (the transports' numbers,
// transport/transport_events.h).
constexpr uint16_t DEVGATE_EVENT_CLIENT_LEFT = TRANSPORT_EVENT_CLIENT_LEFT;
constexpr uint16_t DEVGATE_EVENT_NO_DEVICE = TRANSPORT_EVENT_NO_DEVICE;
constexpr uint16_t DEVGATE_EVENT_NO_CLIENT = TRANSPORT_EVENT_NO_CLIENT;
constexpr uint16_t DEVGATE_EVENT_NO_DATA = TRANSPORT_EVENT_NO_DATA;
constexpr uint16_t DEVGATE_EVENT_DEVICE_OFFLINE = TRANSPORT_EVENT_DEVICE_ABORT;
constexpr uint16_t DEVGATE_EVENT_DEVICE_OVER_LIMIT = TRANSPORT_EVENT_DEVICE_OVER_LIMIT;
// Tags the text of an HTTP reply in a send queue (never sent over Tolm).
constexpr uint16_t DEVGATE_HTTP_REPLY_TYPE = 0x0501;

// Whether a message type is one a devgate session accepts at all.
bool is_known_message_type(uint16_t type);

// Looks at the front of received bytes: the whole message size (6 + payload)
// when all of it is there, 0 when more bytes are needed, -1 when the header
// claims more than DEVGATE_MAX_PAYLOAD_LEN or a type outside the accepted
// ranges (`header`, may be null, is filled whenever 6 bytes are present).
int check_message(const unsigned char *data, size_t len, TolmMessageHeader *header);

// 0x0001 as devgate reads it.
class TolmMessagePayloadHandshakeReq : public ::TolmJsonMessage {
public:
    TolmMessagePayloadHandshakeReq();

    const char *get_stream_name() const { return m_stream_name; }
    // Exactly 8 bytes may be used: the text is given back with its length.
    std::string get_play_mode() const;
    const char *get_token() const { return m_token; }
    int32_t get_role() const { return m_role; }
    const char *get_public_key() const { return m_public_key; }

    void set_stream_name(const std::string &v);
    void set_play_mode(const std::string &v);
    void set_token(const std::string &v);
    void set_role(int32_t v) { m_role = v; }
    void set_public_key(const std::string &v);

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    char m_stream_name[128];
    char m_play_mode[8];   // not zero-terminated when all 8 bytes are used
    char m_token[2048];
    int32_t m_role;
    char m_public_key[512];
};

// 0x0210 as devgate relays it.
class TolmMessagePayloadPlaybackProgressInfo : public ::TolmJsonMessage {
public:
    TolmMessagePayloadPlaybackProgressInfo();

    void set_playback_file_duration(int32_t d) { m_duration = d; }
    int32_t get_playback_file_duration() const { return m_duration; }
    void set_playback_cur_time(int32_t t) { m_cur_time = t; }
    int32_t get_playback_cur_time() const { return m_cur_time; }
    // An empty text or one of more than 15 characters changes nothing.
    void set_playback_cur_date_time(const std::string &text);
    void set_playback_cur_date_clock(const std::string &text);
    std::string get_playback_cur_date_time() const { return m_cur_date_time; }
    std::string get_playback_cur_date_clock() const { return m_cur_date_clock; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    int32_t m_duration;
    int32_t m_cur_time;
    char m_cur_date_time[16];
    char m_cur_date_clock[16];
};

// The device's date text of a progress message (longer than 13 characters,
// e.g. "20240102030405", read as local time) as Unix milliseconds in decimal;
// the empty text when it does not parse.
std::string progress_date_to_unix_ms(const std::string &date_text);

}  // namespace devgate
