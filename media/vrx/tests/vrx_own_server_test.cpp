// The library against a small server of our own.  The publisher stream (the stack's
// server session on a socket): what VRX_SendFrame queues is what the
// server receives, the extension commands of the server reach the program
// as events and are answered, custom data goes both ways.  The same server
// session driven by ffmpeg as an RTMP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/rtmp_test_bytes.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "vrx.h"
#include "vrx_simple.h"
#include "vrx_test_server.h"

namespace {

namespace rt = rtmp_test;
using namespace qorv::test;

// What the library's callbacks report, shared with the waiting test. The lock covers every member.
// events and null_text grow together, so entry i of one belongs to entry i of the other.
struct Book {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> events;
    std::vector<bool> null_text;
    std::vector<std::string> custom;
};
// Never deleted, so a callback that runs late, even while the process is exiting, still finds a
// live lock and live vectors.
Book *g_book = new Book();

// Keeps only the type and whether a text came with it. A test can therefore tell a null text from
// an empty one without holding on to the library's pointer.
void on_event(void *, void *, int type, const char *text)
{
    std::lock_guard<std::mutex> l(g_book->lock);
    g_book->events.push_back(type);
    g_book->null_text.push_back(text == nullptr);
    g_book->changed.notify_all();
}

// Copies the bytes by length, so a payload with zero bytes stays whole and nothing points into the
// library's buffer after the return. Other data types are ignored, which keeps custom equal to the
// list of custom messages alone.
void on_data(void *, void *, int type, void *data, int length, int, int)
{
    if (type != VRX_DATATYPE_CUSTOM) return;
    std::lock_guard<std::mutex> l(g_book->lock);
    g_book->custom.emplace_back((const char *)data, (size_t)length);
    g_book->changed.notify_all();
}

// Searches the whole history since SetUp instead of waiting for the next event. An event that came
// before the call still counts, and none is used up, so asking for the same type twice does not
// prove that it happened twice. Gives up with false after 20 seconds.
bool saw_event(int type)
{
    std::unique_lock<std::mutex> l(g_book->lock);
    return g_book->changed.wait_for(l, std::chrono::seconds(20), [&] {
        for (int e : g_book->events)
            if (e == type) return true;
        return false;
    });
}

// The explicit lengths are needed wherever a literal holds a zero byte. Without the 10 this one
// would end after five bytes, and kStart would be an empty string.
const std::string kSps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10);
const std::string kPps("\x68\xce\x3c\x80", 4);
const std::string kStart("\0\0\0\1", 4);
const std::string kIdr("\x65\x88\x84\x21\xa0", 5);
const std::string kSlice("\x41\x9a\x02\x03", 4);

// An Annex B access unit: parameter sets and picture, each behind a four-byte start code. The
// bodies the server sees carry the same units behind lengths instead.
std::string key_frame() { return kStart + kSps + kStart + kPps + kStart + kIdr; }

// The FLV bodies the server must see for those frames.
std::string sequence_header()
{
    // 0x17 is a key frame in AVC, the next 0 marks a sequence header, and three zero bytes give
    // the composition time. Then comes the decoder configuration: version 1, profile,
    // compatibility and level (42 c0 1e, equal to bytes 1 to 3 of kSps), ff for four-byte unit
    // lengths and e1 for one SPS. With the 10-byte SPS and 4-byte PPS the body is 11 + 2 + 10 + 1
    // + 2 + 4 = 30 bytes.
    return std::string("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1", 11) + rt::be(kSps.size(), 2) + kSps +
           std::string(1, '\x01') + rt::be(kPps.size(), 2) + kPps;
}
// Only the picture itself, with its start code replaced by a four-byte length: 5 + 4 + 5 = 14
// bytes. The SPS and PPS sent along in key_frame() must not show up here.
std::string key_body() { return std::string("\x17\x01\x00\x00\x00", 5) + rt::be(kIdr.size(), 4) + kIdr; }
// The same layout as a key frame, but 0x27 marks an inter frame.
std::string inter_body() { return std::string("\x27\x01\x00\x00\x00", 5) + rt::be(kSlice.size(), 4) + kSlice; }

// Returns the library's own result: the full size when the frame is taken, -1 when it is refused.
// A taken frame is not necessarily a sent one, so the tests check the server's side separately.
int send(void *h, int type, const std::string &data, int ts)
{
    return VRX_SendFrame(h, type, (void *)data.data(), (int)data.size(), ts, 0);
}

