// Choice of media servers with fixed server sets: CRC-32 and the ring, the
// mix and public-cloud policies, the two selectors.  The registry is a
// stand-in register client, so each case states exactly which servers live.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/selector/consistent_ring.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith_test_util.h"

namespace {

using namespace urlsmith::selector;
using urlsmith::register_center::RegisterCenterWrapper;
using urlsmith::register_center::ServiceInstance;
using nlohmann::json;

using urlsmith_test::StandInRegistry;

// Builds a registration as the registry would hold it, with ports and payload as strings. The same
// address serves as `addr` and `lan_addr`, so an expected result can be named by that one address.
json server(const std::string &addr, const std::string &idc)
{
    json j = {{"service_name", "X"}, {"addr", addr}, {"lan_addr", addr}, {"tcp_port", "9000"},
              {"rtmp_tcp_port", "1935"}, {"rtsp_tcp_port", "554"}, {"payload", "0"}};
    // The key is left out, not written empty, when there is no IDC. MixPolicyRegions relies on
    // such a server landing in the region CENTER.
    if (!idc.empty()) j["idc_id"] = idc;
    return j;
}

// Builds a P2P registration. `service_id` is separate from the registry key, so two entries can
// share one id and be merged. There is no `tcp_port`, which is why P2PTakeAndMerge expects a
// TCPPort of 0.
json p2p(const std::string &id, const std::string &addr, const std::string &carrier, const std::string &idc,
         const std::string &payload = "0")
{
    return {{"service_id", id}, {"service_name", "DUV"}, {"addr", addr}, {"lan_addr", addr}, {"operator", carrier},
            {"udp_port", "7000"}, {"idc_id", idc}, {"payload", payload}};
}

// Location lookup from a fixed table. An address that is not listed fails in both methods, which
// is how the tests produce a device with no known location.
class FixedGeo : public Geolocation {
public:
    std::map<std::string, std::pair<std::string, std::string>> byIP;  // ip -> province, carrier
    svc::Error GetProvince(const std::string &ip, std::string &province) override
    {
        auto it = byIP.find(ip);
        if (it == byIP.end()) return svc::Error::New("ip not found");
        province = it->second.first;
        return svc::Error();
    }
    svc::Error GetOperator(const std::string &ip, std::string &carrier) override
    {
        auto it = byIP.find(ip);
        if (it == byIP.end()) return svc::Error::New("ip not found");
        carrier = it->second.second;
        return svc::Error();
    }
};

class SelectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration is shared by the whole process, so without the reset a DUVMaxAssigned
        // or IDC table set by one test would carry over into the next.
        urlsmith::config::GetConfig().Reset();
        registry = std::make_shared<StandInRegistry>();
        rc = std::make_unique<RegisterCenterWrapper>();
        rc->SetClient(registry);
        // With a period of one hour the timer does not interfere during a test; changes to the
        // registry are brought in by calling load().
        rc->SetLoadPeriodForTest(std::chrono::hours(1));
    }
    // Policies and selectors in the test bodies refer to `*rc`. They are locals and already gone
    // when this runs, and `rc` itself is destroyed after it, before `registry`.
    void TearDown() override { rc->Stop(); }
    void load() { rc->LoadAllNowForTest(); }
    // Turns the outcome into one string, either the chosen address or "error: " and the text, so a
    // single comparison covers success and refusal.
    std::string pick(duvSelectPolicyInterface &p, const std::string &kind, const std::string &device, int64_t ch,
                     const OptionMap &o = {})
    {
        HostList out;
        svc::Error err = p.SelectSecondLevelDUV(kind, device, ch, o, out);
        if (err.failed()) return "error: " + err.text();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns a string.
        EXPECT_EQ(out.size(), 1u);
        return out[0]->Addr;
    }
    std::shared_ptr<StandInRegistry> registry;
    std::unique_ptr<RegisterCenterWrapper> rc;
};

TEST(Crc32, KnownValues)
{
    // The usual check value of the IEEE CRC-32. Ring points and region choices are both computed
    // from this checksum, so another variant would move devices to other servers.
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(Crc32("a"), 0xE8B7BE43u);
}

TEST(ConsistentRing, EmptyAndSingle)
{
    ConsistentRing r;
    std::string m;
    EXPECT_EQ(r.Get("x", m).text(), "empty circle");
    r.Add("only");
    // A ring made without an argument places 20 points for each member, the same number the
    // comparison below passes explicitly.
    EXPECT_EQ(r.Points(), 20u);
    // With a single member every key must reach it, including a key whose hash lies past the last
    // point and has to wrap round.
    for (const char *k : {"a", "b", "zzzz", ""}) {
        ASSERT_TRUE(r.Get(k, m).ok());
        EXPECT_EQ(m, "only");
    }
}

