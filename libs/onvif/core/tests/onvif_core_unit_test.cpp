// The device model's defaults, the small helpers, the address correction
// for devices behind address translation and the splitting of service
// URLs, without a device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/ns_api.h"
#include "core/nvc_device.h"
#include "core/ovf_device.h"
#include "core/ovf_search.h"
#include "core/ovf_util.h"

namespace {

TEST(OnvifCoreUtil, PercentDecodingIntoABuffer)
{
    // The size column is the capacity told to the function, not that of the buffer, and it counts
    // the terminator: "abcdef" with size 4 leaves room for "abc" and a NUL, and "x" with size 1
    // for the NUL alone.
    struct Case {
        const char *src;
        int size;
        const char *want;
    } cases[] = {
        {"Front%20Door", 128, "Front Door"},
        {"A%41", 128, "AA"},
        {"abcdef", 4, "abc"},
        {"a+b", 128, "a+b"},    // "+" is not a blank here
        {"50%", 128, "50%"},    // an escape cut at the end is copied, nothing read past it
        {"%4", 128, "%4"},
        {"%zz1", 128, "%zz1"},  // not hexadecimal
        {"%e4%BD%a0", 128, "\xe4\xbd\xa0"},
        {"", 128, ""},
        {"x", 1, ""},
    };
    for (const Case &c : cases) {
        char buf[128];
        // The buffer starts full of Q and without a NUL, so the end of the text has to come from
        // the function; a terminator left out would show as stray letters in the comparison.
        memset(buf, 'Q', sizeof buf);
        EXPECT_EQ(mw_ascii2space(buf, c.src, c.size), buf);
        EXPECT_STREQ(buf, c.want) << c.src << " size " << c.size;
    }
    // The destination is also the return value, so a null destination comes back as null and
    // nothing is written.
    EXPECT_EQ(mw_ascii2space(nullptr, "a", 4), nullptr);
}

TEST(OnvifCoreUtil, WaitOnAValue)
{
    // No other thread touches the value, so the outcome depends only on whether it equals the
    // third argument from the start: 7 does, 8 never will.
    volatile int v = 7;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mw_wait_ms(5000, &v, 7), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));  // no sleep when it matches
    // Below one second: gives up after the first sleep.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mw_wait_ms(500, &v, 8), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that a sleep took place, the upper one that the 500 ms were not waited
    // out.
    EXPECT_GE(took, std::chrono::milliseconds(10));
    EXPECT_LT(took, std::chrono::milliseconds(400));
    // A null pointer leaves nothing to compare and ends like a timeout, even though the value
    // asked for is 0.
    EXPECT_EQ(mw_wait_ms(500, nullptr, 0), -1);
}

TEST(OnvifCoreUtil, MonotonicClocksAgree)
{
    // The millisecond reading is taken between two microsecond readings, so it must lie between
    // them once they are cut to whole milliseconds. With 12999 us before and 13001 us after, both
    // 12 and 13 ms pass.
    uint64_t us = Ovf_Comm_GetUs();
    uint64_t ms = Ovf_Comm_GetMs();
    uint64_t us2 = Ovf_Comm_GetUs();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms, us2 / 1000);
    EXPECT_GT(common_get_thread_id(), 0);
}

