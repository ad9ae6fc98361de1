// The plain reader against TinyXML's DOM: for every body (real device
// shapes, sipp's, hostile ones, each also cut at every byte and altered at
// random) every decoder gives the same fields and the same error text
// whether the plain reader may read it or the DOM alone does; and the
// shapes cameras write are read the plain way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "manscdp/manscdp.h"
#include "manscdp_both_ways.h"

using namespace gb28181::manscdp;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n";

std::string info_body(const std::string &name)
{
    return kDecl + "<Response>\r\n<CmdType>DeviceInfo</CmdType>\r\n<SN>17</SN>\r\n<DeviceID>34020000001320000001"
                   "</DeviceID>\r\n<Result>OK</Result>\r\n<DeviceName>" +
           name +
           "</DeviceName>\r\n<Manufacturer>ACME</Manufacturer>\r\n<Model>C1</Model>\r\n<Firmware>V1.2</Firmware>"
           "\r\n<Channel>2</Channel>\r\n</Response>\r\n";
}

constexpr int kAll = -1;

struct Row {
    const char *what;
    std::string body;
    int plain;  // reads of its text that go the plain way: kAll, or a count
};

std::vector<Row> rows()
{
    const std::string catalog =
        kDecl + "<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>9</SN>\r\n<DeviceID>34020000001320000001</DeviceID>\r\n"
                "<SumNum>2</SumNum>\r\n<DeviceList Num=\"2\">\r\n<Item>\r\n<DeviceID>34020000001310000001</DeviceID>\r\n"
                "<Name>Front Door</Name>\r\n<Manufacturer>ACME</Manufacturer>\r\n<Model>IPC</Model>\r\n<Owner>Owner"
                "</Owner>\r\n<CivilCode>3402000000</CivilCode>\r\n<Address>Address</Address>\r\n<Parental>0</Parental>"
                "\r\n<ParentID>34020000001320000001</ParentID>\r\n<SafetyWay>0</SafetyWay>\r\n<RegisterWay>1"
                "</RegisterWay>\r\n<Secrecy>0</Secrecy>\r\n<Status>ON</Status>\r\n<Info>\r\n<PTZType>1</PTZType>\r\n"
                "<DownloadSpeed>1/2/4</DownloadSpeed>\r\n<Resolution>6/4</Resolution>\r\n</Info>\r\n</Item>\r\n"
                "<Item><DeviceID>34020000001310000002</DeviceID><Status>OFF</Status><Event>ADD</Event></Item>\r\n"
                "</DeviceList>\r\n</Response>\r\n";
    const std::string keepalive = kDecl +
                                  "<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>43</SN>\r\n<DeviceID>"
                                  "34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
    std::vector<Row> r = {
        // Shapes devices and the tests' cameras send.
        {"device info", info_body("Gate Cam"), kAll},
        {"catalog", catalog, kAll},
        {"keepalive", keepalive, kAll},
        {"keepalive without declaration or line ends",
         "<Notify><CmdType>Keepalive</CmdType><SN>1</SN><DeviceID>34020000001320000001</DeviceID><Status>OK</Status>"
         "</Notify>",
         kAll},
        {"UTF-8 declaration, tabs between elements",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Response>\n\t<CmdType>Catalog</CmdType>\n"
         "\t<SN>1</SN>\n\t<SumNum>1</SumNum>\n\t<DeviceList Num=\"1\">\n\t\t<Item><DeviceID>1</DeviceID><Name>a b c"
         "</Name></Item>\n\t</DeviceList>\n</Response>\n",
         kAll},
        {"UTF-8 name", info_body("\xe5\xa4\xa7\xe9\x97\xa8"), kAll},
        {"GB18030 name", info_body("\xb4\xf3\xc3\xc5"), kAll},
        {"empty and self-closed elements",
         "<Response><CmdType>DeviceInfo</CmdType><SN></SN><DeviceID/><DeviceName></DeviceName><Channel/></Response>",
         kAll},
        {"device status",
         "<Response><CmdType>DeviceStatus</CmdType><SN>4</SN><DeviceID>D</DeviceID><Result>OK</Result><Online>ONLINE"
         "</Online><Status>OK</Status><Encode>ON</Encode><Record>OFF</Record><DeviceTime>2024-01-01T00:00:00"
         "</DeviceTime><Alarmstatus Num=\"2\"><Item><DeviceID>A1</DeviceID><DutyStatus>ONDUTY</DutyStatus></Item>"
         "<Item><DeviceID>A2</DeviceID><DutyStatus>OFFDUTY</DutyStatus></Item></Alarmstatus></Response>",
         kAll},
        {"alarm notify",
         "<Notify><CmdType>Alarm</CmdType><SN>40</SN><DeviceID>D</DeviceID><AlarmPriority>1</AlarmPriority>"
         "<AlarmMethod>5</AlarmMethod><AlarmTime>2023-01-05T08:03:00</AlarmTime><AlarmDescription>x y</AlarmDescription>"
         "<Longitude>116.5</Longitude><Latitude>-39.25</Latitude><Info><AlarmType>2</AlarmType><AlarmTypeParam>"
         "<EventType>1</EventType></AlarmTypeParam></Info><Info><AlarmType>3</AlarmType></Info></Notify>",
         kAll},
        {"record list",
         "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><DeviceID>D</DeviceID><SumNum>2</SumNum><RecordList "
         "Num=\"2\"><Item><DeviceID>c</DeviceID><Name>a</Name><StartTime>2024-01-01T00:00:00</StartTime><EndTime>"
         "2024-01-01T01:00:00</EndTime><Type>time</Type><FileSize>123</FileSize><TagID>18446744073709551615</TagID>"
         "</Item><Item><FileSize>-1</FileSize></Item></RecordList></Response>",
         kAll},
        {"presets",
         "<Response><CmdType>PresetQuery</CmdType><SN>5</SN><PresetList Num=\"2\"><Item><PresetID>3</PresetID>"
         "<PresetName>p3</PresetName></Item><Item><PresetID>4</PresetID></Item></PresetList></Response>",
         kAll},
        {"config download",
         "<Response><CmdType>ConfigDownload</CmdType><SN>6</SN><Result>OK</Result><BasicParam><Name>n</Name>"
         "<Expiration>3600</Expiration><HeartBeatInterval>60</HeartBeatInterval><HeartBeatCount>3</HeartBeatCount>"
         "</BasicParam></Response>",
         kAll},
        {"media status", "<?xml version=\"1.0\"?><Notify><CmdType>MediaStatus</CmdType><SN>8</SN><DeviceID>c"
                         "</DeviceID><NotifyType>121</NotifyType></Notify>",
         kAll},
        {"numbers the decoders refuse", info_body("x").replace(info_body("x").find("<Channel>2"), 10, "<Channel>two"),
         kAll},
        {"another root", "<Query><CmdType>DeviceInfo</CmdType><SN>9</SN><DeviceID>D</DeviceID></Query>", kAll},
        {"sixteen deep", "<Response>" + std::string("<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a>") +
                             "x</a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></Response>",
         kAll},
        {"a name with dots and dashes", "<Response><CmdType>A.b-c_d</CmdType><x.y-z_1>v</x.y-z_1></Response>", kAll},
        {"greater-than and quotes in text", info_body("a>b \"c\" 'd'"), kAll},
        // Shapes the DOM reads (the plain reader declines them).
        {"entities", info_body("a&amp;b&lt;&#x41;&#66;&quot;"), 0},
        {"undefined entity", info_body("a&nope;b"), 0},
        {"CDATA", info_body("<![CDATA[a<b]]>"), 0},
        {"comment", kDecl + "<!-- c --><Response><CmdType>Catalog</CmdType><SN>1</SN></Response>", 0},
        {"comment inside", info_body("a<!-- c -->b"), 0},
        {"document type", "<?xml version=\"1.0\"?><!DOCTYPE Response><Response><SN>1</SN></Response>", 0},
        {"processing instruction", "<Response><?pi x?><SN>1</SN></Response>", 0},
        {"blank at both ends", info_body(" Gate Cam "), 0},
        {"blank at the start", info_body(" Gate"), 0},
        {"blank at the end", info_body("Gate "), 0},
        {"blank at the end of a number", "<Notify><CmdType>Keepalive</CmdType><SN>43 </SN></Notify>", 0},
        {"blank run", info_body("Gate  Cam"), 0},
        {"blank only (no text, as an empty element)", info_body("   "), kAll},
        {"line break in text", info_body("Gate\r\nCam"), 0},
        {"tab in text", info_body("Gate\tCam"), 0},
        {"blank-padded number", "<Notify><CmdType>Keepalive</CmdType><SN> 43 </SN></Notify>", 0},
        {"mixed content", info_body("a<b>c</b>d"), 0},
        {"text after a child", "<Response><SN>1</SN>tail</Response>", 0},
        {"two attributes", "<Response><DeviceList Num=\"1\" X=\"2\"><Item/></DeviceList></Response>", 0},
        {"repeated attribute", "<Response><DeviceList Num=\"1\" Num=\"2\"><Item/></DeviceList></Response>", 0},
        {"single-quoted attribute", "<Response><DeviceList Num='1'><Item/></DeviceList></Response>", 0},
        {"attribute with blanks", "<Response><DeviceList Num = \"1\"><Item/></DeviceList></Response>", 0},
        {"attribute without value", "<Response><DeviceList Num><Item/></DeviceList></Response>", 0},
        {"attribute with an entity", "<Response><DeviceList Num=\"&#49;\"><Item/></DeviceList></Response>", 0},
        {"blank in the tag", "<Response ><SN >1</SN ></Response >", 0},
        {"closing tag of another element", "<Response><SN>1</CmdType></Response>", 0},
        {"unclosed", "<Response><SN>1</SN>", 0},
        {"second root", "<Response><SN>1</SN></Response><Response><SN>2</SN></Response>", 0},
        {"text after the root", "<Response><SN>1</SN></Response>x", 0},
        {"byte order mark", "\xef\xbb\xbf<Response><SN>1</SN></Response>", 0},
        {"namespace prefix", "<Response><a:SN>1</a:SN><SN>2</SN></Response>", 0},
        {"name starting with a digit", "<Response><1SN>1</1SN></Response>", 0},
        {"odd declaration", "<?xml version=\"1.0\" foo=\"bar\"?><Response><SN>1</SN></Response>", 0},
        {"declaration with single quotes", "<?xml version='1.0'?><Response><SN>1</SN></Response>", 0},
        {"declaration not closed", "<?xml version=\"1.0\"<Response><SN>1</SN></Response>", 0},
        {"seventeen deep", "<Response>" + std::string("<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a>") +
                               "x</a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></a></Response>",
         0},
        {"vertical tab between elements", "<Response>\v<SN>1</SN></Response>", 0},
        {"control byte in text", info_body("a\x01" "b"), 0},
        {"no category tag (the head refuses it unread, the rest read it)", "<Answer><SN>1</SN></Answer>", 10},
        {"empty", "", 0},
    };
    return r;
}

