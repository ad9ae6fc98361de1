// diskdepot's pure pieces: path joining and the visit/save path mapping,
// the upload checks, the day directory, the download name, the settings'
// odd numbers, the token text and content (with the compact form read
// without the parser), the multipart form reader, and the stored files
// kept open between downloads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "diskdepot/config/config.h"
#include "diskdepot/service/multipart.h"
#include "diskdepot/service/open_files.h"
#include "diskdepot/service/paths.h"
#include "diskdepot/service/plain_json.h"
#include "diskdepot/service/tokens.h"
#include "tests/support/test_env.h"

namespace {

using namespace diskdepot;

// Checks the small building blocks of the service one by one, with literal inputs and expected
// results and no running process. The path tests share these roots, and the tests that depend on
// dates pass in a fixed local noon, so their results don't change with the day they run. Token
// contents are compared with what the JSON library reads from the same text. The kept-file tests
// work on real files in a temporary folder and judge ownership by whether a descriptor is still
// open.
const paths::Roots kRoots{"/srv/pub", "/srv/res", "/srv/dev", "face"};

TEST(DiskdepotPaths, VisitPathsNameTheirSavePaths)
{
    // An empty save path means the visit path is refused. Doubled slashes and "." are cleaned
    // away, while the ".." cases are refused, even "public/..", which climbs no further than the
    // type word.
    struct Case {
        const char *visit, *save;
    } cases[] = {
        {"public/a/b.jpg", "/srv/pub/a/b.jpg"},
        {"public//a", "/srv/pub/a"},
        {"public/a/./b", "/srv/pub/a/b"},
        {"restricted/20261228/x/y.bin", "/srv/res/20261228/x/y.bin"},
        {"face_template/t1.dat", "/srv/dev/face/t1.dat"},
        {"public", ""},                    // no slash after the type word
        {"Public/a", ""},                  // type words match byte for byte
        {"other/a", ""},
        {"restricted/../x", ""},
        {"public/a/../../etc/passwd", ""},
        {"public/..", ""},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(paths::VisitToSave(kRoots, c.visit), c.save) << c.visit;
}

TEST(DiskdepotPaths, JoinCleanAndBase)
{
    // Empty pieces are skipped and the joined text is cleaned, so a doubled or trailing slash
    // leaves no trace. Nothing but empty pieces gives an empty string, not ".".
    EXPECT_EQ(paths::Join({"/r", "", "a//b/", "./c"}), "/r/a/b/c");
    EXPECT_EQ(paths::Join({"r", "a/../b"}), "r/b");
    EXPECT_EQ(paths::Join({"", ""}), "");
    EXPECT_EQ(paths::Join({"/r", "/abs"}), "/r/abs");  // an absolute piece stays under the root
    // ".." cannot climb above an absolute root, but a relative path keeps the surplus: a/b with
    // three steps up ends as "..".
    EXPECT_EQ(paths::Clean("/.."), "/");
    EXPECT_EQ(paths::Clean("a/b/../../.."), "..");
    struct Case {
        const char *in, *base;
    } bases[] = {{"a/b.txt", "b.txt"}, {"a/b/", "b"}, {"///", "/"}, {"", "."}, {"plain", "plain"}};
    for (const Case &c : bases) EXPECT_EQ(paths::Base(c.in), c.base) << c.in;
}

TEST(DiskdepotPaths, DownloadNameIsAQueryComponent)
{
    EXPECT_EQ(paths::QueryEscape("my file.txt"), "my+file.txt");
    EXPECT_EQ(paths::QueryEscape("a-b_c.d~e"), "a-b_c.d~e");
    // Escaping goes byte by byte: the one character before .png is three UTF-8 bytes and becomes
    // three upper-case escapes. A space turns into "+", as in a query string, not into %20.
    EXPECT_EQ(paths::QueryEscape("\xe5\x9b\xbe.png"), "%E5%9B%BE.png");
    EXPECT_EQ(paths::QueryEscape("q\"x&y"), "q%22x%26y");
}

TEST(DiskdepotPaths, UploadChecks)
{
    // Meets both limits at once: 190 letters and 10 slashes make 200 bytes. Adding one letter
    // leaves the slash count alone, so only the length can refuse it; the 11-slash path further
    // down is just 23 bytes, so only the slash count can.
    std::string p200 = std::string(190, 'a');
    for (int i = 0; i < 10; ++i) p200 += "/";
    ASSERT_EQ(p200.size(), 200u);
    EXPECT_TRUE(paths::ValidResourcePath(p200));
    EXPECT_FALSE(paths::ValidResourcePath(p200 + "a"));                  // 201 bytes
    EXPECT_FALSE(paths::ValidResourcePath("a/b/c/d/e/f/g/h/i/j/k/l"));   // 11 slashes
    EXPECT_FALSE(paths::ValidResourcePath("../x"));
    EXPECT_FALSE(paths::ValidResourcePath("a/../../etc/x"));
    EXPECT_TRUE(paths::ValidResourcePath("a/./b"));
    EXPECT_TRUE(paths::ValidResourceType("face_template"));
    EXPECT_FALSE(paths::ValidResourceType("Public"));
    EXPECT_TRUE(paths::ValidFileName(std::string(200, 'n')));
    EXPECT_FALSE(paths::ValidFileName(std::string(201, 'n')));
    std::string visit, save;
    // The day directory goes between the type's root and the resource path, in the visit path and
    // the save path alike, and "./" is cleaned out of both.
    paths::UploadPaths(kRoots, "restricted", "99991231", "x/./y.bin", visit, save);
    EXPECT_EQ(visit, "restricted/99991231/x/y.bin");
    EXPECT_EQ(save, "/srv/res/99991231/x/y.bin");
}

// Noon is far enough from midnight that a clock change of an hour cannot push the result into a
// neighbouring date. tm_isdst of -1 lets mktime work out whether summer time applies.
time_t localNoon(int y, int m, int d)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(DiskdepotPaths, ExpiryDayDirectory)
{
    // The last day of the year makes one day ahead carry through day, month and year, from
    // 20261231 to 20270101. Zero days is no offset but the far-off directory 99991231, and a
    // negative count goes back in time.
    const time_t now = localNoon(2026, 12, 31);
    std::string day;
    ASSERT_TRUE(paths::ExpireDayDirName(0, now, day).ok());
    EXPECT_EQ(day, "99991231");
    ASSERT_TRUE(paths::ExpireDayDirName(1, now, day).ok());
    EXPECT_EQ(day, "20270101");
    ASSERT_TRUE(paths::ExpireDayDirName(-1, now, day).ok());
    EXPECT_EQ(day, "20261230");
    // 106751 is the largest offset accepted; one day more is an error, in either direction.
    EXPECT_TRUE(paths::ExpireDayDirName(106751, now, day).ok());
    EXPECT_TRUE(paths::ExpireDayDirName(106752, now, day).failed());
    EXPECT_TRUE(paths::ExpireDayDirName(-106752, now, day).failed());
}

TEST(DiskdepotConfig, OddNumbers)
{
    // The setting is in MiB: 10 gives 10 * 1048576 = 10485760 bytes. Zero and 5000 both end at the
    // value for 1000, while a negative setting stays negative instead of falling back to it.
    EXPECT_EQ(config::UploadLimitBytes(0), 1048576000);
    EXPECT_EQ(config::UploadLimitBytes(5000), 1048576000);
    EXPECT_EQ(config::UploadLimitBytes(1000), 1048576000);
    EXPECT_EQ(config::UploadLimitBytes(10), 10485760);
    EXPECT_LT(config::UploadLimitBytes(-1), 0);
    EXPECT_EQ(config::LogLevel(2), 2);
    // Levels outside the range, on either side, become 4.
    EXPECT_EQ(config::LogLevel(7), 4);
    EXPECT_EQ(config::LogLevel(-1), 4);
}

TEST(DiskdepotConfig, FileReadsEveryKeyAndRefusesWrongTypes)
{
    config::ServiceConfig c;
    // Every key gets a value of its own, so a field filled from the wrong key shows up. The keys
    // must match the reader letter for letter, download_token_exipre_seconds included; the redis
    // key ip fills Host, and the unknown key at the end does not make the read fail.
    ASSERT_TRUE(config::UnmarshalServiceConfig("log: {level: 2, path: /l}\n"
                                               "api_service: {listening_ip: 1.2.3.4, listening_port: 81}\n"
                                               "redis: {ip: r, port: 7, password: p}\n"
                                               "download_token_exipre_seconds: 300\n"
                                               "download_token_cache_ms: 1500\n"
                                               "storage:\n  max_upload_size: 10\n"
                                               "  file_storage: {public_file_path: /p, restricted_file_path: /r}\n"
                                               "  device_storage: {dir_path: /d, face_template_dir_path: f}\n"
                                               "keld_agent: {sock: /s}\njwt: {secret: j}\nunknown: 1\n",
                                               c)
                    .ok());
    EXPECT_EQ(c.Log.Level, 2);
    EXPECT_EQ(c.APIService.ListeningPort, 81);
    EXPECT_EQ(c.Redis.Host, "r");
    EXPECT_EQ(c.DownloadTokenExpireSeconds, 300);
    EXPECT_EQ(c.DownloadTokenCacheMs, 1500);
    EXPECT_EQ(c.Storage.MaxUploadSize, 10);
    EXPECT_EQ(c.Storage.FileStorage.RestrictedFilePath, "/r");
    EXPECT_EQ(c.Storage.DeviceStorage.FaceTemplateDirPath, "f");
    EXPECT_EQ(c.KeldAgent.Sock, "/s");
    EXPECT_EQ(c.JWT.Secret, "j");
    config::ServiceConfig bad;
    // Three kinds of wrong type are refused: a word for a port, a list where a map belongs and a
    // word for a duration. The unclosed brace at the end of the test is a YAML syntax error and
    // fails the same way.
    EXPECT_TRUE(config::UnmarshalServiceConfig("api_service: {listening_port: eighty}\n", bad).failed());
    EXPECT_TRUE(config::UnmarshalServiceConfig("storage: [1, 2]\n", bad).failed());
    EXPECT_TRUE(config::UnmarshalServiceConfig("download_token_cache_ms: soon\n", bad).failed());
    // Absent: no memory of tokens, every use looked up.
    config::ServiceConfig none;
    ASSERT_TRUE(config::UnmarshalServiceConfig("download_token_exipre_seconds: 300\n", none).ok());
    EXPECT_EQ(none.DownloadTokenCacheMs, 0);
    EXPECT_TRUE(config::UnmarshalServiceConfig("log: {level: 1\n", bad).failed());
}

TEST(DiskdepotTokens, TextIsTimeAndUnbiasedHex)
{
    const time_t now = localNoon(2026, 12, 27);
    std::set<std::string> seen;
    // 14 digits of local time, then 64 upper-case hex digits for 32 random bytes: 78 characters in
    // all.
    const std::regex shape("20261227120000[0-9A-F]{64}");
    for (int i = 0; i < 200; ++i) {
        std::string t;
        ASSERT_TRUE(tokens::NewTokenText(now, t).ok());
        ASSERT_EQ(t.size(), 78u);
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        // Starts behind the 14 time digits and steps pair by pair, so k is at the start of a byte.
        // 200 tokens hold 6400 pairs; if FF were as likely as the other values, about 25 would
        // turn up.
        for (size_t k = 14; k < t.size(); k += 2) EXPECT_NE(t.substr(k, 2), "FF") << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(DiskdepotTokens, LifetimeAndContent)
{
    // The first argument is the requested lifetime and the second the configured one, which is
    // used when the request is 0. 100000 seconds is cut to 86400, one day; with both at 0 the
    // result is 0.
    EXPECT_EQ(tokens::Lifetime(0, 300), 300);
    EXPECT_EQ(tokens::Lifetime(60, 300), 60);
    EXPECT_EQ(tokens::Lifetime(100000, 300), 86400);
    EXPECT_EQ(tokens::Lifetime(0, 0), 0);
    const std::string text = tokens::EncodeContent({"file", "/srv/pub/a<b>&c", ""});
    EXPECT_EQ(text, R"({"token_type":"file","file_download_token":{"file_path":"/srv/pub/a\u003cb\u003e\u0026c"},)"
                    R"("service_download_token":{"service_name":""}})");
    tokens::Content c;
    ASSERT_TRUE(tokens::DecodeContent(text, c).ok());
    EXPECT_EQ(c.FilePath, "/srv/pub/a<b>&c");
    EXPECT_TRUE(tokens::DecodeContent("{\"token_type\":5}", c).failed());
    EXPECT_TRUE(tokens::DecodeContent("not json", c).failed());
}

// The compact form is read without the parser, and gives what the parser
// gives; every other form still reaches the parser.
TEST(DiskdepotTokens, ContentReadsTheSameWithOrWithoutTheParser)
{
    // Covers both ways of reading: the compact form, then forms that differ from it by an escape,
    // a non-ASCII byte, added spaces, another key order or a missing service_name.
    const std::vector<std::string> texts = {
        tokens::EncodeContent({"file", "/srv/pub/a/b.bin", ""}),
        tokens::EncodeContent({"service", "", "archivist"}),
        tokens::EncodeContent({"file", "/srv/pub/a<b>&c", ""}),           // escapes: the parser's
        tokens::EncodeContent({"file", "/srv/pub/\xe5\x9b\xbe.png", ""}),  // beyond ASCII: the parser's
        tokens::EncodeContent({"file", "", ""}),
        R"({ "token_type": "file", "file_download_token": {"file_path": "/x"}, "service_download_token": {}})",
        R"({"service_download_token":{"service_name":"s"},"token_type":"service","file_download_token":{"file_path":""}})",
        R"({"token_type":"file","file_download_token":{"file_path":"/a\"b"},"service_download_token":{"service_name":""}})",
    };
    for (const std::string &text : texts) {
        tokens::Content c;
        ASSERT_TRUE(tokens::DecodeContent(text, c).ok()) << text;
        // The library's reading is the reference. j is const, so operator[] needs the key to be
        // there: a text added to the list must contain both nested objects, though their fields
        // may be missing and then count as empty.
        const auto j = nlohmann::json::parse(text);
        EXPECT_EQ(c.TokenType, j.value("token_type", "")) << text;
        EXPECT_EQ(c.FilePath, j["file_download_token"].value("file_path", "")) << text;
        EXPECT_EQ(c.ServiceName, j["service_download_token"].value("service_name", "")) << text;
    }
    // Texts of the compact form's shape that are no JSON of it are the
    // parser's to refuse.
    tokens::Content c;
    // The first text has a stray x behind a complete object. The second has a raw control byte
    // inside a string, which JSON forbids, so a reader that merely copied up to the next quote
    // would wrongly take it.
    for (const char *bad : {R"({"token_type":"file","file_download_token":{"file_path":"/x"},"service_download_token":{"service_name":""}}x)",
                            "{\"token_type\":\"fi\x01le\",\"file_download_token\":{\"file_path\":\"/x\"},\"service_download_token\":{\"service_name\":\"\"}}"})
        EXPECT_TRUE(tokens::DecodeContent(bad, c).failed()) << bad;

    std::string a, b;
    // Three fixed pieces enclose two values, each running from the end of one piece to the start
    // of the next. There must be one more piece than there are outputs.
    EXPECT_TRUE(plainjson::Read(R"({"k":"v1","l":"v2"})", {R"({"k":")", R"(","l":")", R"("})"}, {&a, &b}));
    EXPECT_EQ(a, "v1");
    EXPECT_EQ(b, "v2");
    // Each text departs from the fixed pieces or from plain characters in one way: a trailing
    // space, a space after a colon, an escape, a missing end, non-ASCII bytes, swapped keys. False
    // here only means the fast reader doesn't take it; most of these are still valid JSON.
    for (const char *other : {R"({"k":"v1","l":"v2"} )", R"({"k": "v1","l":"v2"})", R"({"k":"v\u0031","l":"v2"})",
                              R"({"k":"v1","l":"v2)", R"({"k":"Ã©","l":"v2"})", R"({"l":"v2","k":"v1"})"})
        EXPECT_FALSE(plainjson::Read(other, {R"({"k":")", R"(","l":")", R"("})"}, {&a, &b})) << other;
}

// Each pair is a part's head and its bytes. The head comes without its closing blank line, which
// is added here, so several header lines can be passed joined by CRLF.
std::string form(const std::string &b, const std::vector<std::pair<std::string, std::string>> &parts)
{
    std::string out;
    for (const auto &p : parts) out += "--" + b + "\r\n" + p.first + "\r\n\r\n" + p.second + "\r\n";
    return out + "--" + b + "--\r\n";
}

TEST(DiskdepotMultipart, ReadsValuesAndFiles)
{
    std::string boundary;
    ASSERT_TRUE(multipart::BoundaryOf("multipart/form-data; boundary=\"xYz\"", boundary).ok());
    EXPECT_EQ(boundary, "xYz");
    EXPECT_TRUE(multipart::BoundaryOf("application/json", boundary).failed());
    EXPECT_TRUE(multipart::BoundaryOf("multipart/form-data", boundary).failed());
    // The file's bytes hold a line break followed by --xY, the start of the delimiter --xYz but
    // not all of it, so the reader must not end the part there. The explicit length 12 is needed
    // because of the embedded NUL, where a plain C string would stop; it also takes in the
    // literal's own terminator.
    const std::string body =
        form("xYz", {{"Content-Disposition: form-data; name=\"resource_type\"", "public"},
                     {"Content-Disposition: form-data; name=\"file\"; filename=\"dir/a b.txt\"\r\n"
                      "Content-Type: application/octet-stream",
                      std::string("bin\r\n--xY\0z", 12)}});
    // The parts' bodies are views into body, so body has to outlive them.
    std::vector<multipart::Part> parts;
    ASSERT_TRUE(multipart::Parse(body, "xYz", parts).ok());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(multipart::Value(parts, "resource_type"), "public");
    const multipart::Part *f = multipart::File(parts, "file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "dir/a b.txt");
    EXPECT_EQ(f->body, std::string_view("bin\r\n--xY\0z", 12));
    EXPECT_EQ(multipart::File(parts, "resource_type"), nullptr);  // a value is no file
}

TEST(DiskdepotMultipart, RefusesBrokenFraming)
{
    const std::string good = form("b", {{"Content-Disposition: form-data; name=\"a\"", "1"}});
    std::vector<multipart::Part> parts;
    ASSERT_TRUE(multipart::Parse(good, "b", parts).ok());
    const std::string broken[] = {
        "",
        "no delimiter at all",
        good.substr(0, good.size() - 8),                             // no closing delimiter
        "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n1\r\n--b--",  // head without its blank line
        "--b\r\nno colon here\r\n\r\n1\r\n--b--",
    };
    for (const std::string &b : broken) EXPECT_TRUE(multipart::Parse(b, "b", parts).failed()) << b;
    std::string many;
    // The loop runs to kMaxParts inclusive and so writes one part more than the bound.
    for (size_t i = 0; i <= multipart::kMaxParts; ++i) many += "--b\r\n\r\nx\r\n";
    many += "--b--";
    EXPECT_TRUE(multipart::Parse(many, "b", parts).failed());
}

namespace openfiles {

// Opening with trunc or app changes the existing file in place: the path keeps naming the same
// inode. The steps that need a different file write a second one and rename it over the first.
void put(const std::string &path, const std::string &bytes, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream out(path, std::ios::binary | mode);
    out << bytes;
}

// The bytes a kept file sends: read at offsets, as sendfile does.
std::string bytesOf(const files::OpenFile &f)
{
    // Reads as many bytes as the recorded size says, so an outdated size shows up as missing
    // bytes. pread leaves the descriptor's own offset alone, which matters since several holders
    // share one descriptor.
    std::string out(f.size, '\0');
    const ssize_t n = pread(f.fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Descriptor numbers are reused, so the answer only means something if no other open has taken the
// number since.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace openfiles

// Every change that opening the path now would see is seen: a file replaced
// under its name, grown or cut in place, its mode changed, or removed.
TEST(DiskdepotOpenFiles, AKeptFileIsUsedOnlyWhileItsPathStillNamesIt)
{
    using namespace openfiles;
    qorv::test::TempDir dir("dd-open");
    const std::string path = dir.file("f.bin");
    files::OpenFiles kept;
    put(path, "one");
    files::OpenFile first, again;
    ASSERT_EQ(kept.Open(path, first), 0);
    EXPECT_EQ(bytesOf(first), "one");
    ASSERT_EQ(kept.Open(path, again), 0);
    EXPECT_EQ(again.fd, first.fd);  // kept: no second open
    EXPECT_EQ(kept.Kept(), 1u);

    // A file changed in place is the same file (its new size is read
    // afresh); one replaced, or whose mode changed, is opened anew.
    struct Step {
        const char *what;
        std::function<void()> change;
        std::string bytes;
        bool reopened;
    } steps[] = {
        {"replaced by a rename, as an upload does",
         [&] {
             put(path + ".part", "second one");
             ASSERT_EQ(rename((path + ".part").c_str(), path.c_str()), 0);
         },
         "second one", true},
        {"grown in place", [&] { put(path, " and more", std::ios::app); }, "second one and more", false},
        {"cut in place", [&] { put(path, "cut"); }, "cut", false},
        {"mode changed", [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, "cut", true},
        {"replaced by a copy of the same size",
         [&] {
             // As long as the old content "cut", so comparing sizes alone would miss the change.
             put(path + ".part", "CUT");
             ASSERT_EQ(rename((path + ".part").c_str(), path.c_str()), 0);
         },
         "CUT", true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Holding the old file across the change keeps its descriptor number taken. Without that,
        // the newly opened file could get the same number and the comparison of the two below
        // would prove nothing.
        files::OpenFile before;
        ASSERT_EQ(kept.Open(path, before), 0);
        step.change();
        files::OpenFile after;
        ASSERT_EQ(kept.Open(path, after), 0);
        EXPECT_EQ(after.size, step.bytes.size());
        EXPECT_EQ(bytesOf(after), step.bytes);
        if (step.reopened) EXPECT_NE(after.fd, before.fd);
        EXPECT_EQ(kept.Kept(), 1u);
    }

    files::OpenFile last;
    ASSERT_EQ(kept.Open(path, last), 0);
    const int lastFd = last.fd;
    ASSERT_EQ(unlink(path.c_str()), 0);
    files::OpenFile gone;
    // The failed open also drops the table's entry, so from here on only last holds the removed
    // file.
    EXPECT_EQ(kept.Open(path, gone), ENOENT);
    EXPECT_EQ(gone.fd, -1);
    EXPECT_EQ(kept.Kept(), 0u);
    EXPECT_TRUE(isOpen(lastFd));  // an answer still being sent keeps its file
    last = files::OpenFile();
    first = again = files::OpenFile();
    EXPECT_FALSE(isOpen(lastFd));  // and the removed file goes with it

    // What opening would refuse; a pipe is refused without waiting for a
    // writer.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    struct Refusal {
        std::string path;
        int error;
    } refusals[] = {{dir.path(), EISDIR}, {dir.file("pipe"), EISDIR}, {dir.file("missing"), ENOENT},
                    {"", ENOENT}, {dir.file("missing/below"), ENOENT}};
    // A pipe is reported as EISDIR just like a directory, and an empty path as ENOENT. A refused
    // open leaves the result without an owner and puts nothing in the table.
    for (const Refusal &r : refusals) {
        files::OpenFile f;
        EXPECT_EQ(kept.Open(r.path, f), r.error) << r.path;
        EXPECT_EQ(f.owner, nullptr);
    }
    EXPECT_EQ(kept.Kept(), 0u);
}

// Kept files hold their blocks: the idle ones and the surplus are closed,
// Forget closes one at once, and none of it cuts an answer in flight.
TEST(DiskdepotOpenFiles, IdleSurplusAndForgottenFilesAreClosed)
{
    using namespace openfiles;
    using Clock = files::OpenFiles::Clock;
    qorv::test::TempDir dir("dd-open");
    for (const char *n : {"a", "b", "c"}) put(dir.file(n), n);
    files::OpenFilesOptions o;
    o.maxFiles = 2;
    o.idle = std::chrono::milliseconds(1000);
    files::OpenFiles kept(o);
    // Later times are passed in as offsets from t0, so idling is simulated and the test never
    // sleeps.
    const Clock::time_point t0 = Clock::now();
    files::OpenFile a, b, c;
    ASSERT_EQ(kept.Open(dir.file("a"), a, t0), 0);
    ASSERT_EQ(kept.Open(dir.file("b"), b, t0 + std::chrono::milliseconds(10)), 0);
    const int aFd = a.fd, bFd = b.fd;
    a = b = files::OpenFile();  // answers sent: only the table holds them
    EXPECT_TRUE(isOpen(aFd));
    ASSERT_EQ(kept.Open(dir.file("c"), c, t0 + std::chrono::milliseconds(20)), 0);
    EXPECT_EQ(kept.Kept(), 2u);
    EXPECT_FALSE(isOpen(aFd));  // the one used longest ago made room
    EXPECT_TRUE(isOpen(bFd));

    // b was last used at 10 ms and has idled 1005 ms, over the limit of 1000; c, used at 20 ms,
    // has idled only 995.
    kept.Sweep(t0 + std::chrono::milliseconds(1015));  // b idle for its second, c not yet
    EXPECT_EQ(kept.Kept(), 1u);
    EXPECT_FALSE(isOpen(bFd));
    const int cFd = c.fd;
    kept.Sweep(t0 + std::chrono::milliseconds(5000));
    EXPECT_EQ(kept.Kept(), 0u);
    EXPECT_TRUE(isOpen(cFd));  // c's answer is still being sent
    EXPECT_EQ(bytesOf(c), "c");
    c = files::OpenFile();
    EXPECT_FALSE(isOpen(cFd));

    files::OpenFile d;
    // The file is opened again and its only outside holder released, so Forget alone decides when
    // the descriptor closes; no sweep runs in between.
    ASSERT_EQ(kept.Open(dir.file("a"), d, t0), 0);
    const int dFd = d.fd;
    d = files::OpenFile();
    kept.Forget(dir.file("a"));
    EXPECT_EQ(kept.Kept(), 0u);
    EXPECT_FALSE(isOpen(dFd));
}

}  // namespace