TEST(OnvifDeviceModel, FreshAndPlaceholderDevices)
{
    NvcDevice d;
    // Before connect the device owns no objects: the getters give null and the channel count is 0,
    // so a caller has to check each pointer.
    EXPECT_EQ(d.getInfo(), nullptr);
    EXPECT_EQ(d.getChannelCnt(), 0);
    EXPECT_EQ(d.getChannel(0), nullptr);
    // The count starts at -1 so that the 0 expected below can only have been written by the call.
    int chans[4] = {-1, -1, -1, -1}, n = -1;
    EXPECT_EQ(d.getOnlineChannels(chans, &n), 0);
    EXPECT_EQ(n, 0);
    for (int i = 0; i < CAP_COUNT; ++i) EXPECT_EQ(d.getCapabilities()[i], 0);

    // The placeholder connect has nothing to reach a device with.
    EXPECT_EQ(d.connect("u", "p", 0), NVCERR_FUNC_NOT_SUPPORT);
    // Although connect reports failure, it has built one channel and the info, maintenance, user,
    // network and event objects. The tests on them use ASSERT_NE, because going on with a null
    // pointer would crash the whole run instead of failing one test.
    EXPECT_EQ(d.getChannelCnt(), 1);
    ASSERT_NE(d.getChannel(0), nullptr);
    // Valid indexes run from 0 to the count less one; with one channel both 1 and -1 give null.
    EXPECT_EQ(d.getChannel(1), nullptr);
    EXPECT_EQ(d.getChannel(-1), nullptr);
    ASSERT_NE(d.getInfo(), nullptr);
    const SystemTime *t = d.getInfo()->getTime();
    // With no device clock behind it the placeholder's time stays zero in the six fields, which
    // one sum covers.
    EXPECT_EQ(t->year + t->month + t->day + t->hour + t->minute + t->second, 0);
    EXPECT_EQ(d.getInfo()->setName("x"), NVCERR_FUNC_NOT_SUPPORT);
    ASSERT_NE(d.getMaintenance(), nullptr);
    EXPECT_EQ(d.getMaintenance()->reboot(), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(d.getMaintenance()->factory_default(true), NVCERR_FUNC_NOT_SUPPORT);
    // The same 2 that NSMaintenance_Upgrade_status gives for a null handle further down.
    EXPECT_EQ(d.getMaintenance()->upgrade_status(), 2);
    EXPECT_EQ(d.getMaintenance()->upgrade_get_progress(), 0);
    EXPECT_EQ(d.getMaintenance()->upgrade_err(), 0);
    ASSERT_NE(d.getUser(), nullptr);
    // A null name and an unknown one end alike: no user found, and no crash on the null.
    EXPECT_EQ(d.getUser()->getIndex(nullptr), NVCERR_NO_ASSIGNED_RESOURCE);
    EXPECT_EQ(d.getUser()->getIndex("admin"), NVCERR_NO_ASSIGNED_RESOURCE);
    EXPECT_EQ(d.getUser()->add("a", "b", USER_ADMIN), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(d.getUser()->get(0), nullptr);
    ASSERT_NE(d.getNetwork(), nullptr);
    EXPECT_EQ(d.getNetwork()->getNetwork(0), nullptr);
    EXPECT_EQ(d.getNetwork()->setDns("1.1.1.1", "8.8.8.8"), NVCERR_FUNC_NOT_SUPPORT);
    ASSERT_NE(d.getEvent(), nullptr);
    std::string ref;
    EXPECT_EQ(d.getEvent()->CreatePullPointSubscribe(ref), NVCERR_FUNC_NOT_SUPPORT);
    // Unlike the pull point call just before, the base's subscribe reports success.
    EXPECT_EQ(d.subscribe("http://consumer", ref), 0);
    // The credentials were stored although the connect itself failed.
    EXPECT_STREQ(d.getName(), "u");
    EXPECT_STREQ(d.getPasswd(), "p");

    // Disconnect takes down what connect built and sets the getters back to null. Pointers fetched
    // earlier, such as t, are not used after this line.
    EXPECT_EQ(d.disconnect(), 0);
    EXPECT_EQ(d.getChannelCnt(), 0);
    EXPECT_EQ(d.getInfo(), nullptr);
    EXPECT_EQ(d.getEvent(), nullptr);
    EXPECT_EQ(d.disconnect(), 0);  // nothing left to delete
    EXPECT_STREQ(d.getName(), "u");  // credentials stay
}

TEST(OnvifDeviceModel, CredentialsAreKeptWholeOrRefused)
{
    // kCredentialSize counts the terminating NUL, so the longest text that fits has one character
    // less; one of exactly kCredentialSize characters must be refused and not cut.
    const std::string longest(kCredentialSize - 1, 'n');
    const std::string too_long(kCredentialSize, 'n');
    NvcDevice d;
    // The result is left unchecked because the placeholder connect fails in any case; what matters
    // is that both texts come back whole.
    d.connect(longest.c_str(), longest.c_str(), 0);
    EXPECT_EQ(d.getName(), longest);
    EXPECT_EQ(d.getPasswd(), longest);
    // A second device whose credentials are still empty, so that anything stored by a refused call
    // would be seen.
    NvcDevice e;
    EXPECT_EQ(e.connect(too_long.c_str(), "p", 0), NVCERR_BADPARAM);
    EXPECT_STREQ(e.getName(), "");
    // Here the name fits and only the password is too long. The name must stay empty as well,
    // which means that both lengths are checked before either text is stored.
    EXPECT_EQ(e.connect("u", too_long.c_str(), 0), NVCERR_BADPARAM);
    EXPECT_STREQ(e.getName(), "");

    // The ONVIF device refuses before it sends anything (the address is
    // one nothing answers at).
    ovfTargetInfo_s t{};
    snprintf(t.ip, sizeof t.ip, "127.0.0.1");
    snprintf(t.service_url, sizeof t.service_url, "http://127.0.0.1:1/onvif/device_service");
    OvfNvcDevice o(&t);
    EXPECT_STREQ(o.getProtocol(), "onvif");
    EXPECT_EQ(o.connect("admin", too_long.c_str(), 0), NVCERR_BADPARAM);
    // A refused password must not reach the target either, since that is the record the requests
    // are made from.
    EXPECT_STREQ(o.target().password, "");
}

TEST(OnvifDevice, AddressCorrectionBehindNat)
{
    ovfTargetInfo_s t{};
    // This is the address the device was reached at; it takes the place of the private one the
    // device reports about itself.
    snprintf(t.ip, sizeof t.ip, "203.0.113.7");
    OvfNvcDevice d(&t);
    // An empty want means that there is nothing to correct. In a corrected address only the host
    // changes: the port, if there is one, and the path stay as the device wrote them.
    struct Case {
        const char *xaddr, *want;
    } cases[] = {
        {"http://10.0.0.5:8080/onvif/Media", "http://203.0.113.7:8080/onvif/Media"},
        {"http://10.0.0.5/onvif/Media", "http://203.0.113.7/onvif/Media"},
        {"http://203.0.113.7:80/onvif/Media", "http://203.0.113.7:80/onvif/Media"},  // own address
        {"http://camera.local/onvif/Media", ""},                                     // a host name
        {"http://10.0.0.5", ""},                                                     // no path
        {"rtsp://10.0.0.5/x", ""},                                                   // service addresses are http
        {"", ""},
    };
    for (const Case &c : cases) {
        // The junk shows that the output is emptied when no correction applies, and the return
        // value is 0 in both cases. So the text and not the return value tells whether an address
        // was corrected.
        char out[256] = "junk";
        EXPECT_EQ(d.correct_XAddr_for_capabilities(c.xaddr, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.xaddr;
    }
    // The corrected address would be 35 characters long and need 36 bytes with its NUL, against
    // the 16 given here.
    char small[16] = "junk";
    d.correct_XAddr_for_capabilities("http://10.0.0.5:8080/onvif/Media", small, sizeof small);
    EXPECT_STREQ(small, "");  // does not fit: nothing half-written

    // The same rule for stream and snapshot URIs of any scheme.
    struct UriCase {
        // Here the device's address is an argument, so the rule can be tried with an empty one. A
        // URI with a user and password before the host, or with a port that is not a number, is
        // left uncorrected like a host name.
        const char *ip, *uri, *want;
    } uris[] = {
        {"203.0.113.7", "rtsp://10.0.0.5:554/Streaming/101", "rtsp://203.0.113.7:554/Streaming/101"},
        {"203.0.113.7", "rtsp://10.0.0.5/live?a=b", "rtsp://203.0.113.7/live?a=b"},
        {"203.0.113.7", "rtsp://203.0.113.7/live", ""},
        {"203.0.113.7", "rtsp://cam.example/live", ""},
        {"203.0.113.7", "rtsp://user:pw@10.0.0.5/live", ""},
        {"203.0.113.7", "rtsp://10.0.0.5:x/live", ""},
        {"203.0.113.7", "rtsp://10.0.0.5.6/live", ""},  // not an IPv4 address
        {"", "rtsp://10.0.0.5/live", ""},              // no device address to put in
    };
    for (const UriCase &c : uris) {
        char out[256] = "junk";
        ovf_correct_uri(c.ip, c.uri, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.uri;
    }
}

TEST(OnvifSearch, ServiceUrlSplitting)
{
    // Port 80 is filled in when the URL names none. A port that is named counts only when a path
    // follows it and it is a valid number, otherwise the field is 0. Of several addresses
    // separated by blanks the first is taken, and a colon after the first slash belongs to the
    // path. Any scheme but http leaves the three fields empty.
    struct Case {
        const char *url, *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://192.168.1.20/onvif/device_service", "192.168.1.20", 80, "/onvif/device_service"},
        {"http://192.168.1.20:8000/onvif/device_service", "192.168.1.20", 8000, "/onvif/device_service"},
        {"http://192.168.1.20:8000/onvif/device_service http://[fe80::1]/onvif/device_service", "192.168.1.20", 8000,
         "/onvif/device_service"},
        {"http://192.168.1.20", "192.168.1.20", 80, ""},
        {"http://192.168.1.20:8000", "192.168.1.20", 0, ""},
        {"http://192.168.1.20:99999999999/x", "192.168.1.20", 0, "/x"},  // not a port
        {"http://192.168.1.20:-5/x", "192.168.1.20", 0, "/x"},
        {"http://192.168.1.20/a:b", "192.168.1.20", 80, "/a:b"},
        {"https://192.168.1.20/onvif", "", 0, ""},
        {"rtsp://192.168.1.20/", "", 0, ""},
    };
    for (const Case &c : cases) {
        // Zeroed anew for each row, so that a field the function leaves alone compares as empty or
        // 0 and not as the previous row's value.
        SearchedDevInfo_t info{};
        ovf_split_service_url(c.url, &info);
        EXPECT_STREQ(info.host, c.host) << c.url;
        EXPECT_EQ(info.port, c.port) << c.url;
        EXPECT_STREQ(info.path, c.path) << c.url;
    }
}

TEST(OnvifSearch, EmptyResultSet)
{
    // No search has run, so even index 0 is out of range, both for reading a result and for
    // creating a device from one.
    OvfSearch s;
    SearchedDevInfo_t info{};
    EXPECT_EQ(s.getCnt(), 0);
    EXPECT_EQ(s.getSearchedDevInfo(0, &info), nullptr);
    EXPECT_EQ(s.getSearchedDevInfo(-1, &info), nullptr);
    EXPECT_EQ(s.createDevice(0), nullptr);
    EXPECT_EQ(s.search(0, nullptr, nullptr, 1), NVCERR_FUNC_NOT_SUPPORT);  // the base's form
}

TEST(OnvifCApi, MissingHandlesAndObjectsGiveTheFamilysCode)
{
    // The URL calls take no length, so the buffer has to have the full kStreamUrlSize.
    char buf[kStreamUrlSize];
    int n = 0;
    SearchedDevInfo_t info{};
    AencParam_t *aenc = nullptr;
    NvcOsd_t *osd = nullptr;
    std::string ref;
    Brakmont::Kirnet::AsyncHttpCallback cb;
    std::vector<AlarmInfo_t> alarms;
    // The calls run while this table is being filled, in the order of its rows, and the loop below
    // only compares the results. A call that crashed on its null handle would therefore stop the
    // test before the first comparison. Most calls answer -4, the event and OSD ones -1, and the
    // last two give the values of an idle upgrade.
    struct Case {
        const char *call;
        int got, want;
    } cases[] = {
        {"NSDev_Search_Free", NSDev_Search_Free(nullptr), -4},
        {"NSDev_GetCnt", NSDev_GetCnt(nullptr), -4},
        {"NSDev_SetupServiceUrl", NSDev_SetupServiceUrl(nullptr, "1.2.3.4", nullptr), -4},
        {"NSDev_Connect", NSDev_Connect(nullptr, "u", "p", 0), -4},
        {"NSDev_Disconnect", NSDev_Disconnect(nullptr), -4},
        {"NSDev_Destroy", NSDev_Destroy(nullptr), -4},
        {"NSDev_GetStreamCnt", NSDev_GetStreamCnt(nullptr), -4},
        {"NSDev_GetOnlineChannels", NSDev_GetOnlineChannels(nullptr, nullptr, &n), -4},
        {"NSDev_GetOnlineChannelsName", NSDev_GetOnlineChannelsName(nullptr, nullptr, &n), -4},
        {"NSStream_Start", NSStream_Start(nullptr, 0, 0, 0, nullptr, nullptr, nullptr), -4},
        {"NSStreamGet_Rtsp_Url", NSStreamGet_Rtsp_Url(nullptr, 0, 0, buf), -4},
        {"NSStreamGet_Snapshot_Url", NSStreamGet_Snapshot_Url(nullptr, 0, 0, buf), -4},
        {"NSMaintenance_Reboot", NSMaintenance_Reboot(nullptr), -4},
        {"NSDev_Unsubscribe", NSDev_Unsubscribe(nullptr, "ref"), -4},
        {"NSOsd_GetParam", NSOsd_GetParam(nullptr, 0, 0, &osd), -1},
        {"NSEvent_Subscribe", NSEvent_Subscribe(nullptr, "http://c", ref), -1},
        {"NSEvent_Unsubscribe", NSEvent_Unsubscribe(nullptr, "r"), -1},
        {"NSEvent_Renew", NSEvent_Renew(nullptr, "r"), -1},
        {"NSEvent_SetSynchronizationPoint", NSEvent_SetSynchronizationPoint(nullptr, "r"), -1},
        {"NSEvent_SetMDetect", NSEvent_SetMDetect(nullptr, 0, nullptr), -1},
        {"NSEvent_CreatePullPointSubscribe", NSEvent_CreatePullPointSubscribe(nullptr, ref), -1},
        {"NSEvent_PullMessages", NSEvent_PullMessages(nullptr, "r", nullptr, cb, "id"), -1},
        {"NSEvent_HandlerAlarmInfo", NSEvent_HandlerAlarmInfo(nullptr, "x", alarms), -1},
        {"NSOsd_SetParam", NSOsd_SetParam(nullptr, 0, 0, nullptr), -1},
        {"NSMaintenance_Backup", NSMaintenance_Backup(nullptr, "/tmp/x"), -4},
        {"NSMaintenance_Restore", NSMaintenance_Restore(nullptr, "/tmp/x"), -4},
        {"NSMaintenance_Upgrade_start", NSMaintenance_Upgrade_start(nullptr, "/tmp/x"), -4},
        {"NSMaintenance_Upgrade_cancel", NSMaintenance_Upgrade_cancel(nullptr), -4},
        {"NSStream_GetAudioEnc", NSStream_GetAudioEnc(nullptr, 0, 0, aenc), -4},
        {"NSInfo_SetName", NSInfo_SetName(nullptr, "x"), -4},
        {"NSInfo_SetTime", NSInfo_SetTime(nullptr, nullptr, 1), -4},
        {"NSMaintenance_Factory_default", NSMaintenance_Factory_default(nullptr, 1), -4},
        {"NSMaintenance_Upgrade_status", NSMaintenance_Upgrade_status(nullptr), 2},
        {"NSMaintenance_Upgrade_err", NSMaintenance_Upgrade_err(nullptr), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.call;
    // Calls that return a pointer have no room for an error code and answer null.
    EXPECT_EQ(NSDev_GetSearchedInfo(nullptr, 0, &info), nullptr);
    EXPECT_EQ(NSDev_Create(nullptr, 0), nullptr);
    EXPECT_EQ(NSDev_Capabilities(nullptr), nullptr);
    EXPECT_EQ(NSInfo_GetManufacture(nullptr), nullptr);
    EXPECT_EQ(NSInfo_GetName(nullptr), nullptr);
    EXPECT_EQ(NSInfo_GetTime(nullptr), nullptr);
    EXPECT_EQ(NSEvent_GetMDetect(nullptr, 0), nullptr);
    EXPECT_EQ(NSDev_NewZk1("x", 1, nullptr), nullptr);
    // A null handle ends the search with null whether the second argument is 0 or 5.
    EXPECT_EQ(NSDev_Search(nullptr, 0, 0, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(NSDev_Search(nullptr, 5, 0, nullptr, nullptr, 1), nullptr);

    // A device not connected has no channel, stream or maintenance object.
    NvcDevice *d = NSDev_NewOnvif("203.0.113.7", nullptr);
    ASSERT_NE(d, nullptr);
    // Without a service URL one is built from the address and the usual device path. The cast
    // works only while the factory makes an OvfNvcDevice; another type would give null and crash
    // here.
    EXPECT_STREQ(dynamic_cast<OvfNvcDevice *>(d)->target().service_url, "http://203.0.113.7/onvif/device_service");
    EXPECT_EQ(NSDev_GetStreamCnt(d), -4);
    EXPECT_EQ(NSStreamGet_Rtsp_Url(d, 0, 4, buf), -4);
    EXPECT_EQ(NSMaintenance_Reboot(d), -4);
    // Destroy ends the life of d, so the lines after it work with new handles only.
    EXPECT_EQ(NSDev_Destroy(d), 0);
    // Addresses are never cut: one that does not fit gives no device.
    EXPECT_EQ(NSDev_NewOnvif("203.0.113.7.example.org", nullptr), nullptr);
    // This service URL has 19 characters before the 300 letters, 319 in all, and is refused whole.
    EXPECT_EQ(NSDev_NewOnvif("203.0.113.7", ("http://203.0.113.7/" + std::string(300, 'p')).c_str()), nullptr);
    // A name of 40 characters is refused, while a null name is accepted; after both calls the
    // global name reads eth0.
    EXPECT_EQ(NVCSDK_Init_Ex(nullptr, std::string(40, 'i').c_str()), -4);
    EXPECT_EQ(NVCSDK_Init_Ex(nullptr, nullptr), 0);
    EXPECT_STREQ(g_ethName, "eth0");
    EXPECT_NE(std::string(NVCSDK_GetVersion()).find("Version: "), std::string::npos);
}

}  // namespace

// Zone texts written to devices: the table's names, minutes only when the
// fraction is at least 0.01 h (in single precision), "UTC" outside -12..13.
TEST(OnvifInfo, ZoneTexts)
{
    // The sign is turned round as in POSIX zone texts, where hours west of Greenwich are positive:
    // zone 8 becomes "-8", and -12.75 becomes "12" with 0.75 * 60 = 45 minutes. A zone outside the
    // table's range keeps its hours and gets only the name UTC, as 14 and -13 show.
    struct Case {
        float zone;
        const char *text;
    } cases[] = {{8, "CST-8:00:00"},    {5.5f, "PKT-5:30:00"},   {-3.5f, "BRT3:30:00"},  {14, "UTC-14:00:00"},
                 {-12.75f, "GMT12:45:00"}, {-12.5f, "GMT12:30:00"}, {-13, "UTC13:00:00"}, {0.005f, "GMT0:00:00"},
                 {0.01f, "GMT0:00:00"},   {0.015f, "GMT0"},         {0, "GMT0:00:00"},   {13, "TOT-13:00:00"}};
    for (const Case &c : cases) EXPECT_EQ(ovf_tz_text(c.zone), c.text) << c.zone;
}
