// psgate's forms of the Tolm messages where they differ from the shared
// classes: the handshake answer with its "msg" member, the talk start answer
// 0x020D with its 256-byte talk information, and bounded decoding of the
// handshake request (a text member that does not fit its field fails the
// decode instead of being emptied).
//
// Thread: plain values, used by the thread that owns the connection.
#pragma once

#include <cstdint>
#include <string>

#include "tolm/tolm_message.h"

struct cJSON;

namespace psgate {

// 0x0002: {"result", "msg", "public_key"}.
class TolmMessagePayloadRes : public TolmJsonMessage {
public:
    TolmMessagePayloadRes();
    void set_response_result(int32_t r) { m_result = r; }
    int32_t get_response_result() const { return m_result; }
    // At most 511 characters; longer keys are refused (false).
    bool set_public_key(const char *key, int len);
    const char *get_public_key() const { return m_public_key; }
    const char *get_msg() const { return m_msg; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    int32_t m_result = 0;
    char m_msg[32];
    char m_public_key[512];
};

constexpr int TALK_INFO_BUF_SIZE = 256;

// 0x020D: {"param": talk information text, "result"}.
class TolmMessageTalkStartResp : public TolmJsonMessage {
public:
    TolmMessageTalkStartResp();
    void set_response_result(int32_t r) { m_result = r; }
    int32_t get_response_result() const { return m_result; }
    // False (buffer unchanged) for a null text or more than 255 characters.
    bool set_talk_infomation(const char *text, int len);
    const char *get_talk_infomation() const { return m_info; }

protected:
    bool build_json(cJSON *obj) override;
    bool parse_json(const cJSON *obj) override;

private:
    int32_t m_result = 0;
    char m_info[TALK_INFO_BUF_SIZE];
};

// The handshake request as psgate reads it.
struct HandshakeRequest {
    std::string mode;         // at most 7 characters
    std::string token;        // at most 2047
    std::string stream_name;  // at most 127
    std::string public_key;   // at most 511
    int role = -1;
};
// Decodes the JSON payload of a 0x0001 message; false when it is not a JSON
// object or a text member does not fit its field.
bool decode_handshake_request(const char *payload, int len, HandshakeRequest &out);
// Speed text of a 0x0201 payload; false when it does not parse or has more
// than 7 characters.
bool decode_playback_speed(const char *payload, int len, std::string &speed);

}  // namespace psgate
