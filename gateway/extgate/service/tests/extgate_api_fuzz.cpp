// Randomized request bodies for the HTTP API's handlers (das send_cmd,
// inner send_cmd with add, delete, update and search, the play-URL routes).
// The first byte picks the handler and the device id; the rest is the body.
// Every answer must be a JSON object of the route's shape, and a failed
// answer never claims success.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "service/api_service.h"
#include "service/gateway_utils.h"

using namespace extgate;

namespace {

void check(bool ok)
{
    // A trap rather than assert, so the check also holds in builds with NDEBUG and the fuzzer
    // records the input as a crash.
    if (!ok) __builtin_trap();
}

struct Commands : DeviceCommandPort {
    int sendCmd(const std::string &, const std::string &method, const std::string &, std::string &reply) override
    {
        // Three outcomes for the handler: success with a reply text, failure, and success with the
        // reply left untouched, where it must supply the code member itself.
        if (method == "echo") reply = "{\"code\":1000}";
        return method == "fail" ? 1 : 0;
    }
    int sendTalkAudioFrame(const std::string &, const std::string &, const uint8_t *, uint32_t, uint64_t) override
    {
        return 0;
    }
};

struct Admin : DeviceAdminPort {
    bool hasDriver(const std::string &p) override { return p == "Onvif"; }
    // The port in the body decides the answer: 81 is divisible by 3 and succeeds, 80 gives 200,
    // the result for a device already held.
    int addDevice(const ApiDeviceDescription &d) override { return d.device_port % 3 == 0 ? 0 : 200; }
    int deleteDevice(const std::string &id) override { return id.size() % 2 ? 0 : 202; }
    int updateDevice(const ApiDeviceDescription &) override { return 202; }
    int searchDevices(DeviceCmdSearch &o) override
    {
        o.results.push_back({o.start_ip, 80, "n", "h"});
        return 0;
    }
};

struct Issuer : PlayUrlIssuer {
    bool AddUrlToken(const std::string &body, const std::string &, const std::string &, PlayUrlGrant &g) override
    {
        Json::Value b = reader_string_to_json(body);
        if (!b.isObject() || !b.isMember("device_id") || !b["device_id"].isString()) return false;
        g.need_create_url = true;
        g.device_id = b["device_id"].asString();
        g.token = std::string(3000, 't');  // longer than a URL keeps
        return true;
    }
};

Commands g_commands;
Admin g_admin;
Issuer g_issuer;
CConfigManager *g_cfg = nullptr;
CApiService *g_api = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Brakmont::Infra::setLogLevel(Brakmont::Infra::LOG_FATAL + 1);
    // Both objects live until the process ends: every input runs against the same service, so
    // state it keeps carries over from one input to the next.
    g_cfg = new CConfigManager();
    g_api = new CApiService(*g_cfg, ApiServiceDeps{&g_commands, &g_admin, &g_issuer});
    g_api->setSearchInterval(std::chrono::milliseconds(0));
    return 0;
}

// Appends the seeds to out without clearing it and returns the total held. The first byte picks
// the handler by its remainder: 0x05 % 4 is 1, the inner handler; 0x03 gives the play-URL one, in
// live mode since 3 >> 2 is 0.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *bodies[] = {
        "\x01{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"Onvif\",\"device_ip\":\"1.2.3.4\","
        "\"device_port\":81,\"username\":\"u\",\"password\":\"p\"}}",
        "\x02{\"method\":\"search_device\",\"param\":{\"access_protocol\":\"Onvif\",\"start_ip\":\"10.0.0.1\","
        "\"end_ip\":\"10.0.0.9\"}}",
        "\x00{\"method\":\"echo\",\"param\":{}}",
        "\x03{\"device_id\":\"d\",\"url_token\":\"x\"}",
        "\x05{\"method\":\"update_device\",\"param\":{\"device_id\":[1],\"device_port\":-1}}",
    };
    for (const char *b : bodies) {
        // The first byte may be zero: the body is measured after it.
        std::string s(b, 1 + strlen(b + 1));
        out->emplace_back(s.begin(), s.end());
    }
    // Nested deeper than the JSON reader allows, for each handler.
    for (char pick : {'\x00', '\x01', '\x03'}) {
        std::string deep = std::string(1, pick) + std::string(3000, '[');
        out->emplace_back(deep.begin(), deep.end());
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const unsigned pick = data[0];
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    // Bit 0x10 gives an empty id; otherwise the top three bits number the device: 0xA0 has that
    // bit clear and 0xA0 >> 5 is 5, so the id is "dev5", and 0xA0 % 4 is 0, the das handler.
    const std::string id = (pick & 0x10) ? std::string() : std::string("dev") + std::to_string(pick >> 5);
    CApiService::Reply r;
    switch (pick % 4) {
    case 0: {
        r = g_api->handleSendCmd(id, body);
        check(r.status == 200);
        Json::Value v = reader_string_to_json(r.body);
        check(v.isObject() && v.isMember("code"));
        break;
    }
    case 1:
    case 2: {
        r = g_api->handleInnerSendCmd(id, body);
        check(r.status == 200);
        Json::Value v = reader_string_to_json(r.body);
        // isObject comes first because indexing a JSON value that is not an object is an error in
        // the JSON library; a missing member reads as null and fails its type check.
        check(v.isObject() && v["method"].isString() && v["error"]["errorcode"].isInt() &&
              v["error"]["message"].isString());
        // A result only with success.
        check(!v.isMember("result") || v["error"]["errorcode"].asInt() == 0);
        break;
    }
    default: {
        static const char *const modes[] = {"live", "talk", "vod", "down"};
        // Bits 2 and 3 choose the mode: 0x07 % 4 is 3 and 0x07 >> 2 is 1, so that byte asks for
        // "talk".
        r = g_api->handleGetMediaUrl(modes[(pick >> 2) % 4], body);
        Json::Value v = reader_string_to_json(r.body);
        check(v.isObject() && v["code"].isInt());
        check((r.status == 200) == (v["code"].asInt() == 1000));
        // Issuer's 3000-byte token is above this bound of 2119 bytes, so a URL that carried it
        // whole would trap.
        if (r.status == 200) check(v["data"]["url"].asString().size() <= 7 + 2048 + 64);
        break;
    }
    }
    (void)g_cfg;
    return 0;
}
