// The pieces of the playback path on their own: the speed table, peer
// address anonymisation, the message reader with its size bound and split
// reads, the progress record, index names and times, media password
// ciphers and the encryption to the player's key.
#include <gtest/gtest.h>

#include "service/common/tolm_session.h"
#include "service/media_password_packager/media_password_packager.h"
#include "service/recording_reader/date_time.h"
#include "service/recording_reader/file_prefetcher.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/qdf_file_parser.h"
#include "service/tolm_server/tolm_server.h"
#include "storage/packager/index_file.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_messages.h"
#include "utils/crypto.h"

using namespace vodserve;
using svc::Error;

// Each test calls one part of playback with input built in place and compares exact numbers,
// strings or error texts, so changing a message's wording breaks a test as surely as changing a
// result. Success or failure comes back as an Error, while results go to out-parameters that are
// often reused from call to call, so every check belongs to the call just before it. For storage,
// small readers defined here replace real ones: one returns too few bytes with success, the other
// produces bytes computed from their offset. The prefetch test also depends on waiting for
// background reads to end before it looks at counters.
TEST(vodserve_play_Speed, TextsOfTheTable)
{
    // Every backward text is the one backward speed; how fast it runs the
    // recording back is its magnitude.
    struct {
        const char *text;
        // Speeds are in thousandths: "1/2" is 500 and "1/16" is 62, since 62.5 loses its fraction.
        // The scale has exceptions, because "100" gives 10000 rather than 100000. A speed of -1
        // means the text is not in the table, so the text "-1" must not be confused with it: that
        // one gives 12000 with a backward rate of 1000. Forward and unknown texts both have a
        // backward rate of 0, so only the speed tells them apart. " 1" shows that spaces are not
        // trimmed.
        int64_t speed, backward;
    } cases[] = {{"0", 0, 0},           {"1", 1000, 0},        {"2", 2000, 0},         {"16", 16000, 0},
                 {"100", 10000, 0},     {"1/2", 500, 0},       {"1/16", 62, 0},        {"-1", 12000, 1000},
                 {"-2", 12000, 2000},   {"-4", 12000, 4000},   {"-16", 12000, 16000},  {"-1/2", 12000, 500},
                 {"-1/16", 12000, 62},  {"3", -1, 0},          {"-3", -1, 0},          {"-100", -1, 0},
                 {"", -1, 0},           {"-", -1, 0},          {"1/3", -1, 0},         {" 1", -1, 0}};
    for (const auto &c : cases) {
        // The text is streamed into both checks because a failure inside the loop would not
        // otherwise say which row it came from.
        EXPECT_EQ(common::SpeedOfText(c.text), c.speed) << c.text;
        EXPECT_EQ(common::BackwardRateOfText(c.text), c.backward) << c.text;
    }
}

TEST(vodserve_play_PeerAddress, Anonymised)
{
    // The first two dot-separated parts become stars; the port stays attached to the last part.
    EXPECT_EQ(tolm_server::ConvertIPAddrToAnonymousIPAddr("192.168.10.20:41000"), "*.*.10.20:41000");
    // With colons as separators the parts are "[fe80", an empty one, "1]" and "5000". The first
    // two become stars, so the empty part between the double colon counts and the bracket is left
    // unbalanced.
    EXPECT_EQ(tolm_server::ConvertIPAddrToAnonymousIPAddr("[fe80::1]:5000"), "*:*:1]:5000");
    EXPECT_EQ(tolm_server::ConvertIPAddrToAnonymousIPAddr("localhost"), "localhost");
    // Two parts are too few to mask, so the text comes back unchanged, as does one without a
    // separator.
    EXPECT_EQ(tolm_server::ConvertIPAddrToAnonymousIPAddr("a:b"), "a:b");
}

namespace {
std::vector<uint8_t> msg(uint16_t type, const std::string &body)
{
    return tolm::PackageMessage(type, body);
}
}  // namespace

