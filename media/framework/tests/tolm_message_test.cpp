// Tolm message classes: exact encodings, decoding, and their edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolm/tolm_message.h"

namespace {

// Header (type, length, big-endian) followed by the payload, built by hand.
std::string wire(uint16_t type, const std::string &payload)
{
    std::string s;
    // The high byte goes first, so type 0x0205 becomes 02 05.
    s.push_back((char)(type >> 8));
    s.push_back((char)type);
    // The length counts the payload without the header: {"timeout":30} has 14 bytes and gives 00
    // 00 00 0E.
    uint32_t n = (uint32_t)payload.size();
    s.push_back((char)(n >> 24));
    s.push_back((char)(n >> 16));
    s.push_back((char)(n >> 8));
    s.push_back((char)n);
    return s + payload;
}

// Encodes with a null buffer; returns the bytes ("" and a failure on error).
std::string encode(TolmMessage &m, bool *ok = nullptr)
{
    char *buf = nullptr;
    int len = 0;
    bool r = m.encoder(buf, len);
    // The flag lets a caller tell a refused encode from an empty result, since both return "".
    if (ok) *ok = r;
    std::string s = r && buf ? std::string(buf, (size_t)len) : std::string();
    delete[] buf;
    return s;
}

// Decodes from an exactly sized heap copy, so over-reads are caught.
bool decode(TolmMessage &m, const std::string &bytes)
{
    // Empty input still gets a one-byte array, so the decoder sees a valid pointer with length 0
    // and has to refuse it for the length, not for a null pointer.
    std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    // The copy is freed on return. Fields that the message stores itself can be read afterwards,
    // but the data pointer of a decoded frame cannot; FrameMessage therefore calls the decoder on
    // a buffer of its own.
    return m.decoder(copy.get(), (int)bytes.size());
}

// One row of EncodingsTable: a function that builds a fresh message, and the whole message
// expected from it, header included.
struct EncodeCase {
    const char *name;
    std::function<std::unique_ptr<TolmMessage>()> make;
    std::string expected;
};

}  // namespace

// Two bytes of type and four of length. The literal 6 in the sizes and offsets of the other tests
// rests on this.
TEST(TolmMessage, HeaderSize) { EXPECT_EQ(TolmMessage::header_size(), 6); }

