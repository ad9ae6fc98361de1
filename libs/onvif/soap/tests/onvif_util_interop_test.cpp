// The fake ONVIF camera against an independent client, Debian's onvif-util
// (libonvif): it finds the camera by WS-Discovery multicast, logs in with
// a UsernameToken digest and reads capabilities, time, profiles, the RTSP
// URI, network, video and imaging settings (commands on its standard
// input), and is refused with a wrong password.  Our own library's
// multicast discovery runs on the same wire.
//
// Multicast needs an interface with a multicast route: the camera and the
// clients run in a network namespace of their own whose loopback carries
// 224.0.0.0/4, so nothing reaches the machine's real network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "soap/discovery.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;

namespace {

const std::string kPassword = "interop-pw-42";

class OnvifUtilInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (access("/usr/bin/onvif-util", X_OK) != 0) {
            why = "onvif-util is not installed (scripts/install-deps.sh: onvif-tools)";
            return;
        }
        ns = "qorvonvif" + std::to_string(getpid());
        std::string q = qorv::test::shell_quote(ns);
        if (qorv::test::run_command("ip netns add " + q + " && ip -n " + q + " link set lo up && ip -n " + q +
                                    " link set lo multicast on && ip -n " + q + " route add 224.0.0.0/4 dev lo") != 0) {
            why = "no network namespace with a multicast route could be made (needs CAP_SYS_ADMIN)";
            qorv::test::run_command("ip netns del " + q + " 2>/dev/null");
            ns.clear();
            return;
        }
        FakeOnvifOptions o;
        o.password = kPassword;
        o.multicast_if = "127.0.0.1";
        o.allow_nonce_reuse = true;
        o.launcher = {"ip", "netns", "exec", ns};
        cam = new FakeOnvifCamera(o);
        if (!cam->ready()) why = "camera did not start: " + cam->error();
    }
    static void TearDownTestSuite()
    {
        delete cam;
        cam = nullptr;
        if (!ns.empty()) qorv::test::run_command("ip netns del " + qorv::test::shell_quote(ns));
    }
    void SetUp() override
    {
        if (!why.empty()) GTEST_SKIP() << why;
        from = cam->mark();
    }
    // onvif-util in the namespace with `commands` on its standard input.
    std::string onvif_util(const std::string &args, const std::string &commands = "", int status = 0)
    {
        std::string cmd = "printf " + qorv::test::shell_quote(commands) + " | onvif-util " + args;
        qorv::test::ChildOptions co;
        co.search_path = true;
        ChildProcess p({"ip", "netns", "exec", ns, "/bin/sh", "-c", cmd}, co);
        EXPECT_EQ(p.wait_exit(60000), status) << p.out();
        return p.out();
    }

    static std::string ns, why;
    static FakeOnvifCamera *cam;
    size_t from = 0;
};
std::string OnvifUtilInterop::ns, OnvifUtilInterop::why;
FakeOnvifCamera *OnvifUtilInterop::cam = nullptr;

TEST_F(OnvifUtilInterop, FindsTheCameraByMulticast)
{
    std::string out = onvif_util("-a");
    EXPECT_NE(out.find("Found 1 cameras"), std::string::npos) << out;
    EXPECT_NE(out.find("127.0.0.1 fakecam(Fake Camera FC-1)"), std::string::npos) << out;
    EXPECT_TRUE(cam->wait_output("PROBE from=", 10000, from));
}

TEST_F(OnvifUtilInterop, ReadsCapabilitiesTimeProfilesUriNetworkAndVideo)
{
    std::string out = onvif_util("-u admin -p " + qorv::test::shell_quote(kPassword) + " 127.0.0.1",
                                 "get capabilities\nget time\nget profiles\nget rtsp\nget network\nget video\n"
                                 "get imaging\nquit\n");
    for (const char *want : {"successfully connected to host", "serial: SN0001", "/onvif/event_service",
                             "Timezone:    CST-8", "Token 0: prof_0_0", "Token 1: prof_0_1",
                             "rtsp://127.0.0.1:8554/h264", "Gateway:    10.0.0.1", "DNS:        10.0.0.53",
                             "Resolution: 1920 x 1080", "Gov Length: 50", "Brightness: 50"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    // The requests that needed a login carried a digest the camera checked.
    for (const char *op : {"GetCapabilities", "GetProfiles", "GetStreamUri", "GetNetworkInterfaces", "GetDNS",
                           "GetVideoEncoderConfigurationOptions", "GetImagingSettings"})
        EXPECT_NE(cam->request_line(op, from).find("auth=wsse"), std::string::npos) << op;
}

TEST_F(OnvifUtilInterop, WrongPasswordIsRefused)
{
    std::string out = onvif_util("-u admin -p wrong-password 127.0.0.1", "get profiles\nquit\n", 1);
    EXPECT_NE(out.find("NotAuthorized"), std::string::npos) << out;
    EXPECT_EQ(out.find("prof_0_0"), std::string::npos) << out;
    EXPECT_TRUE(cam->wait_output("auth=refused fault=ter:NotAuthorized", 10000, from));
}

TEST_F(OnvifUtilInterop, OurMulticastDiscoveryFindsItToo)
{
    // The discovery runs on a thread that joined the namespace.
    ovfTargetInfo_s *list = nullptr;
    std::string err;
    std::thread t([&] {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            err = "setns failed";
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        list = ovf_dev_discovery("lo", 0, "", "", 2);
    });
    t.join();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(std::string(list->service_url), cam->device_url());
    EXPECT_STREQ(list->name, "Fake Camera");
    ovf_dev_destroy(list);
}

}  // namespace

namespace {

// A camera whose clock is hours off ours (never set, as many are out of the
// box) checks each token's Created time against its own clock.  onvif-util
// reads the camera's time first, reports the offset and signs with it, so
// it connects; our library does the same (OnvifCoreSkewedClock).  The
// camera runs beside the shared one, on 127.0.0.2 of the namespace.
TEST_F(OnvifUtilInterop, SkewedCameraClockIsReadAndSignedWith)
{
    FakeOnvifOptions o;
    o.password = kPassword;
    o.multicast_if = "127.0.0.1";
    o.bind = o.advertise_ip = "127.0.0.2";
    o.allow_nonce_reuse = true;
    o.clock_offset_s = 10069;
    o.launcher = {"ip", "netns", "exec", ns};
    FakeOnvifCamera skewed(o);
    ASSERT_TRUE(skewed.ready()) << skewed.error();
    std::string out = onvif_util("-u admin -p " + qorv::test::shell_quote(kPassword) + " 127.0.0.2",
                                 "get time\nget profiles\nquit\n");
    EXPECT_NE(out.find("successfully connected to host"), std::string::npos) << out;
    // The offset it measured, within the seconds the reading took.
    size_t at = out.find("Time Offset: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LE(std::labs(std::atol(out.c_str() + at + 13) - 10069), 2) << out;
    EXPECT_NE(out.find("Token 0: prof_0_0"), std::string::npos) << out;
    EXPECT_NE(skewed.request_line("GetProfiles").find("auth=wsse"), std::string::npos) << skewed.output();
    EXPECT_EQ(skewed.output().find("stale Created"), std::string::npos) << skewed.output();
}

}  // namespace
