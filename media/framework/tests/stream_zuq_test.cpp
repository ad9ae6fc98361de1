// The device side of a stream against a Tolm test server, on a real worker:
// handshake, media password, frames to the players, commands towards the
// transport, the messages that end it and the player time-out.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tests/stream_test_player.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;
using streamtest::PlayerKind;
using streamtest::PlayerProbe;
using streamtest::ReceivedFrame;
using streamtest::TaskConn;
using streamtest::TestPlayer;
using streamtest::wait_for;

namespace {

// The mode becomes the first path segment, the device the second, and the token the query. The
// transport gets back the token as written here, while the device it is told comes from the stream
// name and device id, so a test may put any device into the path.
std::string url_for(uint16_t port, const std::string &mode, const std::string &dev, const std::string &token)
{
    return "tolm://127.0.0.1:" + std::to_string(port) + "/" + mode + "/" + dev + "?token=" + token;
}

// Takes video and audio from the start of the test media and merges them with interleave. Counts
// are capped at what the media holds, so asking for too many gives a shorter list rather than an
// iterator past the end; compare against the size of the result, not against the count asked for.
// some_frames(2, 0) gives video alone.
std::vector<MediaFrame> some_frames(size_t video = 30, size_t audio = 20)
{
    const std::vector<MediaFrame> &v = h264_frames();
    const std::vector<MediaFrame> &a = aac_frames();
    std::vector<MediaFrame> vv(v.begin(), v.begin() + std::min(video, v.size()));
    std::vector<MediaFrame> aa(a.begin(), a.begin() + std::min(audio, a.size()));
    return interleave(vv, aa);
}

// The message is taken by non-const reference, so a caller needs a named message and cannot pass a
// temporary.
std::vector<uint8_t> encode(TolmMessage &m)
{
    std::vector<uint8_t> out;
    tolm_test_encode(m, &out);
    return out;
}

// Joins messages so that they leave in one write. Tests use it to put a message directly behind
// another, where the device side has to find the second one by the length of the first.
std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The transport's reply to the handshake request: result 0 accepts the device side, and the tests
// use -1 for a refusal.
std::vector<uint8_t> answer(int result)
{
    TolmMessagePayloadRes res;
    res.set_response_result(result);
    return encode(res);
}

// The frame data carried by a received frame message.
std::vector<uint8_t> frame_data(const ReceivedFrame &f, uint32_t *type = nullptr)
{
    TolmFrameData d;
    // Bytes that do not decode give an empty vector and leave *type as it was, so callers preset
    // it and a comparison with the expected data fails instead of reading through an unset
    // pointer.
    if (!d.decoder(reinterpret_cast<const char *>(f.bytes.data()), static_cast<int>(f.bytes.size()))) return {};
    if (type != nullptr) *type = d.get_frame_type();
    const ZuqFrameInfo &fi = d.get_frame_info();
    // Copied out, so the result does not depend on the decoder object, which ends here.
    return std::vector<uint8_t>(fi.pData, fi.pData + fi.frameLen);
}

// The socket end a player closes when it ends: read gives 0 then.
bool peer_sees_close(int fd, int timeout_ms)
{
    // Polls without blocking: -1 means nothing has arrived yet and the wait goes on, and a byte
    // that was still queued is read and dropped, one a round, until the end of the stream shows as
    // 0.
    return wait_for(
        [&]() {
            char b;
            ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
            return n == 0;
        },
        timeout_ms);
}

// Fixture with one server, one worker that runs the connections, and a task connection through
// which a test gets onto the worker's thread. Players are handed to the worker, and tests then
// watch them from outside through their probes. State of the stream itself is looked at inside
// with_device, on the thread that changes it.
class StreamZuq : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key pair has to exist before a device side connects: the handshake carries its
        // public half, and the media password comes back encrypted under it.
        ASSERT_EQ(server.get_rsa().generate_rsa_key(), 0);
        server.set_current_ms(get_system_ms());
        worker = std::make_unique<TolmWorker>(5000, false, framework_source_creator());
        ASSERT_EQ(worker->init(), 0);
        int peer = -1;
        // The connection is handed to the worker below and not deleted by the fixture; the pointer
        // is kept to run tasks. The constructor stores the other end of its socket in peer, which
        // stays with the fixture.
        tasks = new TaskConn(&server, 4000, &peer);
        peers.push_back(peer);
        worker->add_new_conn(tasks);
    }

    void TearDown() override
    {
        // The worker goes first, so it is no longer there to react when the far ends of its
        // connections' sockets are closed below.
        worker.reset();
        for (int fd : peers) close(fd);
    }

    // What a test keeps of a player. The connection is in the worker's hands, so tests only post
    // work to it; the probe is shared, so its counts and frames can still be read after the player
    // has ended.
    struct Player {
        TestPlayer *conn;
        std::shared_ptr<PlayerProbe> probe;
        int peer;
    };

    Player add_player(const TestPlayer::Setup &setup)
    {
        // Made before the player and held by both sides, so what the player records outlives it.
        auto probe = std::make_shared<PlayerProbe>();
        int peer = -1;
        auto *p = new TestPlayer(&server, m_handle, setup, probe, &peer);
        // Steps of two leave the number after each player's free for its upstream, whose request
        // carries the player's handle plus one: a player with 1000 leaves 1001 to the device side.
        m_handle += 2;
        peers.push_back(peer);
        worker->add_new_conn(p);
        return Player{p, probe, peer};
    }

    // Fills in the usual player. The device id is the stream name up to its first "_", so
    // "DEVA_0_01" gives "DEVA"; a name without "_" is taken whole, since substr then gets npos as
    // its length. A test whose device id holds a "_" has to set device_id afterwards.
    TestPlayer::Setup setup(const std::string &mode, const std::string &stream, const std::string &url,
                            PlayerKind kind = PlayerKind::Rtsp)
    {
        TestPlayer::Setup s;
        s.play_mode = mode;
        s.stream_name = stream;
        s.pull_url = url;
        s.device_id = stream.substr(0, stream.find('_'));
        s.kind = kind;
        return s;
    }

    // The stream's device side, looked at on the worker.
    template <class F>
    void with_device(const std::string &mode, const std::string &stream, F fn)
    {
        // Runs fn on the worker's thread, where the source may be touched without a lock. Callers
        // capture locals by reference and read them right after, so the task must have finished
        // when run returns. The source is used unchecked: name a mode and stream that a player was
        // added with. dev is null once the device side is gone. An ASSERT inside fn leaves only
        // fn, not the test.
        ASSERT_TRUE(tasks->run([&](TolmWorker *w) {
            Source *s = w->find(mode, stream);
            fn(s, dynamic_cast<TolmConnectionZuq *>(s->get_device_conn()));
        }));
    }

    // The order of these members matters: the server is built from the configuration and the
    // worker is declared after both, so destruction in reverse order never leaves the worker with
    // a server that is gone.
    TolmConfig config;

    TolmServer server{config};
    std::unique_ptr<TolmWorker> worker;
    TaskConn *tasks = nullptr;
    std::vector<int> peers;
    // Next free connection handle. It starts well below the 4000 of the task connection, which
    // leaves room for 1500 players in steps of two.
    int m_handle = 1000;
};

}  // namespace

