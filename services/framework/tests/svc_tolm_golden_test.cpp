// The control services' Tolm client (packager, reader, Zuq codec) against
// the golden bytes of the wire library, the same table the media servers'
// tests run: what a service writes is byte for byte the table, and the
// table's stream, cut anywhere, reads back to the values it carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolm/tolm_message_reader.h"
#include "tolm/tolm_packager.h"
#include "tolm/zuq_codec.h"
#include "tolmwire/forms.h"
#include "tolmwire/golden.h"
#include "utils/jwt.h"
#include "utils/short_token.h"

namespace {

namespace golden = tolmwire::golden;
namespace tolm = svc::tolm;
using svc::Error;
using Bytes = std::vector<uint8_t>;

// The overloads bring vectors, views and spans to std::string, so that golden bytes and produced
// bytes compare directly.
std::string S(const Bytes &b) { return std::string(b.begin(), b.end()); }
std::string S(std::string_view v) { return std::string(v); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(SvcTolmGolden, TheClientsMessagesAreTheTables)
{
    tolm::TolmMessagePackager p;
    Bytes body;
    // Role 0 is the value in the golden handshake; Expected below counts on the same 0 when the
    // message is read back.
    ASSERT_TRUE(p.PackageHandshakeReq(S(golden::kMode), S(golden::kStreamName), S(golden::kToken), 0,
                                      S(golden::kPublicKey), &body)
                    .ok());
    EXPECT_EQ(S(tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHandshakeReq, body)),
              S(golden::kHandshakeReq));
    // Reuses body, which the packager replaces and does not append to.
    ASSERT_TRUE(p.PackageHeartbeatPing(golden::kHeartbeatTimeout, &body).ok());
    EXPECT_EQ(S(tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHeartbeatPing, body)), S(golden::kPing));
}

// What the client takes out of the golden stream.
struct Pulled {
    // One line per handled message, in order of arrival, so a single vector comparison covers
    // values, order and missing messages.
    std::vector<std::string> log;
    std::string frame;  // the frame message's body being gathered
};

// Flattens both structs into one text, so a differing field shows up by value in the failure
// message. The payload is not included; callers add it themselves.
std::string Describe(const tolm::ZuqFrameInfo &f, const tolm::ZuqEncodeInfo &e)
{
    return std::to_string(f.FrameType) + " " + std::to_string(f.Timestamp) + " len " + std::to_string(f.FrameLen) +
           " video " + std::to_string(e.VideoInfo.CodecType) + "/" + std::to_string(e.VideoInfo.FrameRateNum) + "/" +
           std::to_string(e.VideoInfo.FrameRateDen) + "/" + std::to_string(e.VideoInfo.Width) + "x" +
           std::to_string(e.VideoInfo.Height) + " audio " + std::to_string(e.AudioInfo.ChannelNum) + "/" +
           std::to_string(e.AudioInfo.BitWidth) + "/" + std::to_string(e.AudioInfo.CodecType) + "/" +
           std::to_string(e.AudioInfo.SampleRate) + " encrypt " + std::to_string(e.EncryptInfo.EncryptType) + "/" +
           std::to_string(e.EncryptInfo.CwIndex);
}

// Builds the structs the codec should produce for a golden frame and prints them through the other
// overload, so both sides share one format. Parts the frame lacks keep their defaults, so a codec
// filling in something extra is noticed.
std::string Describe(const golden::Frame &g)
{
    tolm::ZuqFrameInfo f;
    f.FrameType = g.type;
    f.Timestamp = g.timestamp;
    f.FrameLen = (uint32_t)g.data.size();
    tolm::ZuqEncodeInfo e;
    // The rate is held in hundredths and written over 1000: 2500 becomes 25000/1000, which is 25
    // frames per second.
    if (g.has_video) e.VideoInfo = {g.video_codec, (uint32_t)g.rate100 * 10, 1000, g.width, g.height};
    // The values follow the struct's member order, which differs from the order in which Describe
    // prints them.
    if (g.has_audio) e.AudioInfo = {g.audio_codec, g.channels, g.sample_rate, g.bit_width};
    if (g.encrypted) e.EncryptInfo = {1, g.key_index};
    return Describe(f, e);
}

