// The Tolm test server and client talk to each other the way a transport and
// a media server do; later tests rely on both ends being right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;

namespace {

// Up to 30 video and 20 audio frames in timestamp order. The video part reaches past frame 25, so
// it holds two key frames as well as P frames, and the std::min calls keep the iterators inside
// shorter media.
std::vector<MediaFrame> some_frames()
{
    const std::vector<MediaFrame> &v = h264_frames();
    const std::vector<MediaFrame> &a = aac_frames();
    std::vector<MediaFrame> video(v.begin(), v.begin() + std::min<size_t>(30, v.size()));
    std::vector<MediaFrame> audio(a.begin(), a.begin() + std::min<size_t>(20, a.size()));
    return interleave(video, audio);
}

}  // namespace

TEST(StreamTestPeers, HandshakeTokenDecidesTheResult)
{
    struct Case {
        const char *token;
        int result;
    };
    const std::vector<Case> cases = {{"good-token", 0}, {"bad-token", -1}};
    for (const Case &c : cases) {
        TolmTestServerOptions opt;
        // The callback alone decides the result. Each case has its own server, so exactly one
        // handshake is on record, and a refused one is recorded with all its fields too.
        opt.check_token = [](const TolmTestHandshake &h) { return h.token == "good-token"; };
        TolmTestServer server(opt);
        ASSERT_EQ(server.start(), 0);
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
        EXPECT_EQ(client.handshake("live", "DEV1", c.token), c.result) << c.token;
        std::vector<TolmTestHandshake> hs = server.handshakes();
        ASSERT_EQ(hs.size(), 1u);
        EXPECT_EQ(hs[0].mode, "live");
        EXPECT_EQ(hs[0].stream_name, "DEV1");
        EXPECT_EQ(hs[0].token, c.token);
        EXPECT_EQ(hs[0].role, 1);
        EXPECT_EQ(hs[0].public_key, client.rsa().get_public_key());
    }
}

// Role 0 finds the server's public key in the handshake answer; role 1 gets an answer whose key is
// empty.
TEST(StreamTestPeers, DeviceRoleGetsTheServerKey)
{
    TolmTestServer server;
    ASSERT_EQ(server.start(), 0);
    struct Case {
        int role;
        bool key;
    };
    for (Case c : {Case{0, true}, Case{1, false}}) {
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
        ASSERT_EQ(client.handshake("live", "DEV1", "t", c.role), 0);
        std::vector<TolmTestMessage> msgs = client.messages();
        ASSERT_FALSE(msgs.empty());
        TolmMessagePayloadRes res;
        // The handshake has already succeeded, so the first message kept by the client is the
        // answer to it.
        ASSERT_TRUE(res.decoder(reinterpret_cast<const char *>(msgs[0].bytes.data()), (int)msgs[0].bytes.size()));
        EXPECT_EQ(std::string(res.get_public_key()), c.key ? server.rsa().get_public_key() : std::string());
        client.close();
        // Both roles use the same server; waiting here keeps the next client from connecting while
        // the server still holds this one.
        ASSERT_TRUE(server.wait_client_gone(2000));
    }
}

// Sends the same 50 frames plain and encrypted; in each case the client must end up with the
// original bytes, types and timestamps in the original order.
TEST(StreamTestPeers, EncryptedFramesDecryptToTheOriginal)
{
    struct Case {
        const char *name;
        bool password;
        bool coalesce;
        int interval_ms;
    };
    const std::vector<Case> cases = {
        {"plain", false, true, 0},
        {"encrypted, coalesced", true, true, 0},
        {"encrypted, separate writes, paced", true, false, 1},
    };
    std::vector<MediaFrame> frames = some_frames();
    ASSERT_EQ(frames.size(), 50u);
    for (const Case &c : cases) {
        TolmTestServerOptions opt;
        opt.frames = frames;
        opt.send_media_password = c.password;
        // The cipher is set in the plain case too, so the password flag is what makes the
        // difference. The lengths are for key, P and audio frames; -1 stands for the whole audio
        // frame.
        opt.cipher = test_cipher(128, 64, -1);
        opt.coalesce_after_answer = c.coalesce;
        opt.frame_interval_ms = c.interval_ms;
        TolmTestServer server(opt);
        ASSERT_EQ(server.start(), 0);
        TolmTestClient client;
        ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
        ASSERT_EQ(client.handshake("live", "DEV1", "t"), 0) << c.name;
        // Frames arrive on their own time, so the test waits for the full count first; this also
        // makes the indexing of `got` below valid.
        ASSERT_TRUE(client.wait_until([&]() { return client.frames().size() >= frames.size(); }, 5000)) << c.name;
        EXPECT_EQ(client.has_cipher(), c.password) << c.name;
        if (c.password) {
            CipherInfo_t got = client.cipher();
            EXPECT_EQ(0, memcmp(got.key, opt.cipher.key, 32));
            EXPECT_EQ(0, memcmp(got.iv, opt.cipher.iv, 16));
            EXPECT_EQ(got.iframe_len, 128);
            EXPECT_EQ(got.pframe_len, 64);
            EXPECT_EQ(got.aframe_len, -1);
        }
        std::vector<TolmTestFrame> got = client.frames();
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(got[i].frame_type, static_cast<uint32_t>(zuq_frame_type(frames[i]))) << c.name << " " << i;
            EXPECT_EQ(got[i].timestamp, frames[i].timestamp_ms) << c.name << " " << i;
            EXPECT_EQ(got[i].data, frames[i].data) << c.name << " " << i;
        }
        // The client may hold the last frame a moment before the server counts it.
        EXPECT_TRUE(server.wait_until([&]() { return server.all_frames_sent(); }, 2000));
    }
}