TEST_F(StreamZuq, FramesReachEveryPlayerDecryptedOnTheWorker)
{
    std::vector<MediaFrame> frames = some_frames();
    TolmTestServerOptions opt;
    opt.frames = frames;
    opt.send_media_password = true;
    opt.cipher = test_cipher(128, 64, -1);
    // Makes the handshake depend on the token in the player's URL, so coming online already shows
    // that the token was passed on.
    opt.check_token = [](const TolmTestHandshake &h) { return h.token == "tok-A"; };
    TolmTestServer ts(opt);
    // Frames are held back until both players have joined. Otherwise the second would miss the
    // first ones and the comparison of complete lists below could not hold.
    ts.pause_frames(true);
    ASSERT_EQ(ts.start(), 0);

    const std::string stream = "DEVA_0_01";
    Player p1 = add_player(setup("live", stream, url_for(ts.port(), "live", "DEVA", "tok-A")));
    // The first player has to be online before the second is added, so that the second finds a
    // running device side and the request for a key frame can be put down to its joining.
    ASSERT_TRUE(wait_for([&]() { return p1.probe->online.load() == 1; }, 5000));
    std::vector<TolmTestHandshake> hs = ts.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].mode, "live");
    EXPECT_EQ(hs[0].stream_name, "DEVA");  // the stream name up to its first "_"
    EXPECT_EQ(hs[0].token, "tok-A");
    EXPECT_EQ(hs[0].role, 1);
    EXPECT_EQ(hs[0].public_key, server.get_rsa_public_key());
    EXPECT_EQ(p1.probe->connects.load(), 1);

    // A second player joins the running stream: no second connect, and the
    // device side asks the transport for a key frame.
    Player p2 = add_player(setup("live", stream, url_for(ts.port(), "live", "DEVA", "tok-A")));
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1, 5000));
    EXPECT_EQ(p2.probe->connects.load(), 0);
    EXPECT_EQ(ts.connection_count(), 1);

    ts.pause_frames(false);
    ASSERT_TRUE(ts.wait_all_frames_sent(10000));
    for (Player *p : {&p1, &p2}) {
        ASSERT_TRUE(wait_for([&]() { return p->probe->frame_count() >= frames.size(); }, 10000));
    }

    // The transport sent these frames encrypted, and they are compared with the clear originals. A
    // match in each position shows that decryption, order and completeness are right for both
    // players, and that decrypting for one did not spoil the data of the other.
    for (Player *p : {&p1, &p2}) {
        std::vector<ReceivedFrame> got = p->probe->snapshot();
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            uint32_t type = 0;
            EXPECT_EQ(got[i].type, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
            EXPECT_EQ(frame_data(got[i], &type), frames[i].data) << "frame " << i;
            EXPECT_EQ(type, static_cast<uint32_t>(zuq_frame_type(frames[i])));
            EXPECT_EQ(got[i].key, frames[i].kind == MediaKind::H264 && frames[i].key) << "frame " << i;
            // Frames are delivered on the thread that started the player, the worker's, and not on
            // the test's. Player code depends on this when it handles frames without a lock.
            EXPECT_TRUE(pthread_equal(got[i].thread, p->probe->start_thread)) << "frame " << i;
            EXPECT_FALSE(pthread_equal(got[i].thread, pthread_self()));
        }
    }
    with_device("live", stream, [](Source *s, TolmConnectionZuq *dev) {
        ASSERT_NE(dev, nullptr);
        // The connect counted while the device side was being opened has been given back. A count
        // left over would make the source look busy with a connect that had ended.
        EXPECT_EQ(s->get_connecting(), 0);
        EXPECT_EQ(dev->get_state(), 1);
        EXPECT_EQ(dev->get_cipher().enable, 1u);
    });

    // The transport closes: both players are told and end.
    ts.close_client();
    for (Player *p : {&p1, &p2}) {
        ASSERT_TRUE(wait_for([&]() { return p->probe->closed.load(); }, 5000));
        EXPECT_EQ(p->probe->offline.load(), 1);
        EXPECT_TRUE(peer_sees_close(p->peer, 2000));
    }
    // When the transport closes, the device side leaves the source and the players unsubscribe, so
    // neither remains registered in it.
    with_device("live", stream, [](Source *s, TolmConnectionZuq *dev) {
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(s->get_client_count(), 0u);
    });
}