// The selection computes the ring's points on the fly; it must give the
// ring's own answer for every member set and key.
TEST(ConsistentRing, PickWithoutTheTableAgreesWithTheRing)
{
    std::vector<std::string> pool;
    for (int i = 0; i < 40; ++i) pool.push_back("PAAS:PLAYHUB:10.9." + std::to_string(i / 8) + "." + std::to_string(i));
    // The explicit return type matters: without it the lambda would return a copy of each name
    // instead of a reference to the element in the vector.
    const auto self = [](const std::string &m) -> const std::string & { return m; };
    // An empty range yields a null pointer, where the ring itself reports "empty circle".
    EXPECT_EQ(ConsistentPick(pool.begin(), pool.begin(), self, "k", 20), nullptr);
    for (size_t n : {1u, 2u, 3u, 7u, 40u}) {
        std::vector<std::string> members(pool.begin(), pool.begin() + n);
        ConsistentRing ring(20);
        for (const auto &m : members) ring.Add(m);
        for (int k = 0; k < 2000; ++k) {
            // The factor spreads the keys out: k = 3 gives 3 * 7919 = 23757, so the key ends in
            // "23757". The largest product, 1999 * 7919, still fits an int.
            const std::string key = "3402000000132" + std::to_string(k * 7919);
            std::string want;
            ASSERT_TRUE(ring.Get(key, want).ok());
            const std::string *got = ConsistentPick(members.begin(), members.end(), self, key, 20);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, want) << n << " members, key " << key;
        }
    }
}

TEST_F(SelectorTest, RingGivesTheStatedMappingAndADeadServerMovesOnlyItsDevices)
{
    for (int i = 1; i <= 3; ++i) registry->put("PLAYHUB", "10.0.0." + std::to_string(i), server("10.0.0." + std::to_string(i), "idc-1"));
    rc->StartLoadDUV("PLAYHUB");
    load();
    mixSelectPolicy mix(*rc);
    // Expected owners computed apart from this code (CRC-32 of "<index><member>", 20 points).
    struct Case {
        const char *device;
        const char *three;  // owner with .1 .2 .3 living
        const char *two;    // owner once .3 died
    } cases[] = {
        {"cam-0", "10.0.0.1", "10.0.0.1"}, {"cam-2", "10.0.0.2", "10.0.0.2"}, {"cam-3", "10.0.0.2", "10.0.0.2"},
        {"cam-6", "10.0.0.3", "10.0.0.1"}, {"cam-7", "10.0.0.2", "10.0.0.2"}, {"cam-8", "10.0.0.3", "10.0.0.1"},
        {"cam-9", "10.0.0.1", "10.0.0.1"},
    };
    for (const auto &c : cases) {
        // Three channels of one device must give the same owner, so the channel number takes no
        // part in the choice.
        for (int ch : {0, 1, 7}) EXPECT_EQ(pick(mix, "PLAYHUB", c.device, ch, {{"idc_id", "idc-1"}}), c.three) << c.device;
    }
    // Many devices: with .3 gone, exactly those that were on .3 move.
    std::map<std::string, std::string> before;
    // The owners are recorded while all three servers live; the comparison after the removal
    // depends on this snapshot.
    for (int i = 0; i < 500; ++i) before["dev-" + std::to_string(i)] = pick(mix, "PLAYHUB", "dev-" + std::to_string(i), 0, {{"idc_id", "idc-1"}});
    registry->remove("PLAYHUB", "10.0.0.3");
    // The removal reaches the selection only through a reload, so it must come before any of the
    // checks for two servers.
    load();
    // Of these devices only cam-6 and cam-8 were on .3, and both go to .1; the other five keep
    // their owner.
    for (const auto &c : cases) EXPECT_EQ(pick(mix, "PLAYHUB", c.device, 0, {{"idc_id", "idc-1"}}), c.two) << c.device;
    int moved = 0;
    for (const auto &[dev, owner] : before) {
        const std::string now = pick(mix, "PLAYHUB", dev, 0, {{"idc_id", "idc-1"}});
        if (owner == "10.0.0.3") {
            EXPECT_NE(now, "10.0.0.3");
            ++moved;
        } else {
            EXPECT_EQ(now, owner) << dev << " did not live on the dead server and must stay";
        }
    }
    // An even split would put about 167 of the 500 devices on .3. Twenty points per server do not
    // split the ring evenly, so the bound is loose; it also catches a run in which nothing moved.
    EXPECT_GT(moved, 50) << "each server owns a fair share of the ring";
}