// Each row is encoded, compared, decoded through the factory and encoded again. A new message
// class is covered by adding a row.
TEST(TolmMessage, EncodingsTable)
{
    std::vector<EncodeCase> cases = {
        {"key-frame request",
         [] { return std::make_unique<TolmMessagePayloadLiveReqIFrame>(); },
         std::string("\x02\x09\x00\x00\x00\x00", 6)},
        {"speed 1/8",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackSpeedReq>();
             m->set_plaback_speed("1/8", 3);
             return m;
         },
         wire(0x0201, "{\"speed\":\"1/8\"}")},
        {"default speed",
         [] { return std::make_unique<TolmMessagePayloadPlaybackSpeedReq>(); },
         wire(0x0201, "{\"speed\":\"1\"}")},
        {"start time",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackStartTimeReq>();
             // The value does not fit in 32 bits and is expected in quotes, as a JSON string and
             // not a number.
             m->set_playback_start_pos(1700000000123ULL);
             return m;
         },
         wire(0x0205, "{\"start_time\":\"1700000000123\"}")},
        {"result 0, empty key",
         [] { return std::make_unique<TolmMessagePayloadRes>(); },
         wire(0x0002, "{\"result\":0,\"public_key\":\"\"}")},
        {"result -1 with key",
         [] {
             auto m = std::make_unique<TolmMessagePayloadRes>();
             m->set_response_result(-1);
             m->set_public_key("PEM", 3);
             return m;
         },
         wire(0x0002, "{\"result\":-1,\"public_key\":\"PEM\"}")},
        {"handshake",
         [] {
             auto m = std::make_unique<TolmMessagePayloadHandshakeReq>();
             m->set_paly_mode("live", 4);
             m->set_stream_name("dev1", 4);
             m->set_jwt_token("a.b.c", 5);
             m->set_role(1);
             // The device id and the JWT password are set on purpose: neither may appear in the
             // expected bytes. The public key is left unset and is still written, as an empty
             // string.
             m->set_device_id("not-sent", 8);
             m->set_jwt_passwd("secret", 6);
             return m;
         },
         wire(0x0001, "{\"mode\":\"live\",\"stream_name\":\"dev1\",\"token\":\"a.b.c\",\"role\":1,\"public_key\":\"\"}")},
        {"frame metadata",
         [] {
             auto m = std::make_unique<TolmFrameMetaData>();
             m->set_frame_meta_data(40);
             return m;
         },
         wire(0x0101, "{\"duration\":40}")},
        {"seek by position",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackSkipReq>();
             // A position may be negative, and the sign has to survive.
             m->set_playback_skip_start_pos(-3);
             return m;
         },
         wire(0x0203, "{\"start_pos\":-3}")},
        {"file duration",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackFileDuration>();
             m->set_playback_file_duration(3600);
             return m;
         },
         wire(0x0207, "{\"duration\":3600}")},
        {"file over",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackFileOver>();
             m->set_playback_file_duration(12);
             return m;
         },
         wire(0x0208, "{\"duration\":12}")},
        {"vod down ready",
         [] {
             auto m = std::make_unique<TolmMessageVodDownReady>();
             m->set_vod_down_file_describ("ready", 5);
             return m;
         },
         wire(0x020A, "{\"describe\":\"ready\"}")},
        {"talk start with empty info",
         [] { return std::make_unique<TolmMessageTalkStart>(); },
         wire(0x020C, "{\"info\":\"\"}")},
        {"talk stop",
         [] {
             auto m = std::make_unique<TolmMessageTalkStop>();
             m->set_talk_infomation("bye", 3);
             return m;
         },
         wire(0x020E, "{\"info\":\"bye\"}")},
        {"talk start answer",
         [] {
             auto m = std::make_unique<TolmMessageTalkStartResp>();
             // The parameter is itself JSON, but it travels as a plain string. Its quotes come out
             // escaped and its uneven spacing is kept, so it must not be parsed and written anew.
             const char *p = "{\"audio_codec\":1, \"sample\":8000,\"bitwidth\":16,\"channel\":1}";
             m->set_talk_param(p, (int)strlen(p));
             return m;
         },
         wire(0x020D,
              "{\"param\":\"{\\\"audio_codec\\\":1, \\\"sample\\\":8000,\\\"bitwidth\\\":16,\\\"channel\\\":1}\","
              "\"result\":0}")},
        {"progress",
         [] {
             auto m = std::make_unique<TolmMessagePayloadPlaybackProgressInfo>();
             m->set_playback_file_duration(600);
             m->set_playback_cur_time(42);
             // Of the three progress values this one alone is written as quoted text.
             m->set_playback_cur_date_time(1700000000000ULL);
             return m;
         },
         wire(0x0210, "{\"duration\":600,\"cur_time\":42,\"cur_date_time\":\"1700000000000\"}")},
        {"stream type change",
         [] {
             auto m = std::make_unique<TolmMessagePayloadLiveStreamTypeChange>();
             m->set_stream_type(1);
             return m;
         },
         wire(0x0212, "{\"stream_type\":1}")},
        {"device abort event",
         [] {
             // The event class serves several message types, so the type is given to the
             // constructor; the 0x0306 notification uses the same class.
             auto m = std::make_unique<TolmMessageEventNotify>(TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT);
             m->set_notify_event(783);
             return m;
         },
         wire(0x030F, "{\"event\":783}")},
        {"ping",
         [] {
             auto m = std::make_unique<TolmMessageHeartBeatPing>();
             m->set_heart_beat(30);
             return m;
         },
         wire(0x0401, "{\"timeout\":30}")},
        {"pong",
         [] {
             auto m = std::make_unique<TolmMessageHeartBeatPong>();
             m->set_heart_beat(30);
             return m;
         },
         wire(0x0402, "{\"timeout\":30}")},
        {"user data",
         [] {
             auto m = std::make_unique<TolmUserData>();
             // The zero in the middle shows that user data goes by its length and is not treated
             // as text.
             m->set_user_data("\x01\x00\x02", 3);
             return m;
         },
         wire(0x0104, std::string("\x01\x00\x02", 3))},
        {"media password",
         [] {
             auto m = std::make_unique<TolmUserData>();
             // Moves the object from its default type 0x0104 to 0x0103; the payload stays raw
             // bytes either way.
             m->set_msg_type(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
             m->set_user_data("cipher", 6);
             return m;
         },
         wire(0x0103, "cipher")},
    };
    for (auto &c : cases) {
        auto m = c.make();
        bool ok = false;
        std::string got = encode(*m, &ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
        // Read after encoding, the length is that of the payload alone: the ping message has 20
        // bytes, and 20 - 6 = 14.
        EXPECT_EQ(m->get_payload_len(), c.expected.size() - 6) << c.name;

        // Decoding the bytes gives an object that encodes to the same bytes.
        std::unique_ptr<TolmMessage> back(TolmMessage::create_by_type((uint16_t)((uint8_t)c.expected[0] << 8 |
                                                                                 (uint8_t)c.expected[1])));
        // The type was put together from the first two expected bytes, as in 0x02 << 8 | 0x09 =
        // 0x0209. Null means that the factory has no class for it.
        ASSERT_NE(back, nullptr) << c.name;
        ASSERT_TRUE(decode(*back, c.expected)) << c.name;
        // A field lost in decoding falls back to its default and shows up here, provided that the
        // row gave it some other value. Prefer values that differ from the defaults when adding
        // rows.
        EXPECT_EQ(encode(*back), c.expected) << c.name;
    }
}

