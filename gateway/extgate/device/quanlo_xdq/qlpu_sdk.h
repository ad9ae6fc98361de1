// Loading the Quanlo device SDK `libqlpusdk` at run time.
//
// The gateway does not link the vendor library: it opens it by name with
// dlopen when the Xdq driver starts and resolves every function it calls.
// A missing library or a missing function leaves the SDK unloaded with a
// clear error text (the driver then refuses its devices) instead of a
// failed start of the whole gateway or a crash on first use.
//
// Once loaded the library stays loaded for the life of the process: the
// vendor's threads may still be running its callbacks, and unmapping their
// code under them would crash.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "qlpu_sdk_api.h"

namespace extgate::xdq {

class QlpuSdk {
public:
    static constexpr const char *kLibraryName = "libqlpusdk.so";

    QlpuSdk() = default;
    QlpuSdk(const QlpuSdk &) = delete;
    QlpuSdk &operator=(const QlpuSdk &) = delete;

    // Opens `library` (a name searched the usual way, or a path) and
    // resolves the functions.  True when every function is there; a second
    // call after success does nothing and answers true.  On failure error()
    // says which library or function is missing and nothing is resolved.
    bool load(const std::string &library = kLibraryName);
    bool loaded() const;
    std::string error() const;

    // The error number and text of the SDK's last failure on this thread,
    // for the log ("<text> <number>").
    struct LastError {
        int code = 0;
        std::string message;
    };
    LastError lastError() const;

    NVX_PU_InitEx_t InitEx = nullptr;
    NVX_PU_Init_t Init = nullptr;
    NVX_PU_Cleanup_t Cleanup = nullptr;
    NVX_PU_EventStatesCallBack_t EventStatesCallBack = nullptr;
    NVX_PU_WriteLogToFile_t WriteLogToFile = nullptr;
    NVX_PU_GetLastError_t GetLastError = nullptr;
    NVX_PU_GetErrorMsg_t GetErrorMsg = nullptr;
    NVX_PU_Login_t Login = nullptr;
    NVX_PU_Logout_t Logout = nullptr;
    NVX_PU_GetDeviceInfo_t GetDeviceInfo = nullptr;
    NVX_PU_AlarmInfoStatesCallBack_t AlarmInfoStatesCallBack = nullptr;
    NVX_PU_Reboot_t Reboot = nullptr;
    NVX_PU_GetVideoStreamInfo_t GetVideoStreamInfo = nullptr;
    NVX_PU_RealPlay_V30_t RealPlay_V30 = nullptr;
    NVX_PU_StopRealPlay_t StopRealPlay = nullptr;
    NVX_PU_GetAudioStreamInfo_t GetAudioStreamInfo = nullptr;
    NVX_PU_StartVoiceTB_t StartVoiceTB = nullptr;
    NVX_PU_FeedVoiceData_t FeedVoiceData = nullptr;
    NVX_PU_StopVoiceTB_t StopVoiceTB = nullptr;
    NVX_PU_PTZControl_t PTZControl = nullptr;
    NVX_PU_PTZ_Preset_t PTZ_Preset = nullptr;
    NVX_PU_PTZ_GetPresetList_t PTZ_GetPresetList = nullptr;
    NVX_PU_GetPTZCurrentLocation_t GetPTZCurrentLocation = nullptr;
    NVX_PU_SetPTZFocusModeV20_t SetPTZFocusModeV20 = nullptr;
    NVX_PU_GetPTZFocusModeV20_t GetPTZFocusModeV20 = nullptr;

private:
    void clear();

    mutable std::mutex m_mutex;
    void *m_handle = nullptr;
    std::atomic<bool> m_loaded{false};
    std::string m_error = "the device SDK is not loaded";
};

// The process-wide SDK the Xdq driver and its endpoints call.
QlpuSdk &qlpuSdk();

}  // namespace extgate::xdq