class VrxPublish : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The book outlives each test, so it is emptied before the callbacks are registered.
            // Otherwise a CONNECTED event left by an earlier test would satisfy saw_event at once.
            std::lock_guard<std::mutex> l(g_book->lock);
            g_book->events.clear();
            g_book->null_text.clear();
            g_book->custom.clear();
        }
        VRX_RegisterCallback(on_event, on_data);
    }
    // The callbacks are registered without a handle and so do not belong to one connection; they
    // are taken out again for the tests that follow.
    void TearDown() override { VRX_RegisterCallback(nullptr, nullptr); }
};

TEST_F(VrxPublish, QueueBelowTheMinimumIsRefused)
{
    // 131071 is one byte short of 128 KiB. The refusal shows as a null handle, so there is nothing
    // to close.
    EXPECT_EQ(VRX_Connect("rtmp://127.0.0.1:1/live/x", 1, 131071, nullptr), nullptr);
}

TEST_F(VrxPublish, FramesExtensionCommandsAndCustomDataAgainstOurServer)
{
    vrx_test::TestRtmpServer server;
    ASSERT_GT(server.port(), 0);
    // The 1 after the address makes this handle a publisher; the player test passes 0 there.
    void *h = VRX_Connect(server.url("live/cam?token=secret").c_str(), 1, 1 << 20, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_CONNECTED));
    {
        auto l = server.lock();
        // The query stays part of the stream name the server is given.
        EXPECT_EQ(server.published, "cam?token=secret");
        EXPECT_EQ(server.commands,
                  (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream", "publish"}));
    }
    size_t seen = 0;
    // The messages the server received since the last look.
    auto next = [&](size_t want) {
        // Waits for at least `want` new messages but returns whatever is new, so the callers' size
        // checks also catch a message too many. On a timeout the result is simply shorter. Copying
        // and moving `seen` happen under one lock, so a message arriving meanwhile is neither lost
        // nor returned twice.
        std::vector<vrx_test::Received> got;
        server.wait([&] { return server.media.size() >= seen + want; }, 10000);
        auto l = server.lock();
        got.assign(server.media.begin() + (long)seen, server.media.end());
        seen = server.media.size();
        return got;
    };

    VRX_METADATA md{};
    md.width = 320;
    md.height = 240;
    // The rate is a fraction: 25000 / 1000 gives the framerate of 25 expected in the metadata.
    md.frameRateNum = 25000;
    md.frameRateDen = 1000;
    md.audioType = VRX_DATATYPE_G711A;
    md.sampleRate = 8000;
    md.bitsPerSample = 16;
    md.channels = 1;
    // Metadata goes through the same call as the frames, with the record itself as data and its
    // size as the result.
    ASSERT_EQ(VRX_SendFrame(h, VRX_DATATYPE_METADATA, &md, (int)sizeof(md), 0, 0), (int)sizeof(md));
    EXPECT_EQ(VRX_SendFrame(h, VRX_DATATYPE_METADATA, &md, 8, 0, 0), -1);  // not a whole record
    // Before the first key frame with its parameter sets, video and audio
    // are taken and dropped.
    EXPECT_EQ(send(h, VRX_DATATYPE_H264_P, kStart + kSlice, 0), (int)(kStart + kSlice).size());
    EXPECT_EQ(send(h, VRX_DATATYPE_G711A, "\xd5\xd5", 0), 2);
    // Refused outright, unlike the two frames before it, which report their full size although
    // they never reach the server.
    EXPECT_EQ(send(h, VRX_DATATYPE_H264_I, "no start code", 0), -1);
    // The first frame with parameter sets opens the stream: this one call makes two messages, the
    // sequence header and the picture, both stamped 40.
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 40), (int)key_frame().size());
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_P, kStart + kSlice, 80), (int)(kStart + kSlice).size());
    ASSERT_EQ(send(h, VRX_DATATYPE_G711A, "\xd5\xd4", 80), 2);
    // The same parameter sets again: no second sequence header.
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 120), (int)key_frame().size());
    // Compared byte for byte, so the order of the properties counts as much as their values. Some
    // values are converted from the record: 16 bits per sample become an audiosamplesize of 2
    // (bytes), one channel becomes stereo 0, and both codec ids are FLV numbers, 7 for AVC and 7
    // for G.711 A-law.
    const std::string metadata =
        rt::str("@setDataFrame") + rt::str("onMetaData") + rt::object(rt::prop("copyright", rt::str("brakmont")) +
                                           rt::prop("publisherver", rt::str(VRX_GetVersion())) +
                                           rt::prop("width", rt::num(320)) + rt::prop("height", rt::num(240)) +
                                           rt::prop("framerate", rt::num(25)) + rt::prop("videocodecid", rt::num(7)) +
                                           rt::prop("audiosamplerate", rt::num(8000)) +
                                           rt::prop("audiosamplesize", rt::num(2)) + rt::prop("stereo", rt::num(0)) +
                                           rt::prop("audiocodecid", rt::num(7)) + rt::prop("audiochannels", rt::num(1)));
    struct Want {
        uint8_t type;
        uint32_t ts;
        std::string body;
    };
    // Nothing stands here for the early slice and audio, nor for the two refused calls. The audio
    // header 0x72 is format 7 in the upper half and 16-bit mono in the lower. The key frame at 120
    // has one entry only, since its parameter sets were already known.
    const std::vector<Want> want = {
        {18, 0, metadata},           {9, 40, sequence_header()}, {9, 40, key_body()},
        {9, 80, inter_body()},       {8, 80, "\x72\xd5\xd4"},    {9, 120, key_body()},
    };
    std::vector<vrx_test::Received> got = next(want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].timestamp, want[i].ts);
        EXPECT_EQ(got[i].body, want[i].body);
    }

    // A key-frame request: event 17 with no text, answered by its id.
    server.send_command(rt::str("ZMV.InsertKeyframe") + rt::num(5) + rt::null() + rt::null());
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_INSKEYFRAME));
    // The reply has to repeat the 5 of the request, followed by two nulls; the whole body is
    // compared, not just the name.
    const std::string answer5 = rt::str("_result") + rt::num(5) + rt::null() + rt::null();
    EXPECT_TRUE(server.wait([&] {
        for (auto &c : server.raw_commands)
            if (c == answer5) return true;
        return false;
    }));
    {
        // The matching index in null_text tells whether that very event came without a text.
        std::lock_guard<std::mutex> l(g_book->lock);
        for (size_t i = 0; i < g_book->events.size(); ++i)
            if (g_book->events[i] == VRX_EVENTTYPE_INSKEYFRAME) {
                EXPECT_TRUE(g_book->null_text[i]);
            }
    }

    // Video off: nothing queued goes out, a keep-alive keeps the line in
    // use, a key frame meanwhile empties the queue behind the metadata.
    server.send_command(rt::str("ZMV.EnableVideo") + rt::num(6) + rt::null() +
                        rt::object(rt::prop("enable", rt::boolean(false))));
    // The event shows that the client has handled the command. Sending the next frames before it
    // could let them go out while video was still on.
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_VIDEODISABLED));
    // While video is off, frames are still accepted with their full size; the caller sees no
    // error.
    EXPECT_EQ(send(h, VRX_DATATYPE_H264_P, kStart + kSlice, 160), (int)(kStart + kSlice).size());
    EXPECT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 200), (int)key_frame().size());
    // The first keep-alive of this session: transaction number 1 and timestamp 0. Waiting for it
    // also gives wrongly released frames time to reach the server before the media count is
    // checked.
    const std::string keep_alive =
        rt::str("ZMV.KeepAlive") + rt::num(1) + rt::null() + rt::object(rt::prop("timestamp", rt::num(0)));
    EXPECT_TRUE(server.wait([&] {
        for (auto &c : server.raw_commands)
            if (c == keep_alive) return true;
        return false;
    }));
    {
        auto l = server.lock();
        EXPECT_EQ(server.media.size(), seen);  // nothing sent while video is off
    }
    server.send_command(rt::str("ZMV.EnableVideo") + rt::num(7) + rt::null() +
                        rt::object(rt::prop("enable", rt::boolean(true))));
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_VIDEOENABLED));
    // This one frame brings three messages: the metadata again, the sequence header again although
    // the parameter sets are unchanged, and the picture. The timestamp of 240 shows that it is
    // this key frame and not the one sent at 200.
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 240), (int)key_frame().size());
    got = next(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].body, metadata);
    EXPECT_EQ(got[1].body, sequence_header());
    EXPECT_EQ(got[2].body, key_body());
    EXPECT_EQ(got[2].timestamp, 240u);

    // Custom data both ways (the server announced the extension).
    ASSERT_EQ(send(h, VRX_DATATYPE_CUSTOM, "abc", 0), 3);
    got = next(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, rt::str("onCustomData") + rt::object(rt::prop("data", rt::long_str("abc"))));
    server.send_data(rt::str("onCustomData") + rt::object(rt::prop("data", rt::long_str("hello"))));
    {
        std::unique_lock<std::mutex> l(g_book->lock);
        // The program gets only the inner text, "hello", without the message name and the object
        // around it.
        ASSERT_TRUE(g_book->changed.wait_for(l, std::chrono::seconds(10), [] { return !g_book->custom.empty(); }));
        EXPECT_EQ(g_book->custom, std::vector<std::string>{"hello"});
    }

    // A keep-alive without its value breaks the extension: the session ends.
    server.send_command(rt::str("ZMV.KeepAlive") + rt::num(8) + rt::null());
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_DISCONNECTED));
    // After the session has ended the handle still exists but refuses frames, and it still has to
    // be closed.
    EXPECT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 280), -1);
    VRX_Close(h);
}