TEST_F(SelectorTest, MixPolicyRegions)
{
    registry->put("PLAYHUB", "10.0.1.1", server("10.0.1.1", ""));
    registry->put("PLAYHUB", "10.0.2.1", server("10.0.2.1", "idc-2"));
    rc->StartLoadDUV("PLAYHUB");
    load();
    mixSelectPolicy mix(*rc);
    EXPECT_EQ(pick(mix, "PLAYHUB", "d", 0), "10.0.1.1") << "no idc_id: the region CENTER";
    EXPECT_EQ(pick(mix, "PLAYHUB", "d", 0, {{"idc_id", "CENTER"}}), "10.0.1.1");
    EXPECT_EQ(pick(mix, "PLAYHUB", "d", 0, {{"idc_id", "idc-2"}}), "10.0.2.1");
    // An unknown region is an error under this policy; it does not fall back to CENTER, although a
    // server lives there.
    EXPECT_EQ(pick(mix, "PLAYHUB", "d", 0, {{"idc_id", "idc-9"}}), "error: region not find");
    // Two different refusals: FCAST was never started, so the kind is unknown, while DASH below is
    // started but has no server registered.
    EXPECT_EQ(pick(mix, "FCAST", "d", 0), "error: FCAST service not found");
    rc->StartLoadDUV("DASH");
    load();
    EXPECT_EQ(pick(mix, "DASH", "d", 0), "error: duvTable is empty, service register failed");
}

TEST_F(SelectorTest, P2PTakeAndMerge)
{
    // Two registry entries with the same service id. Together with s2 to s5 there are six entries
    // but only five hosts, which is the count the limits below are measured against.
    registry->put("DUV", "a1", p2p("s1", "1.1.1.1", "telecom", "idc-1", "5"));
    registry->put("DUV", "a2", p2p("s1", "2.2.2.2", "unicom", "idc-1", "5"));
    for (int i = 2; i <= 5; ++i) registry->put("DUV", "b" + std::to_string(i), p2p("s" + std::to_string(i), "3.3.3." + std::to_string(i), "mobile", "idc-1"));
    rc->StartLoadDUV("DUV");
    load();
    mixSelectPolicy mix(*rc);
    struct Case {
        int64_t limit;
        // A limit of 2 takes two hosts, 0 takes none, -1 means no limit, and 9 is more than there
        // are, so all five come back.
        size_t count;
    } cases[] = {{2, 2}, {0, 0}, {-1, 5}, {9, 5}};
    for (const auto &c : cases) {
        {
            // The inner scope releases the lock before the selection runs. A std::shared_mutex is
            // not recursive, so code called with it held must not lock it again on this thread.
            std::unique_lock<std::shared_mutex> g(urlsmith::config::GetConfig().lock);
            urlsmith::config::GetConfig().DUVMaxAssigned = c.limit;
        }
        HostList out;
        ASSERT_TRUE(mix.SelectP2PMTS("DUV", "dev", {{"idc_id", "idc-1"}}, out).ok());
        EXPECT_EQ(out.size(), c.count) << c.limit;
        for (const auto &h : out) EXPECT_EQ(h->TCPPort, 0);
    }
    HostTable t;
    ASSERT_TRUE(rc->GetRegionDUVList("idc-1", "DUV", t).ok());
    // This check has to stop the test on failure: `t["s1"]` on a missing key would insert an empty
    // entry and the next line would dereference it.
    ASSERT_EQ(t.count("s1"), 1u) << "registrations of one service id merge";
    EXPECT_EQ(t["s1"]->P2P.Addr, (std::vector<urlsmith::register_center::NetcardInfo>{{"1.1.1.1", "telecom"}, {"2.2.2.2", "unicom"}}));
    HostPtr h;
    // The address is registered, yet a lookup by address refuses the P2P protocol.
    EXPECT_EQ(rc->GetDUV("1.1.1.1", "", "DUV", "P2P", h).text(), "not support");
}

