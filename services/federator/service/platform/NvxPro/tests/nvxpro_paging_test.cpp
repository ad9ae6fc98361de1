// The camera listing against the fake platform over HTTPS: honest pages
// read to their total, a platform that claims far more cameras than it
// holds and repeats them page after page, and a page that comes a byte now
// and then.  The listing must end on what the platform delivers, keep each
// camera once, and give a slow page no more than a page's time — the
// ending is read from the client's own time-out, not from the test's clock.
#include <gtest/gtest.h>

#include <set>

#include "log/log.h"
#include "resource.h"
#include "tests/support/fake_nvxpro.h"
#include "tests/support/log_watch.h"
#include "wrapper/open_api_wrapper.h"

using namespace federator::nvxpro;
using nlohmann::json;
using qorv::test::FakeNvxPro;
using qorv::test::LogWatch;

namespace {

const char *kUser = "gateway";
const char *kPassword = "Paging-Pa55";
const char *kList = "/device/deviceList/v1.0";

class NvxProPaging : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(0);
        fake = new FakeNvxPro(kUser, kPassword);
        ASSERT_EQ(fake->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override
    {
        fake->claim_total(std::nullopt);
        fake->clear_requests();
        client = std::make_unique<V810Wrapper>(WrapperOptions{fake->ca_file()});
        ASSERT_TRUE(client->Login(GetTaskid(), "127.0.0.1", kUser, kPassword, fake->port(), "plat-1").ok());
    }
    // `n` cameras C1..Cn of one domain.
    static void hold(int n)
    {
        json cams = json::array();
        for (int i = 1; i <= n; ++i)
            cams.push_back({{"code", "C" + std::to_string(i) + "#D1"}, {"name", "cam " + std::to_string(i)},
                            {"deviceGroupCode", "0"}, {"domainCode", "D1"}, {"type", 2}, {"status", 1}});
        fake->set_resources(json::array(), {}, cams);
    }
    // The fromIndex of each camera page asked, in order.
    static std::vector<long long> pagesAsked()
    {
        std::vector<long long> out;
        for (const auto &r : fake->requests())
            if (r.path == kList) {
                auto p = r.query.find("fromIndex=");
                out.push_back(std::stoll(r.query.substr(p + 10)));
            }
        return out;
    }
    static std::vector<std::string> codes(const std::vector<CameraBrief> &cams)
    {
        std::vector<std::string> out;
        for (const auto &c : cams) out.push_back(c.code.substr(0, c.code.find('#')));
        return out;
    }

    static FakeNvxPro *fake;
    std::unique_ptr<V810Wrapper> client;
};
FakeNvxPro *NvxProPaging::fake = nullptr;

TEST_F(NvxProPaging, PagesEndOnWhatThePlatformDelivers)
{
    struct Case {
        const char *name;
        int held;
        std::optional<long long> claimed;
        std::vector<long long> pages;
        std::vector<std::string> got;
        bool claimLogged;
    };
    const std::vector<Case> cases{
        {"honest, last page partial", 5, std::nullopt, {1, 3, 5}, {"C1", "C2", "C3", "C4", "C5"}, false},
        {"honest, exact pages", 4, std::nullopt, {1, 3}, {"C1", "C2", "C3", "C4"}, false},
        // 10^9 claimed, the pages past the five held repeat them: the page
        // that brings nothing new ends the listing, each camera kept once.
        {"lying total, repeating pages", 5, 1000000000LL, {1, 3, 5, 7}, {"C1", "C2", "C3", "C4", "C5"}, true},
        {"lying total, two cameras", 2, 1000000000LL, {1, 3}, {"C1", "C2"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hold(c.held);
        fake->claim_total(c.claimed);
        fake->clear_requests();
        LogWatch log;
        PagingOptions o;
        o.perQuery = 2;
        std::vector<CameraBrief> cams;
        int64_t total = 0;
        Error err = GetDeviceList(*client, 7, o, cams, total);
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(pagesAsked(), c.pages);
        EXPECT_EQ(codes(cams), c.got);
        auto claims = log.matching("GetDeviceList platform claimed total:");
        if (c.claimLogged) {
            ASSERT_EQ(claims.size(), 1u);
            EXPECT_NE(claims[0].find("total:1000000000, delivered " + std::to_string(c.held) + " distinct cameras"),
                      std::string::npos)
                << claims[0];
        } else {
            EXPECT_TRUE(claims.empty()) << claims[0];
        }
    }
}

// The middle page comes a byte now and then, each wait far shorter than the
// response time-out: its page time ends it (asked once, not again), the
// listing goes on with the pages after it.
TEST_F(NvxProPaging, DrippingPageEndsAtItsPageTime)
{
    hold(6);
    fake->drip_page(3, 50);
    LogWatch log;
    PagingOptions o;
    o.perQuery = 2;
    o.pageSeconds = 2;
    std::vector<CameraBrief> cams;
    int64_t total = 0;
    Error err = GetDeviceList(*client, 8, o, cams, total);
    fake->drip_page(3, 0);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(pagesAsked(), (std::vector<long long>{1, 3, 5}));
    EXPECT_EQ(codes(cams), (std::vector<std::string>{"C1", "C2", "C5", "C6"}));
    auto failed = log.matching("GetDeviceList formIndex:3 toIndex:4 failed:");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("reply not whole within 2 s"), std::string::npos) << failed[0];
}

}  // namespace
