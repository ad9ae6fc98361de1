// diskdepot's six routes over real HTTP against a real Redis: uploads of
// each resource type, the bearer check, file and service tokens, downloads,
// deletion, and the bare statuses of every failure.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "database/redis_pool.h"
#include "diskdepot/service/api.h"
#include "log/log.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// One key serves both sides: bearer() signs with it and every server here gets it as interfaceKey,
// so a default bearer passes the check. The random tail differs from run to run.
const std::string kSecret = "diskdepot-interface-" + qorv::test::random_text(12);

// Signs three claims and returns the whole header value, scheme included. A negative lifeSeconds
// gives a token that is well signed but already expired, and another key gives one that is current
// but wrongly signed; BearerCheckAndRouting needs both. EXPECT is used because gtest's ASSERT
// macros cannot return from a function that has a value to return.
std::string bearer(const std::string &key = kSecret, int lifeSeconds = 60)
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + lifeSeconds);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "bizsvc";
    std::string token;
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, c, token).ok());
    return "Bearer " + token;
}

// One Redis, one temporary folder and one server last for the whole suite, so a file stored by one
// test is still there for the next. Tests stay independent by using paths of their own; a new test
// should do the same and not assume empty roots.
class DiskdepotApi : public ::testing::Test {
protected:
    // Order matters: start() needs the port and password of a running Redis and builds the roots
    // from dir. A fatal failure on Redis leaves dir and api null, which the teardown's deletes
    // accept.
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(4);
        redis = new qorv::test::RedisServer("dd-" + qorv::test::random_text(8));
        ASSERT_EQ(redis->start(), 0);
        dir = new qorv::test::TempDir("diskdepot-api");
        // The numbers are relied on elsewhere: 1 MiB is the limit that UploadRefusals exceeds by
        // one byte, and 300 s is the default token lifetime that the first test reads back as a
        // TTL.
        api = start(int64_t(1) << 20, 300);
    }
    // Goes in the reverse of the setup order, so the server is gone before the folder and the
    // Redis it works on.
    static void TearDownTestSuite()
    {
        delete api;
        delete dir;
        delete redis;
    }
    // Makes a server on its own Redis pool; the caller owns the result and deletes it. Port 0 lets
    // the system pick a free port, read back through Port(). `under` is a prefix to the folder
    // names, not a parent folder: "own-" gives own-pub, own-res and own-dev, while the empty
    // default shares the suite's roots, so files stored through one server are seen by the other.
    static diskdepot::api::Api *start(int64_t uploadLimit, int64_t tokenLifetime, const std::string &under = "")
    {
        auto pool = svc::database::ConnectRedis("127.0.0.1", redis->port(), redis->password());
        diskdepot::api::Settings s;
        // The last entry is a folder name inside the third root, not a path of its own: a face
        // template stored as t.dat lands in dev/face/t.dat.
        s.roots = {dir->file(under + "pub"), dir->file(under + "res"), dir->file(under + "dev"), "face"};
        s.uploadLimitBytes = uploadLimit;
        s.interfaceKey = kSecret;
        auto *a = new diskdepot::api::Api(s, std::make_shared<diskdepot::tokens::Generator>(pool, tokenLifetime));
        EXPECT_TRUE(a->Start("127.0.0.1", 0).ok());
        return a;
    }

    // One part of the form. An empty filename leaves the attribute out, which turns the part into
    // a plain value; the "file as a value" refusal is made that way.
    struct Field {
        std::string name, value, filename;
    };
    // Writes the multipart body by hand, so that tests can send names and values a form library
    // might alter, such as a NUL inside a filename. The default bearer() is evaluated at each
    // call, so its 60 s start afresh every time. An empty auth sends no Authorization header, and
    // a null `to` means the suite's server. The result is false when no answer came.
    static httplib::Result upload(const std::vector<Field> &fields, const std::string &auth = bearer(),
                                  diskdepot::api::Api *to = nullptr)
    {
        // The random tail keeps the boundary from occurring in a payload, even one that holds the
        // fixed "ddb" start of it.
        const std::string b = "ddb" + qorv::test::random_text(10);
        std::string body;
        for (const Field &f : fields) {
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
            if (!f.filename.empty()) body += "; filename=\"" + f.filename + "\"";
            body += "\r\n\r\n" + f.value + "\r\n";
        }
        body += "--" + b + "--\r\n";
        httplib::Client c("127.0.0.1", (to ? to : api)->Port());
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        return c.Post("/v1/paas/diskdepot/file/upload", h, body, ("multipart/form-data; boundary=" + b).c_str());
    }
    // Sends whatever text it is given as application/json, well formed or not, so the 422 cases go
    // through here too. Auth and `to` work as in upload().
    static httplib::Result post(const std::string &route, const std::string &body, const std::string &auth = bearer(),
                                diskdepot::api::Api *to = nullptr)
    {
        httplib::Client c("127.0.0.1", (to ? to : api)->Port());
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        return c.Post(("/v1/paas/diskdepot/file/" + route).c_str(), h, body, "application/json");
    }
    // The answer's bytes as they came (the HTTP client library decodes
    // percent escapes in header values, which the download name is made of).
    static std::string rawPost(const std::string &route, const std::string &body)
    {
        // No Authorization header is sent, so this suits only the routes that take a token in the
        // body. The request asks for Connection: close because the read loop ends only when the
        // server closes. If the connection fails the result is empty, and a search in it finds
        // nothing.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(api->Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            const std::string req = "POST /v1/paas/diskdepot/file/" + route + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
            (void)!write(fd, req.data(), req.size());
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return out;
    }
    // A missing file reads as an empty string, so comparing with non-empty content also proves
    // that the file exists.
    static std::string readFile(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Always asks the suite's server, even when the token is then used on another one; that works
    // because they share Redis and roots. A lifetime of 0 leaves token_expire_time out, so the
    // server's own default applies.
    static std::string tokenFor(const std::string &visit, int lifetime = 0)
    {
        json req = {{"file_path", visit}};
        if (lifetime) req["token_expire_time"] = lifetime;
        auto r = post("get_download_token", req.dump());
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body)["data"]["download_token"].get<std::string>() : "";
    }

    static qorv::test::RedisServer *redis;
    static qorv::test::TempDir *dir;
    static diskdepot::api::Api *api;
};
qorv::test::RedisServer *DiskdepotApi::redis = nullptr;
qorv::test::TempDir *DiskdepotApi::dir = nullptr;
diskdepot::api::Api *DiskdepotApi::api = nullptr;