// The handshake names the stream's device: the stream name up to its first
// "_", or the whole device id when that id holds a "_" itself (a camera
// behind a platform), since the transport checks the token's device
// against it.
TEST_F(StreamZuq, HandshakeNamesTheWholeDevice)
{
    // Columns are the stream name, the player's device id and the name expected in the handshake.
    // "plat_0f3a_1_00" cut at its first "_" would give "plat", which is not the device; as the id
    // "plat_0f3a" begins the stream name, that id is sent whole.
    struct Case {
        const char *stream, *device, *named;
    } cases[] = {
        {"DEVB_1_00", "DEVB", "DEVB"},
        {"plat_0f3a_1_00", "plat_0f3a", "plat_0f3a"},
        {"plat_0f3a_2_01", "plat_0f3a", "plat_0f3a"},
        // A device that is not the stream's start changes nothing.
        {"REC9_x_1", "OTHER", "REC9"},
        {"NOCUT", "", "NOCUT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        // A transport for each case, so its first handshake is the one of this case.
        TolmTestServerOptions opt;
        opt.frames = some_frames(2, 0);
        TolmTestServer ts(opt);
        ts.pause_frames(true);
        ASSERT_EQ(ts.start(), 0);
        TestPlayer::Setup s = setup("live", c.stream, url_for(ts.port(), "live", "dev", "tok"));
        // Replaces the id that setup() cut at the first "_", which would be "plat" for the
        // platform cases. The URL names "dev" throughout, so the expected names cannot come from
        // there.
        s.device_id = c.device;
        Player p = add_player(s);
        ASSERT_TRUE(wait_for([&]() { return ts.handshakes().size() == 1; }, 5000));
        EXPECT_EQ(ts.handshakes()[0].stream_name, c.named);
        // The player has to end before this round's transport and probe go out of scope, so that
        // nothing of it reaches into the next case.
        ts.close_client();
        ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000));
    }
}

TEST_F(StreamZuq, HandshakeAnswerSplitAcrossReads)
{
    std::vector<MediaFrame> frames = some_frames(4, 0);
    ZuqStreamInfo info;
    std::vector<uint8_t> first_frames;
    for (const MediaFrame &f : frames) {
        std::vector<uint8_t> m = make_tolm_frame_message(f, info);
        first_frames.insert(first_frames.end(), m.begin(), m.end());
    }
    std::vector<uint8_t> ans = answer(0);
    // A message starts with two bytes of type and four of length. The cuts fall inside the type
    // (1), inside the length (3 and 5), exactly behind the header (6), four bytes into the payload
    // (10) and before the last byte. In each position the part already read has to be kept until
    // the rest comes.
    for (size_t split : {size_t(1), size_t(3), size_t(5), size_t(6), size_t(10), ans.size() - 1}) {
        TolmTestServerOptions opt;
        opt.auto_answer_handshake = false;
        TolmTestServer ts(opt);
        ASSERT_EQ(ts.start(), 0);
        // A stream name for each cut, such as "SPLIT3_0_01", gives each round a source of its own
        // with nothing left from the round before.
        std::string stream = "SPLIT" + std::to_string(split) + "_0_01";
        Player p = add_player(setup("live", stream, url_for(ts.port(), "live", "SPLIT", "t")));
        ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, 1, 5000));
        ts.send_raw(std::vector<uint8_t>(ans.begin(), ans.begin() + static_cast<long>(split)));
        // Gives the worker time to read the first part alone. Without the pause both writes could
        // arrive in one read, and the check that the player is not yet online would prove little.
        usleep(100 * 1000);
        EXPECT_EQ(p.probe->online.load(), 0) << split;
        // The rest of the answer and the first frames in one write: they
        // are handled in the same read, after the device came online.
        std::vector<uint8_t> rest(ans.begin() + static_cast<long>(split), ans.end());
        ts.send_raw(concat({rest, first_frames}));
        ASSERT_TRUE(wait_for([&]() { return p.probe->frame_count() >= frames.size(); }, 5000)) << split;
        EXPECT_EQ(p.probe->online.load(), 1);
        // The frames that came in together with the end of the answer must be neither lost nor
        // changed by the switch from handshake to stream.
        std::vector<ReceivedFrame> got = p.probe->snapshot();
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frame_data(got[i]), frames[i].data);
        ts.close_client();
        ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000));
    }
}

