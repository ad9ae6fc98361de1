// A control service's Tolm client (TCP transport, reader, packager, Zuq
// codec) pulling a stream from the media framework's Tolm test server: the
// two families meet only in the wire format, so this is where their codecs
// are checked against each other.  The stream is real H.264 and AAC made
// with ffmpeg; the media password travels RSA-wrapped under the client's
// key pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/media_cipher.h"
#include "tolm/tcp_client.h"
#include "tolm/tolm_message_reader.h"
#include "tolm/zuq_codec.h"
#include "utils/crypto.h"

namespace {

using namespace std::chrono_literals;
using svc::Error;
namespace tolm = svc::tolm;
using Bytes = std::vector<uint8_t>;

// Polls every 5 ms on the steady clock, which wall clock changes do not move. The predicate runs
// on the calling thread without a lock, so it has to take the mutex for whatever it reads.
bool WaitFor(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the deadline, so a condition that came true during the last sleep still
    // counts.
    return pred();
}

// One frame put together again from its pieces. frameLen is what the Zuq header announced and data
// is what arrived, so the tests can hold both against the source.
struct PulledFrame {
    uint32_t type = 0;
    uint64_t timestamp = 0;
    uint32_t frameLen = 0;
    int pieces = 0;
    tolm::ZuqEncodeInfo encode;
    Bytes data;
};

// What an archivist-style puller does with the framework: one TCP client,
// one reader (default 2048-byte buffer, so large frames come in pieces), the
// packager's callbacks and the codec.
class Puller {
public:
    // Wires the receiving path: the client hands received bytes to the reader, the reader hands
    // pieces to the packager, and the packager calls the handlers set here. Errors travel back the
    // same way, so a refusing handler makes Read fail and the client's receive callback with it.
    Puller()
    {
        // The key pair has to exist before Start, which sends the public half in the handshake.
        EXPECT_TRUE(rsa.GenRSAKey().ok());
        reader.SetCallbackOnHandleMessage([this](uint32_t type, std::span<const uint8_t> piece) {
            std::span<const uint8_t> body = piece;
            if (tolm::MessageBlockIsFirst(type)) body = piece.subspan(tolm::kMessageHeaderSize);
            return reader.GetTolmMessagePackager()->ParseMessageBody(type, body);
        });
        tolm::TolmMessagePackager *p = reader.GetTolmMessagePackager();
        p->HandleHandshakeResp = [this](tolm::TolmMessageHandshakeResp *r) {
            // The handlers run while the test thread polls the same vectors, hence the lock in
            // each one that stores something.
            std::lock_guard<std::mutex> g(m);
            handshakeResults.push_back(r->Result);
            return Error();
        };
        p->HandleHeartbeatPong = [this](tolm::TolmMessageHeartbeatPong *r) {
            std::lock_guard<std::mutex> g(m);
            pongs.push_back(r->Timeout);
            return Error();
        };
        p->HandleMediaPassword = [this](tolm::TolmMessageMediaPassword *mp) {
            std::string clear;
            // Decrypts before taking the lock, so the test thread is not held up by RSA. The error
            // is returned and not just noted: a password for another key must end the connection.
            Error err = rsa.Decrypt(std::string(mp->Password.begin(), mp->Password.end()), clear);
            if (err.failed()) return err;
            std::lock_guard<std::mutex> g(m);
            passwords.push_back(clear);
            return Error();
        };
        p->HandleFrameData = [this](tolm::TolmMessageFrameData *d) { return OnFrame(d); };

        client->SetName("dev1-0");
        client->SetCallbackOnReceive([this](const uint8_t *data, size_t n) {
            return reader.Read(std::span<const uint8_t>(data, n), n);
        });
        client->SetCallbackOnSendHeartbeat([this](Bytes *msg) {
            Bytes body;
            Error err = reader.GetTolmMessagePackager()->PackageHeartbeatPing(15, &body);
            // The message is filled in only when packaging worked; otherwise the error goes back
            // to the client.
            if (err.ok()) *msg = tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHeartbeatPing, body);
            return err;
        });
        // An atomic flag is enough here, as nothing else has to change together with it.
        client->SetCallbackOnDisconnected([this]() { disconnected = true; });
    }