// Whether a message of the golden stream is read at a buffer size: frames
// always (they are gathered from their pieces), control bodies only whole
// (they are decoded per piece).
bool Fits(std::string_view m, size_t buffer) { return (m[0] == 0x01 && m[1] == 0x02) || m.size() <= buffer; }

// Joins the golden messages that can be read at this buffer size. Expected filters with the same
// Fits, so both sides leave out the same ones.
std::string Stream(size_t buffer)
{
    std::string all;
    for (std::string_view m : golden::kStream)
        if (Fits(m, buffer)) all += m;
    return all;
}

// Reads the golden stream through a buffer of the given size in reads of step bytes and returns
// the log. The handlers capture locals by reference, which is sound because the reader does not
// outlive this call.
std::vector<std::string> Pull(size_t buffer, size_t step)
{
    const std::string all = Stream(buffer);
    tolm::TolmMessageReader reader;
    EXPECT_TRUE(reader.SetReceiveBuf(Bytes(buffer)).ok());
    Pulled out;
    tolm::TolmMessagePackager *p = reader.GetTolmMessagePackager();
    p->HandleHandshakeReq = [&](tolm::TolmMessageHandshakeReq *r) {
        out.log.push_back("hs " + r->Mode + " " + r->StreamName + " " + r->Token + " " + std::to_string(r->Role) + " " +
                          r->PublicKey);
        return Error();
    };
    p->HandleHandshakeResp = [&](tolm::TolmMessageHandshakeResp *r) {
        out.log.push_back("res " + std::to_string(r->Result) + " " + r->PublicKey);
        return Error();
    };
    p->HandleHeartbeatPing = [&](tolm::TolmMessageHeartbeatPing *r) {
        out.log.push_back("ping " + std::to_string(r->Timeout));
        return Error();
    };
    p->HandleHeartbeatPong = [&](tolm::TolmMessageHeartbeatPong *r) {
        out.log.push_back("pong " + std::to_string(r->Timeout));
        return Error();
    };
    p->HandleChangePlaySpeed = [&](tolm::TolmMessageChangePlaySpeedReq *r) {
        out.log.push_back("speed " + r->Speed);
        return Error();
    };
    p->HandleSkipTime = [&](tolm::TolmMessageSkipTimeReq *r) {
        out.log.push_back("start " + r->StartTime);
        return Error();
    };
    p->HandleMediaPassword = [&](tolm::TolmMessageMediaPassword *r) {
        out.log.push_back("password " + S(r->Password));
        return Error();
    };
    p->HandleFrameData = [&](tolm::TolmMessageFrameData *r) {
        // Gathers the body over all pieces and unpacks it at the last one, so the codec sees whole
        // frames whatever the buffer size.
        out.frame += S(r->Frame);
        if (!tolm::MessageBlockIsLast(r->MessageType)) return Error();
        tolm::ZuqFrameInfo f;
        tolm::ZuqEncodeInfo e;
        // FrameData is a view into this vector, so the vector must live until the log line is
        // built. Moving the bytes here also lets out.frame be cleared before the codec runs, so a
        // refused frame leaves nothing in front of the next.
        const Bytes frame(out.frame.begin(), out.frame.end());
        out.frame.clear();
        if (tolm::ZuqCodec().UnpackFrame(frame, &f, &e) < 0) return Error::New("frame refused");
        out.log.push_back("frame " + Describe(f, e) + " data " + S(f.FrameData));
        return Error();
    };
    reader.SetCallbackOnHandleMessage([&](uint32_t type, std::span<const uint8_t> piece) {
        // The first piece starts with the 6-byte header, which is not part of the body; later
        // pieces are passed on as they are.
        if (tolm::MessageBlockIsFirst(type)) piece = piece.subspan(tolm::kMessageHeaderSize);
        return p->ParseMessageBody(type, piece);
    });
    // The last read is cut to what is left: 20 bytes in steps of 7 are read as 7, 7 and 6.
    for (size_t pos = 0; pos < all.size(); pos += step) {
        const Bytes read(all.begin() + (long)pos, all.begin() + (long)std::min(all.size(), pos + step));
        Error err = reader.Read(read);
        EXPECT_TRUE(err.ok()) << err.text();
    }
    return out.log;
}

