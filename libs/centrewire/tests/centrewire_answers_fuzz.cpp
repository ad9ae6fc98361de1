// Randomized answers of the configuration centre for the answer readers
// and the follow state's decisions: whatever the bytes, a reader returns a
// result without a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "centrewire/centre.h"

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string seeds[] = {
        "[{\"namespaceName\":\"common\",\"notificationId\":7,\"messages\":{\"details\":{\"common\":7}}}]",
        "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"common\",\"configurations\":"
        "{\"k\":\"v\",\"n\":[1,{\"a\":null}]},\"releaseKey\":\"r1\"}",
    };
    for (const std::string &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    centrewire::NotificationsReply n = centrewire::parse_notifications(body);
    centrewire::FollowState s;
    s.follow("common");
    for (const centrewire::Notification &e : s.to_fetch(n, true)) s.commit(e);
    (void)s.notifications_text();
    centrewire::ConfigReply c = centrewire::parse_config(body);
    (void)c.belongs_to("app", "default");
    (void)c.pick({"common", "k"});
    return 0;
}