TEST(vodserve_play_Messages, SplitReadsManyMessagesAndTheSizeBound)
{
    std::vector<std::string> got;
    // No handler is set for type 0x0202. The reader has to accept such a message without calling
    // anything.
    tolm::TolmHandlers h;
    h.speed = [&](const tolm::TolmMessageChangePlaySpeedReq &r) {
        got.push_back("speed " + r.Speed);
        return Error();
    };
    h.skipPos = [&](const tolm::TolmMessageSkipPosReq &r) {
        got.push_back("pos " + std::to_string(r.StartPos));
        return Error();
    };
    h.skipTime = [&](const tolm::TolmMessageSkipTimeReq &r) {
        got.push_back("time " + r.StartTime + "/" + r.StartDate);
        return Error();
    };
    h.heartbeat = [&](const tolm::TolmMessageHeartbeatPing &r) {
        got.push_back("hb " + std::to_string(r.Timeout));
        return Error();
    };
    std::vector<uint8_t> all;
    // Five messages go in but four entries are expected, because 0x0202 leaves no trace. The extra
    // "x" field in the 0x0203 body must be ignored, not refused.
    for (auto m : {msg(0x0201, "{\"speed\":\"2\"}"), msg(0x0202, "{}"), msg(0x0203, "{\"start_pos\":7,\"x\":1}"),
                   msg(0x0205, "{\"start_time\":\"1\",\"start_date\":\"d\"}"), msg(0x0401, "{\"timeout\":9}")})
        all.insert(all.end(), m.begin(), m.end());
    {
        tolm::TolmServerMessageReader r(h);
        // Each span points at the loop variable, which is overwritten on the next turn, so the
        // reader has to keep its own copy of a partial message. A header or body may be split at
        // any byte.
        for (uint8_t b : all) ASSERT_TRUE(r.Read(std::span<const uint8_t>(&b, 1)).ok());
    }
    std::vector<std::string> want = {"speed 2", "pos 7", "time 1/d", "hb 9"};
    EXPECT_EQ(got, want);
    // Emptied so that the second run, with all messages in a single read, is compared on its own
    // against the same list.
    got.clear();
    {
        tolm::TolmServerMessageReader r(h);
        ASSERT_TRUE(r.Read(all).ok());
    }
    EXPECT_EQ(got, want);

    // 2042 body bytes are accepted; 2043 exceed the bound.
    tolm::TolmServerMessageReader ok(h);
    // A body of spaces is not a JSON value, so this message passes only if its body is not parsed.
    EXPECT_TRUE(ok.Read(msg(0x0202, std::string(2042, ' '))).ok());
    tolm::TolmServerMessageReader big(h);
    Error e = big.Read(msg(0x0202, std::string(2043, ' ')));
    ASSERT_TRUE(e.failed());
    // The reported 2049 is the 2043 body bytes plus six, and 2042 plus six is 2048, which fits a
    // bound on the whole message rather than on its body.
    EXPECT_NE(e.text().find("2049"), std::string::npos) << e.text();

    struct {
        const char *name;
        std::vector<uint8_t> m;
    } bad[] = {{"number speed", msg(0x0201, "{\"speed\":2}")},
               {"text pos", msg(0x0203, "{\"start_pos\":\"7\"}")},
               {"not json", msg(0x0205, "{")},
               {"array", msg(0x0203, "[1]")}};
    for (const auto &b : bad) {
        // A new reader for each case, so that state left by one failed message cannot decide the
        // next.
        tolm::TolmServerMessageReader r(h);
        EXPECT_TRUE(r.Read(b.m).failed()) << b.name;
    }
}

TEST(vodserve_play_Messages, ProgressRecord)
{
    std::string out;
    // The milliseconds are written as a quoted string while duration and cur_time stay numbers.
    // The clock text loses its separators: "2024-03-05 08:15:00" becomes "20240305081500".
    ASSERT_TRUE(tolm::PackagePlaybackProcessInfo(1709597700123ULL, 5, 6, "2024-03-05 08:15:00", out).ok());
    EXPECT_EQ(out, "{\"cur_date_time\":\"1709597700123\",\"duration\":5,\"cur_time\":6,\"cur_date_clock\":\"20240305081500\"}");
    // A "T" between date and time is refused, so the clock text must use a space.
    EXPECT_TRUE(tolm::PackagePlaybackProcessInfo(1, 0, 0, "2024-03-05T08:15:00", out).failed());
    EXPECT_EQ(tolm::PackageEventNotify(774), "{\"event\":774}");
}

