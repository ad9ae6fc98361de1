// The wire library against the golden table: headers, Zuq frames under both
// readers' rules, and the framer cut at every place a read may end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolmwire/forms.h"
#include "tolmwire/framer.h"
#include "tolmwire/golden.h"
#include "tolmwire/header.h"
#include "tolmwire/zuq.h"

namespace {

using namespace tolmwire;
using Bytes = std::vector<uint8_t>;

// A view, not a copy: the text has to outlive the span. str() goes the other way and copies.
std::span<const uint8_t> sp(std::string_view s) { return {(const uint8_t *)s.data(), s.size()}; }
std::string str(std::span<const uint8_t> s) { return std::string((const char *)s.data(), s.size()); }

// The golden messages back to back, in the order in which expected() lists them.
std::string whole_stream()
{
    std::string all;
    for (std::string_view m : golden::kStream) all += m;
    return all;
}

TEST(TolmWireHeader, EveryGoldenMessageRoundTrips)
{
    for (std::string_view m : golden::kStream) {
        Header h;
        ASSERT_TRUE(decode_header(sp(m).data(), m.size(), &h));
        EXPECT_EQ(h.payload_len + kHeaderSize, m.size());
        uint8_t out[kHeaderSize];
        // Encoding the decoded header must give back the very bytes it was read from, so no header
        // field may be lost or normalised on the way.
        encode_header(h, out);
        EXPECT_EQ(std::string((const char *)out, kHeaderSize), std::string(m.substr(0, kHeaderSize)));
    }
    Header h;
    // Five bytes are too few for a header.
    EXPECT_FALSE(decode_header(sp(golden::kPing).data(), 5, &h));
    // The three answers of peek_message(): the message's full size once it is all there, 0 while
    // bytes are missing, and -1 when the payload is over the given bound. The ping's payload is
    // longer than 13 bytes, so the last call is refused although the whole message is present.
    EXPECT_EQ(peek_message(sp(golden::kPing).data(), golden::kPing.size(), kMaxPayload, &h), (long)golden::kPing.size());
    EXPECT_EQ(peek_message(sp(golden::kPing).data(), golden::kPing.size() - 1, kMaxPayload, &h), 0);
    EXPECT_EQ(peek_message(sp(golden::kPing).data(), golden::kPing.size(), 13, &h), -1);
}

TEST(TolmWireZuq, GoldenFramesDecodeUnderBothRulesAndEncodeBack)
{
    for (const golden::Frame &g : golden::kFrames) {
        SCOPED_TRACE(g.name);
        // The two rules differ on cut or malformed input; on a complete, well-formed frame they
        // must agree in every field.
        for (const ZuqRules &rules : {kWholeFrame, kFirstPiece}) {
            // A new frame for each pass, so that no value from the previous decode can satisfy a
            // check.
            ZuqFrame f;
            ASSERT_EQ(zuq_decode(sp(g.zuq), rules, &f), ZuqError::none);
            EXPECT_EQ(f.type, g.type);
            EXPECT_EQ(f.timestamp, g.timestamp);
            EXPECT_EQ(f.frame_len, g.data.size());
            EXPECT_EQ(str(f.data), std::string(g.data));
            EXPECT_EQ(f.has_video, g.has_video);
            EXPECT_EQ(f.video.codec, g.video_codec);
            EXPECT_EQ(f.video.rate100, g.rate100);
            EXPECT_EQ(f.video.width, g.width);
            EXPECT_EQ(f.video.height, g.height);
            EXPECT_EQ(f.has_audio, g.has_audio);
            EXPECT_EQ(f.audio.channels, g.channels);
            EXPECT_EQ(f.audio.bit_width, g.bit_width);
            EXPECT_EQ(f.audio.codec, g.audio_codec);
            EXPECT_EQ(f.audio.sample_rate, g.sample_rate);
            EXPECT_EQ(f.has_encrypt, g.encrypted);
            // Also checked on frames without an encryption block, where the type must read 0.
            EXPECT_EQ(f.encrypt.type, g.encrypted ? 1 : 0);
            EXPECT_EQ(f.encrypt.key_index, g.key_index);
            EXPECT_EQ(f.encrypt.encrypted_len, g.encrypted_len);
            EXPECT_EQ(zuq_starts_picture(f.type, f.video.codec, f.data), g.starts_picture);

            uint8_t h[zuq::kMaxHeaderSize];
            const size_t n = zuq_encode_header(f, h, sizeof(h));
            // The size worked out from type and encryption alone must match what the encoder
            // wrote.
            ASSERT_EQ((int)n, zuq_header_size(g.type, g.encrypted));
            // Header plus data must equal the golden frame byte for byte, so the encoder adds
            // nothing and drops nothing that the decoder read.
            EXPECT_EQ(std::string((const char *)h, n) + std::string(g.data), std::string(g.zuq));
            // With one byte too little room the encoder returns 0 instead of a partial length.
            EXPECT_EQ(zuq_encode_header(f, h, n - 1), 0u);
        }
        // The frame message is the header and the packed frame.
        EXPECT_EQ(g.message.substr(kHeaderSize), g.zuq);
    }
}

// Hostile and cut frames: each case says what the media servers' reading
// (whole frame) and the control services' (first piece) make of it.
struct ZuqCase {
    const char *name;
    std::string bytes;
    // What zuq_decode() must return under kWholeFrame; `none` means that this reader accepts the
    // bytes. The next field is the same for kFirstPiece.
    ZuqError whole;
    ZuqError piece;
};

std::string key_frame() { return std::string(golden::kZuqKeyFrame); }
// Works on its own copy, so calls can be nested to change several bytes, as the "no frame length"
// case does for bytes 4 to 7. `at` must lie inside the string.
std::string with(std::string s, size_t at, uint8_t v)
{
    s[at] = (char)v;
    return s;
}

std::string odd_block()
{
    // The explicit length is needed because the literal contains zero bytes. Bytes 4 to 7 give a
    // frame length of 4, matching "abcd". Byte 16 gives an extension area of 2 bytes, which holds
    // just the tag 0x55 and its length 0xf0, so the block claims 240 bytes in an input of 23.
    std::string s("zuq\xfb\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x01\x02\x55\xf0", 19);
    return s + "abcd";
}

std::vector<ZuqCase> zuq_cases()
{
    const std::string kf = key_frame();
    const std::string pf(golden::kZuqVideoFrame);
    // Each row changes one thing in a golden frame, so the error can be traced to it. In the
    // extension row byte 16 claims 200 bytes while 3 follow it. The row with one data byte missing
    // separates the rules: a whole frame must be complete, a first piece may have data still to
    // come.
    std::vector<ZuqCase> c = {
        {"empty", "", ZuqError::short_input, ZuqError::short_input},
        {"header only", kf.substr(0, 17), ZuqError::short_input, ZuqError::short_input},
        {"wrong magic", with(kf, 0, 'Z'), ZuqError::bad_magic, ZuqError::bad_magic},
        {"extension area past the end", with(pf.substr(0, 20), 16, 200), ZuqError::ext_overrun, ZuqError::ext_overrun},
        {"data cut short", kf.substr(0, kf.size() - 1), ZuqError::data_short, ZuqError::none},
        {"no frame length", with(with(with(with(pf, 4, 0), 5, 0), 6, 0), 7, 0), ZuqError::empty, ZuqError::empty},
        {"video block with no width", with(with(kf, 22, 0), 23, 0), ZuqError::bad_video, ZuqError::bad_video},
        // Extension length 1: the video block reaches past the area into the
        // data; the control services bound it by the input only.
        {"video block past the extension area", with(kf, 16, 1), ZuqError::block_overrun, ZuqError::none},
        // An unknown tag whose length runs past the area and the input: the
        // walk ends at the area, the input bound refuses it.
        {"unknown block past everything", odd_block(), ZuqError::none, ZuqError::block_overrun},
    };
    return c;
}

TEST(TolmWireZuq, HostileFramesAreRefusedWithTheirFault)
{
    for (const ZuqCase &c : zuq_cases()) {
        SCOPED_TRACE(c.name);
        ZuqFrame f;
        // Decoded a second time just to put the fault's text into the failure message.
        EXPECT_EQ(zuq_decode(sp(c.bytes), kWholeFrame, &f), c.whole) << zuq_error_text(zuq_decode(sp(c.bytes), kWholeFrame, &f));
        EXPECT_EQ(zuq_decode(sp(c.bytes), kFirstPiece, &f), c.piece) << zuq_error_text(zuq_decode(sp(c.bytes), kFirstPiece, &f));
    }
    // Every cut of every golden frame is refused as a whole frame and read
    // within its bytes (the sanitizer watches the exact-size copies).
    for (const golden::Frame &g : golden::kFrames) {
        // Starts at 0, the empty input, and stops one byte short of the full frame, the one length
        // that must decode.
        for (size_t n = 0; n < g.zuq.size(); ++n) {
            std::vector<uint8_t> cut(g.zuq.begin(), g.zuq.begin() + (long)n);
            ZuqFrame f;
            EXPECT_NE(zuq_decode(cut, kWholeFrame, &f), ZuqError::none) << g.name << " cut at " << n;
            (void)zuq_decode(cut, kFirstPiece, &f);
        }
    }
}

// Cuts the stream into reads of `size` bytes (each in its own buffer, gone
// after the read) and collects what the framer hands out.
std::vector<std::string> frame_whole(const std::string &all, const std::vector<size_t> &cuts)
{
    Framer fr;
    std::vector<std::string> got;
    size_t pos = 0;
    // `cuts` holds ascending positions, and n cuts make n + 1 reads, the last one running to the
    // end of the stream. With cuts {5} the reads are bytes 0 to 4 and the rest.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : all.size();
        std::vector<uint8_t> read(all.begin() + (long)pos, all.begin() + (long)end);
        pos = end;
        fr.offer(read);
        FramedMessage m;
        FrameStatus st;
        // Draining until need_more matters: `read` is destroyed at the end of this pass, and by
        // then the framer must have taken over what it still needs. offered() == 0 below confirms
        // that.
        while ((st = fr.next(m)) == FrameStatus::message) {
            EXPECT_TRUE(m.first && m.last);
            EXPECT_EQ(m.header.payload_len + kHeaderSize, m.bytes.size());
            got.push_back(str(m.bytes));
        }
        EXPECT_EQ(st, FrameStatus::need_more);
        EXPECT_EQ(fr.offered(), 0u);
    }
    // The stream ends on a message boundary, so nothing may be left over.
    EXPECT_EQ(fr.buffered(), 0u);
    return got;
}

