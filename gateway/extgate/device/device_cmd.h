// The request records of the device operations.  A command handler makes
// one for a single call, fills the inputs from the command's JSON "param",
// passes it by pointer to the IDevice operation and reads the outputs back;
// every output starts as zero, false or empty, so an operation that fills
// nothing yields zeros.  Member names follow the JSON members they come
// from or go to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/device_search.h"  // DeviceCmdSearch, DeviceSearchResult

namespace extgate {

// Results of the IDevice request operations that the replies tell apart
// (0 is success; any other value is a failure).
enum DeviceRequestResult : int32_t {
    DEVICE_REQ_OK = 0,
    DEVICE_REQ_FAILED = 1,
    DEVICE_REQ_NOT_SUPPORTED = 6,      // the device cannot do it
    DEVICE_REQ_PRESET_IS_GUARD = 7,    // the preset is the enabled guard position
    DEVICE_REQ_PRESET_IN_CRUISE = 10,  // the preset is used by a cruise
};

// ---- PTZ ----------------------------------------------------------------
// Speeds: the sign gives the direction, the size the speed, 0 keeps the
// axis still; positive pan is left, positive tilt up, positive zoom in.

struct DeviceCmdPtzAbilityGetBasic {
    int32_t channelid = 0;
    bool bPan = false;
    bool bTile = false;
    bool bZoom = false;
    bool bIris = false;
    bool bFocus = false;
    bool bPreset = false;
    bool bRemovePreset = false;
    bool bTour = false;
    bool bRemoveTour = false;
    bool bPattern = false;
    bool bMoveDirectly = false;
};

struct DeviceCmdPtzAbilityGet {
    int32_t channelid = 0;
    int32_t max_preset = 0;
    int32_t max_patrol = 0;
    int32_t max_trail = 0;
    int32_t max_task = 0;
};

struct DeviceCmdPtzMoveStateGet {
    int32_t channelid = 0;
    int32_t movespeed = 0;  // out
};

struct DeviceCmdPtzMoveStart {
    int32_t channelid = 0;
    int32_t panLeft = 0;
    int32_t tiltUp = 0;
    int32_t zoomIn = 0;
};

struct DeviceCmdPtzMoveStop {
    int32_t channelid = 0;
};

struct DeviceCmdPtzFiStart {
    int32_t channelid = 0;
    int32_t focusFar = 0;
    int32_t irisOpen = 0;
};

struct DeviceCmdPtzFiStop {
    int32_t channelid = 0;
};

struct PresetInfo {
    int32_t presetno = 0;
    std::string name;
    int32_t extra = 0;  // the driver's own (a preset token index, ...); no reply carries it
};

struct DeviceCmdPtzPresetsGet {
    int32_t channelid = 0;
    std::vector<PresetInfo> presets;  // out, in the device's order
};

struct DeviceCmdPtzPresetSet {
    int32_t channelid = 0;
    int32_t presetno = 0;
    std::string name;
};

struct DeviceCmdPtzPresetDel {
    int32_t channelid = 0;
    int32_t presetno = 0;
};

struct DeviceCmdPtzPresetLocate {
    int32_t channelid = 0;
    int32_t presetno = 0;
    int32_t movespeed = 0;
};

struct DeviceCmdPtzPositionCall {
    int32_t channelid = 0;
    int32_t p = 0;
    int32_t t = 0;
    int32_t z = 0;
};

struct DeviceCmdPtzPositionGet {
    int32_t channelid = 0;
    int32_t p = 0;  // out
    int32_t t = 0;  // out
    int32_t z = 0;  // out
};

struct DeviceCmdPtzFocusParamGet {
    int32_t channelid = 0;
    int32_t sensitivity = 0;  // out
    int32_t mode = 0;         // out
};

struct DeviceCmdPtzZoomZone {
    int32_t channelid = 0;
    int32_t cmd = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
};

// ---- maintenance --------------------------------------------------------

struct DeviceCmdGetHWInfo {  // all out
    std::string type;
    std::string hardware;
    std::string sn;
    std::string firmware;
    std::string uiVersion;
    std::string manufacture;
    std::string model;
    std::string ovqID;
};

struct DeviceCmdRebootDevice {
    int32_t channelid = 0;
};

// ---- media --------------------------------------------------------------
// The session id is the media server's id of the player session and the key
// of the media channel in the device's table.  The device id is the
// command's (not a request member), except in DeviceCmdKeepAlive.

struct DeviceCmdSetRealtimeAddr {
    int32_t stream_id = 0;
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
    std::string server_ip;    // empty when not given
    int32_t server_port = 0;  // meaningful only with server_ip
    int32_t transport = 0;
};

struct DeviceCmdRealtimeStop {
    int32_t stream_id = 0;
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
};

struct DeviceCmdSetTalkAddr {
    int32_t stream_id = 0;  // as the media server sends it (0 when absent)
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
    std::string talk_url;
};

struct DeviceCmdTalkStart {
    int32_t stream_id = 0;  // as the media server sends it (0 when absent)
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
};

struct DeviceCmdTalkStop {
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
};

struct DeviceCmdGetTalkURL {
    int32_t channel_index = 0;
    std::string device_id;
    std::string session_id;
};

struct DeviceCmdKeepAlive {
    std::string device_id;
    int32_t channel_index = 0;
    int32_t stream_id = 0;
    std::string start_time;
    std::string end_time;
    std::string session_id;
};

// One talk audio frame from a player, on its way to the device.  The bytes
// are the caller's, borrowed for the call.
struct DeviceCmdStreamSend {
    std::string session_id;
    std::string device_id;
    const uint8_t *data = nullptr;
    int32_t length = 0;
    uint64_t timestamp = 0;
};

}  // namespace extgate
