// The devgate program writes its log to "<path>tolm_<YYYYmmdd>_<NNNN>.log"
// (daily files, 4-digit index): the first start of a day takes index 0000,
// a restart the same day the next index whose file does not exist yet.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

// Local calendar day as eight digits, such as 20240305. It uses local time, so the day matches the
// log's file name only if the logger also names files by local time.
std::string today()
{
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char b[16];
    strftime(b, sizeof(b), "%Y%m%d", &tmv);
    return b;
}

// Rereads the whole file every 50 ms until the text appears. Only the sleeps count towards ms, so
// 30000 means at most 600 reads plus the time they take; zero or less returns false without
// reading.
bool wait_for_text(const std::string &path, const std::string &text, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (qorv::test::read_file(path).find(text) != std::string::npos) return true;
        usleep(50 * 1000);
    }
    return false;
}

TEST(DevgateLogFiles, DailyFilesNamedTolmWithTheNextFreeIndex)
{
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0);
    std::string stream = agent.encrypt_field("log-test-stream-secret");
    std::string iface = agent.encrypt_field("log-test-iface-secret");
    TempDir dir{"qorv-dglog"};
    // The trailing slash matters: the file name is appended to this path directly.
    std::string logs = dir.path() + "/logs/";  // created by the logger
    std::string y = "configuration_center: local\n"
                    "unix:\n  addr: " + agent.socket_path() + "\n"
                    "log:\n  path: " + logs + "\n  level: info\n  mode: file\n"
                    "devgate:\n  jwt_timeout: 60\n  service_name: DEVGATE\n"
                    "jwt_stream:\n  cur_passwd: \"" + stream + "\"\n"
                    "jwt_interface:\n  cur_passwd: \"" + iface + "\"\n"
                    "http:\n  local_http_ip: 127.0.0.1\n  local_http_port: " +
                    std::to_string(qorv::test::free_tcp_port()) + "\n"
                    "modules:\n  tolm:\n    lan_ip: 127.0.0.1\n    wan_ip: 127.0.0.2\n    listen: " +
                    std::to_string(qorv::test::free_tcp_port()) + "\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("devgate.yaml"), y));
    // Both passes share one log directory: the 0000 file left by the first pass is what moves the
    // second to 0001.
    for (const char *index : {"0000", "0001"}) {
        SCOPED_TRACE(index);
        // Taken before the start, so that a change of day can be noticed afterwards.
        std::string day = today();
        ChildProcess p({DEVGATE_BINARY, "-c", dir.file("devgate.yaml")});
        std::string file = logs + "tolm_" + day + "_" + index + ".log";
        bool written = wait_for_text(file, "[INFO]", 30000);
        p.signal(SIGKILL);
        // Checked before the expectation, because after midnight the awaited name may be the wrong
        // one. The skip leaves the whole test, including any remaining index.
        if (today() != day) GTEST_SKIP() << "the day changed during the test";
        EXPECT_TRUE(written) << file << "\n" << p.out();
    }
}

}  // namespace
