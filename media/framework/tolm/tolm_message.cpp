/*
 * Turns message objects into wire bytes and received bytes back into objects. A receiver decodes
 * the header, lets create_by_type pick the object for its type and hands that object the payload;
 * a sender fills an object through its setters and calls encoder. The JSON classes share one
 * encoder and decoder, which call build_json and parse_json for the keys, while user data and
 * frames handle their bytes themselves. Payload decoders take the length from m_header, so the
 * header step has to come first, and payload encoders store the length there before writing it.
 * Bounds are checked before bytes are read, copied or cast.
 */
#include "tolm/tolm_message.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "securec.h"

// Every message here may come from a peer, as often as it likes: the lines
// about messages that do not decode or encode are limited (one per
// interval per statement, with the count left out).

namespace {

// Copies at most N-1 bytes of a text into a fixed field and terminates it.
// A null pointer leaves the field as it is.
template <size_t N>
void copy_text(char (&field)[N], const char *text, int len, const char *what)
{
    if (text == nullptr) return;
    // A negative length counts as zero and empties the field; cast to size_t unchanged it would
    // become a huge bound for strnlen.
    if (len < 0) len = 0;
    // The source needs no terminating zero: the scan stops at the first zero byte or after len
    // bytes, whichever comes first.
    size_t n = strnlen(text, (size_t)len);
    // Too long a text is cut, not refused: ten characters for a field of 8 bytes keep the first 7,
    // and the last byte holds the terminator.
    if (n > N - 1) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
                         "tolm message field %s too long: %d, kept %d", what, (int)n, (int)(N - 1));
        n = N - 1;
    }
    if (n > 0) memcpy_s(field, N, text, n);
    field[n] = '\0';
}

// A received text: kept when it fits with its terminating zero, else the
// field becomes empty.  A missing key or a value that is not a text leaves
// the field as it is.
template <size_t N>
void read_text(const cJSON *obj, const char *key, char (&field)[N])
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // cJSON_IsString is false for a null item, so this one test covers both the missing key and
    // the wrong type.
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return;
    // Scanning at most N bytes is enough to decide: a result of N means there is no room for the
    // terminator. In a 64-byte field 63 characters fit, while 64 make the field empty. Unlike
    // copy_text, a received text is not cut.
    size_t n = strnlen(item->valuestring, N);
    if (n >= N) {
        field[0] = '\0';
        return;
    }
    memcpy_s(field, N, item->valuestring, n + 1);
}

// A JSON number read as an integer of [lo, hi].  Returns 1 when read, 0 when
// absent (or not a number), -1 when out of range.
int read_int(const cJSON *obj, const char *key, long long lo, long long hi, long long *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(item)) return 0;
    double d = item->valuedouble;
    // The range is tested on the double, because converting an out-of-range or non-finite double
    // to an integer is undefined. The later cast drops fractions: with the range 0 to 255, 254.9
    // reads as 254, while 255.5 is refused.
    if (!std::isfinite(d) || d < (double)lo || d > (double)hi) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "tolm message key %s out of range", key);
        return -1;
    }
    *out = (long long)d;
    return 1;
}

// Folds the three results of read_int into two: an absent key succeeds and keeps the field's
// present value, so a default survives, and just an out-of-range number fails.
bool read_int32(const cJSON *obj, const char *key, int32_t *field)
{
    long long v = 0;
    int rc = read_int(obj, key, INT32_MIN, INT32_MAX, &v);
    if (rc < 0) return false;
    if (rc > 0) *field = (int32_t)v;
    return true;
}

// An unsigned 64-bit number carried as a decimal text (a JSON number is taken
// as well).
bool read_u64_text(const cJSON *obj, const char *key, uint64_t *field)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // A missing key is no error; the field keeps its value.
    if (item == nullptr) return true;
    if (cJSON_IsNumber(item)) {
        double d = item->valuedouble;
        // The bound is 2 to the power 64, tested with >= because the largest uint64_t has no exact
        // double. A double holds whole numbers exactly just up to 2 to the power 53, so larger
        // values can lose low digits in this form.
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "tolm message key %s out of range", key);
            return false;
        }
        *field = (uint64_t)d;
        return true;
    }
    // Other JSON types, such as null or true, are treated like a missing key.
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return true;
    const char *s = item->valuestring;
    // The scan is capped at 32 because a longer text is refused anyway. The largest uint64_t,
    // 18446744073709551615, has 20 digits, hence the limit below; leading zeros count towards it.
    size_t n = strnlen(s, 32);
    if (n == 0 || n > 20) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm message key %s is not a decimal number", key);
        return false;
    }
    // strtoull alone would accept leading blanks and signs, and would turn "-1" into the largest
    // value, so the text must consist of digits before it gets there.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                             "tolm message key %s is not a decimal number", key);
            return false;
        }
    }
    // strtoull does not clear errno on success, so an old ERANGE would look like an overflow. The
    // check is needed even after the length test: twenty nines pass as 20 digits but exceed 64
    // bits.
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, 10);
    if (errno == ERANGE) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "tolm message key %s out of range", key);
        return false;
    }
    *field = (uint64_t)v;
    return true;
}

