#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manscdp/manscdp.h"

using namespace gb28181::manscdp;

namespace {
std::string decl() { return kXmlDeclaration; }
}  // namespace

TEST(Manscdp, PtzControlBodyIsByteExact)
{
    EXPECT_EQ(EncodePtzCtrlReq(12, "34020000001320000001", PTZEncodeMove(0, 0, 0)),
              decl() + "<Control><CmdType>DeviceControl</CmdType><SN>12</SN><DeviceID>34020000001320000001</DeviceID>"
                       "<PTZCmd>A50F0100000000B5</PTZCmd></Control>");
    EXPECT_EQ(decl().size(), 39u);
}

TEST(Manscdp, RequestBodiesKeepElementOrderAndEscapeText)
{
    EXPECT_EQ(EncodeCatalogReq(7, "D"), decl() + "<Query><CmdType>Catalog</CmdType><SN>7</SN><DeviceID>D</DeviceID></Query>");
    EXPECT_EQ(EncodeSubscribeCatalogReq(8, "D"),
              decl() + "<Query><CmdType>Catalog</CmdType><SN>8</SN><DeviceID>D</DeviceID><StartTime></StartTime>"
                       "<EndTime></EndTime></Query>");
    EXPECT_EQ(EncodeSubscribeAlarmReq(9, "D", 1, 4, 0),
              decl() + "<Query><CmdType>Alarm</CmdType><SN>9</SN><DeviceID>D</DeviceID><StartAlarmPriority>1"
                       "</StartAlarmPriority><EndAlarmPriority>4</EndAlarmPriority><AlarmMethod>0</AlarmMethod></Query>");
    EXPECT_EQ(EncodeIFrameCmdReq(1, "D"),
              decl() + "<Control><CmdType>DeviceControl</CmdType><SN>1</SN><DeviceID>D</DeviceID><IFameCmd>Send"
                       "</IFameCmd></Control>");
    EXPECT_EQ(EncodeModifyDeviceNameReq(2, "D", "a<b&\"c\""),
              decl() + "<Control><CmdType>DeviceConfig</CmdType><SN>2</SN><DeviceID>D</DeviceID><BasicParam><Name>"
                       "a&lt;b&amp;&quot;c&quot;</Name></BasicParam></Control>");
    EXPECT_EQ(EncodeDragZoomReq(3, "D", true, {1, 2, 3, 4, 5, 6}),
              decl() + "<Control><CmdType>DeviceControl</CmdType><SN>3</SN><DeviceID>D</DeviceID><DragZoomIn><Length>1"
                       "</Length><Width>2</Width><MidPointX>3</MidPointX><MidPointY>4</MidPointY><LengthX>5</LengthX>"
                       "<LengthY>6</LengthY></DragZoomIn></Control>");
    // What we write, we read back.
    ModifyDeviceNameResp r;
    std::string body = EncodeModifyDeviceNameReq(2, "D", "x");
    MsgBodyHeader h;
    ASSERT_TRUE(DecodeMANSCDPHeader(body, &h).ok());
    EXPECT_EQ(h.CmdCategory, "Control");
    EXPECT_EQ(h.Common.CmdType, "DeviceConfig");
    EXPECT_EQ(h.Common.SN, 2u);
}

TEST(Manscdp, HeaderCategoryAndNumberRules)
{
    struct Case {
        std::string body;
        bool ok;
        std::string category;
        uint64_t sn;
        std::string error;
    } cases[] = {
        {"<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN> 43 </SN><DeviceID>X</DeviceID>"
         "<Status>OK</Status></Notify>",
         true, "Notify", 43, ""},
        // The first listed tag found wins, whatever the root.
        {"<Notify><CmdType>C</CmdType><SN>1</SN><Response></Response></Notify>", true, "Response", 1, ""},
        {"<Notify xmlns=\"x\"><CmdType>C</CmdType><SN>1</SN></Notify>", false, "", 0,
         "body is invalid REQUEST CMD TYPE"},
        {"<Response><SN></SN></Response>", true, "Response", 0, ""},
        {"<Response><SN>-1</SN></Response>", false, "Response", 0, ""},
        {"<Response><SN>abc</SN></Response>", false, "Response", 0, ""},
        {"<Response><SN>99999999999999999999999</SN></Response>", false, "Response", 0, ""},
        {"<Response><SN>1</SN>", false, "Response", 0, ""},
        {"", false, "", 0, "body is invalid REQUEST CMD TYPE"},
    };
    for (auto &c : cases) {
        MsgBodyHeader h;
        svc::Error err = DecodeMANSCDPHeader(c.body, &h);
        EXPECT_EQ(err.ok(), c.ok) << c.body << " " << err.text();
        EXPECT_EQ(h.CmdCategory, c.category) << c.body;
        if (c.ok) {
            EXPECT_EQ(h.Common.SN, c.sn) << c.body;
        }
        if (!c.error.empty()) {
            EXPECT_EQ(err.text(), c.error);
        }
    }
}