// The text has to match exactly: "16" gives 104, while "16 " with a blank behind it gives 0, the
// code for an unknown speed.
TEST(TolmMessage, SpeedCodes)
{
    struct {
        const char *text;
        int code;
    } cases[] = {{"1", 100},   {"2", 101},   {"4", 102},   {"8", 103},    {"16", 104}, {"100", 105},
                 {"1/2", 106}, {"1/4", 107}, {"1/8", 108}, {"1/16", 109}, {"0", 0},    {"3", 0},
                 {"", 0},      {"1/3", 0},   {"16 ", 0}};
    for (const auto &c : cases) {
        TolmMessagePayloadPlaybackSpeedReq m;
        m.set_plaback_speed(c.text, (int)strlen(c.text));
        EXPECT_EQ(m.get_vod_speed(), c.code) << c.text;
        // Through the wire as well.
        TolmMessagePayloadPlaybackSpeedReq back;
        // An unknown or empty speed is not an error on the wire. The text arrives unchanged and
        // just its code is 0.
        ASSERT_TRUE(decode(back, encode(m))) << c.text;
        EXPECT_EQ(back.get_vod_speed(), c.code) << c.text;
        EXPECT_STREQ(back.get_playback_speed(), c.text);
    }
    TolmMessagePayloadPlaybackSpeedReq m;
    m.set_plaback_speed("2", 1);
    // Null puts the default "1" back instead of keeping "2". The handshake's stream name setter
    // differs: there, null leaves the old text.
    m.set_plaback_speed(nullptr, 5);
    EXPECT_STREQ(m.get_playback_speed(), "1");
}

TEST(TolmMessage, StartTimeAboveThirtyTwoBits)
{
    // The values sit around the limits of 32 and 64 bits. 4294967301 is 2^32 + 5, so a cut to 32
    // bits would show up as 5; the last value is the largest a uint64_t holds.
    const uint64_t cases[] = {0, 1, 4294967295ULL, 4294967296ULL, 4294967301ULL, 1700000000123ULL,
                              18446744073709551615ULL};
    for (uint64_t v : cases) {
        TolmMessagePayloadPlaybackStartTimeReq m;
        m.set_playback_start_pos(v);
        std::string bytes = encode(m);
        // Digits in quotes keep the value exact. A reader that takes JSON numbers as doubles is
        // exact up to 2^53 and would round the largest case.
        EXPECT_EQ(bytes, wire(0x0205, "{\"start_time\":\"" + std::to_string(v) + "\"}"));
        TolmMessagePayloadPlaybackStartTimeReq back;
        ASSERT_TRUE(decode(back, bytes)) << v;
        EXPECT_EQ(back.get_playback_start_pos(), v);
    }
    // Progress date-time too.
    TolmMessagePayloadPlaybackProgressInfo p;
    p.set_playback_cur_date_time(5000000000123ULL);
    TolmMessagePayloadPlaybackProgressInfo pb;
    ASSERT_TRUE(decode(pb, encode(p)));
    EXPECT_EQ(pb.get_playback_cur_date_time(), 5000000000123ULL);
}

TEST(TolmMessage, StartTimeTextForms)
{
    // A missing key leaves 0 and the decode succeeds, but a key with a bad value fails the whole
    // message. The longest digit string is 2^64, one more than fits.
    struct {
        const char *json;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"{\"start_time\":\"123\"}", true, 123},
        {"{\"start_time\":456}", true, 456},  // a number is taken as well
        {"{}", true, 0},
        {"{\"start_time\":\"12a\"}", false, 0},
        {"{\"start_time\":\"-1\"}", false, 0},
        {"{\"start_time\":\"\"}", false, 0},
        {"{\"start_time\":\"18446744073709551616\"}", false, 0},
        {"{\"start_time\":-5}", false, 0},
    };
    for (const auto &c : cases) {
        TolmMessagePayloadPlaybackStartTimeReq m;
        EXPECT_EQ(decode(m, wire(0x0205, c.json)), c.ok) << c.json;
        // The value is compared after a successful decode only; what a failed one leaves in the
        // object is not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(m.get_playback_start_pos(), c.value) << c.json;
        }
    }
}