// Both readings of one body, with the body shown when they differ.
void expect_same(const std::string &body, const std::string &what)
{
    const std::string mixed = both_ways::ReadAll(body), dom = both_ways::ReadAllByDom(body);
    EXPECT_EQ(mixed, dom) << what << "\nbody: " << testing::PrintToString(body);
}

}  // namespace

TEST(ManscdpPlainReader, EveryDecoderReadsAsTheDom)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        int plain = 0, reads = 0;
        const std::string mixed = both_ways::ReadAll(row.body, &plain, &reads);
        EXPECT_EQ(mixed, both_ways::ReadAllByDom(row.body));
        EXPECT_EQ(plain, row.plain == kAll ? reads : row.plain) << "reads of its text that went the plain way";
    }
}

TEST(ManscdpPlainReader, CutBodiesReadAsTheDom)
{
    for (const Row &row : rows()) {
        for (size_t n = 0; n < row.body.size(); ++n) expect_same(row.body.substr(0, n), row.what);
    }
}

TEST(ManscdpPlainReader, AlteredBodiesReadAsTheDom)
{
    // Bytes that steer an XML reader, put in, taken out or put over others.
    const std::string steer = "<>/=\"'&;!?[]- \t\r\n\v\x01\x7f\xe5\xa4\xa7\xb4\xf3#xA1aZ_.:";
    // And bytes that keep the shape plain in most places (names, text).
    const std::string mild = "aZ09_.- ";
    std::mt19937 rng(36);
    size_t plainSeen = 0, total = 0;
    for (const Row &row : rows()) {
        if (row.body.empty()) continue;
        for (int k = 0; k < 150; ++k) {
            std::string b = row.body;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const size_t at = rng() % (b.size() + 1);
                const std::string &from = rng() % 2 ? steer : mild;
                const char c = from[rng() % from.size()];
                switch (rng() % 3) {
                case 0: b.insert(b.begin() + static_cast<long>(at), c); break;
                case 1:
                    if (at < b.size()) b.erase(at, 1);
                    break;
                default:
                    if (at < b.size()) b[at] = c;
                }
            }
            int plain = 0;
            const std::string mixed = both_ways::ReadAll(b, &plain);
            EXPECT_EQ(mixed, both_ways::ReadAllByDom(b)) << row.what << "\nbody: " << testing::PrintToString(b);
            plainSeen += plain > 0;
            ++total;
        }
    }
    // Both ways are taken, or the comparison proves nothing.
    EXPECT_GT(plainSeen, total / 50);
    EXPECT_LT(plainSeen, total);
}
