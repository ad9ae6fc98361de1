// Tolm messages: one class per message type (the header, the type numbers
// and the bounds are the wire library's, tolmwire/header.h).
//
// A Tolm stream is a sequence of messages, each a 6-byte header (message type
// as an unsigned 16-bit number, payload length as an unsigned 32-bit number,
// both big-endian) followed by the payload: a JSON text without terminating
// zero, raw bytes, or one packed Zuq frame, by type.
//
// Encoders: `encoder(buffer, length)` takes null or a caller-owned new[]
// array of `length` bytes; an array too small is deleted and replaced by a
// new one of exactly the message size; `length` is set to the message size.
// The array belongs to the caller.  JSON is written without blanks, keys in a
// fixed order.
//
// Decoders: `decoder(data, length, header)`: without a header `data` is the
// message start; with an already decoded header `data` is the payload.  They
// fail on a short header, a payload shorter than the header says, a JSON
// payload that does not parse (or is too long), a number out of its field's
// range, or a frame that does not unpack.  Missing keys leave their fields at
// their defaults; a received text that does not fit its field with a
// terminating zero leaves the field empty.
//
// Thread: message objects have no shared state; each is used by the one
// thread that owns the connection.
#pragma once

#include <cstdint>

#include "tolm/zuq_frame.h"
#include "tolmwire/header.h"

struct cJSON;

// Message types.
enum TOLM_MESSAGE_TYPE {
    TOLM_MESSAGE_TYPE_HANDSHAKE_REQ = tolmwire::type::kHandshakeReq,
    TOLM_MESSAGE_TYPE_HANDSHAKE_RES = tolmwire::type::kHandshakeRes,
    TOLM_MESSAGE_TYPE_ZUQ_FRAME_META_DATA = tolmwire::type::kFrameMetaData,
    TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME = tolmwire::type::kFrame,
    TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD = tolmwire::type::kMediaPassword,
    TOLM_MESSAGE_TYPE_ZUQ_USER_MSG = tolmwire::type::kUserData,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED = tolmwire::type::kPlaybackSpeed,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED_RES = tolmwire::type::kPlaybackSpeedRes,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP = tolmwire::type::kPlaybackSkip,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP_RES = tolmwire::type::kPlaybackSkipRes,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME = tolmwire::type::kPlaybackStartTime,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES = tolmwire::type::kPlaybackStartTimeRes,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION = tolmwire::type::kPlaybackFileDuration,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER = tolmwire::type::kPlaybackFileOver,
    TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME = tolmwire::type::kLiveReqIFrame,
    TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY = tolmwire::type::kVodDownReady,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START = tolmwire::type::kPlaybackStart,
    TOLM_MESSAGE_TYPE_CMD_TALK_START = tolmwire::type::kTalkStart,
    TOLM_MESSAGE_TYPE_CMD_TALK_START_RES = tolmwire::type::kTalkStartRes,
    TOLM_MESSAGE_TYPE_CMD_TALK_STOP = tolmwire::type::kTalkStop,
    TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES = tolmwire::type::kTalkStopRes,
    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO = tolmwire::type::kPlaybackProgressInfo,
    TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED = tolmwire::type::kLiveStreamTypeChanged,
    TOLM_MESSAGE_TYPE_EVENT_FIRST = tolmwire::type::kEventFirst,
    TOLM_MESSAGE_TYPE_EVENT_LAST = tolmwire::type::kEventLast,
    TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT = tolmwire::type::kEventLast,
    TOLM_MESSAGE_TYPE_HEARTBEAT_PING = tolmwire::type::kHeartbeatPing,
    TOLM_MESSAGE_TYPE_HEARTBEAT_PONG = tolmwire::type::kHeartbeatPong,
};

constexpr int TOLM_HEADER_SIZE = (int)tolmwire::kHeaderSize;
// Longest payload a reader accepts; anything larger is refused as garbage
// before a byte of it is buffered.
constexpr uint32_t TOLM_MAX_PAYLOAD_LEN = tolmwire::kMaxPayload;
// Longest JSON payload a decoder parses.
constexpr uint32_t TOLM_MAX_JSON_PAYLOAD_LEN = tolmwire::kMaxJsonPayload;
// Raw user data (talk information, the RSA-wrapped media password).
constexpr int TOLM_MAX_USER_DATA_LEN = (int)tolmwire::kMaxUserData;
// Heartbeat interval written by this system's senders, seconds.
constexpr int TOLM_HEARTBEAT_TIMEOUT_S = tolmwire::kHeartbeatSeconds;

// The header in host order.
struct TolmMessageHeader {
    uint16_t nMsgType;
    uint32_t nPayloadLength;
};

