// The gateways' MQ worker: the room their status notices take in the queue
// (logins and logouts ahead of catalogue churn, churn counted against the
// platform or device it is about), and the line a refused publish writes,
// bounded however many are refused.  No broker: a worker that was never
// started keeps what it queues, so its queue fills.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "gateway/middleware.h"
#include "log/log.h"

using namespace gb28181::gateway;
using svc::mq::MessageClass;
using Json = nlohmann::ordered_json;

namespace {

TEST(GatewayStatusNotice, LoginsAndLogoutsGoAheadAndTheRestIsChurnOfItsPlatform)
{
    struct Case {
        const char *routingKey;
        Json body;
        MessageClass cls;
        const char *key;
    };
    const Case cases[] = {
        {"platform.status.login", {{"method", "login"}, {"param", {{"device_id", "P1"}}}}, MessageClass::kNotice, ""},
        {"platform.status.logout", {{"method", "logout"}, {"param", {{"device_id", "P1"}}}}, MessageClass::kNotice, ""},
        {"device.status.logout", {{"method", "logout"}, {"param", {{"device_id", "D1"}}}}, MessageClass::kNotice, ""},
        {"platform.status.platform_resource_notice",
         {{"method", "device_resource_notice"}, {"param", {{"task_id", "t"}, {"platform_id", "P2"}}}},
         MessageClass::kChurn, "P2"},
        {"platform.status.device_changed_notice",
         {{"method", "device_add"}, {"param", {{"platform_id", "P3"}, {"device_id", "D9"}}}}, MessageClass::kChurn,
         "P3"},
        {"device.status.channel_state_notice",
         {{"method", "channel_state_notice"}, {"param", {{"device_id", "D2"}}}}, MessageClass::kChurn, "D2"},
        {"device.status.channel_name_notice", {{"method", "x"}, {"param", "not an object"}}, MessageClass::kChurn, ""},
        {"device.status.login_history", {{"param", {{"device_id", 7}}}}, MessageClass::kChurn, ""},
    };
    for (const Case &c : cases) {
        Message m;
        ASSERT_TRUE(BuildStatusMessage(1, "test", "device.status.exchange", "topic", c.routingKey, c.body, m).ok());
        EXPECT_EQ(m.Class, c.cls) << c.routingKey;
        EXPECT_EQ(m.Key, c.key) << c.routingKey;
    }
    Message text;
    ASSERT_TRUE(BuildStatusMessageText(1, "gbsignal", "device.status.exchange", "topic", "device.status.login",
                                       R"({"method":"login","param":{"device_id":"D3"}})", text)
                    .ok());
    EXPECT_EQ(text.Class, MessageClass::kNotice);
}

// A flood of catalogue churn into a full queue: the worker's WARN line and
// the sender's ERROR line are each written a few times, each after the
// first with the number left out since, and together the lines and their
// numbers count every refusal.  The queue keeps the room its notices need.
TEST(GatewayMqWorker, RefusedPublishesOfAFloodAreLoggedBounded)
{
    char dir[] = "/tmp/gb28181_mq_worker_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(svc::log::Init(svc::log::kInfo, dir, true, 64 << 20, "gb28181_mq_worker_test").ok());
    constexpr int64_t kIntervalMs = 200;
    svc::mq::SenderOptions o;
    o.queueCapacity = 8;
    o.dropLogIntervalMs = kIntervalMs;
    MqWorker worker(o);
    Message churn;
    ASSERT_TRUE(BuildStatusMessage(7, "federator", "platform.status.exchange", "topic",
                                   "platform.status.device_changed_notice",
                                   {{"method", "device_add"}, {"param", {{"platform_id", "P1"}}}}, churn)
                    .ok());
    const auto start = std::chrono::steady_clock::now();
    uint64_t refused = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
        if (worker.Publish(churn).failed()) ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 50));
    if (worker.Publish(churn).failed()) ++refused;
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One platform's churn holds a quarter of the queue: the rest is room.
    EXPECT_EQ(worker.Sender().Queued(), 2u);
    EXPECT_EQ(worker.Sender().Dropped(MessageClass::kChurn), refused);
    svc::log::Flush();
    const std::string file = svc::log::CurrentFile();
    svc::log::Close();

    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << file;
    const std::regex leftOut(R"(\((\d+) like it not logged\))");
    const std::string channel = ChannelID("platform.status.exchange", "topic");
    struct Tally {
        uint64_t lines = 0, counted = 0;
    } worker_lines, sender_lines;
    for (std::string line; std::getline(in, line);) {
        Tally *t = nullptr;
        if (line.find("[WARN] tag:7, publish to " + channel + " failed, mq: message buffer queue is full") !=
            std::string::npos)
            t = &worker_lines;
        else if (line.find("[mq] message buffer share of P1 is full, already 2") != std::string::npos)
            t = &sender_lines;
        if (t == nullptr) continue;
        ++t->lines;
        std::smatch n;
        if (std::regex_search(line, n, leftOut)) t->counted += std::stoull(n[1]);
    }
    EXPECT_GT(refused, 1000u);
    const uint64_t bound = static_cast<uint64_t>(ran * 1000 / kIntervalMs) + 2;
    for (const Tally *t : {&worker_lines, &sender_lines}) {
        EXPECT_GE(t->lines, 2u);
        EXPECT_LE(t->lines, bound);
        EXPECT_EQ(t->lines + t->counted, refused);
    }
}

}  // namespace