TEST_F(StreamZuq, MessagesThatAreSkipped)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    Player p = add_player(setup("live", "SKIP_0_01", url_for(ts.port(), "live", "SKIP", "t")));
    ASSERT_TRUE(wait_for([&]() { return p.probe->online.load() == 1; }, 5000));

    TolmMessageHeartBeatPong pong;
    pong.set_heart_beat(30);
    TolmMessagePayloadPlaybackProgressInfo progress;
    progress.set_playback_file_duration(100);
    TolmMessagePayloadLiveStreamTypeChange changed;
    changed.set_stream_type(2);
    TolmFrameMetaData meta;
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("2", 1);
    // Each entry is a complete message that the device side must step over. To do so it has to use
    // up header and payload exactly: the unknown 0x0500 has length 3, so 6 + 3 = 9 bytes go. A
    // second handshake answer and user data that does not parse are among them; neither may end
    // the stream.
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> skipped = {
        {"pong 0x0402", encode(pong)},
        {"progress 0x0210", encode(progress)},
        {"stream type 0x0212", encode(changed)},
        {"unused 0x0211", {0x02, 0x11, 0, 0, 0, 2, 'h', 'i'}},
        {"metadata 0x0101", encode(meta)},
        {"speed 0x0201", encode(speed)},
        {"answer slot 0x0204", {0x02, 0x04, 0, 0, 0, 0}},
        {"talk start 0x020C", {0x02, 0x0c, 0, 0, 0, 2, '{', '}'}},
        {"handshake again 0x0002", answer(0)},
        {"unknown 0x0500", {0x05, 0x00, 0, 0, 0, 3, 1, 2, 3}},
        {"garbage user data 0x0104", {0x01, 0x04, 0, 0, 0, 3, 'a', 'b', 'c'}},
    };
    // One frame for each skipped message, all video, so frame i can be matched with case i.
    std::vector<MediaFrame> frames = some_frames(skipped.size(), 0);
    ZuqStreamInfo info;
    for (size_t i = 0; i < skipped.size(); ++i) {
        // The frame follows in the same write. It arrives intact only if the message before it was
        // skipped by its exact length; one byte too many or too few would leave the parser out of
        // step.
        ts.send_raw(concat({skipped[i].second, make_tolm_frame_message(frames[i], info)}));
        ASSERT_TRUE(wait_for([&]() { return p.probe->frame_count() >= i + 1; }, 3000)) << skipped[i].first;
        EXPECT_TRUE(ts.client_connected()) << skipped[i].first;
        EXPECT_EQ(frame_data(p.probe->snapshot()[i]), frames[i].data) << skipped[i].first;
    }
    EXPECT_FALSE(p.probe->closed.load());
}

TEST_F(StreamZuq, MessagesThatEndTheDeviceSide)
{
    TolmMessageEventNotify ev305(0x0305);
    ev305.set_notify_event(783);
    TolmMessageEventNotify ev306(0x0306);
    ev306.set_notify_event(774);
    TolmMessageEventNotify ev30f(0x030F);
    ev30f.set_notify_event(783);
    // The header announces 20 bytes and the buffer is filled up to 6 + 20 = 26, so the message is
    // complete and has to be refused for its contents, not waited for.
    std::vector<uint8_t> bad_frame = {0x01, 0x02, 0, 0, 0, 20};
    bad_frame.resize(26, 'x');  // no "zuq" magic
    // With answer_first the bytes meet a device side whose handshake was accepted; without it they
    // arrive in place of the answer.
    struct Case {
        const char *name;
        bool answer_first;
        std::vector<uint8_t> bytes;
    };
    // The lengths are chosen with care. The oversized frame claims 0x7fffffff bytes but sends
    // three, so it must be refused from its header alone, as waiting for the rest would never end.
    // The media password claims 0x0100 = 256 bytes and brings all of them, so it is the decryption
    // that fails.
    const std::vector<Case> cases = {
        {"event 0x0301", true, {0x03, 0x01, 0, 0, 0, 0}},
        {"event 0x0305", true, encode(ev305)},
        {"event 0x0306", true, encode(ev306)},
        {"event 0x030E", true, {0x03, 0x0e, 0, 0, 0, 2, '{', '}'}},
        {"event 0x030F", true, encode(ev30f)},
        {"talk stop answer 0x020F", true, {0x02, 0x0f, 0, 0, 0, 0}},
        {"frame that does not unpack", true, bad_frame},
        {"length far beyond any frame", true, {0x01, 0x02, 0x7f, 0xff, 0xff, 0xff, 'z', 'u', 'q'}},
        {"media password that does not decrypt", true, concat({{0x01, 0x03, 0, 0, 1, 0}, std::vector<uint8_t>(256, 0x5a)})},
        {"handshake refused", false, answer(-1)},
        {"frame before the answer", false, concat({{0x01, 0x02, 0, 0, 0, 1}, {0}})},
        {"answer that is not JSON", false, {0x00, 0x02, 0, 0, 0, 3, 'a', 'b', 'c'}},
    };
    int n = 0;
    for (const Case &c : cases) {
        TolmTestServerOptions opt;
        opt.auto_answer_handshake = false;
        TolmTestServer ts(opt);
        ASSERT_EQ(ts.start(), 0);
        // Numbered names (END0_0_01, END1_0_01 and so on) keep a case from joining a source that
        // the one before has just ended.
        std::string stream = "END" + std::to_string(n++) + "_0_01";
        Player p = add_player(setup("live", stream, url_for(ts.port(), "live", "END", "t")));
        ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, 1, 5000)) << c.name;
        ts.send_raw(c.answer_first ? concat({answer(0), c.bytes}) : c.bytes);
        ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000)) << c.name;
        // Told once, not once for the message and again for the closing of the connection.
        EXPECT_EQ(p.probe->offline.load(), 1) << c.name;
        EXPECT_TRUE(ts.wait_client_gone(5000)) << c.name;
        EXPECT_EQ(p.probe->frame_count(), 0u) << c.name;
    }
}