TEST_F(DiskdepotApi, UploadEachTypeThenDownloadWithAFileToken)
{
    // The explicit length of 21 keeps the bytes after the NUL, which a plain literal would drop.
    // The content holds a line break followed by "--ddb", the start of a real delimiter, so a
    // parser that matched less than the full boundary, or stopped at a NUL, would store a shorter
    // file.
    const std::string bytes = std::string("payload\r\n--ddb\0binary", 21);
    // The part's own filename, x/orig.txt, differs from resource_path on purpose: the stored name
    // and the returned visit path must follow resource_path alone.
    auto r = upload({{"resource_type", "public"}, {"resource_path", "a/my file.txt"}, {"file", bytes, "x/orig.txt"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json;charset=UTF-8");
    json j = json::parse(r->body);
    EXPECT_EQ(j["code"], 1000);
    EXPECT_EQ(j["msg"], "success");
    EXPECT_EQ(j["data"]["file_path"], "public/a/my file.txt");
    EXPECT_EQ(readFile(dir->file("pub/a/my file.txt")), bytes);

    r = upload({{"resource_type", "restricted"}, {"resource_path", "x/y.bin"}, {"file", "r", "y.bin"}});
    ASSERT_TRUE(r && r->status == 200);
    // Without expire_days a restricted file goes under the date folder 99991231. With a number of
    // days the folder is another eight-digit date, matched below only by its shape because it
    // depends on the day of the run.
    EXPECT_EQ(json::parse(r->body)["data"]["file_path"], "restricted/99991231/x/y.bin");
    EXPECT_TRUE(fs::exists(dir->file("res/99991231/x/y.bin")));
    r = upload({{"resource_type", "restricted"}, {"resource_path", "x/z.bin"}, {"expire_days", "1"}, {"file", "z", "z"}});
    ASSERT_TRUE(r && r->status == 200);
    const std::string visit = json::parse(r->body)["data"]["file_path"];
    EXPECT_TRUE(std::regex_match(visit, std::regex("restricted/[0-9]{8}/x/z\\.bin"))) << visit;
    EXPECT_NE(visit, "restricted/99991231/x/z.bin");
    r = upload({{"resource_type", "face_template"}, {"resource_path", "t.dat"}, {"file", "t", "t"}});
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_TRUE(fs::exists(dir->file("dev/face/t.dat")));

    const std::string token = tokenFor("public/a/my file.txt");
    // 14 digits and 64 further characters make 78, the shape the never-issued token in a later
    // test imitates.
    ASSERT_EQ(token.size(), 78u);
    const std::string stored = redis->get("PAAS:STASHVAULT:DOWNLOADTOKEN:" + token);
    // The record keeps the path on disk, not the visit path the caller sent. It carries both
    // halves, and a file token leaves the service name empty.
    EXPECT_EQ(json::parse(stored)["file_download_token"]["file_path"], dir->file("pub/a/my file.txt"));
    EXPECT_EQ(json::parse(stored)["service_download_token"]["service_name"], "");
    long long ttl = redis->ttl("PAAS:STASHVAULT:DOWNLOADTOKEN:" + token);
    // The lower bound allows ten seconds to pass between issuing the token and reading its TTL.
    EXPECT_GT(ttl, 290);
    EXPECT_LE(ttl, 300);
    for (int i = 0; i < 2; ++i) {  // not consumed by use; no bearer needed
        auto d = post("download", json({{"download_token", token}}).dump(), "");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->status, 200);
        EXPECT_EQ(d->body, bytes);
        EXPECT_EQ(d->get_header_value("Content-Type"), "application/octet-stream");
        // Only the last component of the path is offered as the name, and its space is sent as a
        // plus sign.
        EXPECT_EQ(d->get_header_value("Content-Disposition"), "attachment; filename=\"my+file.txt\"");
    }
}

TEST_F(DiskdepotApi, TokensAreLookedUpInDatabaseZeroChosenOncePerConnection)
{
    auto r = upload({{"resource_type", "public"}, {"resource_path", "db0.txt"}, {"file", "zero", "db0.txt"}});
    ASSERT_TRUE(r && r->status == 200);
    // Both tokens are issued before the counters are reset, so the counts below come from
    // downloads alone.
    const std::string token = tokenFor("public/db0.txt"), moved = tokenFor("public/db0.txt");
    ASSERT_TRUE(redis->command({"CONFIG", "RESETSTAT"}).ok);
    constexpr int kDownloads = 12;
    for (int i = 0; i < kDownloads; ++i) {
        auto d = post("download", json({{"download_token", token}}).dump(), "");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->status, 200);
        EXPECT_EQ(d->body, "zero");
    }
    // One GET for each of the 12 downloads: the suite's server is built without a lookup memory,
    // so it asks Redis each time.
    EXPECT_EQ(redis->calls("get"), kDownloads);
    // The lookup connection was borrowed once (here, or by an earlier test).
    EXPECT_LE(redis->calls("select"), 1);
    // Only database 0 grants: the same record in database 1 is no token.
    ASSERT_EQ(redis->command({"MOVE", "PAAS:STASHVAULT:DOWNLOADTOKEN:" + moved, "1"}).integer, 1);
    // The MOVE answered 1, so the record did leave database 0 and still exists in database 1; the
    // 401 therefore comes from where it is looked for, not from its being lost.
    auto d = post("download", json({{"download_token", moved}}).dump(), "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 401);
}

// With a memory of looked-up tokens: a token used again is answered without
// Redis until the memory's bound or the token's own expiry, whichever comes
// first (the clock is the test's); a refused token is never remembered.
TEST_F(DiskdepotApi, RememberedTokensNeverOutliveTheirBoundOrTheirExpiry)
{
    using namespace std::chrono;
    constexpr milliseconds kKeep(10000);
    // Static, so the clock lambda can use it without capturing it, and atomic because server
    // threads may read it while the test thread sets it.
    static std::atomic<long long> offsetMs{0};
    const steady_clock::time_point base = steady_clock::now();
    diskdepot::tokens::LookupCache cache;
    cache.keep = kKeep;
    // Time stands still at base plus the offset. However slowly the test runs, a remembered token
    // ages only when a step changes offsetMs, which makes the check one millisecond before the
    // bound exact.
    cache.now = [base] { return base + milliseconds(offsetMs.load()); };
    auto pool = svc::database::ConnectRedis("127.0.0.1", redis->port(), redis->password());
    diskdepot::api::Settings st;
    st.roots = {dir->file("pub"), dir->file("res"), dir->file("dev"), "face"};
    st.uploadLimitBytes = int64_t(1) << 20;
    st.interfaceKey = kSecret;
    // Shares Redis, key and roots with the suite's server, so a file uploaded and a token issued
    // there are good here. Only downloads go through this server.
    diskdepot::api::Api cached(st, std::make_shared<diskdepot::tokens::Generator>(pool, 300, cache));
    ASSERT_TRUE(cached.Start("127.0.0.1", 0).ok());
    auto r = upload({{"resource_type", "public"}, {"resource_path", "kept.txt"}, {"file", "kept", "kept.txt"}});
    ASSERT_TRUE(r && r->status == 200);
    const std::string key = "PAAS:STASHVAULT:DOWNLOADTOKEN:";
    // Gives -1 when no answer came. It differs from every status in the table and from -2, which
    // marks a step whose status is not compared.
    auto download = [&](const std::string &token) {
        auto d = post("download", json({{"download_token", token}}).dump(), "", &cached);
        return d ? d->status : -1;
    };

    // Bound by the memory's own limit: the token lives 300 s.  Removed from
    // Redis by hand, it is still granted until that limit, and then refused.
    const std::string longLived = tokenFor("public/kept.txt");
    // Bound by the token's expiry, sooner than the limit.
    const std::string shortLived = tokenFor("public/kept.txt");
    // Eight seconds is less than the ten the memory may keep a token, so here the token's own
    // expiry must decide. The answer 1 confirms that the key was there to shorten.
    ASSERT_EQ(redis->command({"PEXPIRE", key + shortLived, "8000"}).integer, 1);
    // atMs is counted from base, not from the step before. The rows depend on what earlier ones
    // left in the memory, so they cannot be reordered freely. `token` is a reference to one of the
    // two locals above.
    struct Step {
        const char *what;
        const std::string &token;
        long long atMs;
        int status;
        long long gets;  // GETs Redis saw for this step
    };
    // Traced: the long-lived token is remembered at 0, granted from memory at 9999 and looked up
    // again at 10000. The short-lived one is first seen at 10000 with at most 8000 left, so 14000
    // is answered from memory but 18000 needs a new lookup, although the memory's own bound would
    // have reached 20000.
    const Step steps[] = {
        {"first use of the long-lived token", longLived, 0, 200, 1},
        {"used again", longLived, 0, 200, 0},
        {"used again just before the bound", longLived, kKeep.count() - 1, 200, 0},
        {"at the bound, gone from Redis", longLived, kKeep.count(), 401, 1},
        {"refused again: a refusal is not remembered", longLived, kKeep.count(), 401, 1},
        {"first use of the short-lived token", shortLived, kKeep.count(), 200, 1},
        {"before its expiry", shortLived, kKeep.count() + 4000, 200, 0},
        {"past its expiry, looked up again", shortLived, kKeep.count() + 8000, -2, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // The record is deleted just before the third row, so the 200 there can only come from
        // memory. The row is found by its position: a row added before it would move the deletion.
        if (&step == &steps[2]) {
            ASSERT_EQ(redis->command({"DEL", key + longLived}).integer, 1);
        }
        offsetMs = step.atMs;
        // Reset after any deletion and right before the download, so the GET count belongs to this
        // step alone.
        ASSERT_TRUE(redis->command({"CONFIG", "RESETSTAT"}).ok);
        const int status = download(step.token);
        // The last step's real Redis may or may not have expired the key
        // yet (its clock is not the test's): only the lookup is checked.
        if (step.status != -2) {
            EXPECT_EQ(status, step.status);
        }
        EXPECT_EQ(redis->calls("get"), step.gets);
    }
    cached.Stop();
}

TEST_F(DiskdepotApi, AnEmptyFileComesDownEmpty)
{
    // The content is empty but the filename is not, so this is still a file part and is accepted,
    // unlike a file sent as a plain value.
    auto r = upload({{"resource_type", "public"}, {"resource_path", "empty.bin"}, {"file", "", "empty.bin"}});
    ASSERT_TRUE(r && r->status == 200);
    auto d = post("download", json({{"download_token", tokenFor("public/empty.bin")}}).dump(), "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_TRUE(d->body.empty());
    EXPECT_EQ(d->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(d->get_header_value("Content-Disposition"), "attachment; filename=\"empty.bin\"");
}

TEST_F(DiskdepotApi, TokenLifetimes)
{
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "life.txt"}, {"file", "l", "l"}}));
    EXPECT_EQ(redis->ttl("PAAS:STASHVAULT:DOWNLOADTOKEN:" + tokenFor("public/life.txt", 60)) <= 60, true);
    // 100000 s is more than a day, and the answer shows it cut to 86400. The lower bound leaves
    // 400 s of slack while still proving that the request, not the default of 300, set the
    // lifetime.
    long long day = redis->ttl("PAAS:STASHVAULT:DOWNLOADTOKEN:" + tokenFor("public/life.txt", 100000));
    EXPECT_GT(day, 86000);
    EXPECT_LE(day, 86400);
    // Two issues for the same path in a row give different tokens.
    EXPECT_NE(tokenFor("public/life.txt"), tokenFor("public/life.txt"));
}

TEST_F(DiskdepotApi, ServiceTokensOpenAnyFileAndKindsDoNotMix)
{
    // The three escaped bytes are one character in UTF-8. A hex escape runs on over any hex digits
    // after it; here the dot ends it. In the download name each byte becomes its own escape,
    // %E5%9B%BE.
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "svc/\xe5\x9b\xbe.png"}, {"file", "img", "i"}}));
    auto r = post("service_get_download_token", json({{"service_name", "archivist"}}).dump());
    ASSERT_TRUE(r && r->status == 200);
    const std::string st = json::parse(r->body)["data"]["service_download_token"];
    auto d = post("service_download", json({{"service_download_token", st}, {"file_path", "public/svc/\xe5\x9b\xbe.png"}}).dump(), "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, "img");
    const std::string raw = rawPost("service_download", json({{"service_download_token", st}, {"file_path", "public/svc/\xe5\x9b\xbe.png"}}).dump());
    EXPECT_NE(raw.find("\r\nContent-Disposition: attachment; filename=\"%E5%9B%BE.png\"\r\n"), std::string::npos) << raw;
    const std::string ft = tokenFor("public/svc/\xe5\x9b\xbe.png");
    // The statuses tell the causes apart: 401 for a token of the wrong kind or never issued, 400
    // for a path of unknown type or one that climbs out of its root, 404 for a proper path with no
    // file, 422 for a field of the wrong JSON type. In the second row the file does not exist
    // either, yet the answer is 401, so the token is judged before the file.
    struct Case {
        const char *route;
        json body;
        int status;
    } cases[] = {
        {"download", {{"download_token", st}}, 401},                                        // service token, file route
        {"service_download", {{"service_download_token", ft}, {"file_path", "public/svc/x"}}, 401},
        {"download", {{"download_token", "20261227000000" + std::string(64, 'A')}}, 401},  // never issued
        {"service_download", {{"service_download_token", st}, {"file_path", "nowhere/x"}}, 400},
        {"service_download", {{"service_download_token", st}, {"file_path", "public/../../etc/passwd"}}, 400},
        {"service_download", {{"service_download_token", st}, {"file_path", "public/missing"}}, 404},
        {"service_get_download_token", {{"service_name", ""}}, 500},
        {"get_download_token", {{"file_path", "public/../../etc/passwd"}}, 400},
        {"get_download_token", {{"file_path", 5}}, 422},
    };
    for (const Case &c : cases) {
        auto res = post(c.route, c.body.dump());
        ASSERT_TRUE(res) << c.route;
        EXPECT_EQ(res->status, c.status) << c.route << " " << c.body.dump();
        EXPECT_TRUE(res->body.empty()) << c.route;
    }
}