// cJSON stores numbers as doubles, which would round 9007199254740993 to 9007199254740992; the
// decimal text keeps each digit. read_u64_text is the counterpart.
bool add_u64_text(cJSON *obj, const char *key, uint64_t v)
{
    char text[32];
    // Twenty digits and the terminator fit well within 32 bytes; a negative result means the
    // formatting failed.
    if (snprintf_s(text, sizeof(text), sizeof(text) - 1, "%" PRIu64, v) < 0) return false;
    return cJSON_AddStringToObject(obj, key, text) != nullptr;
}

// The callers pass int32_t and uint8_t values, which a double holds exactly.
bool add_number(cJSON *obj, const char *key, double v) { return cJSON_AddNumberToObject(obj, key, v) != nullptr; }

// cJSON copies the text, so the field may change once this has returned. False means that an
// allocation failed.
bool add_text(cJSON *obj, const char *key, const char *v) { return cJSON_AddStringToObject(obj, key, v) != nullptr; }

}  // namespace

// ------------------------------------------------------------- TolmMessage

TolmMessage::TolmMessage() : TolmMessage(0) {}

// The payload length starts at 0 and is replaced when a payload is encoded or a header is decoded.
TolmMessage::TolmMessage(uint16_t type)
{
    m_header.nMsgType = type;
    m_header.nPayloadLength = 0;
}

// The destructor is virtual, so deleting an object from create_by_type through its TolmMessage
// pointer runs the right class's destructor.
TolmMessage::~TolmMessage() = default;

bool TolmMessage::decode_header(const char *data, int length, TolmMessageHeader *header)
{
    // Checked before the wire library reads the bytes. For example, the bytes 02 03 00 00 00 10
    // give type 0x0203 and a payload length of 16. The length is passed on as announced; comparing
    // it with the bytes present is left to the payload decoders.
    if (data == nullptr || header == nullptr || length < TOLM_HEADER_SIZE) return false;
    tolmwire::Header h;
    tolmwire::decode_header((const uint8_t *)data, (size_t)length, &h);
    header->nMsgType = h.type;
    header->nPayloadLength = h.payload_len;
    return true;
}

// Performs no checks: the caller guarantees 6 writable bytes, as encoder does by its length test
// and the payload encoders by prepare_buffer.
void TolmMessage::encode_header(const TolmMessageHeader &header, char *out)
{
    tolmwire::encode_header(header.nMsgType, header.nPayloadLength, (uint8_t *)out);
}

bool TolmMessage::encoder(char *&buffer, int &length)
{
    if (buffer == nullptr || length < TOLM_HEADER_SIZE) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "TolmMessage encoder error, buffer:%p len:%d", (void *)buffer, length);
        return false;
    }
    // The header goes out as it stands; nothing here computes nPayloadLength.
    encode_header(m_header, buffer);
    length = TOLM_HEADER_SIZE;
    return true;
}

bool TolmMessage::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    // With a decoded header, data and length are not looked at, so they may be null and 0. The
    // type held so far is replaced too, not just the payload length.
    if (header != nullptr) {
        m_header = *header;
        return true;
    }
    if (data == nullptr || length < TOLM_HEADER_SIZE) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "TolmMessage decoder error, header_size:%d len:%d", TOLM_HEADER_SIZE, length);
        return false;
    }
    return decode_header(data, length, &m_header);
}

