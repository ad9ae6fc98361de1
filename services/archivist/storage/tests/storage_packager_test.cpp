// The recording packager on real media (H.264/H.265 with G.711/AAC made by
// ffmpeg), the local backend in a test folder and a real MariaDB: file
// names, splits on the injected clock, index lines checked against the
// frame file, media encryption reversed with OpenSSL, failed writes and
// hostile ids.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "storage/packager/index_file.h"
#include "storage/packager/media_encryption.h"
#include "storage/packager/recording_packager.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/log_watch.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "utils/encoding.h"

namespace fs = std::filesystem;
using namespace archivist::storage;
using qorv::test::MediaFrame;

namespace {

// The expected names and day folders are local times of this zone.
const bool g_zone = [] {
    // This runs while the program's static objects are being set up, before gtest starts a test,
    // so each local time computed in a test already falls in this zone. tzset makes the C library
    // take up the changed variable.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return true;
}();

// Made by PackagerTest::SetUpTestSuite, deleted and reset to null by TearDownTestSuite. rows()
// dereferences it, so it may only be called from tests of that fixture.
qorv::test::MariaDbServer *g_db = nullptr;

// One settable time in milliseconds since the epoch. The fixture hands it to the disk manager, the
// local client and the packager, so day folders, file names and split decisions agree on the same
// moment. It moves only when a test sets it; being atomic, it can be read from another thread
// while a test does so.
class TestClock {
public:
    std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_ms.load())); }
    void set_ms(int64_t ms) { m_ms = ms; }
    int64_t ms() const { return m_ms; }

private:
    std::atomic<int64_t> m_ms{0};
};

// 2024-03-05 08:15:00 in the tests' zone (Asia/Shanghai, UTC+8).
constexpr int64_t kStartMs = 1709597700000LL;

// A client that delegates to the local one and can fail frame writes.
class FlakyClient : public Client {
public:
    // An empty provider leaves the inner client's answers as they are. With a provider name the
    // client reports that name instead, and FlakyWriter stops passing FinishSaved on to the local
    // writer.
    explicit FlakyClient(std::shared_ptr<Client> inner, std::string provider = "")
        : m_inner(std::move(inner)), m_provider(std::move(provider))
    {
    }
    // How many of the coming frame writes fail; each failure takes one off. Index file writes
    // don't count, because NewFileWriter wraps only frame file writers.
    std::atomic<int> failNextWrites{0};
    // Unlike the write counter this stays in force until a test clears it.
    std::atomic<bool> failWriteDone{false};

    // What reached the store, in order: "frames done <file>", "frames
    // aborted <file>" and "index stored <name>".
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_events;
    }
    void event(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_events.push_back(e);
    }

    Error DeleteFiles(const std::vector<std::string> &p, const Options &o) override { return m_inner->DeleteFiles(p, o); }
    std::string GetEndpoint() const override { return m_inner->GetEndpoint(); }
    std::string GetProvider() const override { return m_provider.empty() ? m_inner->GetProvider() : m_provider; }
    bool standsIn() const { return !m_provider.empty(); }
    // Standing in for an object store's one-request upload.
    Error Upload(const std::string &, const std::string &name, const std::string &, const std::string &) override
    {
        // Only the event is kept, the index text is dropped. A test that gives a provider name can
        // therefore check the order of events and the row, but finds no index file to read.
        event("index stored " + name);
        return Error();
    }
    Error NewFileReader(const std::string &p, const Options &o, std::unique_ptr<FileReader> &out) override
    {
        return m_inner->NewFileReader(p, o, out);
    }
    Error CalcRecordingDir(const std::string &d, const std::string &c, const std::string &t, std::string &out) override
    {
        return m_inner->CalcRecordingDir(d, c, t, out);
    }
    // Defined below FlakyWriter, since making one needs the complete class.
    Error NewFileWriter(const std::string &n, const std::string &p, const Options &o,
                        std::unique_ptr<FileWriter> &out) override;

private:
    std::shared_ptr<Client> m_inner;
    std::string m_provider;
    std::mutex m_mu;
    std::vector<std::string> m_events;
};

// Passes each call to the inner writer, apart from the injected failures, and reports to the
// client how the file ended. The client is held by plain pointer, so it must outlive the writer;
// the tests see to this by declaring the client before the packager.
class FlakyWriter : public FileWriter {
public:
    FlakyWriter(std::unique_ptr<FileWriter> w, FlakyClient *c) : m_w(std::move(w)), m_c(c) {}
    int64_t GetCreateTimestamp() const override { return m_w->GetCreateTimestamp(); }
    std::string GetFileName() const override { return m_w->GetFileName(); }
    int64_t GetOffset() const override { return m_w->GetOffset(); }
    int64_t GetSavedSize() const override { return m_w->GetSavedSize(); }
    Error Write(const uint8_t *d, size_t n) override
    {
        // The failure returns before the inner writer sees a byte, so its offset still stands at
        // the end of the last frame written. That lets a test expect exactly the frames before the
        // failure in the file.
        if (m_c->failNextWrites > 0) {
            --m_c->failNextWrites;
            return Error::New("injected write failure");
        }
        return m_w->Write(d, n);
    }
    Error Flush() override { return m_w->Flush(); }
    Error WriteDone() override
    {
        // Returns before the inner WriteDone and before the event, so a failed completion leaves
        // no "frames done" in the list.
        if (m_c->failWriteDone) return Error::New("injected completion failure");
        Error err = m_w->WriteDone();
        // Recorded only once the inner writer has returned, so an "index stored" event after it
        // means that the frame file was finished first.
        m_c->event("frames done " + m_w->GetFileName());
        return err;
    }
    void Abort() override
    {
        m_c->event("frames aborted " + m_w->GetFileName());
        m_w->Abort();
    }
    int64_t GetStoredSize() const override { return m_w->GetStoredSize(); }
    Error Truncate(int64_t size) override { return m_w->Truncate(size); }
    // Standing in for an object store, it keeps nothing of a failed upload.
    Error FinishSaved() override { return m_c->standsIn() ? FileWriter::FinishSaved() : m_w->FinishSaved(); }

private:
    std::unique_ptr<FileWriter> m_w;
    FlakyClient *m_c;
};