// A publisher closed right after its last frames still delivers them.
TEST_F(VrxPublish, CloseSendsWhatIsQueued)
{
    vrx_test::TestRtmpServer server;
    void *h = VRX_Connect(server.url("live/tail").c_str(), 1, 1 << 22, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_CONNECTED));
    // Ten of these frames, 200005 bytes each, make about 2 MB. That fits the 4 MiB queue, so each
    // send succeeds, yet it is enough data that some is likely to be waiting when the close comes.
    const std::string big = kStart + std::string("\x41", 1) + std::string(200000, '\x5a');
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 0), (int)key_frame().size());
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(send(h, VRX_DATATYPE_H264_P, big, i * 40), (int)big.size());
    VRX_Close(h);
    // Twelve messages: the sequence header, the key frame and ten inter frames.
    EXPECT_TRUE(server.wait([&] { return server.media.size() == 12u; })) << server.media.size();
}

// Every kind of audio frame goes out behind its FLV audio tag header.
TEST_F(VrxPublish, AudioFramesGetTheirTagHeaders)
{
    vrx_test::TestRtmpServer server;
    void *h = VRX_Connect(server.url("live/audio").c_str(), 1, 1 << 20, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_CONNECTED));
    // Audio is dropped until a key frame with its parameter sets has been sent, so this must come
    // first even in a test of audio alone.
    ASSERT_EQ(send(h, VRX_DATATYPE_H264_I, key_frame(), 0), (int)key_frame().size());
    // The upper half of the first byte is the FLV sound format: 7 for A-law, 8 for mu-law, 10 for
    // AAC. AAC has a second byte, 0 for the configuration and 1 for a raw frame. The configuration
    // body needs its explicit length because of that zero.
    const struct {
        int type;
        std::string data;
        std::string body;
    } cases[] = {
        {VRX_DATATYPE_G711A, "\xd5\xd4", "\x72\xd5\xd4"},
        {VRX_DATATYPE_G711U, "\xff\x7f", "\x82\xff\x7f"},
        {VRX_DATATYPE_AAC_CONFIG, "\x12\x10", std::string("\xaf\x00\x12\x10", 4)},
        {VRX_DATATYPE_AAC, "\x21\x10\x05", "\xaf\x01\x21\x10\x05"},
    };
    int ts = 0;
    for (const auto &c : cases) ASSERT_EQ(send(h, c.type, c.data, ts += 20), (int)c.data.size());
    const size_t total = 2 + std::size(cases);  // sequence header and key frame first
    ASSERT_TRUE(server.wait([&] { return server.media.size() >= total; }, 10000));
    auto l = server.lock();
    ASSERT_EQ(server.media.size(), total);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(server.media[2 + i].type, 8);
        EXPECT_EQ(server.media[2 + i].body, cases[i].body);
    }
    // Released before the close, so that the server's lock is not held while the session is being
    // shut down.
    l.unlock();
    VRX_Close(h);
}

