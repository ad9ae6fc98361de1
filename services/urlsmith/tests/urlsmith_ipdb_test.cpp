// The ipdb city database reader against files our own writer makes:
// provinces and carriers of addresses, misses, damaged files, and the
// public-cloud policy ordering P2P addresses by the database's carrier.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"
#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/selector/ipdb.h"
#include "urlsmith_test_util.h"

#include <functional>
#include <tuple>

#include <nlohmann/json.hpp>

namespace {

using namespace urlsmith::selector;

// The order matters: each row of values in sample() is matched to these names by position, so the
// second value is the province and the fourth the carrier.
const std::vector<std::string> kFields = {"country_name", "region_name", "city_name", "isp_domain"};

// The ranges are a /24, a /16 and a /32, so tests can probe both ends of a range and the neighbour
// of a single address. The carrier 教育网 is there as the one that has no translated name.
std::string sample()
{
    return BuildIPDBForTest(kFields, {{"1.0.0.0/24", {"中国", "广东", "深圳", "电信"}},
                                      {"2.0.0.0/16", {"中国", "北京", "北京", "联通"}},
                                      {"3.3.3.0/24", {"中国", "上海", "上海", "教育网"}},
                                      {"200.1.2.3/32", {"中国", "浙江", "杭州", "移动"}}});
}

TEST(IPDB, ProvincesAndCarriers)
{
    // Init takes a path and not bytes, so the sample is written to disk first.
    qorv::test::TempDir dir;
    ASSERT_TRUE(qorv::test::write_file(dir.file("city.ipdb"), sample()));
    IPIPDatabase db;
    db.Init(dir.file("city.ipdb"));
    struct Case {
        const char *ip;
        const char *province;
        const char *carrier;
    } cases[] = {
        {"1.0.0.0", "广东", "telecom"}, {"1.0.0.255", "广东", "telecom"}, {"2.0.200.1", "北京", "unicom"},
        {"3.3.3.3", "上海", "教育网"},   {"200.1.2.3", "浙江", "mobile"},
    };
    for (const auto &c : cases) {
        std::string p, op;
        ASSERT_TRUE(db.GetProvince(c.ip, p).ok()) << c.ip;
        EXPECT_EQ(p, c.province) << c.ip;
        ASSERT_TRUE(db.GetOperator(c.ip, op).ok()) << c.ip;
        EXPECT_EQ(op, c.carrier) << c.ip << ": carriers the table lacks stay as the database writes them";
    }
    for (const char *miss : {"1.0.1.0", "200.1.2.4", "9.9.9.9", "not-an-ip", "::1", ""}) {
        std::string p;
        EXPECT_TRUE(db.GetProvince(miss, p).failed()) << miss;
    }
}

TEST(IPDB, UnopenedAndDamagedFiles)
{
    // A failed Init is seen only at the lookups: each then answers with the creation error instead
    // of a miss.
    IPIPDatabase none;
    none.Init("/nonexistent/city.ipdb");
    std::string p;
    EXPECT_EQ(none.GetProvince("1.0.0.1", p).text(), "city database create failed");
    EXPECT_EQ(none.GetOperator("1.0.0.1", p).text(), "city database create failed");
    // Every truncation of a good file, and single flipped bytes: refused or
    // looked up, never a read outside the file.
    const std::string good = sample();
    // n stops one short of the full size, so each proper prefix is tried, the empty file included,
    // and all must be refused.
    for (size_t n = 0; n < good.size(); ++n) {
        std::unique_ptr<IPDBCity> db;
        EXPECT_TRUE(IPDBCity::Open(good.substr(0, n), db).failed()) << n;
    }
    // Every third byte is changed, one per copy. XOR with a non-zero mask changes the byte
    // whatever its value. Either verdict of Open passes, since a changed byte may still leave a
    // readable file; what counts is that the lookups return.
    for (size_t i = 0; i < good.size(); i += 3) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0xA5);
        std::unique_ptr<IPDBCity> db;
        if (IPDBCity::Open(bad, db).ok()) {
            std::map<std::string, std::string> m;
            for (const char *ip : {"1.0.0.1", "2.0.0.1", "3.3.3.3", "200.1.2.3", "8.8.8.8"}) db->FindMap(ip, "CN", m);
        }
    }
}