// The base message: header only (0x020B is sent as a plain TolmMessage whose
// type is set by hand).
// Thread: like every message class below, a short-lived value used by the
// thread that owns its connection; no shared state.
class TolmMessage {
public:
    TolmMessage();
    explicit TolmMessage(uint16_t type);
    virtual ~TolmMessage();

    // Writes the 6-byte header into `buffer` (which must hold 6 bytes) and
    // sets `length` to 6.  Allocates nothing; fails on a null or short buffer.
    virtual bool encoder(char *&buffer, int &length);
    // With `header`: copies it.  Without: reads the 6 header bytes (fails on
    // fewer).
    virtual bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr);

    static int header_size() { return TOLM_HEADER_SIZE; }

    // Reads a header from at least 6 bytes; false on fewer.
    static bool decode_header(const char *data, int length, TolmMessageHeader *header);
    // Writes a header into 6 bytes.
    static void encode_header(const TolmMessageHeader &header, char *out);
    // A new message object of the class that handles `type` (0x0103 and 0x0104
    // give TolmUserData with that type, 0x020B and the answer slots 0x0202,
    // 0x0204, 0x0206, 0x020F a plain TolmMessage); null for types without a
    // class.  The caller deletes it.
    static TolmMessage *create_by_type(uint16_t type);

    uint16_t get_msg_type() const { return m_header.nMsgType; }
    void set_msg_type(uint16_t type) { m_header.nMsgType = type; }
    uint32_t get_payload_len() const { return m_header.nPayloadLength; }

    TolmMessageHeader m_header;

protected:
    // Header decoding plus the payload start for the payload classes: on
    // success `payload` points to the payload, whose m_payload_len bytes are
    // all present.
    bool decode_start(const char *data, int length, const TolmMessageHeader *header, const char **payload);
    // Encoder buffer handling shared by the payload classes: makes `buffer`
    // hold 6 + payload_len bytes and writes header and payload.
    bool write_message(char *&buffer, int &length, const char *payload, uint32_t payload_len);
    // Makes `buffer` hold `total` bytes (replacing a smaller one).
    static bool prepare_buffer(char *&buffer, int &length, uint32_t total);
};

// A message whose payload is a JSON object.
// Thread: the owning connection's thread.
class TolmJsonMessage : public TolmMessage {
public:
    explicit TolmJsonMessage(uint16_t type) : TolmMessage(type) {}
    bool encoder(char *&buffer, int &length) override;
    bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr) override;

protected:
    // Adds the keys in wire order; false when the object cannot be made.
    virtual bool build_json(cJSON *obj) = 0;
    // Reads the keys; false on a value out of range.
    virtual bool parse_json(const cJSON *obj) = 0;
};

// 0x0001: the handshake request of a client.
class TolmMessagePayloadHandshakeReq : public TolmJsonMessage {
public:
    TolmMessagePayloadHandshakeReq();
    // Fails with an empty token.
    bool encoder(char *&buffer, int &length) override;

    void set_paly_mode(const char *mode, int len);
    const char *get_play_mode() const { return m_play_mode; }
    void set_stream_name(const char *name, int len);
    const char *get_stream_name() const { return m_stream_name; }
    void set_device_id(const char *id, int len);
    const char *get_device_id() const { return m_device_id; }
    void set_channel_num(const char *num, int len);
    const char *get_channel_num() const { return m_channel_num; }
    void set_stream_type(int32_t type) { m_stream_type = type; }
    int32_t get_stream_type() const { return m_stream_type; }
    void set_jwt_timeout(int32_t seconds) { m_jwt_timeout = seconds; }
    int32_t get_jwt_timeout() const { return m_jwt_timeout; }
    void set_jwt_passwd(const char *passwd, int len);
    const char *get_jwt_paswd(int &len) const;
    void set_jwt_token(const char *token, int len);
    const char *get_jwt_token() const { return m_token; }
    void set_role(uint8_t role) { m_role = role; }
    uint8_t get_role() const { return m_role; }
    void set_public_key(const char *key, int len);
    const char *get_public_key() const { return m_public_key; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    char m_play_mode[8];
    char m_stream_name[128];
    char m_token[2048];
    uint8_t m_role;
    char m_public_key[512];
    char m_device_id[128];    // not sent
    char m_channel_num[128];  // not sent
    int32_t m_stream_type;    // not sent
    int32_t m_jwt_timeout;    // not sent, seconds, 120 by default
    char m_jwt_passwd[64];    // not sent
};

// 0x0002: the server's handshake answer.
class TolmMessagePayloadRes : public TolmJsonMessage {
public:
    TolmMessagePayloadRes();
    void set_response_result(int32_t result) { m_result = result; }
    int32_t get_response_result() const { return m_result; }
    // Ignores a null key or a length of 0 or less.
    void set_public_key(const char *key, int len);
    const char *get_public_key() const { return m_public_key; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    int32_t m_result;  // 0 success, -1 failure
    char m_public_key[512];
};

// A message with one signed 32-bit JSON number.
class TolmIntMessage : public TolmJsonMessage {
public:
    TolmIntMessage(uint16_t type, const char *key) : TolmJsonMessage(type), m_key(key) {}

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;
    const char *m_key;
    int32_t m_value = 0;
};

// 0x0101: frame metadata.
class TolmFrameMetaData : public TolmIntMessage {
public:
    TolmFrameMetaData() : TolmIntMessage(TOLM_MESSAGE_TYPE_ZUQ_FRAME_META_DATA, "duration") {}
    void set_frame_meta_data(int32_t v) { m_value = v; }
    int32_t get_frame_meta_data() const { return m_value; }
};

// 0x0102: one packed Zuq frame.
class TolmFrameData : public TolmMessage {
public:
    TolmFrameData();
    bool encoder(char *&buffer, int &length) override;
    // The frame data pointer then points into `data`; nothing is copied.
    bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr) override;

