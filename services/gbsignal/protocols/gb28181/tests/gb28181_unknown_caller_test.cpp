// Requests from a device no one registered, over real UDP to the driver's
// SIP service: each is answered at once with a final answer, none is left to
// hold a transaction until it lapses (a burst of them once filled the table).
#include <gtest/gtest.h>

#include "device_manager.h"
#include "gb_loopback_gateway.h"
#include "gbsignal/config/config.h"
#include "log/log.h"
#include "tests/sip_peer.h"
#include "tests/sip_test_util.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

const char *kGateway = "34020000002000000001";

TEST(UnknownCallerTest, EveryRequestIsAnsweredAtOnce)
{
    svc::log::SetLevel(1);
    int sipPort = qorv::test::free_udp_tcp_port();
    gbtest::LoopbackGateway(sipPort, kGateway);
    gb28181::DriverOptions o;
    o.device_checker = false;
    auto mgr = gb28181::NewDeviceManagerForTest(o);
    ASSERT_TRUE(mgr->Driver()->Init().ok());

    using sip::testutil::Request;
    const std::string keepalive = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>1</SN>"
                                  "<DeviceID>34020000001320000001</DeviceID><Status>OK</Status></Notify>";
    const std::string catalog = "<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>2</SN>"
                                "<DeviceID>34020000001320000001</DeviceID><SumNum>0</SumNum></Notify>";
    const std::string sdp = "v=0\r\no=34020000001320000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=video 30000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\n";
    struct Case {
        const char *name;
        std::string text;
        int status;
    } cases[] = {
        {"INVITE", Request("INVITE", "z9hG4bKu1", "u1@x", 1, "f1", "", sdp), 404},
        {"keepalive MESSAGE", Request("MESSAGE", "z9hG4bKu2", "u2@x", 1, "f2", "", keepalive), 401},
        {"NOTIFY", Request("NOTIFY", "z9hG4bKu3", "u3@x", 1, "f3", "", catalog), 401},
        {"SUBSCRIBE", Request("SUBSCRIBE", "z9hG4bKu4", "u4@x", 1, "f4", "", catalog), 405},
        {"INFO of no dialog", Request("INFO", "z9hG4bKu5", "u5@x", 2, "f5", "", "PLAY RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 481},
        {"BYE of no dialog", Request("BYE", "z9hG4bKu6", "u6@x", 2, "f6"), 481},
        {"OPTIONS", Request("OPTIONS", "z9hG4bKu7", "u7@x", 1, "f7"), 405},
    };
    sip::testutil::UdpPeer dev;
    for (const Case &k : cases) {
        dev.SendTo(sipPort, k.text);
        int status = 0;
        // Provisional answers (100 to the INVITE) are passed over.
        for (std::string a = dev.Recv(); !a.empty(); a = dev.Recv()) {
            status = sip::testutil::StatusOf(a);
            if (status >= 200) break;
        }
        EXPECT_EQ(k.status, status) << k.name;
    }
    mgr->Stop();
}

}  // namespace
