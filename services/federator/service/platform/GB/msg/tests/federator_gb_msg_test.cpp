// The cascade driver's bodies: what it sends (byte for byte, with fixed
// SNs), what lower platforms answer (several catalogue fragments, device
// information and status, records, keepalives, alarms) and what hostile
// platforms send.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg.h"
#include "ptz.h"
#include "sdp.h"

using namespace federator::gb::msg;
namespace m = gb28181::manscdp;

namespace {

// The declaration expected at the head of each request. It is spelled out here and not taken from
// the encoder, so a change there shows up as a failed comparison.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";
const std::string kDev = "34020000001320000001";

// Builds the expected text of a query by hand. The order is part of the expectation: command,
// serial, device id, then the command's own elements, which may be empty.
std::string query(const std::string &cmd, uint64_t sn, const std::string &own = "")
{
    return kDecl + "<Query><CmdType>" + cmd + "</CmdType><SN>" + std::to_string(sn) + "</SN><DeviceID>" + kDev +
           "</DeviceID>" + own + "</Query>";
}
// Same layout as query() but under a Control root. The extra elements have no default, as each
// control names its action.
std::string control(const std::string &cmd, uint64_t sn, const std::string &own)
{
    return kDecl + "<Control><CmdType>" + cmd + "</CmdType><SN>" + std::to_string(sn) + "</SN><DeviceID>" + kDev +
           "</DeviceID>" + own + "</Control>";
}

// Makes one catalogue answer with num cameras. Ids are a 16-digit prefix plus 1000 + firstId + i,
// which gives 20 digits while that sum stays below 10000. Fragments of one catalogue need ranges
// of firstId that do not overlap, or their ids collide.
std::string catalogFragment(int sumNum, int num, int firstId, const std::string &extraItem = "")
{
    std::string items;
    for (int i = 0; i < num; ++i)
        items += "<Item><DeviceID>3402000000132000" + std::to_string(1000 + firstId + i) +
                 "</DeviceID><Name>cam</Name><Manufacturer>M</Manufacturer><ParentID>34020000002160000001</ParentID>"
                 "<Status>ON</Status><CivilCode>340200</CivilCode><Info><PTZType>1</PTZType></Info></Item>";
    // Num counts the extra item as well, so a fragment with two cameras and an organisation node
    // says 3. sumNum is written as given, which lets a caller state the total over several
    // fragments.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>"
           "34020000002000000001</DeviceID><SumNum>" +
           std::to_string(sumNum) + "</SumNum><DeviceList Num=\"" + std::to_string(num + (extraItem.empty() ? 0 : 1)) +
           "\">" + items + extraItem + "</DeviceList></Response>";
}

}  // namespace