// Wraps the writer when the path ends in "zuq" and hands out any other writer, such as the one for
// a .qdf, as it is. The length test keeps p.size() - 3 from wrapping around on short paths. When
// the inner client fails, its error is returned and out is left untouched.
Error FlakyClient::NewFileWriter(const std::string &n, const std::string &p, const Options &o,
                                 std::unique_ptr<FileWriter> &out)
{
    std::unique_ptr<FileWriter> w;
    Error err = m_inner->NewFileWriter(n, p, o, w);
    if (err.failed()) return err;
    if (p.size() > 3 && p.compare(p.size() - 3, 3, "zuq") == 0)
        out = std::make_unique<FlakyWriter>(std::move(w), this);
    else
        out = std::move(w);
    return Error();
}

// Reverses AES-256-CBC over the whole 16-byte blocks and leaves the rest as it came: of 100 bytes,
// 96 are decrypted and the last 4 are copied. The key must have 32 bytes and the iv 16, since
// OpenSSL reads that many through the bare pointers.
std::string decryptBlocks(const std::string &key, const std::string &iv, const uint8_t *data, size_t len)
{
    size_t blocks = len - len % 16;
    // Starting from a copy of the input puts the unencrypted tail in place already; the decryption
    // then overwrites only the blocks in front of it.
    std::string out(reinterpret_cast<const char *>(data), len);
    if (!blocks) return out;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outl = 0, fin = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, (const unsigned char *)key.data(),
                       (const unsigned char *)iv.data());
    // The stored blocks carry no padding. With padding left on, OpenSSL would hold back the last
    // block and look for padding bytes in it.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, (unsigned char *)out.data(), &outl, data, (int)blocks);
    EVP_DecryptFinal_ex(ctx, (unsigned char *)out.data() + outl, &fin);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes the text between "key":" and the next quote. It knows neither escapes nor spaces around
// the colon, which is enough for the hex values in the password text. A key that is not there
// gives an empty string.
std::string jsonText(const std::string &json, const std::string &key)
{
    std::string k = "\"" + key + "\":\"";
    size_t p = json.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    return json.substr(p, json.find('"', p) - p);
}

// The columns as the text the database client printed. rows() fills the fields by position, so
// their order here must stay the same as in its select.
struct Row {
    std::string id, start, end, fileSize, qdfSize, path, zuq, qdf, cipher, expire, reportEnd;
};

// Runs the select and cuts its output into lines and tabs. Tests pick recordings by position, such
// as rs[0] and rs[1], and rely on the order by id.
std::vector<Row> rows(const std::string &device)
{
    std::string out;
    g_db->sql("select id,start_time,end_time,file_size,qdf_file_size,file_path,zuq_file_name,qdf_file_name,"
              "media_password_cipher,expire_time,device_report_end from archivist_recording where device_id='" +
                  device + "' order by id",
              &out);
    std::vector<Row> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        // A last line without a newline still counts: pos then goes straight to the end and the
        // loop stops.
        pos = nl == std::string::npos ? out.size() : nl + 1;
        std::vector<std::string> f;
        size_t a = 0;
        while (true) {
            // An empty column still yields an empty string, so later columns keep their place;
            // eleven columns come from ten tabs.
            size_t t = line.find('\t', a);
            f.push_back(line.substr(a, t - a));
            if (t == std::string::npos) break;
            a = t + 1;
        }
        if (f.size() < 11) continue;
        v.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
    }
    return v;
}

// One key of 32 bytes under the id mk7, which is also named as the latest. The packager encrypts
// its media passwords with it and the tests decrypt them with the same set.
const MasterKeys &testMasterKeys()
{
    static MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                               std::map<std::string, std::string>{{"mk7", std::string(32, 'k')}}),
                           "mk7"};
    return keys;
}