TEST_F(DiskdepotApi, DeleteAndWhatFollows)
{
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "del/a.txt"}, {"file", "a", "a"}}));
    // Taken while the file exists, so the 404 after the deletion speaks of the file and not of the
    // token, which would give 401.
    const std::string token = tokenFor("public/del/a.txt");
    auto r = post("delete", json({{"file_path", "public/del/a.txt"}}).dump());
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(json::parse(r->body)["data"], json::object());
    EXPECT_FALSE(fs::exists(dir->file("pub/del/a.txt")));
    EXPECT_TRUE(fs::exists(dir->file("pub/del")));  // its folder stays
    auto d = post("download", json({{"download_token", token}}).dump(), "");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 404);  // the token outlives the file
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "full/b.txt"}, {"file", "b", "b"}}));
    // Order matters. The first row deletes a file that is already gone, the second a folder that
    // still holds b.txt, and the third names no known type. The last succeeds only because a.txt
    // has been removed and its folder is empty.
    struct Case {
        const char *path;
        int status;
    } cases[] = {{"public/del/a.txt", 500}, {"public/full", 500}, {"other/x", 400}, {"public/del", 200}};
    for (const Case &c : cases) {
        auto res = post("delete", json({{"file_path", c.path}}).dump());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path;
    }
    EXPECT_FALSE(fs::exists(dir->file("pub/del")));
}

