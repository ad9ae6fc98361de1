// diskdepot as a process: started from its sample configuration whose two
// encrypted fields the real key agent opens, against a real Redis; a file
// goes up and comes down again over its API, and the process ends on
// SIGTERM.  A secret the agent cannot open ends the start with status 1.
// On a full disk (its roots on a small file system of their own) an upload
// that cannot be stored is refused as such and nothing stored is lost.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;
const std::string kSecret = "diskdepot-startup-" + qorv::test::random_text(12);

struct Rig {
    qorv::test::KeldAgentProcess agent;
    qorv::test::RedisServer redis{"dd-" + qorv::test::random_text(8)};
    qorv::test::TempDir dir{"diskdepot-startup"};
    int port = qorv::test::free_tcp_port();

    // `roots`: the folder of the three storage roots.
    std::string config(const std::string &secretField, const std::string &roots = "")
    {
        const std::string at = roots.empty() ? dir.path() : roots;
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/diskdepot/conf/diskdepot.yaml");
        y["log"]["path"] = dir.file("logs");
        y["api_service"]["listening_ip"] = "127.0.0.1";
        y["api_service"]["listening_port"] = port;
        y["redis"]["port"] = redis.port();
        y["redis"]["password"] = agent.encrypt_field(redis.password());
        y["jwt"]["secret"] = secretField;
        y["keld_agent"]["sock"] = agent.socket_path();
        y["storage"]["file_storage"]["public_file_path"] = at + "/pub";
        y["storage"]["file_storage"]["restricted_file_path"] = at + "/res";
        y["storage"]["device_storage"]["dir_path"] = at + "/dev";
        YAML::Emitter out;
        out << y;
        const std::string path = dir.file("diskdepot-" + qorv::test::random_text(6) + ".yaml");
        EXPECT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        return path;
    }
};

TEST(DiskdepotStartup, ServesAFileAndStopsOnSigterm)
{
    Rig rig;
    ASSERT_EQ(rig.agent.start(), 0);
    ASSERT_EQ(rig.redis.start(), 0);
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({DISKDEPOT_BINARY, "-c", rig.config(rig.agent.encrypt_field(kSecret))}, o);
    ASSERT_EQ(ready.wait(p, 60000), qorv::test::StartWait::Ready) << p.out();
    EXPECT_NE(p.out().find("DISKDEPOT Version "), std::string::npos) << p.out();

    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIss"] = "bizsvc";
    std::string token;
    ASSERT_TRUE(svc::utils::JwtCreateToken(kSecret, c, token).ok());
    httplib::Client cli("127.0.0.1", rig.port);
    const std::string b = "ddstart";
    const std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"resource_type\"\r\n\r\npublic\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"resource_path\"\r\n\r\ncam/a.jpg\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\nJPEG\r\n--" +
                             b + "--\r\n";
    auto up = cli.Post("/v1/paas/diskdepot/file/upload", {{"Authorization", "Bearer " + token}}, form,
                       ("multipart/form-data; boundary=" + b).c_str());
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << p.out();
    auto tk = cli.Post("/v1/paas/diskdepot/file/get_download_token", {{"Authorization", "Bearer " + token}},
                       json({{"file_path", "public/cam/a.jpg"}}).dump(), "application/json");
    ASSERT_TRUE(tk && tk->status == 200);
    auto down = cli.Post("/v1/paas/diskdepot/file/download",
                         json({{"download_token", json::parse(tk->body)["data"]["download_token"]}}).dump(),
                         "application/json");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body, "JPEG");
    EXPECT_TRUE(std::filesystem::is_directory(rig.dir.file("res")));  // the collector made its root

    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0);
    EXPECT_NE(p.out().find("Exit..."), std::string::npos) << p.out();
}

