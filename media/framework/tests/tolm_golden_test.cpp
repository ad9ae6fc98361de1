// The media servers' Tolm message classes and Zuq codec against the golden
// bytes of the wire library, the same table the control services' tests run:
// what the media servers write is byte for byte the table, and what the
// table holds (including what only the other side writes) reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/jwt_helper.h"
#include "config/key_agent_client.h"
#include "platform/stream_token.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"
#include "tolm/zuq_frame.h"
#include "tolmwire/golden.h"

namespace {

namespace golden = tolmwire::golden;

// The encoder starts from a null buffer and length 0, so the message has to allocate the array
// itself, and with new char[], because it is freed here with delete[]. A refused encode gives an
// empty string, which cannot equal a golden message: even a bare header has 6 bytes.
std::string encode(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    const bool ok = m.encoder(buf, len);
    // Built from pointer and length, since headers and frames hold zero bytes that would end a C
    // string early.
    std::string s = ok && buf ? std::string(buf, (size_t)len) : std::string();
    delete[] buf;
    return s;
}

// Decodes from an exactly sized heap copy, so over-reads are caught.
std::unique_ptr<TolmMessage> decode(std::string_view bytes)
{
    // This first pass over the header just finds the type, from which create_by_type picks the
    // class. The decoder then reads the whole message again, header included. A bad header, an
    // unknown type and a refused payload all come back as null.
    TolmMessageHeader h;
    if (!TolmMessage::decode_header(bytes.data(), (int)bytes.size(), &h)) return nullptr;
    std::unique_ptr<TolmMessage> m(TolmMessage::create_by_type(h.nMsgType));
    if (!m) return nullptr;
    // Kept alive with the message: a frame's data points into it.
    static std::vector<std::unique_ptr<char[]>> copies;
    // When the vector grows it moves the unique_ptrs, not the arrays they own, so the addresses
    // that earlier frames point to stay valid.
    copies.emplace_back(new char[bytes.size()]);
    memcpy(copies.back().get(), bytes.data(), bytes.size());
    if (!m->decoder(copies.back().get(), (int)bytes.size())) return nullptr;
    return m;
}

// Turns a view or a getter's C string into a std::string, so that EXPECT_EQ compares contents and
// not pointers.
std::string s(std::string_view v) { return std::string(v); }

TEST(TolmGolden, HandshakeBothWays)
{
    TolmMessagePayloadHandshakeReq req;
    req.set_paly_mode(golden::kMode.data(), (int)golden::kMode.size());
    req.set_stream_name(golden::kStreamName.data(), (int)golden::kStreamName.size());
    req.set_jwt_token(golden::kToken.data(), (int)golden::kToken.size());
    req.set_role(0);
    req.set_public_key(golden::kPublicKey.data(), (int)golden::kPublicKey.size());
    // Equality of the bytes fixes the order of the JSON keys and the spacing as well as the
    // values, so reordering the encoder's fields breaks this test.
    EXPECT_EQ(encode(req), s(golden::kHandshakeReq));
    auto m = decode(golden::kHandshakeReq);
    // The pointer form of dynamic_cast gives null both for a failed decode and for an object of
    // another class, so the single assertion below covers the two.
    auto *r = dynamic_cast<TolmMessagePayloadHandshakeReq *>(m.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s(r->get_play_mode()), s(golden::kMode));
    EXPECT_EQ(s(r->get_stream_name()), s(golden::kStreamName));
    EXPECT_EQ(s(r->get_jwt_token()), s(golden::kToken));
    EXPECT_EQ(s(r->get_public_key()), s(golden::kPublicKey));

    // The replies differ in the result alone. No public key is set, so the field keeps its
    // default, and -1 shows that the sign survives.
    for (int result : {0, -1}) {
        TolmMessagePayloadRes res;
        res.set_response_result(result);
        const std::string_view want = result == 0 ? golden::kHandshakeResOk : golden::kHandshakeResRefused;
        EXPECT_EQ(encode(res), s(want));
        auto d = decode(want);
        auto *rr = dynamic_cast<TolmMessagePayloadRes *>(d.get());
        ASSERT_NE(rr, nullptr);
        EXPECT_EQ(rr->get_response_result(), result);
    }
}

// Ties a message type to the setter and getter of its one integer. The classes name these methods
// differently, so lambdas cast from the base class and let one test loop serve them.
struct IntForm {
    uint16_t type;
    std::function<void(TolmMessage &, int)> set;
    std::function<int(TolmMessage &)> get;
};

// Searches the table in order and returns null for a type it lacks. The table is static, so the
// returned pointer stays valid after the call.
const IntForm *int_form(uint16_t type)
{
    static const std::vector<IntForm> forms = {
        {TOLM_MESSAGE_TYPE_HEARTBEAT_PING,
         [](TolmMessage &m, int v) { dynamic_cast<TolmMessageHeartBeatPing &>(m).set_heart_beat(v); },
         [](TolmMessage &m) { return dynamic_cast<TolmMessageHeartBeatPing &>(m).get_heart_beat(); }},
        {TOLM_MESSAGE_TYPE_HEARTBEAT_PONG,
         [](TolmMessage &m, int v) { dynamic_cast<TolmMessageHeartBeatPong &>(m).set_heart_beat(v); },
         [](TolmMessage &m) { return dynamic_cast<TolmMessageHeartBeatPong &>(m).get_heart_beat(); }},
        {TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP,
         [](TolmMessage &m, int v) {
             dynamic_cast<TolmMessagePayloadPlaybackSkipReq &>(m).set_playback_skip_start_pos(v);
         },
         [](TolmMessage &m) {
             return dynamic_cast<TolmMessagePayloadPlaybackSkipReq &>(m).get_playback_skip_start_pos();
         }},
        {TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION,
         [](TolmMessage &m, int v) {
             dynamic_cast<TolmMessagePayloadPlaybackFileDuration &>(m).set_playback_file_duration(v);
         },
         [](TolmMessage &m) {
             return dynamic_cast<TolmMessagePayloadPlaybackFileDuration &>(m).get_playback_file_duration();
         }},
        {0x0306, [](TolmMessage &m, int v) { dynamic_cast<TolmMessageEventNotify &>(m).set_notify_event(v); },
         [](TolmMessage &m) { return dynamic_cast<TolmMessageEventNotify &>(m).get_nitify_event(); }},
    };
    for (const IntForm &f : forms)
        if (f.type == type) return &f;
    return nullptr;
}

// A row added to golden::kIntMessages needs an entry in int_form() as well, or the first assertion
// stops the test.
TEST(TolmGolden, IntegerMessagesBothWays)
{
    for (const golden::IntMessage &g : golden::kIntMessages) {
        SCOPED_TRACE(g.name);
        const IntForm *form = int_form(g.type);
        ASSERT_NE(form, nullptr);
        std::unique_ptr<TolmMessage> m(TolmMessage::create_by_type(g.type));
        ASSERT_NE(m, nullptr);
        // The object comes from the factory, so a type mapped to the wrong class makes the
        // reference cast in the lambda throw std::bad_cast and the test fails.
        form->set(*m, g.value);
        EXPECT_EQ(encode(*m), s(g.bytes));
        auto d = decode(g.bytes);
        ASSERT_NE(d, nullptr);
        // Read from the decoded object, not from m, so the value has really passed through the
        // bytes.
        EXPECT_EQ(form->get(*d), g.value);
    }
}

TEST(TolmGolden, PlaybackControlBothWays)
{
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed(golden::kSpeed.data(), (int)golden::kSpeed.size());
    EXPECT_EQ(encode(speed), s(golden::kPlaybackSpeed));
    auto d = decode(golden::kPlaybackSpeed);
    ASSERT_NE(d, nullptr);
    // The speed travels as text and get_vod_speed() maps it to a code; 106 is the code for "1/2"
    // in the SpeedCodes test.
    EXPECT_EQ(dynamic_cast<TolmMessagePayloadPlaybackSpeedReq &>(*d).get_vod_speed(), 106);

    TolmMessagePayloadPlaybackStartTimeReq start;
    start.set_playback_start_pos(golden::kStartTime);
    EXPECT_EQ(encode(start), s(golden::kPlaybackStartTime));
    // Assigning to d destroys the speed message, so no reference into it may be kept past this
    // point.
    d = decode(golden::kPlaybackStartTime);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dynamic_cast<TolmMessagePayloadPlaybackStartTimeReq &>(*d).get_playback_start_pos(), golden::kStartTime);