TEST(TolmMessage, HandshakeTextFields)
{
    // The mode field holds seven characters and a terminator. A longer text from the wire is
    // dropped, not cut, so "livelive" reads as "", and the decode still succeeds.
    struct {
        const char *name;
        std::string mode;
        std::string expected_mode;
    } modes[] = {
        {"live", "live", "live"},
        {"seven characters", "abcdefg", "abcdefg"},
        {"eight characters", "livelive", ""},
        {"longer", "download-mode", ""},
        {"empty", "", ""},
    };
    for (const auto &c : modes) {
        std::string json = "{\"mode\":\"" + c.mode + "\",\"stream_name\":\"s\",\"token\":\"t\",\"role\":1}";
        TolmMessagePayloadHandshakeReq m;
        ASSERT_TRUE(decode(m, wire(0x0001, json))) << c.name;
        EXPECT_EQ(std::string(m.get_play_mode()), c.expected_mode) << c.name;
        EXPECT_STREQ(m.get_stream_name(), "s");
        EXPECT_EQ(m.get_role(), 1);
    }
    // Field sizes: 128 stream name, 2048 token, 512 public key.
    struct {
        const char *key;
        size_t size;
    } sizes[] = {{"stream_name", 128}, {"token", 2048}, {"public_key", 512}};
    for (const auto &s : sizes) {
        // Tries the longest text that fits and one character more: with 128 bytes, 127 characters
        // arrive whole and 128 give an empty string.
        for (size_t n : {s.size - 1, s.size}) {
            std::string v(n, 'x');
            TolmMessagePayloadHandshakeReq m;
            // The other keys are absent, which shows that the handshake decoder requires none of
            // them.
            ASSERT_TRUE(decode(m, wire(0x0001, std::string("{\"") + s.key + "\":\"" + v + "\"}"))) << s.key;
            std::string got = std::string(s.key) == "stream_name" ? m.get_stream_name()
                              : std::string(s.key) == "token"      ? m.get_jwt_token()
                                                                   : m.get_public_key();
            EXPECT_EQ(got, n < s.size ? v : std::string()) << s.key << " " << n;
        }
    }
}

TEST(TolmMessage, HandshakeDefaultsAndRefusals)
{
    TolmMessagePayloadHandshakeReq m;
    // These defaults hold before any setter or decode has run.
    EXPECT_EQ(m.get_jwt_timeout(), 120);
    EXPECT_EQ(m.get_role(), 0);
    EXPECT_STREQ(m.get_play_mode(), "");
    // Starts at -1 so that the 0 below must have been written by the getter.
    int len = -1;
    EXPECT_STREQ(m.get_jwt_paswd(len), "");
    EXPECT_EQ(len, 0);

    // No token: nothing is encoded.
    m.set_paly_mode("live", 4);
    // Starts as true, so the false below has to come from the encoder. The mode is set at this
    // point, which leaves the missing token as the reason for the refusal.
    bool ok = true;
    EXPECT_EQ(encode(m, &ok), "");
    EXPECT_FALSE(ok);

    // Role must be a byte.
    struct {
        const char *json;
        bool ok;
        int role;
    } roles[] = {{"{\"role\":0}", true, 0},    {"{\"role\":1}", true, 1},   {"{\"role\":255}", true, 255},
                 {"{\"role\":256}", false, 0}, {"{\"role\":-1}", false, 0}, {"{\"role\":\"1\"}", true, 0}};
    // A number outside 0 to 255 fails the decode, while a role given as text is skipped and leaves
    // the default 0.
    for (const auto &r : roles) {
        TolmMessagePayloadHandshakeReq h;
        EXPECT_EQ(decode(h, wire(0x0001, r.json)), r.ok) << r.json;
        if (r.ok) {
            EXPECT_EQ(h.get_role(), r.role) << r.json;
        }
    }

    // Setters: null does nothing, a too-long text is cut to the field.
    TolmMessagePayloadHandshakeReq s;
    s.set_stream_name("abc", 3);
    // The length is valid here, so it is the null pointer alone that makes the setter keep "abc".
    s.set_stream_name(nullptr, 3);
    EXPECT_STREQ(s.get_stream_name(), "abc");
    // The length argument decides how much is taken, not the terminator: two of the six
    // characters.
    s.set_stream_name("abcdef", 2);
    EXPECT_STREQ(s.get_stream_name(), "ab");
    std::string big(300, 'y');
    s.set_stream_name(big.c_str(), (int)big.size());
    EXPECT_EQ(std::string(s.get_stream_name()), std::string(127, 'y'));
    // The setter cuts eight characters to seven, where the decoder would have left the field
    // empty. A change to one must not be carried over to the other unnoticed.
    s.set_paly_mode("download", 8);
    EXPECT_STREQ(s.get_play_mode(), "downloa");
    s.set_jwt_passwd("pw", 2);
    EXPECT_STREQ(s.get_jwt_paswd(len), "pw");
    EXPECT_EQ(len, 2);
    s.set_jwt_timeout(60);
    EXPECT_EQ(s.get_jwt_timeout(), 60);
}