TEST(vodserve_play_Index, NamesTimesAndDamage)
{
    recording_reader::QdfFileParser p;
    std::string lines = archivist::storage::FormatIndexLine({100, 0, 90000, 5000}) + "\n" +
                        archivist::storage::FormatIndexLine({80, 100, 92500, 7500}) + "\n";
    std::vector<recording_reader::IFrameRecord> out;
    ASSERT_TRUE(p.Parse("2024-03-05 12:00:00", "20240305120000.qdf", lines, out).ok());
    ASSERT_EQ(out.size(), 2u);
    // When the file name is a date, the times in the lines are passed on unchanged.
    EXPECT_EQ(out[0].SystemTimestamp, 5000);
    EXPECT_EQ(out[1].SystemTimestamp, 7500);
    // The second record is 2500 ms after the first, so its clock is the given start plus 2.5
    // seconds, with the fraction dropped.
    EXPECT_EQ(out[1].DateTimestamp, "2024-03-05 12:00:02");
    // A device's index: named by the Unix seconds of its first key frame.
    ASSERT_TRUE(p.Parse("2024-03-05 12:00:00", "1709611200.qdf", lines, out).ok());
    // Here the name supplies the time of the first record and later ones keep their distance from
    // it: 1709611200000 + (7500 - 5000) = 1709611202500. The vector still held the previous
    // records, so this also shows that Parse replaces them.
    EXPECT_EQ(out[0].SystemTimestamp, 1709611200000LL);
    EXPECT_EQ(out[1].SystemTimestamp, 1709611202500LL);
    EXPECT_EQ(out[0].DateTimestamp, "2024-03-05 12:00:00");
    Error e = p.Parse("2024-03-05 12:00:00", "abc.qdf", lines, out);
    // A stem that is not a number ends with a comma and an empty reason, while a name with an
    // extra dot gets the message without that ending.
    EXPECT_EQ(e.text(), "invalid qdf file name abc.qdf, ");
    e = p.Parse("2024-03-05 12:00:00", "a.b.qdf", lines, out);
    EXPECT_EQ(e.text(), "invalid qdf file name a.b.qdf");
    EXPECT_TRUE(p.Parse("bad", "20240305120000.qdf", lines, out).failed());
    // Cut inside the second line, or damaged there: the first record stays.
    ASSERT_TRUE(p.Parse("2024-03-05 12:00:00", "20240305120000.qdf", lines.substr(0, lines.size() - 5), out).ok());
    EXPECT_EQ(out.size(), 1u);
    std::string damaged = lines;
    // The newline ends the first line, so three further on is the third character of the second
    // record.
    damaged[damaged.find('\n') + 3] = '#';
    ASSERT_TRUE(p.Parse("2024-03-05 12:00:00", "20240305120000.qdf", damaged, out).ok());
    EXPECT_EQ(out.size(), 1u);
}

TEST(vodserve_play_DateTime, Arithmetic)
{
    std::string out;
    // The sum is half a second past midnight; the carry runs through day, month and year and the
    // fraction is dropped.
    ASSERT_TRUE(recording_reader::AddMilliseconds("2024-12-31 23:59:59", 1500, out));
    EXPECT_EQ(out, "2025-01-01 00:00:00");
    // One millisecond back is 11:59:59.999, which must round down. Cutting the fraction toward
    // zero would wrongly leave 12:00:00.
    ASSERT_TRUE(recording_reader::AddMilliseconds("2024-03-05 12:00:00", -1, out));
    EXPECT_EQ(out, "2024-03-05 11:59:59");
    // An impossible date is refused even with nothing to add, rather than being turned into the
    // 1st of March.
    EXPECT_FALSE(recording_reader::AddMilliseconds("2024-02-30 00:00:00", 0, out));
}