bool TolmMessage::decode_start(const char *data, int length, const TolmMessageHeader *header, const char **payload)
{
    // The qualified name prevents virtual dispatch. The derived decoders call decode_start, so a
    // virtual call here would enter them again without end.
    if (!TolmMessage::decoder(data, length, header)) return false;
    // After this step data and length describe the payload in both calling forms.
    if (header == nullptr) {
        data += TOLM_HEADER_SIZE;
        length -= TOLM_HEADER_SIZE;
    }
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    // Extra bytes are accepted, missing ones are not: 10 bytes including the header leave 4, too
    // few for an announced 5.
    if (length < 0 || (uint64_t)length < m_header.nPayloadLength) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm message 0x%04x decoder error, m_payload_len:%u len:%d", m_header.nMsgType,
                       m_header.nPayloadLength, length);
        return false;
    }
    // A null payload pointer is acceptable just for an empty payload, so callers must look at the
    // length before reading through it.
    if (m_header.nPayloadLength > 0 && data == nullptr) return false;
    *payload = data;
    return true;
}

// On entry length is the size of the array, on success the size of the message. A 100-byte array
// used for a 40-byte message is kept but reported as 40; if the caller passes that 40 back, a
// following 60-byte message replaces the array.
bool TolmMessage::prepare_buffer(char *&buffer, int &length, uint32_t total)
{
    if (total > (uint32_t)INT_MAX) return false;
    if (buffer != nullptr && (length < 0 || (uint32_t)length < total)) {
        delete[] buffer;
        // Clearing the pointer here means that a failed allocation below leaves the caller with
        // null and not with a deleted array.
        buffer = nullptr;
    }
    if (buffer == nullptr) {
        buffer = new (std::nothrow) char[total];
        // The old array is already gone at this point, so length drops to 0 to match the null
        // pointer.
        if (buffer == nullptr) {
            length = 0;
            return false;
        }
    }
    length = (int)total;
    return true;
}

bool TolmMessage::write_message(char *&buffer, int &length, const char *payload, uint32_t payload_len)
{
    // Added in 64 bits: in 32 bits a payload length of 0xFFFFFFFF plus 6 would wrap to 5 and pass
    // the test.
    if ((uint64_t)payload_len + TOLM_HEADER_SIZE > (uint64_t)INT_MAX) return false;
    if (payload_len > 0 && payload == nullptr) return false;
    const uint32_t total = TOLM_HEADER_SIZE + payload_len;
    // This may delete the old array, so payload must not point into buffer. The header is updated
    // afterwards, so a failure here leaves m_header unchanged.
    if (!prepare_buffer(buffer, length, total)) return false;
    m_header.nPayloadLength = payload_len;
    encode_header(m_header, buffer);
    if (payload_len > 0) memcpy_s(buffer + TOLM_HEADER_SIZE, payload_len, payload, payload_len);
    return true;
}

// Null has two causes: a type without a class and, because of nothrow, a failed allocation. The
// object holds its defaults until its decoder runs.
TolmMessage *TolmMessage::create_by_type(uint16_t type)
{
    switch (type) {
    case TOLM_MESSAGE_TYPE_HANDSHAKE_REQ:
        return new (std::nothrow) TolmMessagePayloadHandshakeReq;
    case TOLM_MESSAGE_TYPE_HANDSHAKE_RES:
        return new (std::nothrow) TolmMessagePayloadRes;
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_META_DATA:
        return new (std::nothrow) TolmFrameMetaData;
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME:
        return new (std::nothrow) TolmFrameData;
    // Both types carry raw bytes and share a class; the type is passed on so that get_msg_type
    // still tells them apart.
    case TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD:
    case TOLM_MESSAGE_TYPE_ZUQ_USER_MSG:
        return new (std::nothrow) TolmUserData(type);
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED:
        return new (std::nothrow) TolmMessagePayloadPlaybackSpeedReq;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP:
        return new (std::nothrow) TolmMessagePayloadPlaybackSkipReq;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME:
        return new (std::nothrow) TolmMessagePayloadPlaybackStartTimeReq;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION:
        return new (std::nothrow) TolmMessagePayloadPlaybackFileDuration;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER:
        return new (std::nothrow) TolmMessagePayloadPlaybackFileOver;
    case TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
        return new (std::nothrow) TolmMessagePayloadLiveReqIFrame;
    case TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY:
        return new (std::nothrow) TolmMessageVodDownReady;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START:
        return new (std::nothrow) TolmMessageTalkStart;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START_RES:
        return new (std::nothrow) TolmMessageTalkStartResp;
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP:
        return new (std::nothrow) TolmMessageTalkStop;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO:
        return new (std::nothrow) TolmMessagePayloadPlaybackProgressInfo;
    case TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED:
        return new (std::nothrow) TolmMessagePayloadLiveStreamTypeChange;
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING:
        return new (std::nothrow) TolmMessageHeartBeatPing;
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PONG:
        return new (std::nothrow) TolmMessageHeartBeatPong;
    // These types get the base class, whose decoder keeps the header and ignores a payload.
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED_RES:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP_RES:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME_RES:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES:
        return new (std::nothrow) TolmMessage(type);
    default:
        // Events are matched as a range with both ends included, so
        // TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT, which equals the last event, lands here as well.
        if (type >= TOLM_MESSAGE_TYPE_EVENT_FIRST && type <= TOLM_MESSAGE_TYPE_EVENT_LAST)
            return new (std::nothrow) TolmMessageEventNotify(type);
        return nullptr;
    }
}

