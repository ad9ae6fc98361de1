// The media side of a vendor platform without a network: the URL requests
// by play mode, stream and transport (and the playback retry with the other
// record source), the domain's address, sessions with their release, stop,
// keepalive and expiry, the intercom, and the record list (clock shift,
// codes split, paging, the other record method).  The platform is a stub
// client that records every request and answers from a script; its
// resources (domain D1 at 10.9.9.9; cameras C1#D1, C2#DX, C3) are mirrored
// through the real listing code first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>

#include "media.h"
#include "stub_platform.h"

using namespace federator::nvxpro;
using namespace federator::nvxpro::test;
using nlohmann::json;

namespace {

// Each test gets its own stub, mirrored resources and view, and builds the object under test with
// media(). The view is shared by pointer.
class NvxProMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Callers give local times and the platform is sent UTC, so the expected strings need a
        // fixed zone: 20240102080000 becomes 20240102000000. tzset makes the C library read the
        // new value.
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        MirrorStubListing(stub, sink, res);
        // An ASSERT in the helper leaves only the helper. Stopping here keeps the set-up from
        // going on without resources; gtest then skips the test's body.
        if (HasFatalFailure()) return;
        view = std::make_shared<View>();
        view->info.PlatformID = kStubPlatformID;
        // The address expected as dstIP when a camera's domain is not in the domain table.
        view->info.PlatformIP = "192.0.2.1";
    }
    // Copies the settings when called, so a test sets perPage before it. The clock is the
    // exception: the lambda reads the fixture's member at each call, so moving clock also moves
    // time for an existing object, which must not outlive the fixture.
    std::unique_ptr<PlatformMedia> media(const std::string &recordSource = "", int64_t timeout = 60)
    {
        MediaSettings s;
        s.recordSource = recordSource;
        s.sessionTimeout = timeout;
        s.recordsPerPage = perPage;
        s.now = [this] { return clock; };
        return std::make_unique<PlatformMedia>(stub, res, view, s);
    }
    federator::driver::MediaSessParam param(const std::string &sess, const std::string &code, const std::string &mode)
    {
        federator::driver::MediaSessParam p;
        p.SessID = sess;
        // Callers know a device by the digest of its code, while the platform's requests carry the
        // code itself; the lookup goes through the mirrored resources.
        p.DeviceID = digestOf(code);
        p.PlayMode = mode;
        return p;
    }
    json urlAnswer(const std::string &url) { return {{"resultCode", 0}, {"rtspURL", url}}; }

    StubPlatform stub;
    NullSink sink;
    std::shared_ptr<PlatformResources> res;
    std::shared_ptr<View> view;
    int64_t clock = 1000000;
    int64_t perPage = 1000;
};

TEST_F(NvxProMedia, UrlRequestFollowsModeStreamTransportAndDomain)
{
    // One row per rule. Of these streams only 1 asks for streamType 2; 0 and 2 ask for 1. The mode
    // sets serviceType (live 1, talk 5). protocolType is 2 for exactly "TCP": the lower-case "tcp"
    // gives 1, though the transport handed back is "tcp" in both cases.
    struct Case {
        const char *mode;
        int64_t stream;
        const char *transport;
        const char *code;
        int64_t service, streamType, protocol;
        const char *dstIP, *transportOut;
    } cases[] = {
        {"live", 1, "TCP", "C1#D1", 1, 2, 2, "10.9.9.9", "tcp"},
        {"live", 0, "tcp", "C1#D1", 1, 1, 1, "10.9.9.9", "tcp"},
        {"live", 2, "UDP", "C1#D1", 1, 1, 1, "10.9.9.9", "udp"},
        {"talk", 0, "TCP", "C1#D1", 5, 1, 2, "10.9.9.9", "tcp"},
        // The camera's domain is not in the table: the platform's own address.
        {"live", 0, "TCP", "C2#DX", 1, 1, 2, "192.0.2.1", "tcp"},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " " + k.code + " " + k.transport);
        stub.sent.clear();
        // Set before the object is built, so that this row's request uses this row's transport.
        view->mode = k.transport;
        auto m = media();
        stub.answers["/video/rtspurl"].push_back(urlAnswer("rtsp://10.9.9.9:554/x?Token=T" + std::to_string(n)));
        // The answer above used the same n, so row 0 gets session "s0" with token "T0"; the
        // increment comes last.
        auto p = param("s" + std::to_string(n++), k.code, k.mode);
        p.StreamID = k.stream;
        ASSERT_TRUE(m->GetRtspAddr(&p).ok());
        ASSERT_EQ(stub.sent.size(), 1u);
        const json &b = stub.sent[0].body;
        EXPECT_EQ(stub.sent[0].method, "POST");
        EXPECT_EQ(stub.sent[0].path, "/video/rtspurl/v1.0");
        EXPECT_EQ(b["cameraCode"], k.code);  // the whole code, domain part included
        const json &u = b["mediaURLParam"];
        EXPECT_EQ(u["serviceType"], k.service);
        EXPECT_EQ(u["streamType"], k.streamType);
        EXPECT_EQ(u["protocolType"], k.protocol);
        EXPECT_EQ(u["dstIP"], k.dstIP);
        EXPECT_EQ(u["packProtocolType"], 1);
        EXPECT_EQ(u["clientType"], 1);
        // Live and talk have no period, but both fields are still sent, as empty strings.
        EXPECT_EQ(u["timeSpan"], json({{"startTime", ""}, {"endTime", ""}}));
        EXPECT_EQ(p.Transport, k.transportOut);
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(p.RTSPUrl.rfind("rtsp://10.9.9.9:554/x?Token=T", 0), 0u);
        EXPECT_EQ(m->SessionCount(), 1u);
    }
}

