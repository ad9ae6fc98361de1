// The vendor platform's event posts: hostile posts refused by the reader,
// and decoded events turned into the notices, table changes and alarm
// reports this system expects.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "quiet_wrapper.h"
#include "events.h"

namespace {

using namespace federator::nvxpro;
using nlohmann::ordered_json;

// Works out the expected digest apart from the code under test. Each byte gives two lowercase
// digits, high half first, so 0xa5 becomes "a5" and the 16 bytes of MD5 become 32 characters.
std::string md5hex(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Wraps the XML as a JSON string, with dump() doing the escaping. dump() throws on text that is
// not UTF-8, so a body with such bytes has to be put together by hand.
std::string post(const std::string &type, const std::string &xml)
{
    return nlohmann::json{{"eventType", type}, {"eventData", xml}}.dump();
}

// The inner XML and codeId go in unescaped, so callers must pass text that is already valid there.
// In these tests notify 2 carries a camera and 4 a device group, while oper selects the action.
std::string change(int notify, int oper, const std::string &inner, const std::string &codeId = "")
{
    return "<Content><Total>1</Total><UserCameraInfoChange><NotifyType>" + std::to_string(notify) +
           "</NotifyType><OperType>" + std::to_string(oper) + "</OperType><DomainCode>D1</DomainCode><CodeId>" +
           codeId + "</CodeId>" + inner + "</UserCameraInfoChange></Content>";
}

// The spaces around the Type number are deliberate: events built here must decode, so the integer
// reader has to accept surrounding blanks. The groups argument is a list separated by '#', and
// status defaults to 1.
std::string camera(const std::string &code, const std::string &groups, int type, int status = 1)
{
    return "<CameraBriefInfoAll><Code>" + code + "</Code><Name>cam " + code + "</Name><DeviceGroupCode>" + groups +
           "</DeviceGroupCode><DomainCode>D1</DomainCode><Type> " + std::to_string(type) + " </Type><Status>" +
           std::to_string(status) + "</Status><Longitude>120.5</Longitude></CameraBriefInfoAll>";
}

TEST(NvxProEvents, HostilePostsAreRefusedWithAnError)
{
    // Eight references per level make 10, 80, 640 and then 5120 characters. That is far less than
    // the oversized body below, so this post has to be refused for its entities and not for its
    // length.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE Content [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<Content><AlarmType>&d;</AlarmType><DevDomainCode>D1</DevDomainCode></Content>";
    // If the reader resolved this entity, the contents of a local file would end up in
    // AlarmInCode.
    const std::string external =
        "<!DOCTYPE Content [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Content><AlarmInCode>&x;</AlarmInCode></Content>";
    const std::string dtd = "<!DOCTYPE Content SYSTEM \"http://127.0.0.1:1/evil.dtd\"><Content/>";
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    deep = "<Content>" + deep;
    // Well-formed XML with 307200 characters in one element, so its size is the only ground for
    // refusing it.
    std::string huge = "<Content><AlarmType>" + std::string(300 * 1024, 'A') + "</AlarmType></Content>";
    // Serves as the map for the replace() calls below: offsets found here are applied to a newly
    // built string. That works only while both strings agree up to the offset, as they do for
    // OperType even when the inner XML is empty.
    const std::string good = change(2, 1, camera("C1", "G1", 2));
    // Each body has one defect. The replace() lengths must equal the text they remove, such as 16
    // for the whole Type element, and the NUL case passes its length of 45 because a plain literal
    // would end at the NUL.
    struct Case {
        const char *name;
        std::string body;
    } cases[] = {
        {"not JSON", "<Content/>"},
        {"JSON array", "[1,2]"},
        {"eventType a number", R"({"eventType":10310,"eventData":"<Content/>"})"},
        {"eventData an object", R"({"eventType":"10310","eventData":{}})"},
        {"billion laughs", post("10013", laughs)},
        {"external entity", post("10013", external)},
        {"external DTD", post("10310", dtd)},
        {"truncated", post("10310", good.substr(0, good.size() / 2))},
        {"empty XML", post("10013", "")},
        {"nested too deeply", post("10310", deep)},
        {"huge", post("10013", huge)},
        {"root other than Content", post("10013", "<Alarm><AlarmType>ALARM_SHIELD</AlarmType></Alarm>")},
        {"integer holding text", post("10310", change(2, 1, camera("C1", "G1", 2)).replace(
                                                   good.find("<Type> 2 </Type>"), 16, "<Type>two</Type>"))},
        {"integer with trailing text", post("10310", change(2, 1, "").replace(good.find("<OperType>1"), 11,
                                                                              "<OperType>1x"))},
        {"decimal holding text",
         post("10310", change(2, 1, camera("C1", "G1", 2)).replace(good.find("120.5"), 5, "east!"))},
        {"NUL byte", post("10013", std::string("<Content><AlarmType>A\0B</AlarmType></Content>", 45))},
        {"not UTF-8", std::string(R"({"eventType":"10013","eventData":"<Content><AlarmType>)") + "\xff\xfe" + "</AlarmType></Content>\"}"},
        {"surrogate reference", post("10013", "<Content><AlarmType>&#xD800;</AlarmType></Content>")},
    };
    for (const auto &c : cases) {
        // A new event for each case, so the emptiness checks below cannot be met or spoiled by an
        // earlier one.
        DecodedEvent ev;
        Error err = DecodeEvent(c.body, ev);
        EXPECT_TRUE(err.failed()) << c.name;
        EXPECT_TRUE(ev.alarm.AlarmType.empty()) << c.name;
        // A refused post must not leave half an event behind. In the "decimal holding text" case
        // the Code C1 is valid and comes before the bad Longitude, yet it must not show up here.
        EXPECT_TRUE(ev.change.Camera.Code.empty()) << c.name;
    }
}

TEST(NvxProEvents, EventsDecodeAndUnknownCodesAreNoError)
{
    DecodedEvent ev;
    // The XML is malformed on purpose: for an event type the reader does not know, that must not
    // turn into an error.
    ASSERT_TRUE(DecodeEvent(post("99999", "<not xml"), ev).ok());
    EXPECT_EQ(ev.kind, EventKind::kUnknown);

    // The V2 camera element, and a comment and CDATA do not count as nesting.
    const std::string v2 =
        "<Content><!-- c --><UserCameraInfoChange><NotifyType>2</NotifyType><OperType>3</OperType>"
        "<DomainCode>D9</DomainCode><UserInfo><Id> 5 </Id><Password>s3cret</Password></UserInfo>"
        "<CameraBriefInfoAllV2><Code><![CDATA[C<7>]]></Code><Type>3</Type><Status></Status></CameraBriefInfoAllV2>"
        "</UserCameraInfoChange></Content>";
    ASSERT_TRUE(DecodeEvent(post("10315", v2), ev).ok());
    EXPECT_EQ(ev.kind, EventKind::kCameraChangeV2);
    // DomainCode() follows the kind of event: here it gives the DomainCode of the camera change,
    // and for the alarm further down it gives DevDomainCode.
    EXPECT_EQ(ev.DomainCode(), "D9");
    EXPECT_EQ(ev.change.OperType, 3);
    // CDATA text arrives as written, with its angle brackets intact.
    EXPECT_EQ(ev.change.Camera.Code, "C<7>");
    EXPECT_EQ(ev.change.Camera.Type, 3);
    // An empty integer element reads as 0, whereas one holding text such as "two" fails the whole
    // post.
    EXPECT_EQ(ev.change.Camera.Status, 0);
    // The V1 reader does not take the V2 element.
    ASSERT_TRUE(DecodeEvent(post("10310", v2), ev).ok());
    // The event still held "C<7>" from the decode before, so an empty code also shows that
    // DecodeEvent clears old values. The unfamiliar element is skipped without an error.
    EXPECT_TRUE(ev.change.Camera.Code.empty());

    const std::string logged = LoggableEvent(post("10315", v2));
    // The password's value must stay out of the log while the element's name remains, so a reader
    // can still see that the field was sent.
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Password"), std::string::npos);
    EXPECT_LE(LoggableEvent(std::string(100000, 'x')).size(), 4096u + 3);

    ASSERT_TRUE(DecodeEvent(post("10013", "<Content><AlarmInCode>C1</AlarmInCode><DevDomainCode>D2</DevDomainCode>"
                                          "<AlarmType>ALARM_SHIELD</AlarmType><OccurTime>20240102030405</OccurTime>"
                                          "</Content>"),
                            ev)
                    .ok());
    EXPECT_EQ(ev.kind, EventKind::kAlarm);
    EXPECT_EQ(ev.DomainCode(), "D2");
    EXPECT_EQ(ev.alarm.AlarmInCode, "C1");
}

// Every platform call fails, so the notices expected below must be produced without any answer
// from the platform.
class NullWrapper : public federator::nvxpro::test::QuietWrapper {
public:
    Error Call(int64_t, const std::string &, const std::string &, const nlohmann::json *, nlohmann::json &, bool,
               int64_t *) override
    {
        return Error::New("resultcode:42");
    }
};

// Stands in for both sinks and keeps what the handlers send, in order. Tasks run inline and sleeps
// return at once, so a test can check the results as soon as run() returns.
struct Recorder : ResourceSink, EventSink {
    std::vector<std::pair<std::string, ordered_json>> notices;
    std::vector<federator::alertdeskclient::AlarmReportRequest> alarms;
    // One line per device table change: "add id status", "del id" or "status id status".
    std::vector<std::string> redis;
    bool failPublish = false;
    Error PublishResourceNotice(const ordered_json &) override { return Error(); }
    Error AddDevice(const std::string &id, int64_t st) override
    {
        redis.push_back("add " + id + " " + std::to_string(st));
        return Error();
    }
    Error DeleteDevice(const std::string &id) override
    {
        redis.push_back("del " + id);
        return Error();
    }
    Error SetDeviceStatus(const std::string &id, int64_t st) override
    {
        redis.push_back("status " + id + " " + std::to_string(st));
        return Error();
    }
    void RunTask(std::function<void()> fn) override { fn(); }
    void SleepMs(int64_t) override {}
    Error PublishChangeNotice(const char *key, const ordered_json &payload) override
    {
        notices.emplace_back(key, payload);
        // The notice is stored before the failure is returned, so a test sees the attempt even
        // when publishing fails.
        return failPublish ? Error::New("mq down") : Error();
    }
    Error ReportAlarm(const federator::alertdeskclient::AlarmReportRequest &r) override
    {
        alarms.push_back(r);
        return Error();
    }
};

// Members are initialised in the order declared, and res is built from w and rec and p from res,
// so this order must stay. The device table in res lasts as long as the fixture, which lets one
// run() build on another.
struct Fixture {
    NullWrapper w;
    Recorder rec;
    PlatformResources res{w, rec, {}};
    EventPlatform p{"P1", "plat one", res};
    void run(const std::string &type, const std::string &xml)
    {
        DecodedEvent ev;
        // A failed ASSERT leaves only run(), not the test that called it; the handlers are then
        // skipped and the caller carries on.
        ASSERT_TRUE(DecodeEvent(post(type, xml), ev).ok());
        if (ev.kind == EventKind::kAlarm) HandleAlarm(1, p, ev.alarm, rec);
        else HandleCameraInfoChange(1, p, ev.change, rec);
    }
};

TEST(NvxProEvents, CameraAddTakesCodeIdKindAbilitiesAndParent)
{
    // An empty Code falls back to CodeId. Types 2, 3 and 5 become 1, 2 and 0, and only type 2
    // gains "ptz". The first group becomes the parent, so "G1#G2" gives P1_G1, while a first group
    // of "0" or an empty list falls back to the domain, P1_D1.
    struct Case {
        std::string code, codeId, groups;
        int type;
        int64_t wantType;
        std::vector<std::string> wantAbility;
        std::string wantParent;
    } cases[] = {
        {"", "C1", "G1#G2", 2, 1, {"talk", "ptz"}, "P1_G1"},
        {"C2", "", "0#x", 3, 2, {"talk"}, "P1_D1"},
        {"C3", "", "", 5, 0, {"talk"}, "P1_D1"},
    };
    for (const auto &c : cases) {
        // A new fixture per case keeps the device table empty, so the single notice and the single
        // table change belong to this camera.
        Fixture f;
        f.run("10310", change(2, 1, camera(c.code, c.groups, c.type), c.codeId));
        const std::string code = c.code.empty() ? c.codeId : c.code;
        ASSERT_EQ(f.rec.notices.size(), 1u) << code;
        EXPECT_EQ(f.rec.notices[0].first, "platform.status.device_changed_notice");
        const ordered_json &n = f.rec.notices[0].second;
        EXPECT_EQ(n["method"], "device_add");
        EXPECT_EQ(n["param"]["platform_id"], "P1");
        EXPECT_EQ(n["param"]["platform_name"], "plat one");
        EXPECT_EQ(n["param"]["access_protocol"], "QuanLoNvxPro");
        ASSERT_EQ(n["param"]["devices"].size(), 1u);
        const ordered_json &d = n["param"]["devices"][0];
        // The device id is the platform id, an underscore and the MD5 of the camera code; the code
        // itself travels in real_sn.
        EXPECT_EQ(d["device_id"], "P1_" + md5hex(code)) << code;
        EXPECT_EQ(d["real_sn"], code);
        EXPECT_EQ(d["type"], c.wantType) << code;
        EXPECT_EQ(d["ability"], c.wantAbility) << code;
        EXPECT_EQ(d["parent_id"], c.wantParent) << code;
        // Adding must also record the digest under the code, since later updates, deletes and
        // alarms find the device id through it.
        EXPECT_EQ(f.res.DigestOfCode(code), md5hex(code));
        EXPECT_EQ(f.rec.redis, std::vector<std::string>{"add P1_" + md5hex(code) + " 1"});
    }
}

TEST(NvxProEvents, DeleteUpdateAndGroupsSendTheirNotices)
{
    // One fixture serves the whole test and the steps depend on their order: C1 must be added
    // before it can be updated, and updated before it is deleted.
    Fixture f;
    f.rec.failPublish = true;  // follow-ups run whatever publishing gave
    f.run("10310", change(2, 1, camera("C1", "G1", 2)));
    f.rec.failPublish = false;
    const std::string id = "P1_" + md5hex("C1");

    f.rec.notices.clear();
    // One update gives three notices in a fixed order: name, status, ability. Status 0 is used so
    // that the table change differs from the 1 stored by the add.
    f.run("10310", change(2, 3, camera("C1", "G1", 2, 0)));
    ASSERT_EQ(f.rec.notices.size(), 3u);
    EXPECT_EQ(f.rec.notices[0].second["method"], "device_name_notice");
    EXPECT_EQ(f.rec.notices[1].second["method"], "device_status_notice");
    EXPECT_EQ(f.rec.notices[2].second["method"], "device_ability_notice");
    EXPECT_EQ(f.rec.notices[0].second["param"]["devices"][0]["device_id"], id);
    // Only the ability notice carries the mapped type and the abilities. The status notice leaves
    // them at 0 and empty, although the same camera has type 2.
    EXPECT_EQ(f.rec.notices[1].second["param"]["devices"][0]["type"], 0);
    EXPECT_TRUE(f.rec.notices[1].second["param"]["devices"][0]["ability"].empty());
    EXPECT_EQ(f.rec.notices[2].second["param"]["devices"][0]["type"], 1);
    EXPECT_EQ(f.rec.redis.back(), "status " + id + " 0");

    f.rec.notices.clear();
    // Operations 5 and 2 both delete a camera; the second is used below.
    f.run("10310", change(2, 5, camera("C1", "", 2)));
    ASSERT_EQ(f.rec.notices.size(), 1u);
    EXPECT_EQ(f.rec.notices[0].second["method"], "device_delete");
    EXPECT_EQ(f.rec.notices[0].second["param"]["devices"][0]["device_id"], id);
    EXPECT_EQ(f.rec.redis.back(), "del " + id);
    // The delete must forget the digest as well, or a later event would still resolve C1 to a
    // removed device.
    EXPECT_TRUE(f.res.DigestOfCode("C1").empty());
    // Deleted again: unknown now, the notice carries an empty id.
    f.rec.notices.clear();
    f.run("10310", change(2, 2, camera("C1", "", 2)));
    ASSERT_EQ(f.rec.notices.size(), 1u);
    EXPECT_EQ(f.rec.notices[0].second["param"]["devices"][0]["device_id"], "");

    // Parent "0" stands for the domain of the change itself, D1, and not for the OTHER inside the
    // group element. An empty parent on a rename gives just the prefix "P1_", and a delete sends
    // no parent at all.
    struct Group {
        int oper;
        std::string parent, method, wantParent;
    } groups[] = {
        {1, "0", "org_add", "P1_D1"},
        {3, "", "org_name_changed", "P1_"},
        {1, "G0", "org_add", "P1_G0"},
        {2, "G0", "org_delete", ""},
    };
    for (const auto &g : groups) {
        f.rec.notices.clear();
        // The group element has no GroupCode, so the id P1_G5 has to come from the CodeId passed
        // as the last argument.
        f.run("10310", change(4, g.oper,
                              "<DeviceGroup><GroupName>grp</GroupName><ParentGroupCode>" + g.parent +
                                  "</ParentGroupCode><DomainCode>OTHER</DomainCode></DeviceGroup>",
                              "G5"));
        ASSERT_EQ(f.rec.notices.size(), 1u) << g.method;
        EXPECT_EQ(f.rec.notices[0].first, "platform.status.organization_changed_notice");
        EXPECT_EQ(f.rec.notices[0].second["method"], g.method);
        const ordered_json &o = f.rec.notices[0].second["param"]["orgs"][0];
        EXPECT_EQ(o["org_id"], "P1_G5");
        EXPECT_EQ(o["org_name"], "grp");
        EXPECT_EQ(o["parent_id"], g.wantParent) << g.method;
    }

    f.rec.notices.clear();
    // Notify type 3, group operation 4 and camera operation 9 have no notice of their own; they
    // decode without error and must be ignored.
    f.run("10310", change(3, 1, camera("C9", "", 2)));
    f.run("10310", change(4, 4, "<DeviceGroup><GroupCode>G1</GroupCode></DeviceGroup>"));
    f.run("10310", change(2, 9, camera("C9", "", 2)));
    EXPECT_TRUE(f.rec.notices.empty());
}

TEST(NvxProEvents, AlarmsAreReportedWithTheirMappedTypeAndTime)
{
    Fixture f;
    // The camera has to be known first, because an alarm names it by code and the device id is
    // looked up from that.
    f.run("10310", change(2, 1, camera("C1", "G1", 2)));
    auto alarm = [](const std::string &code, const std::string &type, const std::string &when) {
        return "<Content><AlarmEventId>1</AlarmEventId><AlarmInCode>" + code +
               "</AlarmInCode><DevDomainCode>D1</DevDomainCode><AlarmType>" + type + "</AlarmType><OccurTime>" +
               when + "</OccurTime></Content>";
    };
    f.run("10013", alarm("C1", "ALARM_TRIP_LINE", "20240102030405"));
    f.run("10013", alarm("C404", "ALARM_TRIP_LINE", "20240102030405"));
    f.run("10013", alarm("C1", "ALARM_NO_SIGNAL", "2024-01-02"));
    f.run("10013", alarm("C1", "ALARM_SOMETHING_ELSE", "20240102030405"));
    // Four alarms go in and three come out: the type without a mapping is dropped, while an
    // unknown camera or an unreadable time does not stop a report.
    ASSERT_EQ(f.rec.alarms.size(), 3u);
    const auto &a = f.rec.alarms[0];
    EXPECT_EQ(a.method, "alarm_report");
    EXPECT_EQ(a.param.alarm_type, "over_line_alarm");
    EXPECT_EQ(a.param.alarm_time, "2024-01-02T03:04:05+08:00");
    EXPECT_EQ(a.param.device_id, "P1_" + md5hex("C1"));
    // The id joins the platform id, the device id and a number taken from the alarm time. The
    // device id itself starts with the platform id, hence the doubled P1.
    EXPECT_EQ(a.param.alarm_uuid, "P1_P1_" + md5hex("C1") + "_1704164645");
    EXPECT_EQ(a.param.channel_type, "video_input");
    EXPECT_EQ(a.param.alarm_status, "pulse");
    EXPECT_EQ(a.param.access_protocol, "QuanLoNvxPro");
    EXPECT_FALSE(a.param.support_snap_image);
    // C404 was never added, so its device id is empty, and the alarm id below shows the gap as two
    // underscores in a row.
    EXPECT_EQ(f.rec.alarms[1].param.device_id, "");
    EXPECT_EQ(f.rec.alarms[1].param.alarm_uuid, "P1__1704164645");
    EXPECT_EQ(f.rec.alarms[2].param.alarm_type, "video_lost");
    // A time not in the 14-digit form falls back to the first moment of year 1, which also makes
    // the number in the alarm id negative.
    EXPECT_EQ(f.rec.alarms[2].param.alarm_time, "0001-01-01T00:00:00+08:00");
    EXPECT_EQ(f.rec.alarms[2].param.alarm_uuid, "P1_P1_" + md5hex("C1") + "_-62135596800");
}

// Keeps the path and a copy of each request, storing JSON null when no request is given, so the
// tests can check both the order and the content of the calls.
struct CallRecorder : NullWrapper {
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    Error Call(int64_t, const std::string &, const std::string &path, const nlohmann::json *req, nlohmann::json &,
               bool, int64_t *) override
    {
        calls.emplace_back(path, req ? *req : nlohmann::json());
        // The call is stored before it is counted, so the second one made is the one that fails:
        // the camera subscription for D1.
        return calls.size() == 2 ? Error::New("resultcode:42") : Error();  // a failure does not end the walk
    }
};

TEST(NvxProEvents, LoginRegistersTheCallbackAndSubscribesEveryDomain)
{
    const std::string t = "0123456789abcdef0123456789abcdef";
    // The scheme is https only when the flag is true and a certificate path is given; either one
    // missing gives plain http, as the three cases show.
    EXPECT_EQ(CallbackURL(true, "", "198.51.100.7", 8090, t),
              "http://198.51.100.7:8090/paas/federator/incoming_event/callback?token=" + t);
    EXPECT_EQ(CallbackURL(true, "/c.pem", "198.51.100.7", 8090, t),
              "https://198.51.100.7:8090/paas/federator/incoming_event/callback?token=" + t);
    EXPECT_EQ(CallbackURL(false, "/c.pem", "h", 1, t), "http://h:1/paas/federator/incoming_event/callback?token=" + t);

    CallRecorder w;
    RegisterAndSubscribe(1, "P1", w, 4711, {"D1", "D<2"}, "http://h:1/cb");
    // One registration, then a camera subscription per domain, then an alarm subscription per
    // domain: 1 + 2 + 2 for two domains. Reaching five also shows that the failed second call did
    // not stop the rest.
    ASSERT_EQ(w.calls.size(), 5u);
    EXPECT_EQ(w.calls[0].first, "/users/regeditcallback");
    EXPECT_EQ(w.calls[0].second, (nlohmann::json{{"wsUri", "http://h:1/cb"}, {"isPersistent", 1}}));
    EXPECT_EQ(w.calls[1].first, "/usercamera/subscription/v1.0");
    EXPECT_EQ(w.calls[1].second, (nlohmann::json{{"domainCode", "D1"}, {"subscribeID", 4711}, {"subscribeType", 3}}));
    // The domain "D<2" goes into JSON unchanged, but in the alarm request it sits inside XML and
    // must be escaped, as the last check on these calls requires.
    EXPECT_EQ(w.calls[2].second["domainCode"], "D<2");
    EXPECT_EQ(w.calls[3].first, "/device/subscribealarm");
    // Compared as exact text, so any change in element order or spacing of the request shows up
    // here.
    EXPECT_EQ(w.calls[3].second["requestXML"],
              "<Content><DomainCode>D1</DomainCode><Subscribe><SubscriberInfo><Subscriber>1</Subscriber>"
              "<SubscriberID>4711</SubscriberID></SubscriberInfo><AddSubscribeList></AddSubscribeList></Subscribe>"
              "</Content>");
    EXPECT_NE(w.calls[4].second["requestXML"].get<std::string>().find("<DomainCode>D&lt;2</DomainCode>"),
              std::string::npos);

    CallRecorder none;
    // Without domains there is nothing to subscribe to, but the callback must still be registered.
    RegisterAndSubscribe(1, "P1", none, 4711, {}, "http://h:1/cb");
    ASSERT_EQ(none.calls.size(), 1u);
    EXPECT_EQ(none.calls[0].first, "/users/regeditcallback");
}

}  // namespace