std::vector<std::string> expected()
{
    std::vector<std::string> e;
    for (std::string_view m : golden::kStream) e.emplace_back(m);
    return e;
}

TEST(TolmWireFramer, WholeMessagesWhereverAReadEnds)
{
    const std::string all = whole_stream();
    // The cuts at 0 and at all.size() produce an empty read, which must change nothing.
    for (size_t cut = 0; cut <= all.size(); ++cut) ASSERT_EQ(frame_whole(all, {cut}), expected()) << "cut " << cut;
    for (size_t step : {1u, 2u, 5u, 7u, 64u}) {
        std::vector<size_t> cuts;
        // A step of 1 splits headers and payloads at all places; 64 lets one read end several
        // bytes into a message.
        for (size_t p = step; p < all.size(); p += step) cuts.push_back(p);
        ASSERT_EQ(frame_whole(all, cuts), expected()) << "reads of " << step;
    }
}

TEST(TolmWireFramer, PiecesOfABoundedBuffer)
{
    const std::string all = whole_stream();
    // The smallest piece, 6 bytes, just holds a header. The read steps run from far below to above
    // the piece sizes, so pieces are made both from many reads and from part of one.
    for (size_t piece : {6u, 7u, 20u, 64u, 2048u}) {
        for (size_t step : {1u, 3u, 100u, 4096u}) {
            Framer fr(FramerLimits{kMaxPayload, 0, piece});
            std::vector<std::string> got;
            std::string cur;
            for (size_t p = 0; p < all.size(); p += step) {
                // The last read is shorter when the step doesn't divide the stream's length.
                std::vector<uint8_t> read(all.begin() + (long)p, all.begin() + (long)std::min(all.size(), p + step));
                fr.offer(read);
                FramedMessage m;
                FrameStatus st;
                while ((st = fr.next(m)) == FrameStatus::message) {
                    EXPECT_LE(m.bytes.size(), piece);
                    // `cur` is empty exactly between messages, so `first` must be set on a
                    // message's opening piece and on no later one.
                    EXPECT_EQ(m.first, cur.empty());
                    cur += str(m.bytes);
                    if (m.last) {
                        got.push_back(cur);
                        cur.clear();
                    }
                }
                // An ASSERT, since after any other status the framer would hand out nothing more
                // and the comparison below would say less.
                ASSERT_EQ(st, FrameStatus::need_more);
            }
            EXPECT_EQ(got, expected()) << "piece " << piece << " reads of " << step;
        }
    }
}

