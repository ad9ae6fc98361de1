// The C interface over the player streams and the registry of live handles.
#include <map>
#include <memory>
#include <mutex>

#include "base/tolm_log.h"
#include "vrx.h"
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
    // The library logs through the process's own logger; the arguments are
    // noted so that a caller sees its call took effect.
    TOLM_LOG_INFO(0, "VRX_EnableLog(%d,\"%s\", %d)", level, directory ? directory : "", max_size);
    TOLM_LOG_INFO(0, "libvrx ver: %s, handshake mode: %s", VRX_GetVersion(), "Simple handshake");
}

void VRX_RegisterCallback(VRX_EventCallback on_event, VRX_DataCallback on_data)
{
    vrx::g_event_callback.store(on_event ? on_event : &null_event);
    vrx::g_data_callback.store(on_data ? on_data : &null_data);
}

void *VRX_Connect(const char *url, int mode, int parameter, void *user)
{
    vrx::RtmpUrl parsed;
    if (url == nullptr || !vrx::parse_rtmp_url(url, &parsed)) {
        TOLM_LOG_ERROR(0, "Call VRX_Connect() failed, not an rtmp url");
        return nullptr;
    }
    // The URL's stream name and query may carry a token: only the host and
    // application are logged.
    TOLM_LOG_INFO(0, "VRX_Connect(\"rtmp://%s:%d/%s/...\",%d)", parsed.host.c_str(), parsed.port, parsed.app.c_str(),
                  mode);
    std::shared_ptr<vrx::StreamBase> stream;
    if (mode != 0) {
        // A publisher's parameter is the bound of its send queue.
        if (parameter < vrx::kPublishQueueMin) {
            TOLM_LOG_ERROR(0, "Call VRX_Connect() failed, send queue of %d bytes below %d", parameter,
                           vrx::kPublishQueueMin);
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
        TOLM_LOG_ERROR(0, "Call VRX_Connect() failed, error when create Stream");
        return nullptr;
    }
    return handle;
}

int VRX_SendFrame(void *handle, int data_type, void *data, int length, int timestamp, int extra)
{
    (void)extra;
    std::shared_ptr<vrx::StreamBase> s = find(handle);
    if (!s) {
        TOLM_LOG_WARN(0, "Call VRX_SendFrame() failed, invalid handle %x", (unsigned)(uintptr_t)handle);
        return -1;
    }
    return s->write_frame(data_type, data, length, timestamp);
}

void VRX_Close(void *handle)
{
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
        TOLM_LOG_WARN(0, "Call VRX_Close() failed, invalid handle %x", (unsigned)(uintptr_t)handle);
        return;
    }
    // Waits for the worker, unless this is the worker (a callback): then
    // the worker ends when the callback returns and drops the last hold.
    s->stop();
}

}  // extern "C"