// The database server lives for the whole suite and its rows are not cleared between tests, so
// each test needs device ids of its own. Folders, clock, disk manager, clients and updater are new
// for each test.
class PackagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        std::string schema = qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql");
        ASSERT_FALSE(schema.empty());
        ASSERT_EQ(g_db->sql(schema), 0);
    }
    static void TearDownTestSuite()
    {
        delete g_db;
        g_db = nullptr;
    }

    // The order matters: the disk folder and hdisk.yaml must be there before DoDiskCheck is given
    // their folder, and the disk manager must exist before the local client takes a plain pointer
    // to it.
    void SetUp() override
    {
        m_tmp = std::make_unique<qorv::test::TempDir>("pkg");
        fs::create_directories(m_tmp->file("disk1"));
        qorv::test::write_file(m_tmp->file("hdisk.yaml"),
                               "hdisk_min_free: 1\nhdisks:\n  - mount: " + m_tmp->file("disk1") +
                                   "\n    node: /dev/sdx\n    serial_num: SN1\n");
        m_clock.set_ms(kStartMs);
        diskmanager::DiskManagerOptions o;
        o.storageRootDir = m_tmp->file("record");
        o.clock = [this] { return m_clock.now(); };
        // Reports 500 GiB (500 * 1024 MiB) whatever the machine has, far above the hdisk_min_free
        // of 1 written above, so the outcome does not hang on the real disk.
        o.freeSpace = [](const std::string &, int64_t &mb) {
            mb = 500 * 1024;
            return Error();
        };
        m_disks = std::make_unique<diskmanager::LocalDiskManager>(o);
        ASSERT_TRUE(m_disks->DoDiskCheck(m_tmp->path()).ok());
        m_local = std::make_shared<local::LocalClient>(m_disks.get(), [this] { return m_clock.now(); });
        ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(),
                                             g_db->database(), 10, m_mysql)
                        .ok());
    }

    // Gives a packager that writes through `client`, or through the local one when none is passed.
    // The 30 storage days are what turns a start on 2024-03-05 into the expiry of 2024-04-04 that
    // a test checks.
    PackagerConfig config(const std::string &device, std::shared_ptr<Client> client = nullptr)
    {
        PackagerConfig c;
        c.name = device + "-1";
        c.deviceID = device;
        c.channelID = "1";
        c.streamType = "0";
        c.storageDays = 30;
        c.storageClient = client ? client : m_local;
        c.db = m_mysql;
        c.archivistIP = "10.0.0.5";
        c.progressUpdates = true;
        c.updater = m_updater;
        c.clock = [this] { return m_clock.now(); };
        c.masterKeys = [] { return testMasterKeys(); };
        return c;
    }

    // Feeds frames as whole messages (or in blocks of `block`), the clock
    // following the frames' timestamps from `baseMs`.
    void feed(RecordingPackager &p, const std::vector<MediaFrame> &frames, int64_t baseMs,
              const qorv::test::ZuqStreamInfo &info, size_t block = 0, std::vector<Error> *errors = nullptr)
    {
        for (const auto &f : frames) {
            // The clock is set before the frame goes in, because file names, splits and progress
            // updates are decided from the time at which the packager gets it.
            m_clock.set_ms(baseMs + (int64_t)f.timestamp_ms);
            auto z = qorv::test::make_zuq_frame(f, info);
            ASSERT_FALSE(z.empty());
            // With block 0 a frame is one message. Otherwise 1500 bytes in blocks of 700 go out as
            // 700, 700 and 100, and only the first carries kFlagFirstBlock.
            size_t step = block ? block : z.size();
            for (size_t off = 0; off < z.size(); off += step) {
                size_t n = std::min(step, z.size() - off);
                Error err = p.PackageFrame((off == 0 ? kFlagFirstBlock : 0) | 0x0102, z.data() + off, n);
                // One entry per block, good or bad. With whole messages the index in `errors` is
                // therefore the index of the frame, which the tests use.
                if (errors) errors->push_back(err);
            }
        }
    }

    std::string readAll(const std::string &path) { return qorv::test::read_file(path); }

    // Every index line names a whole key frame of the frame file, and the
    // frames, walked from the start, are `expect` (decrypted when a key is
    // given).
    void checkRecording(const Row &r, const std::vector<MediaFrame> &expect, const std::string &key,
                        const std::string &iv)
    {
        std::string zuq = readAll(r.path + "/" + r.zuq);
        std::string qdf = readAll(r.path + "/" + r.qdf);
        ASSERT_FALSE(zuq.empty());
        EXPECT_EQ(std::to_string(zuq.size()), r.fileSize);
        EXPECT_EQ(std::to_string(qdf.size()), r.qdfSize);
        size_t consumed = 0;
        auto lines = ParseIndexFile(qdf, &consumed);
        // The parser stops at the first line it cannot read, so full consumption shows that the
        // file holds nothing but whole index lines.
        EXPECT_EQ(consumed, qdf.size());
        size_t keys = 0;
        for (const auto &f : expect) keys += f.key;
        // Fatal, because the walk below pairs the lines with the key frames one by one.
        ASSERT_EQ(lines.size(), keys);
        // Read back each key frame at its offset through the reader.
        std::unique_ptr<FileReader> reader;
        ASSERT_TRUE(m_local->NewFileReader(r.path + "/" + r.zuq, {}, reader).ok());
        for (const auto &l : lines) {
            std::vector<uint8_t> buf(l.Size);
            ReadResult rr = reader->ReadRange(l.Offset, l.Size, buf.data(), l.Size);
            ASSERT_TRUE(rr.err.ok());
            ASSERT_EQ(rr.count, l.Size);
            ASSERT_EQ(memcmp(buf.data(), "zuq", 3), 0);
            EXPECT_EQ(buf[3], 250);
            // The payload length is big-endian in bytes 4 to 7, and byte 16 tells how many extra
            // bytes follow the 17 fixed header bytes. With 4 extra bytes and a payload of 1000,
            // the index line must say 1021.
            uint32_t flen = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
            EXPECT_EQ((int64_t)(17 + buf[16] + flen), l.Size);
        }
        size_t pos = 0, i = 0, line = 0;
        // Stops when either the file or the expected frames run out. The two checks after the loop
        // then tell whether both ended together, so a missing frame and surplus bytes are both
        // noticed.
        while (pos < zuq.size() && i < expect.size()) {
            const uint8_t *h = reinterpret_cast<const uint8_t *>(zuq.data()) + pos;
            uint32_t flen = (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
            size_t hl = 17 + h[16];
            ASSERT_LE(pos + hl + flen, zuq.size());
            const MediaFrame &f = expect[i];
            // Encryption keeps a frame's length, so the stored length equals the original one.
            // Being fatal, this also keeps the comparisons below within f.data.
            ASSERT_EQ(flen, f.data.size()) << "frame " << i;
            if (f.key) {
                ASSERT_LT(line, lines.size());
                EXPECT_EQ(lines[line].Offset, (int64_t)pos);
                ++line;
            }
            std::string got(reinterpret_cast<const char *>(h + hl), flen);
            // Which frames are encrypted follows the lengths passwordOf checks: the first 128
            // bytes of a key frame, all of a frame of type 249, nothing of the others. An empty
            // key means the bytes must be stored just as they were sent.
            if (!key.empty() && (f.key || qorv::test::zuq_frame_type(f) == 249)) {
                size_t m = f.key ? std::min<size_t>(flen, 128) : flen;
                // Each frame is decrypted from the same iv, as each is a CBC chain of its own and
                // can be read without the frames before it.
                std::string dec = decryptBlocks(key, iv, h + hl, m);
                // Below 16 bytes there is no whole block, so nothing was encrypted and the
                // comparison over zero bytes would wrongly report a plain frame.
                if (m >= 16) {
                    EXPECT_NE(memcmp(h + hl, f.data.data(), m - m % 16), 0) << "stored plain, frame " << i;
                }
                got = dec + got.substr(m);
            }
            EXPECT_EQ(got, std::string(f.data.begin(), f.data.end())) << "frame " << i;
            pos += hl + flen;
            ++i;
        }
        EXPECT_EQ(i, expect.size());
        EXPECT_EQ(pos, zuq.size());
    }

    // Opens the row's password text with the test master key and decodes the hex key and iv
    // inside. The results come back through parameters because gtest's ASSERT macros work only in
    // functions returning void.
    void passwordOf(const Row &r, std::string &key, std::string &iv)
    {
        std::string plain;
        ASSERT_TRUE(DecryptMediaPasswordText(r.cipher, testMasterKeys(), plain).ok()) << r.cipher;
        ASSERT_TRUE(svc::utils::HexDecode(jsonText(plain, "encrypted_key"), key));
        ASSERT_TRUE(svc::utils::HexDecode(jsonText(plain, "iv"), iv));
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(iv.size(), 16u);
        EXPECT_NE(plain.find("\"iframe_len\":128,\"aframe_len\":-1,\"pframe_len\":0"), std::string::npos);
    }

    // Members are destroyed from the last to the first: the local client goes before the disk
    // manager it points to, both go before the clock their callbacks read, and the folder goes
    // last.
    std::unique_ptr<qorv::test::TempDir> m_tmp;
    TestClock m_clock;
    std::unique_ptr<diskmanager::LocalDiskManager> m_disks;
    std::shared_ptr<local::LocalClient> m_local;
    std::shared_ptr<svc::database::MysqlDB> m_mysql;
    std::shared_ptr<RowUpdater> m_updater = std::make_shared<RowUpdater>();
};

