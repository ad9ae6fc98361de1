// The playback service's Tolm messages against the wire library's golden
// bytes (the table the media servers' tests run too): the replies and
// notices it writes are the table's, and the players' messages in the
// table reach its handlers with their values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolm/tolm_messages.h"
#include "tolmwire/golden.h"

namespace {

namespace golden = tolmwire::golden;
namespace tolm = vodserve::tolm;
using svc::Error;

// Checks both directions of the Tolm protocol against one fixed table of bytes. For what the
// service writes, each payload is packed, wrapped by PackageMessage and compared whole with the
// table's message. For what it reads, the players' messages are joined into one stream and cut
// into reads of different sizes, and the handlers note what they receive. Both S overloads turn
// the table's views and byte vectors into std::string, so the two sides compare as one type.
std::string S(std::string_view v) { return std::string(v); }
std::string S(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

TEST(vodserve_tolm_Golden, WhatTheServiceWritesIsTheTables)
{
    // Result 0 is the accepted handshake and -1, in the next check, the refused one; both carry an
    // empty second argument.
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kHandshakeResp, tolm::PackageHandshakeResp(0, ""))),
              S(golden::kHandshakeResOk));
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kHandshakeResp, tolm::PackageHandshakeResp(-1, ""))),
              S(golden::kHandshakeResRefused));
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kHeartbeatPong, tolm::PackageHeartbeatPong(golden::kHeartbeatTimeout))),
              S(golden::kPong));
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kPlaybackDuration, tolm::PackagePlaybackDuration(golden::kDuration))),
              S(golden::kPlaybackFileDuration));
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kEventStreamStop, tolm::PackageEventNotify(golden::kStreamStopEvent))),
              S(golden::kEventStreamStop));
    std::string progress;
    // This packer can fail and hands its payload back through the last argument, so its result is
    // checked before the bytes are wrapped.
    ASSERT_TRUE(tolm::PackagePlaybackProcessInfo(golden::kProgressDateTime, golden::kDuration,
                                                 golden::kProgressCurTime, S(golden::kProgressDateTimeText), progress)
                    .ok());
    EXPECT_EQ(S(tolm::PackageMessage(tolm::kPlaybackProcessInfo, progress)), S(golden::kPlaybackProgress));

    // Frame messages: the header the session writes in front of a frame.
    for (const golden::Frame &g : golden::kFrames) {
        uint8_t h[tolm::kHeaderSize];
        // Only the header is built here, with the frame's size as its length. Header and frame
        // joined must equal the table's message, so the frame itself goes out unchanged.
        tolm::PutHeader(h, tolm::kFrame, (uint32_t)g.zuq.size());
        // The length is passed explicitly because a binary header can contain zero bytes, which
        // would cut a C string short.
        EXPECT_EQ(std::string((const char *)h, sizeof(h)) + S(g.zuq), S(g.message)) << g.name;
    }
}

TEST(vodserve_tolm_Golden, ThePlayersMessagesReachTheHandlers)
{
    // One line per handler call, in order of arrival, so a lost, repeated or reordered message
    // shows up in the comparison.
    std::vector<std::string> got;
    tolm::TolmHandlers h;
    h.handshake = [&](const tolm::TolmMessageHandshakeReq &r) {
        got.push_back("hs " + r.Mode + " " + r.StreamName + " " + r.Token + " " + std::to_string(r.Role) + " " +
                      r.PublicKey);
        // An empty Error means success, and the reader carries on with the next message.
        return Error();
    };
    h.heartbeat = [&](const tolm::TolmMessageHeartbeatPing &r) {
        got.push_back("ping " + std::to_string(r.Timeout));
        return Error();
    };
    h.speed = [&](const tolm::TolmMessageChangePlaySpeedReq &r) {
        got.push_back("speed " + r.Speed);
        return Error();
    };
    h.skipPos = [&](const tolm::TolmMessageSkipPosReq &r) {
        got.push_back("pos " + std::to_string(r.StartPos));
        return Error();
    };
    h.skipTime = [&](const tolm::TolmMessageSkipTimeReq &r) {
        got.push_back("time " + r.StartTime);
        return Error();
    };
    std::string all;
    // Six messages, but want lists five: no handler is set for the last, kLiveReqIFrame, and the
    // reader must take it without an error.
    for (std::string_view m : {golden::kHandshakeReq, golden::kPing, golden::kPlaybackSpeed, golden::kPlaybackSkip,
                               golden::kPlaybackStartTime, golden::kLiveReqIFrame})
        all += m;
    const std::vector<std::string> want = {
        "hs " + S(golden::kMode) + " " + S(golden::kStreamName) + " " + S(golden::kToken) + " 0 " +
            S(golden::kPublicKey),
        "ping " + std::to_string(golden::kHeartbeatTimeout),
        "speed " + S(golden::kSpeed),
        "pos " + std::to_string(golden::kSkipPos),
        "time " + std::to_string(golden::kStartTime),
    };
    // Reads of one byte split every header and payload, reads of five cut at changing places, and
    // the last size delivers the whole stream at once. The reader therefore has to keep an
    // unfinished message between calls and handle several in one.
    for (size_t step : {(size_t)1, (size_t)5, all.size()}) {
        got.clear();
        // A new reader for each size, so no leftover bytes pass from one run to the next.
        tolm::TolmServerMessageReader r(h);
        for (size_t pos = 0; pos < all.size(); pos += step) {
            // The end is clipped to the stream: 12 bytes in steps of 5 would be read as 5, 5 and
            // 2.
            const std::vector<uint8_t> read(all.begin() + (long)pos, all.begin() + (long)std::min(all.size(), pos + step));
            Error err = r.Read(read);
            ASSERT_TRUE(err.ok()) << err.text();
        }
        EXPECT_EQ(got, want) << "reads of " << step;
    }
}

}  // namespace
