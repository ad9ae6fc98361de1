// The resource listing's rules without a network: camera paging (the
// pages asked, where paging stops, failed pages asked again and skipped,
// a platform that never reaches its total, a listing that stops
// answering), the ids and parents of organisations and devices, the
// batches of notices, and the domain code of a camera code.  The platform
// is a stub client answering pages from a camera count.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "quiet_wrapper.h"
#include "resource.h"

using namespace federator::nvxpro;
using nlohmann::json;

namespace {

// Answers the camera list from `cameras` cameras; pages whose from index
// is in `failing` fail every time; `lieToIndex` makes every page report
// toIndex 1.
class StubWrapper : public federator::nvxpro::test::QuietWrapper {
public:
    int64_t cameras = 0;
    std::set<int64_t> failing;
    bool lieToIndex = false;
    int64_t claimedTotal = -1;  // the total the answers give (-1: the count)
    std::vector<std::pair<int64_t, int64_t>> pages;

    Error Call(int64_t, const std::string &, const std::string &path, const json *, json &resp, bool,
               int64_t *) override
    {
        long long from = 0, to = 0;
        if (sscanf(path.c_str(), "/device/deviceList/v1.0?deviceType=2&fromIndex=%lld&toIndex=%lld", &from, &to) != 2)
            return Error::New("unexpected path " + path);
        pages.emplace_back(from, to);
        if (failing.count(from)) return Error::New("resultcode:42");
        json list = json::array();
        for (long long i = from; i <= to && i <= cameras; ++i) list.push_back({{"code", "C" + std::to_string(i)}});
        resp = {{"resultCode", 0},
                {"cameraBriefInfos",
                 {{"total", claimedTotal >= 0 ? claimedTotal : cameras},
                  {"indexRange", {{"fromIndex", from}, {"toIndex", lieToIndex ? 1 : std::min<long long>(to, cameras)}}},
                  {"cameraBriefInfoList", {{"cameraBriefInfo", list}}}}}};
        return Error();
    }
};

using Pages = std::vector<std::pair<int64_t, int64_t>>;

TEST(NvxProResource, CameraPagingAsksPagesUntilTheTotal)
{
    struct Case {
        const char *name;
        int64_t cameras, perQuery;
        std::set<int64_t> failing;
        bool lie;
        int64_t claimed;
        Pages pages;
        size_t got;
        std::string err;
    };
    const std::vector<Case> cases{
        {"250 by 100", 250, 100, {}, false, -1, {{1, 100}, {101, 200}, {201, 300}}, 250, ""},
        {"empty platform", 0, 100, {}, false, -1, {{1, 100}}, 0, ""},
        {"exact pages", 4, 2, {}, false, -1, {{1, 2}, {3, 4}}, 4, ""},
        // The middle page fails three times and is skipped.
        {"failed page skipped", 6, 2, {3}, false, -1, {{1, 2}, {3, 4}, {3, 4}, {3, 4}, {5, 6}}, 4, ""},
        // A platform that never reports reaching the total still ends.
        {"toIndex never reached", 5, 2, {}, true, -1, {{1, 2}, {3, 4}, {5, 6}}, 5, ""},
        // Nothing answers: three skipped pages in a row end the listing.
        {"platform stopped answering", 10, 2, {1, 3, 5}, false, -1,
         {{1, 2}, {1, 2}, {1, 2}, {3, 4}, {3, 4}, {3, 4}, {5, 6}, {5, 6}, {5, 6}}, 0, "too many failed pages"},
        // A total the platform does not hold ends at the first empty page.
        {"total it does not hold", 3, 2, {}, true, 1000000000000LL, {{1, 2}, {3, 4}, {5, 6}}, 3, ""},
        {"page size 1", 5, 1, {}, false, -1, {}, 0, "per_query_devices_num need > 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StubWrapper w;
        w.cameras = c.cameras;
        w.failing = c.failing;
        w.lieToIndex = c.lie;
        w.claimedTotal = c.claimed;
        PagingOptions o;
        o.perQuery = c.perQuery;
        std::vector<CameraBrief> cams;
        int64_t total = -1;
        Error err = GetDeviceList(w, 1, o, cams, total);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_EQ(w.pages, c.pages);
        EXPECT_EQ(cams.size(), c.got);
        if (c.err.empty() && !cams.empty()) {
            EXPECT_EQ(cams.front().code, "C1");
        }
    }
}

TEST(NvxProResource, ListingGivesIdsParentsTypesAndAbilities)
{
    DomainGroups d1{{}, {}};
    d1.route.domainCode = "D1";
    d1.route.domainName = "north";
    d1.groups = {{"G1", "hall", "0", "D1", 0}, {"G2", "gate", "G1", "D1", 0}};
    std::vector<CameraBrief> cams{{"C1#D1", "a", "0#D1", "D1", 2, 1},
                                  {"C2#D1", "b", "G7#D1", "D1", 3, 0},
                                  {"C3#D1", "c", "G2#D1", "D1", 1, 1},
                                  {"C4#D1", "d", "", "D1", 5, 1}};
    Listing l = BuildListing("P", {d1}, cams);
    ASSERT_EQ(l.orgs.size(), 3u);
    EXPECT_EQ(ToJSON(l.orgs[0]).dump(), R"({"org_id":"P_D1","org_name":"north","parent_id":"P"})");
    EXPECT_EQ(ToJSON(l.orgs[1]).dump(), R"({"org_id":"P_G1","org_name":"hall","parent_id":"P_D1"})");
    EXPECT_EQ(ToJSON(l.orgs[2]).dump(), R"({"org_id":"P_G2","org_name":"gate","parent_id":"P_G1"})");
    // Parents before the fix-up follow the group code; after it a parent
    // that is no organisation is the platform.
    std::vector<std::string> before;
    for (const auto &d : l.devices) before.push_back(d.parent_id);
    EXPECT_EQ(before, (std::vector<std::string>{"P_D1", "P_G7", "P_G2", "P_"}));
    FixDeviceParents("P", l);
    const std::vector<std::tuple<std::string, int64_t, json>> want{
        {"P_D1", 1, json::array({"talk", "ptz"})},
        {"P", 2, json::array({"talk"})},
        {"P_G2", 0, json::array({"talk"})},
        {"P", 0, json::array({"talk"})},
    };
    ASSERT_EQ(l.devices.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l.devices[i].parent_id, std::get<0>(want[i]));
        EXPECT_EQ(l.devices[i].type, std::get<1>(want[i]));
        EXPECT_EQ(json(l.devices[i].ability), std::get<2>(want[i]));
        EXPECT_EQ(l.devices[i].real_sn, cams[i].code);
        EXPECT_EQ(l.devices[i].device_id, "P_" + l.digests[i].first);
        EXPECT_EQ(l.digests[i].second, cams[i].code);
    }
    // The digest is the lower-case hex MD5 of the camera code.
    EXPECT_EQ(l.digests[0].first.size(), 32u);
    EXPECT_EQ(l.digests[0].first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ToJSON(l.devices[0]).dump().rfind(R"({"device_id":"P_)", 0), 0u);
}

TEST(NvxProResource, NoticesGoOutInBatches)
{
    NoticeHeader h{"T1", "P", "plat"};
    for (const auto &[n, batch, sizes] : std::vector<std::tuple<size_t, size_t, std::vector<size_t>>>{
             {5, 2, {2, 2, 1}}, {4, 2, {2, 2}}, {0, 2, {}}, {3, 100, {3}}}) {
        std::vector<nlohmann::ordered_json> entries;
        for (size_t i = 0; i < n; ++i) entries.push_back({{"org_id", std::to_string(i)}});
        auto out = BatchNotices("org_resource_notice", h, "orgs", entries, batch);
        std::vector<size_t> got;
        size_t next = 0;
        for (const auto &m : out) {
            got.push_back(m["param"]["orgs"].size());
            EXPECT_EQ(m["method"], "org_resource_notice");
            EXPECT_EQ(m["param"]["task_id"], "T1");
            EXPECT_EQ(m["param"]["platform_name"], "plat");
            for (const auto &e : m["param"]["orgs"]) EXPECT_EQ(e["org_id"], std::to_string(next++));
        }
        EXPECT_EQ(got, sizes);
    }
    EXPECT_EQ(FinishNotice(h).dump(),
              R"({"method":"platform_resource_finish","param":{"task_id":"T1","platform_id":"P","platform_name":"plat",)"
              R"("access_protocol":"QuanLoNvxPro","total_resource_count":0}})");
}

TEST(NvxProResource, DomainCodeIsTheTextAfterTheLastHash)
{
    for (const auto &[code, want] : std::vector<std::pair<std::string, std::string>>{
             {"C5#D1", "D1"}, {"C5", ""}, {"C5#", ""}, {"C5#X#D2", "D2"}, {"", ""}})
        EXPECT_EQ(DomainCodeOfCamera(code), want) << code;
}

}  // namespace