TEST_F(NvxProMedia, PlaybackAsksTheOtherSourceOnceLiveIsNotRetried)
{
    // services lists the record sources in the order asked: "platform" starts with 4 and falls
    // back to 8, while "device" and an empty setting start with 8.
    struct Case {
        const char *source;
        std::vector<int64_t> services;  // first fails, second answers
    } cases[] = {{"platform", {4, 8}}, {"device", {8, 4}}, {"", {8, 4}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.source);
        stub.sent.clear();
        auto m = media(k.source);
        // Two answers for the two expected requests: the first source refuses, the second gives
        // the URL, and the call as a whole succeeds.
        stub.answers["/video/rtspurl"] = {{{"resultCode", 2130000030}}, urlAnswer("rtsp://h:554/v?Token=V")};
        auto p = param("vod", "C1#D1", "vod");
        p.StartTime = "20240102080000";  // the server's clock, UTC+8 here
        p.EndTime = "20240102090000";
        ASSERT_TRUE(m->GetRtspAddr(&p).ok());
        ASSERT_EQ(stub.sent.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(stub.sent[i].body["mediaURLParam"]["serviceType"], k.services[i]);
            // Both requests carry the same period in UTC; the fallback must not shift the time a
            // second time.
            EXPECT_EQ(stub.sent[i].body["mediaURLParam"]["timeSpan"],
                      json({{"startTime", "20240102000000"}, {"endTime", "20240102010000"}}));
        }
    }
    // Live fails with the platform's text, asked once.
    stub.sent.clear();
    auto m = media();
    stub.answers["/video/rtspurl"] = {{{"resultCode", 2130000030}}};
    auto p = param("live", "C1#D1", "live");
    EXPECT_EQ(m->GetRtspAddr(&p).text(), "param error");
    EXPECT_EQ(stub.sent.size(), 1u);
    // A failed request leaves no session, so the id "live" can be used again below.
    EXPECT_EQ(m->SessionCount(), 0u);
    // The session time-out code logs in again; the request is not repeated.
    stub.answers["/video/rtspurl"] = {{{"resultCode", kCodeSessionTimeout}}};
    EXPECT_EQ(m->GetRtspAddr(&p).text(), "session timeout");
    // The count covers the whole test, so it also shows that the earlier refusals, which had
    // another code, caused no new login.
    EXPECT_EQ(stub.relogins, 1);
    EXPECT_EQ(stub.sent.size(), 2u);
}

TEST_F(NvxProMedia, RefusalsSendNothing)
{
    auto m = media();
    // The camera is listed, so the mode alone is refused; the next case turns this round with a
    // valid mode and an unknown device.
    auto p = param("s", "C1#D1", "replay");
    EXPECT_EQ(m->GetRtspAddr(&p).text(), "unknown playMode:replay");
    p = param("s", "not-listed", "live");
    EXPECT_EQ(m->GetRtspAddr(&p).text(), "device index not exist");
    EXPECT_EQ(m->SetTalkAddr(&p).text(), "device index not exist");
    EXPECT_EQ(m->GetRtspAddr(nullptr).text(), "invalid param");
    EXPECT_EQ(m->Keepalive("nobody").text(), "session not exist");
    EXPECT_EQ(m->RealtimeStop("nobody").text(), "session not exist");
    EXPECT_EQ(m->TalkStop("nobody").text(), "session not exist");
    // These cases fail on the parameters or the session table alone, before a request is built.
    EXPECT_TRUE(stub.sent.empty());
}

