// Playback of a recording that the packager wrote to an object store
// (s3rver as the Vosq store): the index and the frame blocks come through
// ranged GETs, the player decrypts every frame.
#include <nlohmann/json.hpp>

#include "storage/packager/media_encryption.h"
#include "storage/s3/object_store.h"
#include "utils/encoding.h"
#include "tests/support/s3rver_server.h"
#include "tests/vodserve_play_fixture.h"

namespace vodplay {
World &world()
{
    static World *w = new World();
    return *w;
}
}  // namespace vodplay

using namespace vodplay;

namespace {

qorv::test::S3rverServer *g_s3 = nullptr;

std::vector<uint8_t> handshakeMessage(const std::string &body)
{
    const uint8_t header[6] = {0x00, 0x01, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                               uint8_t(body.size() >> 8), uint8_t(body.size())};
    std::vector<uint8_t> m;
    m.reserve(sizeof(header) + body.size());  // room for both: GCC 12 misreads the growth path of insert
    m.assign(header, header + sizeof(header));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}
std::vector<MediaFrame> g_frames;

class vodserve_play_s3 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        World &w = setUpWorld();
        g_s3 = new qorv::test::S3rverServer({"rec"});
        ASSERT_EQ(g_s3->start(), 0);
        st::s3::S3Settings ss;
        ss.region = "us-east-1";
        ss.endpoint = "http://" + g_s3->endpoint();
        ss.accessKey = "S3RVER";
        ss.secretKey = "S3RVER";
        ss.pathStyle = true;
        // The store's writers take the test clock that the packager follows.
        auto store = std::make_shared<st::s3::ObjectStoreClient>(st::s3::VosqPolicy(), ss, [&w] { return w.clock.now(); });
        s_store = store;
        w.storage->provider = st::kProviderQuanlo;
        w.storage->objectStore = store;
        // The packager writes the recording into the bucket.
        st::PackagerConfig c;
        c.name = "devS-1";
        c.deviceID = "devS";
        c.channelID = "1";
        c.storageDays = 30;
        c.bucketName = "rec";
        c.storageClient = store;
        c.db = w.mysql;
        c.archivistIP = "10.0.0.5";
        c.clock = [&w] { return w.clock.now(); };
        c.masterKeys = [] { return testMasterKeys(); };
        // Large frames so that the file spans several 2 MiB blocks.
        qorv::test::H264Params hp;
        hp.width = 1280;
        hp.height = 720;
        hp.duration_ms = 8000;
        hp.gop = 50;
        g_frames = qorv::test::h264_frames(hp);
        st::RecordingPackager p(c);
        qorv::test::ZuqStreamInfo info;
        info.width = 1280;
        info.height = 720;
        for (const auto &f : g_frames) {
            w.clock.ms = kStartMs + 60000 + (int64_t)f.timestamp_ms;
            auto z = qorv::test::make_zuq_frame(f, info);
            ASSERT_TRUE(p.PackageFrame(st::kFlagFirstBlock | 0x0102, z.data(), z.size()).ok());
        }
        ASSERT_TRUE(p.Done().ok());
        w.tokens->Add("s3", "devS", "2024-03-05 08:15:00", "2024-03-05 09:00:00");
    }
    static void TearDownTestSuite()
    {
        s_store.reset();
        delete g_s3;
        g_s3 = nullptr;
    }
    static inline std::shared_ptr<st::s3::ObjectStoreClient> s_store;
    World &w = world();
};

TEST_F(vodserve_play_s3, EveryFrameComesFromTheObjectStoreDecrypted)
{
    auto rows = rowsOf(w, "devS");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].VosqProvider, "quanlo");
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)w.port), 0);
    ASSERT_EQ(c.handshake("down", "devS", "s3"), 0);
    ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 60000));
    EXPECT_TRUE(c.has_cipher());
    // The file spans several read-ahead blocks.
    EXPECT_GT(rows[0].FileSize, 2097152);
    auto frames = c.frames();
    ASSERT_EQ(frames.size(), g_frames.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, g_frames[i].data) << i;
}

TEST_F(vodserve_play_s3, ARecordingOfAnotherStoreIsRefused)
{
    auto rows = rowsOf(w, "devS");
    ASSERT_EQ(rows.size(), 1u);
    Recording r = rows[0];
    r.VosqProvider = "s3";
    w.source->Override("devX", {r});
    w.tokens->Add("x", "devX", "2024-03-05 08:15:00", "2024-03-05 09:00:00");
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)w.port), 0);
    nlohmann::json j{{"mode", "down"}, {"stream_name", "devX"}, {"token", "x"}, {"public_key", c.rsa().get_public_key()}};
    ASSERT_EQ(c.send_bytes(handshakeMessage(j.dump())), 0);
    EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
}

}  // namespace