// --------------------------------------------------------- TolmJsonMessage

bool TolmJsonMessage::encoder(char *&buffer, int &length)
{
    cJSON *obj = cJSON_CreateObject();
    if (obj == nullptr) return false;
    bool ok = false;
    char *text = nullptr;
    // The text is complete before write_message touches the caller's array, so a failure to build
    // or print leaves that array as it was.
    if (build_json(obj)) text = cJSON_PrintUnformatted(obj);
    if (text != nullptr) {
        // strlen leaves the terminating zero out, as the wire format wants.
        ok = write_message(buffer, length, text, (uint32_t)strlen(text));
        // The text came from cJSON's allocator and has to go back through cJSON_free, not delete
        // or a plain free.
        cJSON_free(text);
    }
    cJSON_Delete(obj);
    if (!ok) TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                     "tolm message 0x%04x encoder error", m_header.nMsgType);
    return ok;
}

bool TolmJsonMessage::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    const char *payload = nullptr;
    if (!decode_start(data, length, header, &payload)) return false;
    const uint32_t n = m_header.nPayloadLength;
    // Checked before parsing, which bounds the work and memory one message can cost. An empty
    // payload cannot hold an object, so it fails here too.
    if (n == 0 || n > TOLM_MAX_JSON_PAYLOAD_LEN) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm message 0x%04x bad json payload length %u", m_header.nMsgType, n);
        return false;
    }
    const char *end = nullptr;
    // The payload has no terminating zero, so the parser is given its length. The last argument 0
    // lets bytes follow the value, and end reports where the value stopped so that the loop below
    // can judge them.
    cJSON *obj = cJSON_ParseWithLengthOpts(payload, n, &end, 0);
    bool ok = false;
    if (obj != nullptr && cJSON_IsObject(obj) && end != nullptr) {
        // Only blanks or zero bytes may follow the object.
        ok = true;
        for (const char *p = end; p < payload + n; ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\0') {
                ok = false;
                break;
            }
        }
        // parse_json writes straight into the fields. When it fails, the keys read before the bad
        // one have already taken effect, so the object's values should not be used after a failed
        // decode.
        if (ok) ok = parse_json(obj);
    }
    if (!ok) TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                     "tolm message 0x%04x decoder error, payload is not a valid json object, len:%u",
                            m_header.nMsgType, n);
    // cJSON_Delete accepts null, so a failed parse needs no branch of its own.
    cJSON_Delete(obj);
    return ok;
}

// ------------------------------------------ TolmMessagePayloadHandshakeReq

TolmMessagePayloadHandshakeReq::TolmMessagePayloadHandshakeReq() : TolmJsonMessage(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ)
{
    // Ending a text at its first byte is enough: the rest of the array stays unset, and readers
    // stop at the terminator.
    m_play_mode[0] = '\0';
    m_stream_name[0] = '\0';
    m_token[0] = '\0';
    m_role = 0;
    m_public_key[0] = '\0';
    m_device_id[0] = '\0';
    m_channel_num[0] = '\0';
    m_stream_type = 0;
    m_jwt_timeout = 120;
    memset_s(m_jwt_passwd, sizeof(m_jwt_passwd), 0, sizeof(m_jwt_passwd));
}

bool TolmMessagePayloadHandshakeReq::encoder(char *&buffer, int &length)
{
    // Tested before the shared encoder runs, so a refused request leaves buffer and length
    // untouched.
    if (m_token[0] == '\0') {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm handshake request without token, stream:%s", m_stream_name);
        return false;
    }
    return TolmJsonMessage::encoder(buffer, length);
}