TEST(Manscdp, CatalogResponseItems)
{
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>17</SN>\r\n"
        "<DeviceID>34020000001320000001</DeviceID>\r\n<SumNum>3</SumNum>\r\n<DeviceList Num=\"2\">\r\n"
        "<Item><DeviceID>34020000001310000001</DeviceID><Name>\xe5\xa4\xa7\xe9\x97\xa8</Name><Manufacturer>Acme"
        "</Manufacturer><Status>ON</Status><Info><PTZType>1</PTZType></Info><Unknown>z</Unknown></Item>\r\n"
        "<Item><DeviceID>34020000001310000002</DeviceID><Status>OFF</Status></Item>\r\n"
        "</DeviceList>\r\n</Response>\r\n";
    CatalogResp r;
    ASSERT_TRUE(DecodeCatalogResp(body, &r).ok());
    EXPECT_EQ(r.Common.SN, 17u);
    EXPECT_EQ(r.SumNum, 3);
    EXPECT_EQ(r.Num, "2");
    ASSERT_EQ(r.Items.size(), 2u);
    EXPECT_EQ(r.Items[0].Name, "\xe5\xa4\xa7\xe9\x97\xa8");
    EXPECT_EQ(r.Items[0].Info.PTZType, 1);
    EXPECT_EQ(r.Items[1].Status, "OFF");
    // Same body under the Notify root is a notification, not an answer.
    CatalogResp n;
    EXPECT_TRUE(DecodeCatalogNotify(body, &n).failed());
    std::string notify = body;
    notify.replace(notify.find("<Response>"), 10, "<Notify>");
    notify.replace(notify.find("</Response>"), 11, "</Notify>");
    ASSERT_TRUE(DecodeCatalogNotify(notify, &n).ok());
    EXPECT_EQ(n.Items.size(), 2u);
    // A non-number inside an item fails the whole decode.
    std::string bad = body;
    bad.replace(bad.find("<PTZType>1"), 10, "<PTZType>x");
    EXPECT_TRUE(DecodeCatalogResp(bad, &r).failed());
}

TEST(Manscdp, RecordListNeedsResponseRoot)
{
    std::string inner = "<CmdType>RecordInfo</CmdType><SN>5</SN><DeviceID>D</DeviceID><SumNum>1</SumNum>"
                        "<RecordList Num=\"1\"><Item><DeviceID>C</DeviceID><StartTime>2024-01-01T00:00:00</StartTime>"
                        "<FileSize>100</FileSize></Item></RecordList>";
    RecordListResp r;
    EXPECT_TRUE(DecodeRecordListResp("<Notify>" + inner + "</Notify>", &r).failed());
    ASSERT_TRUE(DecodeRecordListResp("<Response>" + inner + "</Response>", &r).ok());
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].FileSize, 100);
}

TEST(Manscdp, DeviceInfoAlarmAndPresets)
{
    DeviceInfoResp d;
    ASSERT_TRUE(DecodeDeviceInfoResp("<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><DeviceID>D</DeviceID>"
                                     "<DeviceName>Cam</DeviceName><Manufacturer>HIK</Manufacturer><Channel>4</Channel>"
                                     "</Response>",
                                     &d)
                    .ok());
    EXPECT_EQ(d.DeviceName, "Cam");
    EXPECT_EQ(d.Manufacturer, "HIK");
    EXPECT_EQ(d.Channel, 4);
    SubscribeAlarmResp a;
    ASSERT_TRUE(DecodeSubscribeAlarmResp("<Notify><CmdType>Alarm</CmdType><SN>1</SN><AlarmPriority>2</AlarmPriority>"
                                         "<Longitude>116.5</Longitude><Info><AlarmType>5</AlarmType><AlarmTypeParam>"
                                         "<EventType>1</EventType></AlarmTypeParam></Info></Notify>",
                                         &a)
                    .ok());
    EXPECT_EQ(a.AlarmPriority, 2);
    EXPECT_DOUBLE_EQ(a.Longitude, 116.5);
    ASSERT_EQ(a.Info.size(), 1u);
    EXPECT_EQ(a.Info[0].EventType, 1);
    PresetQueryResp p;
    ASSERT_TRUE(DecodePresetQueryResp("<Response><SN>1</SN><PresetList Num=\"1\"><Item><PresetID>3</PresetID>"
                                      "<PresetName>gate</PresetName></Item></PresetList></Response>",
                                      &p)
                    .ok());
    ASSERT_EQ(p.Items.size(), 1u);
    EXPECT_EQ(p.Items[0].PresetID, 3);
}