TEST_F(StreamZuq, MediaPasswordThatIsNoRecordEndsTheDeviceSide)
{
    TolmTestServerOptions opt;
    opt.auto_answer_handshake = false;
    TolmTestServer ts(opt);
    ASSERT_EQ(ts.start(), 0);
    Player p = add_player(setup("live", "PWD_0_01", url_for(ts.port(), "live", "PWD", "t")));
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, 1, 5000));
    // Properly wrapped under the device side's key, but not a record.
    std::string not_a_record = "{\"encrypt_enable\":1}";
    // wrapped_len goes in as the size of the buffer and comes back as the length written, which is
    // then the length of the user data.
    unsigned char wrapped[512];
    int wrapped_len = sizeof(wrapped);
    // The key comes from the handshake the transport received, so the device side can unwrap the
    // result. The test thereby gets past decryption and reaches the check of the record, which
    // lacks the key, the IV and the lengths.
    ASSERT_EQ(ts.rsa().crypt_by_3rd_public_key(ts.handshakes()[0].public_key.c_str(),
                                               reinterpret_cast<const unsigned char *>(not_a_record.data()),
                                               static_cast<int>(not_a_record.size()), wrapped, wrapped_len),
              0);
    TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    pw.set_user_data(reinterpret_cast<const char *>(wrapped), wrapped_len);
    ts.send_raw(concat({answer(0), encode(pw)}));
    ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000));
    EXPECT_TRUE(ts.wait_client_gone(5000));
}

TEST_F(StreamZuq, KeyFrameFlag)
{
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t codec;
        std::vector<uint8_t> data;
        bool key;
    };
    const std::vector<Case> cases = {
        {"h264 sps behind 4-byte code", 250, 1, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}, true},
        {"h264 idr first", 250, 1, {0, 0, 0, 1, 0x65, 0x88, 0x84}, false},
        {"h264 sps behind 3-byte code", 250, 1, {0, 0, 1, 0x67, 0x42}, true},
        {"h264 delimiter then sps", 250, 1, {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42}, true},
        {"h264 sps after the slice does not count", 250, 1, {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67}, false},
        {"h265 vps", 250, 2, {0, 0, 0, 1, 0x40, 0x01, 0x0c}, true},
        {"h265 idr first", 250, 2, {0, 0, 0, 1, 0x26, 0x01}, false},
        {"other codec", 250, 7, {1, 2, 3}, true},
        {"p frame", 251, 1, {0, 0, 0, 1, 0x67}, false},
        {"audio", 249, 1, {0, 0, 0, 1, 0x67}, false},
        {"h264 empty", 250, 1, {}, false},
        {"h264 one byte", 250, 1, {0}, false},
        {"h264 four bytes", 250, 1, {0, 0, 0, 1}, false},
        {"h264 start code only", 250, 1, {0, 0, 1}, false},
    };
    for (const Case &c : cases) {
        // An exact-size heap copy: a read past the frame shows up under ASan.
        std::unique_ptr<unsigned char[]> buf(new unsigned char[c.data.size() ? c.data.size() : 1]);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.data.empty()) memcpy(buf.get(), c.data.data(), c.data.size());
        // The empty frame is passed as a null pointer with size 0, so the size has to be checked
        // before the first byte is looked at.
        EXPECT_EQ(TolmConnectionZuq::is_key_frame(c.type, c.codec, c.data.empty() ? nullptr : buf.get(),
                                                  static_cast<uint32_t>(c.data.size())),
                  c.key)
            << c.name;
    }
    // Every key frame of the test media is one; no other video frame is.
    for (const MediaFrame &f : h264_frames()) {
        EXPECT_EQ(TolmConnectionZuq::is_key_frame(static_cast<uint32_t>(zuq_frame_type(f)), 1, f.data.data(),
                                                  static_cast<uint32_t>(f.data.size())),
                  f.key);
    }
}