    // Fills the frame description; the encoding-information kind becomes
    // video and audio for a key frame, audio for an audio frame, video else.
    void set_frame_info(uint32_t frame_type, const unsigned char *data, uint32_t len, uint32_t encrypt_len,
                        uint64_t timestamp);
    void set_encoder_info(const ZuqEncodeInfo &info) { m_encode_info = info; }
    const ZuqFrameInfo &get_frame_info() const { return m_frame_info; }
    ZuqFrameInfo &get_frame_info() { return m_frame_info; }
    uint32_t get_frame_type() const { return m_frame_info.frameType; }
    const ZuqEncodeInfo &get_encoder_info() const { return m_encode_info; }

private:
    ZuqFrameInfo m_frame_info;
    ZuqEncodeInfo m_encode_info;
};

// 0x0104 raw user data (talk information); also 0x0103, the RSA-wrapped
// media password, once its type is set by hand.
class TolmUserData : public TolmMessage {
public:
    explicit TolmUserData(uint16_t type = TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    bool encoder(char *&buffer, int &length) override;
    // Fails when the payload is longer than 512 bytes.
    bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr) override;

    // False (nothing stored) for a null pointer or more than 512 bytes.
    bool set_user_data(const char *data, int len);
    const char *get_user_data(int &len) const;

private:
    char m_user_data[TOLM_MAX_USER_DATA_LEN];
    int m_user_data_len;
};

// 0x0201: playback speed.
class TolmMessagePayloadPlaybackSpeedReq : public TolmJsonMessage {
public:
    TolmMessagePayloadPlaybackSpeedReq();
    // A null pointer sets "1".
    void set_plaback_speed(const char *speed, int len);
    const char *get_playback_speed() const { return m_speed; }
    // "1" 100, "2" 101, "4" 102, "8" 103, "16" 104, "100" 105, "1/2" 106,
    // "1/4" 107, "1/8" 108, "1/16" 109, anything else 0.
    int get_vod_speed() const;
    static int vod_speed_code(const char *speed);

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    char m_speed[8];
};

// 0x0203: seek by position.
class TolmMessagePayloadPlaybackSkipReq : public TolmIntMessage {
public:
    TolmMessagePayloadPlaybackSkipReq() : TolmIntMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP, "start_pos") {}
    void set_playback_skip_start_pos(int32_t pos) { m_value = pos; }
    int32_t get_playback_skip_start_pos() const { return m_value; }
};

// 0x0205: seek by start time, milliseconds since the epoch, carried as a
// decimal text; optionally "start_date", the absolute position as the 17
// digits of a local date and time with milliseconds (YYYYMMDDhhmmssxxx),
// written only when set (0: none; an empty text reads as none).
class TolmMessagePayloadPlaybackStartTimeReq : public TolmJsonMessage {
public:
    TolmMessagePayloadPlaybackStartTimeReq();
    void set_playback_start_pos(uint64_t pos) { m_start_pos = pos; }
    uint64_t get_playback_start_pos() const { return m_start_pos; }
    void set_playback_start_date_pos(uint64_t date) { m_start_date = date; }
    uint64_t get_playback_start_date_pos() const { return m_start_date; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    uint64_t m_start_pos;
    uint64_t m_start_date;
};

// 0x0207: duration of the recording file.
class TolmMessagePayloadPlaybackFileDuration : public TolmIntMessage {
public:
    TolmMessagePayloadPlaybackFileDuration()
        : TolmIntMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION, "duration") {}
    void set_playback_file_duration(int32_t d) { m_value = d; }
    int32_t get_playback_file_duration() const { return m_value; }
};

