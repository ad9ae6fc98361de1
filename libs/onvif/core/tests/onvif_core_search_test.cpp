// Device search against the fake ONVIF camera's WS-Discovery responder
// (one camera process for the program, a recorder with 16 channels): the
// found device's host, port and path, a device handle made from the
// result that outlives the search and connects, with a channel and its
// streams per video source.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ovf_search.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"

using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;

namespace {

const char *kUser = "admin";
const std::string kPassword = "search-" + std::string(12, 's');

class OnvifCoreSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = kPassword;
        o.channels = 16;
        o.discovery = true;
        cam = new FakeOnvifCamera(o);
        ASSERT_TRUE(cam->ready()) << cam->error();
    }
    static void TearDownTestSuite()
    {
        delete cam;
        cam = nullptr;
    }
    void SetUp() override { ASSERT_NE(cam, nullptr); }
    // A unicast sweep of exactly the camera's address.
    int sweep(OvfSearch &s)
    {
        ovfDiscoveryOptions opt;
        opt.probe_port = cam->discovery_port();
        opt.local_ip = "127.0.0.1";
        return s.search_ex(nullptr, 1, "127.0.0.1", "127.0.0.1", 2000, opt);
    }
    static FakeOnvifCamera *cam;
};
FakeOnvifCamera *OnvifCoreSearch::cam = nullptr;

TEST_F(OnvifCoreSearch, FindsTheCameraAndSplitsItsAddress)
{
    OvfSearch s;
    ASSERT_EQ(sweep(s), 1);
    EXPECT_EQ(s.getCnt(), 1);
    SearchedDevInfo_t info{};
    ASSERT_EQ(s.getSearchedDevInfo(0, &info), &info);
    EXPECT_STREQ(info.host, "127.0.0.1");
    EXPECT_EQ(info.port, cam->port());
    EXPECT_STREQ(info.path, "/onvif/device_service");
    EXPECT_STREQ(info.hardware, "FC-1");
    EXPECT_STRNE(info.name, "");
    SearchedDevInfo_t past{};
    EXPECT_EQ(s.getSearchedDevInfo(1, &past), nullptr);  // index equal to the count
    EXPECT_EQ(s.createDevice(1), nullptr);
}

TEST_F(OnvifCoreSearch, NothingAnswersAnEmptyRange)
{
    OvfSearch s;
    ovfDiscoveryOptions opt;
    opt.probe_port = cam->discovery_port();
    opt.local_ip = "127.0.0.1";
    // 127.0.0.9 has no responder: the probe finds nobody.
    EXPECT_EQ(s.search_ex(nullptr, 1, "127.0.0.9", "127.0.0.9", 500, opt), -1);
    EXPECT_EQ(s.getCnt(), 0);
}

TEST_F(OnvifCoreSearch, ADeviceMadeFromTheResultOutlivesTheSearch)
{
    std::unique_ptr<NvcDevice> dev;
    {
        OvfSearch s;
        ASSERT_EQ(sweep(s), 1);
        dev.reset(s.createDevice(0));
        ASSERT_NE(dev, nullptr);
    }
    ASSERT_EQ(dev->connect(kUser, kPassword.c_str(), 0), 0) << NvcError::getObject()->getErrInfo();
    // Sixteen video sources: sixteen channels, each with its two streams.
    ASSERT_EQ(dev->getChannelCnt(), 16);
    for (int c = 0; c < 16; ++c) {
        ASSERT_NE(dev->getChannel(c), nullptr) << c;
        EXPECT_EQ(dev->getChannel(c)->streamCount(), 2) << c;
    }
    int chans[kDeviceMaxChannels] = {}, n = 0;
    dev->getOnlineChannels(chans, &n);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(chans[15], 15);
}

TEST_F(OnvifCoreSearch, ProbeToolFindsTheCameraByTheUnicastSweep)
{
    int status = -1;
    std::string out = qorv::test::run_capture({ONVIF_PROBE_BINARY, "--discover", "--range", "127.0.0.1-127.0.0.1",
                                               "--probe-port", std::to_string(cam->discovery_port()), "--local-ip",
                                               "127.0.0.1", "--timeout-ms", "2000"},
                                              &status, "", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("found 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("device host=127.0.0.1 port=" + std::to_string(cam->port()) +
                       " path=/onvif/device_service"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("hardware=FC-1"), std::string::npos) << out;
}

}  // namespace