TEST_F(StreamZuq, PlaybackCommandsGoToTheTransport)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    const std::string stream = "VOD1_0_k";
    Player p = add_player(setup("vod", stream, url_for(ts.port(), "vod", "VOD1", "t")));
    // This player has no URL, so it depends on the stream the first one opens. Adding it second
    // matters for that reason.
    Player r = add_player(setup("vod", stream, "", PlayerKind::Rtmp));
    ASSERT_TRUE(wait_for([&]() { return p.probe->online.load() == 1; }, 5000));
    // Both players must have started before the commands, as the test later counts on an RTSP and
    // an RTMP player sharing the stream.
    ASSERT_TRUE(wait_for([&]() { return r.probe->started.load(); }, 5000));

    std::vector<int> results;
    // The commands go through the source, as a player's would, and on the worker. Asking for the
    // speed already set counts as success too, so the results are all 0 whether or not a message
    // was sent.
    with_device("vod", stream, [&](Source *s, TolmConnectionZuq *dev) {
        ASSERT_NE(dev, nullptr);
        results.push_back(s->notify_device_vod_speed("1"));  // already the speed: nothing sent
        results.push_back(s->notify_device_vod_speed("2"));
        results.push_back(s->notify_device_vod_speed("2"));
        results.push_back(s->notify_device_vod_speed("1/4"));
        results.push_back(s->notify_device_vod_file_skip(42));
        results.push_back(s->notify_device_vod_time_skip(5000000000123ull));
        EXPECT_EQ(dev->get_cur_speed(), "1/4");
    });
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0}));
    // The start time was sent last, and one connection keeps its order. Once it is here the
    // earlier commands have arrived as well, and the list below is complete.
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME, 1, 5000));
    std::vector<std::string> speeds;
    for (const TolmTestMessage &m : ts.received()) {
        const char *b = reinterpret_cast<const char *>(m.bytes.data());
        int n = static_cast<int>(m.bytes.size());
        if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) {
            TolmMessagePayloadPlaybackSpeedReq req;
            ASSERT_TRUE(req.decoder(b, n));
            speeds.push_back(req.get_playback_speed());
        } else if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP) {
            TolmMessagePayloadPlaybackSkipReq req;
            ASSERT_TRUE(req.decoder(b, n));
            EXPECT_EQ(req.get_playback_skip_start_pos(), 42);
        } else if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME) {
            TolmMessagePayloadPlaybackStartTimeReq req;
            ASSERT_TRUE(req.decoder(b, n));
            EXPECT_EQ(req.get_playback_start_pos(), 5000000000123ull);
        }
    }
    // Four speed requests, two messages: "1" was the speed at the start and the second "2" changed
    // nothing.
    EXPECT_EQ(speeds, (std::vector<std::string>{"2", "1/4"}));
    EXPECT_EQ(ts.received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP), 1u);
    // No key-frame requests in playback.
    EXPECT_EQ(ts.received_count(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME), 0u);

    // The transport is ready: with an RTSP and an RTMP player the transfer
    // is started once, by a header-only 0x020B.
    TolmMessageVodDownReady ready;
    ts.send_message(ready);
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START, 1, 5000));
    // Leaves time for a second start message to arrive, which the count below would then show;
    // checking at once could pass too early.
    usleep(200 * 1000);
    EXPECT_EQ(ts.received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START), 1u);
    for (const TolmTestMessage &m : ts.received()) {
        if (m.type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START) {
            EXPECT_EQ(m.bytes, (std::vector<uint8_t>{0x02, 0x0b, 0, 0, 0, 0}));
        }
    }

    // The recording is over: the RTMP player learns it.
    TolmMessagePayloadPlaybackFileOver over;
    ts.send_message(over);
    ASSERT_TRUE(wait_for([&]() { return r.probe->vod_over.load() == 1; }, 5000));

    // The device's talk information reaches the RTMP player.
    std::string talk = "{\"method\":\"audio_codec_info\",\"param\":{},\"audio_code\":1,\"sample\":8000,"
                       "\"bitwidth\":16,\"channel\":1}";
    TolmUserData info(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    info.set_user_data(talk.data(), static_cast<int>(talk.size()));
    ts.send_message(info);
    ASSERT_TRUE(wait_for(
        [&]() {
            // The worker's thread appends to this list while the test reads it, hence the lock
            // here and below.
            std::lock_guard<std::mutex> l(r.probe->mu);
            return !r.probe->talk_infos.empty();
        },
        5000));
    {
        std::lock_guard<std::mutex> l(r.probe->mu);
        // The player gets codec, sample rate, channels and bit width in this order, unlike the
        // JSON, where the bit width comes before the channel.
        EXPECT_EQ(r.probe->talk_infos[0], (std::vector<int>{1, 8000, 1, 16}));
    }
    EXPECT_FALSE(p.probe->closed.load());
}