    // Success means that the handshake was sent, not that it was accepted; the server's verdict
    // arrives later in handshakeResults. A wrong token therefore still gives success here.
    Error Start(uint16_t port, const std::string &token)
    {
        // Drops what an earlier connection may have left half read, since those bytes would
        // otherwise be taken as the start of the new stream.
        reader.Reset();
        Error err = client->Connect("127.0.0.1:" + std::to_string(port));
        if (err.failed()) return err;
        Bytes body;
        err = reader.GetTolmMessagePackager()->PackageHandshakeReq("live", "dev1_0", token, 1, rsa.GetPublicKey(), &body);
        if (err.failed()) return err;
        return client->Send(tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHandshakeReq, body));
    }

    // Takes the mutex, which is not recursive, so a caller already holding m would block itself.
    size_t FrameCount()
    {
        std::lock_guard<std::mutex> g(m);
        return frames.size();
    }

    svc::utils::RSAHelper rsa;
    std::unique_ptr<svc::utils::TCPClient> client = svc::utils::NewTCPClient();
    tolm::TolmMessageReader reader;
    std::atomic<bool> disconnected{false};
    // Guards the result vectors and refusedFrames below. The disconnected flag is atomic and needs
    // no lock.
    std::mutex m;
    std::vector<int64_t> handshakeResults;
    std::vector<int64_t> pongs;
    std::vector<std::string> passwords;
    std::vector<PulledFrame> frames;
    int refusedFrames = 0;

private:
    // Runs on the receiving task only.
    Error OnFrame(tolm::TolmMessageFrameData *d)
    {
        // Only the first piece has the Zuq header, so the codec is asked once per frame. A new
        // PulledFrame clears the fields of the last one, including those the codec leaves
        // untouched.
        if (tolm::MessageBlockIsFirst(d->MessageType)) {
            tolm::ZuqFrameInfo fi;
            current = PulledFrame();
            // A refused frame is counted but reported as success, so the connection goes on. With
            // inFrame false its remaining pieces are dropped until the next first piece.
            if (codec.UnpackFrame(d->Frame, &fi, &current.encode) < 0) {
                std::lock_guard<std::mutex> g(m);
                ++refusedFrames;
                inFrame = false;
                return Error();
            }
            inFrame = true;
            current.type = fi.FrameType;
            current.timestamp = fi.Timestamp;
            current.frameLen = fi.FrameLen;
            // Copies the payload, because the codec's result is a view into the piece. Later
            // pieces are bare payload and are appended as they come.
            current.data.assign(fi.FrameData.begin(), fi.FrameData.end());
        } else if (inFrame) {
            current.data.insert(current.data.end(), d->Frame.begin(), d->Frame.end());
        }
        if (!inFrame) return Error();
        ++current.pieces;
        // A frame that fits the buffer has both flags on its one piece, so it is started and
        // stored in the same call with pieces at 1.
        if (tolm::MessageBlockIsLast(d->MessageType)) {
            std::lock_guard<std::mutex> g(m);
            // Leaves current moved from, which does no harm because the next first piece assigns
            // it anew before use.
            frames.push_back(std::move(current));
            inFrame = false;
        }
        return Error();
    }

    tolm::ZuqCodec codec;
    PulledFrame current;
    bool inFrame = false;
};

std::vector<qorv::test::MediaFrame> TestStream()
{
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;
    qorv::test::AacParams ap;
    ap.duration_ms = 2000;
    return qorv::test::interleave(qorv::test::h264_frames(hp), qorv::test::aac_frames(ap));
}