std::vector<MediaFrame> h264g711()
{
    qorv::test::H264Params hp;
    hp.duration_ms = 3000;
    qorv::test::G711Params gp;
    gp.duration_ms = 3000;
    return qorv::test::interleave(qorv::test::h264_frames(hp), qorv::test::g711a_frames(gp));
}

TEST_F(PackagerTest, PlainH264AndG711BecomeOneEncryptedRecording)
{
    auto frames = h264g711();
    ASSERT_FALSE(frames.empty());
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    info.sample_rate = 8000;
    {
        RecordingPackager p(config("devplain"));
        // Audio before the first key frame is dropped.
        std::vector<MediaFrame> withLead = frames;
        // A single audio frame, fed 40 ms ahead of the stream. It is not in `expect`, so a stored
        // copy would fail the frame walk.
        MediaFrame lead = qorv::test::g711a_frames()[0];
        withLead.insert(withLead.begin(), lead);
        std::vector<MediaFrame> expect = frames;
        feed(p, std::vector<MediaFrame>(withLead.begin(), withLead.begin() + 1), kStartMs - 40, info);
        EXPECT_TRUE(p.RecordID().empty());
        feed(p, frames, kStartMs, info);
        EXPECT_TRUE(p.EncryptsItself());
        auto rs = rows("devplain");
        ASSERT_EQ(rs.size(), 1u);
        // While a recording is open its row carries this date as end time; Done replaces it.
        EXPECT_EQ(rs[0].end, "1900-01-01 00:00:00");
        ASSERT_TRUE(p.Done().ok());
        // Drained before the rows are read again, so that row updates handed to the updater have
        // reached the table.
        m_updater->Drain();
        rs = rows("devplain");
        ASSERT_EQ(rs.size(), 1u);
        const Row &r = rs[0];
        EXPECT_EQ(r.zuq, "20240305081500.zuq");
        EXPECT_EQ(r.qdf, "20240305081500.qdf");
        EXPECT_EQ(r.start, "2024-03-05 08:15:00");
        // Thirty days on from 5 March: 26 of them reach 31 March, 4 more give 4 April.
        EXPECT_EQ(r.expire, "2024-04-04 08:15:00");
        EXPECT_NE(r.end, "1900-01-01 00:00:00");
        EXPECT_EQ(r.reportEnd, "1");
        EXPECT_EQ(r.path, m_tmp->file("record") + "/SN1/normal/20240305/devplain/1");
        auto parts = std::count(r.cipher.begin(), r.cipher.end(), '.');
        EXPECT_EQ(parts, 3);
        EXPECT_EQ(fs::status(r.path).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        std::string key, iv;
        passwordOf(r, key, iv);
        checkRecording(r, expect, key, iv);
    }
}

TEST_F(PackagerTest, H265AndAacInBlocksKeepWholeFramesAtIndexOffsets)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;
    qorv::test::AacParams ap;
    ap.duration_ms = 2000;
    auto frames = qorv::test::interleave(qorv::test::h265_frames(hp), qorv::test::aac_frames(ap));
    ASSERT_FALSE(frames.empty());
    qorv::test::ZuqStreamInfo info;
    info.video_codec = 2;
    RecordingPackager p(config("dev265"));
    // Blocks of 700 bytes: key frames arrive in several pieces.
    std::vector<Error> errors;
    // The fixed and extra header bytes come to at most 17 + 255, so with the 128 encrypted bytes
    // they end by byte 400, inside the first block. The later blocks of a key frame must be
    // appended unencrypted, and its index line must still cover the whole frame.
    feed(p, frames, kStartMs, info, 700, &errors);
    for (auto &e : errors) EXPECT_TRUE(e.ok()) << e.text();
    ASSERT_TRUE(p.Done().ok());
    auto rs = rows("dev265");
    ASSERT_EQ(rs.size(), 1u);
    std::string key, iv;
    passwordOf(rs[0], key, iv);
    checkRecording(rs[0], frames, key, iv);
}

