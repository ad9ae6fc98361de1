// The send_cmd method handlers: live view (set_realtime_addr, play_start,
// req_i_frame, keep_alive, media_keep_alive, realtime_stop, stop_connect),
// replay and download, talk, record queries, PTZ, device settings (reboot,
// device and channel names), and the registry's device
// administration (del_device, update_device, add_gb_channel,
// update_gb_channel).
//
// Each takes the driver, the device id the dispatcher chose and the whole
// body, and returns its reply record; failures are inside the record
// (errorcode -1 and the error's text for the device methods, the codes
// 1000/1008/1014 for the inner ones).  Bodies reach log lines only through
// LoggableBody, so secrets in them are masked.
//
// Threads: called on the HTTP server's pool threads, any number at once;
// they keep no state of their own.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gbsignal/service/framework/device.h"

namespace gbsignal::restful {

using Driver = std::shared_ptr<framework::DeviceDriver>;
using Reply = nlohmann::ordered_json;

Reply setRealtimeAddr(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply realtimeStop(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply playStart(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply reqIFrame(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply mediaKeepalive(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply batchMediaKeepalive(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply stopAllMediaConnect(const Driver &driver, const std::string &deviceId, const std::string &body);

// PTZ (ptz.cpp).
Reply ptzMoveOrFI(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzPresetControl(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzPresetGet(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzZoomZone(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzGuardControl(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzPatrolControl(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply ptzPatrolGet(const Driver &driver, const std::string &deviceId, const std::string &body);

// Device settings (settings.cpp).
Reply deviceOrChannelReboot(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply deviceSetInfo(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply deviceGetInfo(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply channelOSDSetParam(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply channelOSDGetParam(const Driver &driver, const std::string &deviceId, const std::string &body);

// Replay and download of a device's recordings.
Reply setPlaybackAddr(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply setDownloadAddr(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply downloadStop(const Driver &driver, const std::string &deviceId, const std::string &body);
// The six replay controls (pause, cache pause, skip, speed, cache speed, stop).
Reply playbackCtrl(const Driver &driver, const std::string &deviceId, const std::string &body);
// Talk.
Reply setTalkAddr(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply talkStart(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply talkStop(const Driver &driver, const std::string &deviceId, const std::string &body);
// Record queries.
Reply getRecordList(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply getRecordDateList(const Driver &driver, const std::string &deviceId, const std::string &body);

Reply accessGRPCDeleteDevice(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply accessGRPCUPdateDevice(const Driver &driver, const std::string &deviceId, const std::string &body);
Reply accessGRPCOperateGBChannel(const Driver &driver, const std::string &deviceId, const std::string &body);

}  // namespace gbsignal::restful
