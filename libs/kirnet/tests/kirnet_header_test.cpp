/*
 * Checks the header list, which keeps several values under one name regardless of case, and the
 * defaults of the request and response records that hold such a list.
 */
#include <gtest/gtest.h>

#include "kirnet/http/HttpTypes.h"

using namespace Brakmont::Kirnet;

namespace {

TEST(KirnetHeader, NamesCompareWithoutCaseAndSetReplaces)
{
    CHeader h;
    EXPECT_EQ(h.add("Host", "a"), 0);
    EXPECT_EQ(h.add("host", "b"), 0);  // the same name: a second value
    // get gives the first value added; the second is seen only through getHeaders.
    EXPECT_EQ(h.get("HOST"), "a");
    CHeader::HeaderMap all;
    h.getHeaders(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->second, (std::list<std::string>{"a", "b"}));

    EXPECT_EQ(h.set("Authorization", "x"), 0);
    EXPECT_EQ(h.set("authorization", "y"), 0);
    EXPECT_EQ(h.get("Authorization"), "y");
    EXPECT_TRUE(h.has("AUTHORIZATION"));
    h.del("AuThOrIzAtIoN");
    EXPECT_FALSE(h.has("Authorization"));
}

TEST(KirnetHeader, EmptyAndUnsafeNamesAreIgnored)
{
    CHeader h;
    struct Case {
        const char *name, *value;
    };
    // A line break in a name or value would end the header line and let the rest pass as a header
    // of its own, as "Injected: 1" would. Both add and set answer 1 and store nothing.
    const Case refused[] = {{"", "v"}, {"X-A\r\nX-B", "v"}, {"X-A", "v\r\nInjected: 1"}, {"X-A", "line\n"}};
    for (const Case &c : refused) {
        EXPECT_EQ(h.add(c.name, c.value), 1) << c.name;
        EXPECT_EQ(h.set(c.name, c.value), 1) << c.name;
    }
    CHeader::HeaderMap all;
    h.getHeaders(all);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(h.get(""), "");
    EXPECT_EQ(h.get("absent"), "");
    EXPECT_FALSE(h.has(""));
    h.del("");
    h.del("absent");
}

TEST(KirnetHeader, GetHeadersReplacesTheCallersMap)
{
    CHeader h;
    h.add("A", "1");
    // Starts with a foreign entry, which must be gone afterwards: the map is replaced, not merged.
    std::map<std::string, std::list<std::string>> out = {{"Old", {"x"}}};
    EXPECT_EQ(h.getHeaders(out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "A");
}

TEST(KirnetHeader, RecordDefaults)
{
    httpResponseT resp;
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.reason, "OK");
    EXPECT_TRUE(resp.body.empty());
    ASSERT_NE(resp.header, nullptr);
    EXPECT_FALSE(resp.header->has("Content-Type"));
    httpRequestT req;
    EXPECT_EQ(req.timeout, 5);
    EXPECT_EQ(req.retries, 3);
    EXPECT_EQ(req.port, 0);
    EXPECT_TRUE(req.host.empty() && req.method.empty() && req.uri.empty() && req.body.empty());
    EXPECT_TRUE(req.pathParams.empty() && req.queryParams.empty());
    ASSERT_NE(req.header, nullptr);
    // The header list lives on while another holder keeps it.
    std::shared_ptr<CHeader> kept;
    {
        httpRequestT r;
        r.header->add("K", "v");
        // The shared pointer keeps the list alive after its request is destroyed at the end of
        // this block.
        kept = r.header;
    }
    EXPECT_EQ(kept->get("k"), "v");
}

}  // namespace