// Downloads keep their file open for the next one: what they send is still
// the file the path names at the time, whoever changed it, and a removed
// file is neither sent nor held open.
TEST_F(DiskdepotApi, EachDownloadSendsTheFileItsPathNamesThen)
{
    // The same file named twice: visit is what the routes take, stored is where it lies on disk,
    // for the changes made behind the server's back.
    const std::string visit = "public/swap/f.bin";
    const std::string stored = dir->file("pub/swap/f.bin");
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "swap/f.bin"}, {"file", "first", "f.bin"}}));
    // One token serves all the steps: it grants a path, so it stays good while the file behind
    // that path is changed, removed and stored again.
    const std::string token = tokenFor(visit);
    auto download = [&] { return post("download", json({{"download_token", token}}).dump(), ""); };
    // The descriptors of this process that still name the stored file
    // after it was removed.
    auto heldRemoved = [&] {
        int n = 0;
        // The server runs inside this process, so its open descriptors are listed here too. Linux
        // adds "(deleted)" to the link of a descriptor whose file has lost its name, also when a
        // rename put another file in its place.
        for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
            // A descriptor may close between the listing and the reading of its link; with an
            // error code that entry is skipped instead of throwing.
            std::error_code ec;
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (!ec && target.find("swap/f.bin") != std::string::npos && target.find("(deleted)") != std::string::npos)
                ++n;
        }
        return n;
    };
    // Each change runs just before its download and builds on the state the previous row left. An
    // ASSERT inside a change leaves only that lambda, not the test. A 404 has an empty body, as
    // every failure here does.
    struct Step {
        const char *what;
        std::function<void()> change;
        int status;
        std::string body;
    } steps[] = {
        {"as uploaded", [] {}, 200, "first"},
        {"again", [] {}, 200, "first"},
        {"uploaded again under its name",
         [&] {
             // 14 bytes replace 5, so a length remembered from the earlier download would cut the
             // answer short. The next row goes the other way, with 3 bytes.
             ASSERT_TRUE(upload(
                 {{"resource_type", "public"}, {"resource_path", "swap/f.bin"}, {"file", "second, longer", "f.bin"}}));
         },
         200, "second, longer"},
        {"rewritten in place, shorter", [&] { std::ofstream(stored, std::ios::binary | std::ios::trunc) << "3rd"; }, 200,
         "3rd"},
        {"replaced by hand", [&] {
             // The temporary stream is destroyed at the end of this statement, which flushes it,
             // so the file is complete before the rename puts it under the stored name. The path
             // then names a different file, while a descriptor opened earlier would still read the
             // old one.
             std::ofstream(stored + ".new", std::ios::binary) << "fourth";
             fs::rename(stored + ".new", stored);
         },
         200, "fourth"},
        {"removed by hand", [&] { fs::remove(stored); }, 404, ""},
        {"stored again", [&] { std::ofstream(stored, std::ios::binary) << "fifth"; }, 200, "fifth"},
        {"deleted through the route",
         [&] { ASSERT_EQ(post("delete", json({{"file_path", visit}}).dump())->status, 200); }, 404, ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto d = download();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->status, step.status);
        EXPECT_EQ(d->body, step.body);
    }
    // By now files under this name have been replaced and removed in several ways; a descriptor
    // kept on any of them would be counted.
    EXPECT_EQ(heldRemoved(), 0);
}

