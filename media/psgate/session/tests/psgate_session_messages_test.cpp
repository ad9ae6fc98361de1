// psgate's message forms and the token's grant of mode and role.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "ps_messages.h"
#include "tolm_conn_tolm.h"

using namespace psgate;

namespace {

// Tries the length limits of psgate's JSON messages from both sides, and the table by which a
// token's mode allows a declared mode and role. Handshake bodies are built with one field at an
// exact length and go straight to the decoder. Answers are encoded to wire form, then either
// compared as text behind the header or decoded again for a round trip. The tests share no state
// and need neither server nor session.
std::string handshake_json(size_t token_len, size_t name_len = 10, size_t mode_len = 4, size_t key_len = 0)
{
    return "{\"mode\":\"" + std::string(mode_len, 'l') + "\",\"stream_name\":\"" + std::string(name_len, 'd') +
           "\",\"token\":\"" + std::string(token_len, 't') + "\",\"role\":1,\"public_key\":\"" +
           std::string(key_len, 'k') + "\"}";
}

// The encoder hands back a new[] buffer that the caller must delete[]. The header is cut off so
// that a test can compare the JSON text alone.
std::string payload_of(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    EXPECT_TRUE(m.encoder(buf, len));
    std::string s(buf + TOLM_HEADER_SIZE, (size_t)(len - TOLM_HEADER_SIZE));
    delete[] buf;
    return s;
}

}  // namespace

TEST(PsgateMessages, HandshakeFieldBounds)
{
    // The other fields stay short in each length case, so only the named one can cause the
    // refusal. The longest accepted lengths are 2047, 127, 7 and 511.
    struct Case {
        const char *name;
        std::string json;
        bool ok;
    } cases[] = {
        {"token 2047", handshake_json(2047), true},
        {"token 2048", handshake_json(2048), false},
        {"stream name 127", handshake_json(10, 127), true},
        {"stream name 128", handshake_json(10, 128), false},
        {"mode 7", handshake_json(10, 10, 7), true},
        {"mode 8", handshake_json(10, 10, 8), false},
        {"public key 511", handshake_json(10, 10, 4, 511), true},
        {"public key 512", handshake_json(10, 10, 4, 512), false},
        {"token not a string", "{\"token\":5}", false},
        {"not an object", "[1,2]", false},
        {"truncated", "{\"token\":\"abc", false},
        {"role out of range", "{\"role\":1e12}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeRequest r;
        EXPECT_EQ(decode_handshake_request(c.json.data(), (int)c.json.size(), r), c.ok);
        if (c.ok) { EXPECT_EQ(r.role, 1); }
    }
}

TEST(PsgateMessages, SpeedBound)
{
    std::string speed;
    std::string ok = "{\"speed\":\"1/16\"}";
    std::string longer = "{\"speed\":\"12345678\"}";
    EXPECT_TRUE(decode_playback_speed(ok.data(), (int)ok.size(), speed));
    EXPECT_EQ(speed, "1/16");
    // A refused speed must leave the output string as it was, so the value from the call before is
    // still there.
    EXPECT_FALSE(decode_playback_speed(longer.data(), (int)longer.size(), speed));
    EXPECT_EQ(speed, "1/16");
}

TEST(PsgateMessages, HandshakeAnswerKeepsSuccessText)
{
    psgate::TolmMessagePayloadRes res;
    res.set_response_result(-1);
    std::string p = payload_of(res);
    // The msg text stays "success" even with result -1, so a reader has to go by the number.
    EXPECT_EQ(p, "{\"result\":-1,\"msg\":\"success\",\"public_key\":\"\"}");
    std::string big(512, 'k');
    EXPECT_FALSE(res.set_public_key(big.data(), (int)big.size()));
    EXPECT_TRUE(res.set_public_key(big.data(), 511));
}

TEST(PsgateMessages, TalkStartAnswer)
{
    psgate::TolmMessageTalkStartResp resp;
    std::string info = "{\"audio_codec\":1, \"sample\":8000,\"bitwidth\":16,\"channel\":1}";
    ASSERT_TRUE(resp.set_talk_infomation(info.data(), (int)info.size()));
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(resp.encoder(buf, len));
    TolmMessageHeader h;
    ASSERT_TRUE(TolmMessage::decode_header(buf, len, &h));
    EXPECT_EQ(h.nMsgType, 0x020D);
    std::string p(buf + 6, (size_t)(len - 6));
    // param has to be the first key of the object, hence position 0 and not just any match.
    EXPECT_EQ(p.find("{\"param\":"), 0u);
    EXPECT_NE(p.find("\"result\":0"), std::string::npos);
    psgate::TolmMessageTalkStartResp back;
    ASSERT_TRUE(back.decoder(buf, len));
    // param travels as an escaped JSON string, so the text returns byte for byte, including the
    // space after its first comma.
    EXPECT_EQ(std::string(back.get_talk_infomation()), info);
    delete[] buf;

    // 255 characters fit, 256 are refused and leave the text as it was.
    std::string t255(255, 'a'), t256(256, 'b');
    EXPECT_TRUE(resp.set_talk_infomation(t255.data(), 255));
    EXPECT_FALSE(resp.set_talk_infomation(t256.data(), 256));
    EXPECT_EQ(std::string(resp.get_talk_infomation()), t255);

    // A decoded param of 256 characters fails.
    std::string j = "{\"param\":\"" + t256 + "\",\"result\":0}";
    std::string msg(6, '\0');
    msg[0] = 0x02; msg[1] = 0x0D;
    uint32_t n = (uint32_t)j.size();
    // The length goes out high byte first. Here j has 10 + 256 + 13 = 279 bytes, written as 00 00
    // 01 17.
    msg[2] = (char)(n >> 24); msg[3] = (char)(n >> 16); msg[4] = (char)(n >> 8); msg[5] = (char)n;
    msg += j;
    psgate::TolmMessageTalkStartResp bad;
    EXPECT_FALSE(bad.decoder(msg.data(), (int)msg.size()));
}

TEST(PsgateMessages, TokenGrantsModeAndRole)
{
    // An empty token mode grants live and vod but not talk, and a named mode does not stretch to
    // another one. With matching modes, roles 1 and 3 pass while 0, 2 and -1 are refused.
    struct Case {
        const char *token_mode;
        const char *declared;
        int role;
        bool allowed;
    } cases[] = {
        {"live", "live", 1, true},   {"live", "live", 3, true},   {"live", "live", 0, false},
        {"live", "talk", 1, false},  {"talk", "talk", 1, true},   {"vod", "vod", 1, true},
        {"vod", "down", 1, false},   {"", "live", 1, true},       {"", "vod", 1, true},
        {"", "talk", 1, false},      {"", "live", 0, false},      {"live", "live", 2, false},
        {"down", "down", -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.token_mode) + "/" + c.declared + "/" + std::to_string(c.role));
        EXPECT_EQ(token_allows(c.token_mode, c.declared, c.role), c.allowed);
    }
}