bool TolmMessagePayloadHandshakeReq::build_json(cJSON *obj)
{
    // The order of the calls is the order of the keys on the wire. The chain stops at the first
    // failed allocation, and the shared encoder then discards the partial object.
    return add_text(obj, "mode", m_play_mode) && add_text(obj, "stream_name", m_stream_name) &&
           add_text(obj, "token", m_token) && add_number(obj, "role", m_role) &&
           add_text(obj, "public_key", m_public_key);
}

bool TolmMessagePayloadHandshakeReq::parse_json(const cJSON *obj)
{
    read_text(obj, "mode", m_play_mode);
    read_text(obj, "stream_name", m_stream_name);
    read_text(obj, "token", m_token);
    read_text(obj, "public_key", m_public_key);
    long long role = 0;
    // The range is that of uint8_t, so the cast below loses nothing. A role of 256 fails the whole
    // message instead of wrapping to 0; a missing role keeps the present one.
    int rc = read_int(obj, "role", 0, 255, &role);
    if (rc < 0) return false;
    if (rc > 0) m_role = (uint8_t)role;
    return true;
}

// Like the setters below, this inherits the rules of copy_text: null keeps the old value, a length
// of 0 or less empties the field, and too long a text is cut with a warning.
void TolmMessagePayloadHandshakeReq::set_paly_mode(const char *mode, int len)
{
    copy_text(m_play_mode, mode, len, "mode");
}

void TolmMessagePayloadHandshakeReq::set_stream_name(const char *name, int len)
{
    copy_text(m_stream_name, name, len, "stream_name");
}

void TolmMessagePayloadHandshakeReq::set_device_id(const char *id, int len)
{
    copy_text(m_device_id, id, len, "device_id");
}

void TolmMessagePayloadHandshakeReq::set_channel_num(const char *num, int len)
{
    copy_text(m_channel_num, num, len, "channel_num");
}

void TolmMessagePayloadHandshakeReq::set_jwt_passwd(const char *passwd, int len)
{
    copy_text(m_jwt_passwd, passwd, len, "jwt_passwd");
}

const char *TolmMessagePayloadHandshakeReq::get_jwt_paswd(int &len) const
{
    // The length is counted on each call and excludes the terminator. The returned pointer refers
    // to the object's own array, so it is valid as long as the object is and shows later changes.
    len = (int)strnlen(m_jwt_passwd, sizeof(m_jwt_passwd));
    return m_jwt_passwd;
}

void TolmMessagePayloadHandshakeReq::set_jwt_token(const char *token, int len)
{
    copy_text(m_token, token, len, "token");
}

void TolmMessagePayloadHandshakeReq::set_public_key(const char *key, int len)
{
    copy_text(m_public_key, key, len, "public_key");
}

// --------------------------------------------------- TolmMessagePayloadRes

TolmMessagePayloadRes::TolmMessagePayloadRes() : TolmJsonMessage(TOLM_MESSAGE_TYPE_HANDSHAKE_RES)
{
    m_result = 0;
    m_public_key[0] = '\0';
}

void TolmMessagePayloadRes::set_public_key(const char *key, int len)
{
    // copy_text would empty the field for a length of 0 or less; returning first keeps a key that
    // was set before.
    if (key == nullptr || len <= 0) return;
    copy_text(m_public_key, key, len, "public_key");
}

bool TolmMessagePayloadRes::build_json(cJSON *obj)
{
    return add_number(obj, "result", m_result) && add_text(obj, "public_key", m_public_key);
}

bool TolmMessagePayloadRes::parse_json(const cJSON *obj)
{
    read_text(obj, "public_key", m_public_key);
    return read_int32(obj, "result", &m_result);
}

// ---------------------------------------------------------- TolmIntMessage

bool TolmIntMessage::build_json(cJSON *obj) { return add_number(obj, m_key, m_value); }

// The subclasses differ just in type, key and accessors. A missing key succeeds and leaves m_value
// at its default 0, so a receiver cannot tell it from a 0 that was sent.
bool TolmIntMessage::parse_json(const cJSON *obj) { return read_int32(obj, m_key, &m_value); }

// ----------------------------------------------------------- TolmFrameData

TolmFrameData::TolmFrameData() : TolmMessage(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME)
{
    // Zeroed so that an object which was neither filled nor decoded has a null data pointer and
    // zero lengths, not random ones.
    memset_s(&m_frame_info, sizeof(m_frame_info), 0, sizeof(m_frame_info));
    memset_s(&m_encode_info, sizeof(m_encode_info), 0, sizeof(m_encode_info));
}