// The roots of the three types are never removed, whatever visit path
// names them: with one gone, every upload of its type (and, for the public
// root, which holds the upload spool, of every type) would fail.
TEST_F(DiskdepotApi, TypeRootsAreNeverDeleted)
{
    // Different spellings of the three roots themselves, with trailing or doubled slashes and
    // dots. An empty folder inside a root may be deleted with a 200, as DeleteAndWhatFollows
    // shows, so being empty is no protection for a root and the refusal has to come from the path.
    const char *roots[] = {"public/", "public//", "public/.", "restricted/", "restricted/./",
                           "face_template/", "face_template//."};
    // Each root there and empty, as it is before the first upload of its
    // type (or after its last file went).
    for (const char *root : {"pub", "res", "dev/face"}) fs::create_directories(dir->file(root));
    for (const char *visit : roots) {
        auto r = post("delete", json({{"file_path", visit}}).dump());
        ASSERT_TRUE(r) << visit;
        EXPECT_EQ(r->status, 400) << visit;
    }
    for (const char *root : {"pub", "res", "dev/face"}) EXPECT_TRUE(fs::is_directory(dir->file(root))) << root;
    // The folders' being there is not the whole promise: each type must still accept an upload
    // afterwards.
    for (const char *type : {"public", "restricted", "face_template"}) {
        auto r = upload({{"resource_type", type}, {"resource_path", "after-root-delete.bin"}, {"file", "x", "x"}});
        ASSERT_TRUE(r) << type;
        EXPECT_EQ(r->status, 200) << type;
    }
}

