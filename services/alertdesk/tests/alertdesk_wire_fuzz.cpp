// Randomized request bodies through every decoder of the alarm service's
// routes, and decoded alarm reports through the local-mode report path (no
// database, a publisher that is never started, so the queue fills and is
// refused).  The first byte picks the decoder.  Decoding must fail cleanly or
// give bounded lists; every report reply must carry its error code.
#include <cstdint>
#include <string>

#include "alertdesk/mq/alarm_publisher.h"
#include "alertdesk/service/api.h"
#include "alertdesk/service/wire.h"
#include "log/log.h"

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
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    using namespace alertdesk::service;
    switch (data[0] % 5) {
    case 0: {
        alarmReportReq r;
        if (DecodeAlarmReport(body, r).ok()) {
            static alertdesk::mq::AlarmPublisher pub;
            static Api api(nullptr, &pub, nullptr, true);
            nlohmann::ordered_json reply = api.handleReport(r);
            check(reply["errorcode"]["errorcode"].is_number_integer());
            check(reply["method"] == r.method);
        }
        break;
    }
    case 1: {
        setAlarmStorageReq r;
        if (DecodeSetStorage(body, r).ok()) check(r.channels.size() <= kMaxListEntries);
        break;
    }
    case 2: {
        setAlarmEnableReq r;
        (void)DecodeSetEnable(body, r);
        break;
    }
    case 3: {
        channelRef r;
        (void)DecodeChannel(body, r);
        break;
    }
    default: {
        intervalReq r;
        if (DecodeInterval(body, data[0] & 0x80, r).ok()) check(r.ids.size() <= kMaxListEntries);
        break;
    }
    }
    return 0;
}