void TolmFrameData::set_frame_info(uint32_t frame_type, const unsigned char *data, uint32_t len,
                                   uint32_t encrypt_len, uint64_t timestamp)
{
    m_frame_info.frameType = frame_type;
    // Just the pointer is stored, so the frame bytes must stay alive until encoder has copied
    // them. The const_cast fits the struct's field type; the encoder here uses the pointer as a
    // copy source.
    m_frame_info.pData = const_cast<unsigned char *>(data);
    m_frame_info.frameLen = len;
    m_frame_info.reserved = 0;
    m_frame_info.encryptLen = encrypt_len;
    m_frame_info.timestamp = timestamp;
    // This overwrites infoType alone, whereas set_encoder_info replaces the whole structure
    // including infoType. Call set_encoder_info first if the kind derived here is to stand.
    if (frame_type == FRAME_TYPE_I)
        m_encode_info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    else if (frame_type == FRAME_TYPE_A)
        m_encode_info.infoType = ZUQ_INFO_AUDIO;
    else
        m_encode_info.infoType = ZUQ_INFO_VIDEO;
}

bool TolmFrameData::encoder(char *&buffer, int &length)
{
    // The frame header is packed into scratch space first, so that a frame
    // that cannot be packed leaves the caller's buffer alone.
    unsigned char header[64];
    const int hsize = ZuqPackFrameHeader(&m_frame_info, &m_encode_info, header, sizeof(header));
    // The packed size must also equal the size computed from the frame type and the encryption
    // type; a mismatch is treated like a failed packing.
    if (hsize < 0 ||
        hsize != ZuqCalcFrameHeaderSize(m_frame_info.frameType, m_encode_info.EncryptInfo.EncryptType)) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "TolmFrameData encoder error, frame header cannot be packed, type:%u len:%u",
                         m_frame_info.frameType, m_frame_info.frameLen);
        return false;
    }
    // Summed in 64 bits because frameLen alone can fill 32 bits. With a 20-byte frame header and
    // 1000 bytes of data the payload is 1020 and the message 1026 bytes.
    const uint64_t payload = (uint64_t)hsize + m_frame_info.frameLen;
    if (payload + TOLM_HEADER_SIZE > (uint64_t)INT_MAX) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "TolmFrameData encoder error, frame too long: %u",
                         m_frame_info.frameLen);
        return false;
    }
    // As in write_message, the old array may be deleted here, so pData must not point into buffer.
    if (!prepare_buffer(buffer, length, (uint32_t)(payload + TOLM_HEADER_SIZE))) return false;
    m_header.nPayloadLength = (uint32_t)payload;
    encode_header(m_header, buffer);
    memcpy_s(buffer + TOLM_HEADER_SIZE, (size_t)hsize, header, (size_t)hsize);
    memcpy_s(buffer + TOLM_HEADER_SIZE + hsize, m_frame_info.frameLen, m_frame_info.pData, m_frame_info.frameLen);
    return true;
}

bool TolmFrameData::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    if (!TolmMessage::decoder(data, length, header)) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "TolmFrameData decoder header error");
        return false;
    }
    if (header == nullptr) {
        data += TOLM_HEADER_SIZE;
        length -= TOLM_HEADER_SIZE;
    }
    // After the header step length counts payload bytes alone. Null data is refused here even for
    // an empty payload, since a frame needs at least its own header.
    if (data == nullptr || length < 0 || (uint64_t)length < m_header.nPayloadLength) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "TolmFrameData decoder error, m_header.m_payload_len:%d, len:%d",
                       (int)m_header.nPayloadLength, length);
        return false;
    }
    // Unpacking into locals keeps the previous frame description when the payload is bad; m_header
    // has already changed by then. After success pData depends on the caller's data, which must
    // outlive its use.
    ZuqFrameInfo frame;
    ZuqEncodeInfo info;
    if (ZuqUnpackFrame((const unsigned char *)data, m_header.nPayloadLength, &frame, &info) < 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "TolmFrameData ZuqUnpackFrame error");
        return false;
    }
    m_frame_info = frame;
    m_encode_info = info;
    return true;
}

// ------------------------------------------------------------ TolmUserData

TolmUserData::TolmUserData(uint16_t type) : TolmMessage(type)
{
    memset_s(m_user_data, sizeof(m_user_data), 0, sizeof(m_user_data));
    m_user_data_len = 0;
}