// Builds the log Pull should return from the golden values themselves, without the reader or the
// codec. The texts must match the handlers' formats to the letter.
std::vector<std::string> Expected(size_t buffer)
{
    auto frame = [](int i) {
        const golden::Frame &g = golden::kFrames[i];
        return "frame " + Describe(g) + " data " + S(g.data);
    };
    const std::string ping = "ping " + std::to_string(golden::kHeartbeatTimeout);
    const std::string pong = "pong " + std::to_string(golden::kHeartbeatTimeout);
    // Each message of the stream with what it gives ("" for the types the
    // client reads past).
    const std::vector<std::pair<std::string_view, std::string>> table = {
        {golden::kHandshakeReq, "hs " + S(golden::kMode) + " " + S(golden::kStreamName) + " " + S(golden::kToken) +
                                    " 0 " + S(golden::kPublicKey)},
        {golden::kHandshakeResOk, "res 0 "},
        {golden::kMediaPassword, "password " + S(golden::kMediaPassword.substr(6))},
        {golden::kFrameKey, frame(0)},
        {golden::kFrameAudio, frame(2)},
        {golden::kFrameVideo, frame(3)},
        {golden::kPing, ping},
        {golden::kPong, pong},
        {golden::kPlaybackSpeed, "speed " + S(golden::kSpeed)},
        {golden::kPlaybackSkip, ""},
        {golden::kPlaybackStartTime, "start " + std::to_string(golden::kStartTime)},
        {golden::kPlaybackFileDuration, ""},
        {golden::kPlaybackProgress, ""},
        {golden::kEventStreamStop, ""},
        {golden::kLiveReqIFrame, ""},
        {golden::kFrameKeyEncrypted, frame(1)},
        {golden::kHandshakeResRefused, "res -1 "},
    };
    // Together with the comparison in the loop this ties the table to the stream, so a message
    // added or moved there is reported as such and not as a puzzling difference in the log.
    EXPECT_EQ(table.size(), std::size(golden::kStream));
    std::vector<std::string> out;
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].first, golden::kStream[i]);
        // Messages that do not fit the buffer are not in the stream either, and those with an
        // empty text are read without reaching a handler.
        if (Fits(table[i].first, buffer) && !table[i].second.empty()) out.push_back(table[i].second);
    }
    return out;
}

TEST(SvcTolmGolden, TheStreamReadsBackWhereverItIsCut)
{
    // The default buffer, and buffers smaller than the frames (so that they
    // come in pieces, gathered here before the codec reads them).
    for (size_t buffer : {2048u, 40u, 24u}) {
        // Single bytes split every header, 7 is one more than a header and so drifts across
        // message borders, and 4096 puts many messages into one read.
        for (size_t step : {1u, 7u, 4096u}) {
            EXPECT_EQ(Pull(buffer, step), Expected(buffer)) << "buffer " << buffer << " reads of " << step;
        }
    }
}

TEST(SvcTolmGolden, ShortTokenAndJwtAsTheServicesSignThem)
{
    // The signature is made over exactly this text, so it is checked by itself first; an error in
    // it would otherwise appear only as a wrong token.
    const std::string prefix = tolmwire::short_token_signed_part(golden::kShortTokenUuid, golden::kShortTokenExpire);
    EXPECT_EQ(prefix, S(golden::kShortTokenSignedPart));
    EXPECT_EQ(tolmwire::short_token_compose(prefix, svc::utils::GenSignatureStr(prefix, S(golden::kShortTokenSecret))),
              S(golden::kShortToken));

    // nlohmann::json keeps object keys sorted, so the order in which the claims are listed here
    // has no effect on the object.
    nlohmann::json claims = {{"device_id", S(golden::kJwtDeviceId)},
                             {"user_id", S(golden::kJwtUserId)},
                             {"expire_time", golden::kJwtExpireTime},
                             {"channel_id", S(golden::kJwtChannelId)}};
    std::string token;
    ASSERT_TRUE(svc::utils::JwtCreateToken(S(golden::kJwtSecret), claims, token).ok());
    // Comparing whole tokens works because an HMAC signature is the same each time for the same
    // input and secret.
    EXPECT_EQ(token, S(golden::kJwt));
    nlohmann::json back;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(S(golden::kJwt), S(golden::kJwtSecret), back).ok());
    // JSON equality covers the types as well, so the expiry time must come back as a number and
    // not as text.
    EXPECT_EQ(back, claims);
}

}  // namespace