TEST(DiskdepotStartup, SecretsTheAgentCannotOpenEndTheStart)
{
    Rig rig;
    ASSERT_EQ(rig.agent.start(), 0);
    ASSERT_EQ(rig.redis.start(), 0);
    for (const std::string &field : {std::string(), std::string("not-an-encrypted-field")}) {
        ChildProcess p({DISKDEPOT_BINARY, "-c", rig.config(field)});
        EXPECT_EQ(p.wait_exit(30000), 1) << p.out();
        EXPECT_NE(p.out().find("load config faild, "), std::string::npos) << p.out();
    }
    ChildProcess missing({DISKDEPOT_BINARY, "-c", rig.dir.file("none.yaml")});
    EXPECT_EQ(missing.wait_exit(30000), 1);
    EXPECT_NE(missing.out().find("load config faild, "), std::string::npos) << missing.out();
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// diskdepot's API as a caller uses it, with a bearer of the interface key.
struct Caller {
    httplib::Client cli;
    std::string bearer;

    explicit Caller(int port) : cli("127.0.0.1", port)
    {
        json c;
        c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 600);
        c["qorvIss"] = "bizsvc";
        std::string token;
        EXPECT_TRUE(svc::utils::JwtCreateToken(kSecret, c, token).ok());
        bearer = "Bearer " + token;
        cli.set_read_timeout(60, 0);
        cli.set_write_timeout(60, 0);
    }

    // The upload's status (0: no answer).
    int upload(const std::string &type, const std::string &path, const std::string &bytes)
    {
        const std::string b = "ddfull" + qorv::test::random_text(8);
        std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"resource_type\"\r\n\r\n" + type +
                           "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"resource_path\"\r\n\r\n" + path +
                           "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
        form += bytes;
        form += "\r\n--" + b + "--\r\n";
        auto r = cli.Post("/v1/paas/diskdepot/file/upload", {{"Authorization", bearer}}, form,
                          ("multipart/form-data; boundary=" + b).c_str());
        return r ? r->status : 0;
    }

    // The bytes of the file at `visit`, through a download token.
    std::string download(const std::string &visit)
    {
        auto tk = cli.Post("/v1/paas/diskdepot/file/get_download_token", {{"Authorization", bearer}},
                           json({{"file_path", visit}}).dump(), "application/json");
        if (!tk || tk->status != 200) return "<no token>";
        json t = json::parse(tk->body, nullptr, false);
        if (!t.is_object() || !t["data"].is_object()) return "<no token>";
        auto down = cli.Post("/v1/paas/diskdepot/file/download",
                             json({{"download_token", t["data"].value("download_token", "")}}).dump(),
                             "application/json");
        if (!down) return "<no answer>";
        return down->status == 200 ? down->body : "<status " + std::to_string(down->status) + ">";
    }

    int remove(const std::string &visit)
    {
        auto r = cli.Post("/v1/paas/diskdepot/file/delete", {{"Authorization", bearer}},
                          json({{"file_path", visit}}).dump(), "application/json");
        return r ? r->status : 0;
    }
};

// Every entry under `root`, relative, one per line, sorted.
std::string entriesUnder(const std::string &root)
{
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        all.push_back(it->path().string().substr(root.size()));
    std::sort(all.begin(), all.end());
    std::string out;
    for (const std::string &e : all) out += e + "\n";
    return out;
}

TEST(DiskdepotStartup, AFullDiskRefusesWhatItCannotStoreAndLosesNothing)
{
    Rig rig;
    const std::string disk = rig.dir.file("disk");
    std::filesystem::create_directories(disk);
    if (qorv::test::on_small_disk(disk, "8m", {"true"}).empty())
        GTEST_SKIP() << "no size-limited file system can be mounted here (neither `unshare -rm` nor, as root, "
                        "`unshare -m` with `mount -t tmpfs -o size=...` works): the full-disk case is not run";
    ASSERT_EQ(rig.agent.start(), 0);
    ASSERT_EQ(rig.redis.start(), 0);
    std::vector<std::string> argv =
        qorv::test::on_small_disk(disk, "8m", {DISKDEPOT_BINARY, "-c", rig.config(rig.agent.encrypt_field(kSecret), disk)});
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.search_path = true;
    o.env.push_back(ready.env());
    ChildProcess p(argv, o);
    ASSERT_EQ(ready.wait(p, 60000), qorv::test::StartWait::Ready) << p.out();
    // The small disk as the process sees it.
    const std::string seen = "/proc/" + std::to_string(p.pid()) + "/root" + disk;
    auto freeBytes = [&] {
        struct statvfs v {};
        return statvfs(seen.c_str(), &v) == 0 ? static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize)
                                              : int64_t(-1);
    };
    ASSERT_GT(freeBytes(), 6 << 20) << "the roots are not on the small disk";
    ASSERT_LE(freeBytes(), 8 << 20);

    Caller c(rig.port);
    const std::string keep = randomBytes(1 << 20, 1), keep2 = randomBytes(300 << 10, 2);
    ASSERT_EQ(c.upload("public", "cam/keep.bin", keep), 200) << p.out();
    ASSERT_EQ(c.upload("face_template", "t/keep2.bin", keep2), 200) << p.out();
    // Half of what is free less a margin: it fits, body and file; then the
    // same again cannot be stored beside it (its body fits, the file not).
    const int64_t before = freeBytes();
    const size_t half = static_cast<size_t>(before / 2 - (256 << 10));
    const std::string fill = randomBytes(half, 3), big = randomBytes(half, 4);
    ASSERT_EQ(c.upload("public", "fill.bin", fill), 200) << p.out();
    // The body's room is given back before the answer: what is free now is
    // free for the next upload.
    const int64_t full = freeBytes();
    ASSERT_LT(full, static_cast<int64_t>(2 * half));
    ASSERT_GT(full, static_cast<int64_t>(half));
    const std::string storedEntries = entriesUnder(seen);

    // A file that fits once is stored although its body and the file side
    // by side would not: the body's room is given back as it is copied.
    {
        const std::string fits = randomBytes(static_cast<size_t>(full) * 7 / 10, 6);
        ASSERT_GT(2 * fits.size(), static_cast<size_t>(full));
        EXPECT_EQ(c.upload("public", "fits.bin", fits), 200) << p.out();
        EXPECT_TRUE(c.download("public/fits.bin") == fits) << "fits.bin is not what was sent";
        ASSERT_EQ(c.remove("public/fits.bin"), 200);
        EXPECT_EQ(entriesUnder(seen), storedEntries);
        EXPECT_GE(freeBytes(), full - (64 << 10));
    }
    // A file whose body fits but not with the file's first bytes beside it
    // (a copy step is a quarter of a MiB).
    const std::string nearly = randomBytes(static_cast<size_t>(full) - (128 << 10), 7);
    struct Refused {
        const char *what, *path;
    } refused[] = {
        {"a new file whose body fits but the file not", "nearly.bin"},
        {"a stored file replaced by one that does not fit", "cam/keep.bin"},
    };
    for (const Refused &r : refused) {
        // Insufficient storage, said as such.
        EXPECT_EQ(c.upload("public", r.path, nearly), 507) << r.what << p.out();
        // Nothing of it is left: no part file, no spooled body, no space
        // held by one.
        EXPECT_EQ(entriesUnder(seen), storedEntries) << r.what;
        EXPECT_GE(freeBytes(), full - (64 << 10)) << r.what;
    }
    std::string larger = randomBytes(static_cast<size_t>(full) + (1 << 20), 5);
    // A body larger than what is free is refused while it arrives.
    EXPECT_EQ(c.upload("public", "larger.bin", larger), 507) << p.out();
    EXPECT_EQ(entriesUnder(seen), storedEntries);
    EXPECT_GE(freeBytes(), full - (64 << 10));
    // Every file stored before comes down byte for byte.
    EXPECT_TRUE(c.download("public/cam/keep.bin") == keep) << "keep.bin changed";
    EXPECT_TRUE(c.download("face_template/t/keep2.bin") == keep2) << "keep2.bin changed";
    EXPECT_TRUE(c.download("public/fill.bin") == fill) << "fill.bin changed";

    // Space freed: a file of half the disk is stored, whole.
    ASSERT_EQ(c.remove("public/fill.bin"), 200);
    EXPECT_EQ(c.upload("public", "big.bin", big), 200) << p.out();
    EXPECT_TRUE(c.download("public/big.bin") == big) << "big.bin is not what was sent";
    EXPECT_TRUE(c.download("public/cam/keep.bin") == keep) << "keep.bin changed";
    // The refusals were logged with their reason.
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0);
    std::string logs;
    for (const auto &e : std::filesystem::directory_iterator(rig.dir.file("logs")))
        if (e.is_regular_file()) logs += qorv::test::read_file(e.path().string());
    EXPECT_NE(logs.find("No space left on device"), std::string::npos) << logs.substr(0, 4000);
}

