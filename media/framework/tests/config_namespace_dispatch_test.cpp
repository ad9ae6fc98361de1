// The loop that hands the centre's namespaces to a server's handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_center.h"

namespace {

// An empty value adds no property at all, so a handler must test for an empty list before it reads
// the first entry.
ApolloNamespace ns(const std::string &name, const std::string &value = "")
{
    ApolloNamespace n;
    n.namespace_name = name;
    if (!value.empty()) n.properties.push_back({name + ".key", value});
    return n;
}

// Handlers that record what they were given and fail on the value "fail".
struct Recorder {
    // The handlers capture `this` and all append to this one list, so its order is the order of
    // calls across handlers. The recorder must outlive them.
    std::vector<std::string> seen;
    std::vector<NamespaceHandler> handlers()
    {
        auto h = [this](const ApolloNamespace &n) {
            seen.push_back(n.namespace_name);
            return !n.properties.empty() && n.properties[0].value == "fail" ? 7 : 0;
        };
        return {{"a", h}, {"b", h}, {"c", h}};
    }
};

TEST(NamespaceDispatch, HandsEachKnownNameToItsHandlerInOrder)
{
    struct Case {
        const char *what;
        std::vector<ApolloNamespace> in;
        int result;
        std::vector<std::string> seen;
    };
    // Order comes from the input, not the handler table: b, a, c is seen as b, a, c although the
    // table lists a first. The 7 from a failing handler comes back as it is when no report is
    // passed.
    const Case cases[] = {
        {"nothing", {}, 0, {}},
        {"all known", {ns("b"), ns("a"), ns("c")}, 0, {"b", "a", "c"}},
        {"unknown names passed over", {ns("x"), ns("a"), ns("saas.redis")}, 0, {"a"}},
        {"a name twice is handled twice", {ns("a"), ns("a")}, 0, {"a", "a"}},
        {"stops at the first failure", {ns("a"), ns("b", "fail"), ns("c")}, 7, {"a", "b"}},
        {"failure first", {ns("c", "fail"), ns("a")}, 7, {"c"}},
    };
    for (const auto &c : cases) {
        Recorder r;
        EXPECT_EQ(c.result, dispatch_namespaces(c.in, r.handlers())) << c.what;
        EXPECT_EQ(c.seen, r.seen) << c.what;
    }
}

TEST(NamespaceDispatch, ReportSeesEveryNamespaceAndDecidesTheFailureResult)
{
    Recorder r;
    std::vector<std::string> begun;
    std::vector<std::string> failed;
    NamespaceDispatchReport report;
    // The index is the position in the input, counting unknown names: x takes 0, so b is reported
    // as "2b". Nothing begins for c, because b fails first.
    report.begin = [&](size_t i, const ApolloNamespace &n) { begun.push_back(std::to_string(i) + n.namespace_name); };
    report.failed = [&](size_t i, const ApolloNamespace &n, int ret) {
        failed.push_back(std::to_string(i) + n.namespace_name + "=" + std::to_string(ret));
        // This return value replaces the handler's 7 as the result of the whole dispatch.
        return -1;
    };
    EXPECT_EQ(-1, dispatch_namespaces({ns("x"), ns("a"), ns("b", "fail"), ns("c")}, r.handlers(), report));
    EXPECT_EQ((std::vector<std::string>{"0x", "1a", "2b"}), begun);
    EXPECT_EQ((std::vector<std::string>{"2b=7"}), failed);

    // The callbacks hold references to these lists, so entries from the first dispatch would
    // otherwise show up in the second check.
    begun.clear();
    failed.clear();
    EXPECT_EQ(0, dispatch_namespaces({ns("a"), ns("y")}, r.handlers(), report));
    EXPECT_EQ((std::vector<std::string>{"0a", "1y"}), begun);
    EXPECT_TRUE(failed.empty());
}

TEST(NamespaceDispatch, AHandlerWithoutFunctionTakesTheNamespaceInUnchanged)
{
    // The value "fail" would give 7 from a `Recorder` handler; with a null function the name is
    // still accepted and the result is 0.
    const std::vector<NamespaceHandler> handlers = {{"a", nullptr}};
    EXPECT_EQ(0, dispatch_namespaces({ns("a", "fail")}, handlers));
}

}  // namespace