// The public root taken away by hand (it holds the upload spool): the next
// upload makes it again rather than every upload answering 507.
TEST_F(DiskdepotApi, AMissingSpoolFolderIsMadeAgain)
{
    // The prefix gives this server roots of its own, so removing its public root leaves the files
    // of the other tests alone.
    auto *own = start(int64_t(1) << 20, 300, "own-");
    ASSERT_TRUE(fs::is_directory(dir->file("own-pub")));
    fs::remove_all(dir->file("own-pub"));
    // A restricted upload goes first on purpose. Its target, own-res, is untouched, so it can fail
    // only for want of the spool in the public root.
    auto r = upload({{"resource_type", "restricted"}, {"resource_path", "spool/a.bin"}, {"file", "a", "a"}}, bearer(), own);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = upload({{"resource_type", "public"}, {"resource_path", "spool/b.bin"}, {"file", "b", "b"}}, bearer(), own);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(readFile(dir->file("own-pub/spool/b.bin")), "b");
    delete own;
}

// A NUL ends a name for the file system: a name holding one would store or
// serve another file than the one named, so it is refused as any other
// malformed path.
TEST_F(DiskdepotApi, NamesHoldingANulAreRefused)
{
    // The file a cut name would reach: "public/nul/a b.txt", NUL, ".png" read as a C string ends
    // at ".txt". It has to exist, or the routes below could fail merely for lack of a file.
    ASSERT_EQ(upload({{"resource_type", "public"}, {"resource_path", "nul/a b.txt"}, {"file", "ab", "ab"}})->status, 200);
    // The length is needed; without it the literal would be taken as an empty string.
    const std::string nul("\0", 1);
    struct Case {
        const char *what;
        std::vector<Field> fields;
    } uploads[] = {
        {"resource path", {{"resource_type", "public"}, {"resource_path", "nul/n" + nul + ".txt"}, {"file", "x", "x"}}},
        {"file name", {{"resource_type", "public"}, {"resource_path", "nul/f.txt"}, {"file", "x", "f" + nul + ".txt"}}},
    };
    for (const Case &c : uploads) {
        auto r = upload(c.fields);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 400) << c.what;
    }
    // "nul/n" is what would have been stored had the resource path been cut at its NUL.
    EXPECT_FALSE(fs::exists(dir->file("pub/nul/n")));
    EXPECT_FALSE(fs::exists(dir->file("pub/nul/f.txt")));
    auto st = post("service_get_download_token", json({{"service_name", "archivist"}}).dump());
    ASSERT_TRUE(st && st->status == 200);
    const std::string service = json::parse(st->body)["data"]["service_download_token"];
    const std::string named = "public/nul/a b.txt" + nul + ".png";
    struct Route {
        const char *route;
        json body;
    } routes[] = {
        {"get_download_token", {{"file_path", named}}},
        {"service_download", {{"service_download_token", service}, {"file_path", named}}},
        {"delete", {{"file_path", named}}},
    };
    // dump() writes the NUL as an escape, so the body is valid JSON and passes parsing; the 400 is
    // about the path, where a malformed body would give 422.
    for (const Route &c : routes) {
        auto r = post(c.route, c.body.dump());
        ASSERT_TRUE(r) << c.route;
        EXPECT_EQ(r->status, 400) << c.route;
        EXPECT_TRUE(r->body.empty()) << c.route;
    }
    // The delete among the routes above did not reach the file under the shortened name.
    EXPECT_EQ(readFile(dir->file("pub/nul/a b.txt")), "ab");
}

TEST_F(DiskdepotApi, UploadRefusals)
{
    // Each row breaks one rule. Types are matched with their case, so "Public" is unknown, and a
    // resource path may not climb out of its root. The last row holds 1048577 bytes against a
    // limit of 1048576 and gets the route's own 400; a body far beyond the limit gets 413 instead,
    // as in LargeUploadsKeepMemoryFlat.
    struct Case {
        const char *what;
        std::vector<Field> fields;
        int status;
    } cases[] = {
        {"letters as expire_days", {{"resource_type", "public"}, {"resource_path", "e"}, {"expire_days", "ab"}, {"file", "x", "x"}}, 400},
        {"no file part", {{"resource_type", "public"}, {"resource_path", "n"}}, 400},
        {"file as a value", {{"resource_type", "public"}, {"resource_path", "n"}, {"file", "x", ""}}, 400},
        {"capital type", {{"resource_type", "Public"}, {"resource_path", "n"}, {"file", "x", "x"}}, 400},
        {"dot-dot path", {{"resource_type", "public"}, {"resource_path", "a/../../etc/x"}, {"file", "x", "x"}}, 400},
        {"long file name", {{"resource_type", "public"}, {"resource_path", "n"}, {"file", "x", std::string(201, 'f')}}, 400},
        {"empty resource path", {{"resource_type", "public"}, {"resource_path", ""}, {"file", "x", "x"}}, 500},
        {"too many days", {{"resource_type", "restricted"}, {"resource_path", "d"}, {"expire_days", "106752"}, {"file", "x", "x"}}, 500},
        {"over the limit", {{"resource_type", "public"}, {"resource_path", "big"}, {"file", std::string((1 << 20) + 1, 'b'), "b"}}, 400},
    };
    for (const Case &c : cases) {
        auto r = upload(c.fields);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_TRUE(r->body.empty()) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir->file("pub/big")));
    EXPECT_FALSE(fs::exists(dir->file("pub/etc")));
    httplib::Client c("127.0.0.1", api->Port());
    // The bearer is good and only the content type is wrong, so the 400 is for not being a form.
    auto notForm = c.Post("/v1/paas/diskdepot/file/upload", {{"Authorization", bearer()}}, "{}", "application/json");
    ASSERT_TRUE(notForm);
    EXPECT_EQ(notForm->status, 400);
}