TEST_F(NvxProMedia, StopsReleaseTheUrlOnceAndADuplicateIsHandedBack)
{
    auto m = media();
    stub.answers["/video/rtspurl"] = {urlAnswer("rtsp://10.9.9.9:554/x?a=1&Token=FIRST"),
                                      urlAnswer("rtsp://10.9.9.9:554/x?Token=SECOND")};
    auto p = param("s1", "C1#D1", "live");
    ASSERT_TRUE(m->GetRtspAddr(&p).ok());
    // The same session id again: refused, and the URL just obtained is
    // released at the platform.
    auto again = param("s1", "C1#D1", "live");
    // The duplicate shows only after the platform has issued a second URL. That one, SECOND, is
    // given back at once, while the first session keeps FIRST.
    EXPECT_EQ(m->GetRtspAddr(&again).text(), "SessionID already exist");
    // The URL is cleared, so the caller cannot go on to use one that has been released.
    EXPECT_TRUE(again.RTSPUrl.empty());
    auto stops = stub.sentTo("/video/stopRtspurl");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].body, json({{"cameraCode", "C1#D1"}, {"token", "SECOND"}, {"ip", "10.9.9.9"}}));
    EXPECT_EQ(m->SessionCount(), 1u);

    ASSERT_TRUE(m->RealtimeStop("s1").ok());
    stops = stub.sentTo("/video/stopRtspurl");
    ASSERT_EQ(stops.size(), 2u);
    // The token is cut out of the URL stored with the session, here from behind "a=1&", and the
    // address is the URL's host without its port.
    EXPECT_EQ(stops[1].body, json({{"cameraCode", "C1#D1"}, {"token", "FIRST"}, {"ip", "10.9.9.9"}}));
    EXPECT_TRUE(stub.sentTo("/voice/intercom/stop").empty());
    // The first stop removed the session, so a second finds nothing and must not release the token
    // again.
    EXPECT_EQ(m->RealtimeStop("s1").text(), "session not exist");
    EXPECT_EQ(stub.sentTo("/video/stopRtspurl").size(), 2u);

    // A release the platform refuses is reported; the session is gone anyway.
    stub.answers["/video/rtspurl"] = {urlAnswer("rtsp://10.9.9.9:554/p?Token=P")};
    stub.answers["/video/stopRtspurl"] = {{{"resultCode", 129108001}}};
    auto pb = param("pb", "C1#D1", "live");
    ASSERT_TRUE(m->GetRtspAddr(&pb).ok());
    // PlaybackStop also ends a session opened as live. A code without a known text is reported as
    // "resultcode:" and the number.
    EXPECT_EQ(m->PlaybackStop("pb").text(), "resultcode:129108001");
    EXPECT_EQ(m->SessionCount(), 0u);
}