// The simple client interface step by step: handshake, connect, publish,
// messages both ways, the server's close.
class VrxPlay : public VrxPublish {};

// A player whose server writes in quick succession reads what arrived in one
// go per period: every message still comes, in order; after the stream has
// gone quiet, the next message comes without the period's wait being stuck.
TEST_F(VrxPlay, BurstsAndAMessageAfterAQuietSpellAllArriveInOrder)
{
    vrx_test::TestRtmpServer server;
    // A player: the 0 after the address selects playing, and it is given a queue size of 0, where
    // a publisher was refused with 131071.
    void *h = VRX_Connect(server.url("live/cam").c_str(), 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(saw_event(VRX_EVENTTYPE_CONNECTED));
    auto custom = [](const std::string &text) {
        return rt::str("onCustomData") + rt::object(rt::prop("data", rt::long_str(text)));
    };
    // Grows over the rounds and is compared with the whole book each time, at 200, 400 and 600
    // entries. A lost, doubled or swapped message from an earlier round would therefore show as
    // well.
    std::vector<std::string> want;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            want.push_back(std::to_string(round) + "/" + std::to_string(i));
            server.send_data(custom(want.back()));
        }
        // Everything delivered before the next round: the stream is quiet
        // in between.
        std::unique_lock<std::mutex> l(g_book->lock);
        ASSERT_TRUE(g_book->changed.wait_for(l, std::chrono::seconds(20),
                                             [&] { return g_book->custom.size() >= want.size(); }));
        EXPECT_EQ(g_book->custom, want);
    }
    VRX_Close(h);
}