TEST(SvcTolmCrossCheck, PullsAPlainStream)
{
    const std::vector<qorv::test::MediaFrame> media = TestStream();
    // Two seconds at the 25 frames per second checked below make 50 video frames, so more than 50
    // shows that audio is in the mix too.
    ASSERT_GT(media.size(), 50u);
    qorv::test::TolmTestServerOptions opt;
    opt.frames = media;
    opt.check_token = [](const qorv::test::TolmTestHandshake &h) { return h.token == "good-token"; };
    qorv::test::TolmTestServer server(opt);
    ASSERT_EQ(server.start(), 0);

    Puller puller;
    // Set before Start and short enough for the two pings and pongs awaited further down to pass
    // within the test.
    puller.client->SetHeartbeatInterval(100ms);
    ASSERT_TRUE(puller.Start(server.port(), "good-token").ok());
    // Has to be an ASSERT, since the loop below indexes puller.frames up to media.size().
    ASSERT_TRUE(WaitFor([&]() { return puller.FrameCount() == media.size(); }, 20s)) << puller.FrameCount();

    // What the server read of the handshake.
    const auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].mode, "live");
    EXPECT_EQ(hs[0].stream_name, "dev1_0");
    EXPECT_EQ(hs[0].token, "good-token");
    EXPECT_EQ(hs[0].role, 1);
    // The key travels inside a JSON string, so equality here also covers the escaping on one side
    // and the unescaping on the other.
    EXPECT_EQ(hs[0].public_key, puller.rsa.GetPublicKey());

    // Heartbeats both ways: the server's reader takes our pings, we take its pongs.
    ASSERT_TRUE(server.wait_received(0x0401, 2, 5000));
    for (const auto &msg : server.received()) {
        if (msg.type == 0x0401) {
            EXPECT_EQ(msg.payload(), "{\"timeout\":15}");
        }
    }
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> g(puller.m);
        return puller.pongs.size() >= 2;
    }, 5s));

    // Taken after the last wait, because the predicates lock the same mutex. It is held to the end
    // as heartbeats may still be arriving.
    std::lock_guard<std::mutex> g(puller.m);
    ASSERT_EQ(puller.handshakeResults, (std::vector<int64_t>{0}));
    EXPECT_TRUE(puller.passwords.empty());
    EXPECT_EQ(puller.refusedFrames, 0);
    EXPECT_EQ(puller.pongs[0], 15);
    int split = 0;
    for (size_t i = 0; i < media.size(); ++i) {
        const PulledFrame &f = puller.frames[i];
        const qorv::test::MediaFrame &want = media[i];
        EXPECT_EQ(f.type, uint32_t(qorv::test::zuq_frame_type(want))) << i;
        EXPECT_EQ(f.timestamp, want.timestamp_ms) << i;
        EXPECT_EQ(f.frameLen, want.data.size()) << i;
        EXPECT_EQ(f.data, want.data) << i;
        if (f.type == 250) {
            EXPECT_EQ(f.encode.VideoInfo.Width, 320u);
            EXPECT_EQ(f.encode.VideoInfo.Height, 240u);
            // Compares the ratio and not the two numbers, so 25/1 and 25000/1000 pass alike; the
            // factor 1.0 avoids integer division.
            EXPECT_EQ(f.encode.VideoInfo.FrameRateNum * 1.0 / f.encode.VideoInfo.FrameRateDen, 25.0);
        }
        if (f.pieces > 1) ++split;
    }
    EXPECT_GT(split, 0) << "key frames exceed the reader's buffer and must come in pieces";
}

TEST(SvcTolmCrossCheck, PullsAnEncryptedStream)
{
    const std::vector<qorv::test::MediaFrame> media = TestStream();
    ASSERT_FALSE(media.empty());
    const CipherInfo_t cipher = qorv::test::test_cipher(128, 64, -1);
    qorv::test::TolmTestServerOptions opt;
    opt.frames = media;
    opt.send_media_password = true;
    opt.cipher = cipher;
    qorv::test::TolmTestServer server(opt);
    ASSERT_EQ(server.start(), 0);

    Puller puller;
    ASSERT_TRUE(puller.Start(server.port(), "any").ok());
    ASSERT_TRUE(WaitFor([&]() { return puller.FrameCount() == media.size(); }, 20s)) << puller.FrameCount();

    std::lock_guard<std::mutex> g(puller.m);
    ASSERT_EQ(puller.passwords.size(), 1u);
    // Equality with the server's record shows that the RSA wrapping under the client's public key
    // was undone by its private key.
    EXPECT_EQ(puller.passwords[0], qorv::test::media_password_record(cipher));
    EXPECT_EQ(puller.refusedFrames, 0);

    // The record the password carries opens the frames (with the media
    // servers' own frame cipher as the reference).
    nlohmann::json rec = nlohmann::json::parse(puller.passwords[0]);
    CipherInfo_t got{};
    got.enable = rec["encrypt_enable"].get<unsigned>();
    const std::string keyHex = rec["encrypted_key"].get<std::string>();
    const std::string ivHex = rec["iv"].get<std::string>();
    // Both lengths are settled before the loops, so substr stays in range: 64 hex digits give the
    // 32 key bytes and 32 digits the 16 IV bytes.
    ASSERT_EQ(keyHex.size(), 64u);
    ASSERT_EQ(ivHex.size(), 32u);
    // Two digits make one byte: i = 1 reads the digits at 2 and 3, and "ff" becomes 255.
    for (size_t i = 0; i < 32; ++i) got.key[i] = static_cast<unsigned char>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
    for (size_t i = 0; i < 16; ++i) got.iv[i] = static_cast<unsigned char>(std::stoi(ivHex.substr(2 * i, 2), nullptr, 16));
    got.iframe_len = rec["iframe_len"].get<int>();
    got.pframe_len = rec["pframe_len"].get<int>();
    got.aframe_len = rec["aframe_len"].get<int>();
    int encrypted = 0;
    for (size_t i = 0; i < media.size(); ++i) {
        // A copy, because decryption works in place on f.data.
        PulledFrame f = puller.frames[i];
        ASSERT_EQ(f.data.size(), media[i].data.size()) << i;
        if (f.encode.EncryptInfo.EncryptType == 1) ++encrypted;
        // Frames that arrived equal to their source are left alone; the others must decrypt to it
        // with the cipher rebuilt from the password record.
        if (f.data != media[i].data) {
            ASSERT_GE(qlmedia_decrypt_frame(&got, f.type, f.data.data(), int(f.data.size())), 0) << i;
        }
        EXPECT_EQ(f.data, media[i].data) << i;
    }
    // Without this the test would also pass if the server had sent the whole stream in the clear.
    EXPECT_GT(encrypted, 0);
}