TEST(vodserve_play_MediaPassword, CipherTextsAndThePlayersKey)
{
    archivist::storage::MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                                            std::map<std::string, std::string>{{"mk1", std::string(32, 'x')}}),
                                        "mk1"};
    // The wrapper gets its keys through a callback that refers to the local set, so that set must
    // outlive the wrapper.
    media_password_packager::MediaPasswordPackagerWrapper w([&] { return keys; });
    std::string text, plain;
    ASSERT_TRUE(archivist::storage::EncryptMediaPasswordText("{\"a\":1}", keys, 1, text).ok());
    ASSERT_TRUE(w.AESDecrypt(text, plain).ok());
    EXPECT_EQ(plain, "{\"a\":1}");
    EXPECT_EQ(w.AESDecrypt("a.b.c", plain).text(), "invalid media_password_cipher");
    std::string other = text;
    // The cipher text carries the name of its master key in readable form. Changing only that name
    // makes the lookup fail, and the error names the key that was asked for.
    other.replace(other.find("mk1"), 3, "mk9");
    EXPECT_EQ(w.AESDecrypt(other, plain).text(), "master key mk9 does not exists");
    // A cipher text of a wrong length or bad padding fails, never crashes.
    std::string cut = text.substr(0, text.size() - 8) + "AAAAAAA=";
    EXPECT_TRUE(w.AESDecrypt(cut, plain).failed());

    // The password reaches the player under its own key.
    RsaVerify player;
    ASSERT_EQ(player.generate_rsa_key(), 0);
    std::string wrapped;
    ASSERT_TRUE(svc::utils::EncryptByThirdpartyPublicKey(player.get_public_key(), "secret", wrapped).ok());
    unsigned char out[512];
    // Goes in as the capacity of the buffer and comes back as the length of the plain text, which
    // is why the string below is built from it.
    int outLen = sizeof(out);
    ASSERT_EQ(player.decrypt_by_rsa_private_key((const unsigned char *)wrapped.data(), (int)wrapped.size(), out,
                                                outLen),
              0);
    EXPECT_EQ(std::string((char *)out, outLen), "secret");
    EXPECT_EQ(svc::utils::EncryptByThirdpartyPublicKey("no pem", "x", wrapped).text(), "public key error");
    // A text too long for the key is an error; it is neither cut nor split.
    EXPECT_TRUE(svc::utils::EncryptByThirdpartyPublicKey(player.get_public_key(), std::string(215, 'a'), wrapped).failed());
}

namespace {
// A node that answers fewer bytes than asked, with success.
class ShortReader : public archivist::storage::FileReader {
public:
    void Close() override {}
    std::string GetFilePath() const override { return "/record/x.zuq"; }
    svc::Error GetObjectMetadata(std::map<std::string, std::string> &) override
    {
        return archivist::storage::ErrNotSupport();
    }
    archivist::storage::ReadResult Read(uint8_t *, int64_t) override { return {10, svc::Error()}; }
    archivist::storage::ReadResult ReadRange(int64_t, int64_t size, uint8_t *, int64_t) override
    {
        // Half the requested size with no error, and the buffer is left untouched. Callers that
        // check only the error would take stale bytes for data.
        return {size / 2, svc::Error()};
    }
};
class ShortClient : public archivist::storage::Client {
public:
    svc::Error DeleteFiles(const std::vector<std::string> &, const archivist::storage::Options &) override
    {
        return svc::Error();
    }
    std::string GetEndpoint() const override { return ""; }
    std::string GetProvider() const override { return "remote"; }
    svc::Error NewFileReader(const std::string &, const archivist::storage::Options &,
                             std::unique_ptr<archivist::storage::FileReader> &out) override
    {
        out = std::make_unique<ShortReader>();
        return svc::Error();
    }
    svc::Error NewFileWriter(const std::string &, const std::string &, const archivist::storage::Options &,
                             std::unique_ptr<archivist::storage::FileWriter> &) override
    {
        return archivist::storage::ErrNotSupport();
    }
    svc::Error CalcRecordingDir(const std::string &, const std::string &, const std::string &, std::string &) override
    {
        return archivist::storage::ErrNotSupport();
    }
};
}  // namespace