TEST_F(PackagerTest, SplitsAtTheFirstKeyFrameMoreThan1800SecondsOld)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;  // key frames at 0 and 1000 ms
    const auto &gop = qorv::test::h264_frames(hp);
    // Guards the ranges taken from the front of the vector below.
    ASSERT_GE(gop.size(), 30u);
    qorv::test::ZuqStreamInfo info;
    RecordingPackager p(config("devsplit"));
    feed(p, gop, kStartMs, info);
    // Exactly 1800 s after the file was made: the same recording.
    feed(p, std::vector<MediaFrame>(gop.begin(), gop.begin() + 5), kStartMs + 1800000, info);
    ASSERT_EQ(rows("devsplit").size(), 1u);
    // A late non-key frame does not split; the next key frame does.
    feed(p, std::vector<MediaFrame>(gop.begin() + 1, gop.begin() + 2), kStartMs + 1801000, info);
    ASSERT_EQ(rows("devsplit").size(), 1u);
    // The age is now 1802 s, above the limit of 1800, and the frame is a key frame, so both
    // conditions hold. The new file is named after this moment: 08:15:00 plus 30 min 2 s is
    // 08:45:02.
    feed(p, std::vector<MediaFrame>(gop.begin(), gop.begin() + 3), kStartMs + 1802000, info);
    ASSERT_TRUE(p.Done().ok());
    auto rs = rows("devsplit");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].zuq, "20240305081500.zuq");
    EXPECT_EQ(rs[1].zuq, "20240305084502.zuq");
    EXPECT_EQ(rs[1].start, "2024-03-05 08:45:02");
    // Both recordings of the stream share the stream's own password.
    EXPECT_EQ(rs[0].cipher, rs[1].cipher);
    std::string key, iv;
    passwordOf(rs[0], key, iv);
    // The first recording holds the full run, the five frames from exactly 1800 s and the late
    // non-key frame, which went in although the file was already over age.
    std::vector<MediaFrame> first(gop.begin(), gop.end());
    first.insert(first.end(), gop.begin(), gop.begin() + 5);
    first.insert(first.end(), gop.begin() + 1, gop.begin() + 2);
    checkRecording(rs[0], first, key, iv);
    checkRecording(rs[1], std::vector<MediaFrame>(gop.begin(), gop.begin() + 3), key, iv);
}

TEST_F(PackagerTest, TwoRecordingsOfOneSecondGetDistinctNames)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    const auto &gop = qorv::test::h264_frames(hp);
    qorv::test::ZuqStreamInfo info;
    // Two packagers for the same device and channel run side by side. The first file is still open
    // when the second one is named, so the clash must be settled at creation, and the index file
    // has to take the same _1 suffix as its frame file.
    RecordingPackager a(config("devtwin")), b(config("devtwin"));
    feed(a, gop, kStartMs, info);
    feed(b, gop, kStartMs, info);
    ASSERT_TRUE(a.Done().ok());
    ASSERT_TRUE(b.Done().ok());
    auto rs = rows("devtwin");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].zuq, "20240305081500.zuq");
    EXPECT_EQ(rs[1].zuq, "20240305081500_1.zuq");
    EXPECT_EQ(rs[1].qdf, "20240305081500_1.qdf");
    for (const auto &r : rs) {
        std::string key, iv;
        passwordOf(r, key, iv);
        checkRecording(r, gop, key, iv);
    }
}

TEST_F(PackagerTest, FailedWriteEndsTheRecordingAndTheNextKeyFrameStartsANewOne)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 3000;
    const auto &frames = qorv::test::h264_frames(hp);  // key frames at 0, 1000, 2000 ms
    auto flaky = std::make_shared<FlakyClient>(m_local);
    qorv::test::ZuqStreamInfo info;
    RecordingPackager p(config("devflaky", flaky));
    // Key frames stand at indexes 0, 25 and 50, so these 30 frames cover two of them, and frame
    // 30, whose write will fail, is not a key frame.
    std::vector<MediaFrame> first(frames.begin(), frames.begin() + 30);
    feed(p, first, kStartMs, info);
    flaky->failNextWrites = 1;
    std::vector<Error> errors;
    feed(p, std::vector<MediaFrame>(frames.begin() + 30, frames.begin() + 31), kStartMs, info, 0, &errors);
    // A store failure ends the recording, not the pull: the frame is not
    // refused.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ok()) << errors[0].text();
    // Frames up to the next key frame wait; then a new recording begins.
    feed(p, std::vector<MediaFrame>(frames.begin() + 31, frames.end()), kStartMs, info);
    ASSERT_TRUE(p.Done().ok());
    auto rs = rows("devflaky");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_NE(rs[0].end, "1900-01-01 00:00:00");
    // Frames 31 to 49 belong to no recording. Frame 50, the key frame at 2000 ms, opens the second
    // file, hence the name ending in 02.
    EXPECT_EQ(rs[1].zuq, "20240305081502.zuq");
    std::string key, iv;
    passwordOf(rs[0], key, iv);
    // The file must end right after frame 29, with nothing left of the failed write. The same key
    // and iv then open the second recording too.
    checkRecording(rs[0], first, key, iv);
    checkRecording(rs[1], std::vector<MediaFrame>(frames.begin() + 50, frames.end()), key, iv);
}

// An object store shows the index object the moment it is put, so it must
// follow the frame object it points into, and never stand alone for a frame
// object whose upload failed.
TEST_F(PackagerTest, AnObjectStoreGetsTheIndexOnlyAfterItsFrameFile)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;
    const auto &frames = qorv::test::h264_frames(hp);
    qorv::test::ZuqStreamInfo info;
    struct Case {
        bool failCompletion;
        std::vector<std::string> expect;
    };
    for (const Case &c : {Case{false, {"frames done 20240305081500.zuq", "index stored 20240305081500.qdf"}},
                          Case{true, {"frames aborted 20240305081500.zuq"}}}) {
        SCOPED_TRACE(c.failCompletion ? "completion fails" : "completion succeeds");
        // Both cases use the same table within one test, so each needs its own device for the row
        // count to be 1.
        const std::string device = c.failCompletion ? "devobjfail" : "devobj";
        auto store = std::make_shared<FlakyClient>(m_local, kProviderKS3);
        store->failWriteDone = c.failCompletion;
        RecordingPackager p(config(device, store));
        feed(p, frames, kStartMs, info);
        (void)p.Done();  // a failed save is logged; the recording's row is still closed
        EXPECT_EQ(store->events(), c.expect);
        auto rs = rows(device);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].reportEnd, "1");
    }
}