// 0x0208: the recording file is over.
class TolmMessagePayloadPlaybackFileOver : public TolmIntMessage {
public:
    TolmMessagePayloadPlaybackFileOver() : TolmIntMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER, "duration") {}
    void set_playback_file_duration(int32_t d) { m_value = d; }
    int32_t get_playback_file_duration() const { return m_value; }
};

// 0x0209: key-frame request, header only.
class TolmMessagePayloadLiveReqIFrame : public TolmMessage {
public:
    TolmMessagePayloadLiveReqIFrame() : TolmMessage(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME) {}
    bool encoder(char *&buffer, int &length) override;
    bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr) override;
};

// A message with one JSON text of at most 63 characters.
class TolmText64Message : public TolmJsonMessage {
public:
    TolmText64Message(uint16_t type, const char *key);

protected:
    void set_text(const char *text, int len);
    const char *get_text(int &len) const;
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;
    const char *m_key;
    char m_text[64];
};

// 0x020A: the device side is ready for a download or playback.
class TolmMessageVodDownReady : public TolmText64Message {
public:
    TolmMessageVodDownReady() : TolmText64Message(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, "describe") {}
    void set_vod_down_file_describ(const char *d, int len) { set_text(d, len); }
    const char *get_vod_down_file_describ(int &len) const { return get_text(len); }
};

// 0x020C: start talk.
class TolmMessageTalkStart : public TolmText64Message {
public:
    TolmMessageTalkStart() : TolmText64Message(TOLM_MESSAGE_TYPE_CMD_TALK_START, "info") {}
    void set_talk_infomation(const char *info, int len) { set_text(info, len); }
    const char *get_talk_infomation(int &len) const { return get_text(len); }
};

// 0x020E: stop talk.
class TolmMessageTalkStop : public TolmText64Message {
public:
    TolmMessageTalkStop() : TolmText64Message(TOLM_MESSAGE_TYPE_CMD_TALK_STOP, "info") {}
    void set_talk_infomation(const char *info, int len) { set_text(info, len); }
    const char *get_talk_infomation(int &len) const { return get_text(len); }
};

// 0x020D: answer to talk start: the talk parameters as a JSON text inside a
// string, and the result.
class TolmMessageTalkStartResp : public TolmJsonMessage {
public:
    TolmMessageTalkStartResp();
    void set_talk_param(const char *param, int len);
    const char *get_talk_param() const { return m_param; }
    void set_response_result(int32_t result) { m_result = result; }
    int32_t get_response_result() const { return m_result; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    char m_param[512];
    int32_t m_result;
};

// 0x0210: playback progress.
class TolmMessagePayloadPlaybackProgressInfo : public TolmJsonMessage {
public:
    TolmMessagePayloadPlaybackProgressInfo();
    void set_playback_file_duration(int32_t d) { m_duration = d; }
    int32_t get_playback_file_duration() const { return m_duration; }
    void set_playback_cur_time(int32_t t) { m_cur_time = t; }
    int32_t get_playback_cur_time() const { return m_cur_time; }
    void set_playback_cur_date_time(uint64_t t) { m_cur_date_time = t; }
    uint64_t get_playback_cur_date_time() const { return m_cur_date_time; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    int32_t m_duration;
    int32_t m_cur_time;
    uint64_t m_cur_date_time;  // carried as a decimal text
};

// 0x0212: the live stream type changed.
class TolmMessagePayloadLiveStreamTypeChange : public TolmIntMessage {
public:
    TolmMessagePayloadLiveStreamTypeChange()
        : TolmIntMessage(TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED, "stream_type") {}
    void set_stream_type(int32_t t) { m_value = t; }
    int32_t get_stream_type() const { return m_value; }
};

// 0x0301-0x030F: events; the type is that of the event message.
class TolmMessageEventNotify : public TolmIntMessage {
public:
    explicit TolmMessageEventNotify(uint16_t type = TOLM_MESSAGE_TYPE_EVENT_FIRST) : TolmIntMessage(type, "event") {}
    void set_notify_event(int32_t e) { m_value = e; }
    int32_t get_nitify_event() const { return m_value; }
};

// 0x0401: heartbeat ping.
class TolmMessageHeartBeatPing : public TolmIntMessage {
public:
    TolmMessageHeartBeatPing() : TolmIntMessage(TOLM_MESSAGE_TYPE_HEARTBEAT_PING, "timeout") {}
    void set_heart_beat(int32_t seconds) { m_value = seconds; }
    int32_t get_heart_beat() const { return m_value; }
};

// 0x0402: heartbeat pong.
class TolmMessageHeartBeatPong : public TolmIntMessage {
public:
    TolmMessageHeartBeatPong() : TolmIntMessage(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, "timeout") {}
    void set_heart_beat(int32_t seconds) { m_value = seconds; }
    int32_t get_heart_beat() const { return m_value; }
};
