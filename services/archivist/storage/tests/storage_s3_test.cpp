// The S3-protocol client and the object-store backends (KS3 with virtual
// hosts, Vosq's layer with path style) against npm's s3rver; the Signature
// V4 itself against known answers computed by python3-botocore (s3rver
// does not check signatures).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <random>
#include <sstream>

#include "database/mysql.h"
#include "storage/packager/index_file.h"
#include "storage/packager/recording_packager.h"
#include "storage/s3/object_store.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/test_media.h"
#include "storage/s3/s3_client.h"
#include "tests/support/child_process.h"
#include "tests/support/s3rver_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace archivist::storage;
using namespace archivist::storage::s3;

namespace {

// Both servers are shared by every S3Test case and exist only between SetUpTestSuite() and
// TearDownTestSuite(). The plain TEST cases in this file must not touch them.
qorv::test::S3rverServer *g_s3 = nullptr;
qorv::test::MariaDbServer *g_db = nullptr;

class S3Test : public ::testing::Test {
protected:
    // Runs once for the suite, so objects and table rows outlive the test that made them. Each
    // test therefore keeps to its own keys and device ids; a new one that reuses them would see
    // leftovers.
    static void SetUpTestSuite()
    {
        g_s3 = new qorv::test::S3rverServer({"rec-ks3", "rec-vosq"});
        ASSERT_EQ(g_s3->start(), 0);
        g_db = new qorv::test::MariaDbServer();
        ASSERT_EQ(g_db->start(), 0);
        std::string schema = qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql");
        ASSERT_EQ(g_db->sql(schema), 0);
    }
    static void TearDownTestSuite()
    {
        delete g_s3;
        g_s3 = nullptr;
        delete g_db;
        g_db = nullptr;
    }

    // With path style the bucket is the first part of the path, so the plain server address will
    // do. With virtual hosts the bucket goes in front of the host name, which needs the server's
    // separate vhost endpoint.
    static S3Settings settings(bool pathStyle)
    {
        S3Settings s;
        s.region = "us-east-1";
        s.endpoint = pathStyle ? "http://" + g_s3->endpoint() : g_s3->vhost_endpoint();
        s.accessKey = "S3RVER";
        s.secretKey = "S3RVER";
        s.pathStyle = pathStyle;
        return s;
    }
    std::shared_ptr<ObjectStoreClient> ks3()
    {
        S3Settings s = settings(false);
        // The two factories take similar strings in a different order: the region comes first here
        // and last in NewVosqClient(). A mix-up would still compile.
        return NewKS3Client(s.region, s.accessKey, s.secretKey, "", s.endpoint);
    }
    std::shared_ptr<ObjectStoreClient> vosq()
    {
        S3Settings s = settings(true);
        return NewVosqClient(s.accessKey, s.secretKey, s.endpoint, s.region);
    }
};

// The standard fixes the output of mt19937, so one seed gives the same bytes on every run. The
// data has zero bytes and no short period, so a part that is lost, swapped or repeated changes the
// comparison.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto &c : s) c = (char)(rng() & 0xff);
    return s;
}