TEST_F(PackagerTest, DeviceEncryptedStreamNeedsItsPasswordAndIsStoredUnchanged)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 2000;
    // A copy, since the key frames are altered next. Changing bytes 2 and 3 turns a leading 00 00
    // 00 01 into 00 00 5a 76; non-key frames stay as they are.
    std::vector<MediaFrame> frames = qorv::test::h264_frames(hp);
    // What a device that encrypts sends: no start code in front.
    for (auto &f : frames)
        if (f.key) f.data[2] ^= 0x5a, f.data[3] ^= 0x77;
    qorv::test::ZuqStreamInfo info;
    RecordingPackager p(config("devenc"));
    std::vector<Error> errors;
    // Without a password the frame is refused with an error to the caller and no row is made, so
    // no recording exists that could not be decrypted later.
    feed(p, std::vector<MediaFrame>(frames.begin(), frames.begin() + 1), kStartMs, info, 0, &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text(), "encrypted frame, but no pwd");
    EXPECT_TRUE(rows("devenc").empty());
    std::string text;
    ASSERT_TRUE(EncryptMediaPasswordText("{\"encrypt_enable\":1}", testMasterKeys(), 1, text).ok());
    // The password must be in place before the frames are fed again; from then on the same key
    // frame is accepted.
    ASSERT_TRUE(p.UpdateMediapassword(text).ok());
    feed(p, frames, kStartMs, info);
    EXPECT_FALSE(p.EncryptsItself());
    // The stream turns plain without a new password: the device's
    // recording ends there, and the plain frames go to a new recording
    // that the packager encrypts with a password of its own.
    errors.clear();
    auto plainFrames = qorv::test::h264_frames(hp);
    feed(p, plainFrames, kStartMs + 3000, info, 0, &errors);
    for (const auto &e : errors) EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_TRUE(p.EncryptsItself());
    ASSERT_TRUE(p.Done().ok());
    auto rs = rows("devenc");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].cipher, text);
    // Empty key and iv make the check compare the stored bytes directly with what was sent, which
    // shows that nothing was encrypted a second time.
    checkRecording(rs[0], frames, "", "");
    EXPECT_NE(rs[1].cipher, text);
    std::string key, iv;
    passwordOf(rs[1], key, iv);
    checkRecording(rs[1], plainFrames, key, iv);
}

TEST_F(PackagerTest, AudioTooLongForTheScratchBufferIsRefusedAndTheStreamGoesOn)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    std::vector<MediaFrame> frames = qorv::test::h264_frames(hp);
    MediaFrame big;
    big.kind = qorv::test::MediaKind::G711A;
    big.data.assign(2049, 0xd5);
    big.timestamp_ms = 100;
    std::vector<MediaFrame> in = frames;
    // Placed at index 2, behind the first key frame, so a recording is already open; its answer is
    // errors[2] because whole messages give one entry each.
    in.insert(in.begin() + 2, big);
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    RecordingPackager p(config("devbig"));
    std::vector<Error> errors;
    feed(p, in, kStartMs, info, 0, &errors);
    ASSERT_EQ(errors.size(), in.size());
    EXPECT_EQ(errors[2].text(), "destBuf too small, want 2049 bytes");
    ASSERT_TRUE(p.Done().ok());
    auto rs = rows("devbig");
    ASSERT_EQ(rs.size(), 1u);
    std::string key, iv;
    passwordOf(rs[0], key, iv);
    // The expected frames leave out the long audio frame: a refused frame may leave neither header
    // nor payload bytes behind, or the walk would lose its place.
    checkRecording(rs[0], frames, key, iv);
}

// A source that sends frames the packager refuses, frame after frame, gets
// one warning per ten seconds of the packager's clock for each kind, the
// later one with the count left out, not one per frame.
TEST_F(PackagerTest, RefusedFramesAreLoggedOncePerIntervalWithTheCountLeftOut)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    const std::vector<MediaFrame> frames = qorv::test::h264_frames(hp);
    ASSERT_GT(frames.size(), 2u);
    ASSERT_TRUE(frames[0].key);
    MediaFrame big;
    big.kind = qorv::test::MediaKind::G711A;
    big.data.assign(2049, 0xd5);
    MediaFrame p_frame = frames[1];
    ASSERT_FALSE(p_frame.key);
    struct Case {
        const char *name;
        bool keyFirst;         // the stream has begun with a key frame
        // Points at the local frames above, which outlive the table.
        const MediaFrame *bad;  // then this, over and over
        const char *line;
    };
    const Case cases[] = {
        {"audio too long to encrypt", true, &big, "mediaEncrypter.AESEncrypt failed"},
        {"no key frame yet", false, &p_frame, "first frame is not i frame"},
    };
    qorv::test::ZuqStreamInfo info;
    info.audio_codec = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::LogWatch watch;
        RecordingPackager p(config(std::string("devflood") + (c.keyFirst ? "a" : "b")));
        std::vector<MediaFrame> in;
        if (c.keyFirst) in.push_back(frames[0]);
        // The first of the 400 is logged and the other 399 are only counted. The one sent exactly
        // 10000 ms later is logged again and carries the count of 399.
        for (int i = 0; i < 400; ++i) {
            MediaFrame f = *c.bad;
            f.timestamp_ms = 100;  // one moment of the packager's clock
            in.push_back(f);
        }
        MediaFrame later = *c.bad;
        later.timestamp_ms = 100 + 10000;
        in.push_back(later);
        feed(p, in, kStartMs, info);
        ASSERT_TRUE(p.Done().ok());
        const std::vector<std::string> lines = watch.matching(c.line);
        ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.back());
        EXPECT_EQ(lines[0].find("like it not logged"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(" (399 like it not logged)"), std::string::npos) << lines[1];
    }
}