namespace {

// A recording its device uploaded itself: no password in its row, the
// working key under a master key and the IV in the object's metadata.  It
// is made from devS's recording: the same frames and index, the encrypted
// bytes of each key frame encrypted again under the device's own key.
TEST_F(vodserve_play_s3, DeviceUploadedRecordingOpensWithThePasswordOfItsMetadata)
{
    auto rows = rowsOf(w, "devS");
    ASSERT_EQ(rows.size(), 1u);
    const Recording &r = rows[0];
    std::unique_ptr<st::FileReader> reader;
    ASSERT_TRUE(s_store->NewFileReader(r.FilePath + "/" + r.ZuqFileName, {{st::kOptBucketName, r.BucketName}}, reader).ok());
    std::vector<uint8_t> file((size_t)r.FileSize + 16);
    st::ReadResult rr = reader->Read(file.data(), (int64_t)file.size());
    ASSERT_TRUE(rr.err.ok()) << rr.err.text();
    file.resize((size_t)rr.count);

    st::MediaEncryptPassword device;
    device.encryptKeyBytes = "device-working-key-of-32-bytes!!";
    device.encryptIVBytes = "device-iv-16-ch.";
    device.EncryptKey = svc::utils::HexEncode(device.encryptKeyBytes);
    device.EncryptIV = svc::utils::HexEncode(device.encryptIVBytes);
    size_t pos = 0, n = 0;
    for (; pos + 17 <= file.size(); ++n) {
        const uint8_t *h = file.data() + pos;
        size_t len = (size_t)h[4] << 24 | (size_t)h[5] << 16 | (size_t)h[6] << 8 | h[7];
        size_t data = pos + 17 + h[16];
        ASSERT_LT(n, g_frames.size());
        ASSERT_EQ(len, g_frames[n].data.size()) << "frame " << n;
        if (h[3] == 250) {
            size_t m = std::min<size_t>(len, 128);
            ASSERT_TRUE(st::MediaAESEncrypt(device, g_frames[n].data.data(), m, file.data() + data, m).ok());
        }
        pos = data + len;
    }
    ASSERT_EQ(pos, file.size());
    ASSERT_EQ(n, g_frames.size());

    struct Case {
        const char *device;
        bool knownKey;
    } cases[] = {{"devM", true}, {"devK", false}};
    for (const Case &k : cases) {
        std::string wrapped;
        st::MasterKeys keys = testMasterKeys();
        std::map<std::string, std::string> other{{"mk9", std::string(32, 'o')}};
        if (!k.knownKey) keys = {std::make_shared<const std::map<std::string, std::string>>(other), "mk9"};
        ASSERT_TRUE(st::EncryptMediaPasswordText(device.encryptKeyBytes, keys, 0, wrapped).ok());
        ASSERT_EQ(wrapped.rfind("0.", 0), 0u);
        Recording up = r;
        up.ZuqFileName = std::string(k.device) + "_" + r.ZuqFileName;
        up.MediaPasswordCipher.clear();
        ASSERT_TRUE(s_store->s3()
                        .PutObject(r.BucketName, up.FilePath + "/" + up.ZuqFileName,
                                   std::string(file.begin(), file.end()),
                                   {{st::s3::MetadataHeader(st::s3::kMetaEncryptedWorkingKey), wrapped.substr(2)},
                                    {st::s3::MetadataHeader(st::s3::kMetaIV), device.encryptIVBytes}})
                        .ok());
        w.source->Override(k.device, {up});
        w.tokens->Add(k.device, k.device, "2024-03-05 08:15:00", "2024-03-05 09:00:00");
        qorv::test::TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)w.port), 0);
        if (!k.knownKey) {
            // A working key under a master key this service does not hold:
            // the recording cannot be opened, the handshake is refused (and
            // the player told so before the close).
            EXPECT_NE(c.handshake("down", k.device, k.device), 0);
            EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
            EXPECT_EQ(c.count(0x0002), 1u);
            continue;
        }
        ASSERT_EQ(c.handshake("down", k.device, k.device), 0);
        ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 60000));
        EXPECT_TRUE(c.has_cipher());
        auto frames = c.frames();
        ASSERT_EQ(frames.size(), g_frames.size());
        for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, g_frames[i].data) << i;
    }
}

}  // namespace