TEST_F(StreamZuq, TalkAudioGoesOutAndTalkStartsAfterTheHandshake)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    const std::string stream = "TALK1_0_k";
    Player p = add_player(setup("talk", stream, url_for(ts.port(), "talk", "TALK1", "t")));
    // The test sends nothing to cause this message: the device side asks for talk by itself once
    // the handshake is accepted.
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_TALK_START, 1, 5000));
    for (const TolmTestMessage &m : ts.received()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_TALK_START) continue;
        TolmMessageTalkStart start;
        ASSERT_TRUE(start.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())));
        // Preset to -1, so the 0 expected below has to come from the decoded message: the request
        // carries no talk information.
        int len = -1;
        start.get_talk_infomation(len);
        EXPECT_EQ(len, 0);
    }
    const std::vector<MediaFrame> &audio = g711a_frames();
    ASSERT_FALSE(audio.empty());
    ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    std::vector<uint8_t> talk = make_tolm_frame_message(audio[0], info);
    // Values that no successful send returns, so the checks after the task also show that it got
    // as far as sending.
    int sent = -1;
    int other = -1;
    with_device("talk", stream, [&](Source *s, TolmConnectionZuq *dev) {
        ASSERT_NE(dev, nullptr);
        OstnetSharedPtrMessage msg;
        // The buffer is allocated with new[] and left to the message by create; the test does not
        // free it. The same holds for the command below.
        char *bytes = new char[talk.size()];
        memcpy(bytes, talk.data(), talk.size());
        msg.create(bytes, static_cast<int>(talk.size()));
        msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
        sent = s->send_to_device(&msg, 0, nullptr);
        // Only frames are talk audio.
        OstnetSharedPtrMessage cmd;
        char *c = new char[6]{0x02, 0x09, 0, 0, 0, 0};
        cmd.create(c, 6);
        cmd.set_data_type(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME);
        // A message that is not a frame is dropped without an error: the result is 0, and the
        // count below shows that nothing was sent.
        other = s->send_to_device(&cmd, 0, nullptr);
    });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(other, 0);
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 1, 5000));
    usleep(100 * 1000);
    EXPECT_EQ(ts.received_count(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME), 0u);
    for (const TolmTestMessage &m : ts.received()) {
        if (m.type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
            // The talk frame reaches the transport byte for byte as it was handed in, header
            // included.
            EXPECT_EQ(m.bytes, talk);
        }
    }
    EXPECT_FALSE(p.probe->closed.load());
}

// The transport's talk-start answer names the audio its device takes: the
// talk players are told that format (a mu-law back channel gets mu-law).
// Answers that refuse or do not read change nothing and end nothing.
TEST_F(StreamZuq, TalkStartAnswerGivesThePlayersTheTalkFormat)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    const std::string stream = "TALK2_0_k";
    Player r = add_player(setup("talk", stream, url_for(ts.port(), "talk", "TALK2", "t"), PlayerKind::Rtmp));
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_TALK_START, 1, 5000));
    // Wraps the parameters into a talk-start answer with the given result. The parameters travel
    // as a string inside the payload, so they can be broken while the payload around them still
    // reads.
    auto answer_of = [](const std::string &param, int result) {
        TolmMessageTalkStartResp a;
        a.set_talk_param(param.data(), static_cast<int>(param.size()));
        a.set_response_result(result);
        return encode(a);
    };
    // Builds the message by hand for payloads the encoder would not write. The length is put into
    // a single byte, so a payload may have at most 255 bytes.
    auto raw = [](const std::string &payload) {
        std::vector<uint8_t> b = {0x02, 0x0d, 0, 0, 0, static_cast<uint8_t>(payload.size())};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<int> format;  // empty: the players hear nothing
    };
    // Formats are listed as codec, sample rate, channels, bit width. Values the answer leaves out
    // are passed on as 0, so an answer with only the codec gives {2, 0, 0, 0}.
    const std::vector<Case> cases = {
        {"mu-law as bridgeline writes it",
         answer_of("{\"audio_codec\": 2, \"sample\": 8000, \"bitwidth\": 16, \"channel\": 1}", 0), {2, 8000, 1, 16}},
        {"a-law 16 kHz stereo", answer_of("{\"audio_codec\":1,\"sample\":16000,\"bitwidth\":16,\"channel\":2}", 0),
         {1, 16000, 2, 16}},
        {"only the codec", answer_of("{\"audio_codec\":2}", 0), {2, 0, 0, 0}},
        {"refused", answer_of("{\"audio_codec\":2,\"sample\":8000,\"bitwidth\":16,\"channel\":1}", 1), {}},
        {"parameters that are no JSON", answer_of("abc", 0), {}},
        {"parameters that are a list", answer_of("[2,8000]", 0), {}},
        {"empty parameters", answer_of("", 0), {}},
        {"payload that is no JSON", raw("xyz"), {}},
        // A missing key keeps its default, as in every Tolm decoder: result 0.
        {"payload without a result", raw("{\"param\":\"{\\\"audio_codec\\\":2}\"}"), {2, 0, 0, 0}},
        {"empty payload", {0x02, 0x0d, 0, 0, 0, 0}, {}},
    };
    // After each case a well-formed answer with a sample rate of its own
    // shows that the case was read (and, for the ignored ones, changed
    // nothing) and that the device side still runs.
    size_t seen = 0;
    // A rate that none of the cases uses, raised by one after each, so a marker cannot be mistaken
    // for a case's format or for an earlier marker.
    int marker_rate = 44100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker =
            "{\"audio_codec\":1,\"sample\":" + std::to_string(marker_rate) + ",\"bitwidth\":16,\"channel\":1}";
        ts.send_raw(concat({c.bytes, answer_of(marker, 0)}));
        // An ignored case adds the marker alone, the others their own format as well. The first
        // case starts at 0 and waits for 2 entries; after the three formats 6 are there, and the
        // refused answer waits for 7.
        const size_t want = seen + (c.format.empty() ? 1 : 2);
        ASSERT_TRUE(wait_for(
            [&]() {
                std::lock_guard<std::mutex> l(r.probe->mu);
                return r.probe->talk_infos.size() >= want;
            },
            5000));
        std::lock_guard<std::mutex> l(r.probe->mu);
        // The marker was sent behind the case, so once the count is reached the case has been
        // dealt with. The exact comparison then catches an ignored answer that was announced after
        // all.
        ASSERT_EQ(r.probe->talk_infos.size(), want);
        if (!c.format.empty()) {
            EXPECT_EQ(r.probe->talk_infos[seen], c.format);
        }
        EXPECT_EQ(r.probe->talk_infos[want - 1], (std::vector<int>{1, marker_rate, 1, 16}));
        seen = want;
        ++marker_rate;
        EXPECT_TRUE(ts.client_connected());
    }
    EXPECT_FALSE(r.probe->closed.load());
}