TEST(TolmMessage, ResultPublicKeySetter)
{
    TolmMessagePayloadRes m;
    m.set_public_key("KEY", 3);
    // A length of zero or less and a null pointer are ignored, so the earlier key stays; this
    // setter cannot be used to clear the field.
    m.set_public_key("other", 0);
    m.set_public_key("other", -4);
    m.set_public_key(nullptr, 5);
    EXPECT_STREQ(m.get_public_key(), "KEY");
    TolmMessagePayloadRes back;
    ASSERT_TRUE(decode(back, wire(0x0002, "{\"result\":-1,\"public_key\":\"abc\"}")));
    EXPECT_EQ(back.get_response_result(), -1);
    EXPECT_STREQ(back.get_public_key(), "abc");
    TolmMessagePayloadRes big;
    // One above the largest 32-bit integer is refused instead of wrapping to a negative result.
    // The smallest one, in the next line, still fits.
    EXPECT_FALSE(decode(big, wire(0x0002, "{\"result\":2147483648}")));
    EXPECT_TRUE(decode(big, wire(0x0002, "{\"result\":-2147483648}")));
    EXPECT_EQ(big.get_response_result(), INT32_MIN);
}

TEST(TolmMessage, DecoderFailures)
{
    // This message has 20 bytes: the header and 14 bytes of payload. The shortened rows are cut
    // from it and keep the stated length of 14.
    const std::string good = wire(0x0401, "{\"timeout\":30}");
    struct {
        const char *name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"whole message", good, true},
        {"five bytes", good.substr(0, 5), false},
        {"no bytes", "", false},
        {"payload one byte short", good.substr(0, good.size() - 1), false},
        {"header only", good.substr(0, 6), false},
        {"not json", wire(0x0401, "timeout=30"), false},
        {"json array", wire(0x0401, "[30]"), false},
        {"json number", wire(0x0401, "30"), false},
        {"empty payload", wire(0x0401, ""), false},
        {"truncated object", wire(0x0401, "{\"timeout\":30"), false},
        {"garbage behind the object", wire(0x0401, "{\"timeout\":30}x"), false},
        {"blank and zero behind the object", wire(0x0401, std::string("{\"timeout\":30} \n\0", 17)), true},
        {"missing key", wire(0x0401, "{}"), true},
        {"number out of range", wire(0x0401, "{\"timeout\":1e12}"), false},
        {"deep nesting", wire(0x0401, std::string(2000, '[') + std::string(2000, ']')), false},
        {"payload over the json cap", wire(0x0401, "{\"timeout\":30}" + std::string(70000, ' ')), false},
    };
    // "header only" and "empty payload" fail for different reasons: the first announces 14 bytes
    // that do not follow, the second announces none but holds no JSON object. Behind a complete
    // object, blanks and zero bytes are accepted and other characters are not. A missing key is no
    // failure.
    for (const auto &c : cases) {
        TolmMessageHeartBeatPing m;
        EXPECT_EQ(decode(m, c.bytes), c.ok) << c.name;
    }
    TolmMessageHeartBeatPing m;
    // The length claims ten bytes, so the decoder has to test the pointer itself before it reads.
    EXPECT_FALSE(m.decoder(nullptr, 10));
}