bool TolmUserData::set_user_data(const char *data, int len)
{
    // Checked in full before the copy, so a refusal keeps the earlier data. A length of 0 with a
    // non-null pointer is valid and stores an empty value.
    if (data == nullptr || len < 0 || len > TOLM_MAX_USER_DATA_LEN) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm user data refused, len:%d (at most %d)", len, TOLM_MAX_USER_DATA_LEN);
        return false;
    }
    if (len > 0) memcpy_s(m_user_data, sizeof(m_user_data), data, (size_t)len);
    // The length alone marks the end of the data: storing 4 bytes after 10 leaves six old bytes in
    // the array, which are neither sent nor reported.
    m_user_data_len = len;
    return true;
}

const char *TolmUserData::get_user_data(int &len) const
{
    // The bytes are raw and need not end with a zero; a full 512-byte value has no room for one,
    // so callers must go by len.
    len = m_user_data_len;
    return m_user_data;
}

bool TolmUserData::encoder(char *&buffer, int &length)
{
    return write_message(buffer, length, m_user_data, (uint32_t)m_user_data_len);
}

bool TolmUserData::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    const char *payload = nullptr;
    if (!decode_start(data, length, header, &payload)) return false;
    // Compared as unsigned before the cast to int below, so a huge announced length cannot turn
    // negative.
    if (m_header.nPayloadLength > (uint32_t)TOLM_MAX_USER_DATA_LEN) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "tolm user data 0x%04x too long, m_payload_len:%u (at most %d)", m_header.nMsgType,
                       m_header.nPayloadLength, TOLM_MAX_USER_DATA_LEN);
        return false;
    }
    return set_user_data(payload, (int)m_header.nPayloadLength);
}

// -------------------------------------- TolmMessagePayloadPlaybackSpeedReq

TolmMessagePayloadPlaybackSpeedReq::TolmMessagePayloadPlaybackSpeedReq()
    : TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED)
{
    m_speed[0] = '1';
    m_speed[1] = '\0';
}

void TolmMessagePayloadPlaybackSpeedReq::set_plaback_speed(const char *speed, int len)
{
    // Null resets the speed to normal here, whereas copy_text on its own would keep the old value.
    if (speed == nullptr) {
        m_speed[0] = '1';
        m_speed[1] = '\0';
        return;
    }
    copy_text(m_speed, speed, len, "speed");
}

int TolmMessagePayloadPlaybackSpeedReq::vod_speed_code(const char *speed)
{
    static const struct {
        const char *text;
        int code;
    } table[] = {{"1", 100},   {"2", 101},   {"4", 102},   {"8", 103},    {"16", 104}, {"100", 105},
                 {"1/2", 106}, {"1/4", 107}, {"1/8", 108}, {"1/16", 109}, {"0", 0}};
    if (speed == nullptr) return 0;
    // The texts are compared exactly: "1/4" gives 107, but "02" or "2.0" gives 0. Since "0" maps
    // to 0 as well, the result does not tell it from an unknown speed.
    for (const auto &e : table)
        if (strcmp(speed, e.text) == 0) return e.code;
    return 0;
}

int TolmMessagePayloadPlaybackSpeedReq::get_vod_speed() const { return vod_speed_code(m_speed); }

bool TolmMessagePayloadPlaybackSpeedReq::build_json(cJSON *obj) { return add_text(obj, "speed", m_speed); }

bool TolmMessagePayloadPlaybackSpeedReq::parse_json(const cJSON *obj)
{
    // Accepts whatever arrives: a missing key keeps "1", code 100, while a text of 8 or more
    // characters empties the field, which vod_speed_code turns into 0.
    read_text(obj, "speed", m_speed);
    return true;
}

// ---------------------------------- TolmMessagePayloadPlaybackStartTimeReq

TolmMessagePayloadPlaybackStartTimeReq::TolmMessagePayloadPlaybackStartTimeReq()
    : TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME), m_start_pos(0), m_start_date(0)
{
}

bool TolmMessagePayloadPlaybackStartTimeReq::build_json(cJSON *obj)
{
    if (!add_u64_text(obj, "start_time", m_start_pos)) return false;
    // A date of 0 means none, so the key is left out and a fresh receiving object stays at 0.
    return m_start_date == 0 || add_u64_text(obj, "start_date", m_start_date);
}

