// Hostile event posts through the vendor event reader and, when they
// decode, through the handlers (into a sink that keeps nothing): each post
// either fails with an error or is handled; the log form of a body never
// grows past its bound.
#include <cstdint>
#include <string>

#include "quiet_wrapper.h"
#include "events.h"
#include "log/log.h"

namespace {

using federator::nvxpro::Error;

// Traps instead of using assert, so a broken rule still stops the process when NDEBUG is defined
// and the fuzzer keeps the input that caused it.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

class NullWrapper : public federator::nvxpro::test::QuietWrapper {
public:
    // Fails without touching the output JSON or the last pointer, so a handler that queries the
    // platform has to get through its error path.
    Error Call(int64_t, const std::string &, const std::string &, const nlohmann::json *, nlohmann::json &, bool,
               int64_t *) override
    {
        return Error::New("resultcode:42");
    }
};

class NullSink : public federator::nvxpro::ResourceSink, public federator::nvxpro::EventSink {
public:
    Error PublishResourceNotice(const nlohmann::ordered_json &) override { return Error(); }
    Error AddDevice(const std::string &, int64_t) override { return Error(); }
    Error DeleteDevice(const std::string &) override { return Error(); }
    Error SetDeviceStatus(const std::string &, int64_t) override { return Error(); }
    // Runs the task before returning, so no work outlives the objects that are local to one fuzz
    // input.
    void RunTask(std::function<void()> fn) override { fn(); }
    void SleepMs(int64_t) override {}
    Error PublishChangeNotice(const char *, const nlohmann::ordered_json &payload) override
    {
        check(payload.contains("param"));
        return Error();
    }
    Error ReportAlarm(const federator::alertdeskclient::AlarmReportRequest &r) override
    {
        // An alarm type without a mapping must be dropped by the handler before it reaches the
        // sink.
        check(!r.param.alarm_type.empty() && r.param.alarm_type != "unknown_alarm");
        return Error();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        svc::log::SetLevel(4);
        return true;
    }();
    (void)quiet;
    const std::string body(reinterpret_cast<const char *>(data), size);
    // Checked before decoding, so bodies that the reader refuses are covered too.
    check(federator::nvxpro::LoggableEvent(body).size() <= 4096 + 3);
    federator::nvxpro::DecodedEvent ev;
    Error err = federator::nvxpro::DecodeEvent(body, ev);
    // An unknown kind is not an error, and without this test it would fall into the camera branch
    // below.
    if (err.failed() || ev.kind == federator::nvxpro::EventKind::kUnknown) return 0;
    NullWrapper w;
    NullSink sink;
    // Built anew for each input, so no device entry carries over and a crash can be repeated from
    // its input alone.
    federator::nvxpro::PlatformResources res(w, sink, {});
    federator::nvxpro::EventPlatform p{"P1", "platform", res};
    if (ev.kind == federator::nvxpro::EventKind::kAlarm) federator::nvxpro::HandleAlarm(1, p, ev.alarm, sink);
    else federator::nvxpro::HandleCameraInfoChange(1, p, ev.change, sink);
    return 0;
}