TEST(TolmMessage, DecoderWithHeaderGiven)
{
    const std::string payload = "{\"event\":774}";
    TolmMessageHeader h{0x0306, (uint32_t)payload.size()};
    TolmMessageEventNotify m;
    // With a header passed in, the buffer starts at the payload and the 6 header bytes must not be
    // in it. This is the form for a caller that has already read the header.
    ASSERT_TRUE(m.decoder(payload.data(), (int)payload.size(), &h));
    EXPECT_EQ(m.get_nitify_event(), 774);
    EXPECT_EQ(m.get_msg_type(), 0x0306);
    // Fewer payload bytes than the header says.
    TolmMessageEventNotify s;
    // The header states 13 bytes and 12 are given, so the length in the header is checked against
    // the buffer.
    EXPECT_FALSE(s.decoder(payload.data(), (int)payload.size() - 1, &h));
    // The base decoder only copies the header.
    TolmMessage base;
    // The null buffer and zero length are accepted although the header states 13 bytes, because
    // the base class reads no payload.
    ASSERT_TRUE(base.decoder(nullptr, 0, &h));
    EXPECT_EQ(base.get_msg_type(), 0x0306);
    EXPECT_EQ(base.get_payload_len(), payload.size());
}

TEST(TolmMessage, BaseHeaderCodec)
{
    TolmMessage m;
    EXPECT_EQ(m.get_msg_type(), 0);
    m.set_msg_type(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START);
    char buf[6];
    // The encoder takes the pointer by reference and may change it, so it needs a variable; the
    // array's own name could not be passed.
    char *p = buf;
    int len = 6;
    ASSERT_TRUE(m.encoder(p, len));
    EXPECT_EQ(p, buf);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\x02\x0B\x00\x00\x00\x00", 6));
    // It allocates nothing: a null or short buffer fails.
    char *null_buf = nullptr;
    len = 0;
    EXPECT_FALSE(m.encoder(null_buf, len));
    EXPECT_EQ(null_buf, nullptr);
    p = buf;
    len = 5;
    // The buffer here is on the stack, which is possible because the base encoder does not replace
    // it. The derived encoders free a buffer that is too small, so they must be given one from new
    // char[].
    EXPECT_FALSE(m.encoder(p, len));

    TolmMessage d;
    // Type bytes above 0x7F would come out wrong if they were widened as signed characters, and
    // four different length bytes reveal a wrong order. The stated payload is absent, which the
    // base decoder does not mind.
    ASSERT_TRUE(decode(d, std::string("\xAB\xCD\x01\x02\x03\x04", 6)));
    EXPECT_EQ(d.get_msg_type(), 0xABCD);
    EXPECT_EQ(d.get_payload_len(), 0x01020304u);
    TolmMessage s;
    EXPECT_FALSE(decode(s, std::string("\xAB\xCD\x01\x02\x03", 5)));
}

TEST(TolmMessage, EncoderBufferHandling)
{
    TolmMessageHeartBeatPing m;
    m.set_heart_beat(30);
    const std::string expected = wire(0x0401, "{\"timeout\":30}");
    // A larger caller buffer is written into and the exact length reported.
    char *big = new char[100];
    char *p = big;
    int len = 100;
    ASSERT_TRUE(m.encoder(p, len));
    EXPECT_EQ(p, big);
    // The argument works both ways: it goes in as the capacity, 100, and comes out as the bytes
    // written, 20.
    EXPECT_EQ(len, (int)expected.size());
    EXPECT_EQ(std::string(p, (size_t)len), expected);
    delete[] p;
    // A smaller one is replaced (the old array is freed by the encoder).
    char *small = new char[4];
    p = small;
    len = 4;
    ASSERT_TRUE(m.encoder(p, len));
    // From here on the old pointer is dangling. The new array is reached through p and belongs to
    // the caller, who frees it below.
    EXPECT_EQ(len, (int)expected.size());
    EXPECT_EQ(std::string(p, (size_t)len), expected);
    delete[] p;
    // Exactly the right size is kept.
    char *exact = new char[expected.size()];
    p = exact;
    len = (int)expected.size();
    ASSERT_TRUE(m.encoder(p, len));
    // The boundary case: a capacity equal to the message size must not cause a new allocation.
    EXPECT_EQ(p, exact);
    delete[] p;
}