// A connect answer of the server's own (a _result whose information
// object carries `data`), as a command message body.
std::string connect_answer_with(vrx::VrxAmf0Any *data)
{
    vrx::VrxConnectAppResPacket res;
    res.props->set("fmsVer", vrx::VrxAmf0Any::str("FMS/3,5,3,888"));
    // The client reads this back through vrx_get_peer_extprotocol.
    res.props->set("extprotocol", vrx::VrxAmf0Any::str("zmv1.0"));
    res.info->set("level", vrx::VrxAmf0Any::str("status"));
    res.info->set("code", vrx::VrxAmf0Any::str("NetConnection.Connect.Success"));
    res.info->set("data", data);
    vrx::VrxMessageHeader header;
    std::unique_ptr<char[]> body;
    int size = 0;
    // An encoding failure gives an empty string, which the caller asserts against before it
    // connects.
    if (vrx::vrx_encode_packet_message(0, &res, 0, header, body, size) != 0 || size <= 0) return "";
    return std::string(body.get(), (size_t)size);
}

// The server's identity in its connect answer comes out of
// vrx_connect_app2: each text cut to its buffer (a version of 40
// characters to 31), the numbers truncated toward zero; a value of another
// type leaves its output empty, and a "data" that is an object rather than
// an ECMA array tells nothing at all.
TEST(VrxSimple, ConnectApp2ReadsTheServersIdentity)
{
    const std::string version = "1.2.3-" + std::string(34, 'v');  // 40 characters
    vrx::VrxAmf0EcmaArray *ecma = vrx::VrxAmf0Any::ecma_array();
    ecma->set("vrx_server_ip", vrx::VrxAmf0Any::str("10.1.2.3"));
    ecma->set("vrx_server", vrx::VrxAmf0Any::str("edge-7"));
    ecma->set("vrx_primary_authors", vrx::VrxAmf0Any::number(5));  // not a text
    ecma->set("vrx_version", vrx::VrxAmf0Any::str(version.c_str()));
    // Fractions on both sides of zero tell truncation from rounding down: 12.9 must give 12 and
    // -3.7 must give -3, where rounding down would give -4.
    ecma->set("vrx_id", vrx::VrxAmf0Any::number(12.9));
    ecma->set("vrx_pid", vrx::VrxAmf0Any::number(-3.7));
    vrx::VrxAmf0Object *object = vrx::VrxAmf0Any::object();
    object->set("vrx_server", vrx::VrxAmf0Any::str("edge-7"));
    object->set("vrx_id", vrx::VrxAmf0Any::number(12));
    // A null version stands for the first 31 characters of the long one, which the check below
    // works out.
    struct Case {
        const char *name;
        vrx::VrxAmf0Any *data;
        const char *ip, *server, *version;
        int id, pid;
    } cases[] = {{"an ECMA array", ecma, "10.1.2.3", "edge-7", nullptr, 12, -3},
                 {"an object", object, "", "", "", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrx_test::TestRtmpServer server;
        {
            // Set before the client connects, since the answer goes out during vrx_connect_app2.
            auto l = server.lock();
            server.connect_answer = connect_answer_with(c.data);
            ASSERT_FALSE(server.connect_answer.empty());
        }
        vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(server.url("live/identity").c_str(), "zmv1.0");
        ASSERT_EQ(vrx::vrx_simple_handshake(r), 0);
        // ver has 32 bytes, which leaves 31 characters and the terminator.
        char ip[128], name[128], authors[128], ver[32];
        // The outputs start with values that no case expects: 'x' bytes in authors and 7 in both
        // numbers. An empty text or a 0 afterwards must have been written by the call and cannot
        // be left over.
        memset(authors, 'x', sizeof authors);
        int id = 7, pid = 7;
        ASSERT_EQ(vrx::vrx_connect_app2(r, ip, name, authors, ver, &id, &pid), 0);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_STREQ(name, c.server);
        EXPECT_STREQ(authors, "");
        EXPECT_EQ(std::string(ver), c.version ? c.version : version.substr(0, 31));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(pid, c.pid);
        EXPECT_STREQ(vrx::vrx_get_peer_extprotocol(r), "zmv1.0");
        vrx::vrx_rtmp_destroy(r);
    }
}

TEST(VrxSimple, PublishesAndReadsStepByStep)
{
    vrx_test::TestRtmpServer server;
    vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(server.url("live/simple").c_str(), "zmv1.0");
    ASSERT_NE(r, nullptr);
    // Publishing needs the handshake and the connect first. The refusal does no harm: the same
    // handle goes through the proper order right after.
    EXPECT_EQ(vrx::vrx_publish_stream(r), -1);  // out of order
    ASSERT_EQ(vrx::vrx_simple_handshake(r), 0);
    ASSERT_EQ(vrx::vrx_connect_app(r), 0);
    EXPECT_STREQ(vrx::vrx_get_peer_extprotocol(r), "zmv1.0");
    vrx::vrx_set_recv_timeout(r, 10 * 1000 * 1000);
    ASSERT_EQ(vrx::vrx_publish_stream(r), 0);
    {
        auto l = server.lock();
        EXPECT_EQ(server.published, "simple");
    }
    const std::string body = key_body();
    // The packet is allocated with malloc, and the test neither frees nor touches it after
    // vrx_write_packet. Packets from vrx_read_packet go the other way: the test frees each one.
    char *p = (char *)malloc(body.size());
    memcpy(p, body.data(), body.size());
    ASSERT_EQ(vrx::vrx_write_packet(r, 9, 1234, p, (int)body.size()), 0);
    ASSERT_TRUE(server.wait([&] { return !server.media.empty(); }));
    {
        auto l = server.lock();
        EXPECT_EQ(server.media[0].type, 9);
        EXPECT_EQ(server.media[0].timestamp, 1234u);
        EXPECT_EQ(server.media[0].body, body);
    }
    const std::string custom = rt::str("onCustomData") + rt::object(rt::prop("data", rt::long_str("x")));
    server.send_data(custom);
    EXPECT_GT(vrx::vrx_wait_can_read(r, 10000), 0);
    int type = 0, size = 0;
    uint32_t ts = 0;
    char *data = nullptr;
    // The server's answers to the earlier commands may still be unread, so packets are taken and
    // freed until the data message (type 18) comes.
    for (;;) {
        ASSERT_EQ(vrx::vrx_read_packet(r, &type, &ts, &data, &size, 0), 0);
        if (type == 18) break;
        free(data);  // the server's command answers
    }
    EXPECT_EQ(std::string(data, (size_t)size), custom);
    free(data);
    // 3073 bytes are the plain RTMP handshake in one direction, 1 + 1536 + 1536. More than that
    // means the messages after it are counted too.
    EXPECT_GT(vrx::vrx_get_nsend_bytes(r), 3073);
    EXPECT_GT(vrx::vrx_get_nrecv_bytes(r), 3073);
    server.drop();
    int rc = 0;
    // Packets that arrived before the drop may still be read with success; the loop frees them and
    // stops at the first error, which must be the 1007 of a connection that is gone.
    do {
        rc = vrx::vrx_read_packet(r, &type, &ts, &data, &size, 0);
        if (rc == 0) free(data);
    } while (rc == 0);
    EXPECT_EQ(rc, 1007);
    vrx::vrx_rtmp_destroy(r);

    vrx::vrx_rtmp_t none = vrx::vrx_rtmp_create("rtmp://127.0.0.1:1/live/x", "");
    // No connection can be made to this address, and it is the handshake, not the create, that
    // reports it. The handle still has to be destroyed.
    EXPECT_EQ(vrx::vrx_simple_handshake(none), 1012);
    vrx::vrx_rtmp_destroy(none);
    EXPECT_STREQ(vrx::vrx_type2string(9), "Video");
    EXPECT_STREQ(vrx::vrx_type2string(20), "Unknown");
}

bool has_command(vrx_test::TestRtmpServer &server, const std::string &name, int ms = 20000)
{
    // An encoded AMF0 string starts with its length, so comparing the beginning of the command
    // matches the whole name: a longer name with the same start differs in the length already.
    const std::string head = rt::str(name);
    return server.wait(
        [&] {
            for (auto &c : server.raw_commands)
                if (c.compare(0, head.size(), head) == 0) return true;
            return false;
        },
        ms);
}

// The layout shared by the test's commands: name, transaction number 0, null, and an object that
// is empty when no properties are given.
std::string bandwidth(const std::string &name, const std::string &props = "")
{
    return rt::str(name) + rt::num(0) + rt::null() + rt::object(props);
}

// Filled by the client thread and read only after its join. A ret still at -100 means the check
// was never reached because the handshake or the connect failed.
struct BandwidthRun {
    int ret = -100;
    int64_t start = 0, end = 0;
    int values[6] = {0, 0, 0, 0, 0, 0};
};

// The client's part of the bandwidth test against the exchange our server
// drives; the server's play data and an unexpected packet are dropped.
TEST(VrxBandwidth, ClientPlaysItsPartOfTheExchange)
{
    const std::string text = "VRX band check data from server's publishing......";
    const struct {
        const char *name;
        std::string start_publish;
        int ret;
    } cases[] = {
        {"whole exchange", rt::prop("duration_ms", rt::num(600)) + rt::prop("limit_kbps", rt::num(2000)), 0},
        {"no duration", rt::prop("limit_kbps", rt::num(2000)), 2025},
        {"no rate", rt::prop("duration_ms", rt::num(600)), 2025},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vrx_test::TestRtmpServer server;
        BandwidthRun run;
        // The check blocks until the exchange is over, so the client runs on its own thread while
        // this one plays the server's side.
        std::thread client([&] {
            vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(server.url("live/bw").c_str(), "");
            if (vrx::vrx_simple_handshake(r) == 0 && vrx::vrx_connect_app(r) == 0) {
                vrx::vrx_set_recv_timeout(r, 20 * 1000 * 1000);
                run.ret = vrx::vrx_bandwidth_check(r, &run.start, &run.end, &run.values[0], &run.values[1],
                                                   &run.values[2], &run.values[3], &run.values[4], &run.values[5]);
            }
            vrx::vrx_rtmp_destroy(r);
        });
        // The first command shows that a client is there to receive what the server sends next.
        EXPECT_TRUE(server.wait([&] { return !server.commands.empty(); }));
        server.send_command(bandwidth("onVrxBandCheckPlaying"));  // before the start: dropped
        // From here each step waits for the client's answer before the next is sent, which keeps
        // both sides at the same point of the exchange.
        server.send_command(bandwidth("onVrxBandCheckStartPlayBytes"));
        EXPECT_TRUE(has_command(server, "onVrxBandCheckStartingPlayBytes"));
        for (int i = 0; i < 3; ++i) server.send_command(bandwidth("onVrxBandCheckPlaying", rt::prop("0", rt::str(text))));
        server.send_command(bandwidth("onVrxBandCheckStopPlayBytes"));
        EXPECT_TRUE(has_command(server, "onVrxBandCheckStoppedPlayBytes"));
        server.send_command(bandwidth("onVrxBandCheckStartPublishBytes", c.start_publish));
        EXPECT_TRUE(has_command(server, "onVrxBandCheckStartingPublishBytes"));
        // With a value missing the client still answers the start of publishing and then gives up
        // with 2025. The remaining steps would wait for commands that do not come, so the case
        // ends here, with the results untouched.
        if (c.ret != 0) {
            client.join();
            EXPECT_EQ(run.ret, c.ret);
            EXPECT_EQ(run.values[0], 0);
            continue;
        }
        // The client announces the end of its publishing by itself; the server then sends a
        // command of the same name, and the client confirms with Stopped.
        EXPECT_TRUE(has_command(server, "onVrxBandCheckStopPublishBytes"));
        {
            // The publishing packets carry 1, 3, 5 ... values.
            auto l = server.lock();
            std::vector<std::string> publishing;
            const std::string head = rt::str("onVrxBandCheckPublishing");
            for (auto &cmd : server.raw_commands)
                if (cmd.compare(0, head.size(), head) == 0) publishing.push_back(cmd);
            EXPECT_GE(publishing.size(), 3u);
            std::string props;
            // props and i carry over from one packet to the next, so each adds two values to those
            // before: packet 0 has value 0, packet 1 has values 0 to 2, packet 2 has 0 to 4. The
            // size check in the condition keeps a short list from being indexed after the
            // expectation above has failed.
            for (int n = 0, i = 0; n < 3 && publishing.size() >= 3; ++n) {
                for (; i < 2 * n + 1; ++i) props += rt::prop(std::to_string(i), rt::str(text));
                EXPECT_EQ(publishing[(size_t)n], bandwidth("onVrxBandCheckPublishing", props)) << n;
            }
        }
        server.send_command(bandwidth("onVrxBandCheckStopPublishBytes"));
        EXPECT_TRUE(has_command(server, "onVrxBandCheckStoppedPublishBytes"));
        server.send_command(bandwidth("onVrxBandCheckFinished",
                                      rt::prop("play_kbps", rt::num(100)) + rt::prop("publish_kbps", rt::num(200)) +
                                          rt::prop("play_bytes", rt::num(300)) +
                                          rt::prop("publish_bytes", rt::num(400)) +
                                          rt::prop("play_time", rt::num(500))));
        EXPECT_TRUE(has_command(server, "finalClientPacket"));
        client.join();
        EXPECT_EQ(run.ret, 0);
        // No publish_time in the finish packet: that one stays 0.
        EXPECT_EQ(std::vector<int>(run.values, run.values + 6), (std::vector<int>{100, 200, 300, 400, 500, 0}));
        // The client must publish for at least the 600 ms asked for in duration_ms.
        EXPECT_GE(run.end - run.start, 600);
    }
}

// The server session driven by ffmpeg as the RTMP client: an encoder-style
// publish whose every frame arrives.
TEST(VrxServerSession, FfmpegPublishesIntoTheServerSession)
{
    vrx_test::TestRtmpServer server;
    H264Params vp;
    // 2000 ms at the 25 frames per second given to ffmpeg are the 50 pictures counted at the end.
    vp.duration_ms = 2000;
    const std::string video = make_h264_file(vp);
    ASSERT_FALSE(video.empty());
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    ChildProcess ff({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "h264", "-framerate", "25", "-i", video, "-c",
                     "copy", "-f", "flv", server.url("live/ff")},
                    o);
    ASSERT_EQ(ff.wait_exit(60000), 0);
    // The messages are counted only once the connection is closed, when no more can arrive from
    // ffmpeg.
    ASSERT_TRUE(server.wait([&] { return server.closed_connections == 1; }));
    auto l = server.lock();
    EXPECT_EQ(server.published, "ff");
    ASSERT_GE(server.commands.size(), 3u);
    EXPECT_EQ(server.commands.front(), "connect");
    EXPECT_NE(std::find(server.commands.begin(), server.commands.end(), "publish"), server.commands.end());
    int video_messages = 0, sequence_headers = 0, data = 0;
    for (const auto &m : server.media) {
        // AVC packet type 0 the sequence header, 1 a picture (2, the end
        // of the sequence, closes ffmpeg's stream).
        if (m.type == 9 && m.body.size() > 1 && m.body[1] == 0) ++sequence_headers;
        if (m.type == 9 && m.body.size() > 1 && m.body[1] == 1) ++video_messages;
        if (m.type == 18) ++data;
    }
    EXPECT_EQ(sequence_headers, 1);
    EXPECT_EQ(video_messages, 50);
    EXPECT_GE(data, 1);  // @setDataFrame onMetaData
}

}  // namespace