// Our signatures are collected while the same requests are written into one JSON array. A single
// Python process then signs the whole array and prints one signature per line, and the two lists
// are compared by position.
TEST(SigV4, MatchesBotocore)
{
    // Each request as the client addresses it for its endpoint (virtual
    // host), signed by us and by botocore from the URL curl is given; an
    // endpoint that names its scheme's own port is signed as botocore (and
    // curl's Host header) has it, without the port.
    struct Case {
        // The endpoints with a port cover the Host rule: https with 443 and http with 80 drop the
        // port, while https with 8443 and http with 443 keep it, since 443 is not the default of
        // http.
        std::string endpoint, method, key, body;
        std::map<std::string, std::string> query, headers;
    } cases[] = {
        {"https://ks3.example.com", "GET", "recording/dev1/1/normal/20240305081500.zuq", "", {}, {{"range", "bytes=500-1499"}}},
        {"https://ks3.example.com", "PUT", "recording/dev1/1/normal/a b+c.qdf", "hello index", {{"partNumber", "3"}, {"uploadId", "u/x=1"}}, {}},
        {"https://ks3.example.com", "POST", "k", "", {{"uploads", ""}}, {{"content-type", "application/octet-stream"}, {"x-amz-acl", "private"}}},
        {"https://ks3.example.com", "POST", "", "<Delete></Delete>", {{"delete", ""}}, {{"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}},
        {"https://ks3.example.com:443", "GET", "recording/dev1/1/normal/20240305081500.qdf", "", {}, {}},
        {"https://ks3.example.com:443/", "PUT", "recording/dev1/1/normal/x.zuq", "part", {{"partNumber", "1"}, {"uploadId", "u1"}}, {}},
        {"http://ks3.example.com:80", "GET", "recording/dev1/1/normal/20240305081500.qdf", "", {}, {}},
        {"https://ks3.example.com:8443", "GET", "recording/dev1/1/normal/20240305081500.qdf", "", {}, {}},
        {"http://ks3.example.com:443", "GET", "recording/dev1/1/normal/20240305081500.qdf", "", {}, {}},
    };
    // The JSON is put together by plain concatenation without escaping, so the strings of a case
    // must not contain quotes, backslashes or control characters.
    std::string json = "[";
    std::vector<std::string> ours;
    for (const auto &c : cases) {
        S3Settings s;
        s.endpoint = c.endpoint;
        SignInput in;
        in.method = c.method;
        // Address() gives the path already percent-encoded, and that same path goes into
        // botocore's URL below. The encoding itself is checked in S3Addressing.
        S3Client(s).Address("rec-ks3", c.key, in.host, in.path);
        in.query = c.query;
        in.headers = c.headers;
        // The hash is also passed to botocore in the X-Amz-Content-SHA256 header, so both sides
        // sign the same payload hash.
        in.payloadHash = Sha256Hex(c.body);
        in.amzDate = "20240305T001500Z";
        std::string auth = SignV4(in, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "cn-beijing-6");
        // The 10 is the length of "Signature=". Everything after it is taken, which works because
        // the signature is the last field of the header value.
        ours.push_back(auth.substr(auth.find("Signature=") + 10));
        std::string q;
        // A parameter with an empty value is written as a bare name, giving "?uploads" or
        // "?delete". The others become name=value, as in "?partNumber=3&uploadId=...", in the
        // sorted order of the map.
        for (const auto &[k, v] : c.query) q += (q.empty() ? "?" : "&") + UriEncode(k, false) + (v.empty() ? "" : "=" + UriEncode(v, false));
        std::string hs = "{";
        for (const auto &[k, v] : c.headers) hs += (hs.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
        hs += "}";
        // botocore is given the endpoint as written, the bucket before it.
        std::string scheme = c.endpoint.substr(0, c.endpoint.find("://") + 3);
        std::string hostPort = c.endpoint.substr(scheme.size());
        if (!hostPort.empty() && hostPort.back() == '/') hostPort.pop_back();
        if (json.size() > 1) json += ",";
        json += "{\"method\":\"" + c.method + "\",\"url\":\"" + scheme + "rec-ks3." + hostPort + in.path + q +
                "\",\"body\":\"" + c.body + "\",\"headers\":" + hs + ",\"hash\":\"" + in.payloadHash + "\"}";
    }
    json += "]";
    // The timestamp is pinned to the amzDate used above; with the current time no signature could
    // match. The key, secret, region and service must likewise stay equal to what SignV4() was
    // given.
    std::string script = R"PY(
import sys, json
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for c in json.load(sys.stdin):
    r = AWSRequest(method=c['method'], url=c['url'], data=c['body'].encode(), headers=c['headers'])
    r.headers['X-Amz-Date'] = '20240305T001500Z'
    r.headers['X-Amz-Content-SHA256'] = c['hash']
    r.context['timestamp'] = '20240305T001500Z'
    a = S3SigV4Auth(Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'), 's3', 'cn-beijing-6')
    cr = a.canonical_request(r)
    print(a.signature(a.string_to_sign(r, cr), r))
)PY";
    int status = -1;
    // The requests go in through standard input. A missing python3 or botocore fails the test
    // through the status check; it is not skipped.
    std::string out = qorv::test::run_capture({"python3", "-c", script}, &status, json, true);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> theirs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        // For a last line without a newline, nl is npos and substr() takes the rest of the output.
        theirs.push_back(out.substr(pos, nl - pos));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    // The counts must agree before the loop below indexes both lists with the same i.
    ASSERT_EQ(theirs.size(), ours.size()) << out;
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

TEST(S3Addressing, PathAndVirtualHost)
{
    S3Settings s;
    // The trailing slash must not reach the host or double the one in the path, while the unusual
    // port has to stay. In the key a blank becomes %20, but the slashes remain separators.
    s.endpoint = "https://ks3.example.com:8443/";
    s.pathStyle = false;
    std::string host, path;
    S3Client(s).Address("b1", "recording/d/1/normal/x y.zuq", host, path);
    EXPECT_EQ(host, "b1.ks3.example.com:8443");
    EXPECT_EQ(path, "/recording/d/1/normal/x%20y.zuq");
    s.pathStyle = true;
    S3Client(s).Address("b1", "k", host, path);
    EXPECT_EQ(host, "ks3.example.com:8443");
    EXPECT_EQ(path, "/b1/k");
}

// The same 50 MiB go through both backends: written in chunks, read back whole and in ranges, then
// deleted. GetProvider() returns "ks3" for one client and "quanlo" for the one made by vosq(), and
// the checks that differ branch on that name.
TEST_F(S3Test, MultipartUploadOf50MiBThenRangeAndWholeReads)
{
    for (auto client : {ks3(), vosq()}) {
        SCOPED_TRACE(client->GetProvider());
        std::string bucket = client->GetProvider() == "ks3" ? "rec-ks3" : "rec-vosq";
        std::string key = "recording/dev1/1/normal/20240305081500.zuq";
        std::unique_ptr<FileWriter> w;
        ASSERT_TRUE(client->NewFileWriter("20240305081500.zuq", key, {{kOptBucketName, bucket}}, w).ok());
        std::string data = pattern(50u << 20, 7);
        // 52428800 bytes in chunks of 1,000,000 make 53 writes, the last one of 428800 bytes. The
        // chunk does not divide the total, so the upload ends with a short remainder.
        size_t chunk = 1000000, pos = 0;
        int n = 0;
        while (pos < data.size()) {
            size_t len = std::min(chunk, data.size() - pos);
            ASSERT_TRUE(w->Write((const uint8_t *)data.data() + pos, len).ok());
            pos += len;
            ++n;
            if (n == 7 && client->GetProvider() == "ks3") {
                // GetOffset() counts the bytes accepted, GetSavedSize() those already stored.
                // After seven writes six chunks have gone out and the seventh is still cached.
                // Five chunks would be below the 5 MiB that S3 requires of every part but the
                // last; six are above it.
                EXPECT_EQ(w->GetOffset(), 7000000);
                EXPECT_EQ(w->GetSavedSize(), 6000000);
            }
            if (n == 2 && client->GetProvider() == "quanlo") {
                EXPECT_EQ(w->GetSavedSize(), 0);  // 1,000,000 cached is not above the threshold
            }
        }
        EXPECT_EQ(w->GetOffset(), (int64_t)data.size());
        ASSERT_TRUE(w->WriteDone().ok());
        // The two counters agree only now, since WriteDone() also sends what was still cached.
        EXPECT_EQ(w->GetSavedSize(), (int64_t)data.size());
        std::unique_ptr<FileReader> r;
        ASSERT_TRUE(client->NewFileReader(key, {{kOptBucketName, bucket}}, r).ok());
        std::vector<uint8_t> buf(data.size());
        // The vector is large enough, but the reader is told 204800 and must go by that. As with
        // the remote client, the count then reports the full size needed.
        ReadResult rr = r->Read(buf.data(), 204800);
        EXPECT_TRUE(IsDestBufferTooSmall(rr.err));
        EXPECT_EQ(rr.count, (int64_t)data.size());
        rr = r->Read(buf.data(), (int64_t)buf.size());
        ASSERT_TRUE(rr.err.ok()) << rr.err.text();
        ASSERT_EQ(rr.count, (int64_t)data.size());
        EXPECT_TRUE(memcmp(buf.data(), data.data(), data.size()) == 0);
        // The middle range straddles the 5 MiB mark at 5242880, with 10 bytes before it and 90
        // after. The last one ends exactly at the end of the object.
        struct C { int64_t off, len; } ranges[] = {{500, 1000}, {5242870, 100}, {(int64_t)data.size() - 10, 10}};
        for (auto c : ranges) {
            std::vector<uint8_t> b(c.len);
            rr = r->ReadRange(c.off, c.len, b.data(), c.len);
            ASSERT_TRUE(rr.err.ok()) << rr.err.text();
            ASSERT_EQ(rr.count, c.len);
            EXPECT_EQ(std::string((char *)b.data(), c.len), data.substr(c.off, c.len));
        }
        std::map<std::string, std::string> meta;
        Error me = r->GetObjectMetadata(meta);
        if (client->GetProvider() == "quanlo") {
            ASSERT_TRUE(me.ok()) << me.text();
            EXPECT_EQ(meta["ContentLength"], std::to_string(data.size()));
        } else {
            EXPECT_EQ(me.text(), "not support");
        }
        ASSERT_TRUE(client->DeleteFiles({key}, {{kOptBucketName, bucket}}).ok());
        // The reader was opened before the delete and fails now, so it asks the store on each read
        // and does not answer from what it fetched earlier.
        EXPECT_TRUE(r->Read(buf.data(), 10).err.failed());
    }
}

TEST_F(S3Test, GivenUpUploadsAreAbortedAndEmptyFilesExist)
{
    auto client = ks3();
    Options o{{kOptBucketName, "rec-ks3"}};
    {
        std::unique_ptr<FileWriter> w;
        ASSERT_TRUE(client->NewFileWriter("a.zuq", "recording/d/1/normal/a.zuq", o, w).ok());
        ASSERT_TRUE(w->Write(std::string(6u << 20, 'x')).ok());
        // The first write of 6 MiB is only cached; it is the next write, however small, that sends
        // it. The saved size is therefore 6 MiB without these ten bytes.
        ASSERT_TRUE(w->Write(std::string(10, 'y')).ok());  // sends part 1
        EXPECT_EQ(w->GetSavedSize(), 6 << 20);
        // The stored part belongs to an upload that was never completed, so no object appears
        // under the key and the read below fails.
        w->Abort();
    }
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(client->NewFileReader("recording/d/1/normal/a.zuq", o, r).ok());
    std::vector<uint8_t> buf(16);
    EXPECT_TRUE(r->Read(buf.data(), 16).err.failed());
    std::unique_ptr<FileWriter> e;
    ASSERT_TRUE(client->NewFileWriter("e.zuq", "recording/d/1/normal/e.zuq", o, e).ok());
    // WriteDone() without any Write() still creates the object. Reading it succeeds with a count
    // of 0, unlike the aborted key above, which gives an error.
    ASSERT_TRUE(e->WriteDone().ok());
    ASSERT_TRUE(client->NewFileReader("recording/d/1/normal/e.zuq", o, r).ok());
    ReadResult rr = r->Read(buf.data(), 16);
    EXPECT_TRUE(rr.err.ok()) << rr.err.text();
    EXPECT_EQ(rr.count, 0);
}

TEST_F(S3Test, UploadAndBatchedDeletes)
{
    auto client = vosq();
    Options o{{kOptBucketName, "rec-vosq"}};
    std::vector<std::string> keys;
    // DeleteObjects takes at most 1000 keys per request, so 1100 keys force the client to split
    // the list.
    for (int i = 0; i < 1100; ++i) {
        // Flat keys: s3rver fails a batch that removes several objects of
        // one folder at once (its own clean-up of empty folders races).
        keys.push_back("del-" + std::to_string(i) + ".qdf");
        ASSERT_TRUE(client->Upload("rec-vosq", "x.qdf", keys.back(), "line " + std::to_string(i) + "\n").ok());
    }
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(client->NewFileReader(keys[1099], o, r).ok());
    std::vector<uint8_t> buf(64);
    ReadResult rr = r->Read(buf.data(), 64);
    ASSERT_TRUE(rr.err.ok());
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), "line 1099\n");
    ASSERT_TRUE(client->DeleteFiles(keys, o).ok());
    // These are the first and last key of the first batch of 1000 and the first and last of the
    // second, where a wrong split would leave a key behind.
    for (int i : {0, 999, 1000, 1099}) {
        ASSERT_TRUE(client->NewFileReader(keys[i], o, r).ok());
        EXPECT_TRUE(r->Read(buf.data(), 64).err.failed()) << i;
    }
}

TEST_F(S3Test, MissingBucketAndMissingObjects)
{
    auto client = ks3();
    std::unique_ptr<FileWriter> w;
    std::unique_ptr<FileReader> r;
    EXPECT_EQ(client->NewFileWriter("a", "b", {}, w).text(), "options no bucket_name");
    EXPECT_EQ(client->NewFileReader("b", {}, r).text(), "options no bucket_name");
    EXPECT_EQ(client->DeleteFiles({"b"}, {}).text(), "options no bucket_name");
    // A missing bucket already shows when the writer is opened, not at the first write, and the
    // output pointer stays null.
    EXPECT_TRUE(client->NewFileWriter("a", "k", {{kOptBucketName, "no-such-bucket"}}, w).failed());
    EXPECT_EQ(w, nullptr);
    // A taken name is refused when the writer must make a new object.
    ASSERT_TRUE(client->Upload("rec-ks3", "t.zuq", "recording/D/C/T/t.zuq", "first").ok());
    EXPECT_TRUE(IsFileExists(client->NewFileWriter("t.zuq", "recording/D/C/T/t.zuq",
                                                   {{kOptBucketName, "rec-ks3"}, {kOptCreateNew, "1"}}, w)));
    std::string dir;
    ASSERT_TRUE(client->CalcRecordingDir("D", "C", "T", dir).ok());
    EXPECT_EQ(dir, "recording/D/C/T");
    // The ids become parts of an object key, so one that climbs out with ".." or holds a wildcard
    // is refused rather than cleaned up.
    EXPECT_TRUE(client->CalcRecordingDir("../D", "C", "T", dir).failed());
    EXPECT_TRUE(client->CalcRecordingDir("D", "*", "T", dir).failed());
    // An endpoint where nothing listens fails, it does not hang.
    S3Settings s = settings(true);
    s.endpoint = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    ObjectStoreClient down(KS3Policy(), s);
    EXPECT_TRUE(down.Upload("rec-ks3", "x", "recording/x", "data").failed());
}

// One recording per backend goes through the packager, and the result is checked from the outside:
// the database row names two objects, the index object lists the key frames, and each listed range
// must be exactly one frame of the frame object.
TEST_F(S3Test, PackagerRecordsIntoTheObjectStoreWithItsIndexUploadedAtTheEnd)
{
    std::shared_ptr<svc::database::MysqlDB> db;
    ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(),
                                         g_db->database(), 4, db)
                    .ok());
    qorv::test::H264Params hp;
    hp.duration_ms = 3000;
    qorv::test::AacParams ap;
    ap.duration_ms = 3000;
    auto frames = qorv::test::interleave(qorv::test::h264_frames(hp), qorv::test::aac_frames(ap));
    ASSERT_FALSE(frames.empty());
    for (auto client : {ks3(), vosq()}) {
        SCOPED_TRACE(client->GetProvider());
        std::string bucket = client->GetProvider() == "ks3" ? "rec-ks3" : "rec-vosq";
        PackagerConfig c;
        c.name = "devs3-1";
        c.deviceID = "devs3";
        c.channelID = "1";
        c.bucketName = bucket;
        c.storageClient = client;
        c.db = db;
        // The packager asks for its keys through this callback. It returns a map from key id to a
        // 16-byte key, together with an id that names an entry of that map.
        c.masterKeys = [] {
            return MasterKeys{std::make_shared<const std::map<std::string, std::string>>(
                                  std::map<std::string, std::string>{{"m1", std::string(16, 'm')}}),
                              "m1"};
        };
        RecordingPackager p(c);
        qorv::test::ZuqStreamInfo info;
        for (const auto &f : frames) {
            auto z = qorv::test::make_zuq_frame(f, info);
            ASSERT_TRUE(p.PackageFrame(kFlagFirstBlock | 0x0102, z.data(), z.size()).ok());
        }
        std::string dir = p.RecordingDir();
        EXPECT_EQ(dir, "recording/devs3/1/normal");
        ASSERT_TRUE(p.Done().ok());
        std::string out;
        // Both clients record for the same device, so the newest row is the one of this round. The
        // splitting below gives the columns the indexes 0 to 6 in the order selected here.
        g_db->sql("select vosq_provider, vosq_endpoint, bucket_name, zuq_file_name, qdf_file_name, file_size, "
                  "qdf_file_size from archivist_recording where device_id='devs3' order by id desc limit 1",
                  &out);
        std::vector<std::string> f;
        size_t a = 0;
        // Drops the newline at the end of the row, which would otherwise stick to the last column
        // and break the size comparison.
        out.pop_back();
        while (true) {
            size_t t = out.find('\t', a);
            f.push_back(out.substr(a, t - a));
            if (t == std::string::npos) break;
            a = t + 1;
        }
        ASSERT_EQ(f.size(), 7u) << out;
        EXPECT_EQ(f[0], client->GetProvider());
        EXPECT_EQ(f[1], client->GetEndpoint());
        EXPECT_EQ(f[2], bucket);
        std::unique_ptr<FileReader> qr, zr;
        ASSERT_TRUE(client->NewFileReader(dir + "/" + f[4], {{kOptBucketName, bucket}}, qr).ok());
        ASSERT_TRUE(client->NewFileReader(dir + "/" + f[3], {{kOptBucketName, bucket}}, zr).ok());
        std::vector<uint8_t> buf(1 << 20);
        ReadResult rr = qr->Read(buf.data(), (int64_t)buf.size());
        ASSERT_TRUE(rr.err.ok()) << rr.err.text();
        EXPECT_EQ(std::to_string(rr.count), f[6]);
        auto lines = ParseIndexFile(std::string((char *)buf.data(), rr.count));
        // The index has one line per key frame, not per frame, so audio and the frames between key
        // frames add nothing to the expected count.
        size_t keys = 0;
        for (const auto &fr : frames) keys += fr.key;
        ASSERT_EQ(lines.size(), keys);
        int64_t total = 0;
        for (const auto &l : lines) {
            rr = zr->ReadRange(l.Offset, l.Size, buf.data(), (int64_t)buf.size());
            ASSERT_TRUE(rr.err.ok());
            ASSERT_EQ(rr.count, l.Size);
            EXPECT_EQ(memcmp(buf.data(), "zuq\xfa", 4), 0);
            // The payload length is stored big-endian in bytes 4 to 7: 00 00 03 E8 reads as 1000.
            uint32_t flen = (uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7];
            // A frame is a fixed 17-byte header, then as many extra bytes as byte 16 says, then
            // the payload. With 8 in byte 16 and a payload of 1000, the index line must say 1025.
            EXPECT_EQ((int64_t)(17 + buf[16] + flen), l.Size);
            total = l.Offset;
        }
        // After the loop, total is the offset of the last key frame, so the recorded file size has
        // to lie beyond it.
        EXPECT_GT(std::stoll(f[5]), total);
    }
}

// A store in front of the object store whose frame writes fail once the
// writer has stored `failAtSaved` bytes, or after `failAfterWrites` writes
// (-1: never): an upload that fails half way through a recording.
class BreakingStore : public Client {
public:
    explicit BreakingStore(std::shared_ptr<ObjectStoreClient> inner) : m_inner(std::move(inner)) {}
    // Both limits can be changed while a writer is open, because the writer looks them up in its
    // store on every write. Setting them to -1 lets writes through again.
    std::atomic<int64_t> failAtSaved{-1};
    std::atomic<int> failAfterWrites{-1};
    // Counted across all writers of this store, and only while failAfterWrites is in force.
    std::atomic<int> writes{0};

    // Everything but NewFileWriter() is forwarded unchanged, so deletes, reads and whole-object
    // uploads never meet an injected failure.
    Error DeleteFiles(const std::vector<std::string> &p, const Options &o) override { return m_inner->DeleteFiles(p, o); }
    std::string GetEndpoint() const override { return m_inner->GetEndpoint(); }
    std::string GetProvider() const override { return m_inner->GetProvider(); }
    Error NewFileReader(const std::string &p, const Options &o, std::unique_ptr<FileReader> &out) override
    {
        return m_inner->NewFileReader(p, o, out);
    }
    Error CalcRecordingDir(const std::string &d, const std::string &c, const std::string &t, std::string &out) override
    {
        return m_inner->CalcRecordingDir(d, c, t, out);
    }
    Error Upload(const std::string &b, const std::string &n, const std::string &p, const std::string &d) override
    {
        return m_inner->Upload(b, n, p, d);
    }
    // Defined below BreakingWriter, because creating one needs its complete type.
    Error NewFileWriter(const std::string &n, const std::string &p, const Options &o,
                        std::unique_ptr<FileWriter> &out) override;

private:
    std::shared_ptr<ObjectStoreClient> m_inner;
};

// Wraps a real writer and refuses only Write(). It keeps a plain pointer to the store that made
// it, so the store must outlive its writers.
class BreakingWriter : public FileWriter {
public:
    BreakingWriter(std::unique_ptr<FileWriter> w, BreakingStore *s) : m_w(std::move(w)), m_s(s) {}
    int64_t GetCreateTimestamp() const override { return m_w->GetCreateTimestamp(); }
    std::string GetFileName() const override { return m_w->GetFileName(); }
    int64_t GetOffset() const override { return m_w->GetOffset(); }
    int64_t GetSavedSize() const override { return m_w->GetSavedSize(); }
    Error Write(const uint8_t *d, size_t n) override
    {
        int64_t at = m_s->failAtSaved.load();
        int after = m_s->failAfterWrites.load();
        // The check comes before the real write, so refused data never reaches the store. With
        // failAfterWrites at 20, writes 1 to 20 pass, and the 21st and every later one fail. With
        // failAtSaved, the limit is compared with what is already stored, not with what has been
        // written.
        if ((at >= 0 && m_w->GetSavedSize() >= at) || (after >= 0 && ++m_s->writes > after))
            return Error::New("injected part upload failure");
        return m_w->Write(d, n);
    }
    Error WriteDone() override { return m_w->WriteDone(); }
    void Abort() override { m_w->Abort(); }
    // Still reaches the real writer after an injected failure, so the parts stored by then can be
    // made into an object.
    Error FinishSaved() override { return m_w->FinishSaved(); }
    std::string ResumeState() const override { return m_w->ResumeState(); }

private:
    std::unique_ptr<FileWriter> m_w;
    BreakingStore *m_s;
};

Error BreakingStore::NewFileWriter(const std::string &n, const std::string &p, const Options &o,
                                   std::unique_ptr<FileWriter> &out)
{
    std::unique_ptr<FileWriter> w;
    Error err = m_inner->NewFileWriter(n, p, o, w);
    // The output is set only on success; otherwise the inner error is returned and the caller's
    // pointer stays as it was.
    if (err.ok()) out = std::make_unique<BreakingWriter>(std::move(w), this);
    return err;
}

// Two recordings lose their store half way. One fails after parts were stored and must remain
// readable up to its last whole frame; the other fails before anything was stored and must leave a
// row with zero sizes and no objects.
TEST_F(S3Test, AFailedUploadKeepsItsStoredPartsAsTheRecordingAndNothingStoredIsNeverListed)
{
    std::shared_ptr<svc::database::MysqlDB> db;
    ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(),
                                         g_db->database(), 4, db)
                    .ok());
    // Large frames, so that the frame file takes several parts.
    qorv::test::H264Params hp;
    hp.width = 1280;
    hp.height = 720;
    hp.duration_ms = 8000;
    hp.gop = 25;
    const auto &frames = qorv::test::h264_frames(hp);
    struct Case {
        const char *device;
        // The first case fails once 2301954 bytes are stored, the second after 20 writes. The -1
        // turns off the other trigger, so each case has one cause of failure.
        int64_t failAtSaved;  // bytes stored when the uploads start failing
        int failAfterWrites;  // or: writes before they fail
    } cases[] = {{"devbrk2", 2 * 1150977, -1}, {"devbrk0", -1, 20}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.device);
        // Kept apart from the breaking store so that the checks below read what the real store
        // holds.
        auto inner = vosq();
        auto store = std::make_shared<BreakingStore>(inner);
        store->failAtSaved = k.failAtSaved;
        store->failAfterWrites = k.failAfterWrites;
        PackagerConfig c;
        c.name = std::string(k.device) + "-1";
        c.deviceID = k.device;
        c.channelID = "1";
        c.bucketName = "rec-vosq";
        c.storageClient = store;
        c.db = db;
        c.masterKeys = [] {
            return MasterKeys{std::make_shared<const std::map<std::string, std::string>>(
                                  std::map<std::string, std::string>{{"m1", std::string(16, 'm')}}),
                              "m1"};
        };
        {
            RecordingPackager p(c);
            qorv::test::ZuqStreamInfo info;
            info.width = 1280;
            info.height = 720;
            for (const auto &f : frames) {
                auto z = qorv::test::make_zuq_frame(f, info);
                // A store failure ends the recording, not the pull.
                ASSERT_TRUE(p.PackageFrame(kFlagFirstBlock | 0x0102, z.data(), z.size()).ok());
            }
            // The failures are switched off before Done(), so the store works again while the
            // recording is being closed. Done() must succeed and settle for what was stored.
            store->failAtSaved = -1;
            store->failAfterWrites = -1;
            ASSERT_TRUE(p.Done().ok());
        }
        // The lambda is called on the spot, so rows is the finished table. Columns are joined by
        // blanks and split on whitespace; an empty column would vanish, which the check for six
        // fields catches.
        auto rows = [&] {
            std::string out;
            g_db->sql(std::string("select concat_ws(' ', file_path, zuq_file_name, qdf_file_name, file_size, "
                                  "qdf_file_size, device_report_end) from archivist_recording where device_id='") +
                          k.device + "' order by id",
                      &out);
            std::vector<std::vector<std::string>> v;
            std::istringstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream w(line);
                std::vector<std::string> f;
                for (std::string x; w >> x;) f.push_back(x);
                v.push_back(f);
            }
            return v;
        }();
        ASSERT_GE(rows.size(), 1u);
        // The oldest row is the recording that was cut off. More rows may follow it, so only a
        // minimum of one is required.
        const auto &r = rows[0];
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[5], "1");
        std::vector<uint8_t> zuq(64u << 20), qdf(1u << 20);
        ReadResult zr = inner->Download("rec-vosq", r[0] + "/" + r[1], zuq.data(), (int64_t)zuq.size());
        ReadResult qr = inner->Download("rec-vosq", r[0] + "/" + r[2], qdf.data(), (int64_t)qdf.size());
        if (k.failAfterWrites >= 0) {
            // Nothing reached the store: sizes 0, which no query lists, and
            // no object.
            EXPECT_EQ(r[3], "0");
            EXPECT_EQ(r[4], "0");
            EXPECT_TRUE(zr.err.failed());
            EXPECT_TRUE(qr.err.failed());
            continue;
        }
        // The parts stored before the failure are the recording: the row
        // names its whole frames and an index of the key frames they hold.
        ASSERT_TRUE(zr.err.ok()) << zr.err.text();
        ASSERT_TRUE(qr.err.ok()) << qr.err.text();
        int64_t size = std::stoll(r[3]);
        // A lower bound: more than 1150977 bytes must survive, so dropping the cut frame at the
        // end may not cost much of what was stored.
        EXPECT_GT(size, k.failAtSaved - 1150977);
        // The object may be longer than the row says, since the stored parts can end in the middle
        // of a frame. The row counts only up to the last whole one.
        EXPECT_LE(size, zr.count);
        EXPECT_EQ(std::to_string(qr.count), r[4]);
        auto lines = ParseIndexFile(std::string((char *)qdf.data(), (size_t)qr.count));
        // The scanner gets just the bytes the row claims and rebuilds the index from the frames
        // themselves. If WholeBytes() equals that size, the claimed end falls exactly on a frame
        // boundary.
        FrameFileScanner scan(0);
        ASSERT_TRUE(scan.Feed(zuq.data(), (size_t)size));
        EXPECT_EQ(scan.WholeBytes(), size);
        ASSERT_EQ(lines.size(), scan.Index().size());
        // At least two key frames, so that an entry with an offset other than zero is compared
        // too.
        ASSERT_GE(lines.size(), 2u);
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].Offset, scan.Index()[i].Offset);
            EXPECT_EQ(lines[i].Size, scan.Index()[i].Size);
            EXPECT_EQ(lines[i].FrameTimestamp, scan.Index()[i].FrameTimestamp);
            EXPECT_LE(lines[i].Offset + lines[i].Size, size);
        }
        // Every stored frame is one sent, in order.
        size_t pos = 0, n = 0;
        // Walks the file by its frame headers, independently of the scanner: 17 bytes, the extra
        // bytes counted in byte 16, then the payload. Each length must equal that of the frame
        // sent at the same position, so a skipped or repeated frame shifts the lengths.
        while (pos < (size_t)size) {
            const uint8_t *h = zuq.data() + pos;
            size_t len = (size_t)h[4] << 24 | (size_t)h[5] << 16 | (size_t)h[6] << 8 | h[7];
            ASSERT_LT(n, frames.size());
            ASSERT_EQ(len, frames[n].data.size()) << "frame " << n;
            pos += 17 + h[16] + len;
            ++n;
        }
        // The walk must land exactly on the size; going past it would mean that the last frame is
        // cut.
        EXPECT_EQ(pos, (size_t)size);
        EXPECT_EQ(n, scan.Frames());
    }
}