TEST(vodserve_play_FileReaders, ChoiceByProviderAndShortBodiesAreErrors)
{
    recording_reader::StorageSet set;
    set.provider = "quanlo";
    set.lanAddr = "10.0.0.5";
    set.remote = std::make_shared<ShortClient>();
    set.local = std::make_shared<ShortClient>();
    std::shared_ptr<archivist::storage::FileReader> r;
    // A local recording missing here and held by another node: remote.
    ASSERT_TRUE(recording_reader::createFileReader(set, "local", "", "/nonexistent/dir/a.zuq", "10.0.0.9", r).ok());
    uint8_t buf[100];
    // 100 bytes are asked for and ShortReader reports 50 with success. The reader handed out must
    // turn that into an error itself.
    auto rr = r->ReadRange(0, 100, buf, sizeof(buf));
    EXPECT_TRUE(rr.err.failed());
    EXPECT_NE(rr.err.text().find("short read"), std::string::npos) << rr.err.text();
    // Another store than the configured one.
    svc::Error e = recording_reader::createFileReader(set, "s3", "b", "k", "", r);
    EXPECT_EQ(e.text(), "vosq provider of recording is s3, not same with config quanlo");
    // Paths that climb out are refused.
    EXPECT_TRUE(recording_reader::createFileReader(set, "local", "", "/record/../etc/passwd", "10.0.0.5", r).failed());
    EXPECT_TRUE(recording_reader::createFileReader(set, "local", "", "relative/a.zuq", "10.0.0.5", r).failed());
    // Starts as true so that the false below must have been written by the call. A missing file is
    // an answer, not an error.
    bool exists = true;
    EXPECT_TRUE(recording_reader::CheckFileExists("/nonexistent/x", exists).ok());
    EXPECT_FALSE(exists);
}

namespace {
// A file of `size` bytes whose byte i is i mod 251.
class PatternReader : public archivist::storage::FileReader {
public:
    explicit PatternReader(int64_t size) : m_size(size) {}
    void Close() override {}
    std::string GetFilePath() const override { return "p"; }
    svc::Error GetObjectMetadata(std::map<std::string, std::string> &) override { return svc::Error(); }
    archivist::storage::ReadResult Read(uint8_t *buf, int64_t limit) override { return ReadRange(0, m_size, buf, limit); }
    archivist::storage::ReadResult ReadRange(int64_t off, int64_t size, uint8_t *buf, int64_t limit) override
    {
        ++reads;
        // The count is limited by the request, the buffer and what is left of the file, so a read
        // at the end gives fewer bytes with success.
        int64_t n = std::min({size, limit, m_size - off});
        // The pattern repeats every 251 bytes, so data from a wrong offset shows in its first byte
        // unless the shift is a multiple of 251.
        for (int64_t i = 0; i < n; ++i) buf[i] = uint8_t((off + i) % 251);
        return {n, svc::Error()};
    }
    // Atomic because blocks can be read ahead on another thread while the test looks at the count.
    std::atomic<int> reads{0};

private:
    int64_t m_size;
};
}  // namespace

TEST(vodserve_play_Prefetch, TheNextBlockIsReadAheadAndSwappedIn)
{
    const int64_t block = recording_reader::kPrefetchBlockSize;
    // Two full blocks and a short third, so the test covers a first read, a full block read ahead
    // and the tail.
    const int64_t size = block * 2 + 1000;
    auto reader = std::make_shared<PatternReader>(size);
    recording_reader::filePrefetcherWrapper p;
    std::vector<uint8_t> buf;
    int64_t n = 0;
    ASSERT_TRUE(p.Get(reader, "p", size, 0, block, buf, n).ok());
    EXPECT_EQ(n, block);
    EXPECT_EQ(buf.size(), (size_t)block);
    EXPECT_EQ(p.Misses(), 1u);
    // The first Get also starts reading the next block. Without this wait the following Get could
    // arrive before that block is ready, and the hit count would depend on timing.
    p.WaitIdle();
    ASSERT_TRUE(p.Get(reader, "p", size, block, block, buf, n).ok());
    EXPECT_EQ(p.Hits(), 1u);
    ASSERT_EQ(n, block);
    EXPECT_EQ(buf[0], uint8_t(block % 251));
    // First and last byte together show that the swapped-in block starts and ends at the right
    // offsets.
    EXPECT_EQ(buf[n - 1], uint8_t((2 * block - 1) % 251));
    p.WaitIdle();
    // The last block holds what is left; nothing is read after it.
    ASSERT_TRUE(p.Get(reader, "p", size, 2 * block, 1000, buf, n).ok());
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(buf[0], uint8_t((2 * block) % 251));
    p.WaitIdle();
    // Taken only after the wait, so that a background read still running cannot be counted as the
    // direct read below.
    int before = reader->reads.load();
    // Another offset than the block read ahead: a miss read directly.
    ASSERT_TRUE(p.Get(reader, "p", size, 10, 100, buf, n).ok());
    EXPECT_EQ(n, 100);
    EXPECT_EQ(buf[0], 10);
    // At least one more, not exactly one, since the miss may start another read ahead.
    EXPECT_GE(reader->reads.load(), before + 1);
}
