// The "apollo" section every service's file carries, read into a service's
// own record type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml_fields.h"

namespace y = svc::config::yaml;

namespace {

// A service's own record, member names as the services declare them.
struct OwnApollo {
    std::string AppID = "keep-app", Cluster = "keep-cluster";
    std::vector<std::string> Namespaces;
    std::string CacheDir, MetaAddr;
};

TEST(YamlApolloSection, ReadsEachKeyAndReportsTheFirstWrongOne)
{
    const struct {
        const char *what;
        const char *text;
        bool ok;
        const char *app;
        const char *cluster;
        size_t namespaces;
        const char *meta;
        const char *error_part;  // in the error text when not ok
    } cases[] = {
        {"all keys", "apollo:\n  app_id: a\n  cluster: c\n  namespaces: [n1, n2]\n  cache_dir: /d\n  meta_addr: m:1\n",
         true, "a", "c", 2, "m:1", ""},
        {"no section keeps the record", "log:\n  level: 1\n", true, "keep-app", "keep-cluster", 0, "", ""},
        {"some keys", "apollo:\n  cluster: c2\n", true, "keep-app", "c2", 0, "", ""},
        {"section not a mapping", "apollo: 5\n", false, "keep-app", "keep-cluster", 0, "", "apollo"},
        {"list where text belongs", "apollo:\n  app_id: [x]\n  meta_addr: m\n", false, "keep-app", "keep-cluster", 0,
         "m", "apollo.app_id"},
        {"text where a list belongs", "apollo:\n  namespaces: one\n", false, "keep-app", "keep-cluster", 0, "",
         "apollo.namespaces"},
    };
    for (const auto &c : cases) {
        YAML::Node root;
        ASSERT_TRUE(y::Parse(c.text, root).ok()) << c.what;
        OwnApollo a;
        y::Reader r;
        y::ReadApolloSection(r, root, a);
        EXPECT_EQ(r.err.ok(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_NE(std::string(r.err.c_str()).find(c.error_part), std::string::npos) << r.err.c_str();
        }
        EXPECT_EQ(a.AppID, c.app) << c.what;
        EXPECT_EQ(a.Cluster, c.cluster) << c.what;
        EXPECT_EQ(a.Namespaces.size(), c.namespaces) << c.what;
        EXPECT_EQ(a.MetaAddr, c.meta) << c.what;
    }
}

}  // namespace
