// Talk: set-up (where and how the media transport exchanges audio with the
// device), start and stop.
#include "gbsignal/service/restful/call.h"
#include "gbsignal/service/restful/handlers.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

// Runs the talk part of the command API, in which a caller sets up the audio exchange, then starts
// and later stops it. The session id from the request ties the three steps together: setTalkAddr
// hands it to the device with the media addresses, and talkStart and talkStop then name the
// session by that id alone. Set-up is the one step with a result, built by talk_result from the
// parameter struct the device filled. With a null pointer talk_result gives the same members with
// empty values, which serves as the failure shape.
Json talk_result(const framework::MediaSessParam *m)
{
    Json r = das_addr_result(m != nullptr);
    r["client_addr"] = m ? m->ClientIP : "";
    r["client_port"] = m ? m->ClientPort : 0;
    r["trans_proto"] = m ? m->StreamTransportMode : "";
    r["setup_type"] = m ? m->SetupType : "";
    r["flow_direction"] = m ? m->FlowDirection : "";
    r["ssrc"] = m ? m->SSRC : "";
    r["audio_codec"] = m ? m->AudioCode : "";
    r["rtp_payload"] = m ? m->RtpPayload : 0;
    return r;
}

}  // namespace

// Passes the media server's addresses to the device and answers with the device side's. Both
// directions use the one struct m: the fields set here go in, and the rest are read from it after
// the call.
Reply setTalkAddr(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]setTalkAddr", deviceId, body);
    CommonParam p;
    std::string innerIP, serverIP;
    int64_t serverPort = 0;
    Json result = talk_result(nullptr);
    // The format's %.0s takes the body as its argument and prints nothing of it, so the log shows
    // the device and the error alone.
    if (!c.read(
            [&](Fields &f) {
                Fields param = f.Obj("param");
                p.read(param);
                param.Str("inner_server_ip", innerIP);
                param.Str("server_ip", serverIP);
                param.Int("server_port", serverPort);
            },
            "%s dev:%s%.0s json.unmarshal fail:%s"))
        return c.reply(&result);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply(&result);
    uint64_t tag = framework::NewTag();
    framework::MediaSessParam m;
    m.ChannelID = p.channel_index;
    m.SessID = p.session_id;
    // The mode is fixed by the method and is not taken from the request.
    m.PlayMode = svc::PlayMode::talk;
    // Filled by position: inner address, server address, port. The first two are both strings, so
    // swapping them would still compile.
    m.DUVAddr = {innerIP, serverIP, serverPort};
    Error err = dev->SetTalkAddr(tag, m);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,sess:%s fail:%s", c.name, (unsigned long long)tag, deviceId.c_str(),
                    (long long)p.channel_index, p.session_id.c_str(), err.c_str());
        // The device's own text stays in the log; the caller gets the kind.
        if (err.text() == global::ErrUnsupportedMultiTalk.text()) {
            // The match is on the whole text, so the same error wrapped in further words would
            // fall to code 4 below.
            c.error = {1, "Device already talk"};
        } else {
            c.error = {4, "Device request error"};
        }
        return c.reply(&result);
    }
    c.ok();
    // Replaces the empty shape only now, when the device has accepted the set-up and m holds its
    // answer.
    result = talk_result(&m);
    log::Infof("%s tag:%llu,dev:%s,req:%s, resp:%s", c.name, (unsigned long long)tag, deviceId.c_str(),
               p.describe().c_str(), result.dump().c_str());
    return c.reply(&result);
}

// Only the session id reaches the device; the channel number read with it serves the log and the
// request description.
Reply talkStart(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]talkStart", deviceId, body);
    CommonParam p;
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
        }, "%s dev:%s%.0s json.unmarshal fail:%s"))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, p.describe())) return c.reply();
    uint64_t tag = framework::NewTag();
    Error err = dev->TalkStart(tag, p.session_id);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev[%s] chn[%lld] sess[%s] fail:%s", c.name, (unsigned long long)tag,
                    deviceId.c_str(), (long long)p.channel_index, p.session_id.c_str(), err.c_str());
        // Unlike in setTalkAddr, the device's own text goes to the caller here.
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s tag:%llu,dev[%s] chn[%lld] sess[%s] success", c.name, (unsigned long long)tag, deviceId.c_str(),
               (long long)p.channel_index, p.session_id.c_str());
    c.ok();
    return c.reply();
}

// Mirrors talkStart, but TalkStop takes no tag, so these log lines are matched by device, channel
// and session instead.
Reply talkStop(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]talkStop", deviceId, body);
    CommonParam p;
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            p.read(param);
        }, "%s dev:%s%.0s json.unmarshal fail:%s"))
        return c.reply();
    std::shared_ptr<framework::Device> dev;
    // Without the device no stop is sent, and the reply carries the error that find left.
    if (!c.find(driver, dev, p.describe())) return c.reply();
    Error err = dev->TalkStop(p.session_id);
    if (err.failed()) {
        log::Errorf("%s dev[%s] chn[%lld] sess[%s] fail:%s", c.name, deviceId.c_str(), (long long)p.channel_index,
                    p.session_id.c_str(), err.c_str());
        c.error.message = err.text();
        return c.reply();
    }
    log::Infof("%s dev[%s] chn[%lld] sess[%s] success", c.name, deviceId.c_str(), (long long)p.channel_index,
               p.session_id.c_str());
    c.ok();
    return c.reply();
}

}  // namespace gbsignal::restful