TEST(Manscdp, HostileDocumentsAreRefused)
{
    // Deep nesting, also hidden behind comments, quotes and CDATA.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    MsgBodyHeader h;
    EXPECT_TRUE(DecodeMANSCDPHeader("<Response>" + deep, &h).failed());
    std::string hidden = "<Response>";
    for (int i = 0; i < 1000; ++i) hidden += "<a x='</a>'><!-- </a> --><![CDATA[</a>]]>";
    EXPECT_TRUE(DecodeMANSCDPHeader(hidden, &h).failed());
    // Too many items.
    std::string many = "<Response><SumNum>1</SumNum><DeviceList>";
    for (size_t i = 0; i <= kMaxItems; ++i) many += "<Item/>";
    many += "</DeviceList></Response>";
    CatalogResp r;
    EXPECT_TRUE(DecodeCatalogResp(many, &r).failed());
    // Truncations of a valid body never crash.
    std::string body = EncodeSubscribeCatalogReq(1, "D");
    for (size_t n = 0; n < body.size(); ++n) DecodeMANSCDPHeader(body.substr(0, n), &h);
}

TEST(Manscdp, DeclaredEntitiesAreNeverExpanded)
{
    // A billion-laughs body: the document type and its entities are not
    // read, so a name made of them stays short whether it decodes or not.
    std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE Response [<!ENTITY a \"" + std::string(1000, 'A') + "\">";
    for (char e = 'b'; e <= 'j'; ++e) {
        std::string ten;  // ten references to the entity before
        for (int i = 0; i < 10; ++i) ten += std::string("&") + char(e - 1) + ";";
        dtd += std::string("<!ENTITY ") + e + " \"" + ten + "\">";
    }
    dtd += "]>";
    DeviceInfoResp d;
    svc::Error err = DecodeDeviceInfoResp(dtd + "<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><DeviceID>D</DeviceID>"
                                                "<DeviceName>&j;</DeviceName></Response>",
                                          &d);
    EXPECT_LT(d.DeviceName.size(), 64u) << err.text();
    EXPECT_EQ(d.DeviceName.find("AAAA"), std::string::npos);
    // An external entity names no file that is ever read.
    d = DeviceInfoResp();
    DecodeDeviceInfoResp("<?xml version=\"1.0\"?><!DOCTYPE Response [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                         "<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><DeviceID>D</DeviceID>"
                         "<DeviceName>&x;</DeviceName></Response>",
                         &d);
    EXPECT_EQ(d.DeviceName.find("root"), std::string::npos);
}

TEST(Manscdp, PtzCodes)
{
    struct Case {
        std::string got, want;
    } cases[] = {
        {PTZEncodeMove(0, 0, 0), "A50F0100000000B5"},
        {PTZEncodeFi(0, 0), "A50F0140000000F5"},
        {PTZEncodeMove(128, 0, 0), "A50F010280000037"},
        {PTZEncodeMove(-128, 64, 0), "A50F01098040007E"},
        {PTZEncodeMove(0, 0, 5), "A50F011000005015"},
        {PTZEncodeFi(50, 0), "A50F014132000028"},
        {PTZEncodeFi(0, 30), "A50F0144001E0017"},
        {PTZEncodePreset(1, kPtzPresetSet, 3), "A50F018100030039"},
        {PTZEncodePreset(1, kPtzPresetCall, 3), "A50F01820003003A"},
        {PTZEncodePreset(1, kPtzPresetDelete, 3), "A50F01830003003B"},
        {PTZEncodePreset(1, 9, 3), ""},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(PTZEncodeMove(300, 0, 0).substr(8, 2), "2C");     // 300 mod 256
    EXPECT_EQ(PTZEncodeMove(0, 0, 20).substr(12, 2), "F0");     // zoom capped at 15
    EXPECT_EQ(PTZEncodeMove(0, 0, -3).substr(6, 2), "20");      // zoom out
    EXPECT_EQ(PTZEncodeMove(0, 0, -3).substr(12, 2), "30");
    EXPECT_EQ(PTZEncodeFi(-1, -1).substr(6, 2), "4A");
}

TEST(Manscdp, FilterAndGbk)
{
    EXPECT_EQ(FilterCRLF("a\r\nb\nc"), "a b c");
    std::string gbk;
    ASSERT_TRUE(EncodeGBK("\xe5\xa4\xa7\xe9\x97\xa8 ok", &gbk).ok());
    EXPECT_EQ(gbk, "\xb4\xf3\xc3\xc5 ok");
    EXPECT_TRUE(EncodeGBK("\xff\xfe", &gbk).failed());
}

TEST(Manscdp, GbkConversionsInARowOnOneThread)
{
    // Each thread reuses its converter: a failed conversion (which stops in
    // the middle of a character) must not spoil the ones after it, and the
    // plain-ASCII shortcut must give what the converter gives.
    struct Case {
        std::string in;
        bool ok;
        std::string want;
    } cases[] = {
        {"<Query><CmdType>Catalog</CmdType></Query>", true, "<Query><CmdType>Catalog</CmdType></Query>"},
        {"\xe5\xa4\xa7", true, "\xb4\xf3"},
        {"\xe5\xa4", false, ""},  // cut inside a character
        {"\xe9\x97\xa8 ok", true, "\xc3\xc5 ok"},
        {"\xff", false, ""},
        {"", true, ""},
        {"\xe5\xa4\xa7\xe9\x97\xa8", true, "\xb4\xf3\xc3\xc5"},
    };
    for (int round = 0; round < 2; ++round)
        for (auto &c : cases) {
            std::string out = "stale";
            svc::Error err = EncodeGBK(c.in, &out);
            EXPECT_EQ(err.ok(), c.ok) << c.in;
            if (c.ok) {
                EXPECT_EQ(out, c.want) << c.in;
            }
        }
}

// The XML parser steps over a multi-byte character by its lead byte's
// length: a body that ends in a lead byte (or holds a NUL, or bytes that are
// no text at all) must be refused before it is parsed, and a body in the
// cameras' own GB18030 is read as its UTF-8 form.  Each body is on the heap
// at its exact size, so that reading past it is caught.
TEST(Manscdp, OnlyWholeTextReachesTheParser)
{
    const std::string catalog = "<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>34020000001320000001"
                                "</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>"
                                "34020000001310000001</DeviceID><Name>";
    struct Case {
        const char *name;
        std::string body;
        bool ok;
        std::string itemName;  // the one item's name when it reads
    } cases[] = {
        {"ends in lead byte e3", catalog + "Door</Name></Item></DeviceList></Response>\xe3", false, ""},
        {"ends in lead byte cf", catalog + "Door</Name></Item></DeviceList></Response>\xcf", false, ""},
        {"ends in lead byte cd", catalog + "Door</Name></Item></DeviceList></Response>\xcd", false, ""},
        {"cut inside a name", catalog + "\xe5\xa4", false, ""},
        {"lead byte before a tag", catalog + "Door\xe3</Name></Item></DeviceList></Response>", false, ""},
        {"NUL inside", catalog + std::string("Do\0or", 5) + "</Name></Item></DeviceList></Response>", false, ""},
        {"not text", catalog + "\xff\xfe</Name></Item></DeviceList></Response>", false, ""},
        {"UTF-8 name", catalog + "\xe5\xa4\xa7\xe9\x97\xa8</Name></Item></DeviceList></Response>", true,
         "\xe5\xa4\xa7\xe9\x97\xa8"},
        {"GB18030 name", catalog + "\xb4\xf3\xc3\xc5</Name></Item></DeviceList></Response>", true,
         "\xe5\xa4\xa7\xe9\x97\xa8"},
        {"ASCII", catalog + "Door</Name></Item></DeviceList></Response>", true, "Door"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto exact = std::make_unique<std::string>(c.body);
        exact->shrink_to_fit();
        CatalogResp r;
        svc::Error err = DecodeCatalogResp(*exact, &r);
        EXPECT_EQ(err.ok(), c.ok) << err.text();
        if (c.ok) {
            ASSERT_EQ(r.Items.size(), 1u);
            EXPECT_EQ(r.Items[0].Name, c.itemName);
        }
        MsgBodyHeader h;
        EXPECT_EQ(DecodeMANSCDPHeader(*exact, &h).ok(), c.ok);
        RecordListResp rl;
        DecodeRecordListResp(*exact, &rl);
        SubscribeAlarmResp a;
        DecodeSubscribeAlarmResp(*exact, &a);
    }
}

// A body whose head was read first is decoded from the document the head's
// read kept: the same fields and the same errors as decoding its text.
TEST(Manscdp, KeptDocumentDecodesAsTheText)
{
    const std::string catalog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>17</SN>\r\n"
        "<DeviceID>34020000001320000001</DeviceID>\r\n<SumNum>2</SumNum>\r\n<DeviceList Num=\"2\">\r\n"
        "<Item><DeviceID>34020000001310000001</DeviceID><Name>\xe5\xa4\xa7\xe9\x97\xa8</Name><Status>ON</Status>"
        "<Info><PTZType>1</PTZType><Resolution>6/4</Resolution></Info></Item>\r\n"
        "<Item><DeviceID>34020000001310000002</DeviceID><Status>OFF</Status><Event>ADD</Event></Item>\r\n"
        "</DeviceList>\r\n</Response>\r\n";
    const std::string info = "<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><DeviceID>D</DeviceID>"
                             "<DeviceName>Cam</DeviceName><Result>OK</Result><Manufacturer>HIK</Manufacturer>"
                             "<Model>M</Model><Firmware>F</Firmware><Channel>4</Channel></Response>";
    auto swap = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
        return s;
    };
    const std::string bodies[] = {
        catalog,
        info,
        swap(catalog, "Response>", "Notify>"),              // another root
        swap(catalog, "<PTZType>1", "<PTZType>x"),          // a bad number inside an item
        swap(info, "<Channel>4", "<Channel>four"),          // a bad number at the top
        swap(info, "<SN>3", "<SN>-3"),                      // a bad serial number
        "<Response><CmdType>Catalog</CmdType><SN>1</SN></Response>",  // no list at all
        "<Query><CmdType>DeviceInfo</CmdType><SN>9</SN><DeviceID>D</DeviceID></Query>",
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        MsgBodyHeader head;
        ParsedBody kept;
        EXPECT_TRUE(kept.empty());
        svc::Error h = DecodeMANSCDPHeader(body, &head, &kept);
        if (h.failed()) {
            EXPECT_TRUE(kept.empty());
            continue;
        }
        ASSERT_FALSE(kept.empty());
        CatalogResp fromText, fromDoc;
        svc::Error a = DecodeCatalogResp(body, &fromText), b = DecodeCatalogResp(kept, &fromDoc);
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(fromText.Common.SN, fromDoc.Common.SN);
        EXPECT_EQ(fromText.Common.DeviceID, fromDoc.Common.DeviceID);
        EXPECT_EQ(fromText.SumNum, fromDoc.SumNum);
        EXPECT_EQ(fromText.Num, fromDoc.Num);
        ASSERT_EQ(fromText.Items.size(), fromDoc.Items.size());
        for (size_t i = 0; i < fromText.Items.size(); ++i) {
            const auto &x = fromText.Items[i], &y = fromDoc.Items[i];
            EXPECT_EQ(x.DeviceID + "|" + x.Name + "|" + x.Status + "|" + x.Event + "|" + x.Info.Resolution,
                      y.DeviceID + "|" + y.Name + "|" + y.Status + "|" + y.Event + "|" + y.Info.Resolution);
            EXPECT_EQ(x.Info.PTZType, y.Info.PTZType);
        }
        DeviceInfoResp dText, dDoc;
        a = DecodeDeviceInfoResp(body, &dText);
        b = DecodeDeviceInfoResp(kept, &dDoc);
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(dText.DeviceName + "|" + dText.Result + "|" + dText.Manufacturer + "|" + dText.Model + "|" +
                      dText.Firmware,
                  dDoc.DeviceName + "|" + dDoc.Result + "|" + dDoc.Manufacturer + "|" + dDoc.Model + "|" +
                      dDoc.Firmware);
        EXPECT_EQ(dText.Channel, dDoc.Channel);
        EXPECT_EQ(dText.Common.SN, dDoc.Common.SN);
    }
    // A document no header decode filled decodes nothing.
    ParsedBody none;
    CatalogResp c;
    EXPECT_TRUE(DecodeCatalogResp(none, &c).failed());
    DeviceInfoResp d;
    EXPECT_TRUE(DecodeDeviceInfoResp(none, &d).failed());
}