TEST_F(SelectorTest, PublicCloudRegions)
{
    // idc-a and idc-b living, idc-c configured but dead.
    for (const char *idc : {"idc-a", "idc-b"}) registry->put("DUV", idc, p2p(std::string("s-") + idc, std::string("9.9.9.") + (idc[4] == 'a' ? "1" : "2"), "mobile", idc));
    // An empty `idc_id` puts this server in CENTER, just as a missing one does.
    registry->put("DUV", "center", p2p("s-center", "9.9.9.9", "mobile", ""));
    rc->StartLoadDUV("DUV");
    load();
    {
        auto &c = urlsmith::config::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.DUVMaxAssigned = -1;
        // Province "two" has two living IDCs, idc-a and idc-b. Province "one" has idc-a and the
        // dead idc-c, so one living. Province "dead" has only idc-c, named twice to show that a
        // duplicate changes nothing.
        c.IDCProvinces = {{"idc-a", {"two", "one"}, 1}, {"idc-b", {"two"}, 1}, {"idc-c", {"one", "dead", "dead"}, 1}};
        // The order of these rows counts: the pinned device takes position 0 or 1 of its own list,
        // idc-a or idc-c.
        c.IDCDevices = {{"idc-a", "pinned"}, {"idc-c", "pinned"}};
    }
    auto geo = std::make_shared<FixedGeo>();
    geo->byIP = {{"1.0.0.2", {"two", "mobile"}}, {"1.0.0.1", {"one", "mobile"}}, {"1.0.0.0", {"dead", "mobile"}},
                 {"1.0.0.9", {"elsewhere", "mobile"}}};
    publicCloudSelectPolicy pc(*rc, geo);
    pc.Init();
    std::vector<std::string> living;
    // The living regions are read from the registry instead of being written out, because the
    // fallback below picks by position and so depends on the order of this list.
    ASSERT_TRUE(rc->GetRegionList("DUV", living).ok());
    auto region = [&](const std::string &dev, const std::string &ip, bool &centre) {
        std::string r;
        EXPECT_TRUE(pc.selectRegion("DUV", dev, ip, r, centre).ok());
        return r;
    };
    bool centre = false;
    // Pinned devices: position CRC-32(id) mod 2 of their list, living or not.
    EXPECT_EQ(region("pinned", "1.0.0.9", centre), Crc32("pinned") % 2 == 0 ? "idc-a" : "idc-c");
    // The address used lies in a province that is not configured and would lead to CENTER, so this
    // also shows that a pin is considered before the location.
    EXPECT_FALSE(centre);
    // Two living IDCs for the province: one of them by CRC-32.
    for (const char *dev : {"cam-0", "cam-4", "cam-5", "cam-8"}) {
        EXPECT_EQ(region(dev, "1.0.0.2", centre), Crc32(dev) % 2 == 0 ? "idc-a" : "idc-b") << dev;
        EXPECT_FALSE(centre);
    }
    // One living IDC: served by it, not sent to the centre path.
    for (const char *dev : {"cam-0", "cam-4"}) {
        // The dead idc-c is dropped before the choice, so both devices get idc-a whatever their
        // CRC-32 is.
        EXPECT_EQ(region(dev, "1.0.0.1", centre), "idc-a") << dev;
        EXPECT_FALSE(centre);
    }
    // A province whose only IDC is dead (listed twice): any living region.
    EXPECT_EQ(region("cam-1", "1.0.0.0", centre), living[Crc32("cam-1") % living.size()]);
    EXPECT_TRUE(centre);
    // No province in the configuration, or no location at all: CENTER.
    EXPECT_EQ(region("cam-1", "1.0.0.9", centre), "CENTER");
    EXPECT_TRUE(centre);
    // This address is missing from the location table, so the lookup fails; the selection still
    // succeeds and uses CENTER.
    EXPECT_EQ(region("cam-1", "8.8.8.8", centre), "CENTER");
    EXPECT_TRUE(centre);
    HostList out;
    ASSERT_TRUE(pc.SelectP2PMTS("DUV", "cam-1", {{"device_ip", "8.8.8.8"}}, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->P2P.Addr[0].Addr, "9.9.9.9") << "the centre path takes the CENTER region's servers";
}

TEST_F(SelectorTest, CarrierOrdering)
{
    // The three entries merge into one host whose cards stand in registration order: telecom,
    // unicom, unicom.
    json two = p2p("s1", "1.1.1.1", "telecom", "idc-a");
    registry->put("DUV", "x1", two);
    registry->put("DUV", "x2", p2p("s1", "2.2.2.2", "unicom", "idc-a"));
    registry->put("DUV", "x3", p2p("s1", "3.3.3.3", "unicom", "idc-a"));
    rc->StartLoadDUV("DUV");
    load();
    {
        auto &c = urlsmith::config::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.DUVMaxAssigned = -1;
        c.IDCProvinces = {{"idc-a", {"p"}, 1}};
    }
    auto geo = std::make_shared<FixedGeo>();
    geo->byIP = {{"5.5.5.5", {"p", "unicom"}}, {"6.6.6.6", {"p", "mobile"}}};
    publicCloudSelectPolicy pc(*rc, geo);
    pc.Init();
    // Gives the card addresses in the order offered to a device at `ip`; the list stays empty
    // unless exactly one host was selected, so a wrong host count fails the comparison.
    auto addrs = [&](const std::string &ip) {
        HostList out;
        EXPECT_TRUE(pc.SelectP2PMTS("DUV", "dev", {{"device_ip", ip}}, out).ok());
        std::vector<std::string> v;
        if (out.size() == 1)
            for (const auto &a : out[0]->P2P.Addr) v.push_back(a.Addr);
        return v;
    };
    // Only the first card of the device's carrier comes to the front: 1, 2, 3 becomes 2, 1, 3.
    // Grouping all unicom cards would give 2, 3, 1.
    EXPECT_EQ(addrs("5.5.5.5"), (std::vector<std::string>{"2.2.2.2", "1.1.1.1", "3.3.3.3"}));
    // No card belongs to the carrier "mobile", so the registration order stays.
    EXPECT_EQ(addrs("6.6.6.6"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
    // The registry's own record is untouched by the reordering.
    HostTable t;
    ASSERT_TRUE(rc->GetRegionDUVList("idc-a", "DUV", t).ok());
    EXPECT_EQ(t["s1"]->P2P.Addr[0].Addr, "1.1.1.1");
}

TEST_F(SelectorTest, Selectors)
{
    // Each kind gets one server with its own address, so the address in a result tells which kind
    // was chosen.
    registry->put("PSGATE", "10.1.0.1", server("10.1.0.1", ""));
    registry->put("DEVGATE", "10.2.0.1", server("10.2.0.1", ""));
    registry->put("UBRA_VOICE", "10.3.0.1", server("10.3.0.1", ""));
    registry->put("PLAYHUB", "10.4.0.1", server("10.4.0.1", ""));
    registry->put("DUV", "p", p2p("s", "10.5.0.1", "mobile", ""));
    {
        // These entries are written straight into the registry's map, so its mutex has to be taken
        // here.
        std::lock_guard<std::mutex> g(registry->mu);
        registry->kinds["GBSIGNAL:ONVIF"].push_back(
            {"PAAS:GBSIGNAL:ONVIF:10.6.0.1",
             json{{"lan_addr", "10.6.0.1"}, {"addr", "6.6.6.6"}, {"tcp_port", "8000"}, {"local_http_ip", "10.6.0.1"},
                  {"local_http_port", "80"}}.dump()});
        registry->kinds["GBSIGNAL:ONVIF"].push_back(
            {"PAAS:GBSIGNAL:ONVIF:10.6.0.2", json{{"lan_addr", "10.6.0.9"}, {"tcp_port", "8000"}}.dump()});
        registry->kinds["GBSIGNAL:ONVIF"].push_back(
            {"PAAS:GBSIGNAL:ONVIF:10.6.0.3", json{{"lan_addr", "10.6.0.3"}, {"tcp_port", ""}}.dump()});
    }
    {
        std::unique_lock<std::shared_mutex> g(urlsmith::config::GetConfig().lock);
        urlsmith::config::GetConfig().DUVMaxAssigned = 1;
    }
    LevelSelector first(true, *rc), second(false, *rc);
    auto policy = std::make_shared<mixSelectPolicy>(*rc);
    // Rows are taken in order, so the duplicate "Talker" row shows that a later one does not
    // override an earlier one.
    first.Start(policy, {{"T28181", "WRONG"}, {"Talker", "UBRA_VOICE"}, {"Talker", "OTHER"}, {"Alias", "PSGATE"}});
    second.Start(policy, {{"RTMP", "PLAYHUB"}, {"RTSP", "PLAYHUB"}});
    EXPECT_EQ(first.Table().at("T28181"), "PSGATE") << "a configured row never replaces a built-in one";
    EXPECT_EQ(first.Table().at("Talker"), "UBRA_VOICE") << "the first configured row wins";
    // This test never calls StartLoadDUV; the kinds to load come from the two Start calls, so the
    // load has to follow them.
    load();
    auto sel = [&](LevelSelector &s, const OptionMap &o, svc::PlayMode mode) {
        HostList out;
        svc::Error err = s.SelectDUV("dev", 1, mode, o, out);
        if (err.failed()) return "error: " + err.text();
        // A host without an Addr is shown by its first P2P card, and an empty but successful
        // result reads "none", so it cannot pass for an address.
        return out.empty() ? std::string("none") : out[0]->Addr.empty() ? out[0]->P2P.Addr[0].Addr : out[0]->Addr;
    };
    constexpr svc::PlayMode live = svc::PlayMode::live, talk = svc::PlayMode::talk;
    struct Case {
        const char *name;
        bool first;
        OptionMap options;
        // The mode matters for "Talker": its configured voice kind serves talk, while live goes to
        // DEVGATE.
        svc::PlayMode mode;
        std::string want;
    } cases[] = {
        {"gb28181", true, {{"access_protocol", "T28181"}}, live, "10.1.0.1"},
        {"own device", true, {{"access_protocol", "PublicCloud"}}, live, "10.2.0.1"},
        {"voice kind for talk", true, {{"access_protocol", "Talker"}}, talk, "10.3.0.1"},
        {"voice kind for live uses devgate", true, {{"access_protocol", "Talker"}}, live, "10.2.0.1"},
        {"p2p ignores inner_ip", true, {{"access_protocol", "P2P"}, {"inner_ip", "10.1.0.1"}}, live, "10.5.0.1"},
        {"by address", true, {{"access_protocol", "PublicCloud"}, {"inner_ip", "10.2.0.1"}}, live, "10.2.0.1"},
        {"by unknown address", true, {{"access_protocol", "PublicCloud"}, {"inner_ip", "10.2.0.7"}}, live,
         "error: serviceKey: PAAS:DEVGATE:10.2.0.7 not found"},
        {"foreign gateway", true, {{"access_protocol", "onvif"}, {"inner_ip", "10.6.0.1"}}, live, "6.6.6.6"},
        {"foreign gateway, other lan address", true, {{"access_protocol", "onvif"}, {"inner_ip", "10.6.0.2"}}, live,
         "error: invalid duv ip"},
        {"foreign gateway, no port", true, {{"access_protocol", "onvif"}, {"inner_ip", "10.6.0.3"}}, live,
         "error: strconv.Atoi: parsing \"\": invalid syntax"},
        {"unknown access protocol", true, {{"access_protocol", "Nope"}}, live,
         "error: access protocol not supported, no duv configured and no duv ip"},
        {"player protocol", false, {{"protocol_type", "RTSP"}}, live, "10.4.0.1"},
        {"unknown player protocol", false, {{"protocol_type", "HLS"}}, live,
         "error: play protocol not supported, no duv configured"},
    };
    for (const auto &c : cases) EXPECT_EQ(sel(c.first ? first : second, c.options, c.mode), c.want) << c.name;
}

TEST_F(SelectorTest, CentreModeStillChoosesFirstAndSecondLevel)
{
    registry->put("PSGATE", "10.1.0.1", server("10.1.0.1", "idc-1"));
    registry->put("PLAYHUB", "10.4.0.1", server("10.4.0.1", "idc-1"));
    rc->StartLoadDUV("PSGATE");
    rc->StartLoadDUV("PLAYHUB");
    load();
    // No location lookup is supplied: these three calls choose by `idc_id` or by address and must
    // work without one.
    publicCloudSelectPolicy pc(*rc, nullptr);
    pc.Init();
    HostList out;
    ASSERT_TRUE(pc.SelectFirstLevelDUV("PSGATE", "dev", 1, {{"idc_id", "idc-1"}}, out).ok());
    EXPECT_EQ(out[0]->Addr, "10.1.0.1");
    ASSERT_TRUE(pc.SelectSecondLevelDUV("PLAYHUB", "dev", 1, {{"idc_id", "idc-1"}}, out).ok());
    // `out` is reused from the first call, so finding the new server at position 0 shows that a
    // selection replaces the list instead of appending to it.
    EXPECT_EQ(out[0]->Addr, "10.4.0.1");
    // No `idc_id` is given although the server is registered in idc-1: a lookup by address is not
    // tied to a region.
    ASSERT_TRUE(pc.SelectDUVByIP("10.1.0.1", "PSGATE", "T28181", {}, out).ok());
    EXPECT_EQ(out[0]->LanAddr, "10.1.0.1");
}

}  // namespace
