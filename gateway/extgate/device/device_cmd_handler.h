// DeviceCmdHandler turns one device command, a method name with a JSON
// request text {"method", "request_id", "param", "user"}, into a call of
// one IDevice request operation and the outcome into the reply text.  It
// owns the table of the methods extgate executes on devices and the entry
// through which a player's talk audio reaches a device.
//
// A handler answers 0 when it executed the command (a JSON reply carries the
// device's outcome, also a failure) and non-zero when it did not (no device,
// a request that does not parse, a required member missing: reply left
// untouched), except the media methods, which answer the device
// operation's own result so that the media server sees a failed open.
//
// The table is built by the constructor and only read afterwards; handlers
// keep no state and run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace extgate {

class IDevice;

using DeviceCmdHandlerFunc = std::function<int32_t(const std::string &deviceId, const std::shared_ptr<IDevice> &device,
                                                   const std::string &request, std::string &reply)>;

class DeviceCmdHandler {
public:
    DeviceCmdHandler();

    // The handler of exactly that method name; empty for an unknown one.
    DeviceCmdHandlerFunc getCmdHandler(const std::string &method) const;
    size_t methodCount() const { return m_table.size(); }

    static int32_t handleSendTalkAudioFrame(const std::string &deviceId, const std::string &sessionId,
                                            const std::shared_ptr<IDevice> &device, const uint8_t *data,
                                            int32_t length, uint64_t timestamp);

#define EXTGATE_DEVICE_HANDLER(name)                                                                     \
    static int32_t name(const std::string &deviceId, const std::shared_ptr<IDevice> &device,            \
                        const std::string &request, std::string &reply)
    // media (device_cmd_media.cpp)
    EXTGATE_DEVICE_HANDLER(handleCmdSetRealtimeAddr);
    EXTGATE_DEVICE_HANDLER(handleCmdRealtimeStop);
    EXTGATE_DEVICE_HANDLER(handleCmdPlayStart);
    EXTGATE_DEVICE_HANDLER(handleCmdRequestIFrame);
    EXTGATE_DEVICE_HANDLER(handleCmdSetTalkAddr);
    EXTGATE_DEVICE_HANDLER(handleCmdTalkStart);
    EXTGATE_DEVICE_HANDLER(handleCmdTalkStop);
    EXTGATE_DEVICE_HANDLER(handleCmdGetTalkURL);
    // maintenance and keep-alive (device_cmd_media.cpp)
    EXTGATE_DEVICE_HANDLER(handleCmdGetHWInfo);
    EXTGATE_DEVICE_HANDLER(handleCmdMediaKeepAlive);
    EXTGATE_DEVICE_HANDLER(handleCmdDevReboot);
    // PTZ (device_cmd_ptz.cpp)
    EXTGATE_DEVICE_HANDLER(handleCmdPtzAbilityGetBasic);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzAbilityGet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzMoveStateGet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzMoveStart);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzMoveStop);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzFiStart);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzFiStop);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPresetGet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPresetSet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPresetDel);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPresetLocate);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPositionCall);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzPositionGet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzFocusParamGet);
    EXTGATE_DEVICE_HANDLER(handleCmdPtzZoomZone);
#undef EXTGATE_DEVICE_HANDLER

private:
    std::map<std::string, DeviceCmdHandlerFunc> m_table;
};

}  // namespace extgate