TEST_F(PackagerTest, HostileIdsReachNoPathAndNoRow)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    const auto &frames = qorv::test::h264_frames(hp);
    qorv::test::ZuqStreamInfo info;
    // Each id is given to a packager of its own and must be refused with the first key frame, the
    // point at which a folder, a file and a row would otherwise be made.
    for (std::string dev : {"../../escape", "a/b", "*", "dev\n1", "..", ""}) {
        PackagerConfig c = config(dev);
        RecordingPackager p(c);
        std::vector<Error> errors;
        feed(p, std::vector<MediaFrame>(frames.begin(), frames.begin() + 1), kStartMs, info, 0, &errors);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].failed()) << dev;
    }
    // A good device id with a bad channel id, to show that the channel is checked as well.
    PackagerConfig c = config("devok");
    c.channelID = "../1";
    RecordingPackager p(c);
    std::vector<Error> errors;
    feed(p, std::vector<MediaFrame>(frames.begin(), frames.begin() + 1), kStartMs, info, 0, &errors);
    EXPECT_TRUE(errors[0].failed());
    std::string out;
    // Counts over the table that the whole suite fills, so it also depends on the other tests
    // keeping to device ids that start with dev and to channel 1.
    g_db->sql("select count(*) from archivist_recording where device_id not like 'dev%' or channel_id <> '1'", &out);
    EXPECT_EQ(out, "0\n");
    EXPECT_FALSE(fs::exists(m_tmp->file("escape")));
    // An id of a/b used as it stands would have made a folder named a below the day folder.
    EXPECT_FALSE(fs::exists(m_tmp->file("record/SN1/normal/20240305/a")));
}

TEST_F(PackagerTest, NegativeStorageDaysAreRefused)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    PackagerConfig c = config("devneg");
    c.storageDays = -3;
    RecordingPackager p(c);
    std::vector<Error> errors;
    qorv::test::ZuqStreamInfo info;
    // The two ends of this range come from two calls, so it relies on h264_frames returning a
    // reference to the same stored vector for equal parameters.
    feed(p, std::vector<MediaFrame>(qorv::test::h264_frames(hp).begin(), qorv::test::h264_frames(hp).begin() + 1),
         kStartMs, info, 0, &errors);
    EXPECT_EQ(errors[0].text(), "invalid storage days");
    EXPECT_TRUE(rows("devneg").empty());
}

TEST_F(PackagerTest, ProgressUpdatesFollowKeyFramesEvery30SecondsAndNeverOverwriteTheEnd)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 1000;
    const auto &gop = qorv::test::h264_frames(hp);
    qorv::test::ZuqStreamInfo info;
    RecordingPackager p(config("devprog"));
    feed(p, gop, kStartMs, info);
    // The key frame comes exactly 30 s after the start, which is not yet enough for an update, so
    // the end time below is still the open one.
    feed(p, gop, kStartMs + 30000, info);
    m_updater->Drain();
    EXPECT_EQ(rows("devprog")[0].end, "1900-01-01 00:00:00");
    // At 31 s the key frame brings the first update, which writes the current time, 08:15:31, as
    // the end for the time being.
    feed(p, gop, kStartMs + 31000, info);
    m_updater->Drain();
    auto rs = rows("devprog");
    EXPECT_EQ(rs[0].end, "2024-03-05 08:15:31");
    EXPECT_GT(std::stoll(rs[0].fileSize), 0);
    ASSERT_TRUE(p.Done().ok());
    m_updater->Drain();
    // The last frame fed came less than a second after 08:15:31, so closing the recording gives
    // the same second.
    EXPECT_EQ(rows("devprog")[0].end, "2024-03-05 08:15:31");
}

}  // namespace

