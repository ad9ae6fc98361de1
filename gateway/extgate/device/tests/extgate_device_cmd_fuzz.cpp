// Device commands from arbitrary request texts (the HTTP API's body and the
// media server's commands): every handler either refuses the text or runs
// the device and, for the methods with a JSON reply, answers one JSON
// object; the request's log form is always built.  A fresh device per input
// also drops whatever media channels the input opened.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_cmd_handler.h"
#include "device/device_cmd_json.h"
#include "fake_device.h"
#include "infra/Logging/Logger.h"
#include "service/gateway_utils.h"

using namespace extgate;
using namespace extgate::test;

namespace {

const char *const kMethods[] = {
    "set_realtime_addr", "realtime_stop",     "play_start",          "req_i_frame",     "set_talk_addr",
    "talk_start",        "talk_stop",         "get_talk_url",        "ptz_ability_get_basic",
    "ptz_ability_get",   "ptz_move_stat_get", "ptz_move_start",      "ptz_move_stop",   "ptz_fi_start",
    "ptz_fi_stop",       "ptz_presets_get",   "ptz_preset_set",      "ptz_preset_delete",
    "ptz_preset_locate", "ptz_position_call", "ptz_position_get",    "ptz_focus_param_get",
    "ptz_zoom_zone",     "dev_get_hwinfo",    "keep_alive",          "dev_reboot"};
constexpr size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

bool jsonReply(const std::string &m)
{
    return m.rfind("ptz_", 0) == 0 || m == "dev_get_hwinfo" || m == "dev_reboot" || m == "keep_alive";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Brakmont::Infra::setLogLevel(6);  // no log lines: the run is about the parsers
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static DeviceCmdHandler table;
    const std::string method = kMethods[data[0] % kMethodCount];
    const int result = data[1] % 12;  // the device's answer: success, failures, 6, 7, 10
    const std::string request(reinterpret_cast<const char *>(data + 2), size - 2);

    auto device = std::make_shared<FakeDevice>();
    device->setDeviceInfo(makeInfo("dev-f"));
    device->setDriver(&g_fakeOnvifDriver);
    device->result = result;
    g_nextOpenResult = result & 1;

    std::string reply;
    const int r = table.getCmdHandler(method)("dev-f", device, request, reply);
    if (r == 0 && jsonReply(method) && !reader_string_to_json(reply).isObject()) __builtin_trap();
    (void)devcmd::loggable(request);

    std::string pcm(size, 'a');
    (void)DeviceCmdHandler::handleSendTalkAudioFrame("dev-f", request, device,
                                                     reinterpret_cast<const uint8_t *>(pcm.data()),
                                                     static_cast<int32_t>(pcm.size()), 0);
    g_lastEndpoint.reset();
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *bodies[] = {
        R"({"method":"m","request_id":"1","param":{"session_id":"s1","channel_index":1,"stream_id":0,"server_ip":"1.2.3.4","server_port":9,"transport":1}})",
        R"({"param":{"channelid":1,"panLeft":-3.5,"tiltUp":true,"zoomIn":2,"presetno":4,"name":"x","movespeed":1,"p":1,"t":2,"z":3}})",
        R"({"request_id":17,"param":{"session_id":"s","device_id":"d","channel_index":1,"stream_id":0,"start_time":"a","end_time":"b"}})",
        R"({"user":{"id":1},"param":{"zoneinfo":{"x":1,"y":2,"w":3,"h":4,"videoWidth":5,"videoHeight":6},"cmd":1}})",
        R"({"param":{"session_id":"s","channel_index":1,"talk_url":"rtsp://u:p@h/","password":"p"}})"};
    for (size_t m = 0; m < kMethodCount; ++m) {
        const char *b = bodies[m % (sizeof bodies / sizeof bodies[0])];
        std::vector<uint8_t> in = {static_cast<uint8_t>(m), static_cast<uint8_t>(m % 3)};
        in.insert(in.end(), b, b + strlen(b));
        out->push_back(in);
    }
    return out->size();
}