// Keys the store keeps are reported (s3rver never refuses one, so a small
// stand-in answers the batch delete with a per-key error).
TEST(ObjectStoreDelete, KeysTheStoreKeptAreReported)
{
    httplib::Server srv;
    std::atomic<int> batches{0};
    // The client uses path style, so the bucket is the request path and every batch arrives as a
    // POST to "/bk".
    srv.Post("/bk", [&](const httplib::Request &req, httplib::Response &res) {
        ++batches;
        EXPECT_TRUE(req.has_param("delete"));
        EXPECT_FALSE(req.get_header_value("Content-MD5").empty());
        // Only a batch that contains the key "keep" gets an error entry, so the test decides by
        // its key list whether a delete is complete.
        std::string keep = req.body.find("<Key>keep</Key>") != std::string::npos
                               ? "<Error><Key>keep</Key><Code>AccessDenied</Code><Message>no</Message></Error>"
                               : "";
        res.set_content("<DeleteResult><Deleted><Key>gone</Key></Deleted>" + keep + "</DeleteResult>",
                        "application/xml");
    });
    // Binding first gives the port before the thread starts; listen_after_bind() then blocks in
    // that thread until stop() is called.
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    ASSERT_TRUE(qorv::test::wait_for([&] { return srv.is_running(); }, 5000));
    auto c = NewVosqClient("ak", "sk", "127.0.0.1:" + std::to_string(port), "r");
    std::vector<std::string> keys(2500, "gone");
    EXPECT_TRUE(c->DeleteFiles(keys, {{kOptBucketName, "bk"}}).ok());
    // 2500 keys make batches of 1000, 1000 and 500. Duplicate keys are not merged, otherwise a
    // single batch would do.
    EXPECT_EQ(batches.load(), 3);
    keys.push_back("keep");
    // With 2501 keys "keep" falls into the third batch. The HTTP reply is still a success, so the
    // failure can come only from the error entry in its body, and the message counts such keys.
    EXPECT_EQ(c->DeleteFiles(keys, {{kOptBucketName, "bk"}}).text(), "1 keys not deleted");
    srv.stop();
    // The thread ends only after stop(), and it has to be joined before its destructor runs,
    // because destroying a joinable std::thread ends the program.
    t.join();
}

}  // namespace
