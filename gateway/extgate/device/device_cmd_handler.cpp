/*
 * Finds the handler for a command's method name and passes talk audio frames on to the device.
 * Commands go through the table filled in the constructor, and the caller invokes the handler it
 * gets back. Audio frames skip the table and the JSON: they are packed into a record and go
 * straight to requestSendTalkAudio.
 */
#include "device/device_cmd_handler.h"

#include "device/device.h"
#include "device/device_log.h"

namespace extgate {

DeviceCmdHandler::DeviceCmdHandler()
{
    // The keys are the method names as they arrive, matched exactly and with case. Some differ
    // from the handler's name: "ptz_presets_get" leads to handleCmdPtzPresetGet.
    m_table = {
        {"set_realtime_addr", handleCmdSetRealtimeAddr},
        {"realtime_stop", handleCmdRealtimeStop},
        {"play_start", handleCmdPlayStart},
        {"req_i_frame", handleCmdRequestIFrame},
        {"set_talk_addr", handleCmdSetTalkAddr},
        {"talk_start", handleCmdTalkStart},
        {"talk_stop", handleCmdTalkStop},
        {"get_talk_url", handleCmdGetTalkURL},
        {"ptz_ability_get_basic", handleCmdPtzAbilityGetBasic},
        {"ptz_ability_get", handleCmdPtzAbilityGet},
        {"ptz_move_stat_get", handleCmdPtzMoveStateGet},
        {"ptz_move_start", handleCmdPtzMoveStart},
        {"ptz_move_stop", handleCmdPtzMoveStop},
        {"ptz_fi_start", handleCmdPtzFiStart},
        {"ptz_fi_stop", handleCmdPtzFiStop},
        {"ptz_presets_get", handleCmdPtzPresetGet},
        {"ptz_preset_set", handleCmdPtzPresetSet},
        {"ptz_preset_delete", handleCmdPtzPresetDel},
        {"ptz_preset_locate", handleCmdPtzPresetLocate},
        {"ptz_position_call", handleCmdPtzPositionCall},
        {"ptz_position_get", handleCmdPtzPositionGet},
        {"ptz_focus_param_get", handleCmdPtzFocusParamGet},
        {"ptz_zoom_zone", handleCmdPtzZoomZone},
        {"dev_get_hwinfo", handleCmdGetHWInfo},
        {"keep_alive", handleCmdMediaKeepAlive},
        {"dev_reboot", handleCmdDevReboot},
    };
}

DeviceCmdHandlerFunc DeviceCmdHandler::getCmdHandler(const std::string &method) const
{
    auto it = m_table.find(method);
    // Callers must test the result, since calling an empty std::function throws
    // std::bad_function_call.
    return it == m_table.end() ? DeviceCmdHandlerFunc() : it->second;
}

int32_t DeviceCmdHandler::handleSendTalkAudioFrame(const std::string &deviceId, const std::string &sessionId,
                                                   const std::shared_ptr<IDevice> &device, const uint8_t *data,
                                                   int32_t length, uint64_t timestamp)
{
    // Zero and negative lengths are refused here, so the device operation gets at least one byte.
    if (!device || !data || length <= 0) {
        DEV_LOG_ERROR << "handleSendTalkAudioFrame error : " << length;
        return 1;
    }
    DeviceCmdStreamSend cmd;
    cmd.session_id = sessionId;
    cmd.device_id = deviceId;
    // Only the pointer is stored; the record must not outlive this call.
    cmd.data = data;
    cmd.length = length;
    cmd.timestamp = timestamp;
    return device->requestSendTalkAudio(&cmd);
}

}  // namespace extgate
