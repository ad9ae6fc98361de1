// The alarm service's configuration: its YAML keys and defaults, the broker
// URI, and the configuration-centre handlers that need no key agent (plain
// and number keys, the collector settings).
#include <gtest/gtest.h>

#include "alertdesk/config/config.h"
#include "alertdesk/service/metrics.h"
#include "config/namespace_handlers.h"
#include "log/log.h"
#include "mq/mq_sender.h"

namespace {

namespace cfgns = alertdesk::config;
using svc::config::ApolloNamespace;

ApolloNamespace ns(const std::string &name, std::vector<std::pair<std::string, std::string>> props)
{
    ApolloNamespace n;
    n.NamespaceName = name;
    for (auto &p : props) n.Properties.push_back({p.first, p.second});
    return n;
}

TEST(AlertdeskConfig, YamlKeysAndBrokerTransport)
{
    cfgns::ServiceConfig c;
    ASSERT_TRUE(cfgns::UnmarshalServiceConfig("configuration_center: local\n"
                                              "api_service: {listening_ip: 10.1.1.1, listening_port: 8070}\n"
                                              "alarm_expired_hours: 5\narchivist_addr: a:1\npaas_elb_addr: e:2\n"
                                              "rabbitmq: {username: u, password: 'p@ss:/%', ip: h, port: 5671}\n",
                                              c)
                    .ok());
    EXPECT_TRUE(c.Local());
    EXPECT_EQ(c.APIService.ListeningIP, "10.1.1.1");
    EXPECT_EQ(c.AlarmExpiredHours, 5);
    EXPECT_TRUE(c.Rabbitmq.TLS);  // not 5672: TLS unless said otherwise
    // The password survives characters that mean something in a URI.
    svc::mq::AmqpURI u;
    ASSERT_TRUE(svc::mq::ParseAmqpURI(cfgns::BrokerURI(c.Rabbitmq), u).ok());
    EXPECT_TRUE(u.tls);
    EXPECT_EQ(u.password, "p@ss:/%");
    EXPECT_EQ(u.port, 5671);
    cfgns::ServiceConfig d;
    ASSERT_TRUE(cfgns::UnmarshalServiceConfig("rabbitmq: {port: 15672, tls: false}\n", d).ok());
    EXPECT_FALSE(d.Rabbitmq.TLS);
    EXPECT_TRUE(cfgns::UnmarshalServiceConfig("alarm_expired_hours: many\n", d).failed());
}

TEST(AlertdeskConfig, CentreHandlersApplyTheirKeys)
{
    cfgns::ServiceConfig &c = cfgns::GetConfig();
    c.Reset();
    cfgns::InstallNamespaceHandlers();
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("common", {{"alarm_expired_hours", "12"}, {"archivist_addr", "rec:9"}, {"jwt_interface_expire", "90"}}),
                     ns("global.elb.inside", {{"global.elb.inside.archivist", "ar:1"}, {"global.elb.inside.orvane", "or:2"}}),
                     ns("api_service", {{"listening_port", "8071"}}),
                     ns("not.ours", {{"x", "y"}})})
                    .ok());
    cfgns::RuntimeValues v = c.Snapshot();
    EXPECT_EQ(v.AlarmExpiredHours, 12);
    EXPECT_EQ(v.ArchivistAddr, "rec:9");
    EXPECT_EQ(v.ArchivistInner, "ar:1");
    EXPECT_EQ(v.OrvaneInner, "or:2");
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 90);
    EXPECT_EQ(c.APIService.ListeningPort, 8071);
    // A number that is not one fails the handler and keeps the old value.
    EXPECT_TRUE(svc::config::handleLoadNamespaces({ns("common", {{"jwt_interface_expire", "soon"}})}).failed());
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 90);
    // Collector settings: a bad value is skipped, the others still apply.
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("collector.alertdesk", {{"Num_of_database_operation_failures", "x"}, {"Num_of_alarm_messages_received", "15"}}),
                     ns("collector.common", {{"listening_port", "1988"}})})
                    .ok());
    EXPECT_EQ(alertdesk::service::GetCollectionConfig().getInterval("Num_of_alarm_messages_received"), 15);
    EXPECT_EQ(alertdesk::service::GetCollectionConfig().getInterval("Num_of_database_operation_failures"), 60);
    EXPECT_EQ(alertdesk::service::GetCollectionConfig().getListeningPort(), 1988);
}

}  // namespace
