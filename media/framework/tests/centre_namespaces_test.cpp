// The media servers' one configuration-centre client as a server's list
// drives it: which namespaces of a reply become which properties, the line
// of a reply without "configurations", and which namespaces the shared
// handlers of the configuration take in (listed and handled, listed but
// only followed, not listed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centrewire/centre.h"
#include "config/centre_namespaces.h"
#include "config/tolm_config.h"
#include "config/apollo_client.h"

namespace {

// The properties a list's parser makes of one "configurations" object, as
// "key=value;" text; "refused" when the parser leaves the namespace out,
// "-" when the list has no parser of that name.
std::string parsed(const CentreProfile &profile, const std::string &name, const char *configurations)
{
    // The object as the centre core reads it out of a reply.
    const centrewire::ConfigReply reply =
        centrewire::parse_config(std::string("{\"configurations\":") + (configurations ? configurations : "null") + "}");
    const void *conf = reply.has_configurations ? &reply.configurations : nullptr;
    std::string out = "-";
    for (const NamespaceParser &p : centre_parsers(profile)) {
        if (p.name != name) continue;
        ApolloNamespace ns;
        if (p.parse(conf, ns) != 0) {
            out = "refused";
            break;
        }
        out.clear();
        for (const ApolloProperty &prop : ns.properties) out += prop.key + "=" + prop.value + ";";
        break;
    }
    return out;
}

TEST(CentreNamespaces, AListNamesTheKeysThatBecomeProperties)
{
    CentreProfile narrow{{centre::elb_inside({"unitdesk"}), centre::register_center(), centre::https()}, "http"};
    CentreProfile wide = framework_centre_profile();
    struct Case {
        const char *what;
        const CentreProfile &profile;
        const char *name;
        const char *conf;
        const char *expect;
    } cases[] = {
        {"narrowed endpoint list", narrow, "global.elb.inside",
         R"({"global.elb.inside.unitdesk":"u:1","global.elb.inside.vodserve":"v:2"})", "global.elb.inside.unitdesk=u:1;"},
        {"all four endpoints", wide, "global.elb.inside",
         R"({"global.elb.inside.vodserve":"v:2","global.elb.inside.unitdesk":"u:1","other":"x"})",
         "global.elb.inside.unitdesk=u:1;global.elb.inside.vodserve=v:2;"},
        {"keys in the list's order, a number kept as its JSON", narrow, "global.register.center",
         R"({"global.register.center.addr":"h","global.register.center.port":6379})",
         "global.register.center.port=6379;global.register.center.addr=h;"},
        {"empty configurations", narrow, "https", "{}", ""},
        {"no configurations: left out", narrow, "https", nullptr, "refused"},
        {"not in the list", narrow, "paas.jwt.stream", R"({"paas.jwt.stream.secret.current":"c"})", "-"},
        {"followed without handling still parses", wide, "saas.redis", R"({"saas.redis.addr":"r"})",
         "saas.redis.addr=r;"},
    };
    for (const Case &k : cases) EXPECT_EQ(parsed(k.profile, k.name, k.conf), k.expect) << k.what;
    ASSERT_NE(wide.find("saas.redis"), nullptr);
    EXPECT_FALSE(wide.find("saas.redis")->handled);
    EXPECT_EQ(wide.find("https"), nullptr);
}

// The client's scheme: the profile's, else the configuration's answer.
class SchemeProbe : public ApolloClient {
public:
    using ApolloClient::ApolloClient;
    using ApolloClient::request_scheme;
};

TEST(CentreNamespaces, TheProfileOrTheConfigurationNamesTheScheme)
{
    CentreProfile plain{{centre::jwt_stream()}, "http"};
    CentreProfile open{{centre::jwt_stream()}, ""};
    SchemeProbe a(APOLLO_LOG_TAG, nullptr, plain, [] { return std::string("https"); });
    SchemeProbe b(APOLLO_LOG_TAG, nullptr, open, [] { return std::string("https"); });
    EXPECT_EQ(a.request_scheme(), "http");
    EXPECT_EQ(b.request_scheme(), "https");
}

// The configuration hands a namespace to its shared handler only when its
// list names it as handled.  The namespaces used carry no secret, so no key
// agent is asked.
TEST(CentreNamespaces, SharedHandlersTakeInWhatTheListHandles)
{
    ApolloNamespace elb{"app", "global.elb.inside", "r1", {{"global.elb.inside.vodserve", "10.9.8.7:8093"}}};
    ApolloNamespace reg{"app", "global.register.center", "r2", {{"global.register.center.port", "6390"}}};
    ApolloNamespace https{"app", "https", "r3", {{"pemPath", "/centre.pem"}, {"keyPath", "/centre.key"}}};
    ApolloNamespace other{"app", "common", "r4", {{"x", "y"}}};
    CentreNamespace elb_followed = centre::elb_inside();
    elb_followed.handled = false;
    struct Case {
        const char *what;
        CentreProfile profile;
        std::string vodserve;
        uint16_t redis_port;
        std::string cert;
    } cases[] = {
        {"all handled", {{centre::elb_inside(), centre::register_center(), centre::https()}, ""}, "10.9.8.7", 6390,
         "/centre.pem"},
        {"elb only followed", {{elb_followed, centre::register_center()}, ""}, "", 6390, ""},
        {"framework list", framework_centre_profile(), "10.9.8.7", 0, ""},
        {"empty list", {}, "", 0, ""},
    };
    for (const Case &k : cases) {
        TolmConfig cfg;
        cfg.set_centre_profile(k.profile);
        ASSERT_EQ(cfg.callbackOnLoadNamespaces({elb, other, reg, https}), 0) << k.what;
        EXPECT_EQ(cfg.get_vodserve_server_addr(), k.vodserve) << k.what;
        EXPECT_EQ(cfg.get_paas_redis_port(), k.redis_port) << k.what;
        EXPECT_EQ(cfg.get_player_tls_cert_path(), k.cert) << k.what;
    }
}

}  // namespace
