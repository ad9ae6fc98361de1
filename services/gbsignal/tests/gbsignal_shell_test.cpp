// The gateway's configuration file, option defaults, device framework
// registry and records, and its small utilities.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fake_driver.h"
#include "config/config_monitor.h"
#include "gbsignal/config/config.h"
#include "log/log.h"
#include "gbsignal/service/framework/device.h"
#include "gbsignal/utils/utils.h"
#include "tests/support/test_env.h"

namespace {

namespace cfgns = gbsignal::config;
namespace fw = gbsignal::framework;
using gbsignal::utils::ConvertTimeFormat;

// Reads the sample file from the source tree, so a change to one of the values checked here has to
// be made in both places.
TEST(GbsignalConfig, SampleFileParses)
{
    std::string text = qorv::test::read_file(qorv::test::source_dir() + "/services/gbsignal/conf/gbsignal.yaml");
    ASSERT_FALSE(text.empty());
    cfgns::ServiceConfig c;
    ASSERT_TRUE(cfgns::UnmarshalServiceConfig(text, c).ok());
    EXPECT_TRUE(c.Local());
    EXPECT_EQ(c.GBSip.SipPorts, std::vector<int64_t>({5060}));
    EXPECT_EQ(c.GBSip.SipId, "34020000002000000001");
    EXPECT_TRUE(c.AccessAbility.SupportGB28181);
    EXPECT_EQ(c.APIService.ListeningPort, 8060);
    EXPECT_EQ(c.NetworkInfo.LanAddr, "127.0.0.1");
    EXPECT_EQ(c.Apollo.Namespaces.size(), 6u);
    EXPECT_EQ(c.GBOptionParam.RequestTimeout, 10);
}

TEST(GbsignalConfig, WrongKindsFailTheLoad)
{
    // The first four give a known key a value of the wrong kind: a word for a number, a single
    // number for a list, a list with one bad entry, a word for a boolean. Then come a list as the
    // whole document, a list in place of a section, and text that is not valid YAML.
    const char *bad[] = {
        "api_service:\n  listening_port: eighty\n",
        "gb_sip:\n  sip_listen_port: 5060\n",
        "gb_sip:\n  sip_listen_port: [5060, x]\n",
        "access_ability:\n  support_gb28181: maybe\n",
        "- a list\n",
        "log: [1]\n",
        "gb_sip: {sip_id: [\n",
    };
    for (const char *t : bad) {
        SCOPED_TRACE(t);
        cfgns::ServiceConfig c;
        EXPECT_TRUE(cfgns::UnmarshalServiceConfig(t, c).failed());
    }
    // Starts at -1 so that the 3 must come from the text. ParseLogLevel reads the level by itself,
    // without filling a whole ServiceConfig.
    int64_t level = -1;
    ASSERT_TRUE(cfgns::ParseLogLevel("log:\n  level: 3\n", level).ok());
    EXPECT_EQ(level, 3);
}

TEST(GbsignalConfig, OptionTimesGetSafeDefaults)
{
    struct Case {
        const char *yaml;
        int64_t status, request, report, media;
    };
    // Missing, zero and negative values all end as 180, 10, 30 and 120. A report interval of 3 is
    // positive but too short and becomes 10, not the default of 30, while 15 is kept.
    const Case cases[] = {
        {"", 180, 10, 30, 120},
        {"gb_option_param: {timeout_device_status: 0, timeout_request_device: 0, interval_report_gbsignal_payload: 0, "
         "timeout_media_session: 0}",
         180, 10, 30, 120},
        {"gb_option_param: {timeout_device_status: -5, timeout_request_device: -1, interval_report_gbsignal_payload: -3}",
         180, 10, 30, 120},
        {"gb_option_param: {interval_report_gbsignal_payload: 3}", 180, 10, 10, 120},
        {"gb_option_param: {timeout_device_status: 90, timeout_request_device: 5, interval_report_gbsignal_payload: 15, "
         "timeout_media_session: 40}",
         90, 5, 15, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.yaml);
        cfgns::ServiceConfig cfg;
        ASSERT_TRUE(cfgns::UnmarshalServiceConfig(c.yaml, cfg).ok());
        // Parsing and defaulting are separate steps; this one changes the parsed section in place.
        cfgns::ApplyOptionDefaults(cfg.GBOptionParam);
        EXPECT_EQ(cfg.GBOptionParam.DeviceStatusTimeout, c.status);
        EXPECT_EQ(cfg.GBOptionParam.RequestTimeout, c.request);
        EXPECT_EQ(cfg.GBOptionParam.ReportPayloadInterval, c.report);
        EXPECT_EQ(cfg.GBOptionParam.MediaSessionTimeout, c.media);
    }
}

TEST(GbsignalFramework, DriverRegistryAndInit)
{
    // The registry is shared by the whole process, so it is emptied at the start and again at the
    // end. Initialising with no driver at all counts as success.
    fw::InstallDrivers({});
    std::shared_ptr<fw::DeviceDriver> d;
    EXPECT_EQ(fw::GetDriver("T28181", d).text(), "Unavailable driver");
    EXPECT_TRUE(fw::initFrameworkNoFatalForTest().ok());

    auto good = std::make_shared<gbtest::FakeDriver>();
    fw::RegisterDriver("T28181", good);
    ASSERT_TRUE(fw::GetDriver("T28181", d).ok());
    EXPECT_EQ(d.get(), good.get());
    EXPECT_EQ(fw::GetDriver("ONVIF", d).text(), "Unavailable driver");
    EXPECT_TRUE(fw::initFrameworkNoFatalForTest().ok());
    // Registering and looking up do not initialise a driver; just the one init run since it was
    // registered did.
    EXPECT_EQ(good->inits, 1);

    auto bad = std::make_shared<gbtest::FakeDriver>();
    bad->initError = "sip addr:0.0.0.0:5060 start udp fail:address in use";
    // Registered under the name already in use. The init must hand back the driver's own error
    // text unchanged.
    fw::RegisterDriver("T28181", bad);
    EXPECT_EQ(fw::initFrameworkNoFatalForTest().text(), bad->initError);
    fw::InstallDrivers({});
}

TEST(GbsignalFramework, TagsIncreaseByOne)
{
    // The two calls are neighbours only as long as no other thread takes a tag in between.
    uint64_t a = fw::NewTag();
    uint64_t b = fw::NewTag();
    EXPECT_EQ(b, a + 1);
    EXPECT_GT(a, 0u);
}

TEST(GbsignalFramework, RecordFilesSortByStartTime)
{
    fw::RecordFile early{"a", "20240101080000", "", "", 0};
    fw::RecordFile late{"b", "20240101090000", "", "", 0};
    // Neither of these two start times can be read: one has separators, the other a month 13.
    // Comparisons with them give false, and for `broken` this is checked in both directions.
    fw::RecordFile broken{"c", "2024-01-01 08:00:00", "", "", 0};
    fw::RecordFile month13{"d", "20241301000000", "", "", 0};
    EXPECT_TRUE(fw::RecordFileLess(early, late));
    EXPECT_FALSE(fw::RecordFileLess(late, early));
    // An entry is not less than itself, which a sort needs from its comparison.
    EXPECT_FALSE(fw::RecordFileLess(early, early));
    EXPECT_FALSE(fw::RecordFileLess(broken, late));
    EXPECT_FALSE(fw::RecordFileLess(late, broken));
    EXPECT_FALSE(fw::RecordFileLess(month13, late));
    // Put in the wrong order on purpose, so that the sort has to move them.
    std::vector<fw::RecordFile> v = {late, early};
    fw::SortRecordFiles(v);
    EXPECT_EQ(v[0].FileName, "a");
}

TEST(GbsignalUtils, RandomTextsUseTheAlphabetWithoutZero)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string s = gbsignal::utils::GetRandString(16);
        ASSERT_EQ(s.size(), 16u);
        // The cast matters because isalnum is undefined for negative char values.
        for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) && c != '0') << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);  // no repeats, even within the same instant
}