TEST(MediaPasswordText, FourPartsAndRoundTrip)
{
    std::string text, plain;
    ASSERT_TRUE(EncryptMediaPasswordText("{\"a\":1}", testMasterKeys(), 42, text).ok());
    ASSERT_EQ(std::count(text.begin(), text.end(), '.'), 3);
    // The number passed in and the id of the master key are the first two parts, readable without
    // decrypting; decryption can thus look up the key by its id.
    EXPECT_EQ(text.substr(0, 7), "42.mk7.");
    EXPECT_EQ(text.substr(7, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(DecryptMediaPasswordText(text, testMasterKeys(), plain).ok());
    EXPECT_EQ(plain, "{\"a\":1}");
    // The same keys, but a latest id that is not among them: encryption must fail and not fall
    // back on another key.
    MasterKeys none{testMasterKeys().first, "missing"};
    EXPECT_EQ(EncryptMediaPasswordText("x", none, 1, text).text(), "invalid latest master key missing");
}

TEST(MediaAESEncrypt, WholeBlocksOnly)
{
    MediaEncryptPassword p;
    ASSERT_TRUE(GenNewMediaPassword(p).ok());
    // Pairs of a length and how many of its bytes are encrypted, the length rounded down to a
    // multiple of 16: 100 gives 96, 20 gives 16, and 10 gives none.
    struct C { size_t len, encrypted; } cases[] = {{100, 96}, {10, 0}, {20, 16}, {128, 128}};
    for (auto c : cases) {
        std::vector<uint8_t> src(c.len, 0x11), dst(kEncryptBufSize);
        ASSERT_TRUE(MediaAESEncrypt(p, src.data(), c.len, dst.data(), dst.size()).ok());
        EXPECT_EQ(memcmp(dst.data() + c.encrypted, src.data() + c.encrypted, c.len - c.encrypted), 0);
        // With no encrypted bytes the comparison would cover nothing and report equality, so it is
        // skipped.
        if (c.encrypted) {
            EXPECT_NE(memcmp(dst.data(), src.data(), c.encrypted), 0);
        }
        std::string back = decryptBlocks(p.encryptKeyBytes, p.encryptIVBytes, dst.data(), c.len);
        EXPECT_EQ(back, std::string(src.begin(), src.end()));
    }
    std::vector<uint8_t> big(2049), dst(kEncryptBufSize);
    EXPECT_EQ(MediaAESEncrypt(p, big.data(), big.size(), dst.data(), dst.size()).text(),
              "destBuf too small, want 2049 bytes");
}

TEST(IndexFile, ReadAsFarAsWhole)
{
    IFrameRecord a{100, 0, 5, 6}, b{200, 100, 7, 8};
    std::string whole = FormatIndexLine(a) + "\n" + FormatIndexLine(b) + "\n";
    // Pins the exact text, key order and spelling included. ParseIndexFile reads these lines back,
    // so a change of the format must be made on both sides.
    EXPECT_EQ(FormatIndexLine(a), "{\"size\":100,\"offset\":0,\"frame_timestamp\":5,\"system_framestamp\":6}");
    // Reading ends for good at the first line that is not whole and valid: in the garbage case the
    // good line behind it is not returned, so 1 comes back and not 2. A last line that lacks only
    // its newline counts as cut, and negative or overflowing numbers are refused.
    struct C { std::string data; size_t n; } cases[] = {
        {whole, 2},
        {whole.substr(0, whole.size() - 1), 1},                  // last line cut
        {whole.substr(0, whole.size() - 10), 1},
        {FormatIndexLine(a) + "\n{\"size\":-1,\"offset\":0,\"frame_timestamp\":1,\"system_framestamp\":1}\n", 1},
        {FormatIndexLine(a) + "\ngarbage\n" + FormatIndexLine(b) + "\n", 1},
        {"{\"size\":99999999999999999999999,\"offset\":0,\"frame_timestamp\":1,\"system_framestamp\":1}\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        auto v = ParseIndexFile(c.data);
        EXPECT_EQ(v.size(), c.n) << c.data;
        if (!v.empty()) {
            EXPECT_EQ(v[0], a);
        }
    }
}

// The index rebuilt from a frame file read back (after a process end lost
// it): any cut, any read size, and bytes that are not frames.
TEST(FrameFileScannerTest, RebuildsTheIndexOfWholeFramesFromAnyCutAndStopsAtBytesThatAreNotFrames)
{
    qorv::test::H264Params hp;
    hp.duration_ms = 3000;
    const auto &frames = qorv::test::h264_frames(hp);
    qorv::test::ZuqStreamInfo info;
    std::string file;
    std::vector<IFrameRecord> keys;
    std::vector<size_t> ends;
    const int64_t t0 = 1709597700000LL;
    // Builds the file and its expected index together: the offset is the file's length before the
    // frame is appended. The system time is t0 plus the distance from the first frame, so a key
    // frame 1000 ms into the stream gets t0 + 1000.
    for (const auto &f : frames) {
        auto z = qorv::test::make_zuq_frame(f, info);
        if (f.key)
            keys.push_back({(int64_t)z.size(), (int64_t)file.size(), (uint64_t)f.timestamp_ms,
                            t0 + (int64_t)f.timestamp_ms - (int64_t)frames[0].timestamp_ms});
        file.append(z.begin(), z.end());
        ends.push_back(file.size());
    }
    // The cuts cover nothing at all, a part of the first header, exactly its 17 fixed bytes, one
    // byte short of a frame, a frame's exact end, the start of a later header, one byte short of
    // the file, and all of it.
    for (size_t cut : {(size_t)0, (size_t)5, (size_t)17, ends[0] - 1, ends[0], ends[30] + 3, file.size() - 1, file.size()}) {
        for (size_t chunk : {(size_t)1, (size_t)7, (size_t)4096, file.size()}) {
            if (chunk == 1 && cut > ends[40]) continue;  // byte by byte only for short files
            SCOPED_TRACE("cut " + std::to_string(cut) + " chunk " + std::to_string(chunk));
            FrameFileScanner scan(t0);
            for (size_t pos = 0; pos < cut; pos += chunk)
                ASSERT_TRUE(scan.Feed(reinterpret_cast<const uint8_t *>(file.data()) + pos, std::min(chunk, cut - pos)));
            // Worked out from the frame ends alone: the last end that fits in the cut, and how
            // many do. Bytes of a frame that is cut off must count in neither.
            size_t whole = 0, n = 0;
            for (size_t e : ends)
                if (e <= cut) whole = e, n++;
            EXPECT_EQ(scan.WholeBytes(), (int64_t)whole);
            EXPECT_EQ(scan.Frames(), n);
            std::vector<IFrameRecord> want;
            for (const auto &k : keys)
                if ((size_t)(k.Offset + k.Size) <= cut) want.push_back(k);
            EXPECT_EQ(scan.Index(), want);
            // The text form has to carry the same records, since it is what takes the place of a
            // lost index file.
            EXPECT_EQ(ParseIndexFile(scan.IndexFile()), want);
        }
    }
    // Bytes that are not a frame end the scan where they begin.
    struct Hostile {
        const char *what;
        // The foreign bytes go in at the end of the tenth frame, which is why ten frames are
        // expected below. In the second case 8 + 9 bytes make a full fixed header, so the
        // impossible length can be judged without waiting for a payload.
        size_t at;
        std::string bytes;
    } hostile[] = {
        {"no magic", ends[9], std::string(40, 'x')},
        {"length beyond any frame", ends[9], std::string("zuq\xfa\xff\xff\xff\xff", 8) + std::string(9, '\0')},
    };
    for (const auto &h : hostile) {
        SCOPED_TRACE(h.what);
        // Good frames follow the foreign bytes again, to show that the scanner does not search for
        // the next magic and carry on from there.
        std::string bad = file.substr(0, h.at) + h.bytes + file.substr(h.at);
        FrameFileScanner scan(t0);
        EXPECT_FALSE(scan.Feed(reinterpret_cast<const uint8_t *>(bad.data()), bad.size()));
        EXPECT_EQ(scan.WholeBytes(), (int64_t)h.at);
        EXPECT_EQ(scan.Frames(), 10u);
        // Once a scan has failed it stays failed: even a flawless file fed afterwards is refused
        // and adds no frame.
        EXPECT_FALSE(scan.Feed(reinterpret_cast<const uint8_t *>(file.data()), file.size()));
        EXPECT_EQ(scan.Frames(), 10u);
    }
}