TEST_F(DiskdepotApi, BearerCheckAndRouting)
{
    // One token is signed with the right key but ended ten seconds ago, the other is current but
    // signed with a foreign key. With the empty string, which sends no header, they make the three
    // ways to fail the check.
    const std::string stale = bearer(kSecret, -10), other = bearer("another-key");
    for (const std::string &auth : {std::string(), stale, other}) {
        auto r = upload({{"resource_type", "public"}, {"resource_path", "nope.txt"}, {"file", "x", "x"}}, auth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_TRUE(r->body.empty());
        for (const char *route : {"delete", "get_download_token", "service_get_download_token"}) {
            // One body carries the fields of all three routes, so it need not change with the
            // route.
            auto res = post(route, json({{"file_path", "public/x"}, {"service_name", "s"}}).dump(), auth);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401) << route;
        }
    }
    EXPECT_FALSE(fs::exists(dir->file("pub/nope.txt")));
    httplib::Client c("127.0.0.1", api->Port());
    // A known path with the wrong method gives 405. A path that differs by a capital letter or a
    // trailing slash is not known at all and gives 404.
    auto g = c.Get("/v1/paas/diskdepot/file/upload");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 405);
    for (const char *p : {"/v1/paas/diskdepot/file/Upload", "/v1/paas/diskdepot/file/upload/"}) {
        auto res = c.Post(p, {{"Authorization", bearer()}}, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << p;
    }
    auto bad = post("delete", "not json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422);
    // The download route asks for no bearer, so even without one the request gets as far as its
    // empty body, hence 422 and not 401.
    auto empty = post("download", "", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 422);
}

TEST_F(DiskdepotApi, NoLifetimeAnywhereFailsTheIssueAndNegativeLimitRefusesUploads)
{
    // A limit of -1 is below any size, and a lifetime of 0 gives no default. The request below
    // names no token_expire_time, so nothing supplies a usable lifetime.
    diskdepot::api::Api *strict = start(-1, 0);
    httplib::Client c("127.0.0.1", strict->Port());
    auto r = c.Post("/v1/paas/diskdepot/file/get_download_token", {{"Authorization", bearer()}},
                    json({{"file_path", "public/a"}}).dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);  // Redis refuses an expiry of 0
    auto u = upload({{"resource_type", "public"}, {"resource_path", "neg.txt"}, {"file", "x", "x"}}, bearer(), strict);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 400);
    // Looked for in the suite's public folder because this server was started without a prefix and
    // shares it.
    EXPECT_FALSE(fs::exists(dir->file("pub/neg.txt")));
    delete strict;
}

}  // namespace