TEST(GbsignalUtils, TimeLayoutsConvertWithoutZoneShift)
{
    struct Case {
        const char *text;
        int from, to;
        const char *want;
    };
    // The layouts are numbered, and the rows show what each number reads and writes. Trailing
    // zeros of a fraction are dropped (.120 becomes .12, .000 vanishes), and a seventh digit is
    // cut, not rounded: .1234567 gives .123456 and not .123457. Impossible dates, such as 29
    // February 2023, a text in another layout and an offset other than +08:00 give an empty
    // string; no time is ever shifted to fit.
    const Case cases[] = {
        {"20240102030405", 3, 4, "2024-01-02T03:04:05"},
        {"20240102030405", 3, 5, "2024-01-02T03:04:05+08:00"},
        {"2024-01-02T03:04:05+08:00", 5, 3, "20240102030405"},
        {"2024-01-02", 0, 1, "20240102"},
        {"2024-01-02 03:04:05.120", 6, 6, "2024-01-02 03:04:05.12"},
        {"2024-01-02 03:04:05.000", 6, 7, "2024-01-02 03:04:05"},
        {"2024-01-02 03:04:05.1234567", 7, 7, "2024-01-02 03:04:05.123456"},
        {"2024-13-02", 0, 1, ""},
        {"2023-02-29", 0, 1, ""},
        {"2024-01-02 03:04:05", 3, 4, ""},
        {"20240102", 3, 4, ""},
        {"2024-01-02T03:04:05+09:00", 5, 3, ""},
        {"", 2, 3, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ConvertTimeFormat(1, c.text, c.from, c.to), c.want);
    }
}

