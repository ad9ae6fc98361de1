// The C interface over the player streams and the registry of live handles.
#include <map>
#include <memory>
#include <mutex>

#include "vrx.h"
#include "vrx_logger.h"
#include "vrx_player_stream.h"
#include "vrx_publish_stream.h"

namespace {

std::mutex g_handles_lock;
std::map<void *, std::shared_ptr<vrx::StreamBase>> &handles()
{
    static auto *m = new std::map<void *, std::shared_ptr<vrx::StreamBase>>();
    return *m;
}

std::shared_ptr<vrx::StreamBase> find(void *handle)
{
    std::lock_guard<std::mutex> lock(g_handles_lock);
    auto it = handles().find(handle);
    return it == handles().end() ? nullptr : it->second;
}

void null_event(void *, void *, int, const char *) {}
void null_data(void *, void *, int, void *, int, int, int) {}

}  // namespace

extern "C" {

const char *VRX_GetVersion(void)
{
    return "v1.0.1.11  Build at 09:19:03 Jun 17 2024";
}

void VRX_EnableLog(int level, const char *directory, int max_size)
{
    // The level is honoured: a service asking for warnings gets no line per
    // frame.  No directory means the working directory, never the root.
    vrx::library_log().SetConfig(level, directory != nullptr ? directory : "", max_size);
    VRX_LOG_DEBUG("VRX_EnableLog(%d,\"%s\", %d)", level, directory ? directory : "", max_size);
    VRX_LOG_INFO("libvrx ver: %s, handshake mode: %s", VRX_GetVersion(), "Simple handshake");
}

void VRX_RegisterCallback(VRX_EventCallback on_event, VRX_DataCallback on_data)
{
    VRX_LOG_DEBUG("VRX_RegisterCallback(%x,%x)", (unsigned)(uintptr_t)on_event, (unsigned)(uintptr_t)on_data);
    vrx::g_event_callback.store(on_event ? on_event : &null_event);
    vrx::g_data_callback.store(on_data ? on_data : &null_data);
}

void *VRX_Connect(const char *url, int mode, int parameter, void *user)
{
    // The URL's user, password, stream name and query may carry secrets:
    // only the host and application are logged.
    VRX_LOG_DEBUG("VRX_Connect(\"%s\",%d,%d,%x)", url != nullptr ? vrx::url_for_log(url).c_str() : "", mode, parameter,
                  (unsigned)(uintptr_t)user);
    vrx::RtmpUrl parsed;
    if (url == nullptr || !vrx::parse_rtmp_url(url, &parsed)) {
        VRX_LOG_ERROR("Call VRX_Connect() failed, not an rtmp url");
        return nullptr;
    }
    std::shared_ptr<vrx::StreamBase> stream;
    if (mode != 0) {
        // A publisher's parameter is the bound of its send queue.
        if (parameter < vrx::kPublishQueueMin) {
            VRX_LOG_ERROR("Call VRX_Connect() failed, send queue of %d bytes below %d", parameter, vrx::kPublishQueueMin);
            return nullptr;
        }
        stream = std::make_shared<vrx::PublishStream>(parsed, user, parameter);
    } else {
        stream = std::make_shared<vrx::PlayerStream>(parsed, user);
    }
    void *handle = stream->handle();
    {
        // Registered before the worker runs, so that a callback may close
        // its own handle at once.
        std::lock_guard<std::mutex> lock(g_handles_lock);
        handles()[handle] = stream;
    }
    if (!stream->start()) {
        std::lock_guard<std::mutex> lock(g_handles_lock);
        handles().erase(handle);
        VRX_LOG_ERROR("Call VRX_Connect() failed, error when create Stream");
        return nullptr;
    }
    VRX_LOG_DEBUG("Call VRX_Connect() ok, ret %x", (unsigned)(uintptr_t)handle);
    return handle;
}

int VRX_SendFrame(void *handle, int data_type, void *data, int length, int timestamp, int extra)
{
    if (data_type == VRX_DATATYPE_H264_I || data_type == VRX_DATATYPE_CUSTOM || data_type == VRX_DATATYPE_METADATA) {
        VRX_LOG(data_type == VRX_DATATYPE_METADATA ? vrx::VRX_LOGLEVEL_DEBUG : vrx::VRX_LOGLEVEL_ALL,
                "VRX_SendFrame(%x, %s, %x, %d, %d, %d)", (unsigned)(uintptr_t)handle,
                data_type == VRX_DATATYPE_H264_I ? "I" : data_type == VRX_DATATYPE_CUSTOM ? "CUSTOM" : "Metadata",
                (unsigned)(uintptr_t)data, length, timestamp, extra);
    }
    if (data_type == VRX_DATATYPE_METADATA && data != nullptr && length >= (int)sizeof(VRX_METADATA)) {
        const VRX_METADATA *m = static_cast<const VRX_METADATA *>(data);
        VRX_LOG_INFO("Metadata width:%d height:%d framerate:%d/%d audioType:%d samrate:%d sambbits:%d channels:%d",
                     m->width, m->height, m->frameRateNum, m->frameRateDen, m->audioType, m->sampleRate,
                     m->bitsPerSample, m->channels);
    }
    std::shared_ptr<vrx::StreamBase> s = find(handle);
    if (!s) {
        VRX_LOG_WARN("Call VRX_SendFrame() failed, invalid handle %x", (unsigned)(uintptr_t)handle);
        return -1;
    }
    return s->write_frame(data_type, data, length, timestamp);
}

void VRX_Close(void *handle)
{
    VRX_LOG_DEBUG("VRX_Close(%x) ...", (unsigned)(uintptr_t)handle);
    std::shared_ptr<vrx::StreamBase> s;
    {
        std::lock_guard<std::mutex> lock(g_handles_lock);
        auto it = handles().find(handle);
        if (it != handles().end()) {
            s = std::move(it->second);
            handles().erase(it);
        }
    }
    if (!s) {
        VRX_LOG_WARN("Call VRX_Close() failed, invalid handle %x", (unsigned)(uintptr_t)handle);
        return;
    }
    // Waits for the worker, unless this is the worker (a callback): then
    // the worker ends when the callback returns and drops the last hold.
    s->stop();
    VRX_LOG_DEBUG("VRX_Close(%x) OK", (unsigned)(uintptr_t)handle);
}

}  // extern "C"
