/*
 * Defines the shared error constants and turns three exchanged records into JSON. Is() compares
 * errors by text, so changing a string here breaks the match with any code that spells the same
 * text itself. ordered_json keeps insertion order, which makes the order of the assignments the
 * order of the keys in the output.
 */
#include "gbsignal/global/errors.h"

namespace gbsignal::global {

const svc::Error ErrDeviceNotExist = svc::Error::New("Device not exist");
const svc::Error ErrChannelNotExist = svc::Error::New("Channel not exist");
const svc::Error ErrSessionAlreadyExist = svc::Error::New("Session already exist");
const svc::Error ErrSessionNotExist = svc::Error::New("Session not exist");
const svc::Error ErrParamNil = svc::Error::New("Param Nil");
const svc::Error ErrPlaybackExceedMaxLimit = svc::Error::New("Playback exceed max limit");
const svc::Error ErrUnsupportedMultiTalk = svc::Error::New("Unsupported multi talk");
const svc::Error ErrUnsupportMethod = svc::Error::New("Unsupport method");
const svc::Error ErrUnavailableDriver = svc::Error::New("Unavailable driver");
const svc::Error ErrRequestTimeout = svc::Error::New("Request Timeout");

nlohmann::ordered_json ToJSON(const SemdCmdErrorCode &e)
{
    nlohmann::ordered_json j;
    j["errorcode"] = e.errorcode;
    j["message"] = e.message;
    return j;
}

nlohmann::ordered_json ToJSON(const ChannelOperateResult &r)
{
    nlohmann::ordered_json j;
    j["channel_index"] = r.channel_index;
    j["channel_id"] = r.channel_id;
    j["status"] = r.status;
    j["result"] = r.result;
    j["msg"] = r.msg;
    return j;
}

// channel_id is a number here, whereas ChannelOperateResult writes a string under the same key.
nlohmann::ordered_json ToJSON(const ChannelIDStatusPair &p)
{
    nlohmann::ordered_json j;
    j["channel_id"] = p.channel_id;
    j["channel_state"] = p.channel_state;
    return j;
}

}  // namespace gbsignal::global