TEST(SvcTolmCrossCheck, RefusedTokenGetsNoFrames)
{
    qorv::test::TolmTestServerOptions opt;
    opt.frames = TestStream();
    opt.check_token = [](const qorv::test::TolmTestHandshake &h) { return h.token == "good-token"; };
    qorv::test::TolmTestServer server(opt);
    ASSERT_EQ(server.start(), 0);
    Puller puller;
    ASSERT_TRUE(puller.Start(server.port(), "stolen").ok());
    ASSERT_TRUE(WaitFor([&]() {
        std::lock_guard<std::mutex> g(puller.m);
        return !puller.handshakeResults.empty();
    }, 5s));
    // The absence of frames cannot be waited for, so the server gets 200 ms in which a wrongly
    // sent frame would show up.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> g(puller.m);
    EXPECT_NE(puller.handshakeResults[0], 0);
    EXPECT_TRUE(puller.frames.empty());
}

TEST(SvcTolmCrossCheck, ServerCloseAndHostileBytesEndThePull)
{
    {
        qorv::test::TolmTestServerOptions opt;
        opt.frames = TestStream();
        // Spaces the frames out, so the stream is still running when the connection is closed
        // after the third one.
        opt.frame_interval_ms = 20;
        qorv::test::TolmTestServer server(opt);
        ASSERT_EQ(server.start(), 0);
        Puller puller;
        ASSERT_TRUE(puller.Start(server.port(), "t").ok());
        ASSERT_TRUE(WaitFor([&]() { return puller.FrameCount() >= 3; }, 10s));
        server.close_client();
        EXPECT_TRUE(WaitFor([&]() { return puller.disconnected.load(); }, 5s));
    }
    // Hostile servers: a header announcing more than the size limit, a JSON
    // answer without "}", a media password that is not for our key.  Each
    // ends the connection instead of being read on.
    const std::vector<Bytes> hostile = {
        {0x01, 0x02, 0x7f, 0xff, 0xff, 0xff},
        {0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'},
        {0x01, 0x03, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4},
    };
    // A new server and puller for each case, because every case is expected to end its connection.
    for (const Bytes &bytes : hostile) {
        qorv::test::TolmTestServerOptions opt;
        // The server keeps silent on the handshake, so the raw bytes are the first thing the
        // client's reader sees.
        opt.auto_answer_handshake = false;
        qorv::test::TolmTestServer server(opt);
        ASSERT_EQ(server.start(), 0);
        Puller puller;
        ASSERT_TRUE(puller.Start(server.port(), "t").ok());
        // Once the handshake has arrived, a client is connected for send_raw to write to.
        ASSERT_TRUE(server.wait_received(0x0001, 1, 5000));
        server.send_raw(bytes);
        // The failure comes up through Read and the receive callback, and the client answers it by
        // disconnecting. The server must then see its peer leave as well.
        EXPECT_TRUE(WaitFor([&]() { return puller.disconnected.load(); }, 5s)) << int(bytes[1]);
        EXPECT_TRUE(server.wait_client_gone(5000));
    }
}

}  // namespace