TEST_F(NvxProMedia, TalkOpensTheIntercomAndStopsItOnce)
{
    auto m = media();
    // Answers are used in order: the first opens t1; the second reports success but with handle 0.
    stub.answers["/voice/intercom/start"] = {
        {{"resultCode", 0}, {"handle", 77}, {"remoteIp", "10.1.1.1"}, {"remoteAudioPort", 6000}},
        {{"resultCode", 0}, {"handle", 0}}};
    auto p = param("t1", "C1#D1", "talk");
    // The caller's media address goes out as ip and audioPort; the platform's remote address comes
    // back in ClientIP and ClientPort.
    p.DUVAddr = {"10.2.2.2", 30000};
    ASSERT_TRUE(m->SetTalkAddr(&p).ok());
    EXPECT_EQ(p.ClientIP, "10.1.1.1");
    EXPECT_EQ(p.ClientPort, 6000);
    auto starts = stub.sentTo("/voice/intercom/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].body, json({{"cameraCode", "C1#D1"}, {"ip", "10.2.2.2"}, {"audioPort", 30000}, {"videoPort", 0}}));

    // A talk answered without a handle is a failure and opens no session.
    auto q = param("t2", "C1#D1", "talk");
    EXPECT_EQ(m->SetTalkAddr(&q).text(), "talkHandle=0");
    // Only t1 is open; the refused t2 has left nothing behind.
    EXPECT_EQ(m->SessionCount(), 1u);

    ASSERT_TRUE(m->TalkStop("t1").ok());
    auto stops = stub.sentTo("/voice/intercom/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].method, "GET");
    // The handle from the start answer identifies the intercom in the path, so it has to be kept
    // with the session.
    EXPECT_EQ(stops[0].path, "/voice/intercom/stop/v1.0/77");
    // A talk opened through the intercom has no URL to release, just as a live stream has no
    // intercom to stop.
    EXPECT_TRUE(stub.sentTo("/video/stopRtspurl").empty());
    EXPECT_EQ(m->SessionCount(), 0u);
}

TEST_F(NvxProMedia, SessionsExpireAfterTheTimeoutOnly)
{
    auto m = media("", 60);
    stub.answers["/video/rtspurl"] = {urlAnswer("rtsp://h:554/a?Token=A"), urlAnswer("rtsp://h:554/b?Token=B")};
    auto a = param("a", "C1#D1", "live");
    auto b = param("b", "C3", "live");
    ASSERT_TRUE(m->GetRtspAddr(&a).ok());
    clock += 1;
    ASSERT_TRUE(m->GetRtspAddr(&b).ok());
    clock += 60;  // a: 61 s old, b: exactly 60 s
    // Passing time alone releases nothing; sessions expire only when the check runs.
    EXPECT_TRUE(stub.sentTo("/video/stopRtspurl").empty());
    m->checkMediaSessionStatus(9);
    auto stops = stub.sentTo("/video/stopRtspurl");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].body["token"], "A");
    // The limit is exclusive: a session of exactly 60 s stays, one of 61 s is released and
    // removed.
    EXPECT_EQ(m->SessionCount(), 1u);
    // A keepalive moves b on; nothing is sent for it.
    ASSERT_TRUE(m->Keepalive("b").ok());
    // b was opened at 1000001 and renewed at 1000061. Now, at 1000121, it is again exactly 60 s
    // old and stays; without the keepalive it would be 120 s old and be released.
    clock += 60;
    m->checkMediaSessionStatus(10);
    EXPECT_EQ(m->SessionCount(), 1u);
    EXPECT_EQ(stub.sentTo("/video/stopRtspurl").size(), 1u);
    // The platform going: what is open is handed back.
    m->closeAll(11);
    stops = stub.sentTo("/video/stopRtspurl");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1].body["token"], "B");
    EXPECT_EQ(stops[1].body["cameraCode"], "C3");
}

// Builds one page of a record list in the platform's nested form. total is given separately
// because it counts the records of all pages, while files holds this page's share.
json recordAnswer(int64_t total, std::vector<std::tuple<std::string, int64_t, std::string, std::string>> files)
{
    json list = json::array();
    for (auto &[name, type, start, end] : files)
        list.push_back({{"recordFileName", name},
                        {"recordType", type},
                        {"recordTime", {{"startTime", start}, {"endTime", end}}}});
    return {{"resultCode", 0}, {"recordInfos", {{"total", total}, {"recordInfoList", {{"recordInfo", list}}}}}};
}