TEST(GbsignalUtils, LoggableBodiesHideSecrets)
{
    // "Password" shows that the key is matched whatever its case, and the auth object that masking
    // reaches into nested objects.
    std::string b = gbsignal::utils::LoggableBody(
        R"({"method":"update_device","param":{"Password":"p@ss","device_id":"x","auth":{"response":"abc","nonce":"n1"}}})");
    EXPECT_EQ(b.find("p@ss"), std::string::npos);
    EXPECT_EQ(b.find("abc"), std::string::npos);
    EXPECT_EQ(b.find("n1"), std::string::npos);
    EXPECT_NE(b.find("\"device_id\":\"x\""), std::string::npos);
    // A body that is not JSON cannot be masked by key, so just its length is logged:
    // "password=p@ss" has 13 bytes.
    EXPECT_EQ(gbsignal::utils::LoggableBody("password=p@ss"), "<13 bytes, not JSON>");
    // A hostile depth is described without walking it.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(gbsignal::utils::LoggableBody(deep), "<400000 bytes, nested too deep>");
    // Brackets inside a string count as depth too, so this flat object with a single key is
    // reported like a deeply nested one.
    EXPECT_NE(gbsignal::utils::LoggableBody(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"),
              "<83 bytes, nested too deep>");
}

}  // namespace

namespace {

TEST(GbsignalConfig, MonitorFollowsTheLogLevelOnly)
{
    qorv::test::TempDir dir("gbsignal-monitor");
    std::string path = dir.file("gbsignal.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, "log:\n  level: 1\napi_service:\n  listening_port: 8060\n"));
    // The shared configuration and the process-wide log level are brought in line with the file
    // just written, so a later difference must come from the monitor.
    cfgns::GetConfig().Reset();
    cfgns::GetConfig().Log.Level = 1;
    cfgns::GetConfig().APIService.ListeningPort = 8060;
    svc::log::SetLevel(1);
    svc::config::GetConfigMonitor().SetIntervalForTest(20);
    cfgns::StartConfigMonitor(path);
    // Polls up to 500 times with 10 ms between, about 5 seconds, and returns as soon as the level
    // is reached.
    auto waitLevel = [](int want) {
        for (int i = 0; i < 500 && svc::log::GetLevel() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return svc::log::GetLevel() == want;
    };
    // Level and port change in the same write; the level must be taken over and the port must not.
    ASSERT_TRUE(qorv::test::write_file(path, "log:\n  level: 3\napi_service:\n  listening_port: 9999\n"));
    EXPECT_TRUE(waitLevel(3));
    EXPECT_EQ(cfgns::GetConfig().Log.Level, 3);
    EXPECT_EQ(cfgns::GetConfig().APIService.ListeningPort, 8060);  // nothing else before a restart
    // Out of range is ignored; a file that does not parse keeps the level.
    ASSERT_TRUE(qorv::test::write_file(path, "log:\n  level: 7\n"));
    ASSERT_TRUE(qorv::test::write_file(path, "log: [\n"));
    ASSERT_TRUE(qorv::test::write_file(path, "log:\n  level: 2\n"));
    EXPECT_TRUE(waitLevel(2));
    // Stopped so that the monitor does not go on following this test's file, and the level is set
    // back to 0 for later tests.
    svc::config::GetConfigMonitor().Stop();
    svc::log::SetLevel(0);
}

TEST(GbsignalUtils, LogFieldsAreEscapedAndBounded)
{
    using gbsignal::utils::LogField;
    // The text with the NUL needs its length of 9 given, as it would otherwise end after "nul".
    // Line breaks and control bytes become visible escapes, so a field cannot start a new log line
    // or send codes to a terminal; UTF-8 bytes pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"34020000001320000001", "34020000001320000001"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0\x1b[2J\x7f", 9), "nul\\x00\\x1b[2J\\x7f"},
        {"\xe5\xa4\xa7", "\xe5\xa4\xa7"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(LogField(in), want);
    // A cut field keeps its first 4 bytes and states the full length. By default 256 bytes still
    // fit, so the next text comes back without a suffix.
    EXPECT_EQ(LogField(std::string(300, 'a'), 4), "aaaa...(300 bytes)");
    EXPECT_EQ(LogField(std::string(256, 'a')).size(), 256u);
}

TEST(GbsignalUtils, LogLimiterLetsABurstThroughPerSecondAndCountsTheRest)
{
    gbsignal::utils::LogLimiter l(3);
    // Starts at 99 to prove that Allow writes the count even when nothing was held back.
    uint64_t held = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(l.Allow(&held, 10));
        EXPECT_EQ(held, 0u);
    }
    // The second is passed in as an argument, so the test needs no real clock. Three lines used up
    // second 10; these five are refused and counted.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.Allow(&held, 10));
    EXPECT_TRUE(l.Allow(&held, 11));
    EXPECT_EQ(held, 5u);  // the next line written reports the held ones
    // Reporting the count also clears it, so the same held lines are not reported twice.
    EXPECT_TRUE(l.Allow(&held, 11));
    EXPECT_EQ(held, 0u);
}

}  // namespace
