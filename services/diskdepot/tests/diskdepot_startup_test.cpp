// diskdepot as a process: started from its sample configuration whose two
// encrypted fields the real key agent opens, against a real Redis; a file
// goes up and comes down again over its API, and the process ends on
// SIGTERM.  A secret the agent cannot open ends the start with status 1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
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

    std::string config(const std::string &secretField)
    {
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/diskdepot/conf/diskdepot.yaml");
        y["log"]["path"] = dir.file("logs");
        y["api_service"]["listening_ip"] = "127.0.0.1";
        y["api_service"]["listening_port"] = port;
        y["redis"]["port"] = redis.port();
        y["redis"]["password"] = agent.encrypt_field(redis.password());
        y["jwt"]["secret"] = secretField;
        y["keld_agent"]["sock"] = agent.socket_path();
        y["storage"]["file_storage"]["public_file_path"] = dir.file("pub");
        y["storage"]["file_storage"]["restricted_file_path"] = dir.file("res");
        y["storage"]["device_storage"]["dir_path"] = dir.file("dev");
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

}  // namespace