namespace {

// The process's anonymous resident memory (heap and stacks) in bytes: what
// a body held in memory would grow.
size_t rssAnonBytes()
{
    // The line gives a number in kB; stoull skips the blanks before it and stops at the unit, and
    // 1024 turns it into bytes. Pages of files are not counted, so an upload written to disk does
    // not show here. Without such a line the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

// The byte follows from its position alone, so sender and checker need no shared buffer: positions
// 0, 1, 8 and 9 give 7, 38, 255 and 30. As 31 is odd, 256 positions in a row give 256 different
// values, and bytes lost or shifted show up unless the shift is a multiple of 256.
unsigned char patternAt(size_t i) { return static_cast<unsigned char>((i * 31 + 7) & 0xff); }

// Sends one upload of `size` pattern bytes as it makes them (never the
// whole body in memory), with a Content-Length or chunked; the status.
// `headOnly`: only the request's head goes out before the answer is read.
int streamUpload(int port, const std::string &auth, const std::string &path, size_t size, bool chunked,
                 bool headOnly = false)
{
    const std::string b = "ddstream" + qorv::test::random_text(8);
    const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"resource_type\"\r\n\r\npublic\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"resource_path\"\r\n\r\n" + path + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + b + "--\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // send() may take only part of the bytes, so it is repeated from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the whole test process.
    auto sendAll = [fd](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    // With chunked framing each piece becomes one chunk, its size in hex first: a full block of
    // 1048576 bytes goes out after the line "100000". It must not be called with 0 bytes, since a
    // chunk of size zero ends the body.
    auto piece = [&](const char *p, size_t n) {
        if (!chunked) return sendAll(p, n);
        char line[32];
        int k = snprintf(line, sizeof line, "%zx\r\n", n);
        return sendAll(line, static_cast<size_t>(k)) && sendAll(p, n) && sendAll("\r\n", 2);
    };
    std::string req = "POST /v1/paas/diskdepot/file/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
                      auth + "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n";
    // The declared length covers the form's head and tail as well as the file. It has to match
    // what is sent below, or the server would wait for more or stop early.
    req += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n";
    req += "\r\n";
    // headOnly makes ok false here, so the form's head, the blocks and the tail are all skipped;
    // the read loop tests headOnly separately and still fetches the answer.
    bool ok = sendAll(req.data(), req.size()) && !headOnly && piece(head.data(), head.size());
    std::vector<char> block(1 << 20);
    for (size_t done = 0; ok && done < size;) {
        const size_t n = std::min(block.size(), size - done);
        // Positions count from the start of the file, not of the block, so the pattern runs on
        // unbroken across blocks.
        for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(patternAt(done + i));
        ok = piece(block.data(), n);
        done += n;
    }
    ok = ok && piece(tail.data(), tail.size()) && (!chunked || sendAll("0\r\n\r\n", 5));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (ok || headOnly) && (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = -1;
    // -1 stands for every case without a status line: nothing received, or a send that failed,
    // after which nothing is read.
    if (sscanf(answer.c_str(), "HTTP/1.1 %d", &status) != 1) return -1;
    return status;
}

// The file holds the pattern, `size` bytes of it.
bool holdsPattern(const std::string &path, size_t size)
{
    // The last read usually falls short and sets the stream's fail state, but gcount() still tells
    // how much arrived, so the remainder is compared before the loop ends. A missing file gives 0
    // bytes and so false for any size above 0; a longer file fails on the final count.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    size_t at = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const size_t n = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(block[i]) != patternAt(at + i)) return false;
        at += n;
    }
    return at == size;
}

}  // namespace

// A large upload arrives in a file, not in memory: the process's heap stays
// flat while 256 MiB come in, whether framed by length or chunked, and the
// file is whole and alone (no part file left beside it) when it appears.
TEST_F(DiskdepotApi, LargeUploadsKeepMemoryFlat)
{
    // A second server on the same roots, with a limit of 512 MiB in place of the suite's 1 MiB.
    diskdepot::api::Api *big = start(int64_t(512) << 20, 300);
    constexpr size_t kSize = size_t(256) << 20;
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    const size_t before = rssAnonBytes();
    // Client and server share this process, so the samples include the sender's own 1 MiB block.
    // Between starting this thread and joining it only EXPECT is used: an ASSERT would return
    // early and destroy a joinable thread, which terminates the program.
    std::thread sampler([&] {
        while (!done) {
            size_t now = rssAnonBytes();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(streamUpload(big->Port(), bearer(), "large/length.bin", kSize, false), 200);
    EXPECT_EQ(streamUpload(big->Port(), bearer(), "large/chunked.bin", kSize / 4, true), 200);
    done = true;
    sampler.join();
    // The sizes are unsigned. If the peak were 38 MiB after a start at 40, a plain subtraction
    // would wrap to a huge number; taking the smaller of the two gives 0. The bound of 64 MiB is a
    // quarter of the first upload, so holding that one in memory would be noticed.
    EXPECT_LT(peak.load() - std::min(before, peak.load()), size_t(64) << 20)
        << "heap grew from " << before << " to " << peak.load();
    EXPECT_TRUE(holdsPattern(dir->file("pub/large/length.bin"), kSize));
    EXPECT_TRUE(holdsPattern(dir->file("pub/large/chunked.bin"), kSize / 4));
    // Replaced whole by a second upload under the same name.
    EXPECT_EQ(streamUpload(big->Port(), bearer(), "large/chunked.bin", 1000, false), 200);
    // 1000 bytes now stand where 64 MiB were, so any rest of the old file would fail the size
    // check.
    EXPECT_TRUE(holdsPattern(dir->file("pub/large/chunked.bin"), 1000));
    // rfind with position 0 matches only at the start, so this rejects names that begin with a
    // dot.
    for (const auto &e : fs::directory_iterator(dir->file("pub/large")))
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
    // Over the route's own limit: refused by the server before the route.
    EXPECT_EQ(streamUpload(big->Port(), bearer(), "large/over.bin", (size_t(513) << 20) + (2u << 20), false, true), 413);
    EXPECT_FALSE(fs::exists(dir->file("pub/large/over.bin")));
    fs::remove_all(dir->file("pub/large"));
    delete big;
}

// Downloads whose callers read nothing hold only their own connections:
// more of them than the server has pool threads, each sent the start of its
// file, and then an honest caller's download is answered.
TEST_F(DiskdepotApi, SlowReadersDoNotHoldOtherDownloads)
{
    // The file is made directly on disk, as 64 MiB would not pass this server's upload limit.
    // ftruncate extends it without writing data, so it costs next to no disk space.
    fs::create_directories(dir->file("pub") + "/slow");
    const std::string big = dir->file("pub") + "/slow/big.bin";
    {
        int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(64) << 20), 0);  // far beyond what the sockets between hold
        close(fd);
    }
    const std::string body = json({{"download_token", tokenFor("public/slow/big.bin")}}).dump();
    const std::string request = "POST /v1/paas/diskdepot/file/download HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {  // the server answers on 16 pool threads
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        // Set before connecting, so that the connection starts with the small buffer. The less the
        // kernel takes in for a caller that never reads, the sooner the server's sending comes to
        // a halt.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(api->Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        slow.push_back(fd);
    }
    for (size_t i = 0; i < slow.size(); ++i) {
        // If each slow reader held a thread, 16 of the 20 would get an answer and the other four
        // none. The ten-second limit turns that into a failure instead of a hang.
        pollfd p{slow[i], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no answer began for slow reader " << i;
        char head[16] = {};
        // Exactly the 12 characters of "HTTP/1.1 200"; the zeroed array of 16 leaves them
        // terminated. Nothing more is read, so each transfer stays unfinished.
        ASSERT_EQ(recv(slow[i], head, 12, 0), 12);
        EXPECT_EQ(std::string(head), "HTTP/1.1 200");
    }
    ASSERT_TRUE(upload({{"resource_type", "public"}, {"resource_path", "slow/small.txt"}, {"file", "small", "s"}}));
    httplib::Client c("127.0.0.1", api->Port());
    // If the slow readers did block the server, this ends the wait after ten seconds with a failed
    // result.
    c.set_read_timeout(10, 0);
    auto r = c.Post("/v1/paas/diskdepot/file/download", json({{"download_token", tokenFor("public/slow/small.txt")}}).dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "small");
    // Closed only now, since the 20 transfers must still be pending while the small file is
    // uploaded and fetched.
    for (int fd : slow) close(fd);
}
