// Hostile answer bodies of the vendor platform through the decoder every
// REST operation uses: decoding either fails with an error or gives a JSON
// object whose result code and user id read as integers or fail cleanly.
#include <cstdint>
#include <string>

#include "log/log.h"
#include "wrapper/util/http_client.h"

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
    const std::string body(reinterpret_cast<const char *>(data), size);
    nlohmann::json j;
    svc::Error err = federator::nvxpro::DecodeAnswer(body, j);
    if (!err.ok()) {
        check(!err.text().empty());
        return 0;
    }
    check(j.is_object());
    for (const char *key : {"resultCode", "userid"}) {
        int64_t v = -1;
        svc::Error e = federator::nvxpro::LenientInt(j, key, v);
        check(e.ok() || v == 0);
    }
    return 0;
}