bool TolmMessagePayloadPlaybackStartTimeReq::parse_json(const cJSON *obj)
{
    if (!read_u64_text(obj, "start_time", &m_start_pos)) return false;
    // Some clients send the absolute position as an empty text when they
    // seek by offset only: that is no position, not a fault.
    const cJSON *date = cJSON_GetObjectItemCaseSensitive(obj, "start_date");
    // read_u64_text would refuse an empty text and fail the message. The early return leaves
    // m_start_date as it is, 0 in a new object. An empty start_time gets no such exception and
    // still fails.
    if (cJSON_IsString(date) && date->valuestring != nullptr && date->valuestring[0] == '\0') return true;
    return read_u64_text(obj, "start_date", &m_start_date);
}

// ----------------------------------------- TolmMessagePayloadLiveReqIFrame

bool TolmMessagePayloadLiveReqIFrame::encoder(char *&buffer, int &length)
{
    // Going through write_message, this allocates when buffer is null or too small, which the base
    // encoder does not; the result is 6 bytes with a payload length of 0.
    return write_message(buffer, length, nullptr, 0);
}

bool TolmMessagePayloadLiveReqIFrame::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    // The header is enough; payload bytes it may announce are not checked or read.
    return TolmMessage::decoder(data, length, header);
}

// ------------------------------------------------------- TolmText64Message

TolmText64Message::TolmText64Message(uint16_t type, const char *key) : TolmJsonMessage(type), m_key(key)
{
    // m_key holds the pointer and not a copy, so the key must outlive the object; the subclasses
    // pass string literals.
    m_text[0] = '\0';
}

// The JSON key doubles as the field name in the warning about a cut text. At most 63 characters
// are kept.
void TolmText64Message::set_text(const char *text, int len) { copy_text(m_text, text, len, m_key); }

const char *TolmText64Message::get_text(int &len) const
{
    // The length excludes the terminator, and the pointer refers to the object's own array.
    len = (int)strnlen(m_text, sizeof(m_text));
    return m_text;
}

bool TolmText64Message::build_json(cJSON *obj) { return add_text(obj, m_key, m_text); }

bool TolmText64Message::parse_json(const cJSON *obj)
{
    // Nothing here can fail the message: a missing key keeps the text, and one of 64 or more
    // characters leaves it empty.
    read_text(obj, m_key, m_text);
    return true;
}

// ------------------------------------------------ TolmMessageTalkStartResp

TolmMessageTalkStartResp::TolmMessageTalkStartResp() : TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES)
{
    m_param[0] = '\0';
    m_result = 0;
}

void TolmMessageTalkStartResp::set_talk_param(const char *param, int len) { copy_text(m_param, param, len, "param"); }

bool TolmMessageTalkStartResp::build_json(cJSON *obj)
{
    // m_param is added as a plain string, so cJSON escapes the quotes inside it and the payload
    // grows by a byte for each. The receiver gets the inner JSON text back unescaped and still has
    // to parse it.
    return add_text(obj, "param", m_param) && add_number(obj, "result", m_result);
}

bool TolmMessageTalkStartResp::parse_json(const cJSON *obj)
{
    read_text(obj, "param", m_param);
    // A missing result keeps m_result, which is 0 in a new object; a number outside 32 bits fails
    // the decode although param has been stored already.
    return read_int32(obj, "result", &m_result);
}

// ---------------------------------- TolmMessagePayloadPlaybackProgressInfo

TolmMessagePayloadPlaybackProgressInfo::TolmMessagePayloadPlaybackProgressInfo()
    : TolmJsonMessage(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO), m_duration(0), m_cur_time(0), m_cur_date_time(0)
{
}

bool TolmMessagePayloadPlaybackProgressInfo::build_json(cJSON *obj)
{
    // The two 32-bit values fit a JSON number exactly; the 64-bit one travels as text to keep its
    // low digits.
    return add_number(obj, "duration", m_duration) && add_number(obj, "cur_time", m_cur_time) &&
           add_u64_text(obj, "cur_date_time", m_cur_date_time);
}

bool TolmMessagePayloadPlaybackProgressInfo::parse_json(const cJSON *obj)
{
    // Reading stops at the first bad value, so the fields after it keep their old contents while
    // those before it are already updated.
    return read_int32(obj, "duration", &m_duration) && read_int32(obj, "cur_time", &m_cur_time) &&
           read_u64_text(obj, "cur_date_time", &m_cur_date_time);
}
