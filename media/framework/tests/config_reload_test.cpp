// Reloading the configuration while other threads read it, and following
// log-level changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/tolm_config.h"
#include "tests/support/test_env.h"

using qorv::test::read_file;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Checks how a TolmConfig changes when its YAML is read again: a good file replaces the plain
// values, a broken one leaves them alone, and a log-level poll takes the level only. The texts
// come from one builder that puts a single tag in region, service name and http host, so values
// mixed from two files show as unequal tags. The fixture writes a text to one path and runs a
// load, reload or poll with stdout captured. A load has to come first, because the other two calls
// reuse its path. The last test lets four threads read during 200 loads.
std::string config_text(const std::string &tag, const std::string &level, const std::string &extra = "")
{
    return "enable_url_short_token: false\n"
           "playhub:\n  region: region-" +
           tag + "\n  service_name: service-" + tag +
           "\n"
           "unix:\n  addr: /nonexistent/" +
           tag + ".sock\nhttp:\n  addr: host-" + tag + "\n  listen: 1\nlog:\n  level: " + level + "\n" + extra;
}

class ConfigReload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test writes to a path built from an
        // empty directory name.
        ASSERT_FALSE(dir.path().empty());
        path = dir.file("playhub.yaml");
        // Sends the load failure log into the temporary directory, where
        // BrokenFileKeepsThePreviousConfiguration reads it back.
        cfg.set_load_error_log(dir.file("load-config-error.log"));
    }

    // Capture starts after the write and ends before the return, so out holds just what op
    // printed. gtest allows one stdout capture at a time, so op must not start its own.
    int write_and(const std::string &text, const std::function<int()> &op)
    {
        // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions that
        // return void.
        EXPECT_TRUE(write_file(path, text));
        ::testing::internal::CaptureStdout();
        int ret = op();
        out = ::testing::internal::GetCapturedStdout();
        return ret;
    }
    int load(const std::string &text)
    {
        return write_and(text, [&] { return cfg.load_config(path); });
    }
    // Passes no path: the configuration reads the file named in the last load again, which
    // write_and has just overwritten.
    int reload(const std::string &text)
    {
        return write_and(text, [&] { return cfg.reload_config(); });
    }
    int level_changed(const std::string &text)
    {
        return write_and(text, [&] { return cfg.log_level_changed(); });
    }

    TempDir dir{"qorv-reload"};
    std::string path;
    TolmConfig cfg;
    std::string out;
};

TEST_F(ConfigReload, ReloadWithoutAFileFails)
{
    // Nothing was loaded, so there is no file name to go back to and both calls give -1.
    EXPECT_EQ(-1, cfg.reload_config());
    EXPECT_EQ(-1, cfg.log_level_changed());
}

TEST_F(ConfigReload, ReloadAssignsEveryKeyAgain)
{
    // The extra text repeats the top-level playhub key, and the load is still expected to succeed.
    ASSERT_EQ(0, load(config_text("a", "info", "playhub:\n  jwt_timeout: 9\n")));
    ASSERT_EQ(0, reload(config_text("b", "warn")));
    EXPECT_EQ("region-b", cfg.get_region());
    EXPECT_EQ("service-b", cfg.get_service_name());
    EXPECT_EQ(path, cfg.get_config_file());
    std::string p;
    int level, mode, size;
    cfg.get_log_param(p, level, mode, size);
    // Level 2 is "warn" from the second file; the first one said "info".
    EXPECT_EQ(2, level);
}

TEST_F(ConfigReload, KnownModesAndModulesAreKeptNewOnesAdded)
{
    const std::string modules_a =
        "server:\n  live:\n    client_timeout: 10\n"
        "modules:\n  rtmp:\n    listen: 1935\n    wan_ip: w\n    lan_ip: l\n    listening_ip: l\n";
    const std::string modules_b =
        "server:\n  live:\n    client_timeout: 99\n  vod:\n    device_timeout: 7\n"
        "modules:\n  rtmp:\n    listen: 2000\n    wan_ip: w2\n    lan_ip: l2\n    listening_ip: l2\n"
        "  rtsp:\n    listen: 554\n    wan_ip: w3\n    lan_ip: l3\n    listening_ip: l3\n";
    ASSERT_EQ(0, load(config_text("a", "info", modules_a)));
    ASSERT_EQ(0, reload(config_text("a", "info", modules_b)));
    // The file gives seconds and the getter milliseconds: 10 becomes 10000. The 99 of the second
    // file is dropped because "live" is already known, while "vod" is new and its 7 is taken as
    // 7000.
    EXPECT_EQ(10000, cfg.get_server_client_timeout("live"));  // not applied
    EXPECT_EQ(7000, cfg.get_server_device_timeout("vod"));    // added
    // Still the first file's port, not 2000; "rtsp" was unknown until the reload and comes in with
    // 554.
    EXPECT_EQ(1935, cfg.get_module_listen_port("rtmp"));
    EXPECT_EQ("l", cfg.get_module_lan_ip("rtmp"));
    EXPECT_EQ(554, cfg.get_module_listen_port("rtsp"));
    // Removed from the file: still there.
    ASSERT_EQ(0, reload(config_text("a", "info")));
    EXPECT_EQ(1935, cfg.get_module_listen_port("rtmp"));
    EXPECT_EQ(7000, cfg.get_server_device_timeout("vod"));
}