    TolmMessagePayloadLiveReqIFrame key;
    EXPECT_EQ(encode(key), s(golden::kLiveReqIFrame));

    TolmUserData password(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    // Cuts off the 6 header bytes to leave the raw payload; the encoder then has to put an
    // identical header back in front of it.
    const std::string pw = s(golden::kMediaPassword.substr(6));
    ASSERT_TRUE(password.set_user_data(pw.data(), (int)pw.size()));
    EXPECT_EQ(encode(password), s(golden::kMediaPassword));
}

TEST(TolmGolden, ProgressAsThePlaybackServiceWritesIt)
{
    // The playback service writes its own key order and one key more; the
    // media servers read the keys they know.
    auto d = decode(golden::kPlaybackProgress);
    // Encoding is not compared here, since the class would write its own key order and drop the
    // extra key.
    ASSERT_NE(d, nullptr);
    auto &p = dynamic_cast<TolmMessagePayloadPlaybackProgressInfo &>(*d);
    EXPECT_EQ(p.get_playback_file_duration(), golden::kDuration);
    EXPECT_EQ(p.get_playback_cur_time(), golden::kProgressCurTime);
    EXPECT_EQ(p.get_playback_cur_date_time(), golden::kProgressDateTime);
}

TEST(TolmGolden, FramesBothWays)
{
    for (const golden::Frame &g : golden::kFrames) {
        SCOPED_TRACE(g.name);
        TolmFrameData out;
        // set_frame_info() also derives an infoType from the frame type, so the full encoding
        // information is set after it and has the last word.
        out.set_frame_info(g.type, (const unsigned char *)g.data.data(), (uint32_t)g.data.size(), g.encrypted_len,
                           g.timestamp);
        ZuqEncodeInfo info{};
        info.infoType = g.type == FRAME_TYPE_I ? (ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO)
                                               : g.type == FRAME_TYPE_A ? ZUQ_INFO_AUDIO : ZUQ_INFO_VIDEO;
        // The table keeps the frame rate in hundredths, so it goes in as a fraction over 100: 2500
        // / 100 is 25 frames a second.
        info.VideoInfo = {g.video_codec, (uint32_t)g.rate100, 100, g.width, g.height};
        // A row without video gets codec 0 with a nonzero rate and size in place of its own
        // values.
        if (!g.has_video) info.VideoInfo = {0, 25, 1, 1, 1};
        info.AudioInfo = {g.audio_codec, g.channels, g.sample_rate, g.bit_width};
        info.EncryptInfo = {g.encrypted ? 1u : 0u, g.key_index};
        out.set_encoder_info(info);
        EXPECT_EQ(encode(out), s(g.message));

        auto d = decode(g.message);
        ASSERT_NE(d, nullptr);
        auto &in = dynamic_cast<TolmFrameData &>(*d);
        const ZuqFrameInfo &f = in.get_frame_info();
        const ZuqEncodeInfo &e = in.get_encoder_info();
        EXPECT_EQ(f.frameType, g.type);
        EXPECT_EQ(f.timestamp, g.timestamp);
        // The data points into the copy that decode() keeps, and it is compared by length because
        // it may contain zeros.
        EXPECT_EQ(std::string((const char *)f.pData, f.frameLen), s(g.data));
        // The flags are held against what the row says the frame contains, not against the
        // infoType put in above.
        EXPECT_EQ((e.infoType & ZUQ_INFO_VIDEO) != 0, g.has_video);
        EXPECT_EQ((e.infoType & ZUQ_INFO_AUDIO) != 0, g.has_audio);
        if (g.has_video) {
            EXPECT_EQ(e.VideoInfo.codecType, g.video_codec);
            // The fraction may come back in other terms, so the ratio is compared and not its
            // parts. For example, 25000 over 1000 gives 25000 * 100 / 1000 = 2500.
            EXPECT_EQ(e.VideoInfo.frameRateNum * 100 / e.VideoInfo.frameRateDen, g.rate100);
            EXPECT_EQ(e.VideoInfo.width, g.width);
            EXPECT_EQ(e.VideoInfo.height, g.height);
        }
        if (g.has_audio) {
            EXPECT_EQ(e.AudioInfo.channelNum, g.channels);
            EXPECT_EQ(e.AudioInfo.bitWidth, g.bit_width);
            EXPECT_EQ(e.AudioInfo.codecType, g.audio_codec);
            EXPECT_EQ(e.AudioInfo.sampleRate, g.sample_rate);
        }
        EXPECT_EQ(ZuqIsKeyFrame(&f, &e), g.starts_picture);
    }
}

// Feeding single bytes splits the messages at every possible place, inside the header too, so the
// reader has to keep partial input between calls.
TEST(TolmGolden, TheStreamCutByteByByteReadsBack)
{
    std::string all;
    for (std::string_view m : golden::kStream) all += m;
    TolmMessageReader reader;
    size_t i = 0;
    for (char c : all) {
        ASSERT_EQ(reader.feed(&c, 1), 0);
        TolmMessageHeader h;
        const char *msg;
        int len;
        // Drains whatever became complete with this byte; a result other than 1 ends the loop
        // until more is fed.
        while (reader.next(&h, &msg, &len) == 1) {
            // Checked before the index is used, so a surplus message fails the test instead of
            // reading past the table.
            ASSERT_LT(i, std::size(golden::kStream));
            EXPECT_EQ(std::string(msg, (size_t)len), s(golden::kStream[i]));
            EXPECT_NE(decode(std::string_view(msg, (size_t)len)), nullptr) << "message " << i;
            ++i;
        }
    }
    // Catches messages that never came out; the loop alone would pass if the reader returned
    // nothing.
    EXPECT_EQ(i, std::size(golden::kStream));
}

TEST(TolmGolden, KeyAgentRequest)
{
    std::vector<ApolloProperty> fields(2);
    fields[0].key = s(golden::kKeyAgentKey1);
    fields[0].value = s(golden::kKeyAgentValue1);
    fields[1].key = s(golden::kKeyAgentKey2);
    fields[1].value = s(golden::kKeyAgentValue2);
    std::string request;
    // Every input is passed in, the large number included, so the result can be compared with
    // fixed bytes.
    ASSERT_EQ(KeyManagerment::build_request(fields, 1767000000123456789LL, request), 0);
    EXPECT_EQ(request, s(golden::kKeyAgentDecrypt));
}

TEST(TolmGolden, ShortTokenSignedAndChecked)
{
    std::string token;
    ASSERT_EQ(StreamToken::sign_truncated_hs256(token, s(golden::kShortTokenSignedPart), s(golden::kShortTokenSecret)),
              0);
    EXPECT_EQ(token, s(golden::kShortToken));
    // Checks the golden token and not the one just signed, so a fault in signing cannot hide one
    // in checking.
    EXPECT_EQ(StreamToken::VerifyToken(s(golden::kShortToken), s(golden::kShortTokenSecret), false), 0);
    EXPECT_EQ(StreamToken::GetTokenExpireTime(s(golden::kShortToken)), (uint64_t)golden::kShortTokenExpire);
    // The exact code matters: a refusal for some other reason would not pass.
    EXPECT_EQ(StreamToken::VerifyToken(s(golden::kShortToken), "another-secret", false), -3);
}

TEST(TolmGolden, MediaJwtChecked)
{
    const std::string secret = s(golden::kJwtSecret);
    // The same token goes through the bare signature check, the password check and the verifying
    // decoder, which must agree. The claims are read after the last has succeeded.
    EXPECT_EQ(jwt_check_hmac_signature(s(golden::kJwt), secret.data(), secret.size()), JWT_CHECK_OK);
    EXPECT_TRUE(verify_token_by_passwd(0, secret, golden::kJwt.data(), (int)golden::kJwt.size()));
    JwtClaims jwt;
    ASSERT_EQ(jwt_decode_verified(s(golden::kJwt), secret, jwt), 0);
    EXPECT_EQ(s(jwt_grant_text(jwt, "device_id")), s(golden::kJwtDeviceId));
    EXPECT_EQ(s(jwt_grant_text(jwt, "channel_id")), s(golden::kJwtChannelId));
    EXPECT_EQ(s(jwt_grant_text(jwt, "user_id")), s(golden::kJwtUserId));
    EXPECT_EQ(jwt_grant_int_or_zero(jwt, "expire_time"), golden::kJwtExpireTime);
    EXPECT_NE(jwt_check_hmac_signature(s(golden::kJwt), "x", 1), JWT_CHECK_OK);
}

}  // namespace
