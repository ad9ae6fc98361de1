// The sections every service's file carries ("apollo", "log",
// "api_service", database, broker and Redis endpoints), read into a service's own record types, and
// the document check of a service's file.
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

struct OwnLog {
    int64_t Level = 9;
    std::string Path = "keep";
};
struct OwnEndpoint {
    std::string UserName = "u0", Password = "p0", Host = "h0";
    int64_t Port = 1;
};

TEST(YamlServiceFile, OnlyAMappingOrNothingIsAServiceFile)
{
    const struct {
        const char *text;
        bool ok;
        const char *error;
    } cases[] = {
        {"", true, ""},
        {"log:\n  level: 1\n", true, ""},
        {"- a\n- b\n", false, "yaml: the document is not a mapping"},
        {"just text\n", false, "yaml: the document is not a mapping"},
        {"a: [1\n", false, "yaml: line"},
    };
    for (const auto &c : cases) {
        YAML::Node root;
        svc::Error err = y::ParseMapping(c.text, root);
        EXPECT_EQ(err.ok(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(std::string(err.c_str()).rfind(c.error, 0), 0u) << err.c_str();
        }
    }
}

TEST(YamlServiceFile, LogAndEndpointSectionsFillWhatTheyName)
{
    const struct {
        const char *what;
        const char *text;
        bool ok;
        const char *error_part;
        OwnLog log;
        OwnEndpoint db;     // "mysql", read with its user
        OwnEndpoint redis;  // "redis": no user
    } cases[] = {
        {"all keys",
         "log:\n  level: 2\n  path: /l\nmysql:\n  username: u\n  password: p\n  ip: 10.0.0.1\n  port: 3306\n"
         "redis:\n  username: not-read\n  password: rp\n  ip: 10.0.0.2\n  port: 6379\n",
         true, "", {2, "/l"}, {"u", "p", "10.0.0.1", 3306}, {"u0", "rp", "10.0.0.2", 6379}},
        {"absent sections keep the records", "other: 1\n", true, "", {}, {}, {}},
        {"some keys", "mysql:\n  port: 7\nlog:\n  path: /p\n", true, "", {9, "/p"}, {"u0", "p0", "h0", 7}, {}},
        {"a section that is no mapping", "mysql: 5\nredis:\n  port: 2\n", false, "mysql", {}, {},
         {"u0", "p0", "h0", 2}},
        {"text where a number belongs", "redis:\n  port: many\n  ip: x\n", false, "redis.port", {}, {},
         {"u0", "p0", "x", 1}},
        {"the first wrong key is the one named", "log:\n  level: high\nmysql:\n  port: low\n", false, "log.level",
         {}, {}, {}},
    };
    for (const auto &c : cases) {
        YAML::Node root;
        ASSERT_TRUE(y::ParseMapping(c.text, root).ok()) << c.what;
        OwnLog log;
        OwnEndpoint db, redis;
        y::Reader r;
        y::ReadLogSection(r, root, log);
        y::ReadLoginSection(r, root, "mysql", db);
        y::ReadRedisSection(r, root, "redis", redis);
        EXPECT_EQ(r.err.ok(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_NE(std::string(r.err.c_str()).find(c.error_part), std::string::npos) << r.err.c_str();
        }
        EXPECT_EQ(log.Level, c.log.Level) << c.what;
        EXPECT_EQ(log.Path, c.log.Path) << c.what;
        for (auto [got, want] : {std::make_pair(&db, &c.db), std::make_pair(&redis, &c.redis)}) {
            EXPECT_EQ(got->UserName, want->UserName) << c.what;
            EXPECT_EQ(got->Password, want->Password) << c.what;
            EXPECT_EQ(got->Host, want->Host) << c.what;
            EXPECT_EQ(got->Port, want->Port) << c.what;
        }
    }
}

// Two services' own "api_service" records: one with a LAN address, one
// without.
struct ApiWithLan {
    std::string ListeningIP;
    int64_t ListeningPort = 0;
    std::string LanAddr, CertPath, KeyPath, KeyPassword;
};
struct ApiWithoutLan {
    std::string ListeningIP;
    int64_t ListeningPort = 0;
    std::string CertPath, KeyPath, KeyPassword;
};

TEST(YamlServiceFile, ApiServiceSectionReadsTheKeysTheRecordHas)
{
    const char *text = "api_service:\n  listening_ip: 0.0.0.0\n  listening_port: 8443\n  lan_addr: 10.0.0.9\n"
                       "  cert_path: /c.pem\n  key_path: /k.pem\n  key_password: enc\n";
    YAML::Node root;
    ASSERT_TRUE(y::ParseMapping(text, root).ok());
    ApiWithLan a;
    ApiWithoutLan b;
    y::Reader r;
    y::ReadApiServiceSection(r, root, a);
    y::ReadApiServiceSection(r, root, b);
    ASSERT_TRUE(r.err.ok()) << r.err.c_str();
    EXPECT_EQ(a.ListeningIP, "0.0.0.0");
    EXPECT_EQ(a.ListeningPort, 8443);
    EXPECT_EQ(a.LanAddr, "10.0.0.9");
    EXPECT_EQ(a.CertPath, "/c.pem");
    EXPECT_EQ(a.KeyPath, "/k.pem");
    EXPECT_EQ(a.KeyPassword, "enc");
    EXPECT_EQ(b.ListeningIP, "0.0.0.0");
    EXPECT_EQ(b.ListeningPort, 8443);
    EXPECT_EQ(b.KeyPassword, "enc");

    ASSERT_TRUE(y::ParseMapping("api_service:\n  listening_port: web\n", root).ok());
    y::Reader bad;
    y::ReadApiServiceSection(bad, root, b);
    EXPECT_NE(std::string(bad.err.c_str()).find("api_service.listening_port"), std::string::npos) << bad.err.c_str();
}

}  // namespace