// A type filter returns true for the types that may pass.
bool only_pings(uint16_t type) { return type == type::kHeartbeatPing; }

TEST(TolmWireFramer, HostileHeadersBreakTheStreamOnSight)
{
    struct Case {
        const char *name;
        FramerLimits limits;
        bool (*filter)(uint16_t);
        std::string bytes;
        // `messages` counts what is handed out before the framer stops, `end` is the status it
        // stops with, and `buffered` is what it still holds then.
        size_t messages;
        FrameStatus end;
        size_t buffered;
    };
    const std::string ping(golden::kPing);
    const std::string big("\x01\x02\x00\x40\x00\x01", 6);  // a payload one byte over 4 MiB
    // "GET / " read as a header gives the length bytes "T / ", 0x54202f20 or about 1.4 billion,
    // far over the payload bound. The two tail rows sit on either side of a 10-byte limit: 11
    // bytes overflow, 10 are kept. In the piece row the 6 buffered bytes are the refused message's
    // header.
    const std::vector<Case> cases = {
        {"payload over the bound, nothing kept for it", {}, nullptr, ping + big + "xx", 1, FrameStatus::too_long, 0},
        {"an HTTP request is no Tolm stream", {}, nullptr, "GET / HTTP/1.1\r\n", 0, FrameStatus::too_long, 0},
        {"a smaller bound of the session", {13, 0, 0}, nullptr, ping, 0, FrameStatus::too_long, 0},
        {"a type the filter refuses, on its header", {}, only_pings, ping + std::string(golden::kPong).substr(0, 6), 1,
         FrameStatus::refused_type, 0},
        {"a tail above what may be kept", {kMaxPayload, 10, 0}, nullptr, ping.substr(0, 11), 0, FrameStatus::overflow, 0},
        {"a tail within what may be kept", {kMaxPayload, 10, 0}, nullptr, ping.substr(0, 10), 0, FrameStatus::need_more,
         10},
        {"pieces: payload over the bound", {kMaxPayload, 0, 64}, nullptr, ping + big, 1, FrameStatus::too_long, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Framer fr(c.limits);
        // Set before any bytes are offered, as a type is judged on its header; nullptr means no
        // filter.
        fr.set_type_filter(c.filter);
        fr.offer(c.bytes.data(), c.bytes.size());
        FramedMessage m;
        size_t n = 0;
        FrameStatus st;
        while ((st = fr.next(m)) == FrameStatus::message) ++n;
        EXPECT_EQ(n, c.messages);
        EXPECT_EQ(st, c.end) << frame_status_text(st);
        EXPECT_EQ(fr.buffered(), c.buffered);
        if (st != FrameStatus::need_more) {
            // Broken until reset, whatever comes next.
            EXPECT_TRUE(fr.broken());
            fr.offer(ping.data(), ping.size());
            // A valid ping doesn't revive the stream: the same status comes back until reset().
            EXPECT_EQ(fr.next(m), st);
            fr.reset();
            fr.set_type_filter(nullptr);
            // The bound is raised as well, because the ping is too long for the row that allows 13
            // bytes.
            fr.set_max_payload(kMaxPayload);
            fr.offer(ping.data(), ping.size());
            EXPECT_EQ(fr.next(m), FrameStatus::message);
        }
    }
}

TEST(TolmWireFramer, KeptBytesOutliveTheRead)
{
    // A session that stops after its first message keeps the rest of the
    // read and goes on from it later, on another thread's turn.
    const std::string two = std::string(golden::kHandshakeReq) + std::string(golden::kPing) +
                            std::string(golden::kFrameKey).substr(0, 10);
    Framer fr;
    {
        std::vector<uint8_t> read(two.begin(), two.end());
        fr.offer(read);
        FramedMessage m;
        ASSERT_EQ(fr.next(m), FrameStatus::message);
        EXPECT_EQ(str(m.bytes), std::string(golden::kHandshakeReq));
        // keep() moves the unread rest of the read into the framer's own buffer, so the caller may
        // let go of its memory before all messages are taken.
        EXPECT_EQ(fr.keep(), FrameStatus::need_more);
        // Overwritten on purpose: a framer still pointing into the read would now hand out zeros.
        std::fill(read.begin(), read.end(), 0);
    }
    EXPECT_EQ(fr.buffered(), golden::kPing.size() + 10);
    FramedMessage m;
    // No new offer is needed; the ping comes from the kept bytes alone.
    ASSERT_EQ(fr.next(m), FrameStatus::message);
    EXPECT_EQ(str(m.bytes), std::string(golden::kPing));
    EXPECT_EQ(fr.next(m), FrameStatus::need_more);
    const std::string rest = std::string(golden::kFrameKey).substr(10) + std::string(golden::kPong);
    // The 10 kept bytes and this read must join into one key frame, with the pong following from
    // the same read.
    fr.offer(rest.data(), rest.size());
    ASSERT_EQ(fr.next(m), FrameStatus::message);
    EXPECT_EQ(str(m.bytes), std::string(golden::kFrameKey));
    ASSERT_EQ(fr.next(m), FrameStatus::message);
    EXPECT_EQ(str(m.bytes), std::string(golden::kPong));
    EXPECT_EQ(fr.next(m), FrameStatus::need_more);
    EXPECT_EQ(fr.buffered(), 0u);
}

TEST(TolmWireForms, KeyAgentRequestsAreTheTables)
{
    const KeyAgentField fields[] = {{golden::kKeyAgentKey1, golden::kKeyAgentValue1},
                                    {golden::kKeyAgentKey2, golden::kKeyAgentValue2}};
    std::string out;
    ASSERT_TRUE(key_agent_decrypt_request(golden::kKeyAgentRequestId, fields, out));
    EXPECT_EQ(out, std::string(golden::kKeyAgentDecrypt));
    // `out` still holds the previous request; the call replaces it instead of appending.
    ASSERT_TRUE(key_agent_master_key_request(golden::kKeyAgentRequestId, golden::kKeyAgentNamespace, out));
    EXPECT_EQ(out, std::string(golden::kKeyAgentMasterKeys));

    // Texts that are not UTF-8 are not sent.
    for (std::string_view bad : {std::string_view("\xff", 1), std::string_view("a\xc3", 2),
                                 std::string_view("\xed\xa0\x80", 3), std::string_view("\xc0\xaf", 2)}) {
        const KeyAgentField f[] = {{"k", bad}};
        EXPECT_FALSE(key_agent_decrypt_request("1", f, out));
        // A failed call empties `out`, so an old request can't be sent by mistake.
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(key_agent_master_key_request("1", bad, out));
    }
    std::string j;
    ASSERT_TRUE(append_json_string(j, std::string_view("\x01\x1f\x7f\t\b\f\r/", 8)));
    EXPECT_EQ(j, "\"\\u0001\\u001f\x7f\\t\\b\\f\\r/\"");

    // The lossy form between a template's quotes: the same escapes, each
    // byte that is no part of UTF-8 one U+FFFD, the rest as it came.
    const std::string fffd = "\xef\xbf\xbd";
    // `out` is the expected lossy text; `valid` says whether the strict form accepts the input, in
    // which case both give the same characters.
    struct Case {
        std::string_view in;
        std::string out;
        bool valid;
    } cases[] = {
        {std::string_view("a\"\\\n\x01", 5), "a\\\"\\\\\\n\\u0001", true},
        {"\xc3\xa9\xf0\x9f\x8e\xa5", "\xc3\xa9\xf0\x9f\x8e\xa5", true},
        {"\xff" "a", fffd + "a", false},
        {"a\xc3", "a" + fffd, false},
        {"\xc0\xaf", fffd + fffd, false},
        {"\xed\xa0\x80", fffd + fffd + fffd, false},
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, false},
        {"\xe6\x91", fffd + fffd, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(valid_utf8(c.in), c.valid);
        // The "<" stands for text already in the buffer and must survive both calls.
        std::string lossy = "<";
        append_json_chars_lossy(lossy, c.in);
        EXPECT_EQ(lossy, "<" + c.out);
        EXPECT_TRUE(valid_utf8(lossy));
        std::string strict = "<";
        EXPECT_EQ(append_json_string(strict, c.in), c.valid);
        // On refused input the strict form leaves the buffer as it was, without even an opening
        // quote.
        EXPECT_EQ(strict, c.valid ? "<\"" + c.out + "\"" : "<");
    }
}

TEST(TolmWireForms, ShortTokenLayout)
{
    EXPECT_EQ(short_token_signed_part(golden::kShortTokenUuid, golden::kShortTokenExpire),
              std::string(golden::kShortTokenSignedPart));
    const std::string sig(golden::kShortToken.substr(golden::kShortTokenSignedPart.size()));
    ASSERT_EQ(sig.size(), kShortTokenSignLen);
    // The MAC given here is 44 characters too long; the token takes its first kShortTokenSignLen
    // characters.
    EXPECT_EQ(short_token_compose(golden::kShortTokenSignedPart, sig + std::string(44, 'e')),
              std::string(golden::kShortToken));
    // One character too few gives an empty string, not a shorter token.
    EXPECT_EQ(short_token_compose(golden::kShortTokenSignedPart, sig.substr(1)), "");
}

}  // namespace