// Compares whole strings, so a changed element order, a missing empty element or an added blank
// fails. Serials are passed as fixed numbers instead of drawn from GenManscdpSN, which keeps the
// expected texts constant.
TEST(GbCascadeMsg, RequestBodiesAreByteExact)
{
    // The angle brackets in the name show that text is escaped: the expected body has "gate
    // &lt;1&gt;". Without escaping, the name would open a new element.
    m::BasicParam basic{"gate <1>", "3600", 60, 3};
    // An empty argument still produces its element, as the empty ConfigType and the empty alarm
    // times show. The PTZ case joins two parts: the preset command from Ptz() is put unchanged
    // into PTZCmd.
    struct Case {
        const char *name;
        std::string got, want;
    } cases[] = {
        {"CatalogReq", m::EncodeCatalogReq(1, kDev), query("Catalog", 1)},
        {"DeviceInfoReq", m::EncodeDeviceInfoReq(2, kDev), query("DeviceInfo", 2)},
        {"DeviceStatusReq", m::EncodeDeviceStatusReq(3, kDev), query("DeviceStatus", 3)},
        {"PresetQueryReq", m::EncodePresetQueryReq(4, kDev), query("PresetQuery", 4)},
        {"ConfigDownloadReq", m::EncodeConfigDownloadReq(5, kDev, "BasicParam"),
         query("ConfigDownload", 5, "<ConfigType>BasicParam</ConfigType>")},
        {"ConfigDownloadReq empty type", m::EncodeConfigDownloadReq(5, kDev, ""),
         query("ConfigDownload", 5, "<ConfigType></ConfigType>")},
        {"RecordListReq", m::EncodeRecordListReq(6, kDev, "all", "2024-05-01T00:00:00", "2024-05-01T23:59:59"),
         query("RecordInfo", 6,
               "<Type>all</Type><StartTime>2024-05-01T00:00:00</StartTime><EndTime>2024-05-01T23:59:59</EndTime>")},
        {"SubscribeAlarmReq", m::EncodeSubscribeAlarmReq(7, kDev, 1, 4, 0, "", ""),
         query("Alarm", 7,
               "<StartAlarmPriority>1</StartAlarmPriority><EndAlarmPriority>4</EndAlarmPriority><AlarmMethod>0"
               "</AlarmMethod><StartTime></StartTime><EndTime></EndTime>")},
        {"RebootDeviceReq", m::EncodeRebootDeviceReq(8, kDev), control("DeviceControl", 8, "<TeleBoot>Boot</TeleBoot>")},
        {"RecordCtrlCmdReq", m::EncodeRecordCmdReq(9, kDev, "StopRecord"),
         control("DeviceControl", 9, "<RecordCmd>StopRecord</RecordCmd>")},
        {"GuardCtrlCmdReq", m::EncodeGuardCmdReq(10, kDev, "SetGuard"),
         control("DeviceControl", 10, "<GuardCmd>SetGuard</GuardCmd>")},
        {"AlarmCtrlCmdReq", m::EncodeAlarmCmdReq(11, kDev, "ResetAlarm"),
         control("DeviceControl", 11, "<AlarmCmd>ResetAlarm</AlarmCmd>")},
        {"DeviceConfigReq", m::EncodeDeviceConfigReq(12, kDev, basic),
         control("DeviceConfig", 12,
                 "<BasicParam><Name>gate &lt;1&gt;</Name><Expiration>3600</Expiration><HeartBeatInterval>60"
                 "</HeartBeatInterval><HeartBeatCount>3</HeartBeatCount></BasicParam>")},
        {"PtzCtrlReq", m::EncodePtzCtrlReq(13, kDev, Ptz().EncodePreset(6, 3)),
         control("DeviceControl", 13, "<PTZCmd>A50F01820003003A</PTZCmd>")},
        {"DragZoomOutReq", m::EncodeDragZoomReq(14, kDev, false, {1920, 1080, 10, 20, 30, 40}),
         control("DeviceControl", 14,
                 "<DragZoomOut><Length>1920</Length><Width>1080</Width><MidPointX>10</MidPointX><MidPointY>20"
                 "</MidPointY><LengthX>30</LengthX><LengthY>40</LengthY></DragZoomOut>")},
        {"HomePositionReq", m::EncodeHomePositionReq(15, kDev, {1, 30, 2}),
         control("DeviceControl", 15,
                 "<HomePosition><Enabled>1</Enabled><ResetTime>30</ResetTime><PresetIndex>2</PresetIndex>"
                 "</HomePosition>")},
        {"IFrameCmdReq", m::EncodeIFrameCmdReq(16, kDev), control("DeviceControl", 16, "<IFameCmd>Send</IFameCmd>")},
        {"BroadcastReq", m::EncodeBroadcastReq(17, kDev, "34020000002000000001", kDev),
         kDecl + "<Notify><CmdType>Broadcast</CmdType><SN>17</SN><DeviceID>" + kDev +
             "</DeviceID><SourceID>34020000002000000001</SourceID><TargetID>" + kDev + "</TargetID></Notify>"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Pins the command text digit by digit. The last byte is the sum of the seven before it modulo
// 256: for "preset call" A5+0F+01+82+00+03+00 is 13A hex, so it ends in 3A. Recompute that byte
// whenever an expected value is edited.
TEST(GbCascadeMsg, PtzCommandBytes)
{
    // Zoom has only the high half of the seventh byte, so 15, 16, 20 and 272 all give F0. The sign
    // picks the direction bit and the magnitude fills the speed byte: pan 100 gives 02 and 64, pan
    // -100 with tilt 50 gives 09, 64 and 32. Refused presets are expected as an empty string.
    struct Case {
        const char *name;
        std::string got, want;
    } cases[] = {
        {"stop", Ptz().EncodePTZMove(0, 0, 0), "A50F0100000000B5"},
        {"left 100", Ptz().EncodePTZMove(100, 0, 0), "A50F01026400001B"},
        {"right 100 up 50", Ptz().EncodePTZMove(-100, 50, 0), "A50F010964320054"},
        {"zoom in 20", Ptz().EncodePTZMove(0, 0, 20), "A50F01100000F0B5"},
        {"zoom in 16", Ptz().EncodePTZMove(0, 0, 16), "A50F01100000F0B5"},
        {"zoom in 15", Ptz().EncodePTZMove(0, 0, 15), "A50F01100000F0B5"},
        {"zoom out 3", Ptz().EncodePTZMove(0, 0, -3), "A50F012000003005"},
        // A speed beyond one byte is the fastest, not 300 mod 256 = 44.
        {"pan 300 clamped", Ptz().EncodePTZMove(300, 0, 0), "A50F0102FF0000B6"},
        {"tilt -1000 clamped", Ptz().EncodePTZMove(0, -1000, 0), "A50F010400FF00B8"},
        {"zoom 272 clamped", Ptz().EncodePTZMove(0, 0, 272), "A50F01100000F0B5"},
        {"fi stop", Ptz().EncodePTZFi(0, 0), "A50F0140000000F5"},
        {"focus far iris open", Ptz().EncodePTZFi(10, 20), "A50F01450A140018"},
        {"focus near 300 iris close", Ptz().EncodePTZFi(-300, -1), "A50F014AFF0100FF"},
        {"preset set", Ptz().EncodePreset(4, 3), "A50F018100030039"},
        {"preset delete", Ptz().EncodePreset(5, 255), "A50F018300FF0037"},
        {"preset call", Ptz().EncodePreset(6, 3), "A50F01820003003A"},
        {"preset kind 7", Ptz().EncodePreset(7, 3), ""},
        {"preset 256 would be preset 0", Ptz().EncodePreset(6, 256), ""},
        {"preset -1", Ptz().EncodePreset(6, -1), ""},
    };
    // The case name is attached to the message because the hex strings alone do not tell which
    // command failed.
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Four threads draw 1000 serials each at the same time. An increment that was not atomic could
// hand the same number to two of them, and the set would then hold fewer than 4000.
TEST(GbCascadeMsg, SerialNumbersAreDistinctAcrossThreads)
{
    // Sized before any thread starts and never resized, so the references the threads hold stay
    // valid. Each thread appends only to its own vector and needs no lock.
    std::vector<std::vector<uint64_t>> got(4);
    std::vector<std::thread> threads;
    for (auto &g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 1000; ++i) g.push_back(GenManscdpSN());
        });
    // All threads must have ended before their vectors are read below.
    for (auto &t : threads) t.join();
    std::set<uint64_t> all;
    for (auto &g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 4000u);
    // Only a lower limit is checked: the counter belongs to the process, so another test may have
    // drawn serials earlier and the smallest here need not be 1.
    EXPECT_GE(*all.begin(), 1u);
}

// Covers which root elements count as a category and how the serial is read. An empty SN is
// accepted as 0, whereas "12a" fails.
TEST(GbCascadeMsg, HeaderRules)
{
    m::MsgBodyHeader h;
    // The null body is caught in this module's own wrapper, before the shared decoder is called,
    // so its exact text is checked apart from the table.
    EXPECT_EQ(DecodeManscdpHeader(nullptr, &h).text(), "param[body] is nil");
    // The category comes from the root element: a Query nested inside a Response does not change
    // it. A root with an attribute is refused with the same text as an empty body.
    struct Case {
        std::string body;
        bool ok;
        std::string category, cmdType;
        uint64_t sn;
        // Left empty where only the failure matters and the parser's wording is not pinned.
        std::string error;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\r\n<Notify><CmdType>Keepalive</CmdType><SN>43</SN><DeviceID>34020000002000000001"
         "</DeviceID><Status>OK</Status></Notify>",
         true, "Notify", "Keepalive", 43, ""},
        {"<Response><CmdType>Catalog</CmdType><SN>5</SN><X><Query></Query></X></Response>", true, "Response",
         "Catalog", 5, ""},
        {"<Query xmlns=\"urn:x\"><CmdType>Catalog</CmdType><SN>5</SN></Query>", false, "", "", 0,
         "body is invalid REQUEST CMD TYPE"},
        {"", false, "", "", 0, "body is invalid REQUEST CMD TYPE"},
        {"<Query><CmdType>Catalog</CmdType><SN></SN></Query>", true, "Query", "Catalog", 0, ""},
        {"<Query><CmdType>Catalog</CmdType><SN>12a</SN></Query>", false, "", "", 0, ""},
        {"<Query><CmdType>Catalog</CmdType><SN>1", false, "", "", 0, ""},  // truncated
    };
    for (const auto &c : cases) {
        // One header record is reused for all cases, so a success after an earlier case must
        // overwrite the category, command and serial it left.
        svc::Error e = DecodeManscdpHeader(&c.body, &h);
        EXPECT_EQ(e.ok(), c.ok) << c.body << " " << e.text();
        if (!c.error.empty()) {
            EXPECT_EQ(e.text(), c.error) << c.body;
        }
        // Fields are compared only after a success; what a failed decode leaves in the header is
        // not part of the check.
        if (c.ok) {
            EXPECT_EQ(h.CmdCategory, c.category) << c.body;
            EXPECT_EQ(h.Common.CmdType, c.cmdType) << c.body;
            EXPECT_EQ(h.Common.SN, c.sn) << c.body;
        }
    }
}

// Follows a catalogue through decoding, counting and the per-item checks in the order a caller
// would use them: decode, add to the tally, then look at the items.
TEST(GbCascadeMsg, CatalogueInSeveralFragmentsIsCountedWhole)
{
    // 5 channels in fragments of 2, 2 and 1, one organisation node among
    // them, as a lower platform splits its catalogue.
    const std::string org =
        "<Item><DeviceID>34020000002160000001</DeviceID><Name>org</Name><ParentID>34020000002000000001</ParentID>"
        "</Item>";
    // The Num values are 3, 2 and 1, since the organisation node counts in the first fragment.
    // They add up to the SumNum of 6 that each fragment repeats.
    std::vector<std::string> fragments = {catalogFragment(6, 2, 0, org), catalogFragment(6, 2, 2),
                                          catalogFragment(6, 1, 4)};
    CatalogTally tally;
    std::set<std::string> ids;
    for (size_t i = 0; i < fragments.size(); ++i) {
        m::CatalogResp r;
        ASSERT_TRUE(m::DecodeCatalogResp(fragments[i], &r).ok()) << i;
        EXPECT_EQ(r.SumNum, 6);
        // Asked before each Add, when the tally stands at 0, 3 and 5, so it must not report
        // completion early.
        EXPECT_FALSE(tally.Complete(r.SumNum));
        ASSERT_TRUE(tally.Add(r).ok());
        for (const auto &item : r.Items) {
            EXPECT_TRUE(ValidDeviceID(item.DeviceID)) << item.DeviceID;
            ids.insert(item.DeviceID);
            if (item.DeviceID == "34020000002160000001") {
                // An organisation node may come without a Status. The empty text is kept as such,
                // and ItemOnline would read it as offline.
                EXPECT_TRUE(item.Status.empty());
            } else {
                EXPECT_EQ(item.CivilCode, "340200");
                EXPECT_EQ(item.Info.PTZType, 1);
                EXPECT_TRUE(ItemOnline(item));
            }
        }
    }
    // Completion needs the sum to equal SumNum exactly, and here it is reached only with the third
    // fragment.
    EXPECT_TRUE(tally.Complete(6));
    EXPECT_EQ(tally.Fragments(), 3u);
    // Five cameras and one organisation: the set would be smaller if a fragment repeated an id or
    // an item was lost.
    EXPECT_EQ(ids.size(), 6u);
}

// Checks the two bounds separately, with one tally that runs out of fragments and another that
// runs out of items.
TEST(GbCascadeMsg, CatalogueTallyIsBounded)
{
    CatalogTally tally;
    m::CatalogResp empty;
    // Num is 1 while the item list stays empty, so only the fragment bound can be reached. It also
    // shows that the received count follows Num and not the number of items.
    empty.Num = "1";
    for (size_t i = 0; i < kMaxCatalogFragments; ++i) ASSERT_TRUE(tally.Add(empty).ok());
    // The fragment one past the bound is refused, and the received count stays at 20000 because
    // nothing of it was added.
    EXPECT_TRUE(tally.Add(empty).failed());
    EXPECT_EQ(tally.Received(), static_cast<int64_t>(kMaxCatalogFragments));

    CatalogTally items;
    m::CatalogResp big;
    // Each fragment is as large as a decoded list may be, which reaches the item bound in the
    // fewest steps. Num stays empty, which is allowed and adds 0.
    big.Items.resize(m::kMaxItems);
    size_t accepted = 0;
    while (items.Add(big).ok()) ++accepted;
    // Whole-number division: a last fragment that would fit only in part is refused entirely, so
    // the total may end below the bound but not above it.
    EXPECT_EQ(accepted, kMaxCatalogItems / m::kMaxItems);
    EXPECT_LE(items.Items(), kMaxCatalogItems);

    // A Num that is no number, negative or absurd counts nothing.
    CatalogTally odd;
    // "x" does not parse, "-5" is not positive, the long number overflows and the empty text is
    // skipped. Only " 2 " counts, after its blanks are trimmed, so five accepted fragments give a
    // sum of 2.
    for (const char *num : {"x", "-5", "99999999999999999999", "", " 2 "}) {
        m::CatalogResp r;
        r.Num = num;
        ASSERT_TRUE(odd.Add(r).ok());
    }
    EXPECT_EQ(odd.Received(), 2);
}

// Status and id rules in two tables. The accepted status words must match as a whole, so
// "inactive" and "OFFLINE" are offline although "OFFLINE" ends in letters that "ONLINE" also has.
TEST(GbCascadeMsg, ItemStatusAndIds)
{
    struct Case {
        const char *status;
        bool online;
    } statuses[] = {{"ON", true},   {"on", true},       {" ONLINE ", true}, {"OK", true},
                    {"OFF", false}, {"OFFLINE", false}, {"", false},        {"inactive", false}};
    for (const auto &c : statuses) {
        m::CatalogDeviceListItem item;
        item.Status = c.status;
        EXPECT_EQ(ItemOnline(item), c.online) << c.status;
    }
    // The lengths 64 and 65 mark both sides of the limit. The slash, colon, blank and line end
    // would each change the meaning of a URL path, a key or a SIP line, and the last entry is one
    // non-ASCII character in UTF-8.
    struct Id {
        std::string id;
        bool ok;
    } ids[] = {{"34020000001320000001", true}, {"340200", true},   {"Cam01", true},
               {"", false},                    {"a/b", false},     {"a b", false},
               {"a\r\nVia: x", false},         {"a:b", false},     {std::string(64, '1'), true},
               {std::string(65, '1'), false},  {"\xe6\x91\x84", false}};
    for (const auto &c : ids) EXPECT_EQ(ValidDeviceID(c.id), c.ok) << c.id;
}

// Decodes one typical answer of each type and checks how its fields are mapped. Each block has its
// own record, so a failure in one type does not carry over to the next.
TEST(GbCascadeMsg, PlatformAnswersDecode)
{
    {
        m::DeviceInfoResp r;
        ASSERT_TRUE(m::DecodeDeviceInfoResp("<Response><CmdType>DeviceInfo</CmdType><SN>9</SN><DeviceID>" + kDev +
                                                "</DeviceID><DeviceName>gate</DeviceName><Result>OK</Result>"
                                                "<Manufacturer>M</Manufacturer><Model>X1</Model><Firmware>V2"
                                                "</Firmware><Channel> 16 </Channel></Response>",
                                            &r)
                        .ok());
        EXPECT_EQ(r.DeviceName, "gate");
        EXPECT_EQ(r.Firmware, "V2");
        // The blanks around 16 in the body are ignored when the element is read as a number.
        EXPECT_EQ(r.Channel, 16);
    }
    {
        m::DeviceStatusResp r;
        ASSERT_TRUE(m::DecodeDeviceStatusResp("<Response><CmdType>DeviceStatus</CmdType><SN>10</SN><DeviceID>" + kDev +
                                                  "</DeviceID><Result>OK</Result><Online>ONLINE</Online><Status>OK"
                                                  "</Status><Encode>ON</Encode><Record>OFF</Record><DeviceTime>"
                                                  "2024-05-01T10:00:00</DeviceTime><Alarmstatus Num=\"1\"><Item>"
                                                  "<DeviceID>" +
                                                  kDev + "</DeviceID><DutyStatus>OFFDUTY</DutyStatus></Item>"
                                                         "</Alarmstatus></Response>",
                                              &r)
                        .ok());
        EXPECT_EQ(r.Online, "ONLINE");
        EXPECT_EQ(r.Record, "OFF");
        EXPECT_EQ(r.DeviceTime, "2024-05-01T10:00:00");
        // The Num attribute and the list are kept apart, so both are checked: the attribute is
        // what the platform claims, the list is what was read.
        EXPECT_EQ(r.AlarmstatusNum, 1);
        ASSERT_EQ(r.Alarmstatus.size(), 1u);
        EXPECT_EQ(r.Alarmstatus[0].DutyStatus, "OFFDUTY");
        // The element names are exact: AlarmStatus is not Alarmstatus.
        ASSERT_TRUE(m::DecodeDeviceStatusResp("<Response><AlarmStatus Num=\"1\"><Item/></AlarmStatus></Response>", &r)
                        .ok());
        // The record still held one alarm entry from the decode above, so an empty list also shows
        // that a decode clears what an earlier one left.
        EXPECT_TRUE(r.Alarmstatus.empty());
        // A count attribute that is not a number fails the whole answer here instead of being read
        // as 0.
        EXPECT_TRUE(m::DecodeDeviceStatusResp("<Response><Alarmstatus Num=\"x\"/></Response>", &r).failed());
    }
    {
        m::ConfigDownloadResp r;
        ASSERT_TRUE(m::DecodeConfigDownloadResp("<Response><CmdType>ConfigDownload</CmdType><SN>11</SN><Result>OK"
                                                "</Result><BasicParam><Name>gate</Name><Expiration>3600</Expiration>"
                                                "<HeartBeatInterval>60</HeartBeatInterval><HeartBeatCount>3"
                                                "</HeartBeatCount></BasicParam></Response>",
                                                &r)
                        .ok());
        EXPECT_EQ(r.Basic.Name, "gate");
        // Expiration is kept as text, whereas the two heartbeat values are numbers. That is why a
        // word in HeartBeatCount makes the decode below fail.
        EXPECT_EQ(r.Basic.Expiration, "3600");
        EXPECT_EQ(r.Basic.HeartBeatInterval, 60);
        EXPECT_EQ(r.Basic.HeartBeatCount, 3);
        EXPECT_TRUE(m::DecodeConfigDownloadResp("<Response><BasicParam><HeartBeatCount>three</HeartBeatCount>"
                                                "</BasicParam></Response>",
                                                &r)
                        .failed());
        // The root element matters: the same command name under Query is not accepted as an
        // answer.
        EXPECT_TRUE(m::DecodeConfigDownloadResp("<Query><CmdType>ConfigDownload</CmdType></Query>", &r).failed());
    }
    {
        m::RecordListResp r;
        ASSERT_TRUE(m::DecodeRecordListResp("<Response><CmdType>RecordInfo</CmdType><SN>12</SN><DeviceID>" + kDev +
                                                "</DeviceID><SumNum>2</SumNum><RecordList Num=\"2\"><Item><DeviceID>" +
                                                kDev +
                                                "</DeviceID><Name>r1</Name><StartTime>2024-05-01T00:00:00</StartTime>"
                                                "<EndTime>2024-05-01T01:00:00</EndTime><Type>time</Type><FileSize>"
                                                "1024</FileSize></Item><Item><StartTime>2024-05-01T01:00:00"
                                                "</StartTime><EndTime>2024-05-01T02:00:00</EndTime></Item>"
                                                "</RecordList></Response>",
                                            &r)
                        .ok());
        EXPECT_EQ(r.SumNum, 2);
        ASSERT_EQ(r.Items.size(), 2u);
        EXPECT_EQ(r.Items[0].FileSize, 1024);
        // The second item has only its two times. Optional elements may be missing without the
        // item being dropped or the answer failing.
        EXPECT_EQ(r.Items[1].StartTime, "2024-05-01T01:00:00");
    }
    {
        m::SubscribeAlarmResp r;
        ASSERT_TRUE(m::DecodeSubscribeAlarmResp("<Notify><CmdType>Alarm</CmdType><SN>13</SN><DeviceID>" + kDev +
                                                    "</DeviceID><AlarmPriority>1</AlarmPriority><AlarmTime>"
                                                    "2024-05-01T10:00:00</AlarmTime><AlarmMethod>5</AlarmMethod><Info>"
                                                    "<AlarmType>2</AlarmType><AlarmTypeParam><EventType>1</EventType>"
                                                    "</AlarmTypeParam></Info></Notify>",
                                                &r)
                        .ok());
        EXPECT_EQ(r.AlarmMethod, 5);
        // Info is read as a list, although this notice has one. EventType sits inside
        // AlarmTypeParam in the body but is lifted to the same level as AlarmType in the record.
        ASSERT_EQ(r.Info.size(), 1u);
        EXPECT_EQ(r.Info[0].AlarmType, 2);
        EXPECT_EQ(r.Info[0].EventType, 1);
    }
    {
        // Change notices share the record type of catalogue answers but come under a Notify root
        // and have their own decoder. Event tells what happened to the item, here a removal.
        m::CatalogResp r;  // a change notice
        ASSERT_TRUE(m::DecodeCatalogNotify("<Notify><CmdType>Catalog</CmdType><SN>14</SN><SumNum>1</SumNum>"
                                           "<DeviceList Num=\"1\"><Item><DeviceID>" +
                                               kDev + "</DeviceID><Event>DEL</Event></Item></DeviceList></Notify>",
                                           &r)
                        .ok());
        ASSERT_EQ(r.Items.size(), 1u);
        EXPECT_EQ(r.Items[0].Event, "DEL");
    }
}

// Names must leave the decoder as UTF-8 whichever of the two encodings arrives. The bodies carry
// no declaration, so the decoder has only the bytes to go by.
TEST(GbCascadeMsg, GbkNamesBecomeUtf8)
{
    // "摄像机" in GBK, as a platform sends it when its declaration was not
    // rewritten; and the same in UTF-8 after the SIP layer converted it.
    const std::string gbk = "\xc9\xe3\xcf\xf1\xbb\xfa", utf8 = "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba";
    // The UTF-8 round matters as much as the GBK one: text that is already UTF-8 must pass
    // unchanged and not be converted a second time.
    for (const std::string &name : {gbk, utf8}) {
        m::CatalogResp r;
        ASSERT_TRUE(m::DecodeCatalogResp("<Response><CmdType>Catalog</CmdType><SN>1</SN><SumNum>1</SumNum>"
                                         "<DeviceList Num=\"1\"><Item><DeviceID>" +
                                             kDev + "</DeviceID><Name>" + name +
                                             "</Name><Status>ON</Status></Item></DeviceList></Response>",
                                         &r)
                        .ok());
        ASSERT_EQ(r.Items.size(), 1u);
        EXPECT_EQ(r.Items[0].Name, utf8);
    }
    // Bytes that are neither: refused, not half-read.
    m::CatalogResp r;
    EXPECT_TRUE(m::DecodeCatalogResp("<Response><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><Name>\xff\xff\x80"
                                     "</Name></Item></DeviceList></Response>",
                                     &r)
                    .failed());
}

// Each body tries to cost far more than its size or to end where the parser does not expect it.
// The catalogue decoder must refuse it or give a small result; reaching the end of the test
// without exhausting memory or stack is part of the check.
TEST(GbCascadeMsg, HostileBodiesFailOrStaySmall)
{
    // Nested entity declarations: the base entity has 3 characters, and each of the nine levels
    // repeats the one below ten times. Fully expanded, the single name would have 3 x 10^9
    // characters, though the body is small.
    std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE Response [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        lol += "<!ENTITY lol" + std::to_string(i) + " \"";
        // The first level refers to the base entity, which has no number; the later ones refer to
        // the level before.
        for (int k = 0; k < 10; ++k) lol += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        lol += "\">";
    }
    lol += "]><Response><CmdType>Catalog</CmdType><SN>1</SN><SumNum>1</SumNum><DeviceList Num=\"1\"><Item>"
           "<DeviceID>1</DeviceID><Name>&lol9;</Name></Item></DeviceList></Response>";
    // The entity points to a local file. If it were loaded, file content would turn up in the
    // item's name, which the loop below looks for.
    const std::string xxe =
        "<?xml version=\"1.0\"?><!DOCTYPE Response [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><Response>"
        "<CmdType>Catalog</CmdType><SN>1</SN><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>1</DeviceID>"
        "<Name>&xxe;</Name></Item></DeviceList></Response>";
    std::string endless = "<Response><CmdType>Catalog</CmdType><SN>1</SN><SumNum>1</SumNum><DeviceList Num=\"1\">";
    // The comparison is <= on purpose: it writes kMaxItems + 1 items, the smallest count that must
    // be refused.
    for (size_t i = 0; i <= m::kMaxItems; ++i) endless += "<Item><DeviceID>1</DeviceID></Item>";
    endless += "</DeviceList></Response>";
    std::string deep = "<Response>";
    // The elements are never closed, so the body is both deeply nested and incomplete. A parser
    // that recursed without a limit could run out of stack before it noticed the missing end.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    // The name alone is one byte over the body limit, so the result does not depend on the length
    // of the tags around it.
    std::string huge = "<Response><Name>" + std::string(m::kMaxBodyBytes + 1, 'x') + "</Name></Response>";
    // A well-formed answer with three items, used to cut pieces from: once at half its length and
    // once inside a Status tag.
    const std::string full = catalogFragment(3, 3, 0);

    struct Case {
        const char *name;
        std::string body;
        // True means that decoding may succeed or fail, as long as the items stay small. False
        // means that it has to fail.
        bool mayDecode;
    } cases[] = {
        {"billion laughs", lol, true},
        {"external entity", xxe, true},
        {"endless items", endless, false},
        {"deep nesting", deep, false},
        {"over the size bound", huge, false},
        {"NUL byte", std::string("<Response><SN>1</SN>\0</Response>", 32), false},
        {"truncated in an item", full.substr(0, full.size() / 2), false},
        {"truncated in a tag", full.substr(0, full.find("<Status>") + 4), false},
        {"truncated in a multibyte name", "<Response><SumNum>1</SumNum><DeviceList><Item><Name>\xe6\x91", false},
        {"SumNum letters", "<Response><SumNum>many</SumNum></Response>", false},
        {"PTZType overflow", "<Response><DeviceList><Item><Info><PTZType>99999999999999999999</PTZType></Info></Item>"
                             "</DeviceList></Response>", false},
    };
    for (const auto &c : cases) {
        m::CatalogResp r;
        svc::Error e = m::DecodeCatalogResp(c.body, &r);
        if (!c.mayDecode) {
            EXPECT_TRUE(e.failed()) << c.name;
            // A body that must be refused has no items worth checking, so the remaining steps
            // apply only to the two entity cases.
            continue;
        }
        // Declared entities are never expanded nor fetched.
        for (const auto &item : r.Items) {
            // The limit of 64 leaves room for an entity reference kept as text, but not for even a
            // few levels of expansion.
            EXPECT_LT(item.Name.size(), 64u) << c.name;
            // "root:" is how a passwd file usually starts, so finding it would mean that the
            // external entity was fetched.
            EXPECT_EQ(item.Name.find("root:"), std::string::npos) << c.name;
        }
        m::MsgBodyHeader h;
        // The header decoder sees the same body, as dispatch reads the header of a message too.
        // Its result is ignored: the call only has to return.
        DecodeManscdpHeader(&c.body, &h);
    }
}

namespace {
// The common starting record for offers and answers. Direction, set-up role, times and MediaDesc
// stay at their defaults, so a test can tell a value read from an answer from one that was already
// there.
SDP offer(const std::string &proto)
{
    SDP s;
    s.Origin = {kDev, "10.0.0.5"};
    s.Session = "Play";
    s.Addr = "10.0.0.5";
    s.Port = 30000;
    s.TransProto = proto;
    s.Ssrc = "0200000001";
    return s;
}
// Expected head of a live offer. The user appears twice, in o= and in u=, since the offer writes
// Origin.User for both and not Uri. It uses kDev, which is initialised earlier because it is
// defined further up in this file.
const std::string kHead = "v=0\r\no=" + kDev + " 0 0 IN IP4 10.0.0.5\r\ns=Play\r\nu=" + kDev +
                          "\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";
// The codec lines and the direction follow the m= line in this order, and every video offer ends
// them with recvonly.
const std::string kMaps =
    "a=rtpmap:96 PS/90000\r\na=rtpmap:97 MPEG4/90000\r\na=rtpmap:98 H264/90000\r\na=rtpmap:99 H265/90000\r\n"
    "a=recvonly\r\n";
}  // namespace

// Pins each offer as a whole, including line order and CRLF ends. The variants differ in as little
// as possible, so a failed case points to the one branch it covers.
TEST(GbCascadeMsg, OffersAreByteExact)
{
    SDP play = offer("UDP");
    SDP playback = offer("TCP_PASSIVE");
    playback.Session = "Playback";
    playback.StartTime = 1714492800;
    playback.EndTime = 1714496400;
    SDP download = offer("TCP_ACTIVE");
    download.Session = "Download";
    // Not the exact word "UDP", so the TCP form is expected, and not "TCP_PASSIVE" either, so the
    // role is active.
    SDP lower = offer("tcp");
    SDP inject = offer("UDP");
    // The line end would otherwise add a second direction to the offer. With it dropped, the rest
    // of the text stays on the y= line, odd but harmless to the lines around it.
    inject.Ssrc = "1\r\na=sendonly";
    SDP talk = offer("TCP_ACTIVE");
    talk.Session = "Play";
    talk.FlowDirection = "sendonly";
    talk.SetupType = "passive";  // written as set, whatever TransProto says
    talk.MediaDesc = "v/////a/1/8/1";
    // Copied after the other talk fields are set, so the UDP variant still has a SetupType. Its
    // expected text has no a=setup line, which shows that the field is ignored for UDP.
    SDP talkUdp = talk;
    talkUdp.TransProto = "UDP";

    // Only the session name and the times differ from the live head. The times are written as
    // plain numbers, in the order start, end.
    const std::string playbackHead = "v=0\r\no=" + kDev + " 0 0 IN IP4 10.0.0.5\r\ns=Playback\r\nu=" + kDev +
                                     "\r\nc=IN IP4 10.0.0.5\r\nt=1714492800 1714496400\r\n";
    const std::string downloadHead = "v=0\r\no=" + kDev + " 0 0 IN IP4 10.0.0.5\r\ns=Download\r\nu=" + kDev +
                                     "\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";
    struct Case {
        const char *name;
        std::string got, want;
    } cases[] = {
        {"live UDP", play.Marshal(), kHead + "m=video 30000 RTP/AVP 96 97 98 99\r\n" + kMaps + "y=0200000001\r\n"},
        {"playback TCP passive", playback.Marshal(),
         playbackHead + "m=video 30000 TCP/RTP/AVP 96 97 98 99\r\n" + kMaps +
             "a=setup:passive\r\na=connection:new\r\ny=0200000001\r\n"},
        {"download TCP active", download.MarshalDownload(),
         downloadHead + "m=video 30000 TCP/RTP/AVP 96 97 98 99\r\na=downloadspeed:8\r\n" + kMaps +
             "a=setup:active\r\na=connection:new\r\ny=0200000001\r\n"},
        {"lower-case tcp is TCP active", lower.Marshal(),
         kHead + "m=video 30000 TCP/RTP/AVP 96 97 98 99\r\n" + kMaps +
             "a=setup:active\r\na=connection:new\r\ny=0200000001\r\n"},
        {"line ends in a value are dropped", inject.Marshal(),
         kHead + "m=video 30000 RTP/AVP 96 97 98 99\r\n" + kMaps + "y=1a=sendonly\r\n"},
        {"talk TCP", talk.MarshalTalk(),
         kHead + "m=audio 30000 TCP/RTP/AVP 8\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\na=setup:passive\r\n"
                 "a=connection:new\r\ny=0200000001\r\nf=v/////a/1/8/1\r\n"},
        {"talk UDP", talkUdp.MarshalTalk(),
         kHead + "m=audio 30000 RTP/AVP 8\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\ny=0200000001\r\n"
                 "f=v/////a/1/8/1\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each case reads one answer into a fresh offer. Expected values are either the answer's or, where
// it says nothing, the offer's: without y= the SSRC stays 0200000001.
TEST(GbCascadeMsg, AnswersReadIntoTheOffer)
{
    // Has no t= line, so that each case adds its own or leaves it out. Its user differs from the
    // offer's, which makes a wrongly copied user visible.
    const std::string head = "v=0\r\no=34020000002000000001 0 0 IN IP4 192.168.1.9\r\ns=Play\r\nc=IN IP4 192.168.1.9\r\n";
    // For a case that must fail the remaining columns are unused. An empty direction or role means
    // the offer's empty value was kept, and a codec of G711U beside payload 96 is the default,
    // since no listed audio name occurs.
    struct Case {
        const char *name;
        std::string body;
        bool ok;
        std::string trans, setup, dir, ssrc, codec;
        int payload;
        int64_t start;
    } cases[] = {
        {"UDP PS", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0200000002\r\n",
         true, "UDP", "", "sendonly", "0200000002", "G711U", 96, 0},
        {"TCP passive", head + "t=0 0\r\nm=video 5000 TCP/RTP/AVP 96\r\na=sendonly\r\na=setup:passive\r\ny=0200000002\r\n",
         true, "TCP_PASSIVE", "passive", "sendonly", "0200000002", "G711U", 96, 0},
        {"TCP without setup", head + "t=0 0\r\nm=video 5000 TCP/RTP/AVP 96\r\ny=0200000002\r\n", true, "TCP_ACTIVE",
         "", "", "0200000002", "G711U", 96, 0},
        // "inactive" is a direction: it does not make the answer TCP active.
        {"inactive UDP", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=inactive\r\ny=0200000002\r\n", true, "UDP", "",
         "inactive", "0200000002", "G711U", 96, 0},
        // a=setup has a meaning for TCP only.
        {"UDP with setup passive", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=setup:passive\r\ny=0200000002\r\n",
         true, "UDP", "", "", "0200000002", "G711U", 96, 0},
        {"sendonly word in a value", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=x-note:sendonly\r\n", true, "UDP",
         "", "", "0200000001", "G711U", 96, 0},
        {"no y keeps the offer's", head + "t=10 20\r\nm=video 5000 RTP/AVP 96\r\n", true, "UDP", "", "",
         "0200000001", "G711U", 96, 10},
        {"no t keeps the offer's times", head + "m=video 5000 RTP/AVP 96\r\n", true, "UDP", "", "", "0200000001",
         "G711U", 96, 0},
        {"PCMA audio", head + "t=0 0\r\nm=audio 6000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\ny=0200000003\r\n",
         true, "UDP", "", "recvonly", "0200000003", "PCMA", 8, 0},
        {"payload 8 without rtpmap", head + "t=0 0\r\nm=audio 6000 RTP/AVP 8\r\n", true, "UDP", "", "",
         "0200000001", "G711U", 8, 0},
        {"LF line ends", "v=0\no=a 0 0 IN IP4 1.2.3.4\ns=Play\nc=IN IP4 1.2.3.4\nt=0 0\nm=video 5000 RTP/AVP 96\n"
                         "y=0200000004\n",
         true, "UDP", "", "", "0200000004", "G711U", 96, 0},
        {"y without line end", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\ny=0200000005", true, "UDP", "", "",
         "0200000005", "G711U", 96, 0},
        {"ssrc over 32 bits", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\ny=4294967296\r\n", false, "", "", "", "", "", 0, 0},
        {"ssrc of 11 digits", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\ny=01234567890\r\n", false, "", "", "", "", "", 0, 0},
        {"ssrc with letters", head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\ny=02000x0001\r\n", false, "", "", "", "", "", 0, 0},
        {"no media line", head + "t=0 0\r\n", false, "", "", "", "", "", 0, 0},
        {"no connection", "v=0\r\no=a 0 0 IN IP4 1.2.3.4\r\ns=Play\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n", false, "",
         "", "", "", "", 0, 0},
        {"not SDP", "hello", false, "", "", "", "", "", 0, 0},
        {"truncated", head.substr(0, 20), false, "", "", "", "", "", 0, 0},
    };
    for (const auto &c : cases) {
        SDP s = offer("UDP");
        // None of the answers has an f= line, so this value must survive every successful read.
        s.MediaDesc = "keep";
        SDP before = s;
        svc::Error e = s.Unmarshal(&c.body);
        // Stops the whole test on a mismatch, because the checks below would compare against the
        // wrong kind of expectation.
        ASSERT_EQ(e.ok(), c.ok) << c.name << ": " << e.text();
        if (!c.ok) {
            // The offer text covers the fields that Marshal writes. TransProto is compared
            // separately, since different TCP values can give the same text.
            EXPECT_EQ(s.Marshal(), before.Marshal()) << c.name << " changed the record";
            EXPECT_EQ(s.TransProto, before.TransProto) << c.name;
            continue;
        }
        EXPECT_EQ(s.TransProto, c.trans) << c.name;
        EXPECT_EQ(s.SetupType, c.setup) << c.name;
        EXPECT_EQ(s.FlowDirection, c.dir) << c.name;
        EXPECT_EQ(s.Ssrc, c.ssrc) << c.name;
        EXPECT_EQ(s.AudioCodec, c.codec) << c.name;
        EXPECT_EQ(s.AudioRtpPayload, c.payload) << c.name;
        EXPECT_EQ(s.StartTime, c.start) << c.name;
        EXPECT_EQ(s.Origin.User, kDev) << c.name;  // the answer's user is not taken
        EXPECT_EQ(s.MediaDesc, "keep") << c.name;
    }
    SDP s;
    // The null check comes before anything is parsed and leaves the default record as it was, so
    // the same record is used again below.
    EXPECT_EQ(s.Unmarshal(nullptr).text(), "unmarshal: param is nil");
    const std::string full = head + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\n";
    ASSERT_TRUE(s.Unmarshal(&full).ok());
    // The media address comes from c= and the origin address from o=. They are equal in this body,
    // so the two checks show that both are filled, not which line each was read from.
    EXPECT_EQ(s.Addr, "192.168.1.9");
    EXPECT_EQ(s.Origin.Addr, "192.168.1.9");
    EXPECT_EQ(s.Port, 5000);
    EXPECT_EQ(s.MediaType, "video");
}

// Checks generation and validation together: each SSRC that MakeSsrc accepts must also pass
// ValidSsrc, as the answer to an offer is held to that rule.
TEST(GbCascadeMsg, SsrcsAreTenDigitsWithin32Bits)
{
    // The 5th to 8th characters are "0000", so the middle of the result is zeros. The other
    // accepted server id has "0512" there, which shows that the right four characters are taken.
    const std::string server = "34020000002000000001";
    // Serial 99999 is the last before the five digits start again: 100000 gives 00000. The refused
    // cases are a kind other than 0 or 1, an id one character short, and letters within the four
    // characters.
    struct Case {
        char kind;
        std::string server;
        uint64_t serial;
        bool ok;
        std::string want;
    } cases[] = {
        {'0', server, 1, true, "0000000001"},
        {'1', server, 99999, true, "1000099999"},
        {'1', server, 100000, true, "1000000000"},
        {'0', "44010512002000000001", 42, true, "0051200042"},
        {'2', server, 1, false, ""},
        {'0', "3402000", 1, false, ""},
        {'0', "3402ab00002000000001", 1, false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        svc::Error e = MakeSsrc(c.kind, c.server, c.serial, &out);
        ASSERT_EQ(e.ok(), c.ok) << c.server << " " << c.serial;
        // A refused case has no result to compare, so only the failure itself counts.
        if (!c.ok) continue;
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(out.size(), 10u);
        EXPECT_TRUE(ValidSsrc(out));
    }
    // 1999999999 is the largest value MakeSsrc can give, and 4294967295 the largest that fits in
    // 32 bits. A single digit is accepted as well, as an answer need not fill all ten.
    for (const char *ok : {"0", "4294967295", "1999999999"}) EXPECT_TRUE(ValidSsrc(ok)) << ok;
    // 4294967296 has a permitted length but too large a value, while 99999999999 already fails on
    // its eleven digits. The sign, the blank and the hex prefix fail as non-digits before any
    // conversion.
    for (const char *bad : {"", "4294967296", "99999999999", "-1", "12 3", "0x10"}) EXPECT_FALSE(ValidSsrc(bad)) << bad;
}