// Looks at the encrypted bytes themselves, which a client with the password would already have
// decrypted.
TEST(StreamTestPeers, EncryptedFramesDifferOnTheWire)
{
    std::vector<MediaFrame> frames = some_frames();
    TolmTestServerOptions opt;
    opt.frames = frames;
    opt.send_media_password = true;
    opt.cipher = test_cipher(128, 64, -1);
    TolmTestServer server(opt);
    ASSERT_EQ(server.start(), 0);
    // A client that announces no usable key gets no password, but still
    // sees the frames encrypted on the wire.
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    std::string no_key;
    ASSERT_EQ(client.handshake("live", "DEV1", "t", 1, 2000, &no_key), 0);
    ASSERT_TRUE(client.wait_until([&]() { return client.frames().size() >= frames.size(); }, 5000));
    // Confirms that no password message came, so the frames compared below are as they travelled.
    EXPECT_EQ(client.count(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD), 0u);
    std::vector<TolmTestFrame> got = client.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        // Encryption keeps the frame's size: nothing is padded, and a rest shorter than a block
        // stays plain.
        ASSERT_EQ(got[i].data.size(), frames[i].data.size());
        // What the record says is encrypted: whole 16-byte blocks of the
        // configured length (the whole frame for audio).
        int len = static_cast<int>(frames[i].data.size());
        int configured = frames[i].kind != MediaKind::H264 ? len : (frames[i].key ? 128 : 64);
        // A P frame of 50 bytes gives min(64, 50) / 16 * 16 = 48 encrypted bytes. One of 10 bytes
        // gives 0 and must arrive unchanged.
        int encrypted = (std::min(configured, len) / 16) * 16;
        EXPECT_EQ(got[i].data != frames[i].data, encrypted > 0) << i;
        // Bytes behind the encrypted part travel as they are.
        if (frames[i].kind == MediaKind::H264 && frames[i].data.size() > 200) {
            // Offset 128 lies at or behind the encrypted part of both video types (128 and 64), so
            // one comparison fits both; the size condition makes sure that a tail exists.
            EXPECT_TRUE(std::equal(got[i].data.begin() + 128, got[i].data.end(), frames[i].data.begin() + 128));
        }
    }
}

// Runs one connection through a ping, two commands, a raw message and a close from the server's
// side, then connects again.
TEST(StreamTestPeers, HeartbeatCommandsAndClose)
{
    TolmTestServer server;
    ASSERT_EQ(server.start(), 0);
    TolmTestClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    ASSERT_EQ(client.handshake("live", "DEV1", "t"), 0);

    TolmMessageHeartBeatPing ping;
    ping.set_heart_beat(17);
    ASSERT_EQ(client.send_message(ping), 0);
    ASSERT_TRUE(client.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 2000));
    // The client's list also holds the handshake answer, so the pong is picked out by its type.
    for (const TolmTestMessage &m : client.messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_HEARTBEAT_PONG) continue;
        TolmMessageHeartBeatPong pong;
        ASSERT_TRUE(pong.decoder(reinterpret_cast<const char *>(m.bytes.data()), (int)m.bytes.size()));
        EXPECT_EQ(pong.get_heart_beat(), 17);  // the received timeout is echoed
    }

    TolmMessagePayloadLiveReqIFrame req;
    ASSERT_EQ(client.send_message(req), 0);
    ASSERT_EQ(client.send_message(req), 0);
    // The same request is sent twice and both must arrive, so repeated commands are not merged
    // into one.
    ASSERT_TRUE(server.wait_received(TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, 2, 2000));
    for (const TolmTestMessage &m : server.received()) {
        if (m.type == TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME) {
            // A message without a body is just the six-byte header: type 0x0209 and a length of 0.
            EXPECT_EQ(m.bytes, (std::vector<uint8_t>{0x02, 0x09, 0, 0, 0, 0}));
        }
    }

    // Built by hand: type 0x0306, length 0x0d = 13, then the 13 characters of {"event":774}.
    server.send_raw({0x03, 0x06, 0x00, 0x00, 0x00, 0x0d, '{', '"', 'e', 'v', 'e', 'n', 't', '"', ':', '7', '7', '4', '}'});
    ASSERT_TRUE(client.wait_for(0x0306, 1, 2000));

    server.close_client();
    ASSERT_TRUE(client.wait_until([&]() { return client.peer_closed(); }, 2000));
    ASSERT_TRUE(server.wait_client_gone(2000));
    // The count is of connections taken, not of those still open: it stays 1 after the client has
    // gone and becomes 2 with the next one.
    EXPECT_EQ(server.connection_count(), 1);

    // The server takes the next connection afterwards.
    TolmTestClient again;
    ASSERT_EQ(again.connect("127.0.0.1", server.port()), 0);
    ASSERT_EQ(again.handshake("vod", "DEV2_0_1", "t2"), 0);
    EXPECT_EQ(server.connection_count(), 2);
}