TEST_F(NvxProMedia, RecordListShiftsTheClockSplitsTheCodeAndPages)
{
    // Two records a page spread the five files over pages of 2, 2 and 1. Set before media(), which
    // copies it.
    perPage = 2;
    auto m = media("platform");
    // Method 0 has nothing; method 1 has five files over three pages.
    stub.answers["/platform/recordlist/0/"] = {recordAnswer(0, {})};
    stub.answers["/platform/recordlist/1/"] = {
        recordAnswer(5, {{"f1", 1, "20240101160000", "20240101170000"}, {"f2", 0, "20240101170000", "20240101180000"}}),
        recordAnswer(5, {{"f3", 2, "20240101180000", "20240101190000"}, {"f4", 0, "20240101190000", "20240101200000"}}),
        recordAnswer(5, {{"f5", 1, "20240101200000", "20240101210000"}})};
    federator::driver::RecordsList list;
    ASSERT_TRUE(m->GetRecordList(digestOf("C1#D1"), "20240102080000", "20240103080000", list).ok());
    std::vector<std::string> paths;
    for (const Sent &s : stub.sentTo("/platform/recordlist/")) paths.push_back(s.path);
    // Method 1 is asked because method 0 reported a total of 0. The last two parts are the first
    // and last record, counted from 1 and both included; the third page asks for 5 to 6 although
    // the total is 5.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "/platform/recordlist/0/C1/D1/20240102000000/20240103000000/1/2",
                         "/platform/recordlist/1/C1/D1/20240102000000/20240103000000/1/2",
                         "/platform/recordlist/1/C1/D1/20240102000000/20240103000000/3/4",
                         "/platform/recordlist/1/C1/D1/20240102000000/20240103000000/5/6",
                     }));
    EXPECT_EQ(list.SumNum, 5);
    ASSERT_EQ(list.Files.size(), 5u);
    EXPECT_EQ(list.Files[0].FileName, "f1");
    // The answer's UTC time is shifted back to local time, which here crosses midnight: 16:00 on 1
    // January becomes 00:00 on 2 January.
    EXPECT_EQ(list.Files[0].StartTime, "20240102000000");
    EXPECT_EQ(list.Files[0].EndTime, "20240102010000");
    std::vector<std::string> types;
    for (const auto &f : list.Files) types.push_back(f.RecordType);
    // In file order the types are 1, 0, 2, 0, 1: type 1 becomes "alarm", 0 and 2 become "normal".
    EXPECT_EQ(types, (std::vector<std::string>{"alarm", "normal", "normal", "normal", "alarm"}));

    // A code without "#": empty camera and domain codes in the query.
    stub.sent.clear();
    ASSERT_TRUE(m->GetRecordList(digestOf("C3"), "20240102080000", "20240102090000", list).ok());
    ASSERT_FALSE(stub.sent.empty());
    EXPECT_EQ(stub.sent[0].path, "/platform/recordlist/0///20240102000000/20240102010000/1/2");
    // The second method's failure is the error (the code in decimal).
    stub.answers["/platform/recordlist/"] = {{{"resultCode", 42}}, {{"resultCode", 43}}};
    // One refusal is queued for each method; the 42 of the first is dropped when the second is
    // tried.
    EXPECT_EQ(m->GetRecordList(digestOf("C1#D1"), "20240102080000", "20240102090000", list).text(), "43");
    EXPECT_EQ(m->GetRecordList("missing", "20240102080000", "20240102090000", list).text(), "devIdx not exist");
}

TEST(NvxProMediaText, RecordPathEscapesCodes)
{
    RecordQuery q;
    q.RecordMethod = 1;
    // A slash left as it is would add a path segment and move the fields behind it. Escaping turns
    // it into %2F and the space into "+", while dots stay.
    q.CameraCode = "cam 1/../x";
    q.DomainCode = "d%?#";
    q.StartTime = "20240101000000";
    q.EndTime = "20240102000000";
    // The closing 1 and 1000 are the query's defaults, as neither bound is set above.
    EXPECT_EQ(RecordListPath(q), "/platform/recordlist/1/cam+1%2F..%2Fx/d%25%3F%23/20240101000000/20240102000000/1/1000");
}

TEST(NvxProMediaText, SessionUrlsAndHiddenTokens)
{
    // The port is not part of the host; with two tokens the last one counts; a URL without a token
    // is still valid and gives an empty one. Text that is not an rtsp URL is refused.
    struct Case {
        const char *url;
        bool ok;
        const char *host, *token;
    } cases[] = {
        {"rtsp://H:554/x?a=1&Token=T", true, "H", "T"},
        {"rtsp://H:554/x?Token=T", true, "H", "T"},
        {"rtsp://H/x?Token=A&b=2&Token=B", true, "H", "B"},
        {"rtsp://H:554/x", true, "H", ""},
        {"http://nothing/here", false, "", ""},
        {"Token=", false, "", ""},
    };
    for (const Case &k : cases) {
        std::string host, token;
        EXPECT_EQ(SplitSessionURL(k.url, host, token), k.ok) << k.url;
        // After a refusal the outputs are not checked, so callers should not rely on them.
        if (!k.ok) continue;
        EXPECT_EQ(host, k.host) << k.url;
        EXPECT_EQ(token, k.token) << k.url;
    }
    // Used on whole answers, not just on URLs: the token is masked up to the next "&", and the
    // parameters and the JSON around it stay readable.
    EXPECT_EQ(HideTokens(R"({"rtspURL":"rtsp://h/x?a=1&Token=SECRET&b=2"})"),
              R"({"rtspURL":"rtsp://h/x?a=1&Token=***&b=2"})");
    // Here no "&" follows, so the mask runs to the end of the text.
    EXPECT_EQ(HideTokens("rtsp://h/x?Token=SECRET"), "rtsp://h/x?Token=***");
    EXPECT_EQ(HideTokens("no token here"), "no token here");
}

}  // namespace
