// Any bytes as a media-server registration of every kind, as a request body
// read into the URL request records (cloud storage and RTMP push too), as a
// stored push or stream record, and as a usage event or unbind notice off
// the broker: decoded or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "urlsmith/api/api.h"
#include "urlsmith/mq/mq_handler.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/rtmp_push/rtmp_push.h"
#include "urlsmith/stream_cache/stream_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *kind : {"PLAYHUB", "SOCKGATE", "FCAST", "DASH", "VODSERVE", "DEVGATE", "DUV"}) {
        urlsmith::register_center::DUVHostNode n;
        urlsmith::register_center::ParseHostRecord(kind, text, n);
    }
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_discarded() && body.is_object()) {
        std::string s;
        int64_t i = 0;
        bool b = false;
        std::vector<std::string> list;
        urlsmith::api::BodyFields f(body);
        f.Text("device_id", s).Int("channel_id", i).Bool("url_once", b).TextList("devices", list);
        urlsmith::api::BodyFields g(body);
        g.Text("task_id", s).Int("url_expire_seconds", i).Bool("need_create_url", b).Text("url_token", s);
    }
    urlsmith::rtmp_push::RTMPPushMetadata push;
    urlsmith::rtmp_push::RTMPPushMetadata::FromJSON(text, push);
    urlsmith::stream_cache::StreamMetadata stream;
    urlsmith::stream_cache::StreamMetadata::FromJSON(text, stream);
    // No hooks are bound here: the handlers only decode and check.
    bool retry = false;
    urlsmith::mq::HandleEventUploadMsg(text, &retry);
    urlsmith::mq::HandleDeviceUnbindMsg(text, &retry);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::vector<std::string> seeds = {
        R"({"service_name":"playhub","addr":"1.2.3.4","rtmp_tcp_port":"1935","payload":"1.5","idc_id":"a"})",
        R"({"ws_tcp_port":"","wss_tcp_port":"443","tolm_tcp_port":"99999999999999999999"})",
        R"({"device_id":"d","channel_id":18446744073709551615,"url_once":true,"devices":["a",1]})",
        R"({"payload":1e400,"udp_port":"-9223372036854775809"})",
        R"({"eventData":{"deviceSn":"d","channelId":-9223372036854775808,"streamUuid":"u"}})",
        R"({"deviceSn":"d","channelCount":9223372036854775807})",
        R"({"devgate_key":"PAAS:DEVGATE:1.2.3.4","stream_port":"1935","http_port":1e3})",
        R"({"task_id":null,"url_once":1,"device":{"channel_id":[]}})",
    };
    for (const auto &s : seeds) out->emplace_back(s.begin(), s.end());
    return out->size();
}