TEST_F(StreamZuq, DeviceSideTakesTheClientTimeoutOfTheLiveSectionItIsBuiltWith)
{
    // Not the process-wide configuration's (its default is 30000): the
    // section the builder hands in.
    sections::PlayModeTimeouts live;
    live.client_timeout = 1234;
    // Differs from the client time-out, so taking the wrong field of the section would show.
    live.device_timeout = 5;
    // Built without socket or source and never given to the worker, so the test owns it and
    // deletes it itself.
    auto *dev = new TolmConnectionZuq(m_handle++, -1, CONN_TOLM, "tolm://127.0.0.1:1/live", &server, nullptr, live);
    EXPECT_EQ(dev->get_client_timeout_ms(), 1234);
    delete dev;
}

TEST_F(StreamZuq, LiveDeviceSideWaitsForTheClientTimeout)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    const std::string stream = "LIVET_0_01";
    Player p = add_player(setup("live", stream, url_for(ts.port(), "live", "LIVET", "t")));
    ASSERT_TRUE(wait_for([&]() { return p.probe->online.load() == 1; }, 5000));
    with_device("live", stream, [&](Source *, TolmConnectionZuq *dev) {
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->get_client_timeout_ms(), 30000);  // server.live.client_timeout by default
        // Shortened to keep the test quick, and set on the worker because the running device side
        // uses the value there.
        dev->set_client_timeout_ms(800);
    });

    // The player leaves; a new one within the time-out gets the same stream.
    p.conn->post([](TestPlayer *self) { self->conn_close(); });
    ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000));
    // 200 ms of the 800 pass without a player; the transport must still be connected.
    usleep(200 * 1000);
    EXPECT_TRUE(ts.client_connected());
    Player again = add_player(setup("live", stream, url_for(ts.port(), "live", "LIVET", "t")));
    ASSERT_TRUE(ts.wait_received(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 1, 5000));
    // Longer than the whole time-out. If the wait begun by the first player's leaving were still
    // running, it would end the stream here although a player is back.
    usleep(1000 * 1000);
    EXPECT_TRUE(ts.client_connected());
    EXPECT_EQ(ts.connection_count(), 1);
    EXPECT_EQ(again.probe->connects.load(), 0);

    // Without any player the device side closes once the time-out passed.
    uint64_t left = tolm_test_now_ms();
    again.conn->post([](TestPlayer *self) { self->conn_close(); });
    ASSERT_TRUE(ts.wait_client_gone(5000));
    uint64_t waited = tolm_test_now_ms() - left;
    // The lower bound leaves 100 ms for coarse timers; the upper one is far from the default of
    // 30000, so it also shows that the shortened value was used.
    EXPECT_GE(waited, 700u);
    EXPECT_LT(waited, 3000u);
    with_device("live", stream, [](Source *s, TolmConnectionZuq *dev) {
        EXPECT_EQ(dev, nullptr);
        EXPECT_TRUE(s->is_idle());
    });
}

TEST_F(StreamZuq, RecordingDeviceSideClosesWithItsLastPlayer)
{
    TolmTestServer ts;
    ASSERT_EQ(ts.start(), 0);
    const std::string stream = "VODC_0_k";
    Player p = add_player(setup("vod", stream, url_for(ts.port(), "vod", "VODC", "t")));
    ASSERT_TRUE(wait_for([&]() { return p.probe->online.load() == 1; }, 5000));
    uint64_t left = tolm_test_now_ms();
    p.conn->post([](TestPlayer *self) { self->conn_close(); });
    ASSERT_TRUE(ts.wait_client_gone(5000));
    // The time-out keeps its default here, so closing within two seconds shows that a recording
    // does not wait for another player as a live stream does.
    EXPECT_LT(tolm_test_now_ms() - left, 2000u);  // far below the client time-out
}

TEST_F(StreamZuq, RefusedConnectEndsThePlayers)
{
    // A port with nothing listening on it, so the connect is refused instead of timing out.
    int port = free_tcp_port();
    ASSERT_GT(port, 0);
    const std::string stream = "NOPE_0_01";
    Player p = add_player(setup("live", stream, url_for(static_cast<uint16_t>(port), "live", "NOPE", "t")));
    ASSERT_TRUE(wait_for([&]() { return p.probe->closed.load(); }, 5000));
    // The player is told the device is offline just as when a running stream ends, although it
    // never came online.
    EXPECT_EQ(p.probe->offline.load(), 1);
    EXPECT_EQ(p.probe->connects.load(), 1);
    // A failed connect must leave the source as if none had been tried: no device side, no connect
    // still counted, and idle.
    with_device("live", stream, [](Source *s, TolmConnectionZuq *dev) {
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(s->get_connecting(), 0);
        EXPECT_TRUE(s->is_idle());
    });
}