TEST(TolmMessage, TextFieldsOf64Bytes)
{
    // The field holds 63 characters and a terminator. At 64 the decoder leaves it empty with
    // length 0, and the message itself is still accepted.
    for (size_t n : {0, 1, 63, 64, 100}) {
        std::string v(n, 'd');
        TolmMessageVodDownReady m;
        ASSERT_TRUE(decode(m, wire(0x020A, "{\"describe\":\"" + v + "\"}")));
        int len = -1;
        const char *got = m.get_vod_down_file_describ(len);
        EXPECT_EQ(std::string(got), n < 64 ? v : std::string()) << n;
        EXPECT_EQ(len, n < 64 ? (int)n : 0);
    }
    TolmMessageTalkStart t;
    std::string longer(80, 'i');
    // The setter cuts 80 characters to 63, unlike the decoder, which drops a text that is too
    // long.
    t.set_talk_infomation(longer.c_str(), (int)longer.size());
    int len = 0;
    EXPECT_EQ(std::string(t.get_talk_infomation(len)), std::string(63, 'i'));
    EXPECT_EQ(len, 63);
}

TEST(TolmMessage, UserDataLimits)
{
    struct {
        size_t n;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {256, true}, {512, true}, {513, false}, {4096, false}};
    // The limit of 512 bytes is inclusive, and it applies to the decoder and the setter alike.
    // Both refuse a larger payload and do not cut it, so the setter's result has to be checked.
    for (const auto &c : cases) {
        std::string payload(c.n, '\x5a');
        TolmUserData m;
        EXPECT_EQ(decode(m, wire(0x0103, payload)), c.ok) << c.n;
        if (c.ok) {
            int len = -1;
            const char *d = m.get_user_data(len);
            EXPECT_EQ(std::string(d, (size_t)len), payload);
            // The type comes from the decoded header and replaces the default of 0x0104.
            EXPECT_EQ(m.get_msg_type(), 0x0103);
        }
        TolmUserData s;
        EXPECT_EQ(s.set_user_data(payload.data(), (int)payload.size()), c.ok) << c.n;
    }
    TolmUserData m;
    EXPECT_EQ(m.get_msg_type(), TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    EXPECT_FALSE(m.set_user_data(nullptr, 3));
    // The full message has 9 bytes; with 8 of them, two of the three payload bytes are present and
    // the decode fails.
    EXPECT_FALSE(decode(m, wire(0x0104, "abc").substr(0, 8)));
}

TEST(TolmMessage, FrameMessage)
{
    std::vector<unsigned char> data(50);
    // The bytes run from 1 to 50, all different, so shifted or missing data would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i + 1);
    TolmFrameData m;
    m.set_frame_info(250, data.data(), (uint32_t)data.size(), 0, 99);
    ZuqEncodeInfo info{};
    info.infoType = 3;
    info.VideoInfo.codecType = 1;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 640;
    info.VideoInfo.height = 480;
    info.AudioInfo.codecType = 1;
    m.set_encoder_info(info);
    bool ok = false;
    std::string bytes = encode(m, &ok);
    ASSERT_TRUE(ok);
    // Message header, frame header and data: 6 + 32 + 50 = 88 bytes for a key frame.
    ASSERT_EQ(bytes.size(), 6u + 32u + 50u);
    // The message length covers the frame header and the data: 32 + 50 = 82, which is 0x52.
    EXPECT_EQ(bytes.substr(0, 6), std::string("\x01\x02\x00\x00\x00\x52", 6));
    // The frame header opens with three letters and the frame type; 250 is 0xFA.
    EXPECT_EQ(bytes.substr(6, 4), std::string("zuq\xFA"));
    // The data starts at offset 38, behind the 6 and 32 header bytes.
    EXPECT_EQ(0, memcmp(bytes.data() + 38, data.data(), data.size()));

    // Decoding points into the caller's buffer and copies nothing.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    TolmFrameData back;
    ASSERT_TRUE(back.decoder(copy.get(), (int)bytes.size()));
    EXPECT_EQ(back.get_frame_type(), 250u);
    // The addresses are compared, not just the contents. The buffer therefore has to outlive the
    // decoded message for as long as its data is used.
    EXPECT_EQ((const char *)back.get_frame_info().pData, copy.get() + 38);
    EXPECT_EQ(back.get_frame_info().frameLen, 50u);
    EXPECT_EQ(back.get_frame_info().timestamp, 99u);
    EXPECT_EQ(back.get_encoder_info().VideoInfo.width, 640);
    // The rate went in as 25 over 1 and comes back with another numerator, so callers should
    // compare the ratio and not the two numbers.
    EXPECT_EQ(back.get_encoder_info().VideoInfo.frameRateNum, 25000u);

    // A payload shorter than its header claims fails; so does a frame whose
    // own length runs past the payload.
    TolmFrameData s;
    EXPECT_FALSE(s.decoder(copy.get(), (int)bytes.size() - 1));
    std::string lying = bytes;
    // Lowers the stated length from 0x52 to 0x51, and the next line drops the last byte to match.
    // The outer length is then consistent, and just the frame's own 50 bytes no longer fit: 32 +
    // 50 is more than 81.
    lying[5] = (char)(lying[5] - 1);  // payload one byte shorter than the frame
    EXPECT_FALSE(decode(s, lying.substr(0, lying.size() - 1)));
    std::string bad_magic = bytes;
    // Index 7 is the second of the three letters, right behind the 6-byte message header and the
    // first letter.
    bad_magic[7] = 'X';
    EXPECT_FALSE(decode(s, bad_magic));
    EXPECT_FALSE(decode(s, bytes.substr(0, 4)));
}

TEST(TolmMessage, FrameMessageInfoKind)
{
    struct {
        uint32_t type;
        uint32_t info_type;
    } cases[] = {{250, 3}, {249, 2}, {251, 1}, {252, 1}, {253, 1}};
    unsigned char d[4] = {1, 2, 3, 4};
    for (const auto &c : cases) {
        TolmFrameData m;
        // No encoding information is set, so the kind must come from the frame type alone: 250
        // gives 3, video and audio together, 249 gives 2, and the other types give 1.
        m.set_frame_info(c.type, d, 4, 0, 0);
        EXPECT_EQ(m.get_encoder_info().infoType, c.info_type) << c.type;
        EXPECT_EQ(m.get_frame_type(), c.type);
    }
}

TEST(TolmMessage, FrameMessageThatCannotBePacked)
{
    unsigned char d[4] = {1, 2, 3, 4};
    TolmFrameData m;
    m.set_frame_info(250, d, 4, 0, 0);  // key frame without video parameters
    // With 16 bytes the buffer is also too small for a key frame, so the encoder has to find out
    // that packing fails before it frees or replaces anything.
    char *buf = new char[16];
    // A fill pattern makes even a partly written header visible afterwards.
    memset(buf, 0x77, 16);
    char *p = buf;
    int len = 16;
    EXPECT_FALSE(m.encoder(p, len));
    EXPECT_EQ(p, buf);  // the caller's buffer is left alone
    EXPECT_EQ(len, 16);
    EXPECT_EQ(std::string(buf, 16), std::string(16, '\x77'));
    delete[] buf;

    TolmFrameData unknown;
    // Type 253 is given a kind by set_frame_info(), but that does not make it a type that can be
    // packed.
    unknown.set_frame_info(253, d, 4, 0, 0);
    EXPECT_EQ(encode(unknown), "");

    // A non-key frame needs no encoding information beyond its kind.
    TolmFrameData p_frame;
    p_frame.set_frame_info(251, d, 4, 0, 7);
    ZuqEncodeInfo none{};
    // Overwrites even the kind that set_frame_info() had derived, so the frame is packed with an
    // infoType of 0.
    p_frame.set_encoder_info(none);
    std::string bytes = encode(p_frame);
    // The frame header takes 17 bytes here against 32 for the key frame above, so the data offset
    // depends on the frame type.
    ASSERT_EQ(bytes.size(), 6u + 17u + 4u);
}

TEST(TolmMessage, CreateByType)
{
    struct {
        uint16_t type;
        bool exists;
    } cases[] = {
        {0x0001, true},  {0x0002, true},  {0x0101, true},  {0x0102, true},  {0x0103, true},  {0x0104, true},
        {0x0201, true},  {0x0202, true},  {0x0203, true},  {0x0205, true},  {0x0207, true},  {0x0208, true},
        {0x0209, true},  {0x020A, true},  {0x020B, true},  {0x020C, true},  {0x020D, true},  {0x020E, true},
        {0x020F, true},  {0x0210, true},  {0x0212, true},  {0x0301, true},  {0x0306, true},  {0x030F, true},
        {0x0401, true},  {0x0402, true},  {0x0000, false}, {0x0211, false}, {0x0300, false}, {0x0310, false},
        {0x0403, false}, {0xFFFF, false},
    };
    // The list includes gaps such as 0x0211 and numbers just beyond the known ones, for which the
    // factory must return null. Adding a type to the factory calls for a row here.
    for (const auto &c : cases) {
        std::unique_ptr<TolmMessage> m(TolmMessage::create_by_type(c.type));
        EXPECT_EQ(m != nullptr, c.exists) << std::hex << c.type;
        if (m) {
            // One class may stand for several types, so the factory has to store the requested
            // type in the object and not leave the class default.
            EXPECT_EQ(m->get_msg_type(), c.type) << std::hex << c.type;
        }
    }
}
