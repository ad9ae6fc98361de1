// Randomized load-record keys through the newest-record filter, and
// randomized bodies through the splice-status message handler (no database:
// a body that decodes far enough to need one is not handed on).  The filter
// must keep at most one key per address, each one of its input keys.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/json_body.h"
#include "log/log.h"
#include "rotaplan/service/recorder/nodes.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        svc::log::SetLevel(4);
        return true;
    }();
    (void)quiet;
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> keys;
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); ++i) {
        if (i == in.size() || in[i] == '\n') {
            keys.push_back(std::string(rotaplan::recorder::kRecorderKeyPrefix) + in.substr(start, i - start));
            start = i + 1;
        }
    }
    auto kept = rotaplan::recorder::filterUnexpiredAndDeadArchivist(keys);
    std::set<std::string> all(keys.begin(), keys.end()), nodes;
    for (const auto &k : kept) {
        check(all.count(k) == 1);
        const std::string rest = k.substr(strlen(rotaplan::recorder::kRecorderKeyPrefix));
        check(nodes.insert(rest.substr(0, rest.rfind('-'))).second);
    }
    nlohmann::json j;
    if (svc::api::ParseBodyObject(in, j).ok()) {
        svc::api::JsonFields f{j};
        std::string s;
        int64_t n = 0;
        f.Str("task_id", s);
        f.Int("task_status", n);
        (void)f.List("channels", 1000);
    }
    return 0;
}