TEST_F(ConfigReload, BrokenFileKeepsThePreviousConfiguration)
{
    ASSERT_EQ(0, load(config_text("a", "info")));
    // One text for each stage that can fail: parsing, required keys, conversion. The last is
    // complete and tagged b, so a reload that stored values before it met the bad number would
    // show region-b.
    const std::string broken[] = {
        "enable_url_short_token: [\n",                 // does not parse
        "playhub:\n  region: x\n",                     // required keys missing
        config_text("b", "info", "bandwidth:\n  report_interval: abc\n"),  // does not convert
    };
    for (const auto &text : broken) {
        EXPECT_EQ(-1, reload(text)) << text;
        EXPECT_EQ("region-a", cfg.get_region());
        EXPECT_EQ("service-a", cfg.get_service_name());
        EXPECT_EQ("host-a", cfg.get_http_server_addr());
        EXPECT_NE(std::string::npos, out.find("load config file failed")) << out;
    }
    EXPECT_NE(std::string::npos, read_file(dir.file("load-config-error.log")).find("load config file failed"));
    // A good file afterwards is taken.
    ASSERT_EQ(0, reload(config_text("c", "info")));
    EXPECT_EQ("region-c", cfg.get_region());
}

TEST_F(ConfigReload, FileDeletedAfterLoadKeepsTheConfiguration)
{
    ASSERT_EQ(0, load(config_text("a", "info")));
    // The path is still remembered, but there is no longer a file behind it.
    ASSERT_EQ(0, unlink(path.c_str()));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cfg.reload_config());
    EXPECT_EQ(-1, cfg.log_level_changed());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ("region-a", cfg.get_region());
}

// The poll returns the new level number, or -1 when there is nothing to take. Zero is therefore a
// real result: it is the level "nolog".
TEST_F(ConfigReload, LogLevelChangedReportsOnlyARealChange)
{
    ASSERT_EQ(0, load(config_text("a", "error")));
    struct Step {
        const char *level;
        int result;
    };
    // The order matters, as each step is compared with the level left by the one before. From
    // error (1): debug gives 4, the repeat and the unknown name leave 4, nolog gives 0 and warn
    // gives 2.
    const Step steps[] = {
        {"error", -1},  // same as now
        {"debug", 4},   // changed
        {"debug", -1},  // already taken
        {"bogus", -1},  // no level name
        {"nolog", 0},
        {"warn", 2},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(s.result, level_changed(config_text("a", s.level))) << s.level;
        // Each call echoes the value it read.
        EXPECT_EQ(0u, out.find("log_level_changed:")) << out;
        EXPECT_NE(std::string::npos, out.find(std::string(": YAML loading <levelstr>: ") + s.level + "\n")) << out;
    }
    std::string p;
    int level, mode, size;
    cfg.get_log_param(p, level, mode, size);
    EXPECT_EQ(2, level);

    // Without the key the default "error" applies.
    EXPECT_EQ(1, level_changed("log:\n  path: x\n"));
    // A file that does not parse changes nothing.
    EXPECT_EQ(-1, level_changed("log: [\n"));
    // The level is 1 from the text without the key; the unparsable text after it did not move it.
    cfg.get_log_param(p, level, mode, size);
    EXPECT_EQ(1, level);
    // Only the level was taken from those files.
    EXPECT_EQ("region-a", cfg.get_region());
}

TEST_F(ConfigReload, ReadersSeeOneWholeConfigurationWhileReloading)
{
    const std::string path_a = dir.file("a.yaml");
    const std::string path_b = dir.file("b.yaml");
    ASSERT_TRUE(write_file(path_a, config_text("a", "info")));
    ASSERT_TRUE(write_file(path_b, config_text("b", "debug")));
    ::testing::internal::CaptureStdout();
    // The fixture's load helper is not used here: one capture spans the whole run, and a second
    // one inside it would abort.
    ASSERT_EQ(0, cfg.load_config(path_a));

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Taken once per round. Asking for the values again for each field could straddle
                // a swap and report a mix that no snapshot had.
                auto v = cfg.values();
                // One snapshot holds the values of one file.
                std::string tag = v->m_playhub_region.substr(strlen("region-"));
                if (v->m_playhub_service_name != "service-" + tag || v->m_http_ipaddr.first != "host-" + tag)
                    torn++;
                // Plain getters return copies that stay valid after a swap.
                std::string region = cfg.get_region();
                std::string host = cfg.get_http_server_addr();
                // These two getters are separate calls and may answer from different files, so
                // only the lengths are compared: 8 and 6 characters, the same for tags a and b.
                if (region.size() != strlen("region-a") || host.size() != strlen("host-a")) torn++;
                reads++;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Even rounds load b.yaml and odd ones a.yaml, so each load changes the tag the readers
        // see.
        ASSERT_EQ(0, cfg.load_config(i % 2 ? path_a : path_b));
        if (i % 10 == 0) cfg.log_level_changed();
    }
    stop = true;
    // The readers use the counters by reference, so they must end before the counters are judged
    // or go out of scope.
    for (auto &t : readers) t.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, torn.load());
    // With no reads at all, the torn count would be zero and prove nothing.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
