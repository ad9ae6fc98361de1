/*
 * Opens the device SDK library, fills a table of function pointers from it and publishes the table
 * through an atomic flag. load() does its work under a mutex and sets the flag last, so a thread
 * that sees loaded() true also sees every pointer. A failed load leaves the pointers null, the
 * flag false and a text for error(). Callers share the one object that qlpuSdk() returns and need
 * a successful load() before they call through any pointer.
 */
#include "qlpu_sdk.h"

#include <dlfcn.h>

namespace extgate::xdq {

namespace {

// Leaves `out` as it was when the symbol is absent, and records only the first missing name, so
// the error text names the first gap in resolve order.
template <typename F>
bool resolve(void *handle, const char *name, F &out, std::string &missing)
{
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym) {
        if (missing.empty()) missing = name;
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

bool QlpuSdk::load(const std::string &library)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_loaded.load(std::memory_order_acquire)) return true;
    // RTLD_NOW binds the library's own undefined symbols here, so a broken dependency fails the
    // load and not a later call.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        m_error = "cannot load the device SDK " + library + ": " + (why ? why : "unknown reason") +
                  " (Xdq cameras need the vendor's libqlpusdk installed)";
        return false;
    }
    std::string missing;
    bool ok = true;
// resolve() stands left of && so that it runs for each function even after a failure.
#define QLPU_RESOLVE(member, symbol) ok = resolve(handle, #symbol, member, missing) && ok
    QLPU_RESOLVE(InitEx, NVX_PU_InitEx);
    QLPU_RESOLVE(Init, NVX_PU_Init);
    QLPU_RESOLVE(Cleanup, NVX_PU_Cleanup);
    QLPU_RESOLVE(EventStatesCallBack, NVX_PU_EventStatesCallBack);
    QLPU_RESOLVE(WriteLogToFile, NVX_PU_WriteLogToFile);
    QLPU_RESOLVE(GetLastError, NVX_PU_GetLastError);
    QLPU_RESOLVE(GetErrorMsg, NVX_PU_GetErrorMsg);
    QLPU_RESOLVE(Login, NVX_PU_Login);
    QLPU_RESOLVE(Logout, NVX_PU_Logout);
    QLPU_RESOLVE(GetDeviceInfo, NVX_PU_GetDeviceInfo);
    QLPU_RESOLVE(AlarmInfoStatesCallBack, NVX_PU_AlarmInfoStatesCallBack);
    QLPU_RESOLVE(Reboot, NVX_PU_Reboot);
    QLPU_RESOLVE(GetVideoStreamInfo, NVX_PU_GetVideoStreamInfo);
    QLPU_RESOLVE(RealPlay_V30, NVX_PU_RealPlay_V30);
    QLPU_RESOLVE(StopRealPlay, NVX_PU_StopRealPlay);
    QLPU_RESOLVE(GetAudioStreamInfo, NVX_PU_GetAudioStreamInfo);
    QLPU_RESOLVE(StartVoiceTB, NVX_PU_StartVoiceTB);
    QLPU_RESOLVE(FeedVoiceData, NVX_PU_FeedVoiceData);
    QLPU_RESOLVE(StopVoiceTB, NVX_PU_StopVoiceTB);
    QLPU_RESOLVE(PTZControl, NVX_PU_PTZControl);
    QLPU_RESOLVE(PTZ_Preset, NVX_PU_PTZ_Preset);
    QLPU_RESOLVE(PTZ_GetPresetList, NVX_PU_PTZ_GetPresetList);
    QLPU_RESOLVE(GetPTZCurrentLocation, NVX_PU_GetPTZCurrentLocation);
    QLPU_RESOLVE(SetPTZFocusModeV20, NVX_PU_SetPTZFocusModeV20);
    QLPU_RESOLVE(GetPTZFocusModeV20, NVX_PU_GetPTZFocusModeV20);
#undef QLPU_RESOLVE
    if (!ok) {
        m_error = "the device SDK " + library + " has no function " + missing +
                  " (an SDK version this gateway does not support)";
        // Some pointers may have resolved; they must be null before dlclose() unmaps the code they
        // point to.
        clear();
        dlclose(handle);
        return false;
    }
    m_handle = handle;
    m_error.clear();
    // Pairs with the acquire load in loaded(); moved above the resolving, it would expose a
    // half-filled table.
    m_loaded.store(true, std::memory_order_release);
    return true;
}

bool QlpuSdk::loaded() const
{
    return m_loaded.load(std::memory_order_acquire);
}

std::string QlpuSdk::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

QlpuSdk::LastError QlpuSdk::lastError() const
{
    LastError e;
    // GetLastError is null until a load succeeds, so this case must answer without the SDK.
    if (!loaded()) {
        e.code = -1;
        e.message = "the device SDK is not loaded";
        return e;
    }
    e.code = GetLastError();
    const char *text = GetErrorMsg(e.code);
    e.message = text ? text : "";
    return e;
}

// A new SDK function needs its member, its QLPU_RESOLVE line and its reset here.
void QlpuSdk::clear()
{
    InitEx = nullptr;
    Init = nullptr;
    Cleanup = nullptr;
    EventStatesCallBack = nullptr;
    WriteLogToFile = nullptr;
    GetLastError = nullptr;
    GetErrorMsg = nullptr;
    Login = nullptr;
    Logout = nullptr;
    GetDeviceInfo = nullptr;
    AlarmInfoStatesCallBack = nullptr;
    Reboot = nullptr;
    GetVideoStreamInfo = nullptr;
    RealPlay_V30 = nullptr;
    StopRealPlay = nullptr;
    GetAudioStreamInfo = nullptr;
    StartVoiceTB = nullptr;
    FeedVoiceData = nullptr;
    StopVoiceTB = nullptr;
    PTZControl = nullptr;
    PTZ_Preset = nullptr;
    PTZ_GetPresetList = nullptr;
    GetPTZCurrentLocation = nullptr;
    SetPTZFocusModeV20 = nullptr;
    GetPTZFocusModeV20 = nullptr;
}

QlpuSdk &qlpuSdk()
{
    static QlpuSdk sdk;
    return sdk;
}

}  // namespace extgate::xdq