// A good file with the members of its JSON header rewritten: `edit` gets
// the header and changes it in place; the length in front follows.
std::string withHeader(const std::string &good, const std::function<void(nlohmann::json &)> &edit)
{
    // The length is big-endian. Each byte goes through unsigned char because plain char may be
    // signed: 0x87 would otherwise widen to 0xFFFFFF87 and spoil the higher bytes.
    const uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(good[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(good[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<unsigned char>(good[2])) << 8) |
                         static_cast<uint32_t>(static_cast<unsigned char>(good[3]));
    // This parse throws on broken JSON, so `good` has to be an intact file.
    nlohmann::json meta = nlohmann::json::parse(good.substr(4, len));
    edit(meta);
    const std::string m = meta.dump();
    std::string out;
    // The new header may differ in size, so its length is written afresh, highest byte first: 135
    // becomes 00 00 00 87. The body is then copied from where the old header ended.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((m.size() >> shift) & 0xFF));
    return out + m + good.substr(4 + len);
}

TEST(IPDB, HeaderNumbersPastTheirRangeAreADamagedFile)
{
    // The fuzzer's finding as it was kept: a 135-byte header whose node
    // count is 1e54, then 158 bytes of body.
    const std::string header =
        R"({"build":1,"ipversion":1,"languages":{"CN":0},"fields":["country_name","region_name","isp_domain"],)"
        R"("node_count":1e54,"total_size":1255})";
    ASSERT_EQ(header.size(), 0x87u);
    // The explicit count of 4 is needed: the literal starts with NUL bytes, and without it the
    // string would come out empty.
    std::string finding("\0\0\0\x87", 4);
    finding += header;
    for (int i = 0; i < 158; ++i) finding.push_back(static_cast<char>(i));
    // 4 bytes of length, 135 of header and 158 of body.
    ASSERT_EQ(finding.size(), 297u);
    std::unique_ptr<IPDBCity> db;
    EXPECT_EQ(IPDBCity::Open(finding, db).text(), "ipdb: bad sizes");

    const std::string good = sample();
    // The values cover different ways to miss an integer: 9223372036854775808.0 is 2^63, one past
    // the int64_t maximum; 18446744073709551615 is the uint64_t maximum; 1.5 and 0.5 are not
    // whole; text, true and null are not numbers.
    struct Case {
        const char *member;
        nlohmann::json value;
        const char *error;
    } cases[] = {
        {"node_count", 1e54, "ipdb: bad sizes"},
        {"node_count", -1e54, "ipdb: bad sizes"},
        {"node_count", 9223372036854775808.0, "ipdb: bad sizes"},
        {"node_count", 18446744073709551615u, "ipdb: bad sizes"},
        {"node_count", 1.5, "ipdb: bad sizes"},
        {"node_count", "5", "ipdb: bad sizes"},
        {"node_count", true, "ipdb: bad sizes"},
        {"total_size", 1e54, "ipdb: bad sizes"},
        {"total_size", nullptr, "ipdb: bad sizes"},
        {"languages", {{"CN", 1e54}}, "ipdb: bad language offset"},
        {"languages", {{"CN", -1e300}}, "ipdb: bad language offset"},
        {"languages", {{"CN", 0.5}}, "ipdb: bad language offset"},
    };
    for (const Case &c : cases) {
        const std::string bad = withHeader(good, [&](nlohmann::json &m) { m[c.member] = c.value; });
        // A fresh pointer for each case, so that the check for null below shows this very Open
        // handed out nothing.
        std::unique_ptr<IPDBCity> refused;
        EXPECT_EQ(IPDBCity::Open(bad, refused).text(), c.error) << c.member << " " << c.value.dump();
        EXPECT_FALSE(refused) << c.member << " " << c.value.dump();
    }

    // Whole numbers written as floats were always read, and still are.
    const std::string floats = withHeader(good, [](nlohmann::json &m) {
        m["node_count"] = m["node_count"].get<double>();
        m["total_size"] = m["total_size"].get<double>();
        m["languages"]["CN"] = 0.0;
    });
    // Guards the test itself: were the floats dumped like the integers, the file would equal
    // `good` and the rest would prove nothing.
    ASSERT_NE(floats, good);
    ASSERT_TRUE(IPDBCity::Open(floats, db).ok());
    std::map<std::string, std::string> m;
    ASSERT_TRUE(db->FindMap("1.0.0.1", "CN", m).ok());
    EXPECT_EQ(m["region_name"], "广东");
}

}  // namespace

namespace {

TEST(IPDB, PublicCloudPolicyOrdersAddressesByTheDatabasesCarrier)
{
    qorv::test::TempDir dir;
    ASSERT_TRUE(qorv::test::write_file(dir.file("city.ipdb"), sample()));
    auto db = std::make_shared<IPIPDatabase>();
    db->Init(dir.file("city.ipdb"));
    auto registry = std::make_shared<urlsmith_test::StandInRegistry>();
    // Both records carry service_id s1, and the policy returns them as one host with two
    // addresses. The telecom address is put in first, so finding unicom in front later shows a
    // reordering.
    for (auto [key, addr, carrier] : {std::tuple{"a", "9.0.0.1", "telecom"}, std::tuple{"b", "9.0.0.2", "unicom"}})
        registry->put("DUV", key,
                      {{"service_id", "s1"}, {"addr", addr}, {"lan_addr", addr}, {"operator", carrier},
                       {"idc_id", "idc-bj"}, {"udp_port", "7000"}});
    urlsmith::register_center::RegisterCenterWrapper rc;
    rc.SetClient(registry);
    // With a period of an hour, no periodic reload falls into the test.
    rc.SetLoadPeriodForTest(std::chrono::hours(1));
    rc.StartLoadDUV("DUV");
    {
        // The inner block gives the lock back before the policy runs. A shared_mutex is not
        // recursive, so a read lock taken on this thread meanwhile could hang.
        auto &c = urlsmith::config::GetConfig();
        std::unique_lock<std::shared_mutex> g(c.lock);
        c.DUVMaxAssigned = 5;
        c.IDCProvinces = {{"idc-bj", {"北京"}, 1}};
    }
    publicCloudSelectPolicy pc(rc, db);
    pc.Init();
    HostList out;
    // 2.0.0.9: 北京 on 联通 -> the "unicom" address first.
    ASSERT_TRUE(pc.SelectP2PMTS("DUV", "dev", {{"device_ip", "2.0.0.9"}}, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->Region, "idc-bj");
    EXPECT_EQ(out[0]->P2P.Addr[0].Addr, "9.0.0.2");
    EXPECT_EQ(out[0]->P2P.Addr[1].Addr, "9.0.0.1");
    rc.Stop();
}

}  // namespace