// A disk out of files (inodes) rather than bytes: the uploads that find
// no room for their file, or for a new folder, are refused as full; the
// files stored before still come down.
TEST(DiskdepotStartup, ADiskOutOfFilesRefusesNewFilesAndFoldersAsFull)
{
    Rig rig;
    const std::string disk = rig.dir.file("disk");
    std::filesystem::create_directories(disk);
    const std::string size = "8m,nr_inodes=48";
    if (qorv::test::on_small_disk(disk, size, {"true"}).empty())
        GTEST_SKIP() << "no size-limited file system can be mounted here (neither `unshare -rm` nor, as root, "
                        "`unshare -m` with `mount -t tmpfs -o size=...` works): the full-disk case is not run";
    ASSERT_EQ(rig.agent.start(), 0);
    ASSERT_EQ(rig.redis.start(), 0);
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.search_path = true;
    o.env.push_back(ready.env());
    ChildProcess p(qorv::test::on_small_disk(disk, size, {DISKDEPOT_BINARY, "-c", rig.config(rig.agent.encrypt_field(kSecret), disk)}),
                   o);
    ASSERT_EQ(ready.wait(p, 60000), qorv::test::StartWait::Ready) << p.out();
    Caller c(rig.port);
    // Small files into one folder until one finds no room for itself.
    int stored = 0, status = 200;
    while (status == 200 && stored < 100) {
        status = c.upload("public", "cam/f" + std::to_string(stored) + ".bin", "file " + std::to_string(stored));
        if (status == 200) ++stored;
    }
    ASSERT_EQ(status, 507) << "after " << stored << " files" << p.out();
    ASSERT_GT(stored, 10);
    // A new folder cannot be made either.
    EXPECT_EQ(c.upload("public", "other/x.bin", "x"), 507) << p.out();
    for (int i = 0; i < stored; ++i)
        EXPECT_EQ(c.download("public/cam/f" + std::to_string(i) + ".bin"), "file " + std::to_string(i)) << i;
    // One file deleted: the next one is stored.
    ASSERT_EQ(c.remove("public/cam/f0.bin"), 200);
    EXPECT_EQ(c.upload("public", "cam/again.bin", "again"), 200) << p.out();
    EXPECT_EQ(c.download("public/cam/again.bin"), "again");
}

}  // namespace
