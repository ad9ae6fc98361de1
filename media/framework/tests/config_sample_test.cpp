// The sample configuration kept in the repository loads, and its encrypted
// fields open under the demo root key it names.
#include <gtest/gtest.h>

#include <string>

#include "config/tolm_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using qorv::test::FakeKeyAgent;
using qorv::test::read_file;
using qorv::test::source_dir;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Loads the repository's own playhub.yaml with just the agent's socket address replaced, and
// checks that local start works and the secrets open to their clear text. The fake agent has to
// start before its socket path is put into the text, and it must hold the root key the sample was
// encrypted under. The edited copy goes to a temporary directory, so the sample itself is not
// touched.
TEST(ConfigSample, LoadsAndOpensItsSecrets)
{
    std::string text = read_file(source_dir() + "/media/playhub/conf/playhub.yaml");
    ASSERT_FALSE(text.empty());

    FakeKeyAgent agent("qorv-demo-root-key-32-bytes-long");
    ASSERT_EQ(0, agent.start());
    // Point the socket setting at the test's agent.
    const std::string setting = "addr: ./keld_agent.sock";
    // Must match the sample character for character; if the sample's line changes, the search
    // fails here instead of the load using another socket.
    size_t pos = text.find(setting);
    ASSERT_NE(std::string::npos, pos);
    text.replace(pos, setting.size(), "addr: " + agent.socket_path());

    TempDir dir("qorv-sample");
    std::string path = dir.file("playhub.yaml");
    ASSERT_TRUE(write_file(path, text));
    TolmConfig cfg;
    cfg.set_load_error_log(dir.file("load-config-error.log"));
    ::testing::internal::CaptureStdout();
    int loaded = cfg.load_config(path);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Checked only after the capture has ended, so that the loader's output can be shown with the
    // failure.
    ASSERT_EQ(0, loaded) << out;

    EXPECT_TRUE(cfg.is_local());
    std::string log_path;
    int level, mode, size;
    cfg.get_log_param(log_path, level, mode, size);
    EXPECT_EQ(2, mode);  // console
    EXPECT_FALSE(cfg.get_listening_list("rtmp").empty());
    EXPECT_FALSE(cfg.get_listening_list("rtsp").empty());
    EXPECT_NE(0, cfg.get_module_listen_port("rtmp"));
    EXPECT_NE(0, cfg.get_module_listen_port("rtsp"));
    EXPECT_NE(0, cfg.get_http_listen_port());

    EXPECT_EQ(0, cfg.load_config_from_apollo());
    EXPECT_EQ("demo-stream-secret", cfg.get_jwt_stream_current_passwd());
    EXPECT_EQ("demo-stream-secret-old", cfg.get_jwt_stream_old_passwd());
    EXPECT_EQ("demo-interface-secret", cfg.get_jwt_interface_current_encrypt_passwd());
    EXPECT_EQ("demo-interface-secret-old", cfg.get_jwt_interface_old_passwd());
    EXPECT_EQ("", cfg.get_paas_redis_passwd_decrypt());
}

}  // namespace
