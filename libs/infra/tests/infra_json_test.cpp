#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "infra/Utils/JsonNode.h"

using namespace Brakmont::Infra;

namespace {

// A parsed document that the test owns; nodes only view it.
struct Doc {
    explicit Doc(const char *text) : root(cJSON_Parse(text)) {}
    ~Doc() { cJSON_Delete(root); }
    CJsonNode node() const { return CJsonNode(root); }
    cJSON *root;
};

TEST(InfraJson, WriterPrintsMembersInOrder)
{
    CJsonWriter w;
    EXPECT_EQ(w.addChild("a", 1), 0);
    EXPECT_EQ(w.addChild("b", "x"), 0);
    EXPECT_EQ(w.addTrue("c"), 0);
    EXPECT_EQ(w.string(), "{\n\t\"a\":\t1,\n\t\"b\":\t\"x\",\n\t\"c\":\ttrue\n}");
}

TEST(InfraJson, Arrays)
{
    CJsonWriter w;
    const int ints[] = {1, 2, 3};
    const char *const texts[] = {"p", "q"};
    EXPECT_EQ(w.addArray("i", ints, 3), 0);
    EXPECT_EQ(w.addArray("e", ints, 0), 0);
    EXPECT_EQ(w.addArray("t", texts, 2), 0);
    Doc d(w.string().c_str());
    EXPECT_EQ(d.node().child("i").arraySize(), 3);
    EXPECT_EQ(d.node().child("e").arraySize(), 0);
    std::string q;
    EXPECT_EQ(d.node().child("t").arrayNode(1).value(q), 0);
    EXPECT_EQ(q, "q");
    EXPECT_FALSE(d.node().child("i").arrayNode(3).valid());
    EXPECT_FALSE(d.node().child("i").arrayNode(-1).valid());
    EXPECT_EQ(d.node().child("t").arrayNode(0).arraySize(), -1);  // not an array
}

TEST(InfraJson, TypedReads)
{
    Doc d("{\"a\": 3.9, \"s\": \"txt\", \"t\": true, \"f\": false, \"n\": 5}");
    int i = -1;
    EXPECT_EQ(d.node().child("A").value(i), 0);  // letter case ignored
    EXPECT_EQ(i, 3);
    int untouched = 77;
    EXPECT_EQ(d.node().child("s").value(untouched), -1);
    EXPECT_EQ(untouched, 77);
    double x = 0;
    EXPECT_EQ(d.node().child("a").value(x), 0);
    EXPECT_DOUBLE_EQ(x, 3.9);
    bool b = false;
    EXPECT_EQ(d.node().child("t").value(b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(d.node().child("f").value(b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(d.node().child("n").value(b), -1);
    EXPECT_FALSE(d.node().child("missing").valid());
    EXPECT_EQ(CJsonNode().string(), "");
    EXPECT_FALSE(CJsonNode().child("a").valid());
    CJsonNode view = d.node();
    EXPECT_EQ(view.deleteChild("S"), 0);
    EXPECT_FALSE(d.node().child("s").valid());
    EXPECT_EQ(view.deleteChild("absent"), 0);
    EXPECT_EQ(CJsonNode().deleteChild("a"), -1);
}

TEST(InfraJson, CopiesViewTheSameItem)
{
    CJsonWriter w;
    CJsonNode child;
    child.addChild("k", 1);
    CJsonNode copy = child;
    copy.addChild("m", 2);
    int m = 0;
    EXPECT_EQ(child.child("m").value(m), 0);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(w.addChild("sub", child), 0);
    // Attached: the writer's tree owns it now and shows later members.
    copy.addChild("late", 3);
    Doc d(w.string().c_str());
    int late = 0;
    EXPECT_EQ(d.node().child("sub").child("late").value(late), 0);
    EXPECT_EQ(late, 3);
}

// Built and never attached: the node frees its tree (the leak checker of
// the sanitized build fails this program otherwise).
TEST(InfraJson, StandaloneTreesAreFreed)
{
    for (int i = 0; i < 100; ++i) {
        CJsonNode n;
        n.addChild("a", i);
        n.addChild("s", "text");
        CJsonNode arr;
        arr.addArray(n);
        CJsonNode holder;
        holder.addChild("arr", arr);
    }
    SUCCEED();
}

// A node that already belongs to a tree is attached as a copy: the item
// never has two owners.
TEST(InfraJson, AttachingAMemberOfAnotherTreeCopiesIt)
{
    CJsonWriter a;
    CJsonWriter b;
    a.addChild("x", 1);
    Doc d("{\"inner\": {\"v\": 1}}");
    CJsonNode inner = d.node().child("inner");
    EXPECT_EQ(a.addChild("copy", inner), 0);
    EXPECT_EQ(b.addChild("copy", inner), 0);
    EXPECT_NE(a.string().find("\"v\":\t1"), std::string::npos);
    EXPECT_NE(b.string().find("\"v\":\t1"), std::string::npos);
}

}  // namespace
